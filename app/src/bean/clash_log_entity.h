#pragma once
// ClashLogEntity lives with ClashConfigEntity; this header keeps the one-file-per-record layout.
#include "bean/clash_config_entity.h"
