#include "Quantizer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

namespace
{

// The quantiser law in double precision, independent of the tables.
int exactQuant(float x, int s)
{
    const double v = std::pow(std::fabs(double(x)), 0.75) * std::pow(2.0, -3.0 * s / 16.0) + 0.4054;
    const int q = int(std::floor(v));
    return x < 0.0f ? -q : q;
}

// How close the exact value lies to a rounding boundary (0 .. 0.5).
double boundaryDistance(float x, int s)
{
    const double v = std::pow(std::fabs(double(x)), 0.75) * std::pow(2.0, -3.0 * s / 16.0) + 0.4054;
    const double f = v - std::floor(v);
    return std::min(f, 1.0 - f);
}

// Band offsets of a short-frame layout: eight groups of four bands of 4, 8, 12 and 8 lines.
std::vector<int> shortFrameOffsets()
{
    std::vector<int> offsets{0};
    const int widths[4] = {4, 8, 12, 8};
    for (int g = 0; g < 8; g++)
        for (int b = 0; b < 4; b++)
            offsets.push_back(offsets.back() + widths[b]);
    return offsets;
}

} // namespace

TEST(Quantizer, WorkedBandValues)
{
    initPowFourThirdsTable();
    struct Case
    {
        float x, x075;
        int q;
        float error;
    };
    const Case cases[] = {
        {0.5f, 0.5946f, 1, 0.25f}, // 0.5946 + 0.4054 reaches 1
        {0.5f, 0.5945f, 0, 0.25f}, // just below: 0 and the same error
        {0.0f, 0.0f, 0, 0.0f},
        {1.0f, 1.0f, 1, 0.0f},
    };
    for (const Case& c : cases)
    {
        int q = -1;
        const float d = quantizeBandAndDistortion(&c.x, &c.x075, &q, 1, 0);
        EXPECT_EQ(q, c.q) << c.x075;
        EXPECT_NEAR(d, c.error, 1e-6f) << c.x075;
    }
}

TEST(Quantizer, ExponentTablesCoverTheirRangeAndClampBeyond)
{
    const float x = 0.0f;
    const int one = 1;
    for (int s : {-128, -77, -1, 0, 1, 15, 16, 95, 143})
    {
        float energy = 0.0f, distortion = 0.0f;
        EXPECT_EQ(dequantizedEnergyAndDistortion(&x, &one, 1, s, &energy, &distortion), 1);
        const double expected = std::pow(2.0, s / 2.0); // (2^(s/4))^2
        EXPECT_NEAR(energy / expected, 1.0, 1e-5) << s;
        EXPECT_EQ(energy, distortion) << s;
        EXPECT_TRUE(std::isfinite(energy));
    }
    // Beyond the tables the nearest covered exponent is used, never an index out of range.
    float eLow, eHigh, eMin, eMax, d;
    dequantizedEnergyAndDistortion(&x, &one, 1, -500, &eLow, &d);
    dequantizedEnergyAndDistortion(&x, &one, 1, -128, &eMin, &d);
    dequantizedEnergyAndDistortion(&x, &one, 1, 9999, &eHigh, &d);
    dequantizedEnergyAndDistortion(&x, &one, 1, 143, &eMax, &d);
    EXPECT_EQ(eLow, eMin);
    EXPECT_EQ(eHigh, eMax);
    // A magnitude the codebooks cannot carry stays visible to the caller as 8192.
    const float big = 1e30f;
    const float big075 = std::pow(big, 0.75f);
    int q = 0;
    const float dist = quantizeBandAndDistortion(&big, &big075, &q, 1, -128);
    EXPECT_EQ(q, QUANT_MAX_VALUE + 1);
    EXPECT_FALSE(std::isnan(dist));
}

