// The SBR analysis on signals made for it: transients, tones, noise, silence, stereo and panning.
#include "EnvelopeCoder.h"
#include "EnvelopeEstimation.h"
#include "HoldMeasures.h"
#include "EnvelopeExtractor.h"
#include "FrameGrid.h"
#include "NoiseFloorEstimator.h"
#include "PanningEncoder.h"
#include "SbrTestSupport.h"
#include "TonalityExtractor.h"
#include "TransientDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace
{

// Follows one channel's coded envelopes the way a decoder does (frequency deltas from the start
// value, time deltas against the previous envelope at high-resolution positions).
class EnvelopeDecoder
{
public:
    std::vector<std::vector<int>> frame(const SbrEnvData& d, const SbrCommonData& c)
    {
        std::vector<std::vector<int>> out;
        for (int e = 0; e < d.numEnvelopes; ++e)
        {
            const int n = d.valuesPerEnvelope[e];
            const bool high = n == c.numHighResBands;
            const int o = 2 * c.numLowResBands - c.numHighResBands;
            std::vector<int> v(n);
            auto pos = [&](int k)
            { return high ? k : (o >= 0 ? (k < o ? k : 2 * k - o) : (k < -o ? 3 * k : 2 * k - o)); };
            for (int k = 0; k < n; ++k)
                v[k] = d.envDeltaDir[e] ? m_prev[pos(k)] + d.envValues[e][k]
                                        : (k == 0 ? d.envValues[e][0] : v[k - 1] + d.envValues[e][k]);
            for (int k = 0; k < n; ++k)
            {
                if (high || (o >= 0 && k < o))
                    m_prev[pos(k)] = v[k];
                else if (o < 0 && k < -o)
                    m_prev[3 * k] = m_prev[3 * k + 1] = m_prev[3 * k + 2] = v[k];
                else
                    m_prev[2 * k - o] = m_prev[2 * k - o + 1] = v[k];
            }
            out.push_back(v);
        }
        return out;
    }

private:
    int m_prev[48] = {};
};

std::vector<float> noise(int frames, float sigma, unsigned seed, int channels = 1)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, sigma);
    std::vector<float> x(static_cast<size_t>(frames) * 2048 * channels);
    for (float& v : x)
        v = dist(rng);
    return x;
}

void addTone(std::vector<float>& x, double hz, float amplitude, int from = 0)
{
    for (size_t i = static_cast<size_t>(from); i < x.size(); ++i)
        x[i] += amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 44100.0));
}

int noiseEnvelopes(const SbrEnvData& d)
{
    return d.numEnvelopes > 1 ? 2 : 1;
}

// Noise envelope `ne`'s levels with its delta coding undone; `prev` holds the previous envelope's and
// takes these.
void noiseLevels(const SbrEnvData& d, int ne, int* prev, int* level)
{
    const int* v = d.noiseValues + ne * d.numNoiseBands;
    for (int b = 0; b < d.numNoiseBands; ++b)
        level[b] = d.noiseDeltaDir[ne] ? prev[b] + v[b] : (b == 0 ? v[0] : level[b - 1] + v[b]);
    std::copy(level, level + d.numNoiseBands, prev);
}

const float* frameOf(const std::vector<float>& x, int frame, int channels = 1)
{
    return x.data() + static_cast<size_t>(frame) * 2048 * channels;
}

TEST(SbrAnalysis, TransientInSilenceMovesTheGridAndLandsInItsEnvelope)
{
    SbrConfig cfg = tunedConfig(1, 24000);
    OpenEncoder e(cfg);
    std::vector<float> x(10 * 2048, 0.0f);
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 8000.0f);
    for (int i = 5 * 2048 + 700; i < static_cast<int>(x.size()); ++i)
        x[i] = dist(rng); // silence, then loud noise from here on
    EnvelopeDecoder decoder;
    bool found = false;
    for (int f = 0; f < 10; ++f)
    {
        ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, frameOf(x, f)), nullptr);
        const SbrEnvData& d = e.enc->channel[0]->envData;
        const auto values = decoder.frame(d, *e.enc->common);
        const SbrGridInfo& gi = *d.gridInfo;
        if (gi.frameClass == FIXVAR && !found)
        {
            found = true;
            const SbrFrameGrid& grid = *e.enc->channel[0]->gridGen->frameGrid;
            // The transient border is border numEnvelopes + 1 - pointer: the envelope it opens holds
            // the onset, the envelopes before it stay near silence (the one ending at the border
            // stops a slot early, so only the bank's spread reaches it).
            const int t = grid.numEnvelopes + 1 - gi.pointer;
            ASSERT_GE(t, 1);
            ASSERT_LT(t, grid.numEnvelopes);
            int quietMax = 0, loudMin = 1000;
            for (int env = 0; env < t; ++env)
                for (int v : values[env])
                    quietMax = std::max(quietMax, v);
            for (int v : values[t])
                loudMin = std::min(loudMin, v);
            EXPECT_GT(loudMin, 20) << "frame " << f;
            EXPECT_LT(quietMax, loudMin - 15) << "frame " << f;
        }
    }
    EXPECT_TRUE(found);
}

TEST(SbrAnalysis, StationaryNoiseGivesFlatEnvelopesAtItsLevel)
{
    SbrConfig cfg = tunedConfig(1, 24000);
    OpenEncoder e(cfg);
    const float sigma = 1000.0f;
    const auto x = noise(8, sigma, 2);
    EnvelopeDecoder decoder;
    // The bank's window has unit energy per band: E|X|^2 = 64 sigma^2, so the value is a x log2(sigma^2).
    for (int f = 0; f < 8; ++f)
    {
        ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, frameOf(x, f)), nullptr);
        const SbrEnvData& d = e.enc->channel[0]->envData;
        const auto values = decoder.frame(d, *e.enc->common);
        if (f < 3)
            continue; // the analysis trails the input by one and a half frames
        const int a = 2 - d.ampRes;
        const double expected = a * std::log2(static_cast<double>(sigma) * sigma);
        double sum = 0.0;
        int n = 0;
        for (const auto& env : values)
            for (int v : env)
            {
                EXPECT_NEAR(v, expected, 2.0 * a) << "frame " << f;
                sum += v;
                ++n;
            }
        EXPECT_NEAR(sum / n, expected, 1.0) << "frame " << f;
        EXPECT_EQ(d.addHarmonicFlag, 0);
    }
}

