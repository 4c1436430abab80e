#include "QmfBank.h"

#include "SbrTables.h"
#include "encoder/core/VectorOps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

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

// DCT-III of length N (power of two) with the kernel cos(pi m (k + 0.5) / N), computed as a DCT-II
// transpose: split into even and odd inputs. Eight inputs side by side, one in each lane: each lane
// rounds as a transform of its own input alone would.
typedef float Floats8 __attribute__((vector_size(32)));

template <int N>
__attribute__((always_inline)) inline void dct3Lanes(const Floats8* x, Floats8* y, Floats8* scratch)
{
    if constexpr (N == 1)
    {
        y[0] = x[0];
    }
    else
    {
        constexpr int h = N / 2;
        Floats8* even = scratch;
        Floats8* odd = scratch + h;
        Floats8* yEven = scratch + N;
        Floats8* yOdd = scratch + N + h;
        Floats8* deeper = scratch + 2 * N;
        // Even inputs form a half-length DCT-III; odd inputs pair up as x[2m+1] + x[2m-1].
        for (int m = 0; m < h; ++m)
        {
            even[m] = x[2 * m];
            odd[m] = x[2 * m + 1] + (m > 0 ? x[2 * m - 1] : Floats8{});
        }
        dct3Lanes<h>(even, yEven, deeper);
        dct3Lanes<h>(odd, yOdd, deeper);
        for (int k = 0; k < h; ++k)
        {
            const Floats8 t = yOdd[k] * kTwiddles.values[h - 1 + k];
            y[k] = yEven[k] + t;
            y[N - 1 - k] = yEven[k] - t;
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The newest targets' wider register file keeps the butterflies out of memory (still no fused
// multiply-adds: each lane rounds as before).
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void dct3Eight(const Floats8* x, Floats8* y)
{
    Floats8 scratch[4 * 64];
    dct3Lanes<64>(x, y, scratch);
}

// Columns transformed together: each column's real and imaginary inputs take a lane.
constexpr int kColumnsTogether = 4;

typedef int Ints8 __attribute__((vector_size(32)));

// An 8 x 8 transpose: out[i] lane r = in[r] lane i.
__attribute__((always_inline)) inline void transposeBlock(const Floats8* r, Floats8* out)
{
    Floats8 t[8], u[8];
    for (int i = 0; i < 8; i += 2)
    {
        t[i] = __builtin_shuffle(r[i], r[i + 1], Ints8{0, 8, 1, 9, 4, 12, 5, 13});
        t[i + 1] = __builtin_shuffle(r[i], r[i + 1], Ints8{2, 10, 3, 11, 6, 14, 7, 15});
    }
    for (int i = 0; i < 8; i += 4)
        for (int h = 0; h < 2; ++h)
        {
            u[i + h] = __builtin_shuffle(t[i + h], t[i + 2 + h], Ints8{0, 1, 8, 9, 4, 5, 12, 13});
            u[i + 2 + h] = __builtin_shuffle(t[i + h], t[i + 2 + h], Ints8{2, 3, 10, 11, 6, 7, 14, 15});
        }
    // u[0] holds lanes 0 and 4 of rows 0..3, u[2] lanes 1 and 5, u[1] lanes 2 and 6, u[3] lanes 3 and 7;
    // u[4..7] the same of rows 4..7.
    const int order[4] = {0, 2, 1, 3};
    for (int i = 0; i < 4; ++i)
    {
        const Floats8 low = u[order[i]], high = u[4 + order[i]];
        out[i] = __builtin_shuffle(low, high, Ints8{0, 1, 2, 3, 8, 9, 10, 11});
        out[4 + i] = __builtin_shuffle(low, high, Ints8{4, 5, 6, 7, 12, 13, 14, 15});
    }
}

// rows[r][0..63] for r < 8 into lanes[n] lane r.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void toLanes(const float (*rows)[64], Floats8* lanes)
{
    for (int j = 0; j < 64; j += 8)
    {
        Floats8 r[8];
        for (int i = 0; i < 8; ++i)
            std::memcpy(&r[i], rows[i] + j, sizeof r[i]);
        transposeBlock(r, lanes + j);
    }
}

// lanes[n] lane r into rows[r][n].
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void fromLanes(const Floats8* lanes, float (*rows)[64])
{
    for (int j = 0; j < 64; j += 8)
    {
        Floats8 r[8];
        transposeBlock(lanes + j, r);
        for (int i = 0; i < 8; ++i)
            std::memcpy(rows[i] + j, &r[i], sizeof r[i]);
    }
}

// One column's history state (640 samples) folded into u and split into the transforms' inputs a
// (real part) and b (imaginary part). Each phase's sum in its own lane, in the same order on every
// target: the wider targets only take more phases at once.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void foldColumn(const float* __restrict w, const float* __restrict state, float* __restrict u, float* __restrict a,
                float* __restrict b)
{
    // Fold the five taps of each phase, accumulated from the oldest block upward.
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
        b[63 - (n - 1)] = u[n] + u[128 - n];
    }
    b[0] = u[64];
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
    float* u = bank->work;
    // The history and the frame's new samples in one run: column c's 640 history samples start at 64 c
    // (no shift of the history per column); the last column's are kept for the next frame.
    const int columns = bank->columnsPerFrame;
    thread_local std::vector<float> history;
    if (history.size() < static_cast<size_t>(576 + 64 * columns))
        history.resize(static_cast<size_t>(576 + 64 * columns));
    std::copy(bank->state + 64, bank->state + 640, history.begin());
    // The frame's samples of this channel out of the interleaved input: a pair's every other sample taken in
    // vector lanes, the values copied as they are.
    float* fresh = history.data() + 576;
    const int count = 64 * columns;
    if (stride == 1)
        std::copy(input, input + count, fresh);
    else if (stride == 2)
        for (int i = 0; i < count; ++i)
            fresh[i] = input[2 * i];
    else
        intVecCopyStrided(input, stride, fresh, 1, count);
    // Row c holds column c's real input, row kColumnsTogether + c its imaginary one; transposed, each
    // row takes a lane.
    alignas(32) float inputs[8][64], outputs[8][64];
    alignas(32) Floats8 lanesIn[64], lanesOut[64];
    for (int col0 = 0; col0 < bank->columnsPerFrame; col0 += kColumnsTogether)
    {
        const int group = std::min(kColumnsTogether, bank->columnsPerFrame - col0);
        if (group < kColumnsTogether)
            std::memset(inputs, 0, sizeof inputs);
        for (int c = 0; c < group; ++c)
        {
            foldColumn(bank->expandedWindow, history.data() + 64 * (col0 + c), u, inputs[c],
                       inputs[kColumnsTogether + c]);
        }
        toLanes(inputs, lanesIn);
        dct3Eight(lanesIn, lanesOut);
        fromLanes(lanesOut, outputs);
        for (int c = 0; c < group; ++c)
        {
            float* re = real[col0 + c];
            float* im = imag[col0 + c];
            const float* fromRe = outputs[c];
            const float* fromIm = outputs[kColumnsTogether + c];
            for (int k = 0; k < 64; k += 2)
            {
                re[k] = fromRe[k];
                re[k + 1] = fromRe[k + 1];
                im[k] = fromIm[k];
                im[k + 1] = -fromIm[k + 1];
            }
        }
    }
    std::copy_n(history.data() + 64 * (columns - 1), 640, bank->state);
}

int qmfEnergies(float** energy, float** real, float** imag, int numBands, int numColumns)
{
    for (int i = 0; i < numColumns; ++i)
        for (int k = 0; k < numBands; ++k)
            energy[i][k] = real[i][k] * real[i][k] + imag[i][k] * imag[i][k];
    return numColumns;
}
