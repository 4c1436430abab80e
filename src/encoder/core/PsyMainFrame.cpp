/*
 * Runs the psychoacoustic analysis of one element for one frame and fills the records the coder
 * reads. psyMainFrame chooses the block lengths, analyses the channels, applies TNS, spreads
 * energies, cuts at the lowpass, groups short windows, decides on mid/side and builds the output.
 * The steps rewrite the channels' own buffers, so their order is binding: with several streams the
 * top records are built first, and the same buffers are then cut down for the core. For a single
 * stream, the lines from before the filters are kept as well. psyPreparePlain can then repeat the
 * later steps on them, and needs the source and channel state that psyMainFrame left for that
 * frame.
 */
#include "Mdct.h"
#include "PsyChannelAnalysis.h"
#include "PsyEnergy.h"
#include "PsyState.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace
{

const float smallestNormal = 1.1754943508222875e-38f;

// What the element keeps per channel for the length of one call.
struct ChannelLayout
{
    int maxSfbPerGroup;
    int sfbActive;
    int sfbCount;
    int noOfGroups;
    int groupLen[8];
    // Room for 8 windows of 16 bands and the closing edge.
    int sfbOffset[129];
    float minSnrCore[128];
    float minSnrTop[128];
};

bool isShort(const PsyChannel* ch)
{
    return ch->attack.windowSequence == SHORT_WINDOW;
}

int windowsOf(const PsyChannel* ch)
{
    return isShort(ch) ? 8 : 1;
}

// Follows the channel's own window, so with independent windows the two channels of a pair can get
// different configurations.
const PsyBandConfig* configOf(const PsyChannel* ch, const PsyElementSetup* setup)
{
    return isShort(ch) ? &setup->shortConfig : &setup->longConfig;
}

int perGroup(const ChannelLayout& l)
{
    return l.noOfGroups > 0 ? l.sfbCount / l.noOfGroups : l.sfbCount;
}

// TNS of one channel with one configuration; recomputes the band energies of filtered windows and
// weights the thresholds.
void tnsChannel(PsyChannel* ch, TnsData* data, TnsInfo* info, const TnsConfig& config, const PsyBandConfig* c,
                float* scratch, int final)
{
    const int sequence = ch->attack.windowSequence;
    // Windows lie 128 lines and 16 bands apart. A long window runs through once with w = 0, so the
    // same offsets serve both cases.
    for (int w = 0; w < windowsOf(ch); w++)
    {
        float* lines = ch->spectrum + 128 * w;
        float* energy = ch->energy + 16 * w;
        tnsEncode(info, data, config, lines, scratch, c->bandCount, c->bandOffsets, energy, w, sequence,
                  c->lowpassLine, final);
        const TnsWindowData& rec = data->window[w];
        // An unfiltered window keeps the energies it already has. The new ones cover activeBands,
        // not all bands of the configuration.
        if (rec.active)
            calcBandEnergy(lines, c->bandOffsets, c->activeBands, energy, &ch->totalEnergy[w]);
        const float* weights = data->thresholdWeights + (isShort(ch) ? TNS_WEIGHTS_PER_SHORT_WINDOW * w : 0);
        applyTnsThresholdWeights(weights, rec, ch->threshold + 16 * w, c->activeBands);
    }
}

// Detection is kept apart from tnsChannel so that tnsSync can run in between. Spectrum and
// energies are passed in separately, which lets the mid signal be examined under a channel's
// window sequence.
void detectChannel(PsyChannel* ch, TnsData* data, const TnsConfig& config, const PsyBandConfig* c,
                   const float* spectrum, const float* energy, float* scratch)
{
    for (int w = 0; w < windowsOf(ch); w++)
        tnsDetect(data, config, spectrum + 128 * w, scratch, c->bandOffsets, energy + 16 * w, w,
                  ch->attack.windowSequence);
}

// The first stream's filter is found on the mid of a stereo analysis and applied to both channels.
void tnsMidForMonoCore(PsyChannel* const channels[2], TnsData* extra, float* midWork, TnsInfo* info,
                       const PsyElementSetup* setup, float* scratch)
{
    const PsyBandConfig* c = configOf(channels[0], setup);
    float* mid = midWork;
    // midWork holds the 1024 mid lines followed by the band energies, so it needs room for at
    // least 1024 + 8 * 16 floats.
    float* midEnergy = midWork + 1024;
    // Averaging line by line makes sense when both channels use the same window sequence; channel
    // 0's layout is taken for the mid.
    for (int j = 0; j < 1024; j++)
        mid[j] = (channels[0]->spectrum[j] + channels[1]->spectrum[j]) * 0.5f;
    for (int w = 0; w < windowsOf(channels[0]); w++)
    {
        float total;
        calcBandEnergy(mid + 128 * w, c->bandOffsets, c->bandCount, midEnergy + 16 * w, &total);
    }
    detectChannel(channels[0], extra, c->tnsCore, c, mid, midEnergy, scratch);
    for (int ch = 0; ch < 2; ch++)
        tnsChannel(channels[ch], extra, info, c->tnsCore, c, scratch, ch == 0 ? 1 : 0);
}

// Must follow the filtering, because it starts from energies that tnsChannel may have replaced.
// The energies are copied first since spreadingMax works in place and the originals are still
// needed for the stereo decision and the output.
void spreadEnergies(PsyChannel* ch, const PsyElementSetup* setup)
{
    const PsyBandConfig* c = configOf(ch, setup);
    for (int w = 0; w < windowsOf(ch); w++)
    {
        float* spread = ch->spreadEnergy + 16 * w;
        std::memcpy(spread, ch->energy + 16 * w, sizeof(float) * size_t(c->topBands));
        // Bands above the top limit are excluded from the spreading, so they neither receive nor
        // pass on energy.
        std::fill(spread + c->topBands, spread + c->bandCount, 0.0f);
        spreadingMax(c->topBands, c->peSpreadDown, c->peSpreadUp, spread);
    }
}

// Zeroes a window's lines from lineLimit and its bands from bandLimit; the band holding the cut gets
// its energy again, and its spread energy follows in proportion.
void cutWindow(float* lines, float* energy, float* spread, const PsyBandConfig* c, int lineLimit,
               int bandLimit)
{
    std::fill(lines + std::max(lineLimit, 0), lines + c->bandOffsets[c->bandCount], 0.0f);
    std::fill(energy + bandLimit, energy + c->bandCount, 0.0f);
    if (bandLimit < 1)
        return;
    const int b = bandLimit - 1;
    float e = 0.0f;
    for (int j = c->bandOffsets[b]; j < c->bandOffsets[b + 1]; j++)
        e += lines[j] * lines[j];
    // Needs the old energy, so it has to stand before the assignment below. The small constant
    // avoids dividing by zero in a silent band.
    spread[b] *= e / (energy[b] + smallestNormal);
    energy[b] = e;
}

// Returns a count, one more than the index of the highest band with a nonzero line, and 0 for a
// silent spectrum. The exact comparison works after a cut because cut lines are set to exactly
// zero.
int highestLongBand(const float* spectrum, const PsyBandConfig* c)
{
    for (int b = c->bandCount - 1; b >= 0; b--)
        for (int j = c->bandOffsets[b]; j < c->bandOffsets[b + 1]; j++)
            if (spectrum[j] != 0.0f)
                return b + 1;
    return 0;
}

// Fills the layout from the band configuration for a long window. For short windows it also
// regroups the channel's spectrum and band arrays in place, so work that addresses them per window
// must be done before, and a channel must not be passed twice for the same data.
void layoutChannel(PsyChannel* ch, const PsyElementSetup* setup, ChannelLayout* l, float* scratch)
{
    if (!isShort(ch))
    {
        const PsyBandConfig* c = &setup->longConfig;
        l->maxSfbPerGroup = highestLongBand(ch->spectrum, c);
        // sfbActive marks the bands in use, while sfbCount keeps the full table, so the offsets
        // and minimum SNR values are copied for the whole of it.
        l->sfbActive = ch->isLfe ? c->lfeBands : c->topBands;
        l->sfbCount = c->bandCount;
        l->noOfGroups = 1;
        std::memset(l->groupLen, 0, sizeof l->groupLen);
        l->groupLen[0] = 1;
        std::memcpy(l->sfbOffset, c->bandOffsets, sizeof(int) * size_t(c->bandCount + 1));
        std::memcpy(l->minSnrCore, c->minSnrCore, sizeof(float) * size_t(c->bandCount));
        std::memcpy(l->minSnrTop, c->minSnrTop, sizeof(float) * size_t(c->bandCount));
        return;
    }
    const PsyBandConfig* c = &setup->shortConfig;
    l->noOfGroups = ch->attack.noOfGroups;
    std::memcpy(l->groupLen, ch->attack.groupLen, sizeof l->groupLen);
    groupShortData(ch->spectrum, scratch, ch->threshold, ch->energy, ch->msEnergy, ch->energyFactor,
                   ch->spreadEnergy, c->bandCount, c->activeBands, c->bandOffsets, c->minSnrCore,
                   c->minSnrTop, &l->sfbCount, &l->sfbActive, l->sfbOffset, &l->maxSfbPerGroup, l->minSnrCore,
                   l->minSnrTop, l->noOfGroups, l->groupLen);
}

// Channels that share maxSfbPerGroup take the larger value, but never more than their own bands per
// group (a long and a short channel of a pair can meet here).
void joinMaxSfb(ChannelLayout* l)
{
    // If a long channel has 40 and a short one has 14 bands per group, the joined 40 stays for the
    // long channel and becomes 14 for the short one.
    const int joined = std::max(l[0].maxSfbPerGroup, l[1].maxSfbPerGroup);
    for (int ch = 0; ch < 2; ch++)
        l[ch].maxSfbPerGroup = std::min(joined, perGroup(l[ch]));
}

// Whether a long window's input is one steady oscillation: its largest windowed sample within twice the
// root mean square of its loudest stretch of kSteadySegments segments (a sinusoid's peak is 1.41 times it,
// a glide's the same however many bands the window spreads it over, also where gates cut it; noise and
// clicks reach three times and more). From the window's energy per segment and its largest square,
// both windowed.
constexpr int kSteadySegments = 8; // 256 samples
constexpr float kSteadyCrest = 4.0f; // peak squared over the mean square

bool steadyWindow(const float* timeEnergy, float peak)
{
    // A running sum over the last kSteadySegments segments. It is kept in double so that adding
    // and removing segments of very different size leaves little rounding error behind.
    double stretch = 0.0;
    double loudest = 0.0;
    for (int s = 0; s < TNS_TIME_SEGMENTS; s++)
    {
        stretch += double(timeEnergy[s]);
        if (s >= kSteadySegments)
            stretch -= double(timeEnergy[s - kSteadySegments]);
        loudest = std::max(loudest, stretch);
    }
    constexpr int samples = kSteadySegments * (2048 / TNS_TIME_SEGMENTS);
    // The division by the sample count is moved to the other side. A unit sinusoid has peak 1 and
    // about 128 energy in 256 samples, so 256 <= 512 holds; a lone unit click gives 256 <= 4 and
    // fails. Silence counts as not steady.
    return peak > 0.0f && double(peak) * double(samples) <= double(kSteadyCrest) * loudest;
}

// Whether a short frame's input over its eight windows (samples 448 to 1600) is one steady oscillation, as
// steadyWindow judges a long window's, unwindowed: a sweep in a gate is, noise and clicks are not.
bool steadyShortFrame(const float* input)
{
    constexpr int segment = 2048 / TNS_TIME_SEGMENTS;
    float energy[TNS_TIME_SEGMENTS] = {};
    float peak = 0.0f;
    // Segments outside the range stay zero, so they add nothing to the loudest stretch. The range
    // ends at 448 + 7 * 128 + 256 = 1600, the end of the eighth window.
    for (int s = 448 / segment; s < 1600 / segment; s++)
    {
        float e = 0.0f;
        for (int i = s * segment; i < (s + 1) * segment; i++)
        {
            e += input[i] * input[i];
            peak = std::max(peak, input[i] * input[i]);
        }
        energy[s] = e;
    }
    return steadyWindow(energy, peak);
}

// minSnr is a separate argument because one layout serves both the top and the core record, which
// differ in that table.
void buildOutput(const PsyChannel* ch, const ChannelLayout& l, const float* minSnr, PsyOutChannel* out)
{
    out->steadyPeak = ch->steadyPeak;
    PsyWindowTotals totals;
    std::memcpy(totals.energy, ch->totalEnergy, sizeof totals.energy);
    std::memcpy(totals.midSide, ch->msTotal, sizeof totals.midSide);
    buildPsyOutChannel(ch->spectrum, ch->threshold, ch->energy, ch->spreadEnergy, ch->energyFactor, totals,
                       ch->attack.windowSequence, mdctWindowShape(ch->attack.windowSequence), l.sfbCount,
                       l.sfbActive, l.sfbOffset, l.maxSfbPerGroup, minSnr, l.noOfGroups, l.groupLen, out);
}

// Channel 0 of a mono first stream becomes the mid of the pair in every band coded left/right.
void downmixToMid(PsyChannel* const channels[2], const ChannelLayout& l, const PsyOutElement* element)
{
    PsyChannel* left = channels[0];
    const PsyChannel* right = channels[1];
    // At least 1, so that the group loop advances even when the layout has no bands.
    const int step = std::max(perGroup(l), 1);
    for (int g = 0; g < l.sfbCount; g += step)
        for (int b = 0; b < l.maxSfbPerGroup; b++)
        {
            const int idx = g + b;
            // When psyMainFrame calls this, the mask entries of the layout have been cleared, so
            // the bands below maxSfbPerGroup are all averaged.
            if (element->toolsInfo.msMask[idx] & 1)
                continue;
            for (int j = l.sfbOffset[idx]; j < l.sfbOffset[idx + 1]; j++)
                left->spectrum[j] = (left->spectrum[j] + right->spectrum[j]) * 0.5f;
            // The stricter of the two thresholds is kept, so the mid is not given more noise than
            // either channel allowed.
            left->threshold[idx] = std::min(left->threshold[idx], right->threshold[idx]);
            // Channel 0's msEnergy holds the mid's energy, computed from the lines of a common
            // window. The halving in the loop above matches its scale.
            left->energy[idx] = left->msEnergy[idx];
            left->spreadEnergy[idx] = std::min(left->spreadEnergy[idx], right->spreadEnergy[idx]) * 0.5f;
        }
}

// Narrows data already prepared for the top limit to the core limit. Short windows are grouped by
// then, so they go through limitShortBandwidth instead of cutWindow. The highest band in use is
// found again in both cases.
void cutToCore(PsyChannel* ch, const PsyElementSetup* setup, ChannelLayout* l)
{
    if (!isShort(ch))
    {
        const PsyBandConfig* c = &setup->longConfig;
        cutWindow(ch->spectrum, ch->energy, ch->spreadEnergy, c, c->coreLowpassLine, c->coreBands);
        l->maxSfbPerGroup = highestLongBand(ch->spectrum, c);
        l->sfbActive = ch->isLfe ? c->lfeBands : c->coreBands;
        return;
    }
    const PsyBandConfig* c = &setup->shortConfig;
    limitShortBandwidth(ch->spectrum, ch->energy, ch->spreadEnergy, &l->maxSfbPerGroup, l->sfbCount,
                        l->sfbOffset, c->coreLowpassLine, c->coreBands, c->bandCount, c->bandOffsets,
                        l->noOfGroups, l->groupLen);
    l->sfbActive = c->coreBands;
}

} // namespace

