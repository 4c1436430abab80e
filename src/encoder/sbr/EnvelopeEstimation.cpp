#include "EnvelopeEstimation.h"

#include "ColumnSynthesis.h"
#include "CopyHolds.h"
#include "EnvelopeHolds.h"
#include "EstimationMemo.h"
#include "HoldMeasures.h"
#include "OvershootGate.h"
#include "PhaseHolds.h"
#include "SwitchSpread.h"
#include "TonalityExtractor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

// A coupled channel's rebuilt energy over its own input from the balance step alone (log2, 1.5 dB): half
// of the 3 dB a channel may rise, the level's rounding takes the other half (where an added sinusoid
// plays, the step and the rounding together stay within it).
constexpr double kBalanceRoom = 0.5;
// A band copied from the low band where nothing can pass the input's peak may rise by the channel's whole
// 3 dB on the balance step (log2).
constexpr double kCopyBalanceRise = 1.0;

const int kSbrBalanceSteps[2][10] = {
    {0, 2, 4, 6, 8, 12, 16, 20, 24, 0},
    {0, 2, 4, 8, 12, 0, 0, 0, 0, 0},
};

int nearestBalanceStep(double magnitude, const int* steps, int used)
{
    int best = 0;
    for (int i = 1; i < used; ++i)
        if (std::fabs(magnitude - steps[i]) < std::fabs(magnitude - steps[best]))
            best = i;
    return best;
}

CoupledValues coupledLevelAndBalance(double v, double b, int ampRes, bool roundDown, bool sinusoid,
                                     bool mayOvershoot)
{
    const int a = ampRes == 0 ? 2 : 1;
    const int usedSteps = ampRes == 0 ? 9 : 5;
    const int* steps = kSbrBalanceSteps[ampRes == 0 ? 0 : 1];
    const int s = b > 0 ? 1 : -1;
    const double m = std::fabs(b);
    const double ratio = std::exp2(m / a);
    // What step i plays each channel at over its own energy (log2): the louder's, the quieter's.
    auto stepOf = [&](int i) { return std::exp2(steps[i] / static_cast<double>(a)); };
    auto louderOn = [&](int i) { return sbrLog2((1.0 + 1.0 / ratio) / (1.0 + 1.0 / stepOf(i))); };
    auto quieterOn = [&](int i) { return sbrLog2((1.0 + ratio) / (1.0 + stepOf(i))); };
    // A copy of the low band where nothing can pass the input's peak: the step nearest the balance, where
    // it lifts neither channel over the 3 dB a channel may rise. The room below bounds a peak only; held
    // everywhere, it took the more extreme step wherever the nearer one lifted the quieter channel over it,
    // and a panned mix's quieter channel lost its band (a channel 8.5 dB under the other plays 3.2 dB under
    // its own on the 12 dB step, 2.1 dB over on the 6).
    if (!sinusoid && !mayOvershoot)
    {
        const int best = nearestBalanceStep(m, steps, usedSteps);
        if (std::max(louderOn(best), quieterOn(best)) <= kCopyBalanceRise)
            return {static_cast<int>(a * v + 0.5), steps[usedSteps - 1] + s * steps[best],
                    static_cast<float>(std::fabs(m - steps[best]))};
    }
    // The decoder splits the pair's level by the step's ratio: a step under the balance gives the
    // quieter channel the rest (a channel 18 dB under the other, on the 12 dB step, +5.8 dB; 3 dB
    // under, on the centre, +1.6 dB), one over it the louder channel. Of the steps that leave each
    // channel's energy within the room, the one nearest both channels' energies is taken; where none
    // does, the one with the least rise. On a step that is the step itself.
    // An added sinusoid plays its energy as a tone whose peak follows the level alone: the level's
    // rounding adds to the step's rise there, so the level value (rounded down or up) and the step are
    // chosen together, within the same room: a level rounded on its own adds its half step to the quieter
    // channel the step has already lifted. A band rebuilt from the low band keeps the rounding to nearest:
    // its copy's own crest sets its peak, and rounding it down too would leave its level under the input.
    const int nearest = static_cast<int>(a * v + (roundDown ? 0.0 : 0.5));
    const int firstLevel = sinusoid ? static_cast<int>(a * v) : nearest;
    const int lastLevel = sinusoid ? static_cast<int>(a * v) + (roundDown ? 0 : 1) : nearest;
    int best = 0, bestLevel = nearest;
    bool bestInRoom = false;
    double bestError = 1e300;
    for (int i = 0; i < usedSteps; ++i)
    {
        const double louder = louderOn(i);
        const double quieter = quieterOn(i);
        for (int q = firstLevel; q <= lastLevel; ++q)
        {
            const double rounding = sinusoid ? q / static_cast<double>(a) - v : 0.0;
            const double rise = std::max(louder, quieter) + rounding;
            const bool inRoom = rise <= kBalanceRoom;
            const double error =
                inRoom ? std::max(std::fabs(louder + rounding), std::fabs(quieter + rounding)) : rise;
            if ((inRoom && !bestInRoom) || (inRoom == bestInRoom && error < bestError))
            {
                bestInRoom = inRoom;
                bestError = error;
                best = i;
                bestLevel = q;
            }
        }
    }
    return {bestLevel, steps[usedSteps - 1] + s * steps[best],
            static_cast<float>(std::fabs(m - steps[best]))};
}

