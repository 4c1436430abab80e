// The core coder end to end: open and refusals, frames, flush, the budget's counts against the
// writer, and streams that Debian's faad and ffmpeg decode faithfully.
#include "BitStrings.h"
#include "CoreHarness.h"
#include "DecoderPeer.h"
#include "VectorOps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace
{

// The codec's fixed delay at the core rate: the analysis looks 1600 samples ahead. ffmpeg outputs
// every frame; faad drops the first decoded frame, so its output leads by 1024.
constexpr int kCoreDelay = 1600;
constexpr int kFaadDelay = kCoreDelay - 1024;
// faad at 24000 Hz and below decodes to twice the rate through its SBR filter banks (it cannot rule
// out implicit SBR), which adds 481 samples of the core rate.
constexpr int kFaadUpsampledDelay = kFaadDelay + 481;

std::vector<double> channelOf(const std::vector<int16_t>& pcm, int channels, int ch)
{
    std::vector<double> x(pcm.size() / static_cast<size_t>(std::max(channels, 1)));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)] / 32768.0;
    return x;
}

std::vector<double> inputOf(const std::function<float(int, long)>& f, int ch, long samples)
{
    std::vector<double> x(static_cast<size_t>(samples));
    for (long n = 0; n < samples; ++n)
        x[static_cast<size_t>(n)] = f(ch, n);
    return x;
}

struct Comparison
{
    double snr;         // low band, dB
    double worstBandDb; // largest band-energy difference below the bandwidth, dB
    double peakDecoded; // for silence
};

Comparison compare(const std::vector<double>& input, const std::vector<double>& decoded, int lag, double rate,
                   double lowCut, double bandwidth)
{
    Comparison c{};
    const size_t total =
        decoded.size() > static_cast<size_t>(lag) ? decoded.size() - static_cast<size_t>(lag) : 0;
    const size_t n = std::min(input.size(), total);
    // The first and last frames hold the start and end of the signal; the comparison skips them.
    const size_t skip = std::min<size_t>(2048, n / 4);
    std::vector<double> x, y, e;
    for (size_t i = skip; i + skip < n; ++i)
    {
        x.push_back(input[i]);
        y.push_back(decoded[i + static_cast<size_t>(lag)]);
        e.push_back(y.back() - x.back());
        c.peakDecoded = std::max(c.peakDecoded, std::fabs(y.back()));
    }
    const size_t m = fftSizeFor(x.size());
    const auto X = spectrumOf(x, m);
    const auto Y = spectrumOf(y, m);
    const auto E = spectrumOf(e, m);
    const double sx = bandEnergy(X, 0.0, lowCut, rate);
    const double se = bandEnergy(E, 0.0, lowCut, rate);
    c.snr = sx == 0.0 ? (se == 0.0 ? 200.0 : -200.0) : 10.0 * std::log10(sx / std::max(se, 1e-30));
    const double edges[] = {0.0, 0.05, 0.1, 0.2, 0.4, 0.7};
    double total_ = 0.0;
    for (int b = 0; b + 1 < 6; ++b)
        total_ += bandEnergy(X, edges[b] * bandwidth, edges[b + 1] * bandwidth, rate);
    for (int b = 0; b + 1 < 6; ++b)
    {
        const double ex = bandEnergy(X, edges[b] * bandwidth, edges[b + 1] * bandwidth, rate);
        const double ey = bandEnergy(Y, edges[b] * bandwidth, edges[b + 1] * bandwidth, rate);
        if (ex < 1e-3 * total_) // bands the signal hardly has say nothing
            continue;
        c.worstBandDb = std::max(c.worstBandDb, std::fabs(10.0 * std::log10(std::max(ey, 1e-30) / ex)));
    }
    return c;
}

// Thresholds by signal at the rates of the table: a correct coder meets them with several dB to
// spare (the figures it reaches are in the issue note).
struct Expectation
{
    const char* signal;
    double minSnr; // low band (below 4 kHz, or 0.3 x rate)
    double maxBandDb;
    double minSnrSecond = 0.0; // second channel where it differs (stereo: noise and a tone)
};

