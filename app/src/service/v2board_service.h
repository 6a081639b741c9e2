#pragma once

#include "foundation/service_registry.h"

#include <QCoroTask>

// Minimal until its own work lands: created, initialised and registered in start-up order.
class V2boardService : public Service {
    Q_OBJECT
public:
    using Service::Service;
    QCoro::Task<> init();
};