TEST(SbrAnalysis, ToneAboveTheCrossoverIsAMissingHarmonicNoiseIsNot)
{
    SbrConfig cfg = tunedConfig(1, 44000); // harmonics detection on
    ASSERT_EQ(cfg.harmonicsOption, 1);
    for (int withTone = 0; withTone <= 1; ++withTone)
    {
        OpenEncoder e(cfg);
        const SbrCommonData& c = *e.enc->common;
        // A tone in the middle of a high-resolution band well above the crossover.
        const int band = c.numHighResBands / 2;
        const double hz = 0.5 * (c.highResTable[band] + c.highResTable[band + 1]) * 44100.0 / 128.0;
        auto x = noise(12, 30.0f, 3);
        for (size_t i = 0; i < 4 * 2048; ++i)
            x[i] *= 0.01f; // near silence, then the tone starts with the noise
        if (withTone)
            addTone(x, hz, 8000.0f, 4 * 2048 + 500);
        else
            for (size_t i = 4 * 2048 + 500; i < x.size(); ++i)
                x[i] *= 200.0f;
        int flaggedFrames = 0, otherBands = 0;
        for (int f = 0; f < 12; ++f)
        {
            ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, frameOf(x, f)), nullptr);
            const SbrEnvData& d = e.enc->channel[0]->envData;
            if (d.addHarmonicFlag && d.addHarmonic[band])
                ++flaggedFrames;
            for (int b = 0; b < c.numHighResBands; ++b)
                otherBands += d.addHarmonicFlag && d.addHarmonic[b] && b != band;
        }
        if (withTone)
            EXPECT_GE(flaggedFrames, 4) << "tone at " << hz << " Hz in band " << band;
        else
            EXPECT_EQ(flaggedFrames, 0);
        EXPECT_EQ(otherBands, 0);
    }
}

// A tone hopping with no gap from the core's range into a sinusoid's band far above the crossover, and
// back: the transient envelope that holds each hop holds the core's tone as well, beside which a decoder
// plays the sinusoid at the envelope's mean level, while the input never holds both tones at once. The
// band stays 15 dB under its steady level there: beside the core's tone at full level a sinusoid at two
// fifths of its amplitude (-8 dB) already sums 3 dB over the input's peak, and the decoder's spread of
// the switch needs room as well.
TEST(SbrAnalysis, ASinusoidStaysDownBesideTheCoresToneAtAHop)
{
    SbrConfig cfg = tunedConfig(1, 44000); // harmonics detection on
    ASSERT_EQ(cfg.harmonicsOption, 1);
    OpenEncoder e(cfg);
    const SbrCommonData& c = *e.enc->common;
    const int band = c.numHighResBands / 2;
    const double high = 0.5 * (c.highResTable[band] + c.highResTable[band + 1]) * 44100.0 / 128.0;
    int lowBand = 0;
    while (c.lowResTable[lowBand + 1] <= c.highResTable[band])
        ++lowBand;
    const int frames = 14, on = 4 * 2048 + 900, off = 9 * 2048 + 1300;
    std::vector<float> x(static_cast<size_t>(frames) * 2048);
    for (int i = 0; i < static_cast<int>(x.size()); ++i)
        x[i] = 8000.0f *
               static_cast<float>(std::sin(2 * M_PI * (i >= on && i < off ? high : 1000.0) * i / 44100.0));
    EnvelopeDecoder decoder;
    double steady = 0.0;
    std::vector<double> atTransients; // the band's level in each transient envelope, in dB
    for (int f = 0; f < frames; ++f)
    {
        ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, frameOf(x, f)), nullptr);
        const SbrEnvData& d = e.enc->channel[0]->envData;
        const SbrFrameGrid& grid = *e.enc->channel[0]->gridGen->frameGrid;
        const auto values = decoder.frame(d, c);
        const double step = d.ampRes ? 3.0103 : 1.50515;
        const auto level = [&](int env)
        {
            const auto& v = values[env];
            return step * v[static_cast<int>(v.size()) == c.numHighResBands ? band : lowBand];
        };
        for (int env = 0; env < grid.numEnvelopes; ++env)
            steady = std::max(steady, level(env));
        int t = grid.carriedTransient;
        if (t < 0 && d.gridInfo->frameClass == FIXVAR && d.gridInfo->pointer > 0)
            t = grid.numEnvelopes + 1 - d.gridInfo->pointer;
        if (t >= 0 && t < grid.numEnvelopes)
            atTransients.push_back(level(t));
    }
    ASSERT_GT(steady, 60.0) << high << " Hz";
    // The transients where the band sounds at all are the two hops.
    std::vector<double> hops;
    for (double v : atTransients)
        if (v > steady - 40.0)
            hops.push_back(v);
    ASSERT_EQ(hops.size(), 2u) << high << " Hz";
    EXPECT_LT(hops[0], steady - 15.0) << "where the tone hops in, " << high << " Hz";
    EXPECT_LT(hops[1], steady - 15.0) << "where the tone hops out, " << high << " Hz";
}

// The same partials at the same levels, once locked as a square wave's (sines: its peak stands under the
// fundamental's amplitude) and once as a chord that meets at the sum of their amplitudes (cosines). The
// decoder plays the partials over the crossover with no phase to the fundamental, so that they meet on
// top of it over time: the square wave's bands are held under the chord's, which keep their levels.
TEST(SbrAnalysis, ASquareWavesPartialsAreHeldUnderAChordsOfTheSameLevels)
{
    SbrConfig cfg = tunedConfig(1, 44000);
    const int frames = 10;
    std::vector<double> levels[2]; // per wave, each rebuilt partial's band's mean level in dB
    std::vector<int> bands;
    for (int chord = 0; chord <= 1; ++chord)
    {
        OpenEncoder e(cfg);
        const SbrCommonData& c = *e.enc->common;
        // The 3rd partial a fifth of a crossover over it, the fundamental well under it.
        const double f0 = 0.4 * c.highResTable[0] * 44100.0 / 128.0;
        bands.clear();
        for (int k = 3; k * f0 * 128.0 / 44100.0 < c.highResTable[c.numHighResBands]; k += 2)
            for (int b = 0; b < c.numHighResBands; ++b)
                if (c.highResTable[b] <= k * f0 * 128.0 / 44100.0 &&
                    k * f0 * 128.0 / 44100.0 < c.highResTable[b + 1])
                    bands.push_back(b);
        ASSERT_GE(bands.size(), 2u);
        std::vector<float> x(static_cast<size_t>(frames) * 2048);
        for (size_t i = 0; i < x.size(); ++i)
        {
            const double phase = 2 * M_PI * f0 * static_cast<double>(i) / 44100.0;
            double v = 0.0;
            for (int k = 1; k * f0 < 20000.0; k += 2)
                v += (chord ? std::cos(k * phase) : std::sin(k * phase)) / k;
            x[i] = static_cast<float>(8000.0 * v);
        }
        EnvelopeDecoder decoder;
        levels[chord].assign(bands.size(), 0.0);
        int counted = 0;
        for (int f = 0; f < frames; ++f)
        {
            ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, frameOf(x, f)), nullptr);
            const SbrEnvData& d = e.enc->channel[0]->envData;
            const auto values = decoder.frame(d, c);
            const double step = d.ampRes ? 3.0103 : 1.50515;
            for (const auto& v : values)
                if (f >= 3 && static_cast<int>(v.size()) == c.numHighResBands)
                {
                    for (size_t p = 0; p < bands.size(); ++p)
                        levels[chord][p] += step * v[bands[p]];
                    ++counted;
                }
        }
        ASSERT_GT(counted, 0);
        for (double& l : levels[chord])
            l /= counted;
    }
    for (size_t p = 0; p < bands.size(); ++p)
    {
        EXPECT_GT(levels[1][p], 60.0) << "partial " << 3 + 2 * p;
        EXPECT_LT(levels[0][p], levels[1][p] - 6.0) << "partial " << 3 + 2 * p;
    }
}

