// Profile downloads from a hostile stand-in panel (oversize, drip) and latency tests over a large
// profile, through the real service and the core built in this tree.
#include "core_world.h"
#include "demo_panel.h"
#include "foundation/announcer.h"
#include "foundation/app_settings.h"
#include "foundation/detach.h"
#include "foundation/preferences.h"
#include "platform/system_proxy.h"
#include "service/subscription_status.h"
#include "qt_printers.h"
#include "recorders.h"
#include "translation/clash_translation.h"

#include <QCoroTask>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

QStringList stagingFiles(const QString &dir) { return QDir(dir).entryList({"*.tmp"}, QDir::Files); }

QByteArray workingProfile(int deadPort) {
    return QStringLiteral(
               "mixed-port: 0\n"
               "proxies:\n  - {name: nodeA, type: http, server: 127.0.0.1, port: %1}\n"
               "proxy-groups:\n  - {name: PICK, type: select, proxies: [DIRECT, nodeA]}\n"
               "rules:\n  - MATCH,PICK\n")
        .arg(deadPort)
        .toUtf8();
}

class HostileServers : public ::testing::Test {
protected:
    void SetUp() override {
        work = clashtest::prepareServiceEnv();
        ASSERT_TRUE(panel.running());
    }
    void TearDown() override {
        if (service) {
            pmtest::run(service->closeClashDaemon());
            delete service;
        }
        qunsetenv("PELLOWMERE_DOWNLOAD_DEADLINE_MS");
        AppSettings::reload();
    }
    void start() {
        service = new ClashService();
        ASSERT_TRUE(service->coreLoaded());
        ASSERT_TRUE(pmtest::runValue(service->init()).has_value());
        ASSERT_TRUE(pmtest::waitFor([&] { return service->coreConfig().has_value(); }, 15000));
    }
    // "Sub" from a well-behaved server, active.
    void installWorkingProfile() {
        server.route("/sub", {200, workingProfile(clashtest::freePort())});
        ASSERT_EQ(pmtest::runValue(service->addProfile("Sub", server.url("/sub"))), std::optional<bool>(true));
        working = readAll(work + "/Sub.yaml");
        ASSERT_FALSE(working.isEmpty());
    }
    bool coreRunsWorkingProfile() {
        return pmtest::waitFor([&] { return service->proxiesData()["proxies"].toObject().contains("PICK"); });
    }
    QString subscription() const { return panel.base() + "/api/v1/client/subscribe?token=hostile"; }

    QString work;
    ClashService *service = nullptr;
    pmtest::StartedPanel panel;
    clashtest::HttpServer server;
    QByteArray working;
};

// Over the 64 MiB limit, declared or not: refused with its own words, the client stays up and
// everything stays as it was.
TEST_F(HostileServers, AnOversizeProfileIsRefusedAndChangesNothing) {
    REQUIRE_REAL_CORE();
    start();
    installWorkingProfile();
    const bool proxied = service->isSystemProxy();
    for (const bool length : {true, false}) {
        SCOPED_TRACE(length ? "with a Content-Length" : "without a Content-Length");
        panel.clearFaults();
        panel.fault(Json{{"path", "client/subscribe"}, {"kind", "oversize"}, {"bytes", 110100480}, {"length", length}});
        pmtest::NoticeRecorder toasts;
        const auto ok = pmtest::runValue(service->addProfile("Sub", subscription()), 60000);
        ASSERT_TRUE(ok.has_value());
        EXPECT_FALSE(*ok);
        EXPECT_TRUE(toasts.sawText(trParams(
            "Profile update failed", {{"why", tr_("The profile is larger than 64 MiB and was not downloaded")}})));
        EXPECT_EQ(readAll(work + "/Sub.yaml"), working);
        EXPECT_EQ(service->currentProfile(), "Sub.yaml");
        EXPECT_EQ(stagingFiles(work), QStringList());
        EXPECT_EQ(service->isSystemProxy(), proxied);
        EXPECT_TRUE(coreRunsWorkingProfile());
        // The event loop runs on after the aborted reply is freed.
        QEventLoop settle;
        QTimer::singleShot(200, &settle, &QEventLoop::quit);
        settle.exec();
    }
}

