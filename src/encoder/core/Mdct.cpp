#include "Mdct.h"

#include "MdctTables.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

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
void fftStageLanes(float* data, int points, int s, const float* cs, const float* sn)
{
    const int span = 1 << (s - 1);
    const int quarter = span >> 1;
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

// Stage s's twiddles per butterfly k (k < 2^(s - 2)), each twice (for the real and the imaginary lane).
struct StageTwiddles
{
    std::vector<float> cs, sn;
    StageTwiddles() = default;
    StageTwiddles(int s, const float* sineTable)
    {
        const int quarter = 1 << (s - 2);
        const int step = 2048 >> s;
        cs.resize(static_cast<size_t>(2 * quarter));
        sn.resize(static_cast<size_t>(2 * quarter));
        for (int k = 0; k < quarter; ++k)
        {
            sn[2 * k] = sn[2 * k + 1] = sineTable[k * step];
            cs[2 * k] = cs[2 * k + 1] = sineTable[512 - k * step];
        }
    }
};
// The table's for the stages of up to 1024 points.
constexpr int kKeptStages = 10;
const std::array<StageTwiddles, kKeptStages + 1>& stageTwiddles()
{
    static const std::array<StageTwiddles, kKeptStages + 1> kept = []
    {
        std::array<StageTwiddles, kKeptStages + 1> all;
        for (int s = 4; s <= kKeptStages; ++s)
            all[static_cast<size_t>(s)] = StageTwiddles(s, mdctSineTable);
        return all;
    }();
    return kept;
}

// Stage 3 of fftRadix2InPlace, a group at a time: its four upper values (butterflies k = 0 and 1, then
// the same turned by -90 degrees) in one vector and its four lower ones in another. Each lane's t is the
// scalar butterfly's two products summed, as (x b) s1 + (y swapped b) s2 with signs s1, s2 of +-1 (a
// product times -1 is its negation, a difference the sum with the negated term, a sum in either order
// the same).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void fftStageThreeLanes(float* data, int points, const float* sineTable)
{
    const float sn0 = sineTable[0], cs0 = sineTable[512];
    const float sn1 = sineTable[256], cs1 = sineTable[256];
    // Plain: tr = cs br + sn bi, ti = cs bi - sn br. Turned: tr = cs bi - sn br, ti = -(sn bi + cs br).
    const Floats8 x = {cs0, cs0, cs1, cs1, sn0, sn0, sn1, sn1};
    const Floats8 y = {sn0, sn0, sn1, sn1, cs0, cs0, cs1, cs1};
    const Floats8 s1 = {1.0f, 1.0f, 1.0f, 1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    const Floats8 s2 = {1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f};
    const Ints8 swapPairs = {1, 0, 3, 2, 5, 4, 7, 6};
    for (int g = 0; g < points; g += 8)
    {
        float* pa = data + 2 * g;
        float* pb = pa + 8;
        Floats8 a, b;
        std::memcpy(&a, pa, sizeof a);
        std::memcpy(&b, pb, sizeof b);
        const Floats8 t = (x * b) * s1 + (y * __builtin_shuffle(b, swapPairs)) * s2;
        const Floats8 lower = a - t, upper = a + t;
        std::memcpy(pb, &lower, sizeof lower);
        std::memcpy(pa, &upper, sizeof upper);
    }
}

// Stages 1 and 2 of fftRadix2InPlace, one 4-point transform (eight values) a vector: each stage's sums and
// differences as the scalar form takes them (a difference as the sum with the term times -1). Returns
// how many entries it did.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
int fourPointLanes(float* data, int points)
{
    // First (p0 +- p2, p1 +- p3, p4 +- p6, p5 +- p7): ar ai br bi cr ci dr di. Then ar + cr, ai + ci,
    // br + di, bi - dr, ar - cr, ai - ci, br - di, bi + dr.
    const Floats8 firstSign = {1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, -1.0f, -1.0f};
    const Floats8 secondSign = {1.0f, 1.0f, 1.0f, -1.0f, -1.0f, -1.0f, -1.0f, 1.0f};
    int g = 0;
    for (; g + 4 <= points; g += 4)
    {
        Floats8 p;
        std::memcpy(&p, data + 2 * g, sizeof p);
        const Floats8 ab = __builtin_shuffle(p, Ints8{0, 1, 0, 1, 4, 5, 4, 5}) +
                           __builtin_shuffle(p, Ints8{2, 3, 2, 3, 6, 7, 6, 7}) * firstSign;
        const Floats8 out = __builtin_shuffle(ab, Ints8{0, 1, 2, 3, 0, 1, 2, 3}) +
                            __builtin_shuffle(ab, Ints8{4, 5, 7, 6, 4, 5, 7, 6}) * secondSign;
        std::memcpy(data + 2 * g, &out, sizeof out);
    }
    return g;
}

// The swaps of the bit-reversal permutation of 2^m entries.
struct ReversalSwap
{
    int i, j;
};
std::vector<ReversalSwap> reversalSwapsOf(int m)
{
    const int points = 1 << m;
    std::vector<ReversalSwap> swaps;
    for (int i = 1, j = 0; i < points; i++)
    {
        int bit = points >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j |= bit;
        if (i < j)
            swaps.push_back({i, j});
    }
    return swaps;
}

// Those of the transform's sizes (m up to kKeptReversals), found once.
constexpr int kKeptReversals = 10;
const std::vector<ReversalSwap>& reversalSwaps(int m)
{
    static const std::array<std::vector<ReversalSwap>, kKeptReversals + 1> swaps = []
    {
        std::array<std::vector<ReversalSwap>, kKeptReversals + 1> all;
        for (int size = 0; size <= kKeptReversals; ++size)
            all[static_cast<size_t>(size)] = reversalSwapsOf(size);
        return all;
    }();
    return swaps[static_cast<size_t>(m)];
}

// The pre- and post-twiddles of mdctTwiddleFft, eight index pairs i, n/2 - 1 - i at a time: the low values
// (2i, 2i + 1) and the mirrored high ones (n - 2 - 2i, n - 1 - 2i) taken apart into real and imaginary
// lanes, each lane formed with the scalar loop's operations in its order, and put back. The pairs of one
// step touch none of another's values. Returns how many pairs it did (a multiple of eight).
struct TwiddleLanes
{
    Floats8 lowReal, lowImag, highReal, highImag;
};
constexpr Ints8 kEven = {0, 2, 4, 6, 8, 10, 12, 14};
constexpr Ints8 kOdd = {1, 3, 5, 7, 9, 11, 13, 15};
constexpr Ints8 kEvenReversed = {14, 12, 10, 8, 6, 4, 2, 0};
constexpr Ints8 kOddReversed = {15, 13, 11, 9, 7, 5, 3, 1};

inline __attribute__((always_inline)) TwiddleLanes loadTwiddleLanes(const float* low, const float* high)
{
    Floats8 l0, l1, h0, h1;
    std::memcpy(&l0, low, sizeof l0);
    std::memcpy(&l1, low + 8, sizeof l1);
    std::memcpy(&h0, high, sizeof h0);
    std::memcpy(&h1, high + 8, sizeof h1);
    return {__builtin_shuffle(l0, l1, kEven), __builtin_shuffle(l0, l1, kOdd),
            __builtin_shuffle(h0, h1, kEvenReversed), __builtin_shuffle(h0, h1, kOddReversed)};
}

inline __attribute__((always_inline)) void storeTwiddleLanes(float* low, float* high, const TwiddleLanes& v)
{
    const Floats8 l0 = __builtin_shuffle(v.lowReal, v.lowImag, Ints8{0, 8, 1, 9, 2, 10, 3, 11});
    const Floats8 l1 = __builtin_shuffle(v.lowReal, v.lowImag, Ints8{4, 12, 5, 13, 6, 14, 7, 15});
    const Floats8 h0 = __builtin_shuffle(v.highReal, v.highImag, Ints8{7, 15, 6, 14, 5, 13, 4, 12});
    const Floats8 h1 = __builtin_shuffle(v.highReal, v.highImag, Ints8{3, 11, 2, 10, 1, 9, 0, 8});
    std::memcpy(low, &l0, sizeof l0);
    std::memcpy(low + 8, &l1, sizeof l1);
    std::memcpy(high, &h0, sizeof h0);
    std::memcpy(high + 8, &h1, sizeof h1);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
int preTwiddleLanes(float* y, int n, const float* t)
{
    int i = 0;
    for (; i + 8 <= n / 4; i += 8)
    {
        float* low = y + 2 * i;
        float* high = y + n - 16 - 2 * i;
        const TwiddleLanes v = loadTwiddleLanes(low, high);
        // The table read as the values are: t[2i], t[2i + 1] and t[n - 2 - 2i], t[n - 1 - 2i].
        const TwiddleLanes w = loadTwiddleLanes(t + 2 * i, t + n - 16 - 2 * i);
        TwiddleLanes out;
        out.lowReal = w.highImag * v.lowReal + w.lowReal * v.highImag;
        out.lowImag = w.highImag * v.highImag - w.lowReal * v.lowReal;
        out.highReal = w.lowImag * v.highReal + w.highReal * v.lowImag;
        out.highImag = w.lowImag * v.lowImag - w.highReal * v.highReal;
        storeTwiddleLanes(low, high, out);
    }
    return i;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
int postTwiddleLanes(float* y, int n, const float* cosines, const float* sines)
{
    int i = 0;
    for (; i + 8 <= n / 4; i += 8)
    {
        float* low = y + 2 * i;
        float* high = y + n - 16 - 2 * i;
        const TwiddleLanes v = loadTwiddleLanes(low, high);
        Floats8 c0, s0, c1, s1;
        std::memcpy(&c0, cosines + i, sizeof c0);
        std::memcpy(&s0, sines + i, sizeof s0);
        std::memcpy(&c1, cosines + i + 1, sizeof c1);
        std::memcpy(&s1, sines + i + 1, sizeof s1);
        TwiddleLanes out;
        out.lowReal = s0 * v.lowReal + c0 * v.lowImag;
        out.highImag = c0 * v.lowReal - s0 * v.lowImag;
        out.highReal = s1 * v.highImag + c1 * v.highReal;
        out.lowImag = s1 * v.highReal - c1 * v.highImag;
        storeTwiddleLanes(low, high, out);
    }
    return i;
}

struct PostTwiddles
{
    float cosines[257], sines[257];
};
// The table's for every size up to 1024 (log2 n the index).
const std::array<PostTwiddles, 11>& postTwiddles()
{
    static const std::array<PostTwiddles, 11> kept = []
    {
        std::array<PostTwiddles, 11> all{};
        for (int log2n = 2; log2n <= 10; ++log2n)
        {
            const int d = 1 << (10 - log2n);
            for (int i = 0; i <= (1 << log2n) / 4; i++)
            {
                all[static_cast<size_t>(log2n)].cosines[i] = mdctSineTable[i * d];
                all[static_cast<size_t>(log2n)].sines[i] = mdctSineTable[512 - i * d];
            }
        }
        return all;
    }();
    return kept;
}

} // namespace

void fftRadix2InPlace(float* data, int m, const float* sineTable)
{
    const int points = 1 << m;

    // Bit-reversal permutation of the complex entries, each moved whole (its two floats' bits); the swaps
    // of the transform's sizes are found once.
    const std::vector<ReversalSwap> other =
        m > kKeptReversals ? reversalSwapsOf(m) : std::vector<ReversalSwap>{};
    for (const ReversalSwap& w : m > kKeptReversals ? other : reversalSwaps(m))
    {
        uint64_t a, b;
        std::memcpy(&a, data + 2 * w.i, sizeof a);
        std::memcpy(&b, data + 2 * w.j, sizeof b);
        std::memcpy(data + 2 * w.i, &b, sizeof b);
        std::memcpy(data + 2 * w.j, &a, sizeof a);
    }

    // Stages 1 and 2 merged: 4-point transforms with twiddles 1 and -j.
    for (int g = fourPointLanes(data, points); g < points; g += 4)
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
            if (sineTable == mdctSineTable && s <= kKeptStages)
            {
                const StageTwiddles& t = stageTwiddles()[static_cast<size_t>(s)];
                fftStageLanes(data, points, s, t.cs.data(), t.sn.data());
            }
            else
            {
                const StageTwiddles t(s, sineTable);
                fftStageLanes(data, points, s, t.cs.data(), t.sn.data());
            }
            continue;
        }
        if (s == 3)
        {
            fftStageThreeLanes(data, points, sineTable);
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
    for (int i = preTwiddleLanes(y, n, t); i < n / 4; i++)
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
    // The post-twiddle's sines in index order: pair i takes those of i and i + 1.
    int i0 = 0;
    if (sineTable == mdctSineTable && log2n >= 2 && log2n <= 10)
    {
        const PostTwiddles& p = postTwiddles()[static_cast<size_t>(log2n)];
        i0 = postTwiddleLanes(y, n, p.cosines, p.sines);
    }
    else if (n / 4 <= 256)
    {
        PostTwiddles p;
        for (int i = 0; i <= n / 4; i++)
        {
            p.cosines[i] = sineTable[i * d];
            p.sines[i] = sineTable[512 - i * d];
        }
        i0 = postTwiddleLanes(y, n, p.cosines, p.sines);
    }
    float c = sineTable[i0 * d];
    float s = sineTable[512 - i0 * d];
    for (int i = i0; i < n / 4; i++)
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
