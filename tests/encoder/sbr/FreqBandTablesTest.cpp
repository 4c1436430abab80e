// Band tables against the worked values of the standard's construction.
#include "FreqBandTables.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Runs the band table builders in the order they depend on each other: start and stop channels,
// then the master table, the high and low resolution tables and the noise bands, each fed by the
// step before. A table of n bands holds n + 1 borders, counted in channels of a 64-channel bank,
// so this helper copies one entry more than the band count. The checked builders return null on
// success and non-null on refusal, while the index lookups answer -1 instead.
std::vector<int> table(const int* t, int bands)
{
    return std::vector<int>(t, t + bands + 1);
}

TEST(FreqBandTables, DefaultTuningAt44100GivesTheKnownTables)
{
    int k0 = 0, k2 = 0;
    ASSERT_EQ(findStartStopChannels(44100, 64, 5, 9, 1, &k0, &k2, 0), nullptr);
    EXPECT_EQ(k0, 14);
    EXPECT_EQ(k2, 47);
    int master[49], n = 0;
    ASSERT_EQ(buildMasterFreqTable(master, &n, k0, k2, 2, 1), nullptr);
    EXPECT_EQ(table(master, n),
              (std::vector<int>{14, 15, 16, 17, 18, 19, 20, 22, 24, 26, 28, 30, 33, 36, 39, 43, 47}));
    int high[49], nHigh = 0, xover = 0;
    ASSERT_EQ(buildHighResTable(high, &nHigh, master, n, &xover, 1, 64), nullptr);
    EXPECT_EQ(xover, 0);
    EXPECT_EQ(table(high, nHigh), table(master, n));
    int low[25], nLow = 0;
    buildLowResTable(low, &nLow, high, nHigh);
    // Low resolution keeps every second high border. With an even count such as 16 bands these are
    // indexes 0, 2, 4 up to 16, so both ends of the range stay.
    EXPECT_EQ(table(low, nLow), (std::vector<int>{14, 16, 18, 20, 24, 28, 33, 39, 47}));
    int noise[11], nNoise = 0;
    ASSERT_EQ(buildNoiseBandTable(noise, &nNoise, low, nLow, 2), nullptr);
    EXPECT_EQ(nNoise, 3); // 2 x log2(47 / 14) = 3.49
    EXPECT_EQ(noise[0], 14);
    EXPECT_EQ(noise[3], 47);
}

TEST(FreqBandTables, StopChannelsByRate)
{
    // A channel is rate / 128 Hz wide, so index 0 at 44100 gives 23 x 44100 / 128 = 7924 Hz after
    // integer division.
    const struct
    {
        int rate;
        std::vector<int> channels;
    } cases[] = {
        {44100, {23, 25, 27, 29, 31, 34, 37, 40, 43, 47, 51, 55, 59, 64}},
        {48000, {21, 23, 25, 27, 29, 32, 35, 38, 41, 45, 49, 54, 59, 64}},
        {32000, {32, 34, 36, 38, 40, 42, 44, 46, 49, 52, 55, 58, 61, 64}},
    };
    for (const auto& c : cases)
        for (int i = 0; i < 14; ++i)
            EXPECT_EQ(getStopFreqHz(i, 64, c.rate), c.channels[i] * c.rate / 128) << c.rate << " index " << i;
}

TEST(FreqBandTables, StartChannelAndMultipleStops)
{
    EXPECT_EQ(getStartChannel(64, 32000, 0, 0), 10);
    EXPECT_EQ(getStartChannel(64, 44100, 5, 0), 14);
    // A rate without a standard row takes the codec's own offsets.
    EXPECT_EQ(getStartChannel(64, 40000, 15, 0), 13 + 33);
    // Stop indexes 14 and 15 are multiples of the start channel: 2 x 20 = 40 and 3 x 20 = 60.
    const struct
    {
        int startIndex, stopIndex, k0, k2;
    } cases[] = {
        {8, 14, 20, 40}, // fs 32000: startMin 16, offset 4
        {8, 15, 20, 60},
        {10, 15, 22, 64}, // 3 x 22 = 66, limited to 64
    };
    for (const auto& c : cases)
    {
        int k0 = 0, k2 = 0;
        findStartStopChannels(32000, 64, c.startIndex, c.stopIndex, 0, &k0, &k2, 0);
        EXPECT_EQ(k0, c.k0);
        EXPECT_EQ(k2, c.k2) << c.stopIndex;
    }
}