// A server that keeps sending a byte now and then never trips the idle limit; the whole-download
// deadline (shortened through its setting) ends it and leaves no staging file.
TEST_F(HostileServers, ADrippingDownloadStopsAtItsDeadlineAndLeavesNoStagingFile) {
    REQUIRE_REAL_CORE();
    qputenv("PELLOWMERE_DOWNLOAD_DEADLINE_MS", "1500");
    AppSettings::reload();
    start();
    installWorkingProfile();
    // Whole, this answer would take minutes.
    const QByteArray slow = workingProfile(clashtest::freePort()) + "# " + QByteArray(600, 'x') + "\n";
    panel.fault(Json{{"path", "client/subscribe"},
                     {"kind", "drip"},
                     {"ms", 200},
                     {"body", slow.toStdString()},
                     {"content_type", "text/plain"}});
    {
        pmtest::NoticeRecorder toasts;
        const auto ok = pmtest::runValue(service->addProfile("Sub", subscription()), 30000);
        ASSERT_TRUE(ok.has_value()) << "the download never ended";
        EXPECT_FALSE(*ok);
        EXPECT_TRUE(toasts.sawText(
            trParams("Profile update failed", {{"why", tr_("The profile download took too long and was stopped")}})));
    }
    EXPECT_EQ(stagingFiles(work), QStringList());
    EXPECT_EQ(readAll(work + "/Sub.yaml"), working);

    // A failed add stores nothing; the refresh of a subscription stored at that address.
    EXPECT_EQ(Preferences::instance().getString("profile_Sub"), server.url("/sub"));
    Preferences::instance().setString("profile_Sub", subscription());
    bool threw = false;
    auto update = [&]() -> QCoro::Task<> {
        try {
            co_await service->updateSubscription("Sub");
        } catch (const ProfileDownloadError &) { threw = true; }
    };
    ASSERT_TRUE(pmtest::run(update(), 30000)) << "the refresh never ended";
    EXPECT_TRUE(threw);
    EXPECT_EQ(stagingFiles(work), QStringList());
    EXPECT_EQ(readAll(work + "/Sub.yaml"), working);
    EXPECT_TRUE(coreRunsWorkingProfile());
}

// The ways a profile download fails, each with what the user is told.
struct FailureKind {
    const char *what;
    Json fault;  // on the panel's subscription; null for a server that is not there at all
    QString reason;
    bool arrives = false;  // a 200 answer came (what the add's result says), but no usable profile
};

QList<FailureKind> failureKinds() {
    const QString notProfile = tr_(QStringLiteral("The profile is not a valid Clash profile"));
    return {
        {"network error", Json(), tr_(QStringLiteral("The server could not be reached"))},
        {"HTTP error", Json{{"kind", "html"}, {"status", 503}},
         trParams(QStringLiteral("The server answered with HTTP @status"), {{"status", "503"}})},
        {"oversize", Json{{"kind", "oversize"}, {"bytes", 110100480}, {"length", true}},
         tr_(QStringLiteral("The profile is larger than 64 MiB and was not downloaded"))},
        {"not YAML", Json{{"kind", "body"}, {"body", "<html>maintenance</html>"}, {"content_type", "text/html"}},
         notProfile, true},
        {"YAML the core refuses", Json{{"kind", "body"}, {"body", "rules:\n  - MATCH,NO-SUCH-POLICY\n"}}, notProfile,
         true},
        {"redirect loop", Json{{"kind", "redirect"}}, tr_(QStringLiteral("The server redirected too many times"))},
        {"timeout", Json{{"kind", "drip"}, {"ms", 200}, {"body", std::string(600, '#')}},
         tr_(QStringLiteral("The profile download took too long and was stopped"))},
    };
}

