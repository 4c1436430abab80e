#include "EnvelopeEstimation.h"

#include "EnvelopeExtractor.h"
#include "TonalityExtractor.h"

#include <algorithm>
#include <cmath>

const int kSbrBalanceSteps[2][10] = {
    {0, 2, 4, 6, 8, 12, 16, 20, 24, 0},
    {0, 2, 4, 8, 12, 0, 0, 0, 0, 0},
};

namespace
{

// Largest over the band's channels of the summed energy of rows start..stop-1.
double strongestChannel(float* const* rows, int lo, int hi, int start, int stop)
{
    double best = 0.0;
    for (int k = lo; k < hi; ++k)
    {
        double sum = 0.0;
        for (int t = start; t < stop; ++t)
            sum += rows[t][k];
        best = std::max(best, sum);
    }
    return best;
}

double bandSum(float* const* rows, int lo, int hi, int start, int stop)
{
    double sum = 0.0;
    for (int t = start; t < stop; ++t)
        for (int k = lo; k < hi; ++k)
            sum += rows[t][k];
    return sum;
}

// Below this ratio of a band's energy to that of the low band patched into it the source holds next to
// nothing of the input (30 dB).
constexpr double kStarvedSource = 1000.0;

// The decoder rebuilds a band without an added sinusoid from the low band it patches there, scaled to
// the envelope's mean energy: where that source holds its energy in a few QMF columns of the envelope
// (a click, the low band's part of a tone switched on or off) the scaled copy puts the band's whole
// energy there. The band's energy (energy, summed over the envelope) is held to what keeps the
// rebuilt band's strongest column at the input's strongest column of the band; a source spread like
// the band itself leaves it as it is.
double sourceLimitedEnergy(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop,
                           double energy)
{
    if (indexVector == nullptr || stop - start < 2)
        return energy;
    double peakTarget = 0.0, peakSource = 0.0, sumSource = 0.0, sumTarget = 0.0;
    for (int r = start; r < stop; ++r)
    {
        double target = 0.0, source = 0.0;
        for (int k = lo; k < hi; ++k)
        {
            target += rows[r][k];
            if (indexVector[k] >= 0)
                source += rows[r][indexVector[k]];
        }
        peakTarget = std::max(peakTarget, target);
        peakSource = std::max(peakSource, source);
        sumSource += source;
        sumTarget += target;
    }
    // A starved source: the decoder scales up what the core leaves there, its quantisation noise and
    // the pre-echo of the next click, wherever that sits in the envelope. Only the level of the band's
    // strongest column is safe then.
    if (sumSource * kStarvedSource < sumTarget)
        return std::min(energy, peakTarget);
    return std::min(energy, peakTarget * sumSource / peakSource);
}

// Share of a band's energy that a decoder puts into the strongest QMF column of the envelope: the
// band is rebuilt from the low band patched into it, shaped in time like that source.
double rebuiltPeakShare(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop)
{
    if (indexVector == nullptr || stop <= start)
        return 1.0;
    double peak = 0.0, sum = 0.0;
    for (int r = start; r < stop; ++r)
    {
        double source = 0.0;
        for (int k = lo; k < hi; ++k)
            if (indexVector[k] >= 0)
                source += rows[r][indexVector[k]];
        peak = std::max(peak, source);
        sum += source;
    }
    return sum > 0.0 ? peak / sum : 1.0 / (stop - start);
}

// Strongest column of an added sinusoid's band where its tone switches on or off in the envelope or
// a slot beside it (the band's column energies there span more than 10 dB); 0 where it plays steadily.
// tail holds the two rows before the first (the last frame's end), or is nullptr.
double switchingToneColumn(float* const* rows, float* const* tail, int lo, int hi, int start, int stop,
                           int margin, int numRows)
{
    double strongest = 0.0, weakest = -1.0;
    for (int r = std::max(tail != nullptr ? -2 : 0, start - margin); r < std::min(numRows, stop + margin);
         ++r)
    {
        const double column = r < 0 ? bandSum(tail + 2, lo, hi, r, r + 1) : bandSum(rows, lo, hi, r, r + 1);
        strongest = std::max(strongest, column);
        weakest = weakest < 0.0 ? column : std::min(weakest, column);
    }
    return strongest > 10.0 * std::max(weakest, 0.0) ? strongest : 0.0;
}

// A tone switched on or off leaves a click around its edge, coherent with the tone in the input: the
// two never sum over the tone's peak there. A decoder plays the added sinusoid and rebuilds the click
// from the low band's, with no phase relation between them; where they meet in phase the output rises
// by the click's peak over the tone's. In an envelope where a sinusoid switches, the bands rebuilt
// from the low band are held together to a strongest column 26 dB under the sinusoid's: the click
// gathers its column's energy into a few samples, and with the low band's own part of it, which the
// core plays in phase with the tone, it then stays within the tone's peak plus 3 dB.
constexpr double kClickUnderSwitchingTone = 0.0025;
// A tone stands out of the other bands where all of their columns together hold less than 6 dB over its.
constexpr double kToneOverNeighbours = 0.25;

} // namespace

