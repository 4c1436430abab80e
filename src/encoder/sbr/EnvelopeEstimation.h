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
