// Plans, purchase, checkout and orders, driven through their widgets against the stand-in panel.
// Each test that buys signs in an account of its own, so orders never leak between tests.
#include "shop_world.h"

#include "test_support.h"

#include "main/my_app.h"
#include "screen/page/home_page.h"
#include "screen/page/orders.h"
#include "screen/plans/payment_dialog.h"
#include "screen/plans/plan.h"
#include "screen/plans/plan_prices.h"
#include "screen/plans/plans.h"
#include "screen/screen_frame.h"
#include "service/v2board_service.h"
#include "tools/helper.h"
#include "translation/clash_translation.h"
#include "ui/modal_barrier.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPointer>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

using namespace shoptest;

namespace {

PlanEntity planFrom(const char *json) { return PlanEntity::fromJson(parseJson(QByteArray(json)).value()); }

V2boardService *v2() { return world().v2; }

PlanEntity demoPlan(qint64 id) {
    for (const PlanEntity &p : v2()->plansList())
        if (p.id.value() == id) return p;
    ADD_FAILURE() << "no plan " << id;
    return {};
}

// The screen inside the navigator's top frame.
template <class T>
T *topScreen() {
    QWidget *top = Navigator::instance().top();
    if (auto *frame = qobject_cast<ScreenFrame *>(top)) return qobject_cast<T *>(frame->screen());
    return qobject_cast<T *>(top);
}

void popAll() {
    while (Navigator::instance().depth() > 1) Navigator::instance().pop();
    QApplication::processEvents();
}

Plan *openPlan(qint64 id) {
    ScreenFrame::push(new Plan(demoPlan(id)));
    QApplication::processEvents();
    return topScreen<Plan>();
}

// A rebuilt body is hidden at once and deleted later: only what is visible counts.
template <class T = QWidget>
T *visible(QWidget *root, const QString &name) {
    T *w = nullptr;
    if (root) {
        for (T *c : root->findChildren<T *>(name))
            if (c->isVisibleTo(root)) w = c;
    }
    return w;
}
template <class T = QWidget>
T *child(QWidget *root, const QString &name) {
    T *w = visible<T>(root, name);
    EXPECT_NE(w, nullptr) << "no " << name.toStdString();
    return w;
}

void choose(Plan *plan, const QString &period, int method) {
    if (!period.isEmpty()) {
        if (auto *r = child<QRadioButton>(plan, "period:" + period)) r->click();
    }
    if (method) {
        if (auto *r = child<QRadioButton>(plan, QStringLiteral("method:%1").arg(method))) r->click();
    }
}

// "确认", then "去支付" in the confirmation dialog.
void confirmAndPay(Plan *plan) {
    click(child<QPushButton>(plan, "confirmButton"));
    ModalBarrier *dialog = openBarrier("payConfirmDialog");
    ASSERT_NE(dialog, nullptr);
    QPushButton *pay = nullptr;
    for (auto *b : dialog->findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("去支付")) pay = b;
    ASSERT_NE(pay, nullptr);
    click(pay);
}

// A month of the standard plan paid with the first method. The arguments are named values:
// g++ 12 destroys a temporary argument of a coroutine twice.
QCoro::Task<> orderMonth() {
    const QString period = "month_price", coupon;
    const PaymentMethodEntity method = v2()->payMethods()[0];
    co_await v2()->createOrder(2, period, method, coupon);
}

int saves() { return world().panel.requestedPaths().count("user/order/save"); }

QString newestTradeNo() {
    pmtest::run(v2()->getOrdersDetails());
    return v2()->ordersDetails().isEmpty() ? QString() : v2()->ordersDetails().first().tradeNo.value();
}

// Every text of a dialog, joined by "|".
QString dialogText(ModalBarrier *dialog) {
    QStringList texts;
    if (dialog)
        for (auto *l : dialog->findChildren<QLabel *>()) texts << l->text();
    return texts.join('|');
}

// The result dialog once it opens, with its texts.
ModalBarrier *paymentResult(int timeoutMs = 10000) {
    pmtest::waitFor([] { return openBarrier("paymentResult", 0) != nullptr; }, timeoutMs);
    return openBarrier("paymentResult", 0);
}

void closeDialogs() {
    for (QWidget *w : QApplication::allWidgets())
        if (auto *b = qobject_cast<ModalBarrier *>(w); b && b->isVisible()) b->finish();
    QApplication::processEvents();
}

// Each purchase test starts and ends with no dialog, no pushed screen and no recorded page.
class Shop : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }
    static void clean() {
        closeDialogs();
        popAll();
        world().launched.clear();
    }
};

}  // namespace

// ---- rules --------------------------------------------------------------------------------------

