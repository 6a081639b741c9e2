#include "platform/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QUrl>

namespace {
// A link longer than this is not a subscription link.
constexpr qint64 kMaxLink = 64 * 1024;
}  // namespace

SingleInstance::SingleInstance(const QString &key, QObject *parent) : QObject(parent), key_(key) {}

QString SingleInstance::serverName(const QString &key) {
    const QByteArray h = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("pellowmere-") + QString::fromLatin1(h);
}

bool SingleInstance::listen() {
    if (server_) return true;
    const QString name = serverName(key_);
    QLocalServer::removeServer(name);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        delete server_;
        server_ = nullptr;
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *s = server_->nextPendingConnection()) {
            QPointer<QLocalSocket> sock(s);
            auto buf = std::make_shared<QByteArray>();
            auto finish = [this, sock, buf] {
                if (!sock) return;
                const bool whole = buf->contains('\n');
                const QString link = QString::fromUtf8(buf->trimmed());
                buf->clear();
                sock->disconnect(this);
                sock->deleteLater();
                if (!link.isEmpty()) emit linkReceived(link);
                else if (whole) emit showRequested();
            };
            connect(s, &QLocalSocket::readyRead, this, [sock, buf, finish] {
                if (!sock) return;
                buf->append(sock->readAll());
                if (buf->size() > kMaxLink) {
                    buf->clear();
                    sock->abort();
                    return;
                }
                if (buf->contains('\n')) finish();
            });
            connect(s, &QLocalSocket::disconnected, this, finish);
        }
    });
    return true;
}

bool SingleInstance::sendLink(const QString &key, const QString &link, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    QLocalSocket sock;
    // The running copy may still be starting: it takes the lock before it listens.
    while (true) {
        sock.connectToServer(serverName(key));
        if (sock.waitForConnected(static_cast<int>(qMax<qint64>(1, qMin<qint64>(500, deadline.remainingTime())))))
            break;
        sock.abort();
        if (deadline.hasExpired()) return false;
        QThread::msleep(100);
    }
    const QByteArray data = link.toUtf8() + '\n';
    sock.write(data);
    while (sock.bytesToWrite() > 0) {
        if (deadline.hasExpired() ||
            !sock.waitForBytesWritten(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
    }
    sock.disconnectFromServer();
    if (sock.state() != QLocalSocket::UnconnectedState) sock.waitForDisconnected(500);
    return true;
}

QString SingleInstance::commandLineLink(const QStringList &arguments) {
    for (int i = 1; i < arguments.size(); ++i) {
        const QUrl u(arguments.at(i));
        const QString scheme = u.scheme().toLower();
        if (scheme == QLatin1String("pellowmere") || scheme == QLatin1String("clash")) return arguments.at(i);
    }
    return {};
}
