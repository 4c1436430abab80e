#include "ColumnSynthesis.h"

#include "EstimationMemo.h"
#include "QmfBank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace
{

constexpr int kChannels = 64;
constexpr int kSpan = 640;

// The analysis bank weighs history position p = 128 b + j by its window w(p), folds the five phases
// j into u(127 - j) and takes u's even and odd parts through two DCT-IIIs (the odd part's result
// negated on odd channels). Its transpose, which puts QMF columns together again up to a scale
// (cancelled in the ratios taken of them), is what a synthesis bank does: the column's channel values
// through the transposed transforms (DCT-IIs) into u, spread over the five phases and weighed by the
// window.
typedef double Doubles4 __attribute__((vector_size(32)));

constexpr int kPhases = 256; // one column's folded history values, real samples' then imaginary ones'

// Work buffers only grow: a vector grown again to a size it had is filled with zeros anew, and every
// value read of these is written first.
template <class T>
void atLeast(std::vector<T>& v, size_t n)
{
    if (v.size() < n)
        v.resize(n);
}

// Up to this many channels a column's values are summed from each channel's own (its real and its
// imaginary part at 1); over it the transforms take all channels at once for less.
constexpr int kChannelsSummed = 10;

struct Synthesis
{
    double window[kSpan];       // the bank's own w(p)
    // 0.5 / cos(pi (k + 0.5) / n) of every stage, stage n at n / 2 - 1, in every lane: the butterflies
    // multiply by them from memory, with no broadcast of their own.
    Doubles4 twiddles[kChannels];
    alignas(32) double unit[kChannels][2][kPhases]; // channel k's values at r = 1 and at i = 1
};

// DCT-II of length N, y(m S) = sum over k of x(k) cos(pi m (k + 0.5) / N): the bank's DCT-III recursion
// transposed, four transforms side by side. The even outputs are written in place by the half transform
// (at twice the stride), the odd ones from its partner's. scratch holds 4 N values.
template <int N, int S = 1>
__attribute__((always_inline)) inline void dct2(const Doubles4* x, Doubles4* y, const Doubles4* twiddles,
                                                Doubles4* scratch)
{
    if constexpr (N == 1)
    {
        y[0] = x[0];
    }
    else
    {
        constexpr int h = N / 2;
        Doubles4* sum = scratch;
        Doubles4* diff = scratch + h;
        Doubles4* yDiff = scratch + N;
        // Unrolled whole: the loop's own counting cost as much as a third of its butterflies.
#pragma GCC unroll 32
        for (int k = 0; k < h; ++k)
        {
            sum[k] = x[k] + x[N - 1 - k];
            diff[k] = (x[k] - x[N - 1 - k]) * twiddles[h - 1 + k];
        }
        dct2<h, 2 * S>(sum, y, twiddles, scratch + 2 * N);
        dct2<h>(diff, yDiff, twiddles, scratch + 2 * N);
#pragma GCC unroll 32
        for (int m = 0; m + 1 < h; ++m)
            y[(2 * m + 1) * S] = yDiff[m] + yDiff[m + 1];
        y[(N - 1) * S] = yDiff[h - 1];
    }
}

// One column's folded history values: v holds per channel (r, i, -(-1)^k r, (-1)^k i), zero where no
// channel adds; g(j) for the real samples and g(128 + j) for the imaginary ones at history position
// p = 128 b + j. The third lane is negated so that each pair of outputs is one vector's add and subtract
// (the transform of the negated values is their transform's negation, but for the sign of a zero, which
// no measure of the samples sees).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The wider register file of the newest targets keeps the transform's butterflies out of memory
// (no fused multiply-adds here either).
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void columnPhases(const Synthesis& f, const Doubles4* v, double* g)
{
    Doubles4 c[kChannels], scratch[4 * kChannels];
    dct2<kChannels>(v, c, f.twiddles, scratch);
    // The real samples take r through the even part and i through the odd part; the imaginary ones
    // i and -r. Position j reads u(127 - j).
    double* gx = g;
    double* gy = g + 128;
    // c[.][2] is the negated odd part of r (see above).
    gx[127] = c[0][0];
    gy[127] = c[0][1];
    gx[63] = c[0][3];
    gy[63] = c[0][2];
    // Four n at a time: per n the outputs even[0] + odd[3] (at 127 - n), odd[3] - even[0] (at n - 1),
    // even[1] - odd[2] and -odd[2] - even[1] are, with o = -odd[2] as it is held, o + even[1] and
    // o - even[1] (a sum does not depend on its order, a difference is the sum with the negated term).
    // The lanes of n..n + 3 and of 64 - n falling to 61 - n are transposed into one vector each, so that
    // each run of four outputs is one vector's add or subtract (the runs at 127 - n read backwards).
    typedef long long Lanes4 __attribute__((vector_size(32)));
    int n = 1;
#pragma GCC unroll 16
    for (; n + 3 < 64; n += 4)
    {
        const Doubles4* even = c + n;
        const Doubles4 ea = __builtin_shuffle(even[0], even[1], Lanes4{0, 4, 2, 6});
        const Doubles4 eb = __builtin_shuffle(even[0], even[1], Lanes4{1, 5, 3, 7});
        const Doubles4 ec = __builtin_shuffle(even[2], even[3], Lanes4{0, 4, 2, 6});
        const Doubles4 ed = __builtin_shuffle(even[2], even[3], Lanes4{1, 5, 3, 7});
        const Doubles4 r = __builtin_shuffle(ea, ec, Lanes4{0, 1, 4, 5}); // even[0] of n..n + 3
        const Doubles4 i = __builtin_shuffle(eb, ed, Lanes4{0, 1, 4, 5}); // even[1]
        const Doubles4* odd = c + 64 - n;
        const Doubles4 oa = __builtin_shuffle(odd[0], odd[-1], Lanes4{0, 4, 2, 6});
        const Doubles4 ob = __builtin_shuffle(odd[0], odd[-1], Lanes4{1, 5, 3, 7});
        const Doubles4 oc = __builtin_shuffle(odd[-2], odd[-3], Lanes4{0, 4, 2, 6});
        const Doubles4 od = __builtin_shuffle(odd[-2], odd[-3], Lanes4{1, 5, 3, 7});
        const Doubles4 o = __builtin_shuffle(oa, oc, Lanes4{2, 3, 6, 7}); // -odd[2] of 64 - n..61 - n
        const Doubles4 q = __builtin_shuffle(ob, od, Lanes4{2, 3, 6, 7}); // odd[3]
        const Doubles4 xHigh = __builtin_shuffle(r + q, Lanes4{3, 2, 1, 0}); // gx[124 - n..127 - n]
        const Doubles4 xLow = q - r;                                         // gx[n - 1..n + 2]
        const Doubles4 yHigh = __builtin_shuffle(o + i, Lanes4{3, 2, 1, 0});
        const Doubles4 yLow = o - i;
        std::memcpy(gx + 124 - n, &xHigh, sizeof xHigh);
        std::memcpy(gx + n - 1, &xLow, sizeof xLow);
        std::memcpy(gy + 124 - n, &yHigh, sizeof yHigh);
        std::memcpy(gy + n - 1, &yLow, sizeof yLow);
    }
    for (; n < 64; ++n)
    {
        const Doubles4 even = c[n], odd = c[64 - n];
        gx[127 - n] = even[0] + odd[3];
        gx[n - 1] = odd[3] - even[0];
        gy[127 - n] = even[1] + odd[2];
        gy[n - 1] = odd[2] - even[1];
    }
}

// The bank's window, the transforms' twiddles, and each channel's own values for the sums of a few.
bool readOff(Synthesis* s)
{
    QmfBank* bank = nullptr;
    if (createQmfBank(&bank, 0, 64) != nullptr)
        return false;
    for (int p = 0; p < kSpan; ++p)
        s->window[p] = bank->expandedWindow[p];
    destroyQmfBank(&bank);
    constexpr double pi = 3.14159265358979323846;
    for (int n = 2; n <= kChannels; n *= 2)
        for (int k = 0; k < n / 2; ++k)
        {
            const double t = 0.5 / std::cos(pi * (k + 0.5) / n);
            s->twiddles[n / 2 - 1 + k] = Doubles4{t, t, t, t};
        }
    Doubles4 v[kChannels] = {};
    for (int k = 0; k < kChannels; ++k)
    {
        const double sign = (k & 1) != 0 ? -1.0 : 1.0;
        v[k] = Doubles4{1.0, 0.0, -sign, 0.0};
        columnPhases(*s, v, s->unit[k][0]);
        v[k] = Doubles4{0.0, 1.0, 0.0, sign};
        columnPhases(*s, v, s->unit[k][1]);
        v[k] = Doubles4{};
    }
    return true;
}

const Synthesis& synthesis()
{
    static Synthesis made;
    static const bool ready = readOff(&made);
    (void)ready;
    return made;
}

// The same for count channels channel[c] at (r[c], i[c]), from each channel's own values in rising order.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void columnPhasesSummed(const Synthesis& f, const int* channel, const double* r, const double* i, int count,
                        double* g)
{
    // The first channel's values added to zero as they are written (a zero of either sign comes out +0, as
    // added to a zero-filled sum); count is at least one.
    {
        const double* a = f.unit[channel[0]][0];
        const double* b = f.unit[channel[0]][1];
        const double rc = r[0], ic = i[0];
#pragma GCC unroll 16
        for (int j = 0; j < kPhases; ++j)
            g[j] = (rc * a[j] + ic * b[j]) + 0.0;
    }
    for (int c = 1; c < count; ++c)
    {
        const double* a = f.unit[channel[c]][0];
        const double* b = f.unit[channel[c]][1];
        const double rc = r[c], ic = i[c];
#pragma GCC unroll 16
        for (int j = 0; j < kPhases; ++j)
            g[j] += rc * a[j] + ic * b[j];
    }
}

