#include "OvershootGate.h"

#include "ColumnSynthesis.h"
#include "SourceLevels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace
{

// The gate of every hold (the mechanisms are stated beside the envelope's holds).
// The holds bound what a decoder plays where it could pass the channel's bound: its decoded peak 3 dB
// over the loudest it was given. They apply to an envelope only where that can happen; elsewhere (music and
// speech over their own low band) the envelope is the plain estimate, the input's energy per band.
//
// What the decoder can play there is worked out from the columns: each band rebuilt as a copy of the low
// band it patches, scaled to the band's input energy, so that it follows its source's time shape; the
// copies meet the low band's own column in amplitude. Two things the columns cannot show are allowed for:
// - a switch (a gate, a click, a step: the low band or the range rising 20 dB within the envelope or just
//   before it) that is not one of program material: the core spreads its switch over a block and the copies
//   gather the spread, up to 10 dB over the range's strongest input column in reach, on top of the low
//   band's strongest column: a range far under its low band stays far under the bound. Where the low band's
//   magnitude stands far over its samples (a step, a low square wave's edge) its columns tell nothing of
//   what the decoder plays, and the switch is taken 10 dB over the strongest whole column in reach.
//   Program material's switch is a low band of many components carrying most of the energy (a word's onset,
//   a note's attack), or a switch over a bed that never falls 20 dB under the loudest the channel has
//   played: its copies follow the low band's own rise, and the columns bound them;
// - a noise range holding a good share of the energy: the copies peak as Gaussian noise does, up to 4 dB
//   over a noise whose samples peak low (uniform noise), finer than the columns show; a range of lines
//   (tones, a wave's partials) peaks as sinusoids do.
constexpr double kDecodedRoom = 2.0;
constexpr int kSwitchLookBack = 4;
constexpr int kSwitchReach = 2;
constexpr double kSwitchOvershoot = 10.0;
constexpr double kBedUnderLoudest = 0.01;
constexpr double kNoiseCrestOverInput = 2.6;

// Whether most of the range's energy lies in line bands.
bool rangeOfLines(float* const* rows, const int* table, int nb, int start, int stop)
{
    double lines = 0.0, all = 0.0;
    for (int j = 0; j < nb; ++j)
    {
        const double sum = bandSum(rows, table[j], table[j + 1], start, stop);
        all += sum;
        if (lineBand(rows, table[j], table[j + 1], start, stop))
            lines += sum;
    }
    return lines >= 0.5 * all;
}

// The copied bands no hold needs to touch in an envelope the gate opens. Wherever a decoder puts a band's
// copy, it plays at most the band's input energy over the envelope, all of it in one column at worst; taken
// from the quietest band up, bands whose amplitudes at that worst add up to 26 dB under the channel's bound
// (the envelope's strongest input column, or the loudest the channel has played) move the decoded peak by
// 0.4 dB at most. A hold on them takes only their level: a voice's top bands, 40 dB under its vowel's
// low band beside it, lost 10 to 20 dB to the holds its low band's switch opened.
constexpr double kQuietBandsUnderBound = 0.05;

// A channel's first sound (nothing it has played stands within 20 dB of the envelope's strongest column) has
// no bound before it but its own, and a word's first fricative out of silence was held as a click is: its
// rebuilt band up to 20 dB under its input for 50 to 150 ms, its decoded peak no lower for it. A click is
// gone within a few milliseconds; a sound of many components that stays within 20 dB of its strongest
// column for 30 columns (43 ms at 44.1 kHz) or up to the end of the look-ahead is program material's, and
// its envelope keeps its level. A line in the low band or the range (a tone, a wave's partials, a sweep in
// its strongest column) is left to the holds: the copies of a tone's or a sweep's switch gather its click
// however long the tone lasts. The range is judged on the low-resolution bands, as a band of one or two
// channels always reads as a line.
constexpr double kFirstSoundOverPlayed = 0.01;
constexpr int kSoundLastsColumns = 30;

// strongest: the envelope's strongest column, inputPeak its energy.
bool lastingFirstSound(float* const* rows, const int* lowResTable, int numLowRes, int start, int stop,
                       int numRows, double loudest, int strongest, double inputPeak)
{
    if (loudest > kFirstSoundOverPlayed * inputPeak)
        return false;
    const int kx = lowResTable[0], top = lowResTable[numLowRes];
    if (lineBand(rows, 0, kx, start, stop) || lineBand(rows, kx, top, strongest, strongest + 1) ||
        rangeOfLines(rows, lowResTable, numLowRes, start, stop))
        return false;
    int t = strongest;
    while (t < numRows && bandSum(rows, 0, top, t, t + 1) >= kFirstSoundOverPlayed * inputPeak)
        ++t;
    return t == numRows || t - strongest >= kSoundLastsColumns;
}

} // namespace

