#include "ColumnSynthesis.h"

#include "QmfBank.h"

#include <algorithm>
#include <cstring>

namespace
{

constexpr int kChannels = 64;
constexpr int kSpan = 640;

// The analysis bank weighs history position p = 128 b + j by its window w(p) and takes a transform of
// the five weighted phases j folded together: its row for channel k is w(p) g_k(j), so the transposed
// analysis (which puts QMF columns together again up to a scale, cancelled in the ratios taken of them)
// is the same transform transposed, spread over the five phases and weighed by the window, as a
// synthesis bank does it. g_k is read off the bank itself run with a flat window over unit impulses
// in the first 128 history positions; w is the bank's own.
struct Transform
{
    alignas(64) double re[kChannels][128]; // g_k(j), real part
    alignas(64) double im[kChannels][128]; // imaginary part
    alignas(64) double window[kSpan];
};

bool readOff(Transform* t)
{
    QmfBank* bank = nullptr;
    if (createQmfBank(&bank, 0, 64) != nullptr)
        return false;
    for (int p = 0; p < kSpan; ++p)
        t->window[p] = bank->expandedWindow[p];
    std::fill(bank->expandedWindow, bank->expandedWindow + kSpan, 1.0f);
    std::vector<float> input(64, 0.0f), re(kChannels), im(kChannels);
    float* reRow = re.data();
    float* imRow = im.data();
    for (int j = 0; j < 128; ++j)
    {
        // The column shifts the history by 64 first.
        std::fill(bank->state, bank->state + kSpan, 0.0f);
        bank->state[j + 64] = 1.0f;
        qmfAnalysisFrame(input.data(), 1, &reRow, &imRow, bank);
        for (int k = 0; k < kChannels; ++k)
        {
            t->re[k][j] = re[k];
            t->im[k][j] = im[k];
        }
    }
    destroyQmfBank(&bank);
    return true;
}

const Transform& transform()
{
    static Transform made;
    static const bool ready = readOff(&made);
    (void)ready;
    return made;
}

// One column's phases: gx(j) = sum over channels of r g_k(j) + i h_k(j), gy(j) = i g_k(j) - r h_k(j),
// channel by channel in rising order; then spread over samples lo..hi-1 of its 640 (x[0] is sample lo of
// them) weighed by the window.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void addColumn(const Transform& f, const int* channel, const double* r, const double* i, int count, int lo, int hi,
               double* x, double* y)
{
    alignas(64) double gx[128] = {}, gy[128] = {};
    for (int c = 0; c < count; ++c)
    {
        const double* g = f.re[channel[c]];
        const double* h = f.im[channel[c]];
        const double rc = r[c], ic = i[c];
        for (int j = 0; j < 128; ++j)
        {
            gx[j] += rc * g[j] + ic * h[j];
            gy[j] += ic * g[j] - rc * h[j];
        }
    }
    for (int p = lo; p < hi; ++p)
    {
        const double w = f.window[p];
        x[p - lo] += w * gx[p & 127];
        y[p - lo] += w * gy[p & 127];
    }
}

// Adds columns first..last-1 of the channels into samples from..to-1 (x[0] is sample from), each
// sample's columns in rising order. A channel whose value is zero adds nothing (at most the sign of a
// zero sample, which no measure sees).
void addColumns(float* const* re, float* const* im, const int* channelOf, const double* gain, int from, int to,
                int first, int last, double* x, double* y)
{
    const Transform& f = transform();
    int channel[kChannels];
    double r[kChannels], i[kChannels];
    for (int t = first; t < last; ++t)
    {
        const int base = 64 * (t + 1) - kSpan; // the sample of the column's first history position
        const int lo = std::max(from, base), hi = std::min(to, base + kSpan);
        if (lo >= hi)
            continue;
        int count = 0;
        for (int k = 0; k < kChannels; ++k)
        {
            if (channelOf[k] < 0)
                continue;
            const double g = gain != nullptr ? gain[k] : 1.0;
            const double rk = g * re[t][channelOf[k]], ik = g * im[t][channelOf[k]];
            if (rk == 0.0 && ik == 0.0)
                continue;
            channel[count] = k;
            r[count] = rk;
            i[count] = ik;
            ++count;
        }
        if (count > 0)
            addColumn(f, channel, r, i, count, lo - base, hi - base, x + (lo - from), y + (lo - from));
    }
}