TEST(ShopRules, PriceLabelsAndOfferedPeriods) {
    MyAppNoFirebase::changeLocale(QLocale("en_US"));
    const struct {
        const char *plan;
        QString label;
        QStringList offered;
    } rows[] = {
        {R"({"month_price": 1999})", "19.99/Monthly", {"month_price"}},
        {R"({"month_price": 5})", "0.05/Monthly", {"month_price"}},
        {R"({"year_price": 100000})", "1000.00/Annually", {"year_price"}},
        {R"({"month_price": null, "quarter_price": 2500, "year_price": 9000})",
         "25.00/Quarterly",
         {"quarter_price", "year_price"}},
        {R"({"month_price": 0, "onetime_price": 9900})", "99.00/One Time", {"onetime_price"}},
        {R"({"month_price": "1500"})", "15.00/Monthly", {"month_price"}},
        {R"({"month_price": 0, "quarter_price": null})", kNothingForSale, {}},
        {R"({"name": "no prices at all"})", kNothingForSale, {}},
        {R"({"month_price": -100})", kNothingForSale, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.plan);
        const PlanEntity plan = planFrom(r.plan);
        EXPECT_EQ(planPriceLabel(plan), r.label);
        QStringList keys;
        for (const PeriodPrice &p : offeredPrices(plan)) keys << p.key;
        EXPECT_EQ(keys, r.offered);
    }
    MyAppNoFirebase::changeLocale(QLocale("zh_CN"));
    EXPECT_EQ(planPriceLabel(planFrom(R"({"month_price": 1500})")), "15.00/月付");
}

TEST(ShopRules, OrderSummaryTakesCouponBalanceAndHandlingFee) {
    auto coupon = [](int type, int value) { return CouponEntity::fromJson(Json{{"type", type}, {"value", value}}); };
    auto method = [](Json fixed, Json percent) {
        return PaymentMethodEntity::fromJson(
            Json{{"id", 1}, {"handling_fee_fixed", fixed}, {"handling_fee_percent", percent}});
    };
    const struct {
        qint64 price;
        std::optional<CouponEntity> coupon;
        qint64 balance;
        std::optional<PaymentMethodEntity> method;
        OrderSummary want;
    } rows[] = {
        {1500, std::nullopt, 0, std::nullopt, {1500, 0, 0, 0, 1500}},
        {1500, coupon(2, 10), 0, std::nullopt, {1500, 150, 0, 0, 1350}},
        {1500, coupon(1, 500), 0, std::nullopt, {1500, 500, 0, 0, 1000}},
        {300, coupon(1, 500), 0, method(100, "1.50"), {300, 300, 0, 0, 0}},  // never below zero, no fee on nothing
        {1500, std::nullopt, 400, std::nullopt, {1500, 0, 400, 0, 1100}},
        {1500, std::nullopt, 9000, method(100, nullptr), {1500, 0, 1500, 0, 0}},
        {4000, std::nullopt, 0, method(100, "1.50"), {4000, 0, 0, 160, 4160}},
        {1500, coupon(2, 10), 0, method(nullptr, "2.00"), {1500, 150, 0, 27, 1377}},
    };
    for (const auto &r : rows) {
        const OrderSummary s = summarizeOrder(r.price, r.coupon, r.balance, r.method);
        SCOPED_TRACE(r.price);
        EXPECT_EQ(s.price, r.want.price);
        EXPECT_EQ(s.discount, r.want.discount);
        EXPECT_EQ(s.balance, r.want.balance);
        EXPECT_EQ(s.handling, r.want.handling);
        EXPECT_EQ(s.total, r.want.total);
    }
}

TEST(ShopRules, PendingMeansAwaitingPaymentOrBeingOpened) {
    for (const auto &[status, pending] : std::vector<std::pair<Json, bool>>{
             {0, true}, {1, true}, {2, false}, {3, false}, {4, false}, {-1, false}, {nullptr, false}}) {
        const QList<OrderDetailEntity> orders{OrderDetailEntity::fromJson(Json{{"status", status}})};
        EXPECT_EQ(Plans::hasPendingOrder(orders), pending) << status.dump();
    }
}

TEST(ShopRules, StatusTextsAndTradeNumbers) {
    const std::pair<qint64, QString> texts[] = {{0, "待支付"}, {1, "开通中"}, {2, "已取消"}, {3, "已完成"},
                                                {4, "已折抵"}, {5, "未知"},   {-1, "未知"}};
    for (const auto &[status, text] : texts) EXPECT_EQ(Orders::statusWidget(status), text) << status;
    EXPECT_EQ(Orders::shortTradeNo("2026121507303040659760149"), "20261215073030406597...");
    EXPECT_EQ(Orders::shortTradeNo("20261215073030406597"), "20261215073030406597");
    EXPECT_EQ(Orders::shortTradeNo("A1B2"), "A1B2");
}

