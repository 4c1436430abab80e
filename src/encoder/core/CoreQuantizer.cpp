#include "CoreQuantizer.h"

#include "Mdct.h"
#include "Quantizer.h"
#include "ScfEstimation.h"
#include "StaticBits.h"
#include "Tns.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

struct ElementChannels
{
    int count;
    int index[2];
    PsyOutChannel* psy[2];
    ChannelQuantRecord* records[2];
};

bool elementChannels(const QuantizerState* state, const ElementConfig* config, int element, PsyOut* psyOut,
                     ElementChannels* out)
{
    if (element < 0 || element >= config->elementCount || element >= state->elementCount)
        return false;
    const ElementInfo& e = config->elements[element];
    out->count = std::min(std::max(e.channels, 0), 2);
    if (out->count == 0)
        return false;
    out->index[0] = e.firstChannel;
    out->index[1] = e.secondChannel;
    for (int k = 0; k < out->count; k++)
    {
        const int ch = out->index[k];
        if (ch < 0 || ch >= state->channelCount || !psyOut->channels[ch])
            return false;
        out->psy[k] = psyOut->channels[ch];
        out->records[k] = state->channels[ch];
    }
    return true;
}

TnsBitsInfo tnsBitsOf(const TnsInfo& info)
{
    TnsBitsInfo bits{};
    for (int w = 0; w < TNS_MAX_WINDOWS; w++)
        bits.window[w] =
            TnsWindowBits{info.numOfFilters[w], info.coefRes[w], info.order[w], info.coefCompress[w]};
    return bits;
}

// Counts the channel's bits as quantised at its global gain. Once the gain has been raised over the one
// the scalefactors were estimated for (raised), every band's step is coarser than its estimate weighed:
// a band left at values of 1 and 2 is kept from rounding its energy up over its input's (see
// limitCoarseBandEnergy) before the count.
int countChannel(QuantizerState* state, const PsyOutChannel* c, ChannelQuantRecord* r, bool raised,
                 bool* rejected)
{
    const int largest = computeMaxValueInSfb(c->sfbCnt, c->maxSfbPerGroup, c->sfbPerGroup, c->sfbOffset,
                                             r->quantSpec, r->maxValueInSfb);
    *rejected = largest > QUANT_MAX_VALUE;
    if (*rejected)
        return HUFF_INVALID_BITS;
    if (raised)
        limitCoarseBandEnergy(c->sfbCnt, c->maxSfbPerGroup, c->sfbPerGroup, c->sfbOffset, c->spectrum,
                              r->globalGain, r->scf, r->quantSpec, r->maxValueInSfb);
    return countChannelBits(state->bitCount, r->quantSpec, r->maxValueInSfb, r->scf, c->windowSequence,
                            c->sfbCnt, c->maxSfbPerGroup, c->sfbPerGroup, c->sfbOffset, &r->sectionData);
}

// The largest global gain at which every band that still has lines keeps an exponent the stream carries.
int globalGainLimit(const PsyOutChannel* c, const ChannelQuantRecord* r)
{
    int smallestScf = 60;
    bool any = false;
    for (int b = 0; b < std::min(c->sfbCnt, int(PSY_OUT_MAX_SFB)); b++)
        if (r->maxValueInSfb[b] != 0)
        {
            smallestScf = any ? std::min(smallestScf, r->scf[b]) : r->scf[b];
            any = true;
        }
    return QUANT_MAX_STREAM_EXPONENT + (any ? smallestScf : 0);
}

// Raises the channel's global gain until its counted bits are below target; an all-zero spectrum
// when no gain the stream can carry gets there.
int fitChannel(QuantizerState* state, const PsyOutChannel* c, ChannelQuantRecord* r, int target, bool reuse)
{
    if (!reuse)
    {
        std::fill(r->quantSpec, r->quantSpec + 1024, 0);
        quantizeChannelSpectrum(c->sfbCnt, c->maxSfbPerGroup, c->sfbPerGroup, c->sfbOffset, c->spectrum,
                                r->globalGain, r->scf, r->quantSpec);
    }
    const int estimatedGain = r->globalGain;
    for (;;)
    {
        bool rejected = false;
        const int bits = countChannel(state, c, r, r->globalGain > estimatedGain, &rejected);
        if (!rejected && bits < target)
            return bits;
        if (r->globalGain + 1 > globalGainLimit(c, r))
            break;
        r->globalGain++;
        quantizeChannelSpectrum(c->sfbCnt, c->maxSfbPerGroup, c->sfbPerGroup, c->sfbOffset, c->spectrum,
                                r->globalGain, r->scf, r->quantSpec);
    }
    std::fill(r->quantSpec, r->quantSpec + 1024, 0);
    bool rejected = false;
    return countChannel(state, c, r, false, &rejected);
}

} // namespace

