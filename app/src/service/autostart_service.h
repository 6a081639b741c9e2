#pragma once

#include "foundation/observable.h"
#include "foundation/service_registry.h"
#include "platform/autostart.h"

#include <QCoroTask>

#include <memory>

// Launch at login, queried once at start; nothing in the program turns it on or off.
class AutostartService : public Service {
    Q_OBJECT
public:
    // `backend` null: the platform's own.
    explicit AutostartService(std::unique_ptr<LaunchAtStartup> backend = nullptr, QObject *parent = nullptr);
    QCoro::Task<> init();

    Observable<bool> isEnabled{false};

private:
    std::unique_ptr<LaunchAtStartup> backend_;
};
