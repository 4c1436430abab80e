#include "Mdct.h"
#include "PsyFrameHarness.h"

#include <cfloat>
#include <cstring>
#include <functional>

namespace
{

// Two frames of the quiet signal, then the signal with a 64-sample burst in block 2 of the newest samples.
std::function<float(int, long)> burstAfterQuiet(PsyFrameHarness& h, const std::function<float(int, long)>& quiet)
{
    h.frame(quiet);
    h.frame(quiet);
    const long burstAt = h.sample + 300;
    return [quiet, burstAt](int ch, long n)
    { return quiet(ch, n) + (n >= burstAt && n < burstAt + 64 ? noiseAt(ch, n, 0.8f) : 0.0f); };
}

} // namespace

TEST(PsyFrame, SilenceGivesLongFramesAndThresholdsInQuiet)
{
    PsyFrameHarness h(1, 1, 1);
    for (int f = 0; f < 3; f++)
        h.frame([](int, long) { return 0.0f; });
    const PsyOutChannel& out = *h.core->channels[0];
    const PsyBandConfig& c = h.longConfig();
    EXPECT_EQ(out.windowSequence, LONG_WINDOW);
    EXPECT_EQ(out.windowShape, 1);
    EXPECT_EQ(out.groupingMask, 0);
    EXPECT_EQ(out.sfbCnt, 47);
    EXPECT_EQ(out.sfbPerGroup, 47);
    EXPECT_EQ(out.maxSfbPerGroup, 0);
    EXPECT_EQ(out.sfbActive, c.topBands);
    EXPECT_EQ(out.energySum, 0.0f);
    EXPECT_EQ(out.tnsInfo.numOfFilters[0], 0);
    for (int b = 0; b < c.activeBands; b++)
    {
        ASSERT_FLOAT_EQ(out.sfbThreshold[b], c.quietThreshold[b]) << b;
        ASSERT_EQ(out.sfbPreEchoFactor[b], 1.0f);
        ASSERT_EQ(out.sfbMinSnr[b], c.minSnrCore[b]);
    }
    for (int b = c.activeBands; b < c.bandCount; b++)
        ASSERT_EQ(out.sfbThreshold[b], FLT_MAX);
}

TEST(PsyFrame, ToneIsCutAtTheBandwidth)
{
    PsyFrameHarness h(1, 1, 1, 0, 64000, 4000.0f);
    // The onset switches to short blocks; by the sixth frame the tone is steady.
    for (int f = 0; f < 6; f++)
        h.frame([](int, long n) { return tone(n, 1000.0f) + tone(n, 6000.0f); });
    const PsyOutChannel& out = *h.core->channels[0];
    const PsyBandConfig& c = h.longConfig();
    EXPECT_EQ(out.windowSequence, LONG_WINDOW);
    EXPECT_GT(out.energySum, 0.0f);
    EXPECT_LE(out.maxSfbPerGroup, c.topBands);
    for (int j = c.topLowpassLine; j < 1024; j++)
        ASSERT_EQ(out.spectrum[j], 0.0f);
    // The 1000 Hz band dominates and lies above its threshold.
    const int line = int(1000.0f / 11025.0f * 1024.0f);
    int band = 0;
    while (c.bandOffsets[band + 1] <= line)
        band++;
    EXPECT_GT(out.sfbEnergy[band], out.sfbThreshold[band]);
}

TEST(PsyFrame, AttackGivesStartThenGroupedShortFrame)
{
    PsyFrameHarness h(1, 1, 1);
    const auto quiet = [](int ch, long n) { return noiseAt(ch, n, 0.001f); };
    const auto withBurst = burstAfterQuiet(h, quiet);
    h.frame(withBurst);
    EXPECT_EQ(h.core->channels[0]->windowSequence, START_WINDOW);
    EXPECT_EQ(h.core->channels[0]->windowShape, 0);
    h.frame(withBurst);
    const PsyOutChannel& out = *h.core->channels[0];
    ASSERT_EQ(out.windowSequence, SHORT_WINDOW);
    EXPECT_EQ(out.groupingMask, 0b01001101); // groups 2, 1, 3, 2
    EXPECT_EQ(out.sfbCnt, 4 * 15);
    EXPECT_EQ(out.sfbPerGroup, 15);
    EXPECT_GE(out.maxSfbPerGroup, 1);
    EXPECT_LE(out.maxSfbPerGroup, 15);
    EXPECT_EQ(out.sfbOffset[out.sfbCnt], 1024);
    EXPECT_EQ(out.sfbOffset[15], 256); // group 0 holds two windows
    h.frame(withBurst);
    EXPECT_EQ(h.core->channels[0]->windowSequence, STOP_WINDOW);
    h.frame(quiet);
    EXPECT_EQ(h.core->channels[0]->windowSequence, LONG_WINDOW);
}

