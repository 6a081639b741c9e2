// The stand-in panel's shop: coupons, orders with balance and coupon applied at creation, checkout
// in each of the panel's reply shapes, order check and cancel, and the test control that marks an
// order paid. Amounts follow the panel's own arithmetic (cents, rounded).
#include "panel.h"
#include "json_values.h"

#include <QDateTime>
#include <QMap>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace {
using namespace demo_json;
double real(const Json &v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return QString::fromStdString(v.get<std::string>()).toDouble();
    return 0;
}
bool listHas(const Json &list, const Json &value) {
    if (!list.is_array()) return true;  // null: no restriction
    for (const auto &e : list) {
        if (e == value) return true;
        if (e.is_number() && value.is_number() && num(e) == num(value)) return true;
        if (e.is_string() && value.is_string() && e == value) return true;
    }
    return false;
}

const QStringList kOrderPeriods{"month_price",    "quarter_price",    "half_year_price", "year_price",
                                "two_year_price", "three_year_price", "onetime_price",   "reset_price"};

const QMap<QString, QString> &shopChinese() {
    static const QMap<QString, QString> zh{
        {"Coupon cannot be empty", "优惠券不能为空"},
        {"Invalid coupon", "优惠券无效"},
        {"This coupon is no longer available", "优惠券已无可用次数"},
        {"This coupon has not yet started", "优惠券还未到可用时间"},
        {"This coupon has expired", "优惠券已过期"},
        {"The coupon code cannot be used for this subscription", "该订阅无法使用此优惠码"},
        {"The coupon code cannot be used for this period", "该订阅周期无法使用此优惠码"},
        {"Coupon failed", "优惠券使用失败"},
        {"Order does not exist", "订单不存在"},
        {"You can only cancel pending orders", "只可以取消待支付订单"},
    };
    return zh;
}

// How a payment gateway answers a checkout: 0 a QR text, 1 a page, 2 paid at once (card charged);
// the demo data may name any other type to show a reply the client cannot complete.
qint64 checkoutType(const Json &method) {
    if (method.contains("checkout_type")) return num(method["checkout_type"]);
    const QString gateway = qs(method.value("payment", Json()));
    if (gateway == "AlipayF2F" || gateway == "WechatPayNative") return 0;
    if (gateway == "StripeCredit") return 2;
    return 1;
}
}  // namespace

HttpResp Panel::commerceMessage(const HttpReq &req, int status, const char *english) const {
    const QString en = QString::fromUtf8(english);
    if (shopChinese().contains(en) && !req.header("content-language").toLower().startsWith("en"))
        return json(Json{{"message", ss(shopChinese().value(en))}}, status);
    return message(req, status, english);
}

Json *Panel::couponByCode(const QString &code) {
    for (auto &c : data_["coupons"])
        if (qs(c["code"]).compare(code, Qt::CaseInsensitive) == 0) return &c;
    return nullptr;
}

std::optional<const char *> Panel::couponRefusal(const Json *coupon, const Json &in) const {
    if (!coupon) return "Invalid coupon";
    if (!coupon->value("limit_use", Json()).is_null() && num((*coupon)["limit_use"]) <= 0)
        return "This coupon is no longer available";
    if (now() < num(coupon->value("started_at", Json(0)))) return "This coupon has not yet started";
    if (now() > num(coupon->value("ended_at", Json(0)))) return "This coupon has expired";
    if (in.contains("plan_id") && !listHas(coupon->value("limit_plan_ids", Json()), Json(num(in["plan_id"]))))
        return "The coupon code cannot be used for this subscription";
    if (in.contains("period") && !listHas(coupon->value("limit_period", Json()), in["period"]))
        return "The coupon code cannot be used for this period";
    return std::nullopt;
}

