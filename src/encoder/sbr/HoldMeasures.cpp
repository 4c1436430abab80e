#include "HoldMeasures.h"

#include "ColumnSynthesis.h"
#include "EstimationMemo.h"
#include "SourceLevels.h"
#include "TonalityExtractor.h"

#include <algorithm>

namespace
{

// The last sources asked of each first channel in the open frame, under the rows (as the memo names
// them) and index vector they were read from (both stay as they are while the frame is open): a band's
// energy, peak share, copy gain and misplaced-copy check ask it in turn, and building the memo's key
// for each ask cost as much as summing the source again.
struct RecentSource
{
    unsigned long frame = 0; // the memo's frame it was asked in; frames count from 1
    float* const* rows = nullptr;
    const int* indexVector = nullptr;
    int hi = 0, start = 0, stop = 0;
    SourceColumns value{0.0, 0.0};
};
constexpr int kRecentWays = 4;
thread_local RecentSource recentSources[TONALITY_CHANNELS][kRecentWays];
thread_local unsigned char recentTurn[TONALITY_CHANNELS];

// The envelope's samples of the channels of mask, as the decoder's synthesis plays them, taken down to
// one figure by peakOf. The same channels of the same columns are asked again by the frame's other
// envelopes' analyses and its coupled pass: kept under the columns held and the channels.
SbrEstimationMemo::Key synthesisPeakKey(int memo, const SbrEnvExtractor* x, uint64_t mask, int start,
                                        int stop)
{
    SbrEstimationMemo::Key key(memo);
    putColumns(key, x);
    key.put(mask).put(start).put(stop);
    return key;
}

template <class PeakOf>
double rememberedSynthesisPeak(int memo, const SbrEnvExtractor* x, uint64_t mask, int start, int stop,
                               PeakOf peakOf)
{
    const SbrEstimationMemo::Key key = synthesisPeakKey(memo, x, mask, start, stop);
    return sbrRemembered(key,
                         [&]
                         {
                             return peakOf(sbrSynthesizeKept(x->columnReal + x->energyReadOffset,
                                                             x->columnImag + x->energyReadOffset, mask, start,
                                                             stop, 2 * x->columns));
                         });
}
// A band rebuilt from the low band holds a line where two neighbouring channels hold this share of it.
constexpr double kLineShare = 0.8;
// No column of a held band over this many times its mean.
constexpr double kSteadyColumn = 4.0;

} // namespace

int memoIndex(const int* indexVector)
{
    return sbrEstimationMemo().indexVectorId(indexVector, TONALITY_CHANNELS);
}

SourceColumns rememberedSource(float* const* rows, const int* indexVector, int lo, int hi, int start,
                               int stop)
{
    const SbrEstimationMemo& memo = sbrEstimationMemo();
    const bool keep = memo.open() && lo >= 0 && lo < TONALITY_CHANNELS;
    float* const* named = keep ? static_cast<float* const*>(memo.named(rows)) : rows;
    if (keep)
        for (const RecentSource& r : recentSources[lo])
            if (r.frame == memo.frame() && r.rows == named && r.indexVector == indexVector && r.hi == hi &&
                r.start == start && r.stop == stop)
                return r.value;
    SbrEstimationMemo::Key key(kMemoSource);
    key.put(rows).put(memoIndex(indexVector)).put(lo).put(hi).put(start).put(stop);
    double kept[2];
    sbrRemembered(key, kept, 2,
                  [&](double* out)
                  {
                      const SourceColumns c = patchedSourceColumns(rows, indexVector, lo, hi, start, stop);
                      out[0] = c.peak;
                      out[1] = c.sum;
                  });
    const SourceColumns value{kept[0], kept[1]};
    if (keep)
    {
        recentSources[lo][recentTurn[lo]] =
            RecentSource{memo.frame(), named, indexVector, hi, start, stop, value};
        recentTurn[lo] = static_cast<unsigned char>((recentTurn[lo] + 1) % kRecentWays);
    }
    return value;
}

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

