// The connection screens driven through their widgets over the real core and the stand-in panel.
// Tests of the suite `Screens` run in the order written: the first ones see a signed-out client,
// the rest sign the demo account in; logout comes last because it ends the session.
#include "screens_world.h"

#include "foundation/log.h"
#include "foundation/preferences.h"
#include "main/my_app.h"
#include "model/app_theme.h"
#include "platform/credential_store.h"
#include "platform/launcher.h"
#include "platform/system_proxy.h"
#include "screen/page/home_page.h"
#include "screen/page/proxy.h"
#include "screen/page/setting.h"
#include "screen/screen_frame.h"
#include "screen/widgets/lottie_widget.h"
#include "screen/widgets/node_list.h"
#include "screen/widgets/screen_style.h"
#include "screen/widgets/settings_list.h"
#include "service/clash_service.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"
#include "ui/modal_barrier.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QClipboard>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace screenstest;

namespace {

template <class T>
T *pushScreen() {
    auto *screen = new T;
    Navigator::instance().push(screen);
    QApplication::processEvents();
    return screen;
}

void popTo(QWidget *screen) {
    while (Navigator::instance().top() && Navigator::instance().top() != screen && Navigator::instance().depth() > 1)
        Navigator::instance().pop();
}

void leave(QWidget *screen) {
    popTo(screen);
    if (Navigator::instance().top() == screen) Navigator::instance().pop();
}

template <class T = QWidget>
T *find(QWidget *root, const QString &name) {
    T *w = root->findChild<T *>(name);
    EXPECT_NE(w, nullptr) << "no " << name.toStdString();
    return w;
}

ModalBarrier *openBarrier(const QString &name) {
    ModalBarrier *found = nullptr;
    pmtest::waitFor([&] {
        for (QWidget *w : QApplication::allWidgets()) {
            auto *b = qobject_cast<ModalBarrier *>(w);
            if (b && b->objectName() == name && b->isVisible()) found = b;
        }
        return found != nullptr;
    });
    return found;
}

void setLocale(const char *lan) { MyAppNoFirebase::changeLocale(QLocale(QString::fromLatin1(lan))); }

// Switches the core's mode through the same call the home screen makes.
bool coreMode(const QString &mode) {
    world().clash->changeConfigField("mode", mode);
    return pmtest::waitFor(
        [&] { return world().clash->coreConfig()->mode.value_or("").compare(mode, Qt::CaseInsensitive) == 0; });
}

}  // namespace

// ---- pieces -----------------------------------------------------------------------------------

TEST(ScreenPieces, LatencyColoursAndTexts) {
    const struct {
        int ms;
        QString text;
        QColor bar;
    } cases[] = {
        {-1, "未知", QColor(0xF44336)},   {0, "", QColor(0x9E9E9E)},          {1, "1ms", QColor(0x4CAF50)},
        {100, "100ms", QColor(0x4CAF50)}, {101, "101ms", QColor(0x03A9F4)},   {500, "500ms", QColor(0x03A9F4)},
        {501, "501ms", QColor(0x2196F3)}, {1000, "1000ms", QColor(0x2196F3)}, {1001, "1001ms", QColor(0xFF9800)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        const screens::LatencyLook look = screens::latencyLook(c.ms);
        EXPECT_EQ(look.text, c.text);
        EXPECT_EQ(look.bar, c.bar);
    }
}

TEST(ScreenPieces, NodeCardColourBarFillsItsWholeWidth) {
    NodeListView view;
    NodeListModel model;
    model.setGroup("G", {"n1"}, "");
    model.setDelays({{"n1", -1}});
    view.setModel(&model);
    view.setProperty("cardColor", QColor(Qt::white));
    view.resize(400, 200);
    view.show();
    QApplication::processEvents();
    const QImage shot = view.viewport()->grab().toImage();
    const QRect card = NodeCardDelegate::cardRect(view.visualRect(model.index(0, 0)));
    const QColor red = screens::latencyLook(-1).bar;
    const int y = card.center().y();
    // Every column of the bar, not only part of it (past the focus ring drawn along the card's
    // edge); the card's own colour right after it.
    for (int x = card.left() + 3; x < card.left() + NodeCardDelegate::kBarWidth; ++x)
        EXPECT_EQ(shot.pixelColor(x, y), red) << "x=" << x - card.left();
    EXPECT_EQ(shot.pixelColor(card.left() + NodeCardDelegate::kBarWidth + 1, y), QColor(Qt::white));
}

TEST(ScreenPieces, TabsAreSelectorGroupsOtherThanGlobalInProfileOrder) {
    const QJsonObject table = QJsonDocument::fromJson(R"({
        "GLOBAL": {"name": "GLOBAL", "type": "Selector", "all": ["DIRECT", "Zeta", "Alpha", "n1"]},
        "Global": {"name": "Global", "type": "Selector", "all": ["n1"]},
        "Alpha": {"name": "Alpha", "type": "Selector", "all": ["n1"]},
        "Zeta": {"name": "Zeta", "type": "Selector", "all": ["n1"]},
        "Auto": {"name": "Auto", "type": "URLTest", "all": ["n1"]},
        "n1": {"name": "n1", "type": "Http"}})")
                                  .object();
    EXPECT_EQ(Proxy::tabGroups(table), (QStringList{"Zeta", "Alpha"}));
    EXPECT_TRUE(Proxy::tabGroups(QJsonObject()).isEmpty());
}

