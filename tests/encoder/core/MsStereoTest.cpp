#include "MsStereo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

// A pair of one-line bands with chosen energies and thresholds.
struct Pair
{
    int bands;
    std::vector<float> eL, eR, eM, eS, specL, specR, thrL, thrR, pefL, pefR, spreadL, spreadR;
    std::vector<int> offsets;
    StereoToolsInfo info{};

    explicit Pair(int n)
        : bands(n), eL(n, 10), eR(n, 10), eM(n, 10), eS(n, 10), specL(n, 3), specR(n, 1), thrL(n, 1),
          thrR(n, 1), pefL(n, 0.5f), pefR(n, 0.25f), spreadL(n, 8), spreadR(n, 6), offsets(n + 1)
    {
        for (int i = 0; i <= n; i++)
            offsets[i] = i;
        for (int& m : info.msMask)
            m = 7;
        info.msLrPeWeight = -1.0f;
    }

    void decide(int maxSfb, int perGroup, int msDisabled = 0, int tnsMismatch = 0)
    {
        msStereoDecision(eL.data(), eR.data(), eM.data(), eS.data(), specL.data(), specR.data(), thrL.data(),
                         thrR.data(), pefL.data(), pefR.data(), spreadL.data(), spreadR.data(), &info, bands,
                         perGroup, maxSfb, offsets.data(), msDisabled, tnsMismatch);
    }
};

} // namespace

TEST(MsStereo, IdenticalChannelsGoAllMidSide)
{
    Pair p(6);
    for (int b = 0; b < 6; b++)
    {
        p.specL[b] = p.specR[b] = 2.0f + b;
        p.eL[b] = p.eR[b] = p.eM[b] = p.specL[b] * p.specL[b];
        p.eS[b] = 0.0f;
        p.thrL[b] = 0.5f;
        p.thrR[b] = 0.8f;
    }
    p.decide(6, 6);
    EXPECT_EQ(p.info.msDigest, MS_ALL);
    for (int b = 0; b < 6; b++)
    {
        EXPECT_EQ(p.info.msMask[b], 1);
        EXPECT_FLOAT_EQ(p.specL[b], 2.0f + b);
        EXPECT_EQ(p.specR[b], 0.0f);
        // Left and right get the mid's plus the side's noise: an empty side leaves the mid the whole
        // smaller threshold, the side keeps half (it stays uncoded).
        EXPECT_FLOAT_EQ(p.thrL[b], 0.5f);
        EXPECT_FLOAT_EQ(p.thrR[b], 0.25f);
        EXPECT_EQ(p.eR[b], 0.0f);
        EXPECT_FLOAT_EQ(p.pefL[b], 0.25f);
        EXPECT_FLOAT_EQ(p.spreadR[b], 3.0f);
    }
}

TEST(MsStereo, UncorrelatedChannelsStayLeftRight)
{
    // Equal, uncorrelated left and right: mid and side carry half the energy each, so at the noise
    // left/right coding leaves they cost the same; the tie goes to left/right. Half as much side
    // makes mid/side worth it. (Eleven left/right bands, so none is forced to mid/side.)
    Pair p(12);
    for (int b = 0; b < 11; b++)
        p.eM[b] = p.eS[b] = 5.0f;
    p.eM[11] = 7.5f;
    p.eS[11] = 2.5f;
    p.decide(12, 12);
    EXPECT_EQ(p.info.msDigest, MS_SOME);
    for (int b = 0; b < 11; b++)
        EXPECT_EQ(p.info.msMask[b], 0);
    EXPECT_EQ(p.info.msMask[11], 1);
    EXPECT_EQ(p.specL[0], 3.0f);
}

TEST(MsStereo, DisabledLeavesEverythingButTheDigest)
{
    Pair p(4);
    p.info.msDigest = 2;
    p.decide(4, 4, 1);
    EXPECT_EQ(p.info.msDigest, MS_NONE);
    EXPECT_EQ(p.info.msMask[0], 7);
    EXPECT_EQ(p.info.msLrPeWeight, -1.0f);
    EXPECT_EQ(p.specL[0], 3.0f);
    EXPECT_EQ(p.specR[0], 1.0f);
}

TEST(MsStereo, NoBandsExaminedGivesTheBaseWeight)
{
    Pair p(4);
    p.decide(0, 4);
    EXPECT_EQ(p.info.msDigest, MS_NONE);
    EXPECT_FLOAT_EQ(p.info.msLrPeWeight, float(std::atan(-6.5 * 0.37) * 0.28 + 1.25));
    EXPECT_EQ(p.info.msMask[0], 7);
    EXPECT_FLOAT_EQ(msLrPeWeight(p.eL.data(), p.eR.data(), p.eM.data(), p.eS.data(), p.thrL.data(),
                                 p.thrR.data(), 4, 4, 0),
                    p.info.msLrPeWeight);
}

