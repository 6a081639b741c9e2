#pragma once
// The client of the core's HTTP controller. Requests go straight to loopback (never through the
// system proxy, which may point at the core itself) and carry the core's bearer secret.

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <stdexcept>

class QNetworkAccessManager;

struct ControllerReply {
    int status = 0;
    QByteArray body;
};

// A controller request that failed: no reply, or a status outside 200..299.
class ControllerError : public std::runtime_error {
public:
    ControllerError(int code, const QString &message) : std::runtime_error(message.toStdString()), status(code) {}
    int status;
};

class Request {
public:
    // Created on first use; lives for the whole run.
    static QNetworkAccessManager &controllerClient();
    // Points the client at http://127.0.0.1:<controller port>.
    static void setBaseUrl();
    static QUrl baseUrl();

    // PUT /configs?force=false with {"path": path}; throws ControllerError on failure.
    static QCoro::Task<ControllerReply> putConfigs(const QString &path);
    // Any controller call (tests and diagnostics use it); throws ControllerError on failure.
    static QCoro::Task<ControllerReply> send(const QByteArray &verb, const QString &pathAndQuery,
                                             const QByteArray &body = {});

private:
    static QUrl &base();
};