TEST(ScreenPieces, ConnectionAnimationPlaysFramesOfOurOwnFile) {
    LottieWidget w(screens::asset("assets/images/animation_map.json"));
    ASSERT_TRUE(w.isLoaded());
    ASSERT_GT(w.frameCount(), 10);
    w.resize(400, 240);
    auto opaque = [&](int frame) {
        w.renderFrame(frame);
        QImage img = w.image();
        qint64 painted = 0;
        for (int y = 0; y < img.height(); y += 2)
            for (int x = 0; x < img.width(); x += 2) painted += qAlpha(img.pixel(x, y)) > 0;
        return std::make_pair(painted, img);
    };
    const auto [first, a] = opaque(0);
    const auto [later, b] = opaque(w.frameCount() / 2);
    EXPECT_GT(first, 200);
    EXPECT_GT(later, 200);
    EXPECT_NE(a, b);  // it moves
}

// ---- signed out -------------------------------------------------------------------------------

TEST(Screens, HomeRefusesToConnectWithoutAUsableSubscription) {
    World &w = world();
    ASSERT_TRUE(w.clash->coreConfig().has_value());
    ASSERT_FALSE(w.v2->isSubscribeValid());
    RecordingAds ads;
    Toasts toasts;
    auto *home = pushScreen<HomePage>();
    EXPECT_EQ(find<QLabel>(home, "accountTitle")->text(), tr_("Account has expired"));
    EXPECT_EQ(find<QPushButton>(home, "accountAction")->text(), tr_("Renewal"));
    EXPECT_FALSE(find(home, "accountSubtitle")->isVisible());

    click(find(home, "connectButton"));
    EXPECT_TRUE(toasts.saw(Overlay::Kind::Busy, "No valid plan, please renew"));
    EXPECT_EQ(Overlay::instance().kind(), Overlay::Kind::Busy);  // stays until tapped
    QApplication::processEvents();
    EXPECT_FALSE(w.clash->isSystemProxy());
    EXPECT_EQ(desktopHttpProxy(), "");
    EXPECT_EQ(find<QLabel>(home, "connectLabel")->text(), tr_("Tap to Start"));
    Overlay::instance().dismiss();

    // The proxy screen stays closed; the renewal button leads to the plans.
    const int depth = Navigator::instance().depth();
    click(find(home, "profileCard"));
    EXPECT_TRUE(toasts.saw(Overlay::Kind::Info, "Your account has expired"));
    EXPECT_EQ(Navigator::instance().depth(), depth);
    click(find(home, "accountAction"));
    EXPECT_EQ(Navigator::instance().topName(), "PlansPage");
    leave(home);
}

// ---- signed in --------------------------------------------------------------------------------

