#include "screen/screenshot_view.h"

#include "foundation/log.h"
#include "foundation/service_registry.h"
#include "screen/my_home_page.h"
#include "screen/page/proxy.h"
#include "screen/page/setting.h"
#include "screen/screen_frame.h"
#include "screen/community/events_page.h"
#include "service/admob_service.h"
#include "service/clash_service.h"
#include "service/v2board_service.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QMap>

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

// The account-area screens and the house ads.
static QCoro::Task<> prepareAccountAreaView(QString view) {
    static const QMap<QString, QString> routes{{"servers", "Servers"},         {"invitation", "InvitationPage"},
                                               {"events", "EventsPage"},       {"knowledge", "KnowledgePage"},
                                               {"notices", "NoticesPage"}};
    auto *v2 = ServiceRegistry::instance().find<V2boardService>();
    if (routes.contains(view)) {
        Navigator::instance().pushNamed(routes.value(view));
        co_await QCoro::sleepFor(std::chrono::milliseconds(1200));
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
    if (view == QLatin1String("signed-out")) {
        // Without a session the panel check puts the login screen on top; the picture is of the
        // main view's signed-out place underneath.
        co_await until([v2] { return !v2->siteUrl().apiurl.isEmpty(); }, 10000);
        co_await until([] { return Navigator::instance().depth() > 1; }, 5000);
        while (Navigator::instance().depth() > 1) Navigator::instance().pop();
        Overlay::instance().dismiss();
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
    if (view == QLatin1String("plans") && home) home->onTabTapped(1);
    else if (view == QLatin1String("user-center") && home) home->onTabTapped(2);
    else if (view == QLatin1String("proxy")) ScreenFrame::push(new Proxy);
    else if (view == QLatin1String("settings")) ScreenFrame::push(new Setting);
    else co_await prepareAccountAreaView(view);
}
}  // namespace shell