namespace
{

// The channel's lines, band energies and thresholds exchanged with the kept ones.
void swapLines(PsyPlainLines& plain, PsyChannel* c)
{
    std::swap(plain.spectrum, c->spectrum);
    std::swap(plain.energy, c->energy);
    std::swap(plain.threshold, c->threshold);
    std::swap(plain.totalEnergy, c->totalEnergy);
}

} // namespace

// Builds the records of a frame as if no TNS filter had been applied, by lending the kept lines to
// the channels and repeating the steps after the filtering. The channels get their own data back
// before it returns.
void psyPreparePlain(PsyOutChannel* const out[2], PsyOutElement* element)
{
    PsyPlainSource& source = element->plainSource;
    PsyChannel* const* channels = source.channels;
    const int n = source.count;
    PsyElementSetup* setup = source.setup;
    const int independentWindows = source.independentWindows;
    PsyPlainLines* plain = source.lines;
    struct Kept
    {
        float spread[128], factor[128], msEnergy[128], msTotal[8];
    };
    Kept kept[2];
    for (int ch = 0; ch < n; ch++)
    {
        PsyChannel* c = channels[ch];
        swapLines(plain[ch], c);
        // The swap does not cover these arrays and the steps below overwrite them, so they are
        // saved here and copied back at the end.
        std::memcpy(kept[ch].spread, c->spreadEnergy, sizeof kept[ch].spread);
        std::memcpy(kept[ch].factor, c->energyFactor, sizeof kept[ch].factor);
        std::memcpy(kept[ch].msEnergy, c->msEnergy, sizeof kept[ch].msEnergy);
        std::memcpy(kept[ch].msTotal, c->msTotal, sizeof kept[ch].msTotal);
        // The spread energies belong to the filtered lines until this recomputes them from the
        // energies just swapped in.
        spreadEnergies(c, setup);
    }
    const bool commonWindow = n == 2 && independentWindows == 0;
    if (commonWindow)
    {
        PsyChannel* l = channels[0];
        PsyChannel* r = channels[1];
        const PsyBandConfig* c = configOf(l, setup);
        for (int w = 0; w < windowsOf(l); w++)
            calcBandEnergyMidSide(l->spectrum + 128 * w, r->spectrum + 128 * w, c->bandOffsets, c->activeBands,
                                  l->msEnergy + 16 * w, &l->msTotal[w], r->msEnergy + 16 * w, &r->msTotal[w]);
    }
    ChannelLayout layout[2];
    for (int ch = 0; ch < n; ch++)
    {
        PsyChannel* c = channels[ch];
        const PsyBandConfig* config = configOf(c, setup);
        // The kept lines were copied before the lowpass cut, so the cut is made here, while the
        // windows still lie apart.
        for (int w = 0; w < windowsOf(c); w++)
            cutWindow(c->spectrum + 128 * w, c->energy + 16 * w, c->spreadEnergy + 16 * w, config,
                      config->topLowpassLine, config->topBands);
        layoutChannel(c, setup, &layout[ch], source.tnsScratch);
    }
    if (n == 2)
    {
        // Works on a copy, so the decision for the filtered frame stays in the element and this
        // one goes to plainToolsInfo.
        StereoToolsInfo tools = source.toolsInfo;
        tools.msDigest = MS_NONE;
        tools.commonWindow = commonWindow ? 1 : 0;
        if (commonWindow)
            joinMaxSfb(layout);
        PsyChannel* l = channels[0];
        PsyChannel* r = channels[1];
        // Neither channel carries a filter now: no mismatch between them.
        msStereoDecision(l->energy, r->energy, l->msEnergy, r->msEnergy, l->spectrum, r->spectrum, l->threshold,
                         r->threshold, l->energyFactor, r->energyFactor, l->spreadEnergy, r->spreadEnergy, &tools,
                         layout[0].sfbCount, configOf(l, setup)->bandCount, layout[0].maxSfbPerGroup,
                         layout[0].sfbOffset, independentWindows, 0);
        // For a common window this repeats the join above without effect; with independent windows
        // it is the first one.
        joinMaxSfb(layout);
        element->plainToolsInfo = tools;
    }
    for (int ch = 0; ch < n; ch++)
    {
        PsyChannel* c = channels[ch];
        PsyOutChannel* o = out[ch];
        buildOutput(c, layout[ch], layout[ch].minSnrCore, o->plain);
        o->plain->tnsInfo = source.tnsInfo[ch];
        // The filter counts are zeroed for all windows, while the other fields stay as they were
        // for the filtered frame.
        std::fill(o->plain->tnsInfo.numOfFilters, o->plain->tnsInfo.numOfFilters + TNS_MAX_WINDOWS, 0);
        o->plain->plainValid = 0;
        // Gives the channel its filtered lines back. The kept copy now holds the cut and possibly
        // grouped lines, so the same source cannot serve a second call.
        swapLines(plain[ch], c);
        std::memcpy(c->spreadEnergy, kept[ch].spread, sizeof kept[ch].spread);
        std::memcpy(c->energyFactor, kept[ch].factor, sizeof kept[ch].factor);
        std::memcpy(c->msEnergy, kept[ch].msEnergy, sizeof kept[ch].msEnergy);
        std::memcpy(c->msTotal, kept[ch].msTotal, sizeof kept[ch].msTotal);
    }
}

