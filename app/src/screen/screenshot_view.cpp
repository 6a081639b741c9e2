#include "screen/screenshot_view.h"

#include "foundation/log.h"
#include "foundation/service_registry.h"
#include "screen/my_home_page.h"
#include "screen/page/proxy.h"
#include "screen/page/setting.h"
#include "screen/screen_frame.h"
#include "service/clash_service.h"
#include "service/v2board_service.h"
#include "tray/app_tray.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QMenu>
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
}

QCoro::Task<QRect> popUpTrayMenu(QString view) {
    QSystemTrayIcon *icon = AppTray::instance().trayIcon();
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