// The samples of a block from its n columns present (windows w, values g, in rising order), n known here.
// Each sum starts with the first column's products rather than adding them to zero: that add changes at
// most the sign of a zero sample, which no measure sees.
template <int N>
__attribute__((always_inline)) inline void blockColumns(const double* const* w, const double* const* g,
                                                        double* x, double* y, int first, int last)
{
    for (int i = first; i < last; i += 4)
    {
        Doubles4 ax = {}, ay = {};
        for (int c = 0; c < N; ++c)
        {
            Doubles4 wv, xv, yv;
            std::memcpy(&wv, w[c] + i, sizeof wv);
            std::memcpy(&xv, g[c] + i, sizeof xv);
            std::memcpy(&yv, g[c] + 128 + i, sizeof yv);
            ax = c == 0 ? wv * xv : ax + wv * xv;
            ay = c == 0 ? wv * yv : ay + wv * yv;
        }
        std::memcpy(x + i, &ax, sizeof ax);
        std::memcpy(y + i, &ay, sizeof ay);
    }
}

// The samples of absolute block q (samples 64 q..64 q + 63) from the columns that reach them, columns
// q..q + 9 (cols[c] the phases of column q + c, nullptr where none adds), each sample's columns in
// rising order from zero: column t's history position for sample n is n - 64 t + 576. Only samples
// first..last-1 of the block (runs of four) where asked.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void blockSamples(const Synthesis& f, const double* const* cols, double* x, double* y, int first = 0, int last = 64)
{
    const double* w[10];
    const double* g[10];
    int n = 0;
    for (int c = 0; c < 10; ++c)
        if (cols[c] != nullptr)
        {
            const int p = 576 - 64 * c;
            w[n] = f.window + p;
            g[n] = cols[c] + (p & 127);
            ++n;
        }
    if (n == 10)
    {
        // Every column present (inside a synthesis): the windows at fixed distances from one another; the
        // sums start as the few columns' do.
        const double* window = f.window + 576;
        for (int i = first; i < last; i += 4)
        {
            Doubles4 ax = {}, ay = {};
            for (int c = 0; c < 10; ++c)
            {
                Doubles4 wv, xv, yv;
                std::memcpy(&wv, window - 64 * c + i, sizeof wv);
                std::memcpy(&xv, g[c] + i, sizeof xv);
                std::memcpy(&yv, g[c] + 128 + i, sizeof yv);
                ax = c == 0 ? wv * xv : ax + wv * xv;
                ay = c == 0 ? wv * yv : ay + wv * yv;
            }
            std::memcpy(x + i, &ax, sizeof ax);
            std::memcpy(y + i, &ay, sizeof ay);
        }
        return;
    }
    // Fewer (a synthesis' edges, silent columns): the count fixed for each, so that no column is tested
    // per sample.
    switch (n)
    {
    case 1:
        blockColumns<1>(w, g, x, y, first, last);
        break;
    case 2:
        blockColumns<2>(w, g, x, y, first, last);
        break;
    case 3:
        blockColumns<3>(w, g, x, y, first, last);
        break;
    case 4:
        blockColumns<4>(w, g, x, y, first, last);
        break;
    case 5:
        blockColumns<5>(w, g, x, y, first, last);
        break;
    case 6:
        blockColumns<6>(w, g, x, y, first, last);
        break;
    case 7:
        blockColumns<7>(w, g, x, y, first, last);
        break;
    case 8:
        blockColumns<8>(w, g, x, y, first, last);
        break;
    case 9:
        blockColumns<9>(w, g, x, y, first, last);
        break;
    default:
        blockColumns<0>(w, g, x, y, first, last);
        break;
    }
}

