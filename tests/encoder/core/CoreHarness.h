/*
 * Turns a small setup into a full coder configuration, feeds a generated signal through the coder
 * frame by frame, and gathers the bytes together with per-frame sizes and statistics. The
 * generators are functions of channel and sample index, so encodeSignal can pull samples from them
 * directly and a test can recreate the same input for comparison. The measuring half rests on one
 * in-place FFT: spectrumOf pads and transforms, bandEnergy reads such a spectrum, and halveRate
 * and bestLag edit spectra and transform back. Since the inverse is unscaled, each caller deals
 * with the scale itself.
 */
#pragma once
// Drives the core coder over a whole signal and collects one stream of a transport; plus the test
// signals and the measures the decodability tests compare with.

#include "CoreCoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// rate must not be zero, because coreConfigFor divides by it; channels also sets the interleaving
// of the PCM that encodeSignal builds.
struct CoreSetup
{
    int rate = 44100;
    int channels = 2;
    int bitRate = 128000;
    int transport = CORE_TRANSPORT_ADTS;
    int layout = CORE_LAYOUT_AUTO;
    int crc = 0;
    int configPeriod = 0;
};

inline CoreConfig coreConfigFor(const CoreSetup& s, ElementConfig elements[2])
{
    CoreConfig c{};
    c.coreRate = s.rate;
    // Average bits for 1024 samples, rounded down: 128000 * 1024 / 44100 gives 2972. The product
    // is taken in 64 bits because a 32-bit int would overflow from 2097152 bit/s upwards.
    c.bitsPerFrame[0] = static_cast<int>(static_cast<long long>(s.bitRate) * 1024 / s.rate);
    c.codedChannels[0] = c.codedChannels[1] = s.channels;
    c.elementCountLast = 1;
    c.tnsOption = 1;
    c.transport = s.transport;
    c.crcProtection = s.crc;
    c.layout = s.layout;
    c.configPeriod = s.configPeriod;
    c.streamCount = 1;
    initElementConfig(&elements[0], s.channels == 2 ? 2 : 1, s.bitRate, 0);
    elements[1] = elements[0];
    return c;
}

// frameBytes and stats hold one entry per counted frame, in the same order, and the frameBytes
// entries add up to bytes.size(), so a running sum finds where each frame starts. Failed calls add
// to failures only.
struct EncodedStream
{
    std::vector<uint8_t> bytes;
    std::vector<int> frameBytes;
    std::vector<CoreFrameStats> stats;
    int frames = 0;
    int failures = 0;
};

// signal(channel, n) in +-1.0; samples per channel; the flush runs until the core reports no bytes.
inline EncodedStream encodeSignal(const CoreSetup& s, const std::function<float(int, long)>& signal,
                                  long samples)
{
    EncodedStream out;
    ElementConfig elements[2];
    CoreConfig config = coreConfigFor(s, elements);
    CoreCoder* core = nullptr;
    EXPECT_EQ(coreOpen(&core, nullptr, &config, elements), 0);
    // EXPECT_EQ does not stop the test, so without this return a failed open would go on with a
    // null coder.
    if (core == nullptr)
        return out;
    std::vector<float> pcm(static_cast<size_t>(1024 * s.channels));
    std::vector<uint8_t> frame(20000);
    uint8_t* outputs[2] = {frame.data(), nullptr};
    int capacity[2] = {20000, 0};
    int written[2] = {0, 0};
    long n = 0;
    for (;;)
    {
        // A count of zero is what tells the coder to flush once the signal has run out.
        int count = 0;
        if (n < samples)
        {
            // n advances by whole frames, with zeros past the end: 1500 samples make two calls,
            // the second holding 476 real samples and 548 zeros.
            for (int i = 0; i < 1024; ++i, ++n)
                for (int ch = 0; ch < s.channels; ++ch)
                    pcm[static_cast<size_t>(i * s.channels + ch)] = n < samples ? signal(ch, n) : 0.0f;
            count = 1024 * s.channels;
        }
        const int result = coreEncodeFrame(core, pcm.data(), count, outputs, capacity, written, nullptr);
        if (result != 0)
        {
            ++out.failures;
            continue;
        }
        // Both conditions are needed: a call that had input but returned no bytes is still
        // recorded, as a frame of size 0, and only an empty flush ends the loop.
        if (count == 0 && written[0] == 0)
            break;
        CoreFrameStats st{};
        coreGetFrameStats(core, 0, &st);
        out.stats.push_back(st);
        out.frameBytes.push_back(written[0]);
        out.bytes.insert(out.bytes.end(), frame.begin(), frame.begin() + written[0]);
        ++out.frames;
    }
    coreClose(core);
    return out;
}

