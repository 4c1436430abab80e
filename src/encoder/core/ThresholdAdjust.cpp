#include "ThresholdAdjust.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

namespace
{

const float log2Factor = 1.442695f;
// The least share of its own demand a short frame is granted where the reservoir can give it.
const float shortFrameDemandShare = 0.35f;
// The share of the reservoir a short frame leaves to the frames after it.
const float shortFrameReserve = 0.5f;

float log2Of(float x)
{
    return std::log(x) * log2Factor;
}

// Pre-echo factors are ratios of thresholds; a band without one (0) is left unscaled.
float preEchoFactorOf(const PsyOutChannel* c, int b)
{
    const float f = c->sfbPreEchoFactor[b];
    return f > 0.0f ? f : 1.0f;
}

// The bands of a channel the rate control looks at: every band below sfbCnt.
int bandsOf(const PsyOutChannel* c)
{
    return std::min(std::max(c->sfbCnt, 0), int(PSY_OUT_MAX_SFB));
}

void computeShares(PsyOutChannel* const channels[], const ElementPeData* peData, float* share,
                   int channelCount)
{
    float sum = 0.0f;
    for (int ch = 0; ch < channelCount; ch++)
        sum += peData->channel[ch].pe;
    for (int ch = 0; ch < channelCount; ch++)
        share[ch] =
            sum > 0.0f ? 0.2f + (1.0f - 0.2f * float(channelCount)) * peData->channel[ch].pe / sum : 0.2f;
    (void)channels;
}

void restoreThresholds(PsyOutChannel* const channels[], int channelCount)
{
    for (int ch = 0; ch < channelCount; ch++)
    {
        PsyOutChannel* c = channels[ch];
        for (int b = 0; b < bandsOf(c); b++)
            c->sfbThreshold[b] *= preEchoFactorOf(c, b);
    }
}

int elementWindow(PsyOutChannel* const channels[], int channelCount)
{
    if (channelCount == 2)
        return channels[0]->windowSequence == 2 || channels[1]->windowSequence == 2 ? 2 : 0;
    return channels[0]->windowSequence;
}

} // namespace

float bitsToPe(float bits)
{
    return 1.18f * bits;
}

int createThresholdAdjust(ThresholdAdjustState** state, int elementCount)
{
    *state = nullptr;
    if (elementCount < 1 || elementCount > THRESHOLD_ADJUST_MAX_ELEMENTS)
        return 1;
    ThresholdAdjustState* s = new (std::nothrow) ThresholdAdjustState{};
    if (!s)
        return 1;
    s->elementCount = elementCount;
    for (int e = 0; e < elementCount; e++)
    {
        s->elements[e] = new (std::nothrow) ElementRateState{};
        if (!s->elements[e])
        {
            deleteThresholdAdjust(s);
            return 1;
        }
    }
    *state = s;
    return 0;
}

void deleteThresholdAdjust(ThresholdAdjustState* state)
{
    if (!state)
        return;
    for (ElementRateState* e : state->elements)
        delete e;
    delete state;
}

void initReservoirParams(ThresholdAdjustState* state)
{
    state->longBlocks = ReservoirParams{0.2f, 0.95f, -0.05f, 0.3f, 0.1f, 0.95f, -0.1f, 0.5f};
    state->shortBlocks = ReservoirParams{0.2f, 0.75f, 0.0f, 0.2f, 0.1f, 0.75f, -0.05f, 0.6f};
}

void initThresholdAdjust(ThresholdAdjustState* state, float meanPe, const ThresholdAdjustElement* elements,
                         int elementCount)
{
    initReservoirParams(state);
    for (int e = 0; e < elementCount && e < state->elementCount; e++)
    {
        ElementRateState* r = state->elements[e];
        const int chRate = elements[e].channels > 0 ? elements[e].bitRate / elements[e].channels : 0;
        r->lowPe = 0.8f * meanPe;
        r->highPe = 1.2f * meanPe;
        if (chRate < 36000)
        {
            const float x = 0.001f * float(chRate) - 36.0f;
            r->peOffset = std::max(150.0f, 0.15432099f * x * x);
            r->holeAvoidance = chRate > 20000 ? HoleAvoidanceParams{1, 15, 3} : HoleAvoidanceParams{0, 0, 0};
        }
        else
        {
            r->peOffset = 0.0f;
            r->holeAvoidance = HoleAvoidanceParams{1, 15, 3};
        }
        MinSnrParams& m = r->minSnr;
        m.maxReduction = 0.25f;
        m.startRatio = 10.0f;
        m.maxRatio = 1000.0f;
        m.reductionSlope = (1.0f - m.maxReduction) / (10.0f * std::log10(m.startRatio / m.maxRatio));
        m.reductionOffset = 1.0f - m.reductionSlope * 10.0f * std::log10(m.startRatio);
        r->grantedPeLast = 0.0f;
        r->dynamicBitsLast = 0;
        r->peCorrection = 1.0f;
    }
}

