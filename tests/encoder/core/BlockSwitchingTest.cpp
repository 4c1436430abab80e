/*
 * Checks the choice of window sequence for each frame and the grouping of its eight short windows.
 * The detector looks one frame ahead: an attack found in the look-ahead makes the current frame a
 * start window, and the next one is short. Detector therefore keeps its control across calls to
 * run, and the order of those calls is the signal under test. The sync tests build two controls by
 * hand and check how a channel pair settles on one window and one grouping.
 */
#include "BlockSwitching.h"
#include "Mdct.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// The control holds a pointer into lookahead, so the samples must stay alive and in place while
// blockSwitching runs.
struct Detector
{
    BlockSwitchingControl control;
    std::vector<float> lookahead = std::vector<float>(1024, 0.0f);

    explicit Detector(int bitRate = 64000, int channels = 1)
    {
        initBlockSwitching(&control, bitRate, channels);
    }

    // Quiet noise-free input with an optional click in one short block of the look-ahead.
    void run(int clickBlock = -1, float level = 1000.0f)
    {
        std::fill(lookahead.begin(), lookahead.end(), 0.0f);
        // The sign changes at each sample, which puts the click's energy at half the sampling
        // rate. Block k covers samples 128 k to 128 k + 127.
        if (clickBlock >= 0)
            for (int i = 0; i < 128; i++)
                lookahead[128 * clickBlock + i] = (i % 2 ? level : -level);
        control.timeSignal = lookahead.data();
        blockSwitching(&control, 0);
    }

    std::vector<int> groups() const
    {
        return std::vector<int>(control.groupLen, control.groupLen + control.noOfGroups);
    }
};

} // namespace

TEST(BlockSwitching, AttackRatioFromBitRatePerChannel)
{
    struct Case
    {
        int bitRate;
        int channels;
        float ratio;
    };
    // The limit depends on the channel count: 24000 bit/s for one channel, 16000 per channel for
    // two. The division drops the remainder, so 32001 / 2 still counts as 16000, while 32002 / 2 =
    // 16001 is above. A channel count of 0 or less must not be divided by and gives 18.
    const Case cases[] = {{24000, 1, 18.0f}, {24001, 1, 10.0f}, {32001, 2, 18.0f},
                          {32002, 2, 10.0f}, {96000, 0, 18.0f}, {96000, -1, 18.0f}};
    for (const Case& c : cases)
    {
        BlockSwitchingControl control;
        EXPECT_EQ(initBlockSwitching(&control, c.bitRate, c.channels), 1);
        EXPECT_EQ(control.attackRatio, c.ratio) << c.bitRate << "/" << c.channels;
        EXPECT_EQ(control.windowSequence, LONG_WINDOW);
    }
}

TEST(BlockSwitching, SilenceStaysLong)
{
    Detector d;
    for (int frame = 0; frame < 5; frame++)
    {
        d.run();
        EXPECT_EQ(d.control.windowSequence, LONG_WINDOW);
        EXPECT_EQ(d.control.attack, 0);
    }
}

TEST(BlockSwitching, AttackGivesStartShortStopLong)
{
    Detector d;
    d.run();
    d.run(2); // attack in block 2 of the look-ahead
    EXPECT_EQ(d.control.windowSequence, START_WINDOW);
    d.run();
    EXPECT_EQ(d.control.windowSequence, SHORT_WINDOW);
    // The groups add up to 8 windows, and the attack in block 2 stands alone after the two quiet
    // blocks before it.
    EXPECT_EQ(d.groups(), (std::vector<int>{2, 1, 3, 2}));
    d.run();
    EXPECT_EQ(d.control.windowSequence, STOP_WINDOW);
    d.run();
    EXPECT_EQ(d.control.windowSequence, LONG_WINDOW);
}

TEST(BlockSwitching, AttackInLastBlockSpillsIntoTheNextFrame)
{
    Detector d;
    d.run();
    d.run(7);
    EXPECT_EQ(d.control.windowSequence, START_WINDOW);
    d.run();
    EXPECT_EQ(d.control.windowSequence, SHORT_WINDOW);
    // Blocks 0 to 2, 3 to 5, 6, and the attack in block 7 on its own.
    EXPECT_EQ(d.groups(), (std::vector<int>{3, 3, 1, 1}));
    EXPECT_EQ(d.control.attack, 1); // spill-over keeps the next frame short
    d.run();
    EXPECT_EQ(d.control.windowSequence, SHORT_WINDOW);
    d.run();
    EXPECT_EQ(d.control.windowSequence, STOP_WINDOW);
}

TEST(BlockSwitching, AttackDuringStopKeepsShortWithThreeGroups)
{
    Detector d;
    d.run();
    d.run(3);
    d.run();
    ASSERT_EQ(d.control.windowSequence, SHORT_WINDOW);
    // The short frame is over, so silence would give a stop window here. The level is a thousand
    // times that of the first click, so the new attack stands out against what the detector
    // remembers of it.
    d.run(5, 1e6f); // a louder attack where the frame was to be stop
    EXPECT_EQ(d.control.windowSequence, SHORT_WINDOW);
    EXPECT_EQ(d.groups(), (std::vector<int>{3, 3, 2}));
    EXPECT_EQ(d.control.groupLen[3], 0);
}

