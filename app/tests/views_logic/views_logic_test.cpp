// The live views' logic: feed parsing, the connection table's in-place updates, the log ring,
// the subscription headers and update timing, and the feed client against the real core.
#include "core_world.h"

#include "foundation/preferences.h"
#include "service/clash_service.h"
#include "service/connections_model.h"
#include "service/controller_feed.h"
#include "service/log_model.h"
#include "service/node_order.h"
#include "service/subscription_status.h"
#include "service/traffic_history.h"
#include "http/request.h"
#include "translation/clash_translation.h"

#include <QAbstractItemModelTester>
#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

ConnectionRecord conn(const QString &id, qint64 up = 0, qint64 down = 0, const QString &host = "example.test") {
    ConnectionRecord r;
    r.id = id;
    r.host = host;
    r.destinationPort = "443";
    r.rule = "Match";
    r.chains = {"node", "GROUP"};
    r.upload = up;
    r.download = down;
    r.start = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    return r;
}

ConnectionsSnapshot snap(QList<ConnectionRecord> list) { return ConnectionsSnapshot{0, 0, std::move(list)}; }

QStringList ids(const ConnectionsModel &m) {
    QStringList out;
    for (int r = 0; r < m.rowCount(); ++r) out << m.record(r)->id;
    return out;
}

}  // namespace

TEST(LineSplitter, JoinsLinesCutAcrossChunksAndDropsOverlongOnes) {
    LineSplitter s;
    EXPECT_EQ(s.feed("{\"a\":1}\n{\"b\""), QList<QByteArray>{"{\"a\":1}"});
    EXPECT_EQ(s.feed(":2}\r\n\n"), QList<QByteArray>{"{\"b\":2}"});
    EXPECT_EQ(s.pending(), 0);
    // A line past the cap is dropped whole, and the next one reads cleanly.
    const QByteArray huge(LineSplitter::kMaxLine + 10, 'x');
    EXPECT_TRUE(s.feed(huge).isEmpty());
    EXPECT_EQ(s.pending(), 0);
    EXPECT_TRUE(s.feed("tail-of-huge").isEmpty());
    EXPECT_EQ(s.feed("\nnext\n"), QList<QByteArray>{"next"});
}

TEST(FeedParsers, ReadTheDocumentedShapesAndRefuseOthers) {
    const auto log = parseLogLine(R"({"type":"warning","payload":"[TCP] dial failed"})");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->level, LogLevel::Warning);
    EXPECT_EQ(log->text, "[TCP] dial failed");
    for (const char *bad : {R"({"type":"loud","payload":"x"})", R"({"type":"info"})", "not json", "[1]"})
        EXPECT_FALSE(parseLogLine(bad)) << bad;

    const auto t = parseTrafficLine(R"({"up":12,"down":3456})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->up, 12);
    EXPECT_EQ(t->down, 3456);
    for (const char *bad :
         {R"({"up":-1,"down":0})", R"({"up":1.5,"down":0})", R"({"up":"1","down":0})", R"({"down":0})"})
        EXPECT_FALSE(parseTrafficLine(bad)) << bad;

    const auto c = parseConnections(R"({"downloadTotal":10,"uploadTotal":20,"connections":[
        {"id":"a","metadata":{"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1","destinationIP":"",
         "sourcePort":"5000","destinationPort":"443","host":"example.test","process":"curl"},
         "upload":5,"download":7,"start":"2024-01-02T03:04:05.678Z","chains":["node","PICK"],
         "rule":"DomainSuffix","rulePayload":"example.test"},
        {"metadata":{}},
        {"id":"b","metadata":{"destinationPort":80},"chains":["DIRECT"],"rule":"Match"}]})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->uploadTotal, 20);
    EXPECT_EQ(c->downloadTotal, 10);
    ASSERT_EQ(c->connections.size(), 2);  // the entry without an id cannot be shown or closed
    const ConnectionRecord &a = c->connections[0];
    EXPECT_EQ(a.host, "example.test");
    EXPECT_EQ(a.process, "curl");
    EXPECT_EQ(a.chains, (QStringList{"node", "PICK"}));
    EXPECT_EQ(a.rulePayload, "example.test");
    EXPECT_EQ(a.start, QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 678), Qt::UTC));
    EXPECT_EQ(c->connections[1].destinationPort, "80");
    EXPECT_TRUE(parseConnections(R"({"connections":null})"));
    EXPECT_FALSE(parseConnections(R"({"connections":{}})"));
}

