// The bit reservoir with SBR on: at the lowest rate each channel mode opens at (the system's own
// 47 bytes a frame in mono and 140 bytes in stereo among them), over long varied input, no frame
// spends more than the reservoir holds and every stream keeps its nominal rate.
#include "EncoderTop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace
{

constexpr int kRate = 44100;
constexpr double kFrameSamples = ENCODER_FRAME_SAMPLES;

// About 20 s of stereo: music-like chords with drums and clicks, loud white noise, silence, a
// switched high tone, a sweep, near-mono pink noise and full-scale square waves, each with its own
// left/right difference. The changes from quiet to dense are what empty the reservoir.
std::vector<int16_t> variedInput()
{
    // Nine sections of 99225 sample pairs, 2.25 s each, make 20.25 s. The switch below has to
    // cover the values 0 to 8, with 8 falling to the default.
    const int sections = 9;
    const int sectionFrames = kRate * 9 / 4;
    std::vector<int16_t> pcm(static_cast<size_t>(sections) * sectionFrames * 2);
    uint32_t r = 12345u;
    auto noise = [&r]
    {
        r = r * 1664525u + 1013904223u;
        return static_cast<double>(r >> 8) / 8388608.0 - 1.0;
    };
    // Declared outside the loops because each filtered noise value depends on the one before it.
    double pinkL = 0.0, pinkR = 0.0;
    for (int s = 0; s < sections; ++s)
        for (int n = 0; n < sectionFrames; ++n)
        {
            const double t = static_cast<double>(n) / kRate;
            const double beat = std::fmod(t, 0.25);
            double l = 0.0, rr = 0.0;
            switch (s)
            {
            case 0:
            case 6:
            {
                const double chord[3] = {261.6, 329.6, 392.0};
                // Three notes with five harmonics each, the harmonic h at 0.06 / h. The integer
                // division s / 6 gives 0 in section 0 and 1 in section 6, so the second pass plays
                // the same chord 6 % higher.
                for (int k = 0; k < 3; ++k)
                    for (int h = 1; h <= 5; ++h)
                        l += 0.06 / h * std::sin(2 * M_PI * chord[k] * h * (1 + 0.06 * (s / 6)) * t + k);
                rr = 0.8 * l;
                // A noise burst four times a second, 60 ms long. Its envelope has fallen to about
                // 0.03 by the cut-off, so the end adds no strong click of its own.
                const double hit = beat < 0.06 ? 0.5 * std::exp(-beat * 60) * noise() : 0.0;
                l += hit;
                // The right channel alone gets a pulse of 6 samples every 5000, so the two
                // channels have their attacks at different moments.
                rr += 0.6 * hit + (n % 5000 < 6 ? 0.7 : 0.0);
                break;
            }
            case 1:
                l = 0.7 * noise();
                rr = 0.7 * noise();
                break;
            case 2:
                break; // silence: the reservoir fills
            case 3:
                // The gates overlap only in part. In each half second both tones sound up to 0.15
                // s, the left alone up to 0.25 s, neither up to 0.4 s and the right alone to the
                // end.
                l = std::fmod(t, 0.5) < 0.25 ? 0.5 * std::sin(2 * M_PI * 9000 * t) : 0.0;
                rr = std::fmod(t + 0.1, 0.5) < 0.25 ? 0.4 * std::sin(2 * M_PI * 12000 * t) : 0.0;
                break;
            case 4:
                // The frequency is the derivative of the phase: the left rises as 50 + 4800 t to
                // 10850 Hz, the right falls as 16000 - 3000 t to 9250 Hz. They cross about 2.05 s
                // into the section.
                l = 0.5 * std::sin(2 * M_PI * (50 * t + 2400 * t * t));
                rr = 0.5 * std::sin(2 * M_PI * (16000 * t - 1500 * t * t));
                break;
            case 5:
                pinkL = 0.97 * pinkL + 0.25 * noise();
                pinkR = 0.97 * pinkR + 0.25 * noise();
                // Both channels share 0.6 * pinkL and differ only by the sign of the small pinkR
                // part, so the side signal is weak but not zero.
                l = 0.6 * pinkL + 0.05 * pinkR;
                rr = 0.6 * pinkL - 0.05 * pinkR;
                break;
            case 7:
                l = std::sin(2 * M_PI * 441 * t) >= 0 ? 0.9 : -0.9;
                rr = std::sin(2 * M_PI * 663 * t) >= 0 ? 0.9 : -0.9;
                break;
            default:
                l = beat < 0.01 ? 0.9 * noise() : 0.02 * noise(); // clicks over a quiet floor
                rr = l;
                break;
            }
            // The sample pair index counts across sections and is doubled for the interleaving:
            // section 1 starts at element 198450.
            const size_t at = 2 * (static_cast<size_t>(s) * sectionFrames + static_cast<size_t>(n));
            pcm[at] = static_cast<int16_t>(std::lround(std::clamp(l, -1.0, 0.99997) * 32767));
            pcm[at + 1] = static_cast<int16_t>(std::lround(std::clamp(rr, -1.0, 0.99997) * 32767));
        }
    return pcm;
}

// One encoder set-up to test. The modes are plain numbers handed to channelMode, and mode1 also
// decides whether one or two streams are created.
struct Case
{
    const char* name;
    int mode0;
    int mode1;     // 0: one stream
    int transport; // EncoderTransport
    int layout;    // EncoderLayout
};

// Opens an encoder with the given bits per frame for each stream, or returns null if creation,
// settings or parameters are refused. A refused encoder is deleted here; one that is returned
// belongs to the caller, who must delete it.
EncoderState* openAt(const Case& c, int bits0, int bits1)
{
    EncoderState* h = encoderCreate(kRate, 2, ENCODER_INPUT_PCM16, c.mode1 != 0 ? 2 : 1);
    if (h == nullptr)
        return nullptr;
    EncoderSettings s{};
    s.sampleRate = kRate;
    s.channelMode[0] = c.mode0;
    s.channelMode[1] = c.mode1;
    s.sbrMode = 1;
    s.bitsPerFrame[0] = bits0;
    s.bitsPerFrame[1] = bits1;
    EncoderAuxParams aux = *encoderGetAuxParams(h);
    aux.transport = c.transport;
    aux.layout = c.layout;
    if (encoderSetSettings(h, &s) != 1 || encoderSetAuxParams(h, &aux) != 1)
    {
        encoderDelete(h);
        return nullptr;
    }
    return h;
}

// The fewest bytes a frame of the mode may have (the tuning decides), as the multiplexer asks.
int lowestBits(const Case& c, int stream, int otherBits)
{
    // Tries each size from 47 to 599 bytes and stops at the first that opens, with the other
    // stream held at otherBits. No smaller size is tried, and 0 means that none was accepted. The
    // encoders opened here are only probes and are deleted at once.
    for (int bytes = 47; bytes < 600; ++bytes)
    {
        EncoderState* h = stream == 0 ? openAt(c, 8 * bytes, otherBits) : openAt(c, otherBits, 8 * bytes);
        encoderDelete(h);
        if (h != nullptr)
            return 8 * bytes;
    }
    return 0;
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class ReservoirWithSbr : public ::testing::TestWithParam<Case>
{
};

TEST_P(ReservoirWithSbr, NeverOverdrawnAndKeepsTheRate)
{
    const Case& c = GetParam();
    const int streams = c.mode1 != 0 ? 2 : 1;
    // With two streams the order matters. Stream 0 is searched with 1600 bits given to stream 1,
    // then stream 1 is searched with stream 0 at the size just found. The pair opened below is
    // therefore one the second search has already seen accepted.
    int bits[2] = {lowestBits(c, 0, 8 * 200), 0};
    if (streams == 2)
        bits[1] = lowestBits(c, 1, bits[0]);
    ASSERT_GT(bits[0], 0);
    if (c.mode0 == 1 && streams == 1)
    {
        EXPECT_EQ(bits[0], 8 * 47); // the system's mono rate
    }
    if (c.mode0 == 2 && streams == 1)
    {
        EXPECT_EQ(bits[0], 8 * 140); // the system's stereo rate
    }
    EncoderState* h = openAt(c, bits[0], bits[1]);
    ASSERT_NE(h, nullptr);

    static const std::vector<int16_t> pcm = variedInput();
    std::vector<uint8_t> a(8192), b(8192);
    uint8_t* out[2] = {a.data(), b.data()};
    const int32_t capacity[2] = {8192, 8192};
    long total[2] = {0, 0};
    int worst[2] = {0, 0};
    long frames = 0;
    size_t off = 0;
    for (;;)
    {
        // At most 4096 samples, 2048 left/right pairs or 8192 bytes, are offered per call. The
        // encoder may take less, so off moves by what it reports as consumed. Zero bytes with a
        // null pointer ask for the frames still held inside.
        const int32_t byteCount =
            off < pcm.size() ? static_cast<int32_t>(std::min<size_t>(pcm.size() - off, 4096) * 2) : 0;
        int32_t consumed = 0;
        int32_t written[2] = {0, 0};
        const int result = encoderEncodeFrame(h, byteCount > 0 ? pcm.data() + off : nullptr, byteCount,
                                              &consumed, out, capacity, written, nullptr);
        ASSERT_GE(result, 0) << "frame " << frames;
        off += static_cast<size_t>(consumed) / 2;
        if (byteCount == 0 && written[0] == 0)
            break;
        // Stream 0 alone tells whether the call gave a frame, and both streams are then added
        // under the same frame count.
        if (written[0] == 0)
            continue;
        ++frames;
        for (int k = 0; k < streams; ++k)
        {
            total[k] += written[k];
            worst[k] = std::max(worst[k], 8 * written[k]);
        }
    }
    // Checked before the rate is worked out, which divides by the frame count, and it makes the
    // run long enough for the limits below to mean something.
    ASSERT_GT(frames, 400);
    for (int k = 0; k < streams; ++k)
    {
        SCOPED_TRACE(testing::Message() << "stream " << k << ", " << bits[k] << " bits a frame");
        EncoderReservoirStats r{};
        ASSERT_EQ(encoderGetReservoirStats(h, k, &r), 1);
        EXPECT_EQ(r.overdrawn, 0) << "worst excess " << r.worstExcess << " bits";
        // Whatever the frames spent beyond their nominal size came out of the reservoir, which
        // starts full and holds at most 6144 bits a channel or eight frames.
        const int channels = (k == 0 ? c.mode0 : c.mode1) == 1 || (k == 0 ? c.mode0 : c.mode1) == 4 ? 1 : 2;
        // For mono at 376 bits a frame, eight frames give 3008 bits, less than 6144, so the
        // smaller limit holds. Stereo at 1120 bits gives 8960 against 12288.
        const long reservoir = std::min(6144 * channels, 8 * bits[k]);
        const long spent = 8 * total[k];
        // The tolerance is one reservoir in total, not per frame, so a lasting drift from the
        // nominal rate fails once it adds up to more than that. The lower limit catches a stream
        // that leaves bits unspent.
        EXPECT_LE(spent, frames * bits[k] + reservoir);
        EXPECT_GE(spent, frames * bits[k] - reservoir);
        // One frame can use its own share plus a full reservoir: in the mono case above 376 + 3008
        // = 3384 bits, or 423 bytes.
        EXPECT_LE(worst[k], bits[k] + reservoir);
        const double rate = static_cast<double>(spent) / frames * kRate / kFrameSamples;
        std::printf("figure %s stream %d: %d bits a frame, %.0f bit/s (nominal %.0f), worst frame %d bits, "
                    "overdrawn %d\n",
                    c.name, k, bits[k], rate, static_cast<double>(bits[k]) * kRate / kFrameSamples, worst[k],
                    r.overdrawn);
    }
    encoderDelete(h);
}

// The raw cases use the compact layout, the ADTS and LOAS cases the standard one. The last two set
// mode1 and so run a second, stereo stream beside the first.
INSTANTIATE_TEST_SUITE_P(
    LowestRates, ReservoirWithSbr,
    ::testing::Values(Case{"mono_raw", 1, 0, ENCODER_TRANSPORT_RAW, ENCODER_LAYOUT_COMPACT},
                      Case{"stereo_raw", 2, 0, ENCODER_TRANSPORT_RAW, ENCODER_LAYOUT_COMPACT},
                      Case{"stereo_mono_sbr_adts", 3, 0, ENCODER_TRANSPORT_ADTS, ENCODER_LAYOUT_STANDARD},
                      Case{"stereo_mono_sbr_raw", 3, 0, ENCODER_TRANSPORT_RAW, ENCODER_LAYOUT_COMPACT},
                      Case{"panning_raw", 4, 0, ENCODER_TRANSPORT_RAW, ENCODER_LAYOUT_COMPACT},
                      Case{"dual_mono_raw", 5, 0, ENCODER_TRANSPORT_RAW, ENCODER_LAYOUT_COMPACT},
                      Case{"mono_adts", 1, 0, ENCODER_TRANSPORT_ADTS, ENCODER_LAYOUT_STANDARD},
                      Case{"stereo_adts", 2, 0, ENCODER_TRANSPORT_ADTS, ENCODER_LAYOUT_STANDARD},
                      Case{"dual_mono_adts", 5, 0, ENCODER_TRANSPORT_ADTS, ENCODER_LAYOUT_STANDARD},
                      Case{"mono_loas", 1, 0, ENCODER_TRANSPORT_LOAS, ENCODER_LAYOUT_STANDARD},
                      Case{"stereo_loas", 2, 0, ENCODER_TRANSPORT_LOAS, ENCODER_LAYOUT_STANDARD},
                      Case{"mono_under_stereo_raw", 1, 2, ENCODER_TRANSPORT_RAW, ENCODER_LAYOUT_COMPACT},
                      Case{"panning_under_stereo_raw", 4, 2, ENCODER_TRANSPORT_RAW, ENCODER_LAYOUT_COMPACT}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
