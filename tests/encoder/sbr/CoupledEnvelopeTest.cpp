// A coupled band's level and balance values, read back the way a decoder splits the pair's level
// between its channels.
#include "EnvelopeEstimation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace
{

struct Decoded
{
    double rise0, rise1; // log2 of each channel's played energy over its own
};

// The decoder's split: level 2^(value / a) per channel pair, channel 0 taking 1 / (1 + 2^((centre - balance) / a)).
Decoded decode(int level, int balance, int ampRes, double e0, double e1)
{
    const double a = ampRes == 0 ? 2.0 : 1.0;
    const int centre = ampRes == 0 ? 24 : 12;
    const double pair = 2.0 * std::exp2(level / a);
    const double d0 = pair / (1.0 + std::exp2((centre - balance) / a));
    const double d1 = pair / (1.0 + std::exp2((balance - centre) / a));
    return {std::log2(d0 / e0), std::log2(d1 / e1)};
}

constexpr double kRoom = 0.5; // log2: 1.5 dB of the 3 dB a channel may rise

// Where an added sinusoid carries the band, its level is its tone's peak: the step and the level's
// rounding together keep each channel within the room.
TEST(CoupledEnvelope, ASinusoidPlaysNeitherChannelOverItsOwnAndTheNearestPairWithinTheRoomIsTaken)
{
    std::mt19937 rng(54);
    std::uniform_real_distribution<double> level(15.0, 30.0), apart(0.0, 14.0), unit(0.0, 1.0);
    for (int trial = 0; trial < 4000; ++trial)
    {
        const int ampRes = trial % 2;
        const double a = ampRes == 0 ? 2.0 : 1.0;
        const bool roundDown = unit(rng) < 0.2;
        // Per-channel energies (log2) a random distance apart, either channel the louder (clear of the
        // values clamped at silence).
        const double l0 = level(rng), l1 = l0 - (unit(rng) < 0.5 ? 1 : -1) * apart(rng);
        const double e0 = std::exp2(l0), e1 = std::exp2(l1);
        const double v = std::max(sbrLog2((e0 + e1) * 0.5), 0.0);
        const double b = a * sbrLog2(e0 / e1);
        const CoupledValues c = coupledLevelAndBalance(v, b, ampRes, roundDown, true, true);
        const int top = ampRes == 0 ? 48 : 24;
        ASSERT_GE(c.balance, 0);
        ASSERT_LE(c.balance, top);
        const Decoded d = decode(c.level, c.balance, ampRes, e0, e1);
        const double limit = kRoom;
        if (roundDown)
        {
            ASSERT_LE(c.level, static_cast<int>(a * v));
        }
        // Every level next to the pair's own and every balance value a step allows, as the decoder plays
        // them: the pair taken lifts neither channel over the room where any pair fits in it (channels
        // further apart than the widest step cannot), and none within the room lies nearer both channels.
        double nearest = 1e300, leastRise = 1e300;
        for (int q = static_cast<int>(a * v); q <= static_cast<int>(a * v) + (roundDown ? 0 : 1); ++q)
            for (int i = 0; i < (ampRes == 0 ? 9 : 5); ++i)
                for (int s : {-1, 1})
                {
                    const Decoded o = decode(q, top / 2 + s * kSbrBalanceSteps[ampRes][i], ampRes, e0, e1);
                    leastRise = std::min(leastRise, std::max(o.rise0, o.rise1));
                    if (std::max(o.rise0, o.rise1) <= limit)
                        nearest = std::min(nearest, std::max(std::fabs(o.rise0), std::fabs(o.rise1)));
                }
        ASSERT_LE(std::max(d.rise0, d.rise1), std::max(limit, leastRise) + 1e-3)
            << "channels " << l0 << " and " << l1 << " (log2), resolution " << ampRes;
        EXPECT_LE(std::max(std::fabs(d.rise0), std::fabs(d.rise1)), nearest + 1e-3)
            << "channels " << l0 << " and " << l1 << " (log2), resolution " << ampRes;
    }
}

TEST(CoupledEnvelope, LevelRoundsDownWhereTheStepAlreadyLiftsTheQuieterChannel)
{
    // Channels 13 dB apart at 3 dB resolution: the 12 dB step lifts the quieter channel 0.9 dB, and the
    // level rounded to nearest (0.4 up) would lift it by 2.1 dB in all; rounded down the quieter channel
    // plays 0.9 dB under its own and the louder 1.9 dB under.
    const double e0 = std::exp2(12.0), e1 = e0 / std::pow(10.0, 1.3);
    const double v = sbrLog2((e0 + e1) * 0.5) - 0.1 + 0.5; // a fraction of 0.6 over the value below
    const double scale = std::exp2(v - sbrLog2((e0 + e1) * 0.5));
    const CoupledValues c = coupledLevelAndBalance(v, sbrLog2(e0 / e1), 1, false, true, true);
    const Decoded d = decode(c.level, c.balance, 1, e0 * scale, e1 * scale);
    EXPECT_EQ(c.level, static_cast<int>(v));
    EXPECT_LE(std::max(d.rise0, d.rise1), kRoom);
    // A band rebuilt from the low band keeps its level rounded to nearest, the step alone in the room.
    const CoupledValues copy = coupledLevelAndBalance(v, sbrLog2(e0 / e1), 1, false, false, true);
    EXPECT_EQ(copy.level, static_cast<int>(v + 0.5));
    EXPECT_EQ(copy.balance, c.balance);
}

// A copy of the low band where the rebuild cannot pass the input's peak takes the balance step nearest
// the channels' ratio, though it lifts the quieter channel over the room, up to the 3 dB a channel may
// rise; where the rebuild could pass it, the room holds. At 3 dB resolution channels 8.5 dB apart lie
// between the 6 and 12 dB steps; 17 dB apart the nearest (12 dB) would lift the quieter one 4.8 dB, and
// the room's step is taken.
TEST(CoupledEnvelope, ACopyNothingCanLiftOverItsPeakTakesTheNearestStepWithinTheChannelsBound)
{
    struct Case
    {
        double apartDb;
        int ampRes;
        int step;       // the index in the resolution's row of the step taken with nothing to hold
        bool roomsStep; // that step is the room's too
    };
    const Case cases[] = {
        {8.5, 1, 1, false}, {8.5, 0, 3, true}, {17.0, 1, 3, true}, {2.0, 1, 0, true}, {20.0, 0, 5, false}};
    for (const Case& k : cases)
        for (int louder : {0, 1})
        {
            const double a = k.ampRes == 0 ? 2.0 : 1.0;
            const double quiet = std::exp2(14.0), loud = quiet * std::pow(10.0, k.apartDb / 10.0);
            const double e0 = louder == 0 ? loud : quiet, e1 = louder == 0 ? quiet : loud;
            const double v = sbrLog2((e0 + e1) * 0.5);
            const double b = a * sbrLog2(e0 / e1);
            const int centre = k.ampRes == 0 ? 24 : 12;
            const int sign = louder == 0 ? 1 : -1;
            const CoupledValues copy = coupledLevelAndBalance(v, b, k.ampRes, false, false, false);
            const CoupledValues held = coupledLevelAndBalance(v, b, k.ampRes, false, false, true);
            EXPECT_EQ(copy.balance, centre + sign * kSbrBalanceSteps[k.ampRes][k.step])
                << k.apartDb << " dB apart, resolution " << k.ampRes;
            EXPECT_EQ(copy.balance == held.balance, k.roomsStep) << k.apartDb << " dB apart";
            EXPECT_EQ(copy.level, static_cast<int>(a * v + 0.5));
            EXPECT_NEAR(copy.balanceError, std::fabs(std::fabs(b) - kSbrBalanceSteps[k.ampRes][k.step]),
                        1e-4);
            // As the decoder plays them, over each channel's own energy at the coded level.
            const double scaleCopy = std::exp2(copy.level / a - v), scaleHeld = std::exp2(held.level / a - v);
            const Decoded c = decode(copy.level, copy.balance, k.ampRes, e0 * scaleCopy, e1 * scaleCopy);
            const Decoded d = decode(held.level, held.balance, k.ampRes, e0 * scaleHeld, e1 * scaleHeld);
            EXPECT_LE(std::max(c.rise0, c.rise1), 1.0 + 1e-3) << k.apartDb << " dB apart";
            EXPECT_LE(std::max(d.rise0, d.rise1), kRoom + 1e-3) << k.apartDb << " dB apart";
        }
}

} // namespace
