/*
 * Sets up, runs, retunes and closes an SBR encoder instance. Opening checks the configuration,
 * copies it into the shared common and header records, derives the frequency band tables from them
 * and only then builds one analysis chain per channel, because the parts of a chain are sized from
 * those tables. Each frame settles whether a header is due, follows a requested crossover change
 * by rebuilding the tables and refitting the coders, and then hands the samples to
 * sbrExtractEnvelope. Failures are reported as a non-null record, and a failed open releases
 * whatever was already built.
 */
#include "SbrEncoder.h"

#include "EnvelopeCoder.h"
#include "EnvelopeExtractor.h"
#include "FreqBandTables.h"
#include "NoiseFloorEstimator.h"
#include "PanningEncoder.h"
#include "QmfBank.h"
#include "SbrRecords.h"
#include "TonalityExtractor.h"
#include "TransientDetector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace
{

// One record with static storage serves every failure here, so callers test the returned pointer
// against null and never free it.
const ErrorRecord kError = ENCODER_ERROR_RECORD;

constexpr int kQmfBands = 64;
// The tonality estimates are taken from the newest QMF columns, up to one and a half frames ahead of
// the frame the envelopes code. Two frames of look-ahead in their buffer keep the estimates of the
// coded frame, so that its noise floor, inverse filtering and added sinusoids describe that frame:
// a sinusoid flagged a frame early or late leaves the decoder to scale up the low band instead.
constexpr int kTonalityLookAheadFrames = 2;

// Also serves as the cleanup for a partly built channel: createSbrChannel calls it from its
// failure paths, when later members have not been created yet. The slot is cleared at the end, so
// a second call returns at the null test.
void destroySbrChannel(SbrChannel** slot)
{
    SbrChannel* ch = *slot;
    if (ch == nullptr)
        return;
    destroyFrameGrid(ch->gridGen);
    destroyQmfBank(&ch->qmf);
    destroyEnvCoder(ch->envCoder);
    destroyEnvCoder(ch->noiseCoder);
    destroyEnvExtractor(ch->envExtractor);
    destroyTonCorrParamExtr(ch->tonality, 0);
    destroyTransientDetector(ch->transientDetector);
    delete ch;
    *slot = nullptr;
}

// Rebuilds the band tables (the master table too when asked) and the noise band table.
const ErrorRecord* sbrUpdateFreqTables(SbrCommonData* common, SbrHeaderData* header, int numQmfBands,
                                       int rebuildMaster)
{
    // With rebuildMaster zero the master table stays as it is and the caller's header->xoverBand
    // picks the new crossover within it; this is how a running stream changes bandwidth.
    if (rebuildMaster)
    {
        int k0 = 0, k2 = 0;
        const ErrorRecord* err =
            findStartStopChannels(common->sbrSampleRate, numQmfBands, header->startFreq, header->stopFreq,
                                  header->SR_MODE, &k0, &k2, common->coreCodecType);
        if (err != nullptr)
            return err;
        err = buildMasterFreqTable(common->masterTable, &common->numMasterBands, k0, k2, header->freqScale,
                                   header->alterScale);
        if (err != nullptr)
            return err;
        // The crossover is an index into the master table, so an index chosen for the old table
        // means nothing in the new one. Start again from the lowest border.
        header->xoverBand = 0;
    }
    // The tables depend on each other in this order: high resolution from master, low resolution
    // from high, noise bands from low. The crossover index goes in by address, so the range check
    // below tests whatever value the call leaves there.
    const ErrorRecord* err =
        buildHighResTable(common->highResTable, &common->numHighResBands, common->masterTable,
                          common->numMasterBands, &header->xoverBand, header->SR_MODE, numQmfBands);
    if (err != nullptr)
        return err;
    // The header carries the crossover band in 3 bits and the decoder's tables hold 24 low bands.
    if (header->xoverBand > 7 || common->numHighResBands < 1 ||
        common->numHighResBands > SBR_MAX_MASTER_BANDS)
        return &kError;
    buildLowResTable(common->lowResTable, &common->numLowResBands, common->highResTable,
                     common->numHighResBands);
    if (common->numLowResBands > SBR_MAX_LOW_BANDS)
        return &kError;
    err = buildNoiseBandTable(common->noiseBandTable, &common->numNoiseBands, common->lowResTable,
                              common->numLowResBands, header->noiseBands);
    if (err != nullptr)
        return err;
    // Band border to Hz: one QMF band spans sbrSampleRate / 128. At 48000 Hz a lowest border of 20
    // gives 20 * 0.5 * 48000 / 64 = 7500 Hz.
    common->crossoverFreq = common->lowResTable[0] * 0.5f * common->sbrSampleRate / numQmfBands;
    return nullptr;
}

// Needs the band tables in common to be built already. Once the channel is allocated it hangs on
// the slot, so each failure path can destroy it there and leave the slot null.
const ErrorRecord* createSbrChannel(SbrCommonData* common, SbrHeaderData* header, SbrChannel** slot,
                                    const SbrConfig* cfg)
{
    SbrChannel* ch = new (std::nothrow) SbrChannel{};
    if (ch == nullptr)
        return &kError;
    *slot = ch;
    SbrEnvData* env = &ch->envData;
    env->freqResFixfix = cfg->freqResFixfix;
    // Option 4 never reaches the channel data: it is stored as 0 and raises a flag in the common
    // record instead. invfOption is split the same way below, with 4 becoming 2 plus a detection
    // flag.
    env->envOption = cfg->envOption == 4 ? 0 : cfg->envOption;
    common->envOptionFlag = cfg->envOption == 4 ? 1 : 0;
    env->detectorOption = cfg->detectorOption;
    env->ampRes = -1; // no table set yet

    if (createQmfBank(&ch->qmf, 0, common->frameLength) != nullptr)
    {
        destroySbrChannel(slot);
        return &kError;
    }
    // The accepted lengths divide evenly into slots: 1024 and 960 give 16 and 15 columns at one
    // column per slot, 2048 and 1920 give 32 and 30 at two. The divisions by numSlots below
    // therefore lose nothing.
    int numSlots;
    switch (common->frameLength)
    {
    case 1024:
    case 2048:
        numSlots = 16;
        break;
    case 960:
    case 1920:
        numSlots = 15;
        break;
    default:
        destroySbrChannel(slot);
        return &kError;
    }
    // The fourth argument is the 640 - 64 = 576 samples of history that the filter bank carries
    // over between columns.
    if (createEnvExtractor(&ch->envExtractor, ch->qmf->columnsPerFrame, ch->qmf->numBands,
                           ch->qmf->stateLength - ch->qmf->numBands, numSlots,
                           ch->qmf->columnsPerFrame / numSlots, common) != nullptr)
    {
        destroySbrChannel(slot);
        return &kError;
    }
    if (createTonCorrParamExtr(&ch->tonality, common->frameLength, numSlots, ch->qmf->columnsPerFrame,
                               kTonalityLookAheadFrames * common->frameLength, common->sbrSampleRate,
                               ch->qmf->numBands, cfg->detectorOption, common->lowResTable[0],
                               common->masterTable, common->numMasterBands, cfg->noiseFloorOffset,
                               common->lowResTable, common->numLowResBands, common->highResTable,
                               common->numHighResBands, header->noiseBands, cfg->noiseFloorParams,
                               cfg->harmonicsOption, cfg->freqVariant, common->coreCodecType) != nullptr)
    {
        destroySbrChannel(slot);
        return &kError;
    }
    // The count comes from the tonality extractor once it exists, and the noise coder below is
    // sized with the same number, so the two agree.
    env->numNoiseBands = tonalityNoiseBandCount(ch->tonality);
    env->invfOption = cfg->invfOption == 4 ? 2 : cfg->invfOption;
    ch->tonality->invfDetect = cfg->invfOption == 4 ? 1 : 0;

    // Index 0 is the low and index 1 the high frequency resolution. Noise floors have a single
    // resolution, so both entries hold the same count.
    const int envBands[2] = {common->numLowResBands, common->numHighResBands};
    const int noiseBands[2] = {env->numNoiseBands, env->numNoiseBands};
    // The order within this condition matters: setEnvCodingTables takes both coders, and the short
    // circuit keeps it from running unless both were created.
    if (createEnvCoder(&ch->envCoder, envBands, cfg->deltaTimeEnable, cfg->firstEnvFreqBias,
                       cfg->freqBiasIncrement) != nullptr ||
        createEnvCoder(&ch->noiseCoder, noiseBands, cfg->deltaTimeEnable, 0.0f, 0.0f) != nullptr ||
        setEnvCodingTables(env, ch->envCoder, ch->noiseCoder, header->ampRes, common->coreCodecType) !=
            nullptr)
    {
        destroySbrChannel(slot);
        return &kError;
    }
    // The range test comes before the shift and limits the static envelope count to 1, 2 or 4.
    if (cfg->log2NumEnvStatic < 0 || cfg->log2NumEnvStatic > 2 ||
        createFrameGrid(&ch->gridGen, cfg->allowSpread, 1 << cfg->log2NumEnvStatic, cfg->staticFraming,
                        cfg->freqResFill, cfg->freqResTrail, numSlots, cfg->freqResFixfix) != nullptr)
    {
        destroySbrChannel(slot);
        return &kError;
    }
    // Transients are looked for up to the stop frequency unless configured otherwise.
    const int slotLength = ch->qmf->columnsPerFrame / numSlots;
    const double stopHz = cfg->transientStopFreq != 0
                              ? cfg->transientStopFreq
                              : getStopFreqHz(header->stopFreq, kQmfBands, common->sbrSampleRate);
    // Hz to the nearest QMF band, capped at 64. For 16000 Hz at a rate of 48000: 16000 * 128 /
    // 48000 = 42.67, which rounds to 43.
    const int upper =
        std::min(kQmfBands, static_cast<int>(stopHz * 2 * ch->qmf->numBands / common->sbrSampleRate + 0.5));
    // A configuration without a bit rate scales the split threshold as at the reference rate.
    const float ratio =
        cfg->bitrate > 0 ? static_cast<float>(cfg->referenceBitrate) * cfg->channels / cfg->bitrate : 1.0f;
    SbrEnvExtractor* ext = ch->envExtractor;
    // Created last because it takes values from two earlier parts: the grid's frame offset,
    // converted from slots to QMF columns by slotLength, and the distance between the extractor's
    // energy read and write positions.
    if (createTransientDetector(
            &ch->transientDetector, common->frameLength, common->sbrSampleRate, ratio,
            cfg->transientThreshold, upper, cfg->transientOption, ch->qmf->columnsPerFrame, ch->qmf->numBands,
            slotLength * ch->gridGen->frameOffset,
            ext->energyWriteOffset - ext->energyReadOffset + ch->qmf->columnsPerFrame) != nullptr)
    {
        destroySbrChannel(slot);
        return &kError;
    }
    // Kept in the common record because sbrEncodeFrame needs it to reset the tonality extractor
    // and has no configuration at hand.
    common->detectorOption = cfg->detectorOption;
    env->numAddHarmonicBands = common->numHighResBands;
    env->addHarmonicFlag = 0;
    return nullptr;
}

// Each range is exactly what an unsigned field of one, two or four bits can hold, so accepted
// values can be written to the header without being cut.
bool headerFieldsValid(const SbrConfig* cfg)
{
    auto in = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
    return in(cfg->ampRes, 0, 1) && in(cfg->startFreq, 0, 15) && in(cfg->stopFreq, 0, 15) &&
           in(cfg->freqScale, 0, 3) && in(cfg->alterScale, 0, 1) && in(cfg->noiseBands, 0, 3) &&
           in(cfg->limiterBands, 0, 3) && in(cfg->limiterGains, 0, 3) && in(cfg->interpolFreq, 0, 1) &&
           in(cfg->smoothingMode, 0, 1);
}

// Offers the lowest master borders, in Hz, as crossover choices. Eight is the limit because the
// header's 3-bit crossover field reaches indices 0 to 7. Entries past the stored count are left
// untouched and must not be read.
void fillBandwidthChoices(const SbrEncoder* enc, PayloadBuffers* payload)
{
    const SbrCommonData* common = enc->common;
    const int n = std::min(8, common->numMasterBands);
    for (int i = 0; i < n; ++i)
        payload->bandwidthChoices[i] =
            static_cast<float>(common->masterTable[i] * (common->sbrSampleRate * 0.5 / kQmfBands));
    payload->numBandwidthChoices = n;
}

// A frame that fails carries no payload: nothing stale from the previous frame goes out.
const ErrorRecord* failFrame(PayloadBuffers* payload)
{
    payload->headerBits = payload->dataBits = payload->dataBits2 = 0;
    bitBufferReset(payload->buffer);
    bitBufferReset(payload->buffer2);
    return &kError;
}

void freeEncoder(SbrEncoder* enc)
{
    if (enc == nullptr)
        return;
    destroySbrChannel(&enc->channel[0]);
    destroySbrChannel(&enc->channel[1]);
    destroySaPanEnc(&enc->panning);
    // Deleting a null pointer is harmless, but reading the table pointers needs an existing common
    // record. The tables belong to that record and have to go before it.
    if (enc->common != nullptr)
    {
        delete[] enc->common->lowResTable;
        delete[] enc->common->highResTable;
        delete[] enc->common->masterTable;
    }
    delete enc->common;
    delete enc->header;
    delete enc->control;
    delete enc;
}

} // namespace

