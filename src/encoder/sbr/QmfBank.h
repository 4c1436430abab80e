#pragma once
// The 64-band complex analysis QMF bank of the SBR encoder: each column takes 64 new input samples and
// gives 64 complex subband values.

#include "encoder/core/ErrorRecord.h"

struct QmfBank
{
    int numBands;        // 64
    int stateLength;     // 640
    const float* window; // the 325 folded window values
    float cosTable[32];
    float sinTable[32];
    float sinTable2[33];
    float work[128];
    float expandedWindow[640]; // w(s) per history position, unfolded from the 325 values for speed
    float state[640];          // input history, oldest first
    int tapsPerPhase;          // 5
    int columnsPerFrame;       // frame length / 64
};

// mode must be 0; frameLength a positive multiple of 64.
const ErrorRecord* createQmfBank(QmfBank** bank, int mode, int frameLength);
void destroyQmfBank(QmfBank** bank);

// Runs columnsPerFrame columns over input (read with stride), writing real and imaginary rows.
void qmfAnalysisFrame(const float* input, int stride, float** real, float** imag, QmfBank* bank);

// energy[i][k] = real[i][k]^2 + imag[i][k]^2; returns numColumns.
int qmfEnergies(float** energy, float** real, float** imag, int numBands, int numColumns);
