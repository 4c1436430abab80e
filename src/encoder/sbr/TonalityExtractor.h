/*
 * Holds one channel's tonality analysis between frames and declares the calls that drive it. An
 * extractor is created once, then takes calcTonality and calcTonCorrParams in that order for each
 * frame; a reset adapts it to new band tables without clearing its history. Its row pointers refer
 * to arrays inside the same struct, so it must not be copied by value.
 */
#pragma once
// Tonality correction of one SBR channel: per-QMF-channel tonality quotas of the frame, the map from
// each high-band channel to the low-band channel the decoder's patch copies into it, and from those
// the inverse-filtering levels, the missing-harmonics flags and the noise-floor levels.

#include "encoder/core/ErrorRecord.h"

struct SbrFrameGrid;
struct NoiseFloorEstimator;
struct InvFiltDetector;
struct MissingHarmonicsDetector;

enum
{
    TONALITY_MAX_ESTIMATES = 6,
    TONALITY_CHANNELS = 64,
    TONALITY_MAX_PATCHES = 6
};

// A run of numBands high-band channels and the low-band channels copied into them; sourceStop is
// exclusive. sourceStart + sourceOffset equals targetStartAfterGap, which lies patchGap channels
// above targetStart.
struct SbrPatch
{
    int sourceStart;
    int sourceStop;
    int targetStart;
    int targetStartAfterGap;
    int sourceOffset;
    int numBands;
};

struct SbrTonalityExtractor
{
    // Creation leaves this 0, so inverse-filtering detection stays off until the owner sets it.
    int invfDetect;
    // This and the next field are rows of the estimate buffer, not slots, and lie at or before
    // bufferStart.
    int noiseStartEstimate;
    int invfStartEstimate;
    // Set when a transient fell too close to the last border to count for its own frame.
    int transientCarry;
    int transientOffset;
    // Source channel of each QMF channel: itself below the first patch, -1 in a gap.
    int indexVector[TONALITY_CHANNELS];
    int stopChannel;
    // First row of the newest estimates; the rows before it are history.
    int bufferStart;
    int bufferLength;
    int estimatesPerFrame;
    int numChannels;
    int estimateStep;
    int estimateLength;
    int estimateFirstSlot;
    float energyPerEstimate[TONALITY_MAX_ESTIMATES];
    float energyPerChannel[TONALITY_CHANNELS];
    float quotaStore[TONALITY_MAX_ESTIMATES][TONALITY_CHANNELS];
    float* quota[TONALITY_MAX_ESTIMATES];
    int signStore[TONALITY_MAX_ESTIMATES][TONALITY_CHANNELS];
    int* sign[TONALITY_MAX_ESTIMATES];
    float channelEnergyStore[TONALITY_MAX_ESTIMATES][TONALITY_CHANNELS];
    float* channelEnergy[TONALITY_MAX_ESTIMATES];
    SbrPatch patches[TONALITY_MAX_PATCHES];
    int patchGap;
    int firstSourceChannel;
    int numPatches;
    MissingHarmonicsDetector* missingHarmonicsDetector;
    NoiseFloorEstimator* noiseFloorEstimator;
    InvFiltDetector* invFiltDetector;
};

// On success the caller owns *out and releases it with destroyTonCorrParamExtr.
const ErrorRecord* createTonCorrParamExtr(SbrTonalityExtractor** out, int frameSize, int timeSlots,
                                          int qmfSlots, int lookAhead, int sampleRate, int numChannels,
                                          int patchMode, int kx, const int* masterTable, int numMaster,
                                          int noiseLevelLimit, const int* lowTable, int numLow,
                                          const int* highTable, int numHigh, int noiseBands,
                                          const int* noiseOffsets, int harmonicsEnabled, int freqVariant,
                                          int coreCodecType);
const ErrorRecord* resetTonCorrParamExtr(SbrTonalityExtractor* ext, int patchMode, int kx,
                                         const int* masterTable, int numMaster, int sampleRate,
                                         const int* lowTable, int numLow, const int* highTable, int numHigh,
                                         int numChannels, int coreCodecType);
void destroyTonCorrParamExtr(SbrTonalityExtractor* ext, int coreCodecType);

// The noise bands of the extractor's noise-floor estimator.
int tonalityNoiseBandCount(const SbrTonalityExtractor* ext);

// real and imag: one row per QMF slot of the frame.
void calcTonality(SbrTonalityExtractor* ext, float* const* real, float* const* imag);

// missingHarmonics needs room for numHigh entries; only mode 2 runs the search, other modes clear
// them.
void calcTonCorrParams(SbrTonalityExtractor* ext, int* invfLevels, float* noiseLevels,
                       int* missingHarmonicsFlag, int* missingHarmonics, int* bandCompensation,
                       const SbrFrameGrid* grid, const int* transientInfo, const int* highTable, int numHigh,
                       int coreCodecType, int missingHarmonicsMode);
