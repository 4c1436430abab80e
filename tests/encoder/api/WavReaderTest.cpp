/*
 * Checks WAV reading in two forms: parseWav on a whole file in memory, and readWavHeader, which
 * pulls its bytes through a callback. The inputs are built in memory by wav(), whose header fields
 * are set apart from the data really present, so a header can be made to lie. The first test
 * covers accepted and refused files, the second requires both readers to agree however the input
 * is cut up, and the third covers lengths that run past the end.
 */
#include "WavReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Writes the low byte first, as RIFF needs on any host: 44100 becomes 44 AC 00 00 in hex.
void put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void tag(std::vector<uint8_t>& b, const char* t)
{
    // One byte at a time: a range insert into the empty vector trips GCC 12's -Wstringop-overflow.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(t[i]));
}

// Builds a file whose data chunk claims dataBytes but holds actualData bytes. Without the extra
// chunk the samples start at byte 44, with it at byte 56.
std::vector<uint8_t> wav(uint16_t format, uint16_t channels, uint16_t bits, uint32_t dataBytes,
                         size_t actualData, bool extraChunk = false)
{
    std::vector<uint8_t> b;
    tag(b, "RIFF");
    // The RIFF size stays 0 even in the files that must be accepted, so a reader that enforced
    // this field would fail these tests.
    put32(b, 0);
    tag(b, "WAVE");
    if (extraChunk)
    {
        tag(b, "LIST");
        put32(b, 3);
        // The chunk header says 3 while 4 bytes follow. A reader that skips only 3 would look for
        // the next chunk one byte too early.
        b.insert(b.end(), {1, 2, 3, 0}); // odd chunk, padded
    }
    tag(b, "fmt ");
    put32(b, 16);
    put16(b, format);
    put16(b, channels);
    put32(b, 44100);
    put32(b, 44100u * channels * bits / 8);
    put16(b, static_cast<uint16_t>(channels * bits / 8));
    put16(b, bits);
    tag(b, "data");
    put32(b, dataBytes);
    // The data bytes count up from 0, which makes the sample values predictable and shows a wrong
    // offset or byte order.
    for (size_t i = 0; i < actualData; ++i)
        b.push_back(static_cast<uint8_t>(i));
    return b;
}

} // namespace

TEST(WavReader, ReadsPcmAndRefusesWhatItCannotTrust)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        // Only a part of the message has to match, so the rest of its wording may change.
        const char* error; // null: accepted
    };
    const std::vector<Case> cases = {
        {"stereo", wav(1, 2, 16, 8, 8), nullptr},
        {"mono after an odd chunk", wav(1, 1, 16, 4, 4, true), nullptr},
        {"data longer than the file", wav(1, 2, 16, 4000, 8), "data chunk claims 4000 bytes"},
        {"partial frame", wav(1, 2, 16, 6, 6), "whole sample frames"},
        {"8-bit", wav(1, 2, 8, 8, 8), "16-bit PCM"},
        {"float", wav(3, 2, 32, 8, 8), "16-bit PCM"},
        {"no channels", wav(1, 0, 16, 8, 8), "no channels"},
        {"not RIFF", std::vector<uint8_t>(40, 0), "not a RIFF/WAVE"},
        {"truncated header", std::vector<uint8_t>{'R', 'I', 'F', 'F'}, "not a RIFF/WAVE"},
    };
    for (const Case& c : cases)
    {
        WavAudio audio;
        std::string error;
        const bool ok = parseWav(c.bytes.data(), c.bytes.size(), audio, error);
        EXPECT_EQ(ok, c.error == nullptr) << c.name << ": " << error;
        if (c.error != nullptr)
        {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        }
    }
    WavAudio audio;
    std::string error;
    const std::vector<uint8_t> b = wav(1, 2, 16, 8, 8);
    ASSERT_TRUE(parseWav(b.data(), b.size(), audio, error));
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.sampleRate, 44100);
    // Eight bytes are four samples, counted over both channels. The first is made of the bytes 00
    // 01, low byte first, hence 0x0100.
    ASSERT_EQ(audio.samples.size(), 4u);
    EXPECT_EQ(audio.samples[0], 0x0100);
}

