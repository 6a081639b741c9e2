#include "qt_printers.h"
#include "env_guard.h"
#include "recorders.h"

#include "foundation/log.h"
#include "main/startup.h"
#include "platform/autostart.h"
#include "platform/desktop_entry.h"
#include "platform/launcher.h"
#include "platform/url_scheme.h"
#include "tools/customlaunch.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace {

TEST(DesktopKeyFile, KeepsUnrelatedContentWhenEditing) {
    DesktopKeyFile f;
    f.parse("# user notes\n[Default Applications]\ntext/html=firefox.desktop;\n\n[Removed Associations]\nx=y\n");
    f.setList("Default Applications", "x-scheme-handler/clash", {"a.desktop"});
    f.setValue("Added Associations", "k", "v");
    const QString out = f.toString();
    EXPECT_TRUE(
        out.startsWith("# user notes\n[Default Applications]\ntext/html=firefox.desktop;\n"
                       "x-scheme-handler/clash=a.desktop;\n\n[Removed Associations]\nx=y\n"))
        << out.toStdString();
    EXPECT_TRUE(out.endsWith("[Added Associations]\nk=v\n")) << out.toStdString();
    EXPECT_EQ(f.list("Default Applications", "text/html"), QStringList{"firefox.desktop"});
}

TEST(DesktopKeyFile, QuotesExecArguments) {
    EXPECT_EQ(desktop_paths::quoteExecArgument("/opt/p m/bin"), "\"/opt/p m/bin\"");
    // $ and " are escaped for the Exec grammar, then the backslash itself once more for the file.
    EXPECT_EQ(desktop_paths::quoteExecArgument("/a$b\"c"), "\"/a\\\\$b\\\\\"c\"");
    EXPECT_EQ(desktop_paths::quoteExecArgument("/100%"), "\"/100%%\"");
}

TEST(XdgUrlScheme, RegistersBothSchemesAsDefaultHandlerWithoutLosingOthers) {
    XdgSandbox sandbox;
    writeFile(sandbox.path("config/mimeapps.list"),
              "[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/clash=other-client.desktop;\n");
    XdgUrlSchemeRegistrar registrar;
    ASSERT_TRUE(startup::_registerWindowsProtocol(&registrar));
    ASSERT_TRUE(startup::_registerWindowsProtocol(&registrar)) << "registering again must be harmless";

    EXPECT_EQ(XdgUrlSchemeRegistrar::desktopFilePath(),
              sandbox.path("data/applications/") + XdgUrlSchemeRegistrar::kDesktopFileName);
    DesktopKeyFile entry;
    ASSERT_TRUE(entry.load(XdgUrlSchemeRegistrar::desktopFilePath()));
    EXPECT_EQ(entry.list("Desktop Entry", "MimeType"),
              (QStringList{"x-scheme-handler/pellowmere", "x-scheme-handler/clash"}));
    EXPECT_EQ(entry.value("Desktop Entry", "Type"), "Application");
    EXPECT_EQ(entry.value("Desktop Entry", "Exec"),
              desktop_paths::quoteExecArgument(QCoreApplication::applicationFilePath()) + " %u");

    DesktopKeyFile apps;
    ASSERT_TRUE(apps.load(sandbox.path("config/mimeapps.list")));
    const QString self = XdgUrlSchemeRegistrar::kDesktopFileName;
    EXPECT_EQ(apps.list("Default Applications", "x-scheme-handler/pellowmere"), QStringList{self});
    EXPECT_EQ(apps.list("Default Applications", "x-scheme-handler/clash"), QStringList{self});
    EXPECT_EQ(apps.list("Default Applications", "text/html"), QStringList{"firefox.desktop"});
    EXPECT_EQ(apps.list("Added Associations", "x-scheme-handler/clash"), QStringList{self});

    // The launcher's lookup now finds our entry for both schemes.
    EXPECT_EQ(XdgLauncher::handlerFor("pellowmere"), self);
    EXPECT_EQ(XdgLauncher::handlerFor("clash"), self);
}

TEST(XdgUrlScheme, RefusesBadSchemeAndExecutable) {
    XdgSandbox sandbox;
    XdgUrlSchemeRegistrar r;
    EXPECT_FALSE(r.registerScheme("bad scheme", "/bin/true"));
    EXPECT_FALSE(r.registerScheme("1abc", "/bin/true"));
    EXPECT_FALSE(r.registerScheme("ok", "/bin/true\nExec=evil"));
    EXPECT_FALSE(r.registerScheme("ok", ""));
    EXPECT_FALSE(QFileInfo::exists(XdgUrlSchemeRegistrar::desktopFilePath()));
}

