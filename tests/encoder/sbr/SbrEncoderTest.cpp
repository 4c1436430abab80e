// The encoder instance: open and its reports, refused settings, header repetition, bandwidth
// following and the stop-frequency services.
#include "FreqBandTables.h"
#include "SbrTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{

TEST(SbrEncoder, OpenReportsTheSbrRange)
{
    SbrConfig cfg = tunedConfig(2, 40000);
    OpenEncoder e(cfg);
    ASSERT_NE(e.enc, nullptr);
    EXPECT_EQ(sbrGetNumChannels(e.enc), 2);
    EXPECT_EQ(sbrGetNumOutChannels(e.enc), 2);
    // The checks reach into the encoder's internal tables and compare them with what the payload
    // reports to the caller, so the two views must agree.
    const SbrCommonData* c = e.enc->common;
    EXPECT_EQ(c->sbrSampleRate, 44100);
    // Low-resolution borders count QMF bands of 44100 / 128 = 344.53 Hz, 64 of which span 0 to
    // 22050 Hz, so the first border times that width is the crossover in Hz.
    EXPECT_FLOAT_EQ(e.payload->crossoverFreq, c->lowResTable[0] * 44100.0f / 128.0f);
    // With no crossover offset in force, the coded range starts on the very first master border.
    EXPECT_EQ(c->lowResTable[0], c->masterTable[0]);
    EXPECT_EQ(e.payload->channels, 2);
    EXPECT_EQ(e.enc->control->headerPeriod, 21);
    EXPECT_FLOAT_EQ(e.payload->startFreq, static_cast<float>(getStartFreqHz(cfg.startFreq, 64, 44100, 0, 1)));
    EXPECT_EQ(e.enc->header->headerExtra2, 0);
}

TEST(SbrEncoder, RefusesSettingsItCannotCode)
{
    PayloadBuffers* payload = createPayloadBuffers(4096);
    // Each case spoils one valid configuration. handleUntouched tells whether the refusal comes
    // before sbrOpen writes the caller's handle (only the channel count) or after, when the handle
    // has been set to null.
    const struct
    {
        const char* what;
        void (*edit)(SbrConfig&);
        bool handleUntouched;
    } cases[] = {
        {"three channels", [](SbrConfig& c) { c.channels = 3; }, true},
        {"start index 16", [](SbrConfig& c) { c.startFreq = 16; }, false},
        {"stop index 16", [](SbrConfig& c) { c.stopFreq = 16; }, false},
        {"frequency scale 4", [](SbrConfig& c) { c.freqScale = 4; }, false},
        {"noise bands 4", [](SbrConfig& c) { c.noiseBands = 4; }, false},
        {"SR_MODE 2", [](SbrConfig& c) { c.SR_MODE = 2; }, false},
        {"frame length 1000", [](SbrConfig& c) { c.frameLength = 1000; }, false},
        {"eight static envelopes", [](SbrConfig& c) { c.log2NumEnvStatic = 3; }, false},
        {"range too wide",
         [](SbrConfig& c)
         {
             // Both indices are within their own limits here; it is the combined span that is
             // refused.
             c.startFreq = 0;
             c.stopFreq = 13;
         },
         false},
    };
    for (const auto& c : cases)
    {
        SbrConfig cfg = tunedConfig(1, 24000);
        c.edit(cfg);
        // A non-null marker that is only compared, never dereferenced. Starting from null would
        // hide the difference between a handle left alone and one that was cleared.
        SbrEncoder* enc = reinterpret_cast<SbrEncoder*>(16);
        // sbrOpen returns null on success and an error otherwise, so a non-null result is the
        // expected refusal.
        EXPECT_NE(sbrOpen(&enc, &cfg, payload), nullptr) << c.what;
        EXPECT_EQ(enc == reinterpret_cast<SbrEncoder*>(16), c.handleUntouched) << c.what;
        if (!c.handleUntouched)
        {
            EXPECT_EQ(enc, nullptr) << c.what;
        }
    }
    destroyPayloadBuffers(&payload);
}

