/*
 * Encodes PCM frames into one or two streams, the second coding what the first left over. coreOpen
 * checks the configuration and builds the streams, then the shared analysis, the transport and the
 * quantizers; a failure on the way is undone by coreClose. coreEncodeFrame copies the input,
 * adjusts the stereo image, analyses once for all streams and then runs codeStream on them in
 * order. codeStream asks the reservoir for its bounds, codes the elements, adds fill, writes the
 * transport frame and books the bits spent, which sets the bounds of the next frame.
 */
#include "CoreCoder.h"

#include "AdtsHeader.h"
#include "BitBudget.h"
#include "CoreBandwidth.h"
#include "CoreQuantizer.h"
#include "FrameCrc.h"
#include "Latm.h"
#include "PsyState.h"
#include "StereoPreProcessing.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <new>

namespace
{

const ErrorRecord kCoreError = ENCODER_ERROR_RECORD;

// A rate must match one of these exactly; nothing is rounded to the nearest entry.
const int kCoreRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000};

bool isCoreRate(int rate)
{
    return std::find(std::begin(kCoreRates), std::end(kCoreRates), rate) != std::end(kCoreRates);
}

} // namespace

// One coded layer: stream 0 is the base, stream 1 the enhancement. The pointers are owned here and
// released by coreClose.
struct CoreStream
{
    ElementConfig elements;
    BitReservoir* reservoir;
    BitBuffer* frame;
    PsyOut* psyOut;
    QuantizerState* quantizer;
    AdtsHeader adts;
    CrcRegion crcRegions[CRC_REGION_SLOTS];
    float bandwidths[2][2];
    int layout;           // RDB_LAYOUT_*: the enhancement stream is always compact
    int enhFlag;          // enhancement stream: a mono base element becomes a pair
    CrcWriter* sbrCrc[2]; // CRC of each element's SBR payload in this stream's frame buffer
    // Total by which successive frames fell short of the minimum bits; a frame that reaches the
    // minimum sets it back to 0. It is held back when bits are granted to the caller.
    int spareBits;
    CoreFrameStats stats;
};

// Owns everything it points to except payloads. It is created zeroed, and coreClose relies on that
// for a coder that was only partly opened.
struct CoreCoder
{
    CoreConfig config;
    CoreStream streams[CORE_MAX_STREAMS];
    int streamCount;
    PsyState* psy;
    LatmContext* latm;
    CoreToolConfig* tools;
    AlignBitSource* align;
    // Borrowed from the caller, who must keep them alive; their contents are looked at again for
    // each frame.
    RdbSbrPayload* payloads[2];
    int layout; // RDB_LAYOUT_*
    // Samples per channel still to be flushed; it falls by one frame length for each call without
    // input.
    int remainingDelay;
    int decoderBufferBits;
    int adifWritten;
    int latmPayloadLengthBits;
    // Stays zero from creation and serves as the input of flushing calls.
    float silence[CORE_FRAME_LENGTH * 2];
    // The caller's input is const, so the stereo pre-processing changes this copy.
    float work[CORE_FRAME_LENGTH * 2];
    float left[CORE_FRAME_LENGTH];
    float right[CORE_FRAME_LENGTH];
    int timing;
    CoreStageTimes times;
};

namespace
{

using StageClock = std::chrono::steady_clock;

// Adds the time since mark to sum and moves mark to now, so consecutive stages are measured
// without gap or overlap.
void stageMark(CoreCoder* core, double& sum, StageClock::time_point& mark)
{
    if (!core->timing)
        return;
    const StageClock::time_point now = StageClock::now();
    sum += std::chrono::duration<double>(now - mark).count();
    mark = now;
}

} // namespace

int coreSetTiming(CoreCoder* core, int on)
{
    if (core == nullptr)
        return 1;
    core->timing = on != 0;
    return 0;
}

// The times add up from the opening of the coder; switching the timing off and on does not clear
// them.
int coreGetStageTimes(const CoreCoder* core, CoreStageTimes* times)
{
    if (core == nullptr || times == nullptr)
        return 1;
    *times = core->times;
    return 0;
}

const ErrorRecord* coreGetErrorRecord()
{
    return &kCoreError;
}

int channelsOfMode(int mode)
{
    switch (mode)
    {
    case 1:
    case 4:
        return 1;
    case 2:
    case 3:
    case 5:
        return 2;
    default:
        return 0;
    }
}

int defaultChannelMode(int channels)
{
    return channels == 1 ? 1 : (channels == 2 ? 2 : 0);
}

// Fills the layout for a channel mode. An unknown mode leaves the elements and their count as they
// were, so the caller should pass a cleared structure and check the returned count.
int initElementConfig(ElementConfig* c, int mode, int bitRate, int stereoToMono)
{
    c->channelMode = mode;
    switch (mode)
    {
    case 1:
    case 4:
        // The input may be stereo although one channel is coded.
        c->inputChannels = stereoToMono ? 2 : 1;
        c->codedChannels = 1;
        c->elementCount = 1;
        c->elements[0] = ElementInfo{1, 0, 0, 1.0f, 0, ELEMENT_SINGLE};
        break;
    case 2:
    case 3:
        c->inputChannels = 2;
        c->codedChannels = 2;
        c->elementCount = 1;
        c->elements[0] = ElementInfo{2, 0, 1, 1.0f, 0, ELEMENT_PAIR};
        break;
    case 5:
        c->inputChannels = 2;
        c->codedChannels = 2;
        c->elementCount = 2;
        // Two independent single-channel elements share the rate equally: 64000 gives 32000 each.
        c->elements[0] = ElementInfo{1, 0, 0, 0.5f, 0, ELEMENT_SINGLE};
        c->elements[1] = ElementInfo{1, 1, 1, 0.5f, 0, ELEMENT_SINGLE};
        break;
    default:
        break;
    }
    int coded = 0;
    for (int i = 0; i < c->elementCount && i < 2; ++i)
    {
        coded += c->elements[i].kind == ELEMENT_SINGLE ? 1 : (c->elements[i].kind == ELEMENT_PAIR ? 2 : 0);
        c->elements[i].bitRate = static_cast<int>(static_cast<float>(bitRate) * c->elements[i].bitRateShare);
    }
    c->codedChannelsFromKinds = coded;
    return c->elementCount;
}

