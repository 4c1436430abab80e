#include "ThresholdAdjust.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

// One long window of 20 bands of 8 lines each.
void layTwentyBands(PsyOutChannel& p)
{
    p.sfbCnt = p.sfbActive = p.sfbPerGroup = p.maxSfbPerGroup = 20;
    for (int b = 0; b <= 20; b++)
        p.sfbOffset[b] = 8 * b;
}

struct Adjust
{
    ThresholdAdjustState* state = nullptr;

    Adjust(int channels, int bitRate, float meanPe = 1000.0f)
    {
        EXPECT_EQ(createThresholdAdjust(&state, 1), 0);
        const ThresholdAdjustElement e{channels, bitRate};
        initThresholdAdjust(state, meanPe, &e, 1);
    }
    ~Adjust() { deleteThresholdAdjust(state); }
    ElementRateState* rate() { return state->elements[0]; }
};

// A long channel of 20 bands of 8 lines with the given energies and thresholds.
PsyOutChannel channel(float energy, float threshold)
{
    PsyOutChannel c{};
    c.sfbCnt = c.sfbActive = c.sfbPerGroup = c.maxSfbPerGroup = 20;
    for (int b = 0; b <= 20; b++)
        c.sfbOffset[b] = 8 * b;
    for (int b = 0; b < 20; b++)
    {
        c.sfbEnergy[b] = energy * float(1 + b % 3);
        c.sfbThreshold[b] = threshold;
        c.sfbMinSnr[b] = 0.1f;
        c.sfbPreEchoFactor[b] = 1.0f;
        c.sfbSpreadedEnergy[b] = 0.5f * c.sfbEnergy[b];
        for (int i = c.sfbOffset[b]; i < c.sfbOffset[b + 1]; i++)
            c.spectrum[i] = std::sqrt(c.sfbEnergy[b] / 8.0f) * (i % 2 ? -1.0f : 1.0f);
    }
    return c;
}

void prepare(ElementRateState* r, PsyOutChannel* const channels[], int n)
{
    for (int ch = 0; ch < n; ch++)
        for (int b = 0; b < 20; b++)
            r->nLinesEstimate[ch][b] =
                channels[ch]->sfbEnergy[b] > channels[ch]->sfbThreshold[b] ? 6.0f : 0.0f;
    preparePe(&r->peData, r->weightedEnergy, channels, r->nLinesEstimate, n, r->peOffset);
    calcElementPe(&r->peData, channels, r->weightedEnergy, n);
}

bool finite(const PsyOutChannel& c)
{
    for (int b = 0; b < c.sfbCnt; b++)
        if (!std::isfinite(c.sfbThreshold[b]) || !std::isfinite(c.sfbMinSnr[b]))
            return false;
    return true;
}

} // namespace

TEST(ThresholdAdjust, InitialParameters)
{
    struct Case
    {
        int channels, bitRate;
        float peOffset;
        int shapeMinSnr;
    };
    const Case cases[] = {
        {1, 14000, 150.0f, 0}, // 0.154 x 22^2 = 74.7, raised to 150
        {2, 44000, 150.0f, 1}, // 22000 per channel
        {1, 36000, 0.0f, 1},
        {1, 4000, 0.15432099f * 32.0f * 32.0f, 0}, // 158.0
    };
    for (const Case& c : cases)
    {
        Adjust a(c.channels, c.bitRate, 1000.0f);
        ElementRateState* r = a.rate();
        EXPECT_NEAR(r->peOffset, c.peOffset, 1e-3f);
        EXPECT_EQ(r->holeAvoidance.shapeMinSnr, c.shapeMinSnr);
        EXPECT_FLOAT_EQ(r->lowPe, 800.0f);
        EXPECT_FLOAT_EQ(r->highPe, 1200.0f);
        EXPECT_NEAR(r->minSnr.reductionSlope, -0.0375f, 1e-6f);
        EXPECT_NEAR(r->minSnr.reductionOffset, 1.375f, 1e-6f);
        EXPECT_EQ(r->peCorrection, 1.0f);
    }
    EXPECT_FLOAT_EQ(bitsToPe(1000.0f), 1180.0f);
    ThresholdAdjustState* s = nullptr;
    EXPECT_EQ(createThresholdAdjust(&s, 3), 1);
    EXPECT_EQ(s, nullptr);
    deleteThresholdAdjust(nullptr);
}

TEST(ThresholdAdjust, ReservoirFractionsAndFactorLimits)
{
    Adjust a(2, 64000);
    const ReservoirParams& p = a.state->longBlocks;
    EXPECT_FLOAT_EQ(bitSaveFraction(0.0f, &p), p.maxSave);
    EXPECT_FLOAT_EQ(bitSpendFraction(0.0f, &p), p.minSpend);
    EXPECT_FLOAT_EQ(bitSaveFraction(1.0f, &p), p.minSave);
    EXPECT_FLOAT_EQ(bitSpendFraction(1.0f, &p), p.maxSpend);
    for (float pe : {100.0f, 1000.0f, 5000.0f})
        for (int reservoir : {0, 500, 6000})
        {
            const float f = reservoirBitFactor(a.rate(), a.state, reservoir, 6000, 1000, pe, 0, false, 1.8f);
            EXPECT_LE(f, 1.8f);
            EXPECT_LE(f, 0.7f + float(reservoir) / 1000.0f + 1e-6f);
            EXPECT_TRUE(std::isfinite(f));
        }
    // A collapsed PE range and a PE on both of its ends divide by zero in the plain formulas.
    ElementRateState* r = a.rate();
    r->lowPe = r->highPe = 0.0f;
    EXPECT_TRUE(std::isfinite(reservoirBitFactor(r, a.state, 100, 6000, 1000, 0.0f, 2, true, 3.0f)));
    EXPECT_TRUE(std::isfinite(r->lowPe) && std::isfinite(r->highPe));
    r->lowPe = r->highPe = 500.0f;
    updatePeRange(r, 500.0f);
    EXPECT_TRUE(std::isfinite(r->lowPe) && std::isfinite(r->highPe));
    EXPECT_LE(r->lowPe, r->highPe);
}

// The reservoir rule places a frame's PE in the range of recent long frames: a transient's start, short
// and stop frames (their PE on another footing) leave the range as it is.
TEST(ThresholdAdjust, OnlyLongFramesMoveThePeRange)
{
    Adjust a(1, 12000);
    ElementRateState* r = a.rate();
    const float low = r->lowPe, high = r->highPe;
    for (int window : {1, 2, 3})
    {
        EXPECT_TRUE(
            std::isfinite(reservoirBitFactor(r, a.state, 4000, 4456, 400, 5000.0f, window, false, 2.0f)));
        EXPECT_FLOAT_EQ(r->lowPe, low) << window;
        EXPECT_FLOAT_EQ(r->highPe, high) << window;
    }
    reservoirBitFactor(r, a.state, 4000, 4456, 400, 5000.0f, 0, false, 2.0f);
    EXPECT_FLOAT_EQ(r->highPe, 5000.0f);
}

