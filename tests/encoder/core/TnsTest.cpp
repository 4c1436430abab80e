#include "Tns.h"
#include "Mdct.h"
#include "MdctTables.h"
#include "SwbTables.h"
#include "TnsTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{

TnsBandTable longTable(int rate)
{
    const SwbTable* t = swbTableForRate(rate);
    return TnsBandTable{t->longBandCount, t->longBandCount, t->longOffsets};
}

// All-pole lattice: undoes the encoder's analysis filter.
void inverseLattice(float* lines, int count, const float* k, int order)
{
    float s[TNS_MAX_ORDER] = {};
    for (int n = 0; n < count; n++)
    {
        float fs[TNS_MAX_ORDER];
        float f = lines[n];
        for (int i = order - 1; i >= 0; i--)
        {
            f -= k[i] * s[i];
            fs[i] = f;
        }
        for (int i = order - 1; i >= 1; i--)
            s[i] = s[i - 1] + k[i - 1] * fs[i - 1];
        s[0] = f;
        lines[n] = f;
    }
}

// A spectrum with a strong temporal peak: a decaying sinusoid over frequency.
std::vector<float> peakySpectrum()
{
    std::vector<float> s(1024);
    for (int k = 0; k < 1024; k++)
        s[k] = 100.0f * std::cos(0.37f * k) * std::exp(-k / 900.0f);
    return s;
}

std::vector<float> bandEnergies(const std::vector<float>& s, const TnsBandTable& t)
{
    std::vector<float> e(t.bandCount);
    for (int b = 0; b < t.bandCount; b++)
        for (int j = t.bandOffsets[b]; j < t.bandOffsets[b + 1]; j++)
            e[b] += s[j] * s[j];
    return e;
}

} // namespace

TEST(Tns, ConfigurationOfALongWindowAt22050)
{
    const TnsBandTable table = longTable(22050);
    TnsConfig c;
    ASSERT_EQ(initTnsConfig(64000, 22050, 2, LONG_WINDOW, &c, &table, 0, 1), 0);
    EXPECT_EQ(c.tnsActive, 1);
    EXPECT_EQ(c.maxBands, 46);
    EXPECT_EQ(c.maxOrder, 12);
    EXPECT_EQ(c.coefRes, 4);
    EXPECT_FLOAT_EQ(c.threshOn, 1.41f);
    EXPECT_EQ(c.thresholdModify, 3);
    EXPECT_EQ(c.tnsStopBand, 46);
    EXPECT_EQ(c.tnsStopLine, 960);
    EXPECT_EQ(c.tnsStartBand, 20); // 1275 Hz is line 118, nearer 116 than 124
    EXPECT_EQ(c.tnsStartLine, 116);
    EXPECT_EQ(c.lpcStopBand, 47); // 16000 Hz lies above the top
    EXPECT_FLOAT_EQ(c.orderPenalty, 0.008f);
    EXPECT_NEAR(c.acfWindow[0], std::exp(-0.5 * std::pow(22050 * M_PI * 0.0005 / 1024 * 0.5, 2)), 1e-6);

    ASSERT_EQ(initTnsConfig(64000, 22050, 2, LONG_WINDOW, &c, &table, 30, 0), 0);
    EXPECT_EQ(c.tnsActive, 0);
    EXPECT_EQ(c.tnsStopBand, 30);
    EXPECT_EQ(c.lpcStopBand, 30);
}

TEST(Tns, BitRateWithoutParameterRowFails)
{
    const TnsBandTable table = longTable(22050);
    TnsConfig c;
    EXPECT_NE(initTnsConfig(3000, 22050, 1, LONG_WINDOW, &c, &table, 0, 1), 0);
    EXPECT_NE(initTnsConfig(700000, 22050, 2, LONG_WINDOW, &c, &table, 0, 1), 0);
    EXPECT_NE(initTnsConfig(64000, 22050, 2, START_WINDOW, &c, &table, 0, 1), 0);
    EXPECT_NE(initTnsConfig(64000, 22050, 0, LONG_WINDOW, &c, &table, 0, 1), 0);
    EXPECT_EQ(c.tnsActive, 0);
}

TEST(Tns, RateOutsideBandLimitTableGivesNoNegativeBands)
{
    const TnsBandTable table = longTable(22050);
    TnsConfig c;
    ASSERT_EQ(initTnsConfig(64000, 7350, 2, LONG_WINDOW, &c, &table, 0, 1), 0);
    EXPECT_EQ(c.tnsActive, 0);
    for (int v : {c.maxBands, c.tnsStartBand, c.tnsStopBand, c.lpcStartBand, c.lpcStopBand, c.band380Hz,
                  c.band2600Hz, c.bandAtStop, c.tnsStopLine, c.lpcStopLine})
        EXPECT_GE(v, 0);
}

