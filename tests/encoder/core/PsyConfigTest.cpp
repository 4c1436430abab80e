/*
 * Checks the band configuration derived from sample rate, block type, bandwidth and bitrate, and
 * the channel set-up built on it. Most tests obtain a filled PsyBandConfig through partitions and
 * compare its offsets, thresholds and slopes with values worked out by hand. The core band count
 * is recomputed by a separate call after its cutoff line changes. The last two tests run
 * psyInitChannel on a created state, where the bandwidth array is both input and output. An
 * unknown sample rate is reported through a nonzero return value.
 */
#include "PsyConfig.h"
#include "Mdct.h"
#include "PsyState.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

PsyBandConfig partitions(int rate, int blockType, float bandwidth = 8000.0f, int bitrateCore = 32000,
                         int lowCutMode = 0)
{
    PsyBandConfig c{};
    // One bitrate and one bandwidth each fill several parameters, so tests using this helper do
    // not exercise settings in which those differ.
    EXPECT_EQ(psyInitPartitions(bitrateCore, bitrateCore, rate, bandwidth, bandwidth, 1, bandwidth, blockType,
                                0, lowCutMode, &c),
              0);
    return c;
}

} // namespace

TEST(PsyConfig, BandCountsOfEveryRate)
{
    struct Case
    {
        int rate;
        int longBands;
        int shortBands;
    };
    // The counts do not grow steadily with the rate: long blocks peak at 51 bands for 32000 Hz and
    // drop to 41 at 88200 Hz.
    const Case cases[] = {{8000, 40, 15},  {11025, 43, 15}, {12000, 43, 15}, {16000, 43, 15},
                          {22050, 47, 15}, {24000, 47, 15}, {32000, 51, 14}, {44100, 49, 14},
                          {48000, 49, 14}, {64000, 47, 12}, {88200, 41, 12}, {96000, 41, 12}};
    for (const Case& k : cases)
    {
        const PsyBandConfig l = partitions(k.rate, LONG_WINDOW);
        const PsyBandConfig s = partitions(k.rate, SHORT_WINDOW);
        EXPECT_EQ(l.bandCount, k.longBands) << k.rate;
        EXPECT_EQ(s.bandCount, k.shortBands) << k.rate;
        // Band b covers the lines from offset b up to, but not including, offset b + 1. The
        // offsets therefore have one entry more than there are bands, and the last equals the
        // transform's line count.
        EXPECT_EQ(l.bandOffsets[l.bandCount], 1024);
        EXPECT_EQ(s.bandOffsets[s.bandCount], 128);
        for (int b = 0; b < l.bandCount; b++)
        {
            // Strictly rising offsets mean that no band is empty.
            ASSERT_LT(l.bandOffsets[b], l.bandOffsets[b + 1]);
            ASSERT_LE(l.barkCentre[b], 24.0f);
            ASSERT_GT(l.quietThreshold[b], 0.0f);
        }
    }
    const PsyBandConfig c = partitions(44100, LONG_WINDOW);
    EXPECT_EQ(c.bandOffsets[48], 928);
    EXPECT_EQ(c.bandOffsets[49], 1024);
}

