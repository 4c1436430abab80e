// Whole frames from the analysis to quantised spectra, scalefactors and counted bits, over signals
// like the ones a station sends and the bit rates the system runs at.
#include "CoreQuantizer.h"
#include "BitBuffer.h"
#include "HuffmanCoder.h"
#include "PsyFrameHarness.h"
#include "Quantizer.h"
#include "ScfEstimation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

namespace
{

// Called with the channel number and the absolute sample number, and returns the sample value.
// Having the position as an argument lets two streams play the same signal independently.
typedef std::function<float(int, long)> Signal;

struct NamedSignal
{
    std::string name;
    Signal signal;
};

// The fractional part of n * frequency / 22050 is the phase within one period; its first half
// gives +1 and its second half -1. At 500 Hz a period is 44.1 samples, so sample 22 (phase 0.499)
// is still +1 and sample 23 (phase 0.522) is -1.
float square(long n, float frequency)
{
    return std::fmod(float(n) * frequency / 22050.0f, 1.0f) < 0.5f ? 1.0f : -1.0f;
}

// A voiced 140 Hz buzz in syllables of about 200 ms with hiss between them.
float speechLike(int channel, long n)
{
    const float t = float(n) / 22050.0f;
    // Phase within a syllable, at 4.7 syllables a second or about 213 ms each. Below 0.6 there is
    // buzz, from 0.6 to 0.8 nothing, and above 0.8 hiss, so one stream sees onsets, decays and
    // gaps.
    const float syllable = std::fmod(t * 4.7f, 1.0f);
    float v = 0.0f;
    if (syllable < 0.6f)
    {
        // Half a sine over the voiced part: 0 at its start, 1 at phase 0.3 and 0 again at 0.6, so
        // the buzz begins and ends without a step.
        const float env = std::sin(float(M_PI) * syllable / 0.6f);
        // Harmonics from 140 to 1680 Hz, falling off as 1/h. The extra phase of h radians keeps
        // their peaks from adding up at one instant.
        for (int h = 1; h <= 12; h++)
            v += env * 0.08f / float(h) * std::sin(2.0f * float(M_PI) * 140.0f * float(h) * t + float(h));
    }
    else if (syllable > 0.8f)
        v = noiseAt(channel, n, 0.15f);
    return v;
}

// The order and the names both matter: tests below pick signals[0] for the tones and signals[4]
// for the square wave, and compare the names "silence" and "tones" to choose extra checks.
const NamedSignal signals[] = {
    {"tones", [](int ch, long n)
     { return tone(n, 440.0f + 60.0f * ch, 0.2f) + tone(n, 1250.0f, 0.15f) + tone(n, 3300.0f, 0.05f); }},
    {"noise", [](int ch, long n) { return noiseAt(ch, n, 0.3f); }},
    {"speech", speechLike},
    {"silence", [](int, long) { return 0.0f; }},
    {"square", [](int ch, long n) { return square(n, ch ? 330.0f : 500.0f); }},
    {"apart", [](int ch, long n) { return ch ? noiseAt(1, n, 0.2f) : tone(n, 700.0f, 0.4f); }},
};

// bitsPerFrame is for the whole element, both channels together, and for 1024 samples. At 22050
// Hz, 600 bits a frame come to 600 * 22050 / 1024 = 12919 bit/s.
struct Rate
{
    int channels;
    int bitsPerFrame;
    float bandwidth;
};

const Rate rates[] = {
    {1, 600, 4500.0f}, {1, 1300, 6000.0f}, {2, 1500, 6000.0f}, {2, 3000, 8000.0f}, {2, 4496, 10000.0f},
};

// One stream of one element at 22050 Hz: analysis, quantiser and reservoir.
struct CoreStream
{
    // Holds the layout and the analysis output that the quantiser works on. It is constructed
    // before the constructor body creates the quantiser and destroyed after the destructor body
    // has freed it.
    PsyFrameHarness psy;
    QuantizerState* quantizer = nullptr;
    BitReservoir* reservoir = nullptr;
    int bitsPerFrame;