int strongestChannelIndex(float* const* rows, int lo, int hi, int start, int stop)
{
    int best = lo;
    double most = -1.0;
    for (int k = lo; k < hi; ++k)
    {
        double sum = 0.0;
        for (int t = start; t < stop; ++t)
            sum += rows[t][k];
        if (sum > most)
        {
            most = sum;
            best = k;
        }
    }
    return best;
}

double toneChannels(float* const* rows, int lo, int hi, int from, int to, int start, int stop)
{
    if (hi <= lo)
        return 0.0;
    const int at = strongestChannelIndex(rows, lo, hi, start, stop);
    const double best = bandSum(rows, at, at + 1, start, stop);
    double beside = 0.0;
    for (const int n : {at - 1, at + 1})
        if (n >= from && n < to)
        {
            double shared = 0.0;
            for (int t = start; t < stop; ++t)
                if (rows[t][at] >= kSbrSplitToneShare * rows[t][n])
                    shared += rows[t][n];
            beside = std::max(beside, shared);
        }
    return best + (beside >= kSbrSplitToneShare * best ? beside : 0.0);
}

SinusoidsBeside sinusoidsBeside(const SbrEnvData* env, const int* sent, const SbrFrameGrid* grid,
                                const SbrCommonData* common, int e, int li, int ui)
{
    SinusoidsBeside out;
    for (int k = 0; k < common->numHighResBands; ++k)
        if (sinusoidPlays(env, sent, grid, k, e))
        {
            if (common->highResTable[k + 1] == li)
                out.below = k;
            else if (common->highResTable[k] == ui)
                out.above = k;
        }
    return out;
}

int spillChannel(float* const* rows, int li, int ui, SinusoidsBeside beside, int start, int stop)
{
    if (ui - li <= 1)
        return -1;
    const double sum = bandSum(rows, li, ui, start, stop);
    for (const int spill : {beside.below >= 0 ? li : -1, beside.above >= 0 ? ui - 1 : -1})
        if (spill >= 0)
        {
            const double c = bandSum(rows, spill, spill + 1, start, stop);
            const int next = spill == li ? li - 1 : ui;
            if (c > 0.5 * sum && kSbrSplitToneShare * c <= bandSum(rows, next, next + 1, start, stop))
                return spill;
        }
    return -1;
}
bool rangeHoldsLowCrestShare(double range, double low)
{
    return range >= kLowCrestRangeShare * low && kLowCrestRangeShare * kLowCrestRangeShare * range <= low;
}

double synthesizedPeak(const SbrEnvExtractor* x, uint64_t mask, int start, int stop)
{
    return rememberedSynthesisPeak(kMemoSynthesizedPeak, x, mask, start, stop,
                                   [](const SbrSynthesized& band)
                                   { return sbrSamplePeak(band.x, band.y, band.samples); });
}

double synthesizedRealPeak(const SbrEnvExtractor* x, uint64_t mask, int start, int stop)
{
    return rememberedSynthesisPeak(kMemoSynthesizedRealPeak, x, mask, start, stop,
                                   [](const SbrSynthesized& band)
                                   { return sbrRealPeak(band.x, band.samples); });
}
bool steadyBand(float* const* rows, int lo, int hi, int start, int stop)
{
    // The harmonics hold asks it of every band of an envelope, and a pair's coupled pass again.
    SbrEstimationMemo::Key key(kMemoSteadyBand);
    key.put(static_cast<const void*>(rows)).put(lo).put(hi).put(start).put(stop);
    return sbrRemembered(key,
                         [&]
                         {
                             double sum = 0.0, most = 0.0;
                             for (int t = start; t < stop; ++t)
                             {
                                 const double column = bandSum(rows, lo, hi, t, t + 1);
                                 sum += column;
                                 most = std::max(most, column);
                             }
                             return sum > 0.0 && most * (stop - start) <= kSteadyColumn * sum ? 1.0 : 0.0;
                         }) != 0.0;
}