TEST(ShopRules, QrImageIsAScannableSquareOfModules) {
    const QImage img = screens::qrImage("https://pay.example/qr/123", 4);
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.width(), img.height());
    EXPECT_EQ(img.width() % 4, 0);
    // Quiet zone white, finder pattern's corner black.
    EXPECT_EQ(img.pixelColor(2, 2), QColor(Qt::white));
    EXPECT_EQ(img.pixelColor(4 * 4 + 1, 4 * 4 + 1), QColor(Qt::black));
}

// ---- plans list --------------------------------------------------------------------------------

TEST_F(Shop, CardsLabelsAndNothingForSale) {
    world();
    ASSERT_TRUE(signInNewUser("plans.list@example.com"));
    MyAppNoFirebase::changeLocale(QLocale("en_US"));
    Plans tab;
    tab.resize(700, 800);
    tab.show();
    QApplication::processEvents();
    EXPECT_EQ(tab.shownPlans(), (QStringList{"免费体验", "标准套餐", "高级套餐"}));
    // The free plan sells nothing: "—" and no button.
    QWidget *free = child(&tab, "plan:1");
    EXPECT_EQ(child<QLabel>(free, "priceLabel")->text(), kNothingForSale);
    EXPECT_EQ(visible<QPushButton>(free, "subscribeButton"), nullptr);
    QWidget *standard = child(&tab, "plan:2");
    EXPECT_EQ(child<QLabel>(standard, "priceLabel")->text(), "15.00/Monthly");
    EXPECT_NE(visible<QPushButton>(standard, "subscribeButton"), nullptr);
    EXPECT_EQ(child<QLabel>(standard, "planContent")->text(),
              removeHtmlTags("<p>每月 100 GB</p><ul><li>全部线路</li><li>不限设备</li></ul>").trimmed());
    MyAppNoFirebase::changeLocale(QLocale("zh_CN"));
}

TEST_F(Shop, PendingOrderWarnsAndBlocksANewOne) {
    ASSERT_TRUE(signInNewUser("plans.pending@example.com"));
    for (int status : {0, 1}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(pmtest::run(orderMonth()));
        const QString tradeNo = newestTradeNo();
        call("POST", "/__control/orders/status", Json{{"trade_no", tradeNo.toStdString()}, {"status", status}});
        pmtest::run(v2()->getOrdersDetails());
        closeDialogs();
        popAll();
        ScreenFrame::push(new PlansPage);
        QApplication::processEvents();
        auto *page = topScreen<PlansPage>();
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(pmtest::waitFor([&] { return visible(page, "pendingOrderWarning") != nullptr; }));
        click(child<QPushButton>(child(page, "plan:2"), "subscribeButton"));
        ModalBarrier *dialog = openBarrier("pendingOrderDialog");
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(topScreen<Plan>(), nullptr);  // no purchase screen
        click(dialog->findChild<QPushButton *>("pendingBack"));
        EXPECT_TRUE(pmtest::waitFor([&] { return openBarrier("pendingOrderDialog", 0) == nullptr; }));
        call("POST", "/__control/orders/status", Json{{"trade_no", tradeNo.toStdString()}, {"status", 2}});
    }
    // With no pending order any more, the same press opens the purchase screen: the check reads
    // the orders as they are at the press.
    pmtest::run(v2()->getOrdersDetails());
    auto *page = topScreen<PlansPage>();
    ASSERT_NE(page, nullptr);
    click(child<QPushButton>(child(page, "plan:2"), "subscribeButton"));
    EXPECT_NE(topScreen<Plan>(), nullptr);
    popAll();
}

// ---- purchase screen ---------------------------------------------------------------------------

TEST_F(Shop, ConfirmNeedsAPeriodAndAMethod) {
    ASSERT_TRUE(signInNewUser("plan.confirm@example.com"));
    for (bool periodFirst : {true, false}) {
        SCOPED_TRACE(periodFirst);
        Plan *plan = openPlan(2);
        ASSERT_NE(plan, nullptr);
        auto *confirm = child<QPushButton>(plan, "confirmButton");
        EXPECT_FALSE(confirm->isEnabled());
        choose(plan, periodFirst ? "quarter_price" : "", periodFirst ? 0 : 1);
        EXPECT_FALSE(child<QPushButton>(plan, "confirmButton")->isEnabled());
        click(child<QPushButton>(plan, "confirmButton"));
        EXPECT_EQ(openBarrier("payConfirmDialog", 200), nullptr);
        choose(plan, periodFirst ? "" : "quarter_price", periodFirst ? 1 : 0);
        EXPECT_TRUE(child<QPushButton>(plan, "confirmButton")->isEnabled());
        // Period rows: only offered periods, with two decimals and the currency.
        EXPECT_EQ(child<QLabel>(plan, "price:quarter_price")->text(), "40.00 CNY");
        EXPECT_EQ(visible<QRadioButton>(plan, "period:two_year_price"), nullptr);
        popAll();
    }
}

