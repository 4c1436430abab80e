/*
 * Trades scalefactor bits against spectral bits and quantisation error by moving the exponents of
 * one channel. A trial is first priced as a change in codeword lengths plus a PE estimate, then
 * its error is measured, and only a trial that passes both is written back. scf, dist and
 * quantSpec have to agree, so dist must hold the error at the current scf on entry. constPe is
 * filled on first use and must be reset to FLT_MIN when energies or form factors change. Uncoded
 * bands are stepped over when neighbours are looked up.
 */
#include "ScfSmoothing.h"

#include "HuffmanCoder.h"
#include "HuffmanTables.h"
#include "Quantizer.h"
#include "ScfEstimation.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

namespace
{

int bandCount(const ScfWork* w)
{
    return std::min(std::max(w->channel->sfbCnt, 0), int(PSY_OUT_MAX_SFB));
}

bool coded(const ScfWork* w, int b)
{
    return w->scf[b] != SCF_UNCODED;
}

// First coded band after b (limit when none).
int nextCoded(const ScfWork* w, int b, int limit)
{
    for (int i = b + 1; i < limit; i++)
        if (coded(w, i))
            return i;
    return limit;
}

int lastCodedBefore(const ScfWork* w, int b)
{
    for (int i = b - 1; i >= 0; i--)
        if (coded(w, i))
            return i;
    return -1;
}

// The passes ask for these tens of thousands of times a frame: taken in place, not called.
[[gnu::always_inline]] inline float bandPe(ScfWork* w, int band, int s)
{
    if (w->constPe[band] == FLT_MIN)
        w->constPe[band] = std::log(6.75f * w->channel->sfbEnergy[band] / w->formFactor[band]) * 1.442695f;
    const float ld = w->constPe[band] - 0.375f * float(s);
    const float n = 0.7f * w->nLinesEstimate[band];
    // Both branches give about 3 at ld = 3, so the estimate has no jump where they meet. With 10
    // estimated lines, one coarser step at ld = 6 takes the band from 42 to 39.375 bits.
    return ld >= 3.0f ? n * ld : n * (1.3219281f + 0.5593573f * ld);
}

// The scalefactor codeword's length, the delta clamped to the codebook's range.
[[gnu::always_inline]] inline int deltaBits(int d)
{
    return int(kHuffLengthScf[std::min(std::max(d, -int(HUFF_MAX_SCF_DELTA)), int(HUFF_MAX_SCF_DELTA)) +
                              HUFF_MAX_SCF_DELTA]);
}

// Leaves the trial's magnitudes in the band's own stretch of qtmp and returns the error; quantSpec
// is untouched, so a refused trial needs no undoing.
float quantizeBand(ScfWork* w, int b, int s)
{
    const PsyOutChannel* c = w->channel;
    const int first = c->sfbOffset[b];
    return quantizeBandAndDistortion(c->spectrum + first, w->x075 + first, w->qtmp + first,
                                     c->sfbOffset[b + 1] - first, s);
}

// Change of the scalefactor bits when the coded bands of [start, stop) go from scf to scfTmp, the
// pairs with the coded neighbours outside the range included.
int deltaScfBits(const ScfWork* w, const int* scfTmp, int start, int stop)
{
    const int n = bandCount(w);
    int prev = lastCodedBefore(w, start);
    int bits = 0;
    // The walk includes the first coded band from stop on, because its delta is taken against the
    // last moved band. For scf 10, 14, 14, 10 with the middle two moved to 12, the deltas go from
    // -4, 0, 4 to -2, 0, 2. scfTmp must equal scf outside the range.
    for (int b = start; b < n; b++)
    {
        if (!coded(w, b))
            continue;
        if (prev >= 0)
            bits += deltaBits(scfTmp[prev] - scfTmp[b]) - deltaBits(w->scf[prev] - w->scf[b]);
        prev = b;
        if (b >= stop)
            break;
    }
    return bits;
}

// Spectral PE change of the coded bands of [start, stop) moved to exponent s.
double deltaSpecPe(ScfWork* w, int start, int stop, int s)
{
    double sum = 0.0;
    for (int b = start; b < stop; b++)
        if (coded(w, b))
            sum += double(bandPe(w, b, s)) - double(bandPe(w, b, w->scf[b]));
    return sum;
}

} // namespace

float scfBandPe(ScfWork* w, int band, int s)
{
    return bandPe(w, band, s);
}

int scfDeltaBits(int d)
{
    return deltaBits(d);
}