// A short frame at an onset after quiet sits low in the long frames' range and was granted little
// more than the average while the reservoir stood full. A steady onset's (a tone's) short frames may take
// up to about a third of their demand from the reservoir's upper half; the lower half, a met demand, a
// long frame, an unsteady onset and a longer run of short frames are left as they were.
TEST(ThresholdAdjust, OnsetsShortFramesTakeTheReservoirsUpperHalfUpToAThirdOfTheirDemand)
{
    Adjust a(1, 12000);
    struct Case
    {
        int reservoir, size, average;
        float pe;
        int window;
        bool steady;
        float maxFactor, expected;
    };
    const Case cases[] = {
        {1656, 1664, 82, 1450.0f, 2, true, 3.0f, 3.0f},   // full reservoir: the frame's limit (1.175 before)
        {1656, 1664, 82, 1450.0f, 2, true, 2.2f, 2.2f},   // a lower frame limit holds
        {900, 1664, 82, 1450.0f, 2, true, 3.0f, 1.8293f}, // what lies over half the reservoir (1.060 before)
        {6000, 6144, 1000, 9000.0f, 2, true, 3.0f, 2.6695f}, // a third of the demand (1.6 before)
        {800, 1664, 82, 400.0f, 2, true, 3.0f, 0.9021f},     // under half full: the fill's own factor
        {200, 1664, 82, 4000.0f, 2, true, 3.0f, 0.9702f},
        {6000, 6144, 1000, 2000.0f, 2, true, 3.0f, 1.2667f}, // the grant already covers a third of the demand
        {1656, 1664, 82, 1450.0f, 0, true, 3.0f, 1.1812f},   // a long frame keeps the range's placement
        // Speech's or music's onset (no steady channel) keeps the fill's share: its extra bits were the
        // passage's after it.
        {1656, 1664, 82, 1450.0f, 2, false, 3.0f, 1.175f},
        {6000, 6144, 1000, 9000.0f, 2, false, 3.0f, 1.6f},
    };
    for (const Case& c : cases)
    {
        ElementRateState* r = a.rate();
        r->lowPe = 400.0f;
        r->highPe = 4000.0f;
        r->shortRun = 0;
        EXPECT_NEAR(reservoirBitFactor(r, a.state, c.reservoir, c.size, c.average, c.pe, c.window, c.steady,
                                       c.maxFactor),
                    c.expected, 1e-3f)
            << c.reservoir << " " << c.pe << " " << c.window << (c.steady ? " steady" : "");
    }
    // An attack may straddle two frames; a longer run of short frames is a passage of its own and keeps
    // the fill's share until another window ends it.
    ElementRateState* r = a.rate();
    r->lowPe = 400.0f;
    r->highPe = 4000.0f;
    r->shortRun = 0;
    for (int window : {2, 2, 2, 2, 1, 2})
    {
        const float expected = window == 1 ? 1.1812f : r->shortRun < 2 ? 3.0f : 1.175f;
        EXPECT_NEAR(reservoirBitFactor(r, a.state, 1656, 1664, 82, 1450.0f, window, true, 3.0f), expected,
                    1e-3f)
            << window;
    }
}

TEST(ThresholdAdjust, PeCorrection)
{
    float f = 1.0f;
    updatePeCorrection(&f, 1000.0f, 1000.0f, 0); // first frame: nothing used yet
    EXPECT_EQ(f, 1.0f);
    f = 1.1f;
    updatePeCorrection(&f, 1000.0f, 1000.0f, 2000); // peLast far below 0.65 x bitsPe
    EXPECT_EQ(f, 1.0f);
    f = 1.0f;
    updatePeCorrection(&f, 1000.0f, 1000.0f, 1000); // c = 1000/1180: new = 0.932
    EXPECT_NEAR(f, 0.7f + 0.3f * (1.1f * 1000.0f / 1180.0f), 1e-5f);
    for (int i = 0; i < 50; i++)
        updatePeCorrection(&f, 1000.0f, 1000.0f, 500);
    EXPECT_GE(f, 0.85f);
    EXPECT_LE(f, 1.15f);
}

TEST(ThresholdAdjust, SharesOfSilentStereoAndMonoElements)
{
    Adjust a(2, 64000);
    PsyOutChannel l = channel(1.0f, 10.0f), r = channel(1.0f, 10.0f); // silent: energies below thresholds
    PsyOutChannel* ch[] = {&l, &r};
    StereoToolsInfo stereo{};
    prepare(a.rate(), ch, 2);
    EXPECT_EQ(a.rate()->peData.pe, a.rate()->peOffset);
    float share[2];
    LayerCodingResult result{};
    adjustThresholds(a.state, a.rate(), ch, &stereo, share, 2, &result, 1000, 3000, 6000, 2.0f, 100, 0);
    EXPECT_FLOAT_EQ(share[0], 0.2f);
    EXPECT_FLOAT_EQ(share[1], 0.2f);
    EXPECT_FLOAT_EQ(l.sfbThreshold[0], 10.0f);

    Adjust m(1, 32000);
    PsyOutChannel mono = channel(100.0f, 1.0f);
    PsyOutChannel* one[] = {&mono};
    prepare(m.rate(), one, 1);
    adjustThresholds(m.state, m.rate(), one, &stereo, share, 1, &result, 5000, 3000, 6000, 2.0f, 100, 0);
    EXPECT_FLOAT_EQ(share[0], 1.0f);
    // Plenty of bits: the thresholds come back as they came in.
    EXPECT_FLOAT_EQ(mono.sfbThreshold[3], 1.0f);
}

TEST(ThresholdAdjust, ReductionMeetsATargetWithoutNonFiniteValues)
{
    for (float target : {2000.0f, 800.0f, 200.0f, 10.0f})
    {
        Adjust a(2, 48000);
        PsyOutChannel l = channel(1e6f, 1.0f), r = channel(3e5f, 1.0f);
        l.sfbPreEchoFactor[4] = 0.5f;
        PsyOutChannel* ch[] = {&l, &r};
        StereoToolsInfo stereo{};
        stereo.commonWindow = 1;
        for (int b = 0; b < 20; b += 3)
            stereo.msMask[b] = 1;
        prepare(a.rate(), ch, 2);
        const float before = a.rate()->peData.pe;
        ASSERT_GT(before, target);
        adaptThresholdsToPe(target, ch, &stereo, &a.rate()->peData, 2, &a.rate()->holeAvoidance,
                            &a.rate()->minSnr, a.rate()->weightedEnergy);
        EXPECT_TRUE(finite(l) && finite(r)) << target;
        EXPECT_LT(a.rate()->peData.pe, before) << target;
        EXPECT_TRUE(std::isfinite(a.rate()->peData.pe));
        if (target >= 800.0f)
        {
            EXPECT_LE(a.rate()->peData.pe, 1.2f * target) << target;
        }
    }
}