float qualityOfIndex(int qualityIndex)
{
    static const float qualities[5] = {10000.0f, 4000.0f, 2700.0f, 1500.0f, 700.0f};
    return qualityIndex >= 0 && qualityIndex < 5 ? qualities[qualityIndex] : 10000.0f;
}

void quantizerDefaultSettings(QuantizerSettings* settings, int bitsPerFrame, int channels)
{
    *settings = QuantizerSettings{};
    settings->refinement = SCF_REFINE_SMOOTH;
    settings->qualityIndex = 0;
    settings->quality = qualityOfIndex(0);
    // A frame may take up to three times its average, but never more than the decoder buffer holds.
    const float bufferFactor =
        bitsPerFrame > 0 ? float(6144 * std::max(channels, 1)) / float(bitsPerFrame) : 3.0f;
    settings->maxBitFactor = std::min(3.0f, bufferFactor);
    settings->compactLayout = 1;
    settings->reuseQuantised = 1;
}

int quantizerCreate(QuantizerState** out, const ElementConfig* config, float meanPe,
                    const QuantizerSettings* settings)
{
    *out = nullptr;
    if (config->codedChannels < 1 || config->codedChannels > PSY_MAX_CHANNELS || config->elementCount < 1 ||
        config->elementCount > PSY_MAX_ELEMENTS)
        return 1;
    initPowFourThirdsTable();
    QuantizerState* s = new (std::nothrow) QuantizerState{};
    if (!s)
        return 1;
    s->channelCount = config->codedChannels;
    s->elementCount = config->elementCount;
    bool failed = createThresholdAdjust(&s->thresholdAdjust, s->elementCount) != 0 ||
                  createBitCountScratch(&s->bitCount) != 0;
    for (int ch = 0; ch < s->channelCount && !failed; ch++)
    {
        s->channels[ch] = new (std::nothrow) ChannelQuantRecord{};
        failed = s->channels[ch] == nullptr;
    }
    if (failed)
    {
        quantizerDelete(s);
        return 1;
    }
    ThresholdAdjustElement elements[PSY_MAX_ELEMENTS];
    for (int e = 0; e < s->elementCount; e++)
        elements[e] = ThresholdAdjustElement{config->elements[e].channels, config->elements[e].bitRate};
    initThresholdAdjust(s->thresholdAdjust, meanPe, elements, s->elementCount);
    setupChannelCoder(s, settings);
    *out = s;
    return 0;
}

void quantizerDelete(QuantizerState* state)
{
    if (!state)
        return;
    deleteThresholdAdjust(state->thresholdAdjust);
    deleteBitCountScratch(&state->bitCount);
    for (ChannelQuantRecord* r : state->channels)
        delete r;
    delete state;
}

int setupChannelCoder(QuantizerState* state, const QuantizerSettings* settings)
{
    state->settings = *settings;
    state->settings.quality = qualityOfIndex(settings->qualityIndex);
    return 0;
}

