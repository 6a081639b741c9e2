#include "main/startup.h"

#include "ads/house_ads.h"
#include "foundation/log.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "main/deep_links.h"
#include "main/my_app.h"
#include "platform/url_scheme.h"
#include "service/storage_notices.h"
#include "service/admob_service.h"
#include "service/autostart_service.h"
#include "service/clash_service.h"
#include "service/dialog_service.h"
#include "service/notification_service.h"
#include "service/v2board_service.h"
#include "screen/account/forget_password.h"
#include "screen/page/connections.h"
#include "screen/page/controller_access.h"
#include "screen/page/logs.h"
#include "screen/account/login_page.h"
#include "screen/account/signup.h"
#include "screen/my_home_page.h"
#include "screen/page/orders.h"
#include "screen/plans/plans.h"
#include "screen/community/events_page.h"
#include "screen/community/invitation_page.h"
#include "screen/community/notices_pages.h"
#include "screen/community/servers.h"
#include "screen/screen_frame.h"
#include "tray/app_tray.h"
#include "ui/main_window.h"
#include "ui/navigator.h"
#include "ui/presenter.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <exception>

namespace startup {

namespace {
template <class S>
QCoro::Task<> createAndRegister() {
    auto service = std::make_unique<S>();
    co_await service->init();
    ServiceRegistry::instance().put(std::move(service));
}
}  // namespace

bool _registerWindowsProtocol(UrlSchemeRegistrar *registrar) {
    std::unique_ptr<UrlSchemeRegistrar> own;
    if (!registrar) {
        own = UrlSchemeRegistrar::create();
        registrar = own.get();
    }
    const QString exe = QCoreApplication::applicationFilePath();
    bool ok = true;
    for (const QString &scheme : kUrlSchemes) {
        if (!registrar->registerScheme(scheme, exe)) {
            debugLog("register url scheme failed: " + scheme);
            ok = false;
        }
    }
    return ok;
}

void installPresentation() {
    Presenter::install();
    TrayIconView::instance();
    AdMobService::setProviderFactory([] { return std::make_unique<HouseAdProvider>(); });
}

QCoro::Task<> initAppService() {
    co_await createAndRegister<NotificationService>();
    co_await createAndRegister<ClashService>();
    co_await createAndRegister<DialogService>();
    co_await createAndRegister<V2boardService>();
    co_await createAndRegister<AdMobService>();
    co_await createAndRegister<AutostartService>();
}

void initWindow(MainWindow *window) {
    // Qt::Tool is the portable way to keep a window off the taskbar (WS_EX_TOOLWINDOW on Windows,
    // a utility window on X11).
    window->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setMinimumSize(700, 800);
    window->resize(700, 800);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), window->size());
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

void registerRoutes() {
    Navigator &nav = Navigator::instance();
    nav.setUnavailableFrame([](QWidget *page) { return new ScreenFrame(page); });
    nav.registerScreen("LoginPage", [] { return new ScreenFrame(new LoginPage); });
    nav.registerScreen("Signup", [] { return new ScreenFrame(new Signup); });
    nav.registerScreen("ForgetPassword", [] { return new ScreenFrame(new ForgetPassword); });
    // Pushed by name, the tab's plans list needs the back control of its pushed form.
    nav.registerScreen("Plans", [] { return new ScreenFrame(new PlansPage); });
    nav.registerScreen("PlansPage", [] { return new ScreenFrame(new PlansPage); });
    nav.registerScreen("Orders", [] { return new ScreenFrame(new Orders); });
    nav.registerScreen("Servers", [] { return new ScreenFrame(new Servers); });
    nav.registerScreen("InvitationPage", [] { return new ScreenFrame(new InvitationPage); });
    nav.registerScreen("EventsPage", [] { return new ScreenFrame(new EventsPage); });
    nav.registerScreen("KnowledgePage", [] { return new ScreenFrame(new KnowledgePage); });
    nav.registerScreen("NoticesPage", [] { return new ScreenFrame(new NoticesPage); });
    nav.registerScreen("Connections", [] { return new ScreenFrame(new ConnectionsPage); });
    nav.registerScreen("Logs", [] { return new ScreenFrame(new LogsPage); });
    nav.registerScreen("ControllerAccess", [] { return new ScreenFrame(new ControllerAccessPage); });
}

QCoro::Task<Result> main(QString preferencesPath) {
    Result result;
    Preferences::instance().open(preferencesPath);
    // What the services announce has somewhere to go before the first of them starts.
    installPresentation();
    storagenotices::install();
    _registerWindowsProtocol();
    // The window exists from here on with prevent-close on; it is shown by whoever hosts start-up.
    result.window = new MainWindow;
    result.window->setPreventClose(true);
    // Before the services: the panel check may ask for the login screen as soon as it can.
    registerRoutes();
    try {
        co_await initAppService();
    } catch (const std::exception &e) {
        debugLog(QStringLiteral("start-up failed: ") + QString::fromUtf8(e.what()));
        co_return result;
    }
    initWindow(result.window);
    // The window shell and deep links hook into the root before it starts.
    Navigator::instance().registerScreen("MyHomePage", [] { return new MyHomePage; });
    deeplinks::install();
    result.root = new MyAppNoFirebase(result.window, result.window);
    co_return result;
}

}  // namespace startup
