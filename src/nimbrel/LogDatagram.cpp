#include "LogDatagram.h"

#include <cstring>

LogDatagramStatus ParseLogDatagram(const uint8_t* data, size_t length, LogRecordView& out)
{
    if (data == nullptr || length < 4)
        return LogDatagramStatus::TooShort;
    const uint32_t msgId = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    if (msgId != 0)
        return LogDatagramStatus::NotLogRecord;
    if (length < LOG_DATAGRAM_MIN_SIZE)
        return LogDatagramStatus::TooShort;
    const char* text = reinterpret_cast<const char*>(data + LOG_DATAGRAM_TEXT_OFFSET);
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
    static const char kLetters[] = {'I', 'E', 'W', 'D'};
    return kind < sizeof(kLetters) ? kLetters[kind] : '#';
}

namespace
{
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
    head[9] = static_cast<char>('0' + (stamp.millisecond / 100) % 10);
    AppendTwo(head + 10, stamp.millisecond % 100);
    head[12] = ':';
    head[13] = letter;
    head[14] = ':';
    out.append(head, sizeof(head));

    static const char kHex[] = "0123456789abcdef";
    size_t run = 0; // start of the plain run not yet appended
    for (size_t i = 0; i < textLength; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F)
            continue;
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
