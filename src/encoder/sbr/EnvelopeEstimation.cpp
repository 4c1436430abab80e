#include "EnvelopeEstimation.h"

#include "ColumnSynthesis.h"
#include "CopyHolds.h"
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

// How a decoder's rebuild can pass its input, and the holds that bound it. A band without an added
// sinusoid is rebuilt as a copy of the low band patched into it, scaled to the envelope's energy; an added
// sinusoid plays at its band's middle. Three things of the decoder let that pass the input's peak:
// - Copies follow their source in time. A source holding its energy in fewer columns or samples than the
//   input's band (a click or switch in the low band, a source the input leaves starved, a source still
//   holding a tone the band no longer holds) gathers the band's energy there. Bounded by the source-limited
//   energy (columns), the crest cut (samples), the misplaced-copy cut and the spill cut.
// - What the decoder plays apart keeps no phase. A tone and its switch's click, a wave's partials, a tone on
//   the border of two bands or moving between the core and a sinusoid: coherent in the input, they never
//   sum over its peak there; played apart they drift into phase and sum in amplitude. Bounded by the
//   sinusoid holds (beside a click, at a switch, astride a border, beside the core's tone) and the lines'.
// - The core spreads a switch over its short block, ahead of the input's own, and plays a starved band's
//   source as its coding noise: the holds look that far around an envelope.
// Each hold keeps the decoded peak within the input's plus a room under the channel's 3 dB, and applies
// only where rebuiltCanOvershoot finds that the rebuild could pass that bound; a hold on a copied band, only
// where the band is loud enough to move the decoded peak (quietBands).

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

// What every envelope of one estimate reads: the channels (the second only in a coupled estimate), their
// rows and state, and what the frame's envelopes hand on to the next.
struct Frame
{
    const SbrFrameGrid* grid;
    const SbrCommonData* common;
    const SbrEnvData* env;
    const int* sent;
    const int* indexVector;
    const int* compensation;
    int ampRes, a, slotLength, numRows;
    bool coupled;
    // A frame with no transient in it or carried into it.
    bool steadyFrame;
    float* const* rows[2];
    float* const* tail[2];
    const SbrChannel* channel[2];
    const SbrEnvExtractor* x[2];
    // The loudest column each channel has played up to this frame: the bound the holds keep to.
    double loudest[2];
    // Each channel's loudest column of the frame and its look-ahead, for the gate, once it asks for it.
    double ahead[2] = {-1.0, -1.0};
    // Whether the click's envelope took the crest cut its magnitude asks for: a click out of silence longer
    // than that envelope carries its body into the next one, where the source is spread as the input is and
    // the column analyses find no click, while the copies of patches that copy the same source still peak
    // together, on the samples where the core's low band peaks.
    bool clickCut = false;
    // The click envelope's input peak per channel, for the envelopes after it that hold its body.
    double clickPeak[2] = {};
    // Whether the envelope before took a click's cut: its own, or its body's after it.
    bool bodyBefore = false;
    // Each channel's low-band energy per row, from the tail's first row on, once a sinusoid asks for it.
    std::vector<double> lowRows[2];
    double lowMost[2] = {};

    int channels() const { return coupled ? 2 : 1; }
};

// One envelope's bands and what the holds leave of their energies, per channel.
struct Envelope
{
    int e, r, nb;
    const int* table;
    // The rows measured; the envelope ending at the transient is measured short of its last slot, the
    // decoder still plays it up to the border (played).
    int start, played, stop, len;
    // Whether the holds may apply to the envelope at all (a coupled pair shares them).
    bool mayOvershoot;
    // Each channel's bands too quiet for a hold to matter.
    bool quiet[2][SBR_MAX_FREQ_BANDS];
    // Per band: energy of each channel, the count it is spread over, whether a sinusoid carries it, and the
    // energy a decoder puts into the band's strongest column.
    double energy[2][SBR_MAX_FREQ_BANDS];
    double counts[SBR_MAX_FREQ_BANDS];
    double peak[2][SBR_MAX_FREQ_BANDS];
    bool carried[SBR_MAX_FREQ_BANDS];
    // The channels of the high-resolution band whose sinusoid a carried band plays.
    int sinLo[SBR_MAX_FREQ_BANDS], sinHi[SBR_MAX_FREQ_BANDS];
    // Each channel's strongest column of a sinusoid's tone where it switches here (0: none).
    double tone[2];
    // Whether a sinusoid's tone switches out of quiet (20 dB) here: a gate's switch, with its click.
    bool quietSwitch;
    // Each sinusoid's tone's strongest column where it switches in the envelope (0: steady).
    double switched[2][SBR_MAX_FREQ_BANDS];
    // Each sinusoid's level before any hold: the tone's own, as its channels hold it.
    double toneLevel[2][SBR_MAX_FREQ_BANDS];
    // Factors (at most 1) for the bands rebuilt from the low band, per channel, and per band where the
    // input starves it.
    double cut[2];
    double starvedCut[2][SBR_MAX_FREQ_BANDS];
};

// The first channel a band rebuilt from the low band counts: a wide enough first band leaves out its
// channel on the crossover.
int countedFrom(const Envelope& en, int j)
{
    return en.table[j] + (j == 0 && en.table[j + 1] - en.table[j] > (en.r == 0 ? 2 : 1) ? 1 : 0);
}

