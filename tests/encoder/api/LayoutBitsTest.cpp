// Every channel mode in every layout and transport writes each frame exactly as its bit budget
// counted it and never spends more than the reservoir holds, on a signal whose two channels switch
// to short windows at different times (clicks in the left, a tone with clicks of its own at other
// moments in the right). Panning in ADIF is refused at set-up.
#include "EncoderTop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace
{

constexpr int kRate = 44100;
constexpr int kBitRates[] = {32000, 48000};

// Builds three seconds of interleaved 16-bit stereo, left sample first. The noise starts from a
// fixed seed, so each run encodes the same samples and a failure can be repeated.
std::vector<int16_t> clicksAgainstTone()
{
    const int frames = kRate * 3;
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
    uint32_t r = 99u;
    auto noise = [&r]
    {
        // The unsigned product wraps modulo 2^32. The shift keeps the upper 24 bits, 0 to
        // 16777215, so the result lies from -1.0 up to just under 1.0.
        r = r * 1664525u + 1013904223u;
        return static_cast<double>(r >> 8) / 8388608.0 - 1.0;
    };
    // In samples the periods are 12789 and 18081. The left clicks start at 0, 12789, 25578 and the
    // right ones, moved by 5733, at 12348, 30429. Even the close pair at 12348 and 12789 stays
    // apart, because a right click lasts 200 samples.
    const int leftPeriod = kRate * 29 / 100;
    const int rightPeriod = kRate * 41 / 100;
    const int rightOffset = kRate * 13 / 100;
    for (int n = 0; n < frames; ++n)
    {
        const double t = static_cast<double>(n) / kRate;
        const int inLeft = n % leftPeriod;
        const int inRight = (n + rightOffset) % rightPeriod;
        double l = 0.01 * noise();
        if (inLeft < 300)
            l += 0.8 * noise() * std::exp(-inLeft / 60.0);
        double rr = 0.3 * std::sin(2 * M_PI * 1000 * t) + 0.1 * std::sin(2 * M_PI * 5200 * t);
        if (inRight < 200)
            rr += 0.7 * noise() * std::exp(-inRight / 40.0);
        // The right channel can reach 0.3 + 0.1 + 0.7 = 1.1, which would not fit in an int16_t
        // once scaled, so the clamp must come before the cast.
        pcm[2 * static_cast<size_t>(n)] =
            static_cast<int16_t>(std::lround(std::clamp(l, -1.0, 0.99) * 32767));
        pcm[2 * static_cast<size_t>(n) + 1] =
            static_cast<int16_t>(std::lround(std::clamp(rr, -1.0, 0.99) * 32767));
    }
    return pcm;
}

struct Named
{
    const char* name;
    int value;
};

const Named kLayouts[] = {{"compact", ENCODER_LAYOUT_COMPACT}, {"standard", ENCODER_LAYOUT_STANDARD}};
const Named kTransports[] = {{"adts", ENCODER_TRANSPORT_ADTS},
                             {"adif", ENCODER_TRANSPORT_ADIF},
                             {"latm", ENCODER_TRANSPORT_LATM},
                             {"loas", ENCODER_TRANSPORT_LOAS},
                             {"raw", ENCODER_TRANSPORT_RAW}};
const Named kModes[] = {{"mono", ENCODER_MODE_MONO},
                        {"stereo", ENCODER_MODE_STEREO},
                        {"stereo_mono_sbr", ENCODER_MODE_STEREO_MONO_SBR},
                        {"panning", ENCODER_MODE_PANNING},
                        {"dual_mono", ENCODER_MODE_DUAL_MONO}};

// GoogleTest finds this overload through the argument's namespace and prints the name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const Named& n, std::ostream* os)
{
    *os << n.name;
}

class LayoutBits : public ::testing::TestWithParam<Named>
{
};

// One instance runs per channel mode and goes through 2 bit rates, 2 layouts and 5 transports, 20
// encoders in all. Each combination gets a fresh encoder, so no reservoir state or statistics
// carry over from the one before.
TEST_P(LayoutBits, WrittenAsCountedAndNeverOverdrawn)
{
    const Named mode = GetParam();
    // Static, so the signal is computed once and shared by the instances that run in the same
    // process.
    static const std::vector<int16_t> pcm = clicksAgainstTone();
    std::vector<uint8_t> frame(8192);
    // The encoder is created with one stream, so the second output slot has no buffer and a
    // capacity of zero.
    uint8_t* out[2] = {frame.data(), nullptr};
    const int32_t capacity[2] = {8192, 0};
    for (const int bitRate : kBitRates)
        for (const Named& layout : kLayouts)
            for (const Named& transport : kTransports)
            {
                SCOPED_TRACE(std::string(mode.name) + " " + layout.name + " " + transport.name + " " +
                             std::to_string(bitRate));
                EncoderState* h = encoderCreate(kRate, 2, ENCODER_INPUT_PCM16, 1);
                ASSERT_NE(h, nullptr);
                EncoderSettings s{};
                s.sampleRate = kRate;
                s.channelMode[0] = mode.value;
                s.sbrMode = 1;
                // Integer division rounds the frame budget down to whole bits, so the nominal rate
                // is at most the listed one.
                s.bitsPerFrame[0] = bitRate * ENCODER_FRAME_SAMPLES / kRate;
                ASSERT_EQ(encoderSetSettings(h, &s), 1);
                // Starts from the encoder's current parameters and changes two of them, so the
                // other fields keep the values the encoder already holds.
                EncoderAuxParams aux = *encoderGetAuxParams(h);
                aux.transport = transport.value;
                aux.layout = layout.value;
                const int set = encoderSetAuxParams(h, &aux);
                if (mode.value == ENCODER_MODE_PANNING && transport.value == ENCODER_TRANSPORT_ADIF)
                {
                    // The ADIF header has no element layout for panning: refused before any frame.
                    EXPECT_EQ(set, 0);
                    encoderDelete(h);
                    continue;
                }
                ASSERT_EQ(set, 1);
                long frames = 0, counted = 0, written = 0;
                int mismatched = 0, worstDifference = 0;
                size_t off = 0;
                // Feeds the encoder what it asks for until the signal is used up, then goes on
                // with a null pointer and zero bytes to draw out the frames still held inside.
                // Sizes passed to and from the encoder are in bytes, while off counts int16_t
                // samples, hence the factors of 2.
                for (;;)
                {
                    int32_t need = 0;
                    ASSERT_EQ(encoderGetInputSize(h, &need), 1);
                    const size_t left = (pcm.size() - off) * 2;
                    const int32_t byteCount =
                        static_cast<int32_t>(std::min<size_t>(left, static_cast<size_t>(need)));
                    int32_t consumed = 0;
                    int32_t bytes[2] = {0, 0};
                    ASSERT_GE(encoderEncodeFrame(h, byteCount > 0 ? pcm.data() + off : nullptr, byteCount,
                                                 &consumed, out, capacity, bytes, nullptr),
                              0)
                        << "frame " << frames;
                    off += static_cast<size_t>(consumed) / 2;
                    // The end is reached only when there was no input left and no frame came out.
                    // Either condition alone is normal: input may be taken without a frame, and
                    // frames may still come after the input ends.
                    if (byteCount == 0 && bytes[0] == 0)
                        break;
                    if (bytes[0] == 0)
                        continue;
                    ++frames;
                    EncoderReservoirStats r{};
                    ASSERT_EQ(encoderGetReservoirStats(h, 0, &r), 1);
                    // For example, 1001 counted bits must be written as 1008, while 1000 stay
                    // 1000.
                    const int expected = (r.countedBits + 7) / 8 * 8; // the writer aligns the frame's end
                    counted += r.countedBits;
                    written += r.writtenBits;
                    // Differences are gathered, not asserted here, so the run reaches its end and
                    // the figures below cover the whole signal.
                    if (r.writtenBits != expected)
                    {
                        ++mismatched;
                        worstDifference = std::max(worstDifference, std::abs(r.writtenBits - expected));
                    }
                }
                // Read again after the last frame, since overdrawn and worstExcess are judged for
                // the whole run and not frame by frame.
                EncoderReservoirStats r{};
                ASSERT_EQ(encoderGetReservoirStats(h, 0, &r), 1);
                std::printf(
                    "figure %s %s %s %d bit/s: %ld frames, counted %ld bits, written %ld bits, %d frames off "
                    "(worst %d bits), overdrawn %d (worst %d bits)\n",
                    mode.name, layout.name, transport.name, bitRate, frames, counted, written, mismatched,
                    worstDifference, r.overdrawn, r.worstExcess);
                // Without a minimum number of frames, a run that produced almost nothing would
                // pass the two zero checks below.
                EXPECT_GT(frames, 60);
                EXPECT_EQ(mismatched, 0) << "worst " << worstDifference << " bits";
                EXPECT_EQ(r.overdrawn, 0) << "worst excess " << r.worstExcess << " bits";
                encoderDelete(h);
            }
}

// The name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores and needs each one to be unique. A new entry in kModes must keep to that.
INSTANTIATE_TEST_SUITE_P(EveryMode, LayoutBits, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Named>& info)
                         { return std::string(info.param.name); });

} // namespace
