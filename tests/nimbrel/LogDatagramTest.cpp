/*
 * Checks how a received datagram becomes one line of the log file. Datagram builds the raw bytes,
 * LineOf parses them and, if they are accepted as a record, formats the view with a stamp and a
 * level letter. The table pairs each input with its status and its exact line, so refusals and
 * escaping are checked together. The last tests fix the line layout and the bounds of the parser's
 * reads.
 */
#include "LogDatagram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Lays out a 176-byte header with the message id in its first four bytes, lowest byte first, then
// the kind byte at offset 176 and the text from 177. With nul false the terminator is left off,
// which gives the malformed cases.
std::vector<uint8_t> Datagram(uint32_t msgId, uint8_t kind, const std::string& body, bool nul = true)
{
    std::vector<uint8_t> out(176, 0);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(msgId >> (8 * i));
    out.push_back(kind);
    out.insert(out.end(), body.begin(), body.end());
    if (nul)
        out.push_back(0);
    return out;
}

// The record is a view of text and length, so the line is built while the datagram is still alive.
// For a refused datagram the line stays empty and status tells why.
std::string LineOf(const std::vector<uint8_t>& datagram, const LogStamp& stamp, LogDatagramStatus& status)
{
    LogRecordView record;
    status = ParseLogDatagram(datagram.data(), datagram.size(), record);
    std::string line;
    if (status == LogDatagramStatus::Record)
        AppendLogLine(line, stamp, LogLevelLetter(record.kind), record.text, record.textLength);
    return line;
}
} // namespace

TEST(LogDatagram, RecordsBecomeStampedLines)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> datagram;
        LogDatagramStatus status;
        std::string line;
    };
    const LogStamp stamp{9, 5, 7, 42};
    // The explicit length of 12 keeps the NUL inside the string: 5 letters, the NUL, 6 letters.
    // Without it the constructor would stop at "first" and the case would prove nothing.
    std::vector<uint8_t> trailing = Datagram(0, 0, std::string("first\0second", 12));
    const Case cases[] = {
        {"warning", Datagram(0, 2, "abc"), LogDatagramStatus::Record, "09:05:07:042:W:abc\n"},
        {"information", Datagram(0, 0, "x"), LogDatagramStatus::Record, "09:05:07:042:I:x\n"},
        {"error", Datagram(0, 1, "x"), LogDatagramStatus::Record, "09:05:07:042:E:x\n"},
        {"debug", Datagram(0, 3, "x"), LogDatagramStatus::Record, "09:05:07:042:D:x\n"},
        {"unknown kind", Datagram(0, 7, "x"), LogDatagramStatus::Record, "09:05:07:042:#:x\n"},
        {"empty text", Datagram(0, 0, ""), LogDatagramStatus::Record, "09:05:07:042:I:\n"},
        {"text ends at its NUL", trailing, LogDatagramStatus::Record, "09:05:07:042:I:first\n"},
        {"controls escaped",
         Datagram(0, 0,
                  "a\nb\rc\td\x01"
                  "e\x7f"
                  "f"),
         LogDatagramStatus::Record, "09:05:07:042:I:a\\nb\\rc\\td\\x01e\\x7ff\n"},
        {"high bytes kept", Datagram(0, 0, "caf\xc3\xa9"), LogDatagramStatus::Record,
         "09:05:07:042:I:caf\xc3\xa9\n"},
        // The file stays valid UTF-8: every sequence that is well formed is kept whole, every
        // other byte escaped on its own.
        {"three- and four-byte sequences kept", Datagram(0, 0, "\xe2\x82\xac \xf0\x9f\x93\xbb \xef\xbf\xbf"),
         LogDatagramStatus::Record, "09:05:07:042:I:\xe2\x82\xac \xf0\x9f\x93\xbb \xef\xbf\xbf\n"},
        {"a Latin-1 byte", Datagram(0, 0, "caf\xe9!"), LogDatagramStatus::Record,
         "09:05:07:042:I:caf\\xe9!\n"},
        {"a stray continuation byte", Datagram(0, 0, "a\x80z"), LogDatagramStatus::Record,
         "09:05:07:042:I:a\\x80z\n"},
        {"overlong forms", Datagram(0, 0, "\xc0\xaf\xe0\x80\xaf"), LogDatagramStatus::Record,
         "09:05:07:042:I:\\xc0\\xaf\\xe0\\x80\\xaf\n"},
        {"a surrogate", Datagram(0, 0, "\xed\xa0\x80"), LogDatagramStatus::Record,
         "09:05:07:042:I:\\xed\\xa0\\x80\n"},
        {"past U+10FFFF", Datagram(0, 0, "\xf4\x90\x80\x80"), LogDatagramStatus::Record,
         "09:05:07:042:I:\\xf4\\x90\\x80\\x80\n"},
        {"a sequence cut by the end", Datagram(0, 0, "ok\xe2\x82"), LogDatagramStatus::Record,
         "09:05:07:042:I:ok\\xe2\\x82\n"},
        {"a sequence cut by a control", Datagram(0, 0, "\xc3\n\xc3\xa9"), LogDatagramStatus::Record,
         "09:05:07:042:I:\\xc3\\n\xc3\xa9\n"},
        {"other message", Datagram(5, 2, "abc"), LogDatagramStatus::NotLogRecord, ""},
        {"no NUL", Datagram(0, 2, "abc", false), LogDatagramStatus::Unterminated, ""},
        {"kind byte only", Datagram(0, 2, "", false), LogDatagramStatus::TooShort, ""},
        {"header only", std::vector<uint8_t>(176, 0), LogDatagramStatus::TooShort, ""},
        {"three bytes", std::vector<uint8_t>(3, 0), LogDatagramStatus::TooShort, ""},
        {"nothing", {}, LogDatagramStatus::TooShort, ""},
    };
    for (const Case& c : cases)
    {
        // LineOf sets this before the second check reads it, so the two checks must keep their
        // order.
        LogDatagramStatus status;
        EXPECT_EQ(LineOf(c.datagram, stamp, status), c.line) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
    }
}