namespace
{
bool loudToneBand(int b)
{
    return b >= 2 && b < 7;
}

// A frame of 15 bands of 8 lines, a tone loud in bands 2-6 over faint leakage in the rest, whose
// thresholds and pre-echo weights stand faintWeight times a plain frame's (the frame after an onset
// holds them to the quiet before it); its thresholds adapted to target, from a demand over twice it.
void adaptOnsetFrame(Adjust& a, PsyOutChannel& c, float loudEnergy, float faintWeight, float target)
{
    ElementRateState* r = a.rate();
    c.sfbCnt = c.sfbActive = c.sfbPerGroup = c.maxSfbPerGroup = 15;
    for (int b = 0; b <= 15; b++)
        c.sfbOffset[b] = 8 * b;
    for (int b = 0; b < 15; b++)
    {
        const bool loud = loudToneBand(b);
        c.sfbEnergy[b] = loud ? loudEnergy : 1e-2f;
        c.sfbThreshold[b] = loud ? 1.0f : 1e-3f * faintWeight;
        c.sfbMinSnr[b] = loud ? 0.5f : 0.8f;
        c.sfbPreEchoFactor[b] = loud ? 1.0f : faintWeight;
        c.sfbSpreadedEnergy[b] = 0.5f * c.sfbEnergy[b];
        r->nLinesEstimate[0][b] = 4.0f;
    }
    PsyOutChannel* ch[] = {&c};
    StereoToolsInfo stereo{};
    preparePe(&r->peData, r->weightedEnergy, ch, r->nLinesEstimate, 1, r->peOffset);
    calcElementPe(&r->peData, ch, r->weightedEnergy, 1);
    ASSERT_GT(r->peData.pe, 2.0f * target);
    adaptThresholdsToPe(target, ch, &stereo, &r->peData, 1, &r->holeAvoidance, &r->minSnr, r->weightedEnergy);
    EXPECT_TRUE(finite(c));
}
} // namespace

// A tone spread over a few loud bands beside many faint leakage bands (the frame after an onset,
// whose thresholds still hold the silence before it). Giving up the minimum SNR must not raise a
// loud band the reduction left under its floor: the faint bands become holes first. A tone coded at
// the relaxed 1 dB SNR decodes with noise as loud as itself.
TEST(ThresholdAdjust, FaintBandsBecomeHolesBeforeTheLoudBandsLoseTheirSnr)
{
    const float target = 300.0f;
    for (float loudEnergy : {1e5f, 1e6f})
    {
        Adjust a(1, 12000);
        PsyOutChannel c{};
        ASSERT_NO_FATAL_FAILURE(adaptOnsetFrame(a, c, loudEnergy, 1.0f, target));
        int holes = 0;
        for (int b = 0; b < 15; b++)
        {
            if (loudToneBand(b))
                EXPECT_LT(c.sfbThreshold[b], 0.1f * c.sfbEnergy[b])
                    << "band " << b << ", tone " << loudEnergy;
            else
                holes += c.sfbThreshold[b] > c.sfbEnergy[b];
        }
        EXPECT_GT(holes, 5) << loudEnergy;
        EXPECT_LE(a.rate()->peData.pe, 1.1f * target) << loudEnergy;
    }
}

// The frame after an onset: the pre-echo control held the faint bands' thresholds to the quiet before it,
// which weights their energy by up to a hundredfold against their thresholds, the budget being counted on
// the weighted energies. A hole's threshold was set at twice the band's own energy, under the weighted one
// where that weight passes two: the band stayed coded, at the SNR the weight gave it (10 dB and more),
// while the pass counted its bits as freed. The frame overran its budget, and the quantiser took the
// bits from every band (a pair's quieter tone decoded at +3.2 dB). A band made a hole carries no lines,
// and the faint bands' holes bring the frame to its budget.
TEST(ThresholdAdjust, ABandMadeAHoleUnderAPreEchoWeightIsNotCoded)
{
    const float target = 300.0f;
    for (float weight : {0.05f, 0.2f, 0.01f, 0.45f})
    {
        Adjust a(1, 12000);
        PsyOutChannel c{};
        ASSERT_NO_FATAL_FAILURE(adaptOnsetFrame(a, c, 1e5f, weight, target));
        ElementRateState* r = a.rate();
        int holes = 0;
        for (int b = 0; b < 15; b++)
            if (!loudToneBand(b))
            {
                // Against the weighted energy, as the budget counts it: dropped, or kept at a few dB SNR.
                const float e = r->weightedEnergy[0][b];
                EXPECT_GE(c.sfbThreshold[b], 0.5f * e)
                    << "band " << b << " coded at " << 10.0f * std::log10(e / c.sfbThreshold[b])
                    << " dB SNR, weight " << weight;
                holes += c.sfbThreshold[b] >= e;
            }
        EXPECT_GT(holes, 5) << weight;
        EXPECT_LE(r->peData.pe, 1.1f * target) << weight;
    }
}

// Fills each channel's 20 bands of 8 lines with shareOf(band) of its level (the second channel apartDb
// under the first; bands under a tenth estimated at weakLines lines), lets shape change each channel's
// record, and adapts the thresholds to a fraction of the element's demand.
template <typename Share, typename Shape = void (*)(PsyOutChannel&)>
void adaptToneUnderShortBudget(Adjust& a, PsyOutChannel (&c)[2], int channels, float apartDb, float fraction,
                               float weakLines, Share shareOf, Shape shape = [](PsyOutChannel&) {})
{
    ElementRateState* r = a.rate();
    for (int ch = 0; ch < channels; ch++)
    {
        PsyOutChannel& p = c[ch];
        layTwentyBands(p);
        const float level = 1e7f * std::pow(10.0f, -0.1f * (ch == 0 ? 0.0f : apartDb));
        for (int b = 0; b < 20; b++)
        {
            const float share = shareOf(b);
            p.sfbEnergy[b] = level * share;
            p.sfbThreshold[b] = 1e-5f * p.sfbEnergy[b];
            p.sfbMinSnr[b] = 0.8f;
            p.sfbPreEchoFactor[b] = 1.0f;
            p.sfbSpreadedEnergy[b] = 0.5f * p.sfbEnergy[b];
            r->nLinesEstimate[ch][b] = share > 0.1f ? 6.0f : weakLines;
        }
        shape(p);
    }
    PsyOutChannel* ch[] = {&c[0], &c[1]};
    StereoToolsInfo stereo{};
    stereo.commonWindow = 1;
    preparePe(&r->peData, r->weightedEnergy, ch, r->nLinesEstimate, channels, r->peOffset);
    calcElementPe(&r->peData, ch, r->weightedEnergy, channels);
    adaptThresholdsToPe(fraction * r->peData.pe, ch, &stereo, &r->peData, channels, &r->holeAvoidance, &r->minSnr,
                        r->weightedEnergy);
}

namespace
{

// The noise the tone's two bands (8 and 9) keep, each coded (no hole), over the channel's energy, in dB;
// a band's noise counts at most its energy.
double toneBandsNoiseDb(const PsyOutChannel& p, int channel)
{
    double energy = 0.0, noise = 0.0;
    for (int b = 0; b < 20; b++)
        energy += p.sfbEnergy[b];
    for (int b : {8, 9})
    {
        EXPECT_LT(p.sfbThreshold[b], p.sfbEnergy[b]) << "band " << b << " a hole, channel " << channel;
        noise += std::min(p.sfbThreshold[b], p.sfbEnergy[b]);
    }
    return 10.0 * std::log10(noise / energy);
}

} // namespace