const ErrorRecord* sbrOpen(SbrEncoder** out, const SbrConfig* cfg, PayloadBuffers* payload)
{
    if (cfg->channels < 1 || cfg->channels > 2)
        return &kError;
    *out = nullptr;
    if ((cfg->SR_MODE != 0 && cfg->SR_MODE != 1) || !headerFieldsValid(cfg) || cfg->coreSampleRate <= 0)
        return &kError;

    // Value-initialised, like the records below, so that freeEncoder finds null pointers for parts
    // not yet built and can be called from any later failure.
    SbrEncoder* enc = new (std::nothrow) SbrEncoder{};
    if (enc == nullptr)
        return &kError;
    enc->control = new (std::nothrow) SbrHeaderControl{};
    enc->common = new (std::nothrow) SbrCommonData{};
    enc->header = new (std::nothrow) SbrHeaderData{};
    if (enc->control == nullptr || enc->common == nullptr || enc->header == nullptr)
    {
        freeEncoder(enc);
        return &kError;
    }
    SbrCommonData* common = enc->common;
    SbrHeaderData* header = enc->header;
    SbrHeaderControl* control = enc->control;
    // A table of n bands holds n + 1 borders, hence the extra element.
    common->lowResTable = new (std::nothrow) int[SBR_MAX_LOW_BANDS + 1]{};
    common->highResTable = new (std::nothrow) int[SBR_MAX_MASTER_BANDS + 1]{};
    common->masterTable = new (std::nothrow) int[SBR_MAX_MASTER_BANDS + 1]{};
    if (common->lowResTable == nullptr || common->highResTable == nullptr || common->masterTable == nullptr)
    {
        freeEncoder(enc);
        return &kError;
    }

    common->channels = cfg->channels;
    common->coreCodecType = cfg->coreCodecType;
    common->frameLength = cfg->frameLength;
    common->stereoMode = cfg->channels == 2 ? cfg->stereoMode : SBR_MONO;
    // Three counts that start out equal and may part below: channels coded, channels analysed, and
    // the sample distance between two values of one channel in the interleaved input.
    enc->channels = enc->analysisChannels = enc->inputStride = cfg->channels;
    enc->standardLayout = cfg->standardLayout != 0 ? 1 : 0;
    common->splitStream = cfg->splitStream;
    header->SR_MODE = cfg->SR_MODE;
    common->sbrSampleRate = cfg->SR_MODE == 1 ? 2 * cfg->coreSampleRate : cfg->coreSampleRate;
    // One channel is analysed out of two-channel interleaved input: the stride becomes 2 while the
    // channel counts stay at 1.
    if (cfg->monoAsStereo && cfg->channels == 1)
    {
        header->monoAsStereo = 1;
        enc->inputStride = 2;
    }
    // Panning analyses two channels whatever cfg->channels says, and its stereo mode replaces the
    // one set above. With a split stream the mode is coupled instead, and panningSplit records the
    // difference.
    if (cfg->panningMode)
    {
        enc->analysisChannels = enc->inputStride = 2;
        common->stereoMode = SBR_PANNING;
        if (cfg->splitStream)
        {
            common->stereoMode = SBR_COUPLED;
            common->panningSplit = 1;
        }
    }
    // Seconds to whole frames, rounded down but at least one: 0.5 s at 48000 Hz with 2048-sample
    // frames is 11.7, so 11. Without a positive period the field stays 0, and sbrEncodeFrame then
    // schedules a header for the first frame only.
    if (cfg->headerPeriodSeconds > 0.0f)
        control->headerPeriod =
            std::max(1, static_cast<int>(cfg->headerPeriodSeconds * common->sbrSampleRate /
                                         std::max(1, common->frameLength)));
    control->crcFlag = cfg->crcFlag;
    control->frameCounter = 0;

    header->ampRes = cfg->ampRes;
    header->startFreq = cfg->startFreq;
    header->stopFreq = cfg->stopFreq;
    header->freqScale = cfg->freqScale;
    header->alterScale = cfg->alterScale;
    header->noiseBands = cfg->noiseBands;
    header->limiterBands = cfg->limiterBands;
    header->limiterGains = cfg->limiterGains;
    header->interpolFreq = cfg->interpolFreq;
    header->smoothingMode = cfg->smoothingMode;
    header->xoverBand = 0;
    header->headerExtra1 = (cfg->freqScale == 2 && cfg->alterScale == 1 && cfg->noiseBands == 2) ? 0 : 1;
    header->headerExtra2 = (cfg->limiterBands == 2 && cfg->limiterGains == 2 && cfg->interpolFreq == 1 &&
                            cfg->smoothingMode == 0)
                               ? 0
                               : 1;
    common->sharedOption = cfg->sharedOption;
    common->harmonicsOption = cfg->harmonicsOption;

    // Reads the rate, codec type and header fields set above, and must succeed before any channel
    // is created.
    if (sbrUpdateFreqTables(common, header, kQmfBands, 1) != nullptr)
    {
        freeEncoder(enc);
        return &kError;
    }
    // Runs over the analysed channels, not the coded ones: a panned pair needs two filter banks
    // even where one channel is coded.
    for (int c = 0; c < enc->analysisChannels; ++c)
    {
        if (createSbrChannel(common, header, &enc->channel[c], cfg) != nullptr)
        {
            freeEncoder(enc);
            return &kError;
        }
    }
    if (cfg->panningMode)
    {
        const QmfBank* qmf = enc->channel[0]->qmf;
        // With 15 or 16 columns per frame the lag is 1 frame; with 30 or 32 the integer division
        // gives 0.
        const int lag = 16 / qmf->columnsPerFrame; // the extractor's QMF-buffer lag, in whole frames
        // Variant 1 turns on only the first of the two trailing switches, variant 2 only the
        // second, and any other value both.
        if (createSaPanEnc(&enc->panning, common->sbrSampleRate, qmf->numBands, qmf->columnsPerFrame, lag,
                           cfg->panningVariant != 2, cfg->panningVariant != 1) != nullptr)
        {
            freeEncoder(enc);
            return &kError;
        }
    }

    payload->crossoverFreq = common->crossoverFreq;
    payload->bandwidthAdaptive = cfg->bandwidthAdaptEnable && cfg->bandwidthAdaptOption ? 1 : 0;
    payload->requestedBandwidth = common->crossoverFreq;
    if (payload->bandwidthAdaptive)
    {
        fillBandwidthChoices(enc, payload);
        payload->requestedBandwidth = payload->bandwidthChoices[0];
    }
    payload->startFreq = static_cast<float>(getStartFreqHz(
        cfg->startFreqCopy, kQmfBands, common->sbrSampleRate, common->coreCodecType, cfg->SR_MODE));
    payload->channels = cfg->channels;
    // Filling the whole history with the starting request makes the first frame see an unchanged
    // bandwidth. Only codec type 0 uses it: sbrEncodeFrame fails an adaptive stream of any other
    // type.
    if (common->coreCodecType == 0)
        for (float& b : enc->bandwidthHistory)
            b = payload->requestedBandwidth;
    common->currentBandwidth = common->crossoverFreq;
    *out = enc;
    return nullptr;
}

