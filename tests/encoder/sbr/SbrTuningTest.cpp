// Core-rate choice, configuration defaults and tuning against the tuning table's worked cases.
#include "SbrTuning.h"

#include <gtest/gtest.h>

#include <tuple>

namespace
{

TEST(SbrTuning, FindCoreRate)
{
    const struct
    {
        unsigned bitrate;
        int channels;
        unsigned inputRate;
        int monoTuning;
        int result;
        int coreRate;
    } cases[] = {
        {32000, 2, 44100, 0, 1, 22050}, // the stereo row 32000-36000 (28000-32000 excludes 32000)
        {32000, 2, 44100, 1, 1, 22050}, // mono row 16000-18000 at half the rate
        {20000, 2, 44100, 0, 0, 11025}, // no stereo row below 24000 bit/s anywhere
        {12000, 1, 48000, 0, 1, 24000}, // half the input rate: the row 12000-16000
        {22049, 1, 22049, 0, 0, -7},    // below 22050 Hz: untouched
        {20000, 1, 22050, 0, 0, 11025}, // input exactly 22050: 11025 reported, no row
    };
    for (const auto& c : cases)
    {
        int coreRate = -7;
        EXPECT_EQ(sbrFindCoreRate(0, c.bitrate, c.channels, c.inputRate, c.monoTuning, &coreRate), c.result)
            << c.bitrate << " " << c.channels << " " << c.inputRate;
        EXPECT_EQ(coreRate, c.coreRate) << c.bitrate << " " << c.channels << " " << c.inputRate;
    }
}

TEST(SbrTuning, InitConfigDefaultsAndRefusals)
{
    SbrConfig cfg{};
    EXPECT_EQ(sbrInitConfig(&cfg, 0, 3, 1024), -1);
    EXPECT_EQ(sbrInitConfig(&cfg, 1, 2, 1024), -1);
    EXPECT_EQ(cfg.coreCodecType, 1);
    ASSERT_EQ(sbrInitConfig(&cfg, 0, 2, 1024), 0);
    EXPECT_EQ(cfg.SR_MODE, 1);
    EXPECT_EQ(cfg.frameLength, 2048);
    EXPECT_EQ(cfg.startFreq, 5);
    EXPECT_EQ(cfg.stopFreq, 9);
    EXPECT_EQ(cfg.freqScale, 2);
    EXPECT_EQ(cfg.stereoMode, SBR_SWITCH_LRC);
    EXPECT_FLOAT_EQ(cfg.headerPeriodSeconds, 1.0f);
    const int32_t* words = reinterpret_cast<const int32_t*>(&cfg);
    EXPECT_EQ(words[22], 2048); // the core encoder reads the frame length by word
    EXPECT_EQ(words[40], 5);
    EXPECT_EQ(words[51], 2);
}

TEST(SbrTuning, ApplyTuningRowsAndBounds)
{
    SbrConfig cfg{};
    ASSERT_EQ(sbrInitConfig(&cfg, 0, 2, 1024), 0);
    EXPECT_EQ(sbrApplyTuning(&cfg, 64000, 1, 22050, 8, 24000, 0, 0, 0, 1), 0); // bound 64001
    EXPECT_EQ(cfg.startFreq, 13);
    EXPECT_EQ(cfg.stopFreq, 12);
    EXPECT_EQ(cfg.noiseFloorOffset, 3);
    EXPECT_EQ(cfg.freqScale, 1);
    EXPECT_EQ(sbrApplyTuning(&cfg, 64001, 1, 22050, 8, 24000, 0, 0, 0, 1), -1);

    // Quality 50 with two channels looks up 2 x 32000, the row 60000-76000: left/right coding.
    ASSERT_EQ(sbrInitConfig(&cfg, 0, 2, 1024), 0);
    ASSERT_EQ(sbrApplyTuning(&cfg, 20000, 2, 22050, 8, 24000, 50, 0, 0, 1), 0);
    EXPECT_EQ(cfg.bitrate, 64000);
    EXPECT_EQ(cfg.startFreq, 14);
    EXPECT_EQ(cfg.stereoMode, SBR_LEFT_RIGHT);

    // Quality 39, one channel at 44100 Hz out: 32000, the row 28000-36000.
    ASSERT_EQ(sbrInitConfig(&cfg, 0, 2, 1024), 0);
    ASSERT_EQ(sbrApplyTuning(&cfg, 100000, 1, 22050, 8, 24000, 39, 0, 0, 1), 0);
    EXPECT_EQ(cfg.bitrate, 32000);
    EXPECT_EQ(cfg.startFreq, 10);
    EXPECT_EQ(cfg.stopFreq, 9);

    // Mono tuning of a stereo stream: mono row at half the rate, left/right, channels stay 2.
    ASSERT_EQ(sbrInitConfig(&cfg, 0, 2, 1024), 0);
    ASSERT_EQ(sbrApplyTuning(&cfg, 40000, 2, 22050, 8, 24000, 0, 0, 1, 1), 0);
    EXPECT_EQ(cfg.channels, 2);
    EXPECT_EQ(cfg.stereoMode, SBR_LEFT_RIGHT);
    EXPECT_EQ(cfg.startFreq, 4);     // mono 18000-22000
    EXPECT_EQ(cfg.freqResFixfix, 1); // 20000 bit/s is not below 20000
    EXPECT_EQ(cfg.harmonicsOption, 1);

    // Low stereo rates clear the frequency resolution.
    ASSERT_EQ(sbrInitConfig(&cfg, 0, 2, 1024), 0);
    ASSERT_EQ(sbrApplyTuning(&cfg, 24000, 2, 22050, 8, 24000, 0, 0, 0, 1), 0);
    EXPECT_EQ(cfg.freqResFixfix, 0);
    EXPECT_EQ(cfg.freqResFill, 0);
    EXPECT_EQ(cfg.harmonicsOption, 1);

    // Added sinusoids stay on at the lowest rates and with the primed tables:
    // a tone in the high band is not left to noise-like copy of the low band.
    for (const auto& [rate, channels, variant] : {std::tuple{14000u, 1, 0}, std::tuple{12000u, 1, 1},
                                                  std::tuple{14000u, 1, 1}, std::tuple{24000u, 1, 1}})
    {
        ASSERT_EQ(sbrInitConfig(&cfg, 0, channels, 1024), 0);
        ASSERT_EQ(sbrApplyTuning(&cfg, rate, channels, 22050, 8, 24000, 0, variant, 0, 1), 0)
            << rate << " bit/s, " << channels << " channel(s), variant " << variant;
        EXPECT_EQ(cfg.harmonicsOption, 1)
            << rate << " bit/s, " << channels << " channel(s), variant " << variant;
    }

    // Tuned again at a higher rate (the encoder tunes its slots at creation with its default rate,
    // then with the settings), the slot gets back what the low rate switched off.
    ASSERT_EQ(sbrInitConfig(&cfg, 0, 2, 1024), 0);
    ASSERT_EQ(sbrApplyTuning(&cfg, 14000, 1, 22050, 8, 24000, 0, 0, 0, 1), 0);
    EXPECT_EQ(cfg.freqResFixfix, 0);
    ASSERT_EQ(sbrApplyTuning(&cfg, 48000, 1, 22050, 8, 24000, 0, 0, 0, 1), 0);
    EXPECT_EQ(cfg.freqResFixfix, 1);
    EXPECT_EQ(cfg.freqResFill, 1);
    EXPECT_EQ(cfg.freqResTrail, 1);
    EXPECT_EQ(cfg.harmonicsOption, 1);

    cfg.coreCodecType = 99;
    EXPECT_EQ(sbrApplyTuning(&cfg, 32000, 2, 22050, 8, 24000, 0, 0, 0, 1), -1);
}

TEST(SbrTuning, LimitStopFreq)
{
    // Start 14 channels (4823 Hz) + 35/128 of 44100 Hz = 16881 Hz: index 9 (16193 Hz) is the last within.
    EXPECT_EQ(sbrLimitStopFreq(5, 44100, 0), 9);
    EXPECT_EQ(sbrLimitStopFreq(15, 44100, 0), 13);
    EXPECT_EQ(sbrLimitStopFreq(0, 48000, 0), 7); // 2625 + 12000 Hz: 38 channels (14250 Hz) fit, 41 do not
}

} // namespace
