#include "http_server.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

HttpServer::HttpServer(Handler handler, Stall stall, QObject *parent)
    : QObject(parent), handler_(std::move(handler)), stall_(std::move(stall)), server_(new QTcpServer(this)) {
    connect(server_, &QTcpServer::newConnection, this, &HttpServer::onConnection);
}

bool HttpServer::listen(const QHostAddress &address, quint16 port) { return server_->listen(address, port); }
quint16 HttpServer::port() const { return server_->serverPort(); }

void HttpServer::onConnection() {
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { process(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void HttpServer::process(QTcpSocket *socket) {
    // Per-connection state lives in dynamic properties: the bytes so far and whether busy.
    if (socket->property("busy").toBool() || socket->property("stalled").toBool()) return;
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    const int headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (buffer.size() > 64 * 1024) socket->abort();
        return;
    }
    HttpReq req;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() < 3) {
        respond(socket, HttpResp{400, {}, "bad request"}, true);
        return;
    }
    req.method = first[0];
    req.target = first[1];
    const QUrl url(QString::fromLatin1("http://localhost") + QString::fromLatin1(req.target));
    req.path = url.path();
    req.query = QUrlQuery(url.query(QUrl::FullyEncoded));
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0) continue;
        req.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    if (stall_ && stall_(req)) {
        socket->setProperty("stalled", true);
        socket->setReadBufferSize(1);
        return;
    }
    const qsizetype length = req.header("content-length").toLongLong();
    if (buffer.size() < headEnd + 4 + length) return;
    req.body = buffer.mid(headEnd + 4, length);
    socket->setProperty("buffer", buffer.mid(headEnd + 4 + length));
    const bool close = req.header("connection").toLower() == "close";

    HttpResp resp = handler_(req);
    if (resp.hang) {
        socket->setProperty("busy", true);
        return;
    }
    if (resp.delayMs > 0) {
        socket->setProperty("busy", true);
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(resp.delayMs, this, [this, guard, resp, close] {
            if (!guard) return;
            guard->setProperty("busy", false);
            respond(guard, resp, close);
            if (guard && !close) process(guard);
        });
        return;
    }
    respond(socket, resp, close);
    if (!close && socket->state() == QAbstractSocket::ConnectedState && !socket->property("buffer").toByteArray().isEmpty())
        QTimer::singleShot(0, socket, [this, socket] { process(socket); });
}

void HttpServer::respond(QTcpSocket *socket, const HttpResp &resp, bool close) {
    if (resp.drop) {
        socket->abort();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(resp.status) + ' ' + reasonPhrase(resp.status) + "\r\n";
    for (const auto &h : resp.headers) out += h.first + ": " + h.second + "\r\n";
    out += "Content-Length: " + QByteArray::number(resp.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n" + resp.body;
    socket->write(out);
    if (close) socket->disconnectFromHost();
}