TEST(SbrEncoder, HeaderRepetition)
{
    std::vector<float> silence(2048 * 2, 0.0f);
    for (float period : {1.0f, 0.0f})
    {
        SbrConfig cfg = tunedConfig(1, 24000);
        cfg.headerPeriodSeconds = period;
        OpenEncoder e(cfg);
        // 45 frames take in the headers at frames 0, 21 and 42, so the repeat is seen twice after
        // the initial header.
        for (int frame = 0; frame < 45; ++frame)
        {
            ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, silence.data()), nullptr);
            // One second at 44100 Hz holds 44100 / 2048 = 21.5 frames, cut to a period of 21. A
            // period of zero means one header at the start and no repeats.
            const bool header = period > 0 ? frame % 21 == 0 : frame == 0;
            // The limit is 1 rather than 0, so a frame that spends a single bit on the header part
            // still counts as having no header.
            EXPECT_EQ(e.payload->headerBits > 1, header) << "frame " << frame << " period " << period;
            EXPECT_EQ(bitBufferGetBitCount(e.payload->buffer), e.payload->headerBits + e.payload->dataBits);
        }
    }
    // A null encoder is accepted as nothing to do and reports success, even with the other
    // arguments null.
    EXPECT_EQ(sbrEncodeFrame(nullptr, nullptr, nullptr), nullptr);
}

TEST(SbrEncoder, EncodesEveryStereoModeWithoutFault)
{
    std::vector<float> tone(2048 * 2);
    // i / 2 gives both samples of an interleaved pair the same value, so left and right are
    // identical. The tone is 0.37 / (2 * pi) * 44100, about 2597 Hz.
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * static_cast<float>(std::sin(0.37 * static_cast<double>(i / 2)));
    for (int mode : {1, 2, 3})
    {
        SbrConfig cfg = tunedConfig(2, 40000);
        cfg.stereoMode = mode;
        OpenEncoder e(cfg);
        for (int frame = 0; frame < 5; ++frame)
        {
            ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, tone.data()), nullptr);
            EXPECT_EQ(bitBufferGetBitCount(e.payload->buffer), e.payload->headerBits + e.payload->dataBits);
        }
    }
    // Panning takes one input channel but yields two output channels, so this instance must report
    // 2 where the configuration says 1.
    SbrConfig pan = tunedConfig(1, 24000);
    pan.panningMode = 1;
    OpenEncoder e(pan);
    ASSERT_NE(e.enc, nullptr);
    EXPECT_EQ(sbrGetNumOutChannels(e.enc), 2);
    for (int frame = 0; frame < 5; ++frame)
        ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, tone.data()), nullptr);
}

TEST(SbrEncoder, BandwidthFollowingStaysWithinTheCrossoverField)
{
    SbrConfig cfg = tunedConfig(1, 24000);
    cfg.bandwidthAdaptOption = 1;
    OpenEncoder e(cfg);
    ASSERT_EQ(e.payload->bandwidthAdaptive, 1);
    // The test picks choice 2 below, so at least three entries must exist.
    ASSERT_GE(e.payload->numBandwidthChoices, 3);
    std::vector<float> silence(2048, 0.0f);
    // A fall applies at once and forces a header.
    e.payload->requestedBandwidth = e.payload->bandwidthChoices[2];
    ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, silence.data()), nullptr);
    // The first frame has a header in any case. The second would normally have none, so a header
    // there shows that the bandwidth change forced it.
    ASSERT_EQ(sbrEncodeFrame(e.enc, e.payload, silence.data()), nullptr);
    EXPECT_EQ(e.enc->header->xoverBand, 2);
    EXPECT_GT(e.payload->headerBits, 1);
    // xoverBand counts master bands from the bottom: with 2, the high-resolution table drops the
    // first two and begins at masterTable[2].
    EXPECT_EQ(e.enc->common->highResTable[0], e.enc->common->masterTable[2]);
    // A bandwidth on no master border within the 3-bit field is refused, not written.
    e.payload->requestedBandwidth = 100.0f;
    EXPECT_NE(sbrEncodeFrame(e.enc, e.payload, silence.data()), nullptr);
    EXPECT_EQ(e.enc->header->xoverBand, 2);
    // The refused frame leaves no stale payload behind.
    EXPECT_EQ(e.payload->headerBits + e.payload->dataBits, 0);
    EXPECT_EQ(bitBufferGetBitCount(e.payload->buffer), 0);
}

