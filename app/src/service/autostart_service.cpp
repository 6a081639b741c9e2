#include "service/autostart_service.h"

QCoro::Task<> AutostartService::init() { co_return; }
