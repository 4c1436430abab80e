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
    if (sampleRate <= 0 || columns <= 0 || lookahead + columns + 3 > bufferLength)
        return &kError;
    double d = static_cast<double>(frameLength) / sampleRate - 0.01;
    d = std::max(d, 0.0001);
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

void detectTransient(float* const* y, SbrTransientDetector* det, int* transientInfo, int slotLength)
{
    const int c = det->columns;
    const int a = det->lookahead;
    const int w = det->windowLength;
    const int f = c + a;
    float* b = det->candidateBuffer;
    for (int i = 0; i < c + a; ++i)
        b[i] = b[i + c];
    for (int i = f; i < f + det->scanLength; ++i)
        b[i] = 0.0f;

    // Row by row over all channels at once (the rows are contiguous); each candidate still sums its
    // channels in ascending order.
    const int n = det->cutoffChannel;
    double mean[64], s[64];
    for (int k = 0; k < n; ++k)
    {
        double sum = 0.0, squares = 0.0;
        for (int r = a - w; r < a; ++r)
        {
            sum += y[r][k];
            squares += static_cast<double>(y[r][k]) * y[r][k];
        }
        mean[k] = sum / w;
        s[k] = squares / (w - 1);
    }
    for (int m = 0; m < det->scanLength; ++m)
    {
        const int row = a + m;
        const float* in = y[row];
        const float* out = y[row - w];
        const float* next = y[row + 1];
        const float* previous = y[row - 1];
        for (int k = 0; k < n; ++k)
        {
            const double vin = in[k], vout = out[k];
            mean[k] += (vin - vout) / w;
            s[k] += (vin * vin - vout * vout) / (w - 1);
            double var = s[k] - mean[k] * mean[k] * w / (w - 1);
            if (var < 0.0)
                var = 0.0;
            const double thr = std::max(mean[k] + std::sqrt(var), 128000.0);
            const double rise = static_cast<double>(next[k]) - previous[k];
            if (rise > thr)
                b[f + m] += static_cast<float>(rise / thr - 1.0);
        }
    }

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
        if (!det->peakSeen)
            det->peakSeen = b[i - 1] > det->energyThreshold / channelCount && b[i - 1] > b[i] &&
                            b[i - 1] > det->averageFactor * avg;
        det->peakMaximum = std::max(det->peakMaximum, b[i]);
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
    const double w = 1.0 - 4.0 * (0.5 - static_cast<double>(p) / n) * (0.5 - static_cast<double>(p) / n);
    double m = 0.0;
    for (int j = 0; j < numHighResBands && j < 48; ++j)
        m += std::fabs(std::log((a2[j] / q) / (a1[j] / p))) * std::sqrt((a1[j] + a2[j]) / s);
    transientInfo[0] = w * m > det->splitThreshold ? 1 : 0;
    det->lastLowEnergy = static_cast<float>(low);
}
