#include "SwitchSpread.h"

#include <algorithm>

namespace
{

// Whether envelope e's strongest column stands that far over the quietest of the columns in the reach
// before it: a click out of silence whose rise reaches into the envelope before, which that envelope's mean
// no longer shows; dense content leaves no column that quiet. The reach runs on into the last frame's
// columns (tail, the rows just before the frame's first): a click the last frame's end marked carries its
// envelope into this frame's first, which has no column of this frame before it.
constexpr int kQuietReach = 16;
static_assert(kQuietReach <= SBR_TAIL_ROWS, "the reach before a frame's first column is kept in its tail");

// Whether the envelope's strongest column (channels 0..top-1) stands 20 dB over the quietest column of the
// envelope or of the reach before it, which runs on into the last frame's columns (tail) as the quiet's
// does: a click out of quiet, its onset in the envelope or its body carried into it. Less than the 30 dB
// out of silence above: clicks a few ms apart leave their gaps to the QMF windows' overlap, and a click
// over a quiet bed stands out of the bed alone.
constexpr double kClickOverBed = 100.0;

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
    const int from = std::max(tail != nullptr ? -kQuietReach : 0, start - kQuietReach);
    if (start <= from || stop <= start)
        return false;
    auto column = [&](int t)
    { return t < 0 ? bandSum(tail + SBR_TAIL_ROWS, 0, top, t, t + 1) : bandSum(rows, 0, top, t, t + 1); };
    double quietest = column(from);
    for (int t = from + 1; t < start; ++t)
        quietest = std::min(quietest, column(t));
    return strongestColumn(rows, top, start, stop) > kClickOverQuietest * quietest;
}
bool clickInOrBefore(float* const* rows, float* const* tail, int top, int start, int stop)
{
    if (stop <= start)
        return false;
    auto column = [&](int t)
    { return t < 0 ? bandSum(tail + SBR_TAIL_ROWS, 0, top, t, t + 1) : bandSum(rows, 0, top, t, t + 1); };
    double quietest = column(stop - 1);
    for (int t = std::max(tail != nullptr ? -kQuietReach : 0, start - kQuietReach); t < stop - 1; ++t)
        quietest = std::min(quietest, column(t));
    return strongestColumn(rows, top, start, stop) > kClickOverBed * quietest;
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
        float* const* from = t < 0 ? tail + SBR_TAIL_ROWS : rows;
        if (low[t + SBR_TAIL_ROWS] >= mean && 10.0 * bandSum(from, lo, hi, t, t + 1) < mean)
            return true;
    }
    return false;
}
