/*
 * Exercises the energy helpers on inputs small enough to work out by hand: band energies for
 * left/right and mid/side, spreading between bands, and the limit on how fast thresholds may rise.
 * Spreading and pre-echo control change their arrays in place, and the latter also carries
 * thresholds from one call to the next in its memory.
 */
#include "PsyEnergy.h"

#include <gtest/gtest.h>

#include <vector>

TEST(PsyEnergy, BandEnergiesAndTotal)
{
    const int offsets[] = {0, 2, 5, 8};
    const float lines[] = {1, 2, 0, 3, -1, 2, 2, 2};
    float energy[3], total = -1;
    // The bands sum to 1 + 4, 0 + 9 + 1 and 4 + 4 + 4.
    calcBandEnergy(lines, offsets, 3, energy, &total);
    EXPECT_FLOAT_EQ(energy[0], 5.0f);
    EXPECT_FLOAT_EQ(energy[1], 10.0f);
    EXPECT_FLOAT_EQ(energy[2], 12.0f);
    EXPECT_FLOAT_EQ(total, 27.0f);

    calcBandEnergy(lines, offsets, 0, energy, &total);
    // With no bands the total is still written, replacing the earlier 27.
    EXPECT_EQ(total, 0.0f);
}

TEST(PsyEnergy, MidSideOfIdenticalChannels)
{
    const int offsets[] = {0, 3, 6};
    const float lines[] = {1, -2, 3, 0.5f, 4, -1};
    float mid[2], side[2], leftEnergy[2], midTotal, sideTotal, leftTotal;
    calcBandEnergyMidSide(lines, lines, offsets, 2, mid, &midTotal, side, &sideTotal);
    calcBandEnergy(lines, offsets, 2, leftEnergy, &leftTotal);
    for (int b = 0; b < 2; b++)
    {
        EXPECT_FLOAT_EQ(mid[b], leftEnergy[b]);
        EXPECT_EQ(side[b], 0.0f);
    }
    EXPECT_FLOAT_EQ(midTotal, leftTotal);
    EXPECT_EQ(sideTotal, 0.0f);
}

TEST(PsyEnergy, MidSideOfOppositeChannels)
{
    const int offsets[] = {0, 2};
    const float left[] = {1, 2};
    const float right[] = {-1, -2};
    float mid, side, midTotal, sideTotal;
    calcBandEnergyMidSide(left, right, offsets, 1, &mid, &midTotal, &side, &sideTotal);
    EXPECT_EQ(mid, 0.0f);
    EXPECT_FLOAT_EQ(side, 5.0f);
}

TEST(PsyEnergy, SpreadingCarriesALoudBandBothWays)
{
    const float low[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.0f};
    const float high[] = {0.0f, 0.5f, 0.25f, 0.5f, 0.5f};
    float values[] = {0, 0, 100, 0, 0};
    // Spreading accumulates band by band: 100 becomes 50 and then 25 upwards, 20 and then 2
    // downwards.
    spreadingMax(5, low, high, values);
    EXPECT_FLOAT_EQ(values[3], 100 * high[3]);
    EXPECT_FLOAT_EQ(values[4], 100 * high[3] * high[4]);
    EXPECT_FLOAT_EQ(values[1], 100 * low[1]);
    EXPECT_FLOAT_EQ(values[0], 100 * low[1] * low[0]);

    float one[] = {3.0f};
    spreadingMax(1, low, high, one);
    EXPECT_EQ(one[0], 3.0f);
    // A count of zero must return before the values are touched, as the pointer is null.
    spreadingMax(0, low, high, nullptr);
}

TEST(PsyEnergy, PreEchoControlLimitsTheRise)
{
    // The large second entry stands for no limit; doubled, it still fits in a float.
    float memory[] = {1.0f, 3.4028233e36f, 10.0f, 5.0f};
    float threshold[] = {8.0f, 8.0f, 0.0f, 0.04f};
    float factor[4];
    preEchoControl(memory, 4, 2.0f, 0.01f, threshold, factor);

    EXPECT_FLOAT_EQ(threshold[0], 2.0f); // twice the previous value
    EXPECT_FLOAT_EQ(factor[0], 0.25f);
    EXPECT_FLOAT_EQ(threshold[1], 8.0f); // unlimited memory: unchanged
    EXPECT_FLOAT_EQ(factor[1], 1.0f);
    EXPECT_EQ(threshold[2], 0.0f);
    EXPECT_FLOAT_EQ(factor[2], 0.01f); // 0 / (0 + tiny), raised to the floor
    EXPECT_FLOAT_EQ(threshold[3], 0.04f);
    // The memory keeps the unlimited thresholds.
    EXPECT_FLOAT_EQ(memory[0], 8.0f);
    // The next call would allow up to 2 * 8 = 16 in band 0, since the memory holds the value from
    // before limiting.
    EXPECT_FLOAT_EQ(memory[1], 8.0f);
    EXPECT_EQ(memory[2], 0.0f);
}

TEST(PsyEnergy, PreEchoControlNeverGoesBelowTheKeptShare)
{
    float memory[] = {1e-6f};
    float threshold[] = {100.0f};
    float factor[1];
    preEchoControl(memory, 1, 2.0f, 0.01f, threshold, factor);
    // Twice the memory would allow just 2e-6, but the floor of 0.01 * 100 wins.
    EXPECT_FLOAT_EQ(threshold[0], 1.0f);
    EXPECT_FLOAT_EQ(factor[0], 0.01f);
}
