// Log flag shorthands of Administrator's sources.
#pragma once

#include "Logger.h"

constexpr uint32_t kAdminLogError = LOGX_LEVEL_INFO | LOGX_KIND_ERROR;
constexpr uint32_t kAdminLogWarning = LOGX_LEVEL_INFO | LOGX_KIND_WARNING;