TEST(PsyFrame, IdenticalStereoChannelsAreCodedMidSide)
{
    PsyFrameHarness h(2, 2, 1);
    for (int f = 0; f < 3; f++)
        h.frame([](int, long n) { return tone(n, 440.0f) + noiseAt(0, n, 0.05f); });
    const StereoToolsInfo& tools = h.core->elements[0]->toolsInfo;
    EXPECT_EQ(tools.commonWindow, 1);
    EXPECT_EQ(tools.msDigest, MS_ALL);
    const PsyOutChannel& mid = *h.core->channels[0];
    const PsyOutChannel& side = *h.core->channels[1];
    EXPECT_GT(mid.maxSfbPerGroup, 0);
    EXPECT_EQ(mid.maxSfbPerGroup, side.maxSfbPerGroup);
    for (int j = 0; j < 1024; j++)
        ASSERT_EQ(side.spectrum[j], 0.0f);
    for (int b = 0; b < mid.maxSfbPerGroup; b++)
        ASSERT_EQ(tools.msMask[b], 1);
}

TEST(PsyFrame, IndependentWindowsNeverShareMoreBandsThanAShortChannelHas)
{
    PsyFrameHarness h(2, 2, 1, 1);
    auto signal = [&](int ch, long n)
    {
        if (ch == 1)
            return noiseAt(1, n, 0.3f); // loud and broadband: long frames with many bands
        const bool burst = n % 4096 >= 3000 && n % 4096 < 3050;
        return noiseAt(0, n, burst ? 0.9f : 0.0005f);
    };
    bool sawMixed = false;
    for (int f = 0; f < 12; f++)
    {
        h.frame(signal);
        const PsyOutChannel& l = *h.core->channels[0];
        const PsyOutChannel& r = *h.core->channels[1];
        EXPECT_EQ(h.core->elements[0]->toolsInfo.commonWindow, 0);
        EXPECT_EQ(h.core->elements[0]->toolsInfo.msDigest, MS_NONE);
        ASSERT_LE(l.maxSfbPerGroup, l.sfbPerGroup) << "frame " << f;
        ASSERT_LE(r.maxSfbPerGroup, r.sfbPerGroup) << "frame " << f;
        if (l.windowSequence == SHORT_WINDOW && r.windowSequence != SHORT_WINDOW)
        {
            sawMixed = true;
            EXPECT_EQ(l.maxSfbPerGroup, l.sfbPerGroup);
            EXPECT_GT(r.maxSfbPerGroup, l.sfbPerGroup);
        }
    }
    EXPECT_TRUE(sawMixed);
}

TEST(PsyFrame, MonoFirstStreamUnderStereoLastStream)
{
    PsyFrameHarness h(1, 2, 2);
    for (int f = 0; f < 3; f++)
        h.frame([](int ch, long n) { return tone(n, 700.0f) + noiseAt(ch, n, 0.02f); });
    const PsyBandConfig& c = h.longConfig();
    const PsyOutChannel& mono = *h.core->channels[0];
    const PsyOutChannel& left = *h.top->channels[0];
    const PsyOutChannel& right = *h.top->channels[1];
    EXPECT_EQ(mono.sfbActive, c.coreBands);
    EXPECT_EQ(left.sfbActive, c.topBands);
    EXPECT_LE(mono.maxSfbPerGroup, c.coreBands);
    for (int j = c.coreLowpassLine; j < 1024; j++)
        ASSERT_EQ(mono.spectrum[j], 0.0f);
    // Below the core cut the first stream carries the mid of the last stream's channels.
    for (int j = 0; j < c.bandOffsets[mono.maxSfbPerGroup] && j < c.coreLowpassLine; j++)
        ASSERT_NEAR(mono.spectrum[j], (left.spectrum[j] + right.spectrum[j]) * 0.5f, 1e-4f);
    const PsyOutElement& element = *h.top->elements[0];
    EXPECT_EQ(element.toolsInfo.msDigest, MS_NONE);
    EXPECT_GT(element.stereoMeasure, 0.8f);
    EXPECT_LT(element.stereoMeasure, 1.7f);
    EXPECT_EQ(h.core->elements[0]->stereoMeasure, element.stereoMeasure);
}