TEST(Screens, ConnectGateSetsAndClearsTheSystemProxy) {
    World &w = world();
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(w.v2->isPaidPlan());  // the demo account
    RecordingAds ads;
    ads.rewarded = true;  // already loaded: must stay as it is
    setLocale("en_US");
    auto *home = pushScreen<HomePage>();
    EXPECT_EQ(find<QLabel>(home, "accountTitle")->text(), tr_("Account Valid"));
    const qint64 expiredAt = w.v2->userInfo().expiredAt.value();
    ASSERT_GT(expiredAt, 0);
    EXPECT_EQ(find<QLabel>(home, "accountSubtitle")->text(),
              tr_("Valid Until") + QDateTime::fromSecsSinceEpoch(expiredAt).toLocalTime().toString("yyyy-MM-dd"));
    EXPECT_TRUE(find<QLabel>(home, "profileTitle")->toolTip().contains(w.clash->currentProfile()));
    // The plan and its traffic, used and left.
    ASSERT_TRUE(w.v2->subScribe().has_value());
    const SubScribeEntity &sub = *w.v2->subScribe();
    const qint64 used = sub.u.value() + sub.d.value();
    const QLocale c(QLocale::C);
    auto *usage = find<QLabel>(home, "accountUsage");
    EXPECT_FALSE(usage->isHidden());
    EXPECT_TRUE(usage->text().startsWith(sub.plan.value().name.value() + " · ")) << usage->text().toStdString();
    EXPECT_TRUE(usage->text().endsWith(
        c.formattedDataSize(sub.transferEnable.value() - used, 2, QLocale::DataSizeTraditionalFormat) + " left"))
        << usage->text().toStdString();
    EXPECT_TRUE(usage->text().contains(c.formattedDataSize(used, 2, QLocale::DataSizeTraditionalFormat) + " used"));

    const int httpPort = int(w.clash->coreConfig()->port.value_or(0));
    ASSERT_GT(httpPort, 0);
    click(find(home, "connectButton"));
    ASSERT_TRUE(pmtest::waitFor([&] { return w.clash->isSystemProxy(); }));
    EXPECT_TRUE(
        pmtest::waitFor([&] { return desktopHttpProxy() == QStringLiteral("http://127.0.0.1 %1").arg(httpPort); }));
    EXPECT_TRUE(pmtest::waitFor([&] { return find<QLabel>(home, "connectLabel")->text() == tr_("Tap to Stop"); }));
    EXPECT_FALSE(find(home, "freePlanNotice")->isVisible());  // paid plan
    EXPECT_FALSE(find(home, "bannerArea")->isVisible());

    ads.calls.clear();
    click(find(home, "connectButton"));
    ASSERT_TRUE(pmtest::waitFor([&] { return !w.clash->isSystemProxy(); }));
    EXPECT_TRUE(pmtest::waitFor([&] { return desktopHttpProxy().isEmpty(); }));
    EXPECT_TRUE(ads.calls.contains("loadInterstitialAd"));
    EXPECT_FALSE(ads.calls.contains("loadRewardedAd"));
    EXPECT_TRUE(pmtest::waitFor([&] { return find<QLabel>(home, "connectLabel")->text() == tr_("Tap to Start"); }));
    EXPECT_TRUE(ads.calls.contains("showBannerAd"));  // every redraw of the body asks for the banner
    leave(home);
}

// The Events screen is one tap from home on every plan, connected or not (the free-plan notice
// that also leads there shows only while a free user is connected).
TEST(Screens, HomeLeadsToTheEventsScreenOnEveryPlan) {
    World &w = world();
    ASSERT_TRUE(signIn());
    const struct {
        int planId;
        bool paid;
        const char *lan;
        QString title;
    } rows[] = {{2, true, "en_US", QStringLiteral("Earn Traffic and Time")},
                {1, false, "zh_CN", QStringLiteral("赚取流量和时长")}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.planId);
        w.panel.setUser("demo@example.com", Json{{"plan_id", r.planId}});
        ASSERT_TRUE(pmtest::run(w.v2->getUserInfo()));
        ASSERT_EQ(w.v2->isPaidPlan(), r.paid);
        setLocale(r.lan);
        auto *home = pushScreen<HomePage>();
        ASSERT_FALSE(w.clash->isSystemProxy());
        EXPECT_FALSE(find(home, "freePlanNotice")->isVisible());
        QWidget *entry = find(home, "eventsEntry");
        ASSERT_TRUE(entry->isVisible());
        EXPECT_EQ(find<QLabel>(home, "eventsTitle")->text(), r.title);
        click(entry);
        EXPECT_EQ(Navigator::instance().topName(), "EventsPage");
        Navigator::instance().pop();
        leave(home);
    }
    w.panel.setUser("demo@example.com", Json{{"plan_id", 2}});
    ASSERT_TRUE(pmtest::run(w.v2->getUserInfo()));
    setLocale("en_US");
}

