#include "http_server.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

namespace {

// What the real panel's nginx answers to a body over client_max_body_size (1m by default).
const QByteArray kTooLargePage =
    "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n"
    "<center><h1>413 Request Entity Too Large</h1></center>\r\n<hr><center>nginx</center>\r\n"
    "</body>\r\n</html>\r\n";

int envMs(const char *name, int fallback) {
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v > 0 ? v : fallback;
}

}  // namespace

HttpServer::HttpServer(Handler handler, Stall stall, QObject *parent)
    : QObject(parent),
      handler_(std::move(handler)),
      stall_(std::move(stall)),
      server_(new QTcpServer(this)),
      // nginx's client_header_timeout and keepalive_timeout are of this order; tests shorten it.
      idleMs_(envMs("DEMO_PANEL_IDLE_MS", 60000)) {
    connect(server_, &QTcpServer::newConnection, this, &HttpServer::onConnection);
}

bool HttpServer::listen(const QHostAddress &address, quint16 port) { return server_->listen(address, port); }
quint16 HttpServer::port() const { return server_->serverPort(); }

void HttpServer::onConnection() {
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        // A connection that sends nothing for a while is closed, unless a test fault holds it on
        // purpose (hang, stall) or an answer is on its way.
        auto *idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->setInterval(idleMs_);
        connect(idle, &QTimer::timeout, socket, [socket] {
            if (!socket->property("busy").toBool() && !socket->property("stalled").toBool()) socket->abort();
        });
        idle->start();
        socket->setProperty("idle", QVariant::fromValue<QObject *>(idle));
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, idle] {
            idle->start();
            if (socket->property("refused").toBool()) {
                socket->readAll();  // an oversized body, dropped while the 413 drains
                return;
            }
            process(socket);
        });
        connect(socket, &QTcpSocket::bytesWritten, idle, [idle] { idle->start(); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void HttpServer::refuseTooLarge(QTcpSocket *socket) {
    socket->setProperty("refused", true);
    socket->setProperty("buffer", QByteArray());
    socket->write(
        "HTTP/1.1 413 Request Entity Too Large\r\nServer: nginx\r\nContent-Type: text/html\r\nContent-Length: " +
        QByteArray::number(kTooLargePage.size()) + "\r\nConnection: close\r\n\r\n" + kTooLargePage);
    // Like nginx's lingering close: what the client still sends is read and dropped for a short
    // while, so the answer is not lost to a reset; then the connection goes.
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(qMin(idleMs_, 5000), this, [guard] {
        if (guard) guard->abort();
    });
    connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
        if (socket->bytesToWrite() == 0) socket->disconnectFromHost();
    });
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
    bool lengthOk = true;
    const qsizetype length =
        req.headers.contains("content-length") ? req.header("content-length").toLongLong(&lengthOk) : 0;
    if (!lengthOk || length < 0) {
        respond(socket, HttpResp{400, {}, "bad request"}, true);
        return;
    }
    if (length > kMaxBody) {
        refuseTooLarge(socket);
        return;
    }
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
    if (!close && socket->state() == QAbstractSocket::ConnectedState &&
        !socket->property("buffer").toByteArray().isEmpty())
        QTimer::singleShot(0, socket, [this, socket] { process(socket); });
}

void HttpServer::respond(QTcpSocket *socket, const HttpResp &resp, bool close) {
    if (resp.drop) {
        socket->abort();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(resp.status) + ' ' + reasonPhrase(resp.status) + "\r\n";
    for (const auto &h : resp.headers) out += h.first + ": " + h.second + "\r\n";
    const bool filled = resp.fillBytes >= 0;
    if (filled && !resp.fillLength) close = true;  // the end of the body is the end of the connection
    if (!filled || resp.fillLength)
        out += "Content-Length: " + QByteArray::number(filled ? resp.fillBytes : resp.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (filled) {
        socket->write(out);
        streamFill(socket, resp.fillBytes, close);
        return;
    }
    if (resp.dripMs > 0) {
        socket->write(out);
        streamDrip(socket, resp.body, resp.dripMs, close);
        return;
    }
    socket->write(out + resp.body);
    if (close) socket->disconnectFromHost();
}

void HttpServer::finishStream(QTcpSocket *socket, bool close) {
    socket->setProperty("busy", false);
    if (close) {
        socket->disconnectFromHost();
        return;
    }
    if (!socket->property("buffer").toByteArray().isEmpty()) process(socket);
}

void HttpServer::streamFill(QTcpSocket *socket, qint64 bytes, bool close) {
    // YAML comment lines: a client that parses the start sees a well-formed, endless profile.
    static const QByteArray line = QByteArray("# ").append(QByteArray(1021, 'x')).append('\n');
    socket->setProperty("busy", true);
    auto left = std::make_shared<qint64>(bytes);
    auto wired = std::make_shared<QMetaObject::Connection>();
    auto pump = [this, socket, left, wired, close] {
        while (*left > 0 && socket->bytesToWrite() < 256 * 1024) {
            const qint64 n = std::min<qint64>(*left, line.size());
            socket->write(line.constData(), n);
            *left -= n;
        }
        if (*left == 0 && socket->bytesToWrite() == 0) {
            *left = -1;
            QObject::disconnect(*wired);
            finishStream(socket, close);
        }
    };
    *wired = connect(socket, &QTcpSocket::bytesWritten, socket, pump);
    pump();
}

void HttpServer::streamDrip(QTcpSocket *socket, const QByteArray &body, int everyMs, bool close) {
    socket->setProperty("busy", true);
    auto *timer = new QTimer(socket);
    auto sent = std::make_shared<qsizetype>(0);
    connect(timer, &QTimer::timeout, socket, [this, socket, timer, body, sent, close] {
        if (*sent >= body.size()) {
            timer->deleteLater();
            finishStream(socket, close);
            return;
        }
        socket->write(body.mid((*sent)++, 1));
    });
    timer->start(everyMs);
}
