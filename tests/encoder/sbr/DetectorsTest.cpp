// The inverse-filtering detector, the noise-floor estimator and the missing-harmonics detector on
// hand-made tonality quotas.
#include "FrameGrid.h"
#include "InvFiltDetector.h"
#include "MissingHarmonics.h"
#include "NoiseFloorEstimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace
{

struct Quotas
{
    std::vector<std::vector<float>> rows{2, std::vector<float>(64, 0.0f)};
    std::vector<float*> pointers{rows[0].data(), rows[1].data()};
    int index[64];
    // Input channels 14..46 take one quota, their sources (the patch maps them onto 2..13) another.
    void set(float input, float source)
    {
        for (auto& r : rows)
            for (int k = 0; k < 64; ++k)
                r[k] = k >= 14 ? input : source;
    }
    Quotas()
    {
        for (int k = 0; k < 64; ++k)
            index[k] = k < 14 ? k : 2 + (k - 14) % 12;
    }
};

const int kNoiseTable[2] = {14, 47};

TEST(InvFiltDetector, LevelsFromTheRegionTable)
{
    const struct
    {
        float input, source, energy;
        int level;
    } cases[] = {
        {1000.0f, 0.5f, 1e9f, 0}, // tonal input, noisy source: nothing to whiten
        {0.5f, 1000.0f, 1e9f, 3}, // noisy input, tonal source: strong
        {0.0f, 0.0f, 1e9f, 2},    // both measures at the floor, loud frame
        {0.0f, 0.0f, 1.0f, 0},    // the same in a quiet frame: the energy compensation takes it to 0
    };
    for (const auto& c : cases)
    {
        InvFiltDetector* det = nullptr;
        ASSERT_EQ(createInvFiltDetector(&det, 0, kNoiseTable, 1, 0), nullptr);
        Quotas q;
        q.set(c.input, c.source);
        const float energy[2] = {c.energy, c.energy};
        int level = -1;
        for (int frame = 0; frame < 3; ++frame) // fills the three-frame history
            detectInvFiltLevels(det, q.pointers.data(), energy, q.index, 0, 2, 0, &level, 0);
        EXPECT_EQ(level, c.level) << c.input << " " << c.source << " " << c.energy;
        destroyInvFiltDetector(det);
    }
    InvFiltDetector* det = nullptr;
    EXPECT_NE(createInvFiltDetector(&det, 1, kNoiseTable, 1, 0), nullptr);
    EXPECT_NE(createInvFiltDetector(&det, 0, kNoiseTable, 11, 0), nullptr);
}

TEST(InvFiltDetector, HysteresisHoldsTheRegion)
{
    InvFiltDetector* det = nullptr;
    ASSERT_EQ(createInvFiltDetector(&det, 0, kNoiseTable, 1, 0), nullptr);
    Quotas q;
    q.set(0.5f, static_cast<float>(std::exp(10.5 / 4.3280851))); // source measure 10.5
    const float energy[2] = {1e9f, 1e9f};
    int level;
    for (int frame = 0; frame < 3; ++frame)
        detectInvFiltLevels(det, q.pointers.data(), energy, q.index, 0, 2, 0, &level, 0);
    for (int previous : {1, 2})
    {
        det->prevRegionSbr[0] = previous;
        detectInvFiltLevels(det, q.pointers.data(), energy, q.index, 0, 2, 0, &level, 0);
        EXPECT_EQ(det->prevRegionSbr[0], previous);
    }
    destroyInvFiltDetector(det);
}

TEST(NoiseFloorEstimator, SilenceNoiseAndTransientReset)
{
    const int low[9] = {14, 16, 18, 20, 24, 28, 33, 39, 47};
    const int offsets[5] = {0, 0, 0, 0, 0};
    NoiseFloorEstimator* est = nullptr;
    ASSERT_EQ(createNoiseFloorEstimator(&est, 6, low, 8, 2, offsets, 16, 0), nullptr);
    ASSERT_EQ(est->numBands, 3);
    SbrFrameGrid grid{};
    grid.numEnvelopes = 1;
    grid.numNoiseEnvelopes = 1;
    Quotas q;
    const int invf[10] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    float out[10];
    for (int frame = 0; frame < 4; ++frame)
        estimateNoiseFloor(est, &grid, out, q.pointers.data(), q.index, 0, 0, 2, 2, 0, invf, 0);
    for (int b = 0; b < 3; ++b)
        EXPECT_NEAR(out[b], 6.0 + std::log2(101.59367), 1e-3); // a silent band: the lowest noise floor
    // A noisy band (quota 1 in input and source) in a transient frame: no smoothing, level 1.
    q.set(1.0f, 1.0f);
    estimateNoiseFloor(est, &grid, out, q.pointers.data(), q.index, 0, 0, 2, 2, 1, invf, 0);
    for (int b = 0; b < 3; ++b)
        EXPECT_NEAR(out[b], 6.0, 1e-4);
    // A noisy band over a tonal source asks for much noise: capped at the limit (6 x 3 dB: 6 - 2).
    q.set(0.5f, 100.0f);
    estimateNoiseFloor(est, &grid, out, q.pointers.data(), q.index, 0, 0, 2, 2, 1, invf, 0);
    for (int b = 0; b < 3; ++b)
        EXPECT_NEAR(out[b], 4.0, 1e-4);
    // Unless the band is not inverse filtered: then the source does not count.
    const int noInvf[10] = {};
    estimateNoiseFloor(est, &grid, out, q.pointers.data(), q.index, 0, 0, 2, 2, 1, noInvf, 0);
    for (int b = 0; b < 3; ++b)
        EXPECT_NEAR(out[b], 6.0, 1e-4);
    destroyNoiseFloorEstimator(est);
}

} // namespace

