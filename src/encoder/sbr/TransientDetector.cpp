/*
 * Finds sudden energy rises in a frame of QMF energies and, for frames without one, decides
 * whether to split the frame in two. Each channel's rise is measured against its own running mean
 * and deviation, and the sums over the channels form a candidate curve kept from frame to frame.
 * detectTransient runs first and writes a position and a flag; if the flag is clear,
 * decideFrameSplit reuses the position entry for its own yes or no.
 */
#include "TransientDetector.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace
{

const ErrorRecord kError = ENCODER_ERROR_RECORD;

} // namespace

const ErrorRecord* createTransientDetector(SbrTransientDetector** out, int frameLength, int sampleRate,
                                           float bitrateRatio, float threshold, int cutoffChannel,
                                           float averageFactor, int columns, int /*qmfChannels*/,
                                           int lookahead, int bufferLength)
{
    *out = nullptr;
    // The scan reads up to row lookahead + columns + 2.
    if (sampleRate <= 0 || columns <= 0 || lookahead + columns + 3 > bufferLength)
        return &kError;
    // Frame duration less 10 ms, squared in the split threshold: at 48000 Hz and bitrateRatio 1,
    // 2048 samples give a threshold of 0.070 and 1024 samples 0.58, so shorter frames split less
    // readily. The floor keeps the divisor above zero.
    double d = static_cast<double>(frameLength) / sampleRate - 0.01;
    d = std::max(d, 0.0001);
    // 8 rows at 48000 Hz, 7 at 44100. The window may not exceed the look-ahead, as the first one
    // lies wholly before row lookahead, and needs two rows for the division by w - 1.
    const int window = std::min(lookahead, static_cast<int>(sampleRate * 8.0 / 48000.0));
    if (window < 2 || cutoffChannel < 1 || cutoffChannel > 64)
        return &kError;
    SbrTransientDetector* det = new (std::nothrow) SbrTransientDetector{};
    if (det == nullptr)
        return &kError;
    det->candidateBuffer = new (std::nothrow) float[columns + bufferLength]{};
    if (det->candidateBuffer == nullptr)
    {
        delete det;
        return &kError;
    }
    det->energyThreshold = threshold;
    det->splitThreshold = static_cast<float>(0.000075 / (d * d) * bitrateRatio);
    det->scanLength = columns + 2;
    det->columns = columns;
    det->cutoffChannel = cutoffChannel;
    det->windowLength = window;
    det->averageFactor = averageFactor;
    det->lookahead = lookahead;
    *out = det;
    return nullptr;
}

void destroyTransientDetector(SbrTransientDetector* det)
{
    if (det == nullptr)
        return;
    delete[] det->candidateBuffer;
    delete det;
}

namespace
{

// One row of the running statistics of every channel; rows are read in order and the channels'
// independent sums sit side by side. The per-channel hits are summed in channel order afterwards,
// as before. Built without errno and trap bookkeeping (CMakeLists.txt) the compiler runs the
// channels in vector lanes; neither changes a result (divisions and square roots are exactly
// rounded, nothing reassociates).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void scanRow(const float* __restrict now, const float* __restrict gone, const float* __restrict next,
             const float* __restrict before, int channels, int w, double* __restrict mean, double* __restrict s,
             float* __restrict contribution)
{
    for (int k = 0; k < channels; ++k)
    {
        // Slides the window by one row. s is the sum of squares over w - 1, so taking off the
        // squared mean times w / (w - 1) leaves the sample variance, which rounding can push just
        // below zero.
        const double in = now[k], out = gone[k];
        mean[k] += (in - out) / w;
        s[k] += (in * in - out * out) / (w - 1);
        double var = s[k] - mean[k] * mean[k] * w / (w - 1);
        var = var < 0.0 ? 0.0 : var;
        const double deviation = mean[k] + std::sqrt(var);
        const double thr = deviation < 128000.0 ? 128000.0 : deviation;
        // The rise spans the rows on both sides of this one and counts by its excess over the
        // threshold: at the floor of 128000, a rise of 384000 adds 2 and one of 128000 nothing.
        const double rise = static_cast<double>(next[k]) - before[k];
        const double hit = rise / thr - 1.0;
        contribution[k] = rise > thr ? static_cast<float>(hit) : 0.0f;
    }
}

} // namespace