void estimateEnvelope(float* const* rows0, float* const* rows1, const SbrFrameGrid* grid, int* valuesA,
                      int* valuesB, const SbrCommonData* common, const SbrChannel* channel, int mode,
                      float* maxBalanceError, float* const* tail0, float* const* tail1)
{
    const SbrEnvData* env = &channel->envData;
    const int ampRes = env->ampRes == 0 ? 0 : 1;
    const int a = 2 - ampRes;
    const int slotLength = channel->envExtractor->slotLength;
    const int* compensation = channel->envExtractor->bandCompensation;
    const int* sent = channel->envExtractor->sentHarmonic;
    const int* indexVector = channel->tonality != nullptr ? channel->tonality->indexVector : nullptr;
    const bool coupled = mode == SBR_ESTIMATE_COUPLED;
    const int usedSteps = ampRes == 0 ? 9 : 5;
    const int* steps = kSbrBalanceSteps[ampRes];
    const int numRows = 2 * channel->envExtractor->columns;
    if (coupled)
        *maxBalanceError = 0.0f;
    int n = 0;
    for (int e = 0; e < grid->numEnvelopes; ++e)
    {
        const int r = grid->freqRes[e] != 0 ? 1 : 0;
        const int nb = r ? common->numHighResBands : common->numLowResBands;
        const int* table = r ? common->highResTable : common->lowResTable;
        const int start = grid->borders[e] * slotLength;
        int stop = grid->borders[e + 1] * slotLength;
        if (e + 1 == grid->shortenedEnvelope)
            stop -= slotLength;
        const int len = std::max(0, stop - start);
        const int first = n;
        // Per band: energy of each channel, the count it is spread over, whether a sinusoid carries it,
        // and the energy a decoder puts into the band's strongest column.
        double energy0[SBR_MAX_FREQ_BANDS] = {}, energy1[SBR_MAX_FREQ_BANDS] = {};
        double counts[SBR_MAX_FREQ_BANDS] = {}, peak0[SBR_MAX_FREQ_BANDS] = {},
               peak1[SBR_MAX_FREQ_BANDS] = {};
        bool carried[SBR_MAX_FREQ_BANDS] = {};
        double tone0 = 0.0, tone1 = 0.0;
        for (int j = 0; j < nb; ++j)
        {
            int li = table[j];
            const int ui = table[j + 1];
            // A new sinusoid starts at the transient envelope: before it the decoder rebuilds the band
            // from the low band, which must then get the band's energy, not the tone's channel.
            bool sinusoid = false;
            if (env->addHarmonicFlag && common->coreCodecType == 0)
            {
                if (r)
                    sinusoid = sinusoidPlays(env, sent, grid, j, e);
                else
                    for (int k = 0; k < common->numHighResBands && !sinusoid; ++k)
                        sinusoid = common->highResTable[k] >= li && common->highResTable[k] < ui &&
                                   sinusoidPlays(env, sent, grid, k, e);
            }
            double e0, e1 = 0.0, count;
            if (sinusoid)
            {
                const int width = ui - li;
                const double factor = width > 2 ? 0.39810726 : (width == 2 ? 0.5 : 1.0);
                // At low resolution the decoder places the sinusoid in the flagged high-resolution
                // band: the level is that band's strongest channel, not a neighbour's (a tone on the
                // border of two low-resolution bands would otherwise sound twice, once at the wrong
                // frequency).
                int lo = li, hi = ui;
                if (!r)
                    for (int k = 0; k < common->numHighResBands; ++k)
                        if (sinusoidPlays(env, sent, grid, k, e) && common->highResTable[k] >= li &&
                            common->highResTable[k] < ui)
                        {
                            lo = common->highResTable[k];
                            hi = std::min(common->highResTable[k + 1], ui);
                            break;
                        }
                e0 = strongestChannel(rows0, lo, hi, start, stop) * factor;
                tone0 = std::max(tone0,
                                 switchingToneColumn(rows0, tail0, lo, hi, start, stop, slotLength, numRows));
                if (coupled)
                {
                    e1 = strongestChannel(rows1, lo, hi, start, stop) * factor;
                    tone1 = std::max(
                        tone1, switchingToneColumn(rows1, tail1, lo, hi, start, stop, slotLength, numRows));
                }
                count = len;
            }
            else
            {
                if (j == 0 && ((r == 0 && ui - li > 2) || (r == 1 && ui - li > 1)))
                    ++li;
                // The channel next to a playing sinusoid's band holds the tone's spill when the tone
                // sits on the border of the two bands; rebuilt from the low band it becomes a noise-like
                // copy at the tone's level beside the sinusoid. It is left out of the band's energy when
                // it holds most of it.
                int spill = -1;
                for (int k = 0; k < common->numHighResBands; ++k)
                    if (sinusoidPlays(env, sent, grid, k, e))
                    {
                        if (common->highResTable[k + 1] == li)
                            spill = li;
                        else if (common->highResTable[k] == ui)
                            spill = ui - 1;
                    }
                auto energy = [&](float* const* rows)
                {
                    double sum = bandSum(rows, li, ui, start, stop);
                    if (spill >= 0 && ui - li > 1)
                    {
                        const double c = bandSum(rows, spill, spill + 1, start, stop);
                        if (c > 0.5 * sum)
                            sum -= c;
                    }
                    return sourceLimitedEnergy(rows, indexVector, li, ui, start, stop, sum);
                };
                e0 = energy(rows0);
                peak0[j] = e0 * rebuiltPeakShare(rows0, indexVector, li, ui, start, stop);
                if (coupled)
                {
                    e1 = energy(rows1);
                    peak1[j] = e1 * rebuiltPeakShare(rows1, indexVector, li, ui, start, stop);
                }
                count = static_cast<double>(ui - li) * len;
            }
            energy0[j] = e0;
            energy1[j] = e1;
            counts[j] = count;
            carried[j] = sinusoid;
        }
        // The bands rebuilt from the low band beside a sinusoid that switches here, cut together where
        // the tone stands out of them in the input (a band flagged in a burst of noise leaves the noise
        // as it is).
        auto holdUnderTone = [&](float* const* rows, double* energies, const double* peaks, double tone)
        {
            double input = 0.0;
            for (int t = start; t < stop; ++t)
            {
                double column = 0.0;
                for (int j = 0; j < nb; ++j)
                    column += carried[j] ? 0.0 : bandSum(rows, table[j], table[j + 1], t, t + 1);
                input = std::max(input, column);
            }
            if (tone <= 0.0 || input * kToneOverNeighbours >= tone)
                return;
            double click = 0.0;
            for (int j = 0; j < nb; ++j)
                click += carried[j] ? 0.0 : peaks[j];
            const double allowed = kClickUnderSwitchingTone * tone;
            if (click > allowed)
                for (int j = 0; j < nb; ++j)
                    energies[j] *= carried[j] ? 1.0 : allowed / click;
        };
        holdUnderTone(rows0, energy0, peak0, tone0);
        if (coupled)
            holdUnderTone(rows1, energy1, peak1, tone1);
        for (int j = 0; j < nb; ++j, ++n)
        {
            const double e0 = energy0[j], e1 = energy1[j], count = counts[j];
            const double level = coupled ? (e0 + e1) * 0.5 : e0;
            double v = count > 0.0 ? sbrLog2(level / (count * 64) + 1e-12) : 0.0;
            v = std::max(v, 0.0);
            // A sinusoid rounded up where its tone switches plays louder than the tone right beside the
            // switch's click; it is rounded down there.
            const bool switching = carried[j] && (tone0 > 0.0 || tone1 > 0.0);
            valuesA[n] = static_cast<int>(a * v + (switching ? 0.0 : 0.5));
            if (coupled)
            {
                const double b = a * sbrLog2((e0 + 1.0) / (e1 + 1.0));
                const int s = b > 0 ? 1 : -1;
                const double m = std::fabs(b);
                int best = 0;
                double bestDistance = 1e8;
                for (int i = 0; i < usedSteps; ++i)
                {
                    const double d = std::fabs(m - steps[i]);
                    if (d < bestDistance)
                    {
                        bestDistance = d;
                        best = i;
                    }
                }
                valuesB[n] = steps[usedSteps - 1] + s * steps[best];
                *maxBalanceError = std::max(*maxBalanceError, static_cast<float>(bestDistance));
            }
        }
        // A low-resolution envelope (a transient's) compensates too: a band holding a compensated
        // high-resolution band, and no sinusoid, takes the largest of their compensations. Left in,
        // the tone's leakage into the neighbour is rebuilt from the low band's transient click.
        if (common->harmonicsOption && r == 0 && env->addHarmonicFlag)
        {
            for (int j = 0; j < nb; ++j)
            {
                int most = 0;
                bool sine = false;
                for (int k = 0; k < common->numHighResBands; ++k)
                    if (common->highResTable[k] >= table[j] && common->highResTable[k] < table[j + 1])
                    {
                        most = std::max(most, std::abs(compensation[k]));
                        sine = sine || env->addHarmonic[k] != 0;
                    }
                if (!sine && most != 0)
                    valuesA[first + j] = std::max(valuesA[first + j] - most * a, 0);
            }
        }
        if (common->harmonicsOption && r == 1)
        {
            for (int j = 0; j < nb; ++j)
            {
                if (compensation[j] != 0)
                    valuesA[first + j] -= static_cast<int>(std::abs(compensation[j]) * a);
                valuesA[first + j] = std::max(valuesA[first + j], 0);
            }
        }
    }
}