// The command-line encoder reads the header from a file or a pipe front to back, in whatever pieces
// the input gives; a chunk it skips may be far longer than its read buffer.
TEST(WavReader, HeaderReadInPiecesFindsTheSameFormat)
{
    std::vector<uint8_t> withLongChunk;
    tag(withLongChunk, "RIFF");
    put32(withLongChunk, 0);
    tag(withLongChunk, "WAVE");
    tag(withLongChunk, "LIST");
    put32(withLongChunk, 100001);
    // The payload of 100001 bytes is odd, so one padding byte is added.
    withLongChunk.resize(withLongChunk.size() + 100002, 7);
    const std::vector<uint8_t> rest = wav(1, 2, 16, 8, 8);
    // Leaves out the first 12 bytes, the RIFF header already written above, and appends the fmt
    // and data chunks.
    withLongChunk.insert(withLongChunk.end(), rest.begin() + 12, rest.end());

    for (const std::vector<uint8_t>& bytes : {wav(1, 2, 16, 8, 8), wav(1, 1, 16, 4, 4, true), withLongChunk})
        for (const size_t piece : {size_t{1}, size_t{3}, size_t{4096}})
            for (const uint64_t size : {uint64_t{0}, uint64_t{bytes.size()}})
            {
                size_t at = 0;
                const WavRead read = [&](uint8_t* into, size_t n)
                {
                    // Never more than one piece at a time, as a pipe gives.
                    n = std::min({n, piece, bytes.size() - at});
                    std::memcpy(into, bytes.data() + at, n);
                    at += n;
                    return n;
                };
                // A reader that returns short only at the end: gather the pieces.
                const WavRead whole = [&](uint8_t* into, size_t n)
                {
                    size_t got = 0;
                    while (got < n)
                    {
                        const size_t r = read(into + got, n - got);
                        if (r == 0)
                            break;
                        got += r;
                    }
                    return got;
                };
                WavFormat format;
                std::string error;
                ASSERT_TRUE(readWavHeader(whole, size, format, error)) << error;
                WavAudio audio;
                ASSERT_TRUE(parseWav(bytes.data(), bytes.size(), audio, error)) << error;
                EXPECT_EQ(format.channels, audio.channels);
                EXPECT_EQ(format.sampleRate, 44100);
                EXPECT_EQ(format.dataBytes, audio.samples.size() * 2);
                // The samples follow the header directly.
                EXPECT_EQ(at, bytes.size() - format.dataBytes);
            }
}

TEST(WavReader, ALengthPastTheEndIsFoundFromTheKnownSizeOrWhenTheInputEnds)
{
    // The file is 52 bytes long: a 44-byte header and 8 bytes of data, where the header claims
    // 4000.
    const std::vector<uint8_t> lying = wav(1, 2, 16, 4000, 8);
    size_t at = 0;
    const WavRead read = [&](uint8_t* into, size_t n)
    {
        n = std::min(n, lying.size() - at);
        std::memcpy(into, lying.data() + at, n);
        at += n;
        return n;
    };
    WavFormat format;
    std::string error;
    EXPECT_FALSE(readWavHeader(read, lying.size(), format, error));
    EXPECT_NE(error.find("data chunk claims 4000 bytes, the file holds 8"), std::string::npos) << error;
    // Its size unknown (a pipe), the header is taken and the samples run out later.
    at = 0;
    ASSERT_TRUE(readWavHeader(read, 0, format, error)) << error;
    EXPECT_EQ(format.dataBytes, 4000u);
    // A skipped chunk cut short by the end of the input.
    std::vector<uint8_t> cut = wav(1, 2, 16, 8, 8, true);
    // Keeps the RIFF header, the LIST chunk's header and 2 of its 4 payload bytes. With the size
    // given as 0, only the short read can show that the input has ended.
    cut.resize(12 + 8 + 2);
    at = 0;
    const WavRead readCut = [&](uint8_t* into, size_t n)
    {
        n = std::min(n, cut.size() - at);
        std::memcpy(into, cut.data() + at, n);
        at += n;
        return n;
    };
    EXPECT_FALSE(readWavHeader(readCut, 0, format, error));
    EXPECT_NE(error.find("no fmt chunk"), std::string::npos) << error;
}