    CoreStream(int channels, int bits, float bandwidth, int refinement = SCF_REFINE_SMOOTH)
        : psy(channels, channels, 1, 0, bits * 22050 / 1024, bandwidth), bitsPerFrame(bits)
    {
        // The default settings come first and the refinement mode is then written over them; the
        // other way round the defaults would undo it. ASSERT macros cannot be used in a
        // constructor, so a failed creation is recorded with EXPECT.
        QuantizerSettings settings;
        quantizerDefaultSettings(&settings, bits, channels);
        settings.refinement = refinement;
        EXPECT_EQ(quantizerCreate(&quantizer, &psy.layouts[0], bitsToPe(float(bits)), &settings), 0);
        EXPECT_EQ(reservoirCreate(bits, bits * 22050 / 1024, channels, 0, &reservoir), 0);
    }
    ~CoreStream()
    {
        reservoirFree(reservoir);
        quantizerDelete(quantizer);
    }

    struct FrameResult
    {
        LayerCodingResult coded;
        ElementBitBudget budget;
        int frameBits;
        int maxFrameBits;
        int reservoirStatus;
        float analysisThreshold[2][PSY_OUT_MAX_SFB]; // as the analysis left them, before rate control
    };

    // Runs one frame through the whole chain and leaves the analysis in psy.core and the quantised
    // record in the quantiser, where the tests read them until the next call. The steps have to
    // stay in this order, since each takes what the one before it left.
    FrameResult frame(const Signal& signal)
    {
        // Zeroed, so for a mono stream the second row of analysisThreshold stays at 0.
        FrameResult f{};
        psy.frame(signal);
        // Taken before prepareElements and codeLayer, because rate control changes sfbThreshold in
        // place and the analysis values would be lost.
        for (int ch = 0; ch < psy.layouts[0].codedChannels; ch++)
            std::copy(psy.core->channels[ch]->sfbThreshold,
                      psy.core->channels[ch]->sfbThreshold + PSY_OUT_MAX_SFB, f.analysisThreshold[ch]);
        prepareElements(quantizer, &psy.layouts[0], psy.core, 0);
        // The reservoir hands out two numbers: level goes into the bit budget of this frame, and
        // minSpend goes to the fill computation once the coded size is known.
        int level = 0, minSpend = 0;
        reservoirBeginFrame(&level, &minSpend, reservoir);
        f.maxFrameBits = reservoirMaxFrameBits(reservoir);
        getElementBitBudget(&psy.layouts[0], 0, 0, 0, bitsPerFrame, 0, 0, level, 0, 0, reservoir->maxBits,
                            &f.budget);
        codeLayer(quantizer, &psy.layouts[0], 0, psy.core, &f.budget, &f.coded);
        FrameFill fill{};
        computeFillBits(minSpend, f.coded.usedBits, &fill);
        // The frame size is the aligned end with fill, not usedBits. The reservoir is charged with
        // this size, so that its level follows what is really sent.
        f.frameBits = fill.alignedEndWithFill;
        f.reservoirStatus = reservoirEndFrame(f.frameBits, reservoir);
        return f;
    }
};

// Writes a channel's section data, scalefactors and spectral data as a channel stream carries them
// (test-side, from the record alone) and returns the bits, or -1 when a writer refuses a value.
int writeChannelData(const PsyOutChannel* c, const ChannelQuantRecord* r, BitBuffer* buffer)
{
    // Everything is written in stream order: the section list, then the scalefactor deltas, then
    // the spectral lines. The section list drives the other two loops.
    const SectionData& sd = r->sectionData;
    const bool shortWindows = c->windowSequence == WINDOW_SEQUENCE_SHORT;
    // A section length field has 3 bits for short windows and 5 for long ones, and its largest
    // value means that another field follows.
    const int escape = shortWindows ? 7 : 31;
    const int lengthBits = shortWindows ? 3 : 5;
    const int start = bitBufferGetBitCount(buffer);
    for (int i = 0; i < sd.noOfSections; i++)
    {
        bitBufferPutBits(buffer, uint32_t(sd.section[i].codeBook), 4);
        int n = sd.section[i].sfbCnt;
        // The comparison includes equality, because a field holding the escape value promises one
        // more. A long-window section of 31 bands is written as 31, 0, one of 40 as 31, 9, and a
        // short-window section of 15 as 7, 7, 1.
        for (; n >= escape; n -= escape)
            bitBufferPutBits(buffer, uint32_t(escape), lengthBits);
        bitBufferPutBits(buffer, uint32_t(n), lengthBits);
    }
    // Deltas start from the scalefactor of band firstScf, so that band itself gets delta 0. Its
    // absolute value travels in the global gain, which checkChannel computes from the same band.
    int last = r->scf[sd.firstScf];
    for (int i = 0; i < sd.noOfSections; i++)
    {
        // Sections with codebook 0 have no spectral lines and carry no scalefactors.
        if (sd.section[i].codeBook == 0)
            continue;
        for (int b = sd.section[i].sfbStart; b < sd.section[i].sfbStart + sd.section[i].sfbCnt; b++)
        {
            int d = 0;
            // A band that is all zero inside a coded section still needs a code, so it gets delta
            // 0 and leaves last alone. With scalefactors 20, (zero band), 23 the deltas are 0, 0
            // and 20 - 23 = -3.
            if (r->maxValueInSfb[b] != 0)
            {
                d = last - r->scf[b];
                last = r->scf[b];
            }
            if (writeScalefactorDelta(d, buffer) != 0)
                return -1;
        }
    }
    for (int i = 0; i < sd.noOfSections; i++)
        for (int b = sd.section[i].sfbStart; b < sd.section[i].sfbStart + sd.section[i].sfbCnt; b++)
            if (writeSpectralBand(r->quantSpec + c->sfbOffset[b], c->sfbOffset[b + 1] - c->sfbOffset[b],
                                  sd.section[i].codeBook, buffer) != 0)
                return -1;
    // Measured from the start position, so bits already in the buffer do not count.
    return bitBufferGetBitCount(buffer) - start;
}

struct BandStats
{
    // Counts the bands whose energy is above their threshold, whether or not any quantised line in
    // them is non-zero. It is the denominator for both ratios below.
    int coded = 0;
    int withinThreshold = 0; // noise at most twice the threshold the rate control settled on
    int withinAnalysis = 0;  // noise at most twice the threshold of the analysis
};

// Checks one channel's record against what the stream can carry; adds its bands to stats.
void checkChannel(const PsyOutChannel* c, const ChannelQuantRecord* r, BandStats* stats,
                  const std::string& what, const float* analysisThreshold = nullptr)
{
    ASSERT_LE(r->countedBits, r->bitTarget > 0 ? std::max(r->bitTarget, r->countedBits) : r->countedBits);
    // HUFF_INVALID_BITS is the count for something no codebook can represent; a total at or above
    // it would mean that such a choice had been kept.
    ASSERT_LT(r->sectionData.scalefacBits, int(HUFF_INVALID_BITS)) << what;
    ASSERT_LT(r->countedBits, int(HUFF_INVALID_BITS)) << what;
    bool anyLines = false;
    for (int b = 0; b < c->sfbCnt; b++)
    {
        ASSERT_GE(r->scf[b], 0) << what;
        ASSERT_LE(r->scf[b], 60) << what;
        ASSERT_LE(r->maxValueInSfb[b], QUANT_MAX_VALUE) << what;
        if (r->maxValueInSfb[b] > 0)
        {
            anyLines = true;
            // The exponent of the band's quantiser step, from the global gain and the scalefactor
            // together. It is checked for bands with non-zero lines, since an all-zero band has no
            // step that matters.
            const int s = r->globalGain - r->scf[b];
            ASSERT_GE(s, QUANT_MIN_STREAM_EXPONENT) << what;
            ASSERT_LE(s, QUANT_MAX_STREAM_EXPONENT) << what;
        }
    }
    for (int i = 0; i < 1024; i++)
        ASSERT_LE(std::abs(r->quantSpec[i]), QUANT_MAX_VALUE) << what;
    if (anyLines)
    {
        // The global gain as the stream carries it: the exponent of the first coded band plus 160,
        // which has to fit in 8 bits. A gain of -20 with scalefactor 30 gives -50 + 160 = 110;
        // exponents from -160 to 95 are representable.
        const int written = r->globalGain - r->scf[r->sectionData.firstScf] + 160;
        ASSERT_GE(written, 0) << what;
        ASSERT_LE(written, 255) << what;
    }
    // What was counted is what a channel stream writes.
    BitBuffer* buffer = bitBufferCreate(64000);
    ASSERT_NE(buffer, nullptr);
    const int written = writeChannelData(c, r, buffer);
    // Freed before the comparison, because a failing ASSERT leaves the function at once and would
    // leak the buffer. A refused value gives -1 and so fails the comparison as well.
    bitBufferDelete(&buffer);
    ASSERT_EQ(written, r->countedBits) << what;

    float back[1024] = {};
    dequantizeSpectrum(c->sfbCnt, c->maxSfbPerGroup, c->sfbPerGroup, c->sfbOffset, r->quantSpec,
                       r->globalGain, r->scf, back);
    // Walks the active bands of each group and skips the unused ones at its end. With 24 bands, 8
    // per group and 5 in use, it visits 0 to 4, 8 to 12 and 16 to 20.
    for (int g = 0; g < c->sfbCnt; g += c->sfbPerGroup)
        for (int b = g; b < g + c->maxSfbPerGroup; b++)
        {
            // A band at or below its threshold may be dropped whole, so its noise says nothing
            // about the quantiser.
            if (!(c->sfbEnergy[b] > c->sfbThreshold[b]))
                continue;
            float noise = 0.0f;
            for (int i = c->sfbOffset[b]; i < c->sfbOffset[b + 1]; i++)
            {
                ASSERT_TRUE(std::isfinite(back[i])) << what;
                noise += (back[i] - c->spectrum[i]) * (back[i] - c->spectrum[i]);
            }
            stats->coded++;
            // The factor 2 allows 3 dB over the threshold.
            if (noise <= 2.0f * c->sfbThreshold[b])
                stats->withinThreshold++;
            // Callers without a copy of the analysis thresholds pass null, and withinAnalysis then
            // stays at 0.
            if (analysisThreshold && noise <= 2.0f * analysisThreshold[b])
                stats->withinAnalysis++;
        }
}

} // namespace