const Expectation kExpectations[] = {
    {"sweep", 24.0, 1.5},     {"tones", 24.0, 1.5},  {"white", 2.0, 1.5},   {"pink", 12.0, 1.5},
    {"transients", 7.0, 2.0}, {"silence", 0.0, 0.0}, {"square", 20.0, 3.0}, {"stereo", 20.0, 1.5, 8.0},
};

const Expectation& expectationFor(const std::string& name)
{
    for (const Expectation& e : kExpectations)
        if (name == e.signal)
            return e;
    return kExpectations[0];
}

struct DecodeCase
{
    const char* name;
    int transport;
    int crc;
    int rate;
    int channels;
    int bitRate;
    const char* signal;
};

std::string caseName(const DecodeCase& c)
{
    return std::string(c.name) + "_" + std::to_string(c.rate) + "_" + std::to_string(c.channels) + "ch_" +
           c.signal;
}

void checkDecoded(const DecodeCase& c, const TestSignal& sig, long samples, const EncodedStream& st,
                  const DecodeResult& d, bool faad)
{
    SCOPED_TRACE(std::string(faad ? "faad " : "ffmpeg ") + caseName(c));
    EXPECT_EQ(d.exitCode, 0);
    if (faad)
    {
        EXPECT_TRUE(faadClean(d)) << d.errors;
    }
    else
    {
        EXPECT_EQ(d.errors, "");
    }
    // Every input frame plus the flush (the 1600-sample delay), and not one frame more.
    EXPECT_EQ(st.frames, static_cast<int>((samples + 1023) / 1024) + 2);
    const bool doubled = faad && c.rate <= 24000;
    EXPECT_EQ(d.sampleRate, doubled ? 2 * c.rate : c.rate);
    const int outChannels = faad ? 2 : c.channels;
    EXPECT_EQ(d.channels, outChannels);
    const long decodedFrames = static_cast<long>(d.pcm.size()) / outChannels / (doubled ? 2048 : 1024);
    EXPECT_EQ(decodedFrames, faad ? st.frames - 1 : st.frames);
    const int delay = faad ? kFaadDelay : kCoreDelay;
    EXPECT_GE(decodedFrames * 1024, samples + delay);

    const Expectation& e = expectationFor(sig.name);
    const double lowCut = std::min(4000.0, 0.3 * c.rate);
    const double bandwidth = std::min(0.45 * c.rate, 16000.0);
    for (int ch = 0; ch < c.channels; ++ch)
    {
        std::vector<double> in = inputOf(sig.make, ch, samples);
        std::vector<double> out = channelOf(d.pcm, d.channels, ch);
        if (doubled)
            out = halveRate(out);
        int lag = delay;
        if (std::string(sig.name) != "silence")
        {
            // faad's upsampling filter bank adds its own delay to the 576 samples.
            lag = bestLag(in, out, 4096);
            if (doubled)
            {
                EXPECT_EQ(lag, kFaadUpsampledDelay) << "channel " << ch;
            }
            else
            {
                EXPECT_EQ(lag, delay) << "channel " << ch;
            }
        }
        const Comparison m = compare(in, out, lag, c.rate, lowCut, bandwidth);
        if (std::string(sig.name) == "silence")
        {
            EXPECT_LE(m.peakDecoded, 2.0 / 32768.0);
            continue;
        }
        EXPECT_GE(m.snr, ch == 1 && e.minSnrSecond > 0.0 ? e.minSnrSecond : e.minSnr) << "channel " << ch;
        EXPECT_LE(m.worstBandDb, e.maxBandDb) << "channel " << ch;
        std::printf("figure %s %s ch%d snr %.1f dB band %.2f dB\n", faad ? "faad" : "ffmpeg",
                    caseName(c).c_str(), ch, m.snr, m.worstBandDb);
    }
}

class CoreDecode : public ::testing::TestWithParam<DecodeCase>
{
};