TEST(XdgAutostart, ReportsOnlyAnActiveEntry) {
    struct Case {
        const char *name;
        const char *content;  // nullptr: no file
        bool enabled;
    };
    const Case cases[] = {
        {"missing", nullptr, false},
        {"plain", "[Desktop Entry]\nType=Application\nExec=/opt/pellowmere\n", true},
        {"hidden", "[Desktop Entry]\nType=Application\nExec=/opt/pellowmere\nHidden=true\n", false},
        {"gnome-off", "[Desktop Entry]\nExec=/opt/pellowmere\nX-GNOME-Autostart-enabled=false\n", false},
        {"gnome-on", "[Desktop Entry]\nExec=/opt/pellowmere\nX-GNOME-Autostart-enabled=true\n", true},
        {"no-exec", "[Desktop Entry]\nType=Application\n", false},
        {"no-group", "Exec=/opt/pellowmere\n", false},
    };
    for (const Case &c : cases) {
        XdgSandbox sandbox;
        if (c.content) writeFile(sandbox.path("config/autostart/Pellowmere.desktop"), c.content);
        XdgLaunchAtStartup backend;
        backend.setup("Pellowmere", "/opt/pellowmere");
        EXPECT_EQ(backend.entryPath(), sandbox.path("config/autostart/Pellowmere.desktop"));
        EXPECT_EQ(backend.isEnabled(), c.enabled) << c.name;
    }
    XdgSandbox sandbox;
    writeFile(sandbox.path("config/x.desktop"), "[Desktop Entry]\nExec=/bin/true\n");
    XdgLaunchAtStartup escaping;
    escaping.setup("../x", "/bin/true");
    EXPECT_FALSE(escaping.isEnabled()) << "an app name must not reach outside the autostart folder";
}

TEST(XdgLauncher, FindsHandlersInListsAndCachesOnlyWhenTheEntryExists) {
    XdgSandbox sandbox;
    EXPECT_FALSE(XdgLauncher().canLaunch(QUrl("tg://socks?server=127.0.0.1&port=7890")));
    // A cache entry whose desktop file is gone does not count.
    writeFile(sandbox.path("sysdata/applications/mimeinfo.cache"),
              "[MIME Cache]\nx-scheme-handler/tg=telegram.desktop;\nx-scheme-handler/https=browser.desktop;\n");
    EXPECT_FALSE(XdgLauncher().canLaunch(QUrl("tg://socks?server=127.0.0.1&port=7890")));
    writeFile(sandbox.path("sysdata/applications/telegram.desktop"), "[Desktop Entry]\nExec=telegram %u\n");
    EXPECT_TRUE(XdgLauncher().canLaunch(QUrl("tg://socks?server=127.0.0.1&port=7890")));
    EXPECT_FALSE(XdgLauncher().canLaunch(QUrl("https://example.com/")));
    sandbox.set("BROWSER", "firefox");
    EXPECT_TRUE(XdgLauncher().canLaunch(QUrl("https://example.com/")));
    // The user's own default wins over the system cache.
    writeFile(sandbox.path("data/applications/mytg.desktop"), "[Desktop Entry]\nExec=mytg %u\n");
    writeFile(sandbox.path("config/mimeapps.list"), "[Default Applications]\nx-scheme-handler/tg=mytg.desktop\n");
    EXPECT_EQ(XdgLauncher::handlerFor("tg"), "mytg.desktop");
}

TEST(CustomLaunch, LogsCantLaunchWhenNothingHandlesTheLink) {
    XdgSandbox sandbox;  // no handlers anywhere, real platform launcher
    Launcher::setCurrent(nullptr);
    pmtest::LogLines log;
    QCoro::waitFor(customLaunch(QUrl("tg://socks?server=127.0.0.1&port=7890")));
    EXPECT_EQ(log.lines, QStringList{"cant launch"});
}

TEST(CustomLaunch, OpensAllowedSchemesAndRefusesOthers) {
    QList<QUrl> opened;
    Launcher::setCurrent(std::make_unique<pmtest::RecordingLauncher>(&opened, true));
    pmtest::LogLines log;
    QCoro::waitFor(customLaunch(QUrl("https://panel.example/#/login?redirect=order")));
    QCoro::waitFor(customLaunch(QUrl("tg://socks?server=127.0.0.1&port=7890")));
    QCoro::waitFor(customLaunch(QUrl("file:///etc/passwd")));
    QCoro::waitFor(customLaunch(QUrl("vscode://run")));
    Launcher::setCurrent(nullptr);
    EXPECT_EQ(opened, (QList<QUrl>{QUrl("https://panel.example/#/login?redirect=order"),
                                   QUrl("tg://socks?server=127.0.0.1&port=7890")}));
    EXPECT_EQ(log.lines, (QStringList{"cant launch", "cant launch"}));
}

}  // namespace
