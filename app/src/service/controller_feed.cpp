#include "service/controller_feed.h"

#include "foundation/detach.h"
#include "foundation/log.h"
#include "generated_bindings/native_library.h"
#include "http/request.h"

#include <QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QCoreApplication>
#include <QThreadPool>
#include <QTimer>

#include <memory>

QList<QByteArray> LineSplitter::feed(const QByteArray &bytes) {
    QList<QByteArray> lines;
    qsizetype from = 0;
    for (;;) {
        const qsizetype nl = bytes.indexOf('\n', from);
        if (nl < 0) break;
        if (!skipping_) {
            QByteArray line = rest_ + bytes.mid(from, nl - from);
            if (line.endsWith('\r')) line.chop(1);
            if (!line.isEmpty()) lines << line;
        }
        rest_.clear();
        skipping_ = false;
        from = nl + 1;
    }
    if (!skipping_) rest_ += bytes.mid(from);
    if (rest_.size() > kMaxLine) {
        rest_.clear();
        skipping_ = true;
    }
    return lines;
}

QString logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Debug: return QStringLiteral("debug");
    case LogLevel::Info: return QStringLiteral("info");
    case LogLevel::Warning: return QStringLiteral("warning");
    case LogLevel::Error: return QStringLiteral("error");
    }
    return QStringLiteral("info");
}

std::optional<LogLevel> logLevelFrom(const QString &name) {
    for (LogLevel l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error})
        if (logLevelName(l) == name) return l;
    return std::nullopt;
}

namespace {

std::optional<QJsonObject> object(const QByteArray &text, QString *why) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        if (why) *why = err.error != QJsonParseError::NoError ? err.errorString() : QStringLiteral("not an object");
        return std::nullopt;
    }
    return doc.object();
}

// Byte counts arrive as JSON numbers; a negative or fractional one is not a count.
std::optional<qint64> count(const QJsonValue &v) {
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    if (d < 0 || d != static_cast<double>(static_cast<qint64>(d))) return std::nullopt;
    return static_cast<qint64>(d);
}

}  // namespace

std::optional<LogEntry> parseLogLine(const QByteArray &line, QString *why) {
    const auto o = object(line, why);
    if (!o) return std::nullopt;
    const auto level = logLevelFrom(o->value("type").toString());
    if (!level || !o->value("payload").isString()) {
        if (why) *why = QStringLiteral("no type or payload");
        return std::nullopt;
    }
    return LogEntry{*level, o->value("payload").toString(), QDateTime::currentDateTime()};
}

std::optional<TrafficSample> parseTrafficLine(const QByteArray &line, QString *why) {
    const auto o = object(line, why);
    if (!o) return std::nullopt;
    const auto up = count(o->value("up")), down = count(o->value("down"));
    if (!up || !down) {
        if (why) *why = QStringLiteral("no up or down count");
        return std::nullopt;
    }
    return TrafficSample{*up, *down};
}

std::optional<ConnectionsSnapshot> parseConnections(const QByteArray &body, QString *why) {
    const auto o = object(body, why);
    if (!o) return std::nullopt;
    const QJsonValue list = o->value("connections");
    // The core sends [] when there are none; null is what older cores said for the same.
    if (!list.isArray() && !list.isNull()) {
        if (why) *why = QStringLiteral("no connections list");
        return std::nullopt;
    }
    ConnectionsSnapshot s;
    s.uploadTotal = count(o->value("uploadTotal")).value_or(0);
    s.downloadTotal = count(o->value("downloadTotal")).value_or(0);
    const QJsonArray arr = list.toArray();
    s.connections.reserve(arr.size());
    for (const QJsonValue &v : arr) {
        const QJsonObject c = v.toObject();
        ConnectionRecord r;
        r.id = c.value("id").toString();
        if (r.id.isEmpty()) continue;  // nothing to key it by, nothing to close it with
        const QJsonObject md = c.value("metadata").toObject();
        // Ports are strings in the documented form; numbers are taken too.
        const auto text = [&md](const char *key) {
            const QJsonValue x = md.value(QLatin1String(key));
            return x.isDouble() ? QString::number(x.toInteger()) : x.toString();
        };
        r.network = text("network");
        r.inbound = text("type");
        r.host = text("host");
        r.destinationIP = text("destinationIP");
        r.destinationPort = text("destinationPort");
        r.sourceIP = text("sourceIP");
        r.sourcePort = text("sourcePort");
        r.process = text("process");
        r.rule = c.value("rule").toString();
        r.rulePayload = c.value("rulePayload").toString();
        for (const QJsonValue &n : c.value("chains").toArray()) r.chains << n.toString();
        r.upload = count(c.value("upload")).value_or(0);
        r.download = count(c.value("download")).value_or(0);
        r.start = QDateTime::fromString(c.value("start").toString(), Qt::ISODateWithMs);
        s.connections << r;
    }
    return s;
}

