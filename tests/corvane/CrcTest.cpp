/*
 * Pins CCrc to fixed results: Init picks the width, answering 1 when it is supported and 2 when
 * not, and Compute then writes the checksum through its last argument.
 */
#include "Crc.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(CCrc, CheckValuesOn123456789)
{
    const char* text = "123456789";
    // The 8-bit result is expected in the top byte of the word.
    struct Case
    {
        int width;
        uint32_t expected;
    } cases[] = {{32, 0xD63FA26Bu}, {8, 0xF7000000u}};
    for (const Case& c : cases)
    {
        CCrc crc;
        ASSERT_EQ(crc.Init(c.width), 1);
        uint32_t r = 0;
        EXPECT_EQ(crc.Compute(reinterpret_cast<const uint8_t*>(text), std::strlen(text), &r), 1);
        EXPECT_EQ(r, c.expected) << "width " << c.width;
    }
}

TEST(CCrc, EmptyInputGivesInitialValueAndOtherWidthsAreRefused)
{
    CCrc crc;
    ASSERT_EQ(crc.Init(32), 1);
    uint32_t r = 0;
    crc.Compute(nullptr, 0, &r);
    EXPECT_EQ(r, 0xFFFFFFFFu);
    for (int w : {0, 7, 16, 33})
        EXPECT_EQ(CCrc().Init(w), 2) << w;
}
