/*
 * Drives the encoder with synthetic PCM through two sets of calls that share one handle type.
 * encoderOpen and encoderEncode take whole blocks of 2048 sample frames, while encoderCreate, the
 * settings calls and encoderEncodeFrame take input in byte counts of the caller's choice and are
 * flushed with empty input. The tests check which settings are accepted, that refused ones leave
 * the encoder as it was, and that the coded frames account for all input plus the reported delay.
 * Where frames are compared byte for byte, the runs use separate encoders, because a handle
 * carries its state from call to call.
 */
#include "EncoderApi.h"
#include "EncoderTop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace
{

// Makes interleaved stereo: a 330 Hz sine on the left, 440 Hz on the right, plus noise. The top 24
// bits of r divided by 2^24 give 0 to just under 1, so the noise lies between -1000 and 1000 and
// the sum stays within 7000, well inside int16_t. The same seed gives the same samples, on which
// the byte comparisons rest.
std::vector<int16_t> music(int frames, int seed)
{
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
    uint32_t r = static_cast<uint32_t>(seed);
    for (int n = 0; n < frames; ++n)
        for (int c = 0; c < 2; ++c)
        {
            r = r * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(r >> 8) / 16777216.0 - 0.5) * 2000.0;
            pcm[2 * n + c] =
                static_cast<int16_t>(6000.0 * std::sin(2 * M_PI * (330.0 + 110 * c) * n / 44100.0) + noise);
        }
    return pcm;
}

// Owns an encoder for the length of a scope. A refused configuration shows as a null handle, and
// the destructor passes that on to encoderClose, which accepts null and returns 0. The second
// stream is left at zero unless its size and mode are given.
struct Opened
{
    EncoderState* handle = nullptr;
    float bandwidth = 0.0f;
    int32_t delay = 0;
    Opened(int32_t maxBytes0, int32_t mode0, int32_t maxBytes1 = 0, int32_t mode1 = 0)
    {
        const int32_t minBytes[2] = {0, 0};
        const int32_t maxBytes[2] = {maxBytes0, maxBytes1};
        const int32_t modes[2] = {mode0, mode1};
        handle = encoderOpen(minBytes, maxBytes, modes, &bandwidth, 0, &delay);
    }
    ~Opened() { encoderClose(handle); }
};

// Encodes blocks of 2048 frames; returns every frame's bytes of stream 0, one after another.
std::vector<uint8_t> encodeAll(EncoderState* h, const std::vector<int16_t>& pcm, int* failures = nullptr)
{
    std::vector<uint8_t> all;
    std::vector<uint8_t> a(8192), b(8192);
    uint8_t* out[2] = {a.data(), b.data()};
    const int32_t capacity[2] = {8192, 8192};
    // One step is 4096 samples, that is 2048 stereo frames. A shorter rest at the end of the PCM
    // is dropped and nothing is flushed, so the result holds only what the full blocks produced.
    for (size_t off = 0; off + 4096 <= pcm.size(); off += 4096)
    {
        int32_t bytes[2] = {-1, -1};
        const int ok = encoderEncode(h, pcm.data() + off, 2048, out, capacity, bytes, nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
        if (!ok && failures != nullptr)
            ++*failures;
        all.insert(all.end(), a.begin(), a.begin() + bytes[0]);
    }
    return all;
}

} // namespace

TEST(EncoderApi, OpensAtTheFrameSizesTheTuningAllows)
{
    struct Case
    {
        int32_t bytes;
        int32_t mode;
        bool opens;
    };
    // Pins both ends of the range per mode: mode 1 opens from 47 to 371 bytes, mode 2 from 140 to
    // 562. In bits, 47 bytes are 376 and 562 bytes are 4496, right next to the 375 and 4497 that
    // the settings test expects refused. So 46 and 563 fail in both modes, while 139 and 372 fail
    // for one mode only.
    const Case cases[] = {{46, 1, false},  {563, 1, false}, {46, 2, false},  {563, 2, false}, {47, 1, true},
                          {371, 1, true},  {372, 1, false}, {139, 2, false}, {140, 2, true},  {562, 2, true},
                          {140, 6, false}, {280, 3, true},  {100, 4, true},  {280, 5, true}};
    for (const Case& c : cases)
    {
        Opened e(c.bytes, c.mode);
        EXPECT_EQ(e.handle != nullptr, c.opens) << c.bytes << " bytes, mode " << c.mode;
        if (e.handle != nullptr)
        {
            EXPECT_GT(e.bandwidth, 0.0f);
            EXPECT_GE(e.delay, ENCODER_DELAY_OFFSET);
        }
    }
}