// Must run before the next trial of the same band, since qtmp keeps only the latest one.
void scfTakeBandLines(ScfWork* w, int band)
{
    const PsyOutChannel* c = w->channel;
    for (int i = c->sfbOffset[band]; i < c->sfbOffset[band + 1]; i++)
        w->quantSpec[i] = c->spectrum[i] < 0.0f ? -w->qtmp[i] : w->qtmp[i];
}

// Lowers one band at a time towards its lower coded neighbour when that reduces the band's error.
// After a success the walk restarts at the first band, since the move changes the range and cost
// of the neighbours. It ends because each success lowers an exponent and the stream minimum bounds
// them all.
void lowerSingleScalefactors(ScfWork* w, int /*restart: the pass restarts after every success*/)
{
    const int n = bandCount(w);
    int prevLeft[PSY_OUT_MAX_SFB];
    int prevRight[PSY_OUT_MAX_SFB];
    float prevDeltaPe[PSY_OUT_MAX_SFB];
    std::fill(prevLeft, prevLeft + PSY_OUT_MAX_SFB, INT_MAX);
    std::fill(prevRight, prevRight + PSY_OUT_MAX_SFB, INT_MAX);
    std::fill(prevDeltaPe, prevDeltaPe + PSY_OUT_MAX_SFB, FLT_MAX);
    // Estimated bit change of all accepted moves together. The limit of 10 below applies to this
    // total, so moves that save bits make room for others.
    double deltaPe = 0.0;
    int last = -1, act = -1, next = -1;

    for (;;)
    {
        next = nextCoded(w, next, n);
        bool success = false;
        if (act >= 0)
        {
            int* scf = w->scf;
            const bool leftSelf = last < 0;
            const bool rightSelf = next >= n;
            if (!(leftSelf && rightSelf))
            {
                const int left = leftSelf ? scf[act] : scf[last];
                const int right = rightSelf ? scf[act] : scf[next];
                // With neighbours at 10 and 14, a band at 17 may go down to 10. The floor and the
                // stream minimum can only raise that limit.
                int scfMin = leftSelf ? right : (rightSelf ? left : std::min(left, right));
                scfMin = std::max(scfMin, w->scfFloor[act]);
                scfMin = std::max(scfMin, int(QUANT_MIN_STREAM_EXPONENT));
                // A band between two others is tried again only if a neighbour has moved or the
                // total has fallen since its last trial; otherwise nothing new could be accepted.
                if (scf[act] > scfMin &&
                    (left != prevLeft[act] || right != prevRight[act] || deltaPe < double(prevDeltaPe[act])))
                {
                    const int s0 = scf[act];
                    // A missing neighbour takes the trial value itself, so its delta is 0 and
                    // cancels out between s0 and s.
                    auto cost = [&](int s)
                    {
                        const int l = leftSelf ? s : left;
                        const int r = rightSelf ? s : right;
                        return double(bandPe(w, act, s)) + deltaBits(l - s) + deltaBits(s - r);
                    };
                    // With the cost at s0 taken out, cost(s) + base is the total including this
                    // move. It stays valid after a success in the loop because every s is priced
                    // from s0.
                    const double base = deltaPe - cost(s0);
                    bool mark = true;
                    for (int s = s0 - 1; s >= scfMin; s--)
                    {
                        if (s >= w->scfChecked[act])
                            continue;
                        const double dpe = cost(s) + base;
                        if (dpe < 10.0)
                        {
                            const float d = quantizeBand(w, act, s);
                            if (d < w->dist[act])
                            {
                                scf[act] = s;
                                w->dist[act] = d;
                                scfTakeBandLines(w, act);
                                deltaPe = dpe;
                                success = true;
                            }
                            // Exponents from scfChecked upwards are not tried again, so marking
                            // stops at the first one refused on cost. If 12 is too dear and 11 is
                            // quantised, recording 11 would keep 12 from being tried once the
                            // total falls.
                            if (mark)
                                w->scfChecked[act] = s;
                        }
                        else
                        {
                            mark = false;
                        }
                    }
                    prevLeft[act] = leftSelf ? scfMin : left;
                    prevRight[act] = rightSelf ? scfMin : right;
                    prevDeltaPe[act] = float(deltaPe);
                }
            }
        }
        if (success)
        {
            last = act = next = -1;
            continue;
        }
        last = act;
        act = next;
        if (act >= n)
            return;
    }
}

