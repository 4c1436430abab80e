/*
 * Checks how the eight short windows of a frame are merged into groups, how the output record is
 * filled for long and short frames, and how a bandwidth cut clears lines that are already grouped.
 * The inputs are small, regular numbers, so each expected value can be worked out by hand.
 * Grouping works in place: the same arrays carry per-window values in and per-group values out.
 */
#include "Mdct.h"
#include "PsyOutChannel.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Four short bands of 32 lines each keep the arithmetic readable.
const int shortOffsets[] = {0, 32, 64, 96, 128};
const int bands = 4;

struct ShortFrame
{
    std::vector<float> spectrum = std::vector<float>(1024, 0.0f);
    std::vector<float> scratch = std::vector<float>(1024);
    // On input, entry 16 * w + b belongs to window w, band b. After group() the entries are
    // packed, and group g, band b is at bands * g + b.
    float threshold[128] = {}, energy[128] = {}, midSide[128] = {}, factor[128] = {}, spread[128] = {};
    float minSnr[16] = {0.1f, 0.2f, 0.3f, 0.4f};
    float second[16] = {1, 2, 3, 4};
    int sfbCnt = 0, sfbActive = 0, maxSfb = 0;
    // One entry more than the 128 possible bands, for the end of the last one.
    int offsets[129] = {};
    float outMinSnr[128] = {}, outSecond[128] = {};

    // Overwrites the spectrum and the band arrays, so a second call on the same frame would read
    // grouped data as if it were per window.
    void group(int noOfGroups, const int* groupLen, int activeBands = bands)
    {
        groupShortData(spectrum.data(), scratch.data(), threshold, energy, midSide, factor, spread, bands,
                       activeBands, shortOffsets, minSnr, second, &sfbCnt, &sfbActive, offsets, &maxSfb,
                       outMinSnr, outSecond, noOfGroups, groupLen);
    }
};

} // namespace

TEST(PsyGrouping, GroupingMasks)
{
    struct Case
    {
        std::vector<int> groups;
        int mask;
    };
    // Seven bits stand for windows 1 to 7, the highest for window 1, and a set bit means the
    // window continues the group before it. For {3, 3, 1, 1}, windows 1, 2, 4 and 5 continue a
    // group, which gives 1101100. A single group of one window, as in a long frame, gives 0.
    const Case cases[] = {{{3, 3, 1, 1}, 0b01101100},    {{1, 3, 3, 1}, 0b00110110},
                          {{3, 3, 2}, 0b01101101},       {{1}, 0},
                          {{1, 1, 1, 1, 1, 1, 1, 1}, 0}, {{8}, 0b01111111}};
    for (const Case& c : cases)
        EXPECT_EQ(groupingMaskOf(int(c.groups.size()), c.groups.data()), c.mask);
}

TEST(PsyGrouping, OffsetsSumsAndInterleavedSpectrum)
{
    ShortFrame f;
    for (int w = 0; w < 8; w++)
        for (int j = 0; j < 128; j++)
            f.spectrum[128 * w + j] = float(1000 * w + j);
    for (int w = 0; w < 8; w++)
        for (int b = 0; b < bands; b++)
        {
            f.energy[16 * w + b] = float(w + 1);
            f.threshold[16 * w + b] = 1.0f;
            f.factor[16 * w + b] = w == 1 ? 1.0f : 0.5f;
        }
    const int groupLen[8] = {1, 3, 3, 1};
    f.group(4, groupLen, 3);

    EXPECT_EQ(f.sfbCnt, 16);
    // The count covers whole groups, 4 x 4 = 16, although the call names only three active bands.
    EXPECT_EQ(f.sfbActive, 16);
    EXPECT_EQ(f.maxSfb, 4);
    // Group line starts 0, 128, 512, 896.
    EXPECT_EQ(f.offsets[0], 0);
    EXPECT_EQ(f.offsets[4], 128);
    EXPECT_EQ(f.offsets[5], 128 + 3 * 32);
    EXPECT_EQ(f.offsets[8], 512);
    EXPECT_EQ(f.offsets[12], 896);
    EXPECT_EQ(f.offsets[16], 1024);
    // Group 1 holds windows 1..3: energies 2 + 3 + 4, thresholds summed, factors averaged.
    EXPECT_FLOAT_EQ(f.energy[4], 9.0f);
    EXPECT_FLOAT_EQ(f.threshold[5], 3.0f);
    EXPECT_FLOAT_EQ(f.factor[4], (1.0f + 0.5f + 0.5f) / 3.0f);
    EXPECT_FLOAT_EQ(f.factor[7], 1.0f); // above the active bands
    // Per-band values are repeated for each group: entry 9 is group 2, band 1, and entry 15 is
    // group 3, band 3.
    EXPECT_FLOAT_EQ(f.outMinSnr[9], 0.2f);
    EXPECT_FLOAT_EQ(f.outSecond[15], 4.0f);
    // Inside group 1, band 0 holds window 1's lines 0..31, then window 2's, then window 3's.
    EXPECT_EQ(f.spectrum[128], 1000.0f);
    EXPECT_EQ(f.spectrum[128 + 32], 2000.0f);
    EXPECT_EQ(f.spectrum[128 + 64], 3000.0f);
    EXPECT_EQ(f.spectrum[128 + 96], 1032.0f);
    EXPECT_EQ(f.spectrum[1023], 7127.0f);
}

TEST(PsyGrouping, AllZeroSpectrumGivesOneBand)
{
    ShortFrame f;
    const int groupLen[8] = {3, 3, 2};
    f.group(3, groupLen);
    // The count stays at one even when no line is set.
    EXPECT_EQ(f.maxSfb, 1);
    EXPECT_EQ(f.sfbCnt, 12);

    ShortFrame g;
    g.spectrum[128 * 5 + 70] = 1.0f; // band 2 of window 5
    g.group(3, groupLen);
    EXPECT_EQ(g.maxSfb, 3);
}

