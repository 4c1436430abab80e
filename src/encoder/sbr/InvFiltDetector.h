#pragma once
// Inverse-filtering level (0 off .. 3 strong) per noise band: how tonal the input's high band is
// against the low-band source the decoder copies into it, by regions with hysteresis.

#include "encoder/core/ErrorRecord.h"

struct InvfDetectorValues
{
    float origQuotaMean[3]; // oldest first
    float sbrQuotaMean[3];
    float origQuotaMeanFilt;
    float sbrQuotaMeanFilt;
    float avgEnergy;
};

struct InvfDetectorParams;

struct InvFiltDetector
{
    int historyLength;
    int prevRegionSbr[10];
    int prevRegionOrig[10];
    int bandTable[11];
    int numBands;
    int numBandsAllocated;
    const InvfDetectorParams* params;
    InvfDetectorValues values[10];
};

const ErrorRecord* createInvFiltDetector(InvFiltDetector** out, int coreCodecType, const int* bandTable,
                                         int numBands, int freqVariant);
const ErrorRecord* resetInvFiltDetector(InvFiltDetector* det, const int* bandTable, int numBands,
                                        int coreCodecType);
void destroyInvFiltDetector(InvFiltDetector* det);

void detectInvFiltLevels(InvFiltDetector* det, float* const* quota, const float* energyPerEstimate,
                         const int* indexVector, int firstEstimate, int endEstimate, int transientFrame,
                         int* levels, int coreCodecType);