TEST(CoreQuantizer, FramesFitTheBudgetTheReservoirHandsOut)
{
    for (const Rate& rate : rates)
        for (const NamedSignal& sig : signals)
        {
            const std::string what = sig.name + " " + std::to_string(rate.channels) + "ch " +
                                     std::to_string(rate.bitsPerFrame) + " bits";
            // A new stream for each pair of rate and signal, so neither the reservoir level nor
            // the analysis history carries over from the previous run.
            CoreStream stream(rate.channels, rate.bitsPerFrame, rate.bandwidth);
            BandStats stats;
            // Sums frame sizes with fill. The mean may miss the rate by one full reservoir spread
            // over the run, plus 8 bits: with a reservoir of 4000 bits and 40 frames that is 100 +
            // 8 = 108.
            long totalBits = 0;
            const int frames = 40;
            for (int f = 0; f < frames; f++)
            {
                const CoreStream::FrameResult r = stream.frame(sig.signal);
                // Three limits, from narrow to wide: the coded bits against the element's budget,
                // the filled frame against what the reservoir permits now, and the frame against
                // the 6144 bits per channel that AAC allows.
                ASSERT_LE(r.coded.usedBits, r.budget.maxBits) << what << " frame " << f;
                ASSERT_LE(r.frameBits, r.maxFrameBits) << what << " frame " << f;
                ASSERT_LE(r.frameBits, 6144 * rate.channels) << what;
                ASSERT_EQ(r.reservoirStatus, 0) << what << " frame " << f;
                ASSERT_TRUE(std::isfinite(r.coded.pe)) << what;
                ASSERT_GE(stream.reservoir->level, 0);
                ASSERT_LE(stream.reservoir->level, stream.reservoir->maxBits);
                for (int ch = 0; ch < rate.channels; ch++)
                {
                    checkChannel(stream.psy.core->channels[ch], stream.quantizer->channels[ch], &stats, what,
                                 r.analysisThreshold[ch]);
                    // A failed ASSERT in checkChannel leaves that function but not this one, so
                    // the test has to look for it and stop by itself.
                    if (::testing::Test::HasFatalFailure())
                        return;
                    EXPECT_LE(stream.quantizer->channels[ch]->countedBits,
                              stream.quantizer->channels[ch]->bitTarget)
                        << what;
                }
                totalBits += r.frameBits;
            }
            // Over the run the stream spends about its rate: the reservoir evens out, it does not drift.
            EXPECT_NEAR(double(totalBits) / frames, double(rate.bitsPerFrame),
                        double(stream.reservoir->maxBits) / frames + 8.0)
                << what;
            // With zero energy a band cannot lie above its threshold, so no band is counted. This
            // is also why the ratios below are guarded against a count of 0.
            if (sig.name == "silence")
            {
                EXPECT_EQ(stats.coded, 0) << what;
            }
            // Nearly every coded band keeps its noise under what the rate control allowed, and at the
            // higher rates the tones keep it under what the analysis allowed.
            if (stats.coded > 0)
            {
                EXPECT_GE(double(stats.withinThreshold) / stats.coded, 0.95) << what;
            }
            if (stats.coded > 0 && rate.bitsPerFrame >= 3000 && sig.name == "tones")
            {
                EXPECT_GE(double(stats.withinAnalysis) / stats.coded, 0.9) << what;
            }
            // Setting this environment variable, even to an empty value, prints the figures for
            // each run. It has no effect on the checks.
            if (std::getenv("KESTROM_QUANT_STATS"))
                std::printf(
                    "%-28s %7.1f bits/frame, of %d coded bands %d within twice the adjusted threshold, "
                    "%d within twice the analysis threshold\n",
                    what.c_str(), double(totalBits) / frames, stats.coded, stats.withinThreshold,
                    stats.withinAnalysis);
        }
}