TEST(Quantizer, BandMeasuresAreTheirLinesOnesSummedInOrder)
{
    // A band's trial quantisation and its dequantised energy and error equal the single lines' values
    // summed line after line, to the bit: for widths across the lines taken together, lines that
    // overflow the codebooks and magnitudes past the table.
    initPowFourThirdsTable();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> mag(-4.0f, 6.0f);
    std::uniform_int_distribution<int> exponent(-40, 60);
    std::uniform_int_distribution<int> value(-9000, 9000);
    for (int width : {1, 3, 63, 64, 65, 128, 200, 333})
        for (int round = 0; round < 4; round++)
        {
            std::vector<float> x(width), x075(width);
            std::vector<int> signedQ(width);
            for (int i = 0; i < width; i++)
            {
                x[i] = (i % 3 == 0 ? -1.0f : 1.0f) * std::pow(10.0f, mag(rng));
                if (i % 17 == 5)
                    x[i] = 0.0f;
                x075[i] = std::pow(std::fabs(x[i]), 0.75f);
                // Mostly codebook values; in the last round some past the table's end.
                signedQ[i] = round == 3 ? value(rng) : value(rng) % 300;
            }
            const int s = exponent(rng);
            std::vector<int> q(width, -1);
            const float band = quantizeBandAndDistortion(x.data(), x075.data(), q.data(), width, s);
            float lineSum = 0.0f;
            bool overflow = false;
            for (int i = 0; i < width; i++)
            {
                int one = -1;
                lineSum += quantizeBandAndDistortion(&x[i], &x075[i], &one, 1, s);
                EXPECT_EQ(q[i], one) << width << " line " << i;
                overflow = overflow || one == QUANT_MAX_VALUE + 1;
            }
            EXPECT_EQ(band, lineSum) << width << " s " << s << (overflow ? " with overflow" : "");

            float energy = 0.0f, distortion = 0.0f;
            dequantizedEnergyAndDistortion(x.data(), signedQ.data(), width, s, &energy, &distortion);
            float energySum = 0.0f, distortionSum = 0.0f;
            for (int i = 0; i < width; i++)
            {
                float e = 0.0f, d = 0.0f;
                dequantizedEnergyAndDistortion(&x[i], &signedQ[i], 1, s, &e, &d);
                energySum += e;
                distortionSum += d;
            }
            EXPECT_EQ(energy, energySum) << width << " s " << s;
            EXPECT_EQ(distortion, distortionSum) << width << " s " << s;
        }
}

TEST(Quantizer, ChannelQuantisationFollowsTheLawAndLeavesOtherLinesAlone)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> mag(-6.0f, 4.0f);
    std::uniform_int_distribution<int> sgn(0, 1);
    // A short-frame layout, bands 0..2 of each group coded.
    const std::vector<int> offsets = shortFrameOffsets();
    const int sfbCnt = 32;
    std::vector<float> spectrum(offsets.back());
    for (float& v : spectrum)
        v = (sgn(rng) ? -1.0f : 1.0f) * std::pow(10.0f, mag(rng));
    spectrum[5] = 0.0f;
    std::vector<int> scf(sfbCnt);
    for (int b = 0; b < sfbCnt; b++)
        scf[b] = b % 7 * 5;
    for (int globalGain : {-40, 0, 17, 60})
    {
        std::vector<int> quant(spectrum.size(), 777);
        quantizeChannelSpectrum(sfbCnt, 3, 4, offsets.data(), spectrum.data(), globalGain, scf.data(),
                                quant.data());
        std::vector<float> back(spectrum.size(), 5.0f);
        dequantizeSpectrum(sfbCnt, 3, 4, offsets.data(), quant.data(), globalGain, scf.data(), back.data());
        for (int band = 0; band < sfbCnt; band++)
            for (int i = offsets[band]; i < offsets[band + 1]; i++)
            {
                if (band % 4 == 3)
                {
                    EXPECT_EQ(quant[i], 777);
                    EXPECT_EQ(back[i], 5.0f);
                    continue;
                }
                const int s = globalGain - scf[band];
                // The fast power truncates the mantissa to 9 bits (a relative error below 0.15 %): small
                // values follow the exact law except next to a rounding boundary, large ones stay within
                // that error; magnitudes the codebooks cannot carry show as 8192.
                const int exact = exactQuant(spectrum[i], s);
                const int limited = std::max(std::min(exact, QUANT_MAX_VALUE + 1), -(QUANT_MAX_VALUE + 1));
                if (boundaryDistance(spectrum[i], s) > 0.0016 * std::abs(exact) + 0.001)
                {
                    EXPECT_EQ(quant[i], limited) << globalGain << " " << i;
                }
                else
                {
                    EXPECT_LE(std::abs(quant[i] - limited), 1 + std::abs(limited) / 600)
                        << globalGain << " " << i;
                }
                const double expected = (quant[i] < 0 ? -1.0 : 1.0) *
                                        std::pow(std::abs(quant[i]), 4.0 / 3.0) * std::pow(2.0, s / 4.0);
                EXPECT_NEAR(back[i], expected, 1e-5 * std::fabs(expected) + 1e-30) << i;
            }
    }
}

