#pragma once
// The per-stream SBR configuration the core encoder prepares (defaults, tuning, its own adjustments)
// and hands to sbrOpen. The core encoder addresses some fields by their 32-bit word number, so the
// field order and widths are fixed (56 words).

#include <cstdint>

// Stereo modes of a stream.
enum SbrStereoMode
{
    SBR_MONO = 0,
    SBR_LEFT_RIGHT = 1,
    SBR_COUPLED = 2,
    SBR_SWITCH_LRC = 3, // left/right or coupled, chosen per frame by payload size
    SBR_PANNING = 4     // one coded channel from two analysis channels
};

struct SbrConfig
{
    int32_t bitrate;              // 0
    int32_t channels;             // 1
    int32_t coreSampleRate;       // 2
    int32_t auxValue;             // 3
    int32_t referenceBitrate;     // 4
    int32_t coreCodecType;        // 5
    float headerPeriodSeconds;    // 6
    int32_t sharedOption;         // 7
    int32_t crcFlag;              // 8
    int32_t bandwidthAdaptEnable; // 9
    int32_t spare10;              // 10
    int32_t harmonicsOption;      // 11
    int32_t freqResFixfix;        // 12
    float transientThreshold;     // 13
    float transientOption;        // 14
    int32_t noiseFloorParams[5];  // 15-19
    int32_t freqVariant;          // 20
    int32_t SR_MODE;              // 21
    int32_t frameLength;          // 22
    int32_t ampRes;               // 23
    int32_t noiseFloorOffset;     // 24
    int32_t transientStopFreq;    // 25
    int32_t spare26;              // 26
    int32_t allowSpread;          // 27
    int32_t staticFraming;        // 28
    int32_t log2NumEnvStatic;     // 29
    int32_t freqResFill;          // 30
    int32_t freqResTrail;         // 31
    int32_t stereoMode;           // 32
    int32_t deltaTimeEnable;      // 33
    float firstEnvFreqBias;       // 34
    float freqBiasIncrement;      // 35
    int32_t invfOption;           // 36
    int32_t envOption;            // 37
    int32_t detectorOption;       // 38
    // 39: the payload's element layout: 0 the compact layout the system sends (the single-channel
    // element carries a fixed 1 bit where the pair carries its coupling bit), 1 the standard layout.
    int32_t standardLayout;
    int32_t startFreq;            // 40
    int32_t stopFreq;             // 41
    int32_t configFlag;           // 42
    int32_t monoAsStereo;         // 43
    int32_t panningMode;          // 44
    int32_t panningVariant;       // 45
    int32_t bandwidthAdaptOption; // 46
    int32_t startFreqCopy;        // 47
    int32_t splitStream;          // 48
    int32_t freqScale;            // 49
    int32_t alterScale;           // 50
    int32_t noiseBands;           // 51
    int32_t limiterBands;         // 52
    int32_t limiterGains;         // 53
    int32_t interpolFreq;         // 54
    int32_t smoothingMode;        // 55
};

static_assert(sizeof(SbrConfig) == 56 * 4, "the core encoder addresses SbrConfig by word");
