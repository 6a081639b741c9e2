#pragma once
// The stand-in panel (tools/demo-panel) as a child process on a loopback port the OS picks, with
// its control endpoints; it dies with this process.

#include "generated/json/base/json_value.h"

#include <QProcess>
#include <QStringList>

#include <optional>

namespace pmtest {

class DemoPanel {
public:
    DemoPanel() = default;
    ~DemoPanel();
    DemoPanel(const DemoPanel &) = delete;
    DemoPanel &operator=(const DemoPanel &) = delete;

    // Starts it with `extraArgs` after the listen options and, when given, `data` as its data
    // file; a failure is a test failure.
    bool start(const QStringList &extraArgs = {}, const std::optional<Json> &data = std::nullopt);
    void stop();
    bool running() const { return port_ != 0; }
    quint16 port() const { return port_; }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

    // Control endpoint calls (synchronous, bounded).
    Json call(const QByteArray &verb, const QString &path, const std::optional<Json> &body = std::nullopt);
    void fault(const Json &fault) { call("POST", "/__control/faults", fault); }
    void clearFaults() { call("DELETE", "/__control/faults"); }
    Json requests() { return call("GET", "/__control/requests").value("data", Json::array()); }
    void clearRequests() { call("DELETE", "/__control/requests"); }
    void setUser(const QString &email, const Json &set) {
        call("POST", "/__control/users", Json{{"email", email.toStdString()}, {"set", set}});
    }
    // API paths that arrived, in order, without "/api/v1/" and the query.
    QStringList requestedPaths();

private:
    QProcess process_;
    quint16 port_ = 0;
};

// A panel started as it is made (the panel tests' fixtures hold one).
class StartedPanel : public DemoPanel {
public:
    explicit StartedPanel(const std::optional<Json> &data = std::nullopt) { start({}, data); }
};

}  // namespace pmtest
