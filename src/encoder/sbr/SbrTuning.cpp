/*
 * Turns a bit rate, channel count and core rate into SBR settings by looking them up in one
 * constant table. sbrFindCoreRate searches for a core rate that has a row; sbrApplyTuning, given
 * that rate, finds the row again and copies its fields into the configuration. The defaults of
 * sbrInitConfig have to be written first, because sbrApplyTuning reads the core type and
 * splitStream from cfg and leaves many other fields as they are. sbrLimitStopFreq does not use the
 * table, only the start and stop frequency functions.
 */
#include "SbrTuning.h"

#include "FreqBandTables.h"

// For one channel count and core rate the bit-rate ranges join without gap or overlap, so at most
// one row matches; a new row has to keep that, since the search takes the first hit. The top
// ranges end at 64001 and 128001 because the end is exclusive: 64000 mono and 128000 stereo still
// match. Stereo rows start at 24000 bit/s and a 16000 Hz core. Should SBR_TUNING_ROWS exceed the
// rows listed, the rest are zero and their empty range [0, 0) matches nothing.
const SbrTuningRow kSbrTuningTable[SBR_TUNING_ROWS] = {
    {0, 8000, 10000, 11025, 1, 5, 4, 6, 6, 1, 0, 6, 0, 3},
    {0, 10000, 12000, 11025, 1, 8, 5, 12, 9, 1, 0, 6, 0, 3},
    {0, 12000, 16000, 11025, 1, 12, 8, 13, 8, 1, 0, 6, 0, 3},
    {0, 8000, 10000, 12000, 1, 4, 3, 6, 6, 1, 0, 6, 0, 3},
    {0, 10000, 12000, 12000, 1, 7, 4, 11, 8, 1, 0, 6, 0, 3},
    {0, 12000, 16000, 12000, 1, 11, 7, 12, 8, 1, 0, 6, 0, 3},
    {0, 8000, 10000, 16000, 1, 1, 1, 0, 0, 1, 0, 6, 0, 3},
    {0, 10000, 12000, 16000, 1, 2, 1, 6, 0, 1, 0, 6, 0, 3},
    {0, 12000, 16000, 16000, 1, 4, 2, 6, 0, 1, 0, 6, 0, 3},
    {0, 16000, 18000, 16000, 1, 4, 2, 8, 3, 1, 0, 6, 0, 3},
    {0, 18000, 22000, 16000, 1, 6, 5, 11, 7, 2, 0, 6, 0, 2},
    {0, 22000, 28000, 16000, 1, 10, 9, 12, 8, 2, 0, 6, 0, 2},
    {0, 28000, 36000, 16000, 1, 12, 12, 13, 13, 2, 0, 3, 0, 2},
    {0, 36000, 44000, 16000, 1, 14, 14, 13, 13, 2, 0, 3, 0, 1},
    {0, 44000, 64001, 16000, 1, 15, 15, 13, 13, 2, 0, 3, 0, 1},
    {0, 8000, 11369, 22050, 1, 1, 1, 1, 1, 1, 0, 6, 0, 3},
    {0, 11369, 16000, 22050, 1, 3, 1, 4, 4, 1, 0, 6, 0, 3},
    {0, 16000, 18000, 22050, 1, 3, 1, 5, 4, 1, 0, 6, 0, 3},
    {0, 18000, 22000, 22050, 1, 4, 4, 8, 5, 2, 0, 6, 0, 2},
    {0, 22000, 28000, 22050, 1, 7, 6, 8, 6, 2, 0, 6, 0, 2},
    {0, 28000, 36000, 22050, 1, 10, 10, 9, 9, 2, 0, 3, 0, 2},
    {0, 36000, 44000, 22050, 1, 11, 11, 10, 10, 2, 0, 3, 0, 1},
    {0, 44000, 64001, 22050, 1, 13, 13, 12, 12, 2, 0, 3, 0, 1},
    {0, 8000, 12000, 24000, 1, 1, 1, 1, 1, 1, 0, 6, 0, 3},
    {0, 12000, 16000, 24000, 1, 3, 1, 4, 4, 1, 0, 6, 0, 3},
    {0, 16000, 18000, 24000, 1, 3, 1, 5, 4, 1, 0, 6, 0, 3},
    {0, 18000, 22000, 24000, 1, 4, 3, 8, 5, 2, 0, 6, 0, 2},
    {0, 22000, 28000, 24000, 1, 7, 6, 8, 6, 2, 0, 6, 0, 2},
    {0, 28000, 36000, 24000, 1, 10, 10, 9, 9, 2, 0, 3, 0, 2},
    {0, 36000, 44000, 24000, 1, 11, 11, 10, 10, 2, 0, 3, 0, 1},
    {0, 44000, 64001, 24000, 1, 13, 13, 11, 11, 2, 0, 3, 0, 1},
    {0, 24000, 28000, 16000, 2, 8, 7, 10, 8, 1, 0, -3, 3, 3},
    {0, 28000, 36000, 16000, 2, 10, 9, 12, 11, 2, 0, -3, 3, 2},
    {0, 36000, 44000, 16000, 2, 13, 13, 13, 13, 2, 0, -3, 3, 2},
    {0, 44000, 52000, 16000, 2, 15, 15, 13, 13, 2, 0, -3, 3, 2},
    {0, 52000, 60000, 16000, 2, 15, 15, 13, 13, 3, 0, -3, 3, 1},
    {0, 60000, 76000, 16000, 2, 15, 15, 13, 13, 3, 0, -3, 1, 1},
    {0, 76000, 128001, 16000, 2, 15, 15, 13, 13, 3, 0, -3, 1, 1},
    {0, 24000, 28000, 22050, 2, 5, 4, 6, 5, 1, 0, -3, 3, 3},
    {0, 28000, 32000, 22050, 2, 5, 4, 8, 7, 2, 0, -3, 3, 2},
    {0, 32000, 36000, 22050, 2, 7, 6, 8, 7, 2, 0, -3, 3, 2},
    {0, 36000, 44000, 22050, 2, 10, 10, 9, 9, 2, 0, -3, 3, 2},
    {0, 44000, 52000, 22050, 2, 12, 12, 9, 9, 3, 0, -3, 3, 2},
    {0, 52000, 60000, 22050, 2, 13, 13, 10, 10, 3, 0, -3, 3, 1},
    {0, 60000, 76000, 22050, 2, 14, 14, 12, 12, 3, 0, -3, 1, 1},
    {0, 76000, 128001, 22050, 2, 14, 14, 12, 12, 3, 0, -3, 1, 1},
    {0, 24000, 28000, 24000, 2, 5, 5, 6, 6, 1, 0, -3, 3, 3},
    {0, 28000, 36000, 24000, 2, 7, 6, 8, 7, 2, 0, -3, 3, 2},
    {0, 36000, 44000, 24000, 2, 10, 10, 9, 9, 2, 0, -3, 3, 2},
    {0, 44000, 52000, 24000, 2, 12, 12, 9, 9, 3, 0, -3, 3, 2},
    {0, 52000, 60000, 24000, 2, 13, 13, 10, 10, 3, 0, -3, 3, 1},
    {0, 60000, 76000, 24000, 2, 14, 14, 12, 12, 3, 0, -3, 1, 1},
    {0, 76000, 128001, 24000, 2, 15, 15, 12, 12, 3, 0, -3, 1, 1},
};

