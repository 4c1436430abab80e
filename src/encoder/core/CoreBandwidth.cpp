/*
 * Picks the audio bandwidth of channel elements from a request or a bit-rate table, and converts
 * between frequencies and band indexes. The functions keep no state, and the caller owns every
 * array.
 */
#include "CoreBandwidth.h"

namespace
{

struct BandwidthRow
{
    int from;
    int to;
    int mono;
    int multi; // every channel count other than 1
};

// Both ends of a rate range are inclusive and the ranges join without gaps up to 199999. Two
// channels at 64000 have 32000 each and get 12500 Hz.
const BandwidthRow kDefaultBandwidth[] = {
    {0, 11999, 3800, 5150},       {12000, 19999, 5150, 6600},   {20000, 27999, 7200, 8500},
    {28000, 39999, 9950, 12500},  {40000, 47999, 12400, 13500}, {48000, 55999, 13500, 15500},
    {56000, 71999, 15500, 16000}, {72000, 95999, 17600, 17600}, {96000, 199999, 24000, 24000},
};

} // namespace

int selectCoreBandwidth(float* result, const float* requested, int bitRate, int sampleRate, int channels,
                        int elementCount)
{
    if (elementCount <= 0)
        return 0;
    bool needTable = false;
    for (int e = 0; e < elementCount; ++e)
    {
        if (requested != nullptr && requested[2 * e] != 0.0f)
        {
            result[2 * e] = static_cast<float>(static_cast<int>(requested[2 * e]));
            result[2 * e + 1] = static_cast<float>(static_cast<int>(requested[2 * e + 1]));
        }
        else
        {
            needTable = true;
        }
    }
    if (!needTable)
        return 0;

    int status = 1;
    float bw = result[0];
    if (channels > 0)
    {
        const int perChannel = bitRate / channels;
        for (const BandwidthRow& row : kDefaultBandwidth)
        {
            if (perChannel >= row.from && perChannel <= row.to)
            {
                bw = static_cast<float>(channels == 1 ? row.mono : row.multi);
                status = 0;
                break;
            }
        }
    }
    // Nothing above half the sampling rate can be coded: 12500 Hz at a rate of 16000 becomes 8000.
    if (bw > static_cast<float>(sampleRate / 2))
        bw = 0.5f * static_cast<float>(sampleRate);
    for (int e = 0; e < elementCount; ++e)
    {
        if (requested != nullptr && requested[2 * e] != 0.0f)
            continue;
        result[2 * e] = bw;
        result[2 * e + 1] = bw;
    }
    return status;
}

int bandToFrequency(int band, float sampleRate, int lastOffset, const int* bandOffsets)
{
    // With offset 513, last offset 1024 and 48000 Hz this is 0.5 + 24000 x 512 / 1024, cut to
    // 12000.
    return static_cast<int>(0.5f + 0.5f * sampleRate * static_cast<float>(bandOffsets[band] - 1) /
                                       static_cast<float>(lastOffset));
}

int frequencyToBandDown(float frequency, float sampleRate, int bandCount, const int* bandOffsets)
{
    // Rounds to the nearest line: 12000 Hz at 48000 with 1024 lines gives 512.5, cut to 512.
    const int line =
        static_cast<int>((frequency / sampleRate) * 2.0f * static_cast<float>(bandOffsets[bandCount]) + 0.5f);
    for (int b = 0; b < bandCount; ++b)
        if (line < bandOffsets[b + 1])
            return b;
    return bandCount;
}

void sortIndicesByKey(const float* keys, int* indices, int n)
{
    for (int i = 0; i < n; ++i)
        indices[i] = i;
    for (int i = 1; i < n; ++i)
    {
        const int index = indices[i];
        int j = i - 1;
        // The strict comparison stops at an equal key, which keeps equal keys in their first
        // order. This insertion sort takes quadratic time, so it suits short lists.
        while (j >= 0 && keys[indices[j]] > keys[index])
        {
            indices[j + 1] = indices[j];
            --j;
        }
        indices[j + 1] = index;
    }
}
