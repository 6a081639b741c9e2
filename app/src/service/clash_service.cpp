#include "service/clash_service.h"

QCoro::Task<> ClashService::init() { co_return; }
