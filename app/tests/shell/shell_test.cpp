// The window shell with the real core service, the stand-in panel and real widgets.

#include "shell_world.h"

#include "foundation/app_settings.h"
#include "foundation/preferences.h"
#include "main/deep_links.h"
#include "model/app_theme.h"
#include "screen/component/desk_options.h"
#include "screen/component/speed.h"
#include "screen/component/windows_panel.h"
#include "screen/introduction_animation/introduction_animation_screen.h"
#include "screen/my_home_page.h"
#include "screen/page/home_page.h"
#include "screen/page/user_center.h"
#include "screen/plans/plans.h"
#include "screen/screen_frame.h"
#include "screen/widgets/settings_list.h"
#include "screen/shell_card.h"
#include "screen/shell_support.h"
#include "service/clash_service.h"
#include "service/link_consent.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"
#include "tray/app_tray.h"
#include "ui/loading_dialog.h"
#include "ui/main_window.h"
#include "ui/navigator.h"
#include "ui/overlay.h"
#include "ui/window_drag.h"
#include "screen/update/update_check.h"
#include "screen/update/update_alert.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

using shelltest::world;

namespace {

QByteArray directProfile() { return "mixed-port: 0\nproxies: []\nrules:\n  - MATCH,DIRECT\n"; }

// Toasts shown while it lives.
struct Toasts : QObject {
    QList<QPair<Overlay::Kind, QString>> shown;
    Toasts() {
        connect(&Overlay::instance(), &Overlay::shown, this, [this](Overlay::Kind k, const QString &t) {
            shown.push_back({k, t});
        });
    }
    bool sawError(const QString &text) const { return shown.contains({Overlay::Kind::Error, text}); }
};

// A main view placed in the window the way the root places it.
MyHomePage *showHome() {
    Navigator &nav = Navigator::instance();
    nav.replaceAllNamed("MyHomePage");
    auto *home = qobject_cast<MyHomePage *>(nav.top());
    world().window->show();
    return home;
}

void setLocale(const QString &lan) { Localization::instance().setLocale(QLocale(lan)); }

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        shell::setTrayAvailableForTesting(true);
        MyHomePage::setExitHandler([this](int code) { exits << code; });
        ClashService::setExitHandler([this](int code) { clashExits << code; });
        setLocale("en_US");
    }
    void TearDown() override {
        shell::setTrayAvailableForTesting(std::nullopt);
        MyHomePage::setUpdateCheckEnabled(false);
        world().window->showNormal();
    }
    QList<int> exits;
    QList<int> clashExits;
};

// ---- signed out, then signed in ------------------------------------------------------------

TEST_F(ShellTest, SignedOutShowsOnboardingAndSigningInShowsTheTabSelectedBefore) {
    ASSERT_TRUE(world().panel.running());
    ASSERT_FALSE(world().v2->isLogin()) << "this test must run before any sign-in";
    MyHomePage::setUpdateCheckEnabled(true);  // not while signed out
    MyHomePage *home = showHome();
    ASSERT_NE(home, nullptr);
    EXPECT_FALSE(home->showsTabs());
    EXPECT_NE(qobject_cast<IntroductionAnimationScreen *>(home->body()), nullptr);
    EXPECT_EQ(home->navBar(), nullptr);
    EXPECT_EQ(home->findChildren<DeskOptions *>().size(), 1);
    EXPECT_EQ(home->updateCheck(), nullptr);
    MyHomePage::setUpdateCheckEnabled(false);

    home->onTabTapped(2);
    ASSERT_TRUE(shelltest::signIn());
    // The page built before the sign-in switches at once and keeps the selection.
    EXPECT_TRUE(home->showsTabs());
    EXPECT_EQ(home->currentIndex(), 2);
    EXPECT_NE(qobject_cast<UserCenter *>(home->currentPage()), nullptr);
    ASSERT_NE(home->navBar(), nullptr);
    for (int i = 0; i < home->navBar()->count(); ++i) EXPECT_EQ(home->navBar()->item(i)->selected(), i == 2) << i;
    EXPECT_TRUE(home->findChildren<IntroductionAnimationScreen *>().isEmpty());
}

// ---- tabs ----------------------------------------------------------------------------------

struct TabCase {
    const char *lan;
};

class TabSideEffects : public ShellTest, public ::testing::WithParamInterface<TabCase> {};

