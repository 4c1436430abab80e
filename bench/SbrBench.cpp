// Per-frame cost of the SBR encoder (analysis, coding and payload) for one stream; the counter
// "realtime" is seconds of 44.1 kHz audio encoded per second.
#include "SbrEncoder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{

// Eight frames of tones over noise with a burst in every other frame.
std::vector<float> signal(int channels)
{
    // The fixed seed gives each benchmark run the same noise.
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 500.0f);
    std::vector<float> x(8 * 2048 * static_cast<size_t>(channels));
    for (size_t i = 0; i < x.size() / channels; ++i)
        for (int c = 0; c < channels; ++c)
        {
            const double t = static_cast<double>(i) / 44100.0;
            // Channel 0 carries 440 Hz and channel 1 carries 550 Hz, so stereo input differs
            // between channels; the 7040 Hz tone is common to both.
            float v = noise(rng) + 4000.0f * static_cast<float>(std::sin(2 * M_PI * (440.0 + 110 * c) * t)) +
                      1500.0f * static_cast<float>(std::sin(2 * M_PI * 7040.0 * t));
            // Odd frames get the burst on samples 901 to 999; in frame 1 that starts at i = 2048 +
            // 901 = 2949.
            if ((i / 2048) % 2 == 1 && i % 2048 > 900 && i % 2048 < 1000)
                v += 10.0f * noise(rng);
            x[i * channels + c] = v;
        }
    return x;
}

void encodeFrames(benchmark::State& state, int channels, unsigned bitrate, int stereoMode)
{
    SbrConfig cfg{};
    sbrInitConfig(&cfg, 0, 2, 1024);
    sbrApplyTuning(&cfg, bitrate, channels, 22050, 8, 24000, 0, 0, 0, 1);
    // A negative mode, as the mono benchmark passes, keeps what the tuning left in the
    // configuration.
    if (stereoMode >= 0)
        cfg.stereoMode = stereoMode;
    // Taken after sbrApplyTuning so that the copy holds the final start frequency.
    cfg.startFreqCopy = cfg.startFreq;
    PayloadBuffers* payload = createPayloadBuffers(4096);
    SbrEncoder* enc = nullptr;
    // A non-null result means failure here.
    if (sbrOpen(&enc, &cfg, payload) != nullptr)
    {
        state.SkipWithError("sbrOpen failed");
        return;
    }
    const auto x = signal(channels);
    int frame = 0;
    for (auto _ : state)
    {
        // The offset counts floats over all channels: frame 9 in stereo starts at 1 * 2048 * 2 =
        // 4096.
        sbrEncodeFrame(enc, payload, x.data() + static_cast<size_t>(frame % 8) * 2048 * channels);
        ++frame;
    }
    // One iteration encodes 2048 / 44100, about 0.0464 seconds of audio. The flag multiplies this
    // by the iterations and divides by the elapsed time, so a value of 20 means twenty times
    // faster than playback.
    state.counters["realtime"] =
        benchmark::Counter(2048.0 / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
    // The encoder was opened with the payload buffers, so it is closed before they are destroyed.
    sbrClose(&enc);
    destroyPayloadBuffers(&payload);
}

void BM_SbrMono(benchmark::State& state)
{
    encodeFrames(state, 1, 24000, -1);
}
void BM_SbrStereoLeftRight(benchmark::State& state)
{
    encodeFrames(state, 2, 64000, 1);
}
void BM_SbrStereoChosenPerFrame(benchmark::State& state)
{
    encodeFrames(state, 2, 40000, 3);
}

} // namespace

BENCHMARK(BM_SbrMono);
BENCHMARK(BM_SbrStereoLeftRight);
BENCHMARK(BM_SbrStereoChosenPerFrame);
