// Delta coding: direction choices, limits, band mapping, and that a decoder following the deltas
// reconstructs exactly what the coder assumes.
#include "EnvelopeCoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

struct Coder
{
    SbrEnvData env{};
    SbrEnvCoder* envCoder = nullptr;
    SbrEnvCoder* noiseCoder = nullptr;
    Coder(int low, int high, int ampRes = 1, float bias = 0.3f)
    {
        const int bands[2] = {low, high};
        EXPECT_EQ(createEnvCoder(&envCoder, bands, 1, bias, bias), nullptr);
        EXPECT_EQ(createEnvCoder(&noiseCoder, bands, 1, 0.0f, 0.0f), nullptr);
        EXPECT_EQ(setEnvCodingTables(&env, envCoder, noiseCoder, ampRes, 0), nullptr);
    }
    ~Coder()
    {
        destroyEnvCoder(envCoder);
        destroyEnvCoder(noiseCoder);
    }
};

// What a decoder makes of one high-resolution envelope's deltas.
std::vector<int> decode(const std::vector<int>& deltas, int direction, std::vector<int>& decoderPrev)
{
    std::vector<int> out(deltas.size());
    for (size_t k = 0; k < deltas.size(); ++k)
        out[k] = direction ? decoderPrev[k] + deltas[k] : (k == 0 ? deltas[0] : out[k - 1] + deltas[k]);
    decoderPrev = out;
    return out;
}

TEST(EnvelopeCoder, TablesFollowTheAmplitudeResolution)
{
    Coder c(4, 8, 0);
    EXPECT_EQ(c.env.lav, 60);
    EXPECT_EQ(c.env.startBits, 7);
    EXPECT_EQ(c.env.envTime->lav, 60);
    EXPECT_EQ(c.env.noiseTime->lav, 31);
    EXPECT_EQ(setEnvCodingTables(&c.env, c.envCoder, c.noiseCoder, 1, 0), nullptr);
    EXPECT_EQ(c.env.lav, 31);
    EXPECT_EQ(c.env.startBitsBalance, 5);
    EXPECT_NE(setEnvCodingTables(&c.env, c.envCoder, c.noiseCoder, 2, 0), nullptr);
    EXPECT_NE(setEnvCodingTables(nullptr, c.envCoder, c.noiseCoder, 1, 0), nullptr);
}

TEST(EnvelopeCoder, LimitedJumpsStayInStepWithTheDecoder)
{
    Coder c(4, 8);
    const int high[1] = {1};
    std::vector<int> decoderPrev(8, 0);
    // Frame 1: a jump of 50 between bands 1 and 2 exceeds the 3.0 dB table's LAV of 31: the band under it is
    // raised so that the band over it keeps its level.
    std::vector<std::vector<int>> frames = {
        {10, 10, 60, 60, 60, 60, 20, 20},
        {10, 10, 60, 60, 60, 60, 20, 20},
        {12, 11, 58, 61, 60, 59, 21, 20},
    };
    for (size_t f = 0; f < frames.size(); ++f)
    {
        std::vector<int> values = frames[f];
        int dir[1] = {-1};
        codeEnvelope(values.data(), high, c.envCoder, dir, 0, 1, 0, f == 0);
        for (int v : values)
            ASSERT_LE(std::abs(v), 31 + 63);
        const auto decoded = decode(values, dir[0], decoderPrev);
        // The coder's memory is exactly what the decoder holds.
        EXPECT_EQ(decoded, std::vector<int>(c.envCoder->prevValues, c.envCoder->prevValues + 8))
            << "frame " << f;
        if (f == 0)
        {
            EXPECT_EQ(dir[0], 0);
            EXPECT_EQ(decoded, (std::vector<int>{10, 29, 60, 60, 60, 60, 29, 20})); // the step down limited
        }
        else
        {
            EXPECT_EQ(dir[0], 1); // the time delta is in range and cheaper
            EXPECT_EQ(decoded, frames[f] == frames[1] ? frames[1] : decoded);
        }
    }
    // Once in range again, the decoder reaches the true values.
    EXPECT_EQ(decoderPrev, frames[2]);
}