TEST_F(Shop, PaymentMethodsReloadAfterAnEmptyOrFailedList) {
    ASSERT_TRUE(signInNewUser("plan.methods@example.com"));
    const QString path = "user/order/getPaymentMethod";
    call("POST", "/__control/faults",
         Json{{"path", path.toStdString()}, {"kind", "body"}, {"body", R"({"data": []})"}, {"times", 1}});
    ASSERT_TRUE(pmtest::run(v2()->getPayMethons()));
    ASSERT_TRUE(v2()->payMethods().isEmpty());
    Plan *plan = openPlan(2);
    choose(plan, "month_price", 0);
    ASSERT_NE(visible(plan, "payReload"), nullptr);
    EXPECT_FALSE(child<QPushButton>(plan, "confirmButton")->isEnabled());
    // A failed reload leaves the button, not a loading text that never ends.
    call("POST", "/__control/faults",
         Json{{"path", path.toStdString()}, {"kind", "status"}, {"status", 500}, {"times", 1}});
    click(child<QPushButton>(plan, "payReload"));
    ASSERT_TRUE(pmtest::waitFor(
        [] { return v2()->fetchState(V2boardService::kPayMethods) == V2boardService::FetchState::Failed; }));
    // The screen redraws on the state's signal, which may come a turn of the event loop later.
    EXPECT_TRUE(pmtest::waitFor([&] { return visible(plan, "payReload") != nullptr; }));
    EXPECT_EQ(visible(plan, "payLoading"), nullptr);
    click(child<QPushButton>(plan, "payReload"));
    ASSERT_TRUE(pmtest::waitFor([&] { return visible(plan, "method:1") != nullptr; }));
    choose(plan, "", 1);
    EXPECT_TRUE(child<QPushButton>(plan, "confirmButton")->isEnabled());
}

TEST_F(Shop, DoublePressMakesOneOrder) {
    ASSERT_TRUE(signInNewUser("plan.double@example.com"));
    Plan *plan = openPlan(2);
    choose(plan, "month_price", 5);
    const int before = saves();
    click(child<QPushButton>(plan, "confirmButton"));
    ModalBarrier *dialog = openBarrier("payConfirmDialog");
    ASSERT_NE(dialog, nullptr);
    QPushButton *pay = nullptr;
    for (auto *b : dialog->findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("去支付")) pay = b;
    ASSERT_NE(pay, nullptr);
    // Two presses straight after each other: the dialog is gone after the first.
    QTest::mouseClick(pay, Qt::LeftButton);
    if (QPointer<QPushButton> again(pay); again) QTest::mouseClick(again, Qt::LeftButton);
    // "确认" is held while the order is under way, and the service refuses a second one.
    EXPECT_FALSE(child<QPushButton>(plan, "confirmButton")->isEnabled());
    click(child<QPushButton>(plan, "confirmButton"));
    const auto second = [](V2boardService *s) -> QCoro::Task<> {
        const QString period = "month_price", coupon;
        const PaymentMethodEntity method = s->payMethods()[0];
        const CheckoutOutcome o = co_await s->placeOrder(2, period, method, coupon);
        EXPECT_EQ(o.kind, CheckoutOutcome::Kind::Failed);
    };
    pmtest::run(second(v2()));
    ASSERT_NE(openBarrier("paymentDialog", 10000), nullptr);
    EXPECT_EQ(saves(), before + 1);
    closeDialogs();
    cancelPending();
    popAll();
}

