#pragma once
// Element-wise and reducing operations on float and 32-bit integer arrays.
//
// Unit-stride forms take (inputs, output, n); strided forms take a stride (in elements) after each
// array. Scalar arguments come first. The output may be one of the inputs. n <= 0 does nothing and
// empty reductions give 0. Reductions accumulate in double. Divisors are not checked: callers never
// pass zero.

#include <cstdint>

// Bits needed to write the values 0 .. n - 1 (0 for n <= 1).
int ceilLog2(int n);

// Float, unit stride.
void vecAdd(const float* a, const float* b, float* out, int n);
void vecSub(const float* a, const float* b, float* out, int n); // a - b
void vecMul(const float* a, const float* b, float* out, int n);
void vecDiv(const float* a, const float* b, float* out, int n); // a / b
void vecScale(float s, const float* a, float* out, int n);
void vecMin(const float* a, const float* b, float* out, int n);
void vecMax(const float* a, const float* b, float* out, int n);
void vecAbs(const float* a, float* out, int n);
void vecClip(float lo, float hi, const float* a, float* out, int n);
void vecFill(float value, float* destination, int n);

// Float, strided.
void vecAddStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecSubStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecMulStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecDivStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecScaleStrided(float s, const float* a, int sa, float* out, int so, int n);
void vecMaxStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);

// Reductions.
float vecDot(const float* a, const float* b, int n);
float vecDotStrided(const float* a, int sa, const float* b, int sb, int n);
float vecSumSquares(const float* a, int n);
float vecSumSquaredDiff(const float* a, const float* b, int n);

// 32-bit words (floats or ints). The copies allow overlapping arrays in the unit-stride form.
void vecCopyWords(const void* source, void* destination, int n);
void vecCopyInts(const int32_t* source, int32_t* destination, int n);
void intVecCopyStrided(const void* source, int sourceStride, void* destination, int destinationStride, int n);
void intVecFillStrided(int32_t value, int32_t* destination, int stride, int n);

// Integer clip: below lo gives lo, at or above hi gives hi.
void intVecClip(int32_t lo, int32_t hi, const int32_t* a, int32_t* out, int n);