namespace
{

bool elementIsShort(const ElementChannels& ec)
{
    for (int k = 0; k < ec.count; k++)
        if (ec.psy[k]->windowSequence == SHORT_WINDOW)
            return true;
    return false;
}

void prepareElement(QuantizerState* state, const ElementConfig* config, int e, PsyOut* psyOut, int peOffsetOff)
{
    ElementChannels ec;
    if (!elementChannels(state, config, e, psyOut, &ec))
        return;
    ElementRateState* rate = state->thresholdAdjust->elements[e];
    computeBandFormFactors(rate->formFactor, rate->nLinesEstimate, ec.psy, ec.count);
    // The offset stands for the section and scalefactor bits of a frame of long windows, which the
    // bands' PE does not hold. A short frame codes its bands once per window group: at low rates its
    // side information runs to nearly twice a long frame's, so that each short frame spent past its
    // grant. An onset's frames may (the reservoir is there for them), but a run of short frames, a
    // passage of its own, drained the reservoir until every frame sat at its cap. Past the onset's
    // frames a short frame's offset is raised by what the last short frame spent on them over what the
    // last long one did (at least the offset's own bits: a near-silent long frame spends next to none).
    float peOffset = rate->peOffset;
    const float longSide = std::max(float(rate->sideBits[0]), rate->peOffset / bitsToPe(1.0f));
    if (elementIsShort(ec) && rate->shortRun >= 2 && longSide > 0.0f && float(rate->sideBits[1]) > longSide)
        peOffset *= float(rate->sideBits[1]) / longSide;
    preparePe(&rate->peData, rate->weightedEnergy, ec.psy, rate->nLinesEstimate, ec.count,
              peOffsetOff ? 0.0f : peOffset);
    calcElementPe(&rate->peData, ec.psy, rate->weightedEnergy, ec.count);

    TnsBitsInfo tns[2];
    StaticBitsChannel statics[2];
    const StaticBitsChannel* staticPtrs[2];
    for (int k = 0; k < ec.count; k++)
    {
        const PsyOutChannel* c = ec.psy[k];
        tns[k] = tnsBitsOf(c->tnsInfo);
        statics[k] =
            StaticBitsChannel{c->windowSequence, c->sfbCnt, c->sfbPerGroup, c->maxSfbPerGroup, &tns[k]};
        staticPtrs[k] = &statics[k];
    }
    const StereoToolsInfo& tools = psyOut->elements[e]->toolsInfo;
    const QuantizerSettings& q = state->settings;
    rate->staticBits = countStaticBits(staticPtrs, ec.count == 2 ? tools.commonWindow : 0,
                                       ec.count == 2 ? tools.msDigest : 0, ec.count, q.compactLayout,
                                       q.compactVariant, q.msStartBand, q.tnsFlag);
}

// Whether a channel's filtered windows, as quantised, leave their noise where the signal holds it
// (see tnsCodedNoiseUnderSignal). The decoder's synthesis filter takes the channel's own lines: a
// pair's mid/side bands are turned back to left and right first, and a short frame's groups taken
// apart into its windows.
bool filterKept(const ElementChannels& ec, const StereoToolsInfo& stereo, int ch)
{
    const PsyOutChannel* c = ec.psy[ch];
    const TnsInfo& tns = c->tnsInfo;
    const bool isShort = c->windowSequence == SHORT_WINDOW;
    const int windows = isShort ? 8 : 1;
    bool any = false;
    for (int w = 0; w < windows; w++)
        any = any || tns.numOfFilters[w] > 0;
    if (!c->plainValid || !any)
        return true;
    const ChannelQuantRecord* r = ec.records[ch];
    float coded[1024] = {};
    dequantizeSpectrum(c->sfbCnt, c->maxSfbPerGroup, c->sfbPerGroup, c->sfbOffset, r->quantSpec, r->globalGain,
                       r->scf, coded);
    const int groups = c->sfbPerGroup > 0 ? c->sfbCnt / c->sfbPerGroup : 1;
    if (ec.count == 2 && stereo.msDigest != MS_NONE)
    {
        const PsyOutChannel* o = ec.psy[1 - ch];
        const ChannelQuantRecord* ro = ec.records[1 - ch];
        float other[1024] = {};
        dequantizeSpectrum(o->sfbCnt, o->maxSfbPerGroup, o->sfbPerGroup, o->sfbOffset, ro->quantSpec, ro->globalGain,
                           ro->scf, other);
        // A common window: both channels share their bands.
        const int bands = std::min(c->maxSfbPerGroup, o->maxSfbPerGroup);
        for (int g = 0; g < groups; g++)
            for (int b = 0; b < bands; b++)
            {
                const int i = g * c->sfbPerGroup + b;
                if (i < MAX_GROUPED_SFB && (stereo.msDigest == MS_ALL || stereo.msMask[i]))
                    for (int j = c->sfbOffset[i]; j < c->sfbOffset[i + 1]; j++)
                        coded[j] = ch == 0 ? coded[j] + other[j] : other[j] - coded[j];
            }
    }
    // The decoder's filtered bands: from length below the top to its last filtered band, within the
    // coded bands.
    const int top = std::min(isShort ? c->sfbPerGroup : c->sfbCnt, c->tnsDecoderStopBand);
    if (!isShort)
    {
        const int bottom = std::max(c->sfbCnt - tns.length[0], 0);
        const int startBand = std::min(std::min(bottom, top), c->maxSfbPerGroup);
        const int stopBand = std::min(top, c->maxSfbPerGroup);
        const int lineCount = c->sfbOffset[std::max(c->maxSfbPerGroup, 0)];
        return tnsCodedNoiseUnderSignal(coded, c->plainLines, lineCount, c->tnsParcor[0], tns.order[0],
                                        c->sfbOffset[startBand], c->sfbOffset[stopBand], c->tnsTimeEnergy,
                                        c->tnsTimePower, c->windowSequence);
    }
    // A group's band holds its windows' lines of that band in turn.
    float lines[8][128] = {};
    int offset[PSY_OUT_MAX_SFB + 1] = {};
    int window = 0;
    for (int g = 0; g < groups && window < 8; g++)
    {
        const int first = c->sfbOffset[g * c->sfbPerGroup];
        const int end = g + 1 < groups ? c->sfbOffset[(g + 1) * c->sfbPerGroup] : 1024;
        const int len = std::min(std::max((end - first) / 128, 1), 8 - window);
        if (g == 0)
            for (int b = 0; b <= c->sfbPerGroup; b++)
                offset[b] = b < c->sfbPerGroup ? c->sfbOffset[b] / len : 128;
        for (int b = 0; b < c->maxSfbPerGroup; b++)
        {
            const int i = g * c->sfbPerGroup + b;
            const int width = (c->sfbOffset[i + 1] - c->sfbOffset[i]) / len;
            for (int k = 0; k < len; k++)
                std::copy(coded + c->sfbOffset[i] + k * width, coded + c->sfbOffset[i] + (k + 1) * width,
                          lines[window + k] + (c->sfbOffset[i] - first) / len);
        }
        window += len;
    }
    for (int w = 0; w < 8; w++)
    {
        if (tns.numOfFilters[w] <= 0)
            continue;
        const int bottom = std::max(c->sfbPerGroup - tns.length[w], 0);
        const int startBand = std::min(std::min(bottom, top), c->maxSfbPerGroup);
        const int stopBand = std::min(top, c->maxSfbPerGroup);
        if (!tnsCodedNoiseUnderSignal(lines[w], c->plainLines + 128 * w, offset[std::max(c->maxSfbPerGroup, 0)],
                                      c->tnsParcor[w], tns.order[w], offset[startBand], offset[stopBand],
                                      c->tnsTimeEnergy + 8 * w, c->tnsTimePower + 8 * w, SHORT_WINDOW))
            return false;
    }
    return true;
}

} // namespace

