// The log datagram as the logging service takes it, and the line it becomes. Pure functions over
// the received bytes: the receiver only feeds them, so they are tested and fuzzed without a socket.
//
// Datagram: the 176-byte message header (msg_id, 32 bits little-endian at offset 0, is 0 for a log
// record), the kind byte at offset 176, the text from offset 177 up to its NUL.
// Line: "HH:MM:SS:mmm:L:text\n", the level letter L always at offset 13.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t LOG_DATAGRAM_KIND_OFFSET = 176;
constexpr size_t LOG_DATAGRAM_TEXT_OFFSET = 177;
// Header, kind byte and the NUL of an empty text.
constexpr size_t LOG_DATAGRAM_MIN_SIZE = 178;
// "HH:MM:SS:mmm:L:" and the line feed.
constexpr size_t LOG_LINE_OVERHEAD = 16;
constexpr size_t LOG_LINE_LETTER_OFFSET = 13;

enum class LogDatagramStatus
{
    Record,       // a log record: kind and text are set
    NotLogRecord, // msg_id is not 0: skipped, as the receiver always has
    TooShort,     // shorter than header, kind byte and NUL: counted and dropped
    Unterminated, // no NUL within the datagram: counted and dropped
};

struct LogRecordView
{
    uint8_t kind = 0;
    const char* text = nullptr; // inside the datagram, NUL-terminated there
    size_t textLength = 0;
};

// Every read stays within [data, data + length).
LogDatagramStatus ParseLogDatagram(const uint8_t* data, size_t length, LogRecordView& out);

// 'I' 0, 'E' 1, 'W' 2, 'D' 3, '#' any other kind.
char LogLevelLetter(uint8_t kind);

// Local time of reception, to the millisecond.
struct LogStamp
{
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Appends one line. Control characters of the text are escaped ("\n", "\r", "\t", else "\xHH"),
// so one record is always exactly one line of the file; so is every byte that is not part of
// well-formed UTF-8 ("\xHH"), so the file stays valid UTF-8 whatever a program sent.
void AppendLogLine(std::string& out, const LogStamp& stamp, char letter, const char* text, size_t textLength);