namespace
{

EstimationEnvelope envelopeOf(const EstimationFrame& est, int e)
{
    EstimationEnvelope en{};
    en.e = e;
    en.r = est.grid->freqRes[e] != 0 ? 1 : 0;
    en.nb = en.r ? est.common->numHighResBands : est.common->numLowResBands;
    en.table = en.r ? est.common->highResTable : est.common->lowResTable;
    en.start = est.grid->borders[e] * est.slotLength;
    en.played = est.grid->borders[e + 1] * est.slotLength;
    en.stop = en.played;
    if (e + 1 == est.grid->shortenedEnvelope)
        en.stop -= est.slotLength;
    en.len = std::max(0, en.stop - en.start);
    en.cut[0] = en.cut[1] = 1.0;
    std::fill(&en.starvedCut[0][0], &en.starvedCut[0][0] + 2 * SBR_MAX_FREQ_BANDS, 1.0);
    return en;
}

// The gate, and the bands too quiet for a hold where it opens.
void gateHolds(EstimationFrame& est, EstimationEnvelope& en)
{
    en.mayOvershoot = false;
    for (int c = 0; c < est.channels() && !en.mayOvershoot; ++c)
        en.mayOvershoot = rebuiltCanOvershoot(est.x[c], est.rows[c], est.tail[c], est.indexVector, en.table,
                                              en.nb, est.common->lowResTable, est.common->numLowResBands,
                                              en.start, en.stop, est.numRows, est.loudest[c], &est.ahead[c]);
    if (en.mayOvershoot)
        for (int c = 0; c < est.channels(); ++c)
            quietBands(est.rows[c], en.table, en.nb, en.start, en.stop, est.loudest[c], en.quiet[c]);
}

// The channels of a carried band whose tone its sinusoid plays. At low resolution the decoder places the
// sinusoid in the flagged high-resolution band: the level is that band's strongest channel, not a
// neighbour's (a tone on the border of two low-resolution bands would otherwise sound twice, once at the
// wrong frequency). The low-resolution band's energy is the sinusoid's: a tone on the border of its
// high-resolution band splits into a channel beside it (from..to-1) that another sinusoid does not play.
struct SinusoidBand
{
    int li, ui, lo, hi, from, to;
    double factor;
};

// The carried band's sinusoid in high-resolution band k (a low-resolution envelope), or its own (k < 0).
SinusoidBand sinusoidBand(const EstimationFrame& est, const EstimationEnvelope& en, int j, int k)
{
    SinusoidBand s;
    s.li = en.table[j];
    s.ui = en.table[j + 1];
    const int width = s.ui - s.li;
    s.factor = sbrSinusoidShare(width);
    s.lo = s.li, s.hi = s.ui, s.from = s.li, s.to = s.ui;
    if (k >= 0)
    {
        s.lo = est.common->highResTable[k];
        s.hi = std::min(est.common->highResTable[k + 1], s.ui);
        s.from = s.lo > s.li && !sinusoidPlays(est.env, est.sent, est.grid, k - 1, en.e) ? s.lo - 1 : s.lo;
        s.to = s.hi < s.ui && !sinusoidPlays(est.env, est.sent, est.grid, k + 1, en.e) ? s.hi + 1 : s.hi;
        // A sinusoid placed beside its partial carries that partial's level.
        if (const int at = est.x[0]->partialChannel[k]; !en.r && at >= s.li && at < s.ui)
        {
            s.lo = at;
            s.hi = at + 1;
            s.from = std::max(s.li, at - 1);
            s.to = std::min(s.ui, at + 2);
        }
    }
    return s;
}

// The high-resolution bands whose sinusoids a low-resolution band j plays (none at high resolution).
int playedSinusoids(const EstimationFrame& est, const EstimationEnvelope& en, int j, int* bands)
{
    int n = 0;
    if (!en.r)
        for (int k = 0; k < est.common->numHighResBands; ++k)
            if (sinusoidPlays(est.env, est.sent, est.grid, k, en.e) &&
                est.common->highResTable[k] >= en.table[j] && est.common->highResTable[k] < en.table[j + 1])
                bands[n++] = k;
    return n;
}

// The channel band b leaves out as the spill of a sinusoid beside it (-1: none).
int spillOf(const EstimationFrame& est, const EstimationEnvelope& en, float* const* rows, int b)
{
    if (b < 0 || b >= en.nb || carriesSinusoid(est, en, b))
        return -1;
    const int l = countedFrom(en, b);
    return spillChannel(rows, l, en.table[b + 1],
                        sinusoidsBeside(est.env, est.sent, est.grid, est.common, en.e, l, en.table[b + 1]),
                        en.start, en.stop);
}

// One channel's sinusoid: its tone's own level (plain), and that level as held where the tone switches
// beside the core's parts of it (held).
struct SinusoidLevel
{
    double plain, held;
};

SinusoidLevel sinusoidLevel(const EstimationFrame& est, EstimationEnvelope& en, int c, int j,
                            const SinusoidBand& s)
{
    float* const* rows = est.rows[c];
    float* const* tail = est.tail[c];
    const int kx = est.common->highResTable[0];
    const double switching =
        switchingToneColumn(rows, tail, s.lo, s.hi, en.start, en.stop, est.slotLength, est.numRows);
    // Across the band's own border only where the sinusoid's channels reach it.
    const int below = s.lo == s.li && spillOf(est, en, rows, j - 1) == s.li - 1 ? s.li - 1 : s.from;
    const int above = s.hi == s.ui && spillOf(est, en, rows, j + 1) == s.ui ? s.ui + 1 : s.to;
    SinusoidLevel level;
    level.plain = level.held = toneChannels(rows, s.lo, s.hi, below, above, en.start, en.stop) * s.factor;
    if (en.len > 0 && est.x[c] != nullptr &&
        (switching > 0.0 || switchedBefore(rows, tail, s.lo, s.hi, en.start, est.slotLength)))
    {
        // Across a hop the core's tone may come in the slot the measure leaves out, where the decoder plays
        // the sinusoid beside it: the hold looks as far as it plays.
        const bool hop =
            toneHopsWithCore(rows, tail, kx, s.lo, s.hi, en.start, en.stop, est.slotLength, est.numRows);
        level.held *= rememberedSinusoidBesideClick(
            est.x[c], kx, s.lo, s.hi, en.start, hop ? en.played : en.stop,
            hop || toneInCoreBeside(rows, kx, s.lo, s.hi, en.start, en.stop) ? 0.0 : kLeastSinusoidCut, hop);
    }
    en.tone[c] = std::max(en.tone[c], switching);
    en.quietSwitch = en.quietSwitch || (switching > 0.0 &&
                                        switchingToneColumn(rows, tail, s.lo, s.hi, en.start, en.stop,
                                                            est.slotLength, est.numRows, kSwitchRange) > 0.0);
    en.switched[c][j] = switching;
    return level;
}

// A band an added sinusoid carries: the tone's level, held where it switches.
void sinusoidBandLevel(const EstimationFrame& est, EstimationEnvelope& en, int j)
{
    // A decoder plays every sinusoid of a low-resolution band at the band's level: where it keeps several
    // (partials of their own), the level is their mean.
    int bands[SBR_MAX_FREQ_BANDS];
    const int n = playedSinusoids(est, en, j, bands);
    const int count = std::max(n, 1);
    for (int c = 0; c < est.channels(); ++c)
        en.toneLevel[c][j] = en.energy[c][j] = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const SinusoidBand s = sinusoidBand(est, en, j, n > 0 ? bands[i] : -1);
        if (i == 0)
        {
            en.sinLo[j] = s.lo;
            en.sinHi[j] = s.hi;
        }
        for (int c = 0; c < est.channels(); ++c)
        {
            const SinusoidLevel level = sinusoidLevel(est, en, c, j, s);
            en.toneLevel[c][j] += level.plain / count;
            en.energy[c][j] += level.held / count;
        }
    }
    en.counts[j] = en.len;
}

