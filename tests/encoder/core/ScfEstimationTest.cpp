#include "ScfEstimation.h"
#include "CoreQuantizer.h"
#include "HuffmanCoder.h"
#include "Quantizer.h"
#include "ScfSmoothing.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>

namespace
{

// A long channel of `bands` bands of four lines, every band coded up to maxSfb.
PsyOutChannel channelOf(int bands)
{
    PsyOutChannel c{};
    c.sfbCnt = c.sfbActive = c.sfbPerGroup = c.maxSfbPerGroup = bands;
    for (int b = 0; b <= bands; b++)
        c.sfbOffset[b] = 4 * b;
    return c;
}

void setBand(PsyOutChannel& c, int b, float value, float threshold)
{
    for (int i = c.sfbOffset[b]; i < c.sfbOffset[b + 1]; i++)
        c.spectrum[i] = i % 2 ? -value : value;
    c.sfbEnergy[b] = 4.0f * value * value;
    c.sfbThreshold[b] = threshold;
}

struct Estimate
{
    int scf[PSY_OUT_MAX_SFB];
    int globalGain = -999;
    int quant[1024];
};

Estimate estimate(PsyOutChannel& c, int level, int sentinel = 0)
{
    float ff[1][PSY_OUT_MAX_SFB];
    float nl[1][PSY_OUT_MAX_SFB];
    const PsyOutChannel* cc[] = {&c};
    computeBandFormFactors(ff, nl, cc, 1);
    Estimate e;
    std::fill(e.quant, e.quant + 1024, sentinel);
    estimateChannelScalefactors(&c, e.scf, &e.globalGain, ff[0], nl[0], level, e.quant);
    return e;
}

} // namespace

TEST(ScfEstimation, SilentChannelGivesZeroGainAndZeroSpectrum)
{
    for (int level = 0; level <= 2; level++)
    {
        PsyOutChannel c = channelOf(6);
        for (int b = 0; b < 6; b++)
            setBand(c, b, 0.01f, 1.0f); // every band below its threshold
        const Estimate e = estimate(c, level);
        EXPECT_EQ(e.globalGain, 0);
        for (int b = 0; b < 6; b++)
            EXPECT_EQ(e.scf[b], 0);
        for (int i = 0; i < 24; i++)
            EXPECT_EQ(c.spectrum[i], 0.0f);
    }
}

TEST(ScfEstimation, SingleCodedBandAndTheFloor)
{
    // One band of 1.0 lines over a threshold of 0.01: first estimate floor(8.8585 (log10 0.0675 - log10 4)).
    PsyOutChannel c = channelOf(3);
    setBand(c, 1, 1.0f, 0.01f);
    Estimate e = estimate(c, 0);
    EXPECT_EQ(e.globalGain, -16);
    EXPECT_EQ(e.scf[0], 0);
    EXPECT_EQ(e.scf[1], 0);
    EXPECT_EQ(c.spectrum[0], 0.0f); // uncoded band cleared
    EXPECT_EQ(c.spectrum[4], 1.0f);

    // A tiny threshold would ask for more than 8191: the floor from the largest line wins.
    PsyOutChannel f = channelOf(1);
    setBand(f, 0, 0.0f, 1e-3f);
    f.spectrum[2] = 1e7f;
    f.sfbEnergy[0] = 1e14f;
    e = estimate(f, 0);
    EXPECT_EQ(e.globalGain, 24);
    int q = 0;
    const float x075 = std::pow(1e7f, 0.75f);
    quantizeBandAndDistortion(&f.spectrum[2], &x075, &q, 1, e.globalGain);
    EXPECT_LE(q, QUANT_MAX_VALUE);
    quantizeBandAndDistortion(&f.spectrum[2], &x075, &q, 1, e.globalGain - 1);
    EXPECT_GT(q, QUANT_MAX_VALUE);
}

