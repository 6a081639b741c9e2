#include "http/request.h"

#include "foundation/app_settings.h"
#include "generated_bindings/native_library.h"

#include <QBuffer>
#include <QCoroNetworkReply>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrlQuery>

#include <memory>

QNetworkAccessManager &Request::controllerClient() {
    static QNetworkAccessManager *client = [] {
        auto *m = new QNetworkAccessManager();
        m->setProxy(QNetworkProxy::NoProxy);
        // Connection time limit of the controller client.
        m->setTransferTimeout(30000);
        return m;
    }();
    return *client;
}

QUrl &Request::base() {
    static QUrl url;
    return url;
}

void Request::setBaseUrl() {
    base() = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(AppSettings::get().controllerPort));
}

QUrl Request::baseUrl() { return base(); }

QCoro::Task<ControllerReply> Request::send(const QByteArray &verb, const QString &pathAndQuery,
                                           const QByteArray &body) {
    if (base().isEmpty()) setBaseUrl();
    QNetworkRequest req(QUrl(base().toString() + pathAndQuery));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const QByteArray secret = clashFFI().isLoaded() ? clashFFI().get_controller_secret() : QByteArray();
    if (!secret.isEmpty()) req.setRawHeader("Authorization", "Bearer " + secret);
    auto *buffer = new QBuffer();
    buffer->setData(body);
    buffer->open(QIODevice::ReadOnly);
    QNetworkReply *reply = controllerClient().sendCustomRequest(req, verb, buffer);
    buffer->setParent(reply);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> hold(reply, [](QNetworkReply *r) { r->deleteLater(); });
    co_await reply;
    ControllerReply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    if (out.status == 0) throw ControllerError(0, reply->errorString());
    if (out.status < 200 || out.status > 299) {
        throw ControllerError(
            out.status, QStringLiteral("controller answered %1: %2").arg(out.status).arg(QString::fromUtf8(out.body)));
    }
    co_return out;
}

QCoro::Task<ControllerReply> Request::putConfigs(const QString &path) {
    const QByteArray body = QJsonDocument(QJsonObject{{"path", path}}).toJson(QJsonDocument::Compact);
    co_return co_await send("PUT", QStringLiteral("/configs?force=false"), body);
}