void sbrClose(SbrEncoder** enc)
{
    if (enc == nullptr || *enc == nullptr)
        return;
    freeEncoder(*enc);
    *enc = nullptr;
}

// A null encoder counts as success and leaves the payload untouched, so a stream without SBR can
// make the same call.
const ErrorRecord* sbrEncodeFrame(SbrEncoder* enc, PayloadBuffers* payload, const float* samples)
{
    if (enc == nullptr)
        return nullptr;
    SbrHeaderControl* control = enc->control;
    SbrCommonData* common = enc->common;
    SbrHeaderData* header = enc->header;

    // A header is due whenever the counter stands at 0. With a period of 3 the counter runs 0, 1,
    // 2, 0, so frames 0 and 3 carry one. With period 0 it stays at 1 after the first frame and no
    // further header is scheduled.
    control->sendHeader = control->frameCounter == 0 ? 1 : 0;
    control->frameCounter =
        control->headerPeriod == 0 ? 1 : (control->frameCounter + 1) % control->headerPeriod;

    if (payload->bandwidthAdaptive)
    {
        if (common->coreCodecType != 0)
            return failFrame(payload);
        const float previous = enc->bandwidthHistory[0];
        // Shifts from the far end so that no entry is overwritten before it has been moved.
        for (int i = 4; i > 0; --i)
            enc->bandwidthHistory[i] = enc->bandwidthHistory[i - 1];
        enc->bandwidthHistory[0] = payload->requestedBandwidth;
        // Taking the smaller of the last two requests lets a drop act at once and a rise one frame
        // late. Requests of 7500, 6000, 7500, 7500 are followed as 7500, 6000, 6000, 7500.
        const float b = std::min(previous, payload->requestedBandwidth);
        if (b != common->currentBandwidth)
        {
            // Undoes the conversion of fillBandwidthChoices; the added half absorbs float error.
            // At 44100 Hz band 20 is offered as 6890.625 Hz, and 6890.625 * 128 / 44100 + 0.5 =
            // 20.5 truncates back to 20.
            const int k = static_cast<int>(b * 2 * kQmfBands / common->sbrSampleRate + 0.5f);
            int xover = 0;
            while (xover < common->numMasterBands && common->masterTable[xover] != k)
                ++xover;
            // Only a master border within the header's 3-bit crossover field can be followed.
            if (xover > 7)
                return failFrame(payload);
            // The tables are rebuilt in place, so a failed attempt can leave them half changed.
            // Restoring the index and rebuilding from the untouched master table brings the
            // previous set back, and currentBandwidth still names the old value.
            const int savedXover = header->xoverBand;
            header->xoverBand = xover;
            if (sbrUpdateFreqTables(common, header, kQmfBands, 0) != nullptr)
            {
                header->xoverBand = savedXover;
                sbrUpdateFreqTables(common, header, kQmfBands, 0);
                return failFrame(payload);
            }
            common->currentBandwidth = b;
            // The crossover travels in the header, so the decoder must get one with this very
            // frame. The regular header schedule is not restarted.
            control->sendHeader = 1;
            const int parts = enc->panning != nullptr ? 1 : enc->channels;
            for (int c = 0; c < parts; ++c)
            {
                SbrChannel* ch = enc->channel[c];
                // Set ahead of the reset. The noise band count is read back only afterwards, since
                // new tables can change it, and both coders are then resized to match. The channel
                // objects themselves stay, unlike in sbrAdjustStopFreq.
                ch->tonality->noiseFloorEstimator->noiseBandsSetting = header->noiseBands;
                if (resetTonCorrParamExtr(ch->tonality, common->detectorOption, common->highResTable[0],
                                          common->masterTable, common->numMasterBands, common->sbrSampleRate,
                                          common->lowResTable, common->numLowResBands, common->highResTable,
                                          common->numHighResBands, kQmfBands,
                                          common->coreCodecType) != nullptr)
                    return failFrame(payload);
                ch->envData.numNoiseBands = tonalityNoiseBandCount(ch->tonality);
                if (setEnvCoderBands(ch->noiseCoder, ch->envData.numNoiseBands, ch->envData.numNoiseBands) !=
                        nullptr ||
                    setEnvCoderBands(ch->envCoder, common->numLowResBands, common->numHighResBands) !=
                        nullptr)
                    return failFrame(payload);
                ch->envData.numAddHarmonicBands = common->numHighResBands;
            }
            fillBandwidthChoices(enc, payload);
        }
    }
    sbrExtractEnvelope(samples, enc, common->stereoMode, payload);
    return nullptr;
}

