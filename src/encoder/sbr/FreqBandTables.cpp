/*
 * Turns start and stop indexes into QMF channel numbers and divides the range between them into
 * bands. findStartStopChannels fixes k0 and k2, buildMasterFreqTable splits that range, and the
 * high-resolution, low-resolution and noise tables are then each built from the borders of the
 * table before, so they must be built in that order. A table of n bands holds n + 1 ascending
 * borders in the caller's array. Functions that can refuse their input return the address of one
 * shared error record, or null on success.
 */
#include "FreqBandTables.h"

#include "SbrSort.h"
#include "SbrTables.h"

#include <algorithm>
#include <cmath>

namespace
{

const ErrorRecord kError = ENCODER_ERROR_RECORD;

// A channel is sampleRate / (2 * numQmfBands) Hz wide, so g is twice the frequency it selects: 64
// bands at 48000 give 64 * 16000 / 48000 = 21.3, channel 21, near 8000 Hz.
int stopMinChannel(int numQmfBands, int sampleRate)
{
    const int g = sampleRate < 32000 ? 12000 : (sampleRate < 64000 ? 16000 : 20000);
    return static_cast<int>(static_cast<double>(numQmfBands) * g / sampleRate + 0.5);
}

// k2 of a stop index 0..13 (not limited to the channel count).
int stopChannel(int numQmfBands, int sampleRate, int stopIndex)
{
    const int stopMin = stopMinChannel(numQmfBands, sampleRate);
    int v[SBR_NUM_STOP_INDEXES];
    for (int i = 0; i < SBR_NUM_STOP_INDEXES; ++i)
        v[i] = static_cast<int>(stopMin * std::pow(64.0 / stopMin, i * (1.0 / 13.0)) + 0.5);
    int d[SBR_NUM_STOP_INDEXES - 1];
    for (int i = 0; i < SBR_NUM_STOP_INDEXES - 1; ++i)
        d[i] = v[i + 1] - v[i];
    // Sorting puts the smallest steps first, so k2 grows slowly at low indexes. The sum of all 13
    // steps doesn't depend on their order, so index 13 still ends at 64.
    sortIntsAscending(d, SBR_NUM_STOP_INDEXES - 1);
    int k2 = stopMin;
    for (int i = 0; i < stopIndex; ++i)
        k2 += d[i];
    return k2;
}

int offsetRow(int sampleRate, int coreCodecType)
{
    // A nonzero core codec type takes row 6 at every rate, as does a rate that matches no case
    // exactly.
    if (coreCodecType != 0)
        return 6;
    switch (sampleRate)
    {
    case 16000:
        return 0;
    case 22050:
        return 1;
    case 24000:
        return 2;
    case 32000:
        return 3;
    case 44100:
    case 48000:
    case 64000:
        return 4;
    case 88200:
    case 96000:
        return 5;
    default:
        return 6;
    }
}

// Widths of numBands bands from kLow to kHigh on a geometric scale, sorted ascending.
void geometricWidths(int* widths, int numBands, int kLow, int kHigh)
{
    int previous = kLow;
    for (int i = 1; i <= numBands; ++i)
    {
        const int v =
            static_cast<int>(kLow * std::pow(static_cast<double>(kHigh) / kLow, i * (1.0 / numBands)) + 0.5);
        // The widths are differences of successive rounded borders, so they add up to kHigh - kLow
        // and sorting them can't move the region's end. A width may round to zero where bands are
        // narrower than a channel.
        widths[i - 1] = v - previous;
        previous = v;
    }
    sortIntsAscending(widths, numBands);
}

} // namespace

int getStartChannel(int numQmfBands, int sampleRate, int startIndex, int coreCodecType)
{
    if (startIndex < 0 || startIndex >= SBR_NUM_START_INDEXES || sampleRate <= 0)
        return -1;
    const int f = sampleRate < 32000 ? 6000 : (sampleRate < 64000 ? 8000 : 10000);
    const int startMin = static_cast<int>(static_cast<double>(numQmfBands) * f / sampleRate + 0.5);
    return startMin + kSbrStartOffsets[offsetRow(sampleRate, coreCodecType)][startIndex];
}

int getStartFreqHz(int startIndex, int numQmfBands, int sampleRate, int coreCodecType, int /*srMode*/)
{
    const int k0 = getStartChannel(numQmfBands, sampleRate, startIndex, coreCodecType);
    if (k0 < 0 || numQmfBands <= 0)
        return -1;
    return static_cast<int>(static_cast<int64_t>(k0) * sampleRate / (2 * numQmfBands));
}