namespace
{

// Null when no row fits. Mono 12000 bit/s at a 24000 Hz core passes over the 8000 to 12000 row,
// whose end is exclusive, and takes the next one with start index 3.
const SbrTuningRow* findRow(int coreCodecType, unsigned bitrate, int channels, int coreRate)
{
    for (const SbrTuningRow& row : kSbrTuningTable)
    {
        if (row.coreCodecType == coreCodecType && row.channels == channels &&
            row.coreSampleRate == coreRate && static_cast<unsigned>(row.bitrateFrom) <= bitrate &&
            bitrate < static_cast<unsigned>(row.bitrateTo))
            return &row;
    }
    return nullptr;
}

} // namespace

int sbrFindCoreRate(int coreCodecType, unsigned bitrate, int channels, unsigned inputRate, int monoTuning,
                    int* coreRate)
{
    // Half of such an input rate lies below 11025, the lowest core rate in the table. *coreRate is
    // left as it was.
    if (inputRate < 22050)
        return 0;
    // A pair tuned as mono is looked up as one channel at half the bit rate: stereo at 20000 bit/s
    // has no row of its own, but mono at 10000 does.
    if (monoTuning && channels == 2)
    {
        channels = 1;
        bitrate >>= 1;
    }
    const int half = static_cast<int>(inputRate / 2);
    if (findRow(coreCodecType, bitrate, channels, half) != nullptr)
    {
        *coreRate = half;
        return 1;
    }
    // Lower core rates, tried from high to low. A step applies only if its rate is below half the
    // input rate, so the core rate is not raised here. Input at 96000 Hz and 64000 bit/s stereo
    // finds no row at 48000 and settles on 22050.
    const struct
    {
        unsigned above;
        int rate;
    } chain[] = {{44100, 22050}, {32000, 16000}, {24000, 12000}};
    for (const auto& step : chain)
    {
        if (inputRate > step.above && findRow(coreCodecType, bitrate, channels, step.rate) != nullptr)
        {
            *coreRate = step.rate;
            return 1;
        }
    }
    *coreRate = 11025;
    // An input of exactly 22050 Hz has already tried 11025 as its half rate. *coreRate holds 11025
    // here even when the result is 0.
    if (inputRate > 22050)
        return findRow(coreCodecType, bitrate, channels, 11025) != nullptr ? 1 : 0;
    return 0;
}

