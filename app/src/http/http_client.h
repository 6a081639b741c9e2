#pragma once
// One HTTP client on QNetworkAccessManager with distinct connect, send and receive time limits.
// It never goes through a proxy: the client itself sets the system proxy to its own core.

#include "generated/json/base/json_value.h"
#include "http/http_exception.h"
#include "http/http_method.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QObject>
#include <QPair>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

struct RequestOptions {
    HttpMethod method = HttpMethod::get;
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;  // in sending order
    std::optional<Json> data;                      // sent as an application/json body
};

struct HttpResponse {
    int statusCode = 0;
    QByteArray reasonPhrase;
    QByteArray contentType;
    QByteArray body;
    // "application/json", "text/json" or a type ending in "+json".
    bool declaresJson() const;
};

struct HttpOutcome {
    std::optional<HttpError> error;  // set for every failure, error replies included
    HttpResponse response;           // the reply when there was one
};

struct HttpTimeLimits {
    int connectMs = 0;  // 0: no limit
    int sendMs = 0;
    int receiveMs = 0;
    int totalMs = 0;  // the whole exchange, however lively
};

class HttpClient : public QObject {
    Q_OBJECT
public:
    explicit HttpClient(HttpTimeLimits limits, QObject *parent = nullptr);
    ~HttpClient() override;

    QCoro::Task<HttpOutcome> fetch(RequestOptions options);

    // A reply body beyond this is aborted (panel replies are a few KiB).
    static constexpr qint64 kMaxReplyBytes = 8LL * 1024 * 1024;
    static constexpr int kMaxRedirects = 5;

    HttpTimeLimits limits() const { return limits_; }
    void setLimits(HttpTimeLimits limits) { limits_ = limits; }

private:
    HttpTimeLimits limits_;
    QNetworkAccessManager *manager_;
    QSet<QString> warm_;        // addresses whose last exchange left a kept-alive connection
    QHash<QString, int> busy_;  // requests under way per address
};