// Cuts peaks level by level, moving each run of bands above the level down to it as a whole. With
// scf 10, 14, 13, 10, level 13 concerns the second band alone; if that is refused, level 12 tries
// both middle bands at 12.
void lowerScalefactorRegions(ScfWork* w)
{
    const int n = bandCount(w);
    const PsyOutChannel* c = w->channel;
    int scfMin = INT_MAX, scfMax = INT_MIN;
    for (int b = 0; b < n; b++)
        if (coded(w, b))
        {
            scfMin = std::min(scfMin, w->scf[b]);
            scfMax = std::max(scfMax, w->scf[b]);
        }
    if (scfMax == INT_MIN)
        return;
    double deltaPe = 0.0;
    int scfTmp[PSY_OUT_MAX_SFB];
    for (int level = scfMax - 1; level >= QUANT_MIN_STREAM_EXPONENT; level--)
    {
        std::memcpy(scfTmp, w->scf, sizeof scfTmp);
        int stop = 0;
        int start;
        do
        {
            start = n;
            for (int b = stop; b < n; b++)
                if (coded(w, b) && w->scf[b] > level)
                {
                    start = b;
                    break;
                }
            stop = n;
            for (int b = start + 1; b < n; b++)
                if (coded(w, b) && w->scf[b] <= level)
                {
                    stop = b;
                    break;
                }
            if (start >= n)
                break;
            bool floorsAllow = true;
            for (int b = start; b < stop; b++)
                if (coded(w, b) && w->scfFloor[b] > level)
                    floorsAllow = false;
            // Goes on to the next region, from stop. The refused region's scfTmp entries stay at
            // level, but they are not read again: a coded band at or below the level separates it
            // from the next region.
            if (!floorsAllow)
                continue;
            for (int b = start; b < stop; b++)
                if (coded(w, b))
                    scfTmp[b] = level;
            const double dpe =
                deltaScfBits(w, scfTmp, start, stop) + deltaPe + deltaSpecPe(w, start, stop, level);
            if (!(dpe < 10.0))
                continue;
            double oldSum = 0.0, newSum = 0.0;
            float newDist[PSY_OUT_MAX_SFB];
            bool ok = true;
            for (int b = start; b < stop && ok; b++)
            {
                if (!coded(w, b))
                    continue;
                newDist[b] = quantizeBand(w, b, level);
                oldSum += w->dist[b];
                newSum += newDist[b];
                ok = newDist[b] <= c->sfbThreshold[b];
            }
            if (!ok || !(newSum < oldSum))
                continue;
            deltaPe = dpe;
            for (int b = start; b < stop; b++)
                if (coded(w, b))
                {
                    w->scf[b] = level;
                    w->dist[b] = newDist[b];
                    scfTakeBandLines(w, b);
                }
        } while (start < n);
        // All coded bands are still at or above scfMin, so a lower level would lie under every one
        // of them and shift the whole channel.
        if (level <= scfMin)
            break;
    }
}

