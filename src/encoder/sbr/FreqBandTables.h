#pragma once
// The SBR frequency band tables: start and stop QMF channels from the header's indexes, and the
// master, high-resolution, low-resolution and noise band tables, built so that a standard decoder
// reading the same header derives the same borders. Tables are caller-owned arrays of borders.

#include "encoder/core/ErrorRecord.h"

enum
{
    SBR_MAX_MASTER_BANDS = 48, // master and high-resolution tables hold 49 borders
    SBR_MAX_LOW_BANDS = 24,    // the low-resolution table holds 25 borders
    SBR_MAX_NOISE_BANDS = 5,   // what the bitstream allows
    SBR_NUM_START_INDEXES = 16,
    SBR_NUM_STOP_INDEXES = 14 // 0..13 by the logarithmic rule; 14 and 15 are multiples of k0
};

// k0 for a start index 0..15; -1 for an index outside the offset table.
int getStartChannel(int numQmfBands, int sampleRate, int startIndex, int coreCodecType);

// Start and stop frequencies in Hz (channel x rate / (2 x bands)); -1 for an index out of range.
int getStartFreqHz(int startIndex, int numQmfBands, int sampleRate, int coreCodecType, int srMode);
int getStopFreqHz(int stopIndex, int numQmfBands, int sampleRate);

// k0 and k2, refusing ranges the encoder cannot code (too wide, empty, start above the core's
// Nyquist frequency in dual-rate mode, an index outside its table).
const ErrorRecord* findStartStopChannels(int sampleRate, int numQmfBands, int startIndex, int stopIndex,
                                         int srMode, int* k0, int* k2, int coreCodecType);

// Master table for frequency scale 0 (linear) or 1..3 (12, 10 or 8 bands per octave).
const ErrorRecord* buildMasterFreqTable(int* master, int* numMaster, int k0, int k2, int freqScale,
                                        int alterScale);

// High-resolution table: the master table from the crossover band on. A crossover band whose border
// lies above the core's band limit (or beyond the table) is moved down and stored back.
const ErrorRecord* buildHighResTable(int* high, int* numHigh, const int* master, int numMaster,
                                     int* xoverBand, int srMode, int numQmfBands);

// Low-resolution table: every second high-resolution border.
void buildLowResTable(int* low, int* numLow, const int* high, int numHigh);

// Noise band table from the low-resolution table and the header's noise-bands setting (0..3);
// at most SBR_MAX_NOISE_BANDS bands.
const ErrorRecord* buildNoiseBandTable(int* noise, int* numNoise, const int* low, int numLow, int noiseBands);

// Even band count of one region of the logarithmic master table.
int countRegionBands(int bandsPerOctave, int kHigh, int kLow, double warp);

// Widens the narrowest band of the second region towards the widest of the first.
void balanceSecondRegion(int* widths, int count, int widestFirst);
