/*
 * Chooses a scalefactor for each coded band of a channel from its masking threshold, form factor
 * and peak line, then turns the results into one global gain plus per-band offsets. With
 * refinement above 0 each first estimate is tested by trial quantisation, and above 1 smoothing
 * passes run over the whole channel. Until the final loop scf holds absolute exponents, where
 * larger means coarser, with SCF_UNCODED marking bands to be zeroed. The helpers share the
 * caller's quantSpec and the local arrays through one ScfWork.
 */
#include "ScfEstimation.h"

#include "CoreQuantizer.h"
#include "Quantizer.h"
#include "ScfSmoothing.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

namespace
{

int clampStreamExponent(double s)
{
    // NaN and out-of-range values land on the limits, never in an int conversion.
    if (!(s > double(QUANT_MIN_STREAM_EXPONENT)))
        return QUANT_MIN_STREAM_EXPONENT;
    if (s > double(QUANT_MAX_STREAM_EXPONENT))
        return QUANT_MAX_STREAM_EXPONENT;
    return int(s);
}

// Visits the bands below maxSfbPerGroup in each group and skips the rest. With sfbCnt 30, 15 bands
// per group and a maximum of 12, f gets 0 to 11 and 15 to 26.
template <typename F> void forEachCodedBand(const PsyOutChannel* c, F f)
{
    // A step of zero would never advance the group loop.
    if (c->sfbPerGroup <= 0)
        return;
    const int sfbCnt = std::min(c->sfbCnt, int(PSY_OUT_MAX_SFB));
    for (int g = 0; g < sfbCnt; g += c->sfbPerGroup)
        for (int b = 0; b < c->maxSfbPerGroup && g + b < sfbCnt; b++)
            f(g + b);
}

// Trial quantisation around the first estimate s0; returns the chosen exponent and its distortion.
int searchBand(ScfWork* w, int b, int s0, float* bestDist)
{
    const PsyOutChannel* c = w->channel;
    const int first = c->sfbOffset[b];
    const int n = c->sfbOffset[b + 1] - first;
    const float* x = c->spectrum + first;
    const float* x075 = w->x075 + first;
    int* quant = w->quantSpec + first;
    int* trial = w->qtmp + first;
    const double threshold = c->sfbThreshold[b];

    const float d0 = quantizeBandAndDistortion(x, x075, quant, n, s0);
    float best = d0;
    int bestS = s0;
    w->scfChecked[b] = s0;
    // Trials go to the scratch buffer and are copied only on acceptance, so quant always matches
    // bestS.
    auto take = [&](int s, float d)
    {
        best = d;
        bestS = s;
        std::copy(trial, trial + n, quant);
    };
    // Too much distortion at s0: up to three coarser exponents are tried first, since rounding can
    // happen to favour one, and then a single finer one.
    if (double(d0) > 1.25 * threshold)
    {
        for (int s = s0 + 1; s <= s0 + 3 && s <= QUANT_MAX_STREAM_EXPONENT; s++)
        {
            const float d = quantizeBandAndDistortion(x, x075, trial, n, s);
            if (d < best)
                take(s, d);
            if (double(d) <= 1.25 * threshold)
                break;
        }
        if (double(best) > 1.25 * threshold && s0 > w->scfFloor[b] && s0 - 1 >= QUANT_MIN_STREAM_EXPONENT)
        {
            const float d = quantizeBandAndDistortion(x, x075, trial, n, s0 - 1);
            if (d < best)
                take(s0 - 1, d);
            w->scfChecked[b] = s0 - 1;
        }
    }
    else
    {
        // There is room to spare, so coarser exponents are accepted while distortion stays below
        // both limits: threshold 100 and d0 40 allow 50. The loop doesn't stop at a failure, so s0
        // + 2 can win after s0 + 1 fails.
        const double allowed = std::min(threshold, 1.25 * double(d0));
        for (int s = s0 + 1; s <= s0 + 3 && s <= QUANT_MAX_STREAM_EXPONENT; s++)
        {
            const float d = quantizeBandAndDistortion(x, x075, trial, n, s);
            if (double(d) < allowed)
            {
                // Must precede take(), which overwrites bestS with the new choice.
                w->scfChecked[b] = bestS + 1;
                take(s, d);
            }
        }
    }
    *bestDist = best;
    return bestS;
}

// Negates in place, so it must run exactly once after each quantisation; a second run would undo
// the first.
void applySigns(const PsyOutChannel* c, int* quantSpec, int b)
{
    for (int i = c->sfbOffset[b]; i < c->sfbOffset[b + 1]; i++)
        if (c->spectrum[i] < 0.0f)
            quantSpec[i] = -quantSpec[i];
}

} // namespace

