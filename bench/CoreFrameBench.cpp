// One core frame of 44.1 kHz stereo through analysis, rate control, scalefactors, quantisation and
// bit counting. The system codes with SBR, so its core runs at 22050 Hz: one 1024-sample core frame
// stands for 2048 input samples (46.4 ms); without SBR the core runs at 44100 Hz (23.2 ms a frame).
#include "CoreQuantizer.h"
#include "PsyState.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

// Music-like stereo at the core rate: a chord, a bass line, noise bursts and clicks.
std::vector<float> makeMusic(int sampleRate, int frames)
{
    std::vector<float> pcm(size_t(frames) * 2048);
    // A fixed seed gives the same signal in every run. The generator advances once per channel, so
    // left and right get different noise.
    unsigned seed = 5;
    const float twoPi = 6.2831853f;
    for (int i = 0; i < frames * 1024; i++)
    {
        const float t = float(i) / float(sampleRate);
        // The bass steps through 55, 110 and 165 Hz, changing every half second: t = 0.7 s gives
        // step 1, so 110 Hz.
        const float bass = 0.25f * std::sin(twoPi * (55.0f + 55.0f * float(int(t * 2.0f) % 3)) * t);
        const float chord = 0.08f * (std::sin(twoPi * 440.0f * t) + std::sin(twoPi * 554.4f * t) +
                                     std::sin(twoPi * 659.3f * t + 0.3f) + std::sin(twoPi * 1760.0f * t));
        const bool burst = std::fmod(t, 0.5f) < 0.06f;
        // Counted in samples, not seconds: clicks come every 0.5 s at 22050 Hz but every 0.25 s at
        // 44100 Hz.
        const bool click = i % 11025 < 40;
        for (int ch = 0; ch < 2; ch++)
        {
            seed = seed * 1664525u + 1013904223u;
            // Keeps the top 23 bits, which a float holds exactly, and maps them to -1 up to just
            // below 1.
            const float noise = float(seed >> 9) / float(1 << 23) - 1.0f;
            float v = bass + (ch ? 0.8f : 1.0f) * chord + 0.01f * noise;
            if (burst)
                v += 0.2f * noise;
            if (click)
                v += 0.6f * noise;
            pcm[2 * size_t(i) + ch] = v;
        }
    }
    return pcm;
}

// Owns the four codec objects from constructor to destructor. Check ready() before the first
// frame(). Frames must follow in order, since the reservoir carries its fill level from one to the
// next.
struct StereoCore
{
    PsyState* state = nullptr;
    PsyOut* out = nullptr;
    QuantizerState* quantizer = nullptr;
    BitReservoir* reservoir = nullptr;
    ElementConfig layouts[2] = {};
    int bitsPerFrame;
    long bitsSpent = 0;

    StereoCore(int sampleRate, int bits) : bitsPerFrame(bits)
    {
        // Bit rate that matches the frame's bits: 1300 bits at 22050 Hz give 27993 bit/s.
        const int bitRate = int(long(bits) * sampleRate / 1024);
        ElementConfig e{};
        e.channelMode = 2;
        e.inputChannels = 2;
        e.codedChannels = 2;
        e.elementCount = 1;
        e.elements[0] = {2, 0, 1, 1.0f, bitRate, ELEMENT_PAIR};
        e.bitsPerFrame = bits;
        layouts[0] = layouts[1] = e;
        psyStateCreate(&state, 2, 0, nullptr);
        psyOutCreate(&out, 2, 1, nullptr);
        // Both limits stay below half the core rate: 9000 Hz against 11025 Hz, and 15000 Hz
        // against 22050 Hz.
        const float bw = sampleRate > 32000 ? 15000.0f : 9000.0f;
        float bandwidths[2][2][2] = {{{bw, bw}, {0, 0}}, {{bw, bw}, {0, 0}}};
        psyInitChannel(state, sampleRate, bitRate, layouts, 3, bandwidths, sampleRate < 32000 ? 1 : 0, 0, 0,
                       nullptr, 1, 0, 0);
        QuantizerSettings settings;
        quantizerDefaultSettings(&settings, bits, 2);
        quantizerCreate(&quantizer, &layouts[0], bitsToPe(float(bits)), &settings);
        reservoirCreate(bits, bitRate, 2, 0, &reservoir);
    }

