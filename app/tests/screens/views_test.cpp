// The live views through their widgets over the real core: connections, logs, the traffic graph
// and subscription line on home, and the controller access, with traffic through the core's mixed
// port to a loopback origin.
#include "screens_world.h"

#include "screen/page/connections.h"
#include "screen/page/controller_access.h"
#include "screen/page/logs.h"
#include "screen/page/proxy.h"
#include "screen/widgets/node_list.h"
#include "screen/widgets/node_tools.h"
#include "service/node_order.h"
#include <QCheckBox>
#include <QRegularExpression>
#include "screen/page/setting.h"
#include "screen/page/user_center.h"
#include "screen/screen_frame.h"
#include "screen/widgets/home_views.h"
#include "screen/widgets/settings_list.h"
#include "screen/widgets/traffic_graph.h"
#include "service/clash_service.h"
#include "service/connections_model.h"
#include "service/controller_feed.h"
#include "service/log_model.h"
#include "service/subscription_status.h"
#include "service/traffic_history.h"
#include "service/tray_menu.h"
#include "service/v2board_service.h"
#include "foundation/preferences.h"
#include "translation/clash_translation.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTimer>
#include <QTest>
#include <gtest/gtest.h>

using namespace screenstest;

namespace {

void setLocale(const char *lan) { Localization::instance().setLocale(QLocale(lan)); }

// A client whose requests go through the core's mixed port.
struct ProxiedClient {
    ProxiedClient() {
        const auto &config = world().clash->coreConfig();
        EXPECT_TRUE(config && config->mixedPort.value_or(0) > 0);
        nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(config->mixedPort.value_or(0))));
    }
    QNetworkReply *get(const QString &url) {
        QNetworkReply *r = nam.get(QNetworkRequest(QUrl(url)));
        replies << r;
        return r;
    }
    ~ProxiedClient() { qDeleteAll(replies); }
    QNetworkAccessManager nam;
    QList<QNetworkReply *> replies;
};

template <class Page>
Page *pushNamed(const QString &name) {
    Navigator::instance().pushNamed(name);
    QApplication::processEvents();
    auto *frame = qobject_cast<ScreenFrame *>(Navigator::instance().top());
    EXPECT_NE(frame, nullptr) << name.toStdString();
    return frame ? qobject_cast<Page *>(frame->screen()) : nullptr;
}

void back() {
    Navigator::instance().pop();
    QApplication::processEvents();
}

QStringList tableColumn(QTableView *t, int column) {
    QStringList out;
    for (int r = 0; r < t->model()->rowCount(); ++r) out << t->model()->index(r, column).data().toString();
    return out;
}

}  // namespace

TEST(Views, EveryViewIsRegisteredAndReachedFromUserCentreTrayAndSettings) {
    ASSERT_TRUE(signIn());  // the panel's profile: PICK selects DIRECT
    for (const char *name : {"Connections", "Logs", "ControllerAccess"})
        EXPECT_TRUE(Navigator::instance().hasScreen(name)) << name;
    const int missing = Navigator::missingScreenCount();
    UserCenter centre;
    centre.show();
    for (const char *tile : {"Connections", "Logs"}) {
        SettingsTile *t = centre.tile(tile);
        ASSERT_NE(t, nullptr) << tile;
        click(t);
        QApplication::processEvents();
        EXPECT_EQ(Navigator::instance().topName(), tile);
        back();
    }
    // The tray has the connections line and, for a downloaded profile, the update line.
    run(world().clash->updateTray());
    QStringList keys;
    for (const TrayMenuItem &i : AppTray::instance().menu()) keys << i.key;
    ASSERT_TRUE(keys.contains("connections"));
    AppTray::instance().click("connections");
    QApplication::processEvents();
    EXPECT_EQ(Navigator::instance().topName(), "Connections");
    back();
    Setting setting;
    setting.show();
    auto *tile = setting.findChild<SettingsTile *>("settingControllerTile");
    ASSERT_NE(tile, nullptr);
    click(tile);
    QApplication::processEvents();
    EXPECT_EQ(Navigator::instance().topName(), "ControllerAccess");
    back();
    EXPECT_EQ(Navigator::missingScreenCount(), missing);
}

