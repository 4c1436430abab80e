#include "StereoPreProcessing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{

ElementConfig pair(int bitRate)
{
    ElementConfig e{};
    e.codedChannels = 2;
    e.elementCount = 1;
    e.elements[0] = {2, 0, 1, 1.0f, bitRate, ELEMENT_PAIR};
    return e;
}

float peakOf(const std::vector<float>& x)
{
    float p = 0.0f;
    for (float v : x)
        p = std::max(p, std::fabs(v));
    return p;
}

// The pair as the pre-processing plays it with its side scaled by gain.
void narrow(const std::vector<float>& left, const std::vector<float>& right, float gain, std::vector<float>& outLeft,
            std::vector<float>& outRight)
{
    const float g1 = (1.0f + gain) * 0.5f, g2 = (1.0f - gain) * 0.5f;
    outLeft.resize(left.size());
    outRight.resize(right.size());
    for (size_t i = 0; i < left.size(); i++)
    {
        outLeft[i] = g1 * left[i] + g2 * right[i];
        outRight[i] = g2 * left[i] + g1 * right[i];
    }
}

} // namespace

TEST(StereoPreProcessing, CreatedOnlyForLowRatePairs)
{
    struct Case
    {
        int enabled, sampleRate, bitRate, channels;
        bool created;
    };
    const Case cases[] = {
        {1, 22050, 40000, 2, true},   {1, 22050, 60000, 2, false}, {1, 44100, 119999, 2, true},
        {1, 44100, 120000, 2, false}, {0, 22050, 40000, 2, false}, {1, 22050, 40000, 1, false},
    };
    for (const Case& c : cases)
    {
        ElementConfig e = pair(c.bitRate);
        if (c.channels == 1)
            e.elements[0] = {1, 0, 0, 1.0f, c.bitRate, ELEMENT_SINGLE};
        CoreToolConfig* config = nullptr;
        const int bits[1] = {1500};
        EXPECT_EQ(createCoreToolConfig(c.enabled, &config, c.sampleRate, c.bitRate, 0, &e, bits, 1.0f), 0);
        EXPECT_EQ(config != nullptr, c.created) << c.sampleRate << " " << c.bitRate;
        if (config)
        {
            EXPECT_NE(config->element[0], nullptr);
            EXPECT_FLOAT_EQ(config->lrDiffHigh, 30.0f);
            EXPECT_NEAR(config->element[0]->currentAttenuation, 12.0f * (1.0f - 1500.0f / 2600.0f), 1e-4f);
        }
        freeCoreToolConfig(config);
    }
    freeCoreToolConfig(nullptr);
}

TEST(StereoPreProcessing, ScalesTheSideAndKeepsTheMid)
{
    ElementConfig e = pair(32000);
    CoreToolConfig* config = nullptr;
    const int bits[1] = {1400};
    ASSERT_EQ(createCoreToolConfig(1, &config, 22050, 32000, 0, &e, bits, 1.0f), 0);
    ASSERT_NE(config, nullptr);
    StereoPreProcessingState* s = config->element[0];
    // Equal left and right energies and peaks, a busy frame: the pair is narrowed.
    PsyOutChannel l{}, r{};
    l.energySum = r.energySum = 1000.0f;
    l.energySumMidSide = 900.0f;
    r.energySumMidSide = 100.0f;
    std::vector<float> left(1024), right(1024);
    float gain = -1.0f;
    for (int frame = 0; frame < 20; frame++)
    {
        for (int i = 0; i < 1024; i++)
        {
            left[i] = std::sin(0.01f * float(i));
            right[i] = std::sin(0.01f * float(i) + 1.0f);
        }
        updateStereoPreProcessing(&l, &r, 1.0f, 1, s, 20000.0f);
        ASSERT_EQ(applyStereoPreProcessing(config, s, left.data(), right.data(), 1024, &gain), 0);
    }
    EXPECT_GT(gain, 0.0f);
    EXPECT_LT(gain, 1.0f);
    EXPECT_LE(s->currentAttenuation, config->maxAttenuation);
    for (int i = 0; i < 1024; i += 97)
    {
        const float l0 = std::sin(0.01f * float(i));
        const float r0 = std::sin(0.01f * float(i) + 1.0f);
        EXPECT_NEAR(left[i] + right[i], l0 + r0, 1e-5f);
        EXPECT_NEAR(left[i] - right[i], gain * (l0 - r0), 1e-5f);
    }
    // A target within 1 dB of the current attenuation keeps the current one.
    const float current = s->currentAttenuation;
    if (current > 0.0f)
    {
        updateStereoPreProcessing(&l, &r, 1.0f, 1, s, 20000.0f);
        applyStereoPreProcessing(config, s, left.data(), right.data(), 1024, &gain);
        EXPECT_NEAR(s->currentAttenuation, current, 1.0f);
    }
    freeCoreToolConfig(config);
}