TEST(Tns, QuantiserLevelsAndOrderReduction)
{
    // A value equal to a decision level takes the lower index.
    float parcor[TNS_MAX_ORDER] = {tnsThresholds4[8], std::nextafter(tnsThresholds4[8], 1.0f), -0.99f};
    int indices[TNS_MAX_ORDER] = {};
    int order = 3;
    tnsQuantiseCoefficients(parcor, indices, &order, 4, 0.0f);
    EXPECT_EQ(indices[0], 0);
    EXPECT_EQ(indices[1], 1);
    EXPECT_EQ(indices[2], -8);
    EXPECT_EQ(parcor[1], tnsDequant4[9]);
    EXPECT_EQ(order, 3);

    float small[TNS_MAX_ORDER] = {0.5f, 0.3f, 0.05f, -0.05f};
    order = 4;
    tnsQuantiseCoefficients(small, indices, &order, 3, 0.0f);
    EXPECT_EQ(order, 2); // trailing coefficients within +-0.1 are dropped
}

TEST(Tns, OrderPenaltyCanRemoveTheFilter)
{
    // First index 0 and no later cost below cost(1): no filter at all.
    float parcor[TNS_MAX_ORDER] = {0, 0, 0, 0, 0, 0, 0.2f};
    int indices[TNS_MAX_ORDER] = {};
    int order = 12;
    tnsQuantiseCoefficients(parcor, indices, &order, 4, 0.008f);
    EXPECT_EQ(order, 0);

    float strong[TNS_MAX_ORDER] = {0.9f, 0.5f, 0.0f, 0.3f};
    order = 4;
    tnsQuantiseCoefficients(strong, indices, &order, 4, 0.008f);
    EXPECT_EQ(order, 4);
}

TEST(Tns, FlatSpectrumStaysInactivePeakySpectrumIsFilteredAndInvertible)
{
    const TnsBandTable table = longTable(22050);
    TnsConfig c;
    ASSERT_EQ(initTnsConfig(64000, 22050, 2, LONG_WINDOW, &c, &table, 0, 1), 0);
    std::vector<float> scratch(1024);

    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    std::vector<float> flat(1024);
    for (float& v : flat)
        v = normal(rng);
    TnsData data{};
    const auto flatEnergy = bandEnergies(flat, table);
    tnsDetect(&data, c, flat.data(), scratch.data(), table.bandOffsets, flatEnergy.data(), 0, LONG_WINDOW);
    EXPECT_EQ(data.window[0].active, 0);
    EXPECT_LT(data.window[0].predictionGain, 1.2f);

    // A click: its envelope over time is what the quantised filter follows.
    auto original = peakySpectrum();
    for (int k = 0; k < 1024; k++)
        original[k] *= std::exp(-k / 100.0f + k / 900.0f);
    auto spectrum = original;
    const auto energy = bandEnergies(spectrum, table);
    data.mismatch = 1;
    tnsDetect(&data, c, spectrum.data(), scratch.data(), table.bandOffsets, energy.data(), 0, LONG_WINDOW);
    EXPECT_EQ(data.mismatch, 0);
    ASSERT_EQ(data.window[0].active, 1);
    EXPECT_GT(data.window[0].predictionGain, 2.0f);

    TnsInfo info{};
    const int lowpass = 900;
    tnsEncode(&info, &data, c, spectrum.data(), scratch.data(), table.bandCount, table.bandOffsets,
              energy.data(), 0, LONG_WINDOW, lowpass, 1);
    ASSERT_EQ(info.numOfFilters[0], 1);
    EXPECT_EQ(info.coefRes[0], 4);
    EXPECT_EQ(info.direction[0], 0);
    ASSERT_GT(info.order[0], 0);
    const int startBand = table.bandCount - info.length[0];
    EXPECT_GE(startBand, c.tnsStartBand);

    // The weights lower the thresholds below the filter and raise them above 2600 Hz.
    for (int b = c.band380Hz; b < startBand; b++)
        EXPECT_EQ(data.thresholdWeights[b], 0.25f);
    for (int b = std::max(c.band2600Hz, startBand); b < c.bandAtStop; b++)
        EXPECT_EQ(data.thresholdWeights[b], 1.67f);

    // The decoder's all-pole filter with the sent coefficients restores the spectrum.
    const int from = table.bandOffsets[startBand];
    const int to = std::min(c.tnsStopLine, lowpass);
    for (int j = 0; j < from; j++)
        ASSERT_EQ(spectrum[j], original[j]);
    for (int j = to; j < 1024; j++)
        ASSERT_EQ(spectrum[j], original[j]);
    std::vector<float> k(TNS_MAX_ORDER);
    for (int i = 0; i < info.order[0]; i++)
        k[i] = tnsDequant4[info.coef[0][i] + 8];
    inverseLattice(spectrum.data() + from, to - from, k.data(), info.order[0]);
    for (int j = from; j < to; j++)
        ASSERT_NEAR(spectrum[j], original[j], 1e-3f) << "line " << j;
}

