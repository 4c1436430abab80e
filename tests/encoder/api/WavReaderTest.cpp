#include "WavReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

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

std::vector<uint8_t> wav(uint16_t format, uint16_t channels, uint16_t bits, uint32_t dataBytes,
                         size_t actualData, bool extraChunk = false)
{
    std::vector<uint8_t> b;
    tag(b, "RIFF");
    put32(b, 0);
    tag(b, "WAVE");
    if (extraChunk)
    {
        tag(b, "LIST");
        put32(b, 3);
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
    ASSERT_EQ(audio.samples.size(), 4u);
    EXPECT_EQ(audio.samples[0], 0x0100);
}