TEST_P(CoreDecode, DecodesFaithfully)
{
    const DecodeCase& c = GetParam();
    const long samples = c.rate + c.rate / 3; // 1.33 s
    TestSignal sig{};
    for (const TestSignal& s : testSignals(c.rate))
        if (std::string(s.name) == c.signal)
            sig = s;
    ASSERT_TRUE(sig.make);
    CoreSetup setup;
    setup.rate = c.rate;
    setup.channels = c.channels;
    setup.bitRate = c.bitRate;
    setup.transport = c.transport;
    setup.crc = c.crc;
    setup.configPeriod = 8;
    EncodedStream st = encodeSignal(setup, sig.make, samples);
    ASSERT_EQ(st.failures, 0);
    for (const CoreFrameStats& f : st.stats)
        ASSERT_EQ(f.writtenBits, (f.countedBits + 7) / 8 * 8);

    std::vector<uint8_t> bytes = st.bytes;
    if (c.transport == CORE_TRANSPORT_LATM)
    {
        // Plain LATM has no sync layer; the test adds the LOAS header around each frame.
        bytes.clear();
        size_t p = 0;
        for (int n : st.frameBytes)
        {
            bytes.push_back(0x56);
            bytes.push_back(static_cast<uint8_t>(0xE0 | (n >> 8)));
            bytes.push_back(static_cast<uint8_t>(n & 0xFF));
            bytes.insert(bytes.end(), st.bytes.begin() + static_cast<long>(p),
                         st.bytes.begin() + static_cast<long>(p) + n);
            p += static_cast<size_t>(n);
        }
    }
    // ffmpeg reads ADTS and LOAS, faad ADTS and ADIF.
    if (c.transport != CORE_TRANSPORT_ADIF)
    {
        const std::string format = c.transport == CORE_TRANSPORT_ADTS ? "aac" : "loas";
        checkDecoded(c, sig, samples, st, decodeWithFfmpeg(bytes, caseName(c), format), false);
    }
    if (c.transport == CORE_TRANSPORT_ADTS || c.transport == CORE_TRANSPORT_ADIF)
        checkDecoded(c, sig, samples, st, decodeWithFaad(bytes, caseName(c)), true);
}

std::vector<DecodeCase> decodeCases()
{
    std::vector<DecodeCase> cases;
    const char* signals[] = {"sweep", "tones", "white", "pink", "transients", "silence", "square", "stereo"};
    // Every transport with every signal: 44100 Hz stereo at 128 kbit/s, and the system's core rate
    // 22050 Hz stereo at 48 kbit/s.
    const DecodeCase transports[] = {{"adts", CORE_TRANSPORT_ADTS, 0, 44100, 2, 128000, ""},
                                     {"adtscrc", CORE_TRANSPORT_ADTS, 1, 22050, 2, 48000, ""},
                                     {"adif", CORE_TRANSPORT_ADIF, 0, 44100, 2, 128000, ""},
                                     {"latm", CORE_TRANSPORT_LATM, 0, 22050, 2, 48000, ""},
                                     {"loas", CORE_TRANSPORT_LOAS, 0, 44100, 2, 128000, ""}};
    for (const DecodeCase& t : transports)
        for (const char* s : signals)
        {
            DecodeCase c = t;
            c.signal = s;
            cases.push_back(c);
        }
    // The rates and channel counts the core codes, over ADTS.
    struct Rate
    {
        int rate;
        int perChannel;
    };
    const Rate rates[] = {{8000, 16000},  {11025, 20000}, {12000, 20000}, {16000, 24000},
                          {22050, 32000}, {24000, 32000}, {32000, 48000}, {44100, 64000},
                          {48000, 64000}, {88200, 96000}, {96000, 96000}};
    for (const Rate& r : rates)
        for (int ch : {1, 2})
            for (const char* s : {"tones", "transients"})
                cases.push_back({"rate", CORE_TRANSPORT_ADTS, 0, r.rate, ch, r.perChannel * ch, s});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, CoreDecode, ::testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return caseName(info.param); });

} // namespace

