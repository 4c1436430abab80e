// The rational resampler: structure choice, block sizes, delay and the response of the filter.
#include "Resampler.h"
#include "ResamplerFilters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{

struct Shape
{
    int inRate, outRate;
    float edge;
    int structure;
    int up, down;
};

TEST(Resampler, StructureAndBlocksFollowTheRates)
{
    const Shape shapes[] = {
        {44100, 22050, 11025.0f, RESAMPLER_RATIONAL, 1, 2},
        {44100, 44100, 22050.0f, RESAMPLER_COPY, 1, 1},
        {8000, 48000, 4000.0f, RESAMPLER_RATIONAL, 6, 1},
        {11025, 48000, 5512.0f, RESAMPLER_FRACTIONAL, 640, 147},
        {44100, 44100, 15000.0f, RESAMPLER_RATIONAL, 1, 1},
    };
    for (const Shape& s : shapes)
    {
        Resampler* r = nullptr;
        ASSERT_EQ(createResampler(&r, 2, 0, 2048, s.outRate, s.inRate, s.edge, 0.1f, 0), 0) << s.inRate;
        EXPECT_EQ(r->structure, s.structure);
        if (s.structure != RESAMPLER_COPY)
        {
            EXPECT_EQ(r->upFactor, s.up);
            EXPECT_EQ(r->downFactor, s.down);
            EXPECT_EQ(r->delay, r->tapsPerPhase / 2);
        }
        EXPECT_EQ(r->outputBlock, 2048);
        destroyResampler(r);
    }
    Resampler* r = nullptr;
    ASSERT_EQ(createResampler(&r, 2, 0, 2048, 22050, 44100, 30000.0f, 0.1f, 0), 0);
    EXPECT_EQ(r->inputBlock, 4096); // 1024 per channel out needs 2048 in
    destroyResampler(r);
    // Refusals: a block not a multiple of the channels, a zero rate, an interpolation too large.
    EXPECT_EQ(createResampler(&r, 2, 0, 2047, 22050, 44100, 11025.0f, 0.1f, 0), 1);
    EXPECT_EQ(createResampler(&r, 2, 0, 2048, 0, 44100, 11025.0f, 0.1f, 0), 1);
    EXPECT_EQ(createResampler(&r, 1, 0, 2048, 8000 * 1000, 7, 3.0f, 0.1f, 0), 1);
    EXPECT_EQ(r, nullptr);
    // Null buffers or a null resampler produce and consume nothing.
    int inCount = 10;
    int outCount = 5;
    float buffer[16] = {};
    resampleFrame(nullptr, buffer, buffer, &inCount, &outCount);
    EXPECT_EQ(inCount, 0);
    EXPECT_EQ(outCount, 0);
}

