/*
 * Checks how a bandwidth control turns perceptual entropy into a line count and snaps it to a list
 * of allowed frequencies. Controller carries the line counts from one update to the next, because
 * the previous shortLines feeds the next decision. The first update ignores the entropy, so tests
 * of later behaviour spend one update before they start.
 */
#include "BandwidthControl.h"

#include <gtest/gtest.h>

namespace
{

const float allowed[] = {4000, 4500, 5000, 5500, 6000};
const int allowedCount = 5;

struct Controller
{
    BandwidthControl control{};
    int longLines = 0;
    int shortLines = 0;

    Controller()
    {
        EXPECT_EQ(initBandwidthControl(&control, 22050.0f, 17000, 1, 4000.0f, allowed, &allowedCount),
                  BWC_OK);
    }

    // Perceptual entropy whose target lies `lines` above the current value.
    float peFor(int lines) const
    {
        // Inverts target = offset - slope * pe, so a larger entropy means fewer lines. The extra
        // half line keeps float rounding from dropping a truncated target to the line below.
        return (control.offset - (float(shortLines + lines) + 0.5f)) / control.slope;
    }

    void update(float pe, int usePe = 1) { updateBandwidth(&control, pe, 8, usePe, &longLines, &shortLines); }
};

} // namespace

TEST(BandwidthControl, InitFailures)
{
    BandwidthControl c{};
    const int zero = 0;
    EXPECT_EQ(initBandwidthControl(&c, 22050.0f, 16000, 1, 4000.0f, allowed, &allowedCount), BWC_NO_TABLE);
    EXPECT_EQ(initBandwidthControl(&c, 22050.0f, 21001, 1, 4000.0f, allowed, &allowedCount), BWC_NO_TABLE);
    EXPECT_EQ(initBandwidthControl(&c, 22050.0f, 17000, 2, 4000.0f, allowed, &allowedCount), BWC_NO_TABLE);
    EXPECT_EQ(initBandwidthControl(&c, 22050.0f, 17000, 1, 4000.0f, nullptr, &allowedCount),
              BWC_NO_FREQUENCIES);
    EXPECT_EQ(initBandwidthControl(&c, 22050.0f, 17000, 1, 4000.0f, allowed, nullptr), BWC_NO_FREQUENCIES);
    EXPECT_EQ(initBandwidthControl(&c, 22050.0f, 17000, 1, 4000.0f, allowed, &zero), BWC_EMPTY_FREQUENCIES);
}

TEST(BandwidthControl, LimitsAndFirstFrame)
{
    Controller c;
    // A line is 11025 / 128 Hz wide and limits truncate: 4000 Hz is 46.4 lines, 6000 Hz is 69.7,
    // and the middle 57.5 becomes 57.
    EXPECT_EQ(c.control.minLines, 46); // 4000 Hz
    EXPECT_EQ(c.control.maxLines, 69); // 6000 Hz
    EXPECT_EQ(c.control.startLines, 57);
    EXPECT_EQ(c.control.hysteresisUp, 4);
    // The first frame takes the middle whatever the entropy: 57 lines = 4909.6 Hz, snapped to 5000 Hz.
    c.update(1e9f);
    EXPECT_EQ(c.control.currentFrequency, 5000.0f);
    EXPECT_EQ(c.shortLines, 58);
    EXPECT_EQ(c.longLines, 464);
}

TEST(BandwidthControl, HysteresisHoldsSmallMoves)
{
    Controller c;
    c.update(0.0f);
    const int start = c.shortLines;
    for (int move : {4, -4, 1, 0})
    {
        c.update(c.peFor(move));
        EXPECT_EQ(c.shortLines, start) << move;
    }
    c.update(c.peFor(6)); // 64 lines = 5512 Hz
    EXPECT_EQ(c.control.currentFrequency, 5500.0f);
    // 5500 Hz left 63 lines, so this target is 57 lines = 4909.6 Hz, nearest to 5000 Hz.
    c.update(c.peFor(-6));
    EXPECT_EQ(c.control.currentFrequency, 5000.0f);
    c.update(-1e6f); // far above the limit: clamped to 6000 Hz
    EXPECT_EQ(c.control.currentFrequency, 6000.0f);
}

TEST(BandwidthControl, WithoutEntropyOnlyTheLimitsMove)
{
    Controller c;
    c.update(0.0f);
    c.shortLines = 80;
    c.update(0.0f, 0);
    EXPECT_EQ(c.control.currentFrequency, 6000.0f);
    c.shortLines = 58;
    // 58 lies within 46 to 69 and stays, although this entropy would otherwise pull the target
    // down to the lower limit.
    c.update(1e9f, 0);
    EXPECT_EQ(c.shortLines, 58);
}

TEST(BandwidthControl, EqualDistancesChooseTheLaterFrequency)
{
    // The first frame's target is 57 lines = 4909.5703125 Hz, exactly between the two.
    const float pair[] = {4809.5703125f, 5009.5703125f};
    const int two = 2;
    BandwidthControl c{};
    ASSERT_EQ(initBandwidthControl(&c, 22050.0f, 17000, 1, 4000.0f, pair, &two), BWC_OK);
    int longLines = 0, shortLines = 0;
    updateBandwidth(&c, 0.0f, 8, 1, &longLines, &shortLines);
    // Both distances are exactly 100 Hz, since these values are exact in a float.
    EXPECT_EQ(c.currentFrequency, 5009.5703125f);
}

TEST(BandwidthControl, LowRateCapsTheTopAtRateOver2_1)
{
    BandwidthControl c{};
    ASSERT_EQ(initBandwidthControl(&c, 12000.0f, 20000, 1, 4000.0f, allowed, &allowedCount), BWC_OK);
    EXPECT_EQ(c.maxLines, 121); // 5714 Hz, not 6750 Hz
}