// Finds the row that matches stream count, channels and mode flags; its index later becomes the
// writer's arrangement code, so the row order matters. Two streams with 1 and 2 channels and both
// flags 0 give 5. For one stream c1 and m1 are ignored, and -1 means the combination is not
// supported.
int coreLayoutClass(int n, int c0, int c1, int m0, int m1)
{
    struct Row
    {
        int n, c0, c1, m0, m1;
    };
    static const Row rows[8] = {{1, 1, -1, 0, -1}, {1, 1, -1, 1, -1}, {1, 2, -1, 0, -1}, {2, 1, 1, 0, 0},
                                {2, 1, 1, 1, 1},   {2, 1, 2, 0, 0},   {2, 1, 2, 1, 0},   {2, 2, 2, 0, 0}};
    for (int i = 0; i < 8; ++i)
    {
        const Row& r = rows[i];
        if (r.n != n || r.c0 != c0 || r.m0 != (m0 != 0))
            continue;
        if (n == 1 || (r.c1 == c1 && r.m1 == (m1 != 0)))
            return i;
    }
    return -1;
}

// Also called by coreOpen when a step fails, so any of the pointers may still be null here.
int coreClose(CoreCoder* core)
{
    if (core == nullptr)
        return 0;
    for (CoreStream& s : core->streams)
    {
        quantizerDelete(s.quantizer);
        // The CRC writers were created on the frame buffer and therefore go before it.
        crcDelete(&s.sbrCrc[0]);
        crcDelete(&s.sbrCrc[1]);
        bitBufferDelete(&s.frame);
        reservoirFree(s.reservoir);
        psyOutDelete(s.psyOut);
        s = CoreStream{};
    }
    latmClose(&core->latm);
    psyStateDelete(core->psy);
    freeCoreToolConfig(core->tools);
    deleteAlignBitSource(&core->align);
    delete core;
    return 0;
}

namespace
{

int openStream(CoreCoder* core, int s, const ElementConfig& elements)
{
    const CoreConfig& cfg = core->config;
    CoreStream& st = core->streams[s];
    st.elements = elements;
    const int channels = elements.codedChannels;
    const int bits = cfg.bitsPerFrame[s];
    st.elements.bitsPerFrame = bits;
    // The product is formed in 64 bits: 96000 x 24000 would already exceed a 32-bit int.
    const int bitRate = static_cast<int>(static_cast<long long>(cfg.coreRate) * bits / CORE_FRAME_LENGTH);
    if (reservoirCreate(bits, bitRate, channels, cfg.minBitsPerFrame[s], &st.reservoir) != 0)
        return CORE_REFUSED;

    // Element bandwidths: the requested pair, else the default by bit rate.
    float requested[4] = {cfg.bandwidths[s][0][0], cfg.bandwidths[s][0][1], cfg.bandwidths[s][1][0],
                          cfg.bandwidths[s][1][1]};
    float result[4] = {0, 0, 0, 0};
    // A nonzero status means that an element without a request found no table row for its bit
    // rate, and the open fails instead of using an arbitrary bandwidth.
    if (selectCoreBandwidth(result, requested, bitRate, cfg.coreRate, channels, st.elements.elementCount) !=
        0)
        return CORE_REFUSED;
    for (int e = 0; e < 2; ++e)
    {
        st.bandwidths[e][0] = result[2 * e];
        st.bandwidths[e][1] = result[2 * e + 1];
    }

    st.frame = bitBufferCreate(CORE_FRAME_BITS_PER_CHANNEL * channels);
    if (st.frame == nullptr)
        return CORE_REFUSED;
    if (psyOutCreate(&st.psyOut, channels, st.elements.elementCount, nullptr) != 0)
        return CORE_REFUSED;
    for (int e = 0; e < st.elements.elementCount; ++e)
    {
        // A low-frequency element gets no CRC writer; its slot stays null.
        if (st.elements.elements[e].kind == ELEMENT_LFE)
            continue;
        st.sbrCrc[e] = crcCreate(st.frame, 0x233, 0x200, 0, 10, 1);
        if (st.sbrCrc[e] == nullptr)
            return CORE_REFUSED;
    }
    return CORE_OK;
}

// Needs openStream to have run for this stream and, for the enhancement, for stream 0 as well,
// because it compares the two element layouts.
int setupCoders(CoreCoder* core, int s)
{
    const CoreConfig& cfg = core->config;
    CoreStream& st = core->streams[s];
    const int channels = st.elements.codedChannels;
    const int bits = cfg.bitsPerFrame[s];
    QuantizerSettings settings;
    quantizerDefaultSettings(&settings, bits, channels);
    settings.compactLayout = st.layout == RDB_LAYOUT_COMPACT ? 1 : 0;
    settings.compactVariant = s == 0 ? 0 : 1;
    if (s > 0)
    {
        // The enhancement header sends the M/S flags of every band, and TNS when it turns a mono
        // base element into a pair.
        const ElementConfig& base = core->streams[0].elements;
        st.enhFlag = base.elements[0].channels == 1 && st.elements.elements[0].channels == 2;
        settings.msStartBand = 0;
        settings.tnsFlag = st.enhFlag;
    }
    if (quantizerCreate(&st.quantizer, &st.elements, bitsToPe(static_cast<float>(bits)), &settings) != 0)
        return CORE_REFUSED;
    setupChannelCoder(st.quantizer, &settings);

    const int bitRate = static_cast<int>(static_cast<long long>(cfg.coreRate) * bits / CORE_FRAME_LENGTH);
    // The header's CRC flag is set for ADTS alone, even when protection is requested together with
    // ADIF.
    if (cfg.transport == CORE_TRANSPORT_ADTS || cfg.transport == CORE_TRANSPORT_ADIF)
        if (setupAdtsHeader(&st.adts, cfg.coreRate, st.elements.channelMode, channels, bitRate,
                            cfg.transport == CORE_TRANSPORT_ADTS && cfg.crcProtection, cfg.headerOptions[0],
                            cfg.headerOptions[1]) != 0)
            return CORE_REFUSED;
    return CORE_OK;
}

bool isLatm(const CoreCoder* core)
{
    return core->config.transport == CORE_TRANSPORT_LATM || core->config.transport == CORE_TRANSPORT_LOAS;
}

// The LATM payload length takes a byte for every 255 payload bytes begun.
int latmLengthBits(const CoreCoder* core, int payloadBits)
{
    return latmGetPayloadLengthBits(core->latm, std::max(payloadBits, 1));
}

// Header bits of the frame; the LATM length field as the most the frame may spend (maxFrameBits) needs.
int headerBitsOf(const CoreCoder* core, const CoreStream& st, int maxFrameBits)
{
    int bits = 0;
    switch (core->config.transport)
    {
    case CORE_TRANSPORT_ADTS:
        bits = getAdtsHeaderBits(&st.adts);
        break;
    case CORE_TRANSPORT_LATM:
    case CORE_TRANSPORT_LOAS:
        // The payload size is unknown before coding, so the largest possible length field is
        // assumed; codeStream replaces it with the real one afterwards.
        bits = latmGetHeaderBits(core->latm) + latmLengthBits(core, maxFrameBits);
        break;
    default:
        break;
    }
    if (st.layout == RDB_LAYOUT_STANDARD)
        bits += 3; // END element
    return bits;
}

} // namespace

