// Profile downloads from a hostile stand-in panel (oversize, drip) and latency tests over a large
// profile, through the real service and the core built in this tree.
#include "core_world.h"
#include "demo_panel.h"
#include "foundation/announcer.h"
#include "foundation/app_settings.h"
#include "foundation/detach.h"
#include "foundation/preferences.h"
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

using clashtest::readAll, clashtest::stagingFiles, clashtest::writeFile;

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
        EXPECT_TRUE(toasts.sawText(tr_("The profile is larger than 64 MiB and was not downloaded")));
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
        EXPECT_TRUE(toasts.sawText(tr_("The profile download took too long and was stopped")));
    }
    EXPECT_EQ(stagingFiles(work), QStringList());
    EXPECT_EQ(readAll(work + "/Sub.yaml"), working);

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

// A profile of `n` HTTP proxies p0.. at 127.0.0.1:port, all in one select group; their names in `names`.
QByteArray manyProxies(int n, int port, QStringList &names) {
    QByteArray profile = "mixed-port: 0\nproxies:\n";
    for (int i = 0; i < n; ++i) {
        names << QStringLiteral("p%1").arg(i);
        profile +=
            QStringLiteral("  - {name: p%1, type: http, server: 127.0.0.1, port: %2}\n").arg(i).arg(port).toUtf8();
    }
    return profile + "proxy-groups:\n  - {name: PICK, type: select, proxies: [" + names.join(", ").toUtf8() +
           "]}\nrules:\n  - MATCH,PICK\n";
}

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
    QStringList names;
    const QByteArray profile = manyProxies(n, proxies.serverPort(), names);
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
    QStringList names;
    const QByteArray profile = manyProxies(n, ntohs(a.sin_port), names);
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
