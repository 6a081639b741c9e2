#pragma once
// The one HTTP client of the panel API and its two entry points, HttpUtils::get and ::post.
// An operation names a path (and a body for POST) and gets the reply's "data" member, or nothing
// when anything went wrong; the error notice has then already been announced.

#include "generated/json/base/json_value.h"
#include "http/http_client.h"
#include "http/interceptor.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class HttpRequest {
public:
    // Created on first use with the base URL the address source gives at that moment.
    static HttpRequest &instance();
    // Where the panel's API address comes from (the panel service hands it in).
    static void setBaseAddressSource(std::function<QString()> source);

    QCoro::Task<std::optional<Json>> request(HttpMethod method, QString path, bool showErrorMessage, bool showLoading,
                                             std::optional<Json> data = std::nullopt, bool wholeBody = false);

    QString baseUrl() const { return baseUrl_; }
    HttpClient &client() { return *client_; }

    // The address rule: path appended to the base as text, doubled slashes after the scheme
    // folded, an absolute http(s) path kept, dot segments removed.
    static QUrl joinAddress(const QString &base, const QString &path);

    static constexpr int kTimeLimitMs = 300000;
    static constexpr int kLoadingDelayMs = 100;

    // Panel requests started and not yet ended, over all clients of the run.
    static int inFlight();

    // Test seams: forget the client so the next request binds anew (the old one lives on only
    // while requests are under way); shorter time limits.
    static void resetForTesting();
    static void setTimeLimitsForTesting(HttpTimeLimits limits);

private:
    HttpRequest();  // _internal: binds to the address of the moment

    QString baseUrl_;
    std::unique_ptr<HttpClient> client_;
    ErrorInterceptor interceptor_;
};

class HttpUtils {
public:
    // A GET never shows the loading toast.
    static QCoro::Task<std::optional<Json>> get(QString path, bool showErrorMessage = true);
    // A POST always shows the loading toast and the error toast.
    static QCoro::Task<std::optional<Json>> post(Json data, QString path);
    // As post, but the whole reply object (for replies with members beside "data").
    static QCoro::Task<std::optional<Json>> postForBody(Json data, QString path);
};
