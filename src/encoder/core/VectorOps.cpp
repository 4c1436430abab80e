/*
 * Element-wise arithmetic, reductions, copies and fills over float and 32-bit integer arrays, in
 * contiguous and strided forms. Most two-input float operations pass a small lambda to one of two
 * shared loops, and the dot product and sum of squares share one strided accumulator. Strides
 * count elements, not bytes, and a count of zero or less touches no array element. The functions
 * keep no state between calls.
 */
#include "VectorOps.h"

#include <cmath>
#include <cstddef>
#include <cstring>

// Smallest exponent whose power of two reaches n: 5 gives 3, 8 also gives 3, and 1 or less gives
// 0. The bound of 31 ends the loop before a shift would overflow int, so values above 2^30 give
// 31.
int ceilLog2(int n)
{
    int bits = 0;
    while (bits < 31 && (1 << bits) < n)
        ++bits;
    return bits;
}

namespace
{

// Each element is read before its result is written, so out may be the same array as a or b. An
// output shifted forward into an input would make later steps read results already written.
template <typename Op> void binaryUnit(const float* a, const float* b, float* out, int n, Op op)
{
    for (int i = 0; i < n; ++i)
        out[i] = op(a[i], b[i]);
}

// Each array advances by its own stride, so interleaved data can be combined with packed data. An
// input stride of 0 reuses one element for the whole run.
template <typename Op>
void binaryStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n, Op op)
{
    for (int i = 0; i < n; ++i)
        out[i * so] = op(a[i * sa], b[i * sb]);
}

} // namespace

void vecAdd(const float* a, const float* b, float* out, int n)
{
    binaryUnit(a, b, out, n, [](float x, float y) { return x + y; });
}

void vecSub(const float* a, const float* b, float* out, int n)
{
    binaryUnit(a, b, out, n, [](float x, float y) { return x - y; });
}

void vecMul(const float* a, const float* b, float* out, int n)
{
    binaryUnit(a, b, out, n, [](float x, float y) { return x * y; });
}

// Divisors are not checked; under IEEE arithmetic a zero in b yields infinity or NaN in that
// element.
void vecDiv(const float* a, const float* b, float* out, int n)
{
    binaryUnit(a, b, out, n, [](float x, float y) { return x / y; });
}

void vecScale(float s, const float* a, float* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = s * a[i];
}

// A comparison with NaN is false, so the element of b is returned: a NaN in a is replaced, while
// one in b comes through. vecMax behaves the same way.
void vecMin(const float* a, const float* b, float* out, int n)
{
    binaryUnit(a, b, out, n, [](float x, float y) { return x < y ? x : y; });
}

void vecMax(const float* a, const float* b, float* out, int n)
{
    binaryUnit(a, b, out, n, [](float x, float y) { return x > y ? x : y; });
}

void vecAbs(const float* a, float* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = std::fabs(a[i]);
}

// NaN fails both comparisons and passes through unchanged.
void vecClip(float lo, float hi, const float* a, float* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = a[i] < lo ? lo : (a[i] > hi ? hi : a[i]);
}

void vecFill(float value, float* destination, int n)
{
    for (int i = 0; i < n; ++i)
        destination[i] = value;
}

void vecAddStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n)
{
    binaryStrided(a, sa, b, sb, out, so, n, [](float x, float y) { return x + y; });
}

void vecSubStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n)
{
    binaryStrided(a, sa, b, sb, out, so, n, [](float x, float y) { return x - y; });
}

void vecMulStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n)
{
    binaryStrided(a, sa, b, sb, out, so, n, [](float x, float y) { return x * y; });
}

void vecDivStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n)
{
    binaryStrided(a, sa, b, sb, out, so, n, [](float x, float y) { return x / y; });
}

void vecScaleStrided(float s, const float* a, int sa, float* out, int so, int n)
{
    for (int i = 0; i < n; ++i)
        out[i * so] = s * a[i * sa];
}

void vecMaxStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n)
{
    binaryStrided(a, sa, b, sb, out, so, n, [](float x, float y) { return x > y ? x : y; });
}

float vecDot(const float* a, const float* b, int n)
{
    return vecDotStrided(a, 1, b, 1, n);
}

// Products and sum are kept in double and rounded to float once at the end. For the squares of
// 4096, 1 and 1 a float sum would stay at 16777216, while this gives 16777218.
float vecDotStrided(const float* a, int sa, const float* b, int sb, int n)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += static_cast<double>(a[i * sa]) * b[i * sb];
    return static_cast<float>(sum);
}

float vecSumSquares(const float* a, int n)
{
    return vecDotStrided(a, 1, a, 1, n);
}

float vecSumSquaredDiff(const float* a, const float* b, int n)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        // Widening before the subtraction keeps small differences between large values from being
        // rounded to float first.
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return static_cast<float>(sum);
}

void vecCopyWords(const void* source, void* destination, int n)
{
    // The check keeps a negative n from turning into a huge unsigned size. memmove allows source
    // and destination to overlap.
    if (n > 0)
        std::memmove(destination, source, static_cast<size_t>(n) * 4u);
}

void vecCopyInts(const int32_t* source, int32_t* destination, int n)
{
    vecCopyWords(source, destination, n);
}

// Moves 4-byte words of whatever type through byte pointers, so neither side is accessed as a
// particular type. The index is widened before multiplying, which keeps large offsets from
// overflowing int.
void intVecCopyStrided(const void* source, int sourceStride, void* destination, int destinationStride, int n)
{
    const auto* src = static_cast<const unsigned char*>(source);
    auto* dst = static_cast<unsigned char*>(destination);
    for (int i = 0; i < n; ++i)
        std::memcpy(dst + static_cast<std::ptrdiff_t>(i) * destinationStride * 4,
                    src + static_cast<std::ptrdiff_t>(i) * sourceStride * 4, 4);
}

// Writes only every stride-th element and leaves those between untouched.
void intVecFillStrided(int32_t value, int32_t* destination, int stride, int n)
{
    for (int i = 0; i < n; ++i)
        destination[static_cast<std::ptrdiff_t>(i) * stride] = value;
}

void intVecClip(int32_t lo, int32_t hi, const int32_t* a, int32_t* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = a[i] < lo ? lo : (a[i] >= hi ? hi : a[i]);
}