void prepareChannelPe(ChannelPeData* peData, const float* energy, const float* nLinesEstimate, int sfbCnt)
{
    for (int b = 0; b < sfbCnt; b++)
    {
        peData->nLines[b] = int(nLinesEstimate[b] + 0.5f);
        peData->ldEnergy[b] = peData->nLines[b] > 0 && energy[b] > 0.0f ? log2Of(energy[b]) : 0.0f;
    }
}

void preparePe(ElementPeData* peData, float weightedEnergy[][PSY_OUT_MAX_SFB],
               PsyOutChannel* const channels[], const float nLinesEstimate[][PSY_OUT_MAX_SFB],
               int channelCount, float peOffset)
{
    for (int ch = 0; ch < channelCount; ch++)
    {
        PsyOutChannel* c = channels[ch];
        for (int b = 0; b < bandsOf(c); b++)
        {
            weightedEnergy[ch][b] = c->sfbEnergy[b] / preEchoFactorOf(c, b);
            c->sfbThreshold[b] = c->sfbThreshold[b] / preEchoFactorOf(c, b);
        }
        prepareChannelPe(&peData->channel[ch], weightedEnergy[ch], nLinesEstimate[ch], bandsOf(c));
    }
    peData->offset = peOffset;
}

void calcChannelPe(ChannelPeData* peData, const float* energy, const float* threshold, int sfbCnt)
{
    peData->pe = 0.0f;
    peData->constPart = 0.0f;
    peData->activeLines = 0;
    for (int b = 0; b < sfbCnt; b++)
    {
        if (!(energy[b] > threshold[b]) || peData->nLines[b] <= 0)
        {
            peData->bandPe[b] = peData->bandConstPart[b] = 0.0f;
            peData->bandActiveLines[b] = 0;
            continue;
        }
        const float nLines = float(peData->nLines[b]);
        if (!(threshold[b] > 0.0f && threshold[b] == peData->countedThreshold[b]))
        {
            peData->countedThreshold[b] = threshold[b];
            peData->ldThreshold[b] = log2Of(std::max(threshold[b], FLT_MIN));
        }
        const float ldRatio = peData->ldEnergy[b] - peData->ldThreshold[b];
        if (ldRatio < 3.0f)
        {
            peData->bandPe[b] = nLines * (0.5593573f * ldRatio + 1.3219281f);
            peData->bandConstPart[b] = nLines * (0.5593573f * peData->ldEnergy[b] + 1.3219281f);
            peData->bandActiveLines[b] = int(0.5593573f * nLines + 0.5f);
        }
        else
        {
            peData->bandPe[b] = nLines * ldRatio;
            peData->bandConstPart[b] = nLines * peData->ldEnergy[b];
            peData->bandActiveLines[b] = peData->nLines[b];
        }
        peData->pe += peData->bandPe[b];
        peData->constPart += peData->bandConstPart[b];
        peData->activeLines += peData->bandActiveLines[b];
    }
}

void calcElementPe(ElementPeData* peData, PsyOutChannel* const channels[],
                   const float weightedEnergy[][PSY_OUT_MAX_SFB], int channelCount)
{
    peData->pe = peData->offset;
    peData->constPart = 0.0f;
    peData->activeLines = 0.0f;
    for (int ch = 0; ch < channelCount; ch++)
    {
        ChannelPeData* c = &peData->channel[ch];
        calcChannelPe(c, weightedEnergy[ch], channels[ch]->sfbThreshold, bandsOf(channels[ch]));
        peData->pe += c->pe;
        peData->constPart += c->constPart;
        peData->activeLines += float(c->activeLines);
    }
}

