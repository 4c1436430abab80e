/*
 * Prepares the psychoacoustic state of a stream from its rates and bandwidths. The bandwidth is
 * settled first, with bandwidth control able to replace the configured one when sbrOn is set. Then
 * the long and short band configurations of each element are filled, the TNS settings are derived
 * from those bands, and the element's channels get fresh history. The order matters because the
 * TNS setup reads coreBands and the band table, and the channels start from the long
 * configuration's quiet threshold. The first nonzero status ends the setup, leaving later elements
 * untouched.
 */
#include "Mdct.h"
#include "PsyState.h"

#include <algorithm>
#include <cstring>

namespace
{

const int sbrRateShare = 2500; // bit/s per channel left to band replication
const int panningRateShare = 2000;

TnsBandTable bandTableOf(const PsyBandConfig& c)
{
    return TnsBandTable{c.bandCount, c.activeBands, c.bandOffsets};
}

// The last stream's filter starts where the first stream's ends.
void startTopTnsAtCore(PsyBandConfig* c)
{
    TnsConfig& t = c->tnsTop;
    // coreBands must already be set by psyInitPartitions, and initTnsConfig must have filled
    // tnsTop, since these fields replace what it chose.
    t.tnsStartBand = t.lpcStartBand = t.band380Hz = c->coreBands;
    t.tnsStartLine = t.lpcStartLine = c->bandOffsets[c->coreBands];
    // Fewer than four bands between the two limits switch the filter off: coreBands 40 with
    // topBands 43 leaves 3.
    if (c->topBands - c->coreBands < 4)
        t.tnsActive = 0;
}

} // namespace

int psyInitChannel(PsyState* state, int sampleRate, int bitrate, const ElementConfig* elementConfigs,
                   int tnsFlags, float bandwidths[2][2][2], int sbrOn, int independentWindows, int lowCutMode,
                   const BandwidthControlParams* bandwidthControl, int streamCount, int monoUnderStereo,
                   int sbrPanning)
{
    // The bandwidth table is indexed by stream, element and block length. More than two streams
    // still use index 1.
    const int last = streamCount > 1 ? 1 : 0;
    const ElementConfig& first = elementConfigs[0];
    const ElementConfig& top = elementConfigs[last];

    float bw = std::max(bandwidths[last][0][0], bandwidths[last][0][1]);
    state->bandwidthControlOn = 0;
    if (sbrOn)
    {
        if (bandwidthControl)
            state->bandwidthControlEnable = bandwidthControl->enable;
        if (state->bandwidthControlEnable)
        {
            const int result =
                initBandwidthControl(state->bandwidthController, float(sampleRate), bitrate,
                                     top.codedChannels, bandwidthControl ? bandwidthControl->frequency : 0.0f,
                                     bandwidthControl ? bandwidthControl->frequencies : nullptr,
                                     bandwidthControl ? bandwidthControl->frequencyCount : nullptr);
            if (result == BWC_OK)
            {
                state->bandwidthControlOn = 1;
                // Converts lines to hertz, 1024 lines covering half the sample rate: startLines 80
                // at 48000 Hz gives 640 * 24000 / 1024 = 15000 Hz.
                bw = float(state->bandwidthController->startLines * 8) * 0.5f * float(sampleRate) / 1024.0f;
                bandwidths[last][0][0] = bw;
            }
            else
            {
                // Not an error: the configured bandwidth stays.
                state->bandwidthControlEnable = 0;
                bw = bandwidths[last][0][0];
            }
            // The margin of 5 percent enters the check against half the sample rate below; the
            // bandwidth stored in the table stays without it.
            bw *= 1.05f;
        }
    }
    if (bw > float(sampleRate) * 0.5f)
        return 1;

    for (int e = 0; e < top.elementCount && e < PSY_MAX_ELEMENTS; e++)
    {
        const ElementInfo& topElement = top.elements[e];
        // An element that the first stream does not have borrows the settings of that stream's
        // last element.
        const ElementInfo& firstElement = first.elements[std::min(e, std::max(first.elementCount - 1, 0))];
        int coreRate = firstElement.bitRate;
        // The replication share is taken per channel but the panning share once per element: a
        // stereo element at 64000 bit/s keeps 64000 - 5000 - 2000 = 57000.
        if (sbrOn && firstElement.kind != ELEMENT_LFE)
            coreRate -= sbrRateShare * firstElement.channels + (sbrPanning ? panningRateShare : 0);
        int topRate = coreRate;
        // Rates add up over the streams, so the top rate includes the core's already reduced rate.
        for (int s = 1; s < streamCount; s++)
            topRate += elementConfigs[s].elements[e].bitRate;
        // The core rate gave up the share of its own channel; this takes the share of the second
        // one.
        if (sbrOn && topElement.kind != ELEMENT_LFE && monoUnderStereo)
            topRate -= sbrRateShare;

        const int coreChannels = std::max(firstElement.channels, 1);
        const int topChannels = std::max(topElement.channels, 1);
        PsyElementSetup& setup = state->elementSetups[e];
        const float bandwidth = std::max(bandwidths[last][e][0], bandwidths[last][e][1]);
        PsyBandConfig* configs[2] = {&setup.longConfig, &setup.shortConfig};
        for (int t = 0; t < 2; t++)
        {
            const int blockType = t == 0 ? LONG_WINDOW : SHORT_WINDOW;
            PsyBandConfig* c = configs[t];
            const float bandwidthTop = streamCount > 1 ? bandwidths[1][e][t] : bandwidths[0][e][t];
            int status = psyInitPartitions(coreRate / coreChannels, topRate / topChannels, sampleRate,
                                           bandwidths[0][e][t], bandwidthTop, streamCount, bandwidth,
                                           blockType, independentWindows, lowCutMode, c);
            if (status != 0)
                return status;
            // Bit 1 of tnsFlags enables the long filter and bit 0 the short one, so a value of 2
            // means long blocks alone.
            const int flag = t == 0 ? (tnsFlags >> 1) & 1 : tnsFlags & 1;
            const TnsBandTable table = bandTableOf(*c);
            status = initTnsConfig(topRate, sampleRate, topChannels, blockType, &c->tnsTop, &table, 0, flag);
            if (status != 0)
                return status;
            if (streamCount > 1 && monoUnderStereo)
            {
                status = initTnsConfig(coreRate, sampleRate, 1, blockType, &c->tnsCore, &table, c->coreBands,
                                       flag);
                if (status != 0)
                    return status;
                // Both channels are filtered with the mid's coefficients over the same range.
                c->tnsCore.adaptiveStart = 0;
                // Runs last because initTnsConfig has set tnsTop with its own start, which is
                // moved here.
                startTopTnsAtCore(c);
            }
        }

        for (int k = 0; k < topElement.channels && k < 2; k++)
        {
            const int ch = k == 0 ? topElement.firstChannel : topElement.secondChannel;
            if (ch < 0 || ch >= PSY_MAX_CHANNELS || !state->channels[ch])
                continue;
            PsyChannel* channel = state->channels[ch];
            delayLineInit(channel->input, PSY_DELAY_WRITE_AHEAD, PSY_DELAY_COUNT, PSY_DELAY_MIRROR, 1);
            initBlockSwitching(&channel->attack, topRate, topElement.channels);
            // Seeds the threshold history, so the first window is not compared with leftover
            // values. Both block configurations are ready by now, and the long one is used.
            std::memcpy(channel->prevThreshold, setup.longConfig.quietThreshold,
                        sizeof(float) * size_t(setup.longConfig.bandCount));
        }
    }
    return 0;
}
