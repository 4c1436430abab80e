#pragma once
// Per frame and channel: is there a transient in the QMF-channel energies, and in which time slot;
// and without one, should the frame still be split into two envelopes.

#include "encoder/core/ErrorRecord.h"

struct SbrTransientDetector
{
    float* candidateBuffer; // columns + bufferLength measures
    float energyThreshold;
    float splitThreshold;
    int scanLength;
    int columns;
    float lastLowEnergy;
    int cutoffChannel;
    int windowLength;
    float averageFactor;
    int peakSeen;
    float peakMaximum;
    int lookahead;
};

const ErrorRecord* createTransientDetector(SbrTransientDetector** out, int frameLength, int sampleRate,
                                           float bitrateRatio, float threshold, int cutoffChannel,
                                           float averageFactor, int columns, int qmfChannels, int lookahead,
                                           int bufferLength);
void destroyTransientDetector(SbrTransientDetector* det);

// rows: the energy rows from the extractor's read offset (the coded frame, then the look-ahead).
// transientInfo: {slot or split decision, transient flag}.
void detectTransient(float* const* rows, SbrTransientDetector* det, int* transientInfo, int slotLength);
void decideFrameSplit(float* const* rows, SbrTransientDetector* det, const int* highResTable,
                      int numHighResBands, int slotLength, int columns, int* transientInfo);