TEST(PsyFrame, TwoStereoStreamsShareTheTnsSideInformation)
{
    PsyFrameHarness h(2, 2, 2);
    for (int f = 0; f < 4; f++)
        h.frame(
            [](int ch, long n)
            {
                // Clicks every 256 samples make the spectrum predictable across frequency.
                return (n % 256 == 0 ? 0.5f : 0.0f) + noiseAt(ch, n, 0.01f);
            });
    for (int ch = 0; ch < 2; ch++)
    {
        const TnsInfo& a = h.core->channels[ch]->tnsInfo;
        const TnsInfo& b = h.top->channels[ch]->tnsInfo;
        EXPECT_EQ(a.numOfFilters[0], b.numOfFilters[0]);
        EXPECT_EQ(a.order[0], b.order[0]);
        EXPECT_EQ(a.length[0], b.length[0]);
    }
}

// A pair's records without the filters are prepared only when the coder drops a filter, after the
// analysis has moved on: preparing them must leave every later frame's analysis exactly as it would
// be, and must give records with no filter, for long frames and for short ones.
TEST(PsyFrame, RecordWithoutTheFilterLeavesLaterFramesAsTheyWere)
{
    struct Case
    {
        const char* what;
        std::function<float(int, long)> signal;
        int sequence; // of the frames judged
    };
    const Case cases[] = {
        // Voiced pulses (a decaying tone every 8 ms): steady enough for long windows, with lines the
        // filter predicts.
        {"voiced pulses",
         [](int ch, long n)
         {
             const float phase = float((n + 37 * ch) % 177);
             return std::exp(-phase / 18.0f) * tone(n, 1500.0f + 400.0f * ch, 0.5f) + noiseAt(ch, n, 0.002f);
         },
         LONG_WINDOW},
        // The same pulses gated hard on and off every 1000 samples: the onsets keep the frames short.
        {"gated pulses",
         [](int ch, long n)
         {
             const float phase = float((n + 37 * ch) % 177);
             const float gate = (n + 300 * ch) % 1000 < 500 ? 1.0f : 0.0f;
             return gate * std::exp(-phase / 18.0f) * tone(n, 1500.0f + 400.0f * ch, 0.5f) +
                    noiseAt(ch, n, 0.002f);
         },
         SHORT_WINDOW},
    };
    for (const Case& c : cases)
    {
        PsyFrameHarness prepared(2, 2, 1);
        PsyFrameHarness untouched(2, 2, 1);
        int judged = 0;
        for (int f = 0; f < 40; f++)
        {
            prepared.frame(c.signal);
            untouched.frame(c.signal);
            for (int ch = 0; ch < 2; ch++)
            {
                const PsyOutChannel& a = *prepared.core->channels[ch];
                const PsyOutChannel& b = *untouched.core->channels[ch];
                ASSERT_EQ(a.plainValid, b.plainValid) << c.what << " " << f;
                ASSERT_EQ(std::memcmp(a.spectrum, b.spectrum, sizeof a.spectrum), 0) << c.what << " " << f << " " << ch;
                ASSERT_EQ(std::memcmp(a.sfbThreshold, b.sfbThreshold, sizeof a.sfbThreshold), 0)
                    << c.what << " " << f << " " << ch;
                ASSERT_EQ(std::memcmp(a.sfbEnergy, b.sfbEnergy, sizeof a.sfbEnergy), 0) << c.what << " " << f << " " << ch;
                ASSERT_EQ(std::memcmp(&a.tnsInfo, &b.tnsInfo, sizeof a.tnsInfo), 0) << c.what << " " << f << " " << ch;
            }
            if (!prepared.core->channels[0]->plainValid)
                continue;
            judged += prepared.core->channels[0]->windowSequence == c.sequence;
            psyPreparePlain(prepared.core->channels, prepared.core->elements[0]);
            for (int ch = 0; ch < 2; ch++)
            {
                const PsyOutChannel& filtered = *prepared.core->channels[ch];
                const PsyOutChannel& plain = *filtered.plain;
                for (int w = 0; w < (plain.windowSequence == SHORT_WINDOW ? 8 : 1); w++)
                    EXPECT_EQ(plain.tnsInfo.numOfFilters[w], 0) << c.what << " " << f << " window " << w;
                EXPECT_EQ(plain.windowSequence, filtered.windowSequence);
                if (prepared.core->elements[0]->plainToolsInfo.msDigest != MS_NONE)
                    continue;
                // Left/right, the record holds the lines the coder judges the filter against: a short
                // frame's group band holds its windows' lines of the band in turn.
                const int groups = plain.sfbCnt / plain.sfbPerGroup;
                for (int g = 0, window = 0; g < groups; g++)
                {
                    const int first = plain.sfbOffset[g * plain.sfbPerGroup];
                    const int end = g + 1 < groups ? plain.sfbOffset[(g + 1) * plain.sfbPerGroup] : 1024;
                    const int length = plain.windowSequence == SHORT_WINDOW ? (end - first) / 128 : 1;
                    const int width = 1024 / (plain.windowSequence == SHORT_WINDOW ? 8 : 1);
                    for (int b = 0; b < plain.sfbPerGroup; b++)
                    {
                        const int i = g * plain.sfbPerGroup + b;
                        const int lines = (plain.sfbOffset[i + 1] - plain.sfbOffset[i]) / length;
                        for (int k = 0; k < length; k++)
                            for (int j = 0; j < lines; j++)
                                ASSERT_EQ(plain.spectrum[plain.sfbOffset[i] + k * lines + j],
                                          filtered.plainLines[(window + k) * width + (plain.sfbOffset[i] - first) / length + j])
                                    << c.what << " " << f << " " << ch << " band " << i;
                    }
                    window += length;
                }
            }
        }
        EXPECT_GT(judged, 0) << c.what;
    }
}

