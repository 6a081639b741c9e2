#include "platform/notifications.h"

#include <QSystemTrayIcon>

#ifdef Q_OS_LINUX
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#endif

QCoro::Task<> LocalNotifications::init() {
#ifdef Q_OS_LINUX
    // Notifications go through the session bus; without one there is nowhere to post them.
    auto bus = QDBusConnection::sessionBus();
    available_ = bus.isConnected();
#else
    available_ = QSystemTrayIcon::supportsMessages();
#endif
    initialized_ = true;
    co_return;
}
