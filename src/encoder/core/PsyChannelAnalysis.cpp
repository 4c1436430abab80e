/*
 * Turns the samples in a channel's delay line into spectrum, band energies and masking thresholds.
 * The window sequence selects one long transform or eight short ones, each with its own band
 * configuration. Both paths cut the spectrum to the configured range, sum band energies, derive
 * first thresholds and then apply pre-echo control. The previous thresholds live in the channel
 * and carry over between windows and frames, so frames must be analysed in order.
 */
#include "PsyChannelAnalysis.h"

#include "Mdct.h"
#include "PsyEnergy.h"

#include <algorithm>
#include <cfloat>

namespace
{

void scaleLines(float* lines, int count)
{
    for (int j = 0; j < count; j++)
        lines[j] *= 2.0f;
}

void fillFloats(float* values, int from, int to, float value)
{
    for (int i = from; i < to; i++)
        values[i] = value;
}

// Energy ratio, spreading and threshold in quiet over the first bandLimit bands.
void firstThresholds(const PsyBandConfig* c, const float* energy, float* threshold, int bandLimit)
{
    for (int b = 0; b < bandLimit; b++)
        threshold[b] = std::min(energy[b] * c->snrFactor, c->maxThreshold);
    // The quiet floor is applied after spreading, so a band's floor does not leak into its
    // neighbours.
    spreadingMax(bandLimit, c->spreadDown, c->spreadUp, threshold);
    for (int b = 0; b < bandLimit; b++)
        threshold[b] = std::max(threshold[b], c->quietThreshold[b]);
}

void analyseLong(PsyChannel* ch, const PsyBandConfig* c)
{
    const int sequence = ch->attack.windowSequence;
    mdctForward(delayLineSlot(ch->input, 0, 0), ch->spectrum, sequence);
    scaleLines(ch->spectrum, 1024);

    const int lineLimit = ch->isLfe ? c->lfeLine : c->lowpassLine;
    const int bandLimit = ch->isLfe ? c->lfeBands : c->activeBands;
    fillFloats(ch->spectrum, std::max(lineLimit, 0), 1024, 0.0f);
    if (!ch->isLfe)
        fillFloats(ch->spectrum, 0, c->zeroLowLines, 0.0f);

    calcBandEnergy(ch->spectrum, c->bandOffsets, bandLimit, ch->energy, &ch->totalEnergy[0]);
    fillFloats(ch->energy, bandLimit, c->bandCount, 0.0f);
    firstThresholds(c, ch->energy, ch->threshold, bandLimit);

    if (!ch->isLfe)
    {
        // Around short blocks the long threshold must not be held down by the short ones.
        if (sequence == STOP_WINDOW)
            fillFloats(ch->prevThreshold, 0, bandLimit, psyUnlimitedThreshold);
        preEchoControl(ch->prevThreshold, bandLimit, c->preEchoMaxRise, c->preEchoMinKeep, ch->threshold,
                       ch->energyFactor);
        // Lifts the limit for the first short window of the next frame, whose thresholds are on
        // another scale.
        if (sequence == START_WINDOW)
            fillFloats(ch->prevThreshold, 0, bandLimit, psyUnlimitedThreshold);
    }
    // Long blocks end with neutral factors, replacing what pre-echo control was given to fill;
    // only short windows keep theirs.
    fillFloats(ch->energyFactor, 0, bandLimit, 1.0f);
    fillFloats(ch->threshold, bandLimit, c->bandCount, FLT_MAX);
}

void analyseShort(PsyChannel* ch, const PsyBandConfig* c)
{
    const int bandLimit = c->activeBands;
    for (int w = 0; w < 8; w++)
    {
        float* lines = ch->spectrum + 128 * w;
        float* energy = ch->energy + 16 * w;
        float* threshold = ch->threshold + 16 * w;
        // The short windows sit centrally in the 2048-sample span: the first starts at 448, the
        // last covers 1344 to 1599, leaving 448 samples on either side.
        mdctForward(delayLineSlot(ch->input, 448 + 128 * w, 0), lines, SHORT_WINDOW);
        scaleLines(lines, 128);
        fillFloats(lines, std::max(c->lowpassLine, 0), 128, 0.0f);
        fillFloats(lines, 0, c->zeroLowLines, 0.0f);

        calcBandEnergy(lines, c->bandOffsets, bandLimit, energy, &ch->totalEnergy[w]);
        fillFloats(energy, bandLimit, c->bandCount, 0.0f);
        firstThresholds(c, energy, threshold, bandLimit);
        preEchoControl(ch->prevThreshold, bandLimit, c->preEchoMaxRise, c->preEchoMinKeep, threshold,
                       ch->energyFactor + 16 * w);
        fillFloats(threshold, bandLimit, c->bandCount, psyUnlimitedThreshold);
    }
}

} // namespace

void psyAnalyseChannel(PsyChannel* channel, const PsyElementSetup* setup)
{
    if (channel->attack.windowSequence == SHORT_WINDOW)
        analyseShort(channel, &setup->shortConfig);
    else
        analyseLong(channel, &setup->longConfig);
    // Must come last, since the transforms read the delay line from its current position.
    delayLineAdvance(channel->input, 1024);
}