namespace
{

// Dequantised energy of lines first .. end - 1 of q at exponent s, and the input's.
double codedEnergy(const std::vector<int>& q, int first, int end, int s)
{
    double e = 0.0;
    for (int i = first; i < end; i++)
        e += std::pow(std::abs(q[i]), 8.0 / 3.0) * std::pow(2.0, s / 2.0);
    return e;
}

double inputEnergy(const std::vector<float>& x, int first, int end)
{
    double e = 0.0;
    for (int i = first; i < end; i++)
        e += double(x[i]) * x[i];
    return e;
}

} // namespace

TEST(Quantizer, CoarseBandsAreNotLiftedOverTheirInputEnergy)
{
    initPowFourThirdsTable();
    // One band of eight lines at step 1, each line given as its position in steps (|x|^0.75); the
    // quantiser's offset rounds 0.6 of a step up to 1.
    struct Case
    {
        const char* what;
        float steps[8];
        int before[8];
        int after[8];
    };
    const Case cases[] = {
        // A tone's lobe at 0.6-0.7 of a step: +4.6 dB as rounded; the most lifted lines go, the band
        // ending 0.2 dB under its input.
        {"tone lobe",
         {0.62f, 0.66f, 0.70f, 0.30f, 0.1f, 0, 0, 0},
         {1, 1, 1, 0, 0, 0, 0, 0},
         {0, 0, 1, 0, 0, 0, 0, 0}},
        {"tone lobe, negative",
         {-0.62f, -0.66f, -0.70f, -0.30f, 0.1f, 0, 0, 0},
         {-1, -1, -1, 0, 0, 0, 0, 0},
         {0, 0, -1, 0, 0, 0, 0, 0}},
        // After the first line a second would leave the band 2.9 dB under its input, against 0.1 dB over.
        {"stops nearest",
         {0.62f, 0.90f, 0.95f, 0.30f, 0, 0, 0, 0},
         {1, 1, 1, 0, 0, 0, 0, 0},
         {0, 1, 1, 0, 0, 0, 0, 0}},
        // Values of 2 rounded up from 1.6 step down to 1.
        {"twos", {1.62f, 1.65f, 1.63f, 0.9f, 0, 0, 0, 0}, {2, 2, 2, 1, 0, 0, 0, 0}, {1, 2, 2, 1, 0, 0, 0, 0}},
        // The band's only 2 steps down (1.7 dB over its input before, 1.5 dB under after).
        {"two over ones",
         {1.61f, 0.95f, 0.95f, 0.95f, 0.95f, 0, 0, 0},
         {2, 1, 1, 1, 1, 0, 0, 0},
         {1, 1, 1, 1, 1, 0, 0, 0}},
        // A lone line is kept: dropping it would empty the band.
        {"lone line", {0.6f, 0.2f, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}},
        // Nearly whole steps: the band barely over its input, any step down would take it further under.
        {"whole steps",
         {0.98f, 0.95f, 0.3f, 0.4f, 0, 0, 0, 0},
         {1, 1, 0, 0, 0, 0, 0, 0},
         {1, 1, 0, 0, 0, 0, 0, 0}},
        // A band with a 3 is fine enough for the rounding: left as it is.
        {"finer band",
         {2.7f, 0.62f, 0.62f, 0.62f, 0, 0, 0, 0},
         {3, 1, 1, 1, 0, 0, 0, 0},
         {3, 1, 1, 1, 0, 0, 0, 0}},
    };
    const int offsets[2] = {0, 8};
    const int scf[1] = {0};
    for (const Case& c : cases)
    {
        std::vector<float> x(8);
        for (int i = 0; i < 8; i++)
            x[i] =
                (c.steps[i] < 0 ? -1.0f : 1.0f) * float(std::pow(std::fabs(double(c.steps[i])), 4.0 / 3.0));
        std::vector<int> q(8, 0);
        quantizeChannelSpectrum(1, 1, 1, offsets, x.data(), 0, scf, q.data());
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(q[i], c.before[i]) << c.what << " line " << i;
        int largest[1];
        computeMaxValueInSfb(1, 1, 1, offsets, q.data(), largest);
        limitCoarseBandEnergy(1, 1, 1, offsets, x.data(), 0, scf, q.data(), largest);
        int expectedLargest = 0;
        for (int i = 0; i < 8; i++)
        {
            EXPECT_EQ(q[i], c.after[i]) << c.what << " line " << i;
            expectedLargest = std::max(expectedLargest, std::abs(c.after[i]));
        }
        EXPECT_EQ(largest[0], expectedLargest) << c.what;
    }
}