namespace
{

CoreCoder* openCore(const CoreSetup& s)
{
    ElementConfig elements[2];
    CoreConfig config = coreConfigFor(s, elements);
    CoreCoder* core = nullptr;
    EXPECT_EQ(coreOpen(&core, nullptr, &config, elements), 0);
    return core;
}

TEST(CoreCoder, ModesLayoutsAndSmallFunctions)
{
    const int modes[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 1}, {5, 2}, {6, 0}};
    for (const auto& m : modes)
        EXPECT_EQ(channelsOfMode(m[0]), m[1]) << m[0];
    EXPECT_EQ(defaultChannelMode(1), 1);
    EXPECT_EQ(defaultChannelMode(2), 2);
    EXPECT_EQ(defaultChannelMode(3), 0);
    const int logs[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}};
    for (const auto& l : logs)
        EXPECT_EQ(ceilLog2(l[0]), l[1]) << l[0];

    ElementConfig e{};
    EXPECT_EQ(initElementConfig(&e, 5, 64000, 0), 2);
    EXPECT_EQ(e.elements[1].firstChannel, 1);
    EXPECT_EQ(e.elements[0].bitRate, 32000);
    EXPECT_EQ(e.codedChannelsFromKinds, 2);
    EXPECT_EQ(initElementConfig(&e, 1, 48000, 1), 1);
    EXPECT_EQ(e.inputChannels, 2);
    EXPECT_EQ(e.elements[0].bitRate, 48000);

    struct Class
    {
        int n, c0, c1, m0, m1, expected;
    };
    const Class classes[] = {{1, 1, 0, 0, 0, 0},  {1, 1, 0, 1, 0, 1}, {1, 2, 0, 0, 0, 2}, {2, 1, 1, 0, 0, 3},
                             {2, 1, 1, 1, 1, 4},  {2, 1, 2, 0, 0, 5}, {2, 1, 2, 1, 0, 6}, {2, 2, 2, 0, 0, 7},
                             {2, 2, 1, 0, 0, -1}, {2, 1, 1, 1, 0, -1}};
    for (const Class& c : classes)
        EXPECT_EQ(coreLayoutClass(c.n, c.c0, c.c1, c.m0, c.m1), c.expected);
}

TEST(CoreCoder, OpenRefusesWhatItCannotCode)
{
    struct Case
    {
        const char* name;
        std::function<void(CoreConfig&, ElementConfig*)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"as set up", [](CoreConfig&, ElementConfig*) {}, true},
        {"rate 64000", [](CoreConfig& c, ElementConfig*) { c.coreRate = 64000; }, false},
        {"rate 22050, 4496 bits",
         [](CoreConfig& c, ElementConfig*)
         {
             c.coreRate = 22050;
             c.bitsPerFrame[0] = 4496;
         },
         true},
        {"more than 5400 bits per channel", [](CoreConfig& c, ElementConfig*) { c.bitsPerFrame[0] = 10801; },
         false},
        {"below 8000 bit/s per channel", [](CoreConfig& c, ElementConfig*) { c.bitsPerFrame[0] = 300; },
         false},
        {"three channels", [](CoreConfig& c, ElementConfig*) { c.codedChannels[0] = c.codedChannels[1] = 3; },
         false},
        {"transport 5", [](CoreConfig& c, ElementConfig*) { c.transport = 5; }, false},
        {"stereo base under mono enhancement",
         [](CoreConfig& c, ElementConfig* e)
         {
             c.streamCount = 2;
             initElementConfig(&e[1], 1, 32000, 0);
         },
         false},
        {"element kind 2", [](CoreConfig&, ElementConfig* e) { e[0].elements[0].kind = 2; }, false},
        {"channel index past the layout",
         [](CoreConfig&, ElementConfig* e) { e[0].elements[0].secondChannel = 2; }, false},
    };
    for (const Case& c : cases)
    {
        CoreSetup s;
        ElementConfig elements[2];
        CoreConfig config = coreConfigFor(s, elements);
        c.change(config, elements);
        CoreCoder* core = nullptr;
        const int result = coreOpen(&core, nullptr, &config, elements);
        EXPECT_EQ(result == 0, c.accepted) << c.name;
        EXPECT_EQ(core != nullptr, c.accepted) << c.name;
        coreClose(core);
    }
    EXPECT_NE(coreOpen(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(coreClose(nullptr), 0);
}

TEST(CoreCoder, BadInputGetsAnErrorAndLeavesTheCoreUsable)
{
    CoreSetup s;
    s.transport = CORE_TRANSPORT_RAW;
    CoreCoder* core = openCore(s);
    ASSERT_NE(core, nullptr);
    std::vector<float> pcm(2048, 0.1f);
    std::vector<uint8_t> frame(20000);
    uint8_t* out[2] = {frame.data(), nullptr};
    int capacity[2] = {20000, 0};
    int written[2] = {-1, -1};
    EXPECT_EQ(coreEncodeFrame(core, nullptr, 2048, out, capacity, written, nullptr), CORE_BAD_ARGUMENT);
    EXPECT_EQ(written[0], 0);
    EXPECT_EQ(coreEncodeFrame(core, pcm.data(), 2047, out, capacity, written, nullptr), CORE_BAD_ARGUMENT);
    EXPECT_EQ(coreEncodeFrame(core, pcm.data(), 1024, out, capacity, written, nullptr), CORE_BAD_ARGUMENT);
    uint8_t* none[2] = {nullptr, nullptr};
    EXPECT_EQ(coreEncodeFrame(core, pcm.data(), 2048, none, capacity, written, nullptr), CORE_BAD_ARGUMENT);
    EXPECT_EQ(coreEncodeFrame(nullptr, pcm.data(), 2048, out, capacity, written, nullptr), CORE_BAD_ARGUMENT);
    EXPECT_EQ(coreEncodeFrame(core, pcm.data(), 2048, out, capacity, written, nullptr), 0);
    EXPECT_GT(written[0], 0);
    // The reservoir's reports: a grant never exceeds what was asked, the level in frames is whole.
    CoreFrameAux aux{};
    aux.aux1 = 40;
    aux.aux2 = 1;
    EXPECT_EQ(coreEncodeFrame(core, pcm.data(), 2048, out, capacity, written, &aux), 0);
    EXPECT_GE(aux.aux3, 0);
    EXPECT_LE(aux.aux3, 40);
    EXPECT_GE(aux.aux4, 0);
    EXPECT_GE(aux.aux5, 1);
    CoreInfo info{};
    EXPECT_EQ(coreGetInfo(core, &info), 0);
    EXPECT_EQ(info.delay, 1600);
    EXPECT_EQ(info.decoderBufferBits, 12288);
    EXPECT_STREQ(info.version, "3.0");
    EXPECT_GT(info.bandwidth[0], 0.0f);
    EXPECT_EQ(coreGetInfo(nullptr, &info), 1);
    coreClose(core);
}

TEST(CoreCoder, FlushCodesTheDelayThenNothing)
{
    CoreSetup s;
    CoreCoder* core = openCore(s);
    ASSERT_NE(core, nullptr);
    std::vector<uint8_t> frame(20000);
    uint8_t* out[2] = {frame.data(), nullptr};
    int capacity[2] = {20000, 0};
    int written[2] = {0, 0};
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(coreEncodeFrame(core, nullptr, 0, out, capacity, written, nullptr), 0);
        EXPECT_GT(written[0], 0) << i;
    }
    EXPECT_EQ(coreEncodeFrame(core, nullptr, 0, out, capacity, written, nullptr), 0);
    EXPECT_EQ(written[0], 0);
    coreClose(core);
}