// Channels low..low+count-1 into v, four at a time, from re[0..count-1], im[0..count-1] (their sources)
// at gains gain[0..count-1] (1 where none), as the one-channel form sets them ({r, i, -(-1)^k r, (-1)^k i},
// zero where r and i are); adds those that add to *added. Returns how many channels it set (a multiple of
// four): the rest are left to the caller.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
int setRun(const float* re, const float* im, const double* gain, int low, int count, Doubles4* v,
           int* added)
{
    typedef float Floats4 __attribute__((vector_size(16)));
    typedef long long Lanes4 __attribute__((vector_size(32)));
    const Doubles4 sign = (low & 1) != 0 ? Doubles4{-1.0, 1.0, -1.0, 1.0} : Doubles4{1.0, -1.0, 1.0, -1.0};
    const Doubles4 negatedSign = -sign;
    // Each lane counts its channels that add (-1 each), summed once at the end.
    Lanes4 counted = {};
    int n = 0;
    for (; n + 4 <= count; n += 4)
    {
        Floats4 rf, jf;
        std::memcpy(&rf, re + n, sizeof rf);
        std::memcpy(&jf, im + n, sizeof jf);
        Doubles4 r = __builtin_convertvector(rf, Doubles4), i = __builtin_convertvector(jf, Doubles4);
        if (gain != nullptr)
        {
            Doubles4 g;
            std::memcpy(&g, gain + n, sizeof g);
            r = g * r;
            i = g * i;
        }
        const Lanes4 adds = (r != 0.0) | (i != 0.0);
        counted += adds;
        // Every value of a channel that adds nothing +0, as the one-channel form leaves it.
        const Doubles4 rk = (Doubles4)((Lanes4)r & adds), ik = (Doubles4)((Lanes4)i & adds);
        const Doubles4 sr = (Doubles4)((Lanes4)(negatedSign * r) & adds);
        const Doubles4 si = (Doubles4)((Lanes4)(sign * i) & adds);
        // The four channels' lanes transposed into one vector each.
        const Doubles4 even = __builtin_shuffle(rk, ik, Lanes4{0, 4, 2, 6});  // r0 i0 r2 i2
        const Doubles4 odd = __builtin_shuffle(rk, ik, Lanes4{1, 5, 3, 7});   // r1 i1 r3 i3
        const Doubles4 sEven = __builtin_shuffle(sr, si, Lanes4{0, 4, 2, 6}); // the same of the signed
        const Doubles4 sOdd = __builtin_shuffle(sr, si, Lanes4{1, 5, 3, 7});
        v[low + n] = __builtin_shuffle(even, sEven, Lanes4{0, 1, 4, 5});
        v[low + n + 1] = __builtin_shuffle(odd, sOdd, Lanes4{0, 1, 4, 5});
        v[low + n + 2] = __builtin_shuffle(even, sEven, Lanes4{2, 3, 6, 7});
        v[low + n + 3] = __builtin_shuffle(odd, sOdd, Lanes4{2, 3, 6, 7});
    }
    *added -= static_cast<int>(counted[0] + counted[1] + counted[2] + counted[3]);
    return n;
}

