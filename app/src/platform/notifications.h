#pragma once
// The desktop's local-notification facility. The program posts no notification yet; it only
// finds out whether one could be posted.

#include <QCoroTask>

class LocalNotifications {
public:
    QCoro::Task<> init();
    bool isInitialized() const { return initialized_; }
    bool isAvailable() const { return available_; }

private:
    bool initialized_ = false;
    bool available_ = false;
};