TEST(PsyGrouping, OutputRecordOfALongFrame)
{
    std::vector<float> spectrum(1024, 0.5f);
    const int offsets[] = {0, 512, 1024};
    const float thr[] = {1, 2}, nrg[] = {3, 4}, spread[] = {5, 6}, factor[] = {1, 1}, snr[] = {0.1f, 0.2f};
    PsyWindowTotals totals{};
    totals.energy[0] = 7.0f;
    totals.energy[1] = 100.0f; // ignored for long frames
    totals.midSide[0] = 8.0f;
    const int groupLen[8] = {1};
    PsyOutChannel out{};
    buildPsyOutChannel(spectrum.data(), thr, nrg, spread, factor, totals, STOP_WINDOW, 1, 2, 2, offsets, 2,
                       snr, 1, groupLen, &out);
    EXPECT_EQ(out.sfbCnt, 2);
    EXPECT_EQ(out.sfbPerGroup, 2);
    EXPECT_EQ(out.groupingMask, 0);
    EXPECT_EQ(out.windowSequence, STOP_WINDOW);
    EXPECT_EQ(out.windowShape, 1);
    EXPECT_EQ(out.energySum, 7.0f);
    EXPECT_EQ(out.energySumMidSide, 8.0f);
    EXPECT_EQ(out.sfbOffset[2], 1024);
    EXPECT_EQ(out.sfbSpreadedEnergy[1], 6.0f);
    EXPECT_EQ(out.spectrum[1023], 0.5f);

    // For a short frame all eight windows count towards the totals, so eight ones add up to 8. The
    // long frame above took entry 0 alone.
    for (int w = 0; w < 8; w++)
        totals.energy[w] = totals.midSide[w] = 1.0f;
    const int shortGroups[8] = {3, 3, 2};
    buildPsyOutChannel(spectrum.data(), thr, nrg, spread, factor, totals, SHORT_WINDOW, 0, 2, 2, offsets, 1,
                       snr, 3, shortGroups, &out);
    EXPECT_EQ(out.energySum, 8.0f);
    EXPECT_EQ(out.energySumMidSide, 8.0f);
    EXPECT_EQ(out.groupingMask, 0b01101101);
}

TEST(PsyGrouping, ShortBandwidthCutAtTheStartOfTheCutBand)
{
    // Two groups (3 and 5 windows); the cut at line 64 is the start of band 2 = firstCutBand - 1.
    std::vector<float> spectrum(1024, 1.0f);
    float energy[8], spread[8];
    const int groupLen[8] = {3, 5};
    for (int g = 0; g < 2; g++)
        for (int b = 0; b < bands; b++)
        {
            // Matches a spectrum of ones: 32 lines in each window give 96 for the group of three
            // and 160 for the group of five.
            energy[g * bands + b] = 32.0f * groupLen[g];
            spread[g * bands + b] = 10.0f;
        }
    int offsets[9];
    int maxSfb = 4;
    limitShortBandwidth(spectrum.data(), energy, spread, &maxSfb, 8, offsets, 64, 3, bands, shortOffsets, 2,
                        groupLen);
    for (int g = 0; g < 2; g++)
    {
        EXPECT_EQ(energy[g * bands + 2], 0.0f);
        EXPECT_EQ(spread[g * bands + 2], 0.0f);
        EXPECT_EQ(energy[g * bands + 3], 0.0f);
        EXPECT_EQ(energy[g * bands + 1], 32.0f * groupLen[g]); // untouched below the cut
    }
    EXPECT_EQ(maxSfb, 2);
    // Group 0: bands 0 and 1 keep their lines (3 x 64), the rest is zero.
    for (int j = 0; j < 192; j++)
        ASSERT_EQ(spectrum[j], 1.0f);
    for (int j = 192; j < 384; j++)
        ASSERT_EQ(spectrum[j], 0.0f);
    // Group 1 starts at 3 x 128 = 384 and keeps two bands of 32 lines in five windows, 320 lines,
    // so its zeros begin at 704.
    for (int j = 384; j < 384 + 320; j++)
        ASSERT_EQ(spectrum[j], 1.0f);
    for (int j = 384 + 320; j < 1024; j++)
        ASSERT_EQ(spectrum[j], 0.0f);
}

TEST(PsyGrouping, ShortBandwidthCutInsideABandRescalesItsSpreadEnergy)
{
    std::vector<float> spectrum(1024, 1.0f);
    const int groupLen[8] = {8};
    float energy[4] = {256, 256, 256, 256}, spread[4] = {4, 4, 4, 4};
    int offsets[5];
    int maxSfb = 4;
    // Cut at line 48: band 1 (32..63) keeps 16 of its 32 lines in each of the 8 windows.
    limitShortBandwidth(spectrum.data(), energy, spread, &maxSfb, 4, offsets, 48, 2, bands, shortOffsets, 1,
                        groupLen);
    // Half of the band's lines survive, 8 x 16 of 8 x 32, so its energy drops from 256 to 128. The
    // spread energy is scaled by the same ratio, from 4 to 2.
    EXPECT_FLOAT_EQ(energy[1], 128.0f);
    EXPECT_FLOAT_EQ(spread[1], 2.0f);
    // Band 1 still has lines below the cut, so it stays in the count.
    EXPECT_EQ(maxSfb, 2);
    for (int w = 0; w < 8; w++)
    {
        EXPECT_EQ(spectrum[256 + 32 * w + 15], 1.0f);
        EXPECT_EQ(spectrum[256 + 32 * w + 16], 0.0f);
    }
}
