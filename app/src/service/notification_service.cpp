/*
 * Starts local notifications by waiting for their own initialisation.
 */
#include "service/notification_service.h"

QCoro::Task<> NotificationService::init() { co_await notifications.init(); }
