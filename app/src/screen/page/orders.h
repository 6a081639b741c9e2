#pragma once
// The user's orders, one card per order with its number and status; pending orders can be paid
// on the panel's web page or cancelled. While the list is on its way it says so, and a failed
// fetch offers a retry instead of claiming there are no orders.

#include "bean/commerce_entity.h"

#include <QWidget>

class QVBoxLayout;

class Orders : public QWidget {
    Q_OBJECT
public:
    explicit Orders(QWidget *parent = nullptr);

    // The status text of an order's `status`.
    static QString statusWidget(qint64 status);
    // The order number as a row shows it: numbers longer than 20 characters are shortened.
    // The plan, the amount and the date of an order, for its row.
    static QString detailsLine(const OrderDetailEntity &order);
    static QString shortTradeNo(const QString &tradeNo);
    // The trailing element of a row: a button for orders the web page can act on, else the text.
    QWidget *trailingWidget(const OrderDetailEntity &order, QWidget *parent);

private:
    void rebuild();
    QVBoxLayout *outer_;
    QWidget *body_ = nullptr;
    int shownState_ = -1;
};
