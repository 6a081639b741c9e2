// A newcomer's first run, end to end: the real start-up, window, core and panel service against the
// stand-in panel whose servers are real nodes on loopback (scripts/demo-nodes), from a fresh home.

#include "test_support.h"
#include "world_support.h"
#include "core_world.h"
#include "recorders.h"

#include "foundation/app_settings.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "main/startup.h"
#include "platform/system_proxy.h"
#include "screen/introduction_animation/introduction_animation_screen.h"
#include "screen/my_home_page.h"
#include "screen/page/proxy.h"
#include "screen/page/setting.h"
#include "screen/widgets/node_list.h"
#include "screen/screen_frame.h"
#include "screen/widgets/settings_list.h"
#include "service/clash_service.h"
#include "service/v2board_service.h"
#include "ui/main_window.h"
#include "ui/navigator.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using pmtest::run;
using pmtest::waitFor;

// The real nodes of this run, ended by the PIDs the script recorded.
class Nodes {
public:
    bool start() {
        dir_ = pmtest::tempDir() + "/nodes";
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        // Our PID: the nodes go with this process even when it crashes.
        p.start(QStringLiteral(PM_SOURCE_DIR "/scripts/demo-nodes"),
                {"start", dir_, QString::number(QCoreApplication::applicationPid())});
        started_ = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        return started_;
    }
    ~Nodes() {
        if (dir_.isEmpty()) return;
        QProcess::execute(QStringLiteral(PM_SOURCE_DIR "/scripts/demo-nodes"), {"stop", dir_});
    }
    QString file(const QString &name) const { return dir_ + "/" + name; }
    QString log(const QString &name) const {
        QFile f(file(name));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QString dir_;
    bool started_ = false;
};

QJsonObject getJson(const QString &url) {
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(url)));
    waitFor([&] { return reply->isFinished(); }, 10000);
    const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return out;
}

// What the desktop's proxy setting says (KDE's file): "http://127.0.0.1 <port>", or "" when unset.
QString desktopHttpProxy() {
    QFile f(KdeSystemProxy().configPath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    QString type, http;
    for (const QString &line : QString::fromUtf8(f.readAll()).split('\n')) {
        if (line.startsWith("ProxyType=")) type = line.mid(10).trimmed();
        if (line.startsWith("httpProxy=")) http = line.mid(10).trimmed();
    }
    return type == "1" ? http : QString();
}

template <class T = QWidget>
T *named(const char *name) {
    QWidget *top = Navigator::instance().top();
    return top ? top->findChild<T *>(name) : nullptr;
}

// A text field by name: the line edit itself or the one inside the named control.
QLineEdit *field(const char *name) {
    QWidget *w = named(name);
    if (auto *edit = qobject_cast<QLineEdit *>(w)) return edit;
    return w ? w->findChild<QLineEdit *>() : nullptr;
}

void type(const char *name, const QString &text) {
    QLineEdit *edit = field(name);
    ASSERT_NE(edit, nullptr) << name;
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

void press(QWidget *w, const char *what) {
    ASSERT_NE(w, nullptr) << what;
    ASSERT_TRUE(w->isVisible()) << what;
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

QString fetchThrough(int proxyPort, const QString &url) {
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(proxyPort)));
    QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(url)));
    waitFor([&] { return reply->isFinished(); }, 20000);
    const QString body =
        reply->error() == QNetworkReply::NoError ? QString::fromUtf8(reply->readAll()) : reply->errorString();
    reply->deleteLater();
    return body;
}

// What the journey started; ended before the application object goes, whatever step failed.
struct World {
    Nodes nodes;
    pmtest::DemoPanel panel;
    startup::Result started;
};
World *g_world = nullptr;

class WorldTeardown : public ::testing::Environment {
public:
    void TearDown() override {
        if (!g_world) return;
        if (auto *clash = ServiceRegistry::instance().find<ClashService>()) run(clash->closeClashDaemon(), 10000);
        ServiceRegistry::instance().clear();
        delete g_world->started.window;
        delete g_world;
        g_world = nullptr;
    }
};
const bool g_teardownRegistered = (::testing::AddGlobalTestEnvironment(new WorldTeardown), true);

