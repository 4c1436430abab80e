#include "Tns.h"

#include "Mdct.h"
#include "MdctTables.h"
#include "TnsTables.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace
{

// Energy of the white floor of the detection's weighting, relative to the window's loudest band (-57 dB).
constexpr float kTnsFloor = 2e-6f;

struct LatticeState
{
    float s[TNS_MAX_ORDER];
};

void clearState(LatticeState& st)
{
    for (float& v : st.s)
        v = 0.0f;
}

// Lines in[0..count-1] through the lattice into out[0..count-1] (in place allowed), each line through
// its stages in turn; returns the sum of the outputs' squares in line order. The order known here, the
// state and the coefficients stay in registers over the run instead of memory per line and stage.
template <int Order>
float latticeRun(LatticeState& st, const float* k, const float* in, float* out, int count)
{
    constexpr int kHeld = Order > 0 ? Order : 1;
    float s[kHeld], c[kHeld];
    for (int i = 0; i < Order; i++)
    {
        s[i] = st.s[i];
        c[i] = k[i];
    }
    float e = 0.0f;
    for (int j = 0; j < count; j++)
    {
        float f = in[j], b = in[j];
#pragma GCC unroll 32
        for (int i = 0; i < Order; i++)
        {
            const float fNew = f + c[i] * s[i];
            const float bNew = s[i] + c[i] * f;
            s[i] = b;
            f = fNew;
            b = bNew;
        }
        out[j] = f;
        e += f * f;
    }
    for (int i = 0; i < Order; i++)
        st.s[i] = s[i];
    return e;
}

using LatticeRun = float (*)(LatticeState&, const float*, const float*, float*, int);
template <size_t... Orders>
constexpr std::array<LatticeRun, sizeof...(Orders)> latticeRuns(std::index_sequence<Orders...>)
{
    return {&latticeRun<int(Orders)>...};
}
constexpr std::array<LatticeRun, TNS_MAX_ORDER + 1> kLatticeRuns =
    latticeRuns(std::make_index_sequence<TNS_MAX_ORDER + 1>());

float latticeLines(LatticeState& st, const float* k, int order, const float* in, float* out, int count)
{
    return kLatticeRuns[static_cast<size_t>(std::clamp(order, 0, TNS_MAX_ORDER))](st, k, in, out, count);
}

float* windowWeights(TnsData* d, int window, int blockType, int* capacity)
{
    if (blockType == SHORT_WINDOW)
    {
        *capacity = TNS_WEIGHTS_PER_SHORT_WINDOW;
        return d->thresholdWeights + TNS_WEIGHTS_PER_SHORT_WINDOW * window;
    }
    *capacity = TNS_WEIGHTS_LONG;
    return d->thresholdWeights;
}

int windowIndex(int window, int blockType)
{
    return blockType == SHORT_WINDOW ? window : 0;
}

} // namespace

void tnsLatticeFilter(float* lines, int count, const float* parcor, int order)
{
    LatticeState st;
    clearState(st);
    latticeLines(st, parcor, order, lines, lines, count);
}

void tnsDetect(TnsData* tnsData, const TnsConfig& config, const float* spectrum, float* scratch,
               const int* sfbOffset, const float* sfbEnergy, int window, int blockType)
{
    int capacity;
    float* weights = windowWeights(tnsData, window, blockType, &capacity);
    for (int b = 0; b < capacity; b++)
        weights[b] = 1.0f;
    TnsWindowData& rec = tnsData->window[windowIndex(window, blockType)];
    tnsData->mismatch = 0;

    if (!config.tnsActive)
    {
        rec.active = 0;
        rec.predictionGain = 0.0f;
        return;
    }

    // Whiten the spectrum band by band so that loud bands do not dominate the prediction.
    const int start = config.lpcStartLine;
    const int stop = config.lpcStopLine;
    const int count = stop - start;
    float* ws = scratch;
    // Bands far under the window's loudest hold the skirts of louder lines (of a chirp, of a tone's
    // window) rather than a time envelope of their own; whitened up to the loud bands' level, their
    // structure would steer the filter, which then gathers the frame's quantisation noise into one
    // burst. Such bands are weighted as if they held a white floor at kTnsFloor of the loudest band,
    // and the floor joins the analysis, so a range holding next to nothing stays flat.
    double whiteFloor = 0.0;
    if (count > 0)
    {
        float loudest = 0.0f;
        for (int b = 0; b < config.lpcStopBand; b++)
            loudest = std::max(loudest, sfbEnergy[b]);
        const float floorEnergy = loudest * kTnsFloor;
        int band = config.lpcStartBand;
        float g = 1.0f / (std::sqrt(std::max(sfbEnergy[band], floorEnergy)) + 1e-30f);
        for (int i = start; i < stop; i++)
        {
            if (i == sfbOffset[band + 1])
            {
                band++;
                if (band != config.lpcStopBand - 1)
                    g = 1.0f / (std::sqrt(std::max(sfbEnergy[band], floorEnergy)) + 1e-30f);
            }
            ws[i - start] = g;
        }
        for (int i = count - 2; i >= 0; i--)
            ws[i] = (ws[i] + ws[i + 1]) * 0.5f;
        for (int i = 1; i < count; i++)
            ws[i] = (ws[i] + ws[i - 1]) * 0.5f;
        band = config.lpcStartBand;
        for (int i = 0; i < count; i++)
        {
            if (start + i == sfbOffset[band + 1])
                band++;
            whiteFloor += double(ws[i]) * ws[i] * floorEnergy / (sfbOffset[band + 1] - sfbOffset[band]);
            ws[i] *= spectrum[start + i];
        }
    }

    const int maxOrder = config.maxOrder;
    // All lags in one pass over the lines: each lag keeps its own running sum, added in the same order
    // as a pass per lag would, so the inner loop vectorises across lags without reassociation.
    float acf[TNS_MAX_ORDER + 1] = {};
    const int full = count - maxOrder;
    int i = 0;
    for (; i < full; i++)
    {
        const float x = ws[i];
        const float* y = ws + i;
        for (int j = 0; j <= maxOrder; j++)
            acf[j] += x * y[j];
    }
    for (; i < count; i++)
        for (int j = 0; i + j < count; j++)
            acf[j] += ws[i] * ws[i + j];
    acf[0] += float(whiteFloor);
    for (int j = 0; j <= maxOrder; j++)
        acf[j] *= config.acfWindow[j];

    // Schur recursion for the reflection coefficients.
    float p[TNS_MAX_ORDER + 1], q[TNS_MAX_ORDER + 1];
    for (int j = 0; j < maxOrder; j++)
    {
        p[j] = acf[j];
        q[j] = acf[j + 1];
    }
    p[maxOrder] = acf[maxOrder];
    for (int i = 0; i < maxOrder; i++)
    {
        const float k = p[0] == 0.0f ? 0.0f : -q[i] / p[0];
        rec.parcor[i] = k;
        for (int j = i; j < maxOrder; j++)
        {
            const float t = p[j - i];
            p[j - i] = t + k * q[j];
            q[j] = q[j] + k * t;
        }
    }

    rec.predictionGain = (acf[0] + 1e-30f) / (p[0] + 1e-30f);
    rec.active = rec.predictionGain > config.threshOn ? 1 : 0;
}

