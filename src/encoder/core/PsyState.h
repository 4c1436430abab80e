#pragma once

#include "BandwidthControl.h"
#include "BlockSwitching.h"
#include "DelayLine.h"
#include "ElementConfig.h"
#include "MsStereo.h"
#include "PsyAllocator.h"
#include "PsyConfig.h"
#include "PsyOutChannel.h"
#include "Tns.h"

#define PSY_MAX_CHANNELS 2
#define PSY_MAX_ELEMENTS 2
#define PSY_DELAY_COUNT 2624
#define PSY_DELAY_MIRROR 2048
#define PSY_DELAY_WRITE_AHEAD 1600
#define PSY_MID_WORK_FLOATS (1024 + 128)

struct PsyElementSetup
{
    PsyBandConfig longConfig;
    PsyBandConfig shortConfig;
};

// Analysis record of one channel; band arrays hold 8 windows x 16 bands for short frames.
struct PsyChannel
{
    DelayLine* input;
    BlockSwitchingControl attack;
    float prevThreshold[64];
    float threshold[128];
    float energy[128];
    float totalEnergy[8];
    float msEnergy[128]; // mid (first channel of a pair) or side (second channel)
    float msTotal[8];
    float energyFactor[128];
    float spreadEnergy[128];
    float spectrum[1024];
    int isLfe;
    int steadyPeak; // see steadyWindow
};

// Everything the model keeps from frame to frame.
struct PsyState
{
    PsyElementSetup elementSetups[PSY_MAX_ELEMENTS];
    PsyChannel* channels[PSY_MAX_CHANNELS];
    TnsData* tnsData[PSY_MAX_CHANNELS];
    TnsData* tnsDataExtra; // only for a mono first stream under a stereo last stream
    float* midWork;        // mid spectrum and band energies for that case
    float* tnsScratch;     // 1024 floats
    int bandwidthControlOn;
    int bandwidthControlEnable; // remembered across set-ups without parameters
    BandwidthControl* bandwidthController;
    PsyAllocator allocator;
};

// A window's lines, band energies and thresholds as the analysis leaves them before the filter.
struct PsyPlainLines
{
    float spectrum[1024], energy[128], threshold[128], totalEnergy[8];
};

// What an element's records without the filters are prepared from, should the coder drop them: the
// channels' state stays as the analysis left it until the next frame's input.
struct PsyPlainSource
{
    PsyChannel* channels[2];
    int count;
    PsyElementSetup* setup;
    int independentWindows;
    float* tnsScratch;
    StereoToolsInfo toolsInfo; // the element's tools as the analysis decided them
    TnsInfo tnsInfo[2];
    PsyPlainLines lines[2];
};

struct PsyOutElement
{
    StereoToolsInfo toolsInfo;
    StereoToolsInfo plainToolsInfo; // a pair's mid/side decision on its lines without the filters
    PsyPlainSource plainSource;
    float stereoMeasure; // weight of a stereo analysis coded as a mono first stream
};

// One stream's psychoacoustic output.
struct PsyOut
{
    PsyOutElement* elements[PSY_MAX_ELEMENTS];
    PsyOutChannel* channels[PSY_MAX_CHANNELS];
    // Each channel's record without the filter; held here, so that a channel's record copies as a value.
    PsyOutChannel* plainChannels[PSY_MAX_CHANNELS];
    PsyAllocator allocator;
};

// Parameters of the adaptive bandwidth of the core coder's configuration.
struct BandwidthControlParams
{
    int enable;
    float frequency; // Hz
    const float* frequencies;
    const int* frequencyCount;
};

// A null allocator takes the process heap. Return 0, or 1 with *state null after freeing what was made.
int psyStateCreate(PsyState** state, int channelCount, int withExtraTns, const PsyAllocator* allocator);
int psyStateDelete(PsyState* state);
int psyOutCreate(PsyOut** output, int channelCount, int elementCount, const PsyAllocator* allocator);
int psyOutDelete(PsyOut* output);

// Deinterleaves one frame (1024 samples per coded channel, sampleCount = 1024 x codedChannels) of each
// element's channels into their delay lines. Returns 0, or 1 without writing for any other count.
int psyFeedInput(const float* pcm, int sampleCount, PsyState* state, const ElementConfig& elementConfig);

// Configures every element of the last stream's layout. bandwidths is [stream][element][long, short];
// an active bandwidth controller replaces the last stream's first long entry with its start value.
// Returns 0, or non-zero on failure.
int psyInitChannel(PsyState* state, int sampleRate, int bitrate, const ElementConfig* elementConfigs,
                   int tnsFlags, float bandwidths[2][2][2], int sbrOn, int independentWindows, int lowCutMode,
                   const BandwidthControlParams* bandwidthControl, int streamCount, int monoUnderStereo,
                   int sbrPanning);

// Per-frame model of one element: block switching, transform, thresholds, TNS, stereo, bandwidth
// cuts and the output records of one or two streams. Allocates nothing. Returns 0.
// Each channel's record without the filter (a pair's mid/side decision taken again on those lines),
// for an element whose channels carry plainValid; the channels' own state is left as it was.
void psyPreparePlain(PsyOutChannel* const out[2], PsyOutElement* element);

int psyMainFrame(int channelsCore, int channelsTop, PsyChannel* const channels[2], TnsData* const tnsData[2],
                 TnsData* tnsDataExtra, float* midWork, PsyElementSetup* setup,
                 PsyOutChannel* const outCoreChannels[2], PsyOutElement* outCoreElement,
                 PsyOutChannel* const outTopChannels[2], PsyOutElement* outTopElement, float* tnsScratch,
                 int bandwidthControlOn, BandwidthControl* bandwidthController, int streamCount);
