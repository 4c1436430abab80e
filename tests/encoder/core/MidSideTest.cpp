// Left/right against mid/side coding of the same analysis: counted bits and the noise each choice
// leaves in the left and right channels, measured against the analysis thresholds.
#include "CoreQuantizer.h"
#include "PsyEnergy.h"
#include "PsyFrameHarness.h"
#include "Quantizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace
{

struct Coding
{
    long bits = 0;
    // Sum of the per-band ratios; dividing by bands gives the mean.
    double noiseRatio = 0.0; // summed noise over summed analysis threshold, left and right channels
    int msBands = 0;
    int bands = 0;
};

// Codes one copy of the left/right analysis as it stands, or after the mid/side decision.
void codeCopy(const PsyOut* analysis, bool midSide, QuantizerState* q, const ElementConfig* layout,
              Coding* out)
{
    // Coding works on a copy because msStereoDecision overwrites spectra and thresholds, while the
    // analysis is needed again for the other coding and as the noise reference.
    PsyOut* work = nullptr;
    // A fatal assertion returns from this function alone and requires it to return void, which is
    // why the result goes out through a pointer.
    ASSERT_EQ(psyOutCreate(&work, 2, 1, nullptr), 0);
    *work->channels[0] = *analysis->channels[0];
    *work->channels[1] = *analysis->channels[1];
    *work->elements[0] = *analysis->elements[0];
    PsyOutChannel* l = work->channels[0];
    PsyOutChannel* r = work->channels[1];
    StereoToolsInfo& tools = work->elements[0]->toolsInfo;
    tools.commonWindow = 1;
    tools.msDigest = MS_NONE;
    // The decision leaves mask entries of unexamined bands as they were, and without mid/side
    // nothing else writes the mask, so it must start cleared for the reconstruction below.
    std::fill(tools.msMask, tools.msMask + MAX_GROUPED_SFB, 0);
    if (midSide)
    {
        float mid[PSY_OUT_MAX_SFB], side[PSY_OUT_MAX_SFB], midTotal, sideTotal;
        // The mid and side energies have to be taken before the decision, which replaces left and
        // right in the marked bands.
        calcBandEnergyMidSide(l->spectrum, r->spectrum, l->sfbOffset, l->sfbCnt, mid, &midTotal, side,
                              &sideTotal);
        msStereoDecision(l->sfbEnergy, r->sfbEnergy, mid, side, l->spectrum, r->spectrum, l->sfbThreshold,
                         r->sfbThreshold, l->sfbPreEchoFactor, r->sfbPreEchoFactor, l->sfbSpreadedEnergy,
                         r->sfbSpreadedEnergy, &tools, l->sfbCnt, l->sfbPerGroup, l->maxSfbPerGroup,
                         l->sfbOffset, 0, 0);
    }
    prepareElements(q, layout, work, 0);
    // Both codings get the same budget, so a difference in used bits does not come from unequal
    // limits.
    const ElementBitBudget generous{12000, 12000, 24576, 12288, 12288};
    LayerCodingResult result{};
    codeLayer(q, layout, 0, work, &generous, &result);
    out->bits += result.usedBits;

    const PsyOutChannel* al = analysis->channels[0];
    const PsyOutChannel* ar = analysis->channels[1];
    float back[2][1024] = {};
    for (int ch = 0; ch < 2; ch++)
    {
        const PsyOutChannel* c = work->channels[ch];
        const ChannelQuantRecord* rec = q->channels[ch];
        dequantizeSpectrum(c->sfbCnt, c->maxSfbPerGroup, c->sfbPerGroup, c->sfbOffset, rec->quantSpec,
                           rec->globalGain, rec->scf, back[ch]);
    }
    for (int b = 0; b < al->maxSfbPerGroup; b++)
    {
        const bool ms = tools.msMask[b] & 1;
        double noise = 0.0;
        for (int i = al->sfbOffset[b]; i < al->sfbOffset[b + 1]; i++)
        {
            // Mid is (L + R) / 2 and side (L - R) / 2, so undoing them needs no factor: L = 3, R =
            // 1 gives 2 and 1, then 2 + 1 = 3 and 2 - 1 = 1.
            const float left = ms ? back[0][i] + back[1][i] : back[0][i];
            const float right = ms ? back[0][i] - back[1][i] : back[1][i];
            noise += (left - al->spectrum[i]) * (left - al->spectrum[i]) +
                     (right - ar->spectrum[i]) * (right - ar->spectrum[i]);
        }
        // A band counts when at least one channel exceeds its threshold. The test looks at the
        // analysis alone, so both codings count the same bands and their means are comparable.
        if (al->sfbEnergy[b] > al->sfbThreshold[b] || ar->sfbEnergy[b] > ar->sfbThreshold[b])
        {
            // Noise and thresholds are each summed over both channels first: noise 3 against
            // thresholds 2 and 4 adds 0.5, or about -3 dB.
            out->noiseRatio += noise / (double(al->sfbThreshold[b]) + double(ar->sfbThreshold[b]));
            out->bands++;
            out->msBands += ms ? 1 : 0;
        }
    }
    psyOutDelete(work);
}

struct Pair
{
    Coding leftRight, midSide;
};

Pair measure(const std::function<float(int, long)>& signal)
{
    // Independent windows: the analysis leaves both channels left/right; both codings start from it.
    PsyFrameHarness psy(2, 2, 1, 1, 64000, 8000.0f);
    QuantizerSettings settings;
    quantizerDefaultSettings(&settings, 3000, 2);
    // Each coding keeps its own quantizer state across the frames, so what one leaves behind
    // cannot influence the other.
    QuantizerState* lr = nullptr;
    QuantizerState* ms = nullptr;
    // EXPECT is used because ASSERT would not compile in a function that returns a value.
    EXPECT_EQ(quantizerCreate(&lr, &psy.layouts[0], bitsToPe(3000.0f), &settings), 0);
    EXPECT_EQ(quantizerCreate(&ms, &psy.layouts[0], bitsToPe(3000.0f), &settings), 0);
    Pair p;
    for (int f = 0; f < 24; f++)
    {
        psy.frame(signal);
        // The first four frames let the analysis settle and are not coded, leaving 20 of the 24.
        if (f < 4)
            continue;
        codeCopy(psy.core, false, lr, &psy.layouts[0], &p.leftRight);
        codeCopy(psy.core, true, ms, &psy.layouts[0], &p.midSide);
    }
    quantizerDelete(lr);
    quantizerDelete(ms);
    return p;
}

void report(const char* name, const Pair& p)
{
    if (!std::getenv("KESTROM_QUANT_STATS"))
        return;
    auto line = [&](const char* kind, const Coding& c)
    {
        // The divisor 20 is the number of coded frames in measure and has to change with it. The
        // maximum with 1 avoids dividing by zero when no band counted.
        std::printf("%-12s %-11s %6ld bits/frame, noise/threshold %6.2f dB, %d of %d bands mid/side\n", name,
                    kind, c.bits / 20, 10.0 * std::log10(c.noiseRatio / std::max(c.bands, 1)), c.msBands,
                    c.bands);
    };
    line("left/right", p.leftRight);
    line("mid/side", p.midSide);
}

} // namespace

