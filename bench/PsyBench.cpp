// Per-frame cost of the core coder's psychoacoustic analysis of one stereo element at 22050 Hz.
#include "Mdct.h"
#include "PsyState.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

// Owns one analysis state and its output and carries them from frame to frame, so a result of
// frame() can depend on the frames fed before. The destructor deletes both raw pointers, so a copy
// would delete them twice; use instances as locals, as the benchmarks below do.
struct StereoAnalysis
{
    PsyState* state = nullptr;
    PsyOut* out = nullptr;
    ElementConfig layouts[2] = {};

    StereoAnalysis()
    {
        ElementConfig e{};
        e.channelMode = 2;
        e.inputChannels = 2;
        e.codedChannels = 2;
        e.elementCount = 1;
        e.elements[0] = {2, 0, 1, 1.0f, 64000, ELEMENT_PAIR};
        // psyInitChannel gets the whole two-entry array, while frame() passes layouts[0]. Filling
        // both entries alike keeps the setup and the later calls on one configuration.
        layouts[0] = layouts[1] = e;
        psyStateCreate(&state, 2, 0, nullptr);
        psyOutCreate(&out, 2, 1, nullptr);
        float bw[2][2][2] = {{{9000, 9000}, {0, 0}}, {{9000, 9000}, {0, 0}}};
        psyInitChannel(state, 22050, 64000, layouts, 3, bw, 0, 0, 0, nullptr, 1, 0, 0);
    }

    ~StereoAnalysis()
    {
        psyOutDelete(out);
        psyStateDelete(state);
    }

    void frame(const float* pcm)
    {
        // The count covers both interleaved channels: 2048 floats are 1024 samples for each of the
        // two. The feed comes first because the analysis below works from the state that it fills.
        psyFeedInput(pcm, 2048, state, layouts[0]);
        psyMainFrame(2, 2, state->channels, state->tnsData, nullptr, nullptr, &state->elementSetups[0],
                     out->channels, out->elements[0], out->channels, out->elements[0], state->tnsScratch, 0,
                     nullptr, 1);
    }
};

// Eight frames of interleaved stereo: a tone over noise, with a burst inside one short block of every
// frame when asked (that keeps the frames short).
std::vector<float> makeInput(bool bursts)
{
    // Eight frames of 1024 samples for two channels make 8 * 2048 = 16384 floats.
    std::vector<float> pcm(8 * 2048);
    // A constant seed and unsigned arithmetic, which wraps by definition, give the same input on
    // each run, so timings of different builds can be compared.
    unsigned seed = 1;
    for (int i = 0; i < 8 * 1024; i++)
        for (int ch = 0; ch < 2; ch++)
        {
            seed = seed * 1664525u + 1013904223u;
            const float noise = float(seed >> 9) / float(1 << 23) - 1.0f;
            float v = 0.2f * std::sin(0.05f * float(i) + float(ch)) + 0.02f * noise;
            // The burst covers samples 530 to 559 of a 1024-sample frame, 30 samples in all. It
            // adds to the tone, using the noise value already drawn for this sample.
            if (bursts && i % 1024 >= 530 && i % 1024 < 560)
                v += 0.8f * noise;
            pcm[2 * i + ch] = v;
        }
    return pcm;
}

// Warms the analysis up, checks that the input leads to the expected window sequence, then times
// it. Without the check a benchmark could report the cost of the other block type under its name.
void runAnalysis(benchmark::State& bench, bool bursts, int expectedSequence)
{
    StereoAnalysis analysis;
    const std::vector<float> pcm = makeInput(bursts);
    // Sixteen frames are two passes over the eight-frame input, run outside the timed loop so that
    // start-up frames do not count.
    for (int f = 0; f < 16; f++)
        analysis.frame(pcm.data() + 2048 * (f % 8));
    // Looks at channel 0 after the last warm-up frame; the frames timed later are not checked
    // again.
    if (analysis.out->channels[0]->windowSequence != expectedSequence)
    {
        bench.SkipWithError("input did not give the intended window sequence");
        return;
    }
    // The warm-up ended on frame 15 % 8 = 7, so starting again at 0 continues the cyclic input
    // without a jump in frame order.
    int f = 0;
    for (auto _ : bench)
    {
        analysis.frame(pcm.data() + 2048 * (f++ % 8));
        benchmark::DoNotOptimize(analysis.out->channels[1]->spectrum[0]);
    }
    bench.SetItemsProcessed(bench.iterations());
    bench.counters["frames/s"] = benchmark::Counter(double(bench.iterations()), benchmark::Counter::kIsRate);
}

void BM_PsyStereoLong(benchmark::State& bench)
{
    runAnalysis(bench, false, LONG_WINDOW);
}

void BM_PsyStereoShort(benchmark::State& bench)
{
    runAnalysis(bench, true, SHORT_WINDOW);
}

void BM_MdctLong(benchmark::State& bench)
{
    std::vector<float> x(2048), y(1024);
    // The input is built before the loop, so the sine calls are not part of the measured time.
    for (int i = 0; i < 2048; i++)
        x[i] = std::sin(0.01f * float(i));
    for (auto _ : bench)
    {
        mdctForward(x.data(), y.data(), LONG_WINDOW);
        benchmark::DoNotOptimize(y[0]);
    }
}

// One frame of one channel into the analysis delay line (the ring of the psychoacoustic input).
void BM_DelayLineWrite(benchmark::State& bench)
{
    DelayLine line{};
    // The line is allocated and then initialised with the same count and mirror values, and both
    // calls come before the first write.
    delayLineAlloc(&line, PSY_DELAY_COUNT, PSY_DELAY_MIRROR, 1, psyDefaultAllocator());
    delayLineInit(&line, PSY_DELAY_WRITE_AHEAD, PSY_DELAY_COUNT, PSY_DELAY_MIRROR, 1);
    std::vector<float> frame(1024, 0.5f);
    for (auto _ : bench)
    {
        delayLineWrite(&line, frame.data(), 1024);
        // Advances by the same 1024 samples that were just written, so the write position moves on
        // with each iteration.
        delayLineAdvance(&line, 1024);
        benchmark::DoNotOptimize(line.buffer[0]);
    }
    delayLineFree(&line, psyDefaultAllocator());
}

// TNS detection of one long window of the stereo analysis's configuration.
void BM_TnsDetectLong(benchmark::State& bench)
{
    // Built for its configured band tables and TNS data; no frame is analysed here. It must
    // outlive c, which refers into its state.
    StereoAnalysis analysis;
    const PsyBandConfig& c = analysis.state->elementSetups[0].longConfig;
    std::vector<float> spectrum(1024), scratch(1024), energy(64, 1.0f);
    // The factor steps through 1 to 7 with i % 7, so the spectrum is uneven instead of a plain
    // sine.
    for (int i = 0; i < 1024; i++)
        spectrum[i] = std::sin(0.37f * float(i)) * (1.0f + float(i % 7));
    for (auto _ : bench)
    {
        tnsDetect(analysis.state->tnsData[0], c.tnsTop, spectrum.data(), scratch.data(), c.bandOffsets,
                  energy.data(), 0, LONG_WINDOW);
        benchmark::DoNotOptimize(analysis.state->tnsData[0]->window[0].predictionGain);
    }
}

} // namespace

BENCHMARK(BM_DelayLineWrite);
BENCHMARK(BM_TnsDetectLong);
BENCHMARK(BM_PsyStereoLong);
BENCHMARK(BM_PsyStereoShort);
BENCHMARK(BM_MdctLong);
