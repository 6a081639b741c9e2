#include "service/v2board_service.h"

QCoro::Task<> V2boardService::init() { co_return; }
