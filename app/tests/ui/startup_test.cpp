#include "screen/shell_support.h"
#include "qt_printers.h"
#include "env_guard.h"

#include "foundation/log.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "main/my_app.h"
#include "main/startup.h"
#include "model/app_theme.h"
#include "service/admob_service.h"
#include "service/autostart_service.h"
#include "service/clash_service.h"
#include "service/dialog_service.h"
#include "service/notification_service.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"
#include "ui/main_window.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QCoroTask>
#include <QSignalSpy>
#include <QStackedWidget>
#include <gtest/gtest.h>

#include <memory>

namespace {

struct StartupRun {
    XdgSandbox sandbox;
    startup::Result result;
    explicit StartupRun(bool autostartEntry = false) {
        ServiceRegistry::instance().clear();
        if (autostartEntry) {
            writeFile(sandbox.path("config/autostart/") + QCoreApplication::applicationName() + ".desktop",
                      "[Desktop Entry]\nType=Application\nExec=/opt/pellowmere\n");
        }
        result = QCoro::waitFor(startup::main(Preferences::instance().path()));
    }
    ~StartupRun() {
        delete result.window;
        ServiceRegistry::instance().clear();
    }
};

TEST(Startup, RegistersTheSixServicesInOrderAfterTheirInit) {
    StartupRun run;
    ASSERT_NE(run.result.root, nullptr);
    auto &reg = ServiceRegistry::instance();
    EXPECT_EQ(reg.order(), (QStringList{"NotificationService", "ClashService", "DialogService", "V2boardService",
                                        "AdMobService", "AutostartService"}));
    // Each registered instance has finished its init.
    ASSERT_NE(reg.find<NotificationService>(), nullptr);
    EXPECT_TRUE(reg.find<NotificationService>()->notifications.isInitialized());
    ASSERT_NE(reg.find<AdMobService>(), nullptr);
    EXPECT_EQ(reg.find<AdMobService>()->bannerAdUnitId, QStringLiteral("你的iOS banner 广告单元ID"));
    ASSERT_NE(reg.find<AutostartService>(), nullptr);
    EXPECT_FALSE(reg.find<AutostartService>()->isEnabled());
    EXPECT_NE(reg.find<ClashService>(), nullptr);
    EXPECT_NE(reg.find<DialogService>(), nullptr);
    EXPECT_NE(reg.find<V2boardService>(), nullptr);
}

TEST(Startup, AutostartReflectsTheEntryFoundAtStart) {
    StartupRun run(/*autostartEntry=*/true);
    auto *autostart = ServiceRegistry::instance().find<AutostartService>();
    ASSERT_NE(autostart, nullptr);
    EXPECT_TRUE(autostart->isEnabled());
}

TEST(Startup, RegistersSchemesAndPreparesAHiddenFramelessWindow) {
    StartupRun run;
    MainWindow *w = run.result.window;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(MainWindow::current(), w);
    EXPECT_FALSE(w->isVisible()) << "start-up never shows the window itself";
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::Tool)) << "no taskbar button";
    EXPECT_EQ(w->minimumSize(), QSize(700, 800));
    EXPECT_EQ(w->size(), QSize(700, 800));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((w->geometry().center() - screen.center()).manhattanLength(), 2);
    EXPECT_TRUE(QFileInfo::exists(run.sandbox.path("data/applications/pellowmere-url-handler.desktop")));
    // The root application put the first page on the navigator.
    EXPECT_EQ(Navigator::instance().topName(), "MyHomePage");
    EXPECT_TRUE(w->isAncestorOf(Navigator::instance().host()));
}

TEST(Startup, CloseHidesTheWindowInsteadOfEndingTheProgram) {
    // With a tray the window hides; the tray-less fallback (minimise) is tested with the shell.
    shell::setTrayAvailableForTesting(true);
    struct Reset {
        ~Reset() { shell::setTrayAvailableForTesting(std::nullopt); }
    } reset;
    StartupRun run;
    MainWindow *w = run.result.window;
    QSignalSpy closeRequests(w, &MainWindow::closeRequested);
    w->show();
    ASSERT_TRUE(w->isVisible());
    EXPECT_FALSE(w->close()) << "the close request is refused";
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(closeRequests.count(), 1);
    EXPECT_EQ(MainWindow::current(), w) << "the window still exists";
}

struct PrefGuard {
    ~PrefGuard() {
        Preferences::instance().remove("lan");
        Preferences::instance().remove("is_dark");
        ThemeController::instance().setDark(false);
    }
};

TEST(Startup, StoredLanguageAndThemeApplyFromTheFirstFrame) {
    PrefGuard guard;
    struct Case {
        const char *lan;
        bool dark;
        const char *home;
        QRgb page;
    };
    const Case cases[] = {
        {"en_US", true, "Home", 0xFF212121},
        {"zh_CN", false, "首页", 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        Preferences::instance().setString("lan", c.lan);
        Preferences::instance().setBool("is_dark", c.dark);
        StartupRun run;
        EXPECT_EQ(tr_("Home"), QString::fromUtf8(c.home)) << c.lan;
        EXPECT_EQ(ThemeController::instance().isDark(), c.dark);
        EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgba(), c.page);
        run.result.window->show();
        const QImage frame = run.result.window->grab().toImage();
        EXPECT_EQ(frame.pixel(5, 5), c.page) << c.lan;
    }
}

TEST(MyApp, LocaleFromLan) {
    EXPECT_EQ(MyAppNoFirebase::localeFromLan("zh_CN").name(), "zh_CN");
    EXPECT_EQ(MyAppNoFirebase::localeFromLan("en_US").name(), "en_US");
    EXPECT_EQ(MyAppNoFirebase::localeFromLan(""), QLocale::system());
}

}  // namespace

namespace {

TEST(Startup, LanguageAndThemeSwitchWhileRunning) {
    PrefGuard guard;
    Preferences::instance().setString("lan", "zh_CN");
    Preferences::instance().setBool("is_dark", false);
    StartupRun run;
    run.result.window->show();
    QWidget *page = Navigator::instance().top();
    ASSERT_NE(page, nullptr);
    auto labelTexts = [page] {
        QStringList texts;
        for (auto *l : page->findChildren<QLabel *>()) texts << l->text();
        return texts;
    };
    EXPECT_TRUE(labelTexts().contains("Quenlark"));
    MyAppNoFirebase::changeLocale(QLocale("en_US"));
    EXPECT_TRUE(labelTexts().contains("Orlenby")) << "the open page re-reads its texts";
    EXPECT_EQ(run.result.window->grab().toImage().pixel(5, 5), 0xFFFFFFFFu);
    MyAppNoFirebase::changeThemeMode(true);
    EXPECT_EQ(run.result.window->grab().toImage().pixel(5, 5), 0xFF212121u);
    EXPECT_EQ(Navigator::instance().top(), page) << "nothing was rebuilt";
}

}  // namespace
