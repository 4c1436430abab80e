// The core coder on 60 s of 44.1 kHz stereo music-like content: the system's path (downsampled to
// the 22050 Hz core at the stereo bit rates it uses) and full-rate coding for reference. Each run
// reports the seconds the 60 s took and the real-time factor.
#include "CoreCoder.h"
#include "Resampler.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace
{

// Compares two ways of coding one signal. The signal is built once, by the first benchmark that
// asks for it, and reused by the others. Each coding pass opens a fresh coder, and a fresh
// downsampler where one is needed, then feeds whole blocks of interleaved samples through them
// under its own stopwatch, so neither set-up nor signal generation counts in the reported seconds.
// The downsampler is also timed alone with the same settings, so its seconds can be set against
// those of the full path.
constexpr int kInputRate = 44100;
constexpr int kSeconds = 60;

// Depends on n and salt alone, so every run codes the same signal. The unsigned products wrap
// modulo 2^32, which is well defined. The shifts fold high bits down into the low 16, the ones
// musicLike keeps.
unsigned hashNoise(long n, unsigned salt)
{
    unsigned x = static_cast<unsigned>(n) * 2654435761u + salt * 40503u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return x;
}

// A mix of chords that change every half second, a bass line, noise bursts like snares and hats,
// and clicks; left and right differ.
std::vector<float> musicLike()
{
    std::vector<float> pcm(static_cast<size_t>(kInputRate) * kSeconds * 2);
    const double chords[4][3] = {
        {261.6, 329.6, 392.0}, {220.0, 261.6, 329.6}, {174.6, 220.0, 261.6}, {196.0, 246.9, 293.7}};
    double lowpass = 0.0;
    for (long n = 0; n < static_cast<long>(kInputRate) * kSeconds; ++n)
    {
        const double t = static_cast<double>(n) / kInputRate;
        // The chord index steps twice a second and wraps after four: t = 1.3 s gives 2, the third
        // chord, and the cycle repeats every 2 s.
        const int bar = static_cast<int>(t * 2) % 4;
        double tonal = 0.0;
        for (int k = 0; k < 3; ++k)
            for (int h = 1; h <= 4; ++h)
                tonal += 0.05 / h * std::sin(2 * M_PI * chords[bar][k] * h * t + k);
        const double bass = 0.15 * std::sin(2 * M_PI * chords[bar][0] / 4 * t);
        const double beat = std::fmod(t, 0.25);
        const double white = (static_cast<double>(hashNoise(n, 1) & 0xffff) / 32768.0 - 1.0);
        // One-pole low-pass whose state runs through every sample, not just during snares, so each
        // burst starts from settled noise.
        lowpass = 0.8 * lowpass + 0.2 * white;
        // Sounds in the first 80 ms of every odd quarter second (0.25 s, 0.75 s and so on),
        // decaying to exp(-3.2), about 4 %, by the end.
        const double snare =
            beat < 0.08 && static_cast<int>(t * 4) % 2 == 1 ? 0.3 * std::exp(-beat * 40) * lowpass : 0.0;
        const double hat = std::fmod(t, 0.125) < 0.02 ? 0.08 * white : 0.0;
        const double click = (n % 11025) < 8 ? 0.5 : 0.0;
        // Added to the left and subtracted from the right, so it lives purely in the side signal;
        // the 0.3 Hz factor makes it swell and fade.
        const double side = 0.05 * std::sin(2 * M_PI * 880 * t) * std::sin(2 * M_PI * 0.3 * t);
        pcm[static_cast<size_t>(2 * n)] = static_cast<float>(tonal + bass + snare + hat + click + side);
        pcm[static_cast<size_t>(2 * n + 1)] = static_cast<float>(tonal + bass + 0.7 * snare + hat - side);
    }
    return pcm;
}

const std::vector<float>& input()
{
    static const std::vector<float> pcm = musicLike();
    return pcm;
}

CoreCoder* openCore(int rate, int bitRate)
{
    ElementConfig elements[2] = {};
    initElementConfig(&elements[0], 2, bitRate, 0);
    elements[1] = elements[0];
    CoreConfig c{};
    c.coreRate = rate;
    // Average bits for one 1024-sample frame, rounded down: 32000 bit/s at 22050 Hz gives 1486.
    c.bitsPerFrame[0] = static_cast<int>(static_cast<long long>(bitRate) * 1024 / rate);
    c.codedChannels[0] = c.codedChannels[1] = 2;
    c.elementCountLast = 1;
    c.tnsOption = 1;
    c.transport = CORE_TRANSPORT_RAW;
    c.streamCount = 1;
    CoreCoder* core = nullptr;
    return coreOpen(&core, nullptr, &c, elements) == 0 ? core : nullptr;
}

// Codes all 60 s; with downsample the input first goes to 22050 Hz as the system's encoder does.
void run(benchmark::State& state, bool downsample)
{
    const int bitRate = static_cast<int>(state.range(0));
    const std::vector<float>& pcm = input();
    std::vector<uint8_t> frame(20000);
    uint8_t* out[2] = {frame.data(), nullptr};
    int capacity[2] = {20000, 0};
    int written[2] = {0, 0};
    double seconds = 0.0;
    long bytes = 0;
    for (auto _ : state)
    {
        CoreCoder* core = openCore(downsample ? 22050 : kInputRate, bitRate);
        Resampler* down = nullptr;
        if (downsample)
            createResampler(&down, 2, 0, 2048, 22050, kInputRate, 1.15f * 8000.0f, 0.1f, 0);
        if (core == nullptr || (downsample && down == nullptr))
        {
            state.SkipWithError("core did not open");
            return;
        }
        std::vector<float> block(4096);
        std::vector<float> coreInput(2048);
        const auto start = std::chrono::steady_clock::now();
        // Counted in floats, both channels together. 4096 floats at 44100 Hz become the 2048 the
        // core takes at 22050 Hz; at full rate the 2048 go in directly.
        const size_t step = downsample ? 4096 : 2048;
        // A last partial block is dropped: 5292000 floats make 1291 steps of 4096, leaving out
        // 4064.
        for (size_t p = 0; p + step <= pcm.size(); p += step)
        {
            const float* in = pcm.data() + p;
            if (downsample)
            {
                // The input is const and shared by all runs, so the resampler works on a private
                // copy.
                std::copy(in, in + step, block.begin());
                int inCount = 4096;
                int outCount = 0;
                resampleFrame(down, block.data(), coreInput.data(), &inCount, &outCount);
                in = coreInput.data();
            }
            coreEncodeFrame(core, in, 2048, out, capacity, written, nullptr);
            bytes += written[0];
        }
        // Holds the latest pass only, while bytes adds up over all passes and is divided by their
        // number below.
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        destroyResampler(down);
        coreClose(core);
    }
    state.counters["seconds"] = seconds;
    state.counters["realtime_x"] = kSeconds / seconds;
    state.counters["kbit_s"] = bytes * 8.0 / kSeconds / 1000.0 / static_cast<double>(state.iterations());
}

// The downsampler alone (44100 to 22050 Hz stereo), to tell its share of the system path.
void downsamplerOnly(benchmark::State& state)
{
    const std::vector<float>& pcm = input();
    std::vector<float> block(4096);
    std::vector<float> out(2048);
    double seconds = 0.0;
    for (auto _ : state)
    {
        Resampler* down = nullptr;
        // Keep these arguments equal to those in run(); otherwise this time no longer stands for
        // the downsampler's share there.
        createResampler(&down, 2, 0, 2048, 22050, kInputRate, 1.15f * 8000.0f, 0.1f, 0);
        const auto start = std::chrono::steady_clock::now();
        for (size_t p = 0; p + 4096 <= pcm.size(); p += 4096)
        {
            std::copy(pcm.begin() + static_cast<long>(p), pcm.begin() + static_cast<long>(p) + 4096,
                      block.begin());
            int inCount = 4096;
            int outCount = 0;
            resampleFrame(down, block.data(), out.data(), &inCount, &outCount);
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        destroyResampler(down);
    }
    state.counters["seconds"] = seconds;
    state.counters["realtime_x"] = kSeconds / seconds;
}

void systemPath(benchmark::State& state)
{
    run(state, true);
}

void fullRate(benchmark::State& state)
{
    run(state, false);
}

} // namespace

BENCHMARK(systemPath)->Arg(32000)->Arg(48000)->Arg(64000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(downsamplerOnly)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(fullRate)->Arg(96000)->Arg(128000)->Iterations(1)->Unit(benchmark::kSecond);