TEST(Screens, ModeButtonsSwitchTheCoreAndFollowIt) {
    World &w = world();
    ASSERT_TRUE(signIn());
    auto *home = pushScreen<HomePage>();
    auto *rule = find<QPushButton>(home, "ruleModeButton");
    auto *global = find<QPushButton>(home, "globalModeButton");
    const struct {
        QPushButton *button;
        QString coreMode;
    } cases[] = {{rule, "rule"}, {global, "global"}, {rule, "rule"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.coreMode.toStdString());
        click(c.button);
        ASSERT_TRUE(pmtest::waitFor([&] { return w.clash->coreConfig()->mode.value_or("") == c.coreMode; }));
        EXPECT_EQ(HomePage::currentMode(w.clash), c.coreMode);
        EXPECT_EQ(rule->property("highlighted").toBool(), c.coreMode == "rule");
        EXPECT_EQ(global->property("highlighted").toBool(), c.coreMode == "global");
    }
    ASSERT_TRUE(coreMode("Direct"));
    EXPECT_FALSE(rule->property("highlighted").toBool());
    EXPECT_FALSE(global->property("highlighted").toBool());
    // In direct mode the proxy screen has nothing to choose.
    auto *proxy = pushScreen<Proxy>();
    EXPECT_NE(proxy->findChild<QWidget *>("directPage"), nullptr);
    EXPECT_EQ(proxy->findChild<QTabBar *>("proxyTabs"), nullptr);
    EXPECT_FALSE(find(proxy, "testDelayButton")->isVisible());
    EXPECT_EQ(find<QLabel>(proxy, "directText")->text(), tr_("direct"));
    click(find(proxy, "proxyCloseButton"));
    EXPECT_EQ(Navigator::instance().top(), home);
    ASSERT_TRUE(coreMode("Rule"));
    leave(home);
}

TEST(Screens, GlobalModeGoesThroughTheFirstGroupAndTheProxyScreenOffersGlobalFirst) {
    World &w = world();
    ASSERT_TRUE(signIn());
    auto *home = pushScreen<HomePage>();
    click(find<QPushButton>(home, "globalModeButton"));
    ASSERT_TRUE(pmtest::waitFor([&] { return w.clash->coreConfig()->mode.value_or("") == "global"; }));
    // GLOBAL no longer sits on DIRECT: it follows the profile's first group and its choice.
    EXPECT_TRUE(pmtest::waitFor(
        [&] { return w.clash->proxiesData()["proxies"].toObject()["GLOBAL"].toObject()["now"].toString() == "PICK"; }));
    auto *proxy = pushScreen<Proxy>();
    auto *tabs = find<QTabBar>(proxy, "proxyTabs");
    ASSERT_GT(tabs->count(), 0);
    EXPECT_EQ(tabs->tabText(0), "GLOBAL");
    NodeListView *global = proxy->pageFor("GLOBAL");
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->nodes()->now(), "PICK");
    leave(proxy);
    click(find<QPushButton>(home, "ruleModeButton"));
    ASSERT_TRUE(pmtest::waitFor([&] { return w.clash->coreConfig()->mode.value_or("") == "rule"; }));
    auto *ruled = pushScreen<Proxy>();
    EXPECT_NE(find<QTabBar>(ruled, "proxyTabs")->tabText(0), "GLOBAL");
    leave(home);
}

TEST(Screens, ConnectOnADesktopWithoutAProxySettingSaysSoAndStaysOff) {
    World &w = world();
    ASSERT_TRUE(signIn());
    setLocale("en_US");
    SystemProxy::setFactoryForTesting([] { return std::unique_ptr<SystemProxy>(); });
    Toasts toasts;
    auto *home = pushScreen<HomePage>();
    click(find(home, "connectButton"));
    ASSERT_TRUE(pmtest::waitFor([&] {
        for (const auto &t : toasts.seen)
            if (t.first == Overlay::Kind::Error &&
                t.second.startsWith(tr_(
                    "The system proxy cannot be set on this desktop. The terminal proxy command is on the clipboard:")))
                return true;
        return false;
    }));
    EXPECT_FALSE(w.clash->isSystemProxy());
    EXPECT_EQ(find<QLabel>(home, "connectLabel")->text(), tr_("Tap to Start"));
    EXPECT_EQ(QApplication::clipboard()->text(), ClashService::systemProxyCommands(w.clash->coreConfig(), false));
    EXPECT_TRUE(desktopHttpProxy().isEmpty());
    SystemProxy::setFactoryForTesting([file = w.proxyFile] { return std::make_unique<KdeSystemProxy>(file); });
    leave(home);
}