// A new sinusoid starts at the transient envelope: before it the decoder rebuilds the band from the low
// band, which must then get the band's energy, not the tone's channel.
bool carriesSinusoid(const Frame& f, const Envelope& en, int j)
{
    if (!f.env->addHarmonicFlag || f.common->coreCodecType != 0)
        return false;
    if (en.r)
        return sinusoidPlays(f.env, f.sent, f.grid, j, en.e);
    for (int k = 0; k < f.common->numHighResBands; ++k)
        if (f.common->highResTable[k] >= en.table[j] && f.common->highResTable[k] < en.table[j + 1] &&
            sinusoidPlays(f.env, f.sent, f.grid, k, en.e))
            return true;
    return false;
}

Envelope envelopeOf(const Frame& f, int e)
{
    Envelope en{};
    en.e = e;
    en.r = f.grid->freqRes[e] != 0 ? 1 : 0;
    en.nb = en.r ? f.common->numHighResBands : f.common->numLowResBands;
    en.table = en.r ? f.common->highResTable : f.common->lowResTable;
    en.start = f.grid->borders[e] * f.slotLength;
    en.played = f.grid->borders[e + 1] * f.slotLength;
    en.stop = en.played;
    if (e + 1 == f.grid->shortenedEnvelope)
        en.stop -= f.slotLength;
    en.len = std::max(0, en.stop - en.start);
    en.cut[0] = en.cut[1] = 1.0;
    std::fill(&en.starvedCut[0][0], &en.starvedCut[0][0] + 2 * SBR_MAX_FREQ_BANDS, 1.0);
    return en;
}