// Writes samples from..to-1 (x[0] is sample from) of columns first..last-1 of the channels, each
// sample's columns added in rising order from zero. A column whose selected channels are all zero adds
// nothing (at most the sign of a zero sample, which no measure sees). With phases, column t's values
// are kept at phases + kPhases t (state[t]: 0 not yet taken, 1 taken, 2 silent) for the next samples
// asked of the same columns and channels at gain 1; column t's place there is t + shift taken modulo held.
void addColumns(float* const* re, float* const* im, const int* channelOf, const double* gain, int from, int to,
                int first, int last, double* x, double* y, double* phases = nullptr,
                unsigned char* state = nullptr, int shift = 0, int held = 1)
{
    if (to <= from)
        return;
    const Synthesis& f = synthesis();
    thread_local std::vector<double> own;
    thread_local std::vector<const double*> taken;
    // Without a keeper the columns' values live only until the blocks that read them are written: a ring
    // of the last kOwnRing columns, which stays in the nearest cache while the blocks read it.
    constexpr int kOwnRing = 16;
    if (phases == nullptr)
        atLeast(own, static_cast<size_t>(kPhases) * kOwnRing);
    // Columns lowT..highT-1: every column a block of from..to-1 reads, absent ones null, so that each
    // block reads its ten columns where they lie.
    const int q0 = from >= 0 ? from / 64 : -((63 - from) / 64);
    const int qEnd = to > 0 ? (to + 63) / 64 : -((-to) / 64);
    const int lowT = std::min(first, q0), highT = std::max(last, qEnd + 9);
    taken.assign(static_cast<size_t>(highT - lowT), nullptr);
    // The selected channels with their source channel and gain, read once per call rather than per column.
    int selected[kChannels], source[kChannels], selectedCount = 0;
    double selectedGain[kChannels], selectedSign[kChannels];
    for (int k = 0; k < kChannels; ++k)
        if (channelOf[k] >= 0)
        {
            selected[selectedCount] = k;
            source[selectedCount] = channelOf[k];
            selectedGain[selectedCount] = gain != nullptr ? gain[k] : 1.0;
            selectedSign[selectedCount] = (k & 1) != 0 ? -1.0 : 1.0;
            ++selectedCount;
        }
    // Runs of selected channels whose sources follow on too (a band, a patch's copy of the low band) are
    // set four channels at a time: run r the selected channels runAt[r]..runAt[r + 1]-1.
    int runAt[kChannels + 1], runs = 0;
    for (int s = 0; s < selectedCount; ++s)
        if (s == 0 || selected[s] != selected[s - 1] + 1 || source[s] != source[s - 1] + 1)
            runAt[runs++] = s;
    runAt[runs] = selectedCount;
    // Zero but for the selected channels, which every column sets anew (zero where a channel adds nothing).
    Doubles4 v[kChannels];
    std::fill(v, v + kChannels, Doubles4{});
    int channel[kChannels];
    double r[kChannels], i[kChannels];
    // Block q reads columns q..q + 9: it is written as soon as column q + 9 is taken (or known absent), while
    // its columns' values are still in the nearest cache; the first and last blocks only in part.
    alignas(32) double bx[64], by[64];
    int q = q0;
    const auto blocksBefore = [&](int limit)
    {
        for (; q < limit && 64 * q < to; ++q)
        {
            const double* const* cols = taken.data() + (q - lowT);
            const int lo = std::max(from, 64 * q), hi = std::min(to, 64 * q + 64);
            if (lo == 64 * q && hi == 64 * q + 64)
                blockSamples(f, cols, x + (lo - from), y + (lo - from));
            else
            {
                // Only the runs of four samples the part takes: each sample is the same sum either way.
                blockSamples(f, cols, bx, by, (lo - 64 * q) & ~3, std::min(64, (hi - 64 * q + 3) & ~3));
                std::copy(bx + (lo - 64 * q), bx + (hi - 64 * q), x + (lo - from));
                std::copy(by + (lo - 64 * q), by + (hi - 64 * q), y + (lo - from));
            }
        }
    };
    // Column t's values where it adds to the samples, else nothing (its place in taken stays null).
    const auto column = [&](int t)
    {
        const int base = 64 * (t + 1) - kSpan; // the sample of the column's first history position
        if (std::max(from, base) >= std::min(to, base + kSpan))
            return;
        const int place = phases != nullptr ? (t + shift) % held : (t - first) % kOwnRing;
        double* g = (phases != nullptr ? phases : own.data()) + static_cast<size_t>(kPhases) * place;
        if (state == nullptr || state[place] == 0)
        {
            // The transforms' input set in one pass over the selected channels; the few channels the sums
            // take are gathered from it only where the sums take them.
            int count = 0;
            const float* reT = re[t];
            const float* imT = im[t];
            for (int run = 0; run < runs; ++run)
            {
                const int s0 = runAt[run], end = runAt[run + 1];
                int s = s0;
                if (end - s0 >= 4)
                    s += setRun(reT + source[s0], imT + source[s0],
                                gain != nullptr ? gain + selected[s0] : nullptr, selected[s0], end - s0, v,
                                &count);
                for (; s < end; ++s)
                {
                    const double gk = selectedGain[s], sign = selectedSign[s];
                    const double rk = gk * reT[source[s]], ik = gk * imT[source[s]];
                    const bool adds = rk != 0.0 || ik != 0.0;
                    v[selected[s]] = adds ? Doubles4{rk, ik, -sign * rk, sign * ik} : Doubles4{};
                    count += adds ? 1 : 0;
                }
            }
            if (count > kChannelsSummed)
                columnPhases(f, v, g);
            else if (count > 0)
            {
                int n = 0;
                for (int s = 0; s < selectedCount; ++s)
                {
                    const Doubles4 vk = v[selected[s]];
                    if (vk[0] == 0.0 && vk[1] == 0.0)
                        continue;
                    channel[n] = selected[s];
                    r[n] = vk[0];
                    i[n] = vk[1];
                    ++n;
                }
                columnPhasesSummed(f, channel, r, i, count, g);
            }
            if (state != nullptr)
                state[place] = count > 0 ? 1 : 2;
            if (count == 0)
                return;
        }
        else if (state[place] == 2)
            return;
        taken[static_cast<size_t>(t - lowT)] = g;
    };
    for (int t = first; t < last; ++t)
    {
        // Blocks before t - 9 read no column from t on.
        blocksBefore(t - 9);
        column(t);
    }
    blocksBefore(std::numeric_limits<int>::max());
}