// Column t's samples centre on 64 t - 257; a click on the envelope's first border starts a column
// earlier. Every column that reaches a sample of start..stop-1 lies within 10 columns of them.
int firstSample(int start)
{
    return 64 * start - 257 - 64;
}

// The channels of one mask at gain 1 over the columns held, sample block b (64 samples from
// firstSample(b); a window over columns start..stop-1 spans blocks start..stop) filled once; valid while the held columns of those channels are what they were.
struct Kept
{
    uint64_t mask = 0;
    int columns = 0;
    int lowChannel = 0, width = 0;
    std::vector<float> re, im; // the held columns of channels lowChannel.., the values the samples came from
    std::vector<double> x, y;
    std::vector<unsigned char> done;
    unsigned long used = 0;
};

constexpr int kKept = 8;
thread_local Kept kept[kKept];
thread_local unsigned long keptClock = 0;

bool holds(const Kept& k, float* const* re, float* const* im, uint64_t mask, int columns)
{
    if (k.mask != mask || k.columns != columns || k.width == 0)
        return false;
    const size_t bytes = sizeof(float) * static_cast<size_t>(k.width);
    for (int t = 0; t < columns; ++t)
        if (std::memcmp(k.re.data() + static_cast<size_t>(t) * k.width, re[t] + k.lowChannel, bytes) != 0 ||
            std::memcmp(k.im.data() + static_cast<size_t>(t) * k.width, im[t] + k.lowChannel, bytes) != 0)
            return false;
    return true;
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
    k.lowChannel = low;
    k.width = high + 1 - low;
    k.re.resize(static_cast<size_t>(columns) * k.width);
    k.im.resize(static_cast<size_t>(columns) * k.width);
    for (int t = 0; t < columns; ++t)
    {
        std::copy_n(re[t] + low, k.width, k.re.data() + static_cast<size_t>(t) * k.width);
        std::copy_n(im[t] + low, k.width, k.im.data() + static_cast<size_t>(t) * k.width);
    }
    // Blocks 0..columns: a window over columns start..stop-1 ends with block stop.
    k.x.resize(static_cast<size_t>(columns + 1) * 64);
    k.y.resize(static_cast<size_t>(columns + 1) * 64);
    k.done.assign(static_cast<size_t>(columns + 1), 0);
}

thread_local std::vector<double> directX[2], directY[2];
thread_local int directTurn = 0;
thread_local std::vector<double> crestX, crestY;

// One crest of a direct synthesis and what it was taken of: the estimation passes over a frame ask for
// the same one again.
struct Crest
{
    int channelOf[kChannels];
    double gain[kChannels];
    int start = 0, stop = 0, columns = -1;
    int first = 0, last = 0, lowChannel = 0, width = 0;
    std::vector<float> re, im; // columns first..last-1 of channels lowChannel..
    double value = 0.0;
    unsigned long used = 0;
};

constexpr int kCrests = 4;
thread_local Crest crests[kCrests];
thread_local unsigned long crestClock = 0;

// Every column that adds to a sample of columns start..stop-1, and the range of channels read.
void crestSpan(const int* channelOf, int start, int stop, int columns, Crest& c)
{
    c.first = std::max(0, start - 10);
    c.last = std::min(columns, stop + 10);
    int low = kChannels, high = -1;
    for (int k = 0; k < kChannels; ++k)
        if (channelOf[k] >= 0)
        {
            low = std::min(low, channelOf[k]);
            high = std::max(high, channelOf[k]);
        }
    c.lowChannel = low;
    c.width = std::max(0, high + 1 - low);
}