namespace
{

// Two estimates per frame; high-band channel k copies from channel k - 12.
struct HarmonicsFixture
{
    std::vector<std::vector<float>> quotaRows{2, std::vector<float>(64, 0.0f)};
    std::vector<std::vector<int>> signRows{2, std::vector<int>(64, 1)};
    std::vector<float*> quota{quotaRows[0].data(), quotaRows[1].data()};
    std::vector<int*> sign{signRows[0].data(), signRows[1].data()};
    std::vector<std::vector<float>> energyRows{2, std::vector<float>(64, 1.0f)};
    std::vector<float*> channelEnergy{energyRows[0].data(), energyRows[1].data()};
    bool withChannelEnergy = false;
    int index[64];
    float energy[64];
    SbrFrameGrid grid{};
    MissingHarmonicsDetector* det = nullptr;
    std::vector<int> table;

    explicit HarmonicsFixture(std::vector<int> highTable) : table(std::move(highTable))
    {
        for (int k = 0; k < 64; ++k)
        {
            index[k] = k >= 20 ? k - 12 : k;
            energy[k] = 1.0f;
        }
        grid.numEnvelopes = 1;
        grid.borders[1] = 16;
        EXPECT_EQ(createMissingHarmonicsDetector(&det, 2048, 44100, table.data(), bands(), 64, 2, 0, 2, 0),
                  nullptr);
    }
    ~HarmonicsFixture() { destroyMissingHarmonicsDetector(det); }
    int bands() const { return static_cast<int>(table.size()) - 1; }
    void setQuota(int k, float value)
    {
        for (auto& r : quotaRows)
            r[k] = value;
    }
    // Per estimate, a tone of the given energy in channel k over the rest of the spectrum 30 dB under it.
    void setToneRows(int k, float first, float second)
    {
        withChannelEnergy = true;
        std::fill(energyRows[0].begin(), energyRows[0].end(), first * 1e-3f);
        std::fill(energyRows[1].begin(), energyRows[1].end(), second * 1e-3f);
        energyRows[0][k] = first;
        energyRows[1][k] = second;
    }
    void setEnergy(int k, float value)
    {
        withChannelEnergy = true;
        for (auto& r : energyRows)
            r[k] = value;
    }
    std::vector<int> frame(int position, int transient)
    {
        const int info[2] = {position, transient};
        int frameFlag = 0, compensation[48] = {};
        std::vector<int> flags(bands(), -1);
        detectMissingHarmonics(det, quota.data(), sign.data(), index, &grid, info, &frameFlag, flags.data(),
                               table.data(), bands(), compensation, energy,
                               withChannelEnergy ? channelEnergy.data() : nullptr);
        int any = 0;
        for (int f : flags)
            any |= f;
        EXPECT_EQ(frameFlag, any);
        return flags;
    }
};

TEST(MissingHarmonics, NewTonesOnlyAroundTransients)
{
    HarmonicsFixture fx({20, 22, 24, 26, 28, 30});
    fx.setQuota(26, 1000.0f); // band 3, its source (14) silent
    for (int f = 0; f < 4; ++f)
        EXPECT_EQ(fx.frame(0, 0), std::vector<int>(5, 0)) << "frame " << f;
    // A transient late in a frame allows new tones in the next; the tone then stays flagged.
    EXPECT_EQ(fx.frame(10, 1), std::vector<int>(5, 0));
    EXPECT_EQ(fx.frame(0, 0), (std::vector<int>{0, 0, 0, 1, 0}));
    EXPECT_EQ(fx.frame(0, 0), (std::vector<int>{0, 0, 0, 1, 0}));
    fx.setQuota(26, 0.0f);
    EXPECT_EQ(fx.frame(0, 0), std::vector<int>(5, 0));
}

TEST(MissingHarmonics, OneToneBetweenTwoBandsKeepsOneFlag)
{
    HarmonicsFixture fx({20, 22, 24, 26, 28, 30});
    fx.setQuota(25, 800.0f);  // top channel of band 2
    fx.setQuota(26, 1000.0f); // bottom channel of band 3, the stronger
    for (auto& r : fx.signRows)
    {
        r[25] = 1;
        r[26] = -1;
    }
    fx.frame(10, 1);
    EXPECT_EQ(fx.frame(0, 0), (std::vector<int>{0, 0, 0, 1, 0}));
}

TEST(MissingHarmonics, NeighbourBandsHoldOneToneWhereTheirLoudestChannelsMeet)
{
    // Bands 1 (channels 22-24) and 2 (25-27) both flagged, every channel predictable: a tone alone in
    // a channel reads as tonal at any level, its leakage 20-30 dB down included, and here the outermost
    // channels read most tonal, five apart. The energies tell where the tones are; of one tone, the
    // band it sounded in before keeps it, or else the one the signs point to.
    struct Case
    {
        const char* what;
        std::vector<float> energies;
        bool flaggedBefore; // band 1 carried the tone in the frames before
        std::vector<int> flags;
    };
    // Energies of channels 22-27.
    const std::vector<float> oneTone = {1e6f, 1e7f, 1e9f, 6e8f, 1e7f, 1e6f};
    const std::vector<float> twoTones = {1e9f, 1e7f, 1e6f, 1e6f, 1e7f, 1e9f};
    const Case cases[] = {
        {"one tone under the border of 24 and 25", oneTone, false, {0, 0, 1, 0, 0}},
        {"the same tone, band 1 holding it before", oneTone, true, {0, 1, 0, 0, 0}},
        {"two tones, in 22 and 27", twoTones, false, {0, 1, 1, 0, 0}},
    };
    const float tonality[6] = {150.0f, 120.0f, 60.0f, 45.0f, 140.0f, 160.0f};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        HarmonicsFixture fx({20, 22, 25, 28, 31, 34});
        for (int k = 22; k < 28; ++k)
            fx.setEnergy(k, c.energies[k - 22]);
        for (auto& r : fx.signRows)
            for (int k = 22; k < 28; ++k)
                r[k] = k < 25 ? 1 : -1;
        if (c.flaggedBefore)
        {
            fx.setQuota(24, 1000.0f);
            fx.frame(10, 1);
            ASSERT_EQ(fx.frame(0, 0), (std::vector<int>{0, 1, 0, 0, 0}));
        }
        for (int k = 22; k < 28; ++k)
            fx.setQuota(k, tonality[k - 22]);
        fx.frame(10, 1);
        EXPECT_EQ(fx.frame(0, 0), c.flags);
    }
}