// A sinusoid's tone alone in its band through the frame (and a few rows either side, so it does not
// switch), and a tone of the band's level in the low band in the last frame's kept rows or in the
// look-ahead, where the band is silent: a tone hopping between the core and the band. The core plays its
// coding noise of that tone through the sinusoid's stay, so the band's level is rounded down there; with
// no core tone in reach, or beside a louder low band the tone does not stand out of, it rounds to
// nearest. Tone levels an eighth of a step apart over one step: half of them round up to nearest.
namespace
{

// One high-resolution envelope over the frame.
SbrFrameGrid oneEnvelopeFrame(const SbrEnvExtractor* x)
{
    SbrFrameGrid grid{};
    grid.numEnvelopes = 1;
    grid.borders[1] = x->columns / x->slotLength;
    grid.freqRes[0] = 1;
    grid.numNoiseEnvelopes = 1;
    grid.noiseBorders[1] = grid.borders[1];
    return grid;
}

// One high-resolution envelope over the frame in which band's added sinusoid is already playing (no switch).
SbrFrameGrid playingSinusoidFrame(SbrChannel* ch, int band, int ampRes)
{
    SbrEnvExtractor* x = ch->envExtractor;
    ch->envData.ampRes = ampRes;
    ch->envData.addHarmonicFlag = 1;
    std::fill(std::begin(ch->envData.addHarmonic), std::end(ch->envData.addHarmonic), 0);
    ch->envData.addHarmonic[band] = 1;
    std::fill(std::begin(x->sentHarmonic), std::end(x->sentHarmonic), 0);
    x->sentHarmonic[band] = 1;
    return oneEnvelopeFrame(x);
}

// No added sinusoid in the frame or sent before it.
void withoutSinusoids(SbrChannel* ch)
{
    ch->envData.addHarmonicFlag = 0;
    std::fill(std::begin(ch->envExtractor->sentHarmonic), std::end(ch->envExtractor->sentHarmonic), 0);
}

// Sets every energy row of the frame and of the kept rows before it, each zeroed first: fill(row, t), t the
// row's index in the frame (negative in the kept rows).
void fillRows(SbrEnvExtractor* x, const std::function<void(float*, int)>& fill)
{
    float* const* rows = x->energyRows + x->energyReadOffset;
    for (int t = -SBR_TAIL_ROWS; t < 2 * x->columns; ++t)
    {
        float* row = t < 0 ? x->tailRows[t + SBR_TAIL_ROWS] : rows[t];
        std::fill(row, row + x->channels, 0.0f);
        fill(row, t);
    }
}

// A mono encoder's channel without added sinusoids over a one-envelope frame: fill its rows (fillRows(x,
// ...)), then values() estimates the envelope's high-resolution values.
struct OneEnvelopeChannel
{
    OpenEncoder e;
    SbrChannel* ch;
    const SbrCommonData& common;
    SbrEnvExtractor* x;
    int kx, top; // the rebuilt range's channels
    explicit OneEnvelopeChannel(const SbrConfig& cfg)
        : e(cfg), ch(e.enc->channel[0]), common(*e.enc->common), x(ch->envExtractor),
          kx(common.highResTable[0]), top(common.highResTable[common.numHighResBands])
    {
        withoutSinusoids(ch);
    }
    std::vector<int> values()
    {
        SbrFrameGrid grid = oneEnvelopeFrame(x);
        std::vector<int> out(SBR_MAX_FREQ_BANDS);
        estimateEnvelope(x->energyRows + x->energyReadOffset, nullptr, &grid, out.data(), nullptr, &common,
                         ch, SBR_ESTIMATE_SINGLE, nullptr);
        out.resize(common.numHighResBands);
        return out;
    }
};

} // namespace

TEST(SbrAnalysis, ASinusoidBesideAHopsCoreToneRoundsDown)
{
    enum Low
    {
        kSilent,          // no low band at all
        kAfter,           // the core's tone in the look-ahead rows, the band silent there
        kBefore,          // the core's tone in the last frame's kept rows, the band silent there
        kQuietAfter,      // the core's tone after, a tenth of the band's level
        kLouderThroughout // the core's tone 8 times the band's in every row: the band's does not stand out
    };
    struct Case
    {
        const char* what;
        Low low;
        bool down;
    };
    const Case cases[] = {
        {"no core tone", kSilent, false},
        {"the core's tone after the stay", kAfter, true},
        {"the core's tone before the stay", kBefore, true},
        {"a core tone under the band's level after the stay", kQuietAfter, false},
        {"a louder core tone throughout", kLouderThroughout, false},
    };
    SbrConfig cfg = tunedConfig(1, 44000);
    for (int ampRes = 0; ampRes <= 1; ++ampRes)
    {
        const int a = 2 - ampRes;
        for (const Case& c : cases)
        {
            int roundedUp = 0;
            for (int k = 0; k < 8; ++k)
            {
                // The same tone level coded twice, with and without the low band: the level only differs
                // by its rounding.
                int values[2] = {};
                for (int withLow = 0; withLow <= 1; ++withLow)
                {
                    OpenEncoder e(cfg);
                    SbrChannel* ch = e.enc->channel[0];
                    const SbrCommonData& common = *e.enc->common;
                    SbrEnvExtractor* x = ch->envExtractor;
                    const int band = common.numHighResBands / 2;
                    const int kx = common.highResTable[0];
                    const int toneChannel = (common.highResTable[band] + common.highResTable[band + 1]) / 2;
                    SbrFrameGrid grid = playingSinusoidFrame(ch, band, ampRes);
                    float* const* rows = x->energyRows + x->energyReadOffset;
                    const int columns = x->columns;
                    for (int t = 0; t < 2 * columns; ++t)
                        std::fill(rows[t], rows[t] + x->channels, 0.0f);
                    for (int t = 0; t < SBR_TAIL_ROWS; ++t)
                        std::fill(x->tailRows[t], x->tailRows[t] + x->channels, 0.0f);
                    const float tone = static_cast<float>(1e9 * std::exp2(k / (8.0 * a)));
                    // The tone plays on a few rows either side of the frame: no switch of its own.
                    const int stay = columns / 4;
                    for (int t = 0; t < columns + stay; ++t)
                        rows[t][toneChannel] = tone;
                    for (int t = SBR_TAIL_ROWS - 4; t < SBR_TAIL_ROWS; ++t)
                        x->tailRows[t][toneChannel] = tone;
                    const int lowChannel = kx / 2;
                    if (withLow != 0)
                        switch (c.low)
                        {
                        case kSilent:
                            break;
                        case kAfter:
                            for (int t = columns + 2 * stay; t < 2 * columns; ++t)
                                rows[t][lowChannel] = tone;
                            break;
                        case kBefore:
                            for (int t = 0; t < SBR_TAIL_ROWS - 8; ++t)
                                x->tailRows[t][lowChannel] = tone;
                            break;
                        case kQuietAfter:
                            for (int t = columns + 2 * stay; t < 2 * columns; ++t)
                                rows[t][lowChannel] = 0.1f * tone;
                            break;
                        case kLouderThroughout:
                            for (int t = 0; t < 2 * columns; ++t)
                                rows[t][lowChannel] = 8.0f * tone;
                            break;
                        }
                    int out[SBR_MAX_FREQ_BANDS] = {};
                    estimateEnvelope(rows, nullptr, &grid, out, nullptr, &common, ch, SBR_ESTIMATE_SINGLE,
                                     nullptr);
                    values[withLow] = out[band];
                }
                const std::string where = std::string(c.what) + ", level " + std::to_string(k) +
                                          "/8 of a step, resolution " + std::to_string(ampRes);
                ASSERT_GT(values[0], 20) << where;
                if (c.down)
                {
                    ASSERT_GE(values[1], values[0] - 1) << where;
                    ASSERT_LE(values[1], values[0]) << where;
                    roundedUp += values[1] < values[0];
                }
                else
                    EXPECT_EQ(values[1], values[0]) << where;
            }
            // Eight levels evenly over one step: four of them round up to nearest.
            if (c.down)
            {
                EXPECT_EQ(roundedUp, 4) << c.what << ", resolution " << ampRes;
            }
        }
    }
}