TEST_P(TabSideEffects, HomeUpdatesTheBrandSubscriptionPlansFetchesPlansUserCentreNothing) {
    ASSERT_TRUE(shelltest::signIn());
    setLocale(GetParam().lan);
    const QString profile = tr_("Tessamund");
    clashtest::HttpServer sub;
    sub.route("/sub", {200, directProfile()});
    Preferences::instance().setString("profile_" + profile, sub.url("/sub"));
    MyHomePage *home = showHome();
    ASSERT_TRUE(home->showsTabs());

    const int plansBefore = world().panel.requestedPaths().count("user/plan/fetch");
    home->navBar()->item(1)->click();
    EXPECT_EQ(home->currentIndex(), 1);
    EXPECT_NE(qobject_cast<Plans *>(home->currentPage()), nullptr);
    EXPECT_TRUE(pmtest::waitFor(
        [&] { return world().panel.requestedPaths().count("user/plan/fetch") == plansBefore + 1; }, 10000));

    home->navBar()->item(0)->click();
    EXPECT_NE(qobject_cast<HomePage *>(home->currentPage()), nullptr);
    ASSERT_TRUE(pmtest::waitFor([&] { return sub.hits("/sub") == 1; }, 15000));
    // The selected home tab tapped again downloads again.
    home->onTabTapped(0);
    EXPECT_TRUE(pmtest::waitFor([&] { return sub.hits("/sub") == 2; }, 15000));
    EXPECT_TRUE(pmtest::waitFor([&] { return world().clash->currentProfile() == profile + ".yaml"; }, 15000));

    const int plansNow = world().panel.requestedPaths().count("user/plan/fetch");
    home->navBar()->item(2)->click();
    EXPECT_NE(qobject_cast<UserCenter *>(home->currentPage()), nullptr);
    QTest::qWait(300);
    EXPECT_EQ(sub.hits("/sub"), 2);
    EXPECT_EQ(world().panel.requestedPaths().count("user/plan/fetch"), plansNow);
    Preferences::instance().remove("profile_" + profile);
}

INSTANTIATE_TEST_SUITE_P(Languages, TabSideEffects, ::testing::Values(TabCase{"en_US"}, TabCase{"zh_CN"}));

// A refresh from the home tab that fails says why and leaves the profile in use.
TEST_F(ShellTest, AHomeTabRefreshThatFailsSaysWhy) {
    ASSERT_TRUE(shelltest::signIn());
    const QString profile = tr_("Tessamund");
    clashtest::HttpServer sub;
    sub.route("/sub", {503, "down for maintenance"});
    Preferences::instance().setString("profile_" + profile, sub.url("/sub"));
    MyHomePage *home = showHome();
    ASSERT_TRUE(home->showsTabs());
    const QString before = world().clash->currentProfile();
    Toasts toasts;
    home->onTabTapped(0);
    const QString told = trParams("Subscription update failed",
                                  {{"why", trParams("The server answered with HTTP @status", {{"status", "503"}})}});
    EXPECT_TRUE(pmtest::waitFor([&] { return toasts.sawError(told); }, 15000));
    EXPECT_EQ(sub.hits("/sub"), 1);
    EXPECT_EQ(world().clash->currentProfile(), before);
    EXPECT_EQ(Preferences::instance().getString("profile_" + profile), sub.url("/sub"));
    Preferences::instance().remove("profile_" + profile);
}

TEST_F(ShellTest, UserCentreOpensSettingAndProxyWithTheTitleBarAndEscapeGoesBack) {
    ASSERT_TRUE(shelltest::signIn());
    MyHomePage *home = showHome();
    home->onTabTapped(2);
    auto *centre = qobject_cast<UserCenter *>(home->currentPage());
    ASSERT_NE(centre, nullptr);
    struct Row {
        SettingsTile *tile;
        const char *screen;
    };
    for (const Row &row : {Row{centre->settingTile(), "Setting"}, Row{centre->proxyTile(), "Proxy"}}) {
        const int depth = Navigator::instance().depth();
        ASSERT_NE(row.tile, nullptr) << row.screen;
        emit row.tile->tapped();
        auto *frame = qobject_cast<ScreenFrame *>(Navigator::instance().top());
        ASSERT_NE(frame, nullptr) << row.screen;
        EXPECT_STREQ(frame->screen()->metaObject()->className(), row.screen);
        EXPECT_EQ(frame->findChildren<DeskOptions *>().size(), 1);
        QTest::keyClick(frame->screen(), Qt::Key_Escape);
        EXPECT_EQ(Navigator::instance().depth(), depth) << row.screen;
    }
}

// ---- window and tray -----------------------------------------------------------------------

struct CloseCase {
    bool tray;
    bool viaButton;
};

