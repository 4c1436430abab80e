/*
 * Turns tonality quotas into noise-floor levels: the more tonal a band of the input, the lower its
 * noise level and the larger the number written out. Creation fixes the limits and factors, then
 * calls the reset, which derives the band table that estimation loops over. Each estimate call
 * computes a raw level per envelope and band, pushes it through a four-entry history and converts
 * the smoothed result to a log scale. That history carries over between calls, so frames must
 * arrive in order.
 */
#include "NoiseFloorEstimator.h"

#include "FrameGrid.h"
#include "FreqBandTables.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace
{

const ErrorRecord kError = ENCODER_ERROR_RECORD;
// Weights for the history, oldest first. They sum to 1, so a steady level passes unchanged, while
// a step from 0 to 1 comes out as 0.4, 0.74, 0.94, 1.
const float kSmoothing[4] = {0.0585786f, 0.2f, 0.3414214f, 0.4f};

} // namespace

const ErrorRecord* createNoiseFloorEstimator(NoiseFloorEstimator** out, int noiseLevelLimit,
                                             const int* lowTable, int numLow, int noiseBands,
                                             const int* noiseOffsets, int timeSlots, int freqVariant)
{
    *out = nullptr;
    NoiseFloorEstimator* est = new (std::nothrow) NoiseFloorEstimator{};
    if (est == nullptr)
        return &kError;
    // Limit and offsets count in thirds of a power of two: a limit of 6 gives a cap of 4.
    est->maxLevel = std::pow(2.0f, noiseLevelLimit / 3.0f);
    est->weight = freqVariant ? 1.0f : 0.25f;
    est->noiseBandsSetting = noiseBands;
    est->timeSlots = timeSlots;
    est->historyLength = 4;
    est->filter = kSmoothing;
    est->invfThreshold = freqVariant ? 1 : 2;
    // Needs noiseBandsSetting, so it must run after that is stored.
    if (resetNoiseFloorEstimator(est, lowTable, numLow) != nullptr)
    {
        delete est;
        return &kError;
    }
    for (int i = 0; i < 5; ++i)
        est->bandFactor[i] = std::pow(2.0f, (noiseOffsets != nullptr ? noiseOffsets[i] : 0) / 3.0f);
    *out = est;
    return nullptr;
}

const ErrorRecord* resetNoiseFloorEstimator(NoiseFloorEstimator* est, const int* lowTable, int numLow)
{
    // Rebuilds only the band table; the smoothing history survives.
    return buildNoiseBandTable(est->bandTable, &est->numBands, lowTable, numLow, est->noiseBandsSetting);
}

void destroyNoiseFloorEstimator(NoiseFloorEstimator* est)
{
    delete est;
}

void estimateNoiseFloor(NoiseFloorEstimator* est, const SbrFrameGrid* grid, float* levels,
                        float* const* quota, const int* indexVector, int missingHarmonicsFlag,
                        int firstEstimate, int /*perFrame*/, int bufferLength, int transientFrame,
                        const int* invfLevels, int /*coreCodecType*/)
{
    const int numEnvelopes = grid->numNoiseEnvelopes > 1 ? 2 : 1;
    // One noise envelope covers the frame's first two estimates, two cover one each; both bounded by
    // the buffer.
    const int last = std::min(firstEstimate + 2, bufferLength);
    int ranges[2][2];
    if (numEnvelopes == 1)
    {
        ranges[0][0] = firstEstimate;
        ranges[0][1] = last;
    }
    else
    {
        ranges[0][0] = firstEstimate;
        ranges[0][1] = std::min(firstEstimate + 1, last);
        ranges[1][0] = ranges[0][1];
        ranges[1][1] = last;
    }
    float smoothed[2][10];
    for (int env = 0; env < numEnvelopes; ++env)
    {
        // An empty range is widened to one estimate. If s is already at the buffer's end, count is
        // 0 and no row is read.
        const int s = ranges[env][0], t = std::max(ranges[env][1], s + 1);
        const int count = std::min(t, bufferLength) - s;
        float level[10] = {};
        for (int i = 0; i < est->numBands && i < 10; ++i)
        {
            const int lo = est->bandTable[i], hi = est->bandTable[i + 1];
            double inp = 0.0, src = 0.0;
            for (int k = lo; k < hi; ++k)
            {
                double inpK = 0.0, srcK = 0.0;
                for (int e = s; e < s + count; ++e)
                {
                    inpK += quota[e][k];
                    // A channel with a negative index has no source and adds 0, yet still counts
                    // in the band's mean.
                    if (indexVector[k] >= 0)
                        srcK += quota[e][indexVector[k]];
                }
                inpK /= std::max(count, 1);
                srcK /= std::max(count, 1);
                // With a missing harmonic the strongest channel stands for the band, so averaging
                // cannot dilute the tone.
                if (missingHarmonicsFlag == 1)
                {
                    inp = std::max(inp, inpK);
                    src = std::max(src, srcK);
                }
                else
                {
                    inp += inpK;
                    src += srcK;
                }
            }
            if (missingHarmonicsFlag != 1 && hi > lo)
            {
                inp /= hi - lo;
                src /= hi - lo;
            }
            // Near-silent bands get equal quotas, hence r = 1 and a low level of about 0.0098
            // before the band factor.
            if (inp < 0.000976562 && src < 0.000976562)
                inp = src = 101.59367;
            else
            {
                inp = std::max(inp, 1.0);
                src = std::max(src, 1.0);
            }
            // A source more tonal than the input raises the level: inp 4, src 32 and weight 0.25
            // give r = 2 and a level of 0.5.
            double r = missingHarmonicsFlag == 1 ? 1.0 : std::max(1.0, est->weight * src / inp);
            if (invfLevels[i] <= est->invfThreshold)
                r = 1.0;
            double l = r / inp;
            if (missingHarmonicsFlag == 0)
                l *= i < 5 ? est->bandFactor[i] : 1.0f;
            level[i] = static_cast<float>(std::min(l, static_cast<double>(est->maxLevel)));
        }
        // A transient overwrites all four entries, so smoothing returns this level exactly and
        // earlier frames have no influence.
        if (transientFrame)
        {
            for (auto& h : est->history)
                std::copy(level, level + 10, h);
        }
        else
        {
            for (int h = 0; h < 3; ++h)
                std::copy(est->history[h + 1], est->history[h + 1] + 10, est->history[h]);
            std::copy(level, level + 10, est->history[3]);
        }
        for (int b = 0; b < 10; ++b)
        {
            float sum = 0.0f;
            for (int h = 0; h < 4; ++h)
                sum += est->filter[h] * est->history[h][b];
            smoothed[env][b] = sum;
        }
    }
    // 1.442695 is 1/ln 2, making this 6 - log2: level 1 gives 6, 0.25 gives 8. The floor keeps the
    // logarithm finite for a zero level.
    for (int env = 0; env < numEnvelopes; ++env)
        for (int b = 0; b < est->numBands; ++b)
            levels[env * est->numBands + b] =
                6.0f - static_cast<float>(1.4426950 * std::log(std::max(smoothed[env][b], 1e-30f)));
}
