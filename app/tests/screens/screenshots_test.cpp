// Renders the connection screens to PNG in light and dark, English and Chinese, for people to
// look at. Disabled in the normal run; run with
//   PM_SCREENSHOT_DIR=docs/screenshots/screens app_screens_tests --gtest_also_run_disabled_tests
//       --gtest_filter='*Screenshots*'
#include "screens_world.h"

#include "foundation/preferences.h"
#include "main/my_app.h"
#include "screen/page/home_page.h"
#include "screen/page/proxy.h"
#include "screen/page/setting.h"
#include "service/clash_service.h"
#include "ui/main_window.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QDir>
#include <gtest/gtest.h>

using namespace screenstest;

TEST(ScreenScreenshots, DISABLED_RenderEveryScreen) {
    const QString dir = qEnvironmentVariable("PM_SCREENSHOT_DIR");
    ASSERT_FALSE(dir.isEmpty()) << "set PM_SCREENSHOT_DIR";
    QDir().mkpath(dir);
    World &w = world();
    ASSERT_TRUE(signIn());
    w.clash->changeConfigField("mode", QStringLiteral("Rule"));
    run(w.clash->testAllProxies({"DIRECT", "deadA"}), 15000);
    for (const char *lan : {"en_US", "zh_CN"}) {
        for (bool dark : {false, true}) {
            Preferences::instance().setString("lan", lan);
            Preferences::instance().setBool("is_dark", dark);
            MyAppNoFirebase::changeLocale(QLocale(QString::fromLatin1(lan)));
            MyAppNoFirebase::changeThemeMode(dark);
            const QString suffix = QStringLiteral("%1-%2").arg(dark ? "dark" : "light", QString::fromLatin1(lan));
            const std::pair<const char *, std::function<QWidget *()>> screens[] = {
                {"home", [] { return new HomePage; }},
                {"proxy", [] { return new Proxy; }},
                {"setting", [] { return new Setting; }},
            };
            for (const auto &[name, make] : screens) {
                QWidget *screen = make();
                Navigator::instance().push(screen);
                w.window->resize(700, 800);
                pmtest::waitFor([] { return false; }, 300);  // layout and a few animation frames
                const QString path = dir + "/" + name + "-" + suffix + ".png";
                EXPECT_TRUE(w.window->grab().save(path)) << path.toStdString();
                Navigator::instance().pop();
            }
        }
    }
}