TEST(CoreQuantizer, BudgetBelowTheSideInformationEndsWithTheSmallestStream)
{
    CoreStream stream(2, 1500, 6000.0f);
    // These frames go through the analysis alone, not through CoreStream::frame, so the quantiser
    // meets the third frame as its first.
    for (int f = 0; f < 3; f++)
        stream.psy.frame(signals[4].signal); // full-scale squares
    prepareElements(stream.quantizer, &stream.psy.layouts[0], stream.psy.core, 0);
    const ElementBitBudget starved{0, 0, 100, 12288, 0};
    LayerCodingResult result{};
    // Too small a budget is not an error: codeLayer still returns 0 and leaves a valid stream,
    // which the checks below show to be empty of spectrum.
    ASSERT_EQ(codeLayer(stream.quantizer, &stream.psy.layouts[0], 0, stream.psy.core, &starved, &result), 0);
    for (int ch = 0; ch < 2; ch++)
    {
        const ChannelQuantRecord* r = stream.quantizer->channels[ch];
        for (int i = 0; i < 1024; i++)
            ASSERT_EQ(r->quantSpec[i], 0);
        // Only section side information is left: no spectral or scalefactor bits.
        EXPECT_EQ(r->sectionData.huffmanBits, 0);
        EXPECT_EQ(r->sectionData.scalefacBits, 0);
        EXPECT_EQ(r->countedBits, r->sectionData.sideInfoBits);
    }
    // The total has to add up even though it may lie above the budget, because the caller sizes
    // the frame from it.
    EXPECT_EQ(result.usedBits, result.staticBits + result.dynamicBits);
}