// Narrowing mixes part of each channel into the other: of a pair whose channels are apart, the
// quieter one takes the louder one's content. Frames of generated pairs (one tone at any phase
// between the channels, two noises, a tone beside noise), their channels 0 to 30 dB apart: the bound
// raises the side gain just far enough that neither channel peaks over its own peak times the rise.
TEST(StereoPreProcessing, SideGainBoundHoldsEachChannelToItsOwnPeak)
{
    std::mt19937 rng(20261214);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const int n = 1024;
    std::vector<float> left(n), right(n), outLeft, outRight;
    int raised = 0;
    for (int c = 0; c < 300; c++)
    {
        const int kind = c % 3;
        const float w = 0.002f + 0.4f * unit(rng);
        const float phase = 6.2831853f * unit(rng);
        const float level = 30000.0f * unit(rng) + 1.0f;
        const float apart = std::pow(10.0f, -30.0f * unit(rng) / 20.0f);
        for (int i = 0; i < n; i++)
        {
            const float tone = std::sin(w * float(i));
            left[i] = level * (kind == 1 ? normal(rng) : tone);
            right[i] = level * apart * (kind == 0 ? std::sin(w * float(i) + phase) : normal(rng));
        }
        if (c % 2)
            std::swap(left, right);
        const float riseDb = c % 4 == 0 ? 0.0f : c % 4 == 1 ? 0.5f : 1.5f;
        const float rise = std::pow(10.0f, riseDb / 20.0f);
        const float gain = 0.2f + 0.8f * unit(rng);
        const float bounded = boundStereoSideGain(left.data(), right.data(), n, rise, gain);
        ASSERT_GE(bounded, gain) << c;
        ASSERT_LE(bounded, 1.0f) << c;
        const float pl = peakOf(left), pr = peakOf(right);
        narrow(left, right, bounded, outLeft, outRight);
        EXPECT_LE(peakOf(outLeft), rise * pl * 1.00001f) << "case " << c << ": left " << riseDb;
        EXPECT_LE(peakOf(outRight), rise * pr * 1.00001f) << "case " << c << ": right " << riseDb;
        if (bounded > gain)
        {
            // No more than needed: a little less side gain lifts a channel over its limit.
            raised++;
            narrow(left, right, bounded - 0.002f, outLeft, outRight);
            EXPECT_TRUE(peakOf(outLeft) > rise * pl || peakOf(outRight) > rise * pr) << "case " << c;
        }
    }
    EXPECT_GT(raised, 100); // the generated pairs reach the bound, not just pass it by

    // Equal peaks are never lifted; a silent channel beside a sounding one takes none of it.
    for (int i = 0; i < n; i++)
    {
        left[i] = 1000.0f * std::sin(0.05f * float(i));
        right[i] = 1000.0f * normal(rng);
    }
    const float scale = peakOf(left) / peakOf(right);
    for (float& v : right)
        v *= scale;
    EXPECT_FLOAT_EQ(boundStereoSideGain(left.data(), right.data(), n, 1.0f, 0.25f), 0.25f);
    std::fill(right.begin(), right.end(), 0.0f);
    EXPECT_FLOAT_EQ(boundStereoSideGain(left.data(), right.data(), n, 1.2f, 0.25f), 1.0f);
    std::fill(left.begin(), left.end(), 0.0f);
    EXPECT_FLOAT_EQ(boundStereoSideGain(left.data(), right.data(), n, 1.2f, 0.25f), 0.25f);
}

// A busy pair of one tone with its channels apart, frame after frame: the narrowing the pair's
// perceptual entropy asks for is played only as far as the configured rise allows on either channel,
// and the attenuation carried into the next frame is the one played.
TEST(StereoPreProcessing, NarrowingLiftsNoChannelOverItsRise)
{
    struct Case
    {
        float apartDb, phase;
    };
    const Case cases[] = {{3.0f, 0.0f}, {12.0f, 0.0f}, {18.0f, 0.0f}, {18.0f, 1.0f}, {25.0f, 3.14159f}, {0.0f, 2.0f}};
    for (const Case& k : cases)
    {
        ElementConfig e = pair(24000);
        CoreToolConfig* config = nullptr;
        const int bits[1] = {1000};
        ASSERT_EQ(createCoreToolConfig(1, &config, 22050, 24000, 0, &e, bits, 1.0f), 0);
        ASSERT_NE(config, nullptr);
        StereoPreProcessingState* s = config->element[0];
        const float rise = std::pow(10.0f, config->maxChannelRise / 20.0f);
        EXPECT_GE(config->maxChannelRise, 0.0f);
        EXPECT_LT(config->maxChannelRise, 3.0f);
        const float quiet = std::pow(10.0f, -k.apartDb / 20.0f);
        PsyOutChannel l{}, r{};
        l.energySum = 1e6f;
        r.energySum = 1e6f * quiet * quiet;
        l.energySumMidSide = 0.5e6f;
        r.energySumMidSide = 0.2e6f;
        std::vector<float> left(1024), right(1024), inLeft, inRight;
        float smallest = 1.0f;
        for (int frame = 0; frame < 30; frame++)
        {
            for (int i = 0; i < 1024; i++)
            {
                const float t = float(frame * 1024 + i);
                left[i] = 8000.0f * std::sin(0.03f * t);
                right[i] = 8000.0f * quiet * std::sin(0.03f * t + k.phase);
            }
            inLeft = left;
            inRight = right;
            updateStereoPreProcessing(&l, &r, 1.0f, 1, s, 30000.0f);
            float gain = 0.0f;
            ASSERT_EQ(applyStereoPreProcessing(config, s, left.data(), right.data(), 1024, &gain), 0);
            smallest = std::min(smallest, gain);
            EXPECT_LE(peakOf(left), rise * peakOf(inLeft) * 1.00001f) << k.apartDb << " dB, frame " << frame;
            EXPECT_LE(peakOf(right), rise * peakOf(inRight) * 1.00001f) << k.apartDb << " dB, frame " << frame;
            EXPECT_NEAR(s->currentAttenuation, -20.0f * std::log10(gain), 1e-3f);
        }
        // Channels at one level in different phases are still narrowed.
        if (k.apartDb == 0.0f)
        {
            EXPECT_LT(smallest, 0.7f);
        }
        freeCoreToolConfig(config);
    }
}