TEST(EncoderApi, EncodesBlocksDeterministicallyAndRefusesBadInput)
{
    const std::vector<int16_t> pcm = music(2048 * 12, 5);
    // Two encoders alive at once, run one after the other: state shared between handles would show
    // as a difference in the bytes.
    Opened first(280, 2);
    Opened second(280, 2);
    ASSERT_NE(first.handle, nullptr);
    int failures = 0;
    const std::vector<uint8_t> a = encodeAll(first.handle, pcm, &failures);
    const std::vector<uint8_t> b = encodeAll(second.handle, pcm);
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b); // same PCM and settings, same bytes

    std::vector<uint8_t> buf(8192), tiny(4);
    uint8_t* out[2] = {buf.data(), nullptr};
    const int32_t capacity[2] = {8192, 0};
    // Starts at 7 so that the zero after the refused call proves the count was written.
    int32_t bytes[2] = {7, 7};
    EXPECT_EQ(encoderEncode(nullptr, pcm.data(), 2048, out, capacity, bytes, nullptr, nullptr, nullptr,
                            nullptr, nullptr),
              0);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(encoderEncode(first.handle, nullptr, 2048, out, capacity, bytes, nullptr, nullptr, nullptr,
                            nullptr, nullptr),
              0);
    EXPECT_EQ(encoderEncode(first.handle, pcm.data(), 2048, nullptr, capacity, bytes, nullptr, nullptr,
                            nullptr, nullptr, nullptr),
              0);
    // A frame that does not fit its buffer fails; the encoder goes on with the next block.
    uint8_t* small[2] = {tiny.data(), nullptr};
    const int32_t smallCapacity[2] = {4, 0};
    EXPECT_EQ(encoderEncode(first.handle, pcm.data(), 2048, small, smallCapacity, bytes, nullptr, nullptr,
                            nullptr, nullptr, nullptr),
              0);
    // The same handle has just refused null input, a null output table and a buffer of 4 bytes; a
    // normal block must still code.
    EXPECT_EQ(encoderEncode(first.handle, pcm.data(), 2048, out, capacity, bytes, nullptr, nullptr, nullptr,
                            nullptr, nullptr),
              1);
    EXPECT_GT(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0); // one stream
}

TEST(EncoderApi, TwoStreamsCodeBothFrames)
{
    struct Case
    {
        int32_t bytes0, mode0, bytes1, mode1;
    };
    // Each row puts one stream under another, with equal and differing modes and with the first
    // stream smaller, equal or larger.
    for (const Case& c :
         {Case{140, 1, 200, 2}, Case{140, 1, 100, 1}, Case{200, 2, 200, 2}, Case{100, 4, 200, 2}})
    {
        SCOPED_TRACE(testing::Message()
                     << c.bytes0 << "/" << c.mode0 << " under " << c.bytes1 << "/" << c.mode1);
        Opened e(c.bytes0, c.mode0, c.bytes1, c.mode1);
        ASSERT_NE(e.handle, nullptr);
        const std::vector<int16_t> pcm = music(2048 * 6, 9);
        std::vector<uint8_t> a(8192), b(8192);
        uint8_t* out[2] = {a.data(), b.data()};
        const int32_t capacity[2] = {8192, 8192};
        int32_t bytes[2] = {0, 0};
        // Sums over all blocks, because a single call may return success without giving a frame
        // for each stream.
        long total[2] = {0, 0};
        for (size_t off = 0; off + 4096 <= pcm.size(); off += 4096)
        {
            ASSERT_EQ(encoderEncode(e.handle, pcm.data() + off, 2048, out, capacity, bytes, nullptr, nullptr,
                                    nullptr, nullptr, nullptr),
                      1);
            total[0] += bytes[0];
            total[1] += bytes[1];
        }
        EXPECT_GT(total[0], 0);
        EXPECT_GT(total[1], 0);
    }
}