TEST(ConnectionsModel, UpdatesInPlaceByIdAndComputesSpeeds) {
    ConnectionsModel m;
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
    m.apply(snap({conn("a"), conn("b"), conn("c"), conn("d")}), 0);
    EXPECT_EQ(ids(m), (QStringList{"a", "b", "c", "d"}));

    QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&m, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&m, &QAbstractItemModel::modelReset);
    // b and c end, d moves 2000 bytes down in half a second, e is new.
    m.apply(snap({conn("a"), conn("d", 0, 2000), conn("e")}), 500);
    EXPECT_EQ(ids(m), (QStringList{"a", "d", "e"}));
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(removed.count(), 1);  // b and c are one run
    EXPECT_EQ(removed[0][1].toInt(), 1);
    EXPECT_EQ(removed[0][2].toInt(), 2);
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 2);
    ASSERT_EQ(changed.count(), 1);  // only d's row moved
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
    EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 1);
    const int d = m.rowOf("d");
    EXPECT_EQ(m.index(d, ConnectionsModel::DownSpeed).data(ConnectionsModel::SortRole).toLongLong(), 4000);
    EXPECT_EQ(m.index(d, ConnectionsModel::Download).data(ConnectionsModel::SortRole).toLongLong(), 2000);
    EXPECT_EQ(m.index(d, ConnectionsModel::Chain).data().toString(), "GROUP → node");
    EXPECT_EQ(m.index(d, ConnectionsModel::Rule).data().toString(), "Match");

    // Nothing moved: no signal at all, and a quiet connection's speed drops to zero.
    changed.clear();
    m.apply(snap({conn("a"), conn("d", 0, 2000), conn("e")}), 1000);
    EXPECT_EQ(changed.count(), 1);  // d's speed fell to 0
    EXPECT_EQ(m.index(m.rowOf("d"), ConnectionsModel::DownSpeed).data(ConnectionsModel::SortRole).toLongLong(), 0);
    changed.clear();
    m.apply(snap({conn("a"), conn("d", 0, 2000), conn("e")}), 1000);
    EXPECT_EQ(changed.count(), 0);
    m.apply(snap({}), 1000);
    EXPECT_EQ(m.rowCount(), 0);
}

