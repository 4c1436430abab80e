#include "ResamplerFilters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace
{

constexpr double kPi = 3.14159265358979323846;

const float kIirB[9] = {0.021835933f, 0.072357543f, 0.15606825f,  0.2352377f,  0.26907015f,
                        0.2352377f,   0.15606825f,  0.072357543f, 0.021835933f};
const float kIirA[9] = {1.0f,         -1.1310506f,  1.7547014f,     -0.9621793f,   0.68280804f,
                        -0.16827838f, 0.066939190f, -0.0038563511f, 0.00098495639f};

} // namespace

int greatestCommonDivisor(int a, int b)
{
    while (b != 0)
    {
        const int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

void lengthFromTransition(FilterDesign* d)
{
    d->length = static_cast<int>((d->attenuation - 7.95) / (14.36 * d->transition) + 1.0);
}

void transitionFromLength(FilterDesign* d)
{
    d->transition = static_cast<float>((d->attenuation - 7.95) / (14.36 * d->length));
}

void kaiserBeta(FilterDesign* d)
{
    const double a = d->attenuation;
    if (a < 25.0 || a > 140.0)
        d->beta = 0.0;
    else if (a > 50.0)
        d->beta = 0.1102 * (a - 8.7);
    else
        d->beta = 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
}

void completeFilterDesign(FilterDesign* d)
{
    if (d->length == 0)
        lengthFromTransition(d);
    else
        transitionFromLength(d);
    kaiserBeta(d);
}

double besselI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 500; ++k)
    {
        const double f = (x / 2.0) / k;
        term *= f * f;
        sum += term;
        if (term < 1e-21 * sum)
            break;
    }
    return sum;
}

void kaiserWindow(FilterDesign* d)
{
    const int n = d->length;
    std::vector<double>& w = d->coefficients;
    const double norm = besselI0(d->beta);
    if (n % 2 == 1)
    {
        const int h = (n - 1) / 2;
        w[h] = 1.0;
        for (int i = 1; i <= h; ++i)
        {
            const double r = static_cast<double>(i) / h;
            const double v = besselI0(d->beta * std::sqrt(std::fmax(1.0 - r * r, 0.0))) / norm;
            w[h + i] = v;
            w[h - i] = v;
        }
    }
    else
    {
        const int h = n / 2;
        for (int i = 0; i < h; ++i)
        {
            const double x = (i + 0.5) / h;
            const double v = besselI0(d->beta * std::sqrt(std::fmax(1.0 - x * x, 0.0))) / norm;
            w[h + i] = v;
            w[h - 1 - i] = v;
        }
    }
}

void applySincAndNormalise(FilterDesign* d)
{
    const int n = d->length;
    std::vector<double>& c = d->coefficients;
    const double fc = d->cutoff - 0.5 * d->transition;
    if (n % 2 == 1)
    {
        const int h = (n - 1) / 2;
        c[h] *= 2.0 * kPi * fc;
        for (int i = 1; i <= h; ++i)
        {
            const double s = std::sin(2.0 * kPi * i * fc) / i;
            c[h + i] *= s;
            c[h - i] *= s;
        }
    }
    else
    {
        const int h = n / 2;
        for (int i = 0; i < h; ++i)
        {
            const double s = std::sin(2.0 * kPi * (i + 0.5) * fc) / (i + 0.5);
            c[h + i] *= s;
            c[h - 1 - i] *= s;
        }
    }
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += c[i];
    if (sum != 0.0)
        for (int i = 0; i < n; ++i)
            c[i] /= sum;
}