TEST(SbrAnalysis, ASinusoidKeepsTheLevelOfATwoChannelTone)
{
    // A playing sinusoid's steady tone in one channel of its band, the same energy split over two
    // neighbouring channels of the band (a tone between them), and hopping from one channel to the other
    // halfway through the frame. The split tone codes the level of the whole tone; the hop counts one
    // channel's stay, half of the frame (3 dB, two steps), not both channels' stays together.
    enum Shape
    {
        kOne,
        kSplit,
        kHop
    };
    SbrConfig cfg = tunedConfig(1, 44000);
    int values[3] = {};
    for (const Shape shape : {kOne, kSplit, kHop})
    {
        OpenEncoder e(cfg);
        SbrChannel* ch = e.enc->channel[0];
        const SbrCommonData& common = *e.enc->common;
        SbrEnvExtractor* x = ch->envExtractor;
        int band = common.numHighResBands / 2;
        while (common.highResTable[band + 1] - common.highResTable[band] < 2)
            ++band;
        ASSERT_LT(band, common.numHighResBands);
        const int first = common.highResTable[band];
        SbrFrameGrid grid = playingSinusoidFrame(ch, band, 0);
        float* const* rows = x->energyRows + x->energyReadOffset;
        const float tone = 1e9f;
        fillRows(x,
                 [&](float* row, int t)
                 {
                     const bool second = shape == kHop && t >= x->columns / 2;
                     row[first] = shape == kSplit ? 0.5f * tone : second ? 0.0f : tone;
                     row[first + 1] = shape == kSplit ? 0.5f * tone : second ? tone : 0.0f;
                 });
        int out[SBR_MAX_FREQ_BANDS] = {};
        estimateEnvelope(rows, nullptr, &grid, out, nullptr, &common, ch, SBR_ESTIMATE_SINGLE, nullptr);
        values[shape] = out[band];
    }
    ASSERT_GT(values[kOne], 20);
    EXPECT_NEAR(values[kSplit], values[kOne], 1);
    EXPECT_NEAR(values[kHop], values[kOne] - 2, 1);
}

TEST(SbrAnalysis, ALowResolutionSinusoidKeepsATonesChannelOverItsBandsBorder)
{
    // At low resolution the decoder plays the sinusoid of a flagged high-resolution band at the whole
    // low-resolution band's level. A tone on the border of the flagged band and the next one inside the same
    // low-resolution band splits its energy over the two: the level is the whole tone's, as for a tone in
    // one channel, unless the next band plays a sinusoid of its own (which then plays the other half).
    enum Shape
    {
        kOne,
        kSplit,
        kSplitBesideSinusoid
    };
    SbrConfig cfg = tunedConfig(1, 44000);
    int values[3] = {};
    for (const Shape shape : {kOne, kSplit, kSplitBesideSinusoid})
    {
        OpenEncoder e(cfg);
        SbrChannel* ch = e.enc->channel[0];
        const SbrCommonData& common = *e.enc->common;
        SbrEnvExtractor* x = ch->envExtractor;
        // A low-resolution band holding at least two high-resolution bands.
        int low = 1, band = -1;
        for (; low < common.numLowResBands && band < 0; ++low)
            for (int k = 0; k + 1 < common.numHighResBands; ++k)
                if (common.highResTable[k] == common.lowResTable[low] &&
                    common.highResTable[k + 1] < common.lowResTable[low + 1])
                {
                    band = k;
                    break;
                }
        --low;
        ASSERT_GE(band, 0);
        SbrFrameGrid grid = playingSinusoidFrame(ch, band, 0);
        grid.freqRes[0] = 0;
        if (shape == kSplitBesideSinusoid)
            ch->envData.addHarmonic[band + 1] = x->sentHarmonic[band + 1] = 1;
        const int border = common.highResTable[band + 1];
        float* const* rows = x->energyRows + x->energyReadOffset;
        const float tone = 1e9f;
        fillRows(x,
                 [&](float* row, int)
                 {
                     row[border - 1] = shape == kOne ? tone : 0.5f * tone;
                     row[border] = shape == kOne ? 0.0f : 0.5f * tone;
                 });
        int out[SBR_MAX_FREQ_BANDS] = {};
        estimateEnvelope(rows, nullptr, &grid, out, nullptr, &common, ch, SBR_ESTIMATE_SINGLE, nullptr);
        values[shape] = out[low];
    }
    ASSERT_GT(values[kOne], 20);
    EXPECT_NEAR(values[kSplit], values[kOne], 1);
    EXPECT_NEAR(values[kSplitBesideSinusoid], values[kOne] - 2, 1);
}

