#include "QmfBank.h"

#include "SbrTables.h"
#include "encoder/core/VectorOps.h"

#include <cmath>
#include <cstring>
#include <new>

namespace
{

const ErrorRecord kError = ENCODER_ERROR_RECORD;

constexpr double kPi = 3.14159265358979323846;

// Twiddles 0.5 / cos(pi (k + 0.5) / n) of every stage, stage n at offset n / 2 - 1.
struct DctTwiddles
{
    float values[64];
    DctTwiddles()
    {
        for (int n = 2; n <= 64; n *= 2)
            for (int k = 0; k < n / 2; ++k)
                values[n / 2 - 1 + k] = static_cast<float>(0.5 / std::cos(kPi * (k + 0.5) / n));
    }
};

const DctTwiddles kTwiddles;

// DCT-III of length n (power of two) with the kernel cos(pi m (k + 0.5) / n), computed as a DCT-II
// transpose: split into even and odd inputs.
void dct3(const float* x, float* y, int n, float* scratch)
{
    if (n == 1)
    {
        y[0] = x[0];
        return;
    }
    const int h = n / 2;
    float* even = scratch;
    float* odd = scratch + h;
    float* yEven = scratch + n;
    float* yOdd = scratch + n + h;
    float* deeper = scratch + 2 * n;
    // Even inputs form a half-length DCT-III; odd inputs pair up as x[2m+1] + x[2m-1].
    for (int m = 0; m < h; ++m)
    {
        even[m] = x[2 * m];
        odd[m] = x[2 * m + 1] + (m > 0 ? x[2 * m - 1] : 0.0f);
    }
    dct3(even, yEven, h, deeper);
    dct3(odd, yOdd, h, deeper);
    for (int k = 0; k < h; ++k)
    {
        const float t = yOdd[k] * kTwiddles.values[h - 1 + k];
        y[k] = yEven[k] + t;
        y[n - 1 - k] = yEven[k] - t;
    }
}

} // namespace

const ErrorRecord* createQmfBank(QmfBank** bank, int mode, int frameLength)
{
    *bank = nullptr;
    if (mode != 0 || frameLength <= 0 || frameLength % 64 != 0)
        return &kError;
    QmfBank* b = new (std::nothrow) QmfBank{};
    if (b == nullptr)
        return &kError;
    b->numBands = 64;
    b->stateLength = 640;
    b->window = kSbrQmfWindow;
    for (int i = 0; i < 32; ++i)
    {
        b->cosTable[i] = static_cast<float>(std::cos((i + 0.25) * kPi / 64.0));
        b->sinTable[i] = static_cast<float>(std::sin((i + 0.25) * kPi / 64.0));
    }
    for (int j = 0; j <= 32; ++j)
        b->sinTable2[j] = static_cast<float>(std::sin(j * kPi / 64.0));
    // w(s) for s = 128 b + j: P[5j + b] for j < 64, P[5(126 - j) + 4 - b] for j = 64..126, P[320 + b].
    for (int blk = 0; blk < 5; ++blk)
        for (int j = 0; j < 128; ++j)
            b->expandedWindow[128 * blk + j] =
                j < 64 ? kSbrQmfWindow[5 * j + blk]
                       : (j < 127 ? kSbrQmfWindow[5 * (126 - j) + 4 - blk] : kSbrQmfWindow[320 + blk]);
    b->tapsPerPhase = 5;
    b->columnsPerFrame = frameLength / 64;
    *bank = b;
    return nullptr;
}

void destroyQmfBank(QmfBank** bank)
{
    if (bank == nullptr || *bank == nullptr)
        return;
    delete *bank;
    *bank = nullptr;
}

void qmfAnalysisFrame(const float* input, int stride, float** real, float** imag, QmfBank* bank)
{
    float* state = bank->state;
    float* u = bank->work;
    float a[64], bvec[64], scratch[64 * 4];
    for (int col = 0; col < bank->columnsPerFrame; ++col)
    {
        std::memmove(state, state + 64, 576 * sizeof(float));
        intVecCopyStrided(input + static_cast<long>(col) * 64 * stride, stride, state + 576, 1, 64);

        // Fold the five taps of each phase, accumulated from the oldest block upward.
        const float* w = bank->expandedWindow;
        for (int j = 0; j < 128; ++j)
        {
            float sum = 0.0f;
            for (int blk = 0; blk < 5; ++blk)
                sum += w[128 * blk + j] * state[128 * blk + j];
            u[127 - j] = sum;
        }

        // Real part: DCT-III of u[n] - u[128 - n]; imaginary part: DCT-III of the reversed sums,
        // negated on odd bands.
        a[0] = u[0];
        for (int n = 1; n < 64; ++n)
        {
            a[n] = u[n] - u[128 - n];
            bvec[63 - (n - 1)] = u[n] + u[128 - n];
        }
        bvec[0] = u[64];
        dct3(a, real[col], 64, scratch);
        dct3(bvec, imag[col], 64, scratch);
        for (int k = 1; k < 64; k += 2)
            imag[col][k] = -imag[col][k];
    }
}

int qmfEnergies(float** energy, float** real, float** imag, int numBands, int numColumns)
{
    for (int i = 0; i < numColumns; ++i)
        for (int k = 0; k < numBands; ++k)
            energy[i][k] = real[i][k] * real[i][k] + imag[i][k] * imag[i][k];
    return numColumns;
}
