#pragma once
// Strong tones in the input's high band that the decoder's patch will not reproduce: per
// high-resolution band the add-harmonic flag, followed across estimates and frames, plus an envelope
// compensation for the neighbour of a tone that sits on a band border.

#include "encoder/core/ErrorRecord.h"

struct SbrFrameGrid;

enum
{
    MH_MAX_BANDS = 48,
    MH_MAX_ESTIMATES = 6
};

struct MhGuide
{
    float diffGuide[MH_MAX_BANDS];
    float toneGuide[MH_MAX_BANDS];
};

struct MissingHarmonicsDetector
{
    int numBands;
    int sampleRate;
    int prevFlags[MH_MAX_BANDS];
    int prevTransientFlag;
    int prevTransientFrame;
    int prevTransientPos;
    int transientOffset;
    int bufferStart;
    int bufferLength;
    int estimatesPerFrame;
    int timeSlots;
    int frameStart; // first estimate of the coded frame (the estimates after it look ahead)
    int prevCompensation[MH_MAX_BANDS];
    int detection[MH_MAX_ESTIMATES][MH_MAX_BANDS];
    float tonalDiff[MH_MAX_ESTIMATES][MH_MAX_BANDS];
    float sfmInput[MH_MAX_ESTIMATES][MH_MAX_BANDS];
    float sfmSource[MH_MAX_ESTIMATES][MH_MAX_BANDS];
    // Whether the band's energy in the estimate fell to a ring-down of the estimate's before it.
    int ringDown[MH_MAX_ESTIMATES][MH_MAX_BANDS];
    double lastEnergy[MH_MAX_BANDS]; // each band's energy in the newest estimate
    int maxTimeDistance;
    float diffThreshold;
    float diffGuideFloor;
    float toneThreshold;
    float toneGuideFloor;
    float sfmSourceThreshold;
    float sfmInputThreshold;
    float toneGuideDecay;
    float diffGuideDecay;
    float edgeDropThreshold;
    float edgeBelowThreshold;
    float edgeAboveThreshold;
    int maxCompensation;
    MhGuide guide[MH_MAX_ESTIMATES + 1];
};

const ErrorRecord* createMissingHarmonicsDetector(MissingHarmonicsDetector** out, int frameSize,
                                                  int sampleRate, const int* highTable, int numHigh,
                                                  int numChannels, int bufferLength, int bufferStart,
                                                  int estimatesPerFrame, int coreCodecType);
const ErrorRecord* resetMissingHarmonicsDetector(MissingHarmonicsDetector* det, const int* highTable,
                                                 int numHigh);
void destroyMissingHarmonicsDetector(MissingHarmonicsDetector* det);

// channelEnergy (optional): the energy of every estimate's QMF channels, rows like quota's.
void detectMissingHarmonics(MissingHarmonicsDetector* det, float* const* quota, int* const* sign,
                            const int* indexVector, const SbrFrameGrid* grid, const int* transientInfo,
                            int* frameFlag, int* flags, const int* highTable, int numHigh, int* compensation,
                            const float* energyPerChannel, const float* const* channelEnergy = nullptr);
