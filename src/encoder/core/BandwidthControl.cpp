/*
 * Chooses the coded bandwidth frame by frame: the higher the perceptual entropy, the narrower the
 * band. Initialisation picks a row by bit rate and channel count and derives a straight line and
 * its limits from it. Each update evaluates that line, holds back small changes, limits the result
 * and snaps it to a listed frequency. The line count written out is read back as the current value
 * on the next call, so the caller must preserve it between frames.
 */
#include "BandwidthControl.h"

#include <cmath>

namespace
{

struct BandwidthRow
{
    int minBitRate;
    int maxBitRate;
    int channels;
    float topFrequency;
    int hysteresisUp;
    int hysteresisDown;
    float centrePe;
    float peRange;
};

const BandwidthRow bandwidthRows[] = {
    {16001, 19000, 1, 6000.0f, 4, 4, 3500.0f, 900.0f},
    {19001, 21000, 1, 6750.0f, 5, 5, 3700.0f, 500.0f},
};

int linesOf(float frequency, float sampleRate)
{
    return int(2.0f * frequency * 128.0f / sampleRate);
}

} // namespace

int initBandwidthControl(BandwidthControl* control, float sampleRate, int bitRate, int nChannels,
                         float bandwidth, const float* frequencies, const int* frequencyCount)
{
    const BandwidthRow* row = nullptr;
    for (const BandwidthRow& r : bandwidthRows)
        if (r.minBitRate <= bitRate && bitRate <= r.maxBitRate && r.channels == nChannels)
        {
            row = &r;
            break;
        }
    if (!row)
        return BWC_NO_TABLE;
    if (!frequencies || !frequencyCount)
        return BWC_NO_FREQUENCIES;
    if (*frequencyCount <= 0)
        return BWC_EMPTY_FREQUENCIES;

    const int lo0 = linesOf(bandwidth, sampleRate);
    const int hi0 = linesOf(row->topFrequency, sampleRate);
    // The line passes through the midpoint at centrePe and covers the whole span over peRange.
    // With limits 40 and 64, centre 3500 and range 900, an entropy of 3050 gives 64 and 3950 gives
    // 40.
    control->slope = float(hi0 - lo0) / row->peRange;
    control->offset = control->slope * row->centrePe + float(lo0 + hi0) * 0.5f;

    // Just under half the sample rate, which holds both limits to at most 121 of the 128 lines.
    const float cap = 0.4761905f * sampleRate;
    control->minLines = linesOf(std::fmin(bandwidth, cap), sampleRate);
    control->maxLines = linesOf(std::fmin(row->topFrequency, cap), sampleRate);
    control->startLines = control->minLines + (control->maxLines - control->minLines) / 2;
    control->hysteresisUp = row->hysteresisUp;
    control->hysteresisDown = row->hysteresisDown;
    control->unit = sampleRate * 0.5f * 0.0078125f;
    control->currentFrequency = 0.0f;
    // Only the pointers are kept, so the list and its count must outlive the control.
    control->frequencies = frequencies;
    control->frequencyCount = frequencyCount;
    return BWC_OK;
}

void updateBandwidth(BandwidthControl* c, float perceptualEntropy, int multiplier, int usePe,
                     int* outLongLines, int* outShortLines)
{
    int target;
    if (c->startLines != 0)
    {
        target = c->startLines;
        c->startLines = 0;
    }
    else
    {
        const int cur = *outShortLines;
        target = usePe ? int(c->offset - c->slope * perceptualEntropy) : cur;
        // With a hysteresis of 4 and a current value of 60, a target of 56 stays at 60 while 55 is
        // taken.
        if (target < cur && cur - target <= c->hysteresisDown)
            target = cur;
        if (target >= cur && target - cur <= c->hysteresisUp)
            target = cur;
        if (target > c->maxLines)
            target = c->maxLines;
        if (target < c->minLines)
            target = c->minLines;
    }

    // Snap to the nearest allowed frequency; equal distances move on to the later entry.
    const float f = float(target) * c->unit;
    const int count = *c->frequencyCount;
    int j = 0;
    float distance = std::fabs(f - c->frequencies[0]);
    // Stopping at the first larger distance finds the nearest entry only because the list ascends.
    while (j + 1 < count)
    {
        const float next = std::fabs(f - c->frequencies[j + 1]);
        if (next > distance)
            break;
        distance = next;
        j++;
    }
    const float choice = c->frequencies[j];
    c->currentFrequency = choice;
    *outShortLines = int(choice / c->unit + 0.5f);
    *outLongLines = *outShortLines * multiplier;
}