TEST(SbrAnalysis, ATransientEnvelopesCompensationTakesABandOnlyWhereItsRebuildCouldOvershoot)
{
    // A low-resolution envelope with a sinusoid playing in one band and a compensated high-resolution band
    // in another low-resolution band without one. Over a steady spectrum whose high band lies 20 dB under
    // its low band nothing can pass the input's peak and the band keeps its level; where the high band
    // switches out of silence as loud as the low band, its copy of the switch could, and the compensation
    // comes off it (two steps at 1.5 dB, a = 2). The low band has played before: a switch out of a pause,
    // not the stream's first sound.
    SbrConfig cfg = tunedConfig(1, 44000);
    int values[2][2] = {};
    for (const bool sw : {false, true})
        for (const bool compensated : {false, true})
        {
            OpenEncoder e(cfg);
            SbrChannel* ch = e.enc->channel[0];
            const SbrCommonData& common = *e.enc->common;
            SbrEnvExtractor* x = ch->envExtractor;
            ASSERT_GE(common.numLowResBands, 3);
            SbrFrameGrid grid = playingSinusoidFrame(ch, 0, 0);
            grid.freqRes[0] = 0;
            const int low = common.numLowResBands - 1;
            int band = -1;
            for (int k = 0; k < common.numHighResBands && band < 0; ++k)
                if (common.highResTable[k] >= common.lowResTable[low])
                    band = k;
            ASSERT_GT(band, 0);
            std::fill(x->bandCompensation, x->bandCompensation + SBR_MAX_FREQ_BANDS, 0);
            if (compensated)
                x->bandCompensation[band] = 2;
            const int kx = common.highResTable[0];
            x->loudestColumn = 1e8 * kx;
            fillRows(x,
                     [&](float* row, int t)
                     {
                         if (sw && t < x->columns / 2)
                             return;
                         for (int k = 0; k < x->channels; ++k)
                             row[k] = k < kx || sw ? 1e8f : 1e6f;
                     });
            float* const* rows = x->energyRows + x->energyReadOffset;
            int out[SBR_MAX_FREQ_BANDS] = {};
            estimateEnvelope(rows, nullptr, &grid, out, nullptr, &common, ch, SBR_ESTIMATE_SINGLE, nullptr);
            values[sw][compensated] = out[low];
        }
    ASSERT_GT(values[0][0], 20);
    EXPECT_EQ(values[0][1], values[0][0]);
    EXPECT_EQ(values[1][1], values[1][0] - 4);
}

TEST(SbrAnalysis, AHoldLeavesABandTooQuietToMoveTheDecodedPeak)
{
    // One envelope over the frame, the high band steady through it (and played before it) and the low band
    // switching on in its last eighth (its copies then gather the band's energy there) or steady. The top
    // band is held under the switch where it could matter to the decoded peak: as loud as the bands beside
    // it (10 dB under the low band a channel) or 20 dB under them. 40 dB under them no hold can: it keeps
    // its level.
    struct Case
    {
        const char* what;
        float level; // the top band's channels; the other high channels 1e7, the low band's 1e8
        bool held;
    };
    const Case cases[] = {{"as loud as its neighbours", 1e7f, true},
                          {"20 dB under them", 1e5f, true},
                          {"40 dB under them", 1e3f, false}};
    SbrConfig cfg = tunedConfig(1, 44000);
    for (const Case& c : cases)
    {
        int values[2] = {};
        for (const bool switching : {false, true})
        {
            OneEnvelopeChannel f(cfg);
            const int band = f.common.numHighResBands - 1;
            f.x->loudestColumn = 1e7 * (f.top - f.kx);
            fillRows(f.x,
                     [&](float* row, int t)
                     {
                         const bool lowOn = !switching || t >= 7 * f.x->columns / 8;
                         for (int k = 0; k < f.top; ++k)
                             row[k] = k < f.kx                           ? (lowOn ? 1e8f : 0.0f)
                                      : k >= f.common.highResTable[band] ? c.level
                                                                         : 1e7f;
                     });
            values[switching] = f.values()[band];
        }
        ASSERT_GT(values[0], 0) << c.what;
        if (c.held)
            EXPECT_LT(values[1], values[0]) << c.what;
        else
            EXPECT_EQ(values[1], values[0]) << c.what;
    }
}

TEST(SbrAnalysis, TheHoldsGateJudgesAgainstTheLoudestColumnOfTheLookAhead)
{
    // Two envelopes. In the first the high band is steady (and played before) and the low band switches on
    // in its last eighth: the copies gather the band's energy there, over the input's peak. In the second,
    // from a few rows in, a vowel 20 dB over the first envelope's loudest column, or the two bands going on,
    // at their level or 8 dB over it (a click's body after its onset): the copies could pass that too, and
    // the room is over what was played, not over what is ahead, so the first envelope stays held. With the
    // vowel ahead it takes the values it takes with the vowel played before: a word's first burst out of
    // silence is judged against the vowel after it.
    enum Vowel
    {
        kNone,
        kLouderBody,
        kAhead,
        kBefore
    };
    SbrConfig cfg = tunedConfig(1, 44000);
    int sums[4] = {};
    for (const Vowel vowel : {kNone, kLouderBody, kAhead, kBefore})
    {
        OpenEncoder e(cfg);
        SbrChannel* ch = e.enc->channel[0];
        const SbrCommonData& common = *e.enc->common;
        SbrEnvExtractor* x = ch->envExtractor;
        withoutSinusoids(ch);
        const int slots = x->columns / x->slotLength;
        SbrFrameGrid grid{};
        grid.numEnvelopes = 2;
        grid.borders[1] = slots / 2;
        grid.borders[2] = slots;
        grid.freqRes[0] = grid.freqRes[1] = 1;
        grid.numNoiseEnvelopes = 1;
        grid.noiseBorders[1] = slots;
        const int kx = common.highResTable[0];
        const int top = common.highResTable[common.numHighResBands];
        const int half = grid.borders[1] * x->slotLength;
        const float vowelLow = 1e8f * 100.0f * float(top) / float(kx);
        x->loudestColumn = vowel == kBefore ? double(vowelLow) * kx : 1e7 * (top - kx);
        fillRows(x,
                 [&](float* row, int t)
                 {
                     const bool after = t >= half + 4;
                     const bool vowelOn = after && (vowel == kAhead || vowel == kBefore);
                     const float body = after && vowel == kLouderBody ? 6.0f : 1.0f;
                     const bool lowOn = t >= 7 * half / 8;
                     for (int k = 0; k < top; ++k)
                         row[k] = vowelOn ? (k < kx ? vowelLow : 1e5f)
                                          : body * (k < kx ? (lowOn ? 1e8f : 0.0f) : 1e7f);
                 });
        float* const* rows = x->energyRows + x->energyReadOffset;
        int out[2 * SBR_MAX_FREQ_BANDS] = {};
        estimateEnvelope(rows, nullptr, &grid, out, nullptr, &common, ch, SBR_ESTIMATE_SINGLE, nullptr);
        for (int j = 0; j < common.numHighResBands; ++j)
            sums[vowel] += out[j];
    }
    EXPECT_LT(sums[kNone], sums[kBefore]);
    EXPECT_EQ(sums[kLouderBody], sums[kNone]);
    EXPECT_EQ(sums[kAhead], sums[kBefore]);
}