TEST(Tns, StructureFarUnderTheLoudestBandDoesNotSteerTheFilter)
{
    // The filtered range holds a temporal peak; below the range a loud line (a chirp's or a tone's,
    // whose skirt is all the range holds when it lies 80 dB down). Whitened up to the loud band's
    // level, that skirt would gather the frame's noise into one burst: only structure within 57 dB
    // of the loudest band turns the filter on.
    const TnsBandTable table = longTable(22050);
    TnsConfig c;
    ASSERT_EQ(initTnsConfig(64000, 22050, 2, LONG_WINDOW, &c, &table, 0, 1), 0);
    std::vector<float> scratch(1024);
    const int loudLine = table.bandOffsets[c.lpcStartBand] / 2;
    struct Case
    {
        float peakDb; // level of the peaky range against the loud line
        bool loudLine;
        int active;
    };
    for (const Case& k : {Case{-80.0f, true, 0}, Case{-80.0f, false, 1}, Case{-30.0f, true, 1}})
    {
        auto spectrum = peakySpectrum();
        const float scale = std::pow(10.0f, k.peakDb / 20.0f);
        for (int j = 0; j < 1024; j++)
            spectrum[j] = j >= table.bandOffsets[c.lpcStartBand] ? spectrum[j] * scale : 0.0f;
        if (k.loudLine)
            spectrum[loudLine] =
                100.0f *
                std::sqrt(float(table.bandOffsets[c.lpcStopBand] - table.bandOffsets[c.lpcStartBand]));
        const auto energy = bandEnergies(spectrum, table);
        TnsData data{};
        tnsDetect(&data, c, spectrum.data(), scratch.data(), table.bandOffsets, energy.data(), 0,
                  LONG_WINDOW);
        EXPECT_EQ(data.window[0].active, k.active)
            << k.peakDb << " dB, loud line " << k.loudLine << ", gain " << data.window[0].predictionGain;
    }
}

TEST(Tns, InactiveConfigurationLeavesTheSpectrumAlone)
{
    const TnsBandTable table = longTable(22050);
    TnsConfig c;
    initTnsConfig(64000, 22050, 2, LONG_WINDOW, &c, &table, 0, 0);
    auto spectrum = peakySpectrum();
    const auto original = spectrum;
    const auto energy = bandEnergies(spectrum, table);
    std::vector<float> scratch(1024);
    TnsData data{};
    data.thresholdWeights[3] = 9.0f;
    TnsInfo info{};
    info.numOfFilters[0] = 1;
    tnsDetect(&data, c, spectrum.data(), scratch.data(), table.bandOffsets, energy.data(), 0, LONG_WINDOW);
    tnsEncode(&info, &data, c, spectrum.data(), scratch.data(), table.bandCount, table.bandOffsets,
              energy.data(), 0, LONG_WINDOW, 1024, 1);
    EXPECT_EQ(data.window[0].active, 0);
    EXPECT_EQ(data.thresholdWeights[3], 1.0f);
    EXPECT_EQ(info.numOfFilters[0], 0);
    EXPECT_EQ(spectrum, original);

    float thresholds[4] = {1, 2, 3, 4};
    applyTnsThresholdWeights(data.thresholdWeights, data.window[0], thresholds, 4);
    EXPECT_EQ(thresholds[3], 4.0f);
}

TEST(Tns, CoefficientCompression)
{
    struct Case
    {
        float parcor;
        int compress;
    };
    // 0.45 quantises to index 2, 0.74 to index 4 (outside -4..3 at 4 bits).
    for (Case k : {Case{0.45f, 1}, Case{0.74f, 0}})
    {
        TnsConfig c{};
        c.tnsActive = 1;
        c.maxOrder = 1;
        c.coefRes = 4;
        c.tnsStartBand = 0;
        c.tnsStartLine = 0;
        c.tnsStopBand = 1;
        c.tnsStopLine = 4;
        TnsData data{};
        data.window[0].active = 1;
        data.window[0].parcor[0] = k.parcor;
        TnsInfo info{};
        float spectrum[4] = {1, -1, 1, -1}; // lines the filter shrinks, so that it is kept
        const int offsets[] = {0, 4};
        const float energy[] = {4};
        float scratch[4];
        tnsEncode(&info, &data, c, spectrum, scratch, 1, offsets, energy, 0, LONG_WINDOW, 4, 1);
        EXPECT_EQ(info.coefCompress[0], k.compress) << k.parcor;
    }
}

TEST(Tns, FilterIsKeptOnlyWhereTheCodedLinesFollowIt)
{
    // The decoder's synthesis filter raises white quantisation noise by 1 / prod(1 - k^2). A filter
    // found on the whitened spectrum (the quiet bands' clicks at a gated tone's edges) that leaves the
    // coded lines as loud as they were would gather their noise into bursts: it is dropped, the lines
    // and thresholds stay as they were and no side information is sent. Lines that follow the filter
    // shrink by more than its noise gain and keep it.
    const TnsBandTable table = longTable(22050);
    TnsConfig c;
    ASSERT_EQ(initTnsConfig(64000, 22050, 2, LONG_WINDOW, &c, &table, 0, 1), 0);
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    struct Case
    {
        const char* lines;
        float k0, k1;
        int kept;
    };
    for (const Case& k :
         {Case{"white", 0.9f, 0.0f, 0}, Case{"white", -0.5f, 0.3f, 0}, Case{"alternating", 0.9f, 0.0f, 1},
          Case{"slowly turning", -0.9f, 0.0f, 1}, Case{"slowly turning", 0.9f, 0.0f, 0}})
    {
        std::vector<float> spectrum(1024);
        for (int j = 0; j < 1024; j++)
        {
            const std::string kind = k.lines;
            spectrum[j] = kind == "white"         ? 10.0f * normal(rng)
                          : kind == "alternating" ? (j % 2 ? -10.0f : 10.0f)
                                                  : 10.0f * std::cos(0.05f * j);
        }
        const auto original = spectrum;
        const auto energy = bandEnergies(spectrum, table);
        std::vector<float> scratch(1024);
        TnsData data{};
        data.window[0] = {1, {k.k0, k.k1}, 4.0f};
        for (float& w : data.thresholdWeights)
            w = 1.0f;
        TnsInfo info{};
        tnsEncode(&info, &data, c, spectrum.data(), scratch.data(), table.bandCount, table.bandOffsets,
                  energy.data(), 0, LONG_WINDOW, 1024, 1);
        EXPECT_EQ(info.numOfFilters[0], k.kept) << k.lines << " " << k.k0;
        EXPECT_EQ(data.window[0].active, k.kept) << k.lines << " " << k.k0;
        if (!k.kept)
        {
            EXPECT_EQ(spectrum, original) << k.lines << " " << k.k0;
            for (int b = 0; b < table.bandCount; b++)
                ASSERT_EQ(data.thresholdWeights[b], 1.0f) << k.lines << " band " << b;
        }
        else
            EXPECT_NE(spectrum, original) << k.lines << " " << k.k0;
    }
}

