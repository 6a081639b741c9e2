#include "screen/plans/plan_prices.h"

#include "translation/clash_translation.h"

#include <algorithm>
#include <cmath>

namespace {
const Required<qint64> &priceField(const PlanEntity &plan, int index) {
    const Required<qint64> *fields[] = {&plan.monthPrice,   &plan.quarterPrice, &plan.halfYearPrice,
                                        &plan.yearPrice,    &plan.twoYearPrice, &plan.threeYearPrice,
                                        &plan.onetimePrice, &plan.resetPrice};
    return *fields[index];
}

// A raw amount of the panel: a number, a numeric text ("1.50") or null.
double rawNumber(const Json &v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        bool ok = false;
        const double d = QString::fromStdString(v.get<std::string>()).toDouble(&ok);
        return ok && std::isfinite(d) ? d : 0;
    }
    return 0;
}
}  // namespace

const QStringList &periodKeys() {
    static const QStringList keys{"month_price",    "quarter_price",    "half_year_price", "year_price",
                                  "two_year_price", "three_year_price", "onetime_price",   "reset_price"};
    return keys;
}

std::optional<qint64> offeredPrice(const PlanEntity &plan, const QString &key) {
    const int index = periodKeys().indexOf(key);
    if (index < 0) return std::nullopt;
    const qint64 *cents = priceField(plan, index).ifSet();
    if (!cents || *cents <= 0) return std::nullopt;
    return *cents;
}

QList<PeriodPrice> offeredPrices(const PlanEntity &plan) {
    QList<PeriodPrice> out;
    for (const QString &key : periodKeys())
        if (auto cents = offeredPrice(plan, key)) out.push_back({key, *cents});
    return out;
}

QString centsText(qint64 cents) {
    const QString sign = cents < 0 ? QStringLiteral("-") : QString();
    const qint64 a = cents < 0 ? -cents : cents;
    return sign + QString::number(a / 100) + '.' + QStringLiteral("%1").arg(a % 100, 2, 10, QChar('0'));
}

QString planPriceLabel(const PlanEntity &plan) {
    const QList<PeriodPrice> prices = offeredPrices(plan);
    if (prices.isEmpty()) return kNothingForSale;
    return centsText(prices.first().cents) + '/' + tr_(prices.first().key);
}

OrderSummary summarizeOrder(qint64 price, const std::optional<CouponEntity> &coupon, qint64 balance,
                            const std::optional<PaymentMethodEntity> &method) {
    OrderSummary s;
    s.price = price;
    qint64 left = price;
    if (coupon && coupon->type.isSet() && coupon->value.isSet()) {
        const qint64 value = coupon->value.value();
        const qint64 off = coupon->type.value() == 2 ? std::llround(double(price) * double(value) / 100.0) : value;
        s.discount = std::clamp<qint64>(off, 0, left);
        left -= s.discount;
    }
    if (balance > 0) {
        s.balance = std::min(balance, left);
        left -= s.balance;
    }
    if (method && left > 0) {
        const double percent = rawNumber(method->handlingFeePercent);
        const double fixed = rawNumber(method->handlingFeeFixed);
        if (percent != 0 || fixed != 0) s.handling = std::llround(double(left) * percent / 100.0 + fixed);
    }
    s.total = left + s.handling;
    return s;
}