// A band rebuilt from the low band: its input energy less a sinusoid's spill beside it, held where its
// copy could pass the input's peak.
double copiedEnergy(const EstimationFrame& est, const EstimationEnvelope& en, int c, int j, int li, int ui,
                    SinusoidsBeside beside, bool held)
{
    float* const* rows = est.rows[c];
    double sum = bandSum(rows, li, ui, en.start, en.stop);
    if (const int spill = spillChannel(rows, li, ui, beside, en.start, en.stop); spill >= 0)
        sum -= bandSum(rows, spill, spill + 1, en.start, en.stop);
    if (held)
        sum = sourceLimitedEnergy(rows, est.indexVector, li, ui, en.start, en.stop, sum);
    if (!en.r && held)
        sum = spreadPartsEnergy(est.x[c], rows, est.indexVector, en.table, en.nb, j, li, ui,
                                est.common->highResTable, est.common->numHighResBands, en.start, en.stop, sum,
                                est.steadyFrame);
    return sum;
}

void copiedBandLevel(const EstimationFrame& est, EstimationEnvelope& en, int j)
{
    const int li = countedFrom(en, j);
    const int ui = en.table[j + 1];
    // A band between two playing sinusoids' bands has a channel at each border, either of which may hold a
    // tone's spill.
    const SinusoidsBeside beside = sinusoidsBeside(est.env, est.sent, est.grid, est.common, en.e, li, ui);
    for (int c = 0; c < est.channels(); ++c)
    {
        float* const* rows = est.rows[c];
        const bool held = en.mayOvershoot && !en.quiet[c][j];
        // Kept for the frame's later passes under everything the band's energy reads.
        SbrEstimationMemo::Key key(kMemoBandEnergy);
        key.put(rows).put(memoIndex(est.indexVector)).put(est.common).put(en.r).put(j == 0 ? 1 : 0);
        key.put(li).put(ui).put(beside.below).put(beside.above).put(en.start).put(en.stop).put(held ? 1 : 0);
        en.energy[c][j] =
            sbrRemembered(key, [&] { return copiedEnergy(est, en, c, j, li, ui, beside, held); });
        en.peak[c][j] = en.energy[c][j] * rebuiltPeakShare(rows, est.indexVector, li, ui, en.start, en.stop);
    }
    en.counts[j] = static_cast<double>(ui - li) * en.len;
}