TEST(Tns, FilterIsKeptOnlyWhereItGathersTheNoiseNoMoreSharplyThanTheSignal)
{
    // The decoder's synthesis filter places the noise of the filtered lines along the window's folded
    // time axis; each half folds about its centre, so two times of a half share each place. A long
    // window holding a click (a burst decaying over 1 ms) keeps the filter its own lines give, in
    // either half and at a half's fold point.
    const TnsBandTable table = longTable(22050);
    TnsConfig c;
    ASSERT_EQ(initTnsConfig(64000, 22050, 2, LONG_WINDOW, &c, &table, 0, 1), 0);
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    const int sequence = LONG_WINDOW;
    for (const int at : {300, 512, 723, 1300})
    {
        std::vector<float> x(2048);
        for (int m = 0; m < 2048; m++)
            x[m] = 0.5f * normal(rng) + (m >= at ? 3000.0f * std::exp((at - m) / 40.0f) * normal(rng) : 0.0f);
        std::vector<float> spectrum(1024), scratch(1024);
        mdctForward(x.data(), spectrum.data(), sequence);
        const auto energy = bandEnergies(spectrum, table);
        TnsData data{};
        tnsDetect(&data, c, spectrum.data(), scratch.data(), table.bandOffsets, energy.data(), 0, sequence);
        ASSERT_EQ(data.window[0].active, 1) << "click at " << at << " sequence " << sequence;
        tnsWindowEnergy(x.data(), sequence, data.timeEnergy);
        TnsInfo info{};
        tnsEncode(&info, &data, c, spectrum.data(), scratch.data(), table.bandCount, table.bandOffsets,
                  energy.data(), 0, sequence, 1024, 1);
        EXPECT_EQ(info.numOfFilters[0], 1) << "click at " << at << " sequence " << sequence;
    }

    // A filter whose envelope peaks at the first half's fold point (one reflection coefficient of
    // 0.9), on lines that shrank by just its noise gain: at equal bits it moves the noise there. Kept
    // where the signal's energy lies there as sharply (a click); dropped where the signal is a steady
    // tone through the window, whose noise would stand over it at that point; not judged without the
    // window's energy in time.
    const float k[1] = {0.9f};
    const double noiseGain = 1.0 / (1.0 - 0.81);
    std::vector<float> steady(2048), click(2048, 0.0f);
    for (int m = 0; m < 2048; m++)
        steady[m] = std::sin(0.3f * m);
    for (int m = 500; m < 524; m++)
        click[m] = 1.0f;
    float steadyEnergy[TNS_TIME_SEGMENTS], clickEnergy[TNS_TIME_SEGMENTS];
    for (const int sequence : {LONG_WINDOW, START_WINDOW})
    {
        tnsWindowEnergy(steady.data(), sequence, steadyEnergy);
        tnsWindowEnergy(click.data(), sequence, clickEnergy);
        EXPECT_TRUE(tnsNoiseFollowsSignal(k, 1, noiseGain, clickEnergy, sequence)) << sequence;
        EXPECT_FALSE(tnsNoiseFollowsSignal(k, 1, noiseGain, steadyEnergy, sequence)) << sequence;
        // Lines that shrink far more than the noise gain leave so little noise that even gathered it
        // stays under what unfiltered coding spreads.
        EXPECT_TRUE(tnsNoiseFollowsSignal(k, 1, 100.0 * noiseGain, steadyEnergy, sequence)) << sequence;
    }
    // The same for each short window of a short frame, judged by its own eight segments: the click
    // just before that window's first fold point (64 samples into its 256), the tone steady through
    // the frame.
    for (int w = 0; w < 8; w++)
    {
        std::vector<float> shortClick(2048, 0.0f);
        for (int m = 448 + 128 * w + 52; m < 448 + 128 * w + 60; m++)
            shortClick[m] = 1.0f;
        tnsWindowEnergy(steady.data(), SHORT_WINDOW, steadyEnergy);
        tnsWindowEnergy(shortClick.data(), SHORT_WINDOW, clickEnergy);
        EXPECT_TRUE(tnsNoiseFollowsSignal(k, 1, noiseGain, clickEnergy + 8 * w, SHORT_WINDOW)) << w;
        EXPECT_FALSE(tnsNoiseFollowsSignal(k, 1, noiseGain, steadyEnergy + 8 * w, SHORT_WINDOW)) << w;
        EXPECT_TRUE(tnsNoiseFollowsSignal(k, 1, 100.0 * noiseGain, steadyEnergy + 8 * w, SHORT_WINDOW)) << w;
    }
    const float unknown[TNS_TIME_SEGMENTS] = {};
    EXPECT_TRUE(tnsNoiseFollowsSignal(k, 1, noiseGain, unknown, LONG_WINDOW));
}

