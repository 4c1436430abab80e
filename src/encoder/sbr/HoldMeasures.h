#pragma once
// What the holds measure alike: a band's channels and columns, the source a decoder patches into it, its
// lines, and the peak of the samples its synthesis plays.

#include "EnvExtractorState.h"
#include "EstimationMemo.h"
#include "SbrRecords.h"

#include <cmath>
#include <cstdint>

// The rows row t lies in: the frame's, or before its first (t < 0) the last frame's tail.
inline float* const* rowsAt(float* const* rows, float* const* tail, int t)
{
    return t < 0 ? tail + SBR_TAIL_ROWS : rows;
}

// Names an extractor's columns in a memo's key: the analyses of its samples are kept under them.
inline SbrEstimationMemo::Key& putColumns(SbrEstimationMemo::Key& key, const SbrEnvExtractor* x)
{
    return key.put(x).put(x->columnReal).put(x->columnImag).put(x->energyReadOffset).put(x->columns);
}

// Rows start..stop-1 of channels lo..lo+Width-1, Width known here: the adds written out, in the same order.
template <int Width> inline double bandSumOf(float* const* rows, int lo, int start, int stop)
{
    double sum = 0.0;
    for (int t = start; t < stop; ++t)
    {
        const float* r = rows[t] + lo;
#pragma GCC unroll 8
        for (int k = 0; k < Width; ++k)
            sum += r[k];
    }
    return sum;
}

// Summed energy of channels lo..hi-1 over rows start..stop-1. Unrolled, and bands of up to eight channels
// (most of those asked for) with their adds written out: the loop's own counting cost as much as its adds
// (the adds stay one after another, in the same order).
inline double bandSum(float* const* rows, int lo, int hi, int start, int stop)
{
    switch (hi - lo)
    {
    case 1:
        return bandSumOf<1>(rows, lo, start, stop);
    case 2:
        return bandSumOf<2>(rows, lo, start, stop);
    case 3:
        return bandSumOf<3>(rows, lo, start, stop);
    case 4:
        return bandSumOf<4>(rows, lo, start, stop);
    case 5:
        return bandSumOf<5>(rows, lo, start, stop);
    case 6:
        return bandSumOf<6>(rows, lo, start, stop);
    case 7:
        return bandSumOf<7>(rows, lo, start, stop);
    case 8:
        return bandSumOf<8>(rows, lo, start, stop);
    default:
        break;
    }
    double sum = 0.0;
    for (int t = start; t < stop; ++t)
    {
        const float* r = rows[t];
#pragma GCC unroll 4
        for (int k = lo; k < hi; ++k)
            sum += r[k];
    }
    return sum;
}

// The share of its tone's energy an added sinusoid's band is given per channel, by the band's width in
// channels.
inline double sbrSinusoidShare(int width)
{
    return width > 2 ? 0.39810726 : (width == 2 ? 0.5 : 1.0);
}

// Strongest and summed energy per QMF column of the low band a decoder patches into channels lo..hi-1
// over rows start..stop-1.
struct SourceColumns
{
    double peak;
    double sum;
};
SourceColumns patchedSourceColumns(float* const* rows, const int* indexVector, int lo, int hi, int start,
                                   int stop);

// Whether the low band a decoder patches into channels lo..hi-1 holds next to nothing of their energy over
// rows start..stop-1.
bool starvedPatch(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop);

// Whether that low band is starved over those rows, or in the columns holding most of the channels'
// energy (a tone hopping from them into the low band: the source silent while the old tone plays).
bool starvedCopy(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop);

// Strongest column of an added sinusoid's band where its tone switches on or off in the envelope or
// a slot beside it (the band's column energies there span more than range: 10 dB); 0 where it plays
// steadily. tail holds the two rows before the first (the last frame's end), or is nullptr.
double switchingToneColumn(float* const* rows, float* const* tail, int lo, int hi, int start, int stop,
                           int margin, int numRows, double range = 10.0);

// What each kept analysis is kept under, besides its inputs.
enum
{
    kMemoBandEnergy = 1,
    kMemoSinusoidBesideClick,
    kMemoSourceClick,
    kMemoCrestCut,
    kMemoMisplaced,
    kMemoSource,
    kMemoSynthesizedPeak,
    kMemoSwitchCuts,
    kMemoStarvedBand,
    kMemoSynthesizedRealPeak,
    kMemoOvershootGate,
    kMemoQuietBands,
    kMemoStrongestColumn,
    kMemoToneStandsOut,
    kMemoSteadyBand
};

int memoIndex(const int* indexVector);

// The patched source's columns of a band: the band's energy, its peak share and its copy's gain all
// read them.
SourceColumns rememberedSource(float* const* rows, const int* indexVector, int lo, int hi, int start,
                               int stop);

// Largest over the band's channels of the summed energy of rows start..stop-1.
double strongestChannel(float* const* rows, int lo, int hi, int start, int stop);

// The strongest channel of lo..hi-1 over the envelope.
int strongestChannelIndex(float* const* rows, int lo, int hi, int start, int stop);

// A sinusoid's tone in the band lo..hi-1: its strongest channel over rows start..stop-1, and the channel
// beside it inside the channels the sinusoid plays for (from..to-1, the band's or, at low resolution, the
// low-resolution band's but for another sinusoid's) in the rows where the strongest stands within 6 dB of
// that one: a tone between two channels splits its energy over them, and a sinusoid measured by the
// stronger alone plays up to 3 dB under it. Rows where the channel beside holds a tone the strongest does
// not share (a tone hopping from one to the other) do not count.
double toneChannels(float* const* rows, int lo, int hi, int from, int to, int start, int stop);