// Where a sinusoid's level may not round up. Each channel's tone test is asked once per envelope (alone),
// and only where the rounding is in question.
struct Rounding
{
    EstimationFrame& est;
    const EstimationEnvelope& en;
    int alone[2] = {-1, -1};

    bool standsOut(int c)
    {
        if (alone[c] < 0)
            alone[c] = toneStandsOut(est.rows[c], en.table, en.nb, en.carried, en.start, en.stop) ? 1 : 0;
        return alone[c] == 1;
    }

    // A sinusoid whose tone stands alone in the input while the core's tone of a hop is in reach plays
    // beside the core's coding noise of that tone (10-14 dB under it): rounded up as well, the two sum over
    // the input's peak. Each channel's rows' low-band energies are worked out once per frame, and neither
    // they nor the tone test where no row's low band reaches the band.
    bool hopAlone(int j)
    {
        for (int c = 0; c < est.channels(); ++c)
        {
            float* const* rows = est.rows[c];
            float* const* tail = est.tail[c];
            if (est.lowRows[c].empty())
            {
                const int kx = est.common->highResTable[0];
                est.lowRows[c].assign(SBR_TAIL_ROWS + est.numRows, -1.0);
                for (int t = tail != nullptr ? -SBR_TAIL_ROWS : 0; t < est.numRows; ++t)
                {
                    const double low = bandSum(rowsAt(rows, tail, t), 0, kx, t, t + 1);
                    est.lowRows[c][t + SBR_TAIL_ROWS] = low;
                    est.lowMost[c] = std::max(est.lowMost[c], low);
                }
            }
            const double mean =
                strongestChannel(rows, en.sinLo[j], en.sinHi[j], en.start, en.stop) / (en.stop - en.start);
            if (est.lowMost[c] < mean)
                continue;
            if (standsOut(c) && coreToneInReach(rows, tail, est.lowRows[c].data(), en.sinLo[j], en.sinHi[j],
                                                mean, est.numRows))
                return true;
        }
        return false;
    }

