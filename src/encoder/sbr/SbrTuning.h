#pragma once
// The SBR tuning table and what the core encoder asks of it before it opens an SBR encoder: the core
// rate, the tuned fields of a stream's configuration, and the limit of the stop frequency.

#include "SbrConfig.h"

// One tuning row; the bit-rate range is [bitrateFrom, bitrateTo).
struct SbrTuningRow
{
    int coreCodecType;
    int bitrateFrom;
    int bitrateTo;
    int coreSampleRate;
    int channels;
    int startFreq, startFreqPrimed;
    int stopFreq, stopFreqPrimed;
    int noiseBands;
    int noiseFloorParam;
    int noiseFloorOffset;
    int stereoMode;
    int freqScale;
};

enum
{
    SBR_TUNING_ROWS = 53
};

extern const SbrTuningRow kSbrTuningTable[SBR_TUNING_ROWS];

// 1 with *coreRate set when a tuning row exists for the chosen core rate, else 0.
int sbrFindCoreRate(int coreCodecType, unsigned bitrate, int channels, unsigned inputRate, int monoTuning,
                    int* coreRate);

// Writes the defaults into cfg; -1 for a ratio other than 1 or 2 or a core type other than 0.
int sbrInitConfig(SbrConfig* cfg, int coreCodecType, int ratio, int coreFrameLength);

// Fills the tuned fields from the first matching row; -1 when none fits (or core type 99).
int sbrApplyTuning(SbrConfig* cfg, unsigned bitrate, int channels, int coreSampleRate, int auxValue,
                   int referenceBitrate, unsigned quality, int freqVariant, int monoTuning, int doubleRate);

// The largest stop index (13 downwards) whose stop frequency stays within reach of the start.
int sbrLimitStopFreq(int startIndex, int sbrRate, int coreCodecType);

// The configuration's external flag.
int sbrGetConfigFlag(const SbrConfig* cfg);
