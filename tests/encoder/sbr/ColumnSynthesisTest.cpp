// The kept column synthesis against a fresh one: the samples and crests kept for one frame's columns
// must never outlive those columns (a new frame in the same buffers, the rows swapped as the extractor
// rotates them, the other channel's columns in between, a changed gain).
#include "ColumnSynthesis.h"
#include "EstimationMemo.h"
#include "QmfBank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace
{

constexpr int kColumns = 64; // held columns: the coded frame and its look-ahead
constexpr int kChannels = 64;

struct Columns
{
    std::vector<float> re, im;
    std::vector<float*> reRows, imRows;
    explicit Columns(unsigned seed) : re(kColumns * kChannels), im(kColumns * kChannels)
    {
        std::mt19937 rng(seed);
        std::normal_distribution<float> value(0.0f, 1.0f);
        for (size_t i = 0; i < re.size(); ++i)
        {
            re[i] = value(rng);
            im[i] = value(rng);
        }
        for (int t = 0; t < kColumns; ++t)
        {
            reRows.push_back(re.data() + t * kChannels);
            imRows.push_back(im.data() + t * kChannels);
        }
    }
};

std::vector<int> channelsOf(uint64_t mask)
{
    std::vector<int> of(kChannels, -1);
    for (int k = 0; k < kChannels; ++k)
        if ((mask >> k) & 1u)
            of[k] = k;
    return of;
}

// The kept samples of one window, bit for bit those of a direct synthesis of the same columns.
void expectKeptIsFresh(Columns& c, uint64_t mask, int start, int stop, const char* what)
{
    std::vector<double> x, y;
    const std::vector<int> of = channelsOf(mask);
    const int samples =
        sbrSynthesizeColumns(c.reRows.data(), c.imRows.data(), of.data(), nullptr, start, stop, kColumns, x, y);
    const SbrSynthesized kept = sbrSynthesizeKept(c.reRows.data(), c.imRows.data(), mask, start, stop, kColumns);
    ASSERT_EQ(kept.samples, samples) << what;
    EXPECT_EQ(std::memcmp(kept.x, x.data(), sizeof(double) * samples), 0) << what;
    EXPECT_EQ(std::memcmp(kept.y, y.data(), sizeof(double) * samples), 0) << what;
}

TEST(ColumnSynthesis, KeptSamplesFollowTheColumnsTheyCameFrom)
{
    const uint64_t low = (uint64_t{1} << 14) - 1;    // a low band below a crossover at channel 14
    const uint64_t high = ((uint64_t{1} << 43) - 1) & ~low; // the rebuilt range above it
    Columns left(1), right(2);

    // Overlapping windows, then one reaching the look-ahead's end, then the frame's first column.
    expectKeptIsFresh(left, low, 10, 20, "first window");
    expectKeptIsFresh(left, low, 16, 30, "overlapping window");
    expectKeptIsFresh(left, low, 40, kColumns, "window up to the last column held");
    expectKeptIsFresh(left, low, 0, 3, "window at the first column");
    expectKeptIsFresh(left, high, 16, 30, "another mask over the same columns");

    // The other channel's columns in between, then the first channel's again.
    expectKeptIsFresh(right, low, 16, 30, "other channel");
    expectKeptIsFresh(left, low, 16, 30, "first channel again");

    // One value changed in a column that reaches the window only through its synthesis vector's tail,
    // and one in a column the window never reaches: the first must be seen, neither may break it.
    left.re[34 * kChannels + 3] += 0.5f;
    expectKeptIsFresh(left, low, 16, 30, "column beside the window changed");
    left.im[60 * kChannels + 5] = 0.0f;
    expectKeptIsFresh(left, low, 16, 30, "far column changed");

    // The next frame: the look-ahead's rows become the coded frame's, as the extractor swaps them.
    for (int t = 0; t < kColumns / 2; ++t)
    {
        std::swap(left.reRows[t], left.reRows[kColumns / 2 + t]);
        std::swap(left.imRows[t], left.imRows[kColumns / 2 + t]);
    }
    expectKeptIsFresh(left, low, 16, 30, "rows swapped for the next frame");

    // Silence: every channel zero adds nothing, and the kept samples are zero.
    Columns silent(3);
    std::fill(silent.re.begin(), silent.re.end(), 0.0f);
    std::fill(silent.im.begin(), silent.im.end(), 0.0f);
    expectKeptIsFresh(silent, low, 5, 12, "silence");
}

// While an estimation frame is open its columns stand still and a kept synthesis is trusted without
// comparing them; the next frame's columns, written into the same rows, must be compared again.
TEST(ColumnSynthesis, KeptSamplesTrustedOnlyWithinTheirEstimationFrame)
{
    const uint64_t low = (uint64_t{1} << 14) - 1;
    Columns left(5), right(6);
    SbrEstimationMemo& memo = sbrEstimationMemo();

    memo.begin();
    expectKeptIsFresh(left, low, 10, 20, "first window of the frame");
    expectKeptIsFresh(right, low, 10, 20, "other channel in the same frame");
    expectKeptIsFresh(left, low, 16, 30, "overlapping window of the same frame");
    memo.end();

    // The next frame written over the same rows, in a column the windows read.
    left.re[18 * kChannels + 2] += 0.25f;
    left.im[25 * kChannels + 7] -= 0.25f;
    memo.begin();
    expectKeptIsFresh(left, low, 16, 30, "next frame in the same rows");
    memo.end();

    // A closed frame trusts nothing either.
    left.re[20 * kChannels + 1] += 0.25f;
    expectKeptIsFresh(left, low, 16, 30, "outside any frame");
}

// Frame after frame as the extractor rotates its rows: the look-ahead's rows become the coded frame's and
// the freed rows take the new look-ahead. A kept synthesis carries the look-ahead's column values into the
// next frame only where the new frame's columns are those values: a look-ahead changed after it was
// synthesised, a silent look-ahead column that turns loud, and the ring of held columns going round
// several times must all give the fresh samples.
TEST(ColumnSynthesis, KeptSamplesFollowTheLookAheadIntoTheNextFrame)
{
    const uint64_t low = (uint64_t{1} << 14) - 1;
    const uint64_t tone = uint64_t{7} << 30;
    Columns left(7), right(8);
    std::mt19937 rng(9);
    std::normal_distribution<float> value(0.0f, 1.0f);
    constexpr int kHalf = kColumns / 2;
    // What each frame does to its rows before its windows are asked: a new look-ahead, then a change.
    enum Change
    {
        kNone,
        kFirstColumnChanged,  // the new frame's first column is no longer the old look-ahead's
        kCarriedColumnSilent, // a column of the old look-ahead silent in the new frame
        kLookAheadSilent,     // the new look-ahead silent, to be carried silent into the next frame
    };
    const Change frames[] = {
        kNone, kNone, kFirstColumnChanged, kNone, kLookAheadSilent, kNone, kCarriedColumnSilent,
        kNone, kNone};
    int frame = 0;
    for (const Change change : frames)
    {
        SCOPED_TRACE(testing::Message() << "frame " << frame++);
        for (Columns* c : {&left, &right})
        {
            for (int t = 0; t < kHalf; ++t)
            {
                std::swap(c->reRows[t], c->reRows[kHalf + t]);
                std::swap(c->imRows[t], c->imRows[kHalf + t]);
            }
            for (int t = kHalf; t < kColumns; ++t)
                for (int k = 0; k < kChannels; ++k)
                {
                    const bool silent = change == kLookAheadSilent && c == &left;
                    c->reRows[t][k] = silent ? 0.0f : value(rng);
                    c->imRows[t][k] = silent ? 0.0f : value(rng);
                }
        }
        if (change == kFirstColumnChanged)
            left.reRows[0][3] += 0.5f;
        if (change == kCarriedColumnSilent)
            for (int k = 0; k < kChannels; ++k)
                left.reRows[2][k] = left.imRows[2][k] = 0.0f;
        expectKeptIsFresh(left, low, 0, 4, "the frame's first envelope");
        expectKeptIsFresh(right, low, 0, 4, "the other channel's first envelope");
        expectKeptIsFresh(left, tone, 0, 4, "another mask's first envelope");
        expectKeptIsFresh(left, low, 20, kHalf, "the frame's last envelope, reaching into the look-ahead");
        expectKeptIsFresh(left, tone, 28, kHalf, "another mask's last envelope");
        expectKeptIsFresh(left, low, 4, 20, "the frame's middle");
    }
}

// The analysis bank's 128 x 640 matrix, read off by running the bank over unit impulses in each
// history position: row k the real part of channel k, row 64 + k its imaginary part.
std::vector<double> analysisMatrix()
{
    constexpr int kSpan = 640;
    std::vector<double> m(2 * kChannels * kSpan, 0.0);
    QmfBank* bank = nullptr;
    EXPECT_EQ(createQmfBank(&bank, 0, 64), nullptr);
    if (bank == nullptr)
        return m;
    std::vector<float> input(64), re(kChannels), im(kChannels);
    float* reRow = re.data();
    float* imRow = im.data();
    for (int p = 0; p < kSpan; ++p)
    {
        std::fill(bank->state, bank->state + kSpan, 0.0f);
        std::fill(input.begin(), input.end(), 0.0f);
        if (p < kSpan - 64)
            bank->state[p + 64] = 1.0f; // shifted down by the column's 64 new samples
        else
            input[p - (kSpan - 64)] = 1.0f;
        qmfAnalysisFrame(input.data(), 1, &reRow, &imRow, bank);
        for (int k = 0; k < kChannels; ++k)
        {
            m[k * kSpan + p] = re[k];
            m[(kChannels + k) * kSpan + p] = im[k];
        }
    }
    destroyQmfBank(&bank);
    return m;
}

// The synthesis is the analysis transposed: each sample the sum over every column that reaches it and
// every selected channel of the channel's analysis row at the column's value (times its gain), the
// columns' samples centred on 64 t - 257 and a window starting one column early. Taken here per sample
// and per row, straight from the bank's own matrix, against the samples and crests the estimation uses.
TEST(ColumnSynthesis, SamplesAreTheAnalysisBankTransposed)
{
    constexpr int kSpan = 640;
    const std::vector<double> m = analysisMatrix();
    Columns c(6);
    // Some channels silent in some columns, as a band-limited signal leaves them.
    for (int t = 0; t < kColumns; t += 3)
        for (int k = 20; k < 30; ++k)
            c.re[t * kChannels + k] = c.im[t * kChannels + k] = 0.0f;

    struct Case
    {
        const char* what;
        std::vector<int> channelOf;
        std::vector<double> gain; // empty: gain 1
        int start, stop;
    };
    std::vector<Case> cases;
    cases.push_back({"low band", channelsOf((uint64_t{1} << 14) - 1), {}, 10, 20});
    cases.push_back({"edge channels at the first column", channelsOf(1u | (uint64_t{1} << 63)), {}, 0, 4});
    cases.push_back({"every channel up to the last column", channelsOf(~uint64_t{0}), {}, 50, kColumns});
    {
        Case patch{"patched channels with gains", std::vector<int>(kChannels, -1), std::vector<double>(kChannels, 0.0),
                   22, 31};
        for (int k = 18; k < 46; ++k)
        {
            patch.channelOf[k] = 3 + (k - 18) % 15;
            patch.gain[k] = 0.3 + 0.05 * (k % 7);
        }
        cases.push_back(patch);
    }

    for (const Case& cs : cases)
    {
        const int from = 64 * cs.start - 321, to = 64 * cs.stop - 257;
        std::vector<double> wantX(to - from, 0.0), wantY(to - from, 0.0);
        for (int t = 0; t < kColumns; ++t)
        {
            const int base = 64 * (t + 1) - kSpan;
            for (int k = 0; k < kChannels; ++k)
            {
                if (cs.channelOf[k] < 0)
                    continue;
                const double g = cs.gain.empty() ? 1.0 : cs.gain[k];
                const double r = g * c.reRows[t][cs.channelOf[k]], i = g * c.imRows[t][cs.channelOf[k]];
                for (int n = std::max(from, base); n < std::min(to, base + kSpan); ++n)
                {
                    const double a = m[k * kSpan + n - base], b = m[(kChannels + k) * kSpan + n - base];
                    wantX[n - from] += r * a + i * b;
                    wantY[n - from] += i * a - r * b;
                }
            }
        }
        std::vector<double> x, y;
        const int samples = sbrSynthesizeColumns(c.reRows.data(), c.imRows.data(), cs.channelOf.data(),
                                                 cs.gain.empty() ? nullptr : cs.gain.data(), cs.start, cs.stop,
                                                 kColumns, x, y);
        ASSERT_EQ(samples, to - from) << cs.what;
        double scale = 0.0;
        for (int n = 0; n < samples; ++n)
            scale = std::max({scale, std::abs(wantX[n]), std::abs(wantY[n])});
        ASSERT_GT(scale, 0.0) << cs.what;
        double worst = 0.0;
        for (int n = 0; n < samples; ++n)
            worst = std::max({worst, std::abs(x[n] - wantX[n]), std::abs(y[n] - wantY[n])});
        EXPECT_LT(worst, 1e-5 * scale) << cs.what;

    }
}

// Every channel of the bank's columns put together again gives the analysed input back, sample for sample,
// at the synthesis's scale: a peak read from the input's own samples holds against the synthesis's there.
TEST(ColumnSynthesis, EveryChannelGivesTheInputBackAtTheSynthesisScale)
{
    struct Case
    {
        const char* what;
        float (*sample)(int n, std::mt19937& rng);
    };
    const Case cases[] = {
        {"tone", [](int n, std::mt19937&) { return 9000.0f * std::sin(0.37f * static_cast<float>(n)); }},
        {"impulse", [](int n, std::mt19937&) { return n == 3001 ? 12000.0f : 0.0f; }},
        {"uniform burst", [](int n, std::mt19937& rng)
         { return n > 2500 && n < 3400 ? std::uniform_real_distribution<float>(-1e4f, 1e4f)(rng) : 0.0f; }},
    };
    constexpr int kFrame = 2048, kFrames = 3, kHeld = kFrames * kFrame / 64;
    for (const Case& cs : cases)
    {
        QmfBank* bank = nullptr;
        ASSERT_EQ(createQmfBank(&bank, 0, kFrame), nullptr);
        std::mt19937 rng(3);
        std::vector<float> input(kFrames * kFrame);
        for (int n = 0; n < static_cast<int>(input.size()); ++n)
            input[n] = cs.sample(n, rng);
        std::vector<float> re(kHeld * kChannels), im(kHeld * kChannels);
        std::vector<float*> reRows, imRows;
        for (int t = 0; t < kHeld; ++t)
        {
            reRows.push_back(re.data() + t * kChannels);
            imRows.push_back(im.data() + t * kChannels);
        }
        for (int f = 0; f < kFrames; ++f)
            qmfAnalysisFrame(input.data() + f * kFrame, 1, reRows.data() + f * 32, imRows.data() + f * 32,
                             bank);
        destroyQmfBank(&bank);

        const int start = 30, stop = 70;
        std::vector<double> x, y;
        const std::vector<int> every = channelsOf(~uint64_t{0});
        const int samples = sbrSynthesizeColumns(reRows.data(), imRows.data(), every.data(), nullptr, start,
                                                 stop, kHeld, x, y);
        double worst = 0.0, peak = 0.0, inputPeak = 0.0;
        for (int n = 0; n < samples; ++n)
        {
            const double want = SBR_SYNTHESIS_SCALE * input[64 * start - 321 + n];
            worst = std::max(worst, std::abs(x[n] - want));
            peak = std::max(peak, std::abs(x[n]));
            inputPeak = std::max(inputPeak, std::abs(want));
        }
        ASSERT_GT(inputPeak, 0.0) << cs.what;
        EXPECT_LT(worst, 0.005 * inputPeak) << cs.what;
        EXPECT_NEAR(peak / inputPeak, 1.0, 0.005) << cs.what;
    }
}

} // namespace

