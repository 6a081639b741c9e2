#include "screens_world.h"

#include "foundation/app_settings.h"
#include "main/startup.h"
#include "foundation/service_registry.h"
#include "platform/system_proxy.h"
#include "service/clash_service.h"
#include "service/dialog_service.h"
#include "service/v2board_service.h"
#include "ui/main_window.h"
#include "ui/navigator.h"

#include <QFile>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

namespace screenstest {

namespace {
// Selector groups: PICK (a live DIRECT and two dead nodes), DEADS (only dead nodes).
QByteArray profile() {
    const int dead1 = clashtest::freePort(), dead2 = clashtest::freePort();
    return QStringLiteral(
               "mixed-port: 0\n"
               "proxies:\n"
               "  - {name: deadA, type: http, server: 127.0.0.1, port: %1}\n"
               "  - {name: deadB, type: socks5, server: 127.0.0.1, port: %2}\n"
               "proxy-groups:\n"
               "  - {name: PICK, type: select, proxies: [DIRECT, deadA, deadB]}\n"
               "  - {name: DEADS, type: select, proxies: [deadA, deadB]}\n"
               "rules:\n  - MATCH,PICK\n")
        .arg(dead1)
        .arg(dead2)
        .toUtf8();
}

World *g_world = nullptr;

// Ends the world before the application object goes: the panel process, the services, the window.
class WorldTeardown : public ::testing::Environment {
public:
    void TearDown() override {
        if (!g_world) return;
        g_world->panel.stop();
        if (g_world->clash) run(g_world->clash->closeClashDaemon(), 10000);
        ServiceRegistry::instance().clear();
        delete g_world->window;
        g_world->window = nullptr;
    }
};
const bool g_teardownRegistered = (::testing::AddGlobalTestEnvironment(new WorldTeardown), true);
}  // namespace

World &world() {
    static World *w = [] {
        auto *made = new World;
        made->work = clashtest::prepareServiceEnv();
        made->origin.route("/generate_204", {204, {}, {}, false, 0, 20});
        Preferences::instance().setString("customTestUrl", made->origin.url("/generate_204"));
        made->proxyFile = pmtest::tempDir() + "/kioslaverc";
        const QString file = made->proxyFile;
        SystemProxy::setFactoryForTesting([file] { return std::make_unique<KdeSystemProxy>(file); });

        const QString profilePath = pmtest::tempDir() + "/screens-profile.yaml";
        QFile pf(profilePath);
        if (pf.open(QIODevice::WriteOnly)) pf.write(profile());
        pf.close();
        made->panel.start({"--profile", profilePath});
        qputenv("PELLOWMERE_SITE_DISCOVERY_URL", (made->panel.base() + "/").toUtf8());
        qputenv("PELLOWMERE_STORE_URL", "https://store.example.test/app/pellowmere");
        AppSettings::reload();

        made->window = new MainWindow;
        made->window->resize(700, 800);
        Overlay::instance().attach(made->window);
        startup::registerRoutes();
        const pmtest::Services services = pmtest::registerServices();
        made->clash = services.clash;
        made->v2 = services.v2;
        Navigator::instance().registerScreen("MyHomePage", [] { return new QWidget; });
        Navigator::instance().replaceAllNamed("MyHomePage");
        made->window->show();
        pmtest::waitFor([made] { return made->clash->coreConfig().has_value(); }, 20000);
        pmtest::waitFor([made] { return !made->v2->siteUrl().apiurl.isEmpty(); }, 20000);
        g_world = made;
        return made;
    }();
    return *w;
}

bool signIn() {
    World &w = world();
    if (!w.v2->isLogin()) run(w.v2->login("demo@example.com", "demo12345"));
    // The subscription is usable once the panel's profile is the active one.
    return pmtest::waitFor(
        [&] {
            return w.v2->isLogin() && w.v2->isSubscribeValid() &&
                   w.clash->proxiesData().value("proxies").toObject().contains("DEADS");
        },
        30000);
}

Toasts::Toasts() {
    connect(&Overlay::instance(), &Overlay::shown, this, [this](Overlay::Kind kind, const QString &text) {
        seen.push_back({kind, text});
    });
}

QString desktopHttpProxy() {
    QFile f(world().proxyFile);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QString type, http;
    for (const QString &line : QString::fromUtf8(f.readAll()).split('\n')) {
        if (line.startsWith("ProxyType=")) type = line.mid(10).trimmed();
        if (line.startsWith("httpProxy=")) http = line.mid(10).trimmed();
    }
    return type == "1" ? http : QString();
}

void click(QWidget *w, QPoint pos) {
    if (!w) {
        ADD_FAILURE() << "nothing to click";
        return;
    }
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, pos.x() < 0 ? w->rect().center() : pos);
}

}  // namespace screenstest
