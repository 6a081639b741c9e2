#pragma once
// Buying one plan: its description, a coupon checked with the panel, one period, one payment
// method, what it will cost, and "确认" with a confirmation before the order is made.

#include "bean/commerce_entity.h"
#include "service/v2board_service.h"

#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class ModalBarrier;

class Plan : public QWidget {
    Q_OBJECT
public:
    explicit Plan(PlanEntity plan, QWidget *parent = nullptr);

    QString chosenPeriod() const { return period_; }
    std::optional<PaymentMethodEntity> chosenMethod() const { return method_; }
    std::optional<CouponEntity> acceptedCoupon() const { return coupon_; }
    bool confirmEnabled() const;
    // The confirmation dialog (object name "payConfirmDialog").
    ModalBarrier *_showConfirmDialog();
    // Whether a purchase started here is under way.
    bool purchasing() const { return purchasing_; }

private:
    void rebuild();
    QWidget *buildPriceOptions(QWidget *parent);
    QWidget *buildPaymentMethodOptions(QWidget *parent);
    QWidget *buildSummary(QWidget *parent);
    void choosePeriod(const QString &key);
    void chooseMethod(const PaymentMethodEntity &method);
    void refreshConfirm();
    QCoro::Task<> checkCouponNow();
    QCoro::Task<> purchase();

    PlanEntity plan_;
    QString period_;
    bool periodChosen_ = false;
    std::optional<PaymentMethodEntity> method_;
    bool methodChosen_ = false;
    QString couponText_;
    std::optional<CouponEntity> coupon_;
    bool purchasing_ = false;
    QVBoxLayout *outer_;
    QWidget *body_ = nullptr;
    QPushButton *confirm_ = nullptr;
};