void updatePeAverage(float* average, float pe)
{
    if (*average < pe)
        *average = 0.9f * *average + 0.1f * pe;
    else
        *average = 0.96f * *average + 0.04f * pe;
    *average = std::max(*average, 2900.0f);
}

float bitSaveFraction(float fill, const ReservoirParams* p)
{
    const float fc = std::min(std::max(fill, p->clipSaveLow), p->clipSaveHigh);
    return p->maxSave -
           (p->maxSave - p->minSave) * (fc - p->clipSaveLow) / (p->clipSaveHigh - p->clipSaveLow);
}

float bitSpendFraction(float fill, const ReservoirParams* p)
{
    const float fc = std::min(std::max(fill, p->clipSpendLow), p->clipSpendHigh);
    return p->minSpend +
           (p->maxSpend - p->minSpend) * (fc - p->clipSpendLow) / (p->clipSpendHigh - p->clipSpendLow);
}

void updatePeRange(ElementRateState* rate, float pe)
{
    const float minDiff = pe / 6.0f;
    if (pe > rate->highPe)
    {
        rate->lowPe += 0.3f * (pe - rate->highPe);
        rate->highPe = pe;
    }
    else if (pe < rate->lowPe)
    {
        const float d = rate->lowPe - pe;
        rate->lowPe -= 0.14f * d;
        rate->highPe -= 0.07f * d;
    }
    else
    {
        rate->lowPe += 0.3f * (pe - rate->lowPe);
        rate->highPe -= 0.07f * (rate->highPe - pe);
    }
    if (rate->highPe - rate->lowPe < minDiff)
    {
        const float lo = std::max(pe - rate->lowPe, 0.0f);
        const float hi = std::max(rate->highPe - pe, 0.0f);
        // With pe on both ends of the range, split the minimum distance evenly.
        const float loPart = lo + hi > 0.0f ? lo / (lo + hi) : 0.5f;
        rate->highPe = pe + minDiff * (1.0f - loPart);
        rate->lowPe = std::max(pe - minDiff * loPart, 0.0f);
    }
}

float reservoirBitFactor(ElementRateState* rate, const ThresholdAdjustState* state, int reservoirBits,
                         int reservoirSize, int averageBits, float pe, int windowSequence, bool steady,
                         float maxBitFactor)
{
    const float fill = reservoirSize > 0 ? float(reservoirBits) / float(reservoirSize) : 0.0f;
    const ReservoirParams* p = windowSequence == 2 ? &state->shortBlocks : &state->longBlocks;
    const float pex = std::min(std::max(pe, rate->lowPe), rate->highPe);
    const float save = bitSaveFraction(fill, p);
    const float spend = bitSpendFraction(fill, p);
    const float range = rate->highPe - rate->lowPe;
    // A collapsed range (equal ends) gives the middle of the two fractions' span.
    const float position = range > 0.0f ? (pex - rate->lowPe) / range : 0.5f;
    float factor = 1.0f - save + position * (save + spend);
    // A short frame's PE is placed in the long frames' range, and at an onset after quiet it sits low
    // in it: granted under a third of its demand, the short windows are coded at well under a bit per
    // line and leave noise at the level of the tone they start, while the reservoir stands full. The
    // onset's frames (the first two short ones: an attack may straddle a frame's edge) may take up to a
    // third of their demand, but only from the reservoir's upper half: the lower half stays for the
    // frames after the onset, which carry the passage. A longer run of short frames is a passage of its
    // own and keeps the fill's share. Only a steady onset (a tone's) takes it: noise lifts the peak of one
    // oscillation, where speech's and music's onsets peak where their components meet; theirs took the
    // bits the passage after them then lacked (its bands made holes at 9 kbit/s a channel).
    if (windowSequence == 2 && steady && rate->shortRun < 2 && averageBits > 0)
    {
        const float demand = shortFrameDemandShare * pe / bitsToPe(float(averageBits));
        const float surplus = float(reservoirBits) - shortFrameReserve * float(reservoirSize);
        factor = std::max(factor, std::min(demand, 1.0f + surplus / float(averageBits)));
    }
    if (averageBits > 0)
        factor = std::min(factor, 0.7f + float(reservoirBits) / float(averageBits));
    factor = std::min(factor, maxBitFactor);
    // The range follows long frames only. A transient's start, short and stop frames carry a PE on
    // another footing (short windows; thresholds still held by the quiet before the onset): the stop
    // frame after an onset held the range over the long frames of the passage after it, which then got
    // no more than the average while the reservoir stood full (a fast sweep coded at 14 dB SNR).
    if (windowSequence == 0)
        updatePeRange(rate, pe);
    rate->shortRun = windowSequence == 2 ? std::min(rate->shortRun + 1, 2) : 0;
    return factor;
}