// A tone (two loud bands, their skirts beside them) in each channel of a pair or in one channel, under a
// budget of a fraction of its demand. The common reduction leaves every band near one noise level: the
// quieter channel's tone kept a few dB of SNR, and its own noise lifted its decoded peak by 4 dB. Each
// channel's tone bands together keep their noise at least 10 dB under the channel's energy, without
// becoming holes, whatever the other channel's level.
TEST(ThresholdAdjust, AToneKeepsItsSnrInTheQuieterChannelAndUnderAShortBudget)
{
    struct Case
    {
        int channels;
        float apartDb;  // the second channel under the first
        float fraction; // the granted PE over the demand
    };
    for (const Case& k :
         {Case{2, 15.0f, 0.15f}, Case{2, 24.0f, 0.15f}, Case{2, 6.0f, 0.1f}, Case{1, 0.0f, 0.1f}})
    {
        Adjust a(k.channels, 24000);
        PsyOutChannel c[2]{};
        c[0].steadyPeak = c[1].steadyPeak = 1; // a tone's window
        adaptToneUnderShortBudget(a, c, k.channels, k.apartDb, k.fraction, 2.0f, [](int b)
                                  { return b == 8 ? 1.0f : b == 9 ? 0.5f : b == 7 || b == 10 ? 0.04f : 1e-4f; });
        for (int n = 0; n < k.channels; n++)
        {
            ASSERT_TRUE(finite(c[n]));
            EXPECT_LE(toneBandsNoiseDb(c[n], n), -9.9)
                << "channel " << n << ", " << k.channels << " channels " << k.apartDb << " dB apart";
        }
    }
}

// A tone on the edge of two bands leaves the second a fourteenth or so of the first's energy, over the
// share that holds a band, and its other neighbour next to nothing. Under half its neighbours' mean, that
// band had its floor relaxed as a masked band's (above 20 kbit/s a channel), up to 1 dB SNR: its noise
// then as loud as the loud band's, the two lifted the decoded peak (+3.1 dB). The held bands keep their
// noise together 13 dB under the channel's energy, alone or beside a louder channel.
TEST(ThresholdAdjust, AToneOnTheEdgeOfTwoBandsKeepsBothHeldWhereTheShapingWouldRelaxOne)
{
    struct Case
    {
        int channels;
        float apartDb;
        float fraction;
        float second; // the second band's share of the first's energy
    };
    for (const Case& k : {Case{1, 0.0f, 0.1f, 0.07f}, Case{2, 20.0f, 0.15f, 0.08f}, Case{1, 0.0f, 0.2f, 0.1f}})
    {
        Adjust a(k.channels, 32000 * k.channels);
        PsyOutChannel c[2]{};
        c[0].steadyPeak = c[1].steadyPeak = 1; // a tone's window
        adaptToneUnderShortBudget(a, c, k.channels, k.apartDb, k.fraction, 2.0f,
                                  [&k](int b) { return b == 8 ? 1.0f : b == 9 ? k.second : 1e-4f; });
        for (int n = 0; n < k.channels; n++)
        {
            ASSERT_TRUE(finite(c[n]));
            EXPECT_LE(toneBandsNoiseDb(c[n], n), -12.9)
                << "channel " << n << " of " << k.channels << ", second band at " << k.second;
        }
    }
}

// A voice's or an instrument's first partials (three loud bands apart, a formant's weaker bands above)
// hold most of the window's energy as a tone's bands do, but the window is not steady: its samples peak
// where the partials meet, each with its own noise at its own phase. Under a tenth of the demand the
// partials are left to the common reduction; held as a tone's, they spent the bits the other bands needed
// (speech at 9 kbit/s lost its core's upper bands to holes).
TEST(ThresholdAdjust, AnUnsteadyWindowsLoudPartialsAreNotHeldAsATone)
{
    const auto partials = [](int b) {
        return b == 3 ? 1.0f : b == 6 ? 0.6f : b == 9 ? 0.4f : b >= 12 ? 0.02f : 1e-3f;
    };
    double partialNoiseDb[2] = {}, pe[2] = {};
    for (int steady : {1, 0})
    {
        Adjust a(1, 24000);
        PsyOutChannel c[2]{};
        c[0].steadyPeak = steady;
        adaptToneUnderShortBudget(a, c, 1, 0.0f, 0.1f, 2.0f, partials);
        ASSERT_TRUE(finite(c[0]));
        double energy = 0.0, noise = 0.0;
        for (int b = 0; b < 20; b++)
            energy += c[0].sfbEnergy[b];
        for (int b : {3, 6, 9})
            noise += std::min(c[0].sfbThreshold[b], c[0].sfbEnergy[b]);
        partialNoiseDb[steady] = 10.0 * std::log10(noise / energy);
        pe[steady] = a.rate()->peData.pe;
    }
    EXPECT_LE(partialNoiseDb[1], -12.9) << "a steady window's partials are held as a tone's";
    EXPECT_GT(partialNoiseDb[0], -6.0) << "an unsteady window's are not";
    EXPECT_LT(pe[0], 0.9 * pe[1]) << "the hold's bits are left to the budget";
}

namespace
{

// A pair of 20 bands whose energies are set, band 8 coded in mid/side, its thresholds adapted to
// fraction of the demand (bands from manyLines up estimated at six lines).
void adaptPairWithBand8InMidSide(Adjust& a, PsyOutChannel c[2], float manyLines, float fraction)
{
    ElementRateState* r = a.rate();
    for (int ch = 0; ch < 2; ch++)
    {
        PsyOutChannel& p = c[ch];
        for (int b = 0; b < 20; b++)
        {
            p.sfbThreshold[b] = 1e-5f * p.sfbEnergy[b];
            p.sfbMinSnr[b] = 0.8f;
            p.sfbPreEchoFactor[b] = 1.0f;
            p.sfbSpreadedEnergy[b] = 0.5f * p.sfbEnergy[b];
            r->nLinesEstimate[ch][b] = p.sfbEnergy[b] >= manyLines ? 6.0f : 2.0f;
        }
    }
    PsyOutChannel* ch[] = {&c[0], &c[1]};
    StereoToolsInfo stereo{};
    stereo.commonWindow = 1;
    stereo.msDigest = MS_SOME;
    stereo.msMask[8] = 1;
    preparePe(&r->peData, r->weightedEnergy, ch, r->nLinesEstimate, 2, r->peOffset);
    calcElementPe(&r->peData, ch, r->weightedEnergy, 2);
    adaptThresholdsToPe(fraction * r->peData.pe, ch, &stereo, &r->peData, 2, &r->holeAvoidance, &r->minSnr,
                        r->weightedEnergy);
}

// A pair meeting in band 8, coded in mid and side: the left's tone in band 12 and its part of band 8
// (mid), the right's tone (rightTone) in band 9 and its skirt in band 8 (side), its thresholds adapted
// to fraction of the demand.
void adaptPairMeetingInOneBand(Adjust& a, PsyOutChannel c[2], float rightTone, float mid, float fraction)
{
    for (int ch = 0; ch < 2; ch++)
    {
        PsyOutChannel& p = c[ch];
        layTwentyBands(p);
        for (int b = 0; b < 20; b++)
            p.sfbEnergy[b] =
                ch == 0 ? (b == 12 ? 1e7f : b == 8 ? mid : 1e3f) : (b == 9 ? rightTone : b == 8 ? 1e5f : 1e2f);
    }
    adaptPairWithBand8InMidSide(a, c, 1e5f, fraction);
}

} // namespace