    // Whether a tone switches in the envelope within reach of sinusoid j's level, per column.
    bool switchBeside(int j) const
    {
        for (int i = 0; i < en.nb && en.len > 0; ++i)
            if ((en.switched[0][i] > 0.0 &&
                 en.switched[0][i] >= kSwitchUnderSinusoid * en.toneLevel[0][j] / en.len) ||
                (en.switched[1][i] > 0.0 &&
                 en.switched[1][i] >= kSwitchUnderSinusoid * en.toneLevel[1][j] / en.len))
                return true;
        return false;
    }

    // A switching sinusoid owns a click beside it where its tone switches out of quiet, or stands out of the
    // rest of the input; a partial moving 10 dB in and out of its band beside a louder low band has none, and
    // keeps its rounding.
    bool switchRoundsDown()
    {
        if (en.quietSwitch)
            return true;
        for (int c = 0; c < est.channels(); ++c)
            if (en.tone[c] > 0.0 && standsOut(c))
                return true;
        return false;
    }
};

// The envelope's values from its bands' energies: a level per band, or a coupled level and balance.
void envelopeValues(EstimationFrame& est, const EstimationEnvelope& en, int first, int* valuesA, int* valuesB,
                    float* maxBalanceError)
{
    Rounding rounding{est, en};
    for (int j = 0; j < en.nb; ++j)
    {
        const double e0 = en.energy[0][j], e1 = en.energy[1][j], count = en.counts[j];
        const double level = est.coupled ? (e0 + e1) * 0.5 : e0;
        double v = count > 0.0 ? sbrLog2(level / (count * 64) + 1e-12) : 0.0;
        v = std::max(v, 0.0);
        // A sinusoid rounded up where a tone switches plays louder than the tone right beside the switch's
        // click; it is rounded down there, and beside a hop's core tone. Not for a switch far under its own
        // level: a band whose sinusoid holds only a steady tone's leakage switches as the leakage beats, and
        // the tone rounded down with it stepped 1.5 dB.
        const bool roundDown =
            en.carried[j] && ((rounding.switchBeside(j) && rounding.switchRoundsDown()) ||
                              (en.len > 0 && (est.coupled || est.a * v - std::floor(est.a * v) >= 0.5) &&
                               rounding.hopAlone(j)));
        if (est.coupled)
        {
            const double b = est.a * sbrLog2((e0 + 1.0) / (e1 + 1.0));
            const CoupledValues c =
                coupledLevelAndBalance(v, b, est.ampRes, roundDown, en.carried[j], en.mayOvershoot);
            valuesA[first + j] = c.level;
            valuesB[first + j] = c.balance;
            *maxBalanceError = std::max(*maxBalanceError, c.balanceError);
        }
        else
            valuesA[first + j] = static_cast<int>(est.a * v + (roundDown ? 0.0 : 0.5));
    }
}