TEST(MsStereo, TnsMismatchBiasesTowardsLeftRight)
{
    // pnlr = 0.01, pnms = 0.05: mid/side wins alone, left/right once pnlr is scaled by 20.
    for (int mismatch : {0, 1})
    {
        Pair p(1);
        p.eM[0] = 10.0f;
        p.eS[0] = 2.0f;
        p.decide(1, 1, 0, mismatch);
        EXPECT_EQ(p.info.msMask[0], mismatch ? 0 : 1) << mismatch;
    }
}

TEST(MsStereo, FewNearlyEqualLeftRightBandsAreForcedToMidSide)
{
    struct Case
    {
        int lrBands;
        float midSideProduct; // eM x eS of the left/right bands; 25 would be a tie at half thresholds
        int digest;
    };
    // One band with a tiny advantage is forced; one with a large advantage is not; twelve never are.
    const Case cases[] = {{1, 25.1f, MS_ALL}, {1, 2500.0f, MS_SOME}, {12, 25.1f, MS_SOME}};
    for (const Case& c : cases)
    {
        const int bands = c.lrBands + 1;
        Pair p(bands);
        p.eS[0] = 0.0f; // band 0 is clearly mid/side
        for (int b = 1; b < bands; b++)
        {
            p.eM[b] = c.midSideProduct / 10.0f;
            p.eS[b] = 10.0f;
        }
        p.decide(bands, bands);
        EXPECT_EQ(p.info.msDigest, c.digest) << c.lrBands << " " << c.midSideProduct;
        int marked = 0;
        for (int b = 0; b < bands; b++)
            marked += p.info.msMask[b];
        EXPECT_EQ(marked, c.digest == MS_ALL ? bands : 1);
    }
}

TEST(MsStereo, GroupsExamineOnlyTheirUsedBands)
{
    // Three groups of four bands, two used per group.
    Pair p(12);
    for (int b = 0; b < 12; b++)
        p.eS[b] = 0.0f;
    p.decide(2, 4);
    for (int g = 0; g < 3; g++)
        for (int b = 0; b < 4; b++)
            EXPECT_EQ(p.info.msMask[4 * g + b], b < 2 ? 1 : 7) << g << " " << b;
    EXPECT_EQ(p.info.msDigest, MS_ALL);
}

TEST(MsStereo, ChannelsFarApartInLevelStayLeftRight)
{
    // One source panned, its channels' energies a ratio r apart, both thresholds at a common floor far
    // below the band. The ratios alone prefer mid/side up to r of about 5.8, but under a short budget
    // its noise follows the mid's energy and lands in full in the quieter channel: mid/side only while
    // the louder carries at most three times the quieter's energy. A band kept left/right for its levels
    // is not forced back to mid/side with the few others.
    struct Case
    {
        float energyRatio;
        int mask;
    };
    const Case cases[] = {{1.0f, 1}, {2.0f, 1}, {2.9f, 1}, {3.3f, 0}, {5.0f, 0}, {30.0f, 0}};
    for (const Case& c : cases)
        for (bool leftLouder : {true, false})
        {
            Pair p(2);
            const float k = std::sqrt(c.energyRatio);
            for (int b = 0; b < 2; b++)
            {
                const float loud = 10.0f, quiet = 10.0f / k;
                p.specL[b] = leftLouder ? loud : quiet;
                p.specR[b] = leftLouder ? quiet : loud;
                p.eL[b] = p.specL[b] * p.specL[b];
                p.eR[b] = p.specR[b] * p.specR[b];
                p.eM[b] = 0.25f * (loud + quiet) * (loud + quiet);
                p.eS[b] = 0.25f * (loud - quiet) * (loud - quiet);
                p.thrL[b] = p.thrR[b] = 1e-3f;
            }
            // Band 1 clearly mid/side (identical channels): band 0 alone left/right would be forced.
            p.specL[1] = p.specR[1] = 10.0f;
            p.eL[1] = p.eR[1] = p.eM[1] = 100.0f;
            p.eS[1] = 0.0f;
            p.decide(2, 2);
            EXPECT_EQ(p.info.msMask[0], c.mask) << c.energyRatio << " " << leftLouder;
            EXPECT_EQ(p.info.msMask[1], 1) << c.energyRatio << " " << leftLouder;
            EXPECT_EQ(p.info.msDigest, c.mask ? MS_ALL : MS_SOME) << c.energyRatio << " " << leftLouder;
            if (!c.mask)
            {
                EXPECT_FLOAT_EQ(p.thrR[0], 1e-3f) << c.energyRatio;
            }
        }
}
