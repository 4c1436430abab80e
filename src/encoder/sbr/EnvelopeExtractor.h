#pragma once
// The per-frame SBR analysis of one stream and the per-channel state it keeps between frames (QMF
// history and QMF-channel energies).

#include "SbrRecords.h"
#include "encoder/core/ErrorRecord.h"
#include "encoder/core/PayloadBuffers.h"

struct SbrEnvExtractor
{
    float** energyRows; // 2 x columns rows: the coded frame, then the newest energies (look-ahead)
    float** qmfReal;    // columns + columns / 2 rows: history, then the frame's new columns
    float** qmfImag;
    int* bandCompensation; // SBR_MAX_FREQ_BANDS
    int energyReadOffset;
    int energyWriteOffset;
    int qmfReadOffset;
    int qmfWriteOffset;
    int columns;
    int channels;
    int slotLength;
    int sentHarmonic[SBR_MAX_FREQ_BANDS]; // the added sinusoids of the last frame written
};

const ErrorRecord* createEnvExtractor(SbrEnvExtractor** out, int columns, int channels, int bankSpan,
                                      int slots, int slotLength, SbrCommonData* common);
int destroyEnvExtractor(SbrEnvExtractor* ext);

// Analyses and codes one frame and writes its payload.
void sbrExtractEnvelope(const float* samples, SbrEncoder* enc, int stereoMode, PayloadBuffers* payload);