void tnsSync(TnsData* dest, const TnsData* src, const TnsConfig& config, int window, int blockType)
{
    const int w = windowIndex(window, blockType);
    TnsWindowData& d = dest->window[w];
    const TnsWindowData& s = src->window[w];
    if (std::fabs(d.predictionGain - s.predictionGain) < 0.03f * d.predictionGain)
    {
        d.active = s.active;
        for (int i = 0; i < config.maxOrder; i++)
            d.parcor[i] = s.parcor[i];
    }
    else if (d.active || s.active)
        dest->mismatch = 1;
}

void tnsQuantiseCoefficients(float* parcor, int* indices, int* order, int coefRes, float orderPenalty)
{
    const bool fine = coefRes == 4;
    const float* thresholds = fine ? tnsThresholds4 : tnsThresholds3;
    const float* dequant = fine ? tnsDequant4 : tnsDequant3;
    const int half = fine ? 8 : 4;
    const int levels = 2 * half - 1;

    for (int i = 0; i < *order; i++)
    {
        // A value equal to a decision level belongs to the lower index.
        int below = 0;
        while (below < levels && thresholds[below] < parcor[i])
            below++;
        indices[i] = below - half;
        parcor[i] = dequant[below];
    }

    while (*order > 0 && parcor[*order - 1] >= -0.1f && parcor[*order - 1] <= 0.1f)
        (*order)--;

    if (orderPenalty > 0.0f)
    {
        auto cost = [&](int p)
        {
            double prod = 1.0;
            for (int i = 0; i < p; i++)
                prod *= 1.0 - double(parcor[i]) * double(parcor[i]);
            return float(std::log(prod) + p * double(orderPenalty));
        };
        float bestCost = cost(1);
        int best = (indices[0] == 0 || bestCost > 0.0f) ? -1 : 0;
        for (int p = 2; p <= *order; p++)
        {
            const float c = cost(p);
            if (c < bestCost)
            {
                best = p - 1;
                bestCost = c;
            }
        }
        *order = std::min(*order, best + 1);
    }
}

void tnsFilterAdaptive(float* spectrum, float* scratch, int* startBand, int lowpassLine, const float* parcor,
                       int order, const int* sfbOffset, const float* sfbEnergy, int stopBand)
{
    int start = *startBand;
    int b = stopBand;
    while (b > 0 && sfbOffset[b] > lowpassLine)
        b--;
    // Lines below the filter start must stay unfiltered even when the cut lies below it.
    const int mid = std::max((start + b) / 2, start);

    LatticeState st;
    clearState(st);
    float factor = 1.1f;
    for (int i = start; i < mid; i++)
    {
        const int first = sfbOffset[i];
        const float e =
            latticeLines(st, parcor, order, spectrum + first, scratch + first, sfbOffset[i + 1] - first);
        if (e <= factor * sfbEnergy[i])
            factor = std::min(factor + 0.4f, 2.8f);
        else
        {
            // The filter raised this band: start above it with a fresh filter.
            start = i + 1;
            clearState(st);
            factor = 1.1f;
        }
    }
    for (int j = sfbOffset[start]; j < sfbOffset[mid]; j++)
        spectrum[j] = scratch[j];

    const int end = std::min(sfbOffset[stopBand], lowpassLine);
    if (end > sfbOffset[mid])
        latticeLines(st, parcor, order, spectrum + sfbOffset[mid], spectrum + sfbOffset[mid],
                     end - sfbOffset[mid]);
    *startBand = start;
}