    ~StereoCore()
    {
        reservoirFree(reservoir);
        quantizerDelete(quantizer);
        psyOutDelete(out);
        psyStateDelete(state);
    }

    // The pointers start out null, so a set-up step that left its object unset shows here.
    bool ready() const { return state && out && quantizer && reservoir; }

    // Runs one frame of 1024 samples per channel. The order matters: analysis fills out, which the
    // quantiser prepares and codes; the reservoir's level must be read before the budget is set,
    // and the frame is booked only once its used bits are known.
    void frame(const float* pcm)
    {
        psyFeedInput(pcm, 2048, state, layouts[0]);
        psyMainFrame(2, 2, state->channels, state->tnsData, nullptr, nullptr, &state->elementSetups[0],
                     out->channels, out->elements[0], out->channels, out->elements[0], state->tnsScratch, 0,
                     nullptr, 1);
        prepareElements(quantizer, &layouts[0], out, 0);
        int level = 0, minSpend = 0;
        reservoirBeginFrame(&level, &minSpend, reservoir);
        ElementBitBudget budget{};
        getElementBitBudget(&layouts[0], 0, 0, 0, bitsPerFrame, 0, 0, level, 0, 0, reservoir->maxBits,
                            &budget);
        LayerCodingResult result{};
        codeLayer(quantizer, &layouts[0], 0, out, &budget, &result);
        FrameFill fill{};
        // Brings in the reservoir's minimum spend next to the bits really used. The total with
        // fill is what both the reservoir and bitsSpent are charged.
        computeFillBits(minSpend, result.usedBits, &fill);
        reservoirEndFrame(fill.alignedEndWithFill, reservoir);
        bitsSpent += fill.alignedEndWithFill;
    }
};

void BM_CoreFrameStereo(benchmark::State& bench)
{
    const int sampleRate = int(bench.range(0));
    const int bits = int(bench.range(1));
    StereoCore core(sampleRate, bits);
    if (!core.ready())
    {
        bench.SkipWithError("set-up failed");
        return;
    }
    const int frames = 64;
    const std::vector<float> pcm = makeMusic(sampleRate, frames);
    // Warm-up: eight frames let the analysis history and the reservoir move away from their start
    // values. Their bits are cleared below, so they don't enter the average.
    for (int f = 0; f < 8; f++)
        core.frame(pcm.data() + 2048 * f);
    int f = 0;
    core.bitsSpent = 0;
    for (auto _ : bench)
    {
        // Cycles through the 64 prepared frames, so any number of iterations runs without
        // generating signal inside the timing.
        core.frame(pcm.data() + 2048 * (f++ % frames));
        benchmark::DoNotOptimize(core.quantizer->channels[1]->countedBits);
    }
    // Input time one core frame covers: 2048 samples of 44.1 kHz with SBR (22050 Hz core), 1024 without.
    const double frameSeconds = 1024.0 / double(sampleRate);
    // An inverted rate is time per iteration: 200 frames in 0.1 s show as 0.5 ms.
    bench.counters["time/frame"] = benchmark::Counter(
        double(bench.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Seconds of audio coded per second spent: 1000 frames at 22050 Hz hold 46.4 s, so taking 0.5
    // s gives about 93.
    bench.counters["realtime"] =
        benchmark::Counter(double(bench.iterations()) * frameSeconds, benchmark::Counter::kIsRate);
    bench.counters["bits/frame"] = double(core.bitsSpent) / double(bench.iterations());
}

} // namespace

// Core rate 22050 Hz (the system's 44.1 kHz input with SBR) at 1300, 1500 and 3000 bits per frame;
// 44100 Hz without SBR at 3000 bits.
BENCHMARK(BM_CoreFrameStereo)
    ->Args({22050, 1300})
    ->Args({22050, 1500})
    ->Args({22050, 3000})
    ->Args({44100, 3000});