TEST(MidSide, ChoicesAgainstLeftRightAtTheSameAnalysis)
{
    const Pair uncorrelated = measure([](int ch, long n) { return noiseAt(ch, n, 0.2f); });
    report("uncorrelated", uncorrelated);
    const Pair identical = measure([](int, long n) { return noiseAt(0, n, 0.2f); });
    report("identical", identical);
    // The louder channel carries 1 / 0.35², about 8.2 times the quieter one's energy, although
    // both hold the same waveform.
    const Pair panned = measure(
        [](int ch, long n) { return (ch ? 0.35f : 1.0f) * (tone(n, 600.0f, 0.2f) + noiseAt(0, n, 0.05f)); });
    report("panned", panned);

    // Identical channels: mid/side everywhere and far fewer bits for the same noise.
    EXPECT_EQ(identical.midSide.msBands, identical.midSide.bands);
    // Multiplying before dividing keeps the integer limit exact enough: 1001 bits give 700,
    // whereas 7 / 10 on its own would be 0.
    EXPECT_LT(identical.midSide.bits, identical.leftRight.bits * 7 / 10);
    EXPECT_LE(identical.midSide.noiseRatio / identical.midSide.bands,
              1.25 * identical.leftRight.noiseRatio / identical.leftRight.bands);
    // Uncorrelated channels: whatever is chosen leaves no more noise in left and right than left/right
    // coding does, for about the same bits.
    EXPECT_LE(uncorrelated.midSide.noiseRatio / uncorrelated.midSide.bands,
              1.25 * uncorrelated.leftRight.noiseRatio / uncorrelated.leftRight.bands);
    // Side information and a different choice per band may cost up to a tenth more bits.
    EXPECT_LE(uncorrelated.midSide.bits, uncorrelated.leftRight.bits * 11 / 10);
    EXPECT_LE(panned.midSide.noiseRatio / panned.midSide.bands,
              1.25 * panned.leftRight.noiseRatio / panned.leftRight.bands);
}