TEST(EncoderTop, CreationAndSettingsRefusals)
{
    // Each refused call differs from the accepted one below in a single argument: rate, channels,
    // input format or number of streams.
    EXPECT_EQ(encoderCreate(48000, 2, 0, 1), nullptr);
    EXPECT_EQ(encoderCreate(44100, 7, 0, 1), nullptr);
    EXPECT_EQ(encoderCreate(44100, 2, 2, 1), nullptr);
    EXPECT_EQ(encoderCreate(44100, 2, 0, 3), nullptr);
    EncoderState* h = encoderCreate(44100, 2, 0, 1);
    ASSERT_NE(h, nullptr);
    EncoderSettings s{};
    ASSERT_EQ(encoderGetSettings(h, &s), 1);
    EXPECT_EQ(s.bitsPerFrame[0], 1300);
    EXPECT_EQ(s.channelMode[0], 1);
    EXPECT_EQ(s.sampleRate, 44100);

    // Refusals change nothing: not the settings, not the stream parameters.
    EncoderStreamParams* stream = encoderGetStreamParams(h);
    // The pointer leads to the encoder's own parameters, so the values are copied now and compared
    // through the same pointer after the refusals.
    const float bandwidthBefore = stream->bandwidthInUse;
    const int32_t delayBefore = stream->delay;
    for (int32_t bits : {375, 4497})
    {
        // A fresh copy of the accepted settings each time, so the frame size is the only thing
        // that can be refused.
        EncoderSettings bad = s;
        bad.bitsPerFrame[0] = bits;
        EXPECT_EQ(encoderSetSettings(h, &bad), 0) << bits;
    }
    EncoderSettings quality = s;
    quality.quality = 1;
    EXPECT_EQ(encoderSetSettings(h, &quality), 0);
    EncoderSettings noTuning = s; // mono rows end below 64001 bit/s
    noTuning.channelMode[0] = 1;
    // 372 bytes are 2976 bits, and 2976 * 44100 / 2048 is about 64083 bit/s, just past the limit.
    // 371 bytes give about 63911 and open in the frame size test.
    noTuning.bitsPerFrame[0] = 372 * 8;
    EXPECT_EQ(encoderSetSettings(h, &noTuning), 0);
    EncoderSettings after{};
    encoderGetSettings(h, &after);
    EXPECT_EQ(after.bitsPerFrame[0], s.bitsPerFrame[0]);
    EXPECT_EQ(after.channelMode[0], s.channelMode[0]);
    EXPECT_EQ(stream->bandwidthInUse, bandwidthBefore);
    EXPECT_EQ(stream->delay, delayBefore);

    EncoderStreamParams p = *stream;
    // Above half of 44100 Hz the bandwidth is not refused but lowered, and the caller's structure
    // receives the value used, 22050.
    p.bandwidth = 30000.0f;
    EXPECT_EQ(encoderSetStreamParams(h, &p), 1);
    EXPECT_EQ(p.bandwidth, 22050.0f);
    p.bandwidthMode = 3;
    EXPECT_EQ(encoderSetStreamParams(h, &p), 0);

    // Works on a copy, so the last check reads the encoder's own value and shows that the refused
    // 5 was not stored.
    EncoderAuxParams aux = *encoderGetAuxParams(h);
    aux.transport = 5;
    EXPECT_EQ(encoderSetAuxParams(h, &aux), 0);
    EXPECT_EQ(encoderGetAuxParams(h)->transport, 0);

    // The out-of-band LATM configuration of the core stream: full form and audio header alone.
    aux.transport = ENCODER_TRANSPORT_LATM;
    ASSERT_EQ(encoderSetAuxParams(h, &aux), 1);
    uint8_t config[64] = {};
    int32_t bits = 0;
    int32_t headerBits = 0;
    EXPECT_EQ(encoderGetStreamMuxConfig(h, config, &headerBits, 1), 1);
    // The audio header starts with 5 bits of object type, 4 of rate index and 4 of channels, 13 in
    // all. Shifting the first byte right by 3 leaves the object type: 16 to 23 all give 2.
    EXPECT_GE(headerBits, 13);    // at least object type, rate index and channels
    EXPECT_EQ(config[0] >> 3, 2); // the core object type (2)
    EXPECT_EQ(encoderGetStreamMuxConfig(h, config, &bits, 0), 1);
    EXPECT_GT(bits, headerBits);
    EXPECT_EQ(encoderGetStreamMuxConfig(h, config, &bits, 2), 0);
    EXPECT_EQ(encoderGetStreamMuxConfig(nullptr, config, &bits, 0), 0);

    // One buffer receives two strings, the second starting at byte 40. The first has 28 characters
    // and a terminator, so it ends before that.
    char version[80];
    EXPECT_EQ(encoderGetVersion(h, version), 1);
    EXPECT_STREQ(version, "Nov 14 2003 sbr: Nov 14 2003");
    EXPECT_STREQ(version + 40, "1.5 sbr: 3.0");
    int32_t need = 0;
    EXPECT_EQ(encoderGetInputSize(h, &need), 1);
    // The first block already holds the lead-in; exactly the bytes asked for complete it.
    ASSERT_GT(need, 0);
    // The PCM below holds 2048 stereo frames of 4 bytes, 8192 in all; a larger request would read
    // past its end.
    ASSERT_LE(need, 8192);
    EXPECT_EQ(need % 4, 0);
    {
        const std::vector<int16_t> pcm = music(2048, 2);
        std::vector<uint8_t> a(8192);
        uint8_t* out[2] = {a.data(), nullptr};
        const int32_t capacity[2] = {8192, 0};
        int32_t bytes[2];
        int32_t consumed = 0;
        // Sizes are in bytes. Four bytes short, one sample frame, must give no output, and the
        // next 4 bytes complete the block. Both calls read from the start of the PCM, as only the
        // counts matter here.
        EXPECT_EQ(encoderEncodeFrame(h, pcm.data(), need - 4, &consumed, out, capacity, bytes, nullptr), 0);
        EXPECT_GT(encoderEncodeFrame(h, pcm.data(), 4, &consumed, out, capacity, bytes, nullptr), 0);
    }
    EXPECT_EQ(encoderDelete(h), 1);
    EXPECT_EQ(encoderDelete(nullptr), 0);
    EXPECT_EQ(encoderClose(nullptr), 0);
}

