// Log datagrams from any bytes: the parse reads only the received bytes and takes a record exactly
// when the header says log record and a NUL ends the text; the line made of it is one line of
// valid UTF-8, with the level letter at its place, no control character but its final line feed,
// and every byte of the text in it (escaped where it is a control character or not UTF-8).
#include "LogDatagram.h"

#include <cstring>
#include <string>

namespace
{
void Require(bool holds)
{
    if (!holds)
        __builtin_trap();
}

// Length of the well-formed UTF-8 sequence at p, decoded and range-checked; 0 when there is none.
size_t WellFormed(const unsigned char* p, size_t left)
{
    const size_t n = p[0] < 0x80         ? 1
                     : (p[0] >> 5) == 6  ? 2
                     : (p[0] >> 4) == 14 ? 3
                     : (p[0] >> 3) == 30 ? 4
                                         : 0;
    if (n == 0 || n > left)
        return 0;
    uint32_t cp = n == 1 ? p[0] : p[0] & (0x7Fu >> n);
    for (size_t k = 1; k < n; ++k)
    {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (p[k] & 0x3Fu);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

size_t EscapedLength(const char* text, size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t out = 0;
    for (size_t i = 0; i < length; ++i)
    {
        const unsigned char c = bytes[i];
        if (c >= 0x80)
        {
            const size_t n = WellFormed(bytes + i, length - i);
            out += n > 0 ? n : 4;
            i += n > 0 ? n - 1 : 0;
        }
        else
            out += (c >= 0x20 && c != 0x7F) ? 1 : (c == '\n' || c == '\r' || c == '\t') ? 2 : 4;
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the received size, so a read past it is caught.
    uint8_t* bytes = new uint8_t[size > 0 ? size : 1];
    if (size > 0)
        std::memcpy(bytes, data, size);

    LogRecordView record;
    const LogDatagramStatus status = ParseLogDatagram(bytes, size, record);
    const bool logRecord = size >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
    const bool terminated =
        size >= LOG_DATAGRAM_MIN_SIZE &&
        std::memchr(bytes + LOG_DATAGRAM_TEXT_OFFSET, 0, size - LOG_DATAGRAM_TEXT_OFFSET) != nullptr;
    Require((status == LogDatagramStatus::Record) == (logRecord && terminated));
    Require((status == LogDatagramStatus::NotLogRecord) == (size >= 4 && !logRecord));

    if (status == LogDatagramStatus::Record)
    {
        const char* text = reinterpret_cast<const char*>(bytes + LOG_DATAGRAM_TEXT_OFFSET);
        Require(record.text == text);
        Require(record.kind == bytes[LOG_DATAGRAM_KIND_OFFSET]);
        Require(LOG_DATAGRAM_TEXT_OFFSET + record.textLength < size);
        Require(text[record.textLength] == 0 && std::memchr(text, 0, record.textLength) == nullptr);

        const LogStamp stamp{23, 59, 58, 999};
        std::string line = "kept";
        AppendLogLine(line, stamp, LogLevelLetter(record.kind), record.text, record.textLength);
        Require(line.compare(0, 4, "kept") == 0);
        line.erase(0, 4);
        Require(line.compare(0, 13, "23:59:58:999:") == 0);
        Require(std::strchr("IEWD#", line[LOG_LINE_LETTER_OFFSET]) != nullptr && line[14] == ':');
        Require(line.size() == LOG_LINE_OVERHEAD - 1 + EscapedLength(record.text, record.textLength) + 1);
        Require(line.back() == '\n');
        // Valid UTF-8 throughout, whatever the text held.
        const auto* out = reinterpret_cast<const unsigned char*>(line.data());
        for (size_t i = 0; i + 1 < line.size();)
        {
            Require(out[i] >= 0x20 && out[i] != 0x7F);
            const size_t n = WellFormed(out + i, line.size() - 1 - i);
            Require(n > 0);
            i += n;
        }
    }
    delete[] bytes;
    return 0;
}