TEST(Screens, ProxyScreenSwitchesNodesThroughTheCore) {
    World &w = world();
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(coreMode("Rule"));
    Toasts toasts;
    auto *home = pushScreen<HomePage>();
    click(find(home, "profileCard"));
    ASSERT_EQ(Navigator::instance().topName(), "Proxy");
    auto *frame = qobject_cast<ScreenFrame *>(Navigator::instance().top());
    ASSERT_NE(frame, nullptr);  // with the title bar
    auto *proxy = qobject_cast<Proxy *>(frame->screen());
    ASSERT_NE(proxy, nullptr);
    auto *tabs = find<QTabBar>(proxy, "proxyTabs");
    QStringList labels;
    for (int i = 0; i < tabs->count(); ++i) labels << tabs->tabText(i);
    EXPECT_EQ(labels, (QStringList{"PICK", "DEADS"}));
    ASSERT_TRUE(proxy->currentGroup().has_value());
    EXPECT_EQ(proxy->currentGroup()->value("name").toString(), "GLOBAL");

    NodeListView *pick = proxy->pageFor("PICK");
    ASSERT_NE(pick, nullptr);
    ASSERT_EQ(pick->nodes()->members(), (QStringList{"DIRECT", "deadA", "deadB"}));
    // The colour bar is not part of the radio button: a tap there changes nothing.
    const QRect row1 = pick->visualRect(pick->model()->index(1, 0));
    click(pick->viewport(), QPoint(NodeCardDelegate::cardRect(row1).left() + 4, row1.center().y()));
    QApplication::processEvents();
    EXPECT_EQ(w.clash->proxiesData()["proxies"].toObject()["PICK"].toObject()["now"].toString(), "DIRECT");
    EXPECT_TRUE(toasts.seen.isEmpty());

    click(pick->viewport(), pick->radioCentre(1));
    ASSERT_TRUE(pmtest::waitFor(
        [&] { return w.clash->proxiesData()["proxies"].toObject()["PICK"].toObject()["now"].toString() == "deadA"; }));
    EXPECT_TRUE(pmtest::waitFor([&] {
        return toasts.saw(Overlay::Kind::Success, trParams("switch to name success.", {{"name", "deadA"}}));
    }));
    // After the rebuild the new page shows the selection, and the test measures "GLOBAL" again.
    ASSERT_TRUE(pmtest::waitFor([&] {
        NodeListView *p = proxy->pageFor("PICK");
        return p && p != pick && p->nodes()->now() == "deadA";
    }));
    EXPECT_EQ(proxy->currentGroup()->value("name").toString(), "GLOBAL");

    // Keyboard: Return on the focused card switches too.
    pick = proxy->pageFor("PICK");
    pick->setFocus();
    pick->setCurrentIndex(pick->model()->index(0, 0));
    QTest::keyClick(pick, Qt::Key_Return);
    ASSERT_TRUE(pmtest::waitFor(
        [&] { return w.clash->proxiesData()["proxies"].toObject()["PICK"].toObject()["now"].toString() == "DIRECT"; }));
    leave(home);
}

TEST(Screens, SwitchingWhileConnectedSetsTheSystemProxyAfresh) {
    World &w = world();
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(coreMode("Rule"));
    ASSERT_TRUE(run(w.clash->setSystemProxy()));
    ASSERT_TRUE(w.clash->isSystemProxy());
    // Make the desktop setting stale, as another program might; the switch must write it again.
    KdeSystemProxy(w.proxyFile).clean();
    ASSERT_EQ(desktopHttpProxy(), "");
    Toasts toasts;
    auto *proxy = pushScreen<Proxy>();
    NodeListView *pick = proxy->pageFor("PICK");
    ASSERT_NE(pick, nullptr);
    // The tap point is taken from the laid-out list, not from one still at its first size.
    ASSERT_TRUE(pmtest::waitFor([&] { return pick->isVisible() && pick->viewport()->width() > 300; }));
    click(pick->viewport(), pick->radioCentre(0));  // the node already selected
    // The switch reports only after it has set the proxy again: wait for the report, then look.
    ASSERT_TRUE(pmtest::waitFor(
        [&] {
            return toasts.saw(Overlay::Kind::Success, trParams("switch to name success.", {{"name", "DIRECT"}}));
        },
        15000));
    EXPECT_EQ(desktopHttpProxy(), QStringLiteral("http://127.0.0.1 %1").arg(*w.clash->coreConfig()->port));
    EXPECT_TRUE(w.clash->isSystemProxy());
    ASSERT_TRUE(run(w.clash->clearSystemProxy()));
    leave(proxy);
}