// A frame too large for its output fails; its bits are dropped, so the next frame starts clean and
// the stream without the failed frame still decodes.
TEST(CoreCoder, AFrameThatFailsLeavesNothingBehind)
{
    CoreSetup s;
    CoreCoder* core = openCore(s);
    ASSERT_NE(core, nullptr);
    const std::vector<TestSignal> signals = testSignals(s.rate);
    const auto& noise = signals[2].make;
    std::vector<float> pcm(2048);
    std::vector<uint8_t> frame(20000);
    std::vector<uint8_t> stream;
    uint8_t* out[2] = {frame.data(), nullptr};
    int written[2] = {0, 0};
    long n = 0;
    int failed = 0;
    for (int f = 0; f < 20; ++f)
    {
        for (int i = 0; i < 1024; ++i, ++n)
            for (int ch = 0; ch < 2; ++ch)
                pcm[static_cast<size_t>(2 * i + ch)] = noise(ch, n);
        int capacity[2] = {f == 7 ? 40 : 20000, 0};
        const int result = coreEncodeFrame(core, pcm.data(), 2048, out, capacity, written, nullptr);
        if (f == 7)
        {
            EXPECT_EQ(result, CORE_FRAME_TOO_LARGE);
            EXPECT_EQ(written[0], 0);
            ++failed;
            continue;
        }
        ASSERT_EQ(result, 0) << f;
        ASSERT_GE(written[0], 9);
        EXPECT_EQ(frame[0], 0xFF) << f; // every frame starts at its own header
        const int length = ((frame[3] & 3) << 11) | (frame[4] << 3) | (frame[5] >> 5);
        EXPECT_EQ(length, written[0]) << f;
        stream.insert(stream.end(), frame.begin(), frame.begin() + written[0]);
    }
    EXPECT_EQ(failed, 1);
    const DecodeResult d = decodeWithFfmpeg(stream, "failed-frame", "aac");
    EXPECT_EQ(d.errors, "");
    EXPECT_EQ(static_cast<int>(d.pcm.size()), 19 * 2048);
    coreClose(core);
}

