/*
 * Sums squared lines into band energies, spreads values between neighbouring bands and limits
 * thresholds against the previous window. The functions work on plain float arrays indexed by
 * band, and an offset array needs sfbCnt + 1 entries because band b ends where b + 1 starts. What
 * lasts from one call to the next is the caller's thrNm1 array.
 */
#include "PsyEnergy.h"

#include <algorithm>

namespace
{
const float smallestNormal = 1.1754944e-38f;
}

void calcBandEnergy(const float* spectrum, const int* sfbOffset, int sfbCnt, float* sfbEnergy,
                    float* totalEnergy)
{
    float total = 0.0f;
    for (int b = 0; b < sfbCnt; b++)
    {
        float e = 0.0f;
        for (int j = sfbOffset[b]; j < sfbOffset[b + 1]; j++)
            e += spectrum[j] * spectrum[j];
        sfbEnergy[b] = e;
        total += e;
    }
    *totalEnergy = total;
}

void calcBandEnergyMidSide(const float* spectrumLeft, const float* spectrumRight, const int* sfbOffset,
                           int sfbCnt, float* sfbEnergyMid, float* totalEnergyMid, float* sfbEnergySide,
                           float* totalEnergySide)
{
    float totalMid = 0.0f, totalSide = 0.0f;
    for (int b = 0; b < sfbCnt; b++)
    {
        float mid = 0.0f, side = 0.0f;
        for (int j = sfbOffset[b]; j < sfbOffset[b + 1]; j++)
        {
            const float m = spectrumLeft[j] + spectrumRight[j];
            const float s = spectrumLeft[j] - spectrumRight[j];
            mid += m * m;
            side += s * s;
        }
        // The sums were taken on L+R and L-R, so a quarter gives the energy of the halved signals:
        // L = R = 2 gives 16 * 0.25 = 4 for the mid and 0 for the side.
        sfbEnergyMid[b] = 0.25f * mid;
        sfbEnergySide[b] = 0.25f * side;
        totalMid += sfbEnergyMid[b];
        totalSide += sfbEnergySide[b];
    }
    *totalEnergyMid = totalMid;
    *totalEnergySide = totalSide;
}

void spreadingMax(int sfbCnt, const float* maskLowFactor, const float* maskHighFactor, float* values)
{
    for (int b = 1; b < sfbCnt; b++)
        values[b] = std::max(values[b], maskHighFactor[b] * values[b - 1]);
    // This pass reads values the upward pass has already raised, so swapping the loops changes the
    // result.
    for (int b = sfbCnt - 2; b >= 0; b--)
        values[b] = std::max(values[b], maskLowFactor[b] * values[b + 1]);
}

void preEchoControl(float* thrNm1, int sfbCnt, float maxAllowedIncreaseFactor,
                    float minRemainingThresholdFactor, float* sfbThreshold, float* sfbPreEchoFactor)
{
    for (int b = 0; b < sfbCnt; b++)
    {
        const float t = sfbThreshold[b];
        const float upper = thrNm1[b] * maxAllowedIncreaseFactor;
        const float lower = t * minRemainingThresholdFactor;
        // Stored only after upper has been taken from the old value.
        thrNm1[b] = t;
        // The lower bound wins: with t = 100, a previous 10, a rise of 2 and a keep of 0.01 the
        // result is 20, but after a previous 0 it is 1.
        const float limited = std::max(lower, std::min(t, upper));
        sfbThreshold[b] = limited;
        // smallestNormal keeps the division defined for a zero threshold, where the factor becomes
        // its floor of 0.01.
        sfbPreEchoFactor[b] = std::max(0.01f, limited / (t + smallestNormal));
    }
}