TEST(PsyConfig, UnknownRateFails)
{
    PsyBandConfig c{};
    EXPECT_EQ(psyInitPartitions(32000, 32000, 7350, 3000, 3000, 1, 3000, LONG_WINDOW, 0, 0, &c), 1);
    float v[6];
    EXPECT_EQ(psyInitBandTables(7350, 1000.0f, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 1);
}

TEST(PsyConfig, BarkScale)
{
    EXPECT_EQ(barkOfLine(1024, 0, 22050.0f), 0.0f);
    // 1000 Hz: 13.3 atan(0.76) + 3.5 atan(1000 / 7500)^2
    const double expected = 13.3 * std::atan(0.76) + 3.5 * std::pow(std::atan(1000.0 / 7500.0), 2);
    EXPECT_NEAR(barkOfLine(1000, 100, 20000.0f), expected, 1e-5);
}

TEST(PsyConfig, LastBandCapsItsBarkAndTakesTheTopQuietLevel)
{
    const PsyBandConfig c = partitions(44100, LONG_WINDOW);
    EXPECT_EQ(c.barkCentre[48], 24.0f);
    // The lower edge is taken as the mean of the two centres, cut to a whole Bark. With centres
    // capped at 24 the index cannot pass the last of the 25 levels.
    const int lower = int(0.5f * (c.barkCentre[47] + c.barkCentre[48]));
    const double levels[25] = {15, 10, 7, 2, 0, 0, 0, 0, 0, 0,  0,  0, 0,
                               0,  0,  0, 0, 0, 0, 0, 3, 5, 10, 20, 30};
    const double level = std::min(levels[lower], levels[24]);
    EXPECT_NEAR(c.quietThreshold[48], std::pow(10.0, (level - 20) * 0.1) * 96 * 16887.8 / (1 << 30), 1e-9);
}

TEST(PsyConfig, LowLineClearingAndLines)
{
    struct Case
    {
        int rate;
        int bitrate;
        int longLines;
        int shortLines;
    };
    // Clearing needs both a low rate and a low bitrate: 12000 bit/s still clears and 12001 does
    // not, while 22050 Hz does not even at 8000. The count is in lines, so 12 long lines are about
    // 94 Hz at 16000 Hz but 47 Hz at 8000 Hz.
    const Case cases[] = {
        {16000, 12000, 12, 1}, {16000, 12001, 0, 0}, {22050, 8000, 0, 0}, {8000, 8000, 12, 1}};
    for (const Case& k : cases)
    {
        EXPECT_EQ(partitions(k.rate, LONG_WINDOW, 3000, k.bitrate, 1).zeroLowLines, k.longLines) << k.rate;
        EXPECT_EQ(partitions(k.rate, SHORT_WINDOW, 3000, k.bitrate, 1).zeroLowLines, k.shortLines) << k.rate;
    }
    EXPECT_EQ(partitions(16000, LONG_WINDOW, 3000, 12000, 0).zeroLowLines, 0);

    const PsyBandConfig c = partitions(22050, LONG_WINDOW, 5512.5f);
    EXPECT_EQ(c.lowpassLine, 512);
    EXPECT_EQ(c.lfeLine, 11);
    EXPECT_EQ(c.bandOffsets[c.activeBands - 1] < 512 && c.bandOffsets[c.activeBands] >= 512, true);
    EXPECT_FLOAT_EQ(c.maxThreshold, 0.9313225746154785f);
    // This is 10 to the power -2.9, or -29 dB.
    EXPECT_FLOAT_EQ(c.snrFactor, 0.0012589251f);
    EXPECT_EQ(partitions(22050, LONG_WINDOW, 0.0f).activeBands, 0);
    // A bandwidth above half the rate selects all 47 bands instead of running past the table.
    EXPECT_EQ(partitions(22050, LONG_WINDOW, 20000.0f).activeBands, 47);
}

TEST(PsyConfig, SlopesAndMinimumSnr)
{
    const PsyBandConfig c = partitions(22050, LONG_WINDOW, 8000, 32000);
    // Upward factors lead into a band from the one below, downward factors from the one above, so
    // the first and last band respectively have no source and hold 0.
    EXPECT_EQ(c.spreadUp[0], 0.0f);
    EXPECT_EQ(c.peSpreadUp[0], 0.0f);
    EXPECT_EQ(c.spreadDown[c.bandCount - 1], 0.0f);
    for (int b = 1; b < c.bandCount; b++)
    {
        // Above 22000 bit/s the spread-energy slope upwards is 20 dB per Bark against 15.
        ASSERT_NEAR(c.peSpreadUp[b], std::pow(c.spreadUp[b], 20.0 / 15.0), 1e-5);
        // For long blocks both downward slopes are the same.
        ASSERT_NEAR(c.peSpreadDown[b - 1], c.spreadDown[b - 1], 1e-6);
    }
    for (int b = 0; b < c.coreBands; b++)
    {
        ASSERT_GE(c.minSnrCore[b], 0.003f);
        ASSERT_LE(c.minSnrCore[b], 0.8f);
    }
    const PsyBandConfig s = partitions(22050, SHORT_WINDOW, 8000, 32000);
    // For short blocks the downward slopes are 20 and 30 dB per Bark. A ratio of slopes becomes an
    // exponent: over one Bark 0.001 to the power 2/3 is 0.01.
    EXPECT_NEAR(s.peSpreadDown[0], std::pow(s.spreadDown[0], 20.0 / 30.0), 1e-5);
    // This is 1/64 of the long-block limit, the square of the eightfold difference in length.
    EXPECT_FLOAT_EQ(s.maxThreshold, 0.014551915228366852f);
}

TEST(PsyConfig, BandEdgesAroundAFrequency)
{
    float lb, la, ln, sb, sa, sn;
    ASSERT_EQ(psyInitBandTables(22050, 5000.0f, &lb, &la, &ln, &sb, &sa, &sn), 0);
    EXPECT_LT(lb, 5000.0f);
    EXPECT_GE(la, 5000.0f);
    EXPECT_GT(ln, la);
    // 5000 Hz is line 464.4, between the edges at lines 432 and 468.
    EXPECT_FLOAT_EQ(lb, 22050.0f * (432.0f / 1024.0f) * 0.5f);
    // An edge at line n lies at n * 22050 / 2048 Hz, so the three results are about 4651, 5039 and
    // 5469 Hz.
    EXPECT_FLOAT_EQ(la, 22050.0f * (468.0f / 1024.0f) * 0.5f);
    EXPECT_FLOAT_EQ(ln, 22050.0f * (508.0f / 1024.0f) * 0.5f);

    psyInitBandTables(22050, 10.0f, &lb, &la, &ln, &sb, &sa, &sn);
    EXPECT_EQ(lb, 0.0f);
    // Above the last edge both upper results stay at half the rate, for long and short blocks
    // alike.
    psyInitBandTables(22050, 20000.0f, &lb, &la, &ln, &sb, &sa, &sn);
    EXPECT_FLOAT_EQ(la, 11025.0f);
    EXPECT_FLOAT_EQ(ln, 11025.0f);
    EXPECT_FLOAT_EQ(sn, 11025.0f);
}

TEST(PsyConfig, CoreBandsFollowTheCoreLine)
{
    PsyBandConfig c = partitions(22050, LONG_WINDOW);
    // Changing the line does not change the count by itself; psyUpdateCoreBands has to follow.
    c.coreLowpassLine = 0;
    psyUpdateCoreBands(&c);
    EXPECT_EQ(c.coreBands, 0);
    c.coreLowpassLine = 44;
    psyUpdateCoreBands(&c);
    EXPECT_EQ(c.coreBands, 11);
    // A line beyond the 1024 available ones must end the search at the last band.
    c.coreLowpassLine = 2000;
    psyUpdateCoreBands(&c);
    EXPECT_EQ(c.coreBands, 47);
}

namespace
{

ElementConfig monoLayout(int bitRate)
{
    ElementConfig e{};
    e.channelMode = 1;
    e.inputChannels = 1;
    e.codedChannels = 1;
    e.elementCount = 1;
    e.elements[0] = {1, 0, 0, 1.0f, bitRate, ELEMENT_SINGLE};
    return e;
}

} // namespace

TEST(PsyConfig, ChannelSetUpRefusesBandwidthAboveHalfTheRate)
{
    PsyState* state = nullptr;
    ASSERT_EQ(psyStateCreate(&state, 1, 0, nullptr), 0);
    ElementConfig layouts[2] = {monoLayout(32000), monoLayout(32000)};
    // Exactly half the rate is still accepted; one hertz more, below, is refused.
    float half[2][2][2] = {{{11025, 11025}, {0, 0}}, {{11025, 11025}, {0, 0}}};
    EXPECT_EQ(psyInitChannel(state, 22050, 32000, layouts, 3, half, 0, 0, 0, nullptr, 1, 0, 0), 0);
    float above[2][2][2] = {{{11026, 11026}, {0, 0}}, {{11026, 11026}, {0, 0}}};
    EXPECT_NE(psyInitChannel(state, 22050, 32000, layouts, 3, above, 0, 0, 0, nullptr, 1, 0, 0), 0);
    EXPECT_NE(psyInitChannel(state, 7350, 32000, layouts, 3, half, 0, 0, 0, nullptr, 1, 0, 0), 0);
    psyStateDelete(state);
}

TEST(PsyConfig, ChannelSetUpWithTheBandwidthController)
{
    PsyState* state = nullptr;
    ASSERT_EQ(psyStateCreate(&state, 1, 0, nullptr), 0);
    ElementConfig layouts[2] = {monoLayout(17000), monoLayout(17000)};
    const float allowed[] = {4000, 5000, 6000};
    const int count = 3;
    // The parameters refer to the frequency list and its count by address, so both must outlive
    // their use.
    BandwidthControlParams params{1, 4000.0f, allowed, &count};
    float bw[2][2][2] = {{{4000, 4000}, {0, 0}}, {{4000, 4000}, {0, 0}}};
    ASSERT_EQ(psyInitChannel(state, 22050, 17000, layouts, 3, bw, 1, 0, 0, &params, 1, 0, 0), 0);
    EXPECT_EQ(state->bandwidthControlOn, 1);
    // 57 * 8 = 456 lines are about 4910 Hz, written back over the configured 4000.
    EXPECT_FLOAT_EQ(bw[0][0][0], 57 * 8 * 0.5f * 22050 / 1024); // the controller's start value

    // Outside the controller's table: off, the configured bandwidth stays.
    ElementConfig fast[2] = {monoLayout(48000), monoLayout(48000)};
    float bw2[2][2][2] = {{{4000, 4000}, {0, 0}}, {{4000, 4000}, {0, 0}}};
    // The same state is set up again, so the flag left at 1 by the first call must be cleared.
    ASSERT_EQ(psyInitChannel(state, 22050, 48000, fast, 3, bw2, 1, 0, 0, &params, 1, 0, 0), 0);
    EXPECT_EQ(state->bandwidthControlOn, 0);
    EXPECT_EQ(bw2[0][0][0], 4000.0f);

    psyStateDelete(state);
}
