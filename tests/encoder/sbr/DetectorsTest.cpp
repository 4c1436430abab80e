// The inverse-filtering detector and the noise-floor estimator on hand-made tonality quotas.
#include "FrameGrid.h"
#include "InvFiltDetector.h"
#include "NoiseFloorEstimator.h"

#include <gtest/gtest.h>

#include <cmath>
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