// The core type, and for a valid ratio SR_MODE too, are stored before the last check, so a call
// that returns -1 may already have changed cfg.
int sbrInitConfig(SbrConfig* cfg, int coreCodecType, int ratio, int coreFrameLength)
{
    if (cfg == nullptr)
        return -1;
    cfg->coreCodecType = coreCodecType;
    if (ratio != 1 && ratio != 2)
        return -1;
    cfg->SR_MODE = ratio == 2 ? 1 : 0;
    if (coreCodecType != 0)
        return -1;
    cfg->bitrate = 0;
    cfg->channels = 0;
    cfg->coreSampleRate = 0;
    cfg->auxValue = 0;
    cfg->referenceBitrate = 0;
    cfg->headerPeriodSeconds = 1.0f;
    cfg->sharedOption = 0;
    cfg->crcFlag = 0;
    cfg->bandwidthAdaptEnable = 1;
    cfg->harmonicsOption = 1;
    cfg->freqResFixfix = 1;
    cfg->transientThreshold = 6000.0f;
    cfg->transientOption = 0.0f;
    for (int32_t& p : cfg->noiseFloorParams)
        p = 0;
    // Counted at the SBR rate: a core frame of 1024 samples with ratio 2 gives 2048.
    cfg->frameLength = ratio * coreFrameLength;
    cfg->ampRes = 1;
    cfg->noiseFloorOffset = 6;
    cfg->transientStopFreq = 0;
    cfg->spare26 = 1;
    cfg->allowSpread = 1;
    cfg->staticFraming = 0;
    cfg->log2NumEnvStatic = 1;
    cfg->freqResFill = 1;
    cfg->freqResTrail = 1;
    cfg->stereoMode = SBR_SWITCH_LRC;
    cfg->deltaTimeEnable = 1;
    cfg->firstEnvFreqBias = 0.3f;
    cfg->freqBiasIncrement = 0.3f;
    cfg->invfOption = 4;
    cfg->envOption = 2;
    cfg->detectorOption = 2;
    cfg->standardLayout = 0;
    // Start and stop index, noise bands, frequency scale and stereo mode hold these defaults only
    // until sbrApplyTuning replaces them from the matching row; startFreqCopy is not updated
    // there.
    cfg->startFreq = 5;
    cfg->stopFreq = 9;
    cfg->configFlag = 0;
    cfg->monoAsStereo = 0;
    cfg->panningMode = 0;
    cfg->panningVariant = 3;
    cfg->bandwidthAdaptOption = 0;
    cfg->startFreqCopy = 5;
    cfg->splitStream = 0;
    cfg->freqScale = 2;
    cfg->alterScale = 1;
    cfg->noiseBands = 2;
    cfg->limiterBands = 2;
    cfg->limiterGains = 2;
    cfg->interpolFreq = 1;
    cfg->smoothingMode = 0;
    return 0;
}

