#pragma once
// The instance records of one stream's SBR encoder, shared by its modules. sbrOpen builds them; the
// per-frame analysis fills each channel's SbrEnvData and the payload writer reads it.

#include "FrameGrid.h"
#include "SbrConfig.h"
#include "SbrTables.h"

struct QmfBank;
struct SbrEnvCoder;
struct SbrTransientDetector;
struct SbrEnvExtractor;
struct SbrTonalityExtractor;
struct SbrPanningEncoder;

enum
{
    SBR_MAX_ENVELOPES = 5,
    SBR_MAX_FREQ_BANDS = 48,
    SBR_MAX_NOISE_VALUES = 10
};

// One channel's coded frame and the Huffman table set of its amplitude resolution.
struct SbrEnvData
{
    const SbrGridInfo* gridInfo;
    int numEnvelopes;
    int valuesPerEnvelope[SBR_MAX_ENVELOPES];
    int envDeltaDir[SBR_MAX_ENVELOPES]; // 0 frequency, 1 time
    int noiseDeltaDir[2];
    int numNoiseBands;
    int invfMode[SBR_MAX_NOISE_VALUES];
    int envValues[SBR_MAX_ENVELOPES][SBR_MAX_FREQ_BANDS];
    int noiseValues[2 * SBR_MAX_NOISE_VALUES];
    int balance; // second channel of a coupled pair
    int addHarmonicFlag;
    int numAddHarmonicBands;
    int addHarmonic[SBR_MAX_FREQ_BANDS];

    // Table set (setEnvCodingTables).
    int ampRes;
    int lav;
    int lavBalance;
    int startBits;
    int startBitsBalance;
    int noiseStartBits;
    int noiseStartBitsBalance;
    const SbrHuffTable* envTime;
    const SbrHuffTable* envFreq;
    const SbrHuffTable* envTimeBalance;
    const SbrHuffTable* envFreqBalance;
    const SbrHuffTable* noiseTime;
    const SbrHuffTable* noiseFreq;
    const SbrHuffTable* noiseTimeBalance;
    const SbrHuffTable* noiseFreqBalance;

    int detectorOption;
    int freqResFixfix;
    int invfOption;
    int envOption;
    int spare[2];
};

struct SbrChannel
{
    SbrTransientDetector* transientDetector;
    SbrEnvCoder* envCoder;
    SbrEnvCoder* noiseCoder;
    SbrEnvExtractor* envExtractor;
    QmfBank* qmf;
    FrameGridGen* gridGen;
    SbrTonalityExtractor* tonality;
    SbrEnvData envData;
};

struct SbrCommonData
{
    int coreCodecType;
    int channels;
    int numLowResBands;
    int numHighResBands;
    int numMasterBands;
    int sbrSampleRate;
    int frameLength;
    float crossoverFreq;
    float currentBandwidth;
    int* lowResTable;  // 25
    int* highResTable; // 49
    int* masterTable;  // 49
    int qmfBufferSize;
    int tonalityBlockSize;
    int stereoMode;
    int sharedOption;
    int harmonicsOption;
    int detectorOption;
    int envOptionFlag;
    int splitStream;
    int panningSplit;
    int numNoiseBands; // noise band table of the current band tables
    int noiseBandTable[SBR_MAX_NOISE_VALUES + 1];
};

struct SbrHeaderData
{
    int ampRes;
    int startFreq;
    int stopFreq;
    int xoverBand;
    int noiseBands;
    int spare1;
    int headerExtra1;
    int headerExtra2;
    int spare2;
    int limiterBands;
    int limiterGains;
    int interpolFreq;
    int smoothingMode;
    int alterScale;
    int freqScale;
    int SR_MODE;
    int coupling;
    int prevCoupling;
    int monoAsStereo;
};

struct SbrHeaderControl
{
    int spare[3];
    int sendHeader;
    int crcFlag;
    int headerPeriod; // frames; 0 sends a header only when due
    int frameCounter;
};

struct SbrEncoder
{
    SbrCommonData* common;
    SbrHeaderData* header;
    SbrHeaderControl* control;
    SbrChannel* channel[2];
    SbrPanningEncoder* panning;
    float bandwidthHistory[5]; // newest first
    int inputStride;
    int analysisChannels;
    int channels;
    int standardLayout; // payload element layout, see SbrConfig
};