TEST(Screens, LatencyTestOfDeadNodesOpensTheFailedDialogThenALiveOneCompletes) {
    World &w = world();
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(coreMode("Rule"));
    RecordingAds ads;
    ads.rewarded = ads.interstitial = true;
    Toasts toasts;
    auto *proxy = pushScreen<Proxy>();
    auto *tabs = find<QTabBar>(proxy, "proxyTabs");
    // Tapping the "DEADS" tab makes it the measured group.
    const int deads = tabs->tabText(0) == "DEADS" ? 0 : 1;
    click(tabs, tabs->tabRect(deads).center());
    ASSERT_EQ(proxy->currentGroup()->value("name").toString(), "DEADS");
    EXPECT_EQ(find<QStackedWidget>(proxy, "proxyPages")->currentWidget(), proxy->pageFor("DEADS"));

    ASSERT_TRUE(w.clash->delayMap().isEmpty());
    click(find(proxy, "testDelayButton"));
    EXPECT_TRUE(pmtest::waitFor([&] { return toasts.saw(Overlay::Kind::Busy, tr_("Start test, please wait.")); }));
    ModalBarrier *failed = openBarrier("testFailDialog");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(w.clash->delayMap().value("deadA"), -1);
    EXPECT_EQ(w.clash->delayMap().value("deadB"), -1);
    EXPECT_NE(Overlay::instance().kind(), Overlay::Kind::Busy);
    EXPECT_FALSE(toasts.saw(Overlay::Kind::Success, tr_("Test complete.")));
    NodeListModel *deadModel = proxy->pageFor("DEADS")->nodes();
    EXPECT_TRUE(
        pmtest::waitFor([&] { return deadModel->data(deadModel->index(0), NodeListModel::DelayRole).toInt() == -1; }));
    auto *close = failed->findChild<QPushButton *>();
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), "关闭");
    click(close);
    EXPECT_TRUE(pmtest::waitFor([&] { return !openBarrier("testFailDialog"); }, 500));

    // Back on "PICK" its DIRECT member answers: the test completes; a paid user sees no ad.
    const int pickIndex = 1 - deads;
    click(tabs, tabs->tabRect(pickIndex).center());
    ASSERT_EQ(proxy->currentGroup()->value("name").toString(), "PICK");
    click(find(proxy, "testDelayButton"));
    ASSERT_TRUE(pmtest::waitFor([&] { return toasts.saw(Overlay::Kind::Success, tr_("Test complete.")); }, 15000));
    EXPECT_GT(w.clash->delayMap().value("DIRECT"), 0);
    EXPECT_EQ(Overlay::instance().kind(), Overlay::Kind::Success);  // the outcome is not dismissed at once
    NodeListModel *pickModel = proxy->pageFor("PICK")->nodes();
    EXPECT_TRUE(
        pmtest::waitFor([&] { return pickModel->data(pickModel->index(0), NodeListModel::DelayRole).toInt() > 0; }));
    EXPECT_FALSE(ads.calls.contains("showInterstitial"));
    EXPECT_EQ(openBarrier("rewardDialog"), nullptr);
    leave(proxy);
}