// Test signals, all within +-1.0.
inline unsigned hashNoise(long n, int salt)
{
    unsigned x = static_cast<unsigned>(n) * 2654435761u + static_cast<unsigned>(salt) * 40503u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return x;
}

inline float whiteNoise(long n, int salt, float amplitude)
{
    // The low 16 bits map 0 to -amplitude and 65535 to just under +amplitude.
    return amplitude * (static_cast<float>(hashNoise(n, salt) & 0xffff) / 32768.0f - 1.0f);
}

struct PinkState
{
    double b[7] = {};
};

struct TestSignal
{
    const char* name;
    std::function<float(int, long)> make; // (channel, n) at rate
};

inline std::vector<TestSignal> testSignals(int rate)
{
    const double r = rate;
    // Held by shared pointer so that the lambda keeps the buffer alive after this function
    // returns; reads past its end wrap to the start.
    auto pink = std::make_shared<std::vector<float>>();
    // Pink noise by the Voss-McCartney-like filter of white noise, precomputed for 4 s.
    {
        PinkState p;
        for (long n = 0; n < 4 * rate; ++n)
        {
            const double w = whiteNoise(n, 9, 1.0f);
            p.b[0] = 0.99886 * p.b[0] + w * 0.0555179;
            p.b[1] = 0.99332 * p.b[1] + w * 0.0750759;
            p.b[2] = 0.96900 * p.b[2] + w * 0.1538520;
            p.b[3] = 0.86650 * p.b[3] + w * 0.3104856;
            p.b[4] = 0.55000 * p.b[4] + w * 0.5329522;
            p.b[5] = -0.7616 * p.b[5] - w * 0.0168980;
            pink->push_back(static_cast<float>(
                0.11 * (p.b[0] + p.b[1] + p.b[2] + p.b[3] + p.b[4] + p.b[5] + p.b[6] + w * 0.5362)));
            // Set after the sum above, so this term enters the output one sample late.
            p.b[6] = w * 0.115926;
        }
    }
    return {
        {"sweep",
         [r](int, long n)
         {
             const double t = n / r;
             const double f0 = 50.0, f1 = 0.4 * r / 2;
             // The frequency at time t is f0 + k * t, hence the 0.5 in the phase. At 44100 Hz it
             // climbs from 50 to 8820 Hz in 2 s, and keeps climbing if more samples are asked for.
             const double k = (f1 - f0) / 2.0; // over 2 s
             return static_cast<float>(0.5 * std::sin(2 * M_PI * (f0 * t + 0.5 * k * t * t)));
         }},
        {"tones",
         [r](int, long n)
         {
             const double t = n / r;
             return static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) +
                                       0.2 * std::sin(2 * M_PI * 1320 * t) +
                                       0.1 * std::sin(2 * M_PI * 3000 * t));
         }},
        {"white", [](int ch, long n) { return whiteNoise(n, ch + 1, 0.3f); }},
        {"pink", [pink](int, long n) { return (*pink)[static_cast<size_t>(n) % pink->size()]; }},
        {"transients",
         [r](int ch, long n)
         {
             // Clicks and decaying bursts every 0.25 s over a quiet tone.
             const long period = static_cast<long>(r / 4);
             const long k = n % period;
             // By sample 2000 the decay is down to about 0.0013, so cutting it there leaves no
             // audible step. The noise is indexed by n rather than k, so successive bursts differ.
             const double burst = k < 2000 ? std::exp(-k / 300.0) * whiteNoise(n, ch + 3, 0.8f) : 0.0;
             return static_cast<float>(burst + 0.05 * std::sin(2 * M_PI * 220 * n / r));
         }},
        {"silence", [](int, long) { return 0.0f; }},
        {"square",
         [r](int, long n)
         {
             // Truncated to whole samples: 220 at 44100 Hz, which is 110 high and 110 low.
             const long period = static_cast<long>(r / 200);
             return (n % period) < period / 2 ? 0.999f : -0.999f;
         }},
        {"stereo",
         [r](int ch, long n)
         {
             const double t = n / r;
             return ch == 0
                        ? static_cast<float>(0.4 * std::sin(2 * M_PI * 500 * t))
                        : whiteNoise(n, 11, 0.15f) + static_cast<float>(0.2 * std::sin(2 * M_PI * 2500 * t));
         }},
    };
}