namespace {

QNetworkAccessManager &feedClient() {
    // Its own manager: the controller client's transfer timeout would cut a quiet log stream.
    static QNetworkAccessManager *m = [] {
        auto *n = new QNetworkAccessManager();
        n->setProxy(QNetworkProxy::NoProxy);
        n->setTransferTimeout(0);
        return n;
    }();
    return *m;
}

QNetworkRequest controllerRequest(const QString &pathAndQuery) {
    if (Request::baseUrl().isEmpty()) Request::setBaseUrl();
    QNetworkRequest req(QUrl(Request::baseUrl().toString() + pathAndQuery));
    const QByteArray secret = clashFFI().isLoaded() ? clashFFI().get_controller_secret() : QByteArray();
    if (!secret.isEmpty()) req.setRawHeader("Authorization", "Bearer " + secret);
    return req;
}

constexpr int kRetryMs = 2000;

}  // namespace

ControllerFeed::ControllerFeed(QObject *parent) : QObject(parent) {}

ControllerFeed::~ControllerFeed() {
    stopLogs();
    stopTraffic();
    stopConnections();
}

void ControllerFeed::acquireLogs() {
    if (logHolders_++ == 0) startLogs();
}
void ControllerFeed::releaseLogs() {
    if (logHolders_ > 0 && --logHolders_ == 0) stopLogs();
}
void ControllerFeed::acquireTraffic() {
    if (trafficHolders_++ == 0) startTraffic();
}
void ControllerFeed::releaseTraffic() {
    if (trafficHolders_ > 0 && --trafficHolders_ == 0) stopTraffic();
}
void ControllerFeed::acquireConnections() {
    if (connectionHolders_++ == 0) startConnections();
}
void ControllerFeed::releaseConnections() {
    if (connectionHolders_ > 0 && --connectionHolders_ == 0) stopConnections();
}

void ControllerFeed::setLogLevel(LogLevel level) {
    if (level == logLevel_) return;
    logLevel_ = level;
    if (logHolders_ > 0) {
        stopLogs();
        startLogs();
    }
}

void ControllerFeed::setConnectionsInterval(int ms) {
    intervalMs_ = qMax(100, ms);
    if (pollTimer_) pollTimer_->setInterval(intervalMs_);
}

QNetworkReply *ControllerFeed::openStream(const QString &pathAndQuery, LineSplitter *splitter,
                                          void (ControllerFeed::*onLine)(const QByteArray &), const QString &feed,
                                          quint64 *generation) {
    *splitter = LineSplitter();
    QNetworkReply *reply = feedClient().get(controllerRequest(pathAndQuery));
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, splitter, onLine] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 200) return;  // judged when it ends
        for (const QByteArray &line : splitter->feed(reply->readAll())) (this->*onLine)(line);
    });
    const quint64 gen = *generation;
    connect(reply, &QNetworkReply::finished, this, [this, reply, feed, gen, generation] {
        reply->deleteLater();
        if (gen != *generation) return;  // stopped on purpose
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QString why = reply->error() != QNetworkReply::NoError
                                ? reply->errorString()
                                : QStringLiteral("the controller ended the stream (status %1)").arg(status);
        debugLog("feed " + feed + ": " + why);
        emit feedError(feed, why);
        // The core may be reloading; try again shortly while someone still wants the feed.
        QTimer::singleShot(kRetryMs, this, [this, feed, gen, generation] {
            if (gen != *generation) return;
            if (feed == QLatin1String("logs") && logHolders_ > 0) {
                stopLogs();
                startLogs();
            } else if (feed == QLatin1String("traffic") && trafficHolders_ > 0) {
                stopTraffic();
                startTraffic();
            }
        });
    });
    return reply;
}