namespace
{

void markQuietBands(float* const* rows, const int* table, int nb, int start, int stop, double loudest,
                    bool* quiet)
{
    double strongest = loudest;
    for (int t = start; t < stop; ++t)
        strongest = std::max(strongest, bandSum(rows, 0, table[nb], t, t + 1));
    std::pair<double, int> bands[SBR_MAX_FREQ_BANDS];
    for (int j = 0; j < nb; ++j)
        bands[j] = {bandSum(rows, table[j], table[j + 1], start, stop), j};
    std::sort(bands, bands + nb);
    const double budget = kQuietBandsUnderBound * std::sqrt(strongest);
    double amplitude = 0.0;
    for (int i = 0; i < nb && (amplitude += std::sqrt(bands[i].first)) <= budget; ++i)
        quiet[bands[i].second] = true;
}

} // namespace

void quietBands(float* const* rows, const int* table, int nb, int start, int stop, double loudest,
                bool* quiet)
{
    // Asked again of each channel by a pair's coupled pass: kept as one flag per band.
    SbrEstimationMemo::Key key(kMemoQuietBands);
    key.put(static_cast<const void*>(rows)).put(static_cast<const void*>(table)).put(nb);
    key.put(start).put(stop).put(loudest);
    double marked[SBR_MAX_FREQ_BANDS];
    sbrRemembered(key, marked, nb,
                  [&](double* out)
                  {
                      bool own[SBR_MAX_FREQ_BANDS] = {};
                      markQuietBands(rows, table, nb, start, stop, loudest, own);
                      for (int j = 0; j < nb; ++j)
                          out[j] = own[j] ? 1.0 : 0.0;
                  });
    for (int j = 0; j < nb; ++j)
        if (marked[j] != 0.0)
            quiet[j] = true;
}