// A pair's band in mid/side where the quieter channel (right) has the skirt of its own tone and the louder
// one (left) a part of its tone's: the mid under a sixteenth of the left's energy, the side over a
// sixteenth of the right's. Under a short budget a side part under 0.4 of the mid's floor was dropped,
// and the decoder played the mid in both channels: the right took half the left's band, over its own
// tone (+3.3 dB). A side part held for the right's peak stays coded; one that is not (the right's own
// tone far louder elsewhere) is still dropped.
TEST(ThresholdAdjust, ASideBandHeldForTheQuieterChannelsPeakIsNotDropped)
{
    for (float rightTone : {4e5f, 4e6f})
    {
        Adjust a(2, 18000);
        PsyOutChannel c[2]{};
        c[0].steadyPeak = c[1].steadyPeak = 1; // a tone's window
        adaptPairMeetingInOneBand(a, c, rightTone, 4e5f, 0.17f);
        ASSERT_TRUE(finite(c[0]) && finite(c[1]));
        if (rightTone < 1e6f)
            EXPECT_LT(c[1].sfbThreshold[8], 0.2f * c[1].sfbEnergy[8]) << "the side part of band 8 dropped";
        else
            EXPECT_GT(c[1].sfbThreshold[8], c[1].sfbEnergy[8]) << "the side part of band 8 kept";
    }
}

// The same pair's band in mid/side, the side held for the right's peak and the mid, under a sixteenth of
// the left's energy, not held. The decoder plays both parts' noise in each channel: the mid left at
// 1 dB SNR put noise as loud as itself over the right's tone (+3 to +4.5 dB). A mid over that sixteenth
// is held for the left's own peak, to a noise budget of the left's energy, and that noise too played over
// the right's tone (+3.2 dB). Both parts' noise together stays 10 dB under the right channel's energy,
// whatever the budget.
TEST(ThresholdAdjust, AMidPartBesideASideHeldForTheQuieterChannelsPeakKeepsItsNoiseUnderThatPeak)
{
    struct Case
    {
        float rightTone; // the right's own tone in band 9
        float mid;       // the mid part of band 8
        float fraction;  // the granted PE over the demand
    };
    for (const Case& k : {Case{2e5f, 3e5f, 0.2f}, Case{2e5f, 4e5f, 0.17f}, Case{4e5f, 6e5f, 0.2f},
                          Case{2e5f, 1e6f, 0.2f}, Case{4e5f, 2e6f, 0.15f}, Case{2e5f, 1e6f, 0.4f}})
    {
        Adjust a(2, 18000);
        PsyOutChannel c[2]{};
        c[0].steadyPeak = c[1].steadyPeak = 1; // a tone's window
        adaptPairMeetingInOneBand(a, c, k.rightTone, k.mid, k.fraction);
        ASSERT_TRUE(finite(c[0]) && finite(c[1]));
        double right = 0.0;
        for (int b = 0; b < 20; b++)
            right += c[1].sfbEnergy[b];
        const double noise =
            std::min(c[0].sfbThreshold[8], c[0].sfbEnergy[8]) + std::min(c[1].sfbThreshold[8], c[1].sfbEnergy[8]);
        EXPECT_LE(10.0 * std::log10(noise / right), -10.0)
            << "right's tone " << k.rightTone << ", mid " << k.mid << ", " << k.fraction << " of the demand";
    }
}

// The same pair's band with the mid under a quarter of the side, yet over the noise the side is held to for
// the right's peak: the mid is held to that noise too. The pair's floors were then relaxed by how far the
// side stood over the mid, which lifted the mid's floor to its energy and over: dropped or left near 1 dB
// SNR, its noise, played in the right channel too, stood 8 dB under the right's tone (+4.5 dB). While the
// side is coded the mid keeps no more noise than it; the two parts are dropped together or not at all.
TEST(ThresholdAdjust, AMidPartFarUnderASideHeldForThePeakKeepsTheSidesNoise)
{
    struct Case
    {
        float mid;      // the mid part of band 8; the side's is 1e5
        float fraction; // the granted PE over the demand
    };
    for (const Case& k : {Case{1.2e4f, 0.2f}, Case{2e4f, 0.15f}, Case{1.2e4f, 0.1f}, Case{1.2e4f, 0.3f},
                          Case{2e4f, 0.4f}, Case{1.2e4f, 0.5f}})
    {
        Adjust a(2, 18000);
        PsyOutChannel c[2]{};
        c[0].steadyPeak = c[1].steadyPeak = 1; // a tone's window
        adaptPairMeetingInOneBand(a, c, 2e5f, k.mid, k.fraction);
        ASSERT_TRUE(finite(c[0]) && finite(c[1]));
        const bool sideCoded = c[1].sfbThreshold[8] < c[1].sfbEnergy[8];
        const bool midCoded = c[0].sfbThreshold[8] < c[0].sfbEnergy[8];
        EXPECT_EQ(midCoded, sideCoded) << "mid " << k.mid << ", " << k.fraction << " of the demand";
        if (!sideCoded)
            continue;
        const float sideNoise = c[1].sfbMinSnr[8] * c[1].sfbEnergy[8];
        ASSERT_LT(c[1].sfbThreshold[8], 1.05f * sideNoise) << "the side part held for the right's peak";
        EXPECT_LE(c[0].sfbThreshold[8], 1.05f * sideNoise)
            << "mid " << k.mid << ", " << k.fraction << " of the demand";
    }
}

namespace
{

// A pair whose quieter channel (right) has its tone in band 8, its skirts in bands 7 and 9, while the
// louder one (left) has its tone in band 12 and leakage in band 8 at leak times the right's energy there,
// in phase with the right's tone (sign 1) or against it (sign -1). Band 8 is coded in mid and side, the
// lines laid as the decoder takes them back (left = mid + side, right = mid - side); the thresholds are
// adapted to fraction of the demand.
void adaptToneInAMidSideBand(Adjust& a, PsyOutChannel c[2], float leak, float sign, float fraction)
{
    const float right[20] = {1e2f, 1e2f, 1e2f, 1e2f, 1e2f, 1e2f, 1e2f, 2e3f, 1e5f, 2e3f,
                             1e2f, 1e2f, 1e2f, 1e2f, 1e2f, 1e2f, 1e2f, 1e2f, 1e2f, 1e2f};
    for (int ch = 0; ch < 2; ch++)
    {
        PsyOutChannel& p = c[ch];
        layTwentyBands(p);
        for (int b = 0; b < 20; b++)
        {
            const float e = ch == 0 ? (b == 12 ? 1e7f : 1e3f) : right[b];
            for (int i = p.sfbOffset[b]; i < p.sfbOffset[b + 1]; i++)
                p.spectrum[i] = std::sqrt(e / 8.0f) * (i % 2 ? -1.0f : 1.0f);
        }
    }
    for (int i = c[0].sfbOffset[8]; i < c[0].sfbOffset[9]; i++)
    {
        const float l = std::sqrt(leak) * c[1].spectrum[i];
        const float rr = sign * c[1].spectrum[i];
        c[0].spectrum[i] = 0.5f * (l + rr);
        c[1].spectrum[i] = 0.5f * (l - rr);
    }
    for (int ch = 0; ch < 2; ch++)
    {
        PsyOutChannel& p = c[ch];
        for (int b = 0; b < 20; b++)
        {
            double e = 0.0;
            for (int i = p.sfbOffset[b]; i < p.sfbOffset[b + 1]; i++)
                e += double(p.spectrum[i]) * p.spectrum[i];
            p.sfbEnergy[b] = float(e);
        }
    }
    adaptPairWithBand8InMidSide(a, c, 1e4f, fraction);
}

} // namespace

