#include "screen/screenshot_view.h"

#include "foundation/log.h"
#include "foundation/service_registry.h"
#include "screen/introduction_animation/introduction_animation_screen.h"
#include "screen/my_home_page.h"
#include "screen/page/orders.h"
#include "screen/page/proxy.h"
#include "screen/plans/payment_dialog.h"
#include "screen/plans/plan.h"
#include "screen/plans/plans.h"
#include "screen/page/setting.h"
#include "screen/screen_frame.h"
#include "screen/views_screenshot.h"
#include "screen/widgets/form_controls.h"
#include "screen/community/events_page.h"
#include "screen/community/notices_pages.h"
#include "service/admob_service.h"
#include "service/clash_service.h"
#include "service/v2board_service.h"
#include "tray/app_tray.h"
#include "ui/modal_barrier.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QAbstractButton>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QMap>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>

#include <chrono>
#include <functional>

namespace shell {
namespace {
QCoro::Task<bool> until(std::function<bool()> done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    co_return done();
}
}  // namespace

// The plans page, the purchase screen with choices made, the orders, and the QR payment dialog.
QCoro::Task<> prepareShopView(V2boardService *v2, QString view) {
    auto standardPlan = [v2]() -> std::optional<PlanEntity> {
        for (const PlanEntity &p : v2->plansList())
            if (p.id.ifSet() && *p.id.ifSet() == 2) return p;
        return std::nullopt;
    };
    auto qrMethod = [v2]() -> std::optional<PaymentMethodEntity> {
        for (const PaymentMethodEntity &m : v2->payMethods())
            if (m.payment.ifSet() && *m.payment.ifSet() == QLatin1String("WechatPayNative")) return m;
        return std::nullopt;
    };
    // The stand-in panel takes one open order at a time, and it lives across the shots.
    auto cancelPending = [v2]() -> QCoro::Task<> {
        co_await v2->getOrdersDetails();
        for (const OrderDetailEntity &o : v2->ordersDetails())
            if (o.status.ifSet() && *o.status.ifSet() == 0 && o.tradeNo.ifSet())
                co_await v2->cancelOrder(*o.tradeNo.ifSet());
    };
    if (view == QLatin1String("plans-page")) {
        ScreenFrame::push(new PlansPage);
    } else if (view == QLatin1String("plan") || view == QLatin1String("payment-qr")) {
        const auto plan = standardPlan();
        const auto method = qrMethod();
        if (!plan || !method) {
            debugLog("screenshot: the demo plan or QR method is missing");
            co_return;
        }
        auto *screen = new Plan(*plan);
        ScreenFrame::push(screen);
        if (auto *r = screen->findChild<QAbstractButton *>(QStringLiteral("period:quarter_price"))) r->click();
        if (auto *r = screen->findChild<QAbstractButton *>(QStringLiteral("method:%1").arg(method->id.value())))
            r->click();
        if (view == QLatin1String("payment-qr")) {
            co_await cancelPending();
            const QString period = QStringLiteral("quarter_price"), coupon;
            const CheckoutOutcome out = co_await v2->placeOrder(plan->id.value(), period, *method, coupon);
            if (out.kind == CheckoutOutcome::Kind::QrCode) screens::openPaymentDialog(out);
            else debugLog("screenshot: the QR checkout did not answer with a QR payload");
        }
    } else if (view == QLatin1String("payment-paid")) {
        // Paid at checkout with the card method: the result names the plan and its new expiry.
        const auto plan = standardPlan();
        std::optional<PaymentMethodEntity> card;
        for (const PaymentMethodEntity &m : v2->payMethods())
            if (m.payment.ifSet() && *m.payment.ifSet() == QLatin1String("StripeCredit")) card = m;
        if (!plan || !card) {
            debugLog("screenshot: the demo plan or card method is missing");
            co_return;
        }
        auto *screen = new Plan(*plan);
        ScreenFrame::push(screen);
        if (auto *r = screen->findChild<QAbstractButton *>(QStringLiteral("period:month_price"))) r->click();
        if (auto *r = screen->findChild<QAbstractButton *>(QStringLiteral("method:%1").arg(card->id.value())))
            r->click();
        co_await cancelPending();
        const QString period = QStringLiteral("month_price"), coupon;
        const CheckoutOutcome out = co_await v2->placeOrder(plan->id.value(), period, *card, coupon);
        if (out.kind != CheckoutOutcome::Kind::Paid) {
            debugLog("screenshot: the card checkout did not answer paid");
            co_return;
        }
        const QString tradeNo = out.tradeNo;
        QPointer<ModalBarrier> noDialog;
        QPointer<QLabel> noStatus;
        co_await screens::followPayment(tradeNo, noDialog, noStatus);
    } else if (view == QLatin1String("orders")) {
        const auto plan = standardPlan();
        const auto method = qrMethod();
        co_await cancelPending();
        const QString period = QStringLiteral("month_price"), coupon;
        if (plan && method) co_await v2->placeOrder(plan->id.value(), period, *method, coupon);
        ScreenFrame::push(new Orders);
    } else {
        debugLog("screenshot: no view " + view);
        co_return;
    }
    co_await QCoro::sleepFor(std::chrono::milliseconds(800));
    Overlay::instance().dismiss();
}

// The account-area screens and the house ads.
static QCoro::Task<> prepareAccountAreaView(QString view) {
    static const QMap<QString, QString> routes{{"servers", "Servers"},
                                               {"invitation", "InvitationPage"},
                                               {"events", "EventsPage"},
                                               {"knowledge", "KnowledgePage"},
                                               {"notices", "NoticesPage"}};
    auto *v2 = ServiceRegistry::instance().find<V2boardService>();
    if (isLiveView(view)) {
        co_await prepareLiveView(view);
        co_return;
    }
    if (routes.contains(view)) {
        Navigator::instance().pushNamed(routes.value(view));
        co_await QCoro::sleepFor(std::chrono::milliseconds(1200));
        co_return;
    }
    if (view == QLatin1String("notice-detail")) {
        co_await v2->getNotices();
        const QList<NoticeEntity> all = noticesTagged(v2->notices(), QStringLiteral("公告"));
        const NoticeEntity *shown = nullptr;
        for (const NoticeEntity &n : all)
            if (n.content.isSet() && n.content.value().contains(QLatin1String("<ul>"))) shown = &n;
        if (!shown) {
            debugLog("screenshot: no announcement with a list");
            co_return;
        }
        ScreenFrame::push(new NoticeDetail(*shown));
        co_await QCoro::sleepFor(std::chrono::milliseconds(600));
        co_return;
    }
    if (view == QLatin1String("events-bind")) {
        auto *events = new EventsPage;
        ScreenFrame::push(events);
        co_await QCoro::sleepFor(std::chrono::milliseconds(300));
        events->_showBindTelegramDialog();
        co_await QCoro::sleepFor(std::chrono::milliseconds(800));
        co_return;
    }
    auto *ads = AdMobService::to();
    if (!ads || !view.startsWith(QLatin1String("ad-"))) {
        debugLog("screenshot: unknown view " + view);
        co_return;
    }
    if (!co_await until([ads] { return ads->showsAds(); }, 10000)) debugLog("screenshot: no ads for this account");
    if (view == QLatin1String("ad-banner")) {
        co_await until([ads] { return ads->bannerLoaded(); }, 10000);
    } else if (view == QLatin1String("ad-interstitial")) {
        co_await until([ads] { return ads->canShowInterstitial(); }, 10000);
        ads->showInterstitial();
    } else if (view == QLatin1String("ad-rewarded")) {
        co_await until([ads] { return ads->canShowRewarded(); }, 10000);
        ads->showRewarded({});
    }
    Q_UNUSED(v2);
    co_await QCoro::sleepFor(std::chrono::milliseconds(600));
}

QCoro::Task<> prepareScreenshotView(QString view) {
    MyHomePage::setUpdateCheckEnabled(false);
    auto *v2 = ServiceRegistry::instance().find<V2boardService>();
    if (!v2) co_return;
    if (view.startsWith(QLatin1String("onboarding-"))) {
        // The signed-out place, held at one position: "onboarding-0.5".
        co_await prepareScreenshotView(QStringLiteral("signed-out"));
        QWidget *top = Navigator::instance().top();
        auto *intro = top ? top->findChild<IntroductionAnimationScreen *>() : nullptr;
        if (!intro) {
            debugLog("screenshot: no onboarding on screen");
            co_return;
        }
        intro->showAt(view.mid(11).toDouble());
        co_return;
    }
    if (view == QLatin1String("signed-out")) {
        // Without a session the panel check puts the login screen on top; the picture is of the
        // main view's signed-out place underneath.
        co_await until([v2] { return !v2->siteUrl().apiurl.isEmpty(); }, 10000);
        co_await until([] { return Navigator::instance().depth() > 1; }, 5000);
        while (Navigator::instance().depth() > 1) Navigator::instance().pop();
        Overlay::instance().dismiss();
        co_return;
    }
    // The account screens, as pushed over the main view; "-errors" presses their submit button
    // on the empty form to show the field messages.
    static const QMap<QString, QString> accountRoutes{
        {"login", "LoginPage"}, {"signup", "Signup"}, {"forget-password", "ForgetPassword"}};
    if (view == QLatin1String("not-available")) {  // a screen later work will build
        co_await until([v2] { return !v2->siteUrl().apiurl.isEmpty(); }, 10000);
        co_await QCoro::sleepFor(std::chrono::milliseconds(500));
        while (Navigator::instance().depth() > 1) Navigator::instance().pop();
        Overlay::instance().dismiss();
        Navigator::instance().pushNamed(QStringLiteral("Plan"));
        co_return;
    }
    const QString base = view.section(QLatin1String("-errors"), 0, 0);
    if (accountRoutes.contains(base)) {
        co_await until([v2] { return !v2->siteUrl().apiurl.isEmpty(); }, 10000);
        co_await until([v2] { return v2->guestCommConfig().isEmailVerify.isSet(); }, 10000);
        co_await QCoro::sleepFor(std::chrono::milliseconds(500));  // the session check may push its own
        while (Navigator::instance().depth() > 1) Navigator::instance().pop();
        Overlay::instance().dismiss();
        Navigator::instance().pushNamed(accountRoutes.value(base));
        if (view.endsWith(QLatin1String("-errors")))
            if (auto *submit = Navigator::instance().top()->findChild<MyButtonAgree *>()) submit->click();
        co_return;
    }
    const QString login = qEnvironmentVariable("PELLOWMERE_SCREENSHOT_LOGIN");
    // The ad views sign in their own (free) account even over a stored session.
    const bool adView = view.startsWith(QLatin1String("ad-"));
    if (adView && login.contains(':')) {
        co_await until([v2] { return !v2->siteUrl().apiurl.isEmpty(); }, 10000);
        co_await until([v2] { return v2->isLogin(); }, 3000);
        co_await v2->login(login.section(':', 0, 0), login.section(':', 1));
    }
    if (!v2->isLogin() && login.contains(':')) {
        co_await until([v2] { return !v2->siteUrl().apiurl.isEmpty(); }, 10000);
        co_await v2->login(login.section(':', 0, 0), login.section(':', 1));
    }
    if (!co_await until([v2] { return v2->isLogin(); }, 10000)) debugLog("screenshot: not signed in");
    // Let the account refresh and the profile it brings settle.
    auto *clash = ServiceRegistry::instance().find<ClashService>();
    co_await until([clash] { return clash && !clash->proxiesData().isEmpty(); }, 15000);
    co_await QCoro::sleepFor(std::chrono::milliseconds(1500));
    auto *home = qobject_cast<MyHomePage *>(Navigator::instance().top());
    if (view == QLatin1String("home-lower") && home) {
        // The part of home below the fold: the account and the way to the Events screen.
        if (auto *scroll = home->findChild<QScrollArea *>(QStringLiteral("homeScroll")))
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        co_return;
    }
    if (view == QLatin1String("plans") && home) home->onTabTapped(1);
    else if (view == QLatin1String("user-center") && home) home->onTabTapped(2);
    else if (view == QLatin1String("proxy")) ScreenFrame::push(new Proxy);
    else if (view == QLatin1String("settings")) ScreenFrame::push(new Setting);
    else if (view == QLatin1String("plans-page") || view == QLatin1String("plan") || view == QLatin1String("orders") ||
             view == QLatin1String("payment-qr") || view == QLatin1String("payment-paid"))
        co_await prepareShopView(v2, view);
    else co_await prepareAccountAreaView(view);
}

QCoro::Task<QRect> popUpTrayMenu(QString view) {
    QSystemTrayIcon *icon = TrayIconView::instance().trayIcon();
    if (!icon) co_return QRect();
    auto *clash = ServiceRegistry::instance().find<ClashService>();
    if (view == QLatin1String("tray-connected") && clash) {
        co_await clash->setSystemProxy();
        co_await until([] { return AppTray::instance().iconPath() == kTrayIconConnected; }, 10000);
    }
    // The menu is filled by the refresh after start-up; the icon is placed once the host embeds it.
    co_await until([] { return AppTray::instance().menu().size() > 3; }, 15000);
    co_await until([icon] { return !icon->geometry().isEmpty(); }, 10000);
    co_await QCoro::sleepFor(std::chrono::milliseconds(500));
    const QRect at = icon->geometry();
    QMenu *menu = icon->contextMenu();
    if (at.isEmpty() || !menu) co_return QRect();
    menu->popup(at.bottomLeft());
    co_await until([menu] { return menu->isVisible(); }, 5000);
    co_await QCoro::sleepFor(std::chrono::milliseconds(500));
    co_return at.united(menu->geometry()).adjusted(-24, -8, 24, 24);
}
}  // namespace shell