namespace
{

// The columns from kSwitchLookBack before the envelope to its end: whether the low band or the range switches
// in them (20 dB), and their quietest whole column.
struct Switching
{
    bool switched;
    double columnLeast;
};

Switching switchingColumns(float* const* rows, float* const* tail, int kx, int top, int start, int stop,
                           int back)
{
    double lowMost = 0.0, lowLeast = -1.0, rangeMost = 0.0, rangeLeast = -1.0, columnLeast = -1.0;
    for (int t = start - back; t < stop; ++t)
    {
        const double low = bandSum(rowsAt(rows, tail, t), 0, kx, t, t + 1);
        const double range = bandSum(rowsAt(rows, tail, t), kx, top, t, t + 1);
        lowMost = std::max(lowMost, low);
        rangeMost = std::max(rangeMost, range);
        lowLeast = lowLeast < 0.0 ? low : std::min(lowLeast, low);
        rangeLeast = rangeLeast < 0.0 ? range : std::min(rangeLeast, range);
        columnLeast = columnLeast < 0.0 ? low + range : std::min(columnLeast, low + range);
    }
    return {lowLeast * kSwitchRange < lowMost || rangeLeast * kSwitchRange < rangeMost, columnLeast};
}

// What the copies play over the envelope, column by column, beside the input's own columns.
struct RebuiltColumns
{
    double inputPeak, decodedPeak, lowEnergy, rangeEnergy;
    int strongest;
};

// Each band's scale from its patched source to its input energy. A starved source leaves the decoder the
// core's coding noise to scale, which rises and falls with the low band, or a component passing through the
// source's channels (a sweep): the copy is taken to follow whichever of the two shapes peaks more (lowScale
// scales the low band's). Over a low band that leaves the range a good share of the energy, the core's noise
// there is of no known shape (a gated tone's click, the pre-echo of the next switch): the starved bands'
// whole energy over the envelope (starved) is taken to land in any one column.
RebuiltColumns rebuiltColumns(float* const* rows, const int* indexVector, const int* table, int nb, int start,
                              int stop)
{
    const int kx = table[0];
    double scale[SBR_MAX_FREQ_BANDS] = {}, lowScale[SBR_MAX_FREQ_BANDS] = {};
    bool isStarved[SBR_MAX_FREQ_BANDS] = {};
    const double lowSum = bandSum(rows, 0, kx, start, stop);
    double starved = 0.0;
    bool shapeKnown = true;
    for (int j = 0; j < nb; ++j)
    {
        const double target = bandSum(rows, table[j], table[j + 1], start, stop);
        if (target <= 0.0)
            continue;
        const SourceColumns source = rememberedSource(rows, indexVector, table[j], table[j + 1], start, stop);
        if (sbrStarvedSource(source.sum, target))
        {
            isStarved[j] = true;
            starved += target;
            if (lowSum <= 0.0 || source.sum <= 0.0)
            {
                shapeKnown = false;
                continue;
            }
            lowScale[j] = target / lowSum;
        }
        scale[j] = target / source.sum;
    }
    // followed: the copies following their shapes; anywhere: the starved ones landing in one column.
    RebuiltColumns out{0.0, 0.0, 0.0, 0.0, start};
    double followed = 0.0, anywhere = 0.0;
    for (int t = start; t < stop; ++t)
    {
        const float* r = rows[t];
        double low = 0.0, high = 0.0, rebuilt = 0.0, fed = 0.0;
        for (int k = 0; k < kx; ++k)
            low += r[k];
        for (int j = 0; j < nb; ++j)
        {
            double source = 0.0;
            for (int k = table[j]; k < table[j + 1]; ++k)
            {
                high += r[k];
                if (indexVector[k] >= 0)
                    source += r[indexVector[k]];
            }
            rebuilt += std::max(scale[j] * source, lowScale[j] * low);
            fed += isStarved[j] ? 0.0 : scale[j] * source;
        }
        if (low + high > out.inputPeak)
            out.inputPeak = low + high, out.strongest = t;
        out.lowEnergy += low;
        out.rangeEnergy += high;
        const double amplitude = std::sqrt(low) + std::sqrt(rebuilt);
        followed = std::max(followed, amplitude * amplitude);
        const double worst = std::sqrt(low) + std::sqrt(fed + starved);
        anywhere = std::max(anywhere, worst * worst);
    }
    out.decodedPeak = starved > 0.0 && (!shapeKnown || out.rangeEnergy >= kLowCrestRangeShare * out.lowEnergy)
                          ? anywhere
                          : followed;
    return out;
}

// What a switch that is not program material's may play: its copies gather the core's spread of it, up to
// 10 dB over the range's strongest column in reach, on the low band's strongest (summed); over all of the
// strongest whole column where the low band's magnitude tells nothing of its samples (whole), which
// lowOverSamples tells (x given), a synthesis asked only where the two lead the gate apart.
struct SwitchedPeaks
{
    double summed, whole;
};
SwitchedPeaks switchedPeaks(float* const* rows, float* const* tail, int kx, int top, int start, int stop,
                            int back, int numRows, double inputPeak)
{
    double reach = inputPeak, lowReach = 0.0, rangeReach = 0.0;
    for (int t = start - std::min(back, kSwitchReach); t < std::min(stop + kSwitchReach, numRows); ++t)
    {
        reach = std::max(reach, bandSum(rowsAt(rows, tail, t), 0, top, t, t + 1));
        lowReach = std::max(lowReach, bandSum(rowsAt(rows, tail, t), 0, kx, t, t + 1));
        rangeReach = std::max(rangeReach, bandSum(rowsAt(rows, tail, t), kx, top, t, t + 1));
    }
    const double amplitude = std::sqrt(lowReach) + std::sqrt(kSwitchOvershoot * rangeReach);
    return {amplitude * amplitude, kSwitchOvershoot * reach};
}

} // namespace

