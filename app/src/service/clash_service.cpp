#include "service/clash_service.h"

#include "foundation/log.h"

QCoro::Task<> ClashService::init() { co_return; }

QCoro::Task<bool> ClashService::addProfile(const QString &name, const QString &) {
    debugLog("addProfile unavailable: core service not built yet (" + name + ")");
    co_return false;
}
