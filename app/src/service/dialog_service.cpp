#include "service/dialog_service.h"

QCoro::Task<> DialogService::init() { co_return; }