TEST(MissingHarmonics, SingleChannelTopBandIsNeverNewlyDetected)
{
    HarmonicsFixture fx({20, 22, 23, 25, 26});
    for (int k : {22, 25})
    {
        fx.setQuota(k, 1000.0f);
        fx.setQuota(k - 12, 500.0f); // a tonal source: the difference test stays quiet
    }
    fx.frame(10, 1);
    EXPECT_EQ(fx.frame(0, 0), (std::vector<int>{0, 1, 0, 0}));
}

TEST(MissingHarmonics, SourceHoldingOnlyLeakageIsNoTonalReference)
{
    // A tone over silence: the low band patched under it holds only the tone's filter-bank leakage,
    // more predictable than the tone itself but 60 dB down. Measured by tonality alone the band is no
    // more tonal than its source; with the channel energies the source counts as empty.
    for (bool energies : {false, true})
    {
        SCOPED_TRACE(energies ? "with channel energies" : "tonality alone");
        HarmonicsFixture fx({20, 22, 24, 26, 28, 30});
        fx.setQuota(26, 1000.0f); // band 3
        fx.setQuota(14, 5000.0f); // its source
        if (energies)
        {
            fx.setEnergy(26, 1e9f);
            fx.setEnergy(14, 1e3f);
        }
        fx.frame(10, 1);
        EXPECT_EQ(fx.frame(0, 0), (std::vector<int>{0, 0, 0, energies ? 1 : 0, 0}));
    }
}

