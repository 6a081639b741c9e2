#pragma once
// The money rules of the plans and purchase screens: which periods a plan offers, how a price is
// written, and what an order will cost with a coupon, the balance and a method's handling fee.

#include "bean/commerce_entity.h"

#include <QList>
#include <QString>

#include <optional>

struct PeriodPrice {
    QString key;  // "month_price", ... (also the period sent with an order)
    qint64 cents = 0;
};

// The eight period keys in their fixed order.
const QStringList &periodKeys();
// The plan's price for `key`; nothing when the period is not offered (unset, null, 0 or below).
std::optional<qint64> offeredPrice(const PlanEntity &plan, const QString &key);
// The offered periods in the fixed order.
QList<PeriodPrice> offeredPrices(const PlanEntity &plan);
// Cents written with two decimals: 1999 -> "19.99", 5 -> "0.05".
QString centsText(qint64 cents);
// The plans list's label: first offered price and its translated period ("15.00/Monthly"), or
// "—" when the plan has nothing for sale.
QString planPriceLabel(const PlanEntity &plan);
inline const QString kNothingForSale = QStringLiteral("—");

// What the order will come to, as the panel reckons it: the coupon off the price (never below
// zero), then the balance, then the handling fee of the method on what is left to pay.
struct OrderSummary {
    qint64 price = 0;
    qint64 discount = 0;
    qint64 balance = 0;
    qint64 handling = 0;
    qint64 total = 0;
};
OrderSummary summarizeOrder(qint64 price, const std::optional<CouponEntity> &coupon, qint64 balance,
                            const std::optional<PaymentMethodEntity> &method);