class CloseBehaviour : public ShellTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseBehaviour, HidesWithATrayMinimisesWithoutAndNeverQuits) {
    shell::setTrayAvailableForTesting(GetParam().tray);
    MyHomePage *home = showHome();
    MainWindow *w = world().window;
    ASSERT_TRUE(w->isVisible());
    if (GetParam().viaButton) {
        auto *bar = home->findChild<DeskOptions *>();
        ASSERT_NE(bar, nullptr);
        bar->windowsPanel()->closeButton()->click();
    } else {
        w->close();
    }
    QCoreApplication::processEvents();
    if (GetParam().tray) {
        EXPECT_FALSE(w->isVisible());
        // A left click on the tray icon brings it back.
        home->onTrayIconMouseDown();
        EXPECT_TRUE(w->isVisible());
    } else {
        EXPECT_TRUE(w->isVisible());
        EXPECT_TRUE(w->isMinimized());
        home->onTrayIconMouseDown();
        EXPECT_FALSE(w->isMinimized());
    }
    EXPECT_TRUE(exits.isEmpty());
    EXPECT_TRUE(clashExits.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(All, CloseBehaviour,
                         ::testing::Values(CloseCase{true, false}, CloseCase{true, true}, CloseCase{false, false},
                                           CloseCase{false, true}));

TEST_F(ShellTest, MaximiseTwiceReturnsToTheEarlierSizeAndMinimiseMinimises) {
    MyHomePage *home = showHome();
    MainWindow *w = world().window;
    w->showNormal();
    const QRect before = w->geometry();
    WindowsPanel *panel = home->findChild<DeskOptions *>()->windowsPanel();
    panel->maximiseButton()->click();
    EXPECT_TRUE(pmtest::waitFor([&] { return w->isMaximized(); }));
    panel->maximiseButton()->click();
    EXPECT_TRUE(pmtest::waitFor([&] { return !w->isMaximized(); }));
    EXPECT_TRUE(pmtest::waitFor([&] { return w->geometry() == before; }))
        << "now " << w->geometry().width() << "x" << w->geometry().height();
    panel->minimiseButton()->click();
    EXPECT_TRUE(pmtest::waitFor([&] { return w->isMinimized(); }));
}

TEST_F(ShellTest, DraggingTheTitleBarMovesTheWindow) {
    MyHomePage *home = showHome();
    MainWindow *w = world().window;
    w->move(100, 100);
    QCoreApplication::processEvents();
    DeskOptions *bar = home->findChild<DeskOptions *>();
    const QPoint at = bar->rect().center();
    const QPoint startPos = w->pos();
    auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
        QMouseEvent e(type, local, bar->mapToGlobal(local), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
        QApplication::sendEvent(bar, &e);
    };
    send(QEvent::MouseButtonPress, at, Qt::LeftButton);
    // Moving the window moves the bar under the pointer, so each step is given in global terms.
    const QPoint globalStart = bar->mapToGlobal(at);
    const QPoint target = globalStart + QPoint(40, 25);
    QMouseEvent move(QEvent::MouseMove, bar->mapFromGlobal(target), target, Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(bar, &move);
    send(QEvent::MouseButtonRelease, bar->mapFromGlobal(target), Qt::NoButton);
    EXPECT_EQ(w->pos() - startPos, QPoint(40, 25));
}

// A click never hands the window manager a move: one handed a move after the button is up keeps
// the window on the pointer and takes the next click (a busy message's first tap went that way).
// Only a drag past the drag distance does, once, from the title bar or an empty spot.
TEST_F(ShellTest, OnlyADragAsksTheWindowManagerToMoveTheWindow) {
    MyHomePage *home = showHome();
    MainWindow *w = world().window;
    int moves = 0;
    WindowDrag::setSystemMoveForTesting([&](QWindow *) {
        ++moves;
        return true;
    });
    const int far = QApplication::startDragDistance() + 2;
    for (QWidget *target : std::initializer_list<QWidget *>{home->findChild<DeskOptions *>(), w}) {
        SCOPED_TRACE(target->metaObject()->className());
        moves = 0;
        const QPoint at(target->width() / 2, 4);
        auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
            QMouseEvent e(type, local, target->mapToGlobal(local),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(target, &e);
        };
        send(QEvent::MouseButtonPress, at, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, at, Qt::NoButton);
        EXPECT_EQ(moves, 0) << "a click";
        send(QEvent::MouseButtonPress, at, Qt::LeftButton);
        send(QEvent::MouseMove, at + QPoint(1, 0), Qt::LeftButton);
        send(QEvent::MouseButtonRelease, at + QPoint(1, 0), Qt::NoButton);
        EXPECT_EQ(moves, 0) << "a jittery click";
        send(QEvent::MouseButtonPress, at, Qt::LeftButton);
        send(QEvent::MouseMove, at + QPoint(far, 0), Qt::LeftButton);
        send(QEvent::MouseMove, at + QPoint(far + 10, 5), Qt::LeftButton);
        EXPECT_EQ(moves, 1) << "a drag";
        send(QEvent::MouseButtonRelease, at + QPoint(far + 10, 5), Qt::NoButton);
    }
    WindowDrag::setSystemMoveForTesting({});
}

// ---- deep links ----------------------------------------------------------------------------

enum class Answer { None, Import, Cancel };

struct LinkCase {
    const char *what;
    QString query;                 // after "pellowmere://install-config?" with %URL% for the subscription
    QString typed;                 // what the user types into the name dialog ("" = no dialog expected)
    QString importedAs;            // profile name expected, "" = nothing imported
    QString errorToast;            // translation key or text of the expected error toast, "" = none
    Answer answer = Answer::None;  // what the user says to the import question (None: not asked)
    QString asked;                 // the name the question names
};

QList<QWidget *> visibleDialogs(const QString &name) {
    QList<QWidget *> out;
    for (QWidget *w : QApplication::allWidgets())
        if (w->objectName() == name && w->isVisible()) out << w;
    return out;
}

// Waits for the one import question and answers it; the text it showed, or "" when none came.
QString answerImportQuestion(bool import) {
    if (!pmtest::waitFor([] { return !visibleDialogs("confirmDialog").isEmpty(); })) return {};
    QWidget *dialog = visibleDialogs("confirmDialog").first();
    const QString text = dialog->findChild<QLabel *>("confirmDialogText")->text();
    dialog->findChild<QPushButton *>(import ? "confirmDialogOk" : "confirmDialogCancel")->click();
    // The answer reaches the import on a later turn of the event loop; the next link may ask then.
    if (!pmtest::waitFor([] { return !linkconsent::pending(); })) return {};
    return text;
}

class DeepLinks : public ShellTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(DeepLinks, ImportOrAskOrRefuse) {
    const LinkCase &c = GetParam();
    showHome();
    clashtest::HttpServer sub;
    sub.route("/s", {200, directProfile()});
    // The panel's own profile, which no link may replace.
    Preferences::instance().setString("profile_" + tr_("Tessamund"), "https://panel.example/sub?token=mine");
    const QString before = world().clash->currentProfile();
    QString query = c.query;
    query.replace("%URL%", QString::fromLatin1(QUrl::toPercentEncoding(sub.url("/s"))));
    const QString link = "pellowmere://install-config?" + query;
    Toasts toasts;
    shelltest::run(deeplinks::importProfile(link));
    if (!c.typed.isNull()) {
        QWidget *dialog = nullptr;
        ASSERT_TRUE(pmtest::waitFor([&] {
            for (QWidget *w : QApplication::allWidgets())
                if (w->objectName() == "inputDialog" && w->isVisible()) dialog = w;
            return dialog != nullptr;
        })) << c.what;
        dialog->findChild<QLineEdit *>("inputDialogField")->setFocus();
        QTest::keyClicks(dialog->findChild<QLineEdit *>("inputDialogField"), c.typed);
        dialog->findChild<QPushButton *>("inputDialogOk")->click();
    }
    if (c.answer != Answer::None) {
        const QString question = answerImportQuestion(c.answer == Answer::Import);
        EXPECT_TRUE(question.contains("127.0.0.1") && question.contains("\"" + c.asked + "\""))
            << c.what << ": " << question.toStdString();
    }
    if (!c.importedAs.isEmpty()) {
        EXPECT_TRUE(pmtest::waitFor([&] { return world().clash->currentProfile() == c.importedAs + ".yaml"; }, 20000))
            << c.what;
        EXPECT_EQ(Preferences::instance().getString("profile_" + c.importedAs), sub.url("/s")) << c.what;
        EXPECT_TRUE(pmtest::waitFor([] { return LoadingDialogStack::instance().count() == 0; })) << c.what;
    } else {
        QTest::qWait(500);
        EXPECT_EQ(sub.hits("/s"), 0) << c.what;
        EXPECT_EQ(world().clash->currentProfile(), before) << c.what;
    }
    EXPECT_EQ(Preferences::instance().getString("profile_" + tr_("Tessamund")), "https://panel.example/sub?token=mine")
        << c.what;
    EXPECT_TRUE(visibleDialogs("confirmDialog").isEmpty()) << c.what;
    if (!c.errorToast.isEmpty()) EXPECT_TRUE(toasts.sawError(tr_(c.errorToast))) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Links, DeepLinks,
    ::testing::Values(LinkCase{"url and name import once allowed", "url=%URL%&name=linked", QString(), "linked", "",
                               Answer::Import, "linked"},
                      LinkCase{"cancel imports nothing", "url=%URL%&name=declined", QString(), "", "", Answer::Cancel,
                               "declined"},
                      LinkCase{"no name asks", "url=%URL%", "asked", "asked", "", Answer::Import, "asked"},
                      LinkCase{"empty name asks", "url=%URL%&name=", "named", "named", "", Answer::Import, "named"},
                      LinkCase{"the panel profile's name is never given to a link", "url=%URL%&name=Orlenby", QString(),
                               "Orlenby-link", "", Answer::Import, "Orlenby-link"},
                      LinkCase{"nor in another language", "url=%URL%&name=quenlark", QString(), "quenlark-link", "",
                               Answer::Import, "quenlark-link"},
                      LinkCase{"config is reserved", "url=%URL%&name=", "config", "", "Cannot use this special name"},
                      LinkCase{"no url", "name=x", QString(), "", QStringLiteral("请导入有效的clash订阅链接")},
                      LinkCase{"only http and https", "url=file%3A%2F%2F%2Fetc%2Fpasswd&name=x", QString(), "",
                               QStringLiteral("请导入有效的clash订阅链接")}));

// An allowed link whose profile does not come stores nothing and says why.
TEST_F(ShellTest, ALinkWhoseDownloadFailsStoresNothingAndSaysWhy) {
    showHome();
    clashtest::HttpServer sub;
    sub.route("/gone", {404, "not found"});
    sub.route("/html", {200, "<html>maintenance</html>"});
    const struct {
        const char *path;
        QString why;
    } cases[] = {
        {"/gone", trParams("The server answered with HTTP @status", {{"status", "404"}})},
        {"/html", tr_("The profile is not a valid Clash profile")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const QString before = world().clash->currentProfile();
        Toasts toasts;
        shelltest::run(deeplinks::importProfile(
            "pellowmere://install-config?url=" + QString::fromLatin1(QUrl::toPercentEncoding(sub.url(c.path))) +
            "&name=broken"));
        EXPECT_FALSE(answerImportQuestion(true).isEmpty());
        EXPECT_TRUE(pmtest::waitFor(
            [&] {
                return toasts.sawError(trParams("Profile update failed", {{"why", c.why}}));
            },
            15000));
        EXPECT_TRUE(pmtest::waitFor([] { return LoadingDialogStack::instance().count() == 0; }));
        EXPECT_FALSE(Preferences::instance().contains("profile_broken"));
        EXPECT_FALSE(QFile::exists(world().work + "/broken.yaml"));
        EXPECT_EQ(world().clash->currentProfile(), before);
    }
}

TEST_F(ShellTest, ABurstOfLinksAsksOnceAndActivatesNothing) {
    showHome();
    clashtest::HttpServer sub;
    sub.route("/b", {200, directProfile()});
    const QString before = world().clash->currentProfile();
    const QString url = QString::fromLatin1(QUrl::toPercentEncoding(sub.url("/b")));
    for (int i = 0; i < 1000; ++i)
        shelltest::run(deeplinks::importProfile(
            QStringLiteral("pellowmere://install-config?url=%1&name=burst%2").arg(url, QString::number(i))));
    QTest::qWait(300);
    EXPECT_EQ(visibleDialogs("confirmDialog").size(), 1);
    EXPECT_EQ(visibleDialogs("inputDialog").size(), 0);
    EXPECT_TRUE(answerImportQuestion(false).contains("\"burst0\""));
    QTest::qWait(300);
    EXPECT_TRUE(visibleDialogs("confirmDialog").isEmpty()) << "the links that came while it asked are gone, not queued";
    EXPECT_EQ(sub.hits("/b"), 0);
    EXPECT_EQ(world().clash->currentProfile(), before);
    // Answered, the next link may ask again.
    shelltest::run(deeplinks::importProfile(QStringLiteral("pellowmere://install-config?url=%1&name=after").arg(url)));
    EXPECT_TRUE(answerImportQuestion(false).contains("\"after\""));
}

TEST_F(ShellTest, StartUpLinkAndForwardedLinksAreImported) {
    EXPECT_EQ(deeplinks::initialLink({"pellowmere", "--hidden", "clash://x?url=a"}), "clash://x?url=a");
    EXPECT_EQ(deeplinks::initialLink({"pellowmere", "--hidden", "https://x?url=a"}), "");
    EXPECT_EQ(deeplinks::initialLink({"pellowmere://x?url=a"}), "") << "the program path is no link";

    showHome();
    clashtest::HttpServer sub;
    sub.route("/f", {200, directProfile()});
    shelltest::LogLines log;
    ASSERT_TRUE(shelltest::run(deeplinks::initDeepLinks()));
    const QString link =
        "clash://install?url=" + QString::fromLatin1(QUrl::toPercentEncoding(sub.url("/f"))) + "&name=forwarded";
    emit world().clash->linkReceived(link);
    // Logged without the subscription address (its token) and the name.
    EXPECT_TRUE(log.contains("onAppLink: clash://install?url=***&name=***"));
    EXPECT_FALSE(log.containsPart("127.0.0.1"));
    EXPECT_FALSE(answerImportQuestion(true).isEmpty());
    EXPECT_TRUE(pmtest::waitFor([&] { return world().clash->currentProfile() == "forwarded.yaml"; }, 20000));
}

// ---- update check --------------------------------------------------------------------------

QByteArray appcastXml(const QString &version, const QString &os, const QString &notes) {
    return QStringLiteral(
               "<?xml version=\"1.0\"?><rss version=\"2.0\" "
               "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
               "<channel><title>x</title>"
               "<item><title>old</title><enclosure url=\"https://example.invalid/old\" sparkle:version=\"0.0.1\" "
               "sparkle:os=\"%2\"/></item>"
               "<item><title>new</title><description>%3</description>"
               "<enclosure url=\"https://example.invalid/v%1\" sparkle:version=\"%1\" sparkle:os=\"%2\"/></item>"
               "</channel></rss>")
        .arg(version, os, notes)
        .toUtf8();
}

struct UpdateCase {
    const char *what;
    QString feedVersion;
    QString os;  // "" = this system
    QString ignored;
    qint64 lastAlertAgoSecs;  // -1 = never
    bool alert;
};

class UpdateChecks : public ShellTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateChecks, AlertOnlyForANewerUnignoredVersionOutsideThreeDays) {
    const UpdateCase &c = GetParam();
    clashtest::HttpServer feed;
    feed.route("/appcast.xml", {200, appcastXml(c.feedVersion, c.os.isEmpty() ? appcast::currentOs() : c.os, "")});
    Preferences &prefs = Preferences::instance();
    prefs.setString(kUpgradeIgnoredVersion, c.ignored);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    prefs.setString(kUpgradeLastAlert, c.lastAlertAgoSecs < 0 ? QString() : QString::number(now - c.lastAlertAgoSecs));
    QWidget parent;
    UpdateCheck check(&parent);
    check.setFeedUrl(QUrl(feed.url("/appcast.xml")));
    check.setCurrentVersion("1.4.2");
    bool finished = false, alerted = false;
    QObject::connect(&check, &UpdateCheck::finished, [&](bool a) {
        finished = true;
        alerted = a;
    });
    shelltest::run(check.check());
    ASSERT_TRUE(finished) << c.what;
    EXPECT_EQ(feed.hits("/appcast.xml"), 1) << c.what;
    EXPECT_EQ(alerted, c.alert) << c.what;
    EXPECT_EQ(check.alert() != nullptr, c.alert) << c.what;
    if (c.alert) {
        const qint64 stored = prefs.getString(kUpgradeLastAlert).toLongLong();
        EXPECT_GE(stored, now) << c.what;
        check.alert()->laterButton()->click();
    }
    prefs.remove(kUpgradeIgnoredVersion);
    prefs.remove(kUpgradeLastAlert);
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, UpdateChecks,
    ::testing::Values(UpdateCase{"newer", "1.10.0", "", "", -1, true}, UpdateCase{"same", "1.4.2", "", "", -1, false},
                      UpdateCase{"older", "1.4.1", "", "", -1, false},
                      UpdateCase{"newer but ignored", "1.10.0", "", "1.10.0", -1, false},
                      UpdateCase{"another version ignored", "1.10.0", "", "1.5.0", -1, true},
                      UpdateCase{"alerted a day ago", "1.10.0", "", "", 24 * 3600, false},
                      UpdateCase{"alerted just under three days ago", "1.10.0", "", "", 3 * 24 * 3600 - 60, false},
                      UpdateCase{"alerted four days ago", "1.10.0", "", "", 4 * 24 * 3600, true},
                      UpdateCase{"only for another system", "1.10.0", "android", "", -1, false}));

TEST_F(ShellTest, VersionsCompareByNumberedParts) {
    struct Row {
        const char *a, *b;
        int sign;
    };
    for (const Row &r : {Row{"1.10.0", "1.9.9", 1}, Row{"2.0", "2", 0}, Row{"1.0.0", "1.0.0-beta", 1},
                         Row{"v1.2.3", "1.2.3", 0}, Row{"1.2.3+7", "1.2.3", 0}, Row{"0.9", "1.0", -1}}) {
        EXPECT_EQ(appcast::compareVersions(r.a, r.b), r.sign) << r.a << " vs " << r.b;
        EXPECT_EQ(appcast::compareVersions(r.b, r.a), -r.sign) << r.b << " vs " << r.a;
    }
}

struct AlertCase {
    const char *lan;
    QString title, buttons[3];
};

class AlertTexts : public ShellTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(AlertTexts, ButtonsInOrderAndTheirEffects) {
    const AlertCase &c = GetParam();
    setLocale(c.lan);
    AppcastItem item;
    item.version = item.displayVersion = "3.1.0";
    item.fileUrl = QUrl("https://example.invalid/pellowmere-3.1.0");
    item.releaseNotes = "Faster latency tests.";
    UpdateAlert alert(item, "Pellowmere", "1.4.2");
    EXPECT_EQ(alert.findChild<QLabel *>("title")->text(), c.title);
    const QString message = alert.findChild<QLabel *>("message")->text();
    EXPECT_TRUE(message.contains("Pellowmere") && message.contains("3.1.0") && message.contains("1.4.2"))
        << message.toStdString();
    EXPECT_EQ(alert.findChild<QLabel *>("releaseNotes")->text(), item.releaseNotes);
    const QList<QPushButton *> order = {alert.ignoreButton(), alert.laterButton(), alert.updateButton()};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(order[i]->text(), c.buttons[i]);
    // Left to right on screen as well.
    alert.show();
    EXPECT_LT(order[0]->x(), order[1]->x());
    EXPECT_LT(order[1]->x(), order[2]->x());
}

INSTANTIATE_TEST_SUITE_P(Languages, AlertTexts,
                         ::testing::Values(AlertCase{"en_US", "Update App?", {"IGNORE", "LATER", "UPDATE NOW"}},
                                           AlertCase{"zh_CN",
                                                     QStringLiteral("更新应用程序？"),
                                                     {QStringLiteral("不理"), QStringLiteral("以后"),
                                                      QStringLiteral("更新")}}));

TEST_F(ShellTest, IgnoreSilencesThatVersionAndUpdateNowOpensTheDownload) {
    clashtest::HttpServer feed;
    feed.route("/appcast.xml", {200, appcastXml("2.0.0", appcast::currentOs(), "Notes")});
    Preferences &prefs = Preferences::instance();
    shelltest::UrlRecorder opened;
    auto checkOnce = [&]() -> UpdateAlert * {
        prefs.remove(kUpgradeLastAlert);
        auto *check = new UpdateCheck(world().window);
        check->setFeedUrl(QUrl(feed.url("/appcast.xml")));
        check->setCurrentVersion("1.0.0");
        shelltest::run(check->check());
        return check->alert();
    };
    UpdateAlert *first = checkOnce();
    ASSERT_NE(first, nullptr);
    first->updateButton()->click();
    EXPECT_TRUE(pmtest::waitFor([&] { return opened.opened.contains(QUrl("https://example.invalid/v2.0.0")); }));
    EXPECT_TRUE(prefs.getString(kUpgradeIgnoredVersion).isEmpty());
    UpdateAlert *second = checkOnce();
    ASSERT_NE(second, nullptr);
    second->ignoreButton()->click();
    EXPECT_EQ(prefs.getString(kUpgradeIgnoredVersion), "2.0.0");
    EXPECT_EQ(checkOnce(), nullptr);
    prefs.remove(kUpgradeIgnoredVersion);
    prefs.remove(kUpgradeLastAlert);
}

TEST_F(ShellTest, SignedInMainViewRunsTheCheckAgainstTheConfiguredFeed) {
    ASSERT_TRUE(shelltest::signIn());
    clashtest::HttpServer feed;
    feed.route("/appcast.xml", {200, appcastXml("999.0.0", appcast::currentOs(), "")});
    qputenv("PELLOWMERE_UPDATE_FEED_URL", feed.url("/appcast.xml").toUtf8());
    AppSettings::reload();
    Preferences::instance().remove(kUpgradeLastAlert);
    MyHomePage::setUpdateCheckEnabled(true);
    MyHomePage *home = showHome();
    ASSERT_NE(home->updateCheck(), nullptr);
    EXPECT_TRUE(pmtest::waitFor([&] { return home->updateCheck()->alert() != nullptr; }, 10000));
    EXPECT_EQ(feed.hits("/appcast.xml"), 1);
    if (home->updateCheck()->alert()) home->updateCheck()->alert()->laterButton()->click();
    qunsetenv("PELLOWMERE_UPDATE_FEED_URL");
    AppSettings::reload();
    Preferences::instance().remove(kUpgradeLastAlert);
}

// ---- title bar and speeds ------------------------------------------------------------------

TEST_F(ShellTest, RatesShowOneDecimalInKilobytesPerSecond) {
    struct Row {
        double bytesPerSecond;
        const char *shown;
    };
    for (const Row &r : {Row{1536, "1.5"}, Row{0, "0.0"}, Row{1024 * 12.46, "12.5"},
                         Row{1024.0 * 1024 * 1024, "1048576.0"}, Row{-5, "0.0"}}) {
        EXPECT_EQ(SpeedWidget::formatRate(r.bytesPerSecond / 1024), r.shown) << r.bytesPerSecond;
    }
}

TEST_F(ShellTest, SpeedWidgetFollowsTheCoreTrafficAndTheLanguage) {
    SpeedWidget speed;
    speed.show();
    for (const char *lan : {"en_US", "zh_CN"}) {
        setLocale(lan);
        EXPECT_EQ(speed.downloadItem()->labelText(), tr_("Download")) << lan;
        EXPECT_EQ(speed.uploadItem()->labelText(), tr_("Upload")) << lan;
        // Nothing of the line is cut off.
        speed.adjustSize();
        QApplication::processEvents();
        for (SpeedItem *item : {speed.downloadItem(), speed.uploadItem()}) {
            EXPECT_GE(item->width(), 150) << lan;
            for (QLabel *l : item->findChildren<QLabel *>())
                EXPECT_GE(l->width(), l->sizeHint().width()) << lan << " " << l->text().toStdString();
        }
    }
    ClashService *clash = world().clash;
    ASSERT_TRUE(
        pmtest::waitFor([&] { return clash->coreConfig() && clash->coreConfig()->mixedPort.value_or(0) != 0; }));
    clashtest::HttpServer origin;
    origin.route("/big", {200, {}, {}, false, 16 * 1024 * 1024});
    QProcess curl;
    curl.start("curl",
               {"-s", "-o", "/dev/null", "--max-time", "60", "--limit-rate", "3M", "-x",
                QStringLiteral("http://127.0.0.1:%1").arg(*clash->coreConfig()->mixedPort), origin.url("/big")});
    ASSERT_TRUE(curl.waitForStarted());
    bool sawTraffic = false;
    pmtest::waitFor(
        [&] {
            if (clash->downloadRate() > 0) {
                sawTraffic = true;
                EXPECT_EQ(speed.downloadItem()->rateText(), SpeedWidget::formatRate(clash->downloadRate()));
            }
            return sawTraffic || curl.state() == QProcess::NotRunning;
        },
        60000);
    EXPECT_TRUE(sawTraffic);
    curl.kill();  // our own child
    curl.waitForFinished(5000);
}

TEST_F(ShellTest, TitleBarShowsTheBrandAndLogsTheMode) {
    for (const char *lan : {"en_US", "zh_CN"}) {
        setLocale(lan);
        DeskOptions bar;
        EXPECT_EQ(bar.brandText(), tr_("Tessamund")) << lan;
        EXPECT_NE(bar.brandText(), "Tessamund") << lan;
    }
    shelltest::LogLines log;
    DeskOptions bar;
    const auto &config = world().clash->coreConfig();
    const QString mode = config && config->mode ? *config->mode : QStringLiteral("Direct");
    EXPECT_TRUE(log.contains("current mode: " + mode)) << log.lines.join(" | ").toStdString();
}

// Runs last (parameterised suites run after the plain ones, in the order written): the exit lets
// the core's daemon go.
class TrayExit : public ShellTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TrayExit, ShowAndExitThroughBothListeners) {
    ASSERT_TRUE(shelltest::run(initAppTray()));
    MyHomePage *home = showHome();
    MainWindow *w = world().window;
    // "show" from minimised comes back at its size; from hidden it shows.
    w->showMinimized();
    AppTray::instance().click("show");
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->isMinimized());
    w->hide();
    AppTray::instance().click("show");
    EXPECT_TRUE(w->isVisible());
    ASSERT_TRUE(home);
    ASSERT_TRUE(world().clash->holdsLock());

    // "exit" must not leave a minimised window behind while the program ends, tray or not.
    shell::setTrayAvailableForTesting(GetParam());
    AppTray::instance().click("exit");
    EXPECT_FALSE(w->isVisible());
    ASSERT_TRUE(pmtest::waitFor([&] { return !exits.isEmpty(); }, 15000));
    EXPECT_EQ(exits, QList<int>{0});
    // The window's listener ends only after the core's daemon let go of the lock.
    EXPECT_FALSE(world().clash->holdsLock());
    EXPECT_TRUE(pmtest::waitFor([&] { return !clashExits.isEmpty(); }, 15000));
    EXPECT_EQ(clashExits, QList<int>{0});
}

INSTANTIATE_TEST_SUITE_P(Once, TrayExit, ::testing::Values(false));

}  // namespace