uint64_t lowChannels(int kx)
{
    uint64_t low = 0;
    for (int k = 0; k < kx; ++k)
        low |= uint64_t{1} << k;
    return low;
}

namespace
{

// The envelope's strongest whole column (the first of equals).
int strongestWholeColumn(float* const* rows, int channels, int start, int stop)
{
    int strongest = start;
    double most = -1.0;
    for (int t = start; t < stop; ++t)
    {
        const double column = bandSum(rows, 0, channels, t, t + 1);
        if (column > most)
        {
            most = column;
            strongest = t;
        }
    }
    return strongest;
}

// Every hold on harmonics and spill asks it of the same envelope: kept under the rows.
int rememberedStrongestColumn(const SbrEnvExtractor* x, int start, int stop)
{
    float* const* rows = x->energyRows + x->energyReadOffset;
    SbrEstimationMemo::Key key(kMemoStrongestColumn);
    key.put(static_cast<const void*>(rows)).put(x->channels).put(start).put(stop);
    return static_cast<int>(sbrRemembered(
        key, [&] { return static_cast<double>(strongestWholeColumn(rows, x->channels, start, stop)); }));
}

} // namespace

namespace
{

// The input's real peak over the envelope's strongest column.
double strongestColumnPeak(const SbrEnvExtractor* x, int start, int stop)
{
    const int strongest = rememberedStrongestColumn(x, start, stop);
    return synthesizedRealPeak(x, ~uint64_t{0}, strongest, strongest + 1);
}

// withinHarmonicsRoom with the strongest column's peak (some) taken.
bool withinRoomFrom(const SbrEnvExtractor* x, double reach, double some, int start, int stop, double* peak)
{
    double kept = 0.0;
    if (peak == nullptr)
        peak = &kept;
    *peak = some;
    if (some > 0.0 && reach <= std::sqrt(kHarmonicsRoom) * some)
        return true;
    *peak = synthesizedRealPeak(x, ~uint64_t{0}, start, stop);
    return *peak > 0.0 && reach <= std::sqrt(kHarmonicsRoom) * *peak;
}

} // namespace

bool withinHarmonicsRoom(const SbrEnvExtractor* x, double reach, int start, int stop, double* peak)
{
    return withinRoomFrom(x, reach, strongestColumnPeak(x, start, stop), start, stop, peak);
}

bool lowBandWithinHarmonicsRoom(const SbrEnvExtractor* x, int kx, double first, double second, int start,
                                int stop, double* peak, double* lowPeak)
{
    // Where an earlier hold synthesised the low band, its peak is taken as it is. Otherwise a bound on it
    // is tried first: the bound stands at or over the peak and the sums rise with it, so a reach within the
    // room at the bound is within it at the peak, where withinHarmonicsRoom's first test finds it.
    double known = -1.0;
    float* const* re = x->columnReal + x->energyReadOffset;
    float* const* im = x->columnImag + x->energyReadOffset;
    const bool lowKnown =
        sbrKnown(synthesisPeakKey(kMemoSynthesizedRealPeak, x, lowChannels(kx), start, stop), &known) ||
        sbrKeptHolds(re, im, lowChannels(kx), start, stop, 2 * x->columns);
    const double some = strongestColumnPeak(x, start, stop);
    if (some > 0.0 && !lowKnown)
    {
        const double room = std::sqrt(kHarmonicsRoom) * some;
        const double bound = sbrKeptRealBound(re, im, lowChannels(kx), start, stop, 2 * x->columns, room);
        if ((bound + first) + second <= room)
        {
            if (peak != nullptr)
                *peak = some;
            return true;
        }
    }
    const double low = known >= 0.0 ? known : synthesizedRealPeak(x, lowChannels(kx), start, stop);
    if (lowPeak != nullptr)
        *lowPeak = low;
    return withinRoomFrom(x, (low + first) + second, some, start, stop, peak);
}