TEST_F(Shop, CouponAcceptedAndRefused) {
    ASSERT_TRUE(signInNewUser("plan.coupon@example.com"));
    Plan *plan = openPlan(2);
    choose(plan, "month_price", 3);
    {
        Toasts toasts;
        child<QLineEdit>(plan, "couponField")->setText("OLD2020");
        click(child<QPushButton>(plan, "couponCheck"));
        ASSERT_TRUE(pmtest::waitFor([&] { return toasts.sawKind(Overlay::Kind::Error); }));
        EXPECT_TRUE(toasts.saw(Overlay::Kind::Error, "优惠券已过期"));
        EXPECT_FALSE(plan->acceptedCoupon().has_value());
    }
    child<QLineEdit>(plan, "couponField")->setText("DEMO10");
    click(child<QPushButton>(plan, "couponCheck"));
    ASSERT_TRUE(pmtest::waitFor([&] { return plan->acceptedCoupon().has_value(); }));
    EXPECT_EQ(child<QLabel>(plan, "couponResult")->text(), "优惠券可用: 九折优惠");
    // 15.00 less 10 %, then USDT's fee: 1.50 % of 13.50 plus 1.00.
    const QString summary = child<QLabel>(plan, "orderSummary")->text();
    EXPECT_TRUE(summary.contains("优惠: -1.50 CNY")) << summary.toStdString();
    EXPECT_TRUE(summary.contains("手续费: +1.20 CNY")) << summary.toStdString();
    EXPECT_TRUE(summary.contains("合计: 14.70 CNY")) << summary.toStdString();
    // A coupon limited to yearly payment is refused for a month.
    child<QLineEdit>(plan, "couponField")->setText("YEARLY");
    EXPECT_FALSE(plan->acceptedCoupon().has_value());
    {
        Toasts toasts;
        click(child<QPushButton>(plan, "couponCheck"));
        ASSERT_TRUE(pmtest::waitFor([&] { return toasts.sawKind(Overlay::Kind::Error); }));
        EXPECT_FALSE(plan->acceptedCoupon().has_value());
    }
    // The order is made with the code as typed and the panel takes the discount off.
    child<QLineEdit>(plan, "couponField")->setText("DEMO10");
    confirmAndPay(plan);
    ASSERT_TRUE(pmtest::waitFor([] { return !world().launched.isEmpty(); }, 10000));
    pmtest::run(v2()->getOrdersDetails());
    ASSERT_FALSE(v2()->ordersDetails().isEmpty());
    const OrderDetailEntity order = v2()->ordersDetails().first();
    EXPECT_EQ(order.discountAmount.value(), 150);
    EXPECT_EQ(order.totalAmount.value(), 1350 + 120);
    closeDialogs();
    cancelPending();
    world().launched.clear();
    popAll();
}

// ---- checkout ----------------------------------------------------------------------------------

// An address the launcher refuses: the dialog says the page did not open and shows the address
// to copy, with nothing to "reopen".
TEST_F(Shop, ARefusedPaymentAddressIsShownToCopy) {
    ASSERT_TRUE(signInNewUser("checkout.refused@example.com"));
    for (const char *address : {"javascript:alert(1)", "file:///etc/passwd"}) {
        SCOPED_TRACE(address);
        world().launched.clear();
        call("POST", "/__control/faults",
             Json{{"path", "user/order/checkout"},
                  {"kind", "body"},
                  {"body", Json{{"type", 1}, {"data", address}}},
                  {"times", 1}});
        Plan *plan = openPlan(2);
        choose(plan, "month_price", 1);
        confirmAndPay(plan);
        ModalBarrier *dialog = openBarrier("paymentDialog", 10000);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(world().launched.isEmpty());
        QStringList texts;
        for (auto *l : dialog->findChildren<QLabel *>()) texts << l->text();
        EXPECT_TRUE(texts.contains(tr_("The payment page could not be opened: copy its address below")))
            << texts.join('|').toStdString();
        EXPECT_FALSE(texts.contains(QStringLiteral("已在浏览器中打开支付页面,支付完成后此处会自动确认。")));
        EXPECT_EQ(dialog->findChild<QLabel *>("paymentPayload")->text(), address);
        EXPECT_EQ(dialog->findChild<QPushButton *>("paymentReopen"), nullptr);
        auto *copy = dialog->findChild<QPushButton *>("paymentCopy");
        ASSERT_NE(copy, nullptr);
        QTest::mouseClick(copy, Qt::LeftButton);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), address);
        closeDialogs();
        cancelPending();
        popAll();
    }
}

