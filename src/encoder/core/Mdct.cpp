#include "Mdct.h"

#include "MdctTables.h"

#include <cstring>
#include <utility>

namespace
{

// Fold of the rising half (input samples 0 .. N/2-1) into y[N/4 .. N/2-1].
void foldLongRisingLong(const float* x, float* y)
{
    const float* w = mdctLongWindow;
    for (int i = 0; i < 512; i++)
        y[512 + i] = x[i] * w[i] - x[1023 - i] * w[1023 - i];
}

// Stop: zero up to 448, short sine edge, then flat.
void foldLongRisingStop(const float* x, float* y)
{
    const float* ws = mdctShortWindow;
    for (int j = 0; j < 448; j++)
        y[512 + j] = -x[1023 - j];
    for (int i = 0; i < 64; i++)
        y[960 + i] = x[448 + i] * ws[i] - x[575 - i] * ws[127 - i];
}

// Fold of the falling half (samples N/2 .. N-1) into y[0 .. N/4-1].
void foldLongFallingLong(const float* x, float* y)
{
    const float* w = mdctLongWindow;
    for (int i = 0; i < 512; i++)
        y[511 - i] = -(x[1024 + i] * w[1023 - i] + x[2047 - i] * w[i]);
}

// Start: flat up to 1472, short sine edge, zero from 1600.
void foldLongFallingStart(const float* x, float* y)
{
    const float* ws = mdctShortWindow;
    for (int j = 0; j < 448; j++)
        y[511 - j] = -x[1024 + j];
    for (int i = 0; i < 64; i++)
        y[63 - i] = -(x[1472 + i] * ws[127 - i] + x[1599 - i] * ws[i]);
}

void foldShort(const float* x, float* y)
{
    const float* w = mdctShortWindow;
    for (int i = 0; i < 64; i++)
    {
        y[64 + i] = x[i] * w[i] - x[127 - i] * w[127 - i];
        y[63 - i] = -(x[128 + i] * w[127 - i] + x[255 - i] * w[i]);
    }
}

} // namespace

namespace
{

typedef float Floats8 __attribute__((vector_size(32)));
typedef int Ints8 __attribute__((vector_size(32)));

// One radix-2 stage s (s >= 4) of fftRadix2InPlace, four butterflies k..k + 3 of a group at a time in
// the lanes of one vector (the complex values interleaved as they lie). Each lane forms its value with
// the operations the scalar butterfly takes, in its order, a difference as the sum with the negated
// term and a negated sum as the sum of the negated terms, which round alike; the butterflies of a stage
// touch disjoint values, so their order does not matter.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void fftStageLanes(float* data, int points, int s, const float* sineTable)
{
    const int span = 1 << (s - 1);
    const int quarter = span >> 1;
    const int step = 2048 >> s;
    // Twiddles per butterfly, each twice (for the real and the imaginary lane).
    alignas(32) float cs[2 * 512], sn[2 * 512];
    for (int k = 0; k < quarter; ++k)
    {
        sn[2 * k] = sn[2 * k + 1] = sineTable[k * step];
        cs[2 * k] = cs[2 * k + 1] = sineTable[512 - k * step];
    }
    const Floats8 alternate = {1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f};
    const Floats8 negated = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    const Ints8 swapPairs = {1, 0, 3, 2, 5, 4, 7, 6};
    for (int g = 0; g < points; g += 2 * span)
        for (int k = 0; k < quarter; k += 4)
        {
            Floats8 c, n, a, b;
            std::memcpy(&c, cs + 2 * k, sizeof c);
            std::memcpy(&n, sn + 2 * k, sizeof n);
            // Twiddle e^{-j theta}: tr = cs br + sn bi, ti = cs bi - sn br.
            float* pa = data + 2 * (g + k);
            float* pb = pa + 2 * span;
            std::memcpy(&a, pa, sizeof a);
            std::memcpy(&b, pb, sizeof b);
            Floats8 t = c * b + (n * __builtin_shuffle(b, swapPairs)) * alternate;
            Floats8 lower = a - t, upper = a + t;
            std::memcpy(pb, &lower, sizeof lower);
            std::memcpy(pa, &upper, sizeof upper);
            // Turned by -90 degrees: tr = cs bi - sn br, ti = -(sn bi + cs br).
            pa = data + 2 * (g + k + quarter);
            pb = pa + 2 * span;
            std::memcpy(&a, pa, sizeof a);
            std::memcpy(&b, pb, sizeof b);
            t = (c * __builtin_shuffle(b, swapPairs)) * alternate + (n * b) * negated;
            lower = a - t;
            upper = a + t;
            std::memcpy(pb, &lower, sizeof lower);
            std::memcpy(pa, &upper, sizeof upper);
        }
}

} // namespace