bool sameCrest(const Crest& c, float* const* re, float* const* im, const int* channelOf, const double* gain,
               int start, int stop, int columns)
{
    if (c.columns != columns || c.start != start || c.stop != stop ||
        std::memcmp(c.channelOf, channelOf, sizeof(c.channelOf)) != 0)
        return false;
    for (int k = 0; k < kChannels; ++k)
    {
        const double g = gain != nullptr ? gain[k] : 1.0;
        if (std::memcmp(&c.gain[k], &g, sizeof(double)) != 0)
            return false;
    }
    const size_t bytes = sizeof(float) * static_cast<size_t>(c.width);
    // No channel (no gain over zero) reads no column.
    for (int t = c.first; t < c.last && c.width > 0; ++t)
    {
        const size_t at = static_cast<size_t>(t - c.first) * c.width;
        if (std::memcmp(c.re.data() + at, re[t] + c.lowChannel, bytes) != 0 ||
            std::memcmp(c.im.data() + at, im[t] + c.lowChannel, bytes) != 0)
            return false;
    }
    return true;
}

} // namespace

double sbrSampleCrest(const double* x, const double* y, int samples)
{
    double peak = 0.0, sum = 0.0;
    for (int n = 0; n < samples; ++n)
    {
        const double e = x[n] * x[n] + y[n] * y[n];
        peak = std::max(peak, e);
        sum += e;
    }
    return sum > 0.0 ? peak * samples / sum : 1.0;
}

double sbrColumnsCrest(float* const* re, float* const* im, const int* channelOf, const double* gain, int start,
                       int stop, int columns)
{
    for (Crest& c : crests)
        if (sameCrest(c, re, im, channelOf, gain, start, stop, columns))
        {
            c.used = ++crestClock;
            return c.value;
        }
    Crest* c = &crests[0];
    for (Crest& k : crests)
        if (k.used < c->used)
            c = &k;
    const int samples = sbrSynthesizeColumns(re, im, channelOf, gain, start, stop, columns, crestX, crestY);
    c->value = sbrSampleCrest(crestX.data(), crestY.data(), samples);
    std::copy_n(channelOf, kChannels, c->channelOf);
    for (int k = 0; k < kChannels; ++k)
        c->gain[k] = gain != nullptr ? gain[k] : 1.0;
    c->start = start;
    c->stop = stop;
    c->columns = columns;
    crestSpan(channelOf, start, stop, columns, *c);
    c->re.resize(static_cast<size_t>(std::max(0, c->last - c->first)) * c->width);
    c->im.resize(c->re.size());
    for (int t = c->first; t < c->last && c->width > 0; ++t)
    {
        std::copy_n(re[t] + c->lowChannel, c->width, c->re.data() + static_cast<size_t>(t - c->first) * c->width);
        std::copy_n(im[t] + c->lowChannel, c->width, c->im.data() + static_cast<size_t>(t - c->first) * c->width);
    }
    c->used = ++crestClock;
    return c->value;
}

int sbrSynthesizeColumns(float* const* re, float* const* im, const int* channelOf, const double* gain, int start,
                         int stop, int columns, std::vector<double>& x, std::vector<double>& y)
{
    const int from = firstSample(start), to = 64 * stop - 257;
    const int samples = std::max(0, to - from);
    x.assign(samples, 0.0);
    y.assign(samples, 0.0);
    if (samples > 0)
        addColumns(re, im, channelOf, gain, from, to, std::max(0, start - 10), std::min(columns, stop + 10),
                   x.data(), y.data());
    return samples;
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
        const int samples = sbrSynthesizeColumns(re, im, channelOf, nullptr, start, stop, columns, x, y);
        return SbrSynthesized{x.data(), y.data(), samples};
    }
    Kept* slot = nullptr;
    for (Kept& k : kept)
        if (holds(k, re, im, mask, columns))
        {
            slot = &k;
            break;
        }
    if (slot == nullptr)
    {
        slot = &kept[0];
        for (Kept& k : kept)
            if (k.used < slot->used)
                slot = &k;
        take(*slot, re, im, mask, columns);
    }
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
        std::fill(slot->x.begin() + 64 * b, slot->x.begin() + 64 * e, 0.0);
        std::fill(slot->y.begin() + 64 * b, slot->y.begin() + 64 * e, 0.0);
        addColumns(re, im, channelOf, nullptr, firstSample(b), firstSample(e), std::max(0, b - 10),
                   std::min(columns, e + 10), slot->x.data() + 64 * b, slot->y.data() + 64 * b);
        b = e;
    }
    return SbrSynthesized{slot->x.data() + 64 * start, slot->y.data() + 64 * start, 64 * (stop - start) + 64};
}
