#include "AudioHeader.h"
#include "BitStrings.h"

#include <gtest/gtest.h>

#include <string>

TEST(AudioSpecificConfig, BitPatterns)
{
    struct Case
    {
        int rate, channels, objectType;
        std::string bits;
        bool ok;
    };
    // Fields separated by blanks: object type, rate index, [rate], channel configuration.
    // clang-format off
    const Case cases[] = {
        {44100, 2, 2, "00010 0100 0010", true},
        {22050, 1, 5, "00101 0111 0001", true},
        {96000, 8, 2, "00010 0000 0111", true},
        {8000, 0, 2, "00010 1011 0000", true},
        {48000, 6, 30, "11110 0011 0110", true},
        {50000, 2, 2, "00010 1111 " + binary(50000, 24) + " 0010", true},
        {44100, 7, 2, "00010 0100", false},
        {44100, 9, 2, "00010 0100", false},
        {44100, -1, 2, "00010 0100", false},
        {44100, 2, 31, "", false},  // 31 would announce an extended object type
        {44100, 2, 32, "", false},  // does not fit the 5-bit field
        {44100, 2, -1, "", false},
        {1 << 24, 2, 2, "", false}, // not in the table and too large for 24 bits
        {0, 2, 2, "", false},
    };
    // clang-format on
    for (const Case& c : cases)
    {
        BitBuffer* b = bitBufferCreate(256);
        const ErrorRecord* status = writeAudioSpecificConfig(c.rate, c.channels, c.objectType, b);
        EXPECT_EQ(status == nullptr, c.ok) << c.rate << " " << c.channels << " " << c.objectType;
        if (status != nullptr)
        {
            EXPECT_EQ(status, getAudioHeaderErrorRecord());
            EXPECT_EQ(static_cast<uint32_t>(errorGetCode(status)), 0x74D40000u);
        }
        std::string expected = c.bits;
        std::erase(expected, ' ');
        EXPECT_EQ(bitsOf(b), expected) << c.rate << " " << c.channels << " " << c.objectType;
        bitBufferDelete(&b);
    }
}

TEST(AudioSpecificConfig, SizeMatchesWhatIsWritten)
{
    for (int rate : {96000, 44100, 8000, 50000, 7350})
    {
        BitBuffer* b = bitBufferCreate(256);
        ASSERT_EQ(writeAudioSpecificConfig(rate, 2, 2, b), nullptr);
        EXPECT_EQ(bitBufferGetBitCount(b), getAudioSpecificConfigBits(rate)) << rate;
        bitBufferDelete(&b);
    }
    EXPECT_EQ(getAudioSpecificConfigBits(44100), 13);
    EXPECT_EQ(getAudioSpecificConfigBits(50000), 37);
    // Counting without a buffer writes nothing and still succeeds.
    EXPECT_EQ(writeAudioSpecificConfig(44100, 2, 2, nullptr), nullptr);
}
