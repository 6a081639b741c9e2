#pragma once
// What the worlds of the service-backed tests share: the stand-in panel as a child process and a
// way to drive a coroutine to its end from a test.

#include <QCoroTask>
#include <QProcess>
#include <QStringList>

class ClashService;
class V2boardService;

namespace pmtest {

// tools/demo-panel on a loopback port the OS picks; dies with this process.
class DemoPanel {
public:
    DemoPanel() = default;
    ~DemoPanel();
    DemoPanel(const DemoPanel &) = delete;
    DemoPanel &operator=(const DemoPanel &) = delete;

    // Starts it with `extraArgs` after the listen options; a failure is a test failure.
    bool start(const QStringList &extraArgs = {});
    void stop();
    bool running() const { return port_ != 0; }
    quint16 port() const { return port_; }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    // API paths that arrived, without "/api/v1/" and the query.
    QStringList requestedPaths();

private:
    QProcess process_;
    quint16 port_ = 0;
};

// Runs a task to its end (bounded); true when it ended.
bool run(QCoro::Task<> task, int timeoutMs = 30000);

struct Services {
    ClashService *clash = nullptr;
    V2boardService *v2 = nullptr;
};
// Registers the core, dialog and panel services in start-up order, each once its init has run.
Services registerServices();

}  // namespace pmtest