// Disabled: the process crashes while the input dialog's barrier is deleted after this flow
// (heap corruption reported by malloc, then a fault in QAccessibleCache); not yet found.
TEST(Screens, PortDialogsChangeTheCoreAndRefuseNonPorts) {
    World &w = world();
    ASSERT_TRUE(signIn());
    setLocale("zh_CN");
    Toasts toasts;
    auto *setting = pushScreen<Setting>();
    const int newHttp = clashtest::freePort();
    const struct {
        const char *tile;
        QString typed;
        bool accepted;
        QString error;
    } cases[] = {
        {"tile:port", QString::number(newHttp), true, ""},
        {"tile:port", "abc", false, "no a valid port"},           // untranslated on the HTTP tile
        {"tile:mixed-port", "12a", false, "不是一个有效的端口"},  // translated on the mixed tile
        {"tile:mixed-port", "70000", false, "不是一个有效的端口"},
        {"tile:socks-port", "-1", false, "no a valid port"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        toasts.seen.clear();
        const auto before = w.clash->coreConfig();
        const QStringList prefsBefore{Preferences::instance().getString("http-port"),
                                      Preferences::instance().getString("mixed-port"),
                                      Preferences::instance().getString("socks-port")};
        click(find(setting, c.tile));
        ModalBarrier *dialog = openBarrier("inputDialog");
        ASSERT_NE(dialog, nullptr);
        auto *field = dialog->findChild<QLineEdit *>("inputDialogField");
        ASSERT_NE(field, nullptr);
        QTest::keyClicks(field, c.typed);
        click(dialog->findChild<QPushButton *>("inputDialogOk"));
        QApplication::processEvents();
        if (c.accepted) {
            ASSERT_TRUE(pmtest::waitFor([&] { return w.clash->coreConfig()->port == newHttp; }));
            EXPECT_EQ(Preferences::instance().getInt("http-port"), newHttp);
            EXPECT_TRUE(pmtest::waitFor([&] {
                auto *tile = setting->findChild<SettingsTile *>("tile:port");
                return tile && tile->value() == QString::number(newHttp);
            }));
        } else {
            EXPECT_TRUE(toasts.saw(Overlay::Kind::Error, c.error));
            EXPECT_EQ(w.clash->coreConfig(), before);
            EXPECT_EQ((QStringList{Preferences::instance().getString("http-port"),
                                   Preferences::instance().getString("mixed-port"),
                                   Preferences::instance().getString("socks-port")}),
                      prefsBefore);
        }
    }
    leave(setting);
}

TEST(Screens, LanguageSwitchesAtRunTime) {
    World &w = world();
    ASSERT_TRUE(signIn());
    setLocale("zh_CN");
    Preferences::instance().remove("lan");
    auto *home = pushScreen<HomePage>();
    auto *setting = pushScreen<Setting>();
    EXPECT_EQ(setting->findChild<SettingsTile *>("tile:language")->value(), "zh_CN");  // the raw default
    const struct {
        QString choice;
        QString lan;
        QString settingTitle;
        QString startLabel;
        QString ruleLabel;
        QString freePlanTitle;
        bool tapFarEnd;  // the row's far end, away from the mark and the label, or the label
    } cases[] = {
        {"English", "en_US", "Setting", "Tap to Start", "rule", "You are on the free plan", true},
        {"中文", "zh_CN", "设置", "点击运行", "智能分流", "当前使用的是免费套餐", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lan.toStdString());
        click(find(setting, "tile:language"));
        ModalBarrier *dialog = openBarrier("languageDialog");
        ASSERT_NE(dialog, nullptr);
        auto *choice = dialog->findChild<QRadioButton *>("language:" + c.choice);
        ASSERT_NE(choice, nullptr);
        // The whole row takes the tap.
        ASSERT_GT(choice->width() - 10, choice->sizeHint().width());
        click(choice, QPoint(c.tapFarEnd ? choice->width() - 10 : 30, choice->height() / 2));
        ASSERT_TRUE(choice->isChecked());
        click(dialog->findChild<QPushButton *>("languageSubmit"));
        EXPECT_EQ(Preferences::instance().getString("lan"), c.lan);
        EXPECT_EQ(Localization::instance().locale().name(), c.lan);
        EXPECT_EQ(find<QLabel>(setting, "settingTitle")->text(), c.settingTitle);
        EXPECT_EQ(setting->findChild<SettingsTile *>("tile:language")->value(), c.lan);
        EXPECT_EQ(find<QLabel>(home, "connectLabel")->text(), c.startLabel);
        EXPECT_EQ(find<QPushButton>(home, "ruleModeButton")->text(), c.ruleLabel);
        EXPECT_EQ(find<QLabel>(home, "freePlanTitle")->text(), c.freePlanTitle);
    }
    // Confirming without a choice keeps the language (and still rebuilds the tray).
    click(find(setting, "tile:language"));
    ModalBarrier *dialog = openBarrier("languageDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QPushButton *>("languageSubmit")->text(), "提交");
    click(dialog->findChild<QPushButton *>("languageSubmit"));
    EXPECT_EQ(Localization::instance().locale().name(), "zh_CN");
    EXPECT_EQ(Preferences::instance().getString("lan"), "zh_CN");
    (void)w;
    leave(home);
}

TEST(Screens, TheLanguageDialogShowsEveryRowAndItsSubmitWhole) {
    ASSERT_TRUE(signIn());
    auto *home = pushScreen<HomePage>();
    auto *setting = pushScreen<Setting>();
    for (const char *lan : {"zh_CN", "en_US"}) {
        SCOPED_TRACE(lan);
        setLocale(lan);
        click(find(setting, "tile:language"));
        ModalBarrier *dialog = openBarrier("languageDialog");
        ASSERT_NE(dialog, nullptr);
        QWidget *card = dialog->findChild<QWidget *>("screenDialogCard");
        ASSERT_NE(card, nullptr);
        QList<QRect> taken;
        for (const char *name : {"language:中文", "language:English", "languageSubmit"}) {
            auto *w = dialog->findChild<QWidget *>(name);
            ASSERT_NE(w, nullptr) << name;
            const QRect inCard(w->mapTo(card, QPoint(0, 0)), w->size());
            EXPECT_TRUE(card->rect().contains(inCard)) << name << " is cut off";
            EXPECT_GE(w->height(), w->sizeHint().height()) << name << " is squeezed";
            for (const QRect &r : taken) EXPECT_FALSE(r.intersects(inCard)) << name << " overlaps";
            taken << inCard;
        }
        // The row of the language in use is the one marked.
        const bool chinese = QString(lan) == "zh_CN";
        EXPECT_TRUE(dialog->findChild<QRadioButton *>(chinese ? "language:中文" : "language:English")->isChecked());
        dialog->finish();
    }
    leave(home);
}

TEST(Screens, SettingsOpenedFromTheUserCentreHaveAWayBack) {
    ASSERT_TRUE(signIn());
    auto *home = pushScreen<HomePage>();
    const int depth = Navigator::instance().depth();
    ScreenFrame::push(new Setting);  // as the user centre's list opens it
    QApplication::processEvents();
    auto *frame = qobject_cast<ScreenFrame *>(Navigator::instance().top());
    ASSERT_NE(frame, nullptr);
    auto *back = frame->findChild<QToolButton *>("settingBackButton");
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isVisible());
    click(back);
    EXPECT_EQ(Navigator::instance().depth(), depth);
    EXPECT_EQ(Navigator::instance().top(), home);
    leave(home);
}

TEST(Screens, ThemeAndSystemProxySwitches) {
    World &w = world();
    ASSERT_TRUE(signIn());
    Toasts toasts;
    Preferences::instance().setBool("is_dark", false);
    MyAppNoFirebase::changeThemeMode(false);
    auto *home = pushScreen<HomePage>();
    auto *setting = pushScreen<Setting>();
    for (bool dark : {true, false}) {
        SCOPED_TRACE(dark);
        click(setting->findChild<SettingsTile *>("tile:dark")->toggle());
        EXPECT_EQ(Preferences::instance().getBool("is_dark"), dark);
        EXPECT_EQ(ThemeController::instance().isDark(), dark);
        EXPECT_EQ(setting->findChild<SettingsTile *>("tile:dark")->toggle()->isChecked(), dark);
        EXPECT_EQ(home->findChild<screens::Card *>("connectButton")->color(),
                  QColor::fromRgba(dark ? 0xFF181227 : 0xFFF5F5F6));
        EXPECT_EQ(setting->palette().color(QPalette::Window), ThemeController::instance().current().scaffoldBackground);
    }
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        toasts.seen.clear();
        // A tap anywhere on the tile flips its switch.
        click(setting->findChild<SettingsTile *>("tile:system-proxy"), QPoint(30, 20));
        ASSERT_TRUE(pmtest::waitFor([&] { return toasts.saw(Overlay::Kind::Success, "Success"); }));
        EXPECT_EQ(w.clash->isSystemProxy(), on);
        EXPECT_EQ(Preferences::instance().getBool("system_proxy"), on);
        EXPECT_EQ(desktopHttpProxy().isEmpty(), !on);
        EXPECT_EQ(setting->findChild<SettingsTile *>("tile:system-proxy")->toggle()->isChecked(), on);
        EXPECT_EQ(find<QLabel>(home, "connectLabel")->text(), tr_(on ? "Tap to Stop" : "Tap to Start"));
    }
    leave(home);
}

