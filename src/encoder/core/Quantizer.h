#pragma once
// Quantiser kernels and band measures of the core coder.
//
// A band's exponent is s = globalGain - scf[band] (larger is coarser). A line x becomes
// q = sign(x) * floor(|x|^0.75 * 2^(-3s/16) + 0.4054) and is reconstructed as
// sign(q) * |q|^(4/3) * 2^(s/4).

#include "PsyOutChannel.h"

enum
{
    QUANT_MAX_VALUE = 8191, // largest magnitude the escape codebook carries
    // Exponents the gain tables cover.
    QUANT_MIN_EXPONENT = -128,
    QUANT_MAX_EXPONENT = 143,
    // Exponents a stream can carry: the written scalefactor s + 160 is an 8-bit field and the tables
    // start at -128, so every exponent that reaches a stream lies in this range.
    QUANT_MIN_STREAM_EXPONENT = -128,
    QUANT_MAX_STREAM_EXPONENT = 95
};

#define QUANT_ROUNDING_OFFSET 0.4054f

// Fills the shared table of i^(4/3), i = 0 .. 8191. Idempotent; call before the first frame.
void initPowFourThirdsTable();

// i^(4/3) from the table; i is clamped to 0 .. QUANT_MAX_VALUE.
float powFourThirds(int i);

// out[i] = |in[i]|^0.75; out may be in.
void powThreeQuarters(float* out, const float* in, int n);

// Magnitudes q[i] = floor(x075[i] * 2^(-3s/16) + 0.4054) (no sign); returns the squared
// reconstruction error of the band. s is clamped to the table range; magnitudes to QUANT_MAX_VALUE + 1
// so that a caller can still see the overflow.
float quantizeBandAndDistortion(const float* x, const float* x075, int* q, int n, int s);

// Energy and squared error of the reconstruction of q (signed or not) at exponent s. Returns n.
int dequantizedEnergyAndDistortion(const float* x, const int* q, int n, int s, float* energy,
                                   float* distortion);

// Quantises bands 0 .. maxSfbPerGroup - 1 of every window group (signed values); other lines of quant
// are left as they are.
void quantizeChannelSpectrum(int sfbCnt, int maxSfbPerGroup, int sfbPerGroup, const int* sfbOffset,
                             const float* spectrum, int globalGain, const int* scf, int* quant);

// Where a band's largest value is 1 or 2, the offset's rounding can lift the band's dequantised energy
// well over its input's (lines at 0.6 of a step become whole steps, +6 dB). Lines rounded up are set
// one step down, those adding the most energy over their input first, while the band stands over its
// input and each step brings its energy closer to the input's as a ratio; no band is emptied. Other
// bands are left as they are. maxValueInSfb holds each band's largest magnitude (computeMaxValueInSfb)
// and is kept up to date.
void limitCoarseBandEnergy(int sfbCnt, int maxSfbPerGroup, int sfbPerGroup, const int* sfbOffset,
                           const float* spectrum, int globalGain, const int* scf, int* quant,
                           int* maxValueInSfb);

// Reconstruction of the same bands; other lines of out are left as they are.
void dequantizeSpectrum(int sfbCnt, int maxSfbPerGroup, int sfbPerGroup, const int* sfbOffset,
                        const int* quant, int globalGain, const int* scf, float* out);

// Form factor (sum of sqrt|x| over the band) and estimate of the relevant lines of every band, per
// channel rows of PSY_OUT_MAX_SFB floats.
void computeBandFormFactors(float formFactor[][PSY_OUT_MAX_SFB], float nLinesEstimate[][PSY_OUT_MAX_SFB],
                            const PsyOutChannel* const channels[], int channelCount);

// Largest magnitude of every coded band of quant into maxValueInSfb (0 for bands past maxSfbPerGroup).
// Returns the largest of them all.
int computeMaxValueInSfb(int sfbCnt, int maxSfbPerGroup, int sfbPerGroup, const int* sfbOffset,
                         const int* quant, int* maxValueInSfb);