int createPolyphaseBank(PolyphaseBank** out, int phases, int subfiltersPerPhase, int length,
                        const double* coefficients, double gain, int mode)
{
    *out = nullptr;
    if (phases < 1 || subfiltersPerPhase < 1 || length < 1)
        return 1;
    try
    {
        auto* bank = new PolyphaseBank{};
        const int pq = phases * subfiltersPerPhase;
        bank->phases = phases;
        bank->subfiltersPerPhase = subfiltersPerPhase;
        bank->tapsPerSubfilter = (length + pq - 1) / pq;
        bank->subfilters.resize(static_cast<size_t>(pq));
        for (int q = 0; q < subfiltersPerPhase; ++q)
            for (int p = 0; p < phases; ++p)
            {
                const int slot = (subfiltersPerPhase < phases || phases == 1)
                                     ? q * phases + p
                                     : phases * (subfiltersPerPhase - 1 - q) + p;
                FirFilter& f = bank->subfilters[static_cast<size_t>(slot)];
                f.taps = bank->tapsPerSubfilter;
                f.coefficients.assign(static_cast<size_t>((f.taps + 3) / 4 * 4), 0.0f);
                if (mode == 0)
                    continue;
                for (int j = 0; j < f.taps; ++j)
                {
                    const int index = q + p * subfiltersPerPhase + j * pq;
                    if (index < length)
                        f.coefficients[static_cast<size_t>(j)] =
                            static_cast<float>(coefficients[index] * gain);
                }
                f.reversed.assign(f.coefficients.size(), 0.0f);
                for (int j = 0; j < f.taps; ++j)
                    f.reversed[static_cast<size_t>(j)] = f.coefficients[static_cast<size_t>(f.taps - 1 - j)];
            }
        *out = bank;
        return 0;
    }
    catch (const std::bad_alloc&)
    {
        return 1;
    }
}

void destroyPolyphaseBank(PolyphaseBank** bank)
{
    if (bank == nullptr)
        return;
    delete *bank;
    *bank = nullptr;
}

float firDotProduct(const FirFilter& filter, const float* ring, int position, int ringLength)
{
    // Two straight runs instead of a modulo per tap: newest back to the ring's start, then from its end.
    const float* taps = filter.coefficients.data();
    const int n = filter.taps;
    const int first = position + 1 < n ? position + 1 : n;
    float sum = 0.0f;
    for (int i = 0; i < first; ++i)
        sum += taps[i] * ring[position - i];
    for (int i = first; i < n; ++i)
        sum += taps[i] * ring[position - i + ringLength];
    return sum;
}

