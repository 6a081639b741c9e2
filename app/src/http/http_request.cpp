#include "http/http_request.h"

#include "foundation/announcer.h"
#include "foundation/app_settings.h"
#include "foundation/log.h"
#include "translation/clash_translation.h"

#include <QTimer>

#include <vector>

namespace {
std::unique_ptr<HttpRequest> &slot() {
    static std::unique_ptr<HttpRequest> instance;
    return instance;
}
// Clients a test reset dropped while requests were still under way on them. Never destroyed at
// exit: by then the application object is gone.
std::vector<std::unique_ptr<HttpRequest>> &retired() {
    static auto *list = new std::vector<std::unique_ptr<HttpRequest>>;
    return *list;
}
int g_inFlight = 0;
struct InFlight {
    InFlight() { ++g_inFlight; }
    ~InFlight() { --g_inFlight; }
};
HttpTimeLimits &limitsSlot() {
    static HttpTimeLimits limits{HttpRequest::kTimeLimitMs, HttpRequest::kTimeLimitMs, HttpRequest::kTimeLimitMs};
    return limits;
}
HttpTimeLimits withDeadline(HttpTimeLimits limits) {
    limits.totalMs = AppSettings::get().panelDeadlineMs;
    return limits;
}
std::function<QString()> &addressSource() {
    static std::function<QString()> source;
    return source;
}

// The "load......" toast of a POST, 100 ms after it starts. It is cancelled when the request ends
// first, never replaces a notice that appeared meanwhile (an error toast of another request, a busy
// message), and is taken down when its request ends so it never stands in for the outcome.
class LoadingNotice : public QObject {
public:
    LoadingNotice() : startSerial_(Announcer::instance().serial()) {
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, &LoadingNotice::fire);
        timer_.start(HttpRequest::kLoadingDelayMs);
    }
    void finish() {
        timer_.stop();
        auto &say = Announcer::instance();
        if (shownSerial_ != 0 && say.serial() == shownSerial_) say.dismissNotice();
    }

private:
    void fire() {
        auto &say = Announcer::instance();
        const auto kind = say.currentKind();
        const bool newerNotice = say.serial() != startSerial_ &&
                                 (kind == NoticeKind::Error || kind == NoticeKind::Busy || kind == NoticeKind::Success);
        if (newerNotice) return;
        say.info(tr_(QStringLiteral("load......")), 1000);
        shownSerial_ = say.serial();
    }
    QTimer timer_;
    quint64 startSerial_;
    quint64 shownSerial_ = 0;
};
}  // namespace

HttpRequest &HttpRequest::instance() {
    auto &s = slot();
    if (!s) s.reset(new HttpRequest);
    return *s;
}

void HttpRequest::setBaseAddressSource(std::function<QString()> source) { addressSource() = std::move(source); }

HttpRequest::HttpRequest() {
    if (addressSource()) baseUrl_ = addressSource()();
    else qCritical("panel client made before any base address source was handed in");
    client_ = std::make_unique<HttpClient>(withDeadline(limitsSlot()));
}

int HttpRequest::inFlight() { return g_inFlight; }

// A dropped client goes as soon as no request runs on any client: each one's network manager keeps
// a thread of its own, and one still running at exit races the teardown of Qt's globals.
void HttpRequest::resetForTesting() {
    if (slot()) retired().push_back(std::move(slot()));
    if (g_inFlight == 0) retired().clear();
}

void HttpRequest::setTimeLimitsForTesting(HttpTimeLimits limits) {
    limitsSlot() = limits;
    if (slot()) slot()->client_->setLimits(withDeadline(limits));
}

QUrl HttpRequest::joinAddress(const QString &base, const QString &path) {
    QString url;
    if (path.startsWith(QLatin1String("http:")) || path.startsWith(QLatin1String("https:"))) {
        url = path;
    } else {
        url = base + path;
        const QStringList parts = url.split(QStringLiteral(":/"));
        if (parts.size() == 2)
            url =
                parts[0] + QStringLiteral(":/") + QString(parts[1]).replace(QStringLiteral("//"), QStringLiteral("/"));
    }
    return QUrl(url).adjusted(QUrl::NormalizePathSegments);
}

QCoro::Task<std::optional<Json>> HttpRequest::request(HttpMethod method, QString path, bool showErrorMessage,
                                                      bool showLoading, std::optional<Json> data, bool wholeBody) {
    const InFlight counted;
    RequestOptions options;
    options.method = method;
    options.url = joinAddress(baseUrl_, path);
    options.headers.append({QByteArrayLiteral("version"), QByteArrayLiteral("1.0.0")});
    options.data = std::move(data);

    std::unique_ptr<LoadingNotice> loading;
    if (showLoading) loading = std::make_unique<LoadingNotice>();

    co_await interceptor_.onRequest(options);
    const HttpOutcome outcome = co_await client_->fetch(options);
    if (loading) loading->finish();

    if (outcome.error) {
        interceptor_.onError(*outcome.error);
        const HttpException e = HttpException::create(*outcome.error);
        if (showErrorMessage) Announcer::instance().error(e.msg);
        co_return std::nullopt;
    }
    if (!outcome.response.declaresJson()) {
        debugLog("reply of " + path + " is not JSON");
        co_return std::nullopt;
    }
    const std::optional<Json> body = parseJson(outcome.response.body);
    if (!body || !body->is_object()) {
        debugLog("reply of " + path + " is not a JSON object");
        co_return std::nullopt;
    }
    auto it = body->find("data");
    if (it == body->end() || it->is_null()) co_return std::nullopt;
    if (wholeBody) co_return *body;
    co_return *it;
}

QCoro::Task<std::optional<Json>> HttpUtils::get(QString path, bool showErrorMessage) {
    co_return co_await HttpRequest::instance().request(HttpMethod::get, path, showErrorMessage, false);
}

QCoro::Task<std::optional<Json>> HttpUtils::post(Json data, QString path) {
    co_return co_await HttpRequest::instance().request(HttpMethod::post, path, true, true, std::move(data));
}

QCoro::Task<std::optional<Json>> HttpUtils::postForBody(Json data, QString path) {
    co_return co_await HttpRequest::instance().request(HttpMethod::post, path, true, true, std::move(data), true);
}