// In-place radix-2 FFT (n a power of two); inverse without the 1/n scale.
inline void fft(std::vector<std::complex<double>>& a, bool inverse)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        // j counts in bit-reversed order by carrying from the top bit down: for n = 8 it runs 4,
        // 2, 6, 1 and so on. Swapping only when i < j keeps a pair from being swapped back.
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const double angle = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
        const std::complex<double> wl(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len)
        {
            std::complex<double> w(1);
            for (size_t j = 0; j < len / 2; ++j)
            {
                const std::complex<double> u = a[i + j];
                const std::complex<double> v = a[i + j + len / 2] * w;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

// Smallest power of two not below n: 1000 gives 1024, 1024 stays, and 0 gives 1.
inline size_t fftSizeFor(size_t n)
{
    size_t m = 1;
    while (m < n)
        m <<= 1;
    return m;
}

// Pads x with zeros up to n, or drops samples beyond it; n must be a power of two for fft.
inline std::vector<std::complex<double>> spectrumOf(const std::vector<double>& x, size_t n)
{
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < x.size() && i < n; ++i)
        a[i] = x[i];
    fft(a, false);
    return a;
}

// Energy of x between two frequencies, from its spectrum (Parseval, both halves).
inline double bandEnergy(const std::vector<std::complex<double>>& X, double low, double high, double rate)
{
    const size_t n = X.size();
    const size_t a = static_cast<size_t>(low / rate * static_cast<double>(n));
    const size_t b = std::min(n / 2, static_cast<size_t>(high / rate * static_cast<double>(n)));
    double e = 0.0;
    // Bin 0 and bin n/2 are left out, since doubling for the mirrored half would be wrong for
    // them. The upper bin is exclusive, so bands sharing an edge do not count a bin twice.
    for (size_t k = std::max<size_t>(a, 1); k < b; ++k)
        e += 2.0 * std::norm(X[k]);
    return e / static_cast<double>(n);
}

// Halves the rate of x by cutting its spectrum at a quarter of the rate.
inline std::vector<double> halveRate(const std::vector<double>& x)
{
    const size_t n = fftSizeFor(x.size());
    std::vector<std::complex<double>> X = spectrumOf(x, n);
    std::vector<std::complex<double>> Y(n / 2);
    for (size_t k = 0; k < n / 4; ++k)
    {
        Y[k] = X[k];
        // The negative frequencies move to the end of the shorter spectrum, keeping the result
        // real: for n = 16, X[15] goes to Y[7] and X[13] to Y[5], while Y[4] stays zero.
        if (k > 0)
            Y[n / 2 - k] = X[n - k];
    }
    fft(Y, true);
    std::vector<double> y(x.size() / 2);
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = Y[i].real() / static_cast<double>(n);
    return y;
}

// Lag (0 .. maxLag) at which decoded best matches input, by circular cross-correlation.
inline int bestLag(const std::vector<double>& input, const std::vector<double>& decoded, int maxLag)
{
    // The extra maxLag of padding stops the circular correlation from wrapping within the searched
    // lags.
    const size_t n = fftSizeFor(std::max(input.size(), decoded.size()) + static_cast<size_t>(maxLag));
    std::vector<std::complex<double>> X = spectrumOf(input, n);
    std::vector<std::complex<double>> Y = spectrumOf(decoded, n);
    for (size_t k = 0; k < n; ++k)
        Y[k] *= std::conj(X[k]);
    fft(Y, true);
    int best = 0;
    for (int lag = 1; lag <= maxLag; ++lag)
        if (Y[static_cast<size_t>(lag)].real() > Y[static_cast<size_t>(best)].real())
            best = lag;
    return best;
}