class FailedDownloads : public HostileServers {
protected:
    void SetUp() override {
        HostileServers::SetUp();
        // The dripping case ends at this deadline instead of minutes later.
        qputenv("PELLOWMERE_DOWNLOAD_DEADLINE_MS", "1500");
        AppSettings::reload();
        proxyFile = pmtest::tempDir() + "/failed-downloads-kioslaverc";
        SystemProxy::setFactoryForTesting([f = proxyFile] { return std::make_unique<KdeSystemProxy>(f); });
    }
    void TearDown() override {
        HostileServers::TearDown();
        SystemProxy::setFactoryForTesting(nullptr);
    }
    // The subscription address that fails this way.
    QString failing(const FailureKind &k) {
        panel.clearFaults();
        if (k.fault.is_null())
            return QStringLiteral("http://127.0.0.1:%1/sub?token=hostile").arg(clashtest::freePort());
        Json f = k.fault;
        f["path"] = "client/subscribe";
        panel.fault(f);
        return subscription();
    }
    static std::string lastToast(const pmtest::NoticeRecorder &r) {
        return r.shown.isEmpty() ? "no toast" : r.shown.last().text.toStdString();
    }
    static bool sawSuccess(const pmtest::NoticeRecorder &r) {
        for (const auto &n : r.shown)
            if (n.kind == NoticeKind::Success) return true;
        return false;
    }
    QString proxyFile;
};

// However the refresh of the profile in use fails, the user is told why, and the profile, its
// stored address and the system proxy stay as they were.
TEST_F(FailedDownloads, ARefreshThatFailsSaysWhyAndChangesNothing) {
    REQUIRE_REAL_CORE();
    start();
    installWorkingProfile();
    const QString workingUrl = Preferences::instance().getString("profile_Sub");
    ASSERT_TRUE(pmtest::run(service->setSystemProxy()));
    ASSERT_TRUE(service->isSystemProxy());
    const QByteArray desktopProxy = readAll(proxyFile);
    ASSERT_TRUE(desktopProxy.contains("ProxyType=1")) << desktopProxy.toStdString();
    SubscriptionUpdater *updater = service->subscriptionUpdater();
    pmtest::LogLines log;

    for (const FailureKind &k : failureKinds()) {
        SCOPED_TRACE(k.what);
        struct Path {
            const char *what;
            std::function<void(const QString &)> refresh;
            QString told;
            bool keepsAddress;  // the failing address is handed in, not stored beforehand
        };
        const Path paths[] = {
            {"update of the subscription in use (tray, home button, timer)",
             [&](const QString &url) {
                 Preferences::instance().setString("profile_Sub", url);
                 EXPECT_EQ(pmtest::runValue(updater->updateNow(), 30000), std::optional<bool>(false));
             },
             trParams(QStringLiteral("Subscription update failed"), {{"why", k.reason}}), false},
            {"home tab's refresh",
             [&](const QString &url) {
                 Preferences::instance().setString("profile_Sub", url);
                 EXPECT_EQ(pmtest::runValue(updater->refresh("Sub"), 30000), std::optional<bool>(false));
             },
             trParams(QStringLiteral("Subscription update failed"), {{"why", k.reason}}), false},
            {"the panel's account refresh",
             [&](const QString &url) {
                 EXPECT_TRUE(pmtest::runValue(service->addProfile("Sub", url), 30000).has_value());
             },
             trParams(QStringLiteral("Profile update failed"), {{"why", k.reason}}), true},
        };
        for (const Path &p : paths) {
            SCOPED_TRACE(p.what);
            Preferences::instance().setString("profile_Sub", workingUrl);
            const QString url = failing(k);
            pmtest::NoticeRecorder toasts;
            p.refresh(url);
            EXPECT_TRUE(toasts.sawText(p.told)) << lastToast(toasts);
            EXPECT_FALSE(sawSuccess(toasts));
            if (p.keepsAddress) EXPECT_EQ(Preferences::instance().getString("profile_Sub"), workingUrl);
            EXPECT_EQ(readAll(work + "/Sub.yaml"), working);
            EXPECT_EQ(service->currentProfile(), "Sub.yaml");
            EXPECT_EQ(Preferences::instance().getString("yaml"), "Sub.yaml");
            EXPECT_EQ(stagingFiles(work), QStringList());
            EXPECT_FALSE(QFile::exists(work + "/Sub.yaml.bak"));
            EXPECT_TRUE(service->isSystemProxy());
            EXPECT_EQ(readAll(proxyFile), desktopProxy);
            EXPECT_TRUE(coreRunsWorkingProfile());
        }
    }
    // Neither the log nor a stored reason repeats the subscription's token.
    EXPECT_FALSE(log.containsPart("token=hostile")) << log.lines.filter("hostile").join('\n').toStdString();
    EXPECT_FALSE(Preferences::instance().getString("subscription_status_Sub").contains("hostile"));
    panel.clearFaults();
}

