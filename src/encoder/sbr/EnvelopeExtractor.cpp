#include "EnvelopeExtractor.h"

#include "EnvelopeCoder.h"
#include "EnvelopeEstimation.h"
#include "EstimationMemo.h"
#include "HoldMeasures.h"
#include "NoiseFloorEstimator.h"
#include "PanningEncoder.h"
#include "PayloadWriter.h"
#include "QmfBank.h"
#include "SourceLevels.h"
#include "StereoCoding.h"
#include "TonalityExtractor.h"
#include "TransientDetector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace
{

const ErrorRecord kError = ENCODER_ERROR_RECORD;

// How fast the loudest column a channel's decoded peak is held against falls: 3 dB a second (a frame of
// 2048 samples at 44.1 kHz), so that a quiet passage long after a loud one is held against its own level.
const double kLoudestRelease = std::pow(10.0, -0.3 * 2048.0 / 44100.0);

float** allocRows(int count, int length)
{
    float** rows = new (std::nothrow) float* [count] {};
    if (rows == nullptr)
        return nullptr;
    for (int i = 0; i < count; ++i)
    {
        rows[i] = new (std::nothrow) float[length]{};
        if (rows[i] == nullptr)
            return rows; // the caller frees what exists
    }
    return rows;
}

void freeRows(float** rows, int count)
{
    if (rows == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        delete[] rows[i];
    delete[] rows;
}

bool rowsComplete(float** rows, int count)
{
    if (rows == nullptr)
        return false;
    for (int i = 0; i < count; ++i)
        if (rows[i] == nullptr)
            return false;
    return true;
}

bool sameGrid(const SbrFrameGrid* a, const SbrFrameGrid* b)
{
    if (a->numEnvelopes != b->numEnvelopes || a->shortenedEnvelope != b->shortenedEnvelope ||
        a->carriedTransient != b->carriedTransient)
        return false;
    for (int i = 0; i <= a->numEnvelopes; ++i)
        if (a->borders[i] != b->borders[i])
            return false;
    for (int i = 0; i < a->numEnvelopes; ++i)
        if (a->freqRes[i] != b->freqRes[i])
            return false;
    return true;
}

// A decoder gives every added sinusoid of a low-resolution band the whole band's level: two flagged
// high-resolution bands inside one low-resolution band (a tone and its leakage into the neighbour,
// both flagged) come back as two sinusoids of equal level whose beats rise well above the input.
// In a frame with a low-resolution envelope a low-resolution band keeps the strongest of the sinusoids
// that go on from the last frame (dropping it breaks the tone it carries; the others carry the tone's
// leakage, which at the whole band's level beats with it), or else only its strongest new one. Where a
// new one stands 6 dB over every one going on, the tone has moved (the next note's partial beside the
// last one's leakage): the going-on ones carry only leakage and the new one takes the band.
constexpr double kMovedTone = 4.0;
constexpr double kPartialMoves = 2.0;
// A struck partial of its own keeps its sinusoid within this share of the kept one (9 dB): two sinusoids at
// their mean level meet at most 0.9 dB over the two partials' peak.
constexpr double kStruckPartialShare = 1.0 / 8.0;
void keepOneSinusoidPerLowResBand(SbrEnvData* env, const int* sent, const SbrFrameGrid* grid,
                                  const SbrCommonData* common, float* const* rows, int numRows)
{
    if (!env->addHarmonicFlag)
        return;
    bool lowRes = false;
    for (int e = 0; e < grid->numEnvelopes; ++e)
        lowRes = lowRes || grid->freqRes[e] == 0;
    if (!lowRes)
        return;
    const int* hi = common->highResTable;
    const int* lo = common->lowResTable;
    for (int j = 0; j < common->numLowResBands; ++j)
    {
        // The strongest flagged band going on from the last frame, and the strongest new one.
        int best[2] = {-1, -1};
        double bestEnergy[2] = {-1.0, -1.0};
        for (int k = 0; k < common->numHighResBands; ++k)
        {
            if (!env->addHarmonic[k] || hi[k] < lo[j] || hi[k] >= lo[j + 1])
                continue;
            double energy = 0.0;
            for (int r = 0; r < numRows; ++r)
                for (int c = hi[k]; c < hi[k + 1]; ++c)
                    energy += rows[r][c];
            const int on = sent[k] ? 0 : 1;
            if (energy > bestEnergy[on])
            {
                best[on] = k;
                bestEnergy[on] = energy;
            }
        }
        const int keep = best[0] >= 0 && !(bestEnergy[1] > kMovedTone * bestEnergy[0]) ? best[0] : best[1];
        if (keep < 0)
            continue;
        // A flagged band whose strongest channel lies two or more channels from the kept tone's holds a
        // partial of its own, not the kept tone's leakage (which falls 20-30 dB a channel past the pair it
        // splits over). Where it stands within 9 dB of the kept one and either rings down within the frame
        // (moves by more than 3 dB, its last quarter 3 dB under its peak: a struck partial), it keeps its
        // sinusoid too: dropped, its band's copy beside the kept sinusoid plays at the noise floor's share,
        // and the kept sinusoid alone carries the partial at its own band's centre, up to a third-octave
        // away. Two notes struck in turn ring down under each other's onsets: within 6 dB, an alarm's two
        // partials two channels apart kept one sinusoid in most frames (its 10 kHz band 12.5 dB under).
        // Steady or starting partials (a held wave's harmonics, its onset) keep one: two sinusoids at the
        // band's mean level drift through every phase and meet over the input's peak (a square wave's onset,
        // 3 dB over).
        struct Partial
        {
            int at = 0;
            double energy = -1.0, most = 0.0, last = 0.0;
        };
        auto partialOf = [&](int k)
        {
            Partial p;
            for (int c = hi[k]; c < hi[k + 1]; ++c)
            {
                double sum = 0.0, most = 0.0, last = 0.0;
                for (int r = 0; r < numRows; ++r)
                {
                    sum += rows[r][c];
                    most = std::max(most, static_cast<double>(rows[r][c]));
                    if (4 * r >= 3 * numRows)
                        last += rows[r][c];
                }
                if (sum > p.energy)
                    p = {c, sum, most, last / std::max(1, numRows - (3 * numRows + 3) / 4)};
            }
            return p;
        };
        auto ringsDown = [&](const Partial& p)
        { return p.most * numRows > kPartialMoves * p.energy && p.most > kPartialMoves * p.last; };
        const Partial kept = partialOf(keep);
        for (int k = 0; k < common->numHighResBands; ++k)
        {
            if (k == keep || hi[k] < lo[j] || hi[k] >= lo[j + 1] || !env->addHarmonic[k])
                continue;
            const Partial other = partialOf(k);
            const bool ownPartial = std::abs(other.at - kept.at) >= 2 &&
                                    other.energy >= kStruckPartialShare * kept.energy &&
                                    (ringsDown(kept) || ringsDown(other));
            if (!ownPartial)
                env->addHarmonic[k] = 0;
        }
    }
}

// A partial split over a pair of channels leaves the channel on the pair's other side this far under (10 dB).
constexpr double kOtherSideUnder = 0.1;
// A partial between two channels' centres raises the nearer neighbour over the other by this much (6 dB).
constexpr double kTieApart = 4.0;

// A decoder plays a high-resolution band's added sinusoid at the band's centre channel. In a frame whose
// envelopes are all low-resolution the level and the copy's share are the low-resolution band's whichever
// of its high-resolution bands is flagged: the flag only places the sinusoid. A partial on the edge of its
// own band plays a channel or more beside it, across a border the band beside holds it under: an alarm's
// 5,534 Hz partial, split over two 250 Hz channels, at 5,875 Hz (stereo 32 kHz: its 5 kHz third-octave
// band 25 dB under, the 6.3 kHz one 15 dB over), where the band below plays it at 5,375 Hz. There the flag
// goes to the band of the low-resolution band whose centre channel lies nearest the partial. A partial
// on the border channel of its band, as near to both bands' centres (a piano's 5.5 kHz partial at 24 kHz:
// its own band plays it in the 6.3 kHz third-octave band 7-11 dB over its input), goes to the side of the
// neighbour that holds more of its leakage; where neither stands 6 dB over the other it keeps its own band.
void placeSinusoidsNearTheirPartials(SbrEnvData* env, const SbrFrameGrid* grid, const SbrCommonData* common,
                                     float* const* rows, int numRows, int* partialChannel)
{
    std::fill(partialChannel, partialChannel + SBR_MAX_FREQ_BANDS, -1);
    if (!env->addHarmonicFlag)
        return;
    for (int e = 0; e < grid->numEnvelopes; ++e)
        if (grid->freqRes[e] != 0)
            return;
    const int* hi = common->highResTable;
    const int* lo = common->lowResTable;
    auto energyOf = [&](int c)
    {
        double sum = 0.0;
        for (int r = 0; r < numRows; ++r)
            sum += rows[r][c];
        return sum;
    };
    for (int j = 0; j < common->numLowResBands; ++j)
    {
        int flagged = -1, count = 0;
        for (int k = 0; k < common->numHighResBands; ++k)
            if (env->addHarmonic[k] && hi[k] >= lo[j] && hi[k] < lo[j + 1])
            {
                flagged = k;
                ++count;
            }
        if (count != 1)
            continue;
        const int at = strongestChannelIndex(rows, hi[flagged], hi[flagged + 1], 0, numRows);
        // The partial leans half a channel towards a neighbour within 6 dB of its channel where the other
        // neighbour stands 10 dB or more under it: it lies nearer that border, split over the pair. A
        // neighbour further under holds another partial's leakage; a partial spread over both neighbours
        // (a struck bar's, or two beside each other) leans to neither.
        const double own = energyOf(at);
        const double below = at > hi[0] ? energyOf(at - 1) : 0.0;
        const double above = at + 1 < hi[common->numHighResBands] ? energyOf(at + 1) : 0.0;
        const int lean = std::max(above, below) < kSbrSplitToneShare * own ||
                                 std::min(above, below) > kOtherSideUnder * own
                             ? 0
                             : (above > below ? 1 : -1);
        // Where two bands' centres are its neighbours, the partial sits off its channel's centre towards the
        // one that holds more of its leakage. Two channels off either way it may play on another partial's
        // channel beside it (an alarm's two partials two channels apart, 12.5 kHz band 6.6 dB further under).
        // Only where its own band's centre lies in another third-octave band than its channel and that
        // neighbour in the same (a mallet's 9.1 kHz partial moved to 8.8 kHz: 10 kHz band 1.6 dB further
        // under).
        auto thirdOctave = [&](int c)
        { return std::lround(10.0 * std::log10((c + 0.5) * common->sbrSampleRate / 128000.0)); };
        const int side = above > below ? 1 : -1;
        const int toward = lean != 0 || std::max(above, below) <= kTieApart * std::min(above, below) ||
                                   thirdOctave((hi[flagged] + hi[flagged + 1]) / 2) == thirdOctave(at) ||
                                   thirdOctave(at + side) != thirdOctave(at)
                               ? 0
                               : side;
        // Four times the distance from the partial to band k's sinusoid.
        auto distance = [&](int k)
        {
            const int d = (hi[k] + hi[k + 1]) / 2 - at;
            return std::abs(4 * d - 2 * lean - (std::abs(d) == 1 ? toward : 0));
        };
        int best = flagged;
        for (int k = 0; k < common->numHighResBands; ++k)
            if (hi[k] >= lo[j] && hi[k] < lo[j + 1] && distance(k) < distance(best))
                best = k;
        if (best == flagged)
            continue;
        env->addHarmonic[flagged] = 0;
        env->addHarmonic[best] = 1;
        partialChannel[best] = at;
    }
}

// Peak over mean of the energy per QMF column that a decoder patches into channels lo..hi-1 over
// the given rows: 1 for a steady source, up to the row count for a click in one column.
double sourceConcentration(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop)
{
    const SourceColumns source = patchedSourceColumns(rows, indexVector, lo, hi, start, stop);
    return source.sum > 0.0 ? source.peak * (stop - start) / source.sum : 1.0;
}

// The floor at which a sinusoid's band copies, at its source's strongest column, the input's own mean
// energy beside the tone in the band (channels first..last-1 over the rows start..stop-1; the tone is the
// strongest channel and the louder one beside it), with the band's level as the estimation gives a
// sinusoid; 0 where the band holds nothing beside the tone.
double floorBesideTone(float* const* rows, int first, int last, int start, int stop, double concentration)
{
    if (stop <= start || last <= first)
        return 0.0;
    double energy[64] = {};
    for (int r = start; r < stop; ++r)
        for (int c = first; c < last; ++c)
            energy[c] += rows[r][c];
    int at = first;
    for (int c = first; c < last; ++c)
        if (energy[c] > energy[at])
            at = c;
    int pair = at > first ? at - 1 : -1;
    if (at + 1 < last && (pair < 0 || energy[at + 1] > energy[pair]))
        pair = at + 1;
    const double tone = energy[at] + (pair >= 0 ? energy[pair] : 0.0);
    double beside = 0.0;
    for (int c = first; c < last; ++c)
        if (c != at && c != pair)
            beside += energy[c];
    if (beside <= 0.0 || tone <= 0.0)
        return 0.0;
    const int width = last - first;
    return 6.0 + std::log2(width * sbrSinusoidShare(width) * tone * concentration / beside);
}

// A decoder splits a band's level between an added sinusoid and the band rebuilt from the low band
// by the noise floor: each channel of the band gets Q / (1 + Q) of the level as patch (and noise),
// the patch shaped in time like its source. With a tone that is the tone's level in every channel: a
// floor still high at the tone's onset, or a click in the low band at its end, puts a burst of
// noise-like copy around the sinusoid that rises, summed with it, well over the tone's peak. Where a
// sinusoid plays, the floor keeps the band's copy 15 dB under it at the source's strongest column
// (Q at most 1 / (32 x the band's width x the source's peak over mean)), and 27 dB under it where the
// tone switches on or off in the envelope or a slot beside it: 15 dB under, the copy of the switch's
// click, with the core's own part of that click, still took a tone just above the crossover over its
// peak by 3 dB. A starved source is taken as gathered into one column, and 27 dB under as well: its copy
// holds nothing of the input's band, only the core's coding noise, which gathers around a switch's click
// in the low band and spreads from it past the switch's envelope into the next, where the tone plays
// steadily; 15 dB under at its column, that noise peaks within the column beside a sinusoid rounded up.
// Where the band holds more than the tone beside it (a struck bar's or bell's other partials ringing in the
// same band), the floor lets the copy carry that content's mean energy at its source's strongest column: held
// under it, those partials played 5-10 dB under their input, while a copy that loud peaks no higher than
// what the input holds beside the tone. A gated tone's band holds only its leakage there, and keeps the hold.
void holdNoiseUnderSinusoids(float* noise, const SbrEnvData* env, const int* sent, const SbrFrameGrid* grid,
                             const SbrCommonData* common, const int* noiseTable, int numNoiseBands,
                             float* const* rows, int numRows, const int* indexVector, int slotLength)
{
    if (!env->addHarmonicFlag)
        return;
    const int* hi = common->highResTable;
    const int* lo = common->lowResTable;
    for (int n = 0; n < grid->numNoiseEnvelopes; ++n)
    {
        for (int e = 0; e < grid->numEnvelopes; ++e)
        {
            if (grid->borders[e] >= grid->noiseBorders[n + 1] ||
                grid->borders[e + 1] <= grid->noiseBorders[n])
                continue;
            for (int k = 0; k < common->numHighResBands; ++k)
            {
                if (!sinusoidPlays(env, sent, grid, k, e))
                    continue;
                int first = hi[k], last = hi[k + 1];
                if (grid->freqRes[e] == 0)
                    for (int j = 0; j < common->numLowResBands; ++j)
                        if (lo[j] <= hi[k] && hi[k] < lo[j + 1])
                        {
                            first = lo[j];
                            last = lo[j + 1];
                        }
                const int start = grid->borders[e] * slotLength;
                const int stop = grid->borders[e + 1] * slotLength;
                // A starved source holds little more than the core's noise in the decoder, shaped in
                // time as that falls (the other channel's click leaks in through the stereo coding).
                const bool starved = starvedPatch(rows, indexVector, first, last, start, stop);
                const double concentration =
                    starved
                        ? static_cast<double>(stop - start)
                        : std::min(sourceConcentration(rows, indexVector, first, last, start, stop), 1024.0);
                const bool switching = starved || switchingToneColumn(rows, nullptr, hi[k], hi[k + 1], start,
                                                                      stop, slotLength, numRows) > 0.0;
                const float margin = switching ? 15.0f : 11.0f;
                float floor =
                    margin + static_cast<float>(std::log2(static_cast<double>(last - first) * concentration));
                if (!starved)
                    if (const double beside = floorBesideTone(rows, first, last, start, stop, concentration);
                        beside > 0.0)
                        floor = std::min(floor, static_cast<float>(beside));
                for (int b = 0; b < numNoiseBands; ++b)
                    if (noiseTable[b] <= hi[k] && hi[k] < noiseTable[b + 1])
                        noise[n * numNoiseBands + b] = std::max(noise[n * numNoiseBands + b], floor);
            }
        }
    }
}

// Whether an added sinusoid plays in channels lo..hi-1.
bool carriesSinusoid(const SbrEnvData* env, const SbrCommonData* common, int lo, int hi)
{
    for (int k = 0; env->addHarmonicFlag && k < common->numHighResBands; ++k)
        if (env->addHarmonic[k] && common->highResTable[k + 1] > lo && common->highResTable[k] < hi)
            return true;
    return false;
}

// A noise band whose patch source is starved is rebuilt from whatever the core leaves there, its
// quantisation noise scaled up to the envelope's level: where that noise sits in a few columns (a tone
// sweeping through the band, the core's noise gathered around one instant) the band's whole energy
// comes back there, a burst far above the input's peak. Sent as noise at the highest level the
// configuration allows, the band keeps its energy, spread evenly by the decoder's own noise.
void noiseCarriesStarvedBands(float* levels, const SbrTonalityExtractor* tonality, const SbrFrameGrid* grid,
                              float* const* rows, int slotLength, const SbrEnvData* env,
                              const SbrCommonData* common)
{
    const NoiseFloorEstimator* est = tonality->noiseFloorEstimator;
    const int* index = tonality->indexVector;
    const float loudest = 6.0f - std::log2(est->maxLevel);
    for (int n = 0; n < grid->numNoiseEnvelopes && n < 2; ++n)
    {
        const int start = grid->noiseBorders[n] * slotLength;
        const int stop = grid->noiseBorders[n + 1] * slotLength;
        for (int b = 0; b < est->numBands; ++b)
        {
            // An added sinusoid carries its band's energy itself; more noise would take its share.
            if (carriesSinusoid(env, common, est->bandTable[b], est->bandTable[b + 1]))
                continue;
            if (starvedPatch(rows, index, est->bandTable[b], est->bandTable[b + 1], start, stop))
                levels[n * est->numBands + b] = std::min(levels[n * est->numBands + b], loudest);
        }
    }
}

// A band whose input lies under the least level an envelope can code plays at that least level: the
// decoder scales its copy up to it, shaped in time as the source, so that where the source gathers in a
// column or two (the click of a faint DC or hum that starts or stops with the file) the whole surplus
// lands there, far over the input's own band. The noise takes the surplus:
// Q = coded / input - 1 leaves the copy the input's own energy and spreads the rest evenly, at the
// least level. Only where the surplus, gathered as the source is, comes within 30 dB of the input's
// strongest column (all channels) in the frame and its look-ahead: a click's copy peaks up to 18 dB
// over its column's mean, so that under that it cannot move the peak by 0.3 dB.
// other: the second channel's rows where the pair may be coupled (its level is shared: a channel that
// holds most of the pair's energy gets up to twice the least level), else nullptr.
void noiseCarriesFloorSurplus(float* levels, const SbrTonalityExtractor* tonality, const SbrFrameGrid* grid,
                              float* const* rows, float* const* other, int numRows, int slotLength,
                              const SbrEnvData* env, const SbrCommonData* common)
{
    const NoiseFloorEstimator* est = tonality->noiseFloorEstimator;
    const int* index = tonality->indexVector;
    const int top = common->highResTable[common->numHighResBands];
    double strongest = -1.0;
    for (int n = 0; n < grid->numNoiseEnvelopes && n < 2; ++n)
    {
        for (int b = 0; b < est->numBands; ++b)
        {
            const int nlo = est->bandTable[b], nhi = est->bandTable[b + 1];
            if (carriesSinusoid(env, common, nlo, nhi))
                continue;
            double input = 0.0, coded = 0.0;
            bool near = false;
            for (int e = 0; e < grid->numEnvelopes; ++e)
            {
                if (grid->borders[e] >= grid->noiseBorders[n + 1] ||
                    grid->borders[e + 1] <= grid->noiseBorders[n])
                    continue;
                const int start = grid->borders[e] * slotLength;
                const int stop = grid->borders[e + 1] * slotLength;
                const int* table = grid->freqRes[e] ? common->highResTable : common->lowResTable;
                const int nb = grid->freqRes[e] ? common->numHighResBands : common->numLowResBands;
                double surplus[SBR_MAX_FREQ_BANDS] = {};
                bool lifted = false;
                for (int j = 0; j < nb; ++j)
                {
                    if (table[j] < nlo || table[j + 1] > nhi)
                        continue;
                    const double least = 64.0 * (table[j + 1] - table[j]) * (stop - start);
                    const double mine = bandSum(rows, table[j], table[j + 1], start, stop);
                    double played = std::max(mine, least);
                    if (other != nullptr)
                    {
                        const double pair = mine + bandSum(other, table[j], table[j + 1], start, stop);
                        if (pair > 0.0)
                            played = std::max(played, 2.0 * std::max(0.5 * pair, least) * mine / pair);
                    }
                    input += mine;
                    coded += played;
                    surplus[j] = played - mine;
                    lifted = lifted || surplus[j] > 0.0;
                }
                if (!lifted || near)
                    continue;
                // The surplus per column as the decoder's copy places it, against the input's columns.
                double sources[SBR_MAX_FREQ_BANDS] = {};
                for (int j = 0; j < nb; ++j)
                    if (surplus[j] > 0.0)
                        sources[j] =
                            patchedSourceColumns(rows, index, table[j], table[j + 1], start, stop).sum;
                if (strongest < 0.0)
                    for (int r = 0; r < numRows; ++r)
                        strongest = std::max(strongest, bandSum(rows, 0, top, r, r + 1));
                double gathered = 0.0;
                for (int r = start; r < stop; ++r)
                {
                    double column = 0.0;
                    for (int j = 0; j < nb; ++j)
                        if (surplus[j] > 0.0 && sources[j] > 0.0)
                        {
                            double source = 0.0;
                            for (int k = table[j]; k < table[j + 1]; ++k)
                                if (index[k] >= 0)
                                    source += rows[r][index[k]];
                            column += surplus[j] * source / sources[j];
                        }
                    gathered = std::max(gathered, column);
                }
                near = gathered * 1000.0 > strongest;
            }
            if (!near || coded <= input)
                continue;
            const double q = input > 0.0 ? coded / input - 1.0 : 64.0;
            const float value = std::max(0.0f, 6.0f - static_cast<float>(sbrLog2(std::min(q, 64.0))));
            levels[n * est->numBands + b] = std::min(levels[n * est->numBands + b], value);
        }
    }
}

// A decoder starts a new added sinusoid at the transient envelope. When the tone of a newly flagged
// band already sounds in an envelope before it (the transient was placed after the tone's onset), the
// decoder rebuilds the onset from the low band's click in its place; the frame then goes without the
// pointer, and the sinusoid starts with the frame.
bool newSinusoidBeforeItsStart(const SbrEnvData* env, const int* sent, const SbrFrameGrid* grid,
                               const SbrCommonData* common, float* const* rows, int slotLength)
{
    const int first = sinusoidStartEnvelope(grid);
    if (!env->addHarmonicFlag || first <= 0 || first >= grid->numEnvelopes)
        return false;
    const int split = grid->borders[first] * slotLength;
    const int begin = grid->borders[0] * slotLength;
    const int end = grid->borders[grid->numEnvelopes] * slotLength;
    for (int k = 0; k < common->numHighResBands; ++k)
    {
        if (!env->addHarmonic[k] || sent[k])
            continue;
        double before = 0.0, after = 0.0;
        for (int c = common->highResTable[k]; c < common->highResTable[k + 1]; ++c)
        {
            double b = 0.0, a = 0.0;
            for (int r = begin; r < split; ++r)
                b += rows[r][c];
            for (int r = split; r < end; ++r)
                a += rows[r][c];
            before = std::max(before, b / std::max(1, split - begin));
            after = std::max(after, a / std::max(1, end - split));
        }
        if (before * 4.0 > after && after > 0.0)
            return true;
    }
    return false;
}

// A coupled pair's levels and balances are measured by channel 0's added sinusoids and compensation
// for both channels, while a decoder plays each channel's own sinusoids at that channel's share of the
// level. Where the two differ (a tone in one channel only, or flagged in neighbouring bands on their
// border) the other channel's band is measured the wrong way: a sinusoid of the whole band's energy,
// or a band rebuilt at the tone's level. Such a pair is coded left and right.
bool sameSinusoids(const SbrChannel* a, const SbrChannel* b, const SbrFrameGrid* grid,
                   const SbrCommonData* common)
{
    const int* sentA = a->envExtractor->sentHarmonic;
    const int* sentB = b->envExtractor->sentHarmonic;
    for (int e = 0; e < grid->numEnvelopes; ++e)
        for (int k = 0; k < common->numHighResBands; ++k)
            if (sinusoidPlays(&a->envData, sentA, grid, k, e) !=
                sinusoidPlays(&b->envData, sentB, grid, k, e))
                return false;
    if (common->harmonicsOption)
        for (int k = 0; k < common->numHighResBands; ++k)
            if (a->envExtractor->bandCompensation[k] != b->envExtractor->bandCompensation[k])
                return false;
    return true;
}

// A pair's second channel fed the same signal as its first (a mono source on both) holds the same
// energies and QMF columns in every row: the estimation memo names its buffers by the first's, so that
// its pass and the coupled pass take the first channel's analyses instead of running each again.
void aliasSameChannel(const SbrEnvExtractor* first, const SbrEnvExtractor* second)
{
    if (first->columns != second->columns || first->channels != second->channels ||
        first->energyReadOffset != second->energyReadOffset)
        return;
    const size_t bytes = sizeof(float) * static_cast<size_t>(first->channels);
    for (int r = 0; r < 2 * first->columns; ++r)
        if (std::memcmp(first->energyRows[r], second->energyRows[r], bytes) != 0 ||
            std::memcmp(first->columnReal[r], second->columnReal[r], bytes) != 0 ||
            std::memcmp(first->columnImag[r], second->columnImag[r], bytes) != 0)
            return;
    SbrEstimationMemo& memo = sbrEstimationMemo();
    const int offset = first->energyReadOffset;
    memo.alias(second, first);
    memo.alias(second->energyRows + offset, first->energyRows + offset);
    memo.alias(second->columnReal, first->columnReal);
    memo.alias(second->columnImag, first->columnImag);
    if (offset != 0)
    {
        memo.alias(second->columnReal + offset, first->columnReal + offset);
        memo.alias(second->columnImag + offset, first->columnImag + offset);
    }
    // The rows before the frame too, where the last frame's ended alike.
    for (int r = 0; r < SBR_TAIL_ROWS; ++r)
        if (std::memcmp(first->tailRows[r], second->tailRows[r], bytes) != 0)
            return;
    memo.alias(second->tailRows, first->tailRows);
}

} // namespace

const ErrorRecord* createEnvExtractor(SbrEnvExtractor** out, int columns, int channels, int /*bankSpan*/,
                                      int /*slots*/, int slotLength, SbrCommonData* common)
{
    *out = nullptr;
    if (common->coreCodecType != 0 || columns <= 0 || channels <= 0)
        return &kError;
    SbrEnvExtractor* ext = new (std::nothrow) SbrEnvExtractor{};
    if (ext == nullptr)
        return &kError;
    ext->energyReadOffset = 0;
    ext->energyWriteOffset = columns;
    ext->qmfReadOffset = 0;
    ext->qmfWriteOffset = columns / 2;
    ext->columns = columns;
    ext->channels = channels;
    ext->slotLength = slotLength;
    common->qmfBufferSize = (columns + columns / 2) * channels;
    common->tonalityBlockSize = 3 * channels * slotLength;
    const int qmfRows = columns + columns / 2;
    ext->energyRows = allocRows(2 * columns, channels);
    ext->tailRows = allocRows(SBR_TAIL_ROWS, channels);
    ext->qmfReal = allocRows(qmfRows, channels);
    ext->qmfImag = allocRows(qmfRows, channels);
    ext->columnReal = allocRows(2 * columns, channels);
    ext->columnImag = allocRows(2 * columns, channels);
    ext->bandCompensation = new (std::nothrow) int[SBR_MAX_FREQ_BANDS]{};
    if (!rowsComplete(ext->energyRows, 2 * columns) || !rowsComplete(ext->tailRows, SBR_TAIL_ROWS) ||
        !rowsComplete(ext->qmfReal, qmfRows) || !rowsComplete(ext->qmfImag, qmfRows) ||
        !rowsComplete(ext->columnReal, 2 * columns) || !rowsComplete(ext->columnImag, 2 * columns) ||
        ext->bandCompensation == nullptr)
    {
        destroyEnvExtractor(ext);
        return &kError;
    }
    *out = ext;
    return nullptr;
}

int destroyEnvExtractor(SbrEnvExtractor* ext)
{
    if (ext == nullptr)
        return 0;
    freeRows(ext->energyRows, 2 * ext->columns);
    freeRows(ext->tailRows, SBR_TAIL_ROWS);
    freeRows(ext->qmfReal, ext->columns + ext->columns / 2);
    freeRows(ext->qmfImag, ext->columns + ext->columns / 2);
    freeRows(ext->columnReal, 2 * ext->columns);
    freeRows(ext->columnImag, 2 * ext->columns);
    delete[] ext->bandCompensation;
    delete ext;
    return 0;
}

void sbrExtractEnvelope(const float* samples, SbrEncoder* enc, int stereoMode, PayloadBuffers* payload)
{
    SbrCommonData* common = enc->common;
    SbrHeaderData* header = enc->header;
    const int coded = enc->channels == 2 && stereoMode != SBR_PANNING ? 2 : 1;
    const int coreType = common->coreCodecType;

    // 1. QMF analysis of every analysis channel into the rows after the history.
    for (int c = 0; c < enc->analysisChannels; ++c)
    {
        SbrChannel* ch = enc->channel[c];
        SbrEnvExtractor* ext = ch->envExtractor;
        qmfAnalysisFrame(samples + c, enc->inputStride, ext->qmfReal + ext->qmfWriteOffset,
                         ext->qmfImag + ext->qmfWriteOffset, ch->qmf);
    }
    SbrEnvExtractor* ext0 = enc->channel[0]->envExtractor;
    const int columns = ext0->columns;
    const int history = columns / 2;

    // 2. Panning: the encoder sees both channels before channel 0 becomes their mix.
    if (enc->panning != nullptr &&
        (stereoMode == SBR_PANNING || (stereoMode == SBR_COUPLED && common->panningSplit)))
    {
        SbrEnvExtractor* ext1 = enc->channel[1]->envExtractor;
        saPanEncFrame(enc->panning, ext0->qmfImag + history, ext0->qmfReal + history, ext1->qmfImag + history,
                      ext1->qmfReal + history);
        if (stereoMode == SBR_PANNING)
        {
            for (int t = history; t < history + columns; ++t)
                for (int k = 0; k < ext0->channels; ++k)
                {
                    ext0->qmfReal[t][k] = (ext0->qmfReal[t][k] + ext1->qmfReal[t][k]) * 0.5f;
                    ext0->qmfImag[t][k] = (ext0->qmfImag[t][k] + ext1->qmfImag[t][k]) * 0.5f;
                }
        }
    }

    // 3. Energies of the columns that trail the newest by the history length, tonality of the newest
    // columns, transients and frame splits.
    int transientInfo[2][2] = {{0, 0}, {0, 0}};
    for (int i = 0; i < coded; ++i)
    {
        SbrChannel* ch = enc->channel[i];
        SbrEnvExtractor* ext = ch->envExtractor;
        qmfEnergies(ext->energyRows + ext->energyWriteOffset, ext->qmfReal + ext->qmfReadOffset,
                    ext->qmfImag + ext->qmfReadOffset, ext->channels, columns);
        for (int r = 0; r < columns; ++r)
        {
            std::copy_n(ext->qmfReal[ext->qmfReadOffset + r], ext->channels,
                        ext->columnReal[ext->energyWriteOffset + r]);
            std::copy_n(ext->qmfImag[ext->qmfReadOffset + r], ext->channels,
                        ext->columnImag[ext->energyWriteOffset + r]);
        }
        calcTonality(ch->tonality, ext->qmfReal + history, ext->qmfImag + history);
        float* const* rows = ext->energyRows + ext->energyReadOffset;
        detectTransient(rows, ch->transientDetector, transientInfo[i], ext->slotLength);
        decideFrameSplit(rows, ch->transientDetector, common->highResTable, common->numHighResBands,
                         ext->slotLength, columns, transientInfo[i]);
    }

    // 4. A coupled pair shares one grid: the earlier transient, or a split when either asks for one.
    if (coded == 2 && stereoMode == SBR_COUPLED)
    {
        int* t0 = transientInfo[0];
        int* t1 = transientInfo[1];
        if (t0[1] && t1[1])
            t0[0] = t1[0] = std::min(t0[0], t1[0]);
        else if (t0[1])
            t1[0] = t0[0];
        else if (t1[1])
            t0[0] = t1[0];
        else
            t0[0] = t1[0] = std::max(t0[0], t1[0]);
    }

    // 5. Grids.
    SbrFrameValues frame{};
    frame.grid[0] = computeFrameGrid(enc->channel[0]->gridGen, transientInfo[0], coreType);
    enc->channel[0]->envData.gridInfo = enc->channel[0]->gridGen->gridInfo;
    if (coded == 2)
    {
        if (stereoMode == SBR_COUPLED)
        {
            frame.grid[1] = frame.grid[0];
            enc->channel[1]->envData.gridInfo = enc->channel[0]->gridGen->gridInfo;
        }
        else
        {
            frame.grid[1] = computeFrameGrid(enc->channel[1]->gridGen, transientInfo[1], coreType);
            enc->channel[1]->envData.gridInfo = enc->channel[1]->gridGen->gridInfo;
            if (!sameGrid(frame.grid[0], frame.grid[1]))
                stereoMode = SBR_LEFT_RIGHT;
        }
    }

    // 6. Per channel: envelope count, the frame's amplitude resolution, tonality correction.
    for (int i = 0; i < coded; ++i)
    {
        SbrChannel* ch = enc->channel[i];
        SbrEnvData* env = &ch->envData;
        env->numEnvelopes = frame.grid[i]->numEnvelopes;
        const int ampRes =
            env->gridInfo->frameClass == FIXFIX && frame.grid[i]->numEnvelopes == 1 ? 0 : header->ampRes;
        if (env->ampRes != ampRes)
            setEnvCodingTables(env, ch->envCoder, ch->noiseCoder, ampRes, coreType);
        // Without detection every band carries the configured level.
        std::fill(env->invfMode, env->invfMode + SBR_MAX_NOISE_VALUES, std::clamp(env->invfOption, 0, 3));
        std::fill(frame.noise[i], frame.noise[i] + SBR_MAX_NOISE_VALUES, 0.0f);
        calcTonCorrParams(ch->tonality, env->invfMode, frame.noise[i], &env->addHarmonicFlag,
                          env->addHarmonic, ch->envExtractor->bandCompensation, frame.grid[i],
                          transientInfo[i], common->highResTable, common->numHighResBands, coreType,
                          env->envOption);
        env->numNoiseBands = tonalityNoiseBandCount(ch->tonality);
    }

    // 7. A split pair sends channel 1's added sinusoids with channel 0.
    if (coded == 2 && common->splitStream &&
        (enc->channel[0]->envData.addHarmonicFlag || enc->channel[1]->envData.addHarmonicFlag))
    {
        SbrEnvData* e0 = &enc->channel[0]->envData;
        const SbrEnvData* e1 = &enc->channel[1]->envData;
        e0->addHarmonicFlag = 1;
        for (int k = 0; k < common->numHighResBands; ++k)
            e0->addHarmonic[k] = e0->addHarmonic[k] || e1->addHarmonic[k];
    }

    for (int i = 0; i < coded; ++i)
    {
        SbrEnvExtractor* ext = enc->channel[i]->envExtractor;
        keepOneSinusoidPerLowResBand(&enc->channel[i]->envData, ext->sentHarmonic, frame.grid[i], common,
                                     ext->energyRows + ext->energyReadOffset, columns);
    }

    for (int i = 0; i < coded; ++i)
    {
        SbrEnvExtractor* ext = enc->channel[i]->envExtractor;
        placeSinusoidsNearTheirPartials(&enc->channel[i]->envData, frame.grid[i], common,
                                        ext->energyRows + ext->energyReadOffset, columns,
                                        ext->partialChannel);
    }

    bool dropped = false;
    for (int i = 0; i < coded; ++i)
    {
        SbrChannel* ch = enc->channel[i];
        if (newSinusoidBeforeItsStart(&ch->envData, ch->envExtractor->sentHarmonic, frame.grid[i], common,
                                      ch->envExtractor->energyRows + ch->envExtractor->energyReadOffset,
                                      ch->envExtractor->slotLength))
        {
            // A coupled pair shares channel 0's grid.
            frame.grid[i] =
                dropTransientPointer(enc->channel[coded == 2 && stereoMode == SBR_COUPLED ? 0 : i]->gridGen);
            dropped = true;
        }
    }
    if (dropped && coded == 2 && stereoMode != SBR_COUPLED && !sameGrid(frame.grid[0], frame.grid[1]))
        stereoMode = SBR_LEFT_RIGHT;

    for (int i = 0; i < coded; ++i)
    {
        SbrChannel* ch = enc->channel[i];
        const NoiseFloorEstimator* nf = ch->tonality->noiseFloorEstimator;
        holdNoiseUnderSinusoids(
            frame.noise[i], &ch->envData, ch->envExtractor->sentHarmonic, frame.grid[i], common,
            nf->bandTable, nf->numBands, ch->envExtractor->energyRows + ch->envExtractor->energyReadOffset,
            2 * ch->envExtractor->columns, ch->tonality->indexVector, ch->envExtractor->slotLength);
    }

    // Noise bands the patch cannot fill, once the added sinusoids are settled.
    for (int i = 0; i < coded; ++i)
    {
        SbrChannel* ch = enc->channel[i];
        noiseCarriesStarvedBands(frame.noise[i], ch->tonality, frame.grid[i],
                                 ch->envExtractor->energyRows + ch->envExtractor->energyReadOffset,
                                 ch->envExtractor->slotLength, &ch->envData, common);
    }

    // Bands played at the least level over a faint input, where the copy would gather the surplus.
    for (int i = 0; i < coded; ++i)
    {
        SbrChannel* ch = enc->channel[i];
        SbrEnvExtractor* other =
            coded == 2 && stereoMode != SBR_LEFT_RIGHT ? enc->channel[1 - i]->envExtractor : nullptr;
        noiseCarriesFloorSurplus(frame.noise[i], ch->tonality, frame.grid[i],
                                 ch->envExtractor->energyRows + ch->envExtractor->energyReadOffset,
                                 other != nullptr ? other->energyRows + other->energyReadOffset : nullptr,
                                 2 * ch->envExtractor->columns, ch->envExtractor->slotLength, &ch->envData,
                                 common);
    }

    // 8. Values per envelope.
    for (int i = 0; i < coded; ++i)
    {
        SbrEnvData* env = &enc->channel[i]->envData;
        for (int e = 0; e < env->numEnvelopes; ++e)
            env->valuesPerEnvelope[e] =
                frame.grid[i]->freqRes[e] ? common->numHighResBands : common->numLowResBands;
    }

    // 9. Envelope estimation: the passes over the frame share the analyses they ask again.
    sbrEstimationMemo().begin();
    float* const* rows0 = ext0->energyRows + ext0->energyReadOffset;
    if (coded == 2)
        aliasSameChannel(ext0, enc->channel[1]->envExtractor);
    if (coded == 1)
    {
        estimateEnvelope(rows0, nullptr, frame.grid[0], frame.values[0], nullptr, common, enc->channel[0],
                         SBR_ESTIMATE_SINGLE, nullptr);
    }
    else
    {
        SbrEnvExtractor* ext1 = enc->channel[1]->envExtractor;
        float* const* rows1 = ext1->energyRows + ext1->energyReadOffset;
        if (stereoMode == SBR_COUPLED)
        {
            estimateEnvelope(rows0, rows1, frame.grid[0], frame.values[0], frame.values[1], common,
                             enc->channel[0], SBR_ESTIMATE_COUPLED, &frame.maxBalanceError, enc->channel[1]);
        }
        else
        {
            estimateEnvelope(rows0, nullptr, frame.grid[0], frame.values[0], nullptr, common, enc->channel[0],
                             SBR_ESTIMATE_SINGLE, nullptr);
            estimateEnvelope(rows1, nullptr, frame.grid[1], frame.values[1], nullptr, common, enc->channel[1],
                             SBR_ESTIMATE_SINGLE, nullptr);
            if (stereoMode == SBR_SWITCH_LRC &&
                !sameSinusoids(enc->channel[0], enc->channel[1], frame.grid[0], common))
                stereoMode = SBR_LEFT_RIGHT;
            if (stereoMode == SBR_SWITCH_LRC)
                estimateEnvelope(rows0, rows1, frame.grid[0], frame.coupled[0], frame.coupled[1], common,
                                 enc->channel[0], SBR_ESTIMATE_COUPLED, &frame.maxBalanceError,
                                 enc->channel[1]);
        }
    }

    sbrEstimationMemo().end();

    // 10, 11. Noise-floor and envelope coding in the layout of the stereo mode.
    codeStereoFrame(enc, payload,
                    coded == 2 ? stereoMode : (stereoMode == SBR_PANNING ? SBR_PANNING : SBR_MONO), &frame);

    // 12. Run of frames whose first envelope was time coded.
    bool timeCoded = false;
    for (int i = 0; i < coded; ++i)
        timeCoded = timeCoded || enc->channel[i]->envData.envDeltaDir[0] == 1;
    for (int i = 0; i < coded; ++i)
    {
        SbrEnvCoder* coder = enc->channel[i]->envCoder;
        coder->timeCodedRun = timeCoded ? coder->timeCodedRun + 1 : 0;
    }

    // 13, 14. Store the coded frame and write it.
    for (int i = 0; i < coded; ++i)
        storeFrameValues(&enc->channel[i]->envData, frame.values[i], frame.noiseCoded[i]);
    bitBufferReset(payload->buffer);
    bitBufferReset(payload->buffer2);
    if (coded == 2)
        writeSbrCpe(enc, payload, coreType);
    else
        writeSbrSce(enc, payload, coreType);

    for (int i = 0; i < coded; ++i)
    {
        const SbrEnvData* env = &enc->channel[i]->envData;
        int* sent = enc->channel[i]->envExtractor->sentHarmonic;
        const SbrFrameGrid* grid = frame.grid[i];
        for (int k = 0; k < SBR_MAX_FREQ_BANDS; ++k)
            sent[k] =
                k < common->numHighResBands && sinusoidPlays(env, sent, grid, k, grid->numEnvelopes - 1);
    }

    // 15. Rotate: the newest energies become the next coded frame, the last columns the history.
    for (int i = 0; i < coded; ++i)
    {
        SbrEnvExtractor* ext = enc->channel[i]->envExtractor;
        for (int r = 0; r < SBR_TAIL_ROWS; ++r)
        {
            const int row = columns - SBR_TAIL_ROWS + r;
            if (row >= 0)
                std::copy(ext->energyRows[row], ext->energyRows[row] + ext->channels, ext->tailRows[r]);
            else
                std::fill(ext->tailRows[r], ext->tailRows[r] + ext->channels, 0.0f);
        }
        double loudest = ext->loudestColumn * kLoudestRelease;
        for (int r = 0; r < columns; ++r)
        {
            double column = 0.0;
            for (int k = 0; k < ext->channels; ++k)
                column += ext->energyRows[r][k];
            loudest = std::max(loudest, column);
        }
        ext->loudestColumn = loudest;
        for (int r = 0; r < columns; ++r)
        {
            std::swap(ext->energyRows[r], ext->energyRows[columns + r]);
            std::swap(ext->columnReal[r], ext->columnReal[columns + r]);
            std::swap(ext->columnImag[r], ext->columnImag[columns + r]);
        }
    }
    for (int c = 0; c < enc->analysisChannels; ++c)
    {
        SbrEnvExtractor* ext = enc->channel[c]->envExtractor;
        ext->inputPeak = 0.0;
        for (int r = 0; r < history; ++r)
        {
            std::swap(ext->qmfReal[r], ext->qmfReal[columns + r]);
            std::swap(ext->qmfImag[r], ext->qmfImag[columns + r]);
        }
    }
    header->prevCoupling = header->coupling;
}