void sbrCodedSpan(const SbrEncoder* enc, int* first, int* last)
{
    // The coded frame's column t analysed the samples of the column history plus a frame before this
    // call's first; its columns and their look-ahead (2 x columns) synthesise from 64 t - 321 to 64 t - 257
    // (sbrSynthesizeColumns).
    const SbrEnvExtractor* ext = enc->channel[0]->envExtractor;
    // Positions count from this call's first sample, so negative ones lie in earlier input. With
    // 16 columns and a write offset of 16 the lead is 32, giving first = -2369 and last = -257.
    // Channel 0 stands for both, as the channels are built with the same frame layout.
    const int lead = ext->columns + ext->qmfWriteOffset;
    *first = 64 * -lead - 321;
    *last = 64 * (2 * ext->columns - lead) - 257;
}

// When given, peaks must hold one value per analysed channel. Negative values are raised to 0, and
// a null pointer or a panned pair stores 0 for each channel.
void sbrSetInputPeaks(SbrEncoder* enc, const float* peaks)
{
    // A panned pair's channels are remixed in the QMF domain: neither input channel bounds them.
    for (int c = 0; c < enc->analysisChannels; ++c)
        enc->channel[c]->envExtractor->inputPeak =
            peaks != nullptr && enc->panning == nullptr ? std::max(0.0f, peaks[c]) : 0.0;
}

