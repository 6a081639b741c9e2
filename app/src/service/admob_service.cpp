#include "service/admob_service.h"

QCoro::Task<> AdMobService::init() { co_return; }