// The playing sinusoids' high-resolution bands on the borders of a band li..ui-1 that carries none.
struct SinusoidsBeside
{
    int below = -1, above = -1;
};

SinusoidsBeside sinusoidsBeside(const SbrEnvData* env, const int* sent, const SbrFrameGrid* grid,
                                const SbrCommonData* common, int e, int li, int ui);

// The channel next to a playing sinusoid's band holds the tone's spill when the tone sits on the border of
// the two bands; rebuilt from the low band it becomes a noise-like copy at the tone's level beside the
// sinusoid. The band li..ui-1 (carrying no sinusoid) leaves it out when it holds most of the band and stands
// within 6 dB over the sinusoid's channel across the border (a tone right on the border leaves the two equal
// but for a rounding; a channel far stronger holds a tone of its own, which the sinusoid beside it does not
// play); the sinusoid counts it instead. Only that channel counts, not the sinusoid band's strongest: a
// partial two channels from the border leaks 20-30 dB under it into the border's channel, and a partial
// there of its own, within 6 dB of it, was taken for its spill and left its band 30 dB under (a struck
// bell's neighbouring partials). At most one channel holds most of the band. The channel left out, or -1.
int spillChannel(float* const* rows, int li, int ui, SinusoidsBeside beside, int start, int stop);
// The rebuilt range's share of the low band's energy over the envelope from which the copies carry much of
// the decoded peak beside the low band (where the low band sets the peak, the range holds a tenth or less),
// up to its square's inverse (a tone over a quiet low band is no such noise, and keeps the magnitude).
constexpr double kLowCrestRangeShare = 0.25;
// Whether the range holds that share of the low band's energy.
bool rangeHoldsLowCrestShare(double range, double low);

// A low band whose magnitude stands over its own samples' peak by more than this (6 dB) holds a level the
// decoder never plays: a DC step's analytic magnitude stands some 9 dB over its samples, over a held level
// far more, while a bass tone's magnitude stays within a few dB of its samples.
constexpr double kLowMagnitudeOverSamples = 2.0;

// A switch's click in an envelope the grid does not mark: the patched source stands 30 dB out of its
// quietest column in one column and gathers its energy there at least as much as the input's rebuilt range
// does (program material rarely leaves the low band that quiet within an envelope). The copy, held to the
// input's strongest column, still gathers that column's energy into the click's few samples: such an
// envelope takes the click's crest cut too.
constexpr double kClickOverQuietest = 1000.0;
// The core plays a switch's click a column or two late: it is looked for this many columns before the
// envelope.
constexpr int kClickLookBack = 4;
// A sinusoid beside a click: held to 1 dB over the input's peak, by at most 3 dB, where the tone's band
// starts within this many channels of the crossover (further up the core's part of its click is small),
// looking kClickLookBack columns before the envelope for the click.
constexpr double kSinusoidRoom = 1.26;

// The largest squared sample of the channels of mask over the envelope's samples.
double synthesizedPeak(const SbrEnvExtractor* x, uint64_t mask, int start, int stop);

// The largest real sample of the channels of mask over the envelope's samples: what a decoder plays.
double synthesizedRealPeak(const SbrEnvExtractor* x, uint64_t mask, int start, int stop);

// The partials of a harmonic wave over the crossover are played as sinusoids in their bands' middles, or
// as copies of the low band's lines, with no phase to the fundamental the core keeps or to each other:
// over a held tone they drift through every phase and meet on top of the low band's peak, at the sum of
// their amplitudes, where the input's locked partials never do. Where the low band's samples' peak plus
// the lines' amplitudes (a line whose channels hold E per column plays at a squared amplitude of 2 E)
// passes 2 dB over the input's samples' peak, the lines are held to that together (the core's noise takes
// the rest of the 3 dB), no deeper than -12 dB. Tones that meet in the input as well (a chord) peak there
// at the sum of their amplitudes and keep their levels. Only bands whose level holds through the envelope
// count as lines: a click's or a switch's few columns are the click holds'.
constexpr double kHarmonicsRoom = 1.585;
bool steadyBand(float* const* rows, int lo, int hi, int start, int stop);

// The channels under kx, as a synthesis mask.
uint64_t lowChannels(int kx);

// Whether reach (a sum of amplitudes) stays within 2 dB of the input's samples' peak over the envelope; peak
// (if asked for): that peak, where it had to be synthesised. The input's samples over every channel take a
// synthesis of their own, most of the cost. Their peak stands over any of them (each sample is the same sum
// wherever it is asked for): where the two blocks at the envelope's strongest column leave the room, the
// whole envelope does as well, and the rest is not synthesised.
bool withinHarmonicsRoom(const SbrEnvExtractor* x, double reach, int start, int stop, double* peak = nullptr);
// withinHarmonicsRoom of the reach (low + first) + second, low the real peak of the low band's samples
// (channels under kx) over the envelope. Where even a bound on that peak from the low band's columns leaves
// the reach within the strongest column's room, the low band is not synthesised; otherwise low is its peak
// (*lowPeak where asked) and the test is withinHarmonicsRoom's own.
bool lowBandWithinHarmonicsRoom(const SbrEnvExtractor* x, int kx, double first, double second, int start,
                                int stop, double* peak = nullptr, double* lowPeak = nullptr);

// The strongest column's energy over channels 0..top-1.
double strongestColumn(float* const* rows, int top, int start, int stop);

// Whether the low band's magnitude over the envelope stands more than 6 dB over its samples' peak.
bool lowOverSamples(const SbrEnvExtractor* x, int kx, int start, int stop);

// Energies of a band's channels over rows start..stop-1: whether two neighbouring channels hold most of it
// (a line).
bool lineBand(float* const* rows, int lo, int hi, int start, int stop);