// Column t's samples centre on 64 t - 257; a click on the envelope's first border starts a column
// earlier. Every column that reaches a sample of start..stop-1 lies within 10 columns of them.
int firstSample(int start)
{
    return 64 * start - 257 - 64;
}

// The channels of one mask at gain 1 over the columns held, sample block b (64 samples from
// firstSample(b); a window over columns start..stop-1 spans blocks start..stop) filled once; valid while the
// held columns of those channels are what they were. A kept synthesis' samples and column values are read
// only where done and phased say they were written: grown without filling (a frame's first syntheses would
// otherwise zero some 200 kB per kept mask).
template <class T> struct Unfilled : std::allocator<T>
{
    template <class U> struct rebind
    {
        using other = Unfilled<U>;
    };
    Unfilled() = default;
    template <class U> Unfilled(const Unfilled<U>&) noexcept {}
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... A> void construct(U* p, A&&... a)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    friend bool operator==(const Unfilled&, const Unfilled&) { return true; }
};

struct Kept
{
    uint64_t mask = 0;
    int columns = 0;
    int lowChannel = 0, width = 0;
    std::vector<float> re, im; // the held columns of channels lowChannel.., the values the samples came from
    std::vector<double, Unfilled<double>> x, y;
    std::vector<unsigned char> done;
    std::vector<double, Unfilled<double>> phases; // each held column's values, as addColumns keeps them
    std::vector<unsigned char> phased; // and their state
    // Held column t's values (and its re, im, phases and phased rows) lie at place (t + shift) % columns:
    // the next frame's columns take the look-ahead's places without moving them.
    int shift = 0;
    unsigned long used = 0;
    // The columns last found to hold these values, and the estimation frame they were found in: the
    // columns stay as they are while a frame is open.
    float* const* checkedRe = nullptr;
    float* const* checkedIm = nullptr;
    unsigned long checkedFrame = 0;
};

constexpr int kKept = 8;
thread_local Kept kept[kKept];
thread_local unsigned long keptClock = 0;

// Whether the slot's held columns from..from+count-1 are columns 0..count-1 of re, im.
bool holdsFrom(const Kept& k, float* const* re, float* const* im, int from, int count)
{
    const size_t bytes = sizeof(float) * static_cast<size_t>(k.width);
    for (int t = 0; t < count; ++t)
    {
        const size_t at = static_cast<size_t>((from + t + k.shift) % k.columns) * k.width;
        if (std::memcmp(k.re.data() + at, re[t] + k.lowChannel, bytes) != 0 ||
            std::memcmp(k.im.data() + at, im[t] + k.lowChannel, bytes) != 0)
            return false;
    }
    return true;
}

bool holds(const Kept& k, float* const* re, float* const* im, uint64_t mask, int columns)
{
    if (k.mask != mask || k.columns != columns || k.width == 0)
        return false;
    return holdsFrom(k, re, im, 0, columns);
}

// A frame's second half of the held columns (the look-ahead) is the next frame's first half: a slot of
// the same channels that held those values holds their column values too, the ones the next frame would
// take again. It follows on with them in place; its samples are taken anew (they read both halves).
bool follows(const Kept& k, float* const* re, float* const* im, uint64_t mask, int columns)
{
    if (k.mask != mask || k.columns != columns || k.width == 0 || columns % 2 != 0)
        return false;
    return holdsFrom(k, re, im, columns / 2, columns / 2);
}

void advance(Kept& k, float* const* re, float* const* im)
{
    const int half = k.columns / 2;
    k.shift = (k.shift + half) % k.columns;
    for (int t = half; t < k.columns; ++t)
    {
        const int place = (t + k.shift) % k.columns;
        std::copy_n(re[t] + k.lowChannel, k.width, k.re.data() + static_cast<size_t>(place) * k.width);
        std::copy_n(im[t] + k.lowChannel, k.width, k.im.data() + static_cast<size_t>(place) * k.width);
        k.phased[static_cast<size_t>(place)] = 0;
    }
    std::fill(k.done.begin(), k.done.end(), 0);
}

