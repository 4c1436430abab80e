#include "Mdct.h"

#include "MdctTables.h"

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