TEST(Tns, NoiseCheckTurnsWhereTheFilterEnvelopeSaysAtEveryOrderAndWindow)
{
    // The check keeps a filter exactly when the lines' shrink is at least the noise's highest segment
    // over its mean, relative to the signal's. That turning shrink is found here with the synthesis
    // filter's power response summed directly over its coefficients (not by a recurrence) and each
    // time sample folded onto its line, for random filters of every order on each long window shape
    // and on short windows of a short frame (each judged by its own 256 samples, 128 lines and eight
    // segments), and random segment energies: just above it the filter is kept, just below it dropped.
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> coefficient(-0.95f, 0.95f);
    std::normal_distribution<double> normal;
    const double pi = 3.14159265358979323846;
    struct Window
    {
        int sequence;
        int first;  // the window's first sample in the frame's 2048
        int length; // its samples
    };
    for (const Window window :
         {Window{LONG_WINDOW, 0, 2048}, Window{START_WINDOW, 0, 2048}, Window{STOP_WINDOW, 0, 2048},
          Window{SHORT_WINDOW, 448, 256}, Window{SHORT_WINDOW, 448 + 5 * 128, 256}})
    {
        const int sequence = window.sequence;
        const int length = window.length;
        const int lines = length / 2;
        // The segments of this window within the frame's record (a short window's eight follow the
        // earlier windows' eight each).
        const int segmentCount = sequence == SHORT_WINDOW ? 8 : TNS_TIME_SEGMENTS;
        const int firstSegment = sequence == SHORT_WINDOW ? (window.first - 448) / 128 * 8 : 0;
        // The squared window sample by sample: the energy of a unit impulse at each time.
        std::vector<double> w2(length);
        std::vector<float> impulse(2048, 0.0f);
        float segments[TNS_TIME_SEGMENTS];
        const int perSegment = length / segmentCount;
        for (int m = 0; m < length; m++)
        {
            impulse[window.first + m] = 1.0f;
            tnsWindowEnergy(impulse.data(), sequence, segments);
            w2[m] = segments[firstSegment + m / perSegment];
            impulse[window.first + m] = 0.0f;
        }
        for (int order = 1; order <= TNS_MAX_ORDER; order++)
        {
            float k[TNS_MAX_ORDER];
            for (int i = 0; i < order; i++)
                k[i] = coefficient(rng);
            std::vector<double> a(order + 1, 0.0);
            a[0] = 1.0;
            for (int i = 0; i < order; i++)
            {
                const std::vector<double> prev = a;
                for (int j = 1; j <= i; j++)
                    a[j] = prev[j] + k[i] * prev[i + 1 - j];
                a[i + 1] = k[i];
            }
            std::vector<double> envelope(lines);
            for (int n = 0; n < lines; n++)
            {
                const double w = pi * (n + 0.5) / lines;
                double re = 0.0, im = 0.0;
                for (int j = 0; j <= order; j++)
                {
                    re += a[j] * std::cos(j * w);
                    im -= a[j] * std::sin(j * w);
                }
                envelope[n] = 1.0 / (re * re + im * im);
            }
            float energy[TNS_TIME_SEGMENTS];
            double signalSum = 0.0, signalPeak = 0.0, flat = 0.0, noisePeak = 0.0;
            for (int s = 0; s < segmentCount; s++)
            {
                energy[s] = float(std::exp(2.0 * normal(rng)));
                signalSum += energy[s];
                signalPeak = std::max(signalPeak, double(energy[s]));
                double shaped = 0.0;
                for (int m = s * perSegment; m < (s + 1) * perSegment; m++)
                {
                    const int q = length / 4;
                    const int line = m < q ? q + m : (m < 3 * q ? 3 * q - 1 - m : m - 3 * q);
                    shaped += w2[m] * envelope[line];
                    flat += w2[m];
                }
                noisePeak = std::max(noisePeak, shaped);
            }
            const double turn = noisePeak * signalSum / (signalPeak * flat);
            EXPECT_TRUE(tnsNoiseFollowsSignal(k, order, 1.001 * turn, energy, sequence))
                << "order " << order << " sequence " << sequence << " from " << window.first;
            EXPECT_FALSE(tnsNoiseFollowsSignal(k, order, 0.999 * turn, energy, sequence))
                << "order " << order << " sequence " << sequence << " from " << window.first;
        }
    }
}