// The same meeting seen from the quieter channel's side: its tone's own band coded in mid and side beside
// the louder tone's leakage. In phase with the leakage the right's tone lay in the mid, under a sixteenth
// of the left's energy, its side next to nothing; against it, in a side that carried the leakage too and
// was held to that larger energy. Judged by its parts, the band was not the right's peak, or held to
// twice the noise the right's tone may carry (both parts' noise plays in each channel): the right decoded
// its tone at 3-11 dB SNR (+3.2 to +4.6 dB). Both parts' noise together stays 10 dB under the right
// channel's energy, whatever the phase, the leakage and the budget.
TEST(ThresholdAdjust, AQuieterChannelsToneInAMidSideBandKeepsItsSnrAsTheDecoderPlaysIt)
{
    struct Case
    {
        float leak;     // the left's leakage in band 8 over the right's tone there
        float sign;     // in phase with the right's tone (1) or against it (-1)
        float fraction; // the granted PE over the demand
    };
    for (const Case& k : {Case{1.0f, 1.0f, 0.2f}, Case{1.0f, 1.0f, 0.3f}, Case{0.5f, 1.0f, 0.2f},
                          Case{2.5f, -1.0f, 0.2f}, Case{2.5f, -1.0f, 0.3f}, Case{1.0f, -1.0f, 0.15f}})
    {
        Adjust a(2, 18000);
        PsyOutChannel c[2]{};
        c[0].steadyPeak = c[1].steadyPeak = 1; // a tone's window
        adaptToneInAMidSideBand(a, c, k.leak, k.sign, k.fraction);
        ASSERT_TRUE(finite(c[0]) && finite(c[1]));
        double right = 0.0;
        for (int b = 0; b < 20; b++)
            right += b == 8 ? 1e5 : c[1].sfbEnergy[b];
        const double noise = std::min(c[0].sfbThreshold[8], c[0].sfbEnergy[8]) +
                             std::min(c[1].sfbThreshold[8], c[1].sfbEnergy[8]);
        EXPECT_LE(10.0 * std::log10(noise / right), -10.0)
            << "leak " << k.leak << ", sign " << k.sign << ", " << k.fraction << " of the demand";
    }
}

// A short frame of four groups of five bands, each channel's tone in the second band of every group (its
// level changing from group to group, a skirt beside it), the right one 20 dB under the left, under a
// budget of a fraction of the pair's demand. The right's held band became a hole in its quieter groups
// and stayed coded in the others: the coded window's aliasing, which the overlap of the window beside it
// cancels, stood over the tone (+4 dB). A band held for a channel's peak in a short frame is coded in
// every group or in none. So too where the first group holds the tone's onset, its bands weighted by the
// pre-echo control (their thresholds held to the quiet before it): judged coded by its own energy against
// a threshold the weight had raised, that group passed for a hole and stayed coded while the others went.
// A band is coded where its weighted energy, as the budget counts it, stands over its threshold.
TEST(ThresholdAdjust, AToneHeldThroughAShortFramesGroupsIsCodedInEveryGroupOrNone)
{
    static const float level[4] = {1.0f, 0.4f, 1.0f, 0.25f};
    struct Case
    {
        float fraction;
        float onsetWeight; // the first group's pre-echo factor
    };
    for (const Case& k : {Case{0.15f, 1.0f}, Case{0.18f, 1.0f}, Case{0.1f, 1.0f}, Case{0.3f, 1.0f},
                          Case{0.05f, 1.0f}, Case{0.15f, 0.02f}, Case{0.1f, 0.01f}, Case{0.3f, 0.03f}})
    {
        Adjust a(2, 36000);
        PsyOutChannel c[2]{};
        c[0].steadyPeak = c[1].steadyPeak = 1; // a tone's window
        adaptToneUnderShortBudget(
            a, c, 2, 20.0f, k.fraction, 2.0f,
            [](int b) { return b % 5 == 1 ? level[b / 5] : b % 5 == 2 ? 0.05f * level[b / 5] : 1e-4f; },
            [&k](PsyOutChannel& p)
            {
                p.sfbPerGroup = p.maxSfbPerGroup = 5;
                p.windowSequence = 2;
                for (int b = 0; b < 5; b++)
                    p.sfbPreEchoFactor[b] = k.onsetWeight;
            });
        for (int n = 0; n < 2; n++)
        {
            ASSERT_TRUE(finite(c[n]));
            int coded = 0;
            for (int g = 0; g < 4; g++)
                coded += c[n].sfbThreshold[5 * g + 1] < a.rate()->weightedEnergy[n][5 * g + 1] ? 1 : 0;
            EXPECT_TRUE(coded == 0 || coded == 4)
                << "channel " << n << ": the tone coded in " << coded << " of 4 groups, " << k.fraction
                << " of the demand, onset weight " << k.onsetWeight;
        }
    }
}

// A glide across a long window: two loud bands and skirts beside them that each hold too little of the
// group's energy to be held, under a budget of a fraction of the demand. The skirts go to a few dB of SNR
// or to holes, and their noise plays under the same peak: the noise of all the group's bands together
// (a hole's is its own energy) stays 10 dB under the channel's energy, alone or beside a louder channel.
TEST(ThresholdAdjust, AGlidesPeakNoiseWithItsSkirtsStaysUnderItsBudget)
{
    struct Case
    {
        int channels;
        float apartDb;
        float fraction;
        float skirt; // each skirt band's share of the loudest band
    };
    for (const Case& k : {Case{1, 0.0f, 0.1f, 0.02f}, Case{2, 15.0f, 0.15f, 0.025f}, Case{1, 0.0f, 0.15f, 0.015f}})
    {
        Adjust a(k.channels, 24000);
        PsyOutChannel c[2]{};
        c[0].steadyPeak = c[1].steadyPeak = 1; // a tone's window
        adaptToneUnderShortBudget(a, c, k.channels, k.apartDb, k.fraction, 3.0f, [&k](int b)
                                  { return b == 8 ? 1.0f : b == 9 ? 0.6f : b >= 6 && b <= 11 ? k.skirt : 1e-4f; });
        for (int n = 0; n < k.channels; n++)
        {
            ASSERT_TRUE(finite(c[n]));
            double energy = 0.0, noise = 0.0;
            for (int b = 0; b < 20; b++)
            {
                energy += c[n].sfbEnergy[b];
                noise += std::min(c[n].sfbThreshold[b], c[n].sfbEnergy[b]);
            }
            EXPECT_LE(10.0 * std::log10(noise / energy), -9.9)
                << "channel " << n << ", " << k.channels << " channels, skirts at " << k.skirt;
        }
    }
}