void fftRadix2InPlace(float* data, int m, const float* sineTable)
{
    const int points = 1 << m;

    // Bit-reversal permutation of the complex entries.
    for (int i = 1, j = 0; i < points; i++)
    {
        int bit = points >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j |= bit;
        if (i < j)
        {
            std::swap(data[2 * i], data[2 * j]);
            std::swap(data[2 * i + 1], data[2 * j + 1]);
        }
    }

    // Stages 1 and 2 merged: 4-point transforms with twiddles 1 and -j.
    for (int g = 0; g < points; g += 4)
    {
        float* p = data + 2 * g;
        const float ar = p[0] + p[2], ai = p[1] + p[3];
        const float br = p[0] - p[2], bi = p[1] - p[3];
        const float cr = p[4] + p[6], ci = p[5] + p[7];
        const float dr = p[4] - p[6], di = p[5] - p[7];
        p[0] = ar + cr;
        p[1] = ai + ci;
        p[4] = ar - cr;
        p[5] = ai - ci;
        // (dr + j di) * (-j) = di - j dr
        p[2] = br + di;
        p[3] = bi - dr;
        p[6] = br - di;
        p[7] = bi + dr;
    }

    for (int s = 3; s <= m; s++)
    {
        if (s >= 4)
        {
            fftStageLanes(data, points, s, sineTable);
            continue;
        }
        const int span = 1 << (s - 1);
        const int quarter = span >> 1;
        const int step = 2048 >> s;
        for (int k = 0; k < quarter; k++)
        {
            const float sn = sineTable[k * step];
            const float cs = sineTable[512 - k * step];
            for (int g = 0; g < points; g += 2 * span)
            {
                // Twiddle e^{-j theta} for k, and the same turned by -90 degrees for k + quarter.
                float* a = data + 2 * (g + k);
                float* b = a + 2 * span;
                float tr = cs * b[0] + sn * b[1];
                float ti = cs * b[1] - sn * b[0];
                b[0] = a[0] - tr;
                b[1] = a[1] - ti;
                a[0] += tr;
                a[1] += ti;

                a = data + 2 * (g + k + quarter);
                b = a + 2 * span;
                tr = cs * b[1] - sn * b[0];
                ti = -(sn * b[1] + cs * b[0]);
                b[0] = a[0] - tr;
                b[1] = a[1] - ti;
                a[0] += tr;
                a[1] += ti;
            }
        }
    }
}

void mdctTwiddleFft(float* y, int n, int log2n, const float* t, const float* sineTable)
{
    for (int i = 0; i < n / 4; i++)
    {
        const float r0 = y[2 * i], i0 = y[2 * i + 1];
        const float r1 = y[n - 2 - 2 * i], i1 = y[n - 1 - 2 * i];
        y[2 * i] = t[n - 1 - 2 * i] * r0 + t[2 * i] * i1;
        y[2 * i + 1] = t[n - 1 - 2 * i] * i1 - t[2 * i] * r0;
        y[n - 2 - 2 * i] = t[2 * i + 1] * r1 + t[n - 2 - 2 * i] * i0;
        y[n - 1 - 2 * i] = t[2 * i + 1] * i0 - t[n - 2 - 2 * i] * r1;
    }

    fftRadix2InPlace(y, log2n - 1, sineTable);

    const int d = 1 << (10 - log2n);
    float c = sineTable[0];
    float s = sineTable[512];
    for (int i = 0; i < n / 4; i++)
    {
        const float r0 = y[2 * i], i0 = y[2 * i + 1];
        const float r1 = y[n - 2 - 2 * i], i1 = y[n - 1 - 2 * i];
        y[2 * i] = s * r0 + c * i0;
        y[n - 1 - 2 * i] = c * r0 - s * i0;
        c = sineTable[(i + 1) * d];
        s = sineTable[512 - (i + 1) * d];
        y[n - 2 - 2 * i] = s * i1 + c * r1;
        y[2 * i + 1] = s * r1 - c * i1;
    }
}

int mdctForward(const float* timeSignal, float* spectrum, int windowSequence)
{
    switch (windowSequence)
    {
    case LONG_WINDOW:
        foldLongRisingLong(timeSignal, spectrum);
        foldLongFallingLong(timeSignal, spectrum);
        break;
    case START_WINDOW:
        foldLongRisingLong(timeSignal, spectrum);
        foldLongFallingStart(timeSignal, spectrum);
        break;
    case STOP_WINDOW:
        foldLongRisingStop(timeSignal, spectrum);
        foldLongFallingLong(timeSignal, spectrum);
        break;
    case SHORT_WINDOW:
        foldShort(timeSignal, spectrum);
        mdctTwiddleFft(spectrum, 128, 7, mdctShortWindow, mdctSineTable);
        return 0;
    default:
        return 0;
    }
    mdctTwiddleFft(spectrum, 1024, 10, mdctLongTwiddle, mdctSineTable);
    return 0;
}

int mdctWindowShape(int windowSequence)
{
    return (windowSequence == LONG_WINDOW || windowSequence == STOP_WINDOW) ? 1 : 0;
}