void tnsEncode(TnsInfo* tnsInfo, TnsData* tnsData, const TnsConfig& config, float* spectrum, float* scratch,
               int numOfSfb, const int* sfbOffset, const float* sfbEnergy, int window, int blockType,
               int lowpassLine, int final)
{
    const int w = windowIndex(window, blockType);
    TnsWindowData& rec = tnsData->window[w];

    if (final && rec.active)
    {
        tnsInfo->order[w] = config.maxOrder;
        tnsQuantiseCoefficients(rec.parcor, tnsInfo->coef[w], &tnsInfo->order[w], config.coefRes,
                                config.orderPenalty);
        if (tnsInfo->order[w] == 0)
            rec.active = 0;
    }
    if (!rec.active)
    {
        if (final)
            tnsInfo->numOfFilters[w] = 0;
        return;
    }
    if (final)
    {
        tnsInfo->numOfFilters[w] = 1;
        tnsInfo->coefRes[w] = config.coefRes;
        tnsInfo->direction[w] = 0;
        tnsInfo->length[w] = numOfSfb - config.tnsStartBand;
    }

    const int order = tnsInfo->order[w];
    const int first = std::max(config.tnsStartLine, 0);
    const int last = std::min(config.tnsStopLine, blockType == SHORT_WINDOW ? 128 : 1024);
    float unfiltered[1024];
    if (final)
        std::copy(spectrum + first, spectrum + std::max(first, last), unfiltered);
    int start = config.tnsStartBand;
    if (config.adaptiveStart && final)
    {
        tnsFilterAdaptive(spectrum, scratch, &start, std::min(config.tnsStopLine, lowpassLine), rec.parcor,
                          order, sfbOffset, sfbEnergy, config.tnsStopBand);
        tnsInfo->length[w] = numOfSfb - start;
    }
    else if (config.tnsStopLine > config.tnsStartLine)
        tnsLatticeFilter(spectrum + config.tnsStartLine, config.tnsStopLine - config.tnsStartLine, rec.parcor,
                         order);

    if (final && !tnsCoversNoiseGain(unfiltered, spectrum + first, last - first, rec.parcor, order))
    {
        // The decoder's synthesis filter raises the quantisation noise by its noise gain, while the
        // coded lines shrank by less: the filter follows an envelope the whitened analysis found in
        // quiet bands (the clicks of a gated tone's edges) rather than the loud lines' own, and would
        // gather their noise into bursts at those edges. The window is coded unfiltered.
        std::copy(unfiltered, unfiltered + std::max(last - first, 0), spectrum + first);
        rec.active = 0;
        tnsInfo->numOfFilters[w] = 0;
        return;
    }

    if (final)
    {
        double before = 0.0, after = 0.0;
        for (int j = 0; j < last - first; j++)
        {
            before += double(unfiltered[j]) * unfiltered[j];
            after += double(spectrum[first + j]) * spectrum[first + j];
        }
        const float* timeEnergy = tnsData->timeEnergy + (blockType == SHORT_WINDOW ? 8 * w : 0);
        if (!tnsNoiseFollowsSignal(rec.parcor, order, before / (after + 1e-30), timeEnergy, blockType))
        {
            // The decoder would gather the lines' noise more sharply in time than the signal gathers
            // its energy, so that it stands over the signal where it peaks: a tone's gate edge near
            // the fold point of a window half, where both of the half's times take the noise of the
            // envelope's loudest lines while the tone is no louder there than elsewhere.
            std::copy(unfiltered, unfiltered + std::max(last - first, 0), spectrum + first);
            rec.active = 0;
            tnsInfo->numOfFilters[w] = 0;
            return;
        }
    }
    // With an active filter the quantisation noise is shaped too: relax the thresholds below the
    // filtered range and tighten them above 2600 Hz.
    int capacity;
    float* weights = windowWeights(tnsData, window, blockType, &capacity);
    if (config.thresholdModify & 1)
        for (int b = std::max(config.band380Hz, 0); b < std::min(start, capacity); b++)
            weights[b] = 0.25f;
    if (config.thresholdModify & 2)
        for (int b = std::max(config.band2600Hz, start); b < std::min(config.bandAtStop, capacity); b++)
            weights[b] = 1.67f;

    if (final)
    {
        const int limit = 1 << (config.coefRes - 2);
        int compress = 1;
        for (int i = 0; i < order; i++)
            if (tnsInfo->coef[w][i] < -limit || tnsInfo->coef[w][i] > limit - 1)
                compress = 0;
        tnsInfo->coefCompress[w] = compress;
    }
}

bool tnsCoversNoiseGain(const float* unfiltered, const float* filtered, int count, const float* parcor,
                        int order)
{
    double before = 0.0, after = 0.0;
    for (int j = 0; j < count; j++)
    {
        before += double(unfiltered[j]) * unfiltered[j];
        after += double(filtered[j]) * filtered[j];
    }
    // The all-pole synthesis filter's power gain on white noise.
    double noiseGain = 1.0;
    for (int i = 0; i < order; i++)
        noiseGain /= 1.0 - double(parcor[i]) * parcor[i];
    return after * noiseGain <= before;
}