// A long window's input is marked steady where its largest sample is within twice the root mean square
// of its loudest stretch: a tone, a tone with a weaker harmonic, a glide however many bands the window
// spreads it over (here 1.4 kHz within one window), at any level, also cut by gates where its largest
// cycle is the last before a gate closes (a tone swelling to each cut). Noise, alone or over a tone,
// peaks far over its mean and is not; nor is a short frame.
TEST(PsyFrame, SteadyPeakMarksTonesAndGlidesButNotNoise)
{
    auto gauss = [](int ch, long n, float a) {
        return a * 0.5f * (noiseAt(ch, n, 1.0f) + noiseAt(ch + 7, n, 1.0f) + noiseAt(ch + 13, n, 1.0f) +
                           noiseAt(ch + 29, n, 1.0f));
    };
    auto glide = [](long n, float amplitude) {
        // 2 kHz falling at 15 kHz/s.
        const double t = double(n) / 22050.0;
        return amplitude * float(std::sin(2.0 * M_PI * (2000.0 * t - 7500.0 * t * t)));
    };
    struct Case
    {
        const char* what;
        std::function<float(int, long)> signal;
        int steady;
    };
    const Case cases[] = {
        {"tone", [](int, long n) { return tone(n, 1000.0f); }, 1},
        {"faint tone", [](int, long n) { return tone(n, 300.0f, 0.001f); }, 1},
        {"tone and harmonic", [](int, long n) { return tone(n, 1000.0f, 0.3f) + tone(n, 3000.0f, 0.1f); }, 1},
        {"glide", [&](int, long n) { return glide(n - 3000, 0.4f); }, 1},
        {"swelling tone in gates",
         [](int, long n)
         {
             const float swell = float(n % 700) / 700.0f;
             return (n / 700) % 2 ? 0.0f : tone(n, 440.0f, 0.05f + 0.25f * swell * swell);
         },
         1},
        {"noise", [&](int ch, long n) { return gauss(ch, n, 0.2f); }, 0},
        {"tone in noise", [&](int ch, long n) { return tone(n, 1000.0f, 0.1f) + gauss(ch, n, 0.2f); }, 0},
    };
    for (const Case& k : cases)
    {
        PsyFrameHarness h(1, 1, 1);
        for (int f = 0; f < 5; f++)
            h.frame(k.signal);
        const PsyOutChannel& out = *h.core->channels[0];
        ASSERT_NE(out.windowSequence, SHORT_WINDOW) << k.what;
        EXPECT_EQ(out.steadyPeak, k.steady) << k.what;
    }
    // A burst switches to short windows: never marked.
    PsyFrameHarness h(1, 1, 1);
    const auto withBurst = burstAfterQuiet(h, [](int, long n) { return tone(n, 1000.0f, 0.001f); });
    h.frame(withBurst);
    h.frame(withBurst);
    ASSERT_EQ(h.core->channels[0]->windowSequence, SHORT_WINDOW);
    EXPECT_EQ(h.core->channels[0]->steadyPeak, 0);
}