// The gate, and the bands too quiet for a hold where it opens.
void gateHolds(Frame& f, Envelope& en)
{
    en.mayOvershoot = false;
    for (int c = 0; c < f.channels() && !en.mayOvershoot; ++c)
        en.mayOvershoot = rebuiltCanOvershoot(f.x[c], f.rows[c], f.tail[c], f.indexVector, en.table, en.nb,
                                              f.common->lowResTable, f.common->numLowResBands, en.start,
                                              en.stop, f.numRows, f.loudest[c], &f.ahead[c]);
    if (en.mayOvershoot)
        for (int c = 0; c < f.channels(); ++c)
            quietBands(f.rows[c], en.table, en.nb, en.start, en.stop, f.loudest[c], en.quiet[c]);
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

SinusoidBand sinusoidBand(const Frame& f, const Envelope& en, int j)
{
    SinusoidBand s;
    s.li = en.table[j];
    s.ui = en.table[j + 1];
    const int width = s.ui - s.li;
    s.factor = width > 2 ? 0.39810726 : (width == 2 ? 0.5 : 1.0);
    s.lo = s.li, s.hi = s.ui, s.from = s.li, s.to = s.ui;
    if (!en.r)
        for (int k = 0; k < f.common->numHighResBands; ++k)
            if (sinusoidPlays(f.env, f.sent, f.grid, k, en.e) && f.common->highResTable[k] >= s.li &&
                f.common->highResTable[k] < s.ui)
            {
                s.lo = f.common->highResTable[k];
                s.hi = std::min(f.common->highResTable[k + 1], s.ui);
                s.from = s.lo > s.li && !sinusoidPlays(f.env, f.sent, f.grid, k - 1, en.e) ? s.lo - 1 : s.lo;
                s.to = s.hi < s.ui && !sinusoidPlays(f.env, f.sent, f.grid, k + 1, en.e) ? s.hi + 1 : s.hi;
                break;
            }
    return s;
}

// The channel band b leaves out as the spill of a sinusoid beside it (-1: none).
int spillOf(const Frame& f, const Envelope& en, float* const* rows, int b)
{
    if (b < 0 || b >= en.nb || carriesSinusoid(f, en, b))
        return -1;
    const int l = countedFrom(en, b);
    return spillChannel(rows, f.common->highResTable, l, en.table[b + 1],
                        sinusoidsBeside(f.env, f.sent, f.grid, f.common, en.e, l, en.table[b + 1]), en.start,
                        en.stop);
}

// One channel's sinusoid: its tone's own level (plain), and that level as held where the tone switches
// beside the core's parts of it (held).
struct SinusoidLevel
{
    double plain, held;
};

SinusoidLevel sinusoidLevel(const Frame& f, Envelope& en, int c, int j, const SinusoidBand& s)
{
    float* const* rows = f.rows[c];
    float* const* tail = f.tail[c];
    const int kx = f.common->highResTable[0];
    const double switching =
        switchingToneColumn(rows, tail, s.lo, s.hi, en.start, en.stop, f.slotLength, f.numRows);
    // Across the band's own border only where the sinusoid's channels reach it.
    const int below = s.lo == s.li && spillOf(f, en, rows, j - 1) == s.li - 1 ? s.li - 1 : s.from;
    const int above = s.hi == s.ui && spillOf(f, en, rows, j + 1) == s.ui ? s.ui + 1 : s.to;
    SinusoidLevel level;
    level.plain = level.held = toneChannels(rows, s.lo, s.hi, below, above, en.start, en.stop) * s.factor;
    if (en.len > 0 && f.x[c] != nullptr &&
        (switching > 0.0 || switchedBefore(rows, tail, s.lo, s.hi, en.start, f.slotLength)))
    {
        // Across a hop the core's tone may come in the slot the measure leaves out, where the decoder plays
        // the sinusoid beside it: the hold looks as far as it plays.
        const bool hop =
            toneHopsWithCore(rows, tail, kx, s.lo, s.hi, en.start, en.stop, f.slotLength, f.numRows);
        level.held *= rememberedSinusoidBesideClick(
            f.x[c], kx, s.lo, s.hi, en.start, hop ? en.played : en.stop,
            hop || toneInCoreBeside(rows, kx, s.lo, s.hi, en.start, en.stop) ? 0.0 : kLeastSinusoidCut, hop);
    }
    en.tone[c] = std::max(en.tone[c], switching);
    en.quietSwitch = en.quietSwitch ||
                     (switching > 0.0 && switchingToneColumn(rows, tail, s.lo, s.hi, en.start, en.stop,
                                                             f.slotLength, f.numRows, kSwitchRange) > 0.0);
    en.switched[c][j] = switching;
    return level;
}

// A band an added sinusoid carries: the tone's level, held where it switches.
void sinusoidBandLevel(const Frame& f, Envelope& en, int j)
{
    const SinusoidBand s = sinusoidBand(f, en, j);
    en.sinLo[j] = s.lo;
    en.sinHi[j] = s.hi;
    for (int c = 0; c < f.channels(); ++c)
    {
        const SinusoidLevel level = sinusoidLevel(f, en, c, j, s);
        en.toneLevel[c][j] = level.plain;
        en.energy[c][j] = level.held;
    }
    en.counts[j] = en.len;
}

// A band rebuilt from the low band: its input energy less a sinusoid's spill beside it, held where its
// copy could pass the input's peak.
double copiedEnergy(const Frame& f, const Envelope& en, int c, int j, int li, int ui, SinusoidsBeside beside,
                    bool held)
{
    float* const* rows = f.rows[c];
    double sum = bandSum(rows, li, ui, en.start, en.stop);
    if (const int spill = spillChannel(rows, f.common->highResTable, li, ui, beside, en.start, en.stop);
        spill >= 0)
        sum -= bandSum(rows, spill, spill + 1, en.start, en.stop);
    if (held)
        sum = sourceLimitedEnergy(rows, f.indexVector, li, ui, en.start, en.stop, sum);
    if (!en.r && held)
        sum =
            spreadPartsEnergy(f.x[c], rows, f.indexVector, en.table, en.nb, j, li, ui, f.common->highResTable,
                              f.common->numHighResBands, en.start, en.stop, sum, f.steadyFrame);
    return sum;
}

void copiedBandLevel(const Frame& f, Envelope& en, int j)
{
    const int li = countedFrom(en, j);
    const int ui = en.table[j + 1];
    // A band between two playing sinusoids' bands has a channel at each border, either of which may hold a
    // tone's spill.
    const SinusoidsBeside beside = sinusoidsBeside(f.env, f.sent, f.grid, f.common, en.e, li, ui);
    for (int c = 0; c < f.channels(); ++c)
    {
        float* const* rows = f.rows[c];
        const bool held = en.mayOvershoot && !en.quiet[c][j];
        // Kept for the frame's later passes under everything the band's energy reads.
        SbrEstimationMemo::Key key(kMemoBandEnergy);
        key.put(rows).put(memoIndex(f.indexVector)).put(f.common).put(en.r).put(j == 0 ? 1 : 0);
        key.put(li).put(ui).put(beside.below).put(beside.above).put(en.start).put(en.stop).put(held ? 1 : 0);
        en.energy[c][j] = sbrRemembered(key, [&] { return copiedEnergy(f, en, c, j, li, ui, beside, held); });
        en.peak[c][j] = en.energy[c][j] * rebuiltPeakShare(rows, f.indexVector, li, ui, en.start, en.stop);
    }
    en.counts[j] = static_cast<double>(ui - li) * en.len;
}

// Two sinusoids either side of a tone on their bands' shared border.
void holdStraddlingSinusoids(const Frame& f, Envelope& en)
{
    if (en.len <= 0)
        return;
    for (int j = 0; j + 1 < en.nb; ++j)
    {
        const int b = en.sinHi[j];
        if (!en.carried[j] || !en.carried[j + 1] || en.sinLo[j + 1] != b || b - 1 < en.sinLo[j])
            continue;
        for (int c = 0; c < f.channels() && f.channel[c] != nullptr; ++c)
        {
            float* const* rows = f.rows[c];
            if (strongestChannelIndex(rows, en.sinLo[j], b, en.start, en.stop) != b - 1 ||
                strongestChannelIndex(rows, b, en.sinHi[j + 1], en.start, en.stop) != b)
                continue;
            const double cut = straddlingSinusoidsCut(f.x[c], rows, en.sinLo[j], b - 1, b, en.sinHi[j + 1],
                                                      en.start, en.stop);
            en.energy[c][j] *= cut;
            en.energy[c][j + 1] *= cut;
        }
    }
}

// A band with no sinusoid, of the one channel beside a sinusoid's band (the first band, its channel on the
// crossover left out), that holds the tone's spill as it nears their border: the spill rule cannot leave
// out a band's only channel. The sinusoid's band is strongest at that border.
void holdSpillBesideSinusoids(const Frame& f, Envelope& en)
{
    if (en.len <= 0 || f.indexVector == nullptr)
        return;
    for (int j = 0; j < en.nb; ++j)
    {
        if (en.carried[j] || en.counts[j] <= 0.0)
            continue;
        const int li = countedFrom(en, j);
        const int ui = en.table[j + 1];
        if (ui - li != 1)
            continue;
        for (const int side : {-1, 1})
        {
            const int o = j + side;
            if (o < 0 || o >= en.nb || !en.carried[o])
                continue;
            const int tone = side < 0 ? en.sinHi[o] - 1 : en.sinLo[o];
            const int spill = side < 0 ? li : ui - 1;
            if ((side < 0 && en.sinHi[o] != li) || (side > 0 && en.sinLo[o] != ui))
                continue;
            for (int c = 0; c < f.channels(); ++c)
                if (strongestChannelIndex(f.rows[c], en.sinLo[o], en.sinHi[o], en.start, en.stop) == tone)
                    en.energy[c][j] *=
                        spillCopyBesideSinusoidCut(f.x[c], f.rows[c], en.energy[c][j],
                                                   f.common->highResTable[0], tone, spill, en.start, en.stop);
        }
    }
}

// Beside a sinusoid that switches here the copied bands are cut together where the tone stands out of them
// in the input (a band flagged in a burst of noise leaves the noise as it is).
double cutUnderTone(const Envelope& en, float* const* rows, const double* peaks, double tone)
{
    if (tone <= 0.0)
        return 1.0;
    double input = 0.0;
    for (int t = en.start; t < en.stop; ++t)
    {
        double column = 0.0;
        for (int j = 0; j < en.nb; ++j)
            column += en.carried[j] ? 0.0 : bandSum(rows, en.table[j], en.table[j + 1], t, t + 1);
        input = std::max(input, column);
    }
    if (tone <= 0.0 || input * kToneOverNeighbours >= tone)
        return 1.0;
    double click = 0.0;
    for (int j = 0; j < en.nb; ++j)
        click += en.carried[j] ? 0.0 : peaks[j];
    const double allowed = kClickUnderSwitchingTone * tone;
    return click > allowed ? allowed / click : 1.0;
}

void holdUnderSwitchingTone(const Frame& f, Envelope& en)
{
    if (en.mayOvershoot)
        for (int c = 0; c < f.channels(); ++c)
            en.cut[c] = cutUnderTone(en, f.rows[c], en.peak[c], en.tone[c]);
}

// The click's envelopes: the transient envelope, and the one a transient carried over from the last frame
// starts (the first one of a frame that starts at its border, also where the frame points at a transient of
// its own: a tone switched on at one frame's end and off at the next's).
bool clickAt(const Frame& f, int i)
{
    const int clickEnvelope =
        f.grid->shortenedEnvelope > 0
            ? f.grid->shortenedEnvelope
            : (f.env->gridInfo != nullptr && f.env->gridInfo->frameClass == VARFIX ? 0 : -1);
    return i >= 0 && (i == clickEnvelope || i == f.grid->carriedTransient);
}

// Whether either channel's envelope i rose out of quiet (outOfQuiet) or silence (outOfSilence).
bool anyOutOfQuiet(const Frame& f, const Envelope& en, int i)
{
    for (int c = 0; c < f.channels(); ++c)
        if (outOfQuiet(f.rows[c], f.tail[c], en.table[en.nb], f.grid, f.slotLength, i))
            return true;
    return false;
}

bool anyOutOfSilence(const Frame& f, const Envelope& en, int i)
{
    for (int c = 0; c < f.channels(); ++c)
        if (outOfSilence(f.rows[c], en.table[en.nb], f.grid, f.slotLength, i))
            return true;
    return false;
}

// The crest cut of an envelope's copies, as the pair takes it. A pair holds the same peak: both channels
// take the deeper of the cuts the magnitude asks for. Samples peaking low are a channel's own, and so is the
// deeper hold they ask for: a noise's samples may stand under its magnitude by chance in one channel of a
// pair, and that hold, taken for both, would cut the other's band far under its input.
struct CrestCuts
{
    // Whether either channel's samples peak low.
    bool lowCrest = false;
    // In every channel the low band's magnitude alone fills the sum's room while its samples neither stand
    // over that room nor peak low (a voice's onset, whose pulses' magnitude stands over their samples): no
    // cut of the copies brings the magnitude's sum within the room, and the samples the decoder plays leave
    // the copies theirs. No crest cut is taken there: the least cut only took the band's level, for no bound.
    bool noCutHolds = false;
    bool ownLowCrest[2] = {};
    double ownCut[2] = {1.0, 1.0}, plainCut = 1.0;
    // Each channel's deepest least cut, where its low band alone leaves the copies no room.
    double deepest[2] = {1.0, 1.0};
    // Each channel's input peak over the envelope.
    double peaks[2] = {};
};

// Each channel's copy at the gain a decoder gives its band.
void patchGains(const Frame& f, const Envelope& en, float* const* rows, const double* energies, double* gains)
{
    std::fill(gains, gains + 64, 0.0);
    for (int j = 0; j < en.nb; ++j)
    {
        if (en.carried[j])
            continue;
        const double g = std::sqrt(
            copyGain(rows, f.indexVector, en.table[j], en.table[j + 1], en.start, en.stop, energies[j]));
        std::fill(gains + en.table[j], gains + en.table[j + 1], g);
    }
}

// The deeper of the channels' crest cuts (afterClick: held against the larger of the input's peak and the
// click's, clickPeak).
double takeCrestCut(const Frame& f, const Envelope& en, bool afterClick, CrestCuts& k)
{
    double gains[64], plain[2] = {1.0, 1.0};
    bool samplesOver[2] = {};
    const int held = 2 * f.x[0]->columns;
    k.ownLowCrest[1] = false;
    k.ownCut[1] = 1.0;
    k.deepest[1] = 1.0;
    const bool pair = f.coupled && f.channel[1] != nullptr;
    for (int c = 0; c < (pair ? 2 : 1); ++c)
    {
        const SbrEnvExtractor* x = f.x[c];
        patchGains(f, en, f.rows[c], en.energy[c], gains);
        k.ownCut[c] =
            rememberedCrestCut(x->columnReal + x->energyReadOffset, x->columnImag + x->energyReadOffset,
                               f.indexVector, gains, en.table[0], en.table[en.nb], en.start, en.stop, held,
                               afterClick, f.clickPeak[c], SBR_SYNTHESIS_SCALE * x->inputPeak, &k.peaks[c],
                               &k.ownLowCrest[c], &plain[c], &k.deepest[c], &samplesOver[c]);
    }
    k.lowCrest = k.ownLowCrest[0] || k.ownLowCrest[1];
    k.plainCut = std::min(plain[0], plain[1]);
    k.noCutHolds =
        plain[0] <= 0.0 && (!pair || plain[1] <= 0.0) && !k.lowCrest && !samplesOver[0] && !samplesOver[1];
    return std::min(k.ownCut[0], k.ownCut[1]);
}

// Each channel's cut from the last crest cut: the pair's, never under least, and a channel whose samples
// peak low its own deeper hold, never under the least of that; either least no deeper than the channel's
// deepest.
void holdCrestCut(const CrestCuts& k, Envelope& en, double least)
{
    if (k.noCutHolds)
        return;
    for (int c = 0; c < 2; ++c)
    {
        const double pair = std::max(k.plainCut, std::min(least, k.deepest[c]));
        en.cut[c] = std::min(
            en.cut[c], k.ownLowCrest[c]
                           ? std::min(pair, std::max(k.ownCut[c], std::min(kLeastLowCrestCut, k.deepest[c])))
                           : pair);
    }
}

// Whether either channel's envelope holds a click the column sums cannot bound, or a band the input starves.
bool anyClick(const Frame& f, const Envelope& en)
{
    for (int c = 0; c < f.channels(); ++c)
        if (rememberedClick(f.rows[c], f.indexVector, en.table, en.nb, en.carried, en.start, en.stop))
            return true;
    return false;
}

bool anyStarvedBand(const Frame& f, const Envelope& en)
{
    for (int c = 0; c < f.channels(); ++c)
        if (rememberedStarvedBand(f.rows[c], f.indexVector, en.table, en.nb, en.carried, en.start, en.stop))
            return true;
    return false;
}

bool anyClickInOrBefore(const Frame& f, const Envelope& en)
{
    for (int c = 0; c < f.channels(); ++c)
        if (clickInOrBefore(f.rows[c], f.tail[c], en.table[en.nb], en.start, en.stop))
            return true;
    return false;
}

bool anyNoiseShare(const Frame& f, const Envelope& en)
{
    for (int c = 0; c < f.channels(); ++c)
        if (noiseShare(f.rows[c], en.table[0], en.table[en.nb], en.start, en.stop))
            return true;
    return false;
}

// A band the input starves: the decoder copies the core's click into it, so that the copy's crest over the
// band's is the click's and no spread of the input's evens it out.
void holdStarvedCopies(const Frame& f, Envelope& en, const CrestCuts& k, double cut)
{
    for (int j = 0; j < en.nb && cut < kLeastCrestCut && !k.noCutHolds; ++j)
        if (!en.carried[j])
            for (int c = 0; c < f.channels(); ++c)
                if (starvedCopy(f.rows[c], f.indexVector, en.table[j], en.table[j + 1], en.start, en.stop))
                    en.starvedCut[c][j] = std::min(en.cut[c], cut);
}

// The crest cut where the columns show a click: the click's envelopes, the body of a click longer than its
// envelope, and a click none of those marks. Both cuts hold the same peak; the deeper one holds: the crest
// cut, never under its least, moves neither cut already at or under that.
void holdClickCrest(Frame& f, Envelope& en)
{
    const int e = en.e;
    const bool crestCanCut = en.cut[0] > kLeastCrestCut || (f.coupled && en.cut[1] > kLeastCrestCut);
    const bool may = en.mayOvershoot && f.indexVector != nullptr && en.len > 0 && crestCanCut;
    CrestCuts k;
    // Whether this envelope took a click's cut that the envelope after it carries on (heldBody), and whether
    // it was taken for a click's body (bodyEnvelope): where both, the click's peak is kept for the next.
    bool heldBody = false, bodyEnvelope = false;
    const bool checked = may && (clickAt(f, e) || (f.clickCut && clickAt(f, e - 1)) || anyClick(f, en) ||
                                 anyStarvedBand(f, en));
    // Whether the envelope holds the body of a click the envelope before held: that click's own envelope,
    // out of quiet, or a body envelope that took a cut.
    const bool heldClickBefore = may && (f.bodyBefore || (clickAt(f, e - 1) && anyOutOfQuiet(f, en, e - 1)));
    if (checked)
    {
        double cut = takeCrestCut(f, en, false, k);
        holdStarvedCopies(f, en, k, cut);
        cut = std::max(cut, k.lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
        holdCrestCut(k, en, k.lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
        heldBody = clickAt(f, e) && cut < 1.0 && anyOutOfQuiet(f, en, e);
        // A body envelope taken here as well (its columns read as a click of their own, or the click's
        // envelope took a cut out of silence) carries the body on to the envelope after it, held against the
        // click's peak, as the body's own branch below does: otherwise the hold would end here.
        if (!clickAt(f, e) && heldClickBefore)
        {
            heldBody = cut < 1.0;
            bodyEnvelope = true;
        }
        // Not a channel's own deeper hold: a noise's samples under its magnitude by chance would make its
        // body a click of its own, whose crest cut would come on top of the body's hold.
        f.clickCut = clickAt(f, e) && k.plainCut < 1.0 && e > 0 && anyOutOfSilence(f, en, e);
    }
    else if (heldClickBefore)
    {
        // The envelope after a click's that none of the above takes: a click longer than its envelope
        // carries its body here, where the source is spread as the input is, while the copies still peak on
        // the samples where the low band does (a click rising through the envelope before its own, so that no
        // mean shows the silence it came out of). A click longer still carries its body on through the
        // envelopes after that one, each held against the click's peak for as long as the one before took a
        // cut.
        double cut = takeCrestCut(f, en, true, k);
        cut = std::max(cut, k.lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
        holdCrestCut(k, en, k.lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
        heldBody = cut < 1.0;
        bodyEnvelope = true;
    }
    else if (may && anyClickInOrBefore(f, en) && anyNoiseShare(f, en))
    {
        // A click none of the above marks: in a run of clicks a few ms apart the grid marks one transient a
        // frame, a noise click's source is shaped in time like its band (the column test's comparison is a
        // coin's toss), and the chain of body envelopes breaks where one took another hold. Where the samples
        // peak low (uniform noise), the copies there peak as noise does, over the input's peak by the
        // difference: where the crest cut's low-crest test holds, its hold applies here too, and only then.
        takeCrestCut(f, en, false, k);
        if (k.lowCrest)
            holdCrestCut(k, en, kLeastLowCrestCut);
    }
    if (!bodyEnvelope || !heldBody)
    {
        f.clickPeak[0] = clickAt(f, e) ? k.peaks[0] : 0.0;
        f.clickPeak[1] = clickAt(f, e) ? k.peaks[1] : 0.0;
    }
    f.bodyBefore = heldBody;
}

// The misplaced-copy cut, and the copied bands' cuts so far applied (a quiet band keeps its level).
void holdMisplacedCopies(const Frame& f, Envelope& en)
{
    double misplaced[2][SBR_MAX_FREQ_BANDS] = {};
    if (en.mayOvershoot)
        for (int c = 0; c < f.channels(); ++c)
            rememberedMisplacedCut(f.rows[c], f.indexVector, en.table, en.nb, en.carried, en.energy[c],
                                   en.start, en.stop, f.loudest[c], misplaced[c]);
    else
        std::fill(misplaced[0], misplaced[0] + en.nb, 1.0),
            std::fill(misplaced[1], misplaced[1] + en.nb, 1.0);
    for (int j = 0; j < en.nb; ++j)
        if (!en.carried[j])
            for (int c = 0; c < f.channels(); ++c)
                if (!en.quiet[c][j])
                    en.energy[c][j] *= std::min({en.cut[c], en.starvedCut[c][j], misplaced[c][j]});
}

// A switching sinusoid beside the click's parts the decoder plays without its phase. Only a tone that stands
// out of the rest of the input in this envelope, the low band included, owns the click beside it; beside a
// louder low band (music, speech) the two sum in the input as well.
void holdSwitchingSinusoids(const Frame& f, Envelope& en)
{
    if (f.indexVector == nullptr || en.len <= 0 || (en.tone[0] <= 0.0 && en.tone[1] <= 0.0))
        return;
    uint64_t toneMask = 0;
    for (int j = 0; j < en.nb; ++j)
        if (en.carried[j])
            for (int k = en.sinLo[j]; k < en.sinHi[j]; ++k)
                toneMask |= uint64_t{1} << k;
    if (toneMask == 0)
        return;
    for (int c = 0; c < f.channels(); ++c)
    {
        float* const* rows = f.rows[c];
        if ((c == 1 && f.channel[1] == nullptr) || en.tone[c] <= 0.0 ||
            !toneStandsOut(rows, en.table, en.nb, en.carried, en.start, en.stop))
            continue;
        double gains[64] = {};
        for (int j = 0; j < en.nb; ++j)
            if (!en.carried[j])
                std::fill(gains + en.table[j], gains + en.table[j + 1],
                          std::sqrt(copyGain(rows, f.indexVector, en.table[j], en.table[j + 1], en.start,
                                             en.stop, en.energy[c][j])));
        const SwitchCuts cuts = rememberedSwitchingSinusoidCuts(f.x[c], f.indexVector, gains, en.table[0],
                                                                en.table[en.nb], toneMask, en.start, en.stop);
        for (int j = 0; j < en.nb; ++j)
            en.energy[c][j] *= en.carried[j] ? cuts.sinusoid : cuts.copies;
    }
}

// One channel's lines over the crossover together beside the low band, at the levels the holds left them:
// the factor that holds them where they would meet over the input's peak, and the bands it holds (own).
double linesCut(const Frame& f, const Envelope& en, int c, bool* own)
{
    float* const* rows = f.rows[c];
    const double* levels = en.toneLevel[c];
    const double* energies = en.energy[c];
    double lines = 0.0;
    bool any = false;
    for (int j = 0; j < en.nb; ++j)
    {
        if (en.carried[j])
        {
            if (levels[j] <= 0.0 || !steadyBand(rows, en.sinLo[j], en.sinHi[j], en.start, en.stop))
                continue;
            const double played = std::min(energies[j] / levels[j], 1.0);
            lines +=
                std::sqrt(2.0 * played * bandSum(rows, en.sinLo[j], en.sinHi[j], en.start, en.stop) / en.len);
            own[j] = any = true;
            continue;
        }
        if (en.counts[j] <= 0.0 || energies[j] <= 0.0 ||
            !steadyBand(rows, en.table[j], en.table[j + 1], en.start, en.stop))
            continue;
        // A band rebuilt from the low band whose input holds a tone: its copy plays a line too.
        if (!lineBand(rows, en.table[j], en.table[j + 1], en.start, en.stop))
            continue;
        lines += std::sqrt(2.0 * energies[j] / en.len);
        own[j] = true;
    }
    if (!any)
        return 1.0;
    return harmonicLinesCut(f.x[c], f.common->highResTable[0], lines, en.start, en.stop);
}

// The lines, asked where a sinusoid plays: the tone over the crossover that the detector found. A coupled
// pair keeps its balance: both channels take the deeper factor, in the bands either holds.
void holdHarmonicLines(const Frame& f, Envelope& en)
{
    if (en.len <= 0 || !std::any_of(en.carried, en.carried + en.nb, [](bool c) { return c; }))
        return;
    bool line[SBR_MAX_FREQ_BANDS] = {};
    double cut[2] = {1.0, 1.0};
    for (int c = 0; c < (f.coupled && f.channel[1] != nullptr ? 2 : 1); ++c)
    {
        bool own[SBR_MAX_FREQ_BANDS] = {};
        cut[c] = linesCut(f, en, c, own);
        for (int j = 0; j < en.nb && cut[c] < 1.0; ++j)
            line[j] = line[j] || own[j];
    }
    if (f.coupled && f.channel[1] != nullptr)
        cut[0] = cut[1] = std::min(cut[0], cut[1]);
    else
        cut[1] = cut[0];
    for (int j = 0; j < en.nb; ++j)
        if (line[j])
        {
            en.energy[0][j] *= cut[0];
            en.energy[1][j] *= cut[1];
        }
}

// Where a sinusoid's level may not round up. Each channel's tone test is asked once per envelope (alone),
// and only where the rounding is in question.
struct Rounding
{
    Frame& f;
    const Envelope& en;
    int alone[2] = {-1, -1};

    bool standsOut(int c)
    {
        if (alone[c] < 0)
            alone[c] = toneStandsOut(f.rows[c], en.table, en.nb, en.carried, en.start, en.stop) ? 1 : 0;
        return alone[c] == 1;
    }

    // A sinusoid whose tone stands alone in the input while the core's tone of a hop is in reach plays
    // beside the core's coding noise of that tone (10-14 dB under it): rounded up as well, the two sum over
    // the input's peak. Each channel's rows' low-band energies are worked out once per frame, and neither
    // they nor the tone test where no row's low band reaches the band.
    bool hopAlone(int j)
    {
        for (int c = 0; c < f.channels(); ++c)
        {
            float* const* rows = f.rows[c];
            float* const* tail = f.tail[c];
            if (f.lowRows[c].empty())
            {
                const int kx = f.common->highResTable[0];
                f.lowRows[c].assign(SBR_TAIL_ROWS + f.numRows, -1.0);
                for (int t = tail != nullptr ? -SBR_TAIL_ROWS : 0; t < f.numRows; ++t)
                {
                    const double low = bandSum(rowsAt(rows, tail, t), 0, kx, t, t + 1);
                    f.lowRows[c][t + SBR_TAIL_ROWS] = low;
                    f.lowMost[c] = std::max(f.lowMost[c], low);
                }
            }
            const double mean =
                strongestChannel(rows, en.sinLo[j], en.sinHi[j], en.start, en.stop) / (en.stop - en.start);
            if (f.lowMost[c] < mean)
                continue;
            if (standsOut(c) &&
                coreToneInReach(rows, tail, f.lowRows[c].data(), en.sinLo[j], en.sinHi[j], mean, f.numRows))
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
        for (int c = 0; c < f.channels(); ++c)
            if (en.tone[c] > 0.0 && standsOut(c))
                return true;
        return false;
    }
};

// The envelope's values from its bands' energies: a level per band, or a coupled level and balance.
void envelopeValues(Frame& f, const Envelope& en, int first, int* valuesA, int* valuesB,
                    float* maxBalanceError)
{
    Rounding rounding{f, en};
    for (int j = 0; j < en.nb; ++j)
    {
        const double e0 = en.energy[0][j], e1 = en.energy[1][j], count = en.counts[j];
        const double level = f.coupled ? (e0 + e1) * 0.5 : e0;
        double v = count > 0.0 ? sbrLog2(level / (count * 64) + 1e-12) : 0.0;
        v = std::max(v, 0.0);
        // A sinusoid rounded up where a tone switches plays louder than the tone right beside the switch's
        // click; it is rounded down there, and beside a hop's core tone. Not for a switch far under its own
        // level: a band whose sinusoid holds only a steady tone's leakage switches as the leakage beats, and
        // the tone rounded down with it stepped 1.5 dB.
        const bool roundDown =
            en.carried[j] &&
            ((rounding.switchBeside(j) && rounding.switchRoundsDown()) ||
             (en.len > 0 && (f.coupled || f.a * v - std::floor(f.a * v) >= 0.5) && rounding.hopAlone(j)));
        if (f.coupled)
        {
            const double b = f.a * sbrLog2((e0 + 1.0) / (e1 + 1.0));
            const CoupledValues c =
                coupledLevelAndBalance(v, b, f.ampRes, roundDown, en.carried[j], en.mayOvershoot);
            valuesA[first + j] = c.level;
            valuesB[first + j] = c.balance;
            *maxBalanceError = std::max(*maxBalanceError, c.balanceError);
        }
        else
            valuesA[first + j] = static_cast<int>(f.a * v + (roundDown ? 0.0 : 0.5));
    }
}

// The missing harmonics' compensation. A low-resolution envelope (a transient's) compensates too: a band
// holding a compensated high-resolution band, and no sinusoid, takes the largest of their compensations.
// Left in, the tone's leakage into the neighbour is rebuilt from the low band's transient click. Only where
// the rebuild could pass the input's peak: elsewhere it took a compensation's 3 dB or more from such bands
// of music's and speech's transients.
void compensateValues(const Frame& f, const Envelope& en, int* values)
{
    if (!f.common->harmonicsOption)
        return;
    if (en.r == 0 && f.env->addHarmonicFlag && en.mayOvershoot)
        for (int j = 0; j < en.nb; ++j)
        {
            int most = 0;
            bool sine = false;
            for (int k = 0; k < f.common->numHighResBands; ++k)
                if (f.common->highResTable[k] >= en.table[j] && f.common->highResTable[k] < en.table[j + 1])
                {
                    most = std::max(most, std::abs(f.compensation[k]));
                    sine = sine || f.env->addHarmonic[k] != 0;
                }
            if (!sine && most != 0)
                values[j] = std::max(values[j] - most * f.a, 0);
        }
    if (en.r == 1)
        for (int j = 0; j < en.nb; ++j)
        {
            if (f.compensation[j] != 0)
                values[j] -= static_cast<int>(std::abs(f.compensation[j]) * f.a);
            values[j] = std::max(values[j], 0);
        }
}

Frame frameOf(float* const* rows0, float* const* rows1, const SbrFrameGrid* grid, const SbrCommonData* common,
              const SbrChannel* channel, int mode, const SbrChannel* channel1)
{
    Frame f{};
    f.grid = grid;
    f.common = common;
    f.env = &channel->envData;
    f.ampRes = f.env->ampRes == 0 ? 0 : 1;
    f.a = 2 - f.ampRes;
    f.slotLength = channel->envExtractor->slotLength;
    f.compensation = channel->envExtractor->bandCompensation;
    f.sent = channel->envExtractor->sentHarmonic;
    f.indexVector = channel->tonality != nullptr ? channel->tonality->indexVector : nullptr;
    f.coupled = mode == SBR_ESTIMATE_COUPLED;
    f.numRows = 2 * channel->envExtractor->columns;
    f.steadyFrame = f.env->gridInfo != nullptr && f.env->gridInfo->frameClass == FIXFIX;
    f.rows[0] = rows0;
    f.rows[1] = rows1;
    f.channel[0] = channel;
    f.channel[1] = channel1;
    f.x[0] = channel->envExtractor;
    f.x[1] = channel1 != nullptr ? channel1->envExtractor : nullptr;
    f.tail[0] = f.x[0]->tailRows;
    f.tail[1] = f.x[1] != nullptr ? f.x[1]->tailRows : nullptr;
    f.loudest[0] = f.x[0]->loudestColumn;
    f.loudest[1] = f.x[1] != nullptr ? f.x[1]->loudestColumn : 0.0;
    f.ahead[0] = f.ahead[1] = -1.0;
    return f;
}

} // namespace

void estimateEnvelope(float* const* rows0, float* const* rows1, const SbrFrameGrid* grid, int* valuesA,
                      int* valuesB, const SbrCommonData* common, const SbrChannel* channel, int mode,
                      float* maxBalanceError, const SbrChannel* channel1)
{
    Frame f = frameOf(rows0, rows1, grid, common, channel, mode, channel1);
    if (f.coupled)
        *maxBalanceError = 0.0f;
    int first = 0;
    for (int e = 0; e < grid->numEnvelopes; ++e)
    {
        Envelope en = envelopeOf(f, e);
        gateHolds(f, en);
        // Each band's energy: an added sinusoid's tone, or the input's band a decoder rebuilds from the low
        // band.
        for (int j = 0; j < en.nb; ++j)
        {
            en.carried[j] = carriesSinusoid(f, en, j);
            if (en.carried[j])
                sinusoidBandLevel(f, en, j);
            else
                copiedBandLevel(f, en, j);
        }
        holdStraddlingSinusoids(f, en);
        holdSpillBesideSinusoids(f, en);
        holdUnderSwitchingTone(f, en);
        holdClickCrest(f, en);
        holdMisplacedCopies(f, en);
        holdSwitchingSinusoids(f, en);
        holdHarmonicLines(f, en);
        envelopeValues(f, en, first, valuesA, valuesB, maxBalanceError);
        compensateValues(f, en, valuesA + first);
        first += en.nb;
    }
}