namespace
{

bool canOvershoot(const SbrEnvExtractor* x, float* const* rows, float* const* tail, const int* indexVector,
                  const int* table, int nb, const int* lowResTable, int numLowRes, int start, int stop,
                  int numRows, double loudest, double* ahead)
{
    const int kx = table[0], top = table[nb];
    const int back = tail != nullptr ? kSwitchLookBack : std::min(start, kSwitchLookBack);
    const Switching switching = switchingColumns(rows, tail, kx, top, start, stop, back);
    const RebuiltColumns columns = rebuiltColumns(rows, indexVector, table, nb, start, stop);
    double decodedPeak = columns.decodedPeak;
    const double reference = std::max(columns.inputPeak, loudest);
    const bool programSwitch = switching.switched && !lineBand(rows, 0, kx, start, stop) &&
                               (switching.columnLeast >= kBedUnderLoudest * reference ||
                                columns.rangeEnergy < kLowCrestRangeShare * columns.lowEnergy);
    // A switch's peak where the low band's samples may decide it: the summed one's, or the whole's.
    double summedPeak = -1.0;
    if (switching.switched && !programSwitch)
    {
        const SwitchedPeaks switched =
            switchedPeaks(rows, tail, kx, top, start, stop, back, numRows, columns.inputPeak);
        if (x != nullptr)
            summedPeak = std::max(decodedPeak, switched.summed);
        decodedPeak = std::max(decodedPeak, switched.whole);
    }
    else if (rangeHoldsLowCrestShare(columns.rangeEnergy, columns.lowEnergy) &&
             !rangeOfLines(rows, table, nb, start, stop))
        decodedPeak *= kNoiseCrestOverInput;
    // The rest of the gate leads both peaks alike (the same answer and the same loudest column ahead) unless
    // they fall either side of its room or of that column: only then are the low band's samples synthesised.
    const auto decide = [&] { return !lowOverSamples(x, kx, start, stop) ? summedPeak : decodedPeak; };
    const double room = kDecodedRoom * reference;
    if (summedPeak >= 0.0 && summedPeak != decodedPeak && (summedPeak <= room) != (decodedPeak <= room))
    {
        decodedPeak = decide();
        summedPeak = -1.0;
    }
    if (decodedPeak <= room)
        return false;
    if (lastingFirstSound(rows, lowResTable, numLowRes, start, stop, numRows, loudest, columns.strongest,
                          columns.inputPeak))
        return false;
    // The decoded peak may reach a louder column ahead but not pass it: the room is over what was played. A
    // word's first plosive out of silence, too short to tell from a click, is judged against the vowel after
    // it; a click's onset stays held under its own body.
    if (*ahead < 0.0)
    {
        *ahead = 0.0;
        for (int t = 0; t < numRows; ++t)
            *ahead = std::max(*ahead, bandSum(rows, 0, top, t, t + 1));
    }
    if (summedPeak >= 0.0 && (summedPeak > *ahead) != (decodedPeak > *ahead))
        decodedPeak = decide();
    return decodedPeak > *ahead;
}

} // namespace

bool rebuiltCanOvershoot(const SbrEnvExtractor* x, float* const* rows, float* const* tail,
                         const int* indexVector, const int* table, int nb, const int* lowResTable,
                         int numLowRes, int start, int stop, int numRows, double loudest, double* ahead)
{
    if (indexVector == nullptr || stop <= start)
        return true;
    // A pair's coupled pass asks the gate again of each channel's envelopes, over the same rows: kept under
    // everything it reads, the loudest column ahead as it stood before the ask among them.
    SbrEstimationMemo::Key key(kMemoOvershootGate);
    if (x != nullptr)
        putColumns(key, x);
    else
        key.put(0);
    key.put(static_cast<const void*>(rows)).put(static_cast<const void*>(tail)).put(memoIndex(indexVector));
    key.put(static_cast<const void*>(table))
        .put(nb)
        .put(static_cast<const void*>(lowResTable))
        .put(numLowRes);
    key.put(start).put(stop).put(numRows).put(loudest).put(*ahead);
    double kept[2];
    sbrRemembered(key, kept, 2,
                  [&](double* out)
                  {
                      double after = *ahead;
                      out[0] = canOvershoot(x, rows, tail, indexVector, table, nb, lowResTable, numLowRes,
                                            start, stop, numRows, loudest, &after)
                                   ? 1.0
                                   : 0.0;
                      out[1] = after;
                  });
    *ahead = kept[1];
    return kept[0] != 0.0;
}