// The missing harmonics' compensation. A low-resolution envelope (a transient's) compensates too: a band
// holding a compensated high-resolution band, and no sinusoid, takes the largest of their compensations.
// Left in, the tone's leakage into the neighbour is rebuilt from the low band's transient click. Only where
// the rebuild could pass the input's peak: elsewhere it took a compensation's 3 dB or more from such bands
// of music's and speech's transients.
void compensateValues(const EstimationFrame& est, const EstimationEnvelope& en, int* values)
{
    if (!est.common->harmonicsOption)
        return;
    if (en.r == 0 && est.env->addHarmonicFlag && en.mayOvershoot)
        for (int j = 0; j < en.nb; ++j)
        {
            int most = 0;
            bool sine = false;
            for (int k = 0; k < est.common->numHighResBands; ++k)
                if (est.common->highResTable[k] >= en.table[j] &&
                    est.common->highResTable[k] < en.table[j + 1])
                {
                    most = std::max(most, std::abs(est.compensation[k]));
                    sine = sine || est.env->addHarmonic[k] != 0;
                }
            if (!sine && most != 0)
                values[j] = std::max(values[j] - most * est.a, 0);
        }
    if (en.r == 1)
        for (int j = 0; j < en.nb; ++j)
        {
            if (est.compensation[j] != 0)
                values[j] -= static_cast<int>(std::abs(est.compensation[j]) * est.a);
            values[j] = std::max(values[j], 0);
        }
}

EstimationFrame frameOf(float* const* rows0, float* const* rows1, const SbrFrameGrid* grid,
                        const SbrCommonData* common, const SbrChannel* channel, int mode,
                        const SbrChannel* channel1)
{
    EstimationFrame est{};
    est.grid = grid;
    est.common = common;
    est.env = &channel->envData;
    est.ampRes = est.env->ampRes == 0 ? 0 : 1;
    est.a = 2 - est.ampRes;
    est.slotLength = channel->envExtractor->slotLength;
    est.compensation = channel->envExtractor->bandCompensation;
    est.sent = channel->envExtractor->sentHarmonic;
    est.indexVector = channel->tonality != nullptr ? channel->tonality->indexVector : nullptr;
    est.coupled = mode == SBR_ESTIMATE_COUPLED;
    est.numRows = 2 * channel->envExtractor->columns;
    est.steadyFrame = est.env->gridInfo != nullptr && est.env->gridInfo->frameClass == FIXFIX;
    est.rows[0] = rows0;
    est.rows[1] = rows1;
    est.channel[0] = channel;
    est.channel[1] = channel1;
    est.x[0] = channel->envExtractor;
    est.x[1] = channel1 != nullptr ? channel1->envExtractor : nullptr;
    est.tail[0] = est.x[0]->tailRows;
    est.tail[1] = est.x[1] != nullptr ? est.x[1]->tailRows : nullptr;
    est.loudest[0] = est.x[0]->loudestColumn;
    est.loudest[1] = est.x[1] != nullptr ? est.x[1]->loudestColumn : 0.0;
    est.ahead[0] = est.ahead[1] = -1.0;
    return est;
}

} // namespace

void estimateEnvelope(float* const* rows0, float* const* rows1, const SbrFrameGrid* grid, int* valuesA,
                      int* valuesB, const SbrCommonData* common, const SbrChannel* channel, int mode,
                      float* maxBalanceError, const SbrChannel* channel1)
{
    EstimationFrame est = frameOf(rows0, rows1, grid, common, channel, mode, channel1);
    if (est.coupled)
        *maxBalanceError = 0.0f;
    int first = 0;
    for (int e = 0; e < grid->numEnvelopes; ++e)
    {
        EstimationEnvelope en = envelopeOf(est, e);
        gateHolds(est, en);
        // Each band's energy: an added sinusoid's tone, or the input's band a decoder rebuilds from the low
        // band.
        for (int j = 0; j < en.nb; ++j)
        {
            en.carried[j] = carriesSinusoid(est, en, j);
            if (en.carried[j])
                sinusoidBandLevel(est, en, j);
            else
                copiedBandLevel(est, en, j);
        }
        holdStraddlingSinusoids(est, en);
        holdSpillBesideSinusoids(est, en);
        holdUnderSwitchingTone(est, en);
        holdClickCrest(est, en);
        holdMisplacedCopies(est, en);
        holdSwitchingSinusoids(est, en);
        holdHarmonicLines(est, en);
        envelopeValues(est, en, first, valuesA, valuesB, maxBalanceError);
        compensateValues(est, en, valuesA + first);
        first += en.nb;
    }
}
