#include "EncoderApi.h"
#include "EncoderTop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{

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
    const float bandwidthBefore = stream->bandwidthInUse;
    const int32_t delayBefore = stream->delay;
    for (int32_t bits : {375, 4497})
    {
        EncoderSettings bad = s;
        bad.bitsPerFrame[0] = bits;
        EXPECT_EQ(encoderSetSettings(h, &bad), 0) << bits;
    }
    EncoderSettings quality = s;
    quality.quality = 1;
    EXPECT_EQ(encoderSetSettings(h, &quality), 0);
    EncoderSettings noTuning = s; // mono rows end below 64001 bit/s
    noTuning.channelMode[0] = 1;
    noTuning.bitsPerFrame[0] = 372 * 8;
    EXPECT_EQ(encoderSetSettings(h, &noTuning), 0);
    EncoderSettings after{};
    encoderGetSettings(h, &after);
    EXPECT_EQ(after.bitsPerFrame[0], s.bitsPerFrame[0]);
    EXPECT_EQ(after.channelMode[0], s.channelMode[0]);
    EXPECT_EQ(stream->bandwidthInUse, bandwidthBefore);
    EXPECT_EQ(stream->delay, delayBefore);

    EncoderStreamParams p = *stream;
    p.bandwidth = 30000.0f;
    EXPECT_EQ(encoderSetStreamParams(h, &p), 1);
    EXPECT_EQ(p.bandwidth, 22050.0f);
    p.bandwidthMode = 3;
    EXPECT_EQ(encoderSetStreamParams(h, &p), 0);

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
    EXPECT_GE(headerBits, 13);    // at least object type, rate index and channels
    EXPECT_EQ(config[0] >> 3, 2); // AAC LC core
    EXPECT_EQ(encoderGetStreamMuxConfig(h, config, &bits, 0), 1);
    EXPECT_GT(bits, headerBits);
    EXPECT_EQ(encoderGetStreamMuxConfig(h, config, &bits, 2), 0);
    EXPECT_EQ(encoderGetStreamMuxConfig(nullptr, config, &bits, 0), 0);

    char version[80];
    EXPECT_EQ(encoderGetVersion(h, version), 1);
    EXPECT_STREQ(version, "Nov 14 2003 sbr: Nov 14 2003");
    EXPECT_STREQ(version + 40, "1.5 sbr: 3.0");
    int32_t need = 0;
    EXPECT_EQ(encoderGetInputSize(h, &need), 1);
    // The first block already holds the lead-in; exactly the bytes asked for complete it.
    ASSERT_GT(need, 0);
    ASSERT_LE(need, 8192);
    EXPECT_EQ(need % 4, 0);
    {
        const std::vector<int16_t> pcm = music(2048, 2);
        std::vector<uint8_t> a(8192);
        uint8_t* out[2] = {a.data(), nullptr};
        const int32_t capacity[2] = {8192, 0};
        int32_t bytes[2];
        int32_t consumed = 0;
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
    // Turning SBR off asks for a configuration this encoder cannot build: the rebuild fails and the
    // encoder keeps coding as before.
    SbrConfig cfg = *encoderAccessSbrConfig(h, nullptr, 0);
    EXPECT_EQ(encoderAccessSbrConfig(h, &cfg, 0), nullptr);
    EncoderSettings s{};
    encoderGetSettings(h, &s);
    EXPECT_EQ(s.sbrMode, 1);
    const std::vector<int16_t> pcm = music(2048 * 4, 3);
    int failures = 0;
    EXPECT_FALSE(encodeAll(h, pcm, &failures).empty());
    EXPECT_EQ(failures, 0);
    encoderDelete(h);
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
    EXPECT_EQ(encoderEncodeFrame(h, nullptr, 0, &consumed, out, capacity, bytes, nullptr), 0);
    EXPECT_EQ(encoderEncodeFrame(h, pcm.data(), 4096, &consumed, out, capacity, bytes, nullptr), 0);
    EXPECT_EQ(consumed, 0);
    encoderDelete(h);
}