TEST(Journey, NewcomerSignsUpConnectsThroughShadowsocksDisconnectsAndSignsOut) {
    g_world = new World;
    Nodes &nodes = g_world->nodes;
    pmtest::DemoPanel &panel = g_world->panel;
    ASSERT_TRUE(nodes.start()) << "scripts/demo-nodes could not start the nodes";
    ASSERT_TRUE(panel.start({"--nodes", nodes.file("nodes.json"), "--try-out", "1"}));
    clashtest::HttpServer origin;
    origin.route("/journey", {200, "reached the origin", {}, false, 0, 0});

    // A fresh home; the desktop is KDE, whose proxy setting lives in a file of that home.
    clashtest::prepareServiceEnv();
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    qputenv("PELLOWMERE_SITE_DISCOVERY_URL", (panel.base() + "/").toUtf8());
    qputenv("PELLOWMERE_UPDATE_FEED_URL", (panel.base() + "/appcast.xml").toUtf8());
    AppSettings::reload();
    MyHomePage::setUpdateCheckEnabled(false);
    startup::Result &started = g_world->started;
    pmtest::NoticeRecorder firstStartToasts;
    ASSERT_TRUE(run(
        [](startup::Result *out) -> QCoro::Task<> {
            *out = co_await startup::main(pmtest::tempDir() + "/preferences.ini");
        }(&started),
        60000));
    ASSERT_NE(started.root, nullptr) << "start-up failed";
    started.window->show();
    auto *clash = ServiceRegistry::instance().find<ClashService>();
    auto *v2 = ServiceRegistry::instance().find<V2boardService>();
    ASSERT_TRUE(clash && v2);
    ASSERT_TRUE(waitFor([&] { return !v2->siteUrl().apiurl.isEmpty(); }, 20000));
    // No session yet: nothing to check, no error, and the onboarding is what shows.
    ASSERT_TRUE(waitFor([&] { return !panel.requestedPaths().filter("guest/comm/config").isEmpty(); }, 20000));
    pmtest::ServiceWorld::waitQuiet();
    EXPECT_FALSE(panel.requestedPaths().contains("user/checkLogin"));
    EXPECT_EQ(Navigator::instance().depth(), 1) << Navigator::instance().topName().toStdString();
    for (const auto &t : firstStartToasts.shown) EXPECT_NE(t.kind, NoticeKind::Error) << t.text.toStdString();

    // 1. The onboarding, then sign-up with the e-mail code.
    auto *home = qobject_cast<MyHomePage *>(Navigator::instance().top());
    ASSERT_NE(home, nullptr);
    auto *intro = qobject_cast<IntroductionAnimationScreen *>(home->body());
    ASSERT_NE(intro, nullptr);
    press(named("introStart"), "introStart");
    ASSERT_TRUE(waitFor([&] { return std::abs(intro->controller()->position() - 0.2) < 1e-9; }, 10000));
    press(named("introSkip"), "introSkip");
    ASSERT_TRUE(waitFor([&] { return std::abs(intro->controller()->position() - 0.8) < 1e-9; }, 10000));
    ASSERT_TRUE(waitFor(
        [&] {
            QWidget *b = named("introSignUp");
            return b && b->isVisible();
        },
        3000));
    press(named("introSignUp"), "introSignUp");
    ASSERT_EQ(Navigator::instance().topName(), "Signup");

    const QString email = "newcomer@example.com";
    type("signupEmail", email);
    press(named("signupSend"), "signupSend");
    QString code;
    ASSERT_TRUE(waitFor(
        [&] {
            code = getJson(panel.base() + "/__control/codes?email=" + email).value("data").toString();
            return !code.isEmpty();
        },
        15000))
        << "the panel sent no code";
    type("signupCode", code);
    type("signupPassword", "newcomer-pass-1");
    press(named("signupSubmit"), "signupSubmit");
    ASSERT_TRUE(waitFor([&] { return v2->isLogin(); }, 20000));
    ASSERT_TRUE(waitFor([&] { return v2->isSubscribeValid(); }, 20000)) << "the new account's trial plan";
    ASSERT_TRUE(waitFor(
        [&] { return clash->proxiesData().value("proxies").toObject().contains(QStringLiteral("香港 01")); }, 30000))
        << "the subscription with the real nodes is the active profile";
    EXPECT_EQ(Navigator::instance().depth(), 1) << "one main view, not one pushed over the sign-up";
    home = qobject_cast<MyHomePage *>(Navigator::instance().top());
    ASSERT_NE(home, nullptr);
    EXPECT_TRUE(home->showsTabs());

    // 2. The Shadowsocks node picked in the first group on the proxy screen, then global mode and
    // connect: the system proxy is set, and GLOBAL goes through that group.
    const QString node = QStringLiteral("香港 01");
    auto *proxyScreen = new Proxy;
    Navigator::instance().push(proxyScreen);
    auto *tabs = proxyScreen->findChild<QTabBar *>("proxyTabs");
    ASSERT_NE(tabs, nullptr);
    const QString firstGroup = tabs->tabText(0);
    NodeListView *list = proxyScreen->pageFor(firstGroup);
    ASSERT_NE(list, nullptr);
    const int row = int(list->nodes()->members().indexOf(node));
    ASSERT_GE(row, 0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->radioCentre(row));
    ASSERT_TRUE(waitFor(
        [&] { return clash->proxiesData()["proxies"].toObject()[firstGroup].toObject()["now"].toString() == node; },
        10000));
    Navigator::instance().pop();
    press(home->findChild<QWidget *>("globalModeButton"), "globalModeButton");
    ASSERT_TRUE(waitFor([&] { return clash->coreConfig()->mode.value_or("") == "global"; }, 10000));
    EXPECT_TRUE(waitFor(
        [&] { return clash->proxiesData()["proxies"].toObject()["GLOBAL"].toObject()["now"].toString() == firstGroup; },
        10000));
    const int httpPort = int(clash->coreConfig()->port.value_or(0));
    const int mixedPort = int(clash->coreConfig()->mixedPort.value_or(0));
    EXPECT_EQ(mixedPort, Preferences::instance().getInt("mixed-port")) << "the subscription's own port took over";
    ASSERT_GT(httpPort, 0);
    press(home->findChild<QWidget *>("connectButton"), "connectButton");
    ASSERT_TRUE(waitFor([&] { return clash->isSystemProxy(); }, 20000));
    EXPECT_TRUE(waitFor([&] { return desktopHttpProxy() == QStringLiteral("http://127.0.0.1 %1").arg(httpPort); }));

    // 3. A fetch through the proxy port reaches the origin through ss-server.
    EXPECT_EQ(fetchThrough(httpPort, origin.url("/journey")), "reached the origin");
    EXPECT_EQ(origin.hits("/journey"), 1);
    EXPECT_TRUE(waitFor([&] {
        return nodes.log("ss.log").contains(QStringLiteral("connect to 127.0.0.1:%1").arg(origin.port()));
    })) << "the Shadowsocks node did not carry it";

    // 4. Disconnect: the system proxy is cleared.
    press(home->findChild<QWidget *>("connectButton"), "connectButton");
    ASSERT_TRUE(waitFor([&] { return !clash->isSystemProxy(); }, 20000));
    EXPECT_TRUE(waitFor([&] { return desktopHttpProxy().isEmpty(); }));

    // 5. Sign out: the token goes and the process ends; the next start shows the onboarding.
    std::optional<int> exitCode;
    Setting::setExitForTesting([&](int status) { exitCode = status; });
    ScreenFrame::push(new Setting);
    auto *logout = named<SettingsTile>("tile:logout");
    ASSERT_NE(logout, nullptr);
    logout->setFocus();
    QTest::keyClick(logout, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return exitCode.has_value(); }, 15000));
    EXPECT_EQ(*exitCode, 0);
    Setting::setExitForTesting({});
    // The end of this run, as the process end would have it, then a new start from the same home.
    run(clash->closeClashDaemon(), 10000);
    ServiceRegistry::instance().clear();
    delete started.window;
    started = {};
    ASSERT_TRUE(run(
        [](startup::Result *out) -> QCoro::Task<> {
            *out = co_await startup::main(pmtest::tempDir() + "/preferences.ini");
        }(&started),
        60000));
    ASSERT_NE(started.root, nullptr) << "the second start failed";
    started.window->show();
    v2 = ServiceRegistry::instance().find<V2boardService>();
    ASSERT_NE(v2, nullptr);
    ASSERT_TRUE(waitFor([&] { return !v2->siteUrl().apiurl.isEmpty(); }, 20000));
    EXPECT_FALSE(v2->isLogin());
    Navigator &nav = Navigator::instance();
    pmtest::ServiceWorld::waitQuiet();
    EXPECT_EQ(nav.depth(), 1) << "no session: no login screen over the onboarding";
    // The node, the mode and the ports chosen before are the core's again.
    clash = ServiceRegistry::instance().find<ClashService>();
    ASSERT_NE(clash, nullptr);
    ASSERT_TRUE(waitFor([&] { return clash->proxiesData()["proxies"].toObject().contains(firstGroup); }, 20000));
    EXPECT_EQ(clash->coreConfig()->mode.value_or(""), "global");
    EXPECT_EQ(clash->proxiesData()["proxies"].toObject()[firstGroup].toObject()["now"].toString(), node);
    EXPECT_EQ(clash->proxiesData()["proxies"].toObject()["GLOBAL"].toObject()["now"].toString(), firstGroup);
    EXPECT_EQ(int(clash->coreConfig()->port.value_or(0)), httpPort);
    EXPECT_EQ(int(clash->coreConfig()->mixedPort.value_or(0)), mixedPort);
    home = qobject_cast<MyHomePage *>(nav.top());
    ASSERT_NE(home, nullptr);
    EXPECT_FALSE(home->showsTabs());
    intro = qobject_cast<IntroductionAnimationScreen *>(home->body());
    ASSERT_NE(intro, nullptr);
    EXPECT_EQ(intro->controller()->position(), 0.0);
    EXPECT_TRUE(named("introStart")->isVisible());
}

}  // namespace