TEST(LogDatagram, TheSpecimenLineIsNineteenBytesWithTheLetterAtThirteen)
{
    LogDatagramStatus status;
    const std::string line = LineOf(Datagram(0, 2, "abc"), {9, 5, 7, 42}, status);
    // The stamp takes 13 bytes (09:05:07:042 and a colon), so the letter sits at index 13 and its
    // colon at 14; three bytes of text and the newline make 19.
    ASSERT_EQ(line.size(), 19u);
    EXPECT_EQ(line[LOG_LINE_LETTER_OFFSET], 'W');
    EXPECT_EQ(line[12], ':');
    EXPECT_EQ(line[14], ':');
    EXPECT_EQ(line.back(), '\n');
}

TEST(LogDatagram, NoReadPastTheReceivedBytes)
{
    // The text runs to the very last byte of a buffer whose next byte is not ours: the parse must
    // stop at the length, not look for a NUL beyond it (ASan watches the heap block's end).
    std::vector<uint8_t> full = Datagram(0, 0, std::string(300, 'q'), false);
    // A vector may own spare capacity after its last element, which could hide an overrun. This
    // block is exactly 176 + 1 + 300 = 477 bytes, so a read of one more byte leaves the
    // allocation.
    auto* exact = new uint8_t[full.size()];
    std::memcpy(exact, full.data(), full.size());
    LogRecordView record;
    EXPECT_EQ(ParseLogDatagram(exact, full.size(), record), LogDatagramStatus::Unterminated);
    delete[] exact;
    // A null pointer is refused even when the length given with it would be enough for a record.
    EXPECT_EQ(ParseLogDatagram(nullptr, 500, record), LogDatagramStatus::TooShort);
}
