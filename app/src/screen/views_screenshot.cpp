#include "screen/views_screenshot.h"

#include "foundation/service_registry.h"
#include "service/clash_service.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QCoroTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>

namespace shell {

bool isLiveView(const QString &view) {
    return view == QLatin1String("connections") || view == QLatin1String("logs") || view == QLatin1String("controller");
}

namespace {
// A loopback origin that answers each request with an endless body, a little at a time, so the
// connections stay open while the picture is taken.
QTcpServer *heldOrigin() {
    static QTcpServer *s = [] {
        auto *server = new QTcpServer;
        server->listen(QHostAddress::LocalHost, 0);
        QObject::connect(server, &QTcpServer::newConnection, server, [server] {
            while (QTcpSocket *c = server->nextPendingConnection()) {
                QObject::connect(c, &QTcpSocket::readyRead, c, [c] {
                    c->readAll();
                    c->write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
                    c->write(QByteArray(32 * 1024 + 1024 * (c->localPort() % 7), 'x'));
                });
            }
        });
        return server;
    }();
    return s;
}
}  // namespace

QCoro::Task<> prepareLiveView(QString view) {
    auto *clash = ServiceRegistry::instance().find<ClashService>();
    if (!clash || !clash->coreConfig()) co_return;
    static const QMap<QString, QString> routes{
        {"connections", "Connections"}, {"logs", "Logs"}, {"controller", "ControllerAccess"}};
    Navigator::instance().pushNamed(routes.value(view));
    if (view == QLatin1String("controller")) co_return;
    co_await QCoro::sleepFor(std::chrono::milliseconds(500));
    static QNetworkAccessManager *nam = new QNetworkAccessManager;
    nam->setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(clash->coreConfig()->mixedPort.value_or(0))));
    const quint16 port = heldOrigin()->serverPort();
    const char *paths[] = {"/video/segment-17.ts", "/api/v2/feed",   "/static/app.js",
                           "/images/banner.webp",  "/updates/check", "/ws/notify"};
    for (const char *path : paths) {
        QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path))));
        // None of them ends, so each takes a connection of its own.
        nam->get(req);
    }
    co_await QCoro::sleepFor(std::chrono::milliseconds(2500));
    Overlay::instance().dismiss();
}

}  // namespace shell