// *out stays null on every failure. The arguments are checked before anything is allocated, so the
// early returns have nothing to release.
int coreOpen(CoreCoder** out, RdbSbrPayload* const payloads[2], const CoreConfig* config,
             const ElementConfig elementConfigs[2])
{
    if (out == nullptr)
        return CORE_REFUSED;
    *out = nullptr;
    if (config == nullptr || elementConfigs == nullptr)
        return CORE_REFUSED;
    const CoreConfig& c = *config;
    const int c0 = c.codedChannels[0];
    const int c1 = c.codedChannels[1];
    if (c0 < 1 || c0 > 2 || c1 < 1 || c1 > 2 || c0 < c1)
        return CORE_REFUSED;
    // The limit follows the second channel count: 5400 bits for one channel, 10800 for two.
    if (!isCoreRate(c.coreRate) || c.bitsPerFrame[0] <= 0 || c.bitsPerFrame[0] > 5400 * c1)
        return CORE_REFUSED;
    // Bit rate per channel of stream 0, also based on the second channel count; it must lie within
    // 8000 .. 160000.
    const long long perChannel =
        static_cast<long long>(c.coreRate) * c.bitsPerFrame[0] / CORE_FRAME_LENGTH / c1;
    if (perChannel < 8000 || perChannel > 160000)
        return CORE_REFUSED;
    if (c.transport < CORE_TRANSPORT_ADTS || c.transport > CORE_TRANSPORT_RAW || c.configPeriod < 0)
        return CORE_REFUSED;
    if (c.streamCount < 1 || c.streamCount > 2)
        return CORE_REFUSED;
    const int layoutClass =
        coreLayoutClass(c.streamCount, elementConfigs[0].codedChannels,
                        c.streamCount > 1 ? elementConfigs[1].codedChannels : -1, c.mode4[0], c.mode4[1]);
    if (layoutClass < 0)
        return CORE_REFUSED;
    // One transport context serves one stream: two streams travel as raw frames or ADTS.
    if (c.streamCount == 2 && c.transport != CORE_TRANSPORT_RAW && c.transport != CORE_TRANSPORT_ADTS)
        return CORE_REFUSED;
    for (int s = 0; s < c.streamCount; ++s)
    {
        const ElementConfig& e = elementConfigs[s];
        // The ADIF header's program configuration has no layout for a mono core with panning data.
        if (c.transport == CORE_TRANSPORT_ADIF && e.channelMode == 4)
            return CORE_REFUSED;
        if (e.elementCount < 1 || e.elementCount > 2 || e.codedChannels < 1 || e.codedChannels > 2 ||
            c.bitsPerFrame[s] <= 0)
            return CORE_REFUSED;
        for (int i = 0; i < e.elementCount; ++i)
        {
            const ElementInfo& el = e.elements[i];
            if (el.kind != ELEMENT_SINGLE && el.kind != ELEMENT_PAIR && el.kind != ELEMENT_LFE)
                return CORE_REFUSED;
            // The highest channel index the element uses. It must stay below the coded channels,
            // because later code indexes the per-channel arrays with it unchecked.
            const int second = el.channels == 2 ? el.secondChannel : el.firstChannel;
            if (el.channels < 1 || el.channels > 2 || el.firstChannel < 0 || second >= e.codedChannels)
                return CORE_REFUSED;
        }
    }

    CoreCoder* core = new (std::nothrow) CoreCoder{};
    if (core == nullptr)
        return CORE_REFUSED;
    core->config = c;
    core->config.layoutClass = layoutClass;
    core->streamCount = c.streamCount;
    core->payloads[0] = payloads != nullptr ? payloads[0] : nullptr;
    core->payloads[1] = payloads != nullptr ? payloads[1] : nullptr;
    // The automatic choice is compact for raw frames and standard for the other transports.
    const int layoutChoice =
        c.layout == CORE_LAYOUT_AUTO
            ? (c.transport == CORE_TRANSPORT_RAW ? CORE_LAYOUT_COMPACT : CORE_LAYOUT_STANDARD)
            : c.layout;
    core->layout = layoutChoice == CORE_LAYOUT_STANDARD ? RDB_LAYOUT_STANDARD : RDB_LAYOUT_COMPACT;
    core->remainingDelay = CORE_DELAY;
    core->decoderBufferBits = CORE_DECODER_BUFFER_PER_CHANNEL * c1;

    // The layouts are needed by setupCoders and by the window decision below, so they are set
    // before either.
    for (int s = 0; s < c.streamCount; ++s)
        core->streams[s].layout = s == 0 ? core->layout : RDB_LAYOUT_COMPACT;
    // Each later stage runs only while result is still CORE_OK, which leaves a single place for
    // the cleanup at the end.
    int result = CORE_OK;
    for (int s = 0; s < c.streamCount && result == CORE_OK; ++s)
        result = openStream(core, s, elementConfigs[s]);

    const int last = c.streamCount - 1;
    // A mono base under a stereo enhancement: the analysis then has to serve both channel counts.
    const int monoUnderStereo =
        c.streamCount > 1 && elementConfigs[0].codedChannels == 1 && elementConfigs[last].codedChannels == 2;
    if (result == CORE_OK &&
        psyStateCreate(&core->psy, core->streams[last].elements.codedChannels, monoUnderStereo, nullptr) != 0)
        result = CORE_REFUSED;
    if (result == CORE_OK)
    {
        float bandwidths[2][2][2] = {};
        for (int s = 0; s < c.streamCount; ++s)
            for (int e = 0; e < 2; ++e)
                for (int k = 0; k < 2; ++k)
                    bandwidths[s][e][k] = core->streams[s].bandwidths[e][k];
        // With one stream, last is 0 and both entries are the same layout.
        ElementConfig layouts[2] = {core->streams[0].elements, core->streams[last].elements};
        const int bitRate0 =
            static_cast<int>(static_cast<long long>(c.coreRate) * c.bitsPerFrame[0] / CORE_FRAME_LENGTH);
        // The compact layout carries one window field for a channel pair: its channels must share
        // their windows, or the frame would not say how the second one was transformed.
        bool compact = false;
        for (int s = 0; s < c.streamCount; ++s)
            compact = compact || core->streams[s].layout == RDB_LAYOUT_COMPACT;
        const int independentWindows = compact ? 0 : c.independentWindows;
        if (psyInitChannel(core->psy, c.coreRate, bitRate0, layouts, c.tnsOption ? 3 : 0, bandwidths, c.sbrOn,
                           independentWindows, c.sbrFreqVariant, nullptr, c.streamCount, monoUnderStereo,
                           c.mode4[0]) != 0)
            result = CORE_REFUSED;
    }

    if (result == CORE_OK)
    {
        // Opened whatever the transport is, since coreGetStreamMuxConfig works from this context
        // too.
        const ErrorRecord* latmError =
            latmOpen(&core->latm, 0, 0, c.configPeriod, 1, c.transport == CORE_TRANSPORT_LOAS);
        if (latmError != nullptr)
            result = errorGetCode(latmError);
        else
        {
            const CoreStream& st0 = core->streams[0];
            latmSetStreamParams(
                core->latm, c.coreRate,
                static_cast<int>(static_cast<long long>(c.coreRate) * c.bitsPerFrame[0] / 1024),
                st0.elements.channelMode == 1 || st0.elements.channelMode == 4 ? 1 : 2, 1024,
                c.bitsPerFrame[0]);
            core->latm->headerBits = latmGetHeaderBits(core->latm);
            core->latmPayloadLengthBits =
                latmGetPayloadLengthBits(core->latm, CORE_DECODER_BUFFER_PER_CHANNEL * c1);
            core->latm->maxPayloadLengthBits = core->latmPayloadLengthBits;
        }
    }
    core->adifWritten = c.transport != CORE_TRANSPORT_ADIF;

    // A separate pass after the streams are open, as the enhancement's settings depend on the base
    // stream.
    for (int s = 0; s < c.streamCount && result == CORE_OK; ++s)
        result = setupCoders(core, s);

    // Without this step tools stays null, which preProcessStereo and codeStream take as switched
    // off. The tools work on the top stream, whose layout matches the PCM input.
    if (result == CORE_OK && !c.noStereoPreProcessing)
    {
        const ElementConfig& e = core->streams[last].elements;
        int elementBits[2] = {static_cast<int>(c.bitsPerFrame[last] * e.elements[0].bitRateShare),
                              static_cast<int>(c.bitsPerFrame[last] * e.elements[1].bitRateShare)};
        const int bitRate =
            static_cast<int>(static_cast<long long>(c.coreRate) * c.bitsPerFrame[last] / 1024);
        if (createCoreToolConfig(1, &core->tools, c.coreRate, bitRate, 0, &e, elementBits, 1.0f) != 0)
            result = CORE_REFUSED;
    }
    if (result == CORE_OK && createAlignBitSource(&core->align) != 0)
        result = CORE_REFUSED;

    if (result != CORE_OK)
    {
        // Releases whatever was built before the failing step, so the caller gets a code and
        // nothing to close.
        coreClose(core);
        return result;
    }
    *out = core;
    return CORE_OK;
}