// A band far over an empty neighbour, coded across frequency (a header frame allows nothing else): the steady
// tone beside an empty band played 7 steps (10.5 dB) low in every such frame.
TEST(EnvelopeCoder, AStepUpBeyondTheTableKeepsTheBandOverIt)
{
    struct Case
    {
        int ampRes;
        std::vector<int> values;
        std::vector<int> decoded;
    };
    const Case cases[] = {
        {0, {0, 6, 0, 67, 10, 0, 0, 1}, {0, 6, 7, 67, 10, 0, 0, 1}},
        {0, {0, 0, 0, 0, 0, 0, 0, 120}, {0, 0, 0, 0, 0, 0, 60, 120}},
        {1, {0, 0, 0, 0, 0, 0, 40, 75}, {0, 0, 0, 0, 0, 13, 44, 75}},
        {1, {3, 0, 33, 0, 0, 0, 0, 0}, {3, 2, 33, 2, 0, 0, 0, 0}},
    };
    for (const Case& k : cases)
    {
        Coder c(4, 8, k.ampRes);
        const int high[1] = {1};
        std::vector<int> values = k.values;
        std::vector<int> decoderPrev(8, 0);
        int dir[1] = {-1};
        codeEnvelope(values.data(), high, c.envCoder, dir, 0, 1, 0, 1);
        ASSERT_EQ(dir[0], 0);
        EXPECT_EQ(decode(values, 0, decoderPrev), k.decoded) << "amplitude resolution " << k.ampRes;
    }
}

TEST(EnvelopeCoder, FirstEnvelopeBiasAndHeaderFrames)
{
    Coder c(4, 8);
    const int high[2] = {1, 1};
    std::vector<int> flat(16, 20);
    int dir[2];
    std::vector<int> v = flat;
    codeEnvelope(v.data(), high, c.envCoder, dir, 0, 2, 0, 1);
    EXPECT_EQ(dir[0], 0); // header frame: no time deltas for the first envelope
    EXPECT_EQ(dir[1], 1); // later envelopes may use them
    v = flat;
    codeEnvelope(v.data(), high, c.envCoder, dir, 0, 2, 0, 0);
    EXPECT_EQ(dir[0], 1); // all zeros in time: far below 1 / 1.3 of the frequency cost
    v = flat;
    codeEnvelope(v.data(), high, c.envCoder, dir, 0, 2, 0, 1);
    EXPECT_EQ(dir[0], 0);
}

TEST(EnvelopeCoder, LowResolutionBandsMapOntoHighPositions)
{
    Coder c(7, 13); // offset 1
    EXPECT_EQ(c.envCoder->offset, 1);
    const int low[1] = {0};
    std::vector<int> v = {1, 2, 3, 4, 5, 6, 7};
    int dir[1];
    codeEnvelope(v.data(), low, c.envCoder, dir, 0, 1, 0, 1);
    const int* p = c.envCoder->prevValues;
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 2);
    EXPECT_EQ(p[2], 2);
    EXPECT_EQ(p[5], 4);
    EXPECT_EQ(p[6], 4);
    EXPECT_EQ(p[12], 7);
    const int bad[2] = {4, 13};
    SbrEnvCoder* coder = nullptr;
    EXPECT_NE(createEnvCoder(&coder, bad, 1, 0, 0), nullptr); // 13 high bands cannot map onto 4 low ones
    const int tooMany[2] = {24, 49};
    EXPECT_NE(createEnvCoder(&coder, tooMany, 1, 0, 0), nullptr);
    EXPECT_EQ(coder, nullptr);
}

TEST(EnvelopeCoder, BalanceChannelCodesInHalfSteps)
{
    Coder c(4, 8);
    const int high[1] = {1};
    std::vector<int> v = {24, 24, 20, 30, 24, 24, 24, 24};
    int dir[1];
    codeEnvelope(v.data(), high, c.envCoder, dir, 1, 1, 1, 1);
    EXPECT_EQ(dir[0], 0);
    EXPECT_EQ(v[0], 12);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], -2);
    EXPECT_EQ(v[3], 5);
}

