#pragma once

#include "foundation/service_registry.h"
#include "platform/notifications.h"

#include <QCoroTask>

// Local notifications: initialised at start; the program posts none yet.
class NotificationService : public Service {
    Q_OBJECT
public:
    using Service::Service;
    QCoro::Task<> init();

    LocalNotifications notifications;
};