// Moves the stop frequency to the table entry nearest the requested bandwidth, within the limits
// on the SBR range, and writes the frequency reached back to *bandwidth. A request of 0 keeps the
// current index and only applies the limits.
const ErrorRecord* sbrAdjustStopFreq(SbrEncoder* enc, float* bandwidth, const SbrConfig* cfg)
{
    SbrCommonData* common = enc->common;
    SbrHeaderData* header = enc->header;
    const int rate = common->sbrSampleRate;
    auto f = [rate](int i) { return getStopFreqHz(i, kQmfBands, rate); };
    int index = header->stopFreq;
    // Only indices 0 to 13 are searched: in SBR the values 14 and 15 tie the stop band to the
    // start band instead of naming a step of their own.
    if (index < 0 || index > 13)
        return &kError;
    if (*bandwidth != 0.0f)
    {
        const int target = static_cast<int>(*bandwidth);
        auto d = [&](int i) { return std::abs(f(i) - target); };
        // Walks from the current index to the first entry on the far side of the request, then
        // takes the nearer of that entry and the one before it. Between 10000 and 11000 Hz, a
        // request of 10400 gives 10000 from either side. An exact tie goes to the entry farther
        // along the walk: 10500 gives 10000 coming down and 11000 going up.
        if (static_cast<float>(f(index)) > *bandwidth)
        {
            int i = index - 1;
            while (i > 0 && static_cast<float>(f(i)) > *bandwidth)
                --i;
            i = std::max(i, 0);
            index = (i + 1 <= 13 && d(i + 1) < d(i)) ? i + 1 : i;
        }
        else
        {
            int i = index + 1;
            while (i < 13 && static_cast<float>(f(i)) < *bandwidth)
                ++i;
            i = std::min(i, 13);
            index = d(i - 1) < d(i) ? i - 1 : i;
        }
    }
    const int startHz =
        getStartFreqHz(header->startFreq, kQmfBands, rate, common->coreCodecType, header->SR_MODE);
    // The range must span at least three QMF bands, 1125 Hz at a rate of 48000.
    const int low = startHz + static_cast<int>(3.0 * rate / (2 * kQmfBands));
    while (f(index) < low && index < 13)
        ++index;
    // Widest allowed range in QMF bands for the rate: 32 bands at 48000 Hz are 12000 Hz. This
    // limit is applied after the lower one, so it has the last word if the two conflict.
    const int k = rate == 44100 ? 35 : (rate == 48000 ? 32 : 48);
    const int high = startHz + static_cast<int>(static_cast<double>(k) * rate / (2 * kQmfBands));
    while (f(index) > high && index > 0)
        --index;

    // An unchanged index skips the rebuild, so the channels keep their sample history and coder
    // state.
    if (index != header->stopFreq)
    {
        const int previous = header->stopFreq;
        header->stopFreq = index;
        if (sbrUpdateFreqTables(common, header, kQmfBands, 1) != nullptr)
        {
            header->stopFreq = previous;
            sbrUpdateFreqTables(common, header, kQmfBands, 1);
            return &kError;
        }
        const int parts = enc->panning != nullptr ? 1 : enc->channels;
        for (int c = 0; c < parts; ++c)
        {
            // The channel's parts were sized from the old tables, so it is built anew. Its filter
            // history and coding state start from scratch.
            destroySbrChannel(&enc->channel[c]);
            if (createSbrChannel(common, header, &enc->channel[c], cfg) != nullptr)
                return &kError;
        }
    }
    *bandwidth = static_cast<float>(f(index));
    return nullptr;
}

