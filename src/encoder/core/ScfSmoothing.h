#pragma once
// Smoothing passes of the scalefactor estimation; they work on its exponents (larger is coarser)
// and working arrays and change scf, dist, quantSpec and constPe in place.

#include "PsyOutChannel.h"

struct ScfWork
{
    const PsyOutChannel* channel;
    const float* x075;
    int* quantSpec;
    int* qtmp;
    int* scf; // SCF_UNCODED for bands without scalefactor
    const int* scfFloor;
    float* dist;
    float* constPe; // FLT_MIN until first computed
    const float* formFactor;
    const float* nLinesEstimate;
    int* scfChecked;
};

// Estimated bit demand of band b's spectral data at exponent s.
float scfBandPe(ScfWork* w, int band, int s);

// Length of the scalefactor codeword of d, d clamped to the codebook's range.
int scfDeltaBits(int d);

void lowerSingleScalefactors(ScfWork* w, int restart);
void lowerScalefactorRegions(ScfWork* w);
void levelScalefactorRuns(ScfWork* w);

// Copies band's lines of qtmp into quantSpec with the spectrum's signs.
void scfTakeBandLines(ScfWork* w, int band);
