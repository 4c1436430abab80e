// The whole encoder (input resampler, downsampler, SBR, core coder, ADTS) on 60 s of 44.1 kHz stereo
// music-like content: seconds for the 60 s, real-time factor, the time per frame of each stage
// (resampling, analysis, quantisation, SBR, writing) and the reservoir's overdrawn frames.
// Arguments: bit rate, coding rate, SBR on (1) or off (0).
#include "encoder/api/EncoderTop.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <vector>

namespace
{

// CPU time of this thread: on a machine shared with other work it shows what the encoder itself
// spends, apart from the time it waits for a core.
double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

constexpr int kRate = 44100;
constexpr int kSeconds = 60;

unsigned hashNoise(long n, unsigned salt)
{
    unsigned x = static_cast<unsigned>(n) * 2654435761u + salt * 40503u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return x;
}

// Chords changing every half second with harmonics, a bass line, snare- and hat-like noise bursts,
// clicks and a slowly panned side tone; left and right differ.
const std::vector<int16_t>& musicLike()
{
    static const std::vector<int16_t> pcm = []
    {
        std::vector<int16_t> out(static_cast<size_t>(kRate) * kSeconds * 2);
        const double chords[4][3] = {
            {261.6, 329.6, 392.0}, {220.0, 261.6, 329.6}, {174.6, 220.0, 261.6}, {196.0, 246.9, 293.7}};
        double lowpass = 0.0;
        for (long n = 0; n < static_cast<long>(kRate) * kSeconds; ++n)
        {
            const double t = static_cast<double>(n) / kRate;
            const int bar = static_cast<int>(t * 2) % 4;
            double tonal = 0.0;
            for (int k = 0; k < 3; ++k)
                for (int h = 1; h <= 6; ++h)
                    tonal += 0.05 / h * std::sin(2 * M_PI * chords[bar][k] * h * t + k);
            const double bass = 0.15 * std::sin(2 * M_PI * chords[bar][0] / 4 * t);
            const double beat = std::fmod(t, 0.25);
            const double white = static_cast<double>(hashNoise(n, 1) & 0xffff) / 32768.0 - 1.0;
            lowpass = 0.8 * lowpass + 0.2 * white;
            const double snare =
                beat < 0.08 && static_cast<int>(t * 4) % 2 == 1 ? 0.3 * std::exp(-beat * 40) * lowpass : 0.0;
            const double hat = std::fmod(t, 0.125) < 0.02 ? 0.08 * white : 0.0;
            const double click = (n % 11025) < 8 ? 0.5 : 0.0;
            const double side = 0.05 * std::sin(2 * M_PI * 880 * t) * std::sin(2 * M_PI * 0.3 * t);
            const double l = tonal + bass + snare + hat + click + side;
            const double r = tonal + bass + 0.7 * snare + hat - side;
            out[static_cast<size_t>(2 * n)] =
                static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(0.999, l)) * 32767));
            out[static_cast<size_t>(2 * n + 1)] =
                static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(0.999, r)) * 32767));
        }
        return out;
    }();
    return pcm;
}

void BM_WholeEncoder(benchmark::State& state)
{
    const std::vector<int16_t>& pcm = musicLike();
    const int bitRate = static_cast<int>(state.range(0));
    const int codingRate = static_cast<int>(state.range(1));
    const int sbr = static_cast<int>(state.range(2));
    std::vector<uint8_t> frame(8192);
    uint8_t* out[2] = {frame.data(), nullptr};
    const int32_t capacity[2] = {8192, 0};
    double seconds = 0.0;
    double cpuSeconds = 0.0;
    EncoderStageTimes sum{};
    long overdrawn = 0;
    long worstExcess = 0;
    long frames = 0;
    long bytes = 0;
    for (auto _ : state)
    {
        EncoderState* h = encoderCreate(kRate, 2, ENCODER_INPUT_PCM16, 1);
        EncoderSettings s{};
        s.sampleRate = codingRate;
        s.channelMode[0] = ENCODER_MODE_STEREO;
        s.sbrMode = sbr ? 1 : 2;
        s.bitsPerFrame[0] =
            static_cast<int32_t>(static_cast<long>(bitRate) * ENCODER_FRAME_SAMPLES / codingRate);
        if (h == nullptr || encoderSetSettings(h, &s) != 1)
        {
            state.SkipWithError("encoder refused the settings");
            encoderDelete(h);
            return;
        }
        encoderSetTiming(h, 1);
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuSeconds();
        const auto* input = reinterpret_cast<const uint8_t*>(pcm.data());
        const long total = static_cast<long>(pcm.size()) * 2;
        long offset = 0;
        for (;;)
        {
            int32_t need = 0;
            encoderGetInputSize(h, &need);
            if (need <= 0 || offset + need > total)
                break;
            int32_t consumed = 0;
            int32_t written[2] = {0, 0};
            encoderEncodeFrame(h, input + offset, need, &consumed, out, capacity, written, nullptr);
            offset += consumed;
            bytes += written[0];
            frames += written[0] > 0 ? 1 : 0;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpuSeconds += threadCpuSeconds() - cpuStart;
        EncoderReservoirStats reservoir{};
        encoderGetReservoirStats(h, 0, &reservoir);
        overdrawn += reservoir.overdrawn;
        worstExcess = std::max<long>(worstExcess, reservoir.worstExcess);
        EncoderStageTimes t{};
        encoderGetStageTimes(h, &t);
        sum.resampling += t.resampling;
        sum.analysis += t.analysis;
        sum.quantisation += t.quantisation;
        sum.sbr += t.sbr;
        sum.writing += t.writing;
        encoderDelete(h);
    }
    const double runs = static_cast<double>(state.iterations());
    const double perFrame = 1e6 / static_cast<double>(frames);
    state.counters["seconds_per_60s"] = seconds / runs;
    state.counters["realtime_x"] = kSeconds / (seconds / runs);
    state.counters["cpu_seconds_per_60s"] = cpuSeconds / runs;
    state.counters["realtime_x_cpu"] = kSeconds / (cpuSeconds / runs);
    state.counters["kbit_s"] = 8.0 * bytes / runs / kSeconds / 1000.0;
    // Frames that spent more than the reservoir held: the stream then breaks its own rate.
    state.counters["overdrawn"] = static_cast<double>(overdrawn) / runs;
    state.counters["worst_excess_bits"] = static_cast<double>(worstExcess);
    state.counters["us_resample"] = sum.resampling * perFrame;
    state.counters["us_analysis"] = sum.analysis * perFrame;
    state.counters["us_quant"] = sum.quantisation * perFrame;
    state.counters["us_sbr"] = sum.sbr * perFrame;
    state.counters["us_write"] = sum.writing * perFrame;
    state.counters["us_frame"] = seconds * perFrame;
}

} // namespace

// 48 kbit/s and the system's own stereo rate of 140 bytes a frame, with and without SBR and
// resampled.
BENCHMARK(BM_WholeEncoder)
    ->Args({48000, 44100, 1})
    ->Args({24117, 44100, 1})
    ->Args({48000, 32000, 1})
    ->Args({48000, 44100, 0})
    ->Args({64000, 32000, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();