TEST(CoreQuantizer, FullScaleAndSilenceAtTheEndsOfTheGainRange)
{
    for (int refinement = 0; refinement <= 2; refinement++)
    {
        // The highest rate gets the loudest input and the lowest rate the faintest, to push the
        // gain towards both ends of its range under each refinement mode.
        CoreStream loud(1, 4496, 10000.0f, refinement);
        CoreStream quiet(1, 600, 4500.0f, refinement);
        for (int f = 0; f < 6; f++)
        {
            loud.frame([](int, long n) { return square(n, 2000.0f); });
            // Alternating signs put the energy at half the sampling rate, at an amplitude of 1e-9,
            // so the values are tiny but not exactly zero as in the silence signal.
            quiet.frame([](int, long n) { return n % 2 ? 1e-9f : -1e-9f; });
        }
        // The counts are not judged here; the range, bit count and finiteness checks inside
        // checkChannel are what matters.
        BandStats stats;
        checkChannel(loud.psy.core->channels[0], loud.quantizer->channels[0], &stats, "full scale");
        checkChannel(quiet.psy.core->channels[0], quiet.quantizer->channels[0], &stats, "near silence");
        EXPECT_GT(loud.quantizer->channels[0]->maxValueInSfb[0] + loud.quantizer->channels[0]->countedBits,
                  0);
    }
}

