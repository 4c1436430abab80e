#pragma once
// The per-frame SBR analysis of one stream and the per-channel state it keeps between frames (QMF
// history and QMF-channel energies).

#include "EnvExtractorState.h"
#include "SbrRecords.h"
#include "encoder/core/ErrorRecord.h"
#include "encoder/core/PayloadBuffers.h"

const ErrorRecord* createEnvExtractor(SbrEnvExtractor** out, int columns, int channels, int bankSpan,
                                      int slots, int slotLength, SbrCommonData* common);
int destroyEnvExtractor(SbrEnvExtractor* ext);

// Analyses and codes one frame and writes its payload.
void sbrExtractEnvelope(const float* samples, SbrEncoder* enc, int stereoMode, PayloadBuffers* payload);