// The noise left in bands first to last still coded (their threshold under their energy) and holding
// over minShare of the window's energy, in dB against that energy; coded counts those bands.
double heldNoiseDb(const PsyOutChannel& p, double minShare, int& coded, int first = 5, int last = 12)
{
    double energy = 0.0, noise = 0.0;
    for (int b = 0; b < 20; b++)
        energy += p.sfbEnergy[b];
    for (int b = first; b <= last; b++)
        if (p.sfbThreshold[b] < p.sfbEnergy[b] && p.sfbEnergy[b] > minShare * energy)
        {
            noise += p.sfbThreshold[b];
            coded++;
        }
    return 10.0 * std::log10(noise / energy);
}

// A fast glide across a long window: the window spreads it evenly over eight bands, none of which, nor
// any four, holds enough of the group's energy to be a tone's, under a budget of a fraction of its
// demand. Where the window's input is steady around its peak, the bands still coded (a hole takes its
// band's part away; it lowers the peak, never lifts it) keep their noise together 10 dB under the
// channel's energy: relaxed to 1 dB SNR they decoded at 2.5 times the input's peak. The same spread
// unmarked (noise) is left to the common reduction, which takes it past that.
TEST(ThresholdAdjust, AGlideSpreadOverManyBandsKeepsItsSnrWhereTheInputIsSteady)
{
    struct Case
    {
        int channels;
        float apartDb;
        float fraction;
    };
    for (const Case& k : {Case{1, 0.0f, 0.1f}, Case{1, 0.0f, 0.2f}, Case{2, 12.0f, 0.15f}})
        for (int steady : {1, 0})
        {
            Adjust a(k.channels, 16000);
            PsyOutChannel c[2]{};
            c[0].steadyPeak = c[1].steadyPeak = steady;
            adaptToneUnderShortBudget(a, c, k.channels, k.apartDb, k.fraction, 3.0f,
                                      [](int b) { return b >= 5 && b <= 12 ? 1.0f : 1e-4f; });
            for (int n = 0; n < k.channels; n++)
            {
                ASSERT_TRUE(finite(c[n]));
                int coded = 0;
                const double db = heldNoiseDb(c[n], 0.0, coded);
                ASSERT_GE(coded, 4) << "channel " << n;
                if (steady)
                    EXPECT_LE(db, -9.9) << "channel " << n << ", " << k.channels << " channels, fraction "
                                        << k.fraction;
                else
                    EXPECT_GT(db, -9.9) << "channel " << n << ", " << k.channels << " channels, fraction "
                                        << k.fraction;
            }
        }
}

// Each band's energy laid on the given lines of its eight (alternating in sign), the rest silent.
void layLines(PsyOutChannel& p, int lines)
{
    for (int b = 0; b < 20; b++)
        for (int i = 0; i < 8; i++)
            p.spectrum[8 * b + i] =
                i < lines ? std::sqrt(p.sfbEnergy[b] / float(lines)) * (i % 2 ? -1.0f : 1.0f) : 0.0f;
}

// The noise of a window's held bands lies on the lines that carry the signal; over L of them it peaks
// like noise, sqrt(2 ln L) times its RMS, where a tone's on its two or three lines peaks as the tone
// does. A fast glide a long window spreads over eight bands, evenly over 32 or all 64 of their lines,
// at a tone's budget (13 dB under the group's energy) played 3.7 dB over its input's peak: under a short
// budget its bands still coded (a hole takes its band's part away) keep their noise together under that
// budget by ln L, alone or beside a louder channel. Two partials far apart in a window as steady (music
// passes that test) are no glide's path, and their input's crest is no sinusoid's: a tone's budget.
TEST(ThresholdAdjust, AGlidesNoiseSpreadOverManyLinesIsHeldUnderItsCrest)
{
    struct Case
    {
        int channels;
        float apartDb;
        float fraction;
        int lines; // of each band's eight that carry its energy
        bool path; // bands 5 to 12 evenly, or 5 and 12 alone
    };
    for (const Case& k : {Case{1, 0.0f, 0.1f, 8, true}, Case{1, 0.0f, 0.2f, 4, true}, Case{2, 12.0f, 0.25f, 8, true},
                          Case{2, 6.0f, 0.2f, 4, true}, Case{1, 0.0f, 0.1f, 8, false}, Case{2, 6.0f, 0.05f, 8, false}})
    {
        Adjust a(k.channels, 16000);
        PsyOutChannel c[2]{};
        c[0].steadyPeak = c[1].steadyPeak = 1;
        adaptToneUnderShortBudget(
            a, c, k.channels, k.apartDb, k.fraction, 3.0f,
            [&k](int b) { return (k.path ? b >= 5 && b <= 12 : b == 5 || b == 12) ? 1.0f : 1e-4f; },
            [&k](PsyOutChannel& p) { layLines(p, k.lines); });
        const double crestDb = 10.0 * std::log10(std::log((k.path ? 8.0 : 2.0) * k.lines));
        for (int n = 0; n < k.channels; n++)
        {
            ASSERT_TRUE(finite(c[n]));
            int coded = 0;
            const double db = heldNoiseDb(c[n], 0.1, coded);
            ASSERT_GE(coded, k.path ? 4 : 2) << "channel " << n;
            if (k.path)
                EXPECT_LE(db, -13.0 - crestDb + 0.1)
                    << "channel " << n << " of " << k.channels << ", " << k.lines << " lines per band";
            else
                EXPECT_GT(db, -13.0 - crestDb + 1.0) << "channel " << n << " of " << k.channels << ", partials";
        }
    }
}

// A glide passes through every band of its path at full amplitude, however little of a long window's
// energy the band at the path's end holds (here a fortieth of a loud band's, under the share that holds
// a band). Masked by its neighbour (its threshold over its energy), it was dropped, and the next window's
// part of the glide there lost the overlap that cancels its aliasing (+3.6 dB). In a window steady
// around its peak it is coded, its noise within the held bands' budget; elsewhere it stays masked.
TEST(ThresholdAdjust, AMaskedBandAtTheEndOfAGlidesPathIsCodedWhereTheWindowIsSteady)
{
    for (int channels : {1, 2})
        for (int steady : {1, 0})
        {
            Adjust a(channels, 16000);
            PsyOutChannel c[2]{};
            c[0].steadyPeak = c[1].steadyPeak = steady;
            adaptToneUnderShortBudget(
                a, c, channels, 9.0f, 0.4f, 3.0f,
                [](int b) { return b >= 5 && b <= 12 ? 1.0f : b == 13 ? 0.025f : 1e-4f; },
                [](PsyOutChannel& p)
                {
                    layLines(p, 8);
                    p.sfbThreshold[13] = p.sfbSpreadedEnergy[13] = 2.0f * p.sfbEnergy[13];
                });
            for (int n = 0; n < channels; n++)
            {
                ASSERT_TRUE(finite(c[n]));
                const float snrDb = 10.0f * std::log10(c[n].sfbEnergy[13] / c[n].sfbThreshold[13]);
                if (steady)
                    EXPECT_GE(snrDb, 3.0f) << "channel " << n << " of " << channels;
                else
                    EXPECT_LT(snrDb, 0.0f) << "channel " << n << " of " << channels;
            }
        }
}