std::optional<HttpResp> Panel::commerce(const QString &name, const HttpReq &req, const Json &in, Json &account) {
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";
    const qint64 uid = num(account["id"]);

    if (name == "coupon/check" && post) {
        const QString code = qs(in.value("code", Json()));
        if (code.isEmpty()) {
            Json errors{{"code", Json::array({ss(shopChinese().value("Coupon cannot be empty"))})}};
            return json(Json{{"message", "The given data was invalid."}, {"errors", errors}}, 422);
        }
        const Json *coupon = couponByCode(code);
        if (auto why = couponRefusal(coupon, in)) return commerceMessage(req, 500, *why);
        return json(Json{{"data", *coupon}});
    }
    if (name == "order/save" && post) {
        if (!in.contains("plan_id") || in["plan_id"].is_null() || in["plan_id"] == Json(""))
            return invalid(req, "plan_id", "Plan ID cannot be empty");
        const QString period = qs(in.value("period", Json()));
        if (!kOrderPeriods.contains(period)) return invalid(req, "period", "Wrong plan period");
        for (const auto &o : data_["orders"]) {
            const qint64 st = num(o["status"]);
            if (num(o["user_id"]) == uid && (st == 0 || st == 1))
                return message(req, 500, "You have an unpaid or pending order, please try again later or cancel it");
        }
        Json *plan = planById(num(in["plan_id"]));
        if (!plan || (!num((*plan)["show"]) && num(account["plan_id"], -1) != num((*plan)["id"])))
            return message(req, 500, "Subscription plan does not exist");
        const Json price = plan->value(ss(period), Json());
        if (price.is_null())
            return message(req, 500, "This payment period cannot be purchased, please choose another period");
        qint64 total = num(price);
        // The coupon: checked as coupon/check does, then taken off (never below zero).
        Json couponId;
        qint64 discount = 0;
        const QString code = qs(in.value("coupon_code", Json()));
        if (!code.isEmpty()) {
            Json *coupon = couponByCode(code);
            Json scope{{"plan_id", num(in["plan_id"])}, {"period", ss(period)}};
            if (couponRefusal(coupon, scope)) return commerceMessage(req, 500, "Coupon failed");
            discount = num((*coupon)["type"]) == 2
                           ? qint64(std::llround(double(total) * real((*coupon)["value"]) / 100.0))
                           : num((*coupon)["value"]);
            discount = std::min(discount, total);
            total -= discount;
            couponId = (*coupon)["id"];
            if (!coupon->value("limit_use", Json()).is_null()) (*coupon)["limit_use"] = num((*coupon)["limit_use"]) - 1;
        }
        // The balance is taken when the order is made; what it covers is not paid again.
        qint64 balanceUsed = 0;
        const qint64 balance = num(account.value("balance", Json(0)));
        if (balance > 0 && total > 0) {
            balanceUsed = std::min(balance, total);
            account["balance"] = balance - balanceUsed;
            total -= balanceUsed;
        }
        const QDateTime t = QDateTime::currentDateTime();
        const QString tradeNo =
            t.toString(QStringLiteral("yyyyMMddHHmmss")) +
            QStringLiteral("%1").arg(t.time().msec() * 1000 + QRandomGenerator::global()->bounded(1000), 6, 10,
                                     QChar('0')) +
            QStringLiteral("%1").arg(QRandomGenerator::global()->bounded(100000), 5, 10, QChar('0'));
        qint64 id = 1;
        for (const auto &o : data_["orders"]) id = std::max(id, num(o["id"]) + 1);
        const qint64 type = period == "reset_price"                         ? 4
                            : account["plan_id"].is_null()                  ? 1
                            : num(account["plan_id"]) == num((*plan)["id"]) ? 2
                                                                            : 3;
        Json o = Json::object();
        o["id"] = id;
        o["invite_user_id"] = account.value("invite_user_id", Json());
        o["user_id"] = uid;
        o["plan_id"] = (*plan)["id"];
        o["coupon_id"] = couponId;
        o["payment_id"] = nullptr;
        o["type"] = type;
        o["period"] = ss(period);
        o["trade_no"] = ss(tradeNo);
        o["callback_no"] = nullptr;
        o["total_amount"] = total;
        o["handling_amount"] = nullptr;
        o["discount_amount"] = discount ? Json(discount) : Json();
        o["surplus_amount"] = nullptr;
        o["refund_amount"] = nullptr;
        o["balance_amount"] = balanceUsed ? Json(balanceUsed) : Json();
        o["surplus_order_ids"] = nullptr;
        o["status"] = 0;
        o["commission_status"] = 0;
        o["commission_balance"] = 0;
        o["actual_commission_balance"] = nullptr;
        o["paid_at"] = nullptr;
        o["created_at"] = now();
        o["updated_at"] = now();
        data_["orders"].push_back(o);
        return json(Json{{"data", ss(tradeNo)}});
    }
    if (name == "order/checkout" && post) {
        Json *order = orderByTradeNo(qs(in.value("trade_no", Json())));
        if (!order || num((*order)["user_id"]) != uid || num((*order)["status"]) != 0)
            return message(req, 500, "Order does not exist or has been paid");
        if (num((*order)["total_amount"]) <= 0) {
            activate(*order);
            return json(Json{{"type", -1}, {"data", true}});
        }
        const qint64 method = num(in.value("method", Json()), -1);
        const Json *chosen = nullptr;
        for (const auto &m : data_["payment_methods"])
            if (num(m["id"]) == method && num(m.value("enable", Json(1)))) chosen = &m;
        if (!chosen) return message(req, 500, "Payment method is not available");
        (*order)["payment_id"] = method;
        const double percent = real(chosen->value("handling_fee_percent", Json()));
        const qint64 fixed = num(chosen->value("handling_fee_fixed", Json()));
        if (percent || fixed) {
            const qint64 handling =
                qint64(std::llround(double(num((*order)["total_amount"])) * percent / 100.0 + double(fixed)));
            (*order)["handling_amount"] = handling;
            (*order)["total_amount"] = num((*order)["total_amount"]) + handling;
        }
        const QString tradeNo = qs((*order)["trade_no"]);
        switch (checkoutType(*chosen)) {
        case 0: return json(Json{{"type", 0}, {"data", ss(base_ + "/pay/" + tradeNo + "?qr=1")}});
        case 1: return json(Json{{"type", 1}, {"data", ss(base_ + "/pay/" + tradeNo)}});
        case 2: activate(*order); return json(Json{{"type", 2}, {"data", true}});
        default: return json(Json{{"type", checkoutType(*chosen)}, {"data", ss(base_ + "/pay/" + tradeNo)}});
        }
    }
    if (name == "order/check" && get) {
        Json *order = orderByTradeNo(qs(in.value("trade_no", Json())));
        if (!order || num((*order)["user_id"]) != uid) return commerceMessage(req, 500, "Order does not exist");
        return json(Json{{"data", (*order)["status"]}});
    }
    if (name == "order/cancel" && post) {
        Json *order = orderByTradeNo(qs(in.value("trade_no", Json())));
        if (!order || num((*order)["user_id"]) != uid) return commerceMessage(req, 500, "Order does not exist");
        if (num((*order)["status"]) != 0) return commerceMessage(req, 500, "You can only cancel pending orders");
        (*order)["status"] = 2;
        (*order)["updated_at"] = now();
        // The balance the order took goes back.
        if (num(order->value("balance_amount", Json())) > 0)
            account["balance"] = num(account.value("balance", Json(0))) + num((*order)["balance_amount"]);
        return json(Json{{"data", true}});
    }
    return std::nullopt;
}

// POST /__control/orders/paid {"trade_no"} marks a pending order paid, as a payment callback
// would; {"email"} instead picks that account's newest pending order.
// POST /__control/orders/status {"trade_no", "status"} sets a status as it is (no side effects).
std::optional<HttpResp> Panel::commerceControl(const QString &what, const HttpReq &req, const Json &in) {
    if ((what != "orders/paid" && what != "orders/status") || req.method != "POST") return std::nullopt;
    Json *order = nullptr;
    if (in.contains("trade_no")) {
        order = orderByTradeNo(qs(in["trade_no"]));
    } else if (Json *account = accountByEmail(qs(in.value("email", Json())))) {
        for (auto &o : data_["orders"])
            if (num(o["user_id"]) == num((*account)["id"]) && num(o["status"]) == 0) order = &o;
    }
    if (what == "orders/status") {
        if (!order) return json(Json{{"message", "no such order"}}, 404);
        (*order)["status"] = num(in.value("status", Json()));
        return json(Json{{"data", *order}});
    }
    if (!order || num((*order)["status"]) != 0) return json(Json{{"message", "no such pending order"}}, 404);
    activate(*order);
    return json(Json{{"data", *order}});
}