TEST(EncoderTop, FailedRebuildKeepsTheWorkingEncoder)
{
    EncoderState* h = encoderCreate(44100, 2, 0, 1);
    ASSERT_NE(h, nullptr);
    // An SBR configuration for five channels passes the settings but no SBR encoder opens for it:
    // the rebuild fails and the encoder keeps coding as before.
    SbrConfig cfg = *encoderAccessSbrConfig(h, nullptr, 1);
    const int channelsBefore = cfg.channels;
    cfg.channels = 5;
    EXPECT_EQ(encoderAccessSbrConfig(h, &cfg, 1), nullptr);
    EXPECT_EQ(encoderAccessSbrConfig(h, nullptr, 1)->channels, channelsBefore);
    EncoderSettings s{};
    encoderGetSettings(h, &s);
    EXPECT_EQ(s.sbrMode, 1);
    const std::vector<int16_t> pcm = music(2048 * 4, 3);
    int failures = 0;
    EXPECT_FALSE(encodeAll(h, pcm, &failures).empty());
    EXPECT_EQ(failures, 0);
    encoderDelete(h);
}

namespace
{

// What one run gave: the frames of each stream kept apart, so that sizes and contents can be
// compared frame by frame, and the number of input bytes the encoder took.
struct EncodedRun
{
    std::vector<std::vector<uint8_t>> frames[2];
    long consumedBytes = 0;
    int calls = 0;
};

// Runs interleaved 16-bit PCM through encoderEncodeFrame in chunks of `chunkFrames` sample frames
// (0: exactly what encoderGetInputSize asks for), then flushes; every frame of each stream is kept.
EncodedRun encodeStream(EncoderState* h, const std::vector<int16_t>& pcm, int channels, int chunkFrames,
                        const EncoderFrameAux* aux = nullptr)
{
    EncodedRun run;
    std::vector<uint8_t> a(8192), b(8192);
    uint8_t* out[2] = {a.data(), b.data()};
    const int32_t capacity[2] = {8192, 8192};
    // Total and offset count bytes, two for each 16-bit sample, to match the sizes that
    // encoderEncodeFrame takes and reports.
    const long total = static_cast<long>(pcm.size()) * 2;
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    long offset = 0;
    // The guard ends the loop even if the encoder were to go on producing frames without end.
    for (int guard = 0; guard < 100000; ++guard)
    {
        int32_t need = 0;
        EXPECT_EQ(encoderGetInputSize(h, &need), 1);
        const long ask = chunkFrames > 0 ? static_cast<long>(chunkFrames) * 2 * channels : need;
        // The last chunk is cut to what is left. Once everything is consumed the chunk is 0, and
        // null input of size 0 makes the call a flush.
        const int32_t chunk = static_cast<int32_t>(std::min(total - offset, ask));
        int32_t consumed = 0;
        int32_t written[2] = {0, 0};
        const int r = encoderEncodeFrame(h, chunk > 0 ? bytes + offset : nullptr, chunk, &consumed, out,
                                         capacity, written, aux);
        EXPECT_GE(r, 0);
        if (r < 0)
            break;
        ++run.calls;
        // Moves on by what was consumed, not by what was offered, so bytes the encoder left are
        // offered again with the next call.
        offset += consumed;
        run.consumedBytes += consumed;
        for (int k = 0; k < 2; ++k)
            if (written[k] > 0)
                run.frames[k].emplace_back(out[k], out[k] + written[k]);
        // An empty frame while input remains only means that more is needed; during the flush it
        // means the end. Stream 0 alone decides this.
        if (chunk == 0 && written[0] == 0)
            break;
    }
    return run;
}

// Creates an encoder for 44100 Hz PCM input and codes at the given rate, so any other rate brings
// in the resampler. If settings or transport are refused the encoder is deleted and null returned;
// otherwise the caller must delete it.
EncoderState* createWith(int channels, int rate, int sbrMode, int mode, int bitRate, int transport,
                         int streams = 1, int mode1 = 0, int bitRate1 = 0)
{
    EncoderState* h = encoderCreate(44100, channels, ENCODER_INPUT_PCM16, streams);
    if (h == nullptr)
        return nullptr;
    EncoderSettings s{};
    s.sampleRate = rate;
    s.channelMode[0] = mode;
    s.channelMode[1] = mode1;
    s.sbrMode = sbrMode;
    // Frame size is given in bits per 2048 samples at the coded rate, rounded down: 48000 bit/s at
    // 32000 Hz is 3072 bits, 14000 at 22050 Hz is 1300.
    s.bitsPerFrame[0] = static_cast<int32_t>(static_cast<long>(bitRate) * 2048 / rate);
    s.bitsPerFrame[1] = static_cast<int32_t>(static_cast<long>(bitRate1) * 2048 / rate);
    EncoderAuxParams aux = *encoderGetAuxParams(h);
    aux.transport = transport;
    if (encoderSetSettings(h, &s) != 1 || encoderSetAuxParams(h, &aux) != 1)
    {
        encoderDelete(h);
        return nullptr;
    }
    return h;
}

long totalBytes(const std::vector<std::vector<uint8_t>>& frames)
{
    long n = 0;
    for (const auto& f : frames)
        n += static_cast<long>(f.size());
    return n;
}

} // namespace