namespace
{

// What the coder judges a filtered window by, kept with the channel's record; the record without the
// filter is prepared only for a window whose filter the coder drops.
void keepPlainSource(PsyChannel* const channels[2], int n, const float* const windowInput[2],
                     TnsData* const tnsData[2], PsyElementSetup* setup, PsyOutChannel* const out[2],
                     PsyOutElement* element, int independentWindows, float* tnsScratch)
{
    PsyPlainSource& source = element->plainSource;
    source.count = n;
    source.setup = setup;
    source.independentWindows = independentWindows;
    source.tnsScratch = tnsScratch;
    // Taken after the stereo decision, so psyPreparePlain starts from the frame's finished tool
    // settings.
    source.toolsInfo = element->toolsInfo;
    for (int ch = 0; ch < n; ch++)
    {
        PsyChannel* c = channels[ch];
        PsyOutChannel* o = out[ch];
        source.channels[ch] = c;
        source.tnsInfo[ch] = o->tnsInfo;
        // The lines the decoder's own should come back to, before any mid/side, cut as the window's.
        const PsyBandConfig* config = configOf(c, setup);
        const bool isShort = c->attack.windowSequence == SHORT_WINDOW;
        const int windows = windowsOf(c);
        const int width = isShort ? 128 : 1024;
        std::memcpy(o->plainLines, source.lines[ch].spectrum, sizeof o->plainLines);
        // These lines stay in window order, not grouped, so the cut is repeated at the start of
        // each window's own stretch.
        for (int w = 0; w < windows; w++)
            std::fill(o->plainLines + w * width + std::max(config->topLowpassLine, 0),
                      o->plainLines + w * width + config->bandOffsets[config->bandCount], 0.0f);
        for (int w = 0; w < windows; w++)
            std::copy(tnsData[ch]->window[w].parcor, tnsData[ch]->window[w].parcor + TNS_MAX_ORDER, o->tnsParcor[w]);
        o->tnsDecoderStopBand = config->tnsTop.maxBands;
        std::copy(tnsData[ch]->timeEnergy, tnsData[ch]->timeEnergy + TNS_TIME_SEGMENTS, o->tnsTimeEnergy);
        // The window's input without the window, per segment (a short frame: each short window's eight,
        // from 448 on, 128 apart).
        constexpr int segment = 2048 / TNS_TIME_SEGMENTS;
        for (int s = 0; s < TNS_TIME_SEGMENTS; s++)
        {
            // With segments of 32 samples, s = 10 in a short frame is the third segment of window
            // 1: 448 + 128 + 64 = 640. Neighbouring windows overlap, so some samples count in two
            // of them.
            const int m0 = isShort ? 448 + 128 * (s / 8) + segment * (s % 8) : s * segment;
            float e = 0.0f;
            for (int m = m0; m < m0 + segment; m++)
                e += windowInput[ch][m] * windowInput[ch][m];
            o->tnsTimePower[s] = e;
        }
        o->plainValid = 1;
    }
}

} // namespace