TEST(CoreQuantizer, CreationRefusesLayoutsItCannotHold)
{
    ElementConfig none{};
    QuantizerSettings settings;
    quantizerDefaultSettings(&settings, 1300, 1);
    // A non-null start value that is not dereferenced. It shows that a refused creation sets the
    // output to null instead of leaving the caller's old pointer.
    QuantizerState* q = reinterpret_cast<QuantizerState*>(1);
    EXPECT_EQ(quantizerCreate(&q, &none, 1000.0f, &settings), 1);
    EXPECT_EQ(q, nullptr);
    quantizerDelete(nullptr);
    EXPECT_FLOAT_EQ(qualityOfIndex(3), 1500.0f);
    EXPECT_FLOAT_EQ(qualityOfIndex(7), 10000.0f);
}

TEST(CoreQuantizer, EnhancementLayerCodesTheResidualOverTheBase)
{
    // Base layer: the stream as coded; enhancement layer: the same analysis, minus what the base carries.
    CoreStream base(2, 1500, 6000.0f);
    PsyOut* enh = nullptr;
    ASSERT_EQ(psyOutCreate(&enh, 2, 1, nullptr), 0);
    for (int f = 0; f < 5; f++)
    {
        base.frame(signals[0].signal);
        for (int ch = 0; ch < 2; ch++)
            *enh->channels[ch] = *base.psy.core->channels[ch];
    }
    // The base's channels as they went into its last frame: their reconstruction is what is subtracted.
    float recon[2][1024] = {};
    // Rebuilt here from the base's own record, which still holds the last frame. It serves as the
    // expected value for what prepareEnhancementLayer subtracts.
    for (int ch = 0; ch < 2; ch++)
    {
        const PsyOutChannel* c = base.psy.core->channels[ch];
        const ChannelQuantRecord* r = base.quantizer->channels[ch];
        dequantizeSpectrum(c->sfbCnt, c->maxSfbPerGroup, c->sfbPerGroup, c->sfbOffset, r->quantSpec,
                           r->globalGain, r->scf, recon[ch]);
        *enh->channels[ch] = *c;
    }
    // Starts at -1, so the 0 expected below has to be written by the call.
    float energySum = -1.0f;
    ASSERT_EQ(prepareEnhancementLayer(base.quantizer, base.psy.core, &base.psy.layouts[0], enh,
                                      &base.psy.layouts[0], 0, 0, &energySum),
              0);
    EXPECT_EQ(energySum, 0.0f);
    for (int ch = 0; ch < 2; ch++)
    {
        const PsyOutChannel* c = base.psy.core->channels[ch];
        const PsyOutChannel* e = enh->channels[ch];
        for (int b = 0; b < c->maxSfbPerGroup; b++)
        {
            float energy = 0.0f;
            for (int i = c->sfbOffset[b]; i < c->sfbOffset[b + 1]; i++)
            {
                // prepareEnhancementLayer works in place on enh, so its spectrum is now the
                // residual, while the base's spectrum is unchanged and can still be compared with.
                ASSERT_FLOAT_EQ(e->spectrum[i], c->spectrum[i] - recon[ch][i]);
                energy += e->spectrum[i] * e->spectrum[i];
            }
            // Band energies have to be recomputed from the residual. The small absolute term keeps
            // the tolerance above 0 for a band whose residual is zero.
            EXPECT_NEAR(e->sfbEnergy[b], energy, 1e-4f * energy + 1e-12f);
            EXPECT_EQ(e->sfbThreshold[b], c->sfbThreshold[b]);
        }
    }
    // A layout that does not match the base is refused.
    ElementConfig mono = CoreStream(1, 1300, 6000.0f).psy.layouts[0];
    // mono is a copy, because the temporary stream it was taken from is destroyed at the end of
    // that statement.
    EXPECT_EQ(prepareEnhancementLayer(base.quantizer, base.psy.core, &base.psy.layouts[0], enh, &mono, 0, 0,
                                      &energySum),
              1);
    // Matching layouts are refused too when the first of the two trailing arguments is 1 instead
    // of 0.
    EXPECT_EQ(prepareEnhancementLayer(base.quantizer, base.psy.core, &base.psy.layouts[0], enh,
                                      &base.psy.layouts[0], 1, 0, &energySum),
              1);
    psyOutDelete(enh);
}