void updatePeCorrection(float* factor, float pe, float peLast, int bitsLast)
{
    const float bitsPe = bitsToPe(float(bitsLast));
    if (!(bitsLast > 0 && 0.7f * peLast < pe && pe < 1.5f * peLast && 0.65f * bitsPe < peLast &&
          peLast < 1.2f * bitsPe))
    {
        *factor = 1.0f;
        return;
    }
    const float c = peLast / bitsPe;
    const float next =
        c < 1.0f ? std::min(std::max(1.1f * c, 0.85f), 1.0f) : std::min(std::max(0.9f * c, 1.0f), 1.15f);
    if ((next > 1.0f && *factor < 1.0f) || (next < 1.0f && *factor > 1.0f))
        *factor = 1.0f;
    if ((*factor < 1.0f && next < *factor) || (*factor > 1.0f && next > *factor))
        *factor = 0.85f * *factor + 0.15f * next;
    else
        *factor = 0.7f * *factor + 0.3f * next;
    *factor = std::min(std::max(*factor, 0.85f), 1.15f);
}

void adjustThresholds(const ThresholdAdjustState* state, ElementRateState* rate,
                      PsyOutChannel* const channels[], StereoToolsInfo* stereo, float* share,
                      int channelCount, LayerCodingResult* result, int averageBits, int reservoirBits,
                      int reservoirSize, float maxBitFactor, int sideBits, int keepPe)
{
    const float noRedPe = rate->peData.pe;
    updatePeAverage(&stereo->peAverage, noRedPe / float(channelCount));
    const int window = elementWindow(channels, channelCount);
    bool steady = false;
    for (int ch = 0; ch < channelCount; ch++)
        steady = steady || channels[ch]->steadyPeak;
    const float bitFactor =
        reservoirBitFactor(rate, state, reservoirBits, reservoirSize, averageBits,
                           noRedPe + 5.0f * float(sideBits), window, steady, maxBitFactor);
    const float grantedPe = bitsToPe(float(averageBits)) * bitFactor;
    updatePeCorrection(&rate->peCorrection, std::min(grantedPe, noRedPe), rate->grantedPeLast,
                       rate->dynamicBitsLast);
    const float grantedPeCorr = rate->peCorrection * grantedPe;
    if (grantedPeCorr < noRedPe)
        adaptThresholdsToPe(grantedPeCorr, channels, stereo, &rate->peData, channelCount,
                            &rate->holeAvoidance, &rate->minSnr, rate->weightedEnergy);
    computeShares(channels, &rate->peData, share, channelCount);
    restoreThresholds(channels, channelCount);
    if (result)
        result->pe = keepPe ? noRedPe : std::min(noRedPe, grantedPeCorr);
    rate->grantedPeLast = grantedPe;
}

void adjustThresholdsQuality(const ThresholdAdjustState* /*state*/, ElementRateState* rate,
                             PsyOutChannel* const channels[], StereoToolsInfo* stereo, float* share,
                             int channelCount, LayerCodingResult* /*result*/, int maxBits, float quality)
{
    const float noRedPe = rate->peData.pe;
    float grantedPe = 0.9f * 1.18f * float(maxBits);
    if (quality > 0.0f && noRedPe / quality + 1.0f > 0.0f)
        grantedPe = std::min(quality * std::log(noRedPe / quality + 1.0f), grantedPe);
    if (grantedPe < noRedPe)
        adaptThresholdsToPe(grantedPe, channels, stereo, &rate->peData, channelCount, &rate->holeAvoidance,
                            &rate->minSnr, rate->weightedEnergy);
    computeShares(channels, &rate->peData, share, channelCount);
    restoreThresholds(channels, channelCount);
}

void setDynamicBitsUsed(ElementRateState* rate, int bits)
{
    rate->dynamicBitsLast = bits;
}