TEST(ScfEstimation, ExponentsWiderThanTheCodebookAreCompressedAndRequantised)
{
    // First estimates 10 and 80 (see the thresholds): 80 becomes 70, globalGain 70, scalefactors 60 and 0.
    PsyOutChannel c = channelOf(2);
    setBand(c, 0, 1000.0f, 287.0f);
    setBand(c, 1, 1e6f, 7.24e11f);
    const PsyOutChannel original = c;
    Estimate e = estimate(c, 0, 99);
    EXPECT_EQ(e.globalGain, 70);
    EXPECT_EQ(e.scf[0], 60);
    EXPECT_EQ(e.scf[1], 0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(e.quant[i], 99); // level 0 leaves the quantised spectrum alone

    // With the band search the compressed band is quantised at its new exponent, so it decodes at its
    // own level instead of the one it was first quantised for.
    c = original;
    e = estimate(c, 1);
    ASSERT_EQ(e.scf[0], 60); // the search may move the lower exponent; the span stays compressed
    ASSERT_EQ(e.scf[1], 0);
    for (int b = 0; b < 2; b++)
    {
        const int s = e.globalGain - e.scf[b];
        for (int i = c.sfbOffset[b]; i < c.sfbOffset[b + 1]; i++)
        {
            float x075;
            powThreeQuarters(&x075, &c.spectrum[i], 1);
            int q;
            quantizeBandAndDistortion(&c.spectrum[i], &x075, &q, 1, s);
            EXPECT_EQ(e.quant[i], c.spectrum[i] < 0 ? -q : q) << b << " " << i;
        }
    }
    float back[8] = {};
    dequantizeSpectrum(2, 2, 2, c.sfbOffset, e.quant, e.globalGain, e.scf, back);
    EXPECT_NEAR(std::fabs(back[4]) / 1e6f, 1.0f, 0.25f);
}

TEST(ScfEstimation, RefinedEstimatesStayConsistentOverRandomChannels)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> logMag(-4.0f, 3.5f);
    std::uniform_real_distribution<float> snr(-1.0f, 3.0f);
    for (int trial = 0; trial < 60; trial++)
    {
        PsyOutChannel c = channelOf(40);
        for (int b = 0; b < 40; b++)
        {
            float e = 0.0f;
            const float scale = std::pow(10.0f, logMag(rng));
            for (int i = c.sfbOffset[b]; i < c.sfbOffset[b + 1]; i++)
            {
                c.spectrum[i] = scale * (float(rng() % 2001) / 1000.0f - 1.0f);
                e += c.spectrum[i] * c.spectrum[i];
            }
            c.sfbEnergy[b] = e;
            c.sfbThreshold[b] = e / std::pow(10.0f, snr(rng));
        }
        for (int level = 0; level <= 2; level++)
        {
            PsyOutChannel work = c;
            const Estimate e = estimate(work, level);
            EXPECT_GE(e.globalGain, QUANT_MIN_STREAM_EXPONENT);
            EXPECT_LE(e.globalGain, QUANT_MAX_STREAM_EXPONENT);
            for (int b = 0; b < 40; b++)
            {
                ASSERT_GE(e.scf[b], 0);
                ASSERT_LE(e.scf[b], 60);
                ASSERT_GE(e.globalGain - e.scf[b], QUANT_MIN_STREAM_EXPONENT);
                if (level == 0)
                    continue;
                for (int i = work.sfbOffset[b]; i < work.sfbOffset[b + 1]; i++)
                    ASSERT_LE(std::abs(e.quant[i]), QUANT_MAX_VALUE);
            }
        }
    }
}

TEST(ScfEstimation, SmoothingLeavesALoneBandAsTheSearchLeftIt)
{
    PsyOutChannel a = channelOf(5);
    setBand(a, 2, 3.0f, 0.5f);
    PsyOutChannel b = a;
    const Estimate searched = estimate(a, 1);
    const Estimate smoothed = estimate(b, 2);
    EXPECT_EQ(searched.globalGain, smoothed.globalGain);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(searched.quant[i], smoothed.quant[i]);
}

TEST(ScfEstimation, SmoothingCostsOfWideDifferencesAreClamped)
{
    // Exponents are still unbounded while the passes run: a difference beyond the codebook costs what
    // its largest code costs instead of reading past the table (or the invalid count, which would let
    // any later move look like a gain).
    EXPECT_EQ(scfDeltaBits(61), scalefactorDeltaBits(60));
    EXPECT_EQ(scfDeltaBits(-500), scalefactorDeltaBits(-60));
    EXPECT_EQ(scfDeltaBits(2147483647), scalefactorDeltaBits(60));
    EXPECT_EQ(scfDeltaBits(-3), scalefactorDeltaBits(-3));
    EXPECT_LT(scfDeltaBits(80), int(HUFF_INVALID_BITS));
}