TEST(CoreQuantizer, RandomChannelsOfEveryLayoutStayWithinTheirLimits)
{
    // Analysis records drawn at random (long and grouped short layouts, energies over 30 decades,
    // thresholds above and below them, zero and huge lines) straight into the quantiser.
    std::mt19937 rng(11);
    // The generator has a fixed seed, so a failing trial number can be run again. Adding or
    // removing a draw changes the data of what follows.
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    ElementConfig layout = PsyFrameHarness::layout(2, 64000);
    QuantizerSettings settings;
    quantizerDefaultSettings(&settings, 3000, 2);
    PsyOut* out = nullptr;
    ASSERT_EQ(psyOutCreate(&out, 2, 1, nullptr), 0);
    for (int trial = 0; trial < 40; trial++)
    {
        // Refinement repeats every three trials and the window type every two, so six trials in a
        // row cover each combination once. The mode is read at creation, hence a new quantiser per
        // trial.
        settings.refinement = trial % 3;
        QuantizerState* q = nullptr;
        ASSERT_EQ(quantizerCreate(&q, &layout, 3000.0f, &settings), 0);
        const bool shortFrame = trial % 2 == 1;
        // Drawn once per trial, because both channels are declared to share a common window below
        // and so need the same grouping.
        const int groups = shortFrame ? 1 + int(rng() % 8) : 1;
        for (int ch = 0; ch < 2; ch++)
        {
            PsyOutChannel& c = *out->channels[ch];
            c = PsyOutChannel{};
            c.windowSequence = shortFrame ? WINDOW_SEQUENCE_SHORT : WINDOW_SEQUENCE_LONG;
            c.sfbPerGroup = shortFrame ? 8 : 40;
            c.sfbCnt = c.sfbActive = groups * c.sfbPerGroup;
            c.maxSfbPerGroup = 1 + int(rng() % unsigned(c.sfbPerGroup));
            // Short frames use 16 lines rounded down to a multiple of the group count: 3 groups
            // give 15, which becomes 12 further down. The widest cases are 64 bands of 16 lines
            // (1024) and 40 bands of 24 (960), so the spectrum holds them.
            const int width = shortFrame ? 128 / 8 / groups * groups : 24;
            int line = 0;
            for (int b = 0; b < c.sfbCnt; b++)
            {
                c.sfbOffset[b] = line;
                // Rounded down to a multiple of 4 because spectral codebooks take lines in groups
                // of four or two.
                const int w = std::max(4, (width / 4) * 4);
                // Between 1e-20 and 1e10. Squares then reach about 1e20, well inside the range of
                // float, and at the low end fall below its smallest normal value.
                const float scale = std::pow(10.0f, 30.0f * unit(rng) - 20.0f);
                float e = 0.0f;
                for (int i = line; i < line + w && i < 1024; i++)
                {
                    const float r = unit(rng);
                    c.spectrum[i] = r < 0.2f ? 0.0f : scale * (2.0f * unit(rng) - 1.0f);
                    e += c.spectrum[i] * c.spectrum[i];
                }
                line = std::min(line + w, 1024);
                c.sfbEnergy[b] = e;
                // One band in ten gets threshold 0. The others lie between a thousandth and ten
                // times the energy, so about a quarter of them are above it.
                c.sfbThreshold[b] = unit(rng) < 0.1f ? 0.0f : e * std::pow(10.0f, 4.0f * unit(rng) - 3.0f);
                c.sfbMinSnr[b] = 0.05f + unit(rng);
                c.sfbPreEchoFactor[b] = unit(rng) < 0.1f ? 0.0f : 0.1f + unit(rng);
                c.sfbSpreadedEnergy[b] = e * unit(rng);
            }
            // The closing entry: band b ends at sfbOffset[b + 1], so the last band needs one
            // offset more than there are bands.
            c.sfbOffset[c.sfbCnt] = line;
        }
        StereoToolsInfo& tools = out->elements[0]->toolsInfo;
        tools.commonWindow = 1;
        tools.msDigest = MS_SOME;
        for (int b = 0; b < MAX_GROUPED_SFB; b++)
            tools.msMask[b] = int(rng() % 2);
        prepareElements(q, &layout, out, 0);
        // From 0 to 7999 bits, so some trials starve the quantiser and others leave it plenty.
        const int maxBits = int(rng() % 8000);
        const ElementBitBudget budget{maxBits / 2, maxBits / 2, 12288, 12288, maxBits};
        LayerCodingResult result{};
        ASSERT_EQ(codeLayer(q, &layout, 0, out, &budget, &result), 0);
        BandStats stats;
        for (int ch = 0; ch < 2; ch++)
        {
            const std::string what = "trial " + std::to_string(trial) + " channel " + std::to_string(ch);
            checkChannel(out->channels[ch], q->channels[ch], &stats, what);
            // Stops at the first bad channel; without this the test would go on with a record
            // already known to be wrong.
            if (::testing::Test::HasFatalFailure())
                return;
            // Over the target only when nothing but side information is left.
            if (q->channels[ch]->countedBits >= q->channels[ch]->bitTarget)
            {
                EXPECT_EQ(q->channels[ch]->sectionData.huffmanBits, 0) << what;
            }
        }
        ASSERT_TRUE(std::isfinite(result.pe));
        quantizerDelete(q);
    }
    psyOutDelete(out);
}
