// Noise-floor quantisation of one channel and of a coupled pair: the level a decoder adds and which
// channel it goes to.
#include "StereoCoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

TEST(NoiseQuant, RoundsTowardTheLowerNoiseFloor)
{
    // The value is 6 - log2(noise level): rounding up never adds more noise than the input has.
    struct Case
    {
        float level;
        int value;
    };
    const Case cases[] = {{4.98f, 5},   {5.0f, 5},   {4.01f, 5},  {0.2f, 1},   {-2.5f, -2},
                          {12.67f, 13}, {29.5f, 30}, {30.0f, 30}, {31.0f, 30}, {1e9f, 30}};
    for (const Case& c : cases)
        EXPECT_EQ(quantiseNoiseLevel(c.level), c.value) << c.level;
    EXPECT_EQ(quantiseNoiseLevel(std::numeric_limits<float>::quiet_NaN()), 30);
}

TEST(NoiseQuant, CoupledLevelAndBalanceKeepTheNoiseInItsChannel)
{
    // Balance 12 is the centre; above it the noise leans to channel 0, below it to channel 1.
    struct Case
    {
        float n0, n1;
        int level, balance;
    };
    const Case cases[] = {
        {10.0f, 10.0f, 10, 12}, // equal floors
        {4.0f, 10.0f, 5, 16},   // channel 0 noisier: 6 - log2(2.03125) = 4.98, balance 6 between 4 and 8
        {10.0f, 4.0f, 5, 8},    // mirrored: channel 1 noisier
        {0.5f, 30.0f, 2, 24},   // all of it in channel 0
        {30.0f, 0.5f, 2, 0},    // all of it in channel 1
    };
    for (const Case& c : cases)
    {
        float n0[SBR_MAX_NOISE_VALUES], n1[SBR_MAX_NOISE_VALUES];
        for (int i = 0; i < SBR_MAX_NOISE_VALUES; ++i)
        {
            n0[i] = c.n0;
            n1[i] = c.n1;
        }
        int level[SBR_MAX_NOISE_VALUES] = {}, balance[SBR_MAX_NOISE_VALUES] = {};
        coupleNoiseLevels(n0, n1, level, balance);
        for (int i = 0; i < SBR_MAX_NOISE_VALUES; ++i)
        {
            EXPECT_EQ(level[i], c.level) << c.n0 << " / " << c.n1;
            EXPECT_EQ(balance[i], c.balance) << c.n0 << " / " << c.n1;
        }
    }
}

} // namespace
