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

void estimateEnvelope(float* const* rows0, float* const* rows1, const SbrFrameGrid* grid, int* valuesA,
                      int* valuesB, const SbrCommonData* common, const SbrChannel* channel, int mode,
                      float* maxBalanceError, const SbrChannel* channel1)
{
    const SbrEnvData* env = &channel->envData;
    const int ampRes = env->ampRes == 0 ? 0 : 1;
    const int a = 2 - ampRes;
    const int slotLength = channel->envExtractor->slotLength;
    const int* compensation = channel->envExtractor->bandCompensation;
    const int* sent = channel->envExtractor->sentHarmonic;
    const int* indexVector = channel->tonality != nullptr ? channel->tonality->indexVector : nullptr;
    const bool coupled = mode == SBR_ESTIMATE_COUPLED;
    const int numRows = 2 * channel->envExtractor->columns;
    float* const* tail0 = channel->envExtractor->tailRows;
    float* const* tail1 = channel1 != nullptr ? channel1->envExtractor->tailRows : nullptr;
    if (coupled)
        *maxBalanceError = 0.0f;
    int n = 0;
    // Whether the click's envelope took the crest cut its magnitude asks for: a click out of silence longer
    // than that envelope carries its body into the next one, where the source is spread as the input is and
    // the column analyses find no click, while the copies of patches that copy the same source still peak
    // together, on the samples where the core's low band peaks.
    bool clickCut = false;
    // The click envelope's input peak per channel, for the envelopes after it that hold its body.
    double clickPeak[2] = {};
    // Whether the envelope before took a click's cut: its own, or its body's after it.
    bool bodyBefore = false;
    // The loudest column each channel has played up to this frame: the bound the holds keep to.
    const double loudest0 = channel->envExtractor->loudestColumn;
    const double loudest1 = channel1 != nullptr ? channel1->envExtractor->loudestColumn : 0.0;
    // Each channel's loudest column of the frame and its look-ahead, for the gate, once it asks for it.
    double ahead0 = -1.0, ahead1 = -1.0;
    // A frame with no transient in it or carried into it.
    const bool steadyFrame = env->gridInfo != nullptr && env->gridInfo->frameClass == FIXFIX;
    // Each channel's low-band energy per row, from the tail's first row on, once a sinusoid asks for it.
    std::vector<double> lowRows[2];
    double lowMost[2] = {};
    for (int e = 0; e < grid->numEnvelopes; ++e)
    {
        const int r = grid->freqRes[e] != 0 ? 1 : 0;
        const int nb = r ? common->numHighResBands : common->numLowResBands;
        const int* table = r ? common->highResTable : common->lowResTable;
        // The first channel a band rebuilt from the low band counts: a wide enough first band leaves out
        // its channel on the crossover.
        auto countedFrom = [&](int j)
        { return table[j] + (j == 0 && table[j + 1] - table[j] > (r == 0 ? 2 : 1) ? 1 : 0); };
        // A new sinusoid starts at the transient envelope: before it the decoder rebuilds the band from the
        // low band, which must then get the band's energy, not the tone's channel.
        auto carriesSinusoid = [&](int j)
        {
            if (!env->addHarmonicFlag || common->coreCodecType != 0)
                return false;
            if (r)
                return sinusoidPlays(env, sent, grid, j, e);
            for (int k = 0; k < common->numHighResBands; ++k)
                if (common->highResTable[k] >= table[j] && common->highResTable[k] < table[j + 1] &&
                    sinusoidPlays(env, sent, grid, k, e))
                    return true;
            return false;
        };
        const int start = grid->borders[e] * slotLength;
        // The envelope ending at the transient is measured short of its last slot; the decoder still
        // plays it up to the border.
        const int played = grid->borders[e + 1] * slotLength;
        int stop = played;
        if (e + 1 == grid->shortenedEnvelope)
            stop -= slotLength;
        const int len = std::max(0, stop - start);
        const int first = n;
        // Whether the holds below may apply to the envelope at all (a coupled pair shares them).
        const bool mayOvershoot =
            rebuiltCanOvershoot(channel->envExtractor, rows0, tail0, indexVector, table, nb,
                                common->lowResTable, common->numLowResBands, start, stop, numRows, loudest0,
                                &ahead0) ||
            (coupled && rebuiltCanOvershoot(channel1 != nullptr ? channel1->envExtractor : nullptr, rows1,
                                            tail1, indexVector, table, nb, common->lowResTable,
                                            common->numLowResBands, start, stop, numRows, loudest1, &ahead1));
        // Each channel's bands too quiet for a hold to matter.
        bool quiet0[SBR_MAX_FREQ_BANDS] = {}, quiet1[SBR_MAX_FREQ_BANDS] = {};
        if (mayOvershoot)
        {
            quietBands(rows0, table, nb, start, stop, loudest0, quiet0);
            if (coupled)
                quietBands(rows1, table, nb, start, stop, loudest1, quiet1);
        }
        // Per band: energy of each channel, the count it is spread over, whether a sinusoid carries it,
        // and the energy a decoder puts into the band's strongest column.
        double energy0[SBR_MAX_FREQ_BANDS] = {}, energy1[SBR_MAX_FREQ_BANDS] = {};
        double counts[SBR_MAX_FREQ_BANDS] = {}, peak0[SBR_MAX_FREQ_BANDS] = {},
               peak1[SBR_MAX_FREQ_BANDS] = {};
        bool carried[SBR_MAX_FREQ_BANDS] = {};
        // The channels of the high-resolution band whose sinusoid a carried band plays.
        int sinLo[SBR_MAX_FREQ_BANDS] = {}, sinHi[SBR_MAX_FREQ_BANDS] = {};
        double tone0 = 0.0, tone1 = 0.0;
        // Whether a sinusoid's tone switches out of quiet (20 dB) here: a gate's switch, with its click.
        bool quietSwitch = false;
        // Each sinusoid's tone's strongest column where it switches in the envelope (0: steady).
        double switched0[SBR_MAX_FREQ_BANDS] = {}, switched1[SBR_MAX_FREQ_BANDS] = {};
        // Each sinusoid's level before any hold: the tone's own, as its channels hold it.
        double toneLevel0[SBR_MAX_FREQ_BANDS] = {}, toneLevel1[SBR_MAX_FREQ_BANDS] = {};
        for (int j = 0; j < nb; ++j)
        {
            int li = table[j];
            const int ui = table[j + 1];
            const bool sinusoid = carriesSinusoid(j);
            double e0, e1 = 0.0, count;
            if (sinusoid)
            {
                const int width = ui - li;
                const double factor = width > 2 ? 0.39810726 : (width == 2 ? 0.5 : 1.0);
                // At low resolution the decoder places the sinusoid in the flagged high-resolution
                // band: the level is that band's strongest channel, not a neighbour's (a tone on the
                // border of two low-resolution bands would otherwise sound twice, once at the wrong
                // frequency).
                // The low-resolution band's energy is the sinusoid's: a tone on the border of its
                // high-resolution band splits into a channel beside it that another sinusoid does not play.
                int lo = li, hi = ui, from = li, to = ui;
                if (!r)
                    for (int k = 0; k < common->numHighResBands; ++k)
                        if (sinusoidPlays(env, sent, grid, k, e) && common->highResTable[k] >= li &&
                            common->highResTable[k] < ui)
                        {
                            lo = common->highResTable[k];
                            hi = std::min(common->highResTable[k + 1], ui);
                            from = lo > li && !sinusoidPlays(env, sent, grid, k - 1, e) ? lo - 1 : lo;
                            to = hi < ui && !sinusoidPlays(env, sent, grid, k + 1, e) ? hi + 1 : hi;
                            break;
                        }
                sinLo[j] = lo;
                sinHi[j] = hi;
                const int kx = common->highResTable[0];
                // One channel's sinusoid: its tone's own level (plain), and that level as held where the tone
                // switches beside the core's parts of it (held). tone, switched: the switch's strongest
                // column.
                struct SinusoidLevel
                {
                    double plain, held;
                };
                auto sinusoidLevel = [&](float* const* rows, float* const* tail, const SbrEnvExtractor* x,
                                         double& tone, double& switched)
                {
                    const double switching =
                        switchingToneColumn(rows, tail, lo, hi, start, stop, slotLength, numRows);
                    // The channel band b leaves out as the spill of a sinusoid beside it (-1: none).
                    auto spillOf = [&](int b)
                    {
                        if (b < 0 || b >= nb || carriesSinusoid(b))
                            return -1;
                        const int l = countedFrom(b);
                        return spillChannel(rows, common->highResTable, l, table[b + 1],
                                            sinusoidsBeside(env, sent, grid, common, e, l, table[b + 1]),
                                            start, stop);
                    };
                    // Across the band's own border only where the sinusoid's channels reach it.
                    const int below = lo == li && spillOf(j - 1) == li - 1 ? li - 1 : from;
                    const int above = hi == ui && spillOf(j + 1) == ui ? ui + 1 : to;
                    SinusoidLevel level;
                    level.plain = level.held = toneChannels(rows, lo, hi, below, above, start, stop) * factor;
                    if (len > 0 && x != nullptr &&
                        (switching > 0.0 || switchedBefore(rows, tail, lo, hi, start, slotLength)))
                    {
                        // Across a hop the core's tone may come in the slot the measure leaves out, where
                        // the decoder plays the sinusoid beside it: the hold looks as far as it plays.
                        const bool hop =
                            toneHopsWithCore(rows, tail, kx, lo, hi, start, stop, slotLength, numRows);
                        level.held *= rememberedSinusoidBesideClick(
                            x, kx, lo, hi, start, hop ? played : stop,
                            hop || toneInCoreBeside(rows, kx, lo, hi, start, stop) ? 0.0 : kLeastSinusoidCut,
                            hop);
                    }
                    tone = std::max(tone, switching);
                    quietSwitch =
                        quietSwitch ||
                        (switching > 0.0 && switchingToneColumn(rows, tail, lo, hi, start, stop, slotLength,
                                                                numRows, kSwitchRange) > 0.0);
                    switched = switching;
                    return level;
                };
                const SinusoidLevel level0 =
                    sinusoidLevel(rows0, tail0, channel->envExtractor, tone0, switched0[j]);
                toneLevel0[j] = level0.plain;
                e0 = level0.held;
                if (coupled)
                {
                    const SinusoidLevel level1 =
                        sinusoidLevel(rows1, tail1, channel1 != nullptr ? channel1->envExtractor : nullptr,
                                      tone1, switched1[j]);
                    toneLevel1[j] = level1.plain;
                    e1 = level1.held;
                }
                count = len;
            }
            else
            {
                li = countedFrom(j);
                // A band between two playing sinusoids' bands has a channel at each border, either of
                // which may hold a tone's spill.
                const SinusoidsBeside beside = sinusoidsBeside(env, sent, grid, common, e, li, ui);
                auto held = [&](float* const* rows)
                { return mayOvershoot && !(rows == rows0 ? quiet0 : quiet1)[j]; };
                auto energy = [&](float* const* rows)
                {
                    double sum = bandSum(rows, li, ui, start, stop);
                    if (const int spill =
                            spillChannel(rows, common->highResTable, li, ui, beside, start, stop);
                        spill >= 0)
                        sum -= bandSum(rows, spill, spill + 1, start, stop);
                    if (held(rows))
                        sum = sourceLimitedEnergy(rows, indexVector, li, ui, start, stop, sum);
                    // A low-resolution band is spread evenly over its channels: each high-resolution
                    // band in it takes its share of the energy, rebuilt from its own source. Where
                    // the input holds little there (a click's spread falling away from a tone) that
                    // share alone peaks over the input's; the band is held to what each part allows,
                    // where that part's column would matter beside the band's (20 dB under the input's
                    // strongest column of the band, it adds 0.8 dB at most).
                    // A part whose copy holds little of the band's copy gets no more than the limiter
                    // lets its gain rise over the band's: a tone in one part and a copy starved beside
                    // it keep the tone's level. The limiter's band holds the part's patch in the band.
                    if (!r && held(rows))
                    {
                        double bandPeak = 0.0;
                        for (int t = start; t < stop; ++t)
                            bandPeak = std::max(bandPeak, bandSum(rows, li, ui, t, t + 1));
                        double held = sum;
                        for (int k = 0; k < common->numHighResBands; ++k)
                        {
                            const int a = std::max(li, common->highResTable[k]);
                            const int b = std::min(ui, common->highResTable[k + 1]);
                            if (b <= a || b - a == ui - li)
                                continue;
                            const double part = sourceLimitedEnergy(rows, indexVector, a, b, start, stop,
                                                                    held, kPartUnderBand * bandPeak);
                            double share = static_cast<double>(b - a) / (ui - li);
                            int from = a, to = b;
                            while (from > li && indexVector[from - 1] >= 0 &&
                                   indexVector[from - 1] + 1 == indexVector[from])
                                --from;
                            while (to < ui && indexVector[to - 1] >= 0 &&
                                   indexVector[to - 1] + 1 == indexVector[to])
                                ++to;
                            const double copied =
                                rememberedSource(rows, indexVector, from, to, start, stop).sum;
                            if (copied > 0.0)
                                share = std::min(
                                    share, kLimiterRoom *
                                               rememberedSource(rows, indexVector, a, b, start, stop).sum /
                                               copied);
                            if (share > 0.0)
                                held = std::min(held, part / share);
                        }
                        // Held only where the spread could pass the input's peak. Asked only where the parts
                        // take a cut (the test synthesises the input), and in a frame with no transient:
                        // around one, the rule bounds a click's spread in time, which it was built for.
                        const SbrEnvExtractor* x = rows == rows0         ? channel->envExtractor
                                                   : channel1 != nullptr ? channel1->envExtractor
                                                                         : nullptr;
                        if (held < sum &&
                            (!steadyFrame ||
                             spreadPartsCanPass(x, rows, indexVector, table, nb, j, li, ui,
                                                common->highResTable, common->numHighResBands, start, stop)))
                            sum = held;
                    }
                    return sum;
                };
                // Kept for the frame's later passes under everything the band's energy reads.
                auto bandEnergy = [&](float* const* rows)
                {
                    SbrEstimationMemo::Key key(kMemoBandEnergy);
                    key.put(rows).put(memoIndex(indexVector)).put(common).put(r).put(j == 0 ? 1 : 0);
                    key.put(li)
                        .put(ui)
                        .put(beside.below)
                        .put(beside.above)
                        .put(start)
                        .put(stop)
                        .put(held(rows) ? 1 : 0);
                    return sbrRemembered(key, [&] { return energy(rows); });
                };
                e0 = bandEnergy(rows0);
                peak0[j] = e0 * rebuiltPeakShare(rows0, indexVector, li, ui, start, stop);
                if (coupled)
                {
                    e1 = bandEnergy(rows1);
                    peak1[j] = e1 * rebuiltPeakShare(rows1, indexVector, li, ui, start, stop);
                }
                count = static_cast<double>(ui - li) * len;
            }
            energy0[j] = e0;
            energy1[j] = e1;
            counts[j] = count;
            carried[j] = sinusoid;
        }
        // Two sinusoids either side of a tone on their bands' shared border.
        if (len > 0)
            for (int j = 0; j + 1 < nb; ++j)
            {
                const int b = sinHi[j];
                if (!carried[j] || !carried[j + 1] || sinLo[j + 1] != b || b - 1 < sinLo[j])
                    continue;
                auto straddled = [&](float* const* rows, const SbrChannel* ch, double* energies)
                {
                    if (strongestChannelIndex(rows, sinLo[j], b, start, stop) != b - 1 ||
                        strongestChannelIndex(rows, b, sinHi[j + 1], start, stop) != b)
                        return;
                    const double f = straddlingSinusoidsCut(ch->envExtractor, rows, sinLo[j], b - 1, b,
                                                            sinHi[j + 1], start, stop);
                    energies[j] *= f;
                    energies[j + 1] *= f;
                };
                straddled(rows0, channel, energy0);
                if (coupled && channel1 != nullptr)
                    straddled(rows1, channel1, energy1);
            }
        // A band with no sinusoid, of the one channel beside a sinusoid's band (the first band, its
        // channel on the crossover left out), that holds the tone's spill as it nears their border: the
        // spill rule above cannot leave out a band's only channel. The sinusoid's band is strongest at
        // that border.
        if (len > 0 && indexVector != nullptr)
            for (int j = 0; j < nb; ++j)
            {
                if (carried[j] || counts[j] <= 0.0)
                    continue;
                const int li = countedFrom(j);
                const int ui = table[j + 1];
                if (ui - li != 1)
                    continue;
                for (const int side : {-1, 1})
                {
                    const int o = j + side;
                    if (o < 0 || o >= nb || !carried[o])
                        continue;
                    const int tone = side < 0 ? sinHi[o] - 1 : sinLo[o];
                    const int spill = side < 0 ? li : ui - 1;
                    if ((side < 0 && sinHi[o] != li) || (side > 0 && sinLo[o] != ui))
                        continue;
                    auto spilled = [&](const SbrChannel* ch, float* const* rows, double* energies)
                    {
                        if (strongestChannelIndex(rows, sinLo[o], sinHi[o], start, stop) == tone)
                            energies[j] *= spillCopyBesideSinusoidCut(
                                ch != nullptr ? ch->envExtractor : nullptr, rows, energies[j],
                                common->highResTable[0], tone, spill, start, stop);
                    };
                    spilled(channel, rows0, energy0);
                    if (coupled)
                        spilled(channel1, rows1, energy1);
                }
            }
        // Factors (at most 1) for the bands rebuilt from the low band, per channel.
        double cut0 = 1.0, cut1 = 1.0;
        // Beside a sinusoid that switches here they are cut together where the tone stands out of them
        // in the input (a band flagged in a burst of noise leaves the noise as it is).
        auto underTone = [&](float* const* rows, const double* peaks, double tone)
        {
            if (tone <= 0.0)
                return 1.0;
            double input = 0.0;
            for (int t = start; t < stop; ++t)
            {
                double column = 0.0;
                for (int j = 0; j < nb; ++j)
                    column += carried[j] ? 0.0 : bandSum(rows, table[j], table[j + 1], t, t + 1);
                input = std::max(input, column);
            }
            if (tone <= 0.0 || input * kToneOverNeighbours >= tone)
                return 1.0;
            double click = 0.0;
            for (int j = 0; j < nb; ++j)
                click += carried[j] ? 0.0 : peaks[j];
            const double allowed = kClickUnderSwitchingTone * tone;
            return click > allowed ? allowed / click : 1.0;
        };
        if (mayOvershoot)
        {
            cut0 = underTone(rows0, peak0, tone0);
            if (coupled)
                cut1 = underTone(rows1, peak1, tone1);
        }
        // The click's envelopes: the transient envelope, and the one a transient carried over from the
        // last frame starts (the first one of a frame that starts at its border, also where the frame
        // points at a transient of its own: a tone switched on at one frame's end and off at the
        // next's). Both cuts hold the same peak; the deeper one holds: the crest cut, never under its
        // least, moves neither cut already at or under that.
        const int clickEnvelope =
            grid->shortenedEnvelope > 0
                ? grid->shortenedEnvelope
                : (env->gridInfo != nullptr && env->gridInfo->frameClass == VARFIX ? 0 : -1);
        auto clickAt = [&](int i) { return i >= 0 && (i == clickEnvelope || i == grid->carriedTransient); };
        const bool crestCanCut = cut0 > kLeastCrestCut || (coupled && cut1 > kLeastCrestCut);
        double starvedCut0[SBR_MAX_FREQ_BANDS], starvedCut1[SBR_MAX_FREQ_BANDS];
        std::fill(starvedCut0, starvedCut0 + nb, 1.0);
        std::fill(starvedCut1, starvedCut1 + nb, 1.0);
        // Each channel's copy at the gain a decoder gives its band.
        auto patchGains = [&](float* const* rows, const double* energies, double* gains)
        {
            std::fill(gains, gains + 64, 0.0);
            for (int j = 0; j < nb; ++j)
            {
                if (carried[j])
                    continue;
                const double g =
                    std::sqrt(copyGain(rows, indexVector, table[j], table[j + 1], start, stop, energies[j]));
                std::fill(gains + table[j], gains + table[j + 1], g);
            }
        };
        // The deeper of the channels' crest cuts; each channel's input peak over the envelope into peaks
        // (afterClick: held against the larger of it and the click's, clickPeak); lowCrest: whether either
        // channel's samples peak low. A pair holds the same peak: both channels take the deeper of the cuts
        // the magnitude asks for. Samples peaking low are a channel's own, and so is the deeper hold they
        // ask for: a noise's samples may stand under its magnitude by chance in one channel of a pair, and
        // that hold, taken for both, would cut the other's band far under its input.
        // deepest: each channel's deepest least cut, where its low band alone leaves the copies no room.
        // noCutHolds: in every channel the low band's magnitude alone fills the sum's room while its samples
        // neither stand over that room nor peak low (a voice's onset, whose pulses' magnitude stands over
        // their samples): no cut of the copies brings the magnitude's sum within the room, and the samples
        // the decoder plays leave the copies theirs. No crest cut is taken there: the least cut only took
        // the band's level, for no bound.
        bool lowCrest = false, noCutHolds = false;
        bool ownLowCrest[2] = {};
        double ownCut[2] = {1.0, 1.0}, plainCut = 1.0, deepest[2] = {1.0, 1.0};
        auto crestCut = [&](bool afterClick, double* peaks)
        {
            double gains[64], plain[2] = {1.0, 1.0};
            bool samplesOver[2] = {};
            const SbrEnvExtractor* x0 = channel->envExtractor;
            const int held = 2 * x0->columns;
            patchGains(rows0, energy0, gains);
            ownCut[0] = rememberedCrestCut(x0->columnReal + x0->energyReadOffset,
                                           x0->columnImag + x0->energyReadOffset, indexVector, gains,
                                           table[0], table[nb], start, stop, held, afterClick, clickPeak[0],
                                           SBR_SYNTHESIS_SCALE * x0->inputPeak, &peaks[0], &ownLowCrest[0],
                                           &plain[0], &deepest[0], &samplesOver[0]);
            ownLowCrest[1] = false;
            ownCut[1] = 1.0;
            deepest[1] = 1.0;
            const bool pair = coupled && channel1 != nullptr;
            if (pair)
            {
                const SbrEnvExtractor* x1 = channel1->envExtractor;
                patchGains(rows1, energy1, gains);
                ownCut[1] = rememberedCrestCut(x1->columnReal + x1->energyReadOffset,
                                               x1->columnImag + x1->energyReadOffset, indexVector, gains,
                                               table[0], table[nb], start, stop, held, afterClick,
                                               clickPeak[1], SBR_SYNTHESIS_SCALE * x1->inputPeak, &peaks[1],
                                               &ownLowCrest[1], &plain[1], &deepest[1], &samplesOver[1]);
            }
            lowCrest = ownLowCrest[0] || ownLowCrest[1];
            plainCut = std::min(plain[0], plain[1]);
            noCutHolds = plain[0] <= 0.0 && (!pair || plain[1] <= 0.0) && !lowCrest && !samplesOver[0] &&
                         !samplesOver[1];
            return std::min(ownCut[0], ownCut[1]);
        };
        // Each channel's cut from the last crestCut: the pair's, never under least, and a channel whose
        // samples peak low its own deeper hold, never under the least of that; either least no deeper
        // than the channel's deepest.
        auto holdCrestCut = [&](double least)
        {
            if (noCutHolds)
                return;
            auto channelCut = [&](int c)
            {
                const double pair = std::max(plainCut, std::min(least, deepest[c]));
                return ownLowCrest[c]
                           ? std::min(pair, std::max(ownCut[c], std::min(kLeastLowCrestCut, deepest[c])))
                           : pair;
            };
            cut0 = std::min(cut0, channelCut(0));
            cut1 = std::min(cut1, channelCut(1));
        };
        double peaks[2] = {};
        // Whether this envelope took a click's cut that the envelope after it carries on (heldBody), and
        // whether it was taken for a click's body (bodyEnvelope): where both, the click's peak is kept for
        // the next.
        bool heldBody = false, bodyEnvelope = false;
        const bool checked =
            mayOvershoot && indexVector != nullptr && len > 0 && crestCanCut &&
            (clickAt(e) || (clickCut && clickAt(e - 1)) ||
             rememberedClick(rows0, indexVector, table, nb, carried, start, stop) ||
             (coupled && rememberedClick(rows1, indexVector, table, nb, carried, start, stop)) ||
             rememberedStarvedBand(rows0, indexVector, table, nb, carried, start, stop) ||
             (coupled && rememberedStarvedBand(rows1, indexVector, table, nb, carried, start, stop)));
        // Whether the envelope holds the body of a click the envelope before held: that click's own
        // envelope, out of quiet, or a body envelope that took a cut.
        const bool heldClickBefore =
            mayOvershoot && indexVector != nullptr && len > 0 && crestCanCut &&
            (bodyBefore ||
             (clickAt(e - 1) && (outOfQuiet(rows0, tail0, table[nb], grid, slotLength, e - 1) ||
                                 (coupled && outOfQuiet(rows1, tail1, table[nb], grid, slotLength, e - 1)))));
        if (checked)
        {
            double cut = crestCut(false, peaks);
            // A band the input starves: the decoder copies the core's click into it, so that the copy's
            // crest over the band's is the click's and no spread of the input's evens it out.
            for (int j = 0; j < nb && cut < kLeastCrestCut && !noCutHolds; ++j)
                if (!carried[j])
                {
                    if (starvedCopy(rows0, indexVector, table[j], table[j + 1], start, stop))
                        starvedCut0[j] = std::min(cut0, cut);
                    if (coupled && starvedCopy(rows1, indexVector, table[j], table[j + 1], start, stop))
                        starvedCut1[j] = std::min(cut1, cut);
                }
            cut = std::max(cut, lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
            holdCrestCut(lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
            heldBody = clickAt(e) && cut < 1.0 &&
                       (outOfQuiet(rows0, tail0, table[nb], grid, slotLength, e) ||
                        (coupled && outOfQuiet(rows1, tail1, table[nb], grid, slotLength, e)));
            // A body envelope taken here as well (its columns read as a click of their own, or the click's
            // envelope took a cut out of silence) carries the body on to the envelope after it, held against
            // the click's peak, as the body's own branch below does: otherwise the hold would end here.
            if (!clickAt(e) && heldClickBefore)
            {
                heldBody = cut < 1.0;
                bodyEnvelope = true;
            }
            // Not a channel's own deeper hold: a noise's samples under its magnitude by chance would make its
            // body a click of its own, whose crest cut would come on top of the body's hold.
            clickCut = clickAt(e) && plainCut < 1.0 && e > 0 &&
                       (outOfSilence(rows0, table[nb], grid, slotLength, e) ||
                        (coupled && outOfSilence(rows1, table[nb], grid, slotLength, e)));
        }
        else if (heldClickBefore)
        {
            // The envelope after a click's that none of the above takes: a click longer than its envelope
            // carries its body here, where the source is spread as the input is, while the copies still
            // peak on the samples where the low band does (a click rising through the envelope before its
            // own, so that no mean shows the silence it came out of). A click longer still carries its body
            // on through the envelopes after that one, each held against the click's peak for as long as
            // the one before took a cut.
            double cut = crestCut(true, peaks);
            cut = std::max(cut, lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
            holdCrestCut(lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
            heldBody = cut < 1.0;
            bodyEnvelope = true;
        }
        else if (mayOvershoot && indexVector != nullptr && len > 0 && crestCanCut &&
                 (clickInOrBefore(rows0, tail0, table[nb], start, stop) ||
                  (coupled && clickInOrBefore(rows1, tail1, table[nb], start, stop))) &&
                 (noiseShare(rows0, table[0], table[nb], start, stop) ||
                  (coupled && noiseShare(rows1, table[0], table[nb], start, stop))))
        {
            // A click none of the above marks: in a run of clicks a few ms apart the grid marks one
            // transient a frame, a noise click's source is shaped in time like its band (the column
            // test's comparison is a coin's toss), and the chain of body envelopes breaks where one
            // took another hold. Where the samples peak low (uniform noise), the copies there peak as
            // noise does, over the input's peak by the difference: where the crest cut's low-crest
            // test holds, its hold applies here too, and only then.
            crestCut(false, peaks);
            if (lowCrest)
                holdCrestCut(kLeastLowCrestCut);
        }
        if (!bodyEnvelope || !heldBody)
        {
            clickPeak[0] = clickAt(e) ? peaks[0] : 0.0;
            clickPeak[1] = clickAt(e) ? peaks[1] : 0.0;
        }
        bodyBefore = heldBody;
        double misplaced0[SBR_MAX_FREQ_BANDS] = {}, misplaced1[SBR_MAX_FREQ_BANDS] = {};
        if (mayOvershoot)
            rememberedMisplacedCut(rows0, indexVector, table, nb, carried, energy0, start, stop, loudest0,
                                   misplaced0);
        else
            std::fill(misplaced0, misplaced0 + nb, 1.0), std::fill(misplaced1, misplaced1 + nb, 1.0);
        if (coupled && mayOvershoot)
            rememberedMisplacedCut(rows1, indexVector, table, nb, carried, energy1, start, stop, loudest1,
                                   misplaced1);
        for (int j = 0; j < nb; ++j)
            if (!carried[j])
            {
                if (!quiet0[j])
                    energy0[j] *= std::min({cut0, starvedCut0[j], misplaced0[j]});
                if (coupled && !quiet1[j])
                    energy1[j] *= std::min({cut1, starvedCut1[j], misplaced1[j]});
            }
        // A switching sinusoid beside the click's parts the decoder plays without its phase.
        if (indexVector != nullptr && len > 0 && (tone0 > 0.0 || tone1 > 0.0))
        {
            uint64_t toneMask = 0;
            for (int j = 0; j < nb; ++j)
                if (carried[j])
                    for (int k = sinLo[j]; k < sinHi[j]; ++k)
                        toneMask |= uint64_t{1} << k;
            auto hold = [&](float* const* rows, const SbrChannel* ch, double* energies)
            {
                // Only a tone that stands out of the rest of the input in this envelope, the low band
                // included, owns the click beside it; beside a louder low band (music, speech) the two
                // sum in the input as well.
                if (!toneStandsOut(rows, table, nb, carried, start, stop))
                    return;
                double gains[64] = {};
                for (int j = 0; j < nb; ++j)
                    if (!carried[j])
                        std::fill(gains + table[j], gains + table[j + 1],
                                  std::sqrt(copyGain(rows, indexVector, table[j], table[j + 1], start, stop,
                                                     energies[j])));
                const SwitchCuts c = rememberedSwitchingSinusoidCuts(
                    ch->envExtractor, indexVector, gains, table[0], table[nb], toneMask, start, stop);
                for (int j = 0; j < nb; ++j)
                    energies[j] *= carried[j] ? c.sinusoid : c.copies;
            };
            if (toneMask != 0)
            {
                if (tone0 > 0.0)
                    hold(rows0, channel, energy0);
                if (coupled && channel1 != nullptr && tone1 > 0.0)
                    hold(rows1, channel1, energy1);
            }
        }
        // The lines over the crossover together beside the low band, at the levels the holds above left
        // them: held where they would meet over the input's peak. Asked where a sinusoid plays, the tone
        // over the crossover that the detector found.
        if (len > 0 && std::any_of(carried, carried + nb, [](bool c) { return c; }))
        {
            const int kx = common->highResTable[0];
            // Each channel's factor and the bands it holds; a coupled pair keeps its balance: both channels
            // take the deeper factor, in the bands either holds.
            bool line[SBR_MAX_FREQ_BANDS] = {};
            auto together =
                [&](float* const* rows, const SbrChannel* ch, const double* levels, const double* energies)
            {
                double lines = 0.0;
                bool any = false;
                bool own[SBR_MAX_FREQ_BANDS] = {};
                for (int j = 0; j < nb; ++j)
                {
                    if (carried[j])
                    {
                        if (levels[j] <= 0.0 || !steadyBand(rows, sinLo[j], sinHi[j], start, stop))
                            continue;
                        const double played = std::min(energies[j] / levels[j], 1.0);
                        lines +=
                            std::sqrt(2.0 * played * bandSum(rows, sinLo[j], sinHi[j], start, stop) / len);
                        own[j] = any = true;
                        continue;
                    }
                    if (counts[j] <= 0.0 || energies[j] <= 0.0 ||
                        !steadyBand(rows, table[j], table[j + 1], start, stop))
                        continue;
                    // A band rebuilt from the low band whose input holds a tone: its copy plays a line too.
                    if (!lineBand(rows, table[j], table[j + 1], start, stop))
                        continue;
                    lines += std::sqrt(2.0 * energies[j] / len);
                    own[j] = true;
                }
                if (!any)
                    return 1.0;
                const double f = harmonicLinesCut(ch->envExtractor, kx, lines, start, stop);
                for (int j = 0; j < nb && f < 1.0; ++j)
                    line[j] = line[j] || own[j];
                return f;
            };
            double f0 = together(rows0, channel, toneLevel0, energy0), f1 = f0;
            if (coupled && channel1 != nullptr)
            {
                f1 = together(rows1, channel1, toneLevel1, energy1);
                f0 = f1 = std::min(f0, f1);
            }
            for (int j = 0; j < nb; ++j)
                if (line[j])
                {
                    energy0[j] *= f0;
                    energy1[j] *= f1;
                }
        }
        // A sinusoid whose tone stands alone in the input while the core's tone of a hop is in reach plays
        // beside the core's coding noise of that tone (10-14 dB under it): rounded up as well, the two sum
        // over the input's peak. It is rounded down there, as where its own tone switches.
        // Asked only where the rounding is in question: each channel's rows' low-band energies once per
        // frame, its tone test once per envelope, and neither where no row's low band reaches the band.
        int alone[2] = {-1, -1};
        auto hopAlone = [&](int j)
        {
            for (int c = 0; c < (coupled ? 2 : 1); ++c)
            {
                float* const* rows = c == 0 ? rows0 : rows1;
                float* const* tail = c == 0 ? tail0 : tail1;
                if (lowRows[c].empty())
                {
                    const int kx = common->highResTable[0];
                    lowRows[c].assign(SBR_TAIL_ROWS + numRows, -1.0);
                    for (int t = tail != nullptr ? -SBR_TAIL_ROWS : 0; t < numRows; ++t)
                    {
                        const double low = bandSum(t < 0 ? tail + SBR_TAIL_ROWS : rows, 0, kx, t, t + 1);
                        lowRows[c][t + SBR_TAIL_ROWS] = low;
                        lowMost[c] = std::max(lowMost[c], low);
                    }
                }
                const double mean = strongestChannel(rows, sinLo[j], sinHi[j], start, stop) / (stop - start);
                if (lowMost[c] < mean)
                    continue;
                if (alone[c] < 0)
                    alone[c] = toneStandsOut(rows, table, nb, carried, start, stop) ? 1 : 0;
                if (alone[c] == 1 &&
                    coreToneInReach(rows, tail, lowRows[c].data(), sinLo[j], sinHi[j], mean, numRows))
                    return true;
            }
            return false;
        };
        // Whether a tone switches in the envelope within reach of sinusoid j's level, per column.
        auto switchBeside = [&](int j)
        {
            for (int i = 0; i < nb && len > 0; ++i)
                if ((switched0[i] > 0.0 && switched0[i] >= kSwitchUnderSinusoid * toneLevel0[j] / len) ||
                    (switched1[i] > 0.0 && switched1[i] >= kSwitchUnderSinusoid * toneLevel1[j] / len))
                    return true;
            return false;
        };
        // A switching sinusoid owns a click beside it where its tone switches out of quiet, or stands out of
        // the rest of the input; a partial moving 10 dB in and out of its band beside a louder low band has
        // none, and keeps its rounding.
        auto switchRoundsDown = [&]
        {
            if (quietSwitch)
                return true;
            for (int c = 0; c < (coupled ? 2 : 1); ++c)
                if ((c == 0 ? tone0 : tone1) > 0.0)
                {
                    if (alone[c] < 0)
                        alone[c] =
                            toneStandsOut(c == 0 ? rows0 : rows1, table, nb, carried, start, stop) ? 1 : 0;
                    if (alone[c] == 1)
                        return true;
                }
            return false;
        };
        for (int j = 0; j < nb; ++j, ++n)
        {
            const double e0 = energy0[j], e1 = energy1[j], count = counts[j];
            const double level = coupled ? (e0 + e1) * 0.5 : e0;
            double v = count > 0.0 ? sbrLog2(level / (count * 64) + 1e-12) : 0.0;
            v = std::max(v, 0.0);
            // A sinusoid rounded up where a tone switches plays louder than the tone right beside the
            // switch's click; it is rounded down there, and beside a hop's core tone (above). Not for a
            // switch far under its own level: a band whose sinusoid holds only a steady tone's leakage
            // switches as the leakage beats, and the tone rounded down with it stepped 1.5 dB.
            const bool roundDown =
                carried[j] && ((switchBeside(j) && switchRoundsDown()) ||
                               (len > 0 && (coupled || a * v - std::floor(a * v) >= 0.5) && hopAlone(j)));
            if (coupled)
            {
                const double b = a * sbrLog2((e0 + 1.0) / (e1 + 1.0));
                const CoupledValues c =
                    coupledLevelAndBalance(v, b, ampRes, roundDown, carried[j], mayOvershoot);
                valuesA[n] = c.level;
                valuesB[n] = c.balance;
                *maxBalanceError = std::max(*maxBalanceError, c.balanceError);
            }
            else
                valuesA[n] = static_cast<int>(a * v + (roundDown ? 0.0 : 0.5));
        }
        // A low-resolution envelope (a transient's) compensates too: a band holding a compensated
        // high-resolution band, and no sinusoid, takes the largest of their compensations. Left in,
        // the tone's leakage into the neighbour is rebuilt from the low band's transient click. Only
        // where the rebuild could pass the input's peak: elsewhere it took a compensation's 3 dB or more
        // from such bands of music's and speech's transients.
        if (common->harmonicsOption && r == 0 && env->addHarmonicFlag && mayOvershoot)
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