int coreGetInfo(const CoreCoder* core, CoreInfo* info)
{
    if (core == nullptr || info == nullptr)
        return 1;
    *info = CoreInfo{};
    for (int s = 0; s < core->streamCount; ++s)
    {
        const CoreStream& st = core->streams[s];
        // Reports the widest long-block bandwidth among the stream's elements.
        float widest = 0.0f;
        for (int e = 0; e < st.elements.elementCount; ++e)
            widest = std::max(widest, st.bandwidths[e][0]);
        info->bandwidth[s] = widest;
    }
    info->delay = CORE_DELAY;
    info->decoderBufferBits = core->decoderBufferBits;
    std::strcpy(info->version, "3.0");
    std::strcpy(info->date, "Nov 14 2003");
    return 0;
}

int coreGetStreamMuxConfig(CoreCoder* core, uint8_t* bytes, int* bitCount, int ascOnly)
{
    if (core == nullptr)
        return errorGetCode(latmGetErrorRecord());
    return errorGetCode(latmWriteStreamMuxConfig(core->latm, bytes, bitCount, ascOnly));
}

int coreGetFrameStats(const CoreCoder* core, int stream, CoreFrameStats* stats)
{
    if (core == nullptr || stats == nullptr || stream < 0 || stream >= core->streamCount)
        return 1;
    *stats = core->streams[stream].stats;
    return 0;
}