// The copies' amplitude held within the room beside the low band's strongest magnitude within the spread:
// every sample's copy plus the strongest low band that near it stays under the room, and the amplitude
// is cut no deeper than a rule reaching one block of 64 samples further would cut it, where samples
// sit just at the room, are silent, or carry no number.
TEST(ColumnSynthesis, CopiesWithinHeldRoomKeepEverySampleUnderTheRoom)
{
    const auto magnitude = [](const std::vector<double>& x, const std::vector<double>& y, size_t n)
    { return std::sqrt(x[n] * x[n] + y[n] * y[n]); };
    // The rule sample by sample: each copy against the strongest low band within reach either side.
    const auto bySample = [&](const std::vector<double>& cx, const std::vector<double>& cy,
                              const std::vector<double>& lx, const std::vector<double>& ly, int reach, double room,
                              double amplitude)
    {
        const int samples = static_cast<int>(cx.size());
        for (int n = 0; n < samples; ++n)
        {
            const double c = magnitude(cx, cy, n);
            if (!(c * amplitude > 0.0))
                continue;
            double l = 0.0;
            for (int m = std::max(0, n - reach); m <= std::min(samples - 1, n + reach); ++m)
                l = std::max(l, magnitude(lx, ly, m));
            if (l + c * amplitude > room)
                amplitude = std::max(room - l, 0.0) / c;
        }
        return amplitude;
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int trial = 0; trial < 300; ++trial)
    {
        const int samples = 1 + trial % 37 * 11;
        const int spread = trial % 3 == 0 ? 0 : trial % 3 == 1 ? 100 : 256;
        std::vector<double> cx(samples), cy(samples), lx(samples), ly(samples);
        const double copies = trial % 3 == 0 ? 0.1 : 1.0;
        for (int n = 0; n < samples; ++n)
        {
            // Half the trials: copies only in the stretch after the low band's loud one, so that the
            // spread decides what each copy meets.
            const double sounding = trial % 2 == 0 || n / 64 % 4 == 2 ? copies : 0.0;
            cx[n] = sounding * unit(random);
            cy[n] = sounding * unit(random);
            const double loud = n / 64 % 4 == 1 ? 1.0 : 0.05;
            lx[n] = loud * unit(random);
            ly[n] = loud * unit(random);
        }
        if (trial % 5 == 1)
            std::fill(cx.begin(), cx.begin() + samples / 2, 0.0), std::fill(cy.begin(), cy.begin() + samples / 2, 0.0);
        if (trial % 11 == 2)
            cx[samples / 2] = std::nan("");
        const double amplitude = trial % 4 == 0 ? 1.0 : std::abs(unit(random));
        const int at = samples / 3;
        const double exact = magnitude(lx, ly, at) + magnitude(cx, cy, at) * amplitude;
        for (double room : {exact, 0.5 * exact, 1.5, 3.0, 0.0})
        {
            const double got =
                sbrCopiesWithinHeldRoom(cx.data(), cy.data(), lx.data(), ly.data(), samples, spread, room, amplitude);
            ASSERT_TRUE(std::isfinite(got) && got >= 0.0 && got <= amplitude) << "trial " << trial << ": " << got;
            EXPECT_GE(bySample(cx, cy, lx, ly, spread, room, got), got * (1.0 - 1e-12))
                << "trial " << trial << " room " << room << ": a copy passes the room beside its low band";
            EXPECT_GE(got, bySample(cx, cy, lx, ly, spread + 2 * 64, room, amplitude) * (1.0 - 1e-12))
                << "trial " << trial << " room " << room << ": cut deeper than a block's further reach";
        }
    }
}