int prepareElements(QuantizerState* state, const ElementConfig* config, PsyOut* psyOut, int peOffsetOff)
{
    for (int e = 0; e < config->elementCount && e < state->elementCount; e++)
        prepareElement(state, config, e, psyOut, peOffsetOff);
    return 0;
}

namespace
{

// The rate control's thresholds for the element's channels (their bands' allowed noise) and the channels'
// shares of its bits.
void adjustElementThresholds(QuantizerState* state, int element, const ElementChannels& ec,
                             StereoToolsInfo* stereo, float* share, const ElementBitBudget* budget,
                             LayerCodingResult* result)
{
    ElementRateState* rate = state->thresholdAdjust->elements[element];
    const QuantizerSettings& q = state->settings;
    const int staticBits = rate->staticBits;
    if (q.qualityPath)
        adjustThresholdsQuality(state->thresholdAdjust, rate, ec.psy, stereo, share, ec.count, result,
                                std::max(budget->maxBits - staticBits, 0), q.quality);
    else
        adjustThresholds(state->thresholdAdjust, rate, ec.psy, stereo, share, ec.count, result,
                         std::max(budget->bits - staticBits, 0), budget->reservoirBits, budget->reservoirSize,
                         q.maxBitFactor, staticBits, q.keepPe);
}

void codeLayerOnce(QuantizerState* state, int element, PsyOut* psyOut, const ElementChannels* channels,
                   const ElementBitBudget* budget, LayerCodingResult* result)
{
    *result = LayerCodingResult{};
    const ElementChannels& ec = *channels;
    ElementRateState* rate = state->thresholdAdjust->elements[element];
    const QuantizerSettings& q = state->settings;
    StereoToolsInfo* stereo = &psyOut->elements[element]->toolsInfo;
    float* share = state->share[element];
    const int staticBits = rate->staticBits;
    const int dynamicBudget = std::max(budget->maxBits - staticBits, 0);

    adjustElementThresholds(state, element, ec, stereo, share, budget, result);

    estimateElementScalefactors(ec.psy, ec.records, rate->formFactor, rate->nLinesEstimate, ec.count,
                                q.refinement);

    int dynamicBits = 0;
    for (int k = 0; k < ec.count; k++)
    {
        ChannelQuantRecord* r = ec.records[k];
        r->bitTarget = int(float(dynamicBudget) * share[k]);
        r->countedBits = fitChannel(state, ec.psy[k], r, r->bitTarget, q.reuseQuantised && q.refinement > 0);
        result->channelBits[k] = r->countedBits;
        dynamicBits += r->countedBits;
    }
    result->allowedBits = budget->maxBits;
    result->staticBits = staticBits;
    result->dynamicBits = dynamicBits;
    result->usedBits = staticBits + dynamicBits;
    result->firstChannelBits = result->channelBits[0];
    state->result[element] = *result;
    setDynamicBitsUsed(rate, dynamicBits);
    int sideBits = 0;
    for (int k = 0; k < ec.count; k++)
        sideBits += ec.records[k]->sectionData.sideInfoBits + ec.records[k]->sectionData.scalefacBits;
    rate->sideBits[elementIsShort(ec) ? 1 : 0] = sideBits;
}

// How much finer than their first estimate the lines are quantised for the prediction below. The search
// and the rate loop after the estimate code most frames finer than it (by up to about four steps of
// 1.5 dB), and finer lines leave less noise for the filter to gather.
constexpr int kSurelyDroppedMargin = 6;

// The noise the rate control allows a band (its threshold, at most the band's energy) against the
// noise that quantisation at the first estimate really leaves: the estimate codes most bands coarser
// than their thresholds. Where even a quarter of the allowed noise, gathered by the filter, lifts the
// decoded peak (see tnsAllowedNoiseUnderSignal), the filters are surely dropped; where all of it does
// not, they are not, and the quantised test is left out.
constexpr double kAllowedNoiseDropped = 0.25;
constexpr double kAllowedNoiseKept = 1.0;

// On the thresholds the rate control has just set: 1 where the filters are surely dropped, -1 where
// surely not, 0 where the lines must be quantised to tell (short windows, a pair's mid/side).
int allowedNoiseVerdict(const ElementChannels& ec, const StereoToolsInfo& stereo)
{
    if (ec.count == 2 && stereo.msDigest != MS_NONE)
        return 0;
    for (int ch = 0; ch < ec.count; ch++)
        if (ec.psy[ch]->windowSequence == SHORT_WINDOW)
            return 0;
    bool kept = true;
    for (int ch = 0; ch < ec.count; ch++)
    {
        const PsyOutChannel* c = ec.psy[ch];
        const TnsInfo& tns = c->tnsInfo;
        if (!c->plainValid || tns.numOfFilters[0] <= 0)
            continue;
        const int top = std::min(c->sfbCnt, c->tnsDecoderStopBand);
        const int bottom = std::max(c->sfbCnt - tns.length[0], 0);
        const int startBand = std::min(std::min(bottom, top), c->maxSfbPerGroup);
        const int stopBand = std::min(top, c->maxSfbPerGroup);
        double filtered = 0.0, other = 0.0;
        for (int b = 0; b < c->maxSfbPerGroup; b++)
            (b >= startBand && b < stopBand ? filtered : other) +=
                std::min(c->sfbThreshold[b], c->sfbEnergy[b]);
        if (!tnsAllowedNoiseUnderSignal(c->tnsParcor[0], tns.order[0], kAllowedNoiseDropped * filtered,
                                        kAllowedNoiseDropped * other, c->tnsTimePower, c->windowSequence))
            return 1;
        kept =
            kept && tnsAllowedNoiseUnderSignal(c->tnsParcor[0], tns.order[0], kAllowedNoiseKept * filtered,
                                               kAllowedNoiseKept * other, c->tnsTimePower, c->windowSequence);
    }
    return kept ? -1 : 0;
}

// Whether the filters of a frame that filterKept will judge are surely dropped: quantised at the
// scalefactors first estimated from the rate control's thresholds, made finer by the margin, the filtered
// lines already lift the decoded peak. Such a frame is coded once, without the filters, instead of
// coded with them, judged and coded again. Where the thresholds alone tell (allowedNoiseVerdict), the
// lines are not quantised. Nothing of the coder's state is changed.
bool filtersSurelyDropped(QuantizerState* state, int element, PsyOut* psyOut, const ElementChannels& ec,
                          const ElementBitBudget* budget)
{
    // The rate control writes its thresholds into the channels' bands: those are kept and put back.
    struct Kept
    {
        float threshold[PSY_OUT_MAX_SFB], minSnr[PSY_OUT_MAX_SFB], spread[PSY_OUT_MAX_SFB];
    };
    Kept kept[2];
    for (int ch = 0; ch < ec.count; ch++)
    {
        const PsyOutChannel* c = ec.psy[ch];
        std::memcpy(kept[ch].threshold, c->sfbThreshold, sizeof kept[ch].threshold);
        std::memcpy(kept[ch].minSnr, c->sfbMinSnr, sizeof kept[ch].minSnr);
        std::memcpy(kept[ch].spread, c->sfbSpreadedEnergy, sizeof kept[ch].spread);
    }
    ElementRateState* rate = state->thresholdAdjust->elements[element];
    const ElementRateState before = *rate;
    thread_local ChannelQuantRecord records[2];
    ElementChannels t = ec;
    for (int ch = 0; ch < ec.count; ch++)
        t.records[ch] = &records[ch];
    StereoToolsInfo stereo = psyOut->elements[element]->toolsInfo;
    float share[2] = {};
    LayerCodingResult result{};
    adjustElementThresholds(state, element, t, &stereo, share, budget, &result);
    *rate = before;
    int verdict = allowedNoiseVerdict(ec, stereo);
    for (int ch = 0; ch < ec.count && verdict == 0; ch++)
    {
        PsyOutChannel* c = ec.psy[ch];
        ChannelQuantRecord* r = &records[ch];
        estimateChannelScalefactors(c, r->scf, &r->globalGain, rate->formFactor[ch], rate->nLinesEstimate[ch],
                                    SCF_REFINE_NONE, r->quantSpec);
        r->globalGain -= kSurelyDroppedMargin;
        quantizeChannelSpectrum(c->sfbCnt, c->maxSfbPerGroup, c->sfbPerGroup, c->sfbOffset, c->spectrum,
                                r->globalGain, r->scf, r->quantSpec);
    }
    bool dropped = verdict > 0;
    for (int ch = 0; ch < ec.count && !dropped && verdict == 0; ch++)
        dropped = !filterKept(t, stereo, ch);
    for (int ch = 0; ch < ec.count; ch++)
    {
        PsyOutChannel* c = ec.psy[ch];
        std::memcpy(c->sfbThreshold, kept[ch].threshold, sizeof kept[ch].threshold);
        std::memcpy(c->sfbMinSnr, kept[ch].minSnr, sizeof kept[ch].minSnr);
        std::memcpy(c->sfbSpreadedEnergy, kept[ch].spread, sizeof kept[ch].spread);
    }
    return dropped;
}

} // namespace

