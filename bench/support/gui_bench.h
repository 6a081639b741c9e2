#pragma once
// What the client's screen benchmarks share: a private home for the run, the event loop spun
// until a condition holds, the GUI thread's CPU clock and the summary of a series of times.

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace benchutil {

// Offscreen unless the caller chose a platform, with data and config folders inside `dir`; call
// before the QApplication is made.
inline void usePrivateHome(const QTemporaryDir &dir) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_DATA_HOME", (dir.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
}

inline bool spinUntil(const std::function<bool()> &done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

inline bool runTask(QCoro::Task<> task, int timeoutMs) {
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<> t, std::shared_ptr<bool> d) -> QCoro::Task<> {
        co_await std::move(t);
        *d = true;
    }(std::move(task), done);
    return spinUntil([&] { return *done; }, timeoutMs);
}

inline int freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// CPU time of this thread: what a frame costs whatever else the machine is doing.
inline double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Stats {
    double median = 0, p95 = 0, max = 0, mean = 0;
    int count = 0, over16 = 0;  // over16: how many took longer than a 60 Hz frame
};

inline Stats statsOf(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.count = int(v.size());
    s.median = v[v.size() / 2];
    s.p95 = v[std::min(v.size() - 1, size_t(v.size() * 0.95))];
    s.max = v.back();
    double sum = 0;
    for (double x : v) {
        sum += x;
        s.over16 += x > 16.0;
    }
    s.mean = sum / v.size();
    return s;
}

}  // namespace benchutil