TEST(MissingHarmonics, RingDownStartsNoTone)
{
    // A frame whose estimates all hold a loud broadband burst with no tone in it, and a transient late in
    // it; the next frame's band 3 predictable (quota 1000) in both estimates at the energies below. The
    // filter bank's ring-down after a burst predicts as well as a tone does; a tone's level holds or
    // fades slowly.
    struct Case
    {
        const char* what;
        float first, second; // the next frame's energies per estimate, the burst's 1e9
        bool flagged;
    };
    const Case cases[] = {
        {"the burst's ring-down, 40 dB under it, then silence", 1e5f, 0.0f, false},
        {"the burst's ring-down, 30 dB under it, then 30 dB more", 1e6f, 1e3f, false},
        {"a tone at the burst's level", 1e9f, 1e9f, true},
        {"a tone fading 6 dB an estimate", 2.5e8f, 6.25e7f, true},
        {"a tone 30 dB under the burst that holds its level", 1e6f, 1e6f, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        HarmonicsFixture fx({20, 22, 24, 26, 28, 30});
        fx.withChannelEnergy = true;
        for (auto& r : fx.energyRows)
            std::fill(r.begin(), r.end(), 1e9f);
        fx.frame(10, 1);
        fx.setToneRows(26, c.first, c.second);
        fx.setQuota(26, 1000.0f);
        EXPECT_EQ(fx.frame(0, 0)[3], c.flagged ? 1 : 0);
    }
}

TEST(MissingHarmonics, ToneKeepsItsFlagThroughItsOwnRingDown)
{
    // A flagged tone in band 3 stops at a transient; the estimates after hold its ring-down, still
    // predictable, 30 dB down and 30 dB more. The flag it had stays for that frame (a tone hopping away
    // and back keeps its band's claim).
    HarmonicsFixture fx({20, 22, 24, 26, 28, 30});
    fx.setToneRows(26, 1e9f, 1e9f);
    fx.setQuota(26, 1000.0f);
    fx.frame(10, 1);
    ASSERT_EQ(fx.frame(0, 0)[3], 1);
    fx.frame(10, 1);
    fx.setToneRows(26, 1e6f, 1e3f);
    EXPECT_EQ(fx.frame(0, 0)[3], 1);
}

TEST(MissingHarmonics, ToneKeepsItsBandOnlyWhereItHoldsHalfOfItInEveryEstimate)
{
    // A tone in channel 26 (band 3, in the low-resolution band of channels 26-29 the frame plays it in),
    // flagged, then a frame of the case's estimates. The decoder plays the rest of that band at the noise
    // floor's share wherever the sinusoid plays: in an estimate where the next note's partial (channel 28 or
    // 29) or a louder spread of noise holds most of the band, the band keeps no sinusoid; a partial beside
    // the band lends it only its leakage. A band fallen silent after its tone holds no such content. Partials
    // in every channel around the tone's pair (a chord) are no tone split over the pair, except in a
    // transient frame, where a switch's click spreads over every channel.
    struct Case
    {
        const char* what;
        float first[4], second[4]; // channels 26-29, per estimate
        bool kept;
        float below = 1.0f; // channel 25, both estimates
        int transient = 0;
    };
    const float tone[4] = {1e9f, 1e7f, 1e3f, 1e3f};
    const Case cases[] = {
        {"steady tone", {1e9f, 1e7f, 1e3f, 1e3f}, {1e9f, 1e7f, 1e3f, 1e3f}, true},
        {"tone, then the next note's partial", {1e9f, 1e7f, 1e3f, 1e3f}, {1e6f, 1e5f, 1e7f, 1e9f}, false},
        {"tone under louder noise in the band above",
         {1e9f, 1e8f, 3e9f, 3e9f},
         {1e9f, 1e8f, 3e9f, 3e9f},
         false},
        {"the next note's partial beside the band, its leakage in it",
         {1e7f, 1e8f, 1e9f, 1e3f},
         {1e7f, 1e8f, 1e9f, 1e3f},
         false},
        {"tone on the border with the band above", {1e7f, 1e9f, 8e8f, 1e3f}, {1e7f, 1e9f, 8e8f, 1e3f}, true},
        {"tone, then silence", {1e9f, 1e7f, 1e3f, 1e3f}, {1e5f, 1e3f, 1e3f, 1e3f}, true},
        {"a chord's partials in every channel",
         {1e9f, 6e8f, 5e8f, 4e8f},
         {1e9f, 6e8f, 5e8f, 4e8f},
         false,
         5e8f},
        {"a tone split over two channels, quiet on either side",
         {1e9f, 6e8f, 5e7f, 1e3f},
         {1e9f, 6e8f, 5e7f, 1e3f},
         true,
         5e7f},
        {"a click over every channel beside the tone",
         {1e9f, 6e8f, 5e8f, 4e8f},
         {1e9f, 6e8f, 5e8f, 4e8f},
         true,
         5e8f,
         1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        HarmonicsFixture fx({20, 22, 24, 26, 28, 30});
        fx.setQuota(26, 1000.0f);
        fx.withChannelEnergy = true;
        auto rows = [&](const float* first, const float* second)
        {
            for (int k = 0; k < 4; ++k)
            {
                fx.energyRows[0][26 + k] = first[k];
                fx.energyRows[1][26 + k] = second[k];
            }
        };
        rows(tone, tone);
        fx.frame(10, 1);
        ASSERT_EQ(fx.frame(0, 0)[3], 1);
        rows(c.first, c.second);
        fx.energyRows[0][25] = fx.energyRows[1][25] = c.below;
        EXPECT_EQ(fx.frame(0, c.transient)[3], c.kept ? 1 : 0);
    }
}

TEST(MissingHarmonics, ToneGlidingOverTheCrossoverLeavesTheFirstBandToTheCore)
{
    // A tonal first band (channel 20 alone, the crossover under it) whose frame mean shows the tone above
    // the crossover. Per estimate of the coded frame: the core's channel 19, channel 20, channel 21.
    struct Case
    {
        const char* what;
        float first[3], second[3];
        bool kept;
    };
    const Case cases[] = {
        {"tone above in both estimates", {1e7f, 1e9f, 1e7f}, {1e7f, 1e9f, 1e7f}, true},
        {"core's tone, its skirt, then the tone above", {1e9f, 2e8f, 1e6f}, {1e8f, 1e9f, 1e7f}, false},
        {"tone above, then back in the core", {1e8f, 1e9f, 1e7f}, {1e9f, 2e8f, 1e6f}, false},
        {"a core component's skirt 20 dB under", {1e7f, 2e6f, 1e4f}, {1e7f, 1e9f, 1e7f}, true},
        {"louder core beside a first band that is no skirt", {1e9f, 2e8f, 1e8f}, {1e8f, 1e9f, 1e7f}, true},
        {"a spectrum falling 10 dB a channel over the crossover",
         {1e9f, 4e8f, 4e7f},
         {1e8f, 1e9f, 1e7f},
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        HarmonicsFixture fx({20, 21, 23, 25, 27, 29});
        fx.setQuota(20, 1000.0f);
        for (int k = 0; k < 64; ++k)
            fx.energy[k] = k == 20 ? 1e9f : 1e6f;
        fx.withChannelEnergy = true;
        for (int k = 0; k < 3; ++k)
        {
            fx.energyRows[0][19 + k] = c.first[k];
            fx.energyRows[1][19 + k] = c.second[k];
        }
        fx.frame(10, 1);
        EXPECT_EQ(fx.frame(0, 0)[0], c.kept ? 1 : 0);
    }
}

TEST(MissingHarmonics, ToneNearTheTopIsNoBandwidthEdge)
{
    // Both inputs fall steeply after channel 27, three channels below the top of the range, so no
    // channel above shows the flat region a bandwidth edge leaves. A lone tone there (leakage below
    // it) stays a tone; an input whose energy runs evenly up to that channel has its edge dropped.
    for (bool tone : {true, false})
    {
        SCOPED_TRACE(tone ? "tone" : "bandwidth edge");
        HarmonicsFixture fx({20, 22, 24, 26, 28, 30});
        fx.setQuota(27, 1000.0f); // band 3
        for (int k = 0; k < 64; ++k)
            fx.energy[k] = k > 27 ? 1.0f : (tone ? (k == 27 ? 1e9f : 1e3f) : 1e6f);
        fx.frame(10, 1);
        EXPECT_EQ(fx.frame(0, 0), (std::vector<int>{0, 0, 0, tone ? 1 : 0, 0}));
    }
}

TEST(MissingHarmonics, LoneToneIsNoBandwidthEdgeAnywhere)
{
    // Each input falls steeply after channel 27, far under the top of the range (40), silence above: only
    // the channels at and under the drop tell a tone from an edge. A tone's leakage falls away from it.
    struct Case
    {
        const char* what;
        float under[5]; // channels 23-27
        bool kept;
    };
    const Case cases[] = {
        {"lone tone", {1e1f, 1e3f, 1e5f, 1e7f, 1e9f}, true},
        {"tone on a channel border", {1e3f, 1e5f, 1e7f, 1e9f, 1e9f}, true},
        {"bandwidth edge", {1e6f, 1e6f, 1e6f, 1e6f, 1e6f}, false},
        {"edge whose drop starts on its slope", {1e6f, 1e6f, 1e6f, 1e6f, 1e4f}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        HarmonicsFixture fx({20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40});
        fx.setQuota(27, 1000.0f); // band 3
        for (int k = 0; k < 64; ++k)
            fx.energy[k] = k > 27 ? 1e-3f : (k >= 23 ? c.under[k - 23] : c.under[0]);
        fx.frame(10, 1);
        EXPECT_EQ(fx.frame(0, 0)[3], c.kept ? 1 : 0);
    }
}

TEST(MissingHarmonics, CrossoverAtTheCoresNyquistLeavesNoCoreSkirt)
{
    // A tone on the border of the crossover's channels: the channel under it as loud as the first band's,
    // the channel above far quieter. Under the core's Nyquist that is the skirt of the core's tone; at it
    // (channel 32) the core carries nothing there, and the first band keeps the tone.
    for (int kx : {28, 32})
    {
        SCOPED_TRACE(kx);
        HarmonicsFixture fx({kx, kx + 1, kx + 3, kx + 5, kx + 7, kx + 9});
        fx.setQuota(kx, 1000.0f);
        for (int k = 0; k < 64; ++k)
            fx.energy[k] = k == kx - 1 || k == kx ? 1e9f : 1e6f;
        fx.frame(10, 1);
        EXPECT_EQ(fx.frame(0, 0)[0], kx == 32 ? 1 : 0);
    }
}

} // namespace