// With refinement above 0, quantSpec must hold 1024 entries; at 0 it is left untouched. The
// channel's spectrum is modified too: uncoded bands are cleared.
void estimateChannelScalefactors(PsyOutChannel* channel, int* scf, int* globalGain, const float* formFactor,
                                 const float* nLinesEstimate, int refinement, int* quantSpec)
{
    PsyOutChannel* c = channel;
    const int sfbCnt = std::min(std::max(c->sfbCnt, 0), int(PSY_OUT_MAX_SFB));
    float x075[1024];
    int qtmp[1024];
    int scfFloor[PSY_OUT_MAX_SFB];
    float dist[PSY_OUT_MAX_SFB];
    int scfChecked[PSY_OUT_MAX_SFB];
    float constPe[PSY_OUT_MAX_SFB];
    ScfWork w{c, x075, quantSpec, qtmp, scf, scfFloor, dist, constPe, formFactor, nLinesEstimate, scfChecked};

    if (refinement > 0)
    {
        std::fill(x075, x075 + 1024, 0.0f);
        std::fill(quantSpec, quantSpec + 1024, 0);
    }
    std::fill(scf, scf + sfbCnt, SCF_UNCODED);
    std::fill(scfFloor, scfFloor + PSY_OUT_MAX_SFB, SCF_UNCODED);
    std::fill(scfChecked, scfChecked + PSY_OUT_MAX_SFB, INT_MAX);

    forEachCodedBand(c,
                     [&](int b)
                     {
                         const float energy = c->sfbEnergy[b];
                         dist[b] = energy;
                         // The negated comparisons also reject NaN. A rejected band stays
                         // SCF_UNCODED, and its distortion is its full energy.
                         if (!(energy > 0.0f) || !(energy > c->sfbThreshold[b]))
                             return;
                         // FLT_MIN keeps the logarithm finite for a zero threshold. If 6.75 x
                         // threshold is 100 times the form factor, the estimate is floor(17.717) =
                         // 17.
                         const double estimate = std::floor(
                             8.8585 * (std::log10(6.75 * double(c->sfbThreshold[b]) + double(FLT_MIN)) -
                                       std::log10(formFactor[b])));
                         float m = 0.0f;
                         for (int i = c->sfbOffset[b]; i < c->sfbOffset[b + 1]; i++)
                             m = std::max(m, std::fabs(c->spectrum[i]));
                         // The lowest exponent permitted for the band's peak, rising by 4 per
                         // doubling: a peak of 32768 gives ceil(-9.33) = -9 before clamping.
                         const double floorValue = std::ceil(5.7707801f * std::log(double(m)) - 69.3329468f);
                         scfFloor[b] = clampStreamExponent(floorValue);
                         int s = std::max(clampStreamExponent(estimate), scfFloor[b]);
                         if (refinement > 0)
                         {
                             const int first = c->sfbOffset[b];
                             powThreeQuarters(x075 + first, c->spectrum + first, c->sfbOffset[b + 1] - first);
                             s = searchBand(&w, b, s, &dist[b]);
                             applySigns(c, quantSpec, b);
                         }
                         scf[b] = s;
                     });

    if (refinement > 1)
    {
        std::fill(constPe, constPe + PSY_OUT_MAX_SFB, FLT_MIN);
        lowerSingleScalefactors(&w, 1);
        lowerScalefactorRegions(&w);
        levelScalefactorRuns(&w);
    }

    // Limits the spread of coded exponents to 60. Exponents 10 and 75 become 10 and 70, giving a
    // global gain of 70 and offsets 60 and 0. hi is gathered after the limit, so the gain reflects
    // the lowered values.
    int lo = INT_MAX;
    int hi = INT_MIN;
    for (int b = 0; b < sfbCnt; b++)
        if (scf[b] != SCF_UNCODED)
            lo = std::min(lo, scf[b]);
    for (int b = 0; b < sfbCnt; b++)
    {
        if (scf[b] == SCF_UNCODED)
            continue;
        if (scf[b] > lo + 60)
        {
            // A finer exponent than the band was quantised with: quantise it again so that it decodes
            // at its own level.
            scf[b] = lo + 60;
            if (refinement > 0)
            {
                const int first = c->sfbOffset[b];
                quantizeBandAndDistortion(c->spectrum + first, x075 + first, quantSpec + first,
                                          c->sfbOffset[b + 1] - first, scf[b]);
                applySigns(c, quantSpec, b);
            }
        }
        hi = std::max(hi, scf[b]);
    }
    // No band is coded, so hi can't serve as a gain.
    if (hi == INT_MIN)
    {
        *globalGain = 0;
        std::fill(scf, scf + sfbCnt, 0);
        std::fill(c->spectrum + c->sfbOffset[0], c->spectrum + c->sfbOffset[sfbCnt], 0.0f);
        return;
    }
    *globalGain = hi;
    for (int b = 0; b < sfbCnt; b++)
    {
        if (scf[b] != SCF_UNCODED)
        {
            // Offsets count down from the gain, so the coarsest band gets 0 and none exceeds 60.
            scf[b] = hi - scf[b];
            continue;
        }
        // Uncoded bands also get offset 0, so only their cleared lines tell them apart from the
        // coarsest coded band.
        scf[b] = 0;
        std::fill(c->spectrum + c->sfbOffset[b], c->spectrum + c->sfbOffset[b + 1], 0.0f);
        if (refinement > 0)
            std::fill(quantSpec + c->sfbOffset[b], quantSpec + c->sfbOffset[b + 1], 0);
    }
}

void estimateElementScalefactors(PsyOutChannel* const channels[], ChannelQuantRecord* const records[],
                                 const float formFactor[][PSY_OUT_MAX_SFB],
                                 const float nLinesEstimate[][PSY_OUT_MAX_SFB], int channelCount,
                                 int refinement)
{
    for (int ch = 0; ch < channelCount; ch++)
        estimateChannelScalefactors(channels[ch], records[ch]->scf, &records[ch]->globalGain, formFactor[ch],
                                    nLinesEstimate[ch], refinement, records[ch]->quantSpec);
}