TEST(Resampler, FilterDesignValues)
{
    FilterDesign d{};
    d.attenuation = 90.0f;
    d.transition = 0.01f;
    completeFilterDesign(&d);
    EXPECT_EQ(d.length, 572);
    EXPECT_NEAR(d.beta, 0.1102 * 81.3, 1e-9);
    for (int n : {31, 32})
    {
        FilterDesign w{};
        w.attenuation = 90.0f;
        w.length = n;
        w.cutoff = 0.2f;
        completeFilterDesign(&w);
        w.coefficients.assign(static_cast<size_t>(n), 0.0);
        kaiserWindow(&w);
        applySincAndNormalise(&w);
        double sum = 0.0;
        for (int i = 0; i < n; ++i)
        {
            sum += w.coefficients[static_cast<size_t>(i)];
            EXPECT_NEAR(w.coefficients[static_cast<size_t>(i)],
                        w.coefficients[static_cast<size_t>(n - 1 - i)], 1e-12);
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
}

// Runs a two-channel sine through in blocks and measures the output against the ideal.
double sineError(int inRate, int outRate, double frequency, double* gainOut, int* delayOut)
{
    Resampler* r = nullptr;
    EXPECT_EQ(
        createResampler(&r, 2, 1, 2 * 1000, outRate, inRate, 0.45f * std::min(inRate, outRate), 0.1f, 0), 0);
    std::vector<float> in(static_cast<size_t>(r->inputBlock));
    std::vector<float> out(static_cast<size_t>(r->outputBlock) + 8, 12345.0f);
    std::vector<float> left;
    long n = 0;
    for (int block = 0; block < 40; ++block)
    {
        for (int i = 0; i < r->inputBlock / 2; ++i, ++n)
        {
            in[static_cast<size_t>(2 * i)] =
                static_cast<float>(0.5 * std::sin(2 * M_PI * frequency * n / inRate));
            in[static_cast<size_t>(2 * i + 1)] = -in[static_cast<size_t>(2 * i)];
        }
        int inCount = r->inputBlock;
        int outCount = 0;
        resampleFrame(r, in.data(), out.data(), &inCount, &outCount);
        EXPECT_EQ(inCount, r->inputBlock);
        EXPECT_LE(outCount, r->outputBlock);
        EXPECT_EQ(out[static_cast<size_t>(r->outputBlock)], 12345.0f); // nothing past the block
        for (int i = 0; i < outCount / 2; ++i)
        {
            left.push_back(out[static_cast<size_t>(2 * i)]);
            EXPECT_EQ(out[static_cast<size_t>(2 * i + 1)], -out[static_cast<size_t>(2 * i)]);
        }
    }
    // Delay in output samples from the filter's centre: (taps - 1) / 2 at the design rate.
    const double delay = (r->filterLength - 1) / 2.0 / r->bank->phases * outRate / inRate;
    *delayOut = static_cast<int>(std::lround(delay));
    double err = 0.0;
    double ref = 0.0;
    double gainNum = 0.0;
    for (size_t m = 2000; m < left.size(); ++m)
    {
        const double t = (static_cast<double>(m) - delay) / outRate;
        const double ideal = 0.5 * std::sin(2 * M_PI * frequency * t);
        err += (left[m] - ideal) * (left[m] - ideal);
        ref += ideal * ideal;
        gainNum += left[m] * left[m];
    }
    *gainOut = std::sqrt(gainNum / ref);
    destroyResampler(r);
    return 10.0 * std::log10(ref / std::max(err, 1e-30));
}

TEST(Resampler, PassesThePassbandAndRejectsTheStopband)
{
    struct Case
    {
        int inRate, outRate;
        double frequency;
        double minSnr;
    };
    const Case cases[] = {
        {44100, 22050, 1000.0, 60.0}, {44100, 22050, 7000.0, 60.0}, {22050, 44100, 3000.0, 60.0},
        {8000, 48000, 1500.0, 60.0},  {11025, 48000, 2000.0, 50.0}, {48000, 44100, 5000.0, 60.0},
        {44100, 32000, 9000.0, 60.0}, {44100, 24000, 3000.0, 60.0}, {44100, 8000, 1000.0, 60.0}};
    for (const Case& c : cases)
    {
        double gain = 0.0;
        int delay = 0;
        EXPECT_GT(sineError(c.inRate, c.outRate, c.frequency, &gain, &delay), c.minSnr)
            << c.inRate << "->" << c.outRate;
        EXPECT_NEAR(gain, 1.0, 0.01);
    }
    // Above the new Nyquist frequency a tone is gone (90 dB design, 70 dB checked).
    double gain = 0.0;
    int delay = 0;
    sineError(44100, 22050, 15000.0, &gain, &delay);
    EXPECT_LT(gain, std::pow(10.0, -70.0 / 20.0));
}

TEST(Resampler, InputNeededIsWhatALimitedCallConsumes)
{
    // Asked for a few outputs at a time, the resampler takes exactly the input it said it needs and
    // gives the same samples as whole blocks do.
    for (int outRate : {32000, 24000, 22050, 8000})
    {
        SCOPED_TRACE(outRate);
        Resampler* whole = nullptr;
        Resampler* pieces = nullptr;
        ASSERT_EQ(createResampler(&whole, 2, 0, 2048, outRate, 44100, 0.45f * outRate, 0.1f, 0), 0);
        ASSERT_EQ(createResampler(&pieces, 2, 0, 2048, outRate, 44100, 0.45f * outRate, 0.1f, 0), 0);
        std::vector<float> in(static_cast<size_t>(whole->inputBlock) * 8);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
        std::vector<float> a(static_cast<size_t>(whole->outputBlock) * 8), b(a.size());
        int inAt = 0, outA = 0;
        for (int block = 0; block < 4; ++block)
        {
            int inCount = whole->inputBlock;
            int outCount = 0;
            resampleFrame(whole, in.data() + inAt, a.data() + outA, &inCount, &outCount);
            inAt += inCount;
            outA += outCount;
        }
        int inB = 0, outB = 0;
        for (int step = 1; outB < outA; step = step % 7 + 1)
        {
            const int wanted = std::min(step, (outA - outB) / 2);
            const int needed = resamplerInputNeeded(pieces, wanted);
            int inCount = 2 * needed;
            int outCount = 2 * wanted;
            resampleFrame(pieces, in.data() + inB, b.data() + outB, &inCount, &outCount);
            ASSERT_EQ(inCount, 2 * needed);
            ASSERT_EQ(outCount, 2 * wanted);
            inB += inCount;
            outB += outCount;
        }
        for (int i = 0; i < outA; ++i)
            ASSERT_EQ(a[static_cast<size_t>(i)], b[static_cast<size_t>(i)]) << i;
        EXPECT_GT(resamplerOutputDelay(whole), 0.0);
        destroyResampler(whole);
        destroyResampler(pieces);
    }
}

TEST(Resampler, EachOutputIsItsWindowsSumAcrossCallsOfAnySize)
{
    // However a call's outputs are grouped for summing (eight of one subfilter side by side, or one at a
    // time), each must be bit for bit the sum of its own window of every input so far: a whole-factor
    // decimation (one subfilter), rational ratios (subfilters that change per output), calls that stop
    // on the wanted count with input left over, calls of one input or one output, and silences (zeros of
    // either sign) with a lone sample now and then, whose windows alone in the silence are summed.
    struct Ratio
    {
        int inRate, outRate;
        float edge;
    };
    for (const Ratio ratio : {Ratio{44100, 22050, 8050.0f}, Ratio{44100, 48000, 18000.0f}, Ratio{48000, 32000, 14000.0f},
                              Ratio{44100, 14700, 6000.0f}})
    {
        SCOPED_TRACE(ratio.outRate);
        Resampler* r = nullptr;
        ASSERT_EQ(createResampler(&r, 1, 0, 1024, ratio.outRate, ratio.inRate, ratio.edge, 0.1f, 0), 0);
        ASSERT_EQ(r->structure, RESAMPLER_RATIONAL);
        IntegerResampler* s = r->rational[0];
        const int taps = r->bank->tapsPerSubfilter;
        std::mt19937 rng(ratio.outRate);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        // Plain history: taps zeros (the ring's start), then every input in order.
        std::vector<float> history(static_cast<size_t>(taps), 0.0f);
        for (int i = 0; i < 20000; ++i)
        {
            const bool silent = (i / 1500) % 3 == 1 && i % 397 != 0;
            history.push_back(silent ? ((i & 1) != 0 ? -0.0f : 0.0f) : value(rng));
        }
        const int total = static_cast<int>(history.size()) - taps;
        // The engine reads one channel of two (stride 2); the other holds what must not be read.
        std::vector<float> interleaved(static_cast<size_t>(2 * total), 1e6f);
        for (int i = 0; i < total; ++i)
            interleaved[static_cast<size_t>(2 * i)] = history[static_cast<size_t>(taps + i)];
        int inAt = 0, need = 1, phase = 0, checked = 0;
        std::uniform_int_distribution<int> size(0, 700);
        std::vector<float> out;
        for (int call = 0; inAt < total; ++call)
        {
            int inCount = std::min(total - inAt, call % 5 == 0 ? call % 3 : size(rng));
            int outCount = call % 7 == 0 ? 1 : size(rng);
            out.assign(static_cast<size_t>(std::max(outCount, 1)) * 2, 0.0f);
            resampleInteger(s, r->bank, interleaved.data() + 2 * inAt, out.data(), &inCount, &outCount, 2, 1);
            // The same walk, one output at a time from the plain history.
            int consumed = 0;
            for (int produced = 0; produced < outCount;)
            {
                if (need > 0)
                {
                    ASSERT_LT(consumed, inCount);
                    ++consumed;
                    --need;
                    continue;
                }
                const float want =
                    firDotProductWindow(r->bank->subfilters[static_cast<size_t>(phase)], history.data() + inAt + consumed);
                const float got = out[static_cast<size_t>(produced) * 2];
                ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0)
                    << "output " << checked << " (call " << call << "): " << want << " against " << got << " in " << inCount << " out " << outCount;
                ++produced;
                ++checked;
                need = s->stepInt;
                phase += s->stepFrac;
                if (phase >= s->upFactor)
                {
                    phase -= s->upFactor;
                    need += 1;
                }
            }
            // A call takes inputs until its next output is due (or its input runs out).
            while (need > 0 && consumed < inCount)
            {
                ++consumed;
                --need;
            }
            ASSERT_EQ(consumed, inCount);
            inAt += inCount;
        }
        EXPECT_GT(checked, 5000);
        destroyResampler(r);
    }
}

TEST(Resampler, SlotsShareTheChainedBufferAndFreeItOnce)
{
    ResamplerSlot down{};
    down.outputBlock = 2048;
    ASSERT_EQ(encoderCreateResampler(&down, 44100, 22050, 11025.0f, 2, nullptr, 0), 1);
    EXPECT_EQ(down.inputSize, 4096);
    ResamplerSlot input{};
    input.outputBlock = 4096;
    ASSERT_EQ(encoderCreateResampler(&input, 48000, 44100, 22050.0f, 2, &down, 0), 1);
    EXPECT_EQ(input.outputInUse, down.inputInUse);
    encoderDeleteResampler(&input);
    encoderDeleteResampler(&down);
    encoderDeleteResampler(&down);
    EXPECT_EQ(down.inputInUse, nullptr);
    ResamplerSlot bad{};
    bad.outputBlock = 3;
    EXPECT_EQ(encoderCreateResampler(&bad, 44100, 22050, 11025.0f, 2, nullptr, 0), 0);
    EXPECT_EQ(bad.resampler, nullptr);
}

} // namespace
