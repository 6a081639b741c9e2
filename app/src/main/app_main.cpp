#include "main/app_main.h"

#include "foundation/log.h"
#include "foundation/service_registry.h"
#include "main/startup.h"
#include "screen/screenshot_view.h"
#include "screen/shell_support.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

namespace {
struct Options {
    QString screenshot;   // grab the window into this PNG once it is up, then quit
    QString view;         // what the screenshot shows: home, proxy, settings, signed-out
    bool hidden = false;  // start in the tray without showing the window
};

Options parseOptions(const QStringList &args) {
    QCommandLineParser parser;
    QCommandLineOption screenshot("screenshot", "Save the window as a PNG to <path> and quit.", "path");
    QCommandLineOption hidden("hidden", "Start without showing the window.");
    QCommandLineOption view("screenshot-view",
                            "With --screenshot: home, proxy, settings, signed-out, tray or tray-connected.", "view");
    parser.addOptions({screenshot, hidden, view});
    parser.addPositionalArgument("link", "A pellowmere:// or clash:// link to import.");
    parser.parse(args);  // unknown options are left for later modules, not fatal
    Options o;
    o.screenshot = parser.value(screenshot);
    o.view = parser.value(view);
    o.hidden = parser.isSet(hidden);
    return o;
}

QCoro::Task<> host(Options options) {
    const startup::Result r = co_await startup::main();
    if (!r.root) {
        QCoreApplication::exit(1);
        co_return;
    }
    // The start-up itself never shows the window; as the window's host we do, like a native
    // desktop program's runner.
    // Without a tray a hidden window could never come back: start shown, with a taskbar button
    // so a minimised window stays reachable.
    const bool tray = shell::trayAvailable();
    if (!tray) r.window->setWindowFlag(Qt::Tool, false);
    if (!options.hidden || !options.screenshot.isEmpty() || !tray) r.window->show();
    if (!options.screenshot.isEmpty() && options.view.startsWith(QLatin1String("tray"))) {
        // The tray menu over the desktop: the window stays hidden, the screen is grabbed.
        r.window->hide();
        co_await shell::prepareScreenshotView(QStringLiteral("home"));
        const QRect area = co_await shell::popUpTrayMenu(options.view);
        QScreen *screen = QGuiApplication::primaryScreen();
        const bool ok =
            !area.isEmpty() && screen &&
            screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(options.screenshot, "PNG");
        debugLog(ok ? "screenshot saved: " + options.screenshot
                    : "screenshot failed (no tray?): " + options.screenshot);
        QCoreApplication::exit(ok ? 0 : 1);
        co_return;
    }
    if (!options.screenshot.isEmpty()) {
        if (!options.view.isEmpty()) co_await shell::prepareScreenshotView(options.view);
        QTimer::singleShot(options.view.isEmpty() ? 300 : 800, r.window, [w = r.window, path = options.screenshot] {
            const bool ok = w->grab().save(path, "PNG");
            debugLog(ok ? "screenshot saved: " + path : "screenshot failed: " + path);
            QCoreApplication::exit(ok ? 0 : 1);
        });
    }
}
}  // namespace

QCoro::Task<> startPellowmere(QStringList arguments) { co_await host(parseOptions(arguments)); }

int runPellowmere(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellowmere");
    QApplication::setOrganizationName("Pellowmere");
    QApplication::setApplicationVersion(PM_VERSION);
    // Closing the window hides it; only the tray's exit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    // One look on every platform, and one that follows the theme's palette (native Windows styles
    // ignore most of it).
    QApplication::setStyle("Fusion");
    auto started = startPellowmere(QApplication::arguments());
    const int code = app.exec();
    // Services unregister from the tray, which dies with the application object: let them go first.
    ServiceRegistry::instance().clear();
    return code;
}