int getStopFreqHz(int stopIndex, int numQmfBands, int sampleRate)
{
    if (stopIndex < 0 || stopIndex >= SBR_NUM_STOP_INDEXES || numQmfBands <= 0 || sampleRate <= 0)
        return -1;
    // Indexes 14 and 15 are refused above because they depend on the start channel, which isn't
    // known here.
    const int k2 = stopChannel(numQmfBands, sampleRate, stopIndex);
    return static_cast<int>(static_cast<int64_t>(k2) * sampleRate / (2 * numQmfBands));
}

const ErrorRecord* findStartStopChannels(int sampleRate, int numQmfBands, int startIndex, int stopIndex,
                                         int srMode, int* k0, int* k2, int coreCodecType)
{
    if (sampleRate <= 0 || numQmfBands <= 0 || stopIndex < 0)
        return &kError;
    const int start = getStartChannel(numQmfBands, sampleRate, startIndex, coreCodecType);
    if (start < 0)
        return &kError;
    *k0 = start;
    // This amounts to start > numQmfBands / 2: with 64 bands, 32 passes and 33 is refused. *k0 is
    // already written by then, so outputs mean something only when null is returned.
    if (srMode == 1 &&
        static_cast<float>(start * sampleRate) / static_cast<float>(2 * numQmfBands) > sampleRate * 0.25f)
        return &kError;
    int stop;
    if (stopIndex < SBR_NUM_STOP_INDEXES)
        stop = stopChannel(numQmfBands, sampleRate, stopIndex);
    else if (stopIndex == 14)
        stop = 2 * start;
    else
        stop = 3 * start;
    // Limiting comes before the width checks: start 30 tripled is 90, cut to 64, which leaves a
    // width of 34. That passes at 44100 but is refused at 48000.
    stop = std::min(stop, numQmfBands);
    *k2 = stop;
    const int w = stop - start;
    if (w > 48 || w < 1)
        return &kError;
    if (sampleRate == 44100 && w > 35)
        return &kError;
    if (sampleRate >= 48000 && w > 32)
        return &kError;
    return nullptr;
}

// Half the bands are rounded and then doubled, which keeps the count even. One octave at 12 bands
// gives 12; with a warp of 1.3 it is 2 * round(4.6) = 10. A very narrow region can give 0, which
// the caller must reject.
int countRegionBands(int bandsPerOctave, int kHigh, int kLow, double warp)
{
    const double n =
        bandsPerOctave * std::log(static_cast<double>(kHigh) / kLow) / (2.0 * std::log(2.0) * warp);
    return 2 * static_cast<int>(n + 0.5);
}

// Needs widths sorted ascending. What the narrowest gains the widest loses, so the total stays;
// the gain is capped at half their difference. With 2, 3, 4, 8 and widestFirst 4 the change is 2,
// giving 3, 4, 4, 6 after sorting.
void balanceSecondRegion(int* widths, int count, int widestFirst)
{
    const int change = std::min(widestFirst - widths[0], (widths[count - 1] - widths[0]) / 2);
    widths[0] += change;
    widths[count - 1] -= change;
    sortIntsAscending(widths, count);
}

