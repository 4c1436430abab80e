#pragma once
// Stereo pre-processing: narrows the stereo image of channel pairs at low bit rates by scaling their
// side signal, by an attenuation that follows the pair's levels and perceptual entropy. Narrowing moves
// part of the louder channel into the quieter one, so the side gain of a frame is held where neither
// channel's peak in that frame rises over its own by more than the configured rise (none).

#include "ElementConfig.h"
#include "PsyOutChannel.h"

struct StereoPreProcessingState
{
    int enabled;
    float peNormFactor;
    float attIncrease;
    float attDecrease;
    float avgLeft, avgRight, avgMid, avgSide;
    float smoothedPe;
    float avgSideToMid; // dB
    float lastDiff;     // dB
    float lastEnergy;
    float impactFactor;
    float currentAttenuation; // dB
    float sideGain;
};

struct CoreToolConfig
{
    StereoPreProcessingState* element[2]; // null for elements without the tool
    float constAttenuation;               // dB; 0 = adaptive
    float maxAttenuation;
    int flag;
    float lrDiffLow, lrDiffHigh;
    float smRatioLow, smRatioHigh;
    float peLow;
    float peCritical;
    float peImpactMax;
    float maxChannelRise; // dB: how far narrowing may lift a channel's peak in a frame over its own
};

// elementBits[i]: bits per frame of element i (the frame value times its weight). With enabled 0, or
// when no element qualifies (pairs below 60000 bit/s up to 24000 Hz, below 120000 bit/s above), nothing
// is created and *out is left as it was. Returns 0, or -1 when memory runs out (nothing kept).
int createCoreToolConfig(int enabled, CoreToolConfig** out, int sampleRate, int bitRate, int flag,
                         const ElementConfig* elements, const int* elementBits, float bandwidthRatio);
void freeCoreToolConfig(CoreToolConfig* config);

// Once per frame before the analysis: scales the side of left/right (length samples each) in place.
// *sideGain receives the factor. Returns 0.
int applyStereoPreProcessing(const CoreToolConfig* config, StereoPreProcessingState* state, float* left,
                             float* right, int length, float* sideGain);

// After the frame: the pair's energies from its analysis and the smoothed PE (pe x peScale). Returns 0.
// gain (0 to 1) raised, where needed, to the smallest side gain at which neither channel of left/right
// (length samples each) peaks over rise (a factor, 1 or more) times its own peak once the side is
// scaled by it.
float boundStereoSideGain(const float* left, const float* right, int length, float rise, float gain);

int updateStereoPreProcessing(const PsyOutChannel* left, const PsyOutChannel* right, float peScale,
                              int enabled, StereoPreProcessingState* state, float pe);