TEST(ConnectionsModel, FilterAndSortWorkOnTheLiveRows) {
    ConnectionsModel m;
    ConnectionsFilter f;
    f.setSourceModel(&m);
    QAbstractItemModelTester tester(&f, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ConnectionRecord big = conn("big", 0, 5'000'000, "video.example");
    ConnectionRecord small = conn("small", 0, 10, "api.example");
    ConnectionRecord mid = conn("mid", 0, 900, "cdn.other");
    mid.process = "firefox";
    m.apply(snap({small, big, mid}), 0);
    f.sort(ConnectionsModel::Download, Qt::DescendingOrder);
    const auto order = [&] {
        QStringList out;
        for (int r = 0; r < f.rowCount(); ++r) out << f.index(r, 0).data(ConnectionsModel::IdRole).toString();
        return out;
    };
    EXPECT_EQ(order(), (QStringList{"big", "mid", "small"}));  // by bytes, not by "4.8 MB" text
    f.sort(ConnectionsModel::Host, Qt::AscendingOrder);
    EXPECT_EQ(order(), (QStringList{"small", "mid", "big"}));
    f.setText("EXAMPLE");
    EXPECT_EQ(order(), (QStringList{"small", "big"}));
    f.setText("firefox");
    EXPECT_EQ(order(), QStringList{"mid"});
    // A row arriving while filtered shows when it matches.
    ConnectionRecord late = conn("late", 0, 0, "x.test");
    late.process = "firefox-bin";
    m.apply(snap({small, big, mid, late}), 1000);
    EXPECT_EQ(order(), (QStringList{"mid", "late"}));
}

TEST(LogModel, KeepsAtMostItsCapacityBatchesAndHoldsLinesWhilePaused) {
    LogModel m(100);
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
    for (int i = 0; i < 250; ++i) m.push({LogLevel::Info, QString::number(i), QDateTime::currentDateTime()});
    m.flush();
    EXPECT_EQ(inserted.count(), 1);  // one batch
    ASSERT_EQ(m.rowCount(), 100);
    EXPECT_EQ(m.entry(0).text, "150");
    EXPECT_EQ(m.entry(99).text, "249");
    for (int i = 250; i < 280; ++i) m.push({LogLevel::Error, QString::number(i), QDateTime::currentDateTime()});
    m.flush();
    EXPECT_EQ(m.rowCount(), 100);
    EXPECT_EQ(m.entry(0).text, "180");
    EXPECT_EQ(m.entry(99).text, "279");

    m.setPaused(true);
    m.push({LogLevel::Debug, "while paused", QDateTime::currentDateTime()});
    m.flush();
    EXPECT_EQ(m.entry(99).text, "279");
    EXPECT_EQ(m.waiting(), 1);
    m.setPaused(false);
    EXPECT_EQ(m.entry(99).text, "while paused");

    LogFilter f;
    f.setSourceModel(&m);
    f.setText("PAUSED");
    EXPECT_EQ(f.rowCount(), 1);
    m.clear();
    EXPECT_EQ(m.rowCount(), 0);
    EXPECT_EQ(f.rowCount(), 0);
    // The batch timer moves lines in without a flush call.
    m.push({LogLevel::Info, "timed", QDateTime::currentDateTime()});
    EXPECT_TRUE(pmtest::waitFor([&] { return m.rowCount() == 1; }, 2000));
}

TEST(TrafficHistory, HoldsTheLastMinuteOldestFirst) {
    TrafficHistory h;
    for (int i = 1; i <= 75; ++i) h.add(i, 2 * i);
    const QVector<double> up = h.up(), down = h.down();
    ASSERT_EQ(up.size(), 60);
    EXPECT_EQ(up.first(), 16);
    EXPECT_EQ(up.last(), 75);
    EXPECT_EQ(down.last(), 150);
    EXPECT_EQ(h.peak(), 150);
    TrafficHistory fresh;
    fresh.add(5, 1);
    EXPECT_EQ(fresh.up().last(), 5);
    EXPECT_EQ(fresh.up().first(), 0);  // not yet measured
}

TEST(SubscriptionHeaders, UserinfoAndIntervalAreReadLeniently) {
    struct Case {
        const char *value;
        std::optional<SubscriptionUsage> want;
    };
    const QDateTime exp = QDateTime::fromSecsSinceEpoch(1893456000, Qt::UTC);
    const Case cases[] = {
        {"upload=1024; download=2048; total=10737418240; expire=1893456000",
         SubscriptionUsage{1024, 2048, 10737418240, exp}},
        {"total=100;download=30;upload=20;expire=", SubscriptionUsage{20, 30, 100, std::nullopt}},
        {" Upload = 1 ; DOWNLOAD=2; total=3; expire=0", SubscriptionUsage{1, 2, 3, std::nullopt}},
        {"upload=1.5E3; download=x; total=9", SubscriptionUsage{1500, 0, 9, std::nullopt}},
        {"", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(parseSubscriptionUserinfo(c.value), c.want) << c.value;
    const auto u = parseSubscriptionUserinfo("upload=20; download=30; total=100");
    EXPECT_EQ(u->used(), 50);
    EXPECT_EQ(u->left(), 50);
    EXPECT_EQ(parseSubscriptionUserinfo("upload=80; download=30; total=100")->left(), 0);

    EXPECT_EQ(parseProfileUpdateInterval("12"), 12.0);
    EXPECT_EQ(parseProfileUpdateInterval(" 0.5 "), 0.5);
    for (const char *bad : {"0", "-3", "soon", "", "100000"}) EXPECT_FALSE(parseProfileUpdateInterval(bad)) << bad;

    SubscriptionStatus s;
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
    s.lastError = "old";
    s.takeHeaders({{"Subscription-Userinfo", "upload=1; download=2; total=3; expire=1893456000"},
                   {"PROFILE-UPDATE-INTERVAL", "6"}},
                  now);
    EXPECT_EQ(s.usage, (SubscriptionUsage{1, 2, 3, exp}));
    EXPECT_EQ(s.intervalHours, 6);
    EXPECT_TRUE(s.lastError.isEmpty());
    // Stored and read back whole.
    const SubscriptionStatus back = SubscriptionStatus::fromJson(s.toJson());
    EXPECT_EQ(back.usage, s.usage);
    EXPECT_EQ(back.intervalHours, 6);
    EXPECT_EQ(back.lastUpdate, now);
    // A download without the headers: no usage, the default interval.
    s.takeHeaders({}, now);
    EXPECT_FALSE(s.usage);
    EXPECT_EQ(s.intervalHours, SubscriptionStatus::kDefaultIntervalHours);
}

TEST(SubscriptionTiming, DueAtTheIntervalAndRetriedAfterAFailure) {
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
    SubscriptionStatus s;
    EXPECT_LE(s.nextUpdate(), t0);  // never updated: at once
    s.lastUpdate = t0;
    EXPECT_EQ(s.nextUpdate(), t0.addSecs(24 * 3600));
    s.intervalHours = 6;
    EXPECT_EQ(s.nextUpdate(), t0.addSecs(6 * 3600));
    // Failed when due: tried again 30 minutes later, not every minute.
    s.lastFailure = t0.addSecs(6 * 3600);
    EXPECT_EQ(s.nextUpdate(), t0.addSecs(6 * 3600 + 1800));
    // A short interval retries at the interval.
    s.intervalHours = 0.25;
    s.lastFailure = t0.addSecs(900);
    EXPECT_EQ(s.nextUpdate(), t0.addSecs(1800));
    // A later success ends the retrying.
    s.intervalHours = 6;
    s.lastUpdate = t0.addSecs(7 * 3600);
    EXPECT_EQ(s.nextUpdate(), t0.addSecs(13 * 3600));
}

// The feed client and the subscription updater against this tree's core, with traffic through
// the core's mixed port to a loopback origin.
class FeedOnCore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clashtest::prepareServiceEnv();
        // The latency test's target, read when the service is made.
        probe = new clashtest::HttpServer;
        probe->route("/generate_204", {204, {}});
        Preferences::instance().setString("customTestUrl", probe->url("/generate_204"));
        service = new ClashService();
        ASSERT_TRUE(service->coreLoaded()) << clashtest::coreLoadFailure().toStdString();
        QCoro::waitFor(service->init());
        ASSERT_TRUE(pmtest::waitFor([] { return service->coreConfig().has_value(); }, 20000));
    }
    static void TearDownTestSuite() {
        if (!service) return;
        QCoro::waitFor(service->closeClashDaemon());
        delete service;
        service = nullptr;
        delete probe;
    }
    static int mixedPort() { return int(service->coreConfig()->mixedPort.value_or(0)); }
    static ClashService *service;
    static clashtest::HttpServer *probe;
};
ClashService *FeedOnCore::service = nullptr;
clashtest::HttpServer *FeedOnCore::probe = nullptr;

TEST_F(FeedOnCore, ConnectionsArriveLiveAndCloseByIdOrAll) {
    ASSERT_GT(mixedPort(), 0);
    clashtest::HttpServer origin;
    origin.route("/slow", {200, QByteArray(64 * 1024, 'z'), {}, false, 0, 0, 4096});  // holds the rest back
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(mixedPort())));
    QList<QNetworkReply *> replies;
    for (int i = 0; i < 3; ++i) replies << nam.get(QNetworkRequest(QUrl(origin.url("/slow"))));

    ControllerFeed *feed = service->controllerFeed();
    feed->setConnectionsInterval(200);
    ConnectionsModel model;
    QObject::connect(feed, &ControllerFeed::connections, &model,
                     [&](const ConnectionsSnapshot &s) { model.apply(s, 200); });
    feed->acquireConnections();
    EXPECT_TRUE(feed->connectionsRunning());
    int snapshots = 0;
    QObject::connect(feed, &ControllerFeed::connections, &model, [&] { ++snapshots; });
    ASSERT_TRUE(pmtest::waitFor([&] { return model.rowCount() >= 3; }, 10000))
        << QCoro::waitFor(Request::send("GET", "/connections")).body.left(600).toStdString() << model.rowCount()
        << " rows after " << snapshots << " snapshots, " << origin.hits("/slow") << " hits";
    const ConnectionRecord *r = model.record(0);
    EXPECT_EQ(r->destinationPort, QString::number(origin.port()));
    EXPECT_EQ(r->chains, QStringList{"DIRECT"});
    EXPECT_FALSE(r->rule.isEmpty());
    EXPECT_EQ(r->inbound, "Mixed");
    EXPECT_TRUE(r->start.isValid());
    EXPECT_TRUE(pmtest::waitFor([&] { return model.record(0) && model.record(0)->download >= 4096; }, 5000));

    const QString first = model.record(0)->id;
    EXPECT_TRUE(QCoro::waitFor(feed->closeConnection(first)));
    EXPECT_TRUE(pmtest::waitFor([&] { return model.rowOf(first) < 0; }, 5000));
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_TRUE(QCoro::waitFor(feed->closeAllConnections()));
    EXPECT_TRUE(pmtest::waitFor([&] { return model.rowCount() == 0; }, 5000));
    EXPECT_TRUE(pmtest::waitFor(
        [&] { return std::all_of(replies.begin(), replies.end(), [](QNetworkReply *x) { return x->isFinished(); }); },
        5000));
    feed->releaseConnections();
    EXPECT_FALSE(feed->connectionsRunning());
    origin.resume();
    qDeleteAll(replies);
}

