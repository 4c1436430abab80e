#include "StereoPreProcessing.h"

#include <gtest/gtest.h>

#include <cmath>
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
    // Equal left and right energies, a busy frame: the pair is narrowed.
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
            right[i] = 0.5f * std::sin(0.01f * float(i)) + 0.1f;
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
        const float r0 = 0.5f * std::sin(0.01f * float(i)) + 0.1f;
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