TEST_F(Shop, EveryKindOfReply) {
    ASSERT_TRUE(signInNewUser("checkout.kinds@example.com"));
    screens::setPaymentPollIntervalForTesting(150);
    // 支付宝: a payment page, opened through the launcher, with the waiting dialog.
    {
        world().launched.clear();
        Plan *plan = openPlan(2);
        choose(plan, "month_price", 1);
        confirmAndPay(plan);
        ModalBarrier *dialog = openBarrier("paymentDialog", 10000);
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(world().launched.size(), 1);
        const QString tradeNo = dialog->property("tradeNo").toString();
        EXPECT_EQ(world().launched[0].toString(), world().panel.base() + "/pay/" + tradeNo);
        EXPECT_EQ(dialog->findChild<QLabel *>("paymentQr"), nullptr);
        closeDialogs();
        cancelPending();
        popAll();
    }
    // 微信扫码: a QR payload shown as an image with its text; polling ends it once paid.
    {
        Toasts toasts;
        world().launched.clear();
        Plan *plan = openPlan(2);
        choose(plan, "month_price", 5);
        confirmAndPay(plan);
        ModalBarrier *dialog = openBarrier("paymentDialog", 10000);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(world().launched.isEmpty());
        auto *qr = dialog->findChild<QLabel *>("paymentQr");
        ASSERT_NE(qr, nullptr);
        EXPECT_FALSE(qr->pixmap().isNull());
        const QString tradeNo = dialog->property("tradeNo").toString();
        EXPECT_EQ(dialog->findChild<QLabel *>("paymentPayload")->text(),
                  world().panel.base() + "/pay/" + tradeNo + "?qr=1");
        // Still waiting after a few polls.
        pmtest::waitFor([] { return false; }, 500);
        EXPECT_NE(openBarrier("paymentDialog", 0), nullptr);
        EXPECT_EQ(dialog->findChild<QLabel *>("paymentStatus")->text(), "等待支付...");
        call("POST", "/__control/orders/paid", Json{{"trade_no", tradeNo.toStdString()}});
        EXPECT_TRUE(pmtest::waitFor([] { return openBarrier("paymentDialog", 0) == nullptr; }, 10000));
        // The result: paid, the plan and its new expiry, read from the refreshed account.
        ModalBarrier *result = paymentResult();
        ASSERT_NE(result, nullptr);
        EXPECT_TRUE(v2()->isSubscribeValid());
        const QString until = formatDate(QDateTime::currentDateTime().addDays(30));
        EXPECT_TRUE(dialogText(result).contains(tr_("Payment received"))) << dialogText(result).toStdString();
        EXPECT_TRUE(dialogText(result).contains(
            trParams("Paid: @plan is valid until @date", {{"plan", QStringLiteral("标准套餐")}, {"date", until}})))
            << dialogText(result).toStdString();
        closeDialogs();
        popAll();
    }
    // 银行卡: the panel charges at once ("data": true): no waiting dialog, the success indicator,
    // then the result with the new plan once the panel's order state confirms it.
    {
        Toasts toasts;
        Plan *plan = openPlan(3);
        choose(plan, "month_price", 6);
        confirmAndPay(plan);
        ASSERT_TRUE(pmtest::waitFor(
            [&] { return toasts.saw(Overlay::Kind::Success, V2boardService::activatedNotice()); }, 10000));
        EXPECT_EQ(openBarrier("paymentDialog", 0), nullptr);
        ModalBarrier *result = paymentResult();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(*v2()->userInfo().planId.ifSet(), 3);
        EXPECT_TRUE(dialogText(result).contains(QStringLiteral("高级套餐"))) << dialogText(result).toStdString();
        EXPECT_TRUE(world().panel.requestedPaths().contains("user/order/check"));
        closeDialogs();
        popAll();
    }
    // 礼品卡: a reply the client cannot complete: an error toast pointing to the orders.
    {
        Toasts toasts;
        Plan *plan = openPlan(2);
        choose(plan, "month_price", 7);
        confirmAndPay(plan);
        ASSERT_TRUE(pmtest::waitFor(
            [&] { return toasts.saw(Overlay::Kind::Error, V2boardService::unsupportedPaymentNotice()); }, 10000));
        EXPECT_TRUE(V2boardService::unsupportedPaymentNotice().contains("我的订单"));
        EXPECT_EQ(openBarrier("paymentDialog", 300), nullptr);
        cancelPending();
        popAll();
    }
}

// A balance that covers the price: the panel takes it at the order and the checkout answers
// "paid"; the result names the plan and its new expiry, and the balance is spent.
TEST_F(Shop, BalancePaymentSaysPaidWithTheNewExpiry) {
    ASSERT_TRUE(signInNewUser("balance.pays@example.com", Json{{"balance", 100000}}));
    Toasts toasts;
    Plan *plan = openPlan(2);
    choose(plan, "quarter_price", 1);
    confirmAndPay(plan);
    ModalBarrier *result = paymentResult();
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(toasts.saw(Overlay::Kind::Success, V2boardService::activatedNotice()));
    EXPECT_TRUE(world().launched.isEmpty());
    const qint64 expiredAt = v2()->userInfo().expiredAt.value();
    EXPECT_GT(expiredAt, QDateTime::currentSecsSinceEpoch() + 80 * 86400);
    const QString until = formatDate(QDateTime::fromSecsSinceEpoch(expiredAt).toLocalTime());
    EXPECT_TRUE(dialogText(result).contains(until)) << dialogText(result).toStdString();
    EXPECT_LT(v2()->userInfo().balance.value(), 100000);
}