TEST(Tns, SyncCopiesCloseDecisionsAndFlagsMismatches)
{
    TnsConfig c{};
    c.maxOrder = 2;
    TnsData src{}, dest{};
    src.window[3] = {1, {0.5f, -0.25f}, 2.05f};
    dest.window[3] = {0, {0.1f, 0.1f}, 2.00f};
    tnsSync(&dest, &src, c, 3, SHORT_WINDOW);
    EXPECT_EQ(dest.window[3].active, 1);
    EXPECT_EQ(dest.window[3].parcor[1], -0.25f);
    EXPECT_EQ(dest.mismatch, 0);

    dest.window[3] = {0, {0.1f, 0.1f}, 2.00f};
    src.window[3].predictionGain = 2.10f;
    tnsSync(&dest, &src, c, 3, SHORT_WINDOW);
    EXPECT_EQ(dest.window[3].active, 0);
    EXPECT_EQ(dest.mismatch, 1);
}

TEST(Tns, AdaptiveStartSkipsABandThatTheFilterWouldRaise)
{
    const int offsets[] = {0, 4, 8, 12, 16, 20, 24, 28, 32};
    float energy[8];
    for (float& e : energy)
        e = 4.0f;
    energy[0] = 0.1f; // band 0 cannot take the filter's output
    std::vector<float> spectrum(32, 1.0f), scratch(32);
    const float k[] = {-0.5f};
    int start = 0;
    tnsFilterAdaptive(spectrum.data(), scratch.data(), &start, 32, k, 1, offsets, energy, 8);
    EXPECT_EQ(start, 1);
    for (int j = 0; j < 4; j++)
        EXPECT_EQ(spectrum[j], 1.0f); // below the start: unfiltered
    // The filter restarts from zero state at band 1.
    EXPECT_EQ(spectrum[4], 1.0f);
    for (int j = 5; j < 32; j++)
        EXPECT_FLOAT_EQ(spectrum[j], 0.5f);
}

TEST(Tns, QuantiserTablesSpanTheStandardRanges)
{
    EXPECT_NEAR(tnsThresholds4[0], -0.982973f, 1e-6);
    EXPECT_NEAR(tnsThresholds4[14], 0.978148f, 1e-6);
    EXPECT_NEAR(tnsThresholds3[0], -0.939693f, 1e-6);
    EXPECT_NEAR(tnsThresholds3[6], 0.900969f, 1e-6);
    EXPECT_EQ(tnsDequant4[8], 0.0f);
    EXPECT_NEAR(tnsDequant4[15], std::sin(7.0 / (7.5 / M_PI_2)), 1e-7);
    EXPECT_NEAR(tnsDequant3[0], std::sin(-4.0 / (4.5 / M_PI_2)), 1e-7);
}

namespace
{

// The lines as a coder with the given bits per line leaves them: the coder's power-law quantiser with
// one step for all lines, the step found so that the quantised values' entropy spends those bits.
std::vector<float> codedAt(const std::vector<float>& lines, double bitsPerLine)
{
    auto quantise = [&](double step, std::vector<float>* out)
    {
        std::map<int, int> counts;
        for (size_t j = 0; j < lines.size(); j++)
        {
            const int q = int(std::floor(std::pow(std::fabs(lines[j]) / step, 0.75) + 0.4054));
            counts[lines[j] < 0 ? -q : q]++;
            if (out != nullptr)
                (*out)[j] = float((lines[j] < 0 ? -1.0 : 1.0) * std::pow(double(q), 4.0 / 3.0) * step);
        }
        double bits = 0.0;
        for (const auto& [q, n] : counts)
            bits -= n * std::log2(double(n) / double(lines.size()));
        return bits / double(lines.size());
    };
    double lo = 1e-6, hi = 1e9;
    for (int i = 0; i < 100; i++)
    {
        const double mid = std::sqrt(lo * hi);
        (quantise(mid, nullptr) > bitsPerLine ? lo : hi) = mid;
    }
    std::vector<float> coded(lines.size());
    quantise(hi, &coded);
    return coded;
}

// The window's input energy per segment without the window.
std::vector<float> segmentPower(const std::vector<float>& x)
{
    std::vector<float> p(TNS_TIME_SEGMENTS);
    for (int m = 0; m < 2048; m++)
        p[m / (2048 / TNS_TIME_SEGMENTS)] += x[m] * x[m];
    return p;
}

struct Judged
{
    bool filtered; // the analysis kept a filter before quantisation
    bool kept;     // the coded lines' noise keeps it
};

// A window's lines filtered as the coder filters them, quantised at the given bits per line, and the
// filter judged by the noise the decoder would leave.
Judged judgeCoded(const std::vector<float>& x, int sequence, double bitsPerLine)
{
    const TnsBandTable table = longTable(12000);
    TnsConfig c;
    EXPECT_EQ(initTnsConfig(12000, 12000, 1, LONG_WINDOW, &c, &table, 0, 1), 0);
    std::vector<float> spectrum(1024), scratch(1024);
    mdctForward(x.data(), spectrum.data(), sequence);
    const auto plain = spectrum;
    const auto energy = bandEnergies(spectrum, table);
    TnsData data{};
    tnsDetect(&data, c, spectrum.data(), scratch.data(), table.bandOffsets, energy.data(), 0, sequence);
    tnsWindowEnergy(x.data(), sequence, data.timeEnergy);
    TnsInfo info{};
    tnsEncode(&info, &data, c, spectrum.data(), scratch.data(), table.bandCount, table.bandOffsets,
              energy.data(), 0, sequence, 1024, 1);
    if (info.numOfFilters[0] == 0)
        return {false, true};
    const auto coded = codedAt(spectrum, bitsPerLine);
    const auto power = segmentPower(x);
    const int start = table.bandOffsets[std::max(table.bandCount - info.length[0], 0)];
    const int stop = table.bandOffsets[std::min(table.bandCount, c.maxBands)];
    return {true, tnsCodedNoiseUnderSignal(coded.data(), plain.data(), 1024, data.window[0].parcor,
                                           info.order[0], start, stop, data.timeEnergy, power.data(),
                                           sequence)};
}

} // namespace

