/*
 * Compares the forward MDCT with slow double-precision references built from the same window
 * tables. directMdct evaluates the cosine sum itself, while inverseWindowed goes back to samples
 * so that adjoining blocks can be overlap-added into the input. Both take their window from
 * windowValue, which must therefore agree with the slopes inside mdctForward. The other tests pin
 * edge behaviour: zero input, zeroed window parts, unknown sequences, table values and the shape
 * flag.
 */
#include "Mdct.h"
#include "MdctTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{

// The tables hold just the rising slope, so the falling half is read mirrored: for a long window n
// = 1024 reads entry 1023 and n = 2047 reads entry 0.
double windowValue(int sequence, int n)
{
    auto longRise = [](int i) { return double(mdctLongWindow[i]); };
    auto shortRise = [](int i) { return double(mdctShortWindow[i]); };
    if (sequence == SHORT_WINDOW)
        return n < 128 ? shortRise(n) : shortRise(255 - n);
    if (n < 1024)
    {
        // The left half of a stop window is 448 zeros, the 128-entry short rise (n = 448 reads
        // entry 0, n = 575 entry 127) and 448 ones.
        if (sequence == STOP_WINDOW)
            return n < 448 ? 0.0 : n < 576 ? shortRise(n - 448) : 1.0;
        return longRise(n);
    }
    // Mirror image of the stop window's left half: ones up to 1471, short fall from entry 127 down
    // to 0, zeros from 1600.
    if (sequence == START_WINDOW)
        return n < 1472 ? 1.0 : n < 1600 ? shortRise(1599 - n) : 0.0;
    return longRise(2047 - n);
}

std::vector<double> directMdct(const std::vector<float>& x, int sequence)
{
    const int N = sequence == SHORT_WINDOW ? 256 : 2048;
    // The phase offset, 512.5 for N = 2048 and 64.5 for N = 256, gives the aliasing of
    // neighbouring blocks opposite signs, so it cancels in the overlap.
    const double n0 = N / 4.0 + 0.5;
    std::vector<double> out(N / 2);
    for (int k = 0; k < N / 2; k++)
    {
        double sum = 0;
        for (int n = 0; n < N; n++)
            sum += windowValue(sequence, n) * x[n] * std::cos(2.0 * M_PI / N * (n + n0) * (k + 0.5));
        // No scaling is applied here, so mdctForward is held to the plain sum; the inverse below
        // carries the whole factor 4 / N.
        out[k] = sum;
    }
    return out;
}

std::vector<float> noise(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (auto& s : v)
        s = dist(rng);
    return v;
}

} // namespace

TEST(Mdct, MatchesDirectFormulaForEverySequence)
{
    for (int sequence : {LONG_WINDOW, START_WINDOW, SHORT_WINDOW, STOP_WINDOW})
    {
        const int N = sequence == SHORT_WINDOW ? 256 : 2048;
        // The buffer is exactly one window long, so a short transform may read no more than 256
        // samples.
        const auto x = noise(N, 7 + sequence);
        std::vector<float> out(N / 2, 0.0f);
        EXPECT_EQ(mdctForward(x.data(), out.data(), sequence), 0);
        const auto ref = directMdct(x, sequence);
        // The tolerance is relative to the largest line: rounding error follows the size of the
        // summed terms, and a line near zero would fail a test relative to itself.
        double peak = 0;
        for (double v : ref)
            peak = std::max(peak, std::fabs(v));
        for (int k = 0; k < N / 2; k++)
            ASSERT_NEAR(out[k], ref[k], 2e-5 * peak) << "sequence " << sequence << " line " << k;
    }
}

namespace
{

// The standard's inverse transform of one block, windowed again for overlap-add.
std::vector<double> inverseWindowed(const std::vector<float>& spectrum, int sequence)
{
    const int N = sequence == SHORT_WINDOW ? 256 : 2048;
    const double n0 = N / 4.0 + 0.5;
    std::vector<double> out(N);
    for (int n = 0; n < N; n++)
    {
        double sum = 0;
        for (int k = 0; k < N / 2; k++)
            sum += spectrum[k] * std::cos(2.0 * M_PI / N * (n + n0) * (k + 0.5));
        // The window is applied a second time here, so overlapping samples are weighted by the
        // squares of two slopes, which add up to 1.
        out[n] = 4.0 / N * sum * windowValue(sequence, n);
    }
    return out;
}

} // namespace