// A sweep over two octaves or more within one window spreads its energy about evenly over more bands than
// sixteen: the bands a little over the share that holds a band lie anywhere on its path, and the bands
// beyond the first and last of them, as loud as the held ones but a little under that share, were no
// part of the path. The window was then no glide's, its unheld bands went to 1 dB SNR or to holes; in a
// group of short windows, where no four bands held three quarters of the energy, no band was held at all
// (+4 to +7.8 dB on gated sweeps at low rates). The path runs on over each band beside it over its share
// of the budget: under a short budget the sweep's bands still coded (a hole takes its band's part away)
// keep their noise together under the tone's budget (13 dB under the window's energy), in a long window
// and in a short frame steady around their peak alike. The same bands with gaps between (partials), or
// in a short frame whose input is not steady (noise, a burst), are left to the common reduction.
TEST(ThresholdAdjust, ASweepSpreadOverMoreThanSixteenBandsIsHeldAlongItsWholePath)
{
    // Bands 1 to 18, a fifth of them a little over a sixteenth of the window's energy.
    static const float sweep[18] = {0.8f, 0.9f, 1.0f, 1.2f, 0.9f, 1.0f, 1.3f, 0.8f, 1.0f,
                                    1.2f, 0.9f, 1.0f, 1.3f, 0.9f, 1.0f, 1.2f, 0.9f, 0.8f};
    struct Case
    {
        int channels;
        float apartDb;
        float fraction;
        bool shortGroup; // a group of short windows, else a long window
        bool steady;     // the input steady around its peak
        bool gaps;       // every third band of the path silent
    };
    for (const Case& k : {Case{1, 0.0f, 0.1f, false, true, false}, Case{2, 6.0f, 0.3f, false, true, false},
                          Case{1, 0.0f, 0.1f, true, true, false}, Case{1, 0.0f, 0.2f, true, true, false},
                          Case{1, 0.0f, 0.1f, true, true, true}, Case{1, 0.0f, 0.1f, true, false, false}})
    {
        Adjust a(k.channels, 16000);
        PsyOutChannel c[2]{};
        adaptToneUnderShortBudget(
            a, c, k.channels, k.apartDb, k.fraction, 3.0f,
            [&k](int b)
            { return b >= 1 && b <= 18 && !(k.gaps && b % 3 == 0) ? sweep[b - 1] / 18.0f : 1e-4f; },
            [&k](PsyOutChannel& p)
            {
                layLines(p, 8);
                p.windowSequence = k.shortGroup ? 2 : 0;
                p.steadyPeak = k.steady ? 1 : 0;
            });
        for (int n = 0; n < k.channels; n++)
        {
            ASSERT_TRUE(finite(c[n]));
            int coded = 0;
            const double db = heldNoiseDb(c[n], 0.0, coded, 1, 18);
            ASSERT_GE(coded, 4) << "channel " << n << " of " << k.channels;
            const char* what = k.shortGroup ? ", short group" : ", long window";
            if (k.gaps || !k.steady)
                EXPECT_GT(db, -9.9) << "channel " << n << " of " << k.channels << what
                                    << (k.gaps ? ", gaps" : ", not steady");
            else
                EXPECT_LE(db, -13.0 + 0.1) << "channel " << n << " of " << k.channels << what;
        }
    }
}

TEST(ThresholdAdjust, NoActiveLinesAndZeroThresholdsStayFinite)
{
    Adjust a(1, 20000);
    PsyOutChannel c = channel(50.0f, 0.0f);
    PsyOutChannel* ch[] = {&c};
    StereoToolsInfo stereo{};
    ElementRateState* r = a.rate();
    // No line estimates: no active lines at all.
    for (int b = 0; b < 20; b++)
        r->nLinesEstimate[0][b] = 0.0f;
    preparePe(&r->peData, r->weightedEnergy, ch, r->nLinesEstimate, 1, 0.0f);
    calcElementPe(&r->peData, ch, r->weightedEnergy, 1);
    EXPECT_EQ(r->peData.activeLines, 0.0f);
    adaptThresholdsToPe(1.0f, ch, &stereo, &r->peData, 1, &r->holeAvoidance, &r->minSnr, r->weightedEnergy);
    EXPECT_TRUE(finite(c));
    // Zero thresholds with active lines.
    PsyOutChannel z = channel(50.0f, 0.0f);
    PsyOutChannel* zc[] = {&z};
    prepare(r, zc, 1);
    EXPECT_TRUE(std::isfinite(r->peData.pe));
    float share[1];
    LayerCodingResult result{};
    adjustThresholds(a.state, r, zc, &stereo, share, 1, &result, 300, 0, 6000, 2.0f, 50, 0);
    EXPECT_TRUE(finite(z));
    EXPECT_TRUE(std::isfinite(result.pe));
    EXPECT_TRUE(std::isfinite(share[0]));
}

TEST(ThresholdAdjust, QualityPathGrantsByQualityAndMaximumBits)
{
    // The grant is min(quality x ln(pe / quality + 1), 0.9 x 1.18 x maxBits): always below the PE, more
    // for a higher quality, and capped by the bits.
    struct Case
    {
        float quality;
        int maxBits;
    };
    const Case cases[] = {{10000.0f, 100000}, {700.0f, 100000}, {10000.0f, 300}};
    float after[3];
    for (int k = 0; k < 3; k++)
    {
        const Case& c = cases[k];
        Adjust a(1, 64000);
        PsyOutChannel ch = channel(1e5f, 1.0f);
        PsyOutChannel* one[] = {&ch};
        StereoToolsInfo stereo{};
        prepare(a.rate(), one, 1);
        const float pe = a.rate()->peData.pe;
        const float grant =
            std::min(c.quality * std::log(pe / c.quality + 1.0f), 0.9f * 1.18f * float(c.maxBits));
        float share[1];
        LayerCodingResult result{};
        result.pe = -7.0f;
        adjustThresholdsQuality(a.state, a.rate(), one, &stereo, share, 1, &result, c.maxBits, c.quality);
        EXPECT_EQ(result.pe, -7.0f); // the quality path leaves the result alone
        after[k] = a.rate()->peData.pe;
        EXPECT_LT(after[k], pe);
        EXPECT_LE(after[k], 1.2f * grant) << c.quality << " " << c.maxBits;
        EXPECT_GT(ch.sfbThreshold[0], 1.0f);
        EXPECT_FLOAT_EQ(share[0], 1.0f);
    }
    EXPECT_GT(after[0], after[1]);
    EXPECT_GT(after[0], after[2]);
}