TEST(EncoderTop, TurningSbrOffCodesTheWholeBandInTheCore)
{
    EncoderState* h = encoderCreate(44100, 2, 0, 1);
    ASSERT_NE(h, nullptr);
    SbrConfig cfg = *encoderAccessSbrConfig(h, nullptr, 0);
    // The final 0 switches SBR off, which the settings then show as mode 2. The rebuild also
    // changes delay, bandwidth and input size, so they are read only after it.
    ASSERT_NE(encoderAccessSbrConfig(h, &cfg, 0), nullptr);
    EncoderSettings s{};
    encoderGetSettings(h, &s);
    EXPECT_EQ(s.sbrMode, 2);
    const EncoderStreamParams* stream = encoderGetStreamParams(h);
    EXPECT_EQ(stream->delay, 1600); // the core's alone: no downsampler, lead-in or SBR
    // Mono at 1300 bits per 2048 samples (27993 bit/s): the core's default bandwidth for one channel.
    EXPECT_EQ(stream->bandwidthInUse, 7200.0f);
    int32_t need = 0;
    ASSERT_EQ(encoderGetInputSize(h, &need), 1);
    EXPECT_EQ(need, 1024 * 4); // a core frame of 1024 samples at the settings rate per call

    const std::vector<int16_t> pcm = music(44100 * 2, 4);
    const EncodedRun run = encodeStream(h, pcm, 2, 0);
    EXPECT_EQ(run.consumedBytes, static_cast<long>(pcm.size()) * 2);
    // Input and delay come out whole, in frames of 1024 samples.
    const long frames = static_cast<long>(run.frames[0].size());
    // Input and delay make 44100 * 2 + 1600 = 89800 samples, which need at least 88 frames. The
    // upper limit of three more blocks allows 90.
    EXPECT_GE(frames * 1024, 44100 * 2 + 1600);
    EXPECT_LE(frames * 1024, 44100 * 2 + 1600 + 3 * 1024);
    // The stream keeps its bit rate: 1300 bits stand for 2048 samples, a 1024-sample frame gets 650.
    const double bitRate = 8.0 * totalBytes(run.frames[0]) * 44100.0 / (frames * 1024.0);
    // The target is about 27993 bit/s, and 2 percent leaves roughly 560 either way.
    EXPECT_NEAR(bitRate, 1300 * 44100.0 / 2048, 0.02 * 1300 * 44100.0 / 2048);

    // And back on: the next rebuild codes with SBR again.
    ASSERT_NE(encoderAccessSbrConfig(h, &cfg, 1), nullptr);
    EXPECT_EQ(encoderGetStreamParams(h)->delay, 6144);
    encoderDelete(h);
}