TEST(Tns, FilterIsJudgedByTheNoiseItsCodedLinesLeave)
{
    // A tone that ends inside a stop window's rising edge, where the short blocks before it overlap:
    // the decoded tone is whole there while the filter gathers the window's noise onto that edge. At
    // 0.6 bits per line that noise stands near the tone's own level and lifts its peak, where the
    // same noise spread as unfiltered coding spreads it would not: the filter is dropped.
    for (const int end : {540, 560})
        for (const float w : {0.9f, 1.3f, 1.7f})
        {
            std::vector<float> x(2048, 0.0f);
            for (int m = 0; m < end; m++)
                x[m] = 16000.0f * std::sin(w * m + 0.3f);
            const Judged j = judgeCoded(x, STOP_WINDOW, 0.6);
            EXPECT_TRUE(j.filtered) << "tone ending at " << end << ", " << w << " rad per sample";
            EXPECT_FALSE(j.kept) << "tone ending at " << end << ", " << w << " rad per sample";
        }

    // A click (a burst decaying over 1 ms) in a long window, at either half and at the fold points,
    // keeps its filter at a click's rate: the noise it gathers stays under the click.
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    int filtered = 0;
    for (const int at : {300, 512, 723, 1300, 1536})
    {
        std::vector<float> x(2048);
        for (int m = 0; m < 2048; m++)
            x[m] = 0.5f * normal(rng) + (m >= at ? 3000.0f * std::exp((at - m) / 40.0f) * normal(rng) : 0.0f);
        const Judged j = judgeCoded(x, LONG_WINDOW, 4.0);
        filtered += j.filtered;
        EXPECT_TRUE(j.kept) << "click at " << at;
    }
    EXPECT_GT(filtered, 0);
}

namespace
{

// The window of a sequence at sample m, squared (sine edges, the start and stop windows' flat and zero
// parts around a short edge; a short window's 256 samples).
double windowSquared(int sequence, int m)
{
    double w;
    if (sequence == SHORT_WINDOW)
        w = m < 128 ? mdctShortWindow[m] : mdctShortWindow[255 - m];
    else if (m < 1024)
        w = sequence != STOP_WINDOW ? mdctLongWindow[m]
                                    : (m < 448 ? 0.0 : (m < 576 ? mdctShortWindow[m - 448] : 1.0));
    else if (sequence == START_WINDOW)
        w = m - 1024 < 448 ? 1.0 : (m - 1024 < 576 ? mdctShortWindow[127 - (m - 1472)] : 0.0);
    else
        w = mdctLongWindow[2047 - m];
    return w * w;
}

// The inverse transform by its definition, y(m) = sum_k X_k cos(pi / 2N (2m + 1 + N/2)(2k + 1)) for N
// samples (2048 long, 256 short).
std::vector<double> inverseByDefinition(const std::vector<float>& lines)
{
    const int n = 2 * int(lines.size());
    std::vector<double> cosines(4 * n);
    for (int i = 0; i < 4 * n; i++)
        cosines[i] = std::cos(M_PI * i / (2 * n));
    std::vector<double> y(n, 0.0);
    for (int m = 0; m < n; m++)
        for (int k = 0; k < n / 2; k++)
            if (lines[k] != 0.0f)
                y[m] += lines[k] * cosines[((2 * m + 1 + n / 2) * (2 * k + 1)) % (4 * n)];
    return y;
}

} // namespace