// The copies' sum with the low band held sample by sample: at the amplitude found every sum stays within
// the room, and a little more passes it somewhere (or the amplitude asked for is kept); a low band alone
// over the room leaves no copy. Where the low band and the copies peak on different samples of one block,
// the block's bound cuts while the sum fits as it is.
TEST(ColumnSynthesis, CopiesWithinRoomHoldTheSumSampleBySample)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int trial = 0; trial < 300; ++trial)
    {
        const int samples = 1 + trial % 29 * 13;
        std::vector<double> cx(samples), cy(samples), lx(samples), ly(samples);
        for (int n = 0; n < samples; ++n)
        {
            cx[n] = unit(random), cy[n] = unit(random);
            lx[n] = 0.5 * unit(random), ly[n] = 0.5 * unit(random);
        }
        double low = 0.0;
        for (int n = 0; n < samples; ++n)
            low = std::max(low, std::hypot(lx[n], ly[n]));
        const double amplitude = trial % 2 == 0 ? 1.0 : 0.3;
        for (double room : {0.5 * low, 1.01 * low, 1.2, 2.0, 4.0})
        {
            const double got =
                sbrCopiesWithinRoom(cx.data(), cy.data(), lx.data(), ly.data(), samples, room, amplitude);
            ASSERT_TRUE(std::isfinite(got) && got >= 0.0 && got <= amplitude)
                << "trial " << trial << ": " << got;
            auto most = [&](double a)
            {
                double peak = 0.0;
                for (int n = 0; n < samples; ++n)
                    peak = std::max(peak, std::hypot(lx[n] + a * cx[n], ly[n] + a * cy[n]));
                return peak;
            };
            if (low > room)
            {
                EXPECT_EQ(got, 0.0) << "trial " << trial << ": a copy beside a low band over the room";
                continue;
            }
            EXPECT_LE(most(got), room * (1.0 + 1e-9)) << "trial " << trial << " room " << room;
            if (got < amplitude)
            {
                EXPECT_GT(most(got * (1.0 + 1e-6) + 1e-12), room)
                    << "trial " << trial << " room " << room << ": cut deeper than the sum asks";
            }
        }
    }
    // One block: the low band's peak on its first sample, the copies' on its last.
    std::vector<double> cx(64, 0.0), cy(64, 0.0), lx(64, 0.0), ly(64, 0.0);
    lx[0] = 1.0;
    cx[63] = 1.0;
    EXPECT_LT(sbrCopiesWithinHeldRoom(cx.data(), cy.data(), lx.data(), ly.data(), 64, 0, 1.2, 1.0), 0.5);
    EXPECT_EQ(sbrCopiesWithinRoom(cx.data(), cy.data(), lx.data(), ly.data(), 64, 1.2, 1.0), 1.0);
}

