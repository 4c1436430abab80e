// Log flags of the session broker's records.
#pragma once

#include "Logger.h"

constexpr uint32_t BN_ERROR = LOGX_LEVEL_INFO | LOGX_KIND_ERROR;
constexpr uint32_t BN_WARNING = LOGX_LEVEL_INFO | LOGX_KIND_WARNING;
constexpr uint32_t BN_INFO = LOGX_LEVEL_INFO;
constexpr uint32_t BN_DEBUG1 = LOGX_LEVEL_DEBUG1;
constexpr uint32_t BN_DEBUG2 = LOGX_LEVEL_DEBUG2;
constexpr uint32_t BN_DEBUG3 = LOGX_LEVEL_DEBUG3;
// Records of level 0 are never sent; kept where the trace exists so that it can be raised.
constexpr uint32_t BN_TRACE = 0;

// A record each connection of a client can cause (one that logs in and leaves at once): as the
// login events, each kind is sent in full this many times a second and counted beyond.
#define BN_LOG_PER_CONNECTION(flags, ...) KLOG_REPEAT_N(3, (flags), __VA_ARGS__)

#include <cstdio>

// A start-up failure: logged, and written to stderr too, where the station engineer starting
// Brenmoor reads it, since Brenmoor runs without a window.
#define BN_REPORT(...)                                                                                       \
    do                                                                                                       \
    {                                                                                                        \
        KLOG(BN_ERROR, __VA_ARGS__);                                                                         \
        std::fprintf(stderr, "brenmoor: ");                                                                  \
        std::fprintf(stderr, __VA_ARGS__);                                                                   \
        std::fprintf(stderr, "\n");                                                                          \
    } while (0)