void take(Kept& k, float* const* re, float* const* im, uint64_t mask, int columns)
{
    int low = 0;
    while (((mask >> low) & 1u) == 0)
        ++low;
    int high = kChannels - 1;
    while (((mask >> high) & 1u) == 0)
        --high;
    k.mask = mask;
    k.columns = columns;
    k.shift = 0;
    k.lowChannel = low;
    k.width = high + 1 - low;
    atLeast(k.re, static_cast<size_t>(columns) * k.width);
    atLeast(k.im, static_cast<size_t>(columns) * k.width);
    for (int t = 0; t < columns; ++t)
    {
        std::copy_n(re[t] + low, k.width, k.re.data() + static_cast<size_t>(t) * k.width);
        std::copy_n(im[t] + low, k.width, k.im.data() + static_cast<size_t>(t) * k.width);
    }
    // Blocks 0..columns: a window over columns start..stop-1 ends with block stop.
    k.x.resize(static_cast<size_t>(columns + 1) * 64);
    k.y.resize(static_cast<size_t>(columns + 1) * 64);
    k.done.assign(static_cast<size_t>(columns + 1), 0);
    k.phases.resize(static_cast<size_t>(columns) * kPhases);
    k.phased.assign(static_cast<size_t>(columns), 0);
}

thread_local std::vector<double> directX[2], directY[2];
thread_local int directTurn = 0;

} // namespace