// The waiting dialog ends in each way an order can: cancelled at the panel, an order the panel
// gives a status it never uses, no answer at all, and no payment within the time limit. The
// result dialog says which; closing the waiting dialog ends the wait with nothing more.
TEST_F(Shop, AnUnpaidOrderSaysHowItEnded) {
    ASSERT_TRUE(signInNewUser("order.endings@example.com"));
    const int limit = V2boardService::orderTimeLimitMs();
    struct Case {
        const char *what;
        std::function<void(const QString &tradeNo)> act;
        int limitMs;
        PaymentEnd end;
        QString text;
    } cases[] = {
        {"cancelled",
         [](const QString &t) {
             call("POST", "/__control/orders/status", Json{{"trade_no", t.toStdString()}, {"status", 2}});
         },
         60000, PaymentEnd::Cancelled, tr_("The order was cancelled and not paid.")},
        {"unknown status",
         [](const QString &t) {
             call("POST", "/__control/orders/status", Json{{"trade_no", t.toStdString()}, {"status", 9}});
         },
         60000, PaymentEnd::Failed, tr_("The panel could not confirm this order. Check it under My Orders.")},
        {"no answer",
         [](const QString &) {
             call("POST", "/__control/faults",
                  Json{{"path", "user/order/check"}, {"kind", "status"}, {"status", 500}, {"times", 50}});
         },
         60000, PaymentEnd::Failed, tr_("The panel could not confirm this order. Check it under My Orders.")},
        {"time limit", [](const QString &) {}, 700, PaymentEnd::TimedOut, tr_("Payment not confirmed")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        V2boardService::setOrderFollowTimingForTesting(100, c.limitMs);
        Plan *plan = openPlan(2);
        choose(plan, "month_price", 5);
        confirmAndPay(plan);
        ModalBarrier *dialog = openBarrier("paymentDialog", 10000);
        ASSERT_NE(dialog, nullptr);
        c.act(dialog->property("tradeNo").toString());
        ModalBarrier *result = paymentResult();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(openBarrier("paymentDialog", 0), nullptr);
        EXPECT_EQ(result->property("outcome").toInt(), int(c.end));
        EXPECT_TRUE(dialogText(result).contains(c.text)) << dialogText(result).toStdString();
        call("DELETE", "/__control/faults");
        closeDialogs();
        cancelPending();
        popAll();
    }
    // Closed by the user: the wait ends and no result follows.
    V2boardService::setOrderFollowTimingForTesting(100, 60000);
    Plan *plan = openPlan(2);
    choose(plan, "month_price", 5);
    confirmAndPay(plan);
    ModalBarrier *dialog = openBarrier("paymentDialog", 10000);
    ASSERT_NE(dialog, nullptr);
    click(dialog->findChild<QPushButton *>("paymentClose"));
    world().panel.clearRequests();
    pmtest::waitFor([] { return false; }, 600);
    EXPECT_EQ(openBarrier("paymentResult", 0), nullptr);
    EXPECT_LE(world().panel.requestedPaths().count("user/order/check"), 1);
    cancelPending();
    popAll();
    V2boardService::setOrderFollowTimingForTesting(150, limit);
}

// ---- orders ------------------------------------------------------------------------------------

TEST_F(Shop, RowsStatusesCancelAndRetry) {
    ASSERT_TRUE(signInNewUser("orders.rows@example.com"));
    // One order of each kind: cancelled, completed, being opened, credited, pending.
    // The panel takes one open order at a time: each is closed before the next, then given its status.
    QStringList numbers;
    const int statuses[] = {2, 3, 1, 4, 0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pmtest::run(orderMonth()));
        numbers << newestTradeNo();
        call("POST", "/__control/orders/status", Json{{"trade_no", numbers.last().toStdString()}, {"status", 2}});
    }
    for (int i = 0; i < 5; ++i)
        call("POST", "/__control/orders/status", Json{{"trade_no", numbers[i].toStdString()}, {"status", statuses[i]}});
    closeDialogs();
    // A failed fetch is a retry, never "no orders".
    call("POST", "/__control/faults",
         Json{{"path", "user/order/fetch"}, {"kind", "status"}, {"status", 500}, {"times", 1}});
    ScreenFrame::push(new Orders);
    auto *screen = topScreen<Orders>();
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(pmtest::waitFor([&] { return visible(screen, "ordersRetry") != nullptr; }));
    EXPECT_EQ(visible(screen, "ordersEmpty"), nullptr);
    click(child<QPushButton>(screen, "ordersRetry"));
    ASSERT_TRUE(pmtest::waitFor([&] { return visible(screen, "order:" + numbers[0]) != nullptr; }, 10000));
    const QString want[] = {"已取消", "已完成", "开通中", "已折抵", "待支付"};
    for (int i = 0; i < numbers.size(); ++i) {
        SCOPED_TRACE(i);
        QWidget *row = child(screen, "order:" + numbers[i]);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(child<QLabel>(row, "orderTitle")->text(), numbers[i].left(20) + "...");
        EXPECT_EQ(child<QLabel>(row, "orderStatus")->text(), want[i]);
        // Plan, amount and date: the panel's standard month in this test.
        const QString details = child<QLabel>(row, "orderDetails")->text();
        EXPECT_TRUE(details.contains(" · ")) << details.toStdString();
        EXPECT_TRUE(QRegularExpression(R"(^\S.* · \d+\.\d\d · \d{4}-\d\d-\d\d \d\d:\d\d$)").match(details).hasMatch())
            << details.toStdString();
        const bool button = i == 1 || i == 4;
        EXPECT_EQ(visible<QPushButton>(row, "openOrderPage") != nullptr, button);
        EXPECT_EQ(visible<QPushButton>(row, "cancelOrder") != nullptr, i == 4);
        if (!button) EXPECT_EQ(child<QLabel>(row, "statusText")->text(), want[i]);
    }
    // Cancelling the pending one asks first; keeping it changes nothing.
    const auto answer = [&](const QString &button) {
        click(child<QPushButton>(child(screen, "order:" + numbers[4]), "cancelOrder"));
        ModalBarrier *ask = openBarrier("cancelOrderDialog");
        ASSERT_NE(ask, nullptr);
        QPushButton *chosen = nullptr;
        for (auto *b : ask->findChildren<QPushButton *>())
            if (b->text() == button) chosen = b;
        ASSERT_NE(chosen, nullptr) << button.toStdString();
        click(chosen);
    };
    const int cancelsBefore = int(world().panel.requestedPaths().count("user/order/cancel"));
    answer(tr_("Keep the order"));
    QTest::qWait(300);
    EXPECT_EQ(world().panel.requestedPaths().count("user/order/cancel"), cancelsBefore);
    EXPECT_EQ(child<QLabel>(child(screen, "order:" + numbers[4]), "orderStatus")->text(), "待支付");
    answer("取消订单");
    ASSERT_TRUE(pmtest::waitFor(
        [&] {
            QWidget *row = visible(screen, "order:" + numbers[4]);
            auto *status = row ? row->findChild<QLabel *>("orderStatus") : nullptr;
            return status && status->text() == "已取消";
        },
        10000));
    popAll();
}

