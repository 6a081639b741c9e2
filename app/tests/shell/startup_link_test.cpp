// A link given on the command line, started the way a user starts the client: the test binary is
// run again with the link as its argument and starts the client as the executable does.
#include "core_world.h"

#include "main/app_main.h"
#include "translation/clash_translation.h"
#include "ui/overlay.h"

#include <QApplication>
#include <QLabel>
#include <QSettings>
#include <QUrl>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Child side: start the client with this process's own arguments and report what the user sees:
// each toast (and whether it was drawn on a visible window) up to the link's, or the name dialog's
// title.
TEST(StartUpLinkHelper, DISABLED_StartWithLink) {
    QObject::connect(&Overlay::instance(), &Overlay::shown, [](Overlay::Kind, const QString &text) {
        QWidget *view = Overlay::instance().view();
        const bool drawn = view && view->isVisible() && view->window()->isVisible();
        std::printf("TOAST:%s|%s\n", text.toUtf8().constData(), drawn ? "drawn" : "lost");
        std::fflush(stdout);
        if (text == QStringLiteral("请导入有效的clash订阅链接")) std::_Exit(0);
    });
    auto started = startPellowmere(QCoreApplication::arguments());
    pmtest::waitFor(
        [] {
            for (QWidget *w : QApplication::allWidgets()) {
                if (w->objectName() != "inputDialog" || !w->isVisible()) continue;
                auto *title = w->findChild<QLabel *>("inputDialogTitle");
                std::printf("TITLE:%s\n", title ? title->text().toUtf8().constData() : "");
                std::fflush(stdout);
                std::_Exit(0);
            }
            return false;
        },
        60000);
    std::_Exit(3);  // neither a toast nor the dialog came
}

struct LinkCase {
    const char *what;
    const char *lan;
    const char *query;  // after "pellowmere://install-config?"
    QString seen;
};

TEST(StartUpLink, HandledOnceWindowOverlayAndStoredLanguageAreReady) {
    const LinkCase cases[] = {
        {"invalid link, Chinese", "zh_CN", "name=x", QStringLiteral("TOAST:请导入有效的clash订阅链接|drawn")},
        {"invalid link, English", "en_US", "url=ftp%3A%2F%2Fx&name=x",
         QStringLiteral("TOAST:请导入有效的clash订阅链接|drawn")},
        {"no name, Chinese", "zh_CN", "url=http%3A%2F%2F127.0.0.1%3A1%2Fs", QStringLiteral("TITLE:给订阅取个名字吧")},
        {"no name, English", "en_US", "url=http%3A%2F%2F127.0.0.1%3A1%2Fs",
         QStringLiteral("TITLE:What is your config name")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString dir = pmtest::tempDir() + "/startup-link-" + QString::number(&c - cases);
        const QString prefs = dir + "/preferences.ini";
        {
            QSettings s(prefs, QSettings::IniFormat);
            s.setValue("lan", c.lan);
            s.setValue("http-port", clashtest::freePort());
            s.setValue("socks-port", clashtest::freePort());
            s.setValue("mixed-port", clashtest::freePort());
        }
        auto child = clashtest::startHelper("StartUpLinkHelper.DISABLED_StartWithLink",
                                            {QStringLiteral("pellowmere://install-config?") + c.query},
                                            {{"PELLOWMERE_PREFERENCES", prefs},
                                             {"PELLOWMERE_CONTROLLER_PORT", QString::number(clashtest::freePort())},
                                             // Windows sends a program's log to the debugger, not to stderr
                                             {"QT_FORCE_STDERR_LOGGING", "1"}});
        ASSERT_TRUE(pmtest::waitFor([&] { return child->state() == QProcess::NotRunning; }, 90000));
        const QString out = QString::fromUtf8(child->readAllStandardOutput()).remove(QLatin1Char('\r'));
        const QString err = QString::fromUtf8(child->readAllStandardError());
        EXPECT_EQ(child->exitCode(), 0) << out.toStdString() << err.toStdString();
        EXPECT_TRUE(out.contains(c.seen + "\n")) << out.toStdString();
        // The link is logged, its values are not (a subscription address carries its token).
        EXPECT_TRUE(err.contains("getInitialAppLink: pellowmere://install-config?")) << err.toStdString();
        const QString value = QString::fromLatin1(c.query).section('=', 1).section('&', 0, 0);
        EXPECT_FALSE(err.contains("getInitialAppLink: pellowmere://install-config?" + QString::fromLatin1(c.query)));
        EXPECT_FALSE(err.contains("=" + value) || err.contains("=" + QUrl::fromPercentEncoding(value.toLatin1())))
            << value.toStdString();
    }
}

}  // namespace