namespace
{

// Squared weight of the long window of a sequence at sample m of its 2048.
float windowWeightSquared(int windowSequence, int m)
{
    float w;
    if (m < 1024)
    {
        if (windowSequence == STOP_WINDOW)
            w = m < 448 ? 0.0f : (m < 576 ? mdctShortWindow[m - 448] : 1.0f);
        else
            w = mdctLongWindow[m];
    }
    else
    {
        const int i = m - 1024;
        if (windowSequence == START_WINDOW)
            w = i < 448 ? 1.0f : (i < 576 ? mdctShortWindow[127 - (i - 448)] : 0.0f);
        else
            w = mdctLongWindow[1023 - i];
    }
    return w * w;
}

// The line of the transform's folded time axis (the envelope's index) that sample m of the window
// is folded into: each half folds about its centre, so two times share each line.
int foldedLine(int m)
{
    if (m < 512)
        return 512 + m;
    if (m < 1536)
        return 1535 - m;
    return m - 1536;
}

constexpr int kSegment = 2048 / TNS_TIME_SEGMENTS;

// The squared long windows (long, start, stop) sample by sample, and their sums per segment.
struct SquaredWindows
{
    float sample[3][2048];
    double segment[3][TNS_TIME_SEGMENTS];
    SquaredWindows()
    {
        const int sequences[3] = {LONG_WINDOW, START_WINDOW, STOP_WINDOW};
        for (int q = 0; q < 3; q++)
            for (int s = 0; s < TNS_TIME_SEGMENTS; s++)
            {
                segment[q][s] = 0.0;
                for (int m = s * kSegment; m < (s + 1) * kSegment; m++)
                {
                    sample[q][m] = windowWeightSquared(sequences[q], m);
                    segment[q][s] += sample[q][m];
                }
            }
    }
};

const SquaredWindows& squaredWindows()
{
    static const SquaredWindows windows;
    return windows;
}

// The direct-form coefficients a[0..order] (a[0] = 1) of the filter whose reflection coefficients
// are parcor: the step-up recursion.
void directForm(const float* parcor, int order, double* a)
{
    std::fill(a, a + TNS_MAX_ORDER + 1, 0.0);
    a[0] = 1.0;
    for (int i = 0; i < order; i++)
    {
        double prev[TNS_MAX_ORDER + 1];
        std::copy(a, a + i + 1, prev);
        for (int j = 1; j <= i; j++)
            a[j] = prev[j] + parcor[i] * prev[i + 1 - j];
        a[i + 1] = parcor[i];
    }
}

int squaredWindowIndex(int windowSequence)
{
    return windowSequence == START_WINDOW ? 1 : (windowSequence == STOP_WINDOW ? 2 : 0);
}

// cos(pi (n + 1/2) / 1024): the folded lines' places on the envelope's frequency axis.
struct FoldedCosines
{
    double c[1024];
    FoldedCosines()
    {
        for (int n = 0; n < 1024; n++)
            c[n] = std::cos(3.14159265358979323846 * (n + 0.5) / 1024.0);
    }
};

constexpr int kShortSegments = 256 / kSegment;

// The squared short window sample by sample and its sums per segment.
struct ShortSquaredWindow
{
    float sample[256];
    double wide[256]; // the same values as doubles
    double segment[kShortSegments];
    ShortSquaredWindow()
    {
        for (int s = 0; s < kShortSegments; s++)
        {
            segment[s] = 0.0;
            for (int m = s * kSegment; m < (s + 1) * kSegment; m++)
            {
                const float w = m < 128 ? mdctShortWindow[m] : mdctShortWindow[255 - m];
                sample[m] = w * w;
                wide[m] = sample[m];
                segment[s] += sample[m];
            }
        }
    }
};

const ShortSquaredWindow& shortSquaredWindow()
{
    static const ShortSquaredWindow window;
    return window;
}

// What both noise checks start from: the signal's energy summed and its largest over the segments,
// and the autocorrelation r of the direct form of the decoder's all-pole synthesis filter (|A|^2 as a
// cosine series of r). False where there is nothing to judge (no filter, no signal).
bool filterAgainstSignal(const float* parcor, int order, double shrink, const float* timeEnergy, int segments,
                         double& signalSum, double& signalPeak, double r[TNS_MAX_ORDER + 1])
{
    signalSum = 0.0, signalPeak = 0.0;
    for (int s = 0; s < segments; s++)
    {
        signalSum += timeEnergy[s];
        signalPeak = std::max(signalPeak, double(timeEnergy[s]));
    }
    if (order <= 0 || signalSum <= 0.0 || shrink <= 0.0)
        return false;
    double a[TNS_MAX_ORDER + 1];
    directForm(parcor, order, a);
    for (int l = 0; l <= order; l++)
    {
        r[l] = 0.0;
        for (int j = 0; j + l <= order; j++)
            r[l] += a[j] * a[j + l];
    }
    return true;
}

// The short window's counterpart of tnsNoiseFollowsSignal: its 128 lines are its folded time axis
// (each half of its 256 samples folds about its centre), timeEnergy its eight segments.
bool shortNoiseFollowsSignal(const float* parcor, int order, double shrink, const float* timeEnergy)
{
    double signalSum, signalPeak, r[TNS_MAX_ORDER + 1];
    if (!filterAgainstSignal(parcor, order, shrink, timeEnergy, kShortSegments, signalSum, signalPeak, r))
        return true;
    // The power response as a cosine series of A's autocorrelation, cos(l pi (n + 1/2) / 128) from a
    // table built once; each order's terms added over all lines in turn.
    static const struct Cosines
    {
        double c[TNS_MAX_ORDER + 1][128];
        Cosines()
        {
            double base[512];
            for (int k = 0; k < 512; k++)
                base[k] = std::cos(3.14159265358979323846 * k / 256.0);
            for (int l = 0; l <= TNS_MAX_ORDER; l++)
                for (int n = 0; n < 128; n++)
                    c[l][n] = base[(l * (2 * n + 1)) & 511];
        }
    } cosines;
    double power[128];
    std::fill(power, power + 128, r[0]);
    for (int l = 1; l <= order; l++)
    {
        const double twice = 2.0 * r[l];
        const double* c = cosines.c[l];
        for (int n = 0; n < 128; n++)
            power[n] += twice * c[n];
    }
    double envelope[128];
    for (int n = 0; n < 128; n++)
        envelope[n] = 1.0 / std::max(power[n], 1e-30);
    // Each segment lies within one quarter of the window: its samples fold onto a run of lines, up
    // (first and last quarter) or down (the middle half).
    const ShortSquaredWindow& window = shortSquaredWindow();
    double flatSum = 0.0, noisePeak = 0.0;
    for (int s = 0; s < kShortSegments; s++)
    {
        const int m0 = s * kSegment;
        const double* w = window.wide + m0;
        double shaped = 0.0;
        if (m0 >= 64 && m0 < 192)
            for (int i = 0; i < kSegment; i++)
                shaped += w[i] * envelope[191 - m0 - i];
        else
            for (int i = 0; i < kSegment; i++)
                shaped += w[i] * envelope[(m0 < 64 ? 64 + m0 : m0 - 192) + i];
        flatSum += window.segment[s];
        noisePeak = std::max(noisePeak, shaped / shrink);
    }
    return noisePeak * signalSum <= signalPeak * flatSum;
}

// One segment's windowed squares (kept in products) and their sum: the products side by side, then
// summed in order (the same sum to the bit).
[[gnu::always_inline]] inline float windowedSegment(const float* w2, const float* x,
                                                    float (&products)[kSegment])
{
    for (int i = 0; i < kSegment; i++)
        products[i] = w2[i] * x[i] * x[i];
    float e = 0.0f;
    for (int i = 0; i < kSegment; i++)
        e += products[i];
    return e;
}

} // namespace

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void tnsWindowEnergy(const float* timeSignal, int windowSequence, float* timeEnergy, float* windowPeak)
{
    if (windowSequence == SHORT_WINDOW)
    {
        // Each short window's 256 samples (from 448 on, 128 apart) through its own window, in eight
        // segments of 32.
        const ShortSquaredWindow& shortWindow = shortSquaredWindow();
        for (int w = 0; w < 8; w++)
        {
            const float* x = timeSignal + 448 + 128 * w;
            for (int s = 0; s < kShortSegments; s++)
            {
                float products[kSegment];
                timeEnergy[kShortSegments * w + s] =
                    windowedSegment(shortWindow.sample + s * kSegment, x + s * kSegment, products);
            }
        }
        return;
    }
    const float* w2 = squaredWindows().sample[squaredWindowIndex(windowSequence)];
    // The squares are never negative: their bit patterns order as the values do, and their largest is
    // taken as integers, side by side.
    uint32_t top = 0;
    for (int s = 0; s < TNS_TIME_SEGMENTS; s++)
    {
        float products[kSegment];
        timeEnergy[s] = windowedSegment(w2 + s * kSegment, timeSignal + s * kSegment, products);
        if (windowPeak)
        {
            uint32_t bits[kSegment];
            std::memcpy(bits, products, sizeof bits);
            for (int i = 0; i < kSegment; i++)
                top = std::max(top, bits[i]);
        }
    }
    if (windowPeak)
        std::memcpy(windowPeak, &top, sizeof top);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
bool tnsNoiseFollowsSignal(const float* parcor, int order, double shrink, const float* timeEnergy,
                           int windowSequence)
{
    if (windowSequence == SHORT_WINDOW)
        return shortNoiseFollowsSignal(parcor, order, shrink, timeEnergy);
    double signalSum, signalPeak, r[TNS_MAX_ORDER + 1];
    if (!filterAgainstSignal(parcor, order, shrink, timeEnergy, TNS_TIME_SEGMENTS, signalSum, signalPeak, r))
        return true;
    // The filter's power response along the folded time axis, 1 / |A|^2: how it raises the decoded noise
    // of each line of that axis over white (Clenshaw's sum of the cosine series).
    static const FoldedCosines cosines;
    // Every line's recurrence runs in registers, sixteen lines at a time (four vectors of four) and
    // two orders a step, the older sum's register taking the newer one; each step is the scalar sum
    // ((2 r + 2 cos b1) - b2), so the envelope is the same to the bit.
    typedef double Lines __attribute__((vector_size(32)));
    double twice[TNS_MAX_ORDER + 1];
    for (int l = 1; l <= order; l++)
        twice[l] = 2.0 * r[l];
    const Lines least = {1e-30, 1e-30, 1e-30, 1e-30};
    float envelope[1024];
    for (int n = 0; n < 1024; n += 16)
    {
        Lines c0, c1, c2, c3;
        std::memcpy(&c0, cosines.c + n, sizeof c0);
        std::memcpy(&c1, cosines.c + n + 4, sizeof c1);
        std::memcpy(&c2, cosines.c + n + 8, sizeof c2);
        std::memcpy(&c3, cosines.c + n + 12, sizeof c3);
        c0 = 2.0 * c0;
        c1 = 2.0 * c1;
        c2 = 2.0 * c2;
        c3 = 2.0 * c3;
        const Lines zero = {0.0, 0.0, 0.0, 0.0};
        Lines x0 = zero, x1 = zero, x2 = zero, x3 = zero; // b1 after an even count of steps
        Lines y0 = zero, y1 = zero, y2 = zero, y3 = zero; // b2 after an even count of steps
        int l = order;
        if (l % 2 == 1)
        {
            y0 = twice[l] + c0 * x0 - y0;
            y1 = twice[l] + c1 * x1 - y1;
            y2 = twice[l] + c2 * x2 - y2;
            y3 = twice[l] + c3 * x3 - y3;
            std::swap(x0, y0);
            std::swap(x1, y1);
            std::swap(x2, y2);
            std::swap(x3, y3);
            l--;
        }
        for (; l >= 2; l -= 2)
        {
            y0 = twice[l] + c0 * x0 - y0;
            y1 = twice[l] + c1 * x1 - y1;
            y2 = twice[l] + c2 * x2 - y2;
            y3 = twice[l] + c3 * x3 - y3;
            x0 = twice[l - 1] + c0 * y0 - x0;
            x1 = twice[l - 1] + c1 * y1 - x1;
            x2 = twice[l - 1] + c2 * y2 - x2;
            x3 = twice[l - 1] + c3 * y3 - x3;
        }
        // x: b1, y: b2; the sum's own cosine is the doubled one halved (exact).
        const Lines sums[4] = {r[0] + (0.5 * c0) * x0 - y0, r[0] + (0.5 * c1) * x1 - y1,
                               r[0] + (0.5 * c2) * x2 - y2, r[0] + (0.5 * c3) * x3 - y3};
        for (int v = 0; v < 4; v++)
        {
            const Lines gain = 1.0 / (sums[v] < least ? least : sums[v]);
            for (int k = 0; k < 4; k++)
                envelope[n + 4 * v + k] = float(gain[k]);
        }
    }
    // Per segment of the window's time: unfiltered coding spreads the noise as the window does; the
    // filter raises it by the envelope at the line each sample folds into and lowers it by the
    // lines' shrink (equal bits). Segments lie within one half's quarter, so their lines run on by one
    // (or back by one in the window's middle); the products are formed first, then summed in order.
    const SquaredWindows& windows = squaredWindows();
    const int q = squaredWindowIndex(windowSequence);
    double flatSum = 0.0, noisePeak = 0.0;
    for (int s = 0; s < TNS_TIME_SEGMENTS; s++)
    {
        const int m0 = s * kSegment;
        const float* w = windows.sample[q] + m0;
        float products[kSegment];
        if (m0 >= 512 && m0 < 1536)
        {
            const float* e = envelope + (1535 - m0);
            for (int i = 0; i < kSegment; i++)
                products[i] = w[i] * e[-i];
        }
        else
        {
            const float* e = envelope + foldedLine(m0);
            for (int i = 0; i < kSegment; i++)
                products[i] = w[i] * e[i];
        }
        float shaped = 0.0f;
        for (int i = 0; i < kSegment; i++)
            shaped += products[i];
        flatSum += windows.segment[q][s];
        noisePeak = std::max(noisePeak, double(shaped) / shrink);
    }
    return noisePeak * signalSum <= signalPeak * flatSum;
}

void applyTnsThresholdWeights(const float* weights, TnsWindowData windowRecord, float* thresholds, int count)
{
    if (!windowRecord.active)
        return;
    for (int b = 0; b < count; b++)
        thresholds[b] *= weights[b];
}

namespace
{

// The transform's core (the type-IV cosine transform of the folded axis) is its own inverse up to
// scale: lines taken through it give the 1024 folded values, and sample m of the window's 2048 is
// value foldedLine(m) up to its sign. Each half holds every value once, so its energy is the values'.
void foldedValues(const float* lines, int lineCount, float* values)
{
    std::copy(lines, lines + lineCount, values);
    std::fill(values + lineCount, values + 1024, 0.0f);
    mdctTwiddleFft(values, 1024, 10, mdctLongTwiddle, mdctSineTable);
}

// A long window's lines taken to its 2048 samples (unscaled), weighted by the squared window, summed
// per segment. A segment lies within one half's quarter, so its values run on by one (or back by one
// in the window's middle).
void windowedSegmentEnergy(const float* lines, int lineCount, int windowSequence, double* segments)
{
    float values[1024];
    foldedValues(lines, lineCount, values);
    const float* w2 = squaredWindows().sample[squaredWindowIndex(windowSequence)];
    for (int s = 0; s < TNS_TIME_SEGMENTS; s++)
    {
        const int m0 = s * kSegment;
        const bool backwards = m0 >= 512 && m0 < 1536;
        const float* v = values + foldedLine(m0);
        float e = 0.0f;
        for (int i = 0; i < kSegment; i++)
        {
            const float y = backwards ? v[-i] : v[i];
            e += y * y * w2[m0 + i];
        }
        segments[s] = e;
    }
}

// The squared gain from the input to the inverse transform of its lines: for an impulse where the
// window is whole and its mirror image is not, the transform gives the input times that gain.
double transformGain()
{
    static const double gain = []
    {
        float x[2048] = {}, lines[1024], values[1024];
        x[700] = 1.0f;
        mdctForward(x, lines, LONG_WINDOW);
        foldedValues(lines, 1024, values);
        const double y = values[foldedLine(700)];
        return y * y / double(squaredWindows().sample[0][700]);
    }();
    return gain;
}

// The folded values' energy per unit of the lines' (the core's squared scale, 512), and each
// segment's largest squared window weight: a segment's windowed error is at most its weight times
// the values' energy.
struct ErrorBound
{
    double valueGain;
    float segmentWeight[3][TNS_TIME_SEGMENTS];
    ErrorBound()
    {
        float values[1024], unit[1024] = {};
        unit[0] = 1.0f;
        foldedValues(unit, 1, values);
        valueGain = 0.0;
        for (int j = 0; j < 1024; j++)
            valueGain += double(values[j]) * values[j];
        for (int q = 0; q < 3; q++)
            for (int s = 0; s < TNS_TIME_SEGMENTS; s++)
                segmentWeight[q][s] = *std::max_element(squaredWindows().sample[q] + s * kSegment,
                                                        squaredWindows().sample[q] + (s + 1) * kSegment);
    }
};

const ErrorBound& errorBound()
{
    static const ErrorBound bound;
    return bound;
}

} // namespace

namespace
{

// The input's amplitude per segment on the transform's scale (scale: the transform's gain), and its peak.
double signalSegments(const float* timePower, double scale, int segments, double* signal)
{
    double peak = 0.0;
    for (int s = 0; s < segments; s++)
    {
        signal[s] = std::sqrt(timePower[s] * scale);
        peak = std::max(peak, signal[s]);
    }
    return peak;
}

// The verdict on a window's coded noise from its energy per segment: kept while the decoded peak stays
// within 2 dB of the signal's (the other window over this one's edge adds its own noise) or no higher
// than the same noise spread as unfiltered coding spreads it (flat: the squared window per segment)
// would leave it. signal is the input's amplitude per segment on the transform's scale.
bool liftAccepted(const double* signal, double signalPeak, const double* errorSegment, const double* flat,
                  int segments)
{
    double errorSum = 0.0, flatSum = 0.0;
    for (int s = 0; s < segments; s++)
    {
        errorSum += errorSegment[s];
        flatSum += flat[s];
    }
    double liftFiltered = 0.0, liftFlat = 0.0;
    for (int s = 0; s < segments; s++)
    {
        // The decoded signal is whole where the neighbour's window overlaps this one's edge; this
        // window's error is not.
        liftFiltered = std::max(liftFiltered, signal[s] + std::sqrt(errorSegment[s]));
        liftFlat = std::max(liftFlat, signal[s] + std::sqrt(errorSum * flat[s] / flatSum));
    }
    return liftFiltered <= 1.2589 * signalPeak || liftFiltered <= liftFlat;
}

// Lines from..stop-1 of error through the all-pole synthesis of a[1..Order] in place, each line taking
// the full order (as many lines before it are in the range): the order known here, the coefficients stay
// in registers and the products are unrolled, each line's taken in the same order as before.
template <int Order> void allPoleRun(const double* a, float* error, int from, int stop)
{
    double c[Order + 1];
    for (int i = 1; i <= Order; i++)
        c[i] = a[i];
    for (int j = from; j < stop; j++)
    {
        double y = error[j];
#pragma GCC unroll 32
        for (int i = 1; i <= Order; i++)
            y -= c[i] * error[j - i];
        error[j] = float(y);
    }
}

using AllPoleRun = void (*)(const double*, float*, int, int);
template <size_t... Orders>
constexpr std::array<AllPoleRun, sizeof...(Orders)> allPoleRuns(std::index_sequence<Orders...>)
{
    return {&allPoleRun<int(Orders) + 1>...};
}
constexpr std::array<AllPoleRun, TNS_MAX_ORDER> kAllPoleRuns =
    allPoleRuns(std::make_index_sequence<TNS_MAX_ORDER>());

// The decoder's lines: its all-pole synthesis over the filtered range, in the direct form the decoder
// runs (one product per order a line, rather than the lattice's two dependent passes); their error
// against the lines the window holds without the filter, and that error's energy.
double decodedLineError(const float* coded, const float* plain, int lineCount, const float* parcor, int order,
                        int startLine, int stopLine, float* error)
{
    double a[TNS_MAX_ORDER + 1];
    directForm(parcor, order, a);
    std::copy(coded, coded + lineCount, error);
    const int first = std::max(startLine, 0);
    const int stop = std::min(stopLine, lineCount);
    // The first lines reach back only to the range's start; from there on the full order.
    const int full =
        order >= 1 && order <= TNS_MAX_ORDER ? std::min(first + order, std::max(stop, first)) : stop;
    for (int j = first; j < full; j++)
    {
        double y = error[j];
        const int reach = std::min(order, j - first);
        for (int i = 1; i <= reach; i++)
            y -= a[i] * error[j - i];
        error[j] = float(y);
    }
    if (full < stop)
        kAllPoleRuns[static_cast<size_t>(order - 1)](a, error, full, stop);
    double lineError = 0.0;
    for (int j = 0; j < lineCount; j++)
    {
        error[j] -= plain[j];
        lineError += double(error[j]) * error[j];
    }
    return lineError;
}

// A short window's 128 lines taken to its 256 samples (unscaled): value shortFoldedLine(m) is
// sample m up to its sign.
int shortFoldedLine(int m)
{
    return m < 64 ? 64 + m : (m < 192 ? 191 - m : m - 192);
}

void shortFoldedValues(const float* lines, float* values)
{
    std::copy(lines, lines + 128, values);
    mdctTwiddleFft(values, 128, 7, mdctShortWindow, mdctSineTable);
}

// The short window's counterpart of transformGain.
double shortTransformGain()
{
    static const double gain = []
    {
        float x[256] = {}, lines[128], values[128];
        x[100] = 1.0f;
        mdctForward(x, lines, SHORT_WINDOW);
        shortFoldedValues(lines, values);
        const double y = values[shortFoldedLine(100)];
        return y * y / double(shortSquaredWindow().sample[100]);
    }();
    return gain;
}

// The short window's counterpart of tnsCodedNoiseUnderSignal, on its 128 lines and eight segments: a
// filter found on the whitened lines can still gather the noise the quantised lines really leave at a
// gate edge within the window, where the tone stands no higher.
bool shortCodedNoiseUnderSignal(const float* coded, const float* plain, int lineCount, const float* parcor,
                                int order, int startLine, int stopLine, const float* timePower)
{
    float error[128];
    decodedLineError(coded, plain, lineCount, parcor, order, startLine, stopLine, error);
    std::fill(error + lineCount, error + 128, 0.0f);
    float values[128];
    shortFoldedValues(error, values);
    const ShortSquaredWindow& window = shortSquaredWindow();
    const double scale = shortTransformGain();
    double signal[kShortSegments], errorSegment[kShortSegments];
    const double signalPeak = signalSegments(timePower, scale, kShortSegments, signal);
    for (int s = 0; s < kShortSegments; s++)
    {
        double e = 0.0;
        for (int m = s * kSegment; m < (s + 1) * kSegment; m++)
            e += double(values[shortFoldedLine(m)]) * values[shortFoldedLine(m)] * window.wide[m];
        errorSegment[s] = e;
    }
    return liftAccepted(signal, signalPeak, errorSegment, window.segment, kShortSegments);
}

} // namespace

bool tnsCodedNoiseUnderSignal(const float* coded, const float* plain, int lineCount, const float* parcor,
                              int order, int startLine, int stopLine, const float* timeEnergy,
                              const float* timePower, int windowSequence)
{
    const bool isShort = windowSequence == SHORT_WINDOW;
    lineCount = std::min(lineCount, isShort ? 128 : 1024);
    order = std::min(order, TNS_MAX_ORDER);
    double signalSum = 0.0;
    for (int s = 0; s < (isShort ? kShortSegments : TNS_TIME_SEGMENTS); s++)
        signalSum += timeEnergy[s];
    if (order <= 0 || lineCount <= 0 || signalSum <= 0.0)
        return true;
    if (isShort)
        return shortCodedNoiseUnderSignal(coded, plain, lineCount, parcor, order, startLine, stopLine,
                                          timePower);
    float error[1024];
    const double lineError =
        decodedLineError(coded, plain, lineCount, parcor, order, startLine, stopLine, error);
    // The input's own energy per segment on the transform's scale.
    const double scale = transformGain();
    const int q = squaredWindowIndex(windowSequence);
    double signal[TNS_TIME_SEGMENTS];
    const double signalPeak = signalSegments(timePower, scale, TNS_TIME_SEGMENTS, signal);
    // First the bound from the lines' error alone: all of it in any one segment cannot reach the 2 dB
    // over the signal's peak that the verdict allows.
    const double limit = 1.2589 * signalPeak;
    const ErrorBound& bound = errorBound();
    double liftBound = 0.0;
    for (int s = 0; s < TNS_TIME_SEGMENTS; s++)
        liftBound = std::max(liftBound,
                             signal[s] + std::sqrt(bound.segmentWeight[q][s] * bound.valueGain * lineError));
    if (liftBound <= limit)
        return true;
    double errorSegment[TNS_TIME_SEGMENTS];
    windowedSegmentEnergy(error, lineCount, windowSequence, errorSegment);
    return liftAccepted(signal, signalPeak, errorSegment, squaredWindows().segment[q], TNS_TIME_SEGMENTS);
}

namespace
{

// The folded time axis in groups of eight lines: each group's cosines at its centre, and each long
// window's squared weights of a segment's samples per group they fold into.
constexpr int kGroupLines = 8;
constexpr int kGroups = 1024 / kGroupLines;
constexpr int kSegmentGroups = kSegment / kGroupLines;

struct FoldedGroups
{
    double cosine[kGroups][TNS_MAX_ORDER + 1];
    int group[TNS_TIME_SEGMENTS][kSegmentGroups];
    double weight[3][TNS_TIME_SEGMENTS][kSegmentGroups];
    FoldedGroups()
    {
        // cos(l t) by the recurrence 2 cos(t) cos((l - 1) t) - cos((l - 2) t).
        for (int g = 0; g < kGroups; g++)
        {
            const double c = std::cos(3.14159265358979323846 * (g * kGroupLines + kGroupLines / 2) / 1024.0);
            cosine[g][0] = 1.0;
            cosine[g][1] = c;
            for (int l = 2; l <= TNS_MAX_ORDER; l++)
                cosine[g][l] = 2.0 * c * cosine[g][l - 1] - cosine[g][l - 2];
        }
        const SquaredWindows& windows = squaredWindows();
        for (int s = 0; s < TNS_TIME_SEGMENTS; s++)
            for (int k = 0; k < kSegmentGroups; k++)
            {
                const int m0 = s * kSegment + k * kGroupLines;
                group[s][k] = foldedLine(m0) / kGroupLines;
                for (int q = 0; q < 3; q++)
                {
                    weight[q][s][k] = 0.0;
                    for (int i = 0; i < kGroupLines; i++)
                        weight[q][s][k] += windows.sample[q][m0 + i];
                }
            }
    }
};

} // namespace

bool tnsAllowedNoiseUnderSignal(const float* parcor, int order, double filteredNoise, double otherNoise,
                                const float* timePower, int windowSequence)
{
    order = std::min(order, TNS_MAX_ORDER);
    if (windowSequence == SHORT_WINDOW || order <= 0 || filteredNoise <= 0.0)
        return true;
    double a[TNS_MAX_ORDER + 1], r[TNS_MAX_ORDER + 1];
    directForm(parcor, order, a);
    for (int l = 0; l <= order; l++)
    {
        r[l] = 0.0;
        for (int j = 0; j + l <= order; j++)
            r[l] += a[j] * a[j + l];
    }
    // The synthesis filter's power response, 1 / |A|^2, at each group's centre.
    static const FoldedGroups groups;
    double twice[TNS_MAX_ORDER + 1];
    for (int l = 1; l <= order; l++)
        twice[l] = 2.0 * r[l];
    double envelope[kGroups];
    for (int g = 0; g < kGroups; g++)
    {
        double p = r[0];
        for (int l = 1; l <= order; l++)
            p += twice[l] * groups.cosine[g][l];
        envelope[g] = 1.0 / std::max(p, 1e-30);
    }
    // White lines of energy E leave E times the values' gain over 1024 on each folded sample.
    const double scale = transformGain();
    const double perSample = errorBound().valueGain / 1024.0;
    const SquaredWindows& windows = squaredWindows();
    const int q = squaredWindowIndex(windowSequence);
    double signal[TNS_TIME_SEGMENTS], errorSegment[TNS_TIME_SEGMENTS];
    const double signalPeak = signalSegments(timePower, scale, TNS_TIME_SEGMENTS, signal);
    for (int s = 0; s < TNS_TIME_SEGMENTS; s++)
    {
        double shaped = 0.0;
        for (int k = 0; k < kSegmentGroups; k++)
            shaped += groups.weight[q][s][k] * envelope[groups.group[s][k]];
        errorSegment[s] = perSample * (filteredNoise * shaped + otherNoise * windows.segment[q][s]);
    }
    return liftAccepted(signal, signalPeak, errorSegment, windows.segment[q], TNS_TIME_SEGMENTS);
}