TEST(Views, ConnectionsScreenShowsLiveConnectionsSortsFiltersAndCloses) {
    ASSERT_TRUE(signIn());  // each case may run in a process of its own
    setLocale("en_US");
    clashtest::HttpServer origin, other;
    origin.route("/hold", {200, QByteArray(256 * 1024, 'a'), {}, false, 0, 0, 8192});
    other.route("/hold", {200, QByteArray(256 * 1024, 'b'), {}, false, 0, 0, 100});
    ProxiedClient client;
    for (int i = 0; i < 3; ++i) client.get(origin.url("/hold"));
    client.get(other.url("/hold"));

    auto *page = pushNamed<ConnectionsPage>("Connections");
    ASSERT_NE(page, nullptr);
    world().clash->controllerFeed()->setConnectionsInterval(200);
    QTableView *table = page->table();
    ASSERT_TRUE(pmtest::waitFor([&] { return table->model()->rowCount() == 4; }, 10000)) << table->model()->rowCount();
    EXPECT_EQ(table->model()->headerData(ConnectionsModel::Chain, Qt::Horizontal).toString(), "Chain");
    // The whole chain, the rule, the inbound and the byte counts of the live rows.
    EXPECT_TRUE(tableColumn(table, ConnectionsModel::Chain).contains("PICK → DIRECT"))
        << tableColumn(table, ConnectionsModel::Chain).join(',').toStdString();
    EXPECT_TRUE(tableColumn(table, ConnectionsModel::Inbound).first().startsWith("Mixed"));
    EXPECT_FALSE(tableColumn(table, ConnectionsModel::Rule).first().isEmpty());

    // Sorted by download either way: by the byte counts, the other origin's 100-byte body apart.
    const auto downloads = [&] {
        QList<qint64> out;
        for (int r = 0; r < table->model()->rowCount(); ++r)
            out << table->model()->index(r, ConnectionsModel::Download).data(ConnectionsModel::SortRole).toLongLong();
        return out;
    };
    ASSERT_TRUE(pmtest::waitFor(
        [&] {
            const QList<qint64> d = downloads();
            return std::count_if(d.begin(), d.end(), [](qint64 v) { return v >= 8192; }) == 3;
        },
        5000))
        << tableColumn(table, ConnectionsModel::Download).join(',').toStdString();
    table->horizontalHeader()->setSortIndicator(ConnectionsModel::Download, Qt::DescendingOrder);
    QApplication::processEvents();
    EXPECT_LT(downloads().last(), 1000);
    EXPECT_GE(downloads().first(), 8192);
    table->horizontalHeader()->setSortIndicator(ConnectionsModel::Download, Qt::AscendingOrder);
    QApplication::processEvents();
    EXPECT_LT(downloads().first(), 1000);
    EXPECT_EQ(table->model()->index(0, ConnectionsModel::Destination).data().toString(),
              "127.0.0.1:" + QString::number(other.port()));

    // The filter finds the other origin's connection by its port.
    QTest::keyClicks(page->filterEdit(), ":" + QString::number(other.port()));
    EXPECT_EQ(table->model()->rowCount(), 1);
    EXPECT_TRUE(page->totals()->text().startsWith("1 of 4")) << page->totals()->text().toStdString();
    // Closing the selected one ends it at the core and in the list.
    EXPECT_FALSE(page->closeButton()->isEnabled());
    table->selectRow(0);
    EXPECT_TRUE(page->closeButton()->isEnabled());
    click(page->closeButton());
    EXPECT_TRUE(pmtest::waitFor([&] { return client.replies.last()->isFinished(); }, 5000));
    EXPECT_TRUE(pmtest::waitFor([&] { return page->model()->rowCount() == 3; }, 5000));
    page->filterEdit()->clear();
    EXPECT_EQ(table->model()->rowCount(), 3);

    setLocale("zh_CN");
    EXPECT_EQ(table->model()->headerData(ConnectionsModel::Chain, Qt::Horizontal).toString(), "代理链");
    EXPECT_EQ(page->closeAllButton()->text(), "全部关闭");
    click(page->closeAllButton());
    EXPECT_TRUE(pmtest::waitFor([&] { return page->model()->rowCount() == 0; }, 5000));
    EXPECT_TRUE(pmtest::waitFor(
        [&] {
            return std::all_of(client.replies.begin(), client.replies.end(),
                               [](QNetworkReply *r) { return r->isFinished(); });
        },
        5000));
    // Left, the screen stops reading the list.
    back();
    EXPECT_FALSE(world().clash->controllerFeed()->connectionsRunning());
    world().clash->controllerFeed()->setConnectionsInterval(1000);
    origin.resume();
    other.resume();
    setLocale("en_US");
}