TEST(Tns, CodedNoiseVerdictFollowsTheErrorTakenToTimeByTheTransformsDefinition)
{
    // Random tones gated within the window, random filters over random line ranges and decoded lines
    // off the window's own by noise of every size: the verdict is the one the error gives when it is
    // taken to time by the inverse transform's definition (the squared window per 32 samples, the
    // input's scale from an impulse), at each long window shape and for a short window (its 128
    // lines, 256 samples and eight segments). Near ties are passed over.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<float> normal;
    for (const int sequence : {LONG_WINDOW, START_WINDOW, STOP_WINDOW, SHORT_WINDOW})
    {
        const bool isShort = sequence == SHORT_WINDOW;
        const int size = isShort ? 256 : 2048, lineCount = size / 2, segments = size / 32;
        std::vector<float> impulse(size, 0.0f), impulseLines(lineCount);
        const int at = isShort ? 100 : 700;
        impulse[at] = 1.0f;
        mdctForward(impulse.data(), impulseLines.data(), sequence);
        const double gain = std::pow(inverseByDefinition(impulseLines)[at], 2) / windowSquared(sequence, at);
        // The short window's place in its frame, for the input's energy per segment.
        const int place = isShort ? 448 : 0;
        int kept = 0, dropped = 0;
        for (int n = 0; n < 32; n++)
        {
            std::vector<float> frame(2048, 0.0f);
            float* x = frame.data() + place;
            const int on = int(uniform(rng) * (size - 248)), off = on + 32 + int(uniform(rng) * (size - 32 - on));
            const double w = 0.05 + 2.5 * uniform(rng);
            for (int m = on; m < off; m++)
                x[m] = float(1000.0 * std::sin(w * m));
            std::vector<float> plain(lineCount), timeEnergy(TNS_TIME_SEGMENTS), power(segments);
            mdctForward(x, plain.data(), sequence);
            tnsWindowEnergy(frame.data(), sequence, timeEnergy.data());
            for (int m = 0; m < size; m++)
                power[m / 32] += x[m] * x[m];
            // A tone wholly where the window is zero leaves nothing of this window's to judge.
            if (*std::max_element(timeEnergy.begin(), timeEnergy.begin() + segments) <= 0.0f)
                continue;
            const int order = 1 + int(uniform(rng) * (isShort ? 7 : 12));
            float parcor[TNS_MAX_ORDER] = {};
            for (int i = 0; i < order; i++)
                parcor[i] = float(1.8 * uniform(rng) - 0.9);
            const int span = isShort ? 12 : 100;
            const int start = int(uniform(rng) * lineCount * 400 / 1024),
                      stop = start + span + int(uniform(rng) * (lineCount - span - start));
            // Noise on the lines over the filtered range, or a burst of 16 samples anywhere in the
            // window (the error in one segment, where a bound from the lines' error alone is nearly
            // met), scaled so that its lift lands anywhere from well under to well over the limit.
            std::vector<float> shape(lineCount, 0.0f);
            if (n % 2 == 0)
                for (int k = start; k < stop; k++)
                    shape[k] = normal(rng);
            else
            {
                std::vector<float> burst(size, 0.0f);
                const int from = int(uniform(rng) * (size - 16));
                for (int m = from; m < from + 16; m++)
                    burst[m] = normal(rng);
                mdctForward(burst.data(), shape.data(), sequence);
            }
            const auto shapeTime = inverseByDefinition(shape);
            std::vector<double> shapeSegment(segments, 0.0), signal(segments);
            double peak = 0.0;
            for (int m = 0; m < size; m++)
                shapeSegment[m / 32] += shapeTime[m] * shapeTime[m] * windowSquared(sequence, m);
            for (int s = 0; s < segments; s++)
                peak = std::max(peak, signal[s] = std::sqrt(power[s] * gain));
            const double target = 1.2589 * peak * (0.8 + 0.6 * uniform(rng));
            double lo = 0.0, hi = 1e9;
            for (int i = 0; i < 200; i++)
            {
                const double mid = 0.5 * (lo + hi);
                double lift = 0.0;
                for (int s = 0; s < segments; s++)
                    lift = std::max(lift, signal[s] + mid * std::sqrt(shapeSegment[s]));
                (lift < target ? lo : hi) = mid;
            }
            std::vector<float> decoded(plain);
            for (int k = 0; k < lineCount; k++)
                decoded[k] += float(lo * shape[k]);
            // The coded lines are the decoder's taken back through the coder's filter.
            std::vector<float> coded(decoded);
            tnsLatticeFilter(coded.data() + start, stop - start, parcor, order);
            std::vector<float> error(coded);
            inverseLattice(error.data() + start, stop - start, parcor, order);
            for (int k = 0; k < lineCount; k++)
                error[k] -= plain[k];
            const auto y = inverseByDefinition(error);
            std::vector<double> errorSegment(segments, 0.0), flat(segments, 0.0);
            double errorSum = 0.0, flatSum = 0.0;
            for (int m = 0; m < size; m++)
            {
                errorSegment[m / 32] += y[m] * y[m] * windowSquared(sequence, m);
                flat[m / 32] += windowSquared(sequence, m);
                errorSum += y[m] * y[m] * windowSquared(sequence, m);
                flatSum += windowSquared(sequence, m);
            }
            double liftFiltered = 0.0, liftFlat = 0.0;
            for (int s = 0; s < segments; s++)
            {
                liftFiltered = std::max(liftFiltered, signal[s] + std::sqrt(errorSegment[s]));
                liftFlat = std::max(liftFlat, signal[s] + std::sqrt(errorSum * flat[s] / flatSum));
            }
            const double toLimit = liftFiltered / (1.2589 * peak), toFlat = liftFiltered / liftFlat;
            if (std::fabs(toLimit - 1.0) < 1e-3 || std::fabs(toFlat - 1.0) < 1e-3)
                continue;
            const bool expected = toLimit <= 1.0 || toFlat <= 1.0;
            const bool verdict = tnsCodedNoiseUnderSignal(coded.data(), plain.data(), lineCount, parcor, order, start,
                                                          stop, timeEnergy.data(), power.data(), sequence);
            EXPECT_EQ(verdict, expected) << "window " << sequence << ", case " << n << ": lift " << toLimit
                                         << " of the limit, " << toFlat << " of the spread noise's";
            (expected ? kept : dropped)++;
        }
        EXPECT_GT(kept, 3) << "window " << sequence;
        EXPECT_GT(dropped, 3) << "window " << sequence;
    }
}
