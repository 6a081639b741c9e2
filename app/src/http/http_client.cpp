#include "http/http_client.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <coroutine>

bool HttpResponse::declaresJson() const {
    const QByteArray type = contentType.split(';').value(0).trimmed().toLower();
    return type == "application/json" || type == "text/json" || type.endsWith("+json");
}

HttpClient::HttpClient(HttpTimeLimits limits, QObject *parent)
    : QObject(parent), limits_(limits), manager_(new QNetworkAccessManager(this)) {
    manager_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

HttpClient::~HttpClient() = default;

namespace {
enum class Phase { Connecting, Sending, Receiving, Done };

// Resumes the coroutine from the event loop. Posted to `context`, so it is dropped if the frame
// holding that object is gone first.
struct ResumeFromEventLoop {
    QObject *context;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
        QMetaObject::invokeMethod(
            context, [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};
}  // namespace

QCoro::Task<HttpOutcome> HttpClient::fetch(RequestOptions options) {
    QNetworkRequest request(options.url);
    for (const auto &h : options.headers) request.setRawHeader(h.first, h.second);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    QByteArray body;
    if (options.data) {
        body = jsonText(*options.data).toUtf8();
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    }
    const QString hostKey = options.url.scheme() + "://" + options.url.host() + ':' +
                            QString::number(options.url.port(options.url.scheme() == "https" ? 443 : 80));
    const bool likelyReused = warm_.contains(hostKey) && busy_.value(hostKey) == 0;
    ++busy_[hostKey];
    // No upload device for a request without a body: with one, even empty, Qt never reports the
    // request as sent, and that report is what ends the connect phase.
    QPointer<QNetworkReply> reply = body.isEmpty()
                                        ? manager_->sendCustomRequest(request, httpMethodVerb(options.method))
                                        : manager_->sendCustomRequest(request, httpMethodVerb(options.method), body);

    // Which limit applies depends on how far the exchange got; the timer is re-armed per phase.
    QObject scope;
    QTimer timer;
    timer.setSingleShot(true);
    Phase phase = Phase::Connecting;
    QTimer deadline;
    deadline.setSingleShot(true);
    std::optional<HttpError::Kind> timedOut;
    const auto limits = limits_;
    const bool hasBody = !body.isEmpty();
    auto arm = [&](Phase next) {
        phase = next;
        const int ms = next == Phase::Connecting  ? limits.connectMs
                       : next == Phase::Sending   ? limits.sendMs
                       : next == Phase::Receiving ? limits.receiveMs
                                                  : 0;
        if (ms > 0) timer.start(ms);
        else timer.stop();
    };
    // A request without a body is out as soon as the connection is: its head is a few bytes.
    bool sent = false;  // bytes of this request went out: its connection is up
    auto connected = [&] {
        sent = true;
        if (phase == Phase::Connecting) arm(hasBody ? Phase::Sending : Phase::Receiving);
    };
    auto received = [&] {
        if (phase == Phase::Done) return;
        arm(Phase::Receiving);  // the receive limit counts from the last data that arrived
    };
    QObject::connect(&timer, &QTimer::timeout, &scope, [&] {
        if (timedOut) return;
        timedOut = phase == Phase::Connecting ? HttpError::Kind::ConnectTimeout
                   : phase == Phase::Sending  ? HttpError::Kind::SendTimeout
                                              : HttpError::Kind::ReceiveTimeout;
        if (reply) reply->abort();
    });
    // Qt says when it starts a new connection but not when that connection is up. The first sign
    // that it is: the TLS session is up, or the request head went out on it. Over TLS the connect
    // limit thus covers the handshake too.
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, &scope, [&] {
        if (phase == Phase::Done || sent) return;
        arm(Phase::Connecting);
    });
    QObject::connect(reply, &QNetworkReply::encrypted, &scope, connected);
    QObject::connect(reply, &QNetworkReply::requestSent, &scope, connected);
    // Qt reports a request as sent once its head is out, so a body is followed by its progress:
    // the send limit counts from the last bytes that went out until the last one did.
    QObject::connect(reply, &QNetworkReply::uploadProgress, &scope, [&](qint64 done, qint64 total) {
        if (done <= 0 || phase == Phase::Receiving || phase == Phase::Done) return;
        if (total > 0 && done >= total) arm(Phase::Receiving);
        else arm(Phase::Sending);
    });
    QObject::connect(&deadline, &QTimer::timeout, &scope, [&] {
        if (timedOut) return;
        timedOut = HttpError::Kind::Deadline;
        if (reply) reply->abort();
    });
    // Aborted from the event loop: an abort inside the reply's own signal would end this exchange
    // (and free the objects of this frame) while Qt is still inside that signal.
    auto capBody = [&](qint64 bytes) {
        if (bytes <= kMaxReplyBytes || timedOut) return;
        timedOut = HttpError::Kind::TooLarge;
        QMetaObject::invokeMethod(reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &scope, [&] {
        received();
        capBody(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &scope, received);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &scope, [&](qint64 done, qint64) { capBody(done); });
    if (limits.totalMs > 0) deadline.start(limits.totalMs);
    if (likelyReused) arm(hasBody ? Phase::Sending : Phase::Receiving);
    else arm(Phase::Connecting);

    co_await reply.data();
    phase = Phase::Done;
    timer.stop();
    deadline.stop();
    --busy_[hostKey];
    const bool keptAlive =
        reply && reply->error() == QNetworkReply::NoError && reply->rawHeader("Connection").toLower() != "close";
    if (keptAlive) warm_.insert(hostKey);
    else warm_.remove(hostKey);
    // The reply finishes inside its own code (an abort, an event it handles). The caller may free
    // this client, and with its manager the reply, as soon as the exchange ends, so it ends only
    // once that code has returned.
    co_await ResumeFromEventLoop{&scope};

    HttpOutcome out;
    if (!reply) {
        out.error = HttpError{};
        co_return out;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (timedOut) {
        HttpError e;
        e.kind = *timedOut;
        out.error = e;
    } else if (reply->error() == QNetworkReply::TooManyRedirectsError) {
        HttpError e;
        e.kind = HttpError::Kind::TooManyRedirects;
        e.detail = reply->errorString();
        out.error = e;
    } else if (status.isValid()) {
        out.response.statusCode = status.toInt();
        out.response.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
        out.response.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        out.response.body = reply->readAll();
        // Codes below 200 are connection and proxy failures; above are statuses and content.
        const int err = int(reply->error());
        const bool transportBroke = err > 0 && err < 200;
        if (transportBroke) {
            // The reply started well but the connection broke before its end.
            HttpError e;
            e.detail = reply->errorString();
            out.error = e;
        } else if (out.response.statusCode < 200 || out.response.statusCode > 299) {
            HttpError e;
            e.kind = HttpError::Kind::BadResponse;
            e.statusCode = out.response.statusCode;
            e.reasonPhrase = out.response.reasonPhrase;
            e.body = out.response.body;
            e.contentType = out.response.contentType;
            out.error = e;
        }
    } else {
        HttpError e;
        e.detail = reply->errorString();
        out.error = e;
    }
    reply->deleteLater();
    co_return out;
}