TEST(PsyFrame, ShortWindowsKeepAToneLobePastTheBandwidth)
{
    // A tone switched on a quarter to half a band-replication channel (a 128th of twice the core rate)
    // under the band's edge, at the crossovers of the core rate's tunings: in the short frame that
    // codes the switch, every group holding the tone keeps the upper half of its main lobe on the lines
    // past the edge, not only through the analysis but in the lines the frame hands on.
    const float channel = 44100.0f / 128.0f;
    for (const float bandwidth : {5512.5f, 7235.2f, 8613.3f})
        for (const float under : {0.3f, 0.4f, 0.45f})
        {
            const float frequency = bandwidth - under * channel;
            PsyFrameHarness h(1, 1, 1, 0, 48000, bandwidth);
            const long onset = 2 * 1024 + 300;
            auto signal = [frequency, onset](int, long n) { return n >= onset ? tone(n, frequency) : 0.0f; };
            for (int f = 0; f < 6 && (f < 3 || h.core->channels[0]->windowSequence != SHORT_WINDOW); f++)
                h.frame(signal);
            const PsyOutChannel& out = *h.core->channels[0];
            ASSERT_EQ(out.windowSequence, SHORT_WINDOW) << frequency;
            const PsyBandConfig& c = h.state->elementSetups[0].shortConfig;
            const int edge = int(2.0f * bandwidth / 22050.0f * 128.0f);
            // The energy of lines from..to-1 over a group's windows, in the grouped layout.
            auto lines = [&](int g, int from, int to)
            {
                const int first = out.sfbOffset[g * out.sfbPerGroup];
                const int windows = (out.sfbOffset[(g + 1) * out.sfbPerGroup] - first) / 128;
                double sum = 0.0;
                for (int line = from; line < to; line++)
                {
                    int b = 0;
                    while (c.bandOffsets[b + 1] <= line)
                        b++;
                    const int width = c.bandOffsets[b + 1] - c.bandOffsets[b];
                    for (int w = 0; w < windows; w++)
                    {
                        const float v = out.spectrum[out.sfbOffset[g * out.sfbPerGroup + b] + w * width +
                                                     line - c.bandOffsets[b]];
                        sum += double(v) * v;
                    }
                }
                return sum;
            };
            int holding = 0;
            for (int g = 0; g * out.sfbPerGroup < out.sfbCnt; g++)
            {
                const double below = lines(g, edge - 2, edge);
                if (below == 0.0)
                    continue;
                holding++;
                EXPECT_GT(lines(g, edge, edge + 2), 1e-4 * below)
                    << frequency << " Hz under " << bandwidth << " Hz, group " << g;
            }
            EXPECT_GT(holding, 0) << frequency;
        }
}
