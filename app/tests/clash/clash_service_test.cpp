// ClashService against the core library built in this tree: start-up, the single-instance
// lock and link hand-off, profiles through the controller, traffic, latency, the system proxy
// and the tray. Tests marked REQUIRE_REAL_CORE fail (with the loader's reason) when the core does not load.
#include "core_world.h"
#include "platform/system_proxy.h"
#include "translation/clash_translation.h"
#include "tray/app_tray.h"
#include "foundation/announcer.h"
#include "recorders.h"

#include <QCoroTask>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <yaml-cpp/yaml.h>

namespace {

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Files a download or conversion stages before the profile is replaced.
QStringList stagingFiles(const QString &dir) { return QDir(dir).entryList({"*.tmp"}, QDir::Files); }

bool containsInOrder(const QStringList &calls, const QStringList &wanted) {
    int at = 0;
    for (const QString &c : calls) {
        if (at < wanted.size() && c == wanted[at]) ++at;
    }
    return at == wanted.size();
}

class ClashServiceTest : public ::testing::Test {
protected:
    void SetUp() override { work = clashtest::prepareServiceEnv(); }
    void TearDown() override {
        if (service) {
            service->closeClashDaemon();
            delete service;
        }
    }
    ClashService *start() {
        service = new ClashService();
        EXPECT_TRUE(service->coreLoaded());
        EXPECT_TRUE(pmtest::runValue(service->init()).has_value());
        return service;
    }
    // initDaemon has run once the core's settings have been read.
    bool daemonUp() {
        return pmtest::waitFor([&] { return service->coreConfig().has_value(); }, 15000);
    }
    QString work;
    ClashService *service = nullptr;
};

TEST_F(ClashServiceTest, FirstRunPreparesWorkDirectoryAndStartsCoreInOrder) {
    // A stored active profile that no longer exists gets the default content under its name.
    Preferences::instance().setString("yaml", "gone.yaml");
    const int before = clashFFI().calls().size();
    start();
    EXPECT_TRUE(QFileInfo(work).isDir());
    EXPECT_EQ(service->workDirectory(), work);
    EXPECT_EQ(service->currentProfile(), "gone.yaml");
    QFile asset(":/assets/tp/clash/config.yaml");
    ASSERT_TRUE(asset.open(QIODevice::ReadOnly));
    EXPECT_EQ(readAll(work + "/gone.yaml"), asset.readAll());
    // The bundled country database, a real MaxMind DB, is laid beside the profiles.
    QFile mmdb(":/assets/tp/clash/Country.mmdb");
    ASSERT_TRUE(mmdb.open(QIODevice::ReadOnly));
    const QByteArray db = mmdb.readAll();
    EXPECT_TRUE(db.contains("\xAB\xCD\xEFMaxMind.com"));
    EXPECT_EQ(readAll(work + "/Country.mmdb"), db);
    EXPECT_TRUE(QFile::exists(work + "/Pellowmere.lock"));
    EXPECT_TRUE(service->holdsLock());
    EXPECT_TRUE(containsInOrder(clashFFI().calls().mid(before),
                                {"set_home_dir", "clash_init", "set_config", "set_ext_controller", "parse_options"}));
}

TEST_F(ClashServiceTest, WorkDirectoryIsOrlenbyInTheApplicationDataFolder) {
    ClashService::setApplicationSupportDirForTesting({});
    start();
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    ASSERT_FALSE(dataHome.isEmpty());
    EXPECT_EQ(service->workDirectory(), dataHome + "/Pellowmere/Pellowmere/orlenby");
    EXPECT_TRUE(QFile::exists(service->workDirectory() + "/Tessamund"));
}

TEST_F(ClashServiceTest, ExistingDefaultProfileIsNeverOverwritten) {
    QDir().mkpath(work);
    writeFile(work + "/Tessamund", "# mine\nmixed-port: 0\nrules: [MATCH,DIRECT]\n");
    start();
    EXPECT_EQ(service->currentProfile(), "Tessamund");
    EXPECT_EQ(readAll(work + "/Tessamund"), "# mine\nmixed-port: 0\nrules: [MATCH,DIRECT]\n");
}

// Child side of SecondCopyExitsZeroAndHandsOverItsLink.
TEST(ClashServiceHelper, DISABLED_SecondCopy) {
    clashFFI().setRecordCalls(true);
    ClashService::setApplicationSupportDirForTesting(qEnvironmentVariable("PM_CLASH_SUPPORT"));
    ClashService::setExitHandler([](int code) {
        std::printf("CALLS:%s\n", qPrintable(clashFFI().calls().join(',')));
        std::fflush(stdout);
        std::_Exit(code);
    });
    ClashService svc;
    pmtest::runValue(svc.init());
    std::_Exit(3);  // still running: the lock did not stop this copy
}

TEST_F(ClashServiceTest, SecondCopyExitsZeroAndHandsOverItsLink) {
    start();
    QStringList links;
    QObject::connect(service, &ClashService::linkReceived, [&](const QString &l) { links << l; });
    const QString link = "pellowmere://install-config?url=http%3A%2F%2F127.0.0.1%2Fsub&name=Work";
    pmtest::LogLines log;
    auto child = clashtest::startHelper("ClashServiceHelper.DISABLED_SecondCopy", {link},
                                        {{"PM_CLASH_SUPPORT", QFileInfo(work).path()}});
    ASSERT_TRUE(pmtest::waitFor([&] { return child->state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(child->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child->exitCode(), 0) << child->readAllStandardError().toStdString();
    // Only the bridge was handed over before the copy ended.
    EXPECT_TRUE(child->readAllStandardOutput().contains("CALLS:init_native_api_bridge\n"));
    EXPECT_TRUE(pmtest::waitFor([&] { return !links.isEmpty(); }));
    EXPECT_EQ(links, QStringList{link});
    EXPECT_TRUE(log.contains("link from a second copy: pellowmere://install-config?url=***&name=***"));
    EXPECT_FALSE(log.containsPart("127.0.0.1%2Fsub"));
    EXPECT_TRUE(service->holdsLock());

    // Started again without a link, the running copy is asked to show its window.
    pmtest::RequestRecorder asked;
    auto plain = clashtest::startHelper("ClashServiceHelper.DISABLED_SecondCopy", {},
                                        {{"PM_CLASH_SUPPORT", QFileInfo(work).path()}});
    ASSERT_TRUE(pmtest::waitFor([&] { return plain->state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(plain->exitCode(), 0) << plain->readAllStandardError().toStdString();
    EXPECT_TRUE(pmtest::waitFor([&] { return asked.requests.contains("window show"); }));
    EXPECT_EQ(links, QStringList{link});
}

// Child side of MissingCoreStopsStartUp.
TEST(ClashServiceHelper, DISABLED_MissingCore) {
    ClashService::setCoreLibraryForTesting(pmtest::tempDir() + "/no-such-dir/libclash.so");
    ClashService svc;
    std::_Exit(5);  // start-up went on without a core
}

TEST(ClashServiceStartUp, MissingCoreStopsStartUpWithAClearLine) {
    auto child = clashtest::startHelper("ClashServiceHelper.DISABLED_MissingCore", {}, {});
    ASSERT_TRUE(pmtest::waitFor([&] { return child->state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(child->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child->exitCode(), 1);
    const QByteArray err = child->readAllStandardError();
    EXPECT_TRUE(err.contains("Cannot load the proxy core")) << err.toStdString();
    EXPECT_TRUE(err.contains("no-such-dir/libclash.so")) << err.toStdString();
}

// Child side of ACoreThatDoesNotLoadFailsTheTestsThatNeedIt.
TEST(ClashServiceHelper, DISABLED_NeedsCoreButItIsMissing) {
    ClashService::setCoreLibraryForTesting(pmtest::tempDir() + "/no-such-dir/libclash.so");
    REQUIRE_REAL_CORE();
    std::printf("REACHED\n");
}

TEST(ClashServiceStartUp, ACoreThatDoesNotLoadFailsTheTestsThatNeedIt) {
    auto child = clashtest::startHelper("ClashServiceHelper.DISABLED_NeedsCoreButItIsMissing", {}, {});
    ASSERT_TRUE(pmtest::waitFor([&] { return child->state() == QProcess::NotRunning; }, 30000));
    const QByteArray out = child->readAllStandardOutput();
    EXPECT_NE(child->exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  FAILED  ] ClashServiceHelper.DISABLED_NeedsCoreButItIsMissing")) << out.toStdString();
    EXPECT_FALSE(out.contains("SKIPPED")) << out.toStdString();
    EXPECT_FALSE(out.contains("REACHED")) << out.toStdString();
    EXPECT_TRUE(out.contains("no-such-dir/libclash.so")) << out.toStdString();
}

TEST(NativeLibraryCalls, RecordedOnlyWhenTurnedOn) {
    NativeLibrary lib;
    ASSERT_TRUE(lib.load(QCoreApplication::applicationDirPath() + "/libclash.so")) << lib.errorString().toStdString();
    for (int i = 0; i < 50; ++i) lib.get_traffic();
    EXPECT_TRUE(lib.calls().isEmpty());
    lib.setRecordCalls(true);
    lib.get_traffic();
    lib.get_configs();
    EXPECT_EQ(lib.calls(), QStringList({"get_traffic", "get_configs"}));
}

TEST_F(ClashServiceTest, AnExistingProfileTheCoreRefusesIsDeletedLikeARefusedDownload) {
    REQUIRE_REAL_CORE();
    start();
    ASSERT_TRUE(daemonUp());
    const QString active = service->currentProfile();
    const QString stored = Preferences::instance().getString("yaml");
    const struct {
        const char *name;
        QByteArray text;
    } cases[] = {
        {"Bad.yaml", "mixed-port: 0\nrules:\n  - MATCH,NO-SUCH-POLICY\n"},
        // Converted first (rule providers flattened), then refused.
        {"BadSet.yaml",
         "mixed-port: 0\nrule-providers: {}\nrules:\n  - RULE-SET,none,DIRECT\n  - MATCH,NO-SUCH-POLICY\n"},
    };
    writeFile(work + "/Good.yaml", "mixed-port: 0\nrules:\n  - MATCH,DIRECT\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = work + "/" + c.name;
        writeFile(path, c.text);
        EXPECT_EQ(pmtest::runValue(service->changeYaml(path)), std::optional<bool>(false));
        EXPECT_FALSE(QFile::exists(path));
        EXPECT_EQ(stagingFiles(work), QStringList());
        // A working profile beside it stays listed; the refused one is not.
        EXPECT_TRUE(pmtest::waitFor([&] { return service->profileFiles().contains(work + "/Good.yaml"); }));
        EXPECT_FALSE(service->profileFiles().contains(path));
        EXPECT_EQ(service->currentProfile(), active);
        EXPECT_EQ(Preferences::instance().getString("yaml"), stored);
    }
}

TEST_F(ClashServiceTest, UnsafeProfileNamesAreRefusedWithAToast) {
    start();
    clashtest::HttpServer server;
    server.route("/p", {200, "mixed-port: 0\nrules: [MATCH,DIRECT]\n"});
    for (const QString &name : {QStringLiteral("../escape"), QStringLiteral(".hidden"), QStringLiteral("CON")}) {
        const auto r = pmtest::runValue(service->addProfile(name, server.url("/p")));
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(*r);
        EXPECT_EQ(Announcer::instance().currentText(), tr_("Cannot use this special name"));
    }
    EXPECT_EQ(server.hits("/p"), 0);
    EXPECT_FALSE(QFile::exists(QFileInfo(work).path() + "/escape.yaml"));
}

// What the window then does is the presenter's (ui tests).
TEST_F(ClashServiceTest, TrayShowAsksForTheWindow) {
    start();
    ASSERT_TRUE(pmtest::run(initAppTray()));
    pmtest::RequestRecorder asked;
    AppTray::instance().click("show");
    EXPECT_EQ(asked.requests, QStringList{"window show"});
}

// ---- with the real core ---------------------------------------------------------------------

QByteArray profileA(int deadPort) {
    return QStringLiteral(
               "mixed-port: 0\n"
               "proxies:\n  - {name: nodeA, type: http, server: 127.0.0.1, port: %1}\n"
               "proxy-groups:\n  - {name: PICK, type: select, proxies: [DIRECT, nodeA]}\n"
               "rule-providers:\n  lan: {type: file, behavior: classical, path: ./lan.yaml}\n"
               "rules:\n  - RULE-SET,lan,DIRECT\n  - DOMAIN-KEYWORD,bad,,PICK\n  - MATCH,PICK\n")
        .arg(deadPort)
        .toUtf8();
}

TEST_F(ClashServiceTest, DownloadConvertAndActivateThroughController) {
    REQUIRE_REAL_CORE();
    start();
    ASSERT_TRUE(daemonUp());
    writeFile(work + "/lan.yaml", "payload:\n  - '10.0.0.0/8,no-resolve'\n  - DOMAIN-SUFFIX,local\n");
    clashtest::HttpServer server;
    server.route("/sub", {200, profileA(clashtest::freePort())});
    const auto ok = pmtest::runValue(service->addProfile("Sub", server.url("/sub")));
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
    EXPECT_EQ(server.seen.value("/sub").value("user-agent"), "clash");
    const YAML::Node saved = YAML::LoadFile((work + "/Sub.yaml").toStdString());
    QStringList rules;
    for (const auto &r : saved["rules"]) rules << QString::fromStdString(r.as<std::string>());
    EXPECT_EQ(rules, (QStringList{"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "DOMAIN-SUFFIX,local,DIRECT", "MATCH,PICK"}));
    EXPECT_EQ(stagingFiles(work), QStringList());
    EXPECT_EQ(service->currentProfile(), "Sub.yaml");
    EXPECT_EQ(Preferences::instance().getString("yaml"), "Sub.yaml");
    EXPECT_EQ(Preferences::instance().getString("profile_Sub"), server.url("/sub"));
    // The core runs the new profile: its group is there.
    EXPECT_TRUE(pmtest::waitFor([&] { return service->proxiesData()["proxies"].toObject().contains("PICK"); }));
    EXPECT_TRUE(service->profileFiles().contains(work + "/Sub.yaml"));
    // A selection goes through the core; a member outside the group is refused.
    EXPECT_TRUE(service->changeProxy("PICK", "nodeA"));
    EXPECT_TRUE(pmtest::waitFor(
        [&] { return service->proxiesData()["proxies"].toObject()["PICK"].toObject()["now"].toString() == "nodeA"; }));
    EXPECT_FALSE(service->changeProxy("PICK", "nope"));
}

TEST_F(ClashServiceTest, RejectedOrFailedDownloadKeepsTheWorkingProfile) {
    REQUIRE_REAL_CORE();
    start();
    ASSERT_TRUE(daemonUp());
    writeFile(work + "/lan.yaml", "payload:\n  - DOMAIN-SUFFIX,local\n");
    clashtest::HttpServer server;
    server.route("/sub", {200, profileA(clashtest::freePort())});
    ASSERT_EQ(pmtest::runValue(service->addProfile("Sub", server.url("/sub"))), std::optional<bool>(true));
    const QByteArray working = readAll(work + "/Sub.yaml");
    ASSERT_FALSE(working.isEmpty());

    const struct {
        const char *name;
        clashtest::Reply reply;
        bool updateThrows;
    } cases[] = {
        {"profile the core refuses", {200, "mixed-port: 0\nrules:\n  - MATCH,NO-SUCH-POLICY\n"}, true},
        {"not YAML at all", {200, "<html>maintenance</html>"}, true},
        {"server error", {500, "oops"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/sub", c.reply);
        pmtest::runValue(service->addProfile("Sub", server.url("/sub")));
        EXPECT_EQ(readAll(work + "/Sub.yaml"), working);
        EXPECT_EQ(service->currentProfile(), "Sub.yaml");
        bool threw = false;
        auto update = [&]() -> QCoro::Task<> {
            try {
                co_await service->updateSubscription("Sub");
            } catch (const ProfileDownloadError &) { threw = true; }
        };
        ASSERT_TRUE(pmtest::run(update()));
        EXPECT_EQ(threw, c.updateThrows);
        EXPECT_EQ(readAll(work + "/Sub.yaml"), working);
        EXPECT_EQ(stagingFiles(work), QStringList());
        EXPECT_FALSE(QFile::exists(work + "/Sub.yaml.bak"));
        EXPECT_TRUE(pmtest::waitFor([&] { return service->proxiesData()["proxies"].toObject().contains("PICK"); }));
    }
}

// A refresh that lands while an earlier download of the same profile is still arriving: the live
// profile ends up as one whole download (the one that finished last), never a mix of both.
TEST_F(ClashServiceTest, OverlappingDownloadsOfOneProfileNeverMixTheirBytes) {
    REQUIRE_REAL_CORE();
    start();
    ASSERT_TRUE(daemonUp());
    auto profile = [](const char *node) {
        return QStringLiteral(
                   "mixed-port: 0\nproxies:\n  - {name: %1, type: http, server: 127.0.0.1, port: %2}\n"
                   "proxy-groups:\n  - {name: PICK, type: select, proxies: [DIRECT, %1]}\n"
                   "rules:\n  - MATCH,PICK\n")
            .arg(node)
            .arg(clashtest::freePort())
            .toUtf8();
    };
    clashtest::HttpServer server;
    clashtest::Reply slow{200, "# " + QByteArray(4000, 'a') + "\n" + profile("slowNode")};
    slow.pauseAfter = 2000;
    server.route("/slow", slow);
    server.route("/fast", {200, profile("fastNode")});

    std::optional<bool> added;
    auto add = [&]() -> QCoro::Task<> { added = co_await service->addProfile("Sub", server.url("/slow")); };
    add();
    // The first half of the slow download is on disk before the refresh starts.
    ASSERT_TRUE(pmtest::waitFor([&] { return server.pausedCount() == 1 && !stagingFiles(work).isEmpty(); }));
    Preferences::instance().setString("profile_Sub", server.url("/fast"));
    ASSERT_EQ(pmtest::runValue(service->updateSubscription("Sub")), std::optional<bool>(true));
    EXPECT_TRUE(pmtest::waitFor([&] { return service->proxiesData()["proxies"].toObject().contains("fastNode"); }));
    server.resume();
    ASSERT_TRUE(pmtest::waitFor([&] { return added.has_value(); }, 30000));
    EXPECT_TRUE(*added);

    const YAML::Node saved = YAML::LoadFile((work + "/Sub.yaml").toStdString());
    ASSERT_EQ(saved["proxies"].size(), 1u);
    EXPECT_EQ(saved["proxies"][0]["name"].as<std::string>(), "slowNode");
    EXPECT_TRUE(pmtest::waitFor([&] { return service->proxiesData()["proxies"].toObject().contains("slowNode"); }));
    EXPECT_EQ(stagingFiles(work), QStringList());
}

TEST_F(ClashServiceTest, TrafficTickReflectsBytesThroughTheCore) {
    REQUIRE_REAL_CORE();
    start();
    ASSERT_TRUE(daemonUp());
    // The default profile has its listeners closed; the daemon opened them on the stored ports.
    ASSERT_TRUE(pmtest::waitFor([&] { return service->coreConfig()->mixedPort.value_or(0) != 0; }));
    EXPECT_EQ(service->coreConfig()->mixedPort, Preferences::instance().getInt("mixed-port"));
    clashtest::HttpServer origin;
    origin.route("/big", {200, {}, {}, false, 24 * 1024 * 1024});
    QProcess curl;
    curl.start("curl",
               {"-s", "-o", "/dev/null", "--max-time", "60", "--limit-rate", "4M", "-x",
                QStringLiteral("http://127.0.0.1:%1").arg(*service->coreConfig()->mixedPort), origin.url("/big")});
    ASSERT_TRUE(curl.waitForStarted());
    double seen = 0;
    pmtest::waitFor(
        [&] {
            seen = qMax(seen, service->downloadRate());
            return seen > 0 || curl.state() == QProcess::NotRunning;
        },
        60000);
    EXPECT_GT(seen, 0.0);
    pmtest::waitFor([&] { return curl.state() == QProcess::NotRunning; }, 60000);
    EXPECT_EQ(curl.exitCode(), 0);
    EXPECT_EQ(origin.hits("/big"), 1);
}

TEST_F(ClashServiceTest, DelayMeasuresLiveNodesAndGivesMinusOneForDeadOnes) {
    REQUIRE_REAL_CORE();
    clashtest::HttpServer origin;
    origin.route("/generate_204", {204, {}, {}, false, 0, 30});
    Preferences::instance().setString("customTestUrl", origin.url("/generate_204"));
    start();
    ASSERT_TRUE(daemonUp());
    EXPECT_EQ(service->testUrl(), origin.url("/generate_204"));
    writeFile(work + "/lan.yaml", "payload:\n  - DOMAIN-SUFFIX,local\n");
    writeFile(work + "/Nodes.yaml", profileA(clashtest::freePort()));
    ASSERT_EQ(pmtest::runValue(service->changeYaml(work + "/Nodes.yaml")), std::optional<bool>(true));

    const auto live = pmtest::runValue(service->delay("DIRECT"), 10000);
    ASSERT_TRUE(live.has_value());
    EXPECT_GT(*live, 0);
    EXPECT_GE(origin.hits("/generate_204"), 1);
    const auto dead = pmtest::runValue(service->delay("nodeA"), 8000);
    ASSERT_TRUE(dead.has_value());
    EXPECT_EQ(*dead, -1);

    const auto before = service->delayMap();
    EXPECT_TRUE(pmtest::run(service->testAllProxies({}), 1000));
    EXPECT_EQ(service->delayMap(), before);
    ASSERT_TRUE(pmtest::run(service->testAllProxies({"DIRECT", "nodeA"}), 10000));
    EXPECT_GT(service->delayMap().value("DIRECT"), 0);
    EXPECT_EQ(service->delayMap().value("nodeA"), -1);
}

TEST_F(ClashServiceTest, SystemProxyAndTrayFollowEachOther) {
    REQUIRE_REAL_CORE();
    if (!clashtest::haveSessionBus()) GTEST_SKIP() << "needs a D-Bus session (run through scripts/test-all)";
    clashtest::useSessionConfigHome();
    clashtest::DconfTurn turn;
    ASSERT_TRUE(turn.held());
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    // Left over from a previous run: the start removes it and stores false.
    GnomeSystemProxy().setProxy(SystemProxy::Type::Http, "127.0.0.1", 1);
    Preferences::instance().setBool("system_proxy", true);
    start();
    ASSERT_TRUE(daemonUp());
    EXPECT_TRUE(pmtest::waitFor([] { return !Preferences::instance().getBool("system_proxy"); }));
    EXPECT_TRUE(pmtest::waitFor([] { return GnomeSystemProxy::get("org.gnome.system.proxy", "mode") == "'none'"; }));
    ASSERT_TRUE(pmtest::waitFor([&] { return service->coreConfig()->port.value_or(0) != 0; }));
    const int http = *service->coreConfig()->port;

    auto hasKey = [](const QString &key) {
        for (const auto &i : AppTray::instance().menu())
            if (i.key == key) return true;
        return false;
    };
    ASSERT_TRUE(pmtest::waitFor([&] { return hasKey("assr"); }));
    AppTray::instance().click("assr");
    ASSERT_TRUE(pmtest::waitFor([&] { return hasKey("ausr"); }));
    EXPECT_TRUE(pmtest::waitFor([] { return AppTray::instance().iconPath() == kTrayIconConnected; }));
    EXPECT_TRUE(service->isSystemProxy());
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy.http", "port"), QString::number(http));
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy.https", "port"), QString::number(http));

    AppTray::instance().click("ausr");
    ASSERT_TRUE(pmtest::waitFor([&] { return hasKey("assr"); }));
    EXPECT_EQ(AppTray::instance().iconPath(), kTrayIcon);
    EXPECT_FALSE(service->isSystemProxy());
    EXPECT_FALSE(Preferences::instance().getBool("system_proxy"));
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy", "mode"), "'none'");

    // Shutdown removes the proxy but keeps the flag for the next start.
    ASSERT_TRUE(pmtest::run(service->setSystemProxy()));
    ASSERT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy", "mode"), "'manual'");
    ASSERT_TRUE(pmtest::run(service->closeClashDaemon()));
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_TRUE(Preferences::instance().getBool("system_proxy"));
    EXPECT_FALSE(service->holdsLock());

    // "Exit" leaves no proxy behind and ends with code 0.
    ASSERT_TRUE(pmtest::run(service->setSystemProxy()));
    int exitCode = -1;
    ClashService::setExitHandler([&](int code) { exitCode = code; });
    pmtest::RequestRecorder asked;
    AppTray::instance().click("exit");
    EXPECT_TRUE(pmtest::waitFor([&] { return exitCode == 0; }));
    EXPECT_EQ(asked.requests.value(0), "window close");
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_FALSE(Preferences::instance().getBool("system_proxy"));
    qunsetenv("XDG_CURRENT_DESKTOP");
}

TEST_F(ClashServiceTest, CheckPortOpensClosedListenersAndCopyPutsCommandsOnClipboard) {
    REQUIRE_REAL_CORE();
    start();
    ASSERT_TRUE(daemonUp());
    ASSERT_TRUE(pmtest::waitFor([&] {
        const auto &c = service->coreConfig();
        return c->port.value_or(0) && c->socksPort.value_or(0) && c->mixedPort.value_or(0);
    }));
    EXPECT_EQ(service->coreConfig()->port, Preferences::instance().getInt("http-port"));
    EXPECT_EQ(service->coreConfig()->socksPort, Preferences::instance().getInt("socks-port"));
    const int newSocks = clashtest::freePort();
    EXPECT_TRUE(service->changeConfigField("socks-port", newSocks));
    EXPECT_EQ(service->coreConfig()->socksPort, newSocks);
    EXPECT_FALSE(service->changeConfigField("mode", "NotAMode"));
    pmtest::RequestRecorder asked;
    ASSERT_TRUE(pmtest::run(service->copySystemProxy()));
    const QString commands = ClashService::systemProxyCommands(service->coreConfig(), false);
    EXPECT_EQ(asked.requests.value(0), "copy " + commands);
    EXPECT_TRUE(commands.contains(QString::number(newSocks)));
}

// Child side of SigtermRemovesTheSystemProxyButKeepsTheFlag.
TEST(ClashServiceHelper, DISABLED_HoldsSystemProxyUntilKilled) {
    ClashService::setApplicationSupportDirForTesting(qEnvironmentVariable("PM_CLASH_SUPPORT"));
    clashtest::useSessionConfigHome();
    ClashService svc;
    pmtest::runValue(svc.init());
    // After the start-up clean-up, which would remove what we set next.
    pmtest::waitFor([&] { return svc.coreConfig().has_value(); }, 15000);
    pmtest::waitFor([] { return false; }, 200);
    GnomeSystemProxy().setProxy(SystemProxy::Type::Http, "127.0.0.1", qEnvironmentVariableIntValue("PM_CLASH_PORT"));
    Preferences::instance().setBool("system_proxy", true);
    Preferences::instance().setString("probe", "x");  // flushed with the flag
    std::printf("READY %s\n", qPrintable(Preferences::instance().path()));
    std::fflush(stdout);
    pmtest::waitFor([] { return false; }, 60000);
    std::_Exit(4);
}

TEST(ClashServiceSignals, SigtermRemovesTheSystemProxyButKeepsTheFlag) {
    if (!clashtest::haveSessionBus()) GTEST_SKIP() << "needs a D-Bus session (run through scripts/test-all)";
    clashtest::useSessionConfigHome();
    clashtest::DconfTurn turn;
    ASSERT_TRUE(turn.held());
    const QString support = pmtest::tempDir() + "/sigterm-support";
    const int port = clashtest::freePort();
    auto child = clashtest::startHelper("ClashServiceHelper.DISABLED_HoldsSystemProxyUntilKilled", {},
                                        {{"PM_CLASH_SUPPORT", support},
                                         {"PM_CLASH_PORT", QString::number(port)},
                                         {"XDG_CURRENT_DESKTOP", "GNOME"},
                                         {"PELLOWMERE_CONTROLLER_PORT", QString::number(clashtest::freePort())}});
    QByteArray out;
    ASSERT_TRUE(pmtest::waitFor(
        [&] {
            out += child->readAllStandardOutput();
            return out.contains("READY ") && out.indexOf('\n', out.indexOf("READY ")) > 0;
        },
        30000))
        << child->readAllStandardError().toStdString();
    const int at = out.indexOf("READY ") + 6;
    const QString prefsPath = QString::fromUtf8(out.mid(at, out.indexOf('\n', at) - at));
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy.http", "port"), QString::number(port));
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy", "mode"), "'manual'");

    ::kill(static_cast<pid_t>(child->processId()), SIGTERM);
    ASSERT_TRUE(pmtest::waitFor([&] { return child->state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(child->exitStatus(), QProcess::CrashExit);  // ended by the signal itself
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy", "mode"), "'none'");
    QSettings prefs(prefsPath, QSettings::IniFormat);
    EXPECT_EQ(prefs.value("system_proxy").toString(), "true");
    QDir(QFileInfo(prefsPath).path()).removeRecursively();
}

}  // namespace

namespace {
// Two HTTP nodes in one selector, DIRECT for everything in rule mode.
QByteArray twoNodeProfile(int liveNode, int deadNode, int ownMixedPort) {
    return QStringLiteral(
               "mixed-port: %3\n"
               "proxies:\n  - {name: nodeDead, type: http, server: 127.0.0.1, port: %2}\n"
               "  - {name: nodeLive, type: http, server: 127.0.0.1, port: %1}\n"
               "proxy-groups:\n  - {name: PICK, type: select, proxies: [nodeDead, nodeLive]}\n"
               "  - {name: OTHER, type: select, proxies: [DIRECT, nodeDead]}\n"
               "rules:\n  - MATCH,DIRECT\n")
        .arg(liveNode)
        .arg(deadNode)
        .arg(ownMixedPort)
        .toUtf8();
}

QString nowOf(const ClashService *s, const QString &group) {
    return s->proxiesData()["proxies"].toObject()[group].toObject()["now"].toString();
}

// Fetches `url` through the core's mixed port; curl's exit code.
int fetchThroughCore(int port, const QString &url) {
    QProcess curl;
    curl.start("curl", {"-s", "-o", "/dev/null", "--max-time", "10", "-x",
                        QStringLiteral("http://127.0.0.1:%1").arg(port), url});
    // The servers of the test answer from this thread's event loop: keep it turning.
    pmtest::waitFor([&] { return curl.state() == QProcess::NotRunning; }, 15000);
    return curl.exitCode();
}
}  // namespace

TEST_F(ClashServiceTest, GlobalModeGoesThroughTheChosenNodeAndChoicesSurviveARestart) {
    REQUIRE_REAL_CORE();
    clashtest::HttpServer node;    // records the destination, never dials it
    clashtest::HttpServer origin;  // must not be reached directly
    origin.route("/x", {200, "direct"});
    const int profilePort = clashtest::freePort();
    const int ownPort = Preferences::instance().getInt("mixed-port");
    start();
    ASSERT_TRUE(daemonUp());
    writeFile(work + "/Two.yaml", twoNodeProfile(node.port(), clashtest::freePort(), profilePort));
    ASSERT_EQ(pmtest::runValue(service->changeYaml(work + "/Two.yaml")), std::optional<bool>(true));
    ASSERT_TRUE(pmtest::waitFor([&] { return service->proxiesData()["proxies"].toObject().contains("PICK"); }));
    // The profile's own mixed port does not replace the client's.
    EXPECT_EQ(service->coreConfig()->mixedPort.value_or(0), ownPort);

    ASSERT_TRUE(service->changeProxy("PICK", "nodeLive"));
    ASSERT_TRUE(service->changeConfigField("mode", QStringLiteral("Global")));
    ASSERT_TRUE(pmtest::waitFor([&] { return nowOf(service, "GLOBAL") == "PICK"; }))
        << nowOf(service, "GLOBAL").toStdString();
    const int curlExit = fetchThroughCore(ownPort, origin.url("/x"));
    const QString target = QStringLiteral("127.0.0.1:%1").arg(origin.port());
    EXPECT_TRUE(node.hits(target) + node.hits(origin.url("/x")) >= 1)
        << "the chosen node did not carry the request; curl " << curlExit << " node saw "
        << QStringList(node.seen.keys()).join(' ').toStdString();
    EXPECT_EQ(origin.hits("/x"), 0) << "global mode went direct";

    // A restart keeps the mode, the member of each group, GLOBAL's choice and the port.
    ASSERT_TRUE(service->changeProxy("OTHER", "nodeDead"));
    ASSERT_TRUE(pmtest::run(service->closeClashDaemon()));
    delete service;
    service = nullptr;
    start();
    ASSERT_TRUE(daemonUp());
    ASSERT_TRUE(pmtest::waitFor([&] { return service->proxiesData()["proxies"].toObject().contains("PICK"); }));
    EXPECT_EQ(service->currentProfile(), "Two.yaml");
    EXPECT_EQ(service->coreConfig()->mode.value_or(""), "global");
    EXPECT_EQ(nowOf(service, "PICK"), "nodeLive");
    EXPECT_EQ(nowOf(service, "OTHER"), "nodeDead");
    EXPECT_EQ(nowOf(service, "GLOBAL"), "PICK");
    EXPECT_EQ(service->coreConfig()->mixedPort.value_or(0), ownPort);

    // Back in rule mode the profile's rules decide again; DIRECT picked in GLOBAL by hand stays.
    ASSERT_TRUE(service->changeConfigField("mode", QStringLiteral("Rule")));
    EXPECT_EQ(Preferences::instance().getString("mode"), "Rule");
    ASSERT_TRUE(service->changeProxy("GLOBAL", "DIRECT"));
    ASSERT_TRUE(service->changeConfigField("mode", QStringLiteral("Global")));
    service->getProxies();
    EXPECT_EQ(nowOf(service, "GLOBAL"), "DIRECT");
}

TEST_F(ClashServiceTest, ASubscriptionKeepsOneProfileWhateverTheLanguage) {
    REQUIRE_REAL_CORE();
    start();
    ASSERT_TRUE(daemonUp());
    const QString url = "http://127.0.0.1:9/api/v1/client/subscribe?token=t";
    writeFile(work + "/Orlenby.yaml", "proxies: []\n");
    writeFile(work + "/Quenlark.yaml", "proxies: []\n");
    Preferences &p = Preferences::instance();
    p.setString("profile_Orlenby", url);
    p.setString("profile_Quenlark", url);
    p.setString("profile_Other", "http://127.0.0.1:9/other");
    p.setString(ClashService::selectionsKey("Quenlark.yaml"), "{}");
    // The name of today's language holds it: the copy under the other name goes.
    EXPECT_EQ(service->subscriptionName(url, "Quenlark"), "Quenlark");
    EXPECT_FALSE(QFile::exists(work + "/Orlenby.yaml"));
    EXPECT_FALSE(p.contains("profile_Orlenby"));
    EXPECT_TRUE(QFile::exists(work + "/Quenlark.yaml"));
    EXPECT_FALSE(service->profileFiles().contains(work + "/Orlenby.yaml"));
    // Switching the language back keeps that one profile.
    EXPECT_EQ(service->subscriptionName(url, "Orlenby"), "Quenlark");
    EXPECT_TRUE(QFile::exists(work + "/Quenlark.yaml"));
    EXPECT_TRUE(p.contains(ClashService::selectionsKey("Quenlark.yaml")));
    // Another subscription is left alone, and a new one takes the language's name.
    EXPECT_EQ(service->subscriptionName("http://127.0.0.1:9/new", "Orlenby"), "Orlenby");
    EXPECT_TRUE(p.contains("profile_Other"));
    // Home refreshes the subscription under the other language's name when today's holds none.
    EXPECT_EQ(service->subscriptionProfile("Orlenby"), "Orlenby") << "the default profile is no subscription";
    writeFile(work + "/Quenlark.yaml", profileA(clashtest::freePort()));
    writeFile(work + "/lan.yaml", "payload:\n  - DOMAIN-SUFFIX,local\n");
    ASSERT_EQ(pmtest::runValue(service->changeYaml(work + "/Quenlark.yaml")), std::optional<bool>(true));
    EXPECT_EQ(service->subscriptionProfile("Orlenby"), "Quenlark");
}

TEST_F(ClashServiceTest, ADesktopWithoutAProxySettingStaysOffAndOffersTheCommand) {
    REQUIRE_REAL_CORE();
    start();
    ASSERT_TRUE(daemonUp());
    ASSERT_TRUE(pmtest::waitFor([&] { return service->coreConfig()->port.value_or(0) != 0; }));
    const int http = *service->coreConfig()->port;
    struct Refusing : SystemProxy {
        QString name() const override { return "refusing"; }
        bool setProxy(Type, const QString &, int) override { return false; }
        bool clean() override { return true; }
    };
    const std::function<std::unique_ptr<SystemProxy>()> factories[] = {
        [] { return std::unique_ptr<SystemProxy>(); },              // neither GNOME nor KDE
        [] { return std::unique_ptr<SystemProxy>(new Refusing); },  // the desktop refused
    };
    for (const auto &factory : factories) {
        SystemProxy::setFactoryForTesting(factory);
        pmtest::NoticeRecorder toasts;
        pmtest::RequestRecorder asked;
        ASSERT_TRUE(pmtest::run(service->setSystemProxy()));
        EXPECT_FALSE(service->isSystemProxy());
        EXPECT_FALSE(Preferences::instance().getBool("system_proxy"));
        const QString command = QStringLiteral("export http_proxy=http://127.0.0.1:%1").arg(http);
        ASSERT_FALSE(toasts.shown.isEmpty());
        EXPECT_EQ(toasts.shown.last().kind, NoticeKind::Error);
        EXPECT_TRUE(toasts.shown.last().text.contains(command)) << toasts.shown.last().text.toStdString();
        EXPECT_TRUE(asked.requests.filter("copy " + command).size() == 1) << asked.requests.join('|').toStdString();
    }
    SystemProxy::setFactoryForTesting(nullptr);
}

TEST_F(ClashServiceTest, APortChangeReachesTheTrayAtOnce) {
    REQUIRE_REAL_CORE();
    start();
    ASSERT_TRUE(daemonUp());
    const int port = clashtest::freePort();
    ASSERT_TRUE(service->changeConfigField("port", port));
    EXPECT_TRUE(pmtest::waitFor([&] {
        for (const auto &i : AppTray::instance().menu())
            if (i.label.contains(QString::number(port))) return true;
        return false;
    })) << "the tray still shows the old HTTP port";
}