TEST(EncoderTop, SettingsRatesAndSbrModes)
{
    struct Case
    {
        int channels, rate, sbrMode, mode, bitRate;
        bool accepted;
    };
    // Every row comes to between 376 and 4496 bits per 2048 samples, so no refusal is due to the
    // frame size itself. The last one, 10000 bit/s at 16000 Hz, is 1280 bits and fails on its bit
    // rate per channel.
    const Case cases[] = {
        {2, 44100, 2, 2, 96000, true},  {2, 32000, 1, 2, 48000, true},  {2, 32000, 2, 2, 48000, true},
        {1, 24000, 1, 1, 14000, true},  {1, 22050, 1, 1, 14000, true},  {2, 22050, 2, 1, 24000, true},
        {1, 16000, 2, 1, 20000, true},  {1, 8000, 2, 1, 12000, true},   {2, 44100, 2, 3, 64000, true},
        {2, 44100, 2, 5, 64000, true},  {2, 48000, 1, 2, 48000, false}, // above the input rate
        {2, 30000, 2, 2, 48000, false},                                 // not a rate the core codes
        {2, 24000, 1, 2, 48000, false}, // no stereo SBR tuning at a 12000 Hz core
        {2, 44100, 2, 4, 48000, false}, // panning needs SBR
        {2, 44100, 3, 2, 48000, false}, // no such SBR mode
        {2, 16000, 2, 2, 10000, false}, // 5000 bit/s per channel is below the core's range
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.rate << " Hz, sbrMode " << c.sbrMode
                                        << ", mode " << c.mode << ", " << c.bitRate << " bit/s");
        EncoderState* h =
            createWith(c.channels, c.rate, c.sbrMode, c.mode, c.bitRate, ENCODER_TRANSPORT_ADTS);
        EXPECT_EQ(h != nullptr, c.accepted);
        if (h == nullptr)
            continue;
        const EncoderStreamParams* stream = encoderGetStreamParams(h);
        EXPECT_GT(stream->bandwidthInUse, 0.0f);
        EXPECT_LE(stream->bandwidthInUse, 0.5f * static_cast<float>(c.rate));
        // A second of input comes out whole: all consumed, and enough frames for input plus delay.
        const std::vector<int16_t> stereo = music(44100, 6);
        std::vector<int16_t> pcm;
        // For one channel only the left samples are kept; for two the loop copies the PCM
        // unchanged.
        for (size_t i = 0; i < stereo.size(); i += 2)
            for (int ch = 0; ch < c.channels; ++ch)
                pcm.push_back(stereo[i + static_cast<size_t>(ch)]);
        const EncodedRun run = encodeStream(h, pcm, c.channels, 0);
        EXPECT_EQ(run.consumedBytes, static_cast<long>(pcm.size()) * 2);
        // A frame stands for 2048 samples with SBR and 1024 without, counted at the coded rate.
        // The second of input is therefore c.rate samples, to which the delay is added.
        const long block = c.sbrMode == 1 ? 2048 : 1024;
        const long samples = static_cast<long>(run.frames[0].size()) * block;
        const long needed = static_cast<long>(c.rate) + stream->delay;
        EXPECT_GE(samples, needed);
        EXPECT_LE(samples, needed + 3 * block);
        encoderDelete(h);
    }
}

