#include "main/app_main.h"

#include "foundation/log.h"
#include "main/startup.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

namespace {
struct Options {
    QString screenshot;  // grab the window into this PNG once it is up, then quit
    bool hidden = false; // start in the tray without showing the window
};

Options parseOptions(const QStringList &args) {
    QCommandLineParser parser;
    QCommandLineOption screenshot("screenshot", "Save the window as a PNG to <path> and quit.", "path");
    QCommandLineOption hidden("hidden", "Start without showing the window.");
    parser.addOptions({screenshot, hidden});
    parser.addPositionalArgument("link", "A pellowmere:// or clash:// link to import.");
    parser.parse(args);  // unknown options are left for later modules, not fatal
    return Options{parser.value(screenshot), parser.isSet(hidden)};
}

QCoro::Task<> host(Options options) {
    const startup::Result r = co_await startup::main();
    if (!r.root) {
        QCoreApplication::exit(1);
        co_return;
    }
    // The start-up itself never shows the window; as the window's host we do, like a native
    // desktop program's runner.
    if (!options.hidden || !options.screenshot.isEmpty()) r.window->show();
    if (!options.screenshot.isEmpty()) {
        QTimer::singleShot(300, r.window, [w = r.window, path = options.screenshot] {
            const bool ok = w->grab().save(path, "PNG");
            debugLog(ok ? "screenshot saved: " + path : "screenshot failed: " + path);
            QCoreApplication::exit(ok ? 0 : 1);
        });
    }
}
}  // namespace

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
    const Options options = parseOptions(QApplication::arguments());
    auto started = host(options);
    return app.exec();
}
