// The logger client's level filter and the log datagram it sends for one record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint8_t LOGX_RECORD_INFO = 0;
constexpr uint8_t LOGX_RECORD_ERROR = 1;
constexpr uint8_t LOGX_RECORD_WARNING = 2;
constexpr uint8_t LOGX_RECORD_DEBUG = 3;

constexpr size_t LOGX_MAX_TEXT = 4095;

// Whether a record with these flags passes the configured level (0 OFF to 4 DEBUG3) and
// exclusive flag; on true, kind is the record kind byte of the datagram.
bool LoggerFilterRecord(uint32_t flags, uint32_t level, bool exclusive, uint8_t& kind);

// The part of a source path after its last separator ('\\' or '/').
const char* LoggerSourceFileName(const char* path);

// "%15s: %s: %04d: [%s]" of component, source file name, line and text.
std::string LoggerFormatRecord(const char* component, const char* sourceFileName, int line, const char* text);

// The whole datagram: the header (msg_id 0, "LOGX_PRINT_ID" to "Fennick.exe" from the component)
// and the body {kind, record text, 0, 0}.
std::vector<uint8_t> LoggerBuildDatagram(const char* component, uint8_t kind, const std::string& recordText,
                                         uint32_t seconds, uint32_t microseconds);