TEST(Quantizer, CoarseBandLimitBringsLiftedBandsTowardTheirInputAndTouchesOnlyLinesRoundedUp)
{
    initPowFourThirdsTable();
    // A short-frame layout (bands 0..2 of each group coded) filled with tonal lobes and noise at a few
    // steps, at several exponents.
    const std::vector<int> offsets = shortFrameOffsets();
    const int sfbCnt = 32;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    int changedBands = 0;
    for (int trial = 0; trial < 40; trial++)
    {
        const int globalGain = int(unit(rng) * 60.0f) - 20;
        std::vector<int> scf(sfbCnt);
        for (int b = 0; b < sfbCnt; b++)
            scf[b] = int(unit(rng) * 12.0f);
        std::vector<float> x(offsets.back());
        for (int band = 0; band < sfbCnt; band++)
        {
            const int s = globalGain - scf[band];
            // A lobe over a few lines (its peak at 0.5 to 3 steps) over a floor of noise.
            const float top = 0.5f + 2.5f * unit(rng);
            const float spread = 0.5f + 0.45f * unit(rng);
            const int peak = offsets[band] + int(unit(rng) * float(offsets[band + 1] - offsets[band]));
            for (int i = offsets[band]; i < offsets[band + 1]; i++)
            {
                const float falloff = std::pow(spread, float(std::abs(i - peak)));
                const float steps = top * std::max(falloff, 0.3f * unit(rng));
                x[i] = (unit(rng) < 0.5f ? -1.0f : 1.0f) *
                       float(std::pow(double(steps), 4.0 / 3.0) * std::pow(2.0, s / 4.0));
            }
        }
        std::vector<int> before(x.size(), 555);
        quantizeChannelSpectrum(sfbCnt, 3, 4, offsets.data(), x.data(), globalGain, scf.data(),
                                before.data());
        std::vector<int> after = before;
        std::vector<int> largestInBand(sfbCnt);
        computeMaxValueInSfb(sfbCnt, 3, 4, offsets.data(), after.data(), largestInBand.data());
        limitCoarseBandEnergy(sfbCnt, 3, 4, offsets.data(), x.data(), globalGain, scf.data(), after.data(),
                              largestInBand.data());
        for (int band = 0; band < sfbCnt; band++)
        {
            const int first = offsets[band], end = offsets[band + 1];
            const int s = globalGain - scf[band];
            int largest = 0;
            int largestAfter = 0;
            for (int i = first; i < end; i++)
            {
                largest = std::max(largest, std::abs(before[i]));
                largestAfter = std::max(largestAfter, std::abs(after[i]));
            }
            const bool coarse = band % 4 != 3 && largest >= 1 && largest <= 2;
            // The band's largest value kept up to date for the bit count.
            if (band % 4 != 3)
            {
                EXPECT_EQ(largestInBand[band], largestAfter) << "band " << band;
            }
            const double input = inputEnergy(x, first, end);
            const double was = codedEnergy(before, first, end, s);
            const double now = codedEnergy(after, first, end, s);
            bool changed = false;
            // The energy each line's coded value adds over its input, for lines rounded up.
            double keptSurplus = 0.0;
            double droppedSurplus = 1e30;
            for (int i = first; i < end; i++)
            {
                if (after[i] == before[i])
                {
                    const double v = std::pow(std::abs(before[i]), 4.0 / 3.0) * std::pow(2.0, s / 4.0);
                    if (before[i] != 0 && std::fabs(x[i]) < v)
                        keptSurplus = std::max(keptSurplus, v * v - double(x[i]) * x[i]);
                    continue;
                }
                changed = true;
                ASSERT_TRUE(coarse) << "band " << band;
                // One step toward zero, the sign kept, on a line the rounding took over its input.
                EXPECT_EQ(std::abs(after[i]), std::abs(before[i]) - 1) << i;
                EXPECT_TRUE(after[i] == 0 || (after[i] < 0) == (before[i] < 0)) << i;
                const double v = std::pow(std::abs(before[i]), 4.0 / 3.0) * std::pow(2.0, s / 4.0);
                EXPECT_LT(std::fabs(x[i]), v) << i;
                droppedSurplus = std::min(droppedSurplus, v * v - double(x[i]) * x[i]);
            }
            if (!changed)
                continue;
            changedBands++;
            EXPECT_GE(largestAfter, 1) << "band " << band << " emptied";
            EXPECT_LT(now, was) << "band " << band;
            // Never further under the input than it stood over it.
            EXPECT_GE(now * was, input * input * (1.0 - 1e-5)) << "band " << band;
            EXPECT_GT(was, input) << "band " << band << " changed though not lifted";
            // The most lifted lines go first.
            EXPECT_LE(keptSurplus, droppedSurplus * (1.0 + 1e-5)) << "band " << band;
        }
    }
    // The signals reach the case at all.
    EXPECT_GT(changedBands, 20);
}

