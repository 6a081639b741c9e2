#pragma once
// Helpers of the panel client's tests: the stand-in panel as a child process on an OS-chosen
// loopback port, bounded task runners, and recorders for toasts, log lines and opened addresses.

#include "generated/json/base/json_value.h"
#include "service/clash_service.h"
#include "test_support.h"
#include "ui/overlay.h"

#include <QCoroTask>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QUrl>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

class V2boardService;

namespace paneltest {

class DemoPanel {
public:
    explicit DemoPanel(const std::optional<Json> &data = std::nullopt);
    ~DemoPanel();
    bool running() const { return port_ != 0; }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    quint16 port() const { return port_; }

    // Control endpoint calls (synchronous, bounded).
    Json call(const QByteArray &verb, const QString &path, const std::optional<Json> &body = std::nullopt);
    void fault(const Json &fault) { call("POST", "/__control/faults", fault); }
    void clearFaults() { call("DELETE", "/__control/faults"); }
    Json requests() { return call("GET", "/__control/requests").value("data", Json::array()); }
    void clearRequests() { call("DELETE", "/__control/requests"); }
    void setUser(const QString &email, const Json &set) { call("POST", "/__control/users", Json{{"email", email.toStdString()}, {"set", set}}); }
    // Paths of the API requests that arrived, in order, without the "/api/v1/" prefix.
    QStringList requestedPaths();

private:
    QProcess process_;
    quint16 port_ = 0;
};

// Runs a task to its end, spinning the event loop at most timeoutMs.
bool run(QCoro::Task<> task, int timeoutMs = 15000);
template <class T>
std::optional<T> runValue(QCoro::Task<T> task, int timeoutMs = 15000) {
    auto state = std::make_shared<std::pair<bool, std::optional<T>>>();
    auto wrapper = [](QCoro::Task<T> t, std::shared_ptr<std::pair<bool, std::optional<T>>> s) -> QCoro::Task<> {
        s->second = co_await std::move(t);
        s->first = true;
    }(std::move(task), state);
    EXPECT_TRUE(pmtest::waitFor([&] { return state->first; }, timeoutMs)) << "task did not finish";
    return state->second;
}

// Every toast and busy message shown while it lives.
class ToastRecorder : public QObject {
public:
    struct Shown {
        Overlay::Kind kind;
        QString text;
    };
    ToastRecorder();
    QList<Shown> shown;
    bool sawText(const QString &text) const;
    int indexOf(const QString &text) const;
};

// Debug log lines written while it lives.
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    QStringList lines() const;
    bool contains(const QString &part) const;
};

// Addresses handed to the desktop to open, instead of starting a browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    UrlRecorder();
    ~UrlRecorder() override;
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

// Stands in for the profile manager: records what it is handed.
class RecordingClashService : public ClashService {
public:
    struct Call {
        QString name;
        QString url;
    };
    QList<Call> calls;
    QCoro::Task<bool> addProfile(const QString &name, const QString &url) override {
        calls.push_back({name, url});
        co_return true;
    }
};

// Files this process's keychain entries under a name of its own.
void useOwnKeychainEntries();

// Reads the token straight from the desktop keychain, bypassing the client's store.
std::optional<QString> keychainRead(const QString &key);

// Sets the site-discovery address, a clean registry with a recording ClashService and a fresh
// V2boardService, a fresh panel client and an empty credential store.
struct ServiceWorld {
    explicit ServiceWorld(const DemoPanel &panel);
    ~ServiceWorld();
    V2boardService *service = nullptr;
    RecordingClashService *clash = nullptr;
};

}  // namespace paneltest