TEST_F(Shop, EmptyListLeadsToThePlans) {
    ASSERT_TRUE(signInNewUser("orders.empty@example.com"));
    ScreenFrame::push(new Orders);
    auto *screen = topScreen<Orders>();
    ASSERT_TRUE(pmtest::waitFor([&] { return visible(screen, "ordersEmpty") != nullptr; }, 10000));
    click(child<QPushButton>(screen, "ordersEmpty"));
    EXPECT_NE(topScreen<PlansPage>(), nullptr);
    popAll();
}

// ---- a whole purchase --------------------------------------------------------------------------

TEST_F(Shop, NewUserBuysAPlanAndHomeShowsIt) {
    ASSERT_TRUE(signInNewUser("first.purchase@example.com"));
    screens::setPaymentPollIntervalForTesting(150);
    world().launched.clear();
    HomePage home;
    home.resize(700, 800);
    home.show();
    EXPECT_EQ(home.findChild<QLabel *>("accountTitle")->text(), tr_("Account has expired"));
    // Plans tab -> the standard plan.
    Plans tab;
    tab.show();
    QApplication::processEvents();
    click(child<QPushButton>(child(&tab, "plan:2"), "subscribeButton"));
    Plan *plan = topScreen<Plan>();
    ASSERT_NE(plan, nullptr);
    // Coupon, period, method, pay.
    child<QLineEdit>(plan, "couponField")->setText("SAVE5");
    click(child<QPushButton>(plan, "couponCheck"));
    ASSERT_TRUE(pmtest::waitFor([&] { return plan->acceptedCoupon().has_value(); }));
    choose(plan, "month_price", 1);
    EXPECT_TRUE(child<QLabel>(plan, "orderSummary")->text().contains("合计: 10.00 CNY"));
    confirmAndPay(plan);
    ModalBarrier *dialog = openBarrier("paymentDialog", 10000);
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(world().launched.size(), 1);
    // The payment arrives at the panel.
    const Json paid = call("POST", "/__control/orders/paid", Json{{"email", "first.purchase@example.com"}});
    ASSERT_TRUE(paid.contains("data")) << paid.dump();
    EXPECT_EQ(paid["data"]["total_amount"], 1000);
    ASSERT_TRUE(pmtest::waitFor([] { return openBarrier("paymentDialog", 0) == nullptr; }, 10000));
    // Home: the account is valid until a month from now.
    ASSERT_TRUE(pmtest::waitFor(
        [&] { return home.findChild<QLabel *>("accountTitle")->text() == tr_("Account Valid"); }, 20000));
    const QString until = formatDate(QDateTime::currentDateTime().addDays(30));
    EXPECT_TRUE(home.findChild<QLabel *>("accountSubtitle")->text().contains(until))
        << home.findChild<QLabel *>("accountSubtitle")->text().toStdString();
    EXPECT_EQ(*v2()->userInfo().planId.ifSet(), 2);
    EXPECT_TRUE(v2()->isPaidPlan());
    popAll();
}