namespace
{

// Narrows the stereo image of pairs at low rates before the analysis sees the frame.
void preProcessStereo(CoreCoder* core, float* pcm, const ElementConfig& e)
{
    if (core->tools == nullptr)
        return;
    const int channels = e.codedChannels;
    for (int i = 0; i < e.elementCount; ++i)
    {
        StereoPreProcessingState* state = core->tools->element[i];
        const ElementInfo& el = e.elements[i];
        // An element can be without a state, and the tool works on two channels, so anything but a
        // pair passes through unchanged.
        if (state == nullptr || el.kind != ELEMENT_PAIR)
            continue;
        for (int n = 0; n < CORE_FRAME_LENGTH; ++n)
        {
            // The samples are interleaved: with two channels, sample 3 of channel 1 is at 3 x 2 +
            // 1 = 7. The result is written back to the same places.
            core->left[n] = pcm[n * channels + el.firstChannel];
            core->right[n] = pcm[n * channels + el.secondChannel];
        }
        float gain = 1.0f;
        applyStereoPreProcessing(core->tools, state, core->left, core->right, CORE_FRAME_LENGTH, &gain);
        for (int n = 0; n < CORE_FRAME_LENGTH; ++n)
        {
            pcm[n * channels + el.firstChannel] = core->left[n];
            pcm[n * channels + el.secondChannel] = core->right[n];
        }
    }
}

// Analyses the frame once, in the top stream's layout, and stores results for both the base and
// the top stream. With one stream both are the same object. Element i of the base layout is
// matched with element i of the top.
void runPsychoacoustics(CoreCoder* core, const float* pcm)
{
    const int last = core->streamCount - 1;
    const ElementConfig& e = core->streams[last].elements;
    PsyState* psy = core->psy;
    psyFeedInput(pcm, CORE_FRAME_LENGTH * e.codedChannels, psy, e);
    PsyOut* base = core->streams[0].psyOut;
    PsyOut* top = core->streams[last].psyOut;
    const ElementConfig& baseLayout = core->streams[0].elements;
    for (int i = 0; i < e.elementCount; ++i)
    {
        const ElementInfo& el = e.elements[i];
        const ElementInfo& bl = baseLayout.elements[i];
        const int a = el.firstChannel;
        // A single-channel element repeats its channel in the second slot, so the pairs of
        // pointers below are valid for either kind.
        const int b = el.channels == 2 ? el.secondChannel : el.firstChannel;
        const int ba = bl.firstChannel;
        const int bb = bl.channels == 2 ? bl.secondChannel : bl.firstChannel;
        PsyChannel* channels[2] = {psy->channels[a], psy->channels[b]};
        TnsData* tns[2] = {psy->tnsData[a], psy->tnsData[b]};
        PsyOutChannel* baseChannels[2] = {base->channels[ba], base->channels[bb]};
        PsyOutChannel* topChannels[2] = {top->channels[a], top->channels[b]};
        channels[0]->isLfe = el.kind == ELEMENT_LFE;
        psyMainFrame(bl.channels, el.channels, channels, tns, psy->tnsDataExtra, psy->midWork,
                     &psy->elementSetups[i], baseChannels, base->elements[i], topChannels, top->elements[i],
                     psy->tnsScratch, psy->bandwidthControlOn, psy->bandwidthController, core->streamCount);
    }
}

// Bits the writer will spend on element i's SBR payload in this stream's layout and layer.
int sbrPayloadBits(const CoreCoder* core, const CoreStream& st, int s, int i)
{
    const RdbSbrPayload* p = core->payloads[i];
    if (p == nullptr)
        return 0;
    RdbSbrSizes sizes{};
    if (st.layout == RDB_LAYOUT_STANDARD)
    {
        // The standard layout carries the base payload alone, and in stream 0 alone.
        if (s != 0 || p->baseBits == nullptr || p->baseBitCount <= 0)
            return 0;
        getSbrFillSizes(p->baseBitCount, p->baseExtraBits, p->baseCrc, &sizes);
        // A fill element costs 7 bits of identifier and count, and 15 once the count reaches the
        // escape value and an extra byte follows.
        return sizes.totalBits + sizes.paddingBits + (sizes.count == sizes.escapeThreshold ? 15 : 7);
    }
    // The compact extension carries its type and the bits, with no CRC field of its own.
    if (s == 0)
        return p->baseBits != nullptr && p->baseBitCount > 0 ? 4 + p->baseBitCount + p->baseExtraBits : 0;
    return st.enhFlag && p->enhBits != nullptr && p->enhBitCount > 0 ? 4 + p->enhBitCount : 0;
}

// Codes one stream of the analysed frame and writes it to output. Stream 0 must come first, as
// stream 1 starts from its quantized result. On failure the frame buffer is emptied or left for
// the reset at the next call, and the reservoir is not advanced.
int codeStream(CoreCoder* core, int s, uint8_t* output, int capacity, int* bytesWritten, CoreFrameAux* aux)
{
    const CoreConfig& cfg = core->config;
    CoreStream& st = core->streams[s];
    const ElementConfig& e = st.elements;
    BitBuffer* frame = st.frame;
    // Removes anything a failed frame left behind and clears its recorded faults.
    bitBufferReset(frame);

    int level = 0;
    int minSpend = 0;
    reservoirBeginFrame(&level, &minSpend, st.reservoir);
    StageClock::time_point mark = core->timing ? StageClock::now() : StageClock::time_point{};
    int headerBits = headerBitsOf(core, st, level + cfg.bitsPerFrame[s]);
    int granted = 0;
    if (aux != nullptr && aux->aux2)
    {
        // With aux2 set the caller is granted bytes before coding, out of the saved bits. A level
        // of 6000, a minimum of 1000 and 200 spare bits leave 600 bytes; a request of 100 is met
        // in full and lowers the level used for the budget to 5200.
        const int room = (level - cfg.minBitsPerFrame[s] - st.spareBits) / 8;
        granted = std::max(0, std::min(aux->aux1, room));
        aux->aux3 = granted;
    }
    // Bits granted ahead are no longer the frame's to spend.
    const int budgetLevel = level - 8 * granted;

    if (s > 0)
    {
        // The enhancement layer codes what the base layer left: its residual spectra.
        const CoreStream& base = core->streams[0];
        for (int i = 0; i < e.elementCount; ++i)
        {
            float energySum = 0.0f;
            // Set when this element turns one base channel into two.
            const int joint = base.elements.elements[i].channels == 1 && e.elements[i].channels == 2;
            if (prepareEnhancementLayer(base.quantizer, base.psyOut, &base.elements, st.psyOut, &e, i, joint,
                                        &energySum) != 0)
                return CORE_TOOL_FAILED;
        }
    }
    prepareElements(st.quantizer, &e, st.psyOut, 0);
    // The SBR payloads are already made and travel in this frame: the core codes in what they leave,
    // so that the frame stays within what the reservoir holds.
    int sbrBits = 0;
    for (int i = 0; i < e.elementCount; ++i)
        sbrBits += sbrPayloadBits(core, st, s, i);
    const int fixedBits = headerBits + sbrBits;
    const int available = cfg.bitsPerFrame[s] - fixedBits;
    int used = fixedBits;
    // Every element codes in its own share of the frame and of the reservoir, whatever its place:
    // the last one is not charged with what the earlier ones drew from their part of the reservoir
    // (in dual mono that left the second channel a fraction of the first one's rate). What an
    // element leaves goes back to the reservoir, which all of them share in the next frame.
    int charged = 0;
    for (int i = 0; i < e.elementCount; ++i)
    {
        ElementBitBudget budget{};
        // The shares come from what headers and SBR payloads leave of the nominal frame, and the
        // reservoir part from the level after any grant.
        getElementBitBudget(&e, 0, e.elementCount - 1, i, available, charged, 0, budgetLevel, 0, 0,
                            st.reservoir->maxBits, &budget);
        LayerCodingResult result{};
        codeLayer(st.quantizer, &e, i, st.psyOut, &budget, &result);
        used += result.usedBits;
        charged += budget.bits;
        // The perceptual result of this frame steers the stereo pre-processing of the next. Only
        // the top stream reports it, as the tool works on that stream's channels.
        if (s == core->streamCount - 1 && core->tools != nullptr && core->tools->element[i] != nullptr)
            updateStereoPreProcessing(st.psyOut->channels[e.elements[i].firstChannel],
                                      st.psyOut->channels[e.elements[i].secondChannel], 1.0f, 1,
                                      core->tools->element[i], result.pe);
    }
    FrameFill fill{};
    // Raises the frame to the least it must spend, otherwise the bits saved would not fit the
    // reservoir.
    computeFillBits(minSpend, used, &fill);
    if (isLatm(core))
    {
        // The length field was budgeted for the largest frame; count the one this payload needs, so
        // that the fill brings the frame to what the reservoir expects and no further.
        const int latmHeader = latmGetHeaderBits(core->latm);
        // Recovers the assumed length field from headerBits by removing the other header bits and,
        // in the standard layout, the 3 bits of the end element.
        const int budgeted = headerBits - latmHeader - (st.layout == RDB_LAYOUT_STANDARD ? 3 : 0);
        const int block = used - latmHeader - budgeted; // the raw data block with its end element
        // The payload is counted in whole bytes: 1001 bits become 1008.
        auto payloadBits = [&](int fillBits) { return (block + fillBits + 7) / 8 * 8; };
        int length = latmLengthBits(core, payloadBits(0));
        computeFillBits(minSpend, used - budgeted + length, &fill);
        const int grown = latmLengthBits(core, payloadBits(fill.fillBits));
        // Fill can itself lengthen the field: a payload of 250 bytes needs one length byte, but
        // filled up to 260 it needs two.
        if (grown > length)
        {
            // The fill crossed a length step: count the longer field and keep the payload past the step.
            length = grown;
            computeFillBits(minSpend, used - budgeted + length, &fill);
            // Counting the longer field reduces the fill, which can bring the payload back under
            // the step; one more fill byte keeps field and payload consistent.
            if (fill.fillBits > 0 && latmLengthBits(core, payloadBits(fill.fillBits)) < length)
                fill.fillBits += 8;
        }
        // Both sums swap the assumed field for the real one, because the statistics below subtract
        // headerBits from used.
        used += length - budgeted;
        headerBits += length - budgeted;
    }
    if (aux != nullptr && !aux->aux2)
    {
        // The room the coded frame leaves below its bits per frame goes to the caller, up to what it
        // asked, in place of fill bits.
        const int room = (cfg.bitsPerFrame[s] - used) / 8;
        granted = std::max(0, std::min(aux->aux1, room));
        aux->aux3 = granted;
        // The granted bytes count as spent, so the fill shrinks by what the caller will use.
        if (granted > 0)
            computeFillBits(minSpend, used + 8 * granted, &fill);
    }

    // The frame's records for the writer.
    RdbChannel channels[2] = {};
    RdbFrame data{};
    data.elementCount = e.elementCount;
    for (int c = 0; c < e.codedChannels && c < 2; ++c)
    {
        // The records only point into the quantizer and analysis results; nothing is copied, so
        // both must stay unchanged until the block is written.
        const ChannelQuantRecord* q = st.quantizer->channels[c];
        const PsyOutChannel* p = st.psyOut->channels[c];
        channels[c].sections = &q->sectionData;
        channels[c].quantSpec = q->quantSpec;
        channels[c].maxValueInSfb = q->maxValueInSfb;
        channels[c].scalefactors = q->scf;
        channels[c].sfbOffset = p->sfbOffset;
        channels[c].globalGain = q->globalGain;
        channels[c].windowShape = p->windowShape;
        channels[c].groupingMask = p->groupingMask;
        channels[c].tns = &p->tnsInfo;
        data.channels[c] = &channels[c];
    }
    for (int i = 0; i < e.elementCount; ++i)
    {
        const ElementInfo& el = e.elements[i];
        RdbElement& r = data.elements[i];
        r.channels = el.channels;
        r.firstChannel = el.firstChannel;
        r.secondChannel = el.secondChannel;
        r.kind = el.kind;
        // The element's index serves as its tag, which tells two elements of the same kind apart,
        // as in dual mono.
        r.tag = i;
        // Single-channel elements keep the zeroed stereo fields.
        if (el.channels == 2)
        {
            const StereoToolsInfo& tools = st.psyOut->elements[i]->toolsInfo;
            r.msMaskType = tools.msDigest;
            r.msFlags = tools.msMask;
            r.commonWindow = tools.commonWindow;
        }
        data.sbr[i] = core->payloads[i];
        data.sbrCrc[i] = st.sbrCrc[i];
    }

    RdbOptions o{};
    o.layout = st.layout;
    o.layer = s == 0 ? 0 : 1;
    o.enhFlag = st.enhFlag;
    o.enhStartBand = 0;
    o.arrangementCode = cfg.layoutClass;
    o.adts = cfg.transport == CORE_TRANSPORT_ADTS ? &st.adts : nullptr;
    o.crcRegions = st.crcRegions;
    o.fillBits = fill.fillBits;
    // The most this frame may spend, saved bits included.
    o.reservoirBits = level + cfg.bitsPerFrame[s];

    // The ADIF header stands once at the start of the stream. The flag is set only after a frame
    // has been delivered, so a failed first frame writes the header again on the next call.
    if (!core->adifWritten)
    {
        const int bitRate =
            static_cast<int>(static_cast<long long>(cfg.coreRate) * cfg.bitsPerFrame[s] / 1024);
        if (writeAdifHeader(cfg.coreRate, e.channelMode, bitRate, cfg.headerOptions[0], cfg.headerOptions[1],
                            0, frame) != 0)
        {
            bitBufferReset(frame);
            return CORE_TOOL_FAILED;
        }
    }
    stageMark(core, core->times.quantisation, mark);
    // Taken before the raw data block is written, because total covers the block without this
    // header.
    const int adifBits = bitBufferGetBitCount(frame);
    int total = 0;
    if (writeRawDataBlock(frame, &total, data, o, core->align) != 0)
    {
        bitBufferReset(frame);
        return CORE_TOOL_FAILED;
    }
    // The LATM header is the transport's, written around the block: the writer's count leaves it out.
    const bool latm = cfg.transport == CORE_TRANSPORT_LATM || cfg.transport == CORE_TRANSPORT_LOAS;
    // The 3 bits of the end element belong to the block and stay in the count: of 43 header bits,
    // 40 are subtracted.
    st.stats.countedBits =
        used + fill.fillBits - (latm ? headerBits - (st.layout == RDB_LAYOUT_STANDARD ? 3 : 0) : 0);
    st.stats.writtenBits = total;
    st.stats.fillBits = fill.fillBits;

    int bytes = 0;
    int frameBits = total + adifBits;
    if (cfg.transport == CORE_TRANSPORT_LATM || cfg.transport == CORE_TRANSPORT_LOAS)
    {
        const ErrorRecord* error = latmWriteFrame(core->latm, frame, level + cfg.bitsPerFrame[s], output,
                                                  capacity, &bytes, e.codedChannels);
        bitBufferReset(frame);
        if (error != nullptr)
            return errorGetCode(error);
        // The transport returns whole bytes with its own headers included, and this full size is
        // what the reservoir is charged.
        frameBits = 8 * bytes;
    }
    else
    {
        bytes = bitBufferGetBitCount(frame) / 8;
        // Tested before any byte is copied, so the output stays untouched when it is too small.
        if (bytes > capacity)
        {
            bitBufferReset(frame);
            return CORE_FRAME_TOO_LARGE;
        }
        bitBufferReadBytes(frame, output, bytes);
        // The CRC runs over the finished bytes in output, using the regions handed to the writer,
        // so it must follow the copy.
        if (o.adts != nullptr && st.adts.crcOn)
            computeFrameCrc(output, bytes, st.crcRegions, &st.adts.crc, st.adts.crcTable);
    }
    core->adifWritten = 1;
    *bytesWritten = bytes;
    stageMark(core, core->times.writing, mark);

    // Granted bytes are charged together with the frame, since the caller spends them outside it.
    reservoirEndFrame(frameBits + 8 * granted, st.reservoir);
    st.stats.reservoirLevel = st.reservoir->level;
    st.stats.overdrawn = st.reservoir->overdrawn;
    st.stats.worstExcess = st.reservoir->worstExcess;
    // With a minimum of 1000, a frame of 900 bits adds 100 to the spare bits, and one of 1000 or
    // more clears them.
    const int shortfall = cfg.minBitsPerFrame[s] - frameBits;
    st.spareBits = shortfall > 0 ? st.spareBits + shortfall : 0;
    if (aux != nullptr)
    {
        aux->aux5 = reservoirFrames(*st.reservoir);
        // Offers the bytes that could be granted for the next frame, by the same formula as the
        // advance grant above but with the updated level and spare bits.
        const int room = (st.reservoir->level - cfg.minBitsPerFrame[s] - st.spareBits) / 8;
        aux->aux4 = room > 0 ? room : 0;
    }
    return CORE_OK;
}

} // namespace