// Every ADTS frame-length field equals the bytes written and every CRC verifies with a bit-serial
// CRC of its own; counted and written bits agree in both layouts.
TEST(CoreCoder, AdtsLengthsCrcsAndCountsHold)
{
    CoreSetup s;
    s.rate = 22050;
    s.channels = 1;
    s.bitRate = 32000;
    s.crc = 1;
    const std::vector<TestSignal> signals = testSignals(s.rate);
    const long samples = s.rate;
    for (const TestSignal& sig : signals)
    {
        EncodedStream st = encodeSignal(s, sig.make, samples);
        ASSERT_EQ(st.failures, 0);
        size_t p = 0;
        for (size_t f = 0; f < st.frameBytes.size(); ++f)
        {
            const int length = st.frameBytes[f];
            std::vector<uint8_t> frame(st.bytes.begin() + static_cast<long>(p),
                                       st.bytes.begin() + static_cast<long>(p) + length);
            ASSERT_EQ(frame[0], 0xFF);
            EXPECT_EQ(((frame[3] & 3) << 11) | (frame[4] << 3) | (frame[5] >> 5), length);
            // Header, then the single channel element's first 192 bits from its tag, zero-padded
            // when the element is shorter (it ends where the fill elements and END begin).
            const int elementEnd = st.stats[f].countedBits - st.stats[f].fillBits - 3;
            uint16_t crc = serialCrc16(0xFFFF, frame, 0, 56, 56);
            crc = serialCrc16(crc, frame, 75, 192, std::min(192, elementEnd - 75));
            EXPECT_EQ((frame[7] << 8) | frame[8], crc) << sig.name << " frame " << f;
            EXPECT_EQ(st.stats[f].writtenBits, (st.stats[f].countedBits + 7) / 8 * 8)
                << sig.name << " frame " << f;
            p += static_cast<size_t>(length);
        }
    }
    // The compact layout of the raw frames the unit reads.
    CoreSetup raw;
    raw.transport = CORE_TRANSPORT_RAW;
    for (const TestSignal& sig : testSignals(raw.rate))
    {
        EncodedStream st = encodeSignal(raw, sig.make, raw.rate / 2);
        ASSERT_EQ(st.failures, 0);
        for (size_t f = 0; f < st.stats.size(); ++f)
            EXPECT_EQ(st.stats[f].writtenBits, (st.stats[f].countedBits + 7) / 8 * 8)
                << sig.name << " frame " << f;
    }
}

TEST(CoreCoder, StreamMuxConfigOutOfBand)
{
    CoreSetup s;
    s.rate = 22050;
    s.transport = CORE_TRANSPORT_LATM;
    CoreCoder* core = openCore(s);
    ASSERT_NE(core, nullptr);
    uint8_t bytes[16] = {};
    int bits = 0;
    EXPECT_EQ(coreGetStreamMuxConfig(core, bytes, &bits, 1), 0);
    EXPECT_EQ(bits, 17);
    EXPECT_EQ(bytes[0], 0x13); // object type 2, rate index 7
    EXPECT_EQ(bytes[1], 0x91); // stereo, GA bits 0010
    coreClose(core);
}

} // namespace

