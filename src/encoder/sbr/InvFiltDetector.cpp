/*
 * Rates each noise band by how tonal the input is there against the low-band source patched into
 * it, and turns the pair into a filtering level. Each detect call pushes one mean quota per band
 * and side into a three-entry history, smooths it, takes logarithms and sorts the results into
 * regions. The source and input regions pick a table entry, which the frame's energy region can
 * only lower. Histories and previous regions live in the detector, so calls must follow frame
 * order, and the detector must be created first.
 */
#include "InvFiltDetector.h"

#include <algorithm>
#include <cmath>
#include <new>

// Four ascending thresholds split a value into five regions, 0 to 4, which is why the tables and
// the compensation hold five entries a side.
struct InvfDetectorParams
{
    float sbrThresholds[4];
    float origThresholds[4];
    float energyThresholds[4];
    float hysteresis;
    int energyCompensation[5];
    int regionTable[5][5];
    int transientRegionTable[5][5];
};

namespace
{

const ErrorRecord kError = ENCODER_ERROR_RECORD;

const InvfDetectorParams kSetA = {
    {1, 10, 14, 19},
    {0, 3, 7, 10},
    {25, 30, 35, 40},
    1.0f,
    {-4, -3, -2, -1, 0},
    {{2, 1, 0, 0, 0}, {2, 1, 0, 0, 0}, {3, 2, 1, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}},
    {{1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}},
};
// Differs from kSetA only in the region tables; its two tables are equal, so a transient changes
// nothing here.
const InvfDetectorParams kSetB = {
    {1, 10, 14, 19},
    {0, 3, 7, 10},
    {25, 30, 35, 40},
    1.0f,
    {-4, -3, -2, -1, 0},
    {{2, 2, 1, 0, 0}, {2, 2, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}},
    {{2, 2, 1, 0, 0}, {2, 2, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}},
};
// Oldest first and summing to one: from an empty history a constant quota reads half of itself on
// the first call, seven eighths on the second and whole on the third.
const float kHistoryFilter[3] = {0.125f, 0.375f, 0.5f};

int region(float value, const float* t)
{
    if (value < t[0])
        return 0;
    int n = 0;
    for (int i = 0; i < 4; ++i)
        if (t[i] <= value)
            ++n;
    return n;
}

// Widens the previous region by the hysteresis on both sides, so a value hovering at a border does
// not flip the level. With base 1, 10, 14, 19 and previous region 1 the borders become 0, 11, 14,
// 19: 10.5 stays in region 1 instead of entering 2.
int regionWithHysteresis(float value, const float* base, float hysteresis, int previous)
{
    float t[4] = {base[0], base[1], base[2], base[3]};
    if (previous < 4)
        t[previous] += hysteresis;
    if (previous > 0)
        t[previous - 1] -= hysteresis;
    return region(value, t);
}

} // namespace

const ErrorRecord* createInvFiltDetector(InvFiltDetector** out, int coreCodecType, const int* bandTable,
                                         int numBands, int freqVariant)
{
    *out = nullptr;
    if (coreCodecType != 0 || numBands < 1 || numBands > 10)
        return &kError;
    InvFiltDetector* det = new (std::nothrow) InvFiltDetector{};
    if (det == nullptr)
        return &kError;
    det->historyLength = 2;
    det->numBandsAllocated = 10;
    det->params = freqVariant ? &kSetB : &kSetA;
    resetInvFiltDetector(det, bandTable, numBands, coreCodecType);
    *out = det;
    return nullptr;
}

// Reads numBands + 1 borders. Histories and previous regions are kept and carry on by band index.
const ErrorRecord* resetInvFiltDetector(InvFiltDetector* det, const int* bandTable, int numBands,
                                        int coreCodecType)
{
    if (coreCodecType != 0 || numBands < 1 || numBands > det->numBandsAllocated)
        return &kError;
    std::copy(bandTable, bandTable + numBands + 1, det->bandTable);
    det->numBands = numBands;
    return nullptr;
}

void destroyInvFiltDetector(InvFiltDetector* det)
{
    delete det;
}

void detectInvFiltLevels(InvFiltDetector* det, float* const* quota, const float* energyPerEstimate,
                         const int* indexVector, int s, int t, int transientFrame, int* levels, int)
{
    const InvfDetectorParams* p = det->params;
    // At least 1, so that an empty estimate range gives zero means rather than a division by zero.
    const int count = std::max(t - s, 1);
    double avgEnergy = 0.0;
    for (int e = s; e < t; ++e)
        avgEnergy += energyPerEstimate[e];
    avgEnergy /= count;
    for (int i = 0; i < det->numBands; ++i)
    {
        InvfDetectorValues& v = det->values[i];
        const int lo = det->bandTable[i], hi = det->bandTable[i + 1];
        double orig = 0.0, src = 0.0;
        for (int k = lo; k < hi; ++k)
        {
            for (int e = s; e < t; ++e)
            {
                orig += quota[e][k] / count;
                // A channel without a source adds nothing but still counts in the width, which
                // lowers the source's mean.
                if (indexVector[k] >= 0)
                    src += quota[e][indexVector[k]] / count;
            }
        }
        const int width = std::max(hi - lo, 1);
        v.origQuotaMean[0] = v.origQuotaMean[1];
        v.origQuotaMean[1] = v.origQuotaMean[2];
        v.origQuotaMean[2] = static_cast<float>(orig / width);
        v.sbrQuotaMean[0] = v.sbrQuotaMean[1];
        v.sbrQuotaMean[1] = v.sbrQuotaMean[2];
        v.sbrQuotaMean[2] = static_cast<float>(src / width);
        v.avgEnergy = static_cast<float>(avgEnergy);
        v.origQuotaMeanFilt = v.sbrQuotaMeanFilt = 0.0f;
        for (int h = 0; h < 3; ++h)
        {
            v.origQuotaMeanFilt += kHistoryFilter[h] * v.origQuotaMean[h];
            v.sbrQuotaMeanFilt += kHistoryFilter[h] * v.sbrQuotaMean[h];
        }
        // The factor is 3 / ln 2, so a doubled quota adds 3; the small offset keeps the logarithm
        // finite at zero.
        const float vSrc = static_cast<float>(4.3280851 * std::log(v.sbrQuotaMeanFilt + 1e-12));
        const float vOrig = static_cast<float>(4.3280851 * std::log(v.origQuotaMeanFilt + 1e-12));
        const float vNrg = static_cast<float>(2.1640425 * std::log(v.avgEnergy + 1e-12));
        const int rSrc = regionWithHysteresis(vSrc, p->sbrThresholds, p->hysteresis, det->prevRegionSbr[i]);
        const int rOrig =
            regionWithHysteresis(vOrig, p->origThresholds, p->hysteresis, det->prevRegionOrig[i]);
        const int rNrg = region(vNrg, p->energyThresholds);
        det->prevRegionSbr[i] = rSrc;
        det->prevRegionOrig[i] = rOrig;
        const int base = transientFrame ? p->transientRegionTable[rSrc][rOrig] : p->regionTable[rSrc][rOrig];
        // Quiet frames weaken the filtering: a table entry of 3 in energy region 2 gives 3 - 2 =
        // 1, and in region 0 it is clamped to 0.
        levels[i] = std::max(0, base + p->energyCompensation[rNrg]);
    }
}