TEST(SbrEncoder, StopFrequencyServices)
{
    SbrConfig cfg = tunedConfig(1, 24000);
    OpenEncoder e(cfg);
    // Passed in as the wish and overwritten with the stop frequency actually chosen.
    float bandwidth = 16000.0f;
    ASSERT_EQ(sbrAdjustStopFreq(e.enc, &bandwidth, &cfg), nullptr);
    EXPECT_EQ(bandwidth, static_cast<float>(getStopFreqHz(e.enc->header->stopFreq, 64, 44100)));
    // 1400 Hz is a little over four QMF bands (4 * 344.53 = 1378 Hz), the largest distance allowed
    // from the wish.
    EXPECT_LE(std::abs(bandwidth - 16000.0f), 1400.0f);
    // Multiplying before the integer division keeps the precision, and the result is cut to whole
    // Hz: border 46 would give 2028600 / 128 = 15848.
    EXPECT_EQ(e.enc->common->masterTable[e.enc->common->numMasterBands] * 44100 / 128,
              static_cast<int>(bandwidth));
    std::vector<float> silence(2048, 0.0f);
    // Encoding must still work after the stop frequency was changed on an open instance.
    EXPECT_EQ(sbrEncodeFrame(e.enc, e.payload, silence.data()), nullptr);

    // Below the lowest border: truncated to a multiple of h / 64 Hz.
    const double step = 22050.0 / 64;
    // 1000 / 344.53 = 2.9, cut to 2, which gives 689.06 Hz.
    EXPECT_DOUBLE_EQ(sbrSnapBandwidth(e.enc, 1000.0f), 2 * step);
    const int border = e.enc->common->lowResTable[2];
    // Half a band above a border falls back to that border.
    EXPECT_DOUBLE_EQ(sbrSnapBandwidth(e.enc, static_cast<float>((border + 0.5) * step)), border * step);
}

TEST(SbrEncoder, VersionTexts)
{
    char buffer[24];
    // The fill makes bytes that sbrGetVersion leaves alone recognisable. The first text with its
    // terminator takes bytes 0 to 11, the second bytes 20 to 23, and the gap between must keep the
    // fill.
    std::memset(buffer, 'x', sizeof buffer);
    sbrGetVersion(buffer);
    EXPECT_STREQ(buffer, "Nov 14 2003");
    EXPECT_STREQ(buffer + 20, "3.0");
    for (int i = 12; i < 20; ++i)
        EXPECT_EQ(buffer[i], 'x');
    SbrConfig cfg{};
    cfg.configFlag = 7;
    EXPECT_EQ(sbrGetConfigFlag(&cfg), 7);
}

} // namespace

namespace
{

// Every tuning row the system can select (core 22050 Hz, plain and alternative columns) opens with
// well-formed band tables that a dual-rate decoder accepts.
TEST(SbrEncoder, EveryTuningRowOfTheSystemOpens)
{
    int rows = 0;
    for (const SbrTuningRow& row : kSbrTuningTable)
    {
        if (row.coreSampleRate != 22050)
            continue;
        for (int variant = 0; variant <= 1; ++variant)
        {
            SbrConfig cfg{};
            // The set-up calls return 0 on success, unlike sbrOpen with its null. sbrInitConfig
            // comes first because sbrApplyTuning then works on the initialised configuration.
            ASSERT_EQ(sbrInitConfig(&cfg, 0, 2, 1024), 0);
            ASSERT_EQ(sbrApplyTuning(&cfg, static_cast<unsigned>(row.bitrateFrom), row.channels, 22050, 8,
                                     24000, 0, variant, 0, 1),
                      0);
            // The tuned stop index is capped for the chosen start index, since a start and stop
            // that are each valid can still span too wide a range to open.
            cfg.stopFreq = std::min(cfg.stopFreq, sbrLimitStopFreq(cfg.startFreq, 44100, 0));
            cfg.startFreqCopy = cfg.startFreq;
            SCOPED_TRACE(::testing::Message()
                         << row.bitrateFrom << " bit/s, " << row.channels << " ch, variant " << variant);
            OpenEncoder e(cfg);
            ASSERT_NE(e.enc, nullptr);
            const SbrCommonData& c = *e.enc->common;
            EXPECT_LE(c.numMasterBands, 48);
            EXPECT_LE(c.numLowResBands, 24);
            // Band 32 lies at 32 * 344.53 = 11025 Hz, half the core rate of 22050 Hz; starting at
            // or above it would leave a gap over the core signal.
            EXPECT_LT(c.lowResTable[0], 32); // below the core's Nyquist frequency
            // Borders must rise strictly, as two equal ones would make an empty band.
            for (int i = 0; i < c.numHighResBands; ++i)
                EXPECT_LT(c.highResTable[i], c.highResTable[i + 1]);
            // Both resolutions describe the same range, so they have to end on the same border.
            EXPECT_EQ(c.lowResTable[c.numLowResBands], c.highResTable[c.numHighResBands]);
            EXPECT_EQ(c.highResTable[c.numHighResBands] * 44100 / 128,
                      getStopFreqHz(cfg.stopFreq, 64, 44100));
            EXPECT_GE(e.enc->channel[0]->envData.numNoiseBands, 1);
            ++rows;
        }
    }
    // Sixteen matching rows, each opened in two variants. The count keeps the test from passing
    // when the rate filter selects too few rows or none.
    EXPECT_EQ(rows, 2 * 16);
}

} // namespace