int psyMainFrame(int channelsCore, int channelsTop, PsyChannel* const channels[2], TnsData* const tnsData[2],
                 TnsData* tnsDataExtra, float* midWork, PsyElementSetup* setup,
                 PsyOutChannel* const outCoreChannels[2], PsyOutElement* outCoreElement,
                 PsyOutChannel* const outTopChannels[2], PsyOutElement* outTopElement, float* tnsScratch,
                 int bandwidthControlOn, BandwidthControl* bandwidthController, int streamCount)
{
    // Number of channels analysed. With several streams it is the top's count, since the core is
    // derived from the same channels.
    const int n = streamCount == 1 ? channelsCore : channelsTop;
    const bool monoUnderStereo = streamCount > 1 && channelsCore == 1 && channelsTop == 2;
    const int independentWindows = setup->longConfig.independentWindows;
    const bool commonWindow = n == 2 && independentWindows == 0;

    for (int ch = 0; ch < n; ch++)
    {
        PsyChannel* c = channels[ch];
        c->attack.timeSignal = delayLineSlot(c->input, PSY_DELAY_WRITE_AHEAD, 0);
        blockSwitching(&c->attack, c->isLfe);
    }
    // Runs after both channels have made their own choice, because it reconciles the two. The
    // first flag allows the pair to share windows.
    syncBlockSwitching(&channels[0]->attack, n > 1 ? &channels[1]->attack : nullptr, n,
                       independentWindows == 0, channels[0]->isLfe);

    // The windows' energy in time, for judging where a filter puts the noise, and whether a long window
    // is steady (see steadyWindow).
    for (int ch = 0; ch < n; ch++)
    {
        const int sequence = channels[ch]->attack.windowSequence;
        float peak = 0.0f;
        const float* input = delayLineSlot(channels[ch]->input, 0, 0);
        // The peak is collected for long sequences. A short frame passes null, since
        // steadyShortFrame finds its own peak from the unwindowed input.
        tnsWindowEnergy(input, sequence, tnsData[ch]->timeEnergy, sequence != SHORT_WINDOW ? &peak : nullptr);
        channels[ch]->steadyPeak = (sequence != SHORT_WINDOW ? steadyWindow(tnsData[ch]->timeEnergy, peak)
                                                             : steadyShortFrame(input))
                                       ? 1
                                       : 0;
    }
    // A mono first stream codes the pair's mid.
    bool steadyMid = false;
    // The mid is judged by itself because its peak does not follow from the channels' results: two
    // steady inputs can cancel or beat. The answer is held back until the top records, which carry
    // channel 0's own flag, are built.
    if (monoUnderStereo && channels[0]->attack.windowSequence != SHORT_WINDOW)
    {
        const float* l = delayLineSlot(channels[0]->input, 0, 0);
        const float* r = delayLineSlot(channels[1]->input, 0, 0);
        float mid[2048];
        for (int i = 0; i < 2048; i++)
            mid[i] = 0.5f * (l[i] + r[i]);
        float energy[TNS_TIME_SEGMENTS];
        float peak = 0.0f;
        tnsWindowEnergy(mid, channels[0]->attack.windowSequence, energy, &peak);
        steadyMid = steadyWindow(energy, peak);
    }
    // The mean of the two channels stands in for the mid's energy. It is not the same value: with
    // L = -R the mid is silent and the mean is not.
    if (monoUnderStereo)
        for (int s = 0; s < TNS_TIME_SEGMENTS; s++)
            tnsDataExtra->timeEnergy[s] = (tnsData[0]->timeEnergy[s] + tnsData[1]->timeEnergy[s]) * 0.5f;
    // A frame keeps its lines as they are before the filters (a lone channel's, or both of a pair's):
    // the coder may code it again without them once it sees the noise the filtered coding leaves.
    const auto coded = [&](int ch) { return !channels[ch]->isLfe; };
    // Several streams and elements with an LFE channel are left out, so psyPreparePlain can rely
    // on one stream and on the core's minimum SNR table.
    const bool keepPlain =
        streamCount == 1 && ((n == 1 && coded(0)) || (n == 2 && channelsCore == 2 && coded(0) && coded(1)));
    // Cleared each frame, so that a record kept from an earlier frame is not taken for this one's.
    for (int ch = 0; ch < channelsCore; ch++)
        outCoreChannels[ch]->plainValid = 0;
    // The window's input (the analysis below moves the delay line on; its samples stay until the next
    // frame's input is written): its energy is taken only for a window that keeps a filter.
    const float* windowInput[2] = {};
    if (keepPlain)
        for (int ch = 0; ch < n; ch++)
            windowInput[ch] = delayLineSlot(channels[ch]->input, 0, 0);

    for (int ch = 0; ch < n; ch++)
        psyAnalyseChannel(channels[ch], setup);
    if (keepPlain)
        for (int ch = 0; ch < n; ch++)
        {
            // Copied between analysis and TNS, the one point where lines, energies and thresholds
            // are complete and still unfiltered.
            const PsyChannel* c = channels[ch];
            PsyPlainLines& plain = outCoreElement->plainSource.lines[ch];
            std::memcpy(plain.spectrum, c->spectrum, sizeof plain.spectrum);
            std::memcpy(plain.energy, c->energy, sizeof plain.energy);
            std::memcpy(plain.threshold, c->threshold, sizeof plain.threshold);
            std::memcpy(plain.totalEnergy, c->totalEnergy, sizeof plain.totalEnergy);
        }

    // Temporal noise shaping.
    if (monoUnderStereo)
        tnsMidForMonoCore(channels, tnsDataExtra, midWork, &outCoreChannels[0]->tnsInfo, setup, tnsScratch);
    // For a mono core under stereo the channels already carry the mid's filter here. Their
    // energies were renewed with it, and tnsTop starts at coreBands, where that filter ends.
    for (int ch = 0; ch < n; ch++)
    {
        PsyChannel* c = channels[ch];
        const PsyBandConfig* config = configOf(c, setup);
        // With a mono core, the core's record already holds the mid's filter, so the channels' own
        // filters are written to the top records.
        TnsInfo* info = monoUnderStereo ? &outTopChannels[ch]->tnsInfo : &outCoreChannels[ch]->tnsInfo;
        if (c->isLfe)
        {
            tnsData[ch]->window[0].active = 0;
            info->numOfFilters[0] = 0;
            continue;
        }
        detectChannel(c, tnsData[ch], config->tnsTop, config, c->spectrum, c->energy, tnsScratch);
        // Placed after channel 1's detection and before its filter is applied. Channel 0 has been
        // filtered by now, in the previous pass of the loop.
        if (ch == 1 && commonWindow)
            for (int w = 0; w < windowsOf(c); w++)
                tnsSync(tnsData[1], tnsData[0], config->tnsTop, w, c->attack.windowSequence);
        tnsChannel(c, tnsData[ch], info, config->tnsTop, config, tnsScratch, 1);
    }
    // A second stream coded from the same filtered spectrum needs the same side information.
    if (streamCount > 1 && !monoUnderStereo)
        for (int ch = 0; ch < n; ch++)
            outTopChannels[ch]->tnsInfo = outCoreChannels[ch]->tnsInfo;

    for (int ch = 0; ch < n; ch++)
        spreadEnergies(channels[ch], setup);

    for (int ch = 0; ch < n; ch++)
    {
        // Without a common window no mid/side energies are computed, and zeros must stand there
        // instead of the last frame's values.
        std::fill(std::begin(channels[ch]->msEnergy), std::end(channels[ch]->msEnergy), 0.0f);
        std::fill(std::begin(channels[ch]->msTotal), std::end(channels[ch]->msTotal), 0.0f);
    }
    if (commonWindow)
    {
        PsyChannel* l = channels[0];
        PsyChannel* r = channels[1];
        const PsyBandConfig* c = configOf(l, setup);
        for (int w = 0; w < windowsOf(l); w++)
            calcBandEnergyMidSide(l->spectrum + 128 * w, r->spectrum + 128 * w, c->bandOffsets,
                                  c->activeBands, l->msEnergy + 16 * w, &l->msTotal[w], r->msEnergy + 16 * w,
                                  &r->msTotal[w]);
    }

    // Moves the core lowpass in both configurations, since the next frame may use the other block
    // length. coreBands has to follow each time, and both must be settled before cutToCore reads
    // them.
    if (bandwidthControlOn)
    {
        bool allLong = true;
        for (int ch = 0; ch < n; ch++)
            allLong = allLong && channels[ch]->attack.windowSequence == LONG_WINDOW;
        updateBandwidth(bandwidthController, outCoreElement->toolsInfo.peAverage, 8, allLong ? 1 : 0,
                        &setup->longConfig.coreLowpassLine, &setup->shortConfig.coreLowpassLine);
        psyUpdateCoreBands(&setup->longConfig);
        psyUpdateCoreBands(&setup->shortConfig);
    }

    // The cut comes after the spreading and the mid/side energies, so those still include what lay
    // above the limit; cutWindow scales the spread value of the band with the cut.
    for (int ch = 0; ch < n; ch++)
    {
        PsyChannel* c = channels[ch];
        const PsyBandConfig* config = configOf(c, setup);
        for (int w = 0; w < windowsOf(c); w++)
            cutWindow(c->spectrum + 128 * w, c->energy + 16 * w, c->spreadEnergy + 16 * w, config,
                      config->topLowpassLine, config->topBands);
    }

    ChannelLayout layout[2];
    // From here on the data of short frames is grouped, and band indexes run over sfbCount instead
    // of 16 per window.
    for (int ch = 0; ch < n; ch++)
        layoutChannel(channels[ch], setup, &layout[ch], tnsScratch);

    if (n == 2)
    {
        PsyOutElement* element = streamCount > 1 ? outTopElement : outCoreElement;
        StereoToolsInfo& tools = element->toolsInfo;
        tools.msDigest = MS_NONE;
        tools.commonWindow = independentWindows == 0 ? 1 : 0;
        if (tools.commonWindow)
            joinMaxSfb(layout);
        PsyChannel* l = channels[0];
        PsyChannel* r = channels[1];
        // A mask is decided when the core is stereo too. Otherwise it is cleared, since the core
        // then takes the mid by downmixing, and a weight between mid/side and left/right is
        // recorded instead.
        if (channelsCore == 2)
            msStereoDecision(l->energy, r->energy, l->msEnergy, r->msEnergy, l->spectrum, r->spectrum,
                             l->threshold, r->threshold, l->energyFactor, r->energyFactor, l->spreadEnergy,
                             r->spreadEnergy, &tools, layout[0].sfbCount, configOf(l, setup)->bandCount,
                             layout[0].maxSfbPerGroup, layout[0].sfbOffset, independentWindows,
                             tnsData[1]->mismatch);
        else
        {
            std::fill(tools.msMask, tools.msMask + std::min(layout[0].sfbCount, MAX_GROUPED_SFB), 0);
            element->stereoMeasure =
                msLrPeWeight(l->energy, r->energy, l->msEnergy, r->msEnergy, l->threshold, r->threshold,
                             layout[0].sfbCount, configOf(l, setup)->bandCount, layout[0].maxSfbPerGroup);
        }
    }

    if (streamCount > 1)
    {
        // The top records must be complete before the downmix and the core cut below, which
        // overwrite the spectrum and energies they are built from.
        for (int ch = 0; ch < n; ch++)
            buildOutput(channels[ch], layout[ch], layout[ch].minSnrTop, outTopChannels[ch]);
        *outCoreElement = *outTopElement;
        if (monoUnderStereo)
        {
            downmixToMid(channels, layout[0], outCoreElement);
            // Set after the downmix and before the core record is built, so the flag describes the
            // signal that record holds.
            channels[0]->steadyPeak = steadyMid ? 1 : 0;
        }
        for (int ch = 0; ch < channelsCore; ch++)
            cutToCore(channels[ch], setup, &layout[ch]);
    }
    // The core cut may have lowered the two values differently, so they are joined again. With one
    // stream and independent windows this is the first join.
    if (channelsCore == 2)
        joinMaxSfb(layout);
    for (int ch = 0; ch < channelsCore; ch++)
        buildOutput(channels[ch], layout[ch], layout[ch].minSnrCore, outCoreChannels[ch]);

    // One filter in any window is enough to keep the plain source. Without one the filtered and
    // plain lines would not differ, and the work is saved.
    bool filtered = false;
    for (int ch = 0; keepPlain && ch < n; ch++)
        for (int w = 0; w < windowsOf(channels[ch]); w++)
            filtered = filtered || outCoreChannels[ch]->tnsInfo.numOfFilters[w] > 0;
    if (filtered)
        keepPlainSource(channels, n, windowInput, tnsData, setup, outCoreChannels, outCoreElement,
                        independentWindows, tnsScratch);
    return 0;
}