TEST_F(FeedOnCore, LogsStreamAtTheChosenLevelAndTrafficCountsTheBytes) {
    ControllerFeed *feed = service->controllerFeed();
    QList<LogEntry> lines;
    QList<TrafficSample> samples;
    QObject::connect(feed, &ControllerFeed::logLine, feed, [&](const LogEntry &e) { lines << e; });
    QObject::connect(feed, &ControllerFeed::traffic, feed, [&](const TrafficSample &s) { samples << s; });
    feed->setLogLevel(LogLevel::Debug);
    feed->acquireLogs();
    feed->acquireTraffic();
    ASSERT_TRUE(pmtest::waitFor([&] { return !samples.isEmpty(); }, 5000));  // the stream is up

    clashtest::HttpServer origin;
    origin.route("/blob", {200, QByteArray(300 * 1024, 'y')});
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(mixedPort())));
    std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(QUrl(origin.url("/blob")))));
    ASSERT_TRUE(pmtest::waitFor([&] { return reply->isFinished(); }, 10000));
    EXPECT_EQ(reply->readAll().size(), 300 * 1024);
    reply.reset();
    // The core logs each connection it routes, at info.
    const QString target = "--> 127.0.0.1:" + QString::number(origin.port());
    const auto sawRouted = [&] {
        return std::any_of(lines.begin(), lines.end(), [&](const LogEntry &e) {
            return e.level == LogLevel::Info && e.text.contains(target) && e.text.contains("DIRECT");
        });
    };
    EXPECT_TRUE(pmtest::waitFor(sawRouted, 10000)) << [&] {
        QStringList t;
        for (const LogEntry &e : lines) t << logLevelName(e.level) + " " + e.text;
        return t.join('\n').toStdString();
    }();
    // The per-second counts add up to at least the body that went through.
    EXPECT_TRUE(pmtest::waitFor(
        [&] {
            qint64 down = 0;
            for (const TrafficSample &s : samples) down += s.down;
            return down >= 300 * 1024;
        },
        5000));

    // At error level the info lines stop.
    feed->setLogLevel(LogLevel::Error);
    QCoreApplication::processEvents();
    pmtest::waitFor([] { return false; }, 500);
    lines.clear();
    nam.clearConnectionCache();  // a fresh connection, which the core would log
    std::unique_ptr<QNetworkReply> again(nam.get(QNetworkRequest(QUrl(origin.url("/blob")))));
    ASSERT_TRUE(pmtest::waitFor([&] { return again->isFinished(); }, 10000));
    again.reset();
    pmtest::waitFor([] { return false; }, 1000);
    EXPECT_FALSE(sawRouted());
    feed->releaseLogs();
    feed->releaseTraffic();
    EXPECT_FALSE(feed->logsRunning());
    EXPECT_FALSE(feed->trafficRunning());
}

