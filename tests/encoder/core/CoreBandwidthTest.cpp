/*
 * Checks the choice of the audio bandwidth, from a request or from a table by bit rate per
 * channel, and the helpers that convert between bands and frequencies and sort indices.
 */
#include "CoreBandwidth.h"

#include <gtest/gtest.h>

TEST(CoreBandwidth, DefaultTable)
{
    struct Case
    {
        int bitRate, sampleRate, channels;
        int status;
        float bandwidth;
    };
    // Results are capped at half the sample rate, as in 22050 / 2 = 11025. With status 1 the first
    // entry keeps its old 1234, but the cap still applies, so a rate of 2000 gives 1000.
    const Case cases[] = {
        {96000, 48000, 2, 0, 15500.0f},  {48000, 48000, 1, 0, 13500.0f},  {11999, 48000, 1, 0, 3800.0f},
        {24000, 48000, 2, 0, 6600.0f},   {12000, 48000, 1, 0, 5150.0f},   {199999, 48000, 1, 0, 24000.0f},
        {100000, 22050, 1, 0, 11025.0f}, {150000, 32000, 3, 0, 15500.0f}, {200000, 48000, 1, 1, 1234.0f},
        {64000, 48000, 0, 1, 1234.0f},   {400000, 2000, 1, 1, 1000.0f},
    };
    for (const Case& c : cases)
    {
        float result[4] = {1234.0f, 1.0f, 2.0f, 3.0f};
        EXPECT_EQ(selectCoreBandwidth(result, nullptr, c.bitRate, c.sampleRate, c.channels, 2), c.status)
            << c.bitRate << " " << c.channels;
        // The first value is copied to the other three, even when the status is 1.
        for (float v : result)
            EXPECT_EQ(v, c.bandwidth) << c.bitRate << " " << c.channels;
    }
}

TEST(CoreBandwidth, RequestedValuesAreCutToWholeHertz)
{
    const float requested[4] = {12345.9f, 9000.2f, 0.0f, 0.0f};
    float result[4] = {};
    EXPECT_EQ(selectCoreBandwidth(result, requested, 96000, 48000, 2, 1), 0);
    EXPECT_EQ(result[0], 12345.0f);
    EXPECT_EQ(result[1], 9000.0f);
    // A zero pair asks for the default of the table.
    EXPECT_EQ(selectCoreBandwidth(result, requested, 96000, 48000, 2, 2), 0);
    EXPECT_EQ(result[0], 12345.0f);
    EXPECT_EQ(result[2], 15500.0f);
    EXPECT_EQ(result[3], 15500.0f);
}

TEST(CoreBandwidth, BandUtilities)
{
    const int offsets[] = {0, 4, 8, 16, 32, 64};
    EXPECT_EQ(bandToFrequency(2, 48000.0f, 64, offsets),
              static_cast<int>(0.5f + 0.5f * 48000.0f * 7.0f / 64.0f));
    // 1500 Hz at 48000 Hz: line truncate(1500 / 48000 * 2 * 64 + 0.5) = 4, which is in band 1.
    EXPECT_EQ(frequencyToBandDown(1500.0f, 48000.0f, 5, offsets), 1);
    EXPECT_EQ(frequencyToBandDown(24000.0f, 48000.0f, 5, offsets), 5);
    EXPECT_EQ(frequencyToBandDown(0.0f, 48000.0f, 5, offsets), 0);

    const float keys[] = {3.0f, 1.0f, 2.0f, 1.0f, -5.0f};
    int indices[5];
    sortIndicesByKey(keys, indices, 5);
    // Ascending keys; the equal keys at 1 and 3 keep their index order.
    const int expected[] = {4, 1, 3, 2, 0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(indices[i], expected[i]);
}