// Whether the copies sound is read off a few blocks of samples at a time: it must answer what the whole
// synthesis' peak answers, where the only sounding column reaches the window's first or last samples
// alone, lies just outside its reach, sits past the first runs of samples, or sounds so faintly that its
// squares vanish.
TEST(ColumnSynthesis, SoundingCopiesAnswerAsTheWholeSynthesisPeak)
{
    struct Case
    {
        const char* what;
        int start, stop;
        int column;      // the one column left sounding; -1: every column silent, -2: every column as drawn
        double gain;     // every patched channel's
        float magnitude; // scales the sounding column's values
        bool sounds;
    };
    const Case cases[] = {
        {"every column sounding", 12, 20, -2, 0.7, 1.0f, true},
        {"every column silent", 12, 20, -1, 0.7, 1.0f, false},
        {"zero gains", 12, 20, -2, 0.0, 1.0f, false},
        {"a long window sounding in its last column only", 6, 40, 39, 0.5, 1.0f, true},
        {"sounding only past the first runs", 6, 40, 30, 0.5, 1.0f, true},
        {"the column reaching the last samples alone", 10, 20, 24, 0.5, 1.0f, true},
        {"just past the last samples' reach", 10, 20, 25, 0.5, 1.0f, false},
        {"the column reaching the first samples alone", 20, 30, 15, 0.5, 1.0f, true},
        {"just before the first samples' reach", 20, 30, 14, 0.5, 1.0f, false},
        {"squares vanishing", 12, 20, 16, 1e-140, 1e-30f, false},
        {"faint but over the squares' floor", 12, 20, 16, 1e-125, 1e-30f, true},
        {"a window at the first column", 0, 4, 2, 0.5, 1.0f, true},
        {"a window up to the last column held", 50, kColumns, 63, 0.5, 1.0f, true},
    };
    for (const Case& cs : cases)
    {
        Columns c(11);
        for (int t = 0; t < kColumns; ++t)
            for (int k = 0; k < kChannels; ++k)
                if (cs.column != -2 && t != cs.column)
                    c.reRows[t][k] = c.imRows[t][k] = 0.0f;
                else
                {
                    c.reRows[t][k] *= cs.magnitude;
                    c.imRows[t][k] *= cs.magnitude;
                }
        // A patch's copies: channels above a crossover at 14 from sources below it.
        std::vector<int> channelOf(kChannels, -1);
        std::vector<double> gain(kChannels, 0.0);
        for (int k = 14; k < 46; ++k)
        {
            channelOf[k] = 2 + (k - 14) % 12;
            gain[k] = cs.gain;
        }
        std::vector<double> x, y;
        const int samples = sbrSynthesizeColumns(c.reRows.data(), c.imRows.data(), channelOf.data(), gain.data(),
                                                 cs.start, cs.stop, kColumns, x, y);
        const bool whole = sbrSamplePeak(x.data(), y.data(), samples) > 0.0;
        EXPECT_EQ(whole, cs.sounds) << cs.what << ": the case does not show what it means to";
        EXPECT_EQ(sbrColumnsSound(c.reRows.data(), c.imRows.data(), channelOf.data(), gain.data(), cs.start, cs.stop,
                                  kColumns),
                  whole)
            << cs.what;
    }
}

