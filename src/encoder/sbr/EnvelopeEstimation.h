#pragma once
// Envelope values of one frame from the QMF-channel energies: one value per envelope of the grid and
// per band of its resolution, for a single channel or a coupled level/balance pair.

#include "SbrRecords.h"

#include <cmath>

enum
{
    SBR_ESTIMATE_SINGLE = 0,
    SBR_ESTIMATE_COUPLED = 2
};

extern const int kSbrBalanceSteps[2][10];
// The index of the first of the used steps that lies nearest magnitude (a balance's absolute value, in
// balance units), as the envelope's and the noise floor's balances are quantised.
int nearestBalanceStep(double magnitude, const int* steps, int used);

// log2 as the encoder computes it everywhere: ln(x) times 1/ln 2 rounded to single precision.
inline double sbrLog2(double x)
{
    return std::log(x) * 1.4426950216293335;
}

// Summed energy of channels lo..hi-1 over rows start..stop-1.
inline double bandSum(float* const* rows, int lo, int hi, int start, int stop)
{
    double sum = 0.0;
    for (int t = start; t < stop; ++t)
        for (int k = lo; k < hi; ++k)
            sum += rows[t][k];
    return sum;
}

// Strongest and summed energy per QMF column of the low band a decoder patches into channels lo..hi-1
// over rows start..stop-1.
struct SourceColumns
{
    double peak;
    double sum;
};
SourceColumns patchedSourceColumns(float* const* rows, const int* indexVector, int lo, int hi, int start,
                                   int stop);

// Whether the low band a decoder patches into channels lo..hi-1 holds next to nothing of their energy over
// rows start..stop-1.
bool starvedPatch(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop);

// Whether that low band is starved over those rows, or in the columns holding most of the channels'
// energy (a tone hopping from them into the low band: the source silent while the old tone plays).
bool starvedCopy(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop);

// Strongest column of an added sinusoid's band where its tone switches on or off in the envelope or
// a slot beside it (the band's column energies there span more than range: 10 dB); 0 where it plays
// steadily. tail holds the two rows before the first (the last frame's end), or is nullptr.
double switchingToneColumn(float* const* rows, float* const* tail, int lo, int hi, int start, int stop,
                           int margin, int numRows, double range = 10.0);

// A coupled band's level value and balance value, from its level v (log2 of the pair's mean energy per
// channel and slot, v >= 0) and balance b (the channels' energy ratio, log2 times 2 - ampRes), with the
// balance error in balance steps. roundDown: the level may not round up (a switching sinusoid);
// sinusoid: an added sinusoid carries the band; mayOvershoot: the envelope's rebuild could pass the
// input's peak (rebuiltCanOvershoot).
struct CoupledValues
{
    int level;
    int balance;
    float balanceError;
};
CoupledValues coupledLevelAndBalance(double v, double b, int ampRes, bool roundDown, bool sinusoid,
                                     bool mayOvershoot);

// channel1: the second channel of a coupled estimate (rows1), or nullptr.
void estimateEnvelope(float* const* rows0, float* const* rows1, const SbrFrameGrid* grid, int* valuesA,
                      int* valuesB, const SbrCommonData* common, const SbrChannel* channel, int mode,
                      float* maxBalanceError, const SbrChannel* channel1 = nullptr);