TEST_F(FeedOnCore, SubscriptionUpdateReadsTheHeadersAndAFailureKeepsTheProfile) {
    clashtest::HttpServer panel;
    const QByteArray profile = "mixed-port: " + QByteArray::number(mixedPort()) + "\nrules:\n  - MATCH,DIRECT\n";
    panel.route("/sub", {200, profile,
                         "subscription-userinfo: upload=100; download=900; total=5000; expire=1893456000\r\n"
                         "profile-update-interval: 12\r\n"});
    Preferences::instance().setString("profile_Feeds", panel.url("/sub"));
    ASSERT_TRUE(QCoro::waitFor(service->addProfile("Feeds", panel.url("/sub"))));
    ASSERT_TRUE(pmtest::waitFor([] { return service->currentProfile() == "Feeds.yaml"; }, 10000))
        << service->currentProfile().toStdString();
    SubscriptionUpdater *u = service->subscriptionUpdater();
    EXPECT_EQ(u->profileName(), "Feeds");
    const SubscriptionStatus s = u->status();
    ASSERT_TRUE(s.usage);
    EXPECT_EQ(s.usage->used(), 1000);
    EXPECT_EQ(s.usage->left(), 4000);
    EXPECT_EQ(s.intervalHours, 12);

    // Due after 12 h, not before: the check leaves it alone, then updates.
    const int before = panel.hits("/sub");
    SubscriptionUpdater::setClockForTesting(s.lastUpdate.addSecs(11 * 3600));
    u->checkDue();
    EXPECT_FALSE(u->busy());
    SubscriptionUpdater::setClockForTesting(s.lastUpdate.addSecs(12 * 3600 + 1));
    panel.route("/sub", {200, profile, "subscription-userinfo: upload=200; download=900; total=5000\r\n"});
    QSignalSpy state(u, &SubscriptionUpdater::stateChanged);
    u->checkDue();
    EXPECT_TRUE(u->busy());
    ASSERT_TRUE(pmtest::waitFor([&] { return !u->busy(); }, 10000));
    EXPECT_EQ(panel.hits("/sub"), before + 1);
    EXPECT_EQ(u->status().usage->upload, 200);
    EXPECT_EQ(u->status().intervalHours, SubscriptionStatus::kDefaultIntervalHours);
    EXPECT_FALSE(u->status().usage->expire);

    // The panel fails: the profile stays in use, the reason is kept.
    panel.route("/sub", {502, "bad gateway"});
    const QDateTime failedAt = u->status().lastUpdate.addSecs(25 * 3600);
    SubscriptionUpdater::setClockForTesting(failedAt);
    EXPECT_FALSE(QCoro::waitFor(u->updateNow()));
    EXPECT_EQ(service->currentProfile(), "Feeds.yaml");
    EXPECT_TRUE(service->proxiesData().contains("proxies"));
    const SubscriptionStatus failed = u->status();
    // In the user's words, without the address (a token rides in it).
    EXPECT_EQ(failed.lastError, trParams("The server answered with HTTP @status", {{"status", "502"}}));
    EXPECT_EQ(failed.lastFailure, failedAt);
    EXPECT_EQ(failed.usage->upload, 200);  // the last good figures stay
    // Failed past its time: tried again half an hour later.
    EXPECT_EQ(failed.nextUpdate(), failedAt.addSecs(SubscriptionStatus::kRetryAfterFailureSecs));
    SubscriptionUpdater::setClockForTesting(std::nullopt);
}