// The stream's channels, rates and bit rate are written before the row is looked up, so they have
// changed even when no row fits and -1 comes back; the tuned fields have not.
int sbrApplyTuning(SbrConfig* cfg, unsigned bitrate, int channels, int coreSampleRate, int auxValue,
                   int referenceBitrate, unsigned quality, int freqVariant, int monoTuning, int doubleRate)
{
    if (cfg == nullptr || cfg->coreCodecType == 99)
        return -1;
    cfg->channels = channels;
    cfg->coreSampleRate = coreSampleRate;
    cfg->auxValue = auxValue;
    cfg->referenceBitrate = referenceBitrate;
    const int outputRate = doubleRate == 1 ? 2 * coreSampleRate : coreSampleRate;
    const bool tunedAsMono = monoTuning != 0 && channels == 2;
    const int lookupChannels = tunedAsMono ? 1 : channels;
    unsigned lookup = tunedAsMono ? bitrate >> 1 : bitrate;
    // A nonzero quality overrides bitrate with a fixed rate per channel: quality 50 on a stereo
    // pair looks up 2 * 32000 = 64000 bit/s, and cfg->bitrate records that value instead of the
    // argument.
    if (quality != 0)
    {
        unsigned perChannel = quality < 30   ? 24000
                              : quality < 40 ? 28000
                              : quality < 60 ? 32000
                              : quality < 75 ? 40000
                                             : 48000;
        lookup = perChannel * static_cast<unsigned>(lookupChannels);
        // One channel at these output rates is lifted to 32000 for low quality. Below 30 this
        // changes the row: 24000 would fall in 22000 to 28000 with start index 7, while 32000 gets
        // start index 10.
        if (lookupChannels == 1 && (outputRate == 44100 || outputRate == 48000) && quality < 40)
            lookup = 32000;
        cfg->bitrate = static_cast<int32_t>(lookup);
    }
    else
    {
        cfg->bitrate = static_cast<int32_t>(bitrate);
    }
    const SbrTuningRow* row = findRow(cfg->coreCodecType, lookup, lookupChannels, coreSampleRate);
    if (row == nullptr)
        return -1;
    // The primed columns hold a second pair of start and stop indices; in many rows they are lower
    // than the plain ones, at the lowest rates above all.
    const bool primed = cfg->coreCodecType == 0 && freqVariant != 0;
    cfg->startFreq = primed ? row->startFreqPrimed : row->startFreq;
    cfg->stopFreq = primed ? row->stopFreqPrimed : row->stopFreq;
    cfg->noiseBands = row->noiseBands;
    for (int32_t& p : cfg->noiseFloorParams)
        p = row->noiseFloorParam;
    cfg->noiseFloorOffset = row->noiseFloorOffset;
    cfg->freqScale = row->freqScale;
    // A mono row carries stereo mode 0, which does not describe two channels, so a pair tuned as
    // mono is set to left/right here. splitStream outranks both that and the row.
    cfg->stereoMode = cfg->splitStream ? SBR_COUPLED : tunedAsMono ? SBR_LEFT_RIGHT : row->stereoMode;

    // The low-bitrate switches below decide both ways: a slot tuned before at a lower rate (the
    // encoder's defaults) does not keep its frequency resolution off.
    cfg->freqResFixfix = 1;
    cfg->freqResFill = 1;
    cfg->freqResTrail = 1;
    // Added sinusoids stay on at every rate: without them a decoder rebuilds a tone in the high band
    // as noise-like copy of the low band, whose peaks stand up to 9 dB over the tone's. They cost a
    // bit per band only in frames that carry one.
    cfg->harmonicsOption = 1;
    auto clearFreqRes = [cfg]
    {
        cfg->freqResFixfix = 0;
        cfg->freqResFill = 0;
        cfg->freqResTrail = 0;
    };
    // With splitStream set the frequency resolution stays on at any bit rate.
    if (!cfg->splitStream)
    {
        if (lookupChannels == 1)
        {
            // The limits apply to the looked-up rate, so a pair tuned as mono at 36000 bit/s
            // counts as 18000 and loses its resolution.
            if (lookup < 20000)
                clearFreqRes();
            // The primed columns extend the mono limit from below 20000 up to and including 24000.
            if (primed && lookup <= 24000)
                clearFreqRes();
        }
        else if (lookup < 28000)
        {
            clearFreqRes();
        }
    }
    cfg->freqVariant = freqVariant;
    return 0;
}

int sbrLimitStopFreq(int startIndex, int sbrRate, int coreCodecType)
{
    const int f0 = getStartFreqHz(startIndex, 64, sbrRate, coreCodecType, 0);
    // k counts channels of a 64-channel analysis, each sbrRate / 128 Hz wide. The allowed span
    // above the start is 32 * 48000 / 128 = 12000 Hz at 48000 and 12058 Hz at 44100; the 48
    // channels used otherwise give 12000 Hz at 32000.
    const int k = sbrRate == 44100 ? 35 : (sbrRate == 48000 ? 32 : 48);
    const int limit = f0 + static_cast<int>(static_cast<int64_t>(k) * sbrRate / 128);
    int index = 13;
    // Index 0 is returned without a test, so its frequency may still lie above the limit.
    while (index > 0 && getStopFreqHz(index, 64, sbrRate) > limit)
        --index;
    return index;
}

int sbrGetConfigFlag(const SbrConfig* cfg)
{
    return cfg->configFlag;
}