TEST(Mdct, OverlapAddReconstructsLongStartShortStopLong)
{
    // Each block's left slope has to match the previous block's right slope. Start and stop
    // windows supply the short slopes on either side of the short blocks; putting a long window
    // directly next to them would leave aliasing behind.
    const int sequences[5] = {LONG_WINDOW, START_WINDOW, SHORT_WINDOW, STOP_WINDOW, LONG_WINDOW};
    const auto x = noise(1024 * 6, 3);
    std::vector<double> y(x.size(), 0.0);
    for (int frame = 0; frame < 5; frame++)
    {
        const float* block = x.data() + 1024 * frame;
        double* target = y.data() + 1024 * frame;
        if (sequences[frame] == SHORT_WINDOW)
        {
            for (int b = 0; b < 8; b++)
            {
                std::vector<float> lines(128);
                // The eight blocks advance by 128 and cover samples 448 to 1599 of the frame. The
                // first rise meets the start window's fall, and the last fall, from 1472, meets
                // the stop window's rise at 1024 + 448.
                mdctForward(block + 448 + 128 * b, lines.data(), SHORT_WINDOW);
                const auto part = inverseWindowed(lines, SHORT_WINDOW);
                for (int n = 0; n < 256; n++)
                    target[448 + 128 * b + n] += part[n];
            }
            continue;
        }
        std::vector<float> lines(1024);
        mdctForward(block, lines.data(), sequences[frame]);
        const auto part = inverseWindowed(lines, sequences[frame]);
        for (int n = 0; n < 2048; n++)
            target[n] += part[n];
    }
    // Samples covered by two halves of adjacent blocks.
    for (int n = 1024; n < 5 * 1024; n++)
        ASSERT_NEAR(y[n], x[n], 1e-4) << "sample " << n;
}

TEST(Mdct, ZeroInputGivesZeroLines)
{
    for (int sequence : {LONG_WINDOW, START_WINDOW, SHORT_WINDOW, STOP_WINDOW})
    {
        // The output starts at 1 so that a line left unwritten fails the comparison with zero.
        std::vector<float> x(2048, 0.0f), out(1024, 1.0f);
        mdctForward(x.data(), out.data(), sequence);
        const int lines = sequence == SHORT_WINDOW ? 128 : 1024;
        for (int k = 0; k < lines; k++)
            ASSERT_EQ(out[k], 0.0f);
    }
}

TEST(Mdct, ZeroPartsOfStartAndStopWindowsAreIgnored)
{
    struct Case
    {
        int sequence;
        int from;
        int to;
    };
    for (Case c : {Case{START_WINDOW, 1600, 2048}, Case{STOP_WINDOW, 0, 448}})
    {
        auto x = noise(2048, 11);
        std::vector<float> a(1024), b(1024);
        mdctForward(x.data(), a.data(), c.sequence);
        for (int n = c.from; n < c.to; n++)
            x[n] = 1000.0f;
        mdctForward(x.data(), b.data(), c.sequence);
        // The comparison is exact: even a rounding-sized contribution from the replaced samples
        // would fail it.
        EXPECT_EQ(a, b) << "sequence " << c.sequence;
    }
}

TEST(Mdct, UnknownSequenceLeavesOutputUntouched)
{
    const auto x = noise(2048, 5);
    std::vector<float> out(1024, 7.0f);
    for (int sequence : {4, -1, 100})
    {
        // The return value is 0 here as well, so it does not tell a caller that the sequence was
        // unknown.
        EXPECT_EQ(mdctForward(x.data(), out.data(), sequence), 0);
        for (float v : out)
            ASSERT_EQ(v, 7.0f);
    }
}

TEST(Mdct, WindowTablesHoldTheirDefiningValues)
{
    EXPECT_NEAR(mdctLongWindow[0], 4.602e-05, 1e-8);
    EXPECT_NEAR(mdctLongWindow[511], 0.7060539, 1e-7);
    EXPECT_NEAR(mdctLongWindow[512], 0.7081581, 1e-7);
    EXPECT_NEAR(mdctLongWindow[1023], 1.0, 1e-7);
    // Squares of mirrored entries must sum to 1 for overlap-add to restore the level; for entries
    // 511 and 512 that is 0.49851 + 0.50149.
    for (int n = 0; n < 1024; n++)
        ASSERT_NEAR(mdctLongWindow[n] * mdctLongWindow[n] +
                        mdctLongWindow[1023 - n] * mdctLongWindow[1023 - n],
                    1.0, 1e-6);
    // Six decimal places, as stored.
    EXPECT_FLOAT_EQ(mdctShortWindow[0], 0.006136f);
    EXPECT_FLOAT_EQ(mdctLongTwiddle[0], 0.000767f);
    EXPECT_FLOAT_EQ(mdctSineTable[512], 1.0f);
    EXPECT_FLOAT_EQ(mdctSineTable[256], 0.70710678f);
}

TEST(Mdct, WindowShapeFollowsTheRightHalf)
{
    EXPECT_EQ(mdctWindowShape(LONG_WINDOW), 1);
    EXPECT_EQ(mdctWindowShape(START_WINDOW), 0);
    EXPECT_EQ(mdctWindowShape(SHORT_WINDOW), 0);
    EXPECT_EQ(mdctWindowShape(STOP_WINDOW), 1);
}