TEST(ColumnSynthesis, SampleMeasuresAreTheirScalarFormsBitForBit)
{
    // The crest cut's measures of a synthesis, taken four samples at a time, must be the values the
    // one-sample-at-a-time forms give (the sums in the samples' order): lengths with every tail, samples
    // of both signs over a wide range of levels, and zeros of either sign.
    for (unsigned seed = 1; seed <= 6; ++seed)
        for (int samples = 0; samples <= 13; ++samples)
        {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << samples << " samples");
            std::mt19937 rng(seed * 100 + static_cast<unsigned>(samples));
            std::normal_distribution<double> value(0.0, 1.0);
            std::uniform_int_distribution<int> level(-20, 20), kind(0, 5);
            std::vector<double> x(static_cast<size_t>(samples)), y(x.size());
            for (size_t i = 0; i < x.size(); ++i)
            {
                const int k = kind(rng);
                x[i] = k == 0 ? 0.0 : (k == 1 ? -0.0 : std::ldexp(value(rng), level(rng)));
                y[i] = k == 2 ? -0.0 : std::ldexp(value(rng), level(rng));
            }
            double real = 0.0, energy = 0.0;
            for (size_t i = 0; i < x.size(); ++i)
            {
                real = std::max(real, std::fabs(x[i]));
                energy += x[i] * x[i] + y[i] * y[i];
            }
            const double gotReal = sbrRealPeak(x.data(), samples);
            const double gotEnergy = sbrSampleEnergy(x.data(), y.data(), samples);
            EXPECT_EQ(std::memcmp(&gotReal, &real, sizeof real), 0) << gotReal << " against " << real;
            EXPECT_EQ(std::memcmp(&gotEnergy, &energy, sizeof energy), 0)
                << gotEnergy << " against " << energy;
        }
}