// Lowers a bandwidth to the nearest low-resolution border at or below it. At 48000 Hz, 8000 Hz
// falls in band 21; with borders at 20 and 23 the result is 20 * 24000 / 64 = 7500 Hz. Below the
// lowest border no entry matches, and the value is only cut down to a whole band.
double sbrSnapBandwidth(const SbrEncoder* enc, float bandwidth)
{
    const SbrCommonData* common = enc->common;
    const int h = common->sbrSampleRate / 2;
    int k = static_cast<int>(bandwidth * 64 / h);
    if (k > 0)
    {
        // Counts down from numLowResBands inclusive, because that index holds the top border; the
        // first hit is therefore the highest border that fits.
        for (int i = common->numLowResBands; i >= 0; --i)
        {
            if (common->lowResTable[i] <= k)
            {
                k = common->lowResTable[i];
                break;
            }
        }
    }
    return static_cast<double>(k) * h / 64;
}

// Gives the number of analysed channels, which is 2 for a panned pair even when one channel is
// coded; sbrGetNumChannels gives the configured count.
int sbrGetNumOutChannels(const SbrEncoder* enc)
{
    return enc->analysisChannels;
}

int sbrGetNumChannels(const SbrEncoder* enc)
{
    return enc->channels;
}

// The buffer must hold at least 24 bytes: one terminated string at offset 0 and another at offset
// 20. Bytes 12 to 19 are not written.
void sbrGetVersion(char* buffer)
{
    std::memcpy(buffer, "Nov 14 2003", 12);
    std::memcpy(buffer + 20, "3.0", 4);
}