TEST(SbrAnalysis, AChannelsFirstSoundKeepsItsLevelWhereItLastsAndIsNoLine)
{
    // A channel's first sound out of silence: a few columns into a one-envelope frame its high band comes
    // on, and its low band in the envelope's last eighth (the copies then gather the band's energy there, a
    // hold's case). Where nothing was played before and the sound lasts, with many components (a word's
    // fricative before its vowel), the envelope takes the values it takes with a louder passage played
    // before it, where no hold applies. A burst gone within the frame, a tone in the high band, or the same
    // fricative after a sound 10 dB under it stays held.
    struct Case
    {
        const char* what;
        bool lasts;    // to the end of the look-ahead, or gone a few columns after the low band comes on
        bool tone;     // the high band's energy in one channel
        double before; // the loudest column played, over the sound's
        bool held;
    };
    const Case cases[] = {{"a fricative", true, false, 0.0, false},
                          {"a burst", false, false, 0.0, true},
                          {"a tone in the high band", true, true, 0.0, true},
                          {"a fricative after a sound 10 dB under it", true, false, 0.1, true}};
    SbrConfig cfg = tunedConfig(1, 44000);
    for (const Case& c : cases)
    {
        int sums[2] = {}; // after the louder passage, as it comes
        for (const bool louderBefore : {true, false})
        {
            OneEnvelopeChannel f(cfg);
            const int kx = f.kx, top = f.top;
            const double column = 1e8 * kx + 1e7 * (top - kx);
            f.x->loudestColumn = louderBefore ? 100.0 * column : c.before * column;
            const int onset = 8, lowOn = 7 * f.x->columns / 8, end = c.lasts ? 2 * f.x->columns : lowOn + 2;
            fillRows(f.x,
                     [&](float* row, int t)
                     {
                         if (t < onset || t >= end)
                             return;
                         for (int k = 0; k < kx; ++k)
                             row[k] = t >= lowOn ? 1e8f : 0.0f;
                         for (int k = kx; k < top; ++k)
                             row[k] = c.tone ? 0.0f : 1e7f;
                         if (c.tone)
                             row[(kx + top) / 2] = 1e7f * float(top - kx);
                     });
            for (const int v : f.values())
                sums[louderBefore ? 0 : 1] += v;
        }
        ASSERT_GT(sums[0], 0) << c.what;
        if (c.held)
            EXPECT_LT(sums[1], sums[0]) << c.what;
        else
            EXPECT_EQ(sums[1], sums[0]) << c.what;
    }
}

TEST(SbrAnalysis, ASinusoidKeepsATonesChannelInTheBandBesideItWithoutOne)
{
    // A tone on the border of a sinusoid's band and a band below it that carries none: the band below
    // leaves the tone's channel out (rebuilt from the low band it would be a copy at the tone's level), and
    // the sinusoid plays the whole tone, also where the channel below holds a little more of it.
    struct Case
    {
        const char* what;
        float below, inside; // the tone's share in the band below's last channel and the sinusoid's first
    };
    const Case cases[] = {{"one channel", 0.0f, 1.0f}, {"split", 0.5f, 0.5f}, {"more below", 0.6f, 0.4f}};
    SbrConfig cfg = tunedConfig(1, 44000);
    int one = -1;
    for (const Case& c : cases)
    {
        OpenEncoder e(cfg);
        SbrChannel* ch = e.enc->channel[0];
        const SbrCommonData& common = *e.enc->common;
        SbrEnvExtractor* x = ch->envExtractor;
        int band = common.numHighResBands / 2;
        while (common.highResTable[band] - common.highResTable[band - 1] < 2)
            ++band;
        ASSERT_LT(band, common.numHighResBands);
        const int first = common.highResTable[band];
        SbrFrameGrid grid = playingSinusoidFrame(ch, band, 0);
        float* const* rows = x->energyRows + x->energyReadOffset;
        const float tone = 1e9f;
        fillRows(x,
                 [&](float* row, int)
                 {
                     row[first - 1] = c.below * tone;
                     row[first] = c.inside * tone;
                 });
        int out[SBR_MAX_FREQ_BANDS] = {};
        estimateEnvelope(rows, nullptr, &grid, out, nullptr, &common, ch, SBR_ESTIMATE_SINGLE, nullptr);
        if (one < 0)
            one = out[band];
        ASSERT_GT(one, 20);
        EXPECT_NEAR(out[band], one, 1) << c.what;
        EXPECT_LT(out[band - 1], one - 10) << c.what;
    }
}

TEST(SbrAnalysis, ACopysSourceSilentUnderTheBandsToneIsStarved)
{
    // One envelope of eight columns; a band of channels 50..56 copied from 20..26. A tone hopping out
    // of the band into the low band: the band holds the old tone in the first columns, where the
    // source is silent, and the source holds the new tone's onset click in the last ones. Over the
    // envelope the source holds far more than a thousandth of the band, but the decoder can lay the
    // band's energy only on the click: the copy is starved. A source spread like the band (noise), or
    // quiet beside it in every column, or silent under a minority of the band's energy is not.
    constexpr int kColumns = 8, kLo = 50, kHi = 57, kShift = 30;
    struct Case
    {
        const char* what;
        double band[kColumns];
        double source[kColumns];
        bool starved;
    };
    const Case cases[] = {
        {"old tone over a silent source, onset click at the end",
         {7.6e11, 7.6e11, 7.7e11, 7.9e11, 5.2e11, 7.5e10, 3.1e9, 2.2e8},
         {1.7e3, 7.9e4, 3.3e7, 1.1e8, 4.1e9, 2.6e9, 1e6, 1.4e7},
         true},
        {"noise over noise",
         {1e6, 2e6, 1.5e6, 0.8e6, 1.2e6, 1e6, 2e6, 1e6},
         {1e6, 1e6, 2e6, 1e6, 0.7e6, 1.5e6, 1e6, 1e6},
         false},
        {"tone over a source 25 dB under it in every column",
         {7.6e11, 7.6e11, 7.7e11, 7.9e11, 7.6e11, 7.6e11, 7.7e11, 7.9e11},
         {2.4e9, 2.4e9, 2.4e9, 2.5e9, 2.4e9, 2.4e9, 2.4e9, 2.5e9},
         false},
        {"source silent under a quarter of the band's energy",
         {7.6e11, 7.6e11, 7.6e11, 7.6e11, 7.6e11, 7.6e11, 7.6e11, 7.6e11},
         {1e3, 1e3, 1e10, 1e10, 1e10, 1e10, 1e10, 1e10},
         false},
    };
    for (const Case& c : cases)
    {
        std::vector<std::vector<float>> storage(kColumns, std::vector<float>(64, 0.0f));
        std::vector<float*> rows(kColumns);
        for (int t = 0; t < kColumns; ++t)
        {
            rows[t] = storage[t].data();
            // Each column's energy spread evenly over the band's channels and their sources.
            for (int k = kLo; k < kHi; ++k)
            {
                rows[t][k] = static_cast<float>(c.band[t] / (kHi - kLo));
                rows[t][k - kShift] = static_cast<float>(c.source[t] / (kHi - kLo));
            }
        }
        std::vector<int> indexVector(TONALITY_CHANNELS, -1);
        for (int k = kLo; k < kHi; ++k)
            indexVector[k] = k - kShift;
        EXPECT_EQ(starvedCopy(rows.data(), indexVector.data(), kLo, kHi, 0, kColumns), c.starved) << c.what;
        // Over the whole envelope none of them is starved: only the columns tell the hop.
        EXPECT_FALSE(starvedPatch(rows.data(), indexVector.data(), kLo, kHi, 0, kColumns)) << c.what;
    }
}

