#pragma once
// Rate control of the core coder by perceptual entropy (PE): measures the PE of an element's
// thresholds, grants PE from the bit reservoir, lowers the thresholds until the PE fits the grant and
// splits the element's bits between its channels.

#include "MsStereo.h"
#include "PsyOutChannel.h"

enum
{
    THRESHOLD_ADJUST_MAX_ELEMENTS = 2
};

struct ReservoirParams
{
    float clipSaveLow, clipSaveHigh, minSave, maxSave;
    float clipSpendLow, clipSpendHigh, minSpend, maxSpend;
};

struct ChannelPeData
{
    float ldEnergy[PSY_OUT_MAX_SFB];
    int nLines[PSY_OUT_MAX_SFB];
    float bandPe[PSY_OUT_MAX_SFB];
    float bandConstPart[PSY_OUT_MAX_SFB];
    int bandActiveLines[PSY_OUT_MAX_SFB];
    float pe;
    float constPart;
    int activeLines;
    // The rate loop counts a frame's PE again and again with most thresholds unchanged: each band's
    // last positive threshold and its log2, so that only a changed one costs a logarithm.
    float countedThreshold[PSY_OUT_MAX_SFB];
    float ldThreshold[PSY_OUT_MAX_SFB];
};

struct ElementPeData
{
    ChannelPeData channel[2];
    float pe;
    float constPart;
    float activeLines;
    float offset;
};

struct HoleAvoidanceParams
{
    int shapeMinSnr;
    int startBandLong;
    int startBandShort;
};

struct MinSnrParams
{
    float maxReduction;
    float startRatio;
    float maxRatio;
    float reductionSlope;
    float reductionOffset;
};

// Rate state of one channel element, kept from frame to frame.
struct ElementRateState
{
    float lowPe, highPe;
    float peOffset;
    HoleAvoidanceParams holeAvoidance;
    MinSnrParams minSnr;
    float grantedPeLast;
    int dynamicBitsLast;
    float peCorrection;
    float formFactor[2][PSY_OUT_MAX_SFB];
    float nLinesEstimate[2][PSY_OUT_MAX_SFB];
    float weightedEnergy[2][PSY_OUT_MAX_SFB];
    ElementPeData peData;
    int staticBits;
    int shortRun;    // short frames in a row up to the previous frame
    int sideBits[2]; // section and scalefactor bits the last frame of long [0] and short [1] windows spent
};

struct ThresholdAdjustState
{
    ReservoirParams longBlocks;
    ReservoirParams shortBlocks;
    ElementRateState* elements[THRESHOLD_ADJUST_MAX_ELEMENTS];
    int elementCount;
};

// What rate control and the quantise-and-count loop report for one element and layer.
struct LayerCodingResult
{
    int allowedBits;      // the element's hard limit for this frame
    int usedBits;         // static plus counted dynamic bits
    float pe;             // PE the frame was granted (or the unreduced PE with keepPe)
    int firstChannelBits; // counted bits of the element's first channel
    int channelBits[2];
    int staticBits;
    int dynamicBits;
};

// Per element of the core set-up: channel count and bit rate in bit/s.
struct ThresholdAdjustElement
{
    int channels;
    int bitRate;
};

float bitsToPe(float bits);

// Returns 0, or 1 with *state null when memory is short. elementCount 1 or 2.
int createThresholdAdjust(ThresholdAdjustState** state, int elementCount);
void deleteThresholdAdjust(ThresholdAdjustState* state);
void initThresholdAdjust(ThresholdAdjustState* state, float meanPe, const ThresholdAdjustElement* elements,
                         int elementCount);
void initReservoirParams(ThresholdAdjustState* state);

// Frame preparation of one element, after computeBandFormFactors filled rate->formFactor and
// rate->nLinesEstimate: divides energies and thresholds by the pre-echo factor and fills peData.
void preparePe(ElementPeData* peData, float weightedEnergy[][PSY_OUT_MAX_SFB],
               PsyOutChannel* const channels[], const float nLinesEstimate[][PSY_OUT_MAX_SFB],
               int channelCount, float peOffset);
void prepareChannelPe(ChannelPeData* peData, const float* energy, const float* nLinesEstimate, int sfbCnt);
void calcElementPe(ElementPeData* peData, PsyOutChannel* const channels[],
                   const float weightedEnergy[][PSY_OUT_MAX_SFB], int channelCount);
void calcChannelPe(ChannelPeData* peData, const float* energy, const float* threshold, int sfbCnt);

// Constant-rate path. share receives each channel's part of the element's dynamic bits.
void adjustThresholds(const ThresholdAdjustState* state, ElementRateState* rate,
                      PsyOutChannel* const channels[], StereoToolsInfo* stereo, float* share,
                      int channelCount, LayerCodingResult* result, int averageBits, int reservoirBits,
                      int reservoirSize, float maxBitFactor, int sideBits, int keepPe);

// Quality path without reservoir; result is not touched.
void adjustThresholdsQuality(const ThresholdAdjustState* state, ElementRateState* rate,
                             PsyOutChannel* const channels[], StereoToolsInfo* stereo, float* share,
                             int channelCount, LayerCodingResult* result, int maxBits, float quality);

void setDynamicBitsUsed(ElementRateState* rate, int bits);

// Internal steps, exposed for their tests.
void updatePeAverage(float* average, float pe);
// steady: some channel's input is one steady oscillation (PsyOutChannel::steadyPeak).
float reservoirBitFactor(ElementRateState* rate, const ThresholdAdjustState* state, int reservoirBits,
                         int reservoirSize, int averageBits, float pe, int windowSequence, bool steady,
                         float maxBitFactor);
float bitSaveFraction(float fill, const ReservoirParams* p);
float bitSpendFraction(float fill, const ReservoirParams* p);
void updatePeRange(ElementRateState* rate, float pe);
void updatePeCorrection(float* factor, float pe, float peLast, int bitsLast);

// Raises the element's thresholds (weighted scale) until its PE comes near desiredPe.
void adaptThresholdsToPe(float desiredPe, PsyOutChannel* const channels[], const StereoToolsInfo* stereo,
                         ElementPeData* peData, int channelCount, const HoleAvoidanceParams* holeAvoidance,
                         const MinSnrParams* minSnr, const float weightedEnergy[][PSY_OUT_MAX_SFB]);
