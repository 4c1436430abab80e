// Placeholder until the logger client lands: initialises nothing, so every record is dropped.
#include "Logger.h"

uint32_t LoggerInit(const char*) { return LOGGER_FAILED; }
uint32_t LoggerPrint(int, const char*, uint32_t, const char*, ...) { return LOGGER_FAILED; }
uint32_t LoggerPrintBox(int, const char*, uint32_t, const char*, ...) { return LOGGER_FAILED; }
void LoggerShutdown() {}
void LoggerTimeOfDay(uint32_t*, uint32_t*) {}