void ControllerFeed::startLogs() {
    logsReply_ = openStream("/logs?level=" + logLevelName(logLevel_), &logSplitter_, &ControllerFeed::onLogLine,
                            QStringLiteral("logs"), &logsGeneration_);
}

void ControllerFeed::stopLogs() {
    ++logsGeneration_;
    if (QNetworkReply *r = logsReply_.data()) {
        logsReply_.clear();
        r->abort();
    }
}

void ControllerFeed::startTraffic() {
    trafficReply_ = openStream(QStringLiteral("/traffic"), &trafficSplitter_, &ControllerFeed::onTrafficLine,
                               QStringLiteral("traffic"), &trafficGeneration_);
}

void ControllerFeed::stopTraffic() {
    ++trafficGeneration_;
    if (QNetworkReply *r = trafficReply_.data()) {
        trafficReply_.clear();
        r->abort();
    }
}

void ControllerFeed::onLogLine(const QByteArray &line) {
    QString why;
    if (auto e = parseLogLine(line, &why)) emit logLine(*e);
    else debugLog("feed logs: skipped a line (" + why + ")");
}

void ControllerFeed::onTrafficLine(const QByteArray &line) {
    QString why;
    if (auto s = parseTrafficLine(line, &why)) emit traffic(*s);
    else debugLog("feed traffic: skipped a line (" + why + ")");
}

void ControllerFeed::startConnections() {
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(intervalMs_);
    connect(pollTimer_, &QTimer::timeout, this,
            [this] { startDetached(pollConnections(), QStringLiteral("pollConnections")); });
    pollTimer_->start();
    startDetached(pollConnections(), QStringLiteral("pollConnections"));
}

void ControllerFeed::stopConnections() {
    delete pollTimer_;
    pollTimer_ = nullptr;
}

QCoro::Task<> ControllerFeed::pollConnections() {
    if (polling_) co_return;  // a slow answer is not overtaken by the next tick
    polling_ = true;
    QPointer<ControllerFeed> self(this);
    QNetworkReply *reply = feedClient().get(controllerRequest(QStringLiteral("/connections")));
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> hold(reply, [](QNetworkReply *r) { r->deleteLater(); });
    co_await reply;
    if (!self) co_return;
    polling_ = false;
    if (!pollTimer_) co_return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200) {
        emit feedError(QStringLiteral("connections"), reply->error() != QNetworkReply::NoError
                                                          ? reply->errorString()
                                                          : QStringLiteral("status %1").arg(status));
        co_return;
    }
    // Thousands of connections are a megabyte of JSON: read on a pool thread, handed back here.
    polling_ = true;
    QThreadPool::globalInstance()->start([self, body = reply->readAll()] {
        QString why;
        auto s = parseConnections(body, &why);
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, s = std::move(s), why] {
            if (!self) return;
            self->polling_ = false;
            if (!self->pollTimer_) return;
            if (s) emit self->connections(*s);
            else emit self->feedError(QStringLiteral("connections"), why);
        });
    });
}

QCoro::Task<bool> ControllerFeed::closeConnection(QString id) {
    try {
        co_await Request::send("DELETE", "/connections/" + QString::fromLatin1(QUrl::toPercentEncoding(id)));
        co_return true;
    } catch (const std::exception &e) {
        emit feedError(QStringLiteral("connections"), QString::fromUtf8(e.what()));
        co_return false;
    }
}

QCoro::Task<bool> ControllerFeed::closeAllConnections() {
    try {
        co_await Request::send("DELETE", QStringLiteral("/connections"));
        co_return true;
    } catch (const std::exception &e) {
        emit feedError(QStringLiteral("connections"), QString::fromUtf8(e.what()));
        co_return false;
    }
}