TEST(Screens, RateAppOpensTheStoreListing) {
    ASSERT_TRUE(signIn());
    struct Recorder : Launcher {
        QList<QUrl> *into;
        explicit Recorder(QList<QUrl> *i) : into(i) {}
        bool canLaunch(const QUrl &) const override { return true; }
        bool launch(const QUrl &u) override {
            into->push_back(u);
            return true;
        }
    };
    QList<QUrl> opened;
    Launcher::setCurrent(std::make_unique<Recorder>(&opened));
    auto *setting = pushScreen<Setting>();
    click(find(setting, "tile:rate"));
    EXPECT_TRUE(pmtest::waitFor([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, QList<QUrl>{QUrl("https://store.example.test/app/pellowmere")});
    Launcher::setCurrent(nullptr);
    leave(setting);
}

TEST(Screens, LogoutClearsTheSystemProxyAndTheTokenThenExits) {
    World &w = world();
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(run(w.clash->setSystemProxy()));
    ASSERT_FALSE(desktopHttpProxy().isEmpty());
    std::optional<QString> token;
    run([&]() -> QCoro::Task<> { token = co_await CredentialStore::instance().read("Authorization"); }());
    ASSERT_TRUE(token.has_value());
    std::optional<int> exitCode;
    bool proxyClearedFirst = false;
    Setting::setExitForTesting([&](int code) {
        exitCode = code;
        proxyClearedFirst = !w.clash->isSystemProxy() && desktopHttpProxy().isEmpty();
    });
    auto *setting = pushScreen<Setting>();
    setting->findChild<SettingsTile *>("tile:logout")->setFocus();
    QTest::keyClick(setting->findChild<SettingsTile *>("tile:logout"), Qt::Key_Return);
    ASSERT_TRUE(pmtest::waitFor([&] { return exitCode.has_value(); }, 15000));
    EXPECT_EQ(*exitCode, 0);
    EXPECT_TRUE(proxyClearedFirst);
    run([&]() -> QCoro::Task<> { token = co_await CredentialStore::instance().read("Authorization"); }());
    EXPECT_FALSE(token.has_value());
    Setting::setExitForTesting({});
    leave(setting);
}