int codeLayer(QuantizerState* state, const ElementConfig* config, int element, PsyOut* psyOut,
              const ElementBitBudget* budget, LayerCodingResult* result)
{
    *result = LayerCodingResult{};
    ElementChannels ec{};
    if (!elementChannels(state, config, element, psyOut, &ec))
        return 0;
    ElementRateState* rate = state->thresholdAdjust->elements[element];
    bool judged = true;
    for (int ch = 0; ch < ec.count; ch++)
        judged = judged && ec.psy[ch]->plainValid;
    if (judged)
    {
        const ElementRateState before = *rate;
        StereoToolsInfo* stereo = &psyOut->elements[element]->toolsInfo;
        const float peAverage = stereo->peAverage;
        // Filters dropped in one frame are mostly dropped in the next (a gated tone's every frame): only
        // there is the frame's verdict predicted before its filtered coding.
        if (!state->filtersDropped[element] || !filtersSurelyDropped(state, element, psyOut, ec, budget))
        {
            codeLayerOnce(state, element, psyOut, &ec, budget, result);
            bool kept = true;
            for (int ch = 0; ch < ec.count && kept; ch++)
                kept = filterKept(ec, *stereo, ch);
            state->filtersDropped[element] = !kept;
            if (kept)
                return 0;
        }
        // The filtered coding lifts a channel's decoded peak (or surely would): the frame is coded as it is
        // without the filters (every window of a short frame; a pair's mid/side decided again on those
        // lines), from the rate control's state before it.
        *rate = before;
        psyPreparePlain(ec.psy, psyOut->elements[element]);
        for (int ch = 0; ch < ec.count; ch++)
        {
            PsyOutChannel* c = ec.psy[ch];
            PsyOutChannel* plain = c->plain;
            *c = *plain;
            c->plain = plain;
            c->plainValid = 0;
        }
        if (ec.count == 2)
            *stereo = psyOut->elements[element]->plainToolsInfo;
        stereo->peAverage = peAverage;
        prepareElement(state, config, element, psyOut, 0);
    }
    codeLayerOnce(state, element, psyOut, &ec, budget, result);
    return 0;
}