TEST(EncoderTop, ResampledInputCarriesOverWhateverTheCallSizes)
{
    // The same input fed in exactly the bytes asked for, in odd chunks and in large ones codes the
    // same frames: input the resampler did not take waits for the next call.
    const std::vector<int16_t> pcm = music(44100 * 2, 8);
    for (int sbrMode : {1, 2})
    {
        SCOPED_TRACE(sbrMode == 1 ? "SBR" : "no SBR");
        std::vector<std::vector<uint8_t>> reference;
        // 0 must stay first, as its run sets the reference for the others. In stereo, 997 frames
        // are 3988 bytes and 4000 frames are 16000, below and above one block.
        for (int chunk : {0, 997, 2048, 4000})
        {
            EncoderState* h = createWith(2, 32000, sbrMode, 2, 48000, ENCODER_TRANSPORT_ADTS);
            ASSERT_NE(h, nullptr);
            const EncodedRun run = encodeStream(h, pcm, 2, chunk);
            EXPECT_EQ(run.consumedBytes, static_cast<long>(pcm.size()) * 2) << chunk;
            if (chunk == 0)
                reference = run.frames[0];
            else
                EXPECT_EQ(run.frames[0], reference) << chunk;
            encoderDelete(h);
        }
    }
}

TEST(EncoderTop, InputSizeIsExactlyWhatTheNextFrameNeeds)
{
    const std::vector<int16_t> pcm = music(44100, 10);
    for (int rate : {44100, 32000, 22050})
        for (int sbrMode : {1, 2})
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, sbrMode " << sbrMode);
            // Mode 2 at 48000 bit/s serves everywhere except at 22050 Hz with SBR, where mode 1 at
            // 14000 is used, a combination the settings test expects to be accepted.
            const int mode = rate == 22050 && sbrMode == 1 ? 1 : 2;
            EncoderState* h =
                createWith(2, rate, sbrMode, mode, mode == 1 ? 14000 : 48000, ENCODER_TRANSPORT_ADTS);
            ASSERT_NE(h, nullptr);
            std::vector<uint8_t> a(8192);
            uint8_t* out[2] = {a.data(), nullptr};
            const int32_t capacity[2] = {8192, 0};
            const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
            long offset = 0;
            for (int frame = 0; frame < 8; ++frame)
            {
                int32_t need = 0;
                ASSERT_EQ(encoderGetInputSize(h, &need), 1);
                // With 4 bytes or fewer the short call below would pass no input, and a size of 0
                // means flush.
                ASSERT_GT(need, 4);
                int32_t consumed = 0;
                int32_t written[2];
                // One sample frame short: no frame yet; the last one completes it.
                EXPECT_EQ(encoderEncodeFrame(h, bytes + offset, need - 4, &consumed, out, capacity, written,
                                             nullptr),
                          0);
                EXPECT_EQ(consumed, need - 4);
                // The offset runs on through all eight rounds, so the encoder sees one continuous
                // signal and the exact size is checked beyond the first frame, which differs by
                // its lead-in.
                offset += consumed;
                EXPECT_GT(
                    encoderEncodeFrame(h, bytes + offset, 4, &consumed, out, capacity, written, nullptr), 0);
                EXPECT_EQ(consumed, 4);
                offset += consumed;
            }
            encoderDelete(h);
        }
}