// A new profile whose download fails leaves nothing behind: no address, no status, no file, no
// switch; also when a file of that name is there already.
TEST_F(FailedDownloads, AnAddThatFailsStoresNothingAndSaysWhy) {
    REQUIRE_REAL_CORE();
    start();
    installWorkingProfile();
    const QByteArray other = workingProfile(clashtest::freePort());
    for (const FailureKind &k : failureKinds()) {
        SCOPED_TRACE(k.what);
        for (const bool fileThere : {false, true}) {
            SCOPED_TRACE(fileThere ? "a file of that name is there" : "a new name");
            QFile::remove(work + "/Linked.yaml");
            Preferences::instance().remove("profile_Linked");
            Preferences::instance().remove("subscription_status_Linked");
            if (fileThere) writeFile(work + "/Linked.yaml", other);
            service->getConfigs();
            const QString url = failing(k);
            pmtest::NoticeRecorder toasts;
            const auto ok = pmtest::runValue(service->addProfile("Linked", url), 30000);
            ASSERT_TRUE(ok.has_value());
            EXPECT_EQ(*ok, k.arrives);
            EXPECT_TRUE(toasts.sawText(trParams(QStringLiteral("Profile update failed"), {{"why", k.reason}})))
                << lastToast(toasts);
            EXPECT_FALSE(sawSuccess(toasts));
            EXPECT_FALSE(Preferences::instance().contains("profile_Linked"));
            EXPECT_FALSE(Preferences::instance().contains("subscription_status_Linked"));
            EXPECT_EQ(QFile::exists(work + "/Linked.yaml"), fileThere);
            if (fileThere) EXPECT_EQ(readAll(work + "/Linked.yaml"), other);
            EXPECT_EQ(service->currentProfile(), "Sub.yaml");
            EXPECT_EQ(stagingFiles(work), QStringList());
            EXPECT_TRUE(coreRunsWorkingProfile());
            pmtest::waitFor([] { return false; }, 100);  // a reload the add started has run
            EXPECT_EQ(service->profileFiles().contains(work + "/Linked.yaml"), fileThere);
        }
    }
    panel.clearFaults();
}

// Counts the connections open at once; each is closed a moment after it came.
class ConnectionCounter : public QTcpServer {
public:
    ConnectionCounter() {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection()) {
                peak = std::max(peak, ++open);
                ++total;
                QTimer::singleShot(300, s, [this, s] {
                    --open;
                    s->abort();
                    s->deleteLater();
                });
            }
        });
        listen(QHostAddress::LocalHost, 0);
    }
    int open = 0;
    int peak = 0;
    int total = 0;
};

