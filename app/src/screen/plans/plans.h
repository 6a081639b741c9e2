#pragma once
// The plans list: a warning while an order is unpaid or being opened, then one card per plan with
// its first offered price and "立即订阅". `Plans` is the main window's tab, `PlansPage` the same
// screen pushed with a back control.

#include "bean/commerce_entity.h"

#include <QList>
#include <QStringList>
#include <QWidget>

class QVBoxLayout;
class ModalBarrier;

class Plans : public QWidget {
    Q_OBJECT
public:
    explicit Plans(QWidget *parent = nullptr) : Plans(false, parent) {}
    // Names shown, in order.
    QStringList shownPlans() const { return shown_; }

    // The price label of a plan's card.
    QWidget *buildPriceWidget(const PlanEntity &plan, QWidget *parent);
    // The pending-order dialog (object name "pendingOrderDialog").
    ModalBarrier *_showDialog();
    // Orders that block a new one: awaiting payment (0) or being opened (1).
    static bool hasPendingOrder(const QList<OrderDetailEntity> &orders);

protected:
    Plans(bool pushed, QWidget *parent);
    void showEvent(QShowEvent *e) override;

private:
    void rebuild();
    void subscribe(const PlanEntity &plan);
    bool pushed_;
    QVBoxLayout *outer_;
    QWidget *body_ = nullptr;
    QStringList shown_;
    bool warned_ = false;
};

class PlansPage : public Plans {
    Q_OBJECT
public:
    explicit PlansPage(QWidget *parent = nullptr) : Plans(true, parent) {}
};
