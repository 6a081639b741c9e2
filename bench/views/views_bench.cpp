// views_bench [--connections N,...] [--lines L,...] [--seconds S]
//
// Over the real core (this tree's libclash), under the offscreen platform:
//   - connections: N live connections through the core's mixed port to a loopback origin that
//     sends each of them 1 KiB a second; the connections screen shows them, its list read from
//     the core once a second;
//   - logs: the core logs L lines a second (a node switch each, from a second thread), read from
//     its log stream into the logs screen at debug level.
// A 16 ms frame timer repaints the window synchronously; each frame's cost is the GUI thread's CPU
// time since the frame before (the feed's reading and parsing, the model's update, the paint).
// The clients and the origin run on their own thread, so their work is not counted. The smaller
// N / L runs first in the same process as the peer.
#include "foundation/app_settings.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "gui_bench.h"
#include "http/request.h"
#include "generated_bindings/native_library.h"
#include "screen/page/connections.h"
#include "screen/page/logs.h"
#include "service/clash_service.h"
#include "service/connections_model.h"
#include "service/controller_feed.h"
#include "service/log_model.h"

#include <QApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkProxy>
#include <QStandardPaths>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace {
using namespace benchutil;

// Frames at 16 ms while `seconds` pass: each repaints `window` and costs what the GUI thread
// spent since the frame before.
Stats frames(QWidget *window, int seconds) {
    std::vector<double> cost;
    double last = threadCpuMs();
    QTimer tick;
    tick.setInterval(16);
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, window, [&] {
        window->repaint();
        const double now = threadCpuMs();
        cost.push_back(now - last);
        last = now;
    });
    // A real event loop: it sleeps between events, so idle time costs nothing.
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    last = threadCpuMs();
    tick.start();
    loop.exec();
    return statsOf(cost);
}

// The origin and the clients, on a thread of their own.
class Traffic : public QObject {
public:
    Traffic(int proxyPort) : proxyPort_(proxyPort) {}
    void start(int connections) {
        origin_ = new QTcpServer(this);
        origin_->listen(QHostAddress::LocalHost, 0);
        connect(origin_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = origin_->nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    if (!s->readAll().contains("\r\n\r\n") || s->property("answered").toBool()) return;
                    s->setProperty("answered", true);
                    s->write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
                    served_ << s;
                });
            }
        });
        pump_ = new QTimer(this);
        connect(pump_, &QTimer::timeout, this, [this] {
            const QByteArray kib(1024, 'p');
            for (QTcpSocket *s : served_) s->write(kib);
        });
        pump_->start(1000);
        for (int i = 0; i < connections; ++i) {
            auto *c = new QTcpSocket(this);
            connect(c, &QTcpSocket::readyRead, c, [c] { c->readAll(); });
            c->connectToHost(QHostAddress::LocalHost, quint16(proxyPort_));
            c->write(QStringLiteral("GET http://127.0.0.1:%1/held/%2 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n")
                         .arg(origin_->serverPort())
                         .arg(i)
                         .toUtf8());
            clients_ << c;
        }
    }
    void stop() {
        for (QTcpSocket *c : clients_) c->abort();
        for (QTcpSocket *s : served_) s->abort();
        qDeleteAll(clients_);
        clients_.clear();
        served_.clear();
        delete pump_;
        delete origin_;
    }
    std::atomic<int> servedCount{0};

private:
    int proxyPort_;
    QTcpServer *origin_ = nullptr;
    QTimer *pump_ = nullptr;
    QList<QTcpSocket *> clients_;
    QList<QTcpSocket *> served_;
};

// Switches the PICK group back and forth `perSecond` times a second; the core logs each switch.
class Switcher : public QObject {
public:
    Switcher(QUrl base, QByteArray secret, int perSecond)
        : base_(std::move(base)), secret_(std::move(secret)), rate_(perSecond) {}
    void start() {
        nam_ = new QNetworkAccessManager(this);
        nam_->setProxy(QNetworkProxy::NoProxy);
        timer_ = new QTimer(this);
        timer_->setTimerType(Qt::PreciseTimer);
        clock_.start();
        connect(timer_, &QTimer::timeout, this, [this] {
            const qint64 due = clock_.elapsed() * rate_ / 1000;
            while (sent_ < due && inFlight_ < 64) send();
        });
        timer_->start(5);
    }
    void stop() { delete timer_; }
    qint64 sent() const { return sent_; }

private:
    void send() {
        QNetworkRequest req(QUrl(base_.toString() + "/proxies/PICK"));
        req.setRawHeader("Authorization", "Bearer " + secret_);
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        const QByteArray body = (sent_ % 2) ? R"({"name":"DIRECT"})" : R"({"name":"other"})";
        QNetworkReply *r = nam_->put(req, body);
        ++sent_;
        ++inFlight_;
        connect(r, &QNetworkReply::finished, this, [this, r] {
            --inFlight_;
            r->deleteLater();
        });
    }
    QUrl base_;
    QByteArray secret_;
    int rate_;
    QNetworkAccessManager *nam_ = nullptr;
    QTimer *timer_ = nullptr;
    QElapsedTimer clock_;
    qint64 sent_ = 0;
    int inFlight_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    QTemporaryDir dir;
    benchutil::usePrivateHome(dir);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellowmere");
    QApplication::setOrganizationName("Pellowmere");
    QStandardPaths::setTestModeEnabled(true);