// Moves runs of equal scalefactors as a whole: up towards a higher neighbour, otherwise down to a
// lower one, then up to three exponents finer with the quantised values kept. Accepted moves keep
// the total deltaPe at or below zero, so savings from one run can pay for a later one.
void levelScalefactorRuns(ScfWork* w)
{
    const PsyOutChannel* c = w->channel;
    const int n = std::min(std::max(c->sfbActive, 0), bandCount(w));
    int* scf = w->scf;
    int prevRun = INT_MIN;
    double deltaPe = 0.0;
    int scfTmp[PSY_OUT_MAX_SFB];
    float newDist[PSY_OUT_MAX_SFB];
    float distMax[PSY_OUT_MAX_SFB];

    int start = nextCoded(w, -1, n);
    while (start < n)
    {
        const int runS = scf[start];
        int end = n;
        for (int b = start + 1; b < n; b++)
            if (coded(w, b) && scf[b] != runS)
            {
                end = b;
                break;
            }
        const int next = end < n ? scf[end] : runS;
        const int prev = prevRun == INT_MIN ? runS : prevRun;
        const int hi = std::max({runS, prev, next});
        int lo;
        // A peak drops only to its higher neighbour, a dip is not lowered, and a run on a slope
        // may drop to the lower side: 12 between 8 and 10 gives 10, 12 between 8 and 15 gives 8.
        if (prev < runS && next < runS)
            lo = std::max(prev, next);
        else if (prev > runS && next > runS)
            lo = runS;
        else
            lo = std::min(prev, next);

        auto moveRun = [&](int s)
        {
            std::memcpy(scfTmp, scf, sizeof scfTmp);
            for (int b = start; b < end; b++)
                if (coded(w, b))
                    scfTmp[b] = s;
            return deltaScfBits(w, scfTmp, start, end) + deltaPe;
        };
        // Call only after every coded band of the run was quantised at s, because newDist and qtmp
        // are taken over from that trial.
        auto accept = [&](int s, double dpe)
        {
            deltaPe = dpe;
            for (int b = start; b < end; b++)
                if (coded(w, b))
                {
                    scf[b] = s;
                    w->dist[b] = newDist[b];
                    scfTakeBandLines(w, b);
                }
        };

        // Raise the run towards the higher neighbour while that saves bits at a bearable error.
        if (runS < hi)
        {
            for (int b = start; b < end; b++)
                if (coded(w, b))
                {
                    const float d = w->dist[b];
                    const float t = c->sfbThreshold[b];
                    // With d below t the tolerated error lies between them: d = 1 and t = 8 give
                    // the cube root of 8, that is 2. An energy of 5000 lifts it to 5, but t is the
                    // ceiling.
                    distMax[b] =
                        std::min(t, std::max(0.001f * c->sfbEnergy[b], std::pow(d * d * t, 0.33333334f)));
                }
            bool stopRaising = false;
            for (int t = runS + 1; t <= hi && t <= QUANT_MAX_STREAM_EXPONENT && !stopRaising; t++)
            {
                const double dpe = moveRun(t) + deltaSpecPe(w, start, end, t);
                if (!(dpe < 0.0))
                    continue;
                bool failed = false;
                for (int b = start; b < end && !failed; b++)
                {
                    if (!coded(w, b))
                        continue;
                    newDist[b] = quantizeBand(w, b, t);
                    if (newDist[b] > distMax[b])
                    {
                        failed = true;
                        // An error equal to the band's energy is what all-zero lines give, and
                        // coarser steps would not bring them back. After any other failure the
                        // next exponent is still tried.
                        stopRaising = newDist[b] == c->sfbEnergy[b];
                    }
                }
                if (!failed)
                    accept(t, dpe);
            }
        }

        // Lower the run to a neighbour when that clearly lowers the error.
        if (scf[start] == runS && lo < runS)
        {
            bool floorsAllow = lo >= QUANT_MIN_STREAM_EXPONENT;
            for (int b = start; b < end; b++)
                if (coded(w, b) && w->scfFloor[b] > lo)
                    floorsAllow = false;
            if (floorsAllow)
            {
                const double dpe = moveRun(lo) + deltaSpecPe(w, start, end, lo);
                if (dpe < 0.0)
                {
                    double oldSum = 0.0, newSum = 0.0;
                    bool ok = true;
                    for (int b = start; b < end && ok; b++)
                    {
                        if (!coded(w, b))
                            continue;
                        newDist[b] = quantizeBand(w, b, lo);
                        oldSum += w->dist[b];
                        newSum += newDist[b];
                        ok = newDist[b] <= c->sfbThreshold[b];
                    }
                    if (ok && newSum < 0.8 * oldSum)
                        accept(lo, dpe);
                }
            }
        }

        // Smaller exponents for the same quantised values, when the scalefactor bits pay for it.
        const int current = scf[start];
        // The quantised values stay, so only scalefactor bits are priced and a total of exactly
        // zero is accepted. Each k counts from current, even after a smaller k was taken.
        for (int k = 1; k <= 3; k++)
        {
            const int s = current - k;
            if (s < QUANT_MIN_STREAM_EXPONENT)
                break;
            const double dpe = moveRun(s);
            if (!(dpe <= 0.0))
                continue;
            double oldSum = 0.0, newSum = 0.0;
            bool failed = false;
            for (int b = start; b < end && !failed; b++)
            {
                if (!coded(w, b))
                    continue;
                const int first = c->sfbOffset[b];
                float energyQ, d;
                dequantizedEnergyAndDistortion(c->spectrum + first, w->quantSpec + first,
                                               c->sfbOffset[b + 1] - first, s, &energyQ, &d);
                failed = d > 1.122f * w->dist[b] || energyQ < 0.7079f * c->sfbEnergy[b];
                newDist[b] = d;
                oldSum += w->dist[b];
                newSum += d;
            }
            if (failed || !(newSum < oldSum))
                continue;
            // accept would be wrong here: it copies qtmp, which may hold the lines of a refused
            // exponent, over the values this step keeps.
            deltaPe = dpe;
            for (int b = start; b < end; b++)
                if (coded(w, b))
                {
                    scf[b] = s;
                    w->dist[b] = newDist[b];
                }
        }

        prevRun = runS;
        start = end;
    }
}