TEST(FreqBandTables, RefusesRangesAndIndexesItCannotCode)
{
    int k0 = 0, k2 = 0;
    EXPECT_NE(findStartStopChannels(44100, 64, 0, 13, 0, &k0, &k2, 0), nullptr); // 64 - 8 = 56 > 35
    EXPECT_NE(findStartStopChannels(44100, 64, 16, 9, 0, &k0, &k2, 0), nullptr); // no such start index
    EXPECT_NE(findStartStopChannels(44100, 64, -1, 9, 0, &k0, &k2, 0), nullptr);
    EXPECT_NE(findStartStopChannels(44100, 64, 5, -1, 0, &k0, &k2, 0), nullptr);
    // Dual rate: the SBR range must start below the core's Nyquist frequency (start index 15 gives 32).
    EXPECT_EQ(findStartStopChannels(44100, 64, 15, 14, 1, &k0, &k2, 0), nullptr);
    EXPECT_EQ(k0, 32);
    EXPECT_EQ(getStartChannel(64, 44100, 16, 0), -1);
    EXPECT_EQ(getStartFreqHz(16, 64, 44100, 0, 1), -1);
    EXPECT_EQ(getStopFreqHz(14, 64, 44100), -1);
    EXPECT_EQ(getStopFreqHz(-1, 64, 44100), -1);
    int master[49], n = 0;
    EXPECT_NE(buildMasterFreqTable(master, &n, 14, 47, 4, 1), nullptr);
    EXPECT_NE(buildMasterFreqTable(master, &n, 14, 14, 2, 1), nullptr);
}

TEST(FreqBandTables, LinearScaleSpreadsTheResidual)
{
    int master[49], n = 0;
    ASSERT_EQ(buildMasterFreqTable(master, &n, 10, 17, 0, 0), nullptr);
    // The band count is kept even: 7 channels at width 1 give 6 bands, and the channel left over
    // widens the last one to 15..17.
    EXPECT_EQ(table(master, n), (std::vector<int>{10, 11, 12, 13, 14, 15, 17}));
    ASSERT_EQ(buildMasterFreqTable(master, &n, 10, 20, 0, 1), nullptr); // width 2, 6 bands, residual -2
    // Six bands of width 2 need 12 channels where only 10 exist, so the first two bands shrink to
    // width 1.
    EXPECT_EQ(table(master, n), (std::vector<int>{10, 11, 12, 14, 16, 18, 20}));
}

TEST(FreqBandTables, CrossoverAboveTheCoreLimitMovesDown)
{
    const int master[] = {14, 15, 16, 17, 18, 19, 20, 22, 24, 26, 28, 30, 33, 36, 39, 43, 47};
    // Negative and past-the-end requests must settle on the same border as those that are merely
    // too high.
    for (int requested : {15, 16, 17, -1, 40})
    {
        int high[49], nHigh = 0, xover = requested;
        buildHighResTable(high, &nHigh, master, 16, &xover, 1, 64);
        EXPECT_EQ(xover, 11) << requested; // the last border below 32 channels
        EXPECT_EQ(table(high, nHigh), (std::vector<int>{30, 33, 36, 39, 43, 47}));
        int low[25], nLow = 0;
        buildLowResTable(low, &nLow, high, nHigh);
        // Five high bands are an odd count, so the first low band is a single high band and the
        // pairing starts at border 33.
        EXPECT_EQ(table(low, nLow), (std::vector<int>{30, 33, 39, 47}));
    }
}

} // namespace