// One coder carries a channel from coupled frames (as the balance channel, whose deltas the decoder
// doubles) into left/right frames and back, in any order: the decoder keeps the doubled values, so
// every frame's values must come out exactly as given.
TEST(EnvelopeCoder, DecoderFollowsAcrossBalanceAndLeftRightFrames)
{
    Coder c(5, 5);
    const int ones[2] = {1, 1};
    std::vector<int> decoderPrev(5, 0);
    std::vector<int> layouts;
    unsigned seed = 12345;
    auto next = [&seed](int n)
    {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % static_cast<unsigned>(n));
    };
    for (int f = 0; f < 400; ++f)
    {
        const bool balance = next(2) == 1;
        std::vector<int> values(10);
        for (int& v : values)
            v = balance ? 2 * next(13) : next(31); // balance 0..24 in steps of 2, levels 0..30
        std::vector<int> deltas = values;
        int dir[2] = {-1, -1};
        codeEnvelope(deltas.data(), ones, c.noiseCoder, dir, balance ? 1 : 0, 2, balance ? 1 : 0, f == 0);
        const int factor = balance ? 2 : 1;
        for (int e = 0; e < 2; ++e)
        {
            std::vector<int> d(deltas.begin() + 5 * e, deltas.begin() + 5 * e + 5);
            for (int& x : d)
                x *= factor;
            if (dir[e] == 0)
                d[0] = deltas[5 * e] * factor; // the start value, doubled alike
            const auto decoded = decode(d, dir[e], decoderPrev);
            ASSERT_EQ(decoded, std::vector<int>(values.begin() + 5 * e, values.begin() + 5 * e + 5))
                << "frame " << f << (balance ? " (balance)" : " (left/right)") << " envelope " << e;
        }
    }
}

// The second channel of a pair switches between its own values (left/right frames) and balances
// (coupled frames), which a decoder reads as deltas of twice the coded step. Over random runs of
// layouts, envelope counts and values, what a decoder reconstructs is exactly what was coded, and the
// coder's memory is what the decoder holds at the end of every frame.
TEST(EnvelopeCoder, SecondChannelStaysWithTheDecoderAcrossLayouts)
{
    const int balances[9] = {0, 4, 8, 10, 12, 14, 16, 20, 24}; // 12 +- the 3.0 dB balance steps
    for (unsigned seed = 1; seed <= 40; ++seed)
    {
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        Coder c(4, 8);
        const int high[2] = {1, 1};
        std::vector<int> held(8, 0);
        for (int frame = 0; frame < 30; ++frame)
        {
            const int coupled = pick(2);
            const int envelopes = 1 + pick(2);
            std::vector<int> values(8 * envelopes);
            for (int k = 0; k < 8 * envelopes; ++k)
                values[k] = coupled ? balances[pick(9)] : 5 + pick(25);
            std::vector<int> coded = values;
            int dir[2] = {-1, -1};
            codeEnvelope(coded.data(), high, c.envCoder, dir, coupled, envelopes, 1, frame == 0);
            const int step = coupled ? 2 : 1;
            for (int e = 0; e < envelopes; ++e)
            {
                std::vector<int> out(8);
                for (int k = 0; k < 8; ++k)
                {
                    const int d = coded[8 * e + k] * step;
                    out[k] = dir[e] ? held[k] + d : (k == 0 ? d : out[k - 1] + d);
                }
                held = out;
                ASSERT_EQ(out, std::vector<int>(values.begin() + 8 * e, values.begin() + 8 * e + 8))
                    << "seed " << seed << " frame " << frame << " envelope " << e << " coupled " << coupled
                    << " direction " << dir[e];
            }
            ASSERT_EQ(held, std::vector<int>(c.envCoder->prevValues, c.envCoder->prevValues + 8))
                << "seed " << seed << " frame " << frame;
        }
    }
}

} // namespace
