#include "EnvelopeHolds.h"

#include "ColumnSynthesis.h"
#include "CopyHolds.h"
#include "HoldMeasures.h"
#include "PhaseHolds.h"
#include "SwitchSpread.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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

namespace
{

// Beside a sinusoid that switches here the copied bands are cut together where the tone stands out of them
// in the input (a band flagged in a burst of noise leaves the noise as it is).
double cutUnderTone(const EstimationEnvelope& en, float* const* rows, const double* peaks, double tone)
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

// The click's envelopes: the transient envelope, and the one a transient carried over from the last frame
// starts (the first one of a frame that starts at its border, also where the frame points at a transient of
// its own: a tone switched on at one frame's end and off at the next's).
bool clickAt(const EstimationFrame& est, int i)
{
    const int clickEnvelope =
        est.grid->shortenedEnvelope > 0
            ? est.grid->shortenedEnvelope
            : (est.env->gridInfo != nullptr && est.env->gridInfo->frameClass == VARFIX ? 0 : -1);
    return i >= 0 && (i == clickEnvelope || i == est.grid->carriedTransient);
}

// Whether either channel's envelope i rose out of quiet (outOfQuiet) or silence (outOfSilence).
bool anyOutOfQuiet(const EstimationFrame& est, const EstimationEnvelope& en, int i)
{
    for (int c = 0; c < est.channels(); ++c)
        if (outOfQuiet(est.rows[c], est.tail[c], en.table[en.nb], est.grid, est.slotLength, i))
            return true;
    return false;
}

bool anyOutOfSilence(const EstimationFrame& est, const EstimationEnvelope& en, int i)
{
    for (int c = 0; c < est.channels(); ++c)
        if (outOfSilence(est.rows[c], en.table[en.nb], est.grid, est.slotLength, i))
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
void patchGains(const EstimationFrame& est, const EstimationEnvelope& en, float* const* rows,
                const double* energies, double* gains)
{
    std::fill(gains, gains + 64, 0.0);
    for (int j = 0; j < en.nb; ++j)
    {
        if (en.carried[j])
            continue;
        const double g = std::sqrt(
            copyGain(rows, est.indexVector, en.table[j], en.table[j + 1], en.start, en.stop, energies[j]));
        std::fill(gains + en.table[j], gains + en.table[j + 1], g);
    }
}

// The deeper of the channels' crest cuts (afterClick: held against the larger of the input's peak and the
// click's, clickPeak).
double takeCrestCut(const EstimationFrame& est, const EstimationEnvelope& en, bool afterClick, CrestCuts& k)
{
    double gains[64], plain[2] = {1.0, 1.0};
    bool samplesOver[2] = {};
    const int held = 2 * est.x[0]->columns;
    k.ownLowCrest[1] = false;
    k.ownCut[1] = 1.0;
    k.deepest[1] = 1.0;
    const bool pair = est.coupled && est.channel[1] != nullptr;
    for (int c = 0; c < (pair ? 2 : 1); ++c)
    {
        const SbrEnvExtractor* x = est.x[c];
        patchGains(est, en, est.rows[c], en.energy[c], gains);
        k.ownCut[c] =
            rememberedCrestCut(x->columnReal + x->energyReadOffset, x->columnImag + x->energyReadOffset,
                               est.indexVector, gains, en.table[0], en.table[en.nb], en.start, en.stop, held,
                               afterClick, est.clickPeak[c], SBR_SYNTHESIS_SCALE * x->inputPeak, &k.peaks[c],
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
void holdCrestCut(const CrestCuts& k, EstimationEnvelope& en, double least)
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
bool anyClick(const EstimationFrame& est, const EstimationEnvelope& en)
{
    for (int c = 0; c < est.channels(); ++c)
        if (rememberedClick(est.rows[c], est.indexVector, en.table, en.nb, en.carried, en.start, en.stop))
            return true;
    return false;
}

bool anyStarvedBand(const EstimationFrame& est, const EstimationEnvelope& en)
{
    for (int c = 0; c < est.channels(); ++c)
        if (rememberedStarvedBand(est.rows[c], est.indexVector, en.table, en.nb, en.carried, en.start,
                                  en.stop))
            return true;
    return false;
}

bool anyClickInOrBefore(const EstimationFrame& est, const EstimationEnvelope& en)
{
    for (int c = 0; c < est.channels(); ++c)
        if (clickInOrBefore(est.rows[c], est.tail[c], en.table[en.nb], en.start, en.stop))
            return true;
    return false;
}

bool anyNoiseShare(const EstimationFrame& est, const EstimationEnvelope& en)
{
    for (int c = 0; c < est.channels(); ++c)
        if (noiseShare(est.rows[c], en.table[0], en.table[en.nb], en.start, en.stop))
            return true;
    return false;
}

// A band the input starves: the decoder copies the core's click into it, so that the copy's crest over the
// band's is the click's and no spread of the input's evens it out.
void holdStarvedCopies(const EstimationFrame& est, EstimationEnvelope& en, const CrestCuts& k, double cut)
{
    for (int j = 0; j < en.nb && cut < kLeastCrestCut && !k.noCutHolds; ++j)
        if (!en.carried[j])
            for (int c = 0; c < est.channels(); ++c)
                if (starvedCopy(est.rows[c], est.indexVector, en.table[j], en.table[j + 1], en.start,
                                en.stop))
                    en.starvedCut[c][j] = std::min(en.cut[c], cut);
}

// One channel's lines over the crossover together beside the low band, at the levels the holds left them:
// the factor that holds them where they would meet over the input's peak, and the bands it holds (own).
double linesCut(const EstimationFrame& est, const EstimationEnvelope& en, int c, bool* own)
{
    float* const* rows = est.rows[c];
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
    return harmonicLinesCut(est.x[c], est.common->highResTable[0], lines, en.start, en.stop);
}

} // namespace

// Two sinusoids either side of a tone on their bands' shared border.
void holdStraddlingSinusoids(const EstimationFrame& est, EstimationEnvelope& en)
{
    if (en.len <= 0)
        return;
    for (int j = 0; j + 1 < en.nb; ++j)
    {
        const int b = en.sinHi[j];
        if (!en.carried[j] || !en.carried[j + 1] || en.sinLo[j + 1] != b || b - 1 < en.sinLo[j])
            continue;
        for (int c = 0; c < est.channels() && est.channel[c] != nullptr; ++c)
        {
            float* const* rows = est.rows[c];
            if (strongestChannelIndex(rows, en.sinLo[j], b, en.start, en.stop) != b - 1 ||
                strongestChannelIndex(rows, b, en.sinHi[j + 1], en.start, en.stop) != b)
                continue;
            const double cut = straddlingSinusoidsCut(est.x[c], rows, en.sinLo[j], b - 1, b, en.sinHi[j + 1],
                                                      en.start, en.stop);
            en.energy[c][j] *= cut;
            en.energy[c][j + 1] *= cut;
        }
    }
}

// A band with no sinusoid, of the one channel beside a sinusoid's band (the first band, its channel on the
// crossover left out), that holds the tone's spill as it nears their border: the spill rule cannot leave
// out a band's only channel. The sinusoid's band is strongest at that border.
void holdSpillBesideSinusoids(const EstimationFrame& est, EstimationEnvelope& en)
{
    if (en.len <= 0 || est.indexVector == nullptr)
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
            for (int c = 0; c < est.channels(); ++c)
                if (strongestChannelIndex(est.rows[c], en.sinLo[o], en.sinHi[o], en.start, en.stop) == tone)
                    en.energy[c][j] *= spillCopyBesideSinusoidCut(est.x[c], est.rows[c], en.energy[c][j],
                                                                  est.common->highResTable[0], tone, spill,
                                                                  en.start, en.stop);
        }
    }
}

void holdUnderSwitchingTone(const EstimationFrame& est, EstimationEnvelope& en)
{
    if (en.mayOvershoot)
        for (int c = 0; c < est.channels(); ++c)
            en.cut[c] = cutUnderTone(en, est.rows[c], en.peak[c], en.tone[c]);
}

// The crest cut where the columns show a click: the click's envelopes, the body of a click longer than its
// envelope, and a click none of those marks. Both cuts hold the same peak; the deeper one holds: the crest
// cut, never under its least, moves neither cut already at or under that.
void holdClickCrest(EstimationFrame& est, EstimationEnvelope& en)
{
    const int e = en.e;
    const bool crestCanCut = en.cut[0] > kLeastCrestCut || (est.coupled && en.cut[1] > kLeastCrestCut);
    const bool may = en.mayOvershoot && est.indexVector != nullptr && en.len > 0 && crestCanCut;
    CrestCuts k;
    // Whether this envelope took a click's cut that the envelope after it carries on (heldBody), and whether
    // it was taken for a click's body (bodyEnvelope): where both, the click's peak is kept for the next.
    bool heldBody = false, bodyEnvelope = false;
    // A starved band takes the cut for the click a tone's switch leaves in the core's low band: a frame with
    // no transient in it or carried into it holds no such switch.
    const bool checked = may && (clickAt(est, e) || (est.clickCut && clickAt(est, e - 1)) ||
                                 anyClick(est, en) || (!est.steadyFrame && anyStarvedBand(est, en)));
    // Whether the envelope holds the body of a click the envelope before held: that click's own envelope,
    // out of quiet, or a body envelope that took a cut.
    const bool heldClickBefore =
        may && (est.bodyBefore || (clickAt(est, e - 1) && anyOutOfQuiet(est, en, e - 1)));
    if (checked)
    {
        double cut = takeCrestCut(est, en, false, k);
        holdStarvedCopies(est, en, k, cut);
        cut = std::max(cut, k.lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
        holdCrestCut(k, en, k.lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
        heldBody = clickAt(est, e) && cut < 1.0 && anyOutOfQuiet(est, en, e);
        // A body envelope taken here as well (its columns read as a click of their own, or the click's
        // envelope took a cut out of silence) carries the body on to the envelope after it, held against the
        // click's peak, as the body's own branch below does: otherwise the hold would end here.
        if (!clickAt(est, e) && heldClickBefore)
        {
            heldBody = cut < 1.0;
            bodyEnvelope = true;
        }
        // Not a channel's own deeper hold: a noise's samples under its magnitude by chance would make its
        // body a click of its own, whose crest cut would come on top of the body's hold.
        est.clickCut = clickAt(est, e) && k.plainCut < 1.0 && e > 0 && anyOutOfSilence(est, en, e);
    }
    else if (heldClickBefore)
    {
        // The envelope after a click's that none of the above takes: a click longer than its envelope
        // carries its body here, where the source is spread as the input is, while the copies still peak on
        // the samples where the low band does (a click rising through the envelope before its own, so that no
        // mean shows the silence it came out of). A click longer still carries its body on through the
        // envelopes after that one, each held against the click's peak for as long as the one before took a
        // cut.
        double cut = takeCrestCut(est, en, true, k);
        cut = std::max(cut, k.lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
        holdCrestCut(k, en, k.lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
        heldBody = cut < 1.0;
        bodyEnvelope = true;
    }
    else if (may && anyClickInOrBefore(est, en) && anyNoiseShare(est, en))
    {
        // A click none of the above marks: in a run of clicks a few ms apart the grid marks one transient a
        // frame, a noise click's source is shaped in time like its band (the column test's comparison is a
        // coin's toss), and the chain of body envelopes breaks where one took another hold. Where the samples
        // peak low (uniform noise), the copies there peak as noise does, over the input's peak by the
        // difference: where the crest cut's low-crest test holds, its hold applies here too, and only then.
        takeCrestCut(est, en, false, k);
        if (k.lowCrest)
            holdCrestCut(k, en, kLeastLowCrestCut);
    }
    if (!bodyEnvelope || !heldBody)
    {
        est.clickPeak[0] = clickAt(est, e) ? k.peaks[0] : 0.0;
        est.clickPeak[1] = clickAt(est, e) ? k.peaks[1] : 0.0;
    }
    est.bodyBefore = heldBody;
}

// The misplaced-copy cut, and the copied bands' cuts so far applied (a quiet band keeps its level).
void holdMisplacedCopies(const EstimationFrame& est, EstimationEnvelope& en)
{
    double misplaced[2][SBR_MAX_FREQ_BANDS] = {};
    if (en.mayOvershoot)
        for (int c = 0; c < est.channels(); ++c)
            rememberedMisplacedCut(est.rows[c], est.indexVector, en.table, en.nb, en.carried, en.energy[c],
                                   en.start, en.stop, est.loudest[c], misplaced[c]);
    else
        std::fill(misplaced[0], misplaced[0] + en.nb, 1.0),
            std::fill(misplaced[1], misplaced[1] + en.nb, 1.0);
    for (int j = 0; j < en.nb; ++j)
        if (!en.carried[j])
            for (int c = 0; c < est.channels(); ++c)
                if (!en.quiet[c][j])
                    en.energy[c][j] *= std::min({en.cut[c], en.starvedCut[c][j], misplaced[c][j]});
}

namespace
{

// The carried bands' tone channels' mean column energy over the envelope against their strongest column's.
double toneMeanShare(float* const* rows, const EstimationEnvelope& en)
{
    double most = 0.0, sum = 0.0;
    for (int t = en.start; t < en.stop; ++t)
    {
        double column = 0.0;
        for (int j = 0; j < en.nb; ++j)
            if (en.carried[j])
                column += bandSum(rows, en.sinLo[j], en.sinHi[j], t, t + 1);
        most = std::max(most, column);
        sum += column;
    }
    return most > 0.0 ? sum / (en.stop - en.start) / most : 1.0;
}

} // namespace

// A switching sinusoid beside the click's parts the decoder plays without its phase. Only a tone that stands
// out of the rest of the input in this envelope, the low band included, owns the click beside it; beside a
// louder low band (music, speech) the two sum in the input as well.
void holdSwitchingSinusoids(const EstimationFrame& est, EstimationEnvelope& en)
{
    if (est.indexVector == nullptr || en.len <= 0 || (en.tone[0] <= 0.0 && en.tone[1] <= 0.0))
        return;
    uint64_t toneMask = 0;
    for (int j = 0; j < en.nb; ++j)
        if (en.carried[j])
            for (int k = en.sinLo[j]; k < en.sinHi[j]; ++k)
                toneMask |= uint64_t{1} << k;
    if (toneMask == 0)
        return;
    for (int c = 0; c < est.channels(); ++c)
    {
        float* const* rows = est.rows[c];
        if ((c == 1 && est.channel[1] == nullptr) || en.tone[c] <= 0.0 ||
            !toneStandsOut(rows, en.table, en.nb, en.carried, en.start, en.stop))
            continue;
        double gains[64] = {};
        for (int j = 0; j < en.nb; ++j)
            if (!en.carried[j])
                std::fill(gains + en.table[j], gains + en.table[j + 1],
                          std::sqrt(copyGain(rows, est.indexVector, en.table[j], en.table[j + 1], en.start,
                                             en.stop, en.energy[c][j])));
        const SwitchCuts cuts =
            rememberedSwitchingSinusoidCuts(est.x[c], est.indexVector, gains, en.table[0], en.table[en.nb],
                                            toneMask, en.start, en.stop, toneMeanShare(rows, en));
        for (int j = 0; j < en.nb; ++j)
            en.energy[c][j] *= en.carried[j] ? cuts.sinusoid : cuts.copies;
    }
}

// The lines, asked where a sinusoid plays: the tone over the crossover that the detector found. A coupled
// pair keeps its balance: both channels take the deeper factor, in the bands either holds.
void holdHarmonicLines(const EstimationFrame& est, EstimationEnvelope& en)
{
    if (en.len <= 0 || !std::any_of(en.carried, en.carried + en.nb, [](bool c) { return c; }))
        return;
    bool line[SBR_MAX_FREQ_BANDS] = {};
    double cut[2] = {1.0, 1.0};
    for (int c = 0; c < (est.coupled && est.channel[1] != nullptr ? 2 : 1); ++c)
    {
        bool own[SBR_MAX_FREQ_BANDS] = {};
        cut[c] = linesCut(est, en, c, own);
        for (int j = 0; j < en.nb && cut[c] < 1.0; ++j)
            line[j] = line[j] || own[j];
    }
    if (est.coupled && est.channel[1] != nullptr)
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