namespace
{

// Four samples at a time: each lane's value as the scalar form gives it; the largest does not depend
// on the order it is taken in.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
double summedPeak(const double* x, const double* y, const double* u, const double* v, int samples)
{
    Doubles4 most = {};
    int n = 0;
    for (; n + 4 <= samples; n += 4)
    {
        Doubles4 a, b;
        std::memcpy(&a, x + n, sizeof a);
        std::memcpy(&b, y + n, sizeof b);
        if (u != nullptr)
        {
            Doubles4 c, d;
            std::memcpy(&c, u + n, sizeof c);
            std::memcpy(&d, v + n, sizeof d);
            a = a + c;
            b = b + d;
        }
        const Doubles4 e = a * a + b * b;
        most = e > most ? e : most;
    }
    double peak = std::max(std::max(most[0], most[1]), std::max(most[2], most[3]));
    for (; n < samples; ++n)
    {
        const double a = u != nullptr ? x[n] + u[n] : x[n], b = u != nullptr ? y[n] + v[n] : y[n];
        peak = std::max(peak, a * a + b * b);
    }
    return peak;
}

// Four samples at a time, their sign bits cleared; the largest does not depend on the order.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
double realPeak(const double* x, int samples)
{
    typedef long long Lanes4 __attribute__((vector_size(32)));
    const Lanes4 magnitude = Lanes4{} + 0x7fffffffffffffffll;
    Doubles4 most = {};
    int n = 0;
    for (; n + 4 <= samples; n += 4)
    {
        Doubles4 a;
        std::memcpy(&a, x + n, sizeof a);
        a = (Doubles4)((Lanes4)a & magnitude);
        most = a > most ? a : most;
    }
    double peak = std::max(std::max(most[0], most[1]), std::max(most[2], most[3]));
    for (; n < samples; ++n)
        peak = std::max(peak, std::fabs(x[n]));
    return peak;
}

// Four samples' values at a time, as the scalar form gives them: their sum in the samples' order and,
// where asked, their peak in any order. Inlined into each caller's clones.
template <bool WithPeak>
inline __attribute__((always_inline)) double energyRun(const double* x, const double* y, int samples,
                                                       double* peakOut)
{
    Doubles4 most = {};
    double sum = 0.0;
    int n = 0;
    for (; n + 4 <= samples; n += 4)
    {
        Doubles4 a, b;
        std::memcpy(&a, x + n, sizeof a);
        std::memcpy(&b, y + n, sizeof b);
        const Doubles4 e = a * a + b * b;
        if constexpr (WithPeak)
            most = e > most ? e : most;
        sum += e[0];
        sum += e[1];
        sum += e[2];
        sum += e[3];
    }
    double peak = std::max(std::max(most[0], most[1]), std::max(most[2], most[3]));
    for (; n < samples; ++n)
    {
        const double e = x[n] * x[n] + y[n] * y[n];
        if constexpr (WithPeak)
            peak = std::max(peak, e);
        sum += e;
    }
    if constexpr (WithPeak)
        *peakOut = peak;
    return sum;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
double sampleEnergy(const double* x, const double* y, int samples)
{
    return energyRun<false>(x, y, samples, nullptr);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
double sampleCrest(const double* x, const double* y, int samples)
{
    double peak = 0.0;
    const double sum = energyRun<true>(x, y, samples, &peak);
    return sum > 0.0 ? peak * samples / sum : 1.0;
}

} // namespace

double sbrSamplePeak(const double* x, const double* y, int samples)
{
    return summedPeak(x, y, nullptr, nullptr, samples);
}

double sbrSummedPeak(const double* x, const double* y, const double* u, const double* v, int samples)
{
    return summedPeak(x, y, u, v, samples);
}

double sbrRealPeak(const double* x, int samples)
{
    return realPeak(x, samples);
}

double sbrSampleEnergy(const double* x, const double* y, int samples)
{
    return sampleEnergy(x, y, samples);
}

// Taken by blocks of one QMF column (64 samples): each block holds the strongest low band of the blocks
// its samples' spans reach (up to a block more than the span) against its strongest copy.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
double sbrCopiesWithinHeldRoom(const double* cx, const double* cy, const double* lx, const double* ly, int samples,
                               int spread, double room, double amplitude)
{
    constexpr int kBlock = 64;
    static thread_local std::vector<double> low, copy;
    const int blocks = (samples + kBlock - 1) / kBlock;
    low.assign(static_cast<size_t>(std::max(blocks, 0)), 0.0);
    copy.assign(static_cast<size_t>(std::max(blocks, 0)), 0.0);
    for (int b = 0; b < blocks; ++b)
    {
        // Four lanes of maxima side by side, then folded.
        Doubles4 lv = {}, cv = {};
        const int from = b * kBlock, to = std::min(samples, from + kBlock);
        int n = from;
        for (; n + 4 <= to; n += 4)
        {
            Doubles4 a, p, q, r;
            std::memcpy(&a, lx + n, sizeof a);
            std::memcpy(&p, ly + n, sizeof p);
            std::memcpy(&q, cx + n, sizeof q);
            std::memcpy(&r, cy + n, sizeof r);
            const Doubles4 ls = a * a + p * p, cs = q * q + r * r;
            lv = ls > lv ? ls : lv;
            cv = cs > cv ? cs : cv;
        }
        double l[4] = {lv[0], lv[1], lv[2], lv[3]}, c[4] = {cv[0], cv[1], cv[2], cv[3]};
        for (; n < to; ++n)
        {
            l[0] = std::max(l[0], lx[n] * lx[n] + ly[n] * ly[n]);
            c[0] = std::max(c[0], cx[n] * cx[n] + cy[n] * cy[n]);
        }
        low[b] = std::max(std::max(l[0], l[1]), std::max(l[2], l[3]));
        copy[b] = std::max(std::max(c[0], c[1]), std::max(c[2], c[3]));
    }
    const int reach = (spread + kBlock - 1) / kBlock;
    for (int b = 0; b < blocks; ++b)
    {
        if (copy[b] <= 0.0)
            continue;
        double held = 0.0;
        for (int k = std::max(0, b - reach); k <= std::min(blocks - 1, b + reach); ++k)
            held = std::max(held, low[k]);
        const double l = std::sqrt(held), c = std::sqrt(copy[b]);
        if (l + c * amplitude > room)
            amplitude = std::max(room - l, 0.0) / c;
    }
    return amplitude;
}

double sbrCopiesWithinRoom(const double* cx, const double* cy, const double* lx, const double* ly,
                           int samples, double room, double amplitude)
{
    const double roomSquared = room * room;
    for (int n = 0; n < samples; ++n)
    {
        // |l + a c| <= room: a up to the larger root of |c|^2 a^2 + 2 Re(l conj c) a + |l|^2 - room^2.
        const double cc = cx[n] * cx[n] + cy[n] * cy[n];
        const double lc = lx[n] * cx[n] + ly[n] * cy[n];
        const double over = lx[n] * lx[n] + ly[n] * ly[n] - roomSquared;
        if (cc <= 0.0)
            continue;
        // The low band alone over the room: no copy fits, and none is trusted to cancel it.
        if (over > 0.0)
            return 0.0;
        if (cc * amplitude * amplitude + 2.0 * lc * amplitude + over > 0.0)
            amplitude = (std::sqrt(lc * lc - cc * over) - lc) / cc;
    }
    return amplitude;
}

double sbrSampleCrest(const double* x, const double* y, int samples)
{
    return sampleCrest(x, y, samples);
}

namespace
{

// sbrSynthesizeColumns into work buffers that hold at least the samples.
int synthesizeInto(float* const* re, float* const* im, const int* channelOf, const double* gain, int start,
                   int stop, int columns, std::vector<double>& x, std::vector<double>& y)
{
    const int from = firstSample(start), to = 64 * stop - 257;
    const int samples = std::max(0, to - from);
    atLeast(x, static_cast<size_t>(samples));
    atLeast(y, static_cast<size_t>(samples));
    if (samples > 0)
        addColumns(re, im, channelOf, gain, from, to, std::max(0, start - 10), std::min(columns, stop + 10),
                   x.data(), y.data());
    return samples;
}

} // namespace

int sbrSynthesizeColumns(float* const* re, float* const* im, const int* channelOf, const double* gain, int start,
                         int stop, int columns, std::vector<double>& x, std::vector<double>& y)
{
    return synthesizeInto(re, im, channelOf, gain, start, stop, columns, x, y);
}

bool sbrColumnsSound(float* const* re, float* const* im, const int* channelOf, const double* gain, int start,
                     int stop, int columns)
{
    const int from = firstSample(start), to = 64 * stop - 257;
    const int samples = std::max(0, to - from);
    // Runs of a multiple of four samples from the first: every sample is taken by the same lanes of the peak
    // as in the whole run, and each is the same sum of the same columns.
    constexpr int kRun = 256;
    thread_local std::vector<double> x, y;
    atLeast(x, kRun);
    atLeast(y, kRun);
    for (int at = 0; at < samples; at += kRun)
    {
        const int n = std::min(kRun, samples - at);
        addColumns(re, im, channelOf, gain, from + at, from + at + n, std::max(0, start - 10),
                   std::min(columns, stop + 10), x.data(), y.data());
        if (summedPeak(x.data(), y.data(), nullptr, nullptr, n) > 0.0)
            return true;
    }
    return false;
}

namespace
{

// The largest sum of the window's magnitudes over the ten positions one sample takes (p, p + 64, ..,
// p + 576), and the largest magnitude of any channel's phase values at r = 1 or i = 1 (the real samples'
// half), so that a real sample stands at most their product times a column's summed channel magnitudes.
struct RealBound
{
    double window = 0.0, unit = 0.0;
};

const RealBound& realBound()
{
    static const RealBound made = []
    {
        const Synthesis& f = synthesis();
        RealBound b;
        for (int p = 0; p < 64; ++p)
        {
            double sum = 0.0;
            for (int c = 0; c < kSpan / 64; ++c)
                sum += std::fabs(f.window[p + 64 * c]);
            b.window = std::max(b.window, sum);
        }
        for (int k = 0; k < kChannels; ++k)
            for (int r = 0; r < 2; ++r)
                b.unit = std::max(b.unit, realPeak(f.unit[k][r], 128));
        return b;
    }();
    return made;
}

} // namespace

double sbrKeptRealBound(float* const* re, float* const* im, uint64_t mask, int start, int stop, int columns,
                        double over)
{
    // Every column a sample of blocks start..stop takes (a superset: the bound only widens).
    const int first = std::max(0, start - 10), last = std::min(columns, stop + 11);
    if (mask == 0)
        return 0.0;
    const int low = __builtin_ctzll(mask), high = 64 - __builtin_clzll(mask);
    const bool whole = (mask >> low) == (high - low == 64 ? ~uint64_t{0} : (uint64_t{1} << (high - low)) - 1);
    const RealBound& b = realBound();
    // The float sums and the synthesis round; the margin stands far over what either moves.
    const double scale = b.unit * b.window * 1.001;
    float most = 0.0f;
    for (int t = first; t < last; ++t)
    {
        const float* r = re[t];
        const float* i = im[t];
        float sum = 0.0f;
        if (whole)
        {
            // Four channels at a time, their sign bits cleared; the lanes summed at the end.
            typedef float Floats4 __attribute__((vector_size(16)));
            typedef int Ints4 __attribute__((vector_size(16)));
            const Ints4 magnitude = Ints4{} + 0x7fffffff;
            Floats4 lanes = {};
            int k = low;
            for (; k + 4 <= high; k += 4)
            {
                Floats4 a, c;
                std::memcpy(&a, r + k, sizeof a);
                std::memcpy(&c, i + k, sizeof c);
                lanes += (Floats4)((Ints4)a & magnitude) + (Floats4)((Ints4)c & magnitude);
            }
            sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
            for (; k < high; ++k)
                sum += std::fabs(r[k]) + std::fabs(i[k]);
        }
        else
            for (int k = low; k < high; ++k)
                sum += ((mask >> k) & 1u) != 0 ? std::fabs(r[k]) + std::fabs(i[k]) : 0.0f;
        most = std::max(most, sum);
        if (static_cast<double>(most) * scale > over)
            return std::numeric_limits<double>::infinity();
    }
    return static_cast<double>(most) * scale;
}

bool sbrKeptHolds(float* const* re, float* const* im, uint64_t mask, int start, int stop, int columns)
{
    const SbrEstimationMemo& memo = sbrEstimationMemo();
    if (mask == 0 || start < 0 || stop > columns || start >= stop || !memo.open())
        return false;
    for (const Kept& k : kept)
        if (k.checkedFrame == memo.frame() && k.checkedRe == re && k.checkedIm == im && k.mask == mask &&
            k.columns == columns && k.width > 0)
            return std::all_of(k.done.begin() + start, k.done.begin() + stop + 1,
                               [](unsigned char d) { return d != 0; });
    return false;
}

SbrSynthesized sbrSynthesizeKept(float* const* re, float* const* im, uint64_t mask, int start, int stop,
                                 int columns)
{
    int channelOf[kChannels];
    for (int k = 0; k < kChannels; ++k)
        channelOf[k] = ((mask >> k) & 1u) != 0 ? k : -1;
    if (mask == 0 || start < 0 || stop > columns || start >= stop)
    {
        // Outside the held columns: synthesised directly, into the buffer the call before last used.
        directTurn ^= 1;
        std::vector<double>& x = directX[directTurn];
        std::vector<double>& y = directY[directTurn];
        const int samples = synthesizeInto(re, im, channelOf, nullptr, start, stop, columns, x, y);
        return SbrSynthesized{x.data(), y.data(), samples};
    }
    const SbrEstimationMemo& memo = sbrEstimationMemo();
    Kept* slot = nullptr;
    for (Kept& k : kept)
        if (memo.open() && k.checkedFrame == memo.frame() && k.checkedRe == re && k.checkedIm == im &&
            k.mask == mask && k.columns == columns && k.width > 0)
        {
            slot = &k;
            break;
        }
    for (Kept& k : kept)
        if (slot == nullptr && holds(k, re, im, mask, columns))
            slot = &k;
    for (Kept& k : kept)
        if (slot == nullptr && follows(k, re, im, mask, columns))
        {
            slot = &k;
            advance(k, re, im);
        }
    if (slot == nullptr)
    {
        slot = &kept[0];
        for (Kept& k : kept)
            if (k.used < slot->used)
                slot = &k;
        take(*slot, re, im, mask, columns);
    }
    slot->checkedRe = re;
    slot->checkedIm = im;
    slot->checkedFrame = memo.open() ? memo.frame() : 0;
    slot->used = ++keptClock;
    // Each run of blocks not yet filled, from the same columns a direct synthesis of it would add.
    for (int b = start; b <= stop;)
    {
        if (slot->done[b] != 0)
        {
            ++b;
            continue;
        }
        int e = b;
        while (e <= stop && slot->done[e] == 0)
            slot->done[e++] = 1;
        addColumns(re, im, channelOf, nullptr, firstSample(b), firstSample(e), std::max(0, b - 10),
                   std::min(columns, e + 10), slot->x.data() + 64 * b, slot->y.data() + 64 * b,
                   slot->phases.data(), slot->phased.data(), slot->shift, columns);
        b = e;
    }
    return SbrSynthesized{slot->x.data() + 64 * start, slot->y.data() + 64 * start, 64 * (stop - start) + 64};
}
