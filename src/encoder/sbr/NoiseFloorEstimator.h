#pragma once
// Noise-floor levels of one channel and frame per noise envelope and noise band, from the tonality
// quotas of the input's high band and of its low-band source, smoothed over time.

#include "encoder/core/ErrorRecord.h"

struct SbrFrameGrid;

struct NoiseFloorEstimator
{
    float history[4][10]; // oldest first
    int bandTable[11];
    float maxLevel;
    float weight;
    int numBands;
    int noiseBandsSetting;
    float bandFactor[5];
    int timeSlots;
    int historyLength;
    const float* filter;
    int invfThreshold;
};

const ErrorRecord* createNoiseFloorEstimator(NoiseFloorEstimator** out, int noiseLevelLimit,
                                             const int* lowTable, int numLow, int noiseBands,
                                             const int* noiseOffsets, int timeSlots, int freqVariant);
const ErrorRecord* resetNoiseFloorEstimator(NoiseFloorEstimator* est, const int* lowTable, int numLow);
void destroyNoiseFloorEstimator(NoiseFloorEstimator* est);

// levels: [noise envelope][noise band] on the noise-floor scale (6 - log2 of the level). quota rows hold
// one estimate each (bufferLength of them); indexVector maps a channel to its patch source.
void estimateNoiseFloor(NoiseFloorEstimator* est, const SbrFrameGrid* grid, float* levels,
                        float* const* quota, const int* indexVector, int missingHarmonicsFlag,
                        int firstEstimate, int estimatesPerFrame, int bufferLength, int transientFrame,
                        const int* invfLevels, int coreCodecType);