TEST(SbrAnalysis, HighBandWithoutALowBandSourceIsSentAsNoise)
{
    // A tone high in the SBR range: with nothing in the low band the patch would rebuild it from the
    // core's leftovers, so its noise band goes out at the loudest noise level the configuration allows;
    // with noise in the low band the patch has a source and the tone's band keeps a low noise floor.
    SbrConfig cfg = tunedConfig(1, 44000);
    cfg.harmonicsOption = 0; // no added sinusoid to carry the tone
    const int loudest = static_cast<int>(std::ceil(6.0 - cfg.noiseFloorOffset / 3.0));
    for (int withSource = 0; withSource <= 1; ++withSource)
    {
        OpenEncoder e(cfg);
        const SbrCommonData& c = *e.enc->common;
        const int band = c.numHighResBands / 2;
        const int channel = (c.highResTable[band] + c.highResTable[band + 1]) / 2;
        std::vector<float> x(12 * 2048, 0.0f);
        addTone(x, (channel + 0.5) * 44100.0 / 128.0, 8000.0f);
        if (withSource)
        {
            // Noise up to just below the crossover, where the patches take their source.
            auto n = noise(12, 3000.0f, 4);
            std::vector<float> low(n.size(), 0.0f);
            const double cut = 2.0 * M_PI * (c.highResTable[0] - 2) * 44100.0 / 128.0 / 44100.0;
            for (size_t i = 0; i < n.size(); ++i)
                for (int k = -24; k <= 24; ++k)
                    if (i >= 24 && i + 24 < n.size())
                        low[i] += n[i + k] *
                                  static_cast<float>(k == 0 ? cut / M_PI : std::sin(cut * k) / (M_PI * k)) *
                                  static_cast<float>(0.54 + 0.46 * std::cos(M_PI * k / 24.0));
            for (size_t i = 0; i < x.size(); ++i)
                x[i] += low[i];
        }
        const NoiseFloorEstimator* est = e.enc->channel[0]->tonality->noiseFloorEstimator;
        int nb = 0;
        while (nb + 1 < est->numBands && est->bandTable[nb + 1] <= channel)
            ++nb;
        int prev[SBR_MAX_NOISE_VALUES] = {};
        for (int f = 0; f < 12; ++f)
        {
            ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, frameOf(x, f)), nullptr);
            const SbrEnvData& d = e.enc->channel[0]->envData;
            for (int ne = 0; ne < noiseEnvelopes(d); ++ne)
            {
                int level[SBR_MAX_NOISE_VALUES];
                noiseLevels(d, ne, prev, level);
                if (f < 4)
                    continue; // the analysis trails the input
                if (withSource)
                    EXPECT_GT(level[nb], loudest + 3) << "frame " << f;
                else
                    EXPECT_EQ(level[nb], loudest) << "frame " << f;
            }
        }
    }
}

TEST(SbrAnalysis, FaintStepSpreadsTheLeastLevelAsNoise)
{
    // A channel that holds only a faint DC or hum: its high band lies under the least level an envelope
    // codes, and the step where it starts or stops is the low band's only click. The decoder plays the
    // least level, shaped as its copy's source: with the patch carrying it the whole surplus lands on the
    // step. Around the step the noise floor carries it (level at most 1, Q 32 and more); in the steady
    // part before a step at -64 dBFS the surplus, spread as its source is, stays far under the DC and
    // the floor is left as it was.
    struct Case
    {
        const char* what;
        double dc, hum;
        bool stops;
    } cases[] = {
        {"DC at -64 dBFS stopping", 20.0, 0.0, true},
        {"DC at -70 dBFS starting", 10.0, 0.0, false},
        {"50 Hz hum at -61 dBFS stopping", 0.0, 30.0, true},
    };
    const int frames = 12;
    const int step = 7 * 2048 + 700;
    for (const Case& k : cases)
    {
        std::vector<float> x(frames * 2048, 0.0f);
        for (int i = 0; i < static_cast<int>(x.size()); ++i)
            if ((i < step) == k.stops)
                x[i] = static_cast<float>(k.dc + k.hum * std::sin(2 * M_PI * 50.0 * i / 44100.0));
        SbrConfig cfg = tunedConfig(1, 44000);
        OpenEncoder e(cfg);
        int prev[SBR_MAX_NOISE_VALUES] = {};
        int loudestAtStep = 30, loudestSteady = 30;
        for (int f = 0; f < frames; ++f)
        {
            ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, frameOf(x, f)), nullptr);
            const SbrEnvData& d = e.enc->channel[0]->envData;
            for (int ne = 0; ne < noiseEnvelopes(d); ++ne)
            {
                int level[SBR_MAX_NOISE_VALUES];
                noiseLevels(d, ne, prev, level);
                const int loudest = *std::min_element(level, level + d.numNoiseBands);
                // The analysis trails the input by about two frames.
                if (f >= 8 && f <= 10)
                    loudestAtStep = std::min(loudestAtStep, loudest);
                else if (f >= 4 && f <= 6 && k.stops)
                    loudestSteady = std::min(loudestSteady, loudest);
            }
        }
        EXPECT_LE(loudestAtStep, 1) << k.what;
        if (k.stops)
        {
            EXPECT_GT(loudestSteady, 1) << k.what;
        }
    }
}

TEST(SbrAnalysis, SilenceCodesTheSmallestPayload)
{
    std::vector<int> bits;
    const std::vector<float> silence(6 * 2048, 0.0f);
    auto loud = noise(6, 3000.0f, 4);
    auto toned = noise(6, 100.0f, 5);
    addTone(toned, 12000.0, 5000.0f);
    for (const std::vector<float>* x : {&silence, static_cast<const std::vector<float>*>(&loud),
                                        static_cast<const std::vector<float>*>(&toned)})
    {
        SbrConfig cfg = tunedConfig(1, 24000);
        OpenEncoder e(cfg);
        int total = 0;
        for (int f = 0; f < 6; ++f)
        {
            ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, frameOf(*x, f)), nullptr);
            total += e.payload->headerBits + e.payload->dataBits;
        }
        bits.push_back(total);
    }
    EXPECT_LT(bits[0], bits[1]);
    EXPECT_LT(bits[0], bits[2]);
}

