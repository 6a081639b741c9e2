// The end-to-end test's driver under wine: run from the installed folder, it starts the real
// client (start-up, window, core, panel service) against the stand-in panel, signs in, picks the
// Shadowsocks node and presses connect; then it hands over to the test script, which checks the
// registry and fetches through the proxy port from outside, and on its word presses disconnect.
// Steps are told through files in a folder both sides see:
//   <dir>/connected (the proxy port), then the script writes <dir>/disconnect,
//   <dir>/disconnected once the client has cleared the system proxy;
//   then the script hands a profile link over through a second copy of the installed exe:
//   <dir>/asked (the consent question's title and text, before any answer), the script writes
//   <dir>/import (the profile's name), <dir>/imported once the client has taken the profile.
// Usage: pm_win_journey <dir> <email> <password> <node name>

#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "main/startup.h"
#include "screen/my_home_page.h"
#include "service/clash_service.h"
#include "service/v2board_service.h"
#include "ui/main_window.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

QString g_dir;
int g_failures = 0;

void say(const QString &line) {
    std::fprintf(stderr, "win-journey: %s\n", qPrintable(line));
    std::fflush(stderr);
}

bool check(bool ok, const QString &what) {
    say((ok ? "ok   " : "FAIL ") + what);
    if (!ok) ++g_failures;
    return ok;
}

// Polls without blocking the event loop; bounded.
QCoro::Task<bool> until(std::function<bool()> done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    }
    co_return true;
}

bool writeStep(const QString &name, const QByteArray &text) {
    QFile f(QDir(g_dir).filePath(name + ".part"));
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) return false;
    f.close();
    return QFile::rename(f.fileName(), QDir(g_dir).filePath(name));
}

void press(QWidget *w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

QWidget *shownConfirmDialog() {
    for (QWidget *top : QApplication::topLevelWidgets()) {
        for (QWidget *w : top->findChildren<QWidget *>("confirmDialog")) {
            if (w->isVisible()) return w;
        }
    }
    return nullptr;
}

QString stepText(const QString &name) {
    QFile f(QDir(g_dir).filePath(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

QCoro::Task<> journey(QString email, QString password, QString node) {
    const startup::Result started = co_await startup::main();
    if (!check(started.root != nullptr, "start-up")) co_return;
    started.window->show();
    auto *clash = ServiceRegistry::instance().find<ClashService>();
    auto *v2 = ServiceRegistry::instance().find<V2boardService>();
    if (!check(clash && v2, "services registered")) co_return;
    if (!check(co_await until([v2] { return !v2->siteUrl().apiurl.isEmpty(); }, 30000), "panel address discovered"))
        co_return;
    co_await until([] { return Navigator::instance().depth() > 1; }, 3000);  // the session check may offer the login
    while (Navigator::instance().depth() > 1) Navigator::instance().pop();

    co_await v2->login(email, password);
    if (!check(co_await until([v2] { return v2->isLogin(); }, 30000), "signed in")) co_return;
    const bool hasNode = co_await until(
        [clash, node] { return clash->proxiesData().value("proxies").toObject().contains(node); }, 60000);
    if (!check(hasNode, "the subscription's nodes are loaded")) co_return;
    check(clash->changeConfigField("mode", QStringLiteral("Global")), "global mode");
    check(co_await until([clash, node] { return clash->changeProxy("GLOBAL", node); }, 10000), "node chosen: " + node);
    const int port = int(clash->coreConfig() ? clash->coreConfig()->port.value_or(0) : 0);
    if (!check(port > 0, "proxy port known")) co_return;

    auto *home = qobject_cast<MyHomePage *>(Navigator::instance().top());
    QWidget *connect = home ? home->findChild<QWidget *>("connectButton") : nullptr;
    if (!check(connect && connect->isVisible(), "connect button shown")) co_return;
    press(connect);
    if (!check(co_await until([clash] { return clash->isSystemProxy(); }, 20000), "connected")) co_return;
    check(writeStep("connected", QByteArray::number(port)), "told the script");

    const bool told = co_await until([] { return QFile::exists(QDir(g_dir).filePath("disconnect")); }, 180000);
    if (!check(told, "the script's go-ahead to disconnect")) co_return;
    press(connect);
    if (!check(co_await until([clash] { return !clash->isSystemProxy(); }, 20000), "disconnected")) co_return;
    check(writeStep("disconnected", "1"), "told the script");

    // A link from outside waits for the user's yes; the question is shown to the script.
    if (!check(co_await until([] { return shownConfirmDialog() != nullptr; }, 120000), "a handed-over link asks first"))
        co_return;
    QWidget *dialog = shownConfirmDialog();
    auto *title = dialog->findChild<QLabel *>("confirmDialogTitle");
    auto *text = dialog->findChild<QLabel *>("confirmDialogText");
    auto *ok = dialog->findChild<QPushButton *>("confirmDialogOk");
    if (!check(title && text && ok, "the question's title, text and Import button")) co_return;
    check(writeStep("asked", (title->text() + "\n" + text->text()).toUtf8()), "told the script");
    if (!check(co_await until([] { return QFile::exists(QDir(g_dir).filePath("import")); }, 60000),
               "the script's go-ahead to import"))
        co_return;
    const QString profile = stepText("import");
    press(ok);
    const bool taken =
        co_await until([profile] { return Preferences::instance().contains("profile_" + profile); }, 60000);
    if (!check(taken, "Import: the core took profile " + profile)) co_return;
    check(writeStep("imported", profile.toUtf8()), "told the script");
    co_await clash->closeClashDaemon();
    ServiceRegistry::instance().clear();
    delete started.window;
}

}  // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellowmere");
    QApplication::setOrganizationName("Pellowmere");
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle("Fusion");
    const QStringList args = QApplication::arguments();
    if (args.size() != 5) {
        say("usage: pm_win_journey <dir> <email> <password> <node name>");
        return 2;
    }
    g_dir = args[1];
    QCoro::connect(journey(args[2], args[3], args[4]), &app, [] { QCoreApplication::exit(g_failures ? 1 : 0); });
    // Bounded whatever happens.
    QTimer::singleShot(300000, &app, [] {
        check(false, "finished in time");
        QCoreApplication::exit(1);
    });
    return app.exec();
}