namespace
{

// Two streams: the base layer (standard syntax over ADTS, so a decoder can check it) and the
// enhancement layer in the compact layout; both keep their counts, and the base decodes faithfully.
TEST(CoreCoder, TwoStreamsCodeABaseAndAnEnhancementLayer)
{
    struct Layout
    {
        const char* name;
        int baseMode;
        int enhMode;
        int expectedClass;
    };
    const Layout layouts[] = {
        {"mono over mono", 1, 1, 3}, {"mono under stereo", 1, 2, 5}, {"stereo over stereo", 2, 2, 7}};
    const int rate = 22050;
    const long samples = rate;
    const std::vector<TestSignal> signals = testSignals(rate);
    for (const Layout& l : layouts)
    {
        SCOPED_TRACE(l.name);
        ElementConfig elements[2] = {};
        const int baseRate = 24000 * channelsOfMode(l.baseMode);
        const int enhRate = 16000 * channelsOfMode(l.enhMode);
        initElementConfig(&elements[0], l.baseMode, baseRate, 0);
        initElementConfig(&elements[1], l.enhMode, enhRate, 0);
        CoreConfig c{};
        c.coreRate = rate;
        c.bitsPerFrame[0] = baseRate * 1024 / rate;
        c.bitsPerFrame[1] = enhRate * 1024 / rate;
        c.codedChannels[0] = c.codedChannels[1] = channelsOfMode(l.enhMode);
        c.elementCountLast = 1;
        c.tnsOption = 1;
        c.transport = CORE_TRANSPORT_ADTS;
        c.streamCount = 2;
        CoreCoder* core = nullptr;
        ASSERT_EQ(coreOpen(&core, nullptr, &c, elements), 0);
        const auto& sig = signals[1].make; // tones
        const int inChannels = channelsOfMode(l.enhMode);
        std::vector<float> pcm(static_cast<size_t>(1024 * inChannels));
        std::vector<uint8_t> f0(20000), f1(20000), base;
        uint8_t* out[2] = {f0.data(), f1.data()};
        int capacity[2] = {20000, 20000};
        int written[2] = {0, 0};
        long n = 0;
        long enhBytes = 0;
        for (int frame = 0; n < samples || frame < 100; ++frame)
        {
            int count = 0;
            if (n < samples)
            {
                for (int i = 0; i < 1024; ++i, ++n)
                    for (int ch = 0; ch < inChannels; ++ch)
                        pcm[static_cast<size_t>(i * inChannels + ch)] = sig(ch, n);
                count = 1024 * inChannels;
            }
            ASSERT_EQ(coreEncodeFrame(core, pcm.data(), count, out, capacity, written, nullptr), 0);
            if (count == 0 && written[0] == 0)
                break;
            for (int s = 0; s < 2; ++s)
            {
                CoreFrameStats st{};
                ASSERT_EQ(coreGetFrameStats(core, s, &st), 0);
                EXPECT_EQ(st.writtenBits, (st.countedBits + 7) / 8 * 8)
                    << "stream " << s << " frame " << frame;
            }
            EXPECT_GT(written[1], 0);
            enhBytes += written[1];
            base.insert(base.end(), f0.begin(), f0.begin() + written[0]);
        }
        coreClose(core);
        // The enhancement stream keeps its rate (whole frames, give or take the reservoir).
        const long frames = (samples + 1023) / 1024 + 2;
        EXPECT_NEAR(static_cast<double>(enhBytes) * 8 / frames, c.bitsPerFrame[1], 0.15 * c.bitsPerFrame[1]);
        const DecodeResult d = decodeWithFfmpeg(base, "two-streams", "aac");
        EXPECT_EQ(d.errors, "");
        EXPECT_EQ(d.channels, channelsOfMode(l.baseMode));
        std::vector<double> in = inputOf(sig, 0, samples);
        std::vector<double> outPcm = channelOf(d.pcm, d.channels, 0);
        EXPECT_EQ(bestLag(in, outPcm, 4096), kCoreDelay);
        const Comparison m = compare(in, outPcm, kCoreDelay, rate, 4000.0, 9000.0);
        EXPECT_GE(m.snr, 24.0);
        std::printf("figure two-stream %s base snr %.1f dB band %.2f dB\n", l.name, m.snr, m.worstBandDb);
    }
}

} // namespace