TEST(SbrAnalysis, StereoCouplingFollowsTheChannels)
{
    const auto mono = noise(8, 2000.0f, 6);
    std::vector<float> same(mono.size() * 2), unrelated(mono.size() * 2);
    const auto other = noise(8, 2000.0f, 7);
    std::vector<float> tone(mono.size(), 0.0f);
    addTone(tone, 9000.0, 6000.0f);
    for (size_t i = 0; i < mono.size(); ++i)
    {
        same[2 * i] = same[2 * i + 1] = mono[i];
        unrelated[2 * i] = mono[i] * ((i / 4096) % 2 ? 4.0f : 0.05f); // level steps against a steady tone
        unrelated[2 * i + 1] = tone[i] + 0.001f * other[i];
    }
    for (int related = 1; related >= 0; --related)
    {
        SbrConfig cfg = tunedConfig(2, 40000);
        cfg.stereoMode = SBR_SWITCH_LRC;
        OpenEncoder e(cfg);
        int coupled = 0;
        for (int f = 0; f < 8; ++f)
        {
            ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, frameOf(related ? same : unrelated, f, 2)), nullptr);
            if (f >= 3)
                coupled += e.enc->header->coupling;
        }
        if (related)
            EXPECT_EQ(coupled, 5);
        else
            EXPECT_EQ(coupled, 0);
    }
}

TEST(SbrAnalysis, PanningFollowsTheSource)
{
    const auto source = noise(8, 2000.0f, 8);
    for (int side = 0; side <= 2; ++side) // 0 centre, 1 left, 2 right
    {
        std::vector<float> x(source.size() * 2);
        for (size_t i = 0; i < source.size(); ++i)
        {
            x[2 * i] = source[i] * (side == 2 ? 0.05f : 1.0f);
            x[2 * i + 1] = source[i] * (side == 1 ? 0.05f : 1.0f);
        }
        SbrConfig cfg = tunedConfig(1, 24000);
        cfg.panningMode = 1;
        OpenEncoder e(cfg);
        for (int f = 0; f < 8; ++f)
        {
            ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, frameOf(x, f, 2)), nullptr);
            EXPECT_EQ(bitBufferGetBitCount(e.enc->panning->bitBuffer), 0);
        }
        const int* iid = e.enc->panning->prevIidIndex;
        int positive = 0, negative = 0;
        for (int b = 0; b < SAPAN_IID_BANDS; ++b)
        {
            positive += iid[b] > 0;
            negative += iid[b] < 0;
        }
        if (side == 0)
        {
            EXPECT_EQ(positive + negative, 0);
        }
        else
        {
            // Channel 0 louder gives positive level differences.
            EXPECT_GE(side == 1 ? positive : negative, SAPAN_IID_BANDS - 2) << "side " << side;
            EXPECT_EQ(side == 1 ? negative : positive, 0) << "side " << side;
        }
    }
}

// Silence and full-scale input reach logarithms and divisions: every coded value stays codable.
TEST(SbrAnalysis, ExtremeInputsGiveCodableValues)
{
    std::vector<float> square(6 * 2048 * 2);
    for (size_t i = 0; i < square.size(); ++i)
        square[i] = ((i / 2) / 37) % 2 ? 32767.0f : -32768.0f;
    const std::vector<float> silence(square.size(), 0.0f);
    for (int channels = 1; channels <= 2; ++channels)
        for (const std::vector<float>* x : {static_cast<const std::vector<float>*>(&square), &silence})
        {
            SbrConfig cfg = tunedConfig(channels, channels == 1 ? 44000 : 52000);
            OpenEncoder e(cfg);
            for (int f = 0; f < 6; ++f)
            {
                ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, frameOf(*x, f, channels)), nullptr);
                for (int c = 0; c < channels; ++c)
                {
                    const SbrEnvData& d = e.enc->channel[c]->envData;
                    const int lav = d.lav;
                    for (int env = 0; env < d.numEnvelopes; ++env)
                        for (int k = 0; k < d.valuesPerEnvelope[env]; ++k)
                        {
                            const int v = d.envValues[env][k];
                            if (k == 0 && d.envDeltaDir[env] == 0)
                                EXPECT_TRUE(v >= 0 && v < 128);
                            else
                                EXPECT_LE(std::abs(v), lav);
                        }
                    for (int k = 0; k < 2 * d.numNoiseBands; ++k)
                        EXPECT_LE(std::abs(d.noiseValues[k]), 31);
                    for (int k = 0; k < d.numNoiseBands; ++k)
                        EXPECT_TRUE(d.invfMode[k] >= 0 && d.invfMode[k] <= 3);
                }
                EXPECT_GT(e.payload->dataBits, 0);
            }
        }
}

TEST(SbrAnalysis, TransientDetectorStaysQuietOnSilenceAndFindsAStep)
{
    SbrTransientDetector* det = nullptr;
    ASSERT_EQ(createTransientDetector(&det, 2048, 44100, 1.0f, 6000.0f, 47, 0.0f, 32, 64, 8, 64), nullptr);
    std::vector<std::vector<float>> store(64, std::vector<float>(64, 0.0f));
    std::vector<float*> rows;
    for (auto& r : store)
        rows.push_back(r.data());
    const int highTable[3] = {14, 30, 47};
    int info[2] = {-1, -1};
    detectTransient(rows.data(), det, info, 2);
    decideFrameSplit(rows.data(), det, highTable, 2, 2, 32, info);
    EXPECT_EQ(info[0], 0);
    EXPECT_EQ(info[1], 0);
    // A step from silence to a loud high band at row 20.
    for (int r = 20; r < 64; ++r)
        for (int k = 14; k < 47; ++k)
            store[r][k] = 1e9f;
    detectTransient(rows.data(), det, info, 2);
    EXPECT_EQ(info[1], 1);
    EXPECT_EQ(info[0], (20 - 8) / 2);
    destroyTransientDetector(det);
    EXPECT_NE(createTransientDetector(&det, 2048, 44100, 1.0f, 6000.0f, 47, 0.0f, 32, 64, 40, 64), nullptr);
}

} // namespace

namespace
{

// Narrow SBR ranges give short band tables; every detector stays within them (the sanitizers watch).
TEST(SbrAnalysis, ShortBandTablesStayInBounds)
{
    const struct
    {
        int startFreq, stopFreq, freqScale, noiseBands;
    } cases[] = {{13, 5, 3, 3}, {15, 13, 1, 3}, {10, 0, 3, 1}, {12, 2, 0, 2}};
    auto x = noise(10, 800.0f, 9);
    addTone(x, 13000.0, 6000.0f, 3 * 2048);
    for (size_t i = 6 * 2048; i < 6 * 2048 + 100; ++i)
        x[i] += 20000.0f;
    for (const auto& c : cases)
    {
        SbrConfig cfg = tunedConfig(1, 44000);
        cfg.startFreq = c.startFreq;
        cfg.stopFreq = c.stopFreq;
        cfg.freqScale = c.freqScale;
        cfg.noiseBands = c.noiseBands;
        OpenEncoder e(cfg);
        ASSERT_NE(e.enc, nullptr) << c.startFreq << "/" << c.stopFreq;
        const SbrCommonData& common = *e.enc->common;
        for (int f = 0; f < 10; ++f)
        {
            ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, frameOf(x, f)), nullptr);
            const SbrEnvData& d = e.enc->channel[0]->envData;
            EXPECT_LE(d.numNoiseBands, common.numLowResBands);
            EXPECT_LE(d.numNoiseBands, 5);
            EXPECT_EQ(d.numAddHarmonicBands, common.numHighResBands);
        }
    }
}

} // namespace