TEST(Views, LogsScreenStreamsAtTheChosenLevelPausesSearchesCopiesAndClears) {
    ASSERT_TRUE(signIn());  // each case may run in a process of its own
    setLocale("en_US");
    auto *page = pushNamed<LogsPage>("Logs");
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(world().clash->controllerFeed()->logsRunning());
    QComboBox *level = page->levelBox();
    EXPECT_EQ(level->count(), 4);
    EXPECT_EQ(level->itemText(0), "Error");
    level->setCurrentIndex(level->findData(int(LogLevel::Info)));
    EXPECT_EQ(world().clash->controllerFeed()->logLevel(), LogLevel::Info);
    pmtest::waitFor([] { return false; }, 300);  // the stream reconnects at the new level

    clashtest::HttpServer origin;
    origin.route("/x", {200, "ok"});
    ProxiedClient client;
    const QString target = "127.0.0.1:" + QString::number(origin.port());
    const auto shown = [&] {
        int n = 0;
        for (int r = 0; r < page->list()->model()->rowCount(); ++r)
            n += page->list()->model()->index(r, 0).data().toString().contains(target);
        return n;
    };
    client.get(origin.url("/x"));
    ASSERT_TRUE(pmtest::waitFor([&] { return shown() >= 1; }, 10000));

    // Paused, a new line waits; resumed, it shows.
    click(page->pauseButton());
    EXPECT_EQ(page->pauseButton()->text(), "Resume");
    const int before = shown();
    client.nam.clearConnectionCache();
    client.get(origin.url("/x"));
    ASSERT_TRUE(pmtest::waitFor([&] { return page->model()->waiting() > 0; }, 10000));
    pmtest::waitFor([] { return false; }, 300);
    EXPECT_EQ(shown(), before);
    click(page->pauseButton());
    EXPECT_TRUE(pmtest::waitFor([&] { return shown() == before + 1; }, 3000));

    // Search keeps the matching lines; copy takes what is shown.
    QTest::keyClicks(page->searchEdit(), target);
    EXPECT_EQ(page->list()->model()->rowCount(), shown());
    click(page->copyButton());
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_EQ(copied.split('\n').size(), shown());
    EXPECT_TRUE(copied.contains("[info]") && copied.contains(target)) << copied.toStdString();

    setLocale("zh_CN");
    EXPECT_EQ(page->clearButton()->text(), "清空");
    EXPECT_EQ(level->itemText(0), "错误");
    click(page->clearButton());
    EXPECT_EQ(page->list()->model()->rowCount(), 0);
    // At error level connection lines no longer come.
    level->setCurrentIndex(level->findData(int(LogLevel::Error)));
    pmtest::waitFor([] { return false; }, 300);
    page->searchEdit()->clear();
    client.nam.clearConnectionCache();
    client.get(origin.url("/x"));
    pmtest::waitFor([&] { return client.replies.last()->isFinished(); }, 5000);
    pmtest::waitFor([] { return false; }, 800);
    EXPECT_EQ(shown(), 0);
    back();
    EXPECT_FALSE(world().clash->controllerFeed()->logsRunning());
    setLocale("en_US");
}