TEST(BlockSwitching, ForceLongIgnoresTheInput)
{
    Detector d;
    d.run();
    // A jump from silence to a constant level, to show that the second argument of 1 overrides the
    // input.
    std::fill(d.lookahead.begin(), d.lookahead.end(), 5000.0f);
    d.control.timeSignal = d.lookahead.data();
    for (int frame = 0; frame < 3; frame++)
    {
        EXPECT_EQ(blockSwitching(&d.control, 1), 0);
        EXPECT_EQ(d.control.windowSequence, LONG_WINDOW);
        EXPECT_EQ(d.control.noOfGroups, 1);
        EXPECT_EQ(d.control.groupLen[0], 1);
    }
}

TEST(BlockSwitching, SyncTableOfACommonWindow)
{
    struct Case
    {
        int left;
        int right;
        int common;
    };
    // Start has a short slope on its right and stop on its left. Only the short sequence has both,
    // so a start and stop pair becomes short.
    const Case cases[] = {
        {LONG_WINDOW, LONG_WINDOW, LONG_WINDOW},   {LONG_WINDOW, START_WINDOW, START_WINDOW},
        {START_WINDOW, STOP_WINDOW, SHORT_WINDOW}, {STOP_WINDOW, STOP_WINDOW, STOP_WINDOW},
        {STOP_WINDOW, LONG_WINDOW, STOP_WINDOW},   {SHORT_WINDOW, LONG_WINDOW, SHORT_WINDOW},
        {START_WINDOW, START_WINDOW, START_WINDOW}};
    for (const Case& c : cases)
    {
        BlockSwitchingControl l{}, r{};
        l.windowSequence = c.left;
        r.windowSequence = c.right;
        EXPECT_EQ(syncBlockSwitching(&l, &r, 2, 1, 0), 1);
        EXPECT_EQ(l.windowSequence, c.common);
        EXPECT_EQ(r.windowSequence, c.common);
        // The controls begin with 0 groups, so the sync itself must set the single group of a
        // window that is not short.
        if (c.common != SHORT_WINDOW)
        {
            EXPECT_EQ(l.noOfGroups, 1);
            EXPECT_EQ(r.groupLen[0], 1);
        }
    }
}

TEST(BlockSwitching, SyncGivesTheLouderChannelsGrouping)
{
    BlockSwitchingControl l{}, r{};
    l.windowSequence = SHORT_WINDOW;
    l.noOfGroups = 4;
    const int lg[8] = {1, 3, 3, 1};
    std::copy(lg, lg + 8, l.groupLen);
    l.maxWindowNrg = 50.0f;
    r.windowSequence = LONG_WINDOW;
    r.noOfGroups = 4;
    const int rg[8] = {3, 1, 1, 3};
    std::copy(rg, rg + 8, r.groupLen);
    r.maxWindowNrg = 10.0f;
    // The pair becomes short because the left channel is. The left energy of 50 beats 10, so its
    // grouping replaces the one on the right.
    syncBlockSwitching(&l, &r, 2, 1, 0);
    EXPECT_EQ(r.windowSequence, SHORT_WINDOW);
    EXPECT_EQ(std::vector<int>(r.groupLen, r.groupLen + 4), (std::vector<int>{1, 3, 3, 1}));

    // A tie gives the right channel's grouping to both.
    l.maxWindowNrg = r.maxWindowNrg = 1.0f;
    // The first sync overwrote the right channel's grouping, so it is restored to make the two
    // differ again.
    std::copy(rg, rg + 8, r.groupLen);
    syncBlockSwitching(&l, &r, 2, 1, 0);
    EXPECT_EQ(std::vector<int>(l.groupLen, l.groupLen + 4), (std::vector<int>{3, 1, 1, 3}));
}

TEST(BlockSwitching, SyncWithoutCommonWindowOrForLfe)
{
    BlockSwitchingControl l{}, r{};
    l.windowSequence = START_WINDOW;
    l.noOfGroups = 4;
    r.windowSequence = SHORT_WINDOW;
    r.noOfGroups = 4;
    EXPECT_EQ(syncBlockSwitching(&l, &r, 2, 1, 1), 0); // LFE: untouched
    EXPECT_EQ(l.windowSequence, START_WINDOW);
    EXPECT_EQ(l.noOfGroups, 4);

    // Without a common window each channel keeps its sequence. The start window drops to one
    // group, and the short one keeps its four.
    syncBlockSwitching(&l, &r, 2, 0, 0);
    EXPECT_EQ(l.windowSequence, START_WINDOW);
    EXPECT_EQ(l.noOfGroups, 1);
    EXPECT_EQ(r.windowSequence, SHORT_WINDOW);
    EXPECT_EQ(r.noOfGroups, 4);

    BlockSwitchingControl mono{};
    mono.noOfGroups = 4;
    // With one channel the right control may be null.
    syncBlockSwitching(&mono, nullptr, 1, 1, 0);
    EXPECT_EQ(mono.noOfGroups, 1);
}
