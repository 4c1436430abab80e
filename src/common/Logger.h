// Logger client: one process-wide instance; each record that passes the level filter of
// loggerCfg.xml becomes one UDP datagram to the log receiver.
#pragma once

#include <cstdint>

constexpr uint32_t LOGX_LEVEL_INFO = 1;
constexpr uint32_t LOGX_LEVEL_DEBUG1 = 2;
constexpr uint32_t LOGX_LEVEL_DEBUG2 = 3;
constexpr uint32_t LOGX_LEVEL_DEBUG3 = 4;
constexpr uint32_t LOGX_LEVEL_ALWAYS = 255;
constexpr uint32_t LOGX_KIND_ERROR = 0x10000;
constexpr uint32_t LOGX_KIND_WARNING = 0x20000;

constexpr uint32_t LOGGER_FAILED = 0xBAD00001;

uint32_t LoggerInit(const char* componentName);
uint32_t LoggerPrint(int line, const char* sourceFile, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
uint32_t LoggerPrintBox(int line, const char* sourceFile, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LoggerShutdown();
void LoggerTimeOfDay(uint32_t* seconds, uint32_t* microseconds);

// The call every program uses: the record carries this source line and file.
#define KLOG(flags, ...) LoggerPrint(__LINE__, __FILE__, (flags), __VA_ARGS__)