TEST(Views, HomeGraphFollowsTheTrafficAndTheSubscriptionAgreesWithThePanel) {
    ASSERT_TRUE(signIn());
    setLocale("en_US");
    ClashService *clash = world().clash;
    HomeViews views;
    views.resize(600, 260);
    views.show();
    // The panel's profile came with its usage header; home shows what it says, which is what the
    // panel's account says.
    ASSERT_TRUE(pmtest::waitFor([&] { return clash->subscriptionUpdater()->status().usage.has_value(); }, 10000));
    const SubscriptionUsage header = *clash->subscriptionUpdater()->status().usage;
    const SubScribeEntity &account = *world().v2->subScribe();
    EXPECT_EQ(header.upload, account.u.value());
    EXPECT_EQ(header.download, account.d.value());
    EXPECT_EQ(header.total, account.transferEnable.value());
    EXPECT_EQ(header.expire.value_or(QDateTime()).toSecsSinceEpoch(),
              account.expiredAt.value() ? account.expiredAt.value() : 0);
    EXPECT_EQ(views.usageLabel()->text(), HomeViews::usageText(header));
    EXPECT_TRUE(views.usageLabel()->text().contains(ConnectionsModel::formatBytes(header.left())));

    // Traffic through the core rises in the graph's last seconds.
    clashtest::HttpServer origin;
    origin.route("/big", {200, {}, {}, false, 8 * 1024 * 1024});
    ProxiedClient client;
    QNetworkReply *r = client.get(origin.url("/big"));
    ASSERT_TRUE(pmtest::waitFor([&] { return clash->trafficHistory()->down().last() > 0; }, 10000));
    EXPECT_GT(TrafficGraph::scaleTop(clash->trafficHistory()->peak()), 0);
    r->abort();

    // Update: progress while it runs, then the new time; the tray says so too.
    QSignalSpy states(clash->subscriptionUpdater(), &SubscriptionUpdater::stateChanged);
    bool sawBusy = false;
    QObject::connect(clash->subscriptionUpdater(), &SubscriptionUpdater::stateChanged, &views, [&] {
        if (clash->subscriptionUpdater()->busy()) sawBusy = sawBusy || views.progress()->isVisible();
    });
    ASSERT_TRUE(views.updateButton()->isEnabled());
    click(views.updateButton());
    ASSERT_TRUE(pmtest::waitFor([&] { return !clash->subscriptionUpdater()->busy() && states.count() >= 2; }, 20000));
    EXPECT_TRUE(sawBusy);
    EXPECT_FALSE(views.progress()->isVisible());
    EXPECT_TRUE(views.statusLabel()->text().startsWith("Updated")) << views.statusLabel()->text().toStdString();

    // A failed update keeps the profile and says why, on home.
    const QString name = clash->subscriptionUpdater()->profileName();
    const QString url = Preferences::instance().getString("profile_" + name);
    const QString profile = clash->currentProfile();
    Preferences::instance().setString("profile_" + name,
                                      "http://127.0.0.1:" + QString::number(clashtest::freePort()) + "/gone");
    click(views.updateButton());
    ASSERT_TRUE(pmtest::waitFor(
        [&] { return !clash->subscriptionUpdater()->busy() && views.updateButton()->isEnabled(); }, 20000));
    EXPECT_TRUE(views.statusLabel()->text().startsWith("Last update failed"))
        << views.statusLabel()->text().toStdString();
    EXPECT_EQ(clash->currentProfile(), profile);
    EXPECT_TRUE(clash->proxiesData().value("proxies").toObject().contains("PICK"));
    setLocale("zh_CN");
    EXPECT_TRUE(views.statusLabel()->text().startsWith("上次更新失败")) << views.statusLabel()->text().toStdString();
    EXPECT_EQ(views.updateButton()->text(), "更新订阅");
    Preferences::instance().setString("profile_" + name, url);
    setLocale("en_US");
}

TEST(Views, ControllerAccessHidesTheSecretUntilAskedAndItOpensTheController) {
    ASSERT_TRUE(signIn());  // each case may run in a process of its own
    setLocale("en_US");
    auto *page = pushNamed<ControllerAccessPage>("ControllerAccess");
    ASSERT_NE(page, nullptr);
    const QString secret = world().clash->controllerSecret();
    ASSERT_FALSE(secret.isEmpty());
    EXPECT_EQ(page->addressField()->text(), world().clash->controllerAddress());
    EXPECT_FALSE(page->secretField()->text().contains(secret));
    EXPECT_EQ(page->revealButton()->text(), "Show");
    click(page->revealButton());
    EXPECT_EQ(page->secretField()->text(), secret);
    EXPECT_EQ(page->revealButton()->text(), "Hide");
    click(page->revealButton());
    EXPECT_FALSE(page->secretField()->text().contains(secret));
    click(page->copySecretButton());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), secret);

    // What a dashboard would do with the two copied values.
    click(page->copyAddressButton());
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest req(QUrl("http://" + QGuiApplication::clipboard()->text() + "/version"));
    req.setRawHeader("Authorization", "Bearer " + secret.toUtf8());
    std::unique_ptr<QNetworkReply> reply(nam.get(req));
    ASSERT_TRUE(pmtest::waitFor([&] { return reply->isFinished(); }, 5000));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    setLocale("zh_CN");
    EXPECT_EQ(page->revealButton()->text(), "显示");
    back();
    setLocale("en_US");
}

