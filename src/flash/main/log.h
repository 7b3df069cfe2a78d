// Located log lines of the template player: 0 errors, 10 information,
// 20 resource life, 30 traces (dropped at the default threshold 20).
#pragma once

#include "common/runtime/logger.h"

#define FLASH_LOG(level, ...) LOGGER_AT((level), __VA_ARGS__)
