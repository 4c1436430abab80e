#pragma once
// Noise-floor quantisation and the coding of one frame's envelope and noise values in the layout of
// its stereo mode; in the per-frame mode both layouts are tried and the smaller payload kept.

#include "SbrRecords.h"
#include "encoder/core/PayloadBuffers.h"

// One frame's values between estimation and coding.
struct SbrFrameValues
{
    const SbrFrameGrid* grid[2];
    int values[2][SBR_MAX_ENVELOPES * SBR_MAX_FREQ_BANDS];  // per channel, or level and balance
    int coupled[2][SBR_MAX_ENVELOPES * SBR_MAX_FREQ_BANDS]; // the coupled trial's level and balance
    float maxBalanceError;
    float noise[2][SBR_MAX_NOISE_VALUES];    // noise-floor levels per channel
    int noiseCoded[2][SBR_MAX_NOISE_VALUES]; // quantised (then coded) noise of the frame
    int noiseCoupled[2][SBR_MAX_NOISE_VALUES];
};

// Independent quantisation: ceil, at most 30.
int quantiseNoiseLevel(float x);

// Coupled level and balance of two channels' noise levels, quantised.
void coupleNoiseLevels(const float* n0, const float* n1, int* level, int* balance);

// Copies coded values into the channel's payload record.
void storeFrameValues(SbrEnvData* env, const int* values, const int* noise);

// Steps of the frame's coding for its stereo mode (0, 1, 2, 3 or 4); returns the mode the frame was
// coded in (3 becomes 1 or 2). Leaves the coded values in frame->values and frame->noiseCoded.
int codeStereoFrame(SbrEncoder* enc, PayloadBuffers* payload, int stereoMode, SbrFrameValues* frame);