void detectTransient(float* const* y, SbrTransientDetector* det, int* transientInfo, int slotLength)
{
    const int c = det->columns;
    const int a = det->lookahead;
    const int w = det->windowLength;
    const int f = c + a;
    float* b = det->candidateBuffer;
    // b[f + m] belongs to row a + m. The shift keeps older candidates for the average; the two
    // scanned past the frame are computed afresh in the next call.
    for (int i = 0; i < c + a; ++i)
        b[i] = b[i + c];
    for (int i = f; i < f + det->scanLength; ++i)
        b[i] = 0.0f;

    // Channel by channel statistics, run row by row so that the rows are read in order and the
    // channels' independent sums sit side by side.
    const int n = det->cutoffChannel;
    const int channels = std::min(n, 64);
    double mean[64];
    double s[64];
    for (int k = 0; k < channels; ++k)
    {
        mean[k] = 0.0;
        s[k] = 0.0;
    }
    for (int r = a - w; r < a; ++r)
        for (int k = 0; k < channels; ++k)
        {
            mean[k] += y[r][k];
            s[k] += static_cast<double>(y[r][k]) * y[r][k];
        }
    for (int k = 0; k < channels; ++k)
    {
        mean[k] = mean[k] / w;
        s[k] = s[k] / (w - 1);
    }
    float contribution[64];
    for (int m = 0; m < det->scanLength; ++m)
    {
        const int row = a + m;
        scanRow(y[row], y[row - w], y[row + 1], y[row - 1], channels, w, mean, s, contribution);
        float hits = 0.0f;
        for (int k = 0; k < channels; ++k)
            hits += contribution[k];
        b[f + m] += hits;
    }

    // avg is a sliding mean over l candidates; l <= f keeps b[i - l] inside the buffer.
    const int l = std::min(2 * w, f);
    double avg = 0.0;
    for (int i = f - l; i < f; ++i)
        avg += b[i];
    avg /= l;
    transientInfo[0] = 0;
    transientInfo[1] = 0;
    const float channelCount = static_cast<float>(n);
    for (int i = f; i < f + c; ++i)
    {
        avg += (b[i] - b[i - l]) / l;
        // Once a peak is seen it stays noted, across frame ends too, until it is reported.
        if (!det->peakSeen)
            det->peakSeen = b[i - 1] > det->energyThreshold / channelCount && b[i - 1] > b[i] &&
                            b[i - 1] > det->averageFactor * avg;
        det->peakMaximum = std::max(det->peakMaximum, b[i]);
        // The report comes where the curve has died down, not at the peak: with 32 channels b[i]
        // must be below 1200. Reading b[i + 2] is why the scan runs two rows past the frame.
        if (det->peakSeen && b[i] < 38400.0f / channelCount && b[i + 1] < det->peakMaximum &&
            b[i + 2] < det->peakMaximum)
        {
            transientInfo[0] = (i - f) / slotLength;
            transientInfo[1] = 1;
            det->peakSeen = 0;
            det->peakMaximum = 0.0f;
            break;
        }
    }
}

// Sets transientInfo[0] to 1 when band energies change enough between the frame's two parts. The
// frame must hold at least two slots, since q is a divisor. After a detected transient
// lastLowEnergy keeps its older value.
void decideFrameSplit(float* const* y, SbrTransientDetector* det, const int* t, int numHighResBands,
                      int slotLength, int columns, int* transientInfo)
{
    if (transientInfo[1] == 1)
        return;
    double low = 1.0;
    for (int r = columns / 2; r < columns / 2 + columns; ++r)
        for (int k = 0; k < t[0]; ++k)
            low += y[r][k];
    const double avgLow = 0.5 * (low + det->lastLowEnergy);
    const int n = columns / slotLength;
    const int p = (n + 1) / 2, q = n - p;
    double total = 1.0;
    double a1[48], a2[48];
    for (int j = 0; j < numHighResBands && j < 48; ++j)
    {
        // A floor of a million per slot keeps the logarithm finite and mutes changes in
        // near-silent bands.
        a1[j] = 1000000.0 * p;
        a2[j] = 1000000.0 * q;
        for (int i = 0; i < n; ++i)
        {
            double e = 0.0;
            for (int r = i * slotLength; r < (i + 1) * slotLength; ++r)
                for (int k = t[j]; k < t[j + 1]; ++k)
                    e += y[r][k];
            total += e;
            (i < p ? a1[j] : a2[j]) += e;
        }
    }
    const double s = avgLow + total;
    // 1 for equal parts, slightly less otherwise: 15 slots split into 8 and 7 give 0.996.
    const double w = 1.0 - 4.0 * (0.5 - static_cast<double>(p) / n) * (0.5 - static_cast<double>(p) / n);
    double m = 0.0;
    for (int j = 0; j < numHighResBands && j < 48; ++j)
        m += std::fabs(std::log((a2[j] / q) / (a1[j] / p))) * std::sqrt((a1[j] + a2[j]) / s);
    transientInfo[0] = w * m > det->splitThreshold ? 1 : 0;
    det->lastLowEnergy = static_cast<float>(low);
}