// The AVX2 build keeps the eight sums in one register; contraction into FMA stays off, so both builds
// give the same result.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
float firDotProductWindow(const FirFilter& filter, const float* window)
{
    // Eight running sums the compiler can keep in vector lanes; the order of additions differs from
    // the ring form only by float rounding.
    const float* taps = filter.reversed.data();
    const int n = filter.taps;
    float acc[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k)
            acc[k] += taps[i + k] * window[i + k];
    float sum = 0.0f;
    for (; i < n; ++i)
        sum += taps[i] * window[i];
    return sum + ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// Eight outputs of one subfilter side by side: each tap vector is read once for all eight, and the
// eight chains of additions are independent; each output's eight lanes and their final sum are
// exactly those of firDotProductWindow.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void firDotProductWindows8(const FirFilter& filter, const float* const windows[8], float out[8])
{
    typedef float Lanes __attribute__((vector_size(32)));
    const float* taps = filter.reversed.data();
    const int n = filter.taps;
    Lanes acc[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        Lanes t;
        __builtin_memcpy(&t, taps + i, sizeof t);
#pragma GCC unroll 8
        for (int o = 0; o < 8; ++o)
        {
            Lanes w;
            __builtin_memcpy(&w, windows[o] + i, sizeof w);
            acc[o] += t * w;
        }
    }
    // The tail's sums, the eight outputs' side by side where their windows lie two samples apart (a
    // decimation by two): lane o takes window o's values, each added in turn from +0 as one output's.
    typedef int Ints __attribute__((vector_size(32)));
    Lanes tail = {};
    bool strided = true;
    for (int o = 1; o < 8; ++o)
        strided = strided && windows[o] == windows[0] + 2 * o;
    if (strided)
    {
        for (int k = i; k < n; ++k)
        {
            // The second load ends at window 7's value k (sample 14 + k), never past the line.
            Lanes w0, w1;
            __builtin_memcpy(&w0, windows[0] + k, sizeof w0);
            __builtin_memcpy(&w1, windows[0] + k + 7, sizeof w1);
            tail += taps[k] * __builtin_shuffle(w0, w1, Ints{0, 2, 4, 6, 9, 11, 13, 15});
        }
    }
    else
        for (int o = 0; o < 8; ++o)
        {
            const float* w = windows[o];
            float sum = 0.0f;
            for (int k = i; k < n; ++k)
                sum += taps[k] * w[k];
            tail[o] = sum;
        }
    // Each output's lanes folded as one output's are, the eight outputs side by side: acc transposed,
    // lane o of row l holding acc[o][l].
    Lanes t[8], u[8], r[8];
    for (int p = 0; p < 8; p += 2)
    {
        t[p] = __builtin_shuffle(acc[p], acc[p + 1], Ints{0, 8, 1, 9, 4, 12, 5, 13});
        t[p + 1] = __builtin_shuffle(acc[p], acc[p + 1], Ints{2, 10, 3, 11, 6, 14, 7, 15});
    }
    for (int p = 0; p < 8; p += 4)
    {
        u[p] = __builtin_shuffle(t[p], t[p + 2], Ints{0, 1, 8, 9, 4, 5, 12, 13});
        u[p + 1] = __builtin_shuffle(t[p], t[p + 2], Ints{2, 3, 10, 11, 6, 7, 14, 15});
        u[p + 2] = __builtin_shuffle(t[p + 1], t[p + 3], Ints{0, 1, 8, 9, 4, 5, 12, 13});
        u[p + 3] = __builtin_shuffle(t[p + 1], t[p + 3], Ints{2, 3, 10, 11, 6, 7, 14, 15});
    }
    for (int l = 0; l < 4; ++l)
    {
        r[l] = __builtin_shuffle(u[l], u[l + 4], Ints{0, 1, 2, 3, 8, 9, 10, 11});
        r[l + 4] = __builtin_shuffle(u[l], u[l + 4], Ints{4, 5, 6, 7, 12, 13, 14, 15});
    }
    const Lanes sums = tail + ((r[0] + r[4]) + (r[1] + r[5])) + ((r[2] + r[6]) + (r[3] + r[7]));
    __builtin_memcpy(out, &sums, sizeof sums);
}

float iirDecimationFilter(IirDecimatorMemory* m, float sample)
{
    const int n = m->index;
    m->x[n] = sample;
    float y = 0.0f;
    for (int k = 0; k <= 8; ++k)
        y += kIirB[k] * m->x[(n - 7 - k + 32) & 15];
    for (int k = 1; k <= 8; ++k)
        y -= kIirA[k] * m->y[(n - k + 16) & 15];
    m->y[n] = y;
    m->index = (n + 1) & 15;
    return y;
}

int createIntegerResampler(IntegerResampler** state, int up, int down, int directionFlag, int taps)
{
    *state = nullptr;
    if (up < 1 || down < 1 || taps < 1)
        return 1;
    try
    {
        auto* s = new IntegerResampler{};
        s->upFactor = up;
        s->downFactor = down;
        s->stepInt = down / up;
        s->stepFrac = down % up;
        s->inputsNeeded = 1;
        s->directionFlag = directionFlag;
        s->taps = taps;
        s->history.assign(static_cast<size_t>(2 * taps), 0.0f);
        *state = s;
        return 0;
    }
    catch (const std::bad_alloc&)
    {
        return 1;
    }
}

void destroyIntegerResampler(IntegerResampler** state)
{
    if (state == nullptr)
        return;
    delete *state;
    *state = nullptr;
}

int createFractionalResampler(FractionalResampler** state, int up, int down, int directionFlag, int phases,
                              int taps)
{
    *state = nullptr;
    if (up < 1 || down < 1 || taps < 1 || phases != 512)
        return 1;
    try
    {
        auto* s = new FractionalResampler{};
        const long long mPrime = 512LL * down;
        const long long g = greatestCommonDivisor(up, static_cast<int>(mPrime));
        s->a = static_cast<int>(up / g);
        s->b = static_cast<int>(mPrime / g);
        s->stepInt = s->b / s->a;
        s->stepFrac = s->b % s->a;
        s->phaseIndex = 512;
        s->phaseCount = phases;
        s->directionFlag = directionFlag;
        s->taps = taps;
        s->history.assign(static_cast<size_t>(2 * (taps + 1)), 0.0f);
        *state = s;
        return 0;
    }
    catch (const std::bad_alloc&)
    {
        return 1;
    }
}

void destroyFractionalResampler(FractionalResampler** state)
{
    if (state == nullptr)
        return;
    delete *state;
    *state = nullptr;
}

namespace
{

// The last place at or before each place of line[0..count-1] whose sample is not zero, or -1. Eight
// places at a time where all or none of them sound (a signal's runs of sound and of digital silence),
// one at a time where they are mixed.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void markLastSound(const float* line, int count, int* lastSound)
{
    typedef float Floats8 __attribute__((vector_size(32)));
    typedef int Ints8 __attribute__((vector_size(32)));
    const Ints8 offsets = {0, 1, 2, 3, 4, 5, 6, 7};
    int last = -1;
    int p = 0;
    for (; p + 8 <= count; p += 8)
    {
        Floats8 v;
        std::memcpy(&v, line + p, sizeof v);
        const Ints8 sounds = v != 0.0f; // all ones where not zero
        uint64_t words[4];
        std::memcpy(words, &sounds, sizeof words);
        const uint64_t any = words[0] | words[1] | words[2] | words[3];
        const uint64_t all = words[0] & words[1] & words[2] & words[3];
        Ints8 marks;
        if (any == 0)
            marks = Ints8{} + last;
        else if (all == ~uint64_t{0})
        {
            marks = offsets + p;
            last = p + 7;
        }
        else
            for (int k = 0; k < 8; ++k)
            {
                if (sounds[k] != 0)
                    last = p + k;
                marks[k] = last;
            }
        std::memcpy(lastSound + p, &marks, sizeof marks);
    }
    for (; p < count; ++p)
    {
        if (line[p] != 0.0f)
            last = p;
        lastSound[p] = last;
    }
}

// Every other value of in (a pair's one channel) into out: count of them, eight at a time from two
// loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void takeEveryOther(const float* in, int count, float* out)
{
    typedef float Lanes __attribute__((vector_size(32)));
    typedef int Ints __attribute__((vector_size(32)));
    int k = 0;
    // The second load starts a value early so that it ends at the last value taken, in[2 (k + 7)]: the
    // pair's other channel may end before in[2 (k + 7) + 1].
    for (; k + 8 <= count; k += 8)
    {
        Lanes a, b;
        __builtin_memcpy(&a, in + 2 * k, sizeof a);
        __builtin_memcpy(&b, in + 2 * k + 7, sizeof b);
        const Lanes even = __builtin_shuffle(a, b, Ints{0, 2, 4, 6, 9, 11, 13, 15});
        __builtin_memcpy(out + k, &even, sizeof even);
    }
    for (; k < count; ++k)
        out[k] = in[2 * static_cast<size_t>(k)];
}

// The engine's original walk: each output formed as soon as its inputs are in the ring.
void resampleIntegerInRing(IntegerResampler* s, const PolyphaseBank* bank, const float* in, float* out,
                           int* inCount, int* outCount, int stride, int mode)
{
    const int available = *inCount;
    const int wanted = *outCount;
    int consumed = 0;
    int produced = 0;
    float* ring = s->history.data();
    for (;;)
    {
        if (s->inputsNeeded == 0)
        {
            if (produced >= wanted)
                break;
            float y;
            if (mode == 1)
                y = firDotProductWindow(bank->subfilters[static_cast<size_t>(s->phase)],
                                        ring + s->position + 1);
            else
                y = s->lastIirOutput;
            out[static_cast<size_t>(produced) * stride] = y;
            ++produced;
            s->inputsNeeded = s->stepInt;
            s->phase += s->stepFrac;
            if (s->phase >= s->upFactor)
            {
                s->phase -= s->upFactor;
                s->inputsNeeded += 1;
            }
        }
        else
        {
            if (consumed >= available)
                break;
            const float x = in[static_cast<size_t>(consumed) * stride];
            ++consumed;
            // The ring position steps on and wraps (no division per sample).
            s->position = s->position + 1 < s->taps ? s->position + 1 : 0;
            ring[s->position] = x;
            ring[s->position + s->taps] = x;
            if (mode == 0)
                s->lastIirOutput = iirDecimationFilter(&s->iir, x);
            s->inputsNeeded -= 1;
        }
    }
    *inCount = consumed;
    *outCount = produced;
}

} // namespace

void resampleInteger(IntegerResampler* s, const PolyphaseBank* bank, const float* in, float* out,
                     int* inCount, int* outCount, int stride, int mode)
{
    const int available = *inCount;
    const int wanted = *outCount;
    const int taps = s->taps;
    if (mode != 1 || available < 0 || wanted < 0)
    {
        resampleIntegerInRing(s, bank, in, out, inCount, outCount, stride, mode);
        return;
    }
    // The block's inputs are laid after the ring's current window, so every output's window lies in
    // one line and outputs can be summed four at a time; the ring takes the inputs as before.
    try
    {
        s->line.resize(static_cast<size_t>(taps) + static_cast<size_t>(available));
        s->lastSound.resize(s->line.size());
        s->outputPhase.resize(static_cast<size_t>(wanted));
        s->outputStart.resize(static_cast<size_t>(wanted));
    }
    catch (const std::bad_alloc&)
    {
        resampleIntegerInRing(s, bank, in, out, inCount, outCount, stride, mode);
        return;
    }
    float* ring = s->history.data();
    float* line = s->line.data();
    std::copy(ring + s->position + 1, ring + s->position + 1 + taps, line);
    // The engine's counters walk as in the ring; the inputs go to the line, and the ring takes the
    // newest taps of them once at the end.
    int consumed = 0;
    int produced = 0;
    int needed = s->inputsNeeded;
    int subfilter = s->phase;
    // Inputs from..from+count-1 into the line; a lone channel's lie side by side and are copied whole.
    const auto takeInputs = [&](int from, int count)
    {
        if (stride == 1)
            std::copy(in + from, in + from + count, line + taps + from);
        else if (stride == 2)
            takeEveryOther(in + 2 * static_cast<size_t>(from), count, line + taps + from);
        else
            for (int k = from; k < from + count; ++k)
                line[taps + k] = in[static_cast<size_t>(k) * stride];
    };
    if (s->upFactor == 1)
    {
        // A decimation by a whole factor: one subfilter, each output due a fixed step of inputs after
        // the one before.
        const int step = s->stepInt;
        consumed = std::min(needed, available);
        needed -= consumed;
        if (needed == 0 && wanted > 0)
        {
            // Outputs every step inputs from the first, up to the one whose step the block leaves short
            // (or the last one wanted); the inputs after it are taken towards the next.
            produced = std::min(wanted, (available - consumed) / step + 1);
            int* places = s->outputStart.data();
            int* phases = s->outputPhase.data();
            for (int p = 0; p < produced; ++p)
            {
                places[p] = consumed + p * step;
                phases[p] = 0;
            }
            consumed += (produced - 1) * step;
            const int take = std::min(step, available - consumed);
            consumed += take;
            needed = step - take;
        }
        takeInputs(0, consumed);
    }
    else
        for (;;)
        {
            if (needed == 0)
            {
                if (produced >= wanted)
                    break;
                s->outputPhase[static_cast<size_t>(produced)] = subfilter;
                s->outputStart[static_cast<size_t>(produced)] = consumed;
                ++produced;
                needed = s->stepInt;
                subfilter += s->stepFrac;
                if (subfilter >= s->upFactor)
                {
                    subfilter -= s->upFactor;
                    needed += 1;
                }
            }
            else
            {
                const int take = std::min(needed, available - consumed);
                if (take <= 0)
                    break;
                takeInputs(consumed, take);
                consumed += take;
                needed -= take;
            }
        }
    s->inputsNeeded = needed;
    s->phase = subfilter;
    if (consumed > 0)
    {
        // The ring's newest sample at its last place, so its window is the mirror's half.
        std::copy(line + consumed, line + consumed + taps, ring);
        std::copy(line + consumed, line + consumed + taps, ring + taps);
        s->position = taps - 1;
    }
    // A window of digital silence sums to +0 (each lane and the tail start at +0 and add only zero
    // products of finite taps): the last sounding place at or before each place of the line tells
    // which windows need no sum.
    int* lastSound = s->lastSound.data();
    markLastSound(line, taps + consumed, lastSound);
    const FirFilter* filters = bank->subfilters.data();
    const int* phase = s->outputPhase.data();
    const int* start = s->outputStart.data();
    int j = 0;
    while (j < produced)
    {
        // Eight outputs of one subfilter at a time (a decimation by a whole factor has only one).
        if (j + 8 <= produced && lastSound[start[j + 7] + taps - 1] < start[j])
        {
            for (int k = 0; k < 8; ++k)
                out[static_cast<size_t>(j + k) * stride] = 0.0f;
            j += 8;
        }
        else if (j + 8 <= produced && phase[j] == phase[j + 7] && phase[j] == phase[j + 1] &&
                 phase[j] == phase[j + 2] && phase[j] == phase[j + 3] && phase[j] == phase[j + 4] &&
                 phase[j] == phase[j + 5] && phase[j] == phase[j + 6])
        {
            const float* const w[8] = {line + start[j],     line + start[j + 1], line + start[j + 2],
                                       line + start[j + 3], line + start[j + 4], line + start[j + 5],
                                       line + start[j + 6], line + start[j + 7]};
            float y[8];
            firDotProductWindows8(filters[phase[j]], w, y);
            for (int k = 0; k < 8; ++k)
                out[static_cast<size_t>(j + k) * stride] = y[k];
            j += 8;
        }
        else
        {
            out[static_cast<size_t>(j) * stride] =
                lastSound[start[j] + taps - 1] < start[j]
                    ? 0.0f
                    : firDotProductWindow(filters[phase[j]], line + start[j]);
            ++j;
        }
    }
    *inCount = consumed;
    *outCount = produced;
}

void resampleFractional(FractionalResampler* s, const PolyphaseBank* bank, const float* in, float* out,
                        int* inCount, int* outCount, int stride)
{
    const int available = *inCount;
    const int wanted = *outCount;
    const int ringLength = s->taps + 1;
    int consumed = 0;
    int produced = 0;
    float* ring = s->history.data();
    for (;;)
    {
        if (s->phaseIndex > 511)
        {
            if (consumed >= available)
                break;
            s->phaseIndex -= 512;
            s->position = s->position + 1 < ringLength ? s->position + 1 : 0;
            ring[s->position] = in[static_cast<size_t>(consumed) * stride];
            ring[s->position + ringLength] = ring[s->position];
            ++consumed;
            continue;
        }
        if (produced >= wanted)
            break;
        const int k = s->phaseIndex;
        // Window of the newest taps samples ending at the ring position (the mirror keeps it contiguous).
        const float* window = ring + s->position + ringLength - s->taps + 1;
        const float d2 = firDotProductWindow(bank->subfilters[static_cast<size_t>(k)], window);
        float d1;
        if (k > 0)
            d1 = firDotProductWindow(bank->subfilters[static_cast<size_t>(k - 1)], window);
        else
            d1 = firDotProductWindow(bank->subfilters[511], window - 1);
        out[static_cast<size_t>(produced) * stride] =
            d1 + (d2 - d1) * static_cast<float>(s->fraction) / static_cast<float>(s->a);
        ++produced;
        s->phaseIndex += s->stepInt;
        s->fraction += s->stepFrac;
        if (s->fraction >= s->a)
        {
            s->fraction -= s->a;
            s->phaseIndex += 1;
        }
    }
    *inCount = consumed;
    *outCount = produced;
}