TEST(EncoderTop, ExtraRoomIsGrantedPerStream)
{
    // Silence leaves every frame far below its bits: with aux2 clear the room is taken from there,
    // with aux2 set from the reservoir, each stream by its own pair; without a request nothing
    // changes in the frames.
    const std::vector<int16_t> silence(static_cast<size_t>(2048) * 2 * 6, 0);
    struct Case
    {
        int32_t aux1[2];
        int32_t aux2[2];
        int32_t granted[2];
    };
    // Each row lists request, source and expected grant for streams 0 and 1. In the third, stream
    // 0 asks for 20 from the reservoir and stream 1 for 30 from its own frame, which shows that
    // the two pairs do not mix.
    const Case cases[] = {{{20, 0}, {0, 0}, {20, 0}},
                          {{0, 30}, {0, 0}, {0, 30}},
                          {{20, 30}, {1, 0}, {20, 30}},
                          {{20, 30}, {1, 1}, {20, 30}},
                          {{0, 0}, {1, 1}, {0, 0}}};
    // The baseline: same settings and input, but no aux structure at all. The last row, which asks
    // for nothing, must match it byte for byte.
    EncodedRun plain;
    {
        EncoderState* h = createWith(2, 44100, 1, 1, 24000, ENCODER_TRANSPORT_RAW, 2, 2, 24000);
        ASSERT_NE(h, nullptr);
        plain = encodeStream(h, silence, 2, 2048);
        encoderDelete(h);
    }
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "aux1 " << c.aux1[0] << "/" << c.aux1[1] << ", aux2 " << c.aux2[0]
                                        << "/" << c.aux2[1]);
        EncoderState* h = createWith(2, 44100, 1, 1, 24000, ENCODER_TRANSPORT_RAW, 2, 2, 24000);
        ASSERT_NE(h, nullptr);
        // Filled with -1 so that the checks below can only pass on values the encoder wrote.
        int32_t aux3[2] = {-1, -1}, aux4[2] = {-1, -1}, aux5[2] = {-1, -1};
        const EncoderFrameAux aux{c.aux1, c.aux2, aux3, aux4, aux5};
        const EncodedRun run = encodeStream(h, silence, 2, 2048, &aux);
        ASSERT_EQ(run.frames[0].size(), plain.frames[0].size());
        for (int k = 0; k < 2; ++k)
        {
            EXPECT_EQ(aux3[k], c.granted[k]) << "stream " << k;
            EXPECT_GT(aux4[k], 0);
            EXPECT_GT(aux5[k], 0);
            // Without a request the frames must be identical. With aux2 clear a grant of 20 makes
            // each frame 20 bytes shorter than the baseline's. With aux2 set only the grant is
            // checked, since the room does not come out of the frame.
            if (c.aux1[k] == 0)
            {
                EXPECT_EQ(run.frames[k], plain.frames[k]) << "stream " << k;
            }
            else if (c.aux2[k] == 0)
            {
                // The grant takes the place of fill: frame and room together keep the frame's bits.
                for (size_t f = 0; f < run.frames[k].size(); ++f)
                    EXPECT_EQ(run.frames[k][f].size() + static_cast<size_t>(c.granted[k]),
                              plain.frames[k][f].size())
                        << "stream " << k << ", frame " << f;
            }
        }
        encoderDelete(h);
    }
}

TEST(EncoderTop, FlushRunsOutThenStaysFinished)
{
    EncoderState* h = encoderCreate(44100, 2, 0, 1);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> a(8192);
    uint8_t* out[2] = {a.data(), nullptr};
    const int32_t capacity[2] = {8192, 0};
    int32_t bytes[2];
    int32_t consumed = -1;
    const std::vector<int16_t> pcm = music(3000, 1);
    // An odd number of 16-bit samples for two channels consumes nothing.
    EXPECT_EQ(encoderEncodeFrame(h, pcm.data(), 6, &consumed, out, capacity, bytes, nullptr), -1);
    EXPECT_EQ(encoderEncodeFrame(h, pcm.data(), 3000 * 4, &consumed, out, capacity, bytes, nullptr),
              bytes[0]);
    // All 12000 bytes are taken at once although a block needs fewer; the rest waits inside the
    // encoder and comes out during the flush.
    EXPECT_EQ(consumed, 3000 * 4);
    int frames = 0;
    for (int i = 0; i < 20; ++i)
    {
        const int r = encoderEncodeFrame(h, nullptr, 0, &consumed, out, capacity, bytes, nullptr);
        ASSERT_GE(r, 0);
        if (r == 0)
            break;
        ++frames;
    }
    // 3000 frames plus the 6144-sample delay need five blocks; one was coded already.
    EXPECT_GE(1 + frames, (3000 + 6144 + 2047) / 2048);
    EXPECT_LE(frames, 6);
    // After the flush has run out the handle is finished: another flush gives nothing, and new
    // input is neither coded nor consumed, though the call returns 0 and not an error.
    EXPECT_EQ(encoderEncodeFrame(h, nullptr, 0, &consumed, out, capacity, bytes, nullptr), 0);
    EXPECT_EQ(encoderEncodeFrame(h, pcm.data(), 4096, &consumed, out, capacity, bytes, nullptr), 0);
    EXPECT_EQ(consumed, 0);
    encoderDelete(h);
}
