/*
 * Turns a received datagram into a view of its text, and a text into one finished log line.
 * ParseLogDatagram copies nothing: the view points into the caller's buffer, which must outlive
 * it. AppendLogLine writes a fixed-width head and then the text, escaping what could break a line
 * or the encoding, with Utf8SequenceAt deciding which high bytes may stay. Nothing here keeps
 * state between calls.
 */
#include "LogDatagram.h"

#include <cstring>

LogDatagramStatus ParseLogDatagram(const uint8_t* data, size_t length, LogRecordView& out)
{
    if (data == nullptr || length < 4)
        return LogDatagramStatus::TooShort;
    const uint32_t msgId = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    // Checked before the full length, so a short datagram with another id counts as NotLogRecord,
    // not as TooShort.
    if (msgId != 0)
        return LogDatagramStatus::NotLogRecord;
    if (length < LOG_DATAGRAM_MIN_SIZE)
        return LogDatagramStatus::TooShort;
    const char* text = reinterpret_cast<const char*>(data + LOG_DATAGRAM_TEXT_OFFSET);
    // The search ends at the datagram's end: at the minimum of 178 bytes it looks at one byte
    // only. out is written only after the NUL is found.
    const void* nul = std::memchr(text, 0, length - LOG_DATAGRAM_TEXT_OFFSET);
    if (nul == nullptr)
        return LogDatagramStatus::Unterminated;
    out.kind = data[LOG_DATAGRAM_KIND_OFFSET];
    out.text = text;
    out.textLength = static_cast<size_t>(static_cast<const char*>(nul) - text);
    return LogDatagramStatus::Record;
}

char LogLevelLetter(uint8_t kind)
{
    // An array of characters, not a string, so sizeof is 4 and kind 4 already gives '#'.
    static const char kLetters[] = {'I', 'E', 'W', 'D'};
    return kind < sizeof(kLetters) ? kLetters[kind] : '#';
}

namespace
{
// Length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when the byte there starts
// none: a stray continuation byte, an overlong form, a surrogate, a code point past U+10FFFF or a
// sequence cut short.
size_t Utf8SequenceAt(const unsigned char* text, size_t i, size_t length)
{
    const unsigned char c = text[i];
    if (c < 0x80)
        return 1;
    size_t need;
    // Narrowed below for four lead bytes: E0 80 would be overlong, ED A0 a surrogate, F0 80
    // overlong, and F4 90 would be U+110000.
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        need = 2;
    else if (c >= 0xE0 && c <= 0xEF)
    {
        need = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    }
    else if (c >= 0xF0 && c <= 0xF4)
    {
        need = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    }
    else
        return 0;
    // The length test comes first, so text[i + 1] and the bytes after it are read only when they
    // exist.
    if (length - i < need || text[i + 1] < low || text[i + 1] > high)
        return 0;
    for (size_t k = 2; k < need; ++k)
        if ((text[i + k] & 0xC0) != 0x80)
            return 0;
    return need;
}

void AppendTwo(char* at, int value)
{
    at[0] = static_cast<char>('0' + (value / 10) % 10);
    at[1] = static_cast<char>('0' + value % 10);
}
} // namespace

void AppendLogLine(std::string& out, const LogStamp& stamp, char letter, const char* text, size_t textLength)
{
    char head[15];
    AppendTwo(head, stamp.hour);
    head[2] = ':';
    AppendTwo(head + 3, stamp.minute);
    head[5] = ':';
    AppendTwo(head + 6, stamp.second);
    head[8] = ':';
    // Hundreds here, the other two digits below: 7 ms becomes "007", which keeps the letter at its
    // fixed offset.
    head[9] = static_cast<char>('0' + (stamp.millisecond / 100) % 10);
    AppendTwo(head + 10, stamp.millisecond % 100);
    head[12] = ':';
    head[13] = letter;
    head[14] = ':';
    out.append(head, sizeof(head));

    static const char kHex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t run = 0; // start of the plain run not yet appended
    for (size_t i = 0; i < textLength; ++i)
    {
        const unsigned char c = bytes[i];
        if (c >= 0x80)
        {
            // Well-formed UTF-8 stays as it is; any other byte is escaped, so the file stays UTF-8.
            if (const size_t sequence = Utf8SequenceAt(bytes, i, textLength); sequence > 0)
            {
                // One less than the sequence, since the loop adds the last step itself.
                i += sequence - 1;
                continue;
            }
        }
        else if (c >= 0x20 && c != 0x7F)
            continue;
        // Plain bytes are appended in runs: for "a", tab, "b" this appends "a", the switch adds
        // the escape, and the append after the loop adds "b".
        out.append(text + run, i - run);
        run = i + 1;
        switch (c)
        {
        case '\n':
            out.append("\\n", 2);
            break;
        case '\r':
            out.append("\\r", 2);
            break;
        case '\t':
            out.append("\\t", 2);
            break;
        default:
        {
            const char hex[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            out.append(hex, 4);
        }
        }
    }
    out.append(text + run, textLength - run);
    out.push_back('\n');
}
