#pragma once
// The resampler's filters and engines: the Kaiser-windowed sinc low-pass, its polyphase bank, the
// rational L/M engine (FIR, or the fixed recursive 2:1 decimator), and the 512-phase fractional
// engine for large interpolation factors.

#include "AlignedBuffer.h"

#include <vector>

struct FilterDesign
{
    std::vector<double> coefficients;
    double beta;
    float cutoff;      // normalised to L x input rate
    float transition;  // normalised to L x input rate
    float attenuation; // dB
    int length;        // 0: derived from attenuation and transition
};

int greatestCommonDivisor(int a, int b);
void completeFilterDesign(FilterDesign* design);
void lengthFromTransition(FilterDesign* design);
void transitionFromLength(FilterDesign* design);
void kaiserBeta(FilterDesign* design);
double besselI0(double x);
// Fill design->coefficients (length entries) with the window, then apply the sinc and normalise.
void kaiserWindow(FilterDesign* design);
void applySincAndNormalise(FilterDesign* design);

struct FirFilter
{
    int taps;
    AlignedFloats coefficients; // zero-padded to a multiple of 4
    AlignedFloats reversed;     // oldest-first order, for the engines' contiguous history windows
};

struct PolyphaseBank
{
    int phases;
    int subfiltersPerPhase;
    int tapsPerSubfilter;
    std::vector<FirFilter> subfilters;
};

// mode 1 fills the subfilters; mode 0 leaves them empty (recursive engine). Returns 0, or 1 when
// memory is short.
int createPolyphaseBank(PolyphaseBank** bank, int phases, int subfiltersPerPhase, int length,
                        const double* coefficients, double gain, int mode);
void destroyPolyphaseBank(PolyphaseBank** bank);

// Sum of taps[i] x ring[(position - i) mod ringLength].
float firDotProduct(const FirFilter& filter, const float* ring, int position, int ringLength);
// The same sum over a contiguous window whose last element is the newest sample (window[taps - 1]).
float firDotProductWindow(const FirFilter& filter, const float* window);
// Eight such sums of one filter at once, each formed exactly as firDotProductWindow forms it.
void firDotProductWindows8(const FirFilter& filter, const float* const windows[8], float out[8]);

struct IirDecimatorMemory
{
    float x[16];
    float y[16];
    int index;
};

// One step of the fixed recursive 2:1 decimation filter; returns the new output.
float iirDecimationFilter(IirDecimatorMemory* memory, float sample);

struct IntegerResampler
{
    int upFactor;   // L
    int downFactor; // M
    int stepInt;
    int stepFrac;
    int phase;
    int position;
    int inputsNeeded;
    int directionFlag;
    int taps;
    std::vector<float> history; // ring of taps samples, mirrored once so any window is contiguous
    IirDecimatorMemory iir;
    float lastIirOutput;
    // Per call: the ring's window followed by the block's inputs in one line, and each output's
    // subfilter and window start in it (kept between calls to spare allocations).
    std::vector<float> line;
    std::vector<int> lastSound; // per place of the line: the last place at or before it not zero, or -1
    std::vector<int> outputPhase;
    std::vector<int> outputStart;
};

struct FractionalResampler
{
    int a, b;
    int stepInt, stepFrac;
    int phaseIndex;
    int fraction;
    int phaseCount;
    int position;
    int directionFlag;
    int taps;
    std::vector<float> history; // ring of taps + 1 samples, mirrored once
    int inputRate, outputRate;
};

int createIntegerResampler(IntegerResampler** state, int up, int down, int directionFlag, int taps);
void destroyIntegerResampler(IntegerResampler** state);
int createFractionalResampler(FractionalResampler** state, int up, int down, int directionFlag, int phases,
                              int taps);
void destroyFractionalResampler(FractionalResampler** state);

// One channel of interleaved data (stride apart). *inCount: available in, consumed out; *outCount:
// wanted in, produced out. No output is written beyond the wanted count.
void resampleInteger(IntegerResampler* state, const PolyphaseBank* bank, const float* in, float* out,
                     int* inCount, int* outCount, int stride, int mode);
void resampleFractional(FractionalResampler* state, const PolyphaseBank* bank, const float* in, float* out,
                        int* inCount, int* outCount, int stride);