TEST(NodeOrder, SearchOrderAndHidingFailedNodes) {
    const QStringList members{"HK 02", "us west", "HK 01", "jp", "sg", "kr"};
    const QMap<QString, int> delays{
        {"HK 02", 300}, {"us west", kDelayTimeout}, {"HK 01", 80}, {"jp", kDelayError}, {"sg", 120}};  // kr untested
    struct Case {
        const char *query;
        NodeSort sort;
        bool hide;
        QStringList want;
    };
    const Case cases[] = {
        {"", NodeSort::Profile, false, members},
        {"hk", NodeSort::Profile, false, {"HK 02", "HK 01"}},
        {"", NodeSort::Name, false, {"HK 01", "HK 02", "jp", "kr", "sg", "us west"}},
        {"", NodeSort::Latency, false, {"HK 01", "sg", "HK 02", "kr", "us west", "jp"}},
        {"", NodeSort::Latency, true, {"HK 01", "sg", "HK 02", "kr"}},
        {" S ", NodeSort::Profile, true, {"sg"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(arrangeNodes(members, delays, c.query, c.sort, c.hide), c.want) << c.query << int(c.sort) << c.hide;
    for (NodeSort s : {NodeSort::Profile, NodeSort::Latency, NodeSort::Name})
        EXPECT_EQ(nodeSortFrom(nodeSortName(s)), s);
    EXPECT_EQ(nodeSortFrom("bogus"), NodeSort::Profile);

    EXPECT_EQ(delayFromReply(200, R"({"delay":42})"), 42);
    EXPECT_EQ(delayFromReply(200, R"({"delay":0})"), kDelayError);
    EXPECT_EQ(delayFromReply(504, R"({"message":"Timeout"})"), kDelayTimeout);
    EXPECT_EQ(delayFromReply(503, R"({"message":"An error occurred in the delay test"})"), kDelayError);
    EXPECT_EQ(delayFromReply(0, {}), kDelayError);
}

TEST_F(FeedOnCore, DelayTestTellsTimeoutsFromErrorsAndReportsEachNode) {
    // A node that takes the connection and never answers, one whose port is closed, and DIRECT.
    QTcpServer hole;
    ASSERT_TRUE(hole.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> held;
    QObject::connect(&hole, &QTcpServer::newConnection, &hole, [&] {
        while (QTcpSocket *s = hole.nextPendingConnection()) held << s;
    });
    const QString path = service->workDirectory() + "/Delays.yaml";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("mixed-port: %1\nproxies:\n"
                           "  - {name: hole, type: http, server: 127.0.0.1, port: %2}\n"
                           "  - {name: dead, type: socks5, server: 127.0.0.1, port: %3}\n"
                           "proxy-groups:\n  - {name: PICK, type: select, proxies: [DIRECT, hole, dead]}\n"
                           "rules:\n  - MATCH,PICK\n")
                .arg(mixedPort())
                .arg(hole.serverPort())
                .arg(clashtest::freePort())
                .toUtf8());
    f.close();
    ASSERT_TRUE(QCoro::waitFor(service->changeYaml(path)));
    ASSERT_EQ(service->testUrl(), probe->url("/generate_204"));

    DelayTester tester(service);
    QStringList order;
    QList<int> progress;
    QObject::connect(&tester, &DelayTester::result, &tester, [&](const QString &name, int) { order << name; });
    QObject::connect(&tester, &DelayTester::progress, &tester, [&](int done, int) { progress << done; });
    QCoro::waitFor(tester.run({"hole", "dead", "DIRECT"}, 1500));
    EXPECT_EQ(service->delayMap().value("hole"), kDelayTimeout);
    EXPECT_EQ(service->delayMap().value("dead"), kDelayError);
    EXPECT_GT(service->delayMap().value("DIRECT"), 0);
    // Each result on its own, the slow one last.
    EXPECT_EQ(order.size(), 3);
    EXPECT_EQ(order.last(), "hole");
    EXPECT_EQ(progress, (QList<int>{0, 1, 2, 3}));
    EXPECT_FALSE(tester.running());
    qDeleteAll(held);
}