TEST(Quantizer, PowerHelpers)
{
    const float in[] = {0.0f, 16.0f, -16.0f, 1.0f, 1e-20f};
    float out[5];
    powThreeQuarters(out, in, 5);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_NEAR(out[1], 8.0f, 1e-5f);
    EXPECT_NEAR(out[2], 8.0f, 1e-5f);
    EXPECT_EQ(out[3], 1.0f);
    EXPECT_NEAR(out[4], 1e-15f, 1e-19f);
    EXPECT_EQ(powFourThirds(0), 0.0f);
    EXPECT_NEAR(powFourThirds(8), 16.0f, 1e-4f);
    EXPECT_NEAR(powFourThirds(8191), std::pow(8191.0, 4.0 / 3.0), 2.0);
    EXPECT_EQ(powFourThirds(-3), 0.0f);
    EXPECT_EQ(powFourThirds(100000), powFourThirds(8191));
}

// The table is built without pow past its first entries; every value must still be pow's, or the
// streams change.
TEST(Quantizer, FourThirdsTableHoldsPowsValues)
{
    int differing = 0;
    for (int i = 0; i <= 8191; i++)
        if (powFourThirds(i) != float(std::pow(double(i), double(4.0f / 3.0f))))
            differing++;
    EXPECT_EQ(differing, 0);
}

TEST(Quantizer, FormFactorsOfBandsAboveAndAtTheirThreshold)
{
    PsyOutChannel c{};
    c.sfbCnt = c.sfbActive = c.sfbPerGroup = 3;
    c.maxSfbPerGroup = 2;
    c.sfbOffset[0] = 0;
    c.sfbOffset[1] = 4;
    c.sfbOffset[2] = 8;
    c.sfbOffset[3] = 16;
    for (int i = 0; i < 4; i++)
        c.spectrum[i] = i % 2 ? -4.0f : 4.0f;
    for (int i = 4; i < 8; i++)
        c.spectrum[i] = 1.0f;
    c.sfbEnergy[0] = 64.0f;
    c.sfbThreshold[0] = 1.0f;
    c.sfbEnergy[1] = 4.0f;
    c.sfbThreshold[1] = 4.0f; // at its threshold
    float ff[1][PSY_OUT_MAX_SFB];
    float nl[1][PSY_OUT_MAX_SFB];
    std::fill(&nl[0][0], &nl[0][0] + PSY_OUT_MAX_SFB, 9.0f);
    const PsyOutChannel* channels[] = {&c};
    computeBandFormFactors(ff, nl, channels, 1);
    EXPECT_NEAR(ff[0][0], 8.0f, 1e-5f); // 4 x sqrt(4)
    EXPECT_NEAR(nl[0][0], 8.0f / std::pow(16.0f, 0.25f), 1e-5f);
    EXPECT_EQ(ff[0][1], FLT_MIN);
    EXPECT_EQ(nl[0][1], 0.0f);
    EXPECT_EQ(nl[0][2], 0.0f); // beyond maxSfbPerGroup, cleared with the active bands
}