// Encodes one frame for all streams. sampleCount counts samples over all channels and must be
// exactly one frame, or 0 to flush.
int coreEncodeFrame(CoreCoder* core, const float* input, int sampleCount, uint8_t* const output[2],
                    const int capacity[2], int bytesWritten[2], CoreFrameAux* aux)
{
    if (core == nullptr || output == nullptr || capacity == nullptr || bytesWritten == nullptr)
        return CORE_BAD_ARGUMENT;
    // Cleared before the further checks, so that a refused call reports no output.
    for (int s = 0; s < CORE_MAX_STREAMS; ++s)
        bytesWritten[s] = 0;
    for (int s = 0; s < core->streamCount; ++s)
        if (output[s] == nullptr || capacity[s] <= 0)
            return CORE_BAD_ARGUMENT;
    if (aux != nullptr)
        for (int k = 0; k < core->streamCount; ++k)
            aux[k].aux3 = 0;

    const int last = core->streamCount - 1;
    const int channels = core->streams[last].elements.codedChannels;
    const float* pcm = input;
    if (sampleCount == 0)
    {
        // Flushing codes silent frames until the delay has been worked off, that is CORE_DELAY /
        // CORE_FRAME_LENGTH calls rounded up. After that it succeeds with 0 bytes, which tells the
        // caller to stop.
        if (core->remainingDelay <= 0)
            return CORE_OK;
        core->remainingDelay -= CORE_FRAME_LENGTH;
        pcm = core->silence;
    }
    else if (input == nullptr || sampleCount != CORE_FRAME_LENGTH * channels)
    {
        return CORE_BAD_ARGUMENT;
    }
    std::memcpy(core->work, pcm, sizeof(float) * static_cast<size_t>(CORE_FRAME_LENGTH * channels));
    StageClock::time_point mark = core->timing ? StageClock::now() : StageClock::time_point{};
    // The analysis must see the narrowed stereo image, since its spectra are what gets coded.
    preProcessStereo(core, core->work, core->streams[last].elements);
    runPsychoacoustics(core, core->work);
    stageMark(core, core->times.analysis, mark);

    for (int s = 0; s < core->streamCount; ++s)
    {
        const int result =
            codeStream(core, s, output[s], capacity[s], &bytesWritten[s], aux != nullptr ? &aux[s] : nullptr);
        if (result != CORE_OK)
        {
            // A failure in the second stream also withdraws the first stream's bytes, so the
            // caller never sees half a frame; the first stream's reservoir has already advanced by
            // then.
            for (int k = 0; k < CORE_MAX_STREAMS; ++k)
                bytesWritten[k] = 0;
            return result;
        }
    }
    return CORE_OK;
}