double strongestColumn(float* const* rows, int top, int start, int stop)
{
    double strongest = 0.0;
    for (int t = start; t < stop; ++t)
        strongest = std::max(strongest, bandSum(rows, 0, top, t, t + 1));
    return strongest;
}

bool lowOverSamples(const SbrEnvExtractor* x, int kx, int start, int stop)
{
    const uint64_t low = lowChannels(kx);
    const SbrSynthesized band =
        sbrSynthesizeKept(x->columnReal + x->energyReadOffset, x->columnImag + x->energyReadOffset, low,
                          start, stop, 2 * x->columns);
    const double samples = sbrRealPeak(band.x, band.samples);
    return sbrSamplePeak(band.x, band.y, band.samples) >
           kLowMagnitudeOverSamples * kLowMagnitudeOverSamples * samples * samples;
}

bool lineBand(float* const* rows, int lo, int hi, int start, int stop)
{
    double sum = 0.0, pair = 0.0, previous = 0.0;
    for (int k = lo; k < hi; ++k)
    {
        const double part = bandSum(rows, k, k + 1, start, stop);
        sum += part;
        pair = std::max(pair, previous + part);
        previous = part;
    }
    return pair >= kLineShare * sum;
}
SourceColumns patchedSourceColumns(float* const* rows, const int* indexVector, int lo, int hi, int start,
                                   int stop)
{
    // The band's channels that have a source, listed once for all the envelope's columns (the index
    // vector holds TONALITY_CHANNELS entries); each column sums them in the band's order.
    int sources[TONALITY_CHANNELS];
    int count = 0;
    for (int k = lo; k < hi; ++k)
        if (indexVector[k] >= 0)
            sources[count++] = indexVector[k];
    SourceColumns columns{0.0, 0.0};
    for (int r = start; r < stop; ++r)
    {
        const float* row = rows[r];
        double source = 0.0;
        for (int i = 0; i < count; ++i)
            source += row[sources[i]];
        columns.peak = std::max(columns.peak, source);
        columns.sum += source;
    }
    return columns;
}

bool starvedPatch(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop)
{
    double target = 0.0, source = 0.0;
    for (int r = start; r < stop; ++r)
        for (int k = lo; k < hi; ++k)
        {
            target += rows[r][k];
            if (indexVector[k] >= 0)
                source += rows[r][indexVector[k]];
        }
    return sbrStarvedSource(source, target);
}

bool starvedCopy(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop)
{
    // The envelope's sums are taken in starvedPatch's order.
    double target = 0.0, source = 0.0, starvedTarget = 0.0;
    for (int r = start; r < stop; ++r)
    {
        double columnTarget = 0.0, columnSource = 0.0;
        for (int k = lo; k < hi; ++k)
        {
            target += rows[r][k];
            columnTarget += rows[r][k];
            if (indexVector[k] >= 0)
            {
                source += rows[r][indexVector[k]];
                columnSource += rows[r][indexVector[k]];
            }
        }
        if (sbrStarvedSource(columnSource, columnTarget))
            starvedTarget += columnTarget;
    }
    return sbrStarvedSource(source, target) || 2.0 * starvedTarget > target;
}

double switchingToneColumn(float* const* rows, float* const* tail, int lo, int hi, int start, int stop,
                           int margin, int numRows, double range)
{
    double strongest = 0.0, weakest = -1.0;
    for (int r = std::max(tail != nullptr ? -2 : 0, start - margin); r < std::min(numRows, stop + margin);
         ++r)
    {
        const double column = bandSum(rowsAt(rows, tail, r), lo, hi, r, r + 1);
        strongest = std::max(strongest, column);
        weakest = weakest < 0.0 ? column : std::min(weakest, column);
    }
    return strongest > range * std::max(weakest, 0.0) ? strongest : 0.0;
}
