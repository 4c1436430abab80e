#include "SwitchSpread.h"

#include <algorithm>

namespace
{

// How far before an envelope its quiet is looked for; the reach runs on into the last frame's columns (tail,
// the rows just before the frame's first): a click the last frame's end marked carries its envelope into
// this frame's first, which has no column of this frame before it.
constexpr int kQuietReach = 16;
static_assert(kQuietReach <= SBR_TAIL_ROWS, "the reach before a frame's first column is kept in its tail");

// A click over a quiet bed: 20 dB over the quietest column.
constexpr double kClickOverBed = 100.0;

int quietReachStart(float* const* tail, int start)
{
    return std::max(tail != nullptr ? -kQuietReach : 0, start - kQuietReach);
}

// The quietest whole column (channels 0..top-1) of rows first..end-1.
double quietestColumn(float* const* rows, float* const* tail, int top, int first, int end)
{
    double quietest = bandSum(rowsAt(rows, tail, first), 0, top, first, first + 1);
    for (int t = first + 1; t < end; ++t)
        quietest = std::min(quietest, bandSum(rowsAt(rows, tail, t), 0, top, t, t + 1));
    return quietest;
}

} // namespace

bool outOfSilence(float* const* rows, int top, const SbrFrameGrid* grid, int slotLength, int e)
{
    const int from = grid->borders[e - 1] * slotLength, start = grid->borders[e] * slotLength;
    const int stop = grid->borders[e + 1] * slotLength;
    if (start <= from || stop <= start)
        return false;
    return strongestColumn(rows, top, start, stop) >
           kClickOverQuietest * bandSum(rows, 0, top, from, start) / (start - from);
}
bool outOfQuiet(float* const* rows, float* const* tail, int top, const SbrFrameGrid* grid, int slotLength,
                int e)
{
    const int start = grid->borders[e] * slotLength, stop = grid->borders[e + 1] * slotLength;
    const int from = quietReachStart(tail, start);
    if (start <= from || stop <= start)
        return false;
    return strongestColumn(rows, top, start, stop) >
           kClickOverQuietest * quietestColumn(rows, tail, top, from, start);
}

bool clickInOrBefore(float* const* rows, float* const* tail, int top, int start, int stop)
{
    if (stop <= start)
        return false;
    return strongestColumn(rows, top, start, stop) >
           kClickOverBed * quietestColumn(rows, tail, top, quietReachStart(tail, start), stop);
}

bool noiseShare(float* const* rows, int kx, int top, int start, int stop)
{
    return rangeHoldsLowCrestShare(bandSum(rows, kx, top, start, stop), bandSum(rows, 0, kx, start, stop));
}

bool switchedBefore(float* const* rows, float* const* tail, int lo, int hi, int start, int slotLength)
{
    if (kClickLookBack <= slotLength)
        return false;
    return switchingToneColumn(rows, tail, lo, hi, start - kClickLookBack + slotLength, start, slotLength,
                               start + slotLength) > 0.0;
}

bool coreToneInReach(float* const* rows, float* const* tail, const double* low, int lo, int hi, double mean,
                     int numRows)
{
    for (int t = tail != nullptr ? -SBR_TAIL_ROWS : 0; t < numRows; ++t)
    {
        float* const* from = rowsAt(rows, tail, t);
        if (low[t + SBR_TAIL_ROWS] >= mean && 10.0 * bandSum(from, lo, hi, t, t + 1) < mean)
            return true;
    }
    return false;
}