int prepareEnhancementLayer(const QuantizerState* base, const PsyOut* baseOut,
                            const ElementConfig* baseConfig, PsyOut* enhOut, const ElementConfig* enhConfig,
                            int element, int joint, float* energySum)
{
    *energySum = 0.0f;
    if (element < 0 || element >= baseConfig->elementCount || element >= enhConfig->elementCount)
        return 1;
    const ElementInfo& be = baseConfig->elements[element];
    const ElementInfo& ee = enhConfig->elements[element];
    float recon[2][1024];
    for (int k = 0; k < be.channels && k < 2; k++)
    {
        const int ch = k == 0 ? be.firstChannel : be.secondChannel;
        if (ch < 0 || ch >= base->channelCount)
            return 1;
        const PsyOutChannel* c = baseOut->channels[ch];
        const ChannelQuantRecord* r = base->channels[ch];
        std::fill(recon[k], recon[k] + 1024, 0.0f);
        dequantizeSpectrum(c->sfbCnt, c->maxSfbPerGroup, c->sfbPerGroup, c->sfbOffset, r->quantSpec,
                           r->globalGain, r->scf, recon[k]);
    }
    PsyOutChannel* enh[2] = {};
    for (int k = 0; k < ee.channels && k < 2; k++)
    {
        const int ch = k == 0 ? ee.firstChannel : ee.secondChannel;
        if (ch < 0 || ch >= PSY_MAX_CHANNELS || !enhOut->channels[ch])
            return 1;
        enh[k] = enhOut->channels[ch];
    }
    if (!enh[0] || (ee.channels == 2 && enh[1]->sfbCnt != enh[0]->sfbCnt))
        return 1;
    const int sfbCnt = std::min(enh[0]->sfbCnt, int(PSY_OUT_MAX_SFB));
    auto bandEnergy = [](const float* x, int first, int end)
    {
        float e = 0.0f;
        for (int i = first; i < end; i++)
            e += x[i] * x[i];
        return e;
    };

    if (joint && ee.channels == 2 && be.channels == 1)
    {
        // A mono base under a stereo enhancement: code the mid's residual and the side, every band mid/side.
        PsyOutChannel* l = enh[0];
        PsyOutChannel* r = enh[1];
        StereoToolsInfo& tools = enhOut->elements[element]->toolsInfo;
        for (int b = 0; b < sfbCnt; b++)
        {
            const int first = l->sfbOffset[b], end = l->sfbOffset[b + 1];
            for (int i = first; i < end; i++)
            {
                const float mid = (l->spectrum[i] + r->spectrum[i]) * 0.5f;
                const float side = (l->spectrum[i] - r->spectrum[i]) * 0.5f;
                l->spectrum[i] = mid - recon[0][i];
                r->spectrum[i] = side;
            }
            const float thr = std::min(l->sfbThreshold[b], r->sfbThreshold[b]);
            l->sfbThreshold[b] = r->sfbThreshold[b] = thr;
            l->sfbEnergy[b] = bandEnergy(l->spectrum, first, end);
            r->sfbEnergy[b] = bandEnergy(r->spectrum, first, end);
            tools.msMask[b] = 1;
        }
        tools.msDigest = MS_ALL;
        return 0;
    }
    if (ee.channels != be.channels)
        return 1;
    // The same channels in both layers: each channel codes its residual over the base; the allowed
    // noise (threshold) stays what the analysis gave.
    for (int k = 0; k < ee.channels; k++)
    {
        PsyOutChannel* c = enh[k];
        for (int b = 0; b < sfbCnt; b++)
        {
            const int first = c->sfbOffset[b], end = c->sfbOffset[b + 1];
            for (int i = first; i < end; i++)
                c->spectrum[i] -= recon[k][i];
            c->sfbEnergy[b] = bandEnergy(c->spectrum, first, end);
        }
    }
    return 0;
}