// Probes run a few at a time and their results reach observers in batches.
TEST_F(HostileServers, LatencyTestsOfManyProxiesRunAFewAtATime) {
    REQUIRE_REAL_CORE();
    ConnectionCounter proxies;
    ASSERT_TRUE(proxies.isListening());
    clashtest::HttpServer origin;
    origin.route("/generate_204", {204, {}});
    Preferences::instance().setString("customTestUrl", origin.url("/generate_204"));
    start();
    const int n = 120;
    QByteArray profile = "mixed-port: 0\nproxies:\n";
    QStringList names;
    for (int i = 0; i < n; ++i) {
        names << QStringLiteral("p%1").arg(i);
        profile += QStringLiteral("  - {name: p%1, type: http, server: 127.0.0.1, port: %2}\n")
                       .arg(i)
                       .arg(proxies.serverPort())
                       .toUtf8();
    }
    profile += "proxy-groups:\n  - {name: PICK, type: select, proxies: [" + names.join(", ").toUtf8() +
               "]}\nrules:\n  - MATCH,PICK\n";
    writeFile(work + "/Many.yaml", profile);
    ASSERT_EQ(pmtest::runValue(service->changeYaml(work + "/Many.yaml")), std::optional<bool>(true));

    QSignalSpy changed(service, &ClashService::delayMapChanged);
    ASSERT_TRUE(pmtest::run(service->testAllProxies(names), 120000));
    EXPECT_GE(proxies.total, n);
    EXPECT_GE(proxies.peak, 1);
    EXPECT_LE(proxies.peak, ClashService::kMaxConcurrentProbes);
    const auto map = service->delayMap();
    for (const QString &name : names) EXPECT_EQ(map.value(name, 0), -1) << name.toStdString();
    ASSERT_GE(changed.count(), 1);
    EXPECT_LT(changed.count(), n);
}

// A figure, not a check: descriptors and the longest event-loop stall while 50,000 proxies are
// tested. Each proxy points at a listener whose accept queue is full, so every probe hangs until
// its own time limit, as probes of unreachable nodes do. Run alone:
// --gtest_also_run_disabled_tests --gtest_filter=HostileServers.DISABLED_MeasureFiftyThousandProxies
TEST_F(HostileServers, DISABLED_MeasureFiftyThousandProxies) {
    REQUIRE_REAL_CORE();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(fd, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        ::fcntl(c, F_SETFL, O_NONBLOCK);
        ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(c);
    }
    clashtest::HttpServer origin;
    origin.route("/generate_204", {204, {}});
    Preferences::instance().setString("customTestUrl", origin.url("/generate_204"));
    start();
    const int n = 50000;
    QByteArray profile = "mixed-port: 0\nproxies:\n";
    QStringList names;
    for (int i = 0; i < n; ++i) {
        names << QStringLiteral("p%1").arg(i);
        profile += QStringLiteral("  - {name: p%1, type: http, server: 127.0.0.1, port: %2}\n")
                       .arg(i)
                       .arg(ntohs(a.sin_port))
                       .toUtf8();
    }
    profile += "proxy-groups:\n  - {name: PICK, type: select, proxies: [" + names.join(", ").toUtf8() +
               "]}\nrules:\n  - MATCH,PICK\n";
    writeFile(work + "/Many.yaml", profile);
    ASSERT_EQ(pmtest::runValue(service->changeYaml(work + "/Many.yaml"), 120000), std::optional<bool>(true));

    auto descriptors = [] {
        return int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
    };
    const int baseline = descriptors();
    int peak = baseline;
    qint64 longestGap = 0;
    int notices = 0;
    QObject::connect(service, &ClashService::delayMapChanged, [&] {
        ++notices;
        (void)service->delayMap();  // as a screen reads it
    });
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestGap = std::max(longestGap, now - last);
        last = now;
        peak = std::max(peak, descriptors());
    });
    tick.start(10);
    startDetached(service->testAllProxies(names), "testAllProxies");
    const int windowMs = 20000;
    pmtest::waitFor([] { return false; }, windowMs);
    tick.stop();
    std::printf(
        "50,000 proxies, first %d ms: descriptors %d before, peak %d; longest event-loop stall %lld ms; "
        "%lld results, %d change notices\n",
        windowMs, baseline, peak, longestGap, qint64(service->delayMap().size()), notices);
    for (int c : fillers) ::close(c);
    ::close(fd);
    std::fflush(stdout);
    std::_Exit(0);  // the probes still under way would run for hours
}

}  // namespace