    QList<int> connectionCounts{200, 2000};
    QList<int> lineRates{100, 1000};
    int seconds = 10;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const auto list = [&] {
            QList<int> out;
            for (const QString &n : args[i + 1].split(',')) out << n.toInt();
            return out;
        };
        if (args[i] == "--connections") connectionCounts = list();
        else if (args[i] == "--lines") lineRates = list();
        else if (args[i] == "--seconds") seconds = args[i + 1].toInt();
    }

    Preferences &prefs = Preferences::instance();
    prefs.open(dir.path() + "/preferences.ini");
    ClashService::setApplicationSupportDirForTesting(dir.path() + "/support");
    qputenv("PELLOWMERE_CONTROLLER_PORT", QByteArray::number(freePort()));
    AppSettings::reload();
    const int mixed = freePort();
    prefs.setInt("http-port", freePort());
    prefs.setInt("socks-port", freePort());
    prefs.setInt("mixed-port", mixed);
    ClashService::setExitHandler([](int code) {
        std::fprintf(stderr, "views_bench: the core service ended the process (%d)\n", code);
        std::_Exit(2);
    });
    auto owned = std::make_unique<ClashService>();
    ClashService *clash = owned.get();
    bool started = false;
    [](ClashService *c, bool *ok) -> QCoro::Task<> {
        co_await c->init();
        *ok = true;
    }(clash, &started);
    if (!spinUntil([&] { return started && clash->coreConfig().has_value(); }, 30000)) {
        std::fprintf(stderr, "views_bench: the core did not start\n");
        return 2;
    }
    ServiceRegistry::instance().put(std::move(owned));
    // A profile with a group to switch (the log's source) and DIRECT for the connections.
    const QString profile = clash->workDirectory() + "/Bench.yaml";
    QFile pf(profile);
    pf.open(QIODevice::WriteOnly);
    pf.write(QStringLiteral(
                 "mixed-port: %1\nproxies:\n  - {name: other, type: http, server: 127.0.0.1, port: %2}\n"
                 "proxy-groups:\n  - {name: PICK, type: select, proxies: [DIRECT, other]}\nrules:\n  - MATCH,DIRECT\n")
                 .arg(mixed)
                 .arg(freePort())
                 .toUtf8());
    pf.close();
    bool changed = false;
    [](ClashService *c, QString p, bool *ok) -> QCoro::Task<> { *ok = co_await c->changeYaml(p); }(clash, profile,
                                                                                                   &changed);
    spinUntil([&] { return changed; }, 10000);
    const int proxyPort = int(clash->coreConfig()->mixedPort.value_or(mixed));

    QWidget window;
    window.resize(1100, 800);
    std::printf("Frames every 16 ms for %d s; cost = GUI-thread CPU per frame (ms)\n\n", seconds);
    std::printf(
        "| screen | load | rows shown | frames | CPU per frame: mean / p95 / max (ms) | frames over 16 ms CPU |\n");
    std::printf("|---|---|---|---|---|---|\n");

    for (int n : connectionCounts) {
        QThread thread;
        auto *traffic = new Traffic(proxyPort);
        traffic->moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(
            traffic, [traffic, n] { traffic->start(n); }, Qt::BlockingQueuedConnection);
        auto *page = new ConnectionsPage(&window);
        page->resize(window.size());
        window.show();
        page->show();
        if (!spinUntil([&] { return page->model()->rowCount() >= n; }, 60000)) {
            std::fprintf(stderr, "views_bench: %d of %d connections live\n", page->model()->rowCount(), n);
            return 2;
        }
        const Stats s = frames(&window, seconds);
        std::printf("| connections | %d live, 1 KiB/s each | %d | %d | %.2f / %.2f / %.2f | %d |\n", n,
                    page->model()->rowCount(), s.count, s.mean, s.p95, s.max, s.over16);
        std::fflush(stdout);
        delete page;
        QMetaObject::invokeMethod(
            traffic, [traffic] { traffic->stop(); }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
        delete traffic;
        spinUntil([] { return false; }, 1500);
    }

    for (int rate : lineRates) {
        auto *page = new LogsPage(&window);
        page->resize(window.size());
        clash->controllerFeed()->setLogLevel(LogLevel::Debug);
        window.show();
        page->show();
        spinUntil([] { return false; }, 500);
        QThread thread;
        auto *sw = new Switcher(Request::baseUrl(), clashFFI().get_controller_secret(), rate);
        sw->moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(
            sw, [sw] { sw->start(); }, Qt::BlockingQueuedConnection);
        qint64 lines = 0;
        auto counter = QObject::connect(clash->controllerFeed(), &ControllerFeed::logLine, page, [&] { ++lines; });
        const Stats s = frames(&window, seconds);
        QObject::disconnect(counter);
        QMetaObject::invokeMethod(
            sw, [sw] { sw->stop(); }, Qt::BlockingQueuedConnection);
        std::printf(
            "| logs | %d lines/s asked, %.0f lines/s read | %d (of at most %d) | %d | %.2f / %.2f / %.2f | %d |\n",
            rate, double(lines) / seconds, page->model()->rowCount(), page->model()->capacity(), s.count, s.mean, s.p95,
            s.max, s.over16);
        std::fflush(stdout);
        thread.quit();
        thread.wait();
        delete sw;
        delete page;
        spinUntil([] { return false; }, 1000);
    }
    return 0;
}
