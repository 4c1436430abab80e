#pragma once
// Delta coding of SBR envelope and noise-floor values: per envelope the cheaper of frequency and time
// deltas by Huffman bit count, and the table set of the stream's amplitude resolution.

#include "SbrRecords.h"
#include "encoder/core/ErrorRecord.h"

struct SbrEnvCoder
{
    int offset; // 2 x numBands[0] - numBands[1]
    int prevValid;
    int numBands[2]; // low, high resolution
    int* prevValues; // SBR_MAX_FREQ_BANDS, at high-resolution positions
    int deltaTimeEnable;
    float firstEnvFreqBias;
    float freqBiasIncrement;
    int timeCodedRun;
    const SbrHuffTable* timeTable;
    const SbrHuffTable* freqTable;
    const SbrHuffTable* timeTableCoupled;
    const SbrHuffTable* freqTableCoupled;
    const SbrHuffTable* timeTableBalance;
    const SbrHuffTable* freqTableBalance;
    int startBits;
    int startBitsBalance;
};

// numBands: {low, high}; each at most SBR_MAX_FREQ_BANDS.
const ErrorRecord* createEnvCoder(SbrEnvCoder** coder, const int* numBands, int deltaTimeEnable,
                                  float firstEnvFreqBias, float freqBiasIncrement);
void destroyEnvCoder(SbrEnvCoder* coder);

// New band counts (after the band tables changed); refused beyond SBR_MAX_FREQ_BANDS.
const ErrorRecord* setEnvCoderBands(SbrEnvCoder* coder, int lowBands, int highBands);

// ampRes 0 (1.5 dB) or 1 (3.0 dB).
const ErrorRecord* setEnvCodingTables(SbrEnvData* envData, SbrEnvCoder* envCoder, SbrEnvCoder* noiseCoder,
                                      int ampRes, int coreCodecType);

// Replaces the values (envelopes one after another, numBands[freqRes[e]] each) by the chosen deltas
// and sets direction[e] (0 frequency, 1 time).
void codeEnvelope(int* values, const int* freqRes, SbrEnvCoder* coder, int* direction, int coupling,
                  int numEnvelopes, int channel, int headerFlag);