TEST(Views, ProxyScreenSearchesSortsHidesFailedAndCountsTheTest) {
    ASSERT_TRUE(signIn());
    setLocale("en_US");
    ClashService *clash = world().clash;
    Preferences::instance().setString("proxy_sort", "profile");
    Preferences::instance().setBool("proxy_hide_failed", false);
    auto *proxy = new Proxy;
    Navigator::instance().push(proxy);
    QApplication::processEvents();
    auto *tools = proxy->findChild<NodeTools *>("nodeTools");
    ASSERT_NE(tools, nullptr);
    NodeListView *pick = proxy->pageFor("PICK");
    ASSERT_NE(pick, nullptr);
    EXPECT_EQ(pick->nodes()->members(), (QStringList{"DIRECT", "deadA", "deadB"}));
    QTest::keyClicks(tools->search(), "DEAD");
    EXPECT_EQ(pick->nodes()->members(), (QStringList{"deadA", "deadB"}));
    tools->search()->clear();

    // The test reports each node as it ends, with its progress; failed ones can be hidden.
    QStringList progress;
    // The label is read while the test runs, as a user would watch it.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, tools, [&] {
        const QString t = tools->progress()->text();
        if (!t.isEmpty() && (progress.isEmpty() || progress.last() != t)) progress << t;
    });
    watch.start(1);
    run(proxy->testDelay(), 30000);
    watch.stop();
    // While it runs the label counts up ("Testing k / n"); how many steps a watcher sees depends
    // on how the answers bunch, so only the form and the order are checked here (the logic test
    // checks one step per result).
    ASSERT_FALSE(progress.isEmpty());
    int lastDone = -1;
    for (const QString &t : progress) {
        const QRegularExpressionMatch m = QRegularExpression("^Testing (\\d+) / (\\d+)$").match(t);
        ASSERT_TRUE(m.hasMatch()) << t.toStdString();
        EXPECT_LT(m.captured(1).toInt(), m.captured(2).toInt());
        EXPECT_GE(m.captured(1).toInt(), lastDone);
        lastDone = m.captured(1).toInt();
    }
    EXPECT_TRUE(tools->progress()->text().isEmpty());
    EXPECT_GT(clash->delayMap().value("DIRECT"), 0);
    EXPECT_EQ(clash->delayMap().value("deadA"), kDelayError);

    tools->sortBox()->setCurrentIndex(tools->sortBox()->findData("name"));
    EXPECT_EQ(pick->nodes()->members(), (QStringList{"deadA", "deadB", "DIRECT"}));
    tools->hideFailed()->setChecked(true);
    EXPECT_EQ(pick->nodes()->members(), QStringList{"DIRECT"});
    // Both choices are kept for the next time the screen opens.
    Navigator::instance().pop();
    auto *again = new Proxy;
    Navigator::instance().push(again);
    QApplication::processEvents();
    auto *tools2 = again->findChild<NodeTools *>("nodeTools");
    EXPECT_EQ(tools2->sortBox()->currentData().toString(), "name");
    EXPECT_TRUE(tools2->hideFailed()->isChecked());
    EXPECT_EQ(again->pageFor("PICK")->nodes()->members(), QStringList{"DIRECT"});
    setLocale("zh_CN");
    tools2 = again->findChild<NodeTools *>("nodeTools");
    EXPECT_EQ(tools2->hideFailed()->text(), "隐藏失败节点");
    EXPECT_EQ(tools2->sortBox()->itemText(1), "按延迟");
    tools2->hideFailed()->setChecked(false);
    tools2->sortBox()->setCurrentIndex(0);
    Navigator::instance().pop();
    setLocale("en_US");
}