namespace
{

// An SBR payload handed in per frame (as the SBR encoder will) is counted in the budget exactly as
// the writer spends it: as a bare extension in the compact layout, as a fill element (with and
// without its CRC) in the standard one.
TEST(CoreCoder, SbrPayloadsAreCountedAsWritten)
{
    for (int transport : {CORE_TRANSPORT_RAW, CORE_TRANSPORT_ADTS})
    {
        SCOPED_TRACE(transport);
        CoreSetup s;
        s.rate = 22050;
        s.bitRate = 48000;
        s.transport = transport;
        ElementConfig elements[2];
        CoreConfig config = coreConfigFor(s, elements);
        RdbSbrPayload payload{};
        payload.baseBits = bitBufferCreate(4096 * 8);
        RdbSbrPayload* payloads[2] = {&payload, nullptr};
        CoreCoder* core = nullptr;
        ASSERT_EQ(coreOpen(&core, payloads, &config, elements), 0);
        const auto tones = testSignals(s.rate)[1].make;
        std::vector<float> pcm(2048);
        std::vector<uint8_t> frame(20000);
        uint8_t* out[2] = {frame.data(), nullptr};
        int capacity[2] = {20000, 0};
        int written[2] = {0, 0};
        long n = 0;
        for (int f = 0; f < 24; ++f)
        {
            for (int i = 0; i < 1024; ++i, ++n)
                pcm[static_cast<size_t>(2 * i)] = pcm[static_cast<size_t>(2 * i + 1)] = tones(0, n);
            const int bits = 40 + 37 * (f % 7) + (f % 5 == 0 ? 150 : 0); // with and without the count escape
            for (int i = 0; i < bits; ++i)
                bitBufferPutBits(payload.baseBits, static_cast<uint32_t>((i * 5 + f) % 3 == 0), 1);
            payload.baseBitCount = bits;
            payload.baseExtraBits = 0;
            payload.baseCrc = f % 2;
            ASSERT_EQ(coreEncodeFrame(core, pcm.data(), 2048, out, capacity, written, nullptr), 0) << f;
            CoreFrameStats st{};
            coreGetFrameStats(core, 0, &st);
            EXPECT_EQ(st.writtenBits, (st.countedBits + 7) / 8 * 8) << "frame " << f;
            EXPECT_EQ(bitBufferGetBitCount(payload.baseBits), 0) << "frame " << f;
        }
        coreClose(core);
        bitBufferDelete(&payload.baseBits);
    }
}

} // namespace

TEST(CoreCoder, ARunOfShortFramesSettlesTheReservoirWhereItsFillRuleBalances)
{
    // Tones gated apart in a pair at low rates: the common window keeps both channels short through
    // the passage. Each short frame codes its bands once per window group, so its section and
    // scalefactor bits run to nearly twice a long frame's; left out of its PE, they made every short
    // frame spend past its grant, and the reservoir sank through the passage towards its floor (where
    // each frame sits at its cap) instead of settling near the fill at which the short frames' save
    // and spend fractions balance (about 30%). Held here: it stays above a quarter.
    std::mt19937 rng(54);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const int rates[] = {32000, 24000, 22050};
    for (int c = 0; c < 12; ++c)
    {
        CoreSetup s;
        s.rate = rates[c % 3];
        s.bitRate = 17000 + 1000 * static_cast<int>(u(rng) * 7);
        const double freq = 2000.0 + u(rng) * (0.2 * s.rate - 2000.0);
        const double on = 0.05 + 0.02 * u(rng), off = 0.04 + 0.015 * u(rng);
        const double shift = (on + off) * (0.3 + 0.4 * u(rng));
        const double amplitude = std::pow(10.0, (-30.0 + 5.0 * u(rng)) / 20.0);
        auto signal = [&](int ch, long n)
        {
            const double t = static_cast<double>(n) / s.rate;
            const bool open = std::fmod(t + (ch == 1 ? shift : 0.0), on + off) >= off;
            return open ? static_cast<float>(amplitude * std::sin(2 * M_PI * freq * t)) : 0.0f;
        };
        EncodedStream st = encodeSignal(s, signal, static_cast<long>(4.0 * s.rate));
        ASSERT_EQ(st.failures, 0);
        const int capacity = std::min(12288, 8 * (s.bitRate * 1024 / s.rate));
        int lowest = capacity;
        for (size_t f = 10; f + 4 < st.stats.size(); ++f)
            lowest = std::min(lowest, st.stats[f].reservoirLevel);
        std::printf("FIGURES rate %d bits %d tone %.0f Hz: lowest reservoir %d of %d\n", s.rate, s.bitRate,
                    freq, lowest, capacity);
        EXPECT_GT(lowest, capacity / 4) << s.rate << " Hz, " << s.bitRate << " bit/s, tone " << freq << " Hz";
    }
}