const ErrorRecord* buildMasterFreqTable(int* master, int* numMaster, int k0, int k2, int freqScale,
                                        int alterScale)
{
    if (k0 < 1 || k2 <= k0)
        return &kError;
    if (freqScale <= 0)
    {
        const int range = k2 - k0;
        int width, n;
        if (alterScale == 0)
        {
            width = 1;
            n = 2 * static_cast<int>(static_cast<float>(range) * 0.5f);
        }
        else
        {
            width = 2;
            n = 2 * static_cast<int>(range * 0.25 + 0.5);
        }
        if (n < 1 || n > SBR_MAX_MASTER_BANDS)
            return &kError;
        int widths[SBR_MAX_MASTER_BANDS];
        for (int i = 0; i < n; ++i)
            widths[i] = width;
        // The residual makes the widths add up to k2 - k0 exactly. Too much is taken from the
        // lowest bands, too little is added to the highest, so widths never shrink upwards. With
        // width 2, a range of 14 gives 8 bands and residual -2: two bands of 1, then six of 2.
        int residual = range - n * width;
        for (int i = 0; residual < 0 && i < n; ++i, ++residual)
            --widths[i];
        for (int i = n - 1; residual > 0 && i >= 0; --i, --residual)
            ++widths[i];
        master[0] = k0;
        for (int i = 1; i <= n; ++i)
            master[i] = master[i - 1] + widths[i - 1];
        *numMaster = n;
        return nullptr;
    }
    if (freqScale > 3)
        return &kError;
    static const int kBandsPerOctave[4] = {0, 12, 10, 8};
    const int bands = kBandsPerOctave[freqScale];
    const double warp = alterScale != 0 ? static_cast<double>(1.3f) : 1.0;
    // Above this ratio the first region covers exactly one octave, k0 to 2 * k0, and the rest gets
    // its own band count, lowered by warp.
    const bool twoRegions = static_cast<double>(k2) / k0 > 2.2449;
    const int k1 = twoRegions ? 2 * k0 : k2;

    const int numBands0 = countRegionBands(bands, k1, k0, 1.0);
    if (numBands0 < 1 || numBands0 > SBR_MAX_MASTER_BANDS)
        return &kError;
    int d[SBR_MAX_MASTER_BANDS];
    geometricWidths(d, numBands0, k0, k1);
    // The widths are sorted, so testing the first one rules out any empty band.
    if (d[0] <= 0)
        return &kError;
    master[0] = k0;
    for (int i = 1; i <= numBands0; ++i)
        master[i] = master[i - 1] + d[i - 1];
    if (!twoRegions)
    {
        *numMaster = numBands0;
        return nullptr;
    }
    const int numBands1 = countRegionBands(bands, k2, k1, warp);
    if (numBands1 < 1 || numBands0 + numBands1 > SBR_MAX_MASTER_BANDS)
        return &kError;
    int e[SBR_MAX_MASTER_BANDS];
    geometricWidths(e, numBands1, k1, k2);
    if (e[0] < d[numBands0 - 1])
        balanceSecondRegion(e, numBands1, d[numBands0 - 1]);
    master[numBands0] = k1;
    for (int j = 1; j <= numBands1; ++j)
        master[numBands0 + j] = master[numBands0 + j - 1] + e[j - 1];
    *numMaster = numBands0 + numBands1;
    return nullptr;
}

const ErrorRecord* buildHighResTable(int* high, int* numHigh, const int* master, int numMaster,
                                     int* xoverBand, int srMode, int numQmfBands)
{
    const int limit = srMode == 1 ? numQmfBands >> 1 : numQmfBands;
    int xover = *xoverBand;
    // The range tests must come first, as they guard the index into master. The fallback takes the
    // highest border below the limit but leaves at least one band.
    if (xover < 0 || xover > numMaster || master[xover] > limit)
    {
        xover = 0;
        while (xover + 1 < numMaster && master[xover + 1] < limit)
            ++xover;
        *xoverBand = xover;
    }
    *numHigh = numMaster - xover;
    for (int k = 0; k <= *numHigh; ++k)
        high[k] = master[xover + k];
    return nullptr;
}

void buildLowResTable(int* low, int* numLow, const int* high, int numHigh)
{
    // An odd count leaves the first band unpaired: five high bands give borders 0, 1, 3 and 5 of
    // the high table. Both cases keep the first and last border.
    if ((numHigh & 1) == 0)
    {
        *numLow = numHigh / 2;
        for (int k = 0; k <= *numLow; ++k)
            low[k] = high[2 * k];
    }
    else
    {
        *numLow = (numHigh + 1) / 2;
        low[0] = high[0];
        for (int k = 1; k <= *numLow; ++k)
            low[k] = high[2 * k - 1];
    }
}

const ErrorRecord* buildNoiseBandTable(int* noise, int* numNoise, const int* low, int numLow, int noiseBands)
{
    if (numLow <= 0 || low[0] <= 0)
        return &kError;
    int nq = 1;
    if (noiseBands > 0)
    {
        // The factor 1.4426950 is about 1 / ln 2, so noiseBands counts bands per octave: low
        // borders from 10 to 40 with a setting of 2 give 4.
        nq = static_cast<int>(noiseBands * std::log(static_cast<double>(low[numLow]) / low[0]) * 1.4426950 +
                              0.5);
        nq = std::clamp(nq, 1, static_cast<int>(SBR_MAX_NOISE_BANDS));
    }
    // With no more noise bands than low bands, every step below advances at least one border.
    nq = std::min(nq, numLow);
    int index = 0;
    noise[0] = low[0];
    for (int k = 1; k <= nq; ++k)
    {
        // Dividing what remains by the bands still to place ends exactly at numLow: 7 low bands in
        // 3 noise bands give indexes 2, 4, 7.
        index += (numLow - index) / (nq + 1 - k);
        noise[k] = low[index];
    }
    *numNoise = nq;
    return nullptr;
}
