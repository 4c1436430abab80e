/*
 * Cuts a signal, given as a function of channel and sample index, into interleaved frames of 1024
 * samples, feeds them to the psychoacoustic state and runs the model on them. A running sample
 * position keeps the signal continuous from one frame to the next. With one stream the core layout
 * describes the input; with more, the top layout does. Tests read the results from the output sets
 * after each frame.
 */
#pragma once

#include "PsyState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

// One element of the core coder's analysis at 22050 Hz, driven frame by frame.
struct PsyFrameHarness
{
    PsyState* state = nullptr;
    PsyOut* core = nullptr;
    PsyOut* top = nullptr;
    ElementConfig layouts[2] = {};
    int channelsCore;
    int channelsTop;
    int streamCount;
    // Index of the next frame's first sample: 2048 after two frames, so a test can place an onset
    // relative to it.
    long sample = 0;

    static ElementConfig layout(int channels, int bitRate)
    {
        ElementConfig e{};
        e.channelMode = channels == 1 ? 1 : 2;
        e.inputChannels = channels;
        e.codedChannels = channels;
        e.elementCount = 1;
        e.elements[0] = {channels, 0,       channels == 2 ? 1 : 0,
                         1.0f,     bitRate, channels == 2 ? ELEMENT_PAIR : ELEMENT_SINGLE};
        return e;
    }

    PsyFrameHarness(int coreChannels, int topChannels, int streams, int independentWindows = 0,
                    int bitRate = 64000, float bandwidth = 8000.0f, float coreBandwidth = 5000.0f)
        : channelsCore(coreChannels), channelsTop(topChannels), streamCount(streams)
    {
        // With two streams each layout gets half the rate: 64000 becomes 32000 and 32000.
        layouts[0] = layout(coreChannels, streams > 1 ? bitRate / 2 : bitRate);
        layouts[1] = layout(topChannels, bitRate / 2);
        // The state follows the input's channels, so a mono core under a stereo top still needs
        // two.
        const int analysed = streams > 1 ? topChannels : coreChannels;
        const int monoUnderStereo = streams > 1 && coreChannels == 1 && topChannels == 2;
        EXPECT_EQ(psyStateCreate(&state, analysed, monoUnderStereo, nullptr), 0);
        EXPECT_EQ(psyOutCreate(&core, coreChannels, 1, nullptr), 0);
        EXPECT_EQ(psyOutCreate(&top, topChannels, 1, nullptr), 0);
        const float first = streams > 1 ? coreBandwidth : bandwidth;
        // The first index is the stream. With one stream both entries hold bandwidth, and
        // coreBandwidth has no effect.
        float bw[2][2][2] = {{{first, first}, {0, 0}}, {{bandwidth, bandwidth}, {0, 0}}};
        EXPECT_EQ(psyInitChannel(state, 22050, bitRate, layouts, 3, bw, 0, independentWindows, 0, nullptr,
                                 streams, monoUnderStereo, 0),
                  0);
    }

    ~PsyFrameHarness()
    {
        psyOutDelete(top);
        psyOutDelete(core);
        psyStateDelete(state);
    }

    // Feeds one frame of signal(channel, sample index) and runs the model.
    void frame(const std::function<float(int, long)>& signal)
    {
        const ElementConfig& input = layouts[streamCount > 1 ? 1 : 0];
        const int n = input.codedChannels;
        std::vector<float> pcm(1024 * n);
        for (int i = 0; i < 1024; i++)
            for (int ch = 0; ch < n; ch++)
                pcm[i * n + ch] = signal(ch, sample + i);
        sample += 1024;
        psyFeedInput(pcm.data(), 1024 * n, state, input);
        psyMainFrame(channelsCore, channelsTop, state->channels, state->tnsData, state->tnsDataExtra,
                     state->midWork, &state->elementSetups[0], core->channels, core->elements[0],
                     top->channels, top->elements[0], state->tnsScratch, state->bandwidthControlOn,
                     state->bandwidthController, streamCount);
    }

    const PsyBandConfig& longConfig() const { return state->elementSetups[0].longConfig; }
};

inline float tone(long n, float frequency, float amplitude = 0.3f)
{
    return amplitude * std::sin(2.0f * float(M_PI) * frequency * float(n) / 22050.0f);
}

// Deterministic broadband noise in [-a, a].
inline float noiseAt(int channel, long n, float amplitude = 0.2f)
{
    // Unsigned arithmetic wraps, so the hash stays defined for large n and depends only on channel
    // and index. Two harnesses given the same signal therefore see identical samples and can be
    // compared exactly.
    unsigned x = unsigned(n) * 2654435761u + unsigned(channel) * 40503u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    // The low 16 bits map 0 to -amplitude, 32768 to 0 and 65535 to just under +amplitude.
    return amplitude * (float(x & 0xffff) / 32768.0f - 1.0f);
}
