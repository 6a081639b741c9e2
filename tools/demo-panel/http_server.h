#pragma once
// A small HTTP/1.1 server on QTcpServer: persistent connections, Content-Length bodies, one
// request at a time per connection. Enough for QNetworkAccessManager and curl.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QUrlQuery>

#include <functional>

class QTcpServer;
class QTcpSocket;

struct HttpReq {
    QByteArray method;
    QByteArray target;
    QString path;
    QUrlQuery query;
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    QByteArray header(const char *name) const { return headers.value(QByteArray(name).toLower()); }
};

struct HttpResp {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int delayMs = 0;    // answer after this long
    bool drop = false;  // close the connection instead of answering
    bool hang = false;  // never answer
    // Hostile bodies, made as they are sent so a huge one costs no memory here:
    qint64 fillBytes = -1;   // >= 0: a body of this many filler bytes instead of `body`
    bool fillLength = true;  // announce it with Content-Length, else end it by closing
    int dripMs = 0;          // > 0: send `body` one byte per this many ms
    void addHeader(const QByteArray &name, const QByteArray &value) { headers.push_back(qMakePair(name, value)); }
};

class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResp(const HttpReq &)>;
    // Called when the head of a request has arrived; true = stop reading it (the body is left
    // unread so the sender's buffers fill) and never answer.
    using Stall = std::function<bool(const HttpReq &)>;

    HttpServer(Handler handler, Stall stall, QObject *parent = nullptr);
    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const;

private:
    struct Conn;
    void onConnection();
    void process(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const HttpResp &resp, bool close);
    void refuseTooLarge(QTcpSocket *socket);
    void streamFill(QTcpSocket *socket, qint64 bytes, bool close);
    void streamDrip(QTcpSocket *socket, const QByteArray &body, int everyMs, bool close);
    void finishStream(QTcpSocket *socket, bool close);

    // nginx's default client_max_body_size.
    static constexpr qsizetype kMaxBody = 1024 * 1024;

    Handler handler_;
    Stall stall_;
    QTcpServer *server_;
    int idleMs_;
};

QByteArray reasonPhrase(int status);
