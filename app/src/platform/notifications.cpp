#include "platform/notifications.h"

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
    // Windows always takes tray balloon and toast messages.
    available_ = true;
#endif
    initialized_ = true;
    co_return;
}
