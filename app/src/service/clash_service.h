#pragma once

#include "foundation/service_registry.h"

#include <QCoroTask>
#include <QString>

// Minimal until the core service lands: created, initialised and registered in start-up order.
// addProfile is virtual so tests of its callers can stand in a recording double.
class ClashService : public Service {
    Q_OBJECT
public:
    using Service::Service;
    QCoro::Task<> init();
    // Downloads the profile at `url`, keeps it under `name` and activates it; true on a 200 download.
    virtual QCoro::Task<bool> addProfile(const QString &name, const QString &url);
};
