// screens_bench [--nodes N,...] [--opens R] [--step PX]
//
// Opens the proxy screen over the real core (this tree's libclash) with a profile whose selector
// group holds N nodes, and times
//   - opening: building the screen and painting the window once, R times;
//   - scrolling: one scroll step of PX pixels plus a synchronous repaint of the whole window, for
//     every step from the top of the list to its bottom.
// Each N runs in the same process, so the smallest N is the peer the others compare against.
// Runs under the offscreen platform with private preference and data folders; the nodes point at
// loopback ports nothing listens on and are never dialled.
#include "foundation/app_settings.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "gui_bench.h"
#include "screen/page/proxy.h"
#include "screen/widgets/node_list.h"
#include "service/clash_service.h"

#include <QApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {
using namespace benchutil;

QByteArray profileOf(int nodes) {
    static const char *const places[] = {"香港", "日本", "新加坡", "美国", "台湾", "英国", "德国", "韩国"};
    QByteArray proxies, members;
    for (int i = 0; i < nodes; ++i) {
        const QString name =
            QStringLiteral("%1 %2 · IPLC").arg(QString::fromUtf8(places[i % 8])).arg(i + 1, 3, 10, QChar('0'));
        proxies += QStringLiteral("  - {name: \"%1\", type: http, server: 127.0.0.1, port: %2}\n")
                       .arg(name)
                       .arg(20000 + i)
                       .toUtf8();
        members += (i ? ", \"" : "\"") + name.toUtf8() + "\"";
    }
    return "mixed-port: 0\nproxies:\n" + proxies + "proxy-groups:\n  - {name: NODES, type: select, proxies: [" +
           members + "]}\nrules:\n  - MATCH,NODES\n";
}

double msSince(const QElapsedTimer &t) { return t.nsecsElapsed() / 1e6; }

}  // namespace

int main(int argc, char **argv) {
    QTemporaryDir dir;
    benchutil::usePrivateHome(dir);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellowmere");
    QApplication::setOrganizationName("Pellowmere");
    QStandardPaths::setTestModeEnabled(true);

    QList<int> nodeCounts{50, 500};
    int opens = 15;
    int step = 40;  // about one wheel notch
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--nodes") {
            nodeCounts.clear();
            for (const QString &n : args[i + 1].split(',')) nodeCounts << n.toInt();
        } else if (args[i] == "--opens") {
            opens = args[i + 1].toInt();
        } else if (args[i] == "--step") {
            step = args[i + 1].toInt();
        }
    }

    Preferences &prefs = Preferences::instance();
    prefs.open(dir.path() + "/preferences.ini");
    ClashService::setApplicationSupportDirForTesting(dir.path() + "/support");
    qputenv("PELLOWMERE_CONTROLLER_PORT", QByteArray::number(freePort()));
    AppSettings::reload();
    prefs.setInt("http-port", freePort());
    prefs.setInt("socks-port", freePort());
    prefs.setInt("mixed-port", freePort());
    ClashService::setExitHandler([](int code) {
        std::fprintf(stderr, "screens_bench: the core service ended the process (%d)\n", code);
        std::exit(1);
    });

    auto owned = std::make_unique<ClashService>();
    ClashService *clash = owned.get();
    runTask([](ClashService *c) -> QCoro::Task<> { co_await c->init(); }(clash), 30000);
    ServiceRegistry::instance().put(std::move(owned));
    if (!spinUntil([clash] { return clash->coreConfig().has_value(); }, 20000)) {
        std::fprintf(stderr, "screens_bench: the core did not start\n");
        return 1;
    }
    clash->changeConfigField("mode", QStringLiteral("Rule"));

    QWidget window;
    window.resize(700, 800);
    auto *column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    window.show();
    QCoreApplication::processEvents();

    std::printf(
        "| nodes | open, wall: median / max (ms) | open, CPU: median (ms) | scroll frame, wall: median / p95 / max "
        "(ms) "
        "| scroll frame, CPU: median / p95 / max (ms) | frames |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int n : nodeCounts) {
        const QString path = QDir(clash->workDirectory()).filePath(QStringLiteral("nodes-%1.yaml").arg(n));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(profileOf(n)) < 0) return 1;
        f.close();
        bool accepted = false;
        runTask(
            [](ClashService *c, QString p, bool *ok) -> QCoro::Task<> {
                try {
                    *ok = co_await c->changeYaml(p);
                } catch (const std::exception &e) { std::fprintf(stderr, "screens_bench: %s\n", e.what()); }
            }(clash, path, &accepted),
            60000);
        const bool loaded = spinUntil(
            [&] {
                return clash->proxiesData()
                           .value("proxies")
                           .toObject()
                           .value("NODES")
                           .toObject()
                           .value("all")
                           .toArray()
                           .size() == n;
            },
            30000);
        if (!accepted || !loaded) {
            std::fprintf(stderr, "screens_bench: the core did not take the %d-node profile\n", n);
            return 1;
        }

        std::vector<double> openTimes, openCpu;
        for (int r = 0; r < opens; ++r) {
            QElapsedTimer t;
            t.start();
            const double cpu0 = threadCpuMs();
            auto *screen = new Proxy(&window);
            column->addWidget(screen);
            screen->show();
            window.repaint();
            openCpu.push_back(threadCpuMs() - cpu0);
            openTimes.push_back(msSince(t));
            delete screen;
            QCoreApplication::processEvents();
        }

        auto *screen = new Proxy(&window);
        column->addWidget(screen);
        screen->show();
        window.repaint();
        NodeListView *view = screen->pageFor("NODES");
        if (!view || view->nodes()->members().size() != n) {
            std::fprintf(stderr, "screens_bench: the screen does not show the group\n");
            return 1;
        }
        QScrollBar *bar = view->verticalScrollBar();
        std::vector<double> frames, frameCpu;
        for (int v = step; v <= bar->maximum() + step - 1; v += step) {
            QElapsedTimer t;
            t.start();
            const double cpu0 = threadCpuMs();
            bar->setValue(std::min(v, bar->maximum()));
            window.repaint();
            frameCpu.push_back(threadCpuMs() - cpu0);
            frames.push_back(msSince(t));
        }
        delete screen;
        QCoreApplication::processEvents();

        const Stats o = statsOf(openTimes), oc = statsOf(openCpu), s = statsOf(frames), sc = statsOf(frameCpu);
        std::printf("| %d | %.1f / %.1f | %.1f | %.2f / %.2f / %.2f | %.2f / %.2f / %.2f | %d |\n", n, o.median, o.max,
                    oc.median, s.median, s.p95, s.max, sc.median, sc.p95, sc.max, s.count);
        std::fflush(stdout);
    }
    runTask(clash->closeClashDaemon(), 10000);
    ServiceRegistry::instance().clear();
    return 0;
}
