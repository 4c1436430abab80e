#include "EncoderTop.h"

#include "encoder/core/CoreCoder.h"
#include "encoder/core/Resampler.h"
#include "encoder/sbr/SbrEncoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace
{

constexpr int kCoreDelay = CORE_DELAY; // samples at the core rate
constexpr int kMinInputDelay = 1982;   // downsampler delay plus lead-in, samples at the settings rate
// Measured through a standard decoder: an impulse comes out 6144 samples late, of which the
// downsampler with lead-in and the core give 5182; the rest is the decoder's SBR filter banks.
constexpr int kDecoderSbrDelay = 962;
// Without SBR a standard decoder adds nothing beyond the core's own delay.
constexpr int kDecoderCoreDelay = 0;
// The SBR encoder looks ahead inside its own frame grid: its delay line holds its input back by what
// the core path adds after the input queue (downsampler and core) less this much, so that a decoder
// plays each envelope's gain over the samples the encoder measured it on. Measured with one envelope
// raised in steady noise, through both standard decoders: its gain plays within 16 samples of the
// encoder's columns at every coding rate and bit rate.
constexpr int kSbrDelayAdjust = -2694;
constexpr int kPayloadBytes = 4096;
// The input's peak before the input resampler is kept per chunk of this many SBR input samples, for as
// many chunks as the SBR delay line and the frame it codes reach back (at most some 20000 samples).
constexpr int kPeakChunk = 64;
constexpr int kPeakChunks = 512;

struct CoreDeleter
{
    void operator()(CoreCoder* core) const { coreClose(core); }
};
struct SbrDeleter
{
    void operator()(SbrEncoder* enc) const { sbrClose(&enc); }
};
struct PayloadDeleter
{
    void operator()(PayloadBuffers* payload) const { destroyPayloadBuffers(&payload); }
};
struct ResamplerDeleter
{
    void operator()(Resampler* resampler) const { destroyResampler(resampler); }
};

using Clock = std::chrono::steady_clock;

// A first-in first-out run of interleaved sample frames over one contiguous buffer.
struct FrameQueue
{
    std::vector<float> data;
    int channels = 1;
    int frames = 0;

    void reset(int ch, int capacityFrames, int silentFrames)
    {
        channels = ch;
        data.assign(static_cast<size_t>(capacityFrames) * ch, 0.0f);
        frames = silentFrames;
    }
    int capacity() const { return static_cast<int>(data.size()) / channels; }
    float* end() { return data.data() + static_cast<size_t>(frames) * channels; }
    void drop(int n)
    {
        std::memmove(data.data(), data.data() + static_cast<size_t>(n) * channels,
                     sizeof(float) * static_cast<size_t>(frames - n) * channels);
        frames -= n;
    }
};

// One SBR element of the last stream: its encoder, payload record and delay line.
struct SbrElement
{
    std::unique_ptr<SbrEncoder, SbrDeleter> encoder;
    std::unique_ptr<PayloadBuffers, PayloadDeleter> payload;
    RdbSbrPayload rdb{};
    FrameQueue delay;
    int channels = 1;    // SBR input channels
    int inputOffset = 0; // first input channel (dual mono)
    // With an input resampler: each channel's peak of the input samples that land in a chunk of the
    // delay line (kPeakChunk samples), as they stood before it, in a ring; the newest chunk written.
    std::vector<float> peaks;
    long newestChunk = -1;
    long frames = 0; // frames the SBR encoder took
};

// Everything encoderInit builds from the parameter blocks; replaced whole on a rebuild.
struct EncoderPipeline
{
    std::unique_ptr<CoreCoder, CoreDeleter> core;
    CoreInfo info{};
    ElementConfig elements[2]{};
    SbrElement sbr[2];
    int sbrElements = 0;
    int sbrOn = 1;
    int blockFrames = ENCODER_FRAME_SAMPLES; // settings-rate frames per core frame
    std::unique_ptr<Resampler, ResamplerDeleter> down;
    std::unique_ptr<Resampler, ResamplerDeleter> resampler; // input rate to settings rate
    FrameQueue raw;       // input-rate frames the input resampler has not taken yet
    long rawTaken = 0;    // input-rate frames the input resampler took
    double rawOrigin = 0; // where in the SBR delay lines the first input-rate frame lands
    double rawStep = 1;   // SBR delay line samples per input-rate frame
    int coreChannels = 1;
    int downmix = 0; // stereo input into a mono core
    int leadIn = 0;
    int inputDelay = 0; // downsampler, lead-in and input resampler, samples at the settings rate
    int totalDelay = 0; // samples at the settings rate, input to a standard decoder's output
    float bandwidthInUse = 0.0f;
    FrameQueue input;             // settings-rate frames
    std::vector<float> coreBlock; // one block for the downsampler
    std::vector<float> coreInput; // one core frame
    int finished = 0;
    int endOfInput = 0;
    int flushBlocks = -1;
    long frameCounter = 0;
};

} // namespace

struct EncoderState
{
    int inputRate;
    int inputChannels;
    int inputFormat;
    int streams;
    EncoderSettings settings;
    EncoderAuxParams aux;
    EncoderStreamParams stream;
    SbrConfig sbrSlots[2];
    std::unique_ptr<EncoderPipeline> pipe;
    int timing;
    EncoderStageTimes times;
    char date[12];
    char version[4];
};

namespace
{

const EncoderAuxParams kDefaultAux = {0, {0, 0}, 0, {0, 0}, 1, 0, 0, 1, 1.0f, 0, 0};
const EncoderStreamParams kDefaultStream = {2, 1, 1, 1, 0.0f, 0, 0.0f};

unsigned bitRateOf(int bitsPerFrame, int rate)
{
    return (static_cast<unsigned>(bitsPerFrame) * static_cast<unsigned>(rate)) >> 11;
}

int sbrChannelsOfMode(int mode)
{
    return mode == 2 || mode == 3 || mode == 4 ? 2 : 1;
}

bool findSbrRate(unsigned bitRate, int channels, int rate, int monoTuning, int sampleRate)
{
    int coreRate = 0;
    return sbrFindCoreRate(0, bitRate, channels, static_cast<unsigned>(rate), monoTuning, &coreRate) == 1 &&
           coreRate == sampleRate / 2;
}

// Completes the settings for the input (channel mode, SBR use). 1 accepted, 0 refused.
int chooseCoreConfig(int channels, int inputRate, EncoderSettings* s)
{
    if (s->bitsPerFrame[0] < ENCODER_MIN_BITS_STREAM0 || s->bitsPerFrame[0] > ENCODER_MAX_BITS_STREAM0 ||
        s->sbrMode < 0 || s->sbrMode > 2 || s->channelMode[0] < 0 || s->channelMode[0] > 5)
        return 0;
    if (s->sbrMode != 1 || inputRate != 44100 || s->sampleRate != 44100 || s->quality != 0 ||
        s->sampleRate > inputRate)
        return 0;
    const unsigned e = bitRateOf(s->bitsPerFrame[0], 44100);
    int sbr =
        findSbrRate(e, 1, inputRate, 0, s->sampleRate) && findSbrRate(e, 1, s->sampleRate, 0, s->sampleRate);
    int& mode = s->channelMode[0];
    if (mode == 4 && (sbr == 0 || channels != 2))
        return 0;
    if (mode == 0)
    {
        if (channels == 1)
            mode = 1;
        else if (channels == 2)
        {
            const unsigned need = sbr == 0 ? 40000u : (s->sbrFreqVariant == 1 ? 36000u : 32000u);
            mode = e >= need ? 2 : 1;
        }
        else
            return 0;
    }
    s->channelMode[1] = 2;
    if (mode == 2 || mode == 3)
        sbr = findSbrRate(e, mode == 3 ? 1 : 2, inputRate, mode == 3, s->sampleRate);
    if (sbr == 0)
        return 0;
    if ((mode == 1 || mode == 4) && e > 160000)
        return 0;
    return 1;
}

// Tunes the SBR slots of stream 0's elements (and of both streams together with two streams).
// Works on the given copies: the caller keeps them only when everything was accepted.
bool deriveSbrConfig(const EncoderState& st, const EncoderSettings& s, SbrConfig slots[2])
{
    const int streams = st.streams;
    const unsigned r0 = bitRateOf(s.bitsPerFrame[0], s.sampleRate);
    ElementConfig ec[2]{};
    for (int k = 0; k < streams; ++k)
        initElementConfig(&ec[k], s.channelMode[k], static_cast<int>(r0),
                          channelsOfMode(s.channelMode[k]) > st.inputChannels);
    for (int i = 0; i < ec[0].elementCount; ++i)
    {
        if (ec[0].elements[i].kind == ELEMENT_LFE)
            continue;
        SbrConfig& slot = slots[i];
        unsigned r = r0;
        if (s.channelMode[0] == 4)
            r = std::max(r0 > 2000 ? r0 - 2000 : 0u, 16000u);
        const int sbrChannels0 = s.channelMode[0] == 5 ? 1 : sbrChannelsOfMode(s.channelMode[0]);
        const int tunedChannels0 = s.channelMode[0] == 4 ? 1 : sbrChannels0;
        if (sbrApplyTuning(&slot, static_cast<unsigned>(r * ec[0].elements[i].bitRateShare), tunedChannels0,
                           s.sampleRate / 2, 8, 24000, static_cast<unsigned>(s.quality),
                           s.sbrFreqVariant == 1, s.channelMode[0] == 3, 1) != 0)
            return false;
        if (streams == 2)
        {
            const int start1 = slot.startFreq;
            const int scale1 = slot.freqScale;
            const int noise1 = slot.noiseBands;
            unsigned r2 = bitRateOf(s.bitsPerFrame[0] + s.bitsPerFrame[1], s.sampleRate);
            if (s.channelMode[0] == 4)
                r2 -= 2000;
            slot.splitStream = 0;
            const int sbrChannels1 = s.channelMode[1] == 5 ? 1 : sbrChannelsOfMode(s.channelMode[1]);
            if (ec[0].elements[i].channels == 1 && ec[1].elements[i].channels == 2)
            {
                slot.splitStream = 1;
                r2 = static_cast<unsigned>(r2 * 0.9);
            }
            if (sbrApplyTuning(&slot, static_cast<unsigned>(r2 * ec[1].elements[i].bitRateShare),
                               sbrChannels1, s.sampleRate / 2, 8, 24000, static_cast<unsigned>(s.quality),
                               s.sbrFreqVariant == 1, s.channelMode[1] == 3, 1) != 0)
                return false;
            slot.startFreqCopy = slot.startFreq;
            slot.startFreq = std::min(start1, slot.startFreq);
            slot.stopFreq = std::min(slot.stopFreq, sbrLimitStopFreq(slot.startFreq, s.sampleRate, 0));
            const int scale2 = slot.freqScale;
            if (scale2 == 1 && scale1 >= 2)
                slot.freqScale = 2;
            if (scale1 == 3 && slot.startFreq < 2)
                slot.freqScale = 3;
            if (slot.noiseBands == 3 && noise1 < 3)
                slot.noiseBands = 2;
        }
        else
        {
            slot.startFreqCopy = slot.startFreq;
        }
        // A mono stream's envelopes stay at low frequency resolution at every rate. A decoder holds each
        // channel's gain within 3 dB of its limiter band's; at high resolution a single voice's envelope
        // follows formants that the copied low band lacks, and the limiter takes back what those bands
        // ask over it (speech 1-3 dB short from the first band over the crossover up, at 32 and 44.1 kHz).
        // Two channels, or one coded beside another, keep the tuned resolution: there the coarser bands
        // cost music and noise more than they give speech.
        if (s.channelMode[0] == 1 && (streams == 1 || s.channelMode[1] == 1))
        {
            slot.freqResFixfix = 0;
            slot.freqResFill = 0;
            slot.freqResTrail = 0;
        }
    }
    return true;
}

// Builds the sub-encoders for the state's parameter blocks. Null when any part is refused; nothing
// of a half-built pipeline survives.
std::unique_ptr<EncoderPipeline> buildPipeline(const EncoderState& st, EncoderStreamParams& stream)
{
    const EncoderSettings& s = st.settings;
    const EncoderAuxParams& a = st.aux;
    auto p = std::unique_ptr<EncoderPipeline>(new (std::nothrow) EncoderPipeline);
    if (!p || (s.sbrMode != 1 && s.sbrMode != 2) || s.sampleRate <= 0 || s.sampleRate > st.inputRate)
        return nullptr;
    p->sbrOn = s.sbrMode == 1;
    // Without SBR there is no panning data for mode 4's mono core to carry.
    if (p->sbrOn ? st.inputRate < 32000 : s.channelMode[0] == 4)
        return nullptr;
    p->blockFrames = p->sbrOn ? static_cast<int>(ENCODER_FRAME_SAMPLES) : static_cast<int>(CORE_FRAME_LENGTH);
    const int last = st.streams - 1;
    const int lastMode = s.channelMode[last];
    p->coreChannels = channelsOfMode(lastMode);
    if (p->coreChannels == 0 || (p->coreChannels > st.inputChannels && lastMode != 4))
        return nullptr;
    p->downmix = p->coreChannels == 1 && st.inputChannels == 2;
    const int coreRate = p->sbrOn ? s.sampleRate / 2 : s.sampleRate;
    // Bits per frame refer to 2048 samples at the settings rate: without SBR a core frame of 1024
    // samples at that rate gets half of them, so the stream keeps its bit rate.
    int coreBits[2] = {};
    int coreMinBits[2] = {};
    for (int k = 0; k < st.streams; ++k)
    {
        coreBits[k] = p->sbrOn ? s.bitsPerFrame[k] : s.bitsPerFrame[k] / 2;
        coreMinBits[k] = p->sbrOn ? s.minBitsPerFrame[k] : s.minBitsPerFrame[k] / 2;
        if (initElementConfig(&p->elements[k], s.channelMode[k],
                              static_cast<int>((static_cast<unsigned>(coreBits[k]) * coreRate) >> 10),
                              p->downmix) < 1)
            return nullptr;
    }

    const int layout = a.layout != ENCODER_LAYOUT_AUTO        ? a.layout
                       : a.transport == ENCODER_TRANSPORT_RAW ? ENCODER_LAYOUT_COMPACT
                                                              : ENCODER_LAYOUT_STANDARD;
    const ElementConfig& le = p->elements[last];
    p->sbrElements = p->sbrOn ? le.elementCount : 0;
    // Without SBR the requested bandwidth, else the core's table by bit rate (0).
    float coreBandwidth[2] = {stream.bandwidth, stream.bandwidth};
    float startFreq[2] = {};
    for (int i = 0; i < p->sbrElements; ++i)
    {
        SbrElement& e = p->sbr[i];
        SbrConfig cfg = st.sbrSlots[i];
        if (a.transport == ENCODER_TRANSPORT_ADTS)
            cfg.crcFlag |= a.crcProtection;
        if (s.channelMode[0] == 3)
            cfg.stereoMode = SBR_LEFT_RIGHT;
        if (st.inputChannels == 2 &&
            (lastMode == 4 || (s.channelMode[0] == 4 && (lastMode == 2 || lastMode == 3))))
            cfg.panningMode = 1;
        cfg.standardLayout = layout == ENCODER_LAYOUT_STANDARD ? 1 : 0;
        e.channels = lastMode == 5 || st.inputChannels == 1 || lastMode == 1 ? 1 : 2;
        e.inputOffset = lastMode == 5 ? i : 0;
        e.payload.reset(createPayloadBuffers(kPayloadBytes));
        if (!e.payload)
            return nullptr;
        SbrEncoder* enc = nullptr;
        if (sbrOpen(&enc, &cfg, e.payload.get()) != nullptr)
            return nullptr;
        e.encoder.reset(enc);
        float bw = stream.bandwidth;
        if (sbrAdjustStopFreq(enc, &bw, &cfg) != nullptr)
            return nullptr;
        p->bandwidthInUse = std::max(p->bandwidthInUse, bw);
        coreBandwidth[i] = e.payload->crossoverFreq;
        startFreq[i] = e.payload->startFreq;
        e.rdb.baseBits = e.payload->buffer;
        e.rdb.enhBits = e.payload->buffer2;
    }

    CoreConfig c{};
    c.coreRate = coreRate;
    for (int k = 0; k < 2; ++k)
    {
        c.bitsPerFrame[k] = coreBits[k];
        c.minBitsPerFrame[k] = coreMinBits[k];
        c.codedChannels[k] = p->coreChannels;
        c.mode4[k] = k < st.streams && s.channelMode[k] == 4;
    }
    for (int k = 0; k < st.streams; ++k)
        for (int i = 0; i < p->elements[k].elementCount; ++i)
        {
            float bw = coreBandwidth[i];
            if (p->sbrOn && k > 0 && k == last && st.streams == 2)
                bw = static_cast<float>(sbrSnapBandwidth(p->sbr[i].encoder.get(), startFreq[i]));
            c.bandwidths[k][i][0] = c.bandwidths[k][i][1] = bw;
        }
    c.elementCountLast = le.elementCount;
    c.independentWindows = s.channelMode[0] == 3 || s.channelMode[0] == 5;
    c.tnsOption = stream.tnsOption;
    c.bandwidthModeOn = stream.bandwidthMode != 0;
    c.stereoOption = le.codedChannels == 2 && !c.independentWindows ? stream.stereoOption : 0;
    c.transport = a.transport;
    c.latmOption = a.transport == ENCODER_TRANSPORT_LATM ? a.latmOption : 0;
    c.configPeriod =
        a.configPeriod == 0.0f ? 0 : std::max(1, static_cast<int>(a.configPeriod * coreRate / 1024));
    c.crcProtection = a.transport == ENCODER_TRANSPORT_ADTS ? a.crcProtection : 0;
    c.layout = layout == ENCODER_LAYOUT_STANDARD ? CORE_LAYOUT_STANDARD : CORE_LAYOUT_COMPACT;
    const int* header = a.transport == ENCODER_TRANSPORT_ADIF ? a.adifOptions : a.adtsOptions;
    c.headerOptions[0] = header[0];
    c.headerOptions[1] = header[1];
    c.sbrOn = p->sbrOn;
    c.noStereoPreProcessing = stream.noStereoPreProcess == 0;
    c.bandwidthMode = stream.bandwidthMode;
    c.sbrFreqVariant = s.sbrFreqVariant;
    c.streamCount = st.streams;
    RdbSbrPayload* payloads[2] = {p->sbrOn ? &p->sbr[0].rdb : nullptr,
                                  p->sbrOn && le.elementCount > 1 ? &p->sbr[1].rdb : nullptr};
    CoreCoder* core = nullptr;
    if (coreOpen(&core, payloads, &c, p->elements) != CORE_OK)
        return nullptr;
    p->core.reset(core);
    coreGetInfo(core, &p->info);

    const int coreDelay = kCoreDelay * s.sampleRate / coreRate; // at the settings rate
    if (p->sbrOn)
    {
        Resampler* down = nullptr;
        const float lastBandwidth =
            p->info.bandwidth[last] > 0.0f ? p->info.bandwidth[last] : coreBandwidth[0];
        if (createResampler(&down, p->coreChannels, 0, CORE_FRAME_LENGTH * p->coreChannels, coreRate,
                            s.sampleRate, 1.15f * lastBandwidth, 0.1f, 0) != 0)
            return nullptr;
        p->down.reset(down);
        p->leadIn = std::max(0, kMinInputDelay - down->delay);
        p->inputDelay = down->delay + p->leadIn;
    }
    else
    {
        p->bandwidthInUse = p->info.bandwidth[last];
    }

    if (st.inputRate != s.sampleRate)
    {
        // With bandwidth mode 2 the input keeps only what is coded: the core band, or with SBR the
        // band the SBR reaches (its crossover would leave the SBR nothing to analyse).
        float passband = 0.5f * static_cast<float>(s.sampleRate);
        if (stream.bandwidthMode == 2)
            passband = p->sbrOn ? p->bandwidthInUse : p->info.bandwidth[last];
        Resampler* r = nullptr;
        if (passband <= 0.0f || createResampler(&r, st.inputChannels, 0, p->blockFrames * st.inputChannels,
                                                s.sampleRate, st.inputRate, passband, 0.1f, 0) != 0)
            return nullptr;
        p->resampler.reset(r);
        p->inputDelay += static_cast<int>(std::lround(resamplerOutputDelay(r)));
        p->raw.reset(st.inputChannels, r->inputPerChannel + 2 * ENCODER_FRAME_SAMPLES, 0);
    }

    if (p->sbrOn)
    {
        // The SBR input waits for what the core path adds: the downsampler and the core's delay. The
        // lead-in and the input resampler are ahead of both paths and count for neither; the lead-in,
        // which tops the downsampler's delay up to a fixed sum, counted here would move the envelopes
        // off the core's samples by as much as the downsampler is shorter than that sum, which follows
        // the core's bandwidth (decoded envelopes up to 150 samples early at the lowest bit rates).
        const int sbrDelay = p->down->delay + coreDelay + kSbrDelayAdjust;
        for (int i = 0; i < p->sbrElements; ++i)
        {
            p->sbr[i].delay.reset(p->sbr[i].channels, sbrDelay + ENCODER_FRAME_SAMPLES, sbrDelay);
            if (p->resampler)
                p->sbr[i].peaks.assign(static_cast<size_t>(kPeakChunks) * p->sbr[i].channels, 0.0f);
        }
        // An input frame lands in the delay lines after their own delay, the input queue's lead-in and the
        // resampler's delay.
        if (p->resampler)
        {
            p->rawOrigin = sbrDelay + p->leadIn + resamplerOutputDelay(p->resampler.get());
            p->rawStep = static_cast<double>(s.sampleRate) / st.inputRate;
        }
        p->totalDelay = p->inputDelay + coreDelay + kDecoderSbrDelay;
    }
    else
    {
        p->totalDelay = p->inputDelay + coreDelay + kDecoderCoreDelay;
    }

    p->input.reset(st.inputChannels, p->leadIn + 2 * p->blockFrames, p->leadIn);
    if (p->sbrOn)
        p->coreBlock.assign(static_cast<size_t>(ENCODER_FRAME_SAMPLES) * p->coreChannels, 0.0f);
    p->coreInput.assign(static_cast<size_t>(CORE_FRAME_LENGTH) * p->coreChannels, 0.0f);
    stream.delay = p->totalDelay;
    stream.bandwidthInUse = p->bandwidthInUse;
    return p;
}

// Rebuilds from the stored blocks; on failure the previous pipeline stays in service.
bool rebuild(EncoderState* st)
{
    EncoderStreamParams stream = st->stream;
    std::unique_ptr<EncoderPipeline> p = buildPipeline(*st, stream);
    if (!p)
        return false;
    st->pipe = std::move(p);
    st->stream = stream;
    return true;
}

int bytesPerSample(const EncoderState& st)
{
    return st.inputFormat == ENCODER_INPUT_PCM16 ? 2 : 4;
}

// Takes one block from the input queue into the core path (the downsampler's block with SBR, the
// core frame without) and the SBR delay lines.
void takeBlock(EncoderState& st, EncoderPipeline& p)
{
    const int ch = st.inputChannels;
    const float* in = p.input.data.data();
    const int n = p.blockFrames;
    float* core = p.sbrOn ? p.coreBlock.data() : p.coreInput.data();
    if (p.downmix)
        for (int k = 0; k < n; ++k)
            core[k] = (in[2 * k] + in[2 * k + 1]) * 0.5f;
    else
        for (int k = 0; k < n * p.coreChannels; ++k)
            core[k] = in[k];
    for (int i = 0; i < p.sbrElements; ++i)
    {
        SbrElement& e = p.sbr[i];
        float* out = e.delay.end();
        if (e.channels == 1 && ch == 2 && p.sbrElements == 1)
            for (int k = 0; k < n; ++k)
                out[k] = (in[2 * k] + in[2 * k + 1]) * 16383.5f;
        else if (e.channels == 1)
            for (int k = 0; k < n; ++k)
                out[k] = in[k * ch + e.inputOffset] * 32768.0f;
        else
            for (int k = 0; k < 2 * n; ++k)
                out[k] = in[k] * 32768.0f;
        e.delay.frames += n;
    }
    p.input.drop(n);
}

// Notes the peaks of `frames` input-rate frames the input resampler takes (from the next one it takes)
// in the chunks of the SBR delay lines where they land.
void notePeaks(EncoderPipeline& p, const float* in, int frames)
{
    const int ch = p.raw.channels;
    for (int i = 0; i < p.sbrElements; ++i)
    {
        SbrElement& e = p.sbr[i];
        if (e.peaks.empty())
            continue;
        for (int k = 0; k < frames; ++k)
        {
            const double at = p.rawOrigin + static_cast<double>(p.rawTaken + k) * p.rawStep;
            const long chunk = static_cast<long>(std::floor(at / kPeakChunk));
            for (; e.newestChunk < chunk; ++e.newestChunk)
            {
                const long next = (e.newestChunk + 1) % kPeakChunks;
                std::fill_n(e.peaks.begin() + next * e.channels, e.channels, 0.0f);
            }
            float* peak = e.peaks.data() + (chunk % kPeakChunks) * e.channels;
            const float* f = in + static_cast<size_t>(k) * ch;
            // The SBR input's own channels, as takeBlock makes them.
            if (e.channels == 1 && ch == 2 && p.sbrElements == 1)
                peak[0] = std::max(peak[0], std::fabs(f[0] + f[1]) * 16383.5f);
            else if (e.channels == 1)
                peak[0] = std::max(peak[0], std::fabs(f[e.inputOffset]) * 32768.0f);
            else
                for (int c = 0; c < 2; ++c)
                    peak[c] = std::max(peak[c], std::fabs(f[c]) * 32768.0f);
        }
    }
    p.rawTaken += frames;
}

// Hands each SBR element the input's peaks over the samples its next frame codes, where they are all kept.
void setSbrInputPeaks(SbrElement& e)
{
    if (e.peaks.empty())
        return;
    int first = 0, last = 0;
    sbrCodedSpan(e.encoder.get(), &first, &last);
    // A chunk either side for the resampler's own reach.
    const long from = std::max(0L, (e.frames * ENCODER_FRAME_SAMPLES + first) / kPeakChunk - 1);
    const long to = (e.frames * ENCODER_FRAME_SAMPLES + last - 1) / kPeakChunk + 1;
    if (to > e.newestChunk || to - from >= kPeakChunks || from <= e.newestChunk - kPeakChunks)
    {
        sbrSetInputPeaks(e.encoder.get(), nullptr);
        return;
    }
    float peak[2] = {};
    for (long c = from; c <= to; ++c)
        for (int k = 0; k < e.channels; ++k)
            peak[k] = std::max(peak[k], e.peaks[static_cast<size_t>((c % kPeakChunks) * e.channels + k)]);
    sbrSetInputPeaks(e.encoder.get(), peak);
}

// Runs the input resampler over what waits at the input rate until the block is complete or the
// waiting input is used up; what it did not take waits for the next call.
void resampleInput(EncoderPipeline& p)
{
    if (!p.resampler)
        return;
    const int ch = p.raw.channels;
    // One call takes at most the resampler's input block, which can fall a sample short of a block.
    for (int wanted = p.blockFrames - p.input.frames; wanted > 0 && p.raw.frames > 0;
         wanted = p.blockFrames - p.input.frames)
    {
        int inCount = p.raw.frames * ch;
        int outCount = wanted * ch;
        resampleFrame(p.resampler.get(), p.raw.data.data(), p.input.end(), &inCount, &outCount);
        if (inCount == 0 && outCount == 0)
            break;
        notePeaks(p, p.raw.data.data(), inCount / ch);
        p.input.frames += outCount / ch;
        p.raw.drop(inCount / ch);
    }
}

void addTime(const EncoderState& st, double& sum, Clock::time_point& mark)
{
    if (!st.timing)
        return;
    const Clock::time_point now = Clock::now();
    sum += std::chrono::duration<double>(now - mark).count();
    mark = now;
}

} // namespace

EncoderState* encoderCreate(int32_t inputRate, int32_t inputChannels, int32_t inputFormat, int32_t streams)
{
    static const int kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    if (inputFormat != ENCODER_INPUT_PCM16 && inputFormat != ENCODER_INPUT_FLOAT)
        return nullptr;
    if (std::find(std::begin(kRates), std::end(kRates), inputRate) == std::end(kRates))
        return nullptr;
    if (inputChannels < 1 || inputChannels > 6 || streams < 1 || streams > 2)
        return nullptr;
    std::unique_ptr<EncoderState> st(new (std::nothrow) EncoderState{});
    if (!st)
        return nullptr;
    st->inputRate = inputRate;
    st->inputChannels = inputChannels;
    st->inputFormat = inputFormat;
    st->streams = streams;
    st->aux = kDefaultAux;
    st->stream = kDefaultStream;
    for (SbrConfig& slot : st->sbrSlots)
        if (sbrInitConfig(&slot, 0, 2, 1024) != 0)
            return nullptr;
    int rate = 8000;
    if (inputRate == 44100 || inputRate == 48000)
        rate = 28000 * inputChannels;
    else if (inputRate == 22050 || inputRate == 24000 || inputRate == 32000)
        rate = 24000 * inputChannels;
    else if (inputRate == 16000)
        rate = 24000;
    else if (inputRate == 11025 || inputRate == 12000)
        rate = 16000;
    EncoderSettings& s = st->settings;
    for (int k = 0; k < streams; ++k)
        s.bitsPerFrame[k] =
            static_cast<int32_t>(static_cast<unsigned>(rate) * 1024u / static_cast<unsigned>(inputRate));
    s.sbrMode = 1;
    s.sampleRate = 44100;
    if (!chooseCoreConfig(inputChannels, inputRate, &s))
        return nullptr;
    if (streams == 1)
        s.channelMode[1] = 0;
    if (!deriveSbrConfig(*st, s, st->sbrSlots) || !rebuild(st.get()))
        return nullptr;
    std::strcpy(st->date, "Nov 14 2003");
    std::strcpy(st->version, "1.5");
    return st.release();
}

int encoderDelete(EncoderState* handle)
{
    if (handle == nullptr)
        return 0;
    delete handle;
    return 1;
}

int encoderSetSettings(EncoderState* handle, EncoderSettings* settings)
{
    if (handle == nullptr || settings == nullptr || settings->quality != 0)
        return 0;
    EncoderState& st = *handle;
    EncoderSettings s{};
    const unsigned bits0 = static_cast<unsigned>(settings->bitsPerFrame[0]);
    const unsigned bits1 = static_cast<unsigned>(settings->bitsPerFrame[1]);
    if (bits0 < ENCODER_MIN_BITS_STREAM0 || bits0 > ENCODER_MAX_BITS_STREAM0)
        return 0;
    if (st.streams == 2 && (bits1 < ENCODER_MIN_BITS_STREAM1 || bits1 > ENCODER_MAX_BITS_STREAM1))
        return 0;
    if (settings->bitsPerFrame[0] != 0 && (settings->sampleRate == 0 || settings->sbrMode == 0))
    {
        s.bitsPerFrame[0] = settings->bitsPerFrame[0];
        s.bitsPerFrame[1] = settings->bitsPerFrame[1];
        for (int k = 0; k < 2; ++k)
            if (settings->channelMode[k] != 0)
                s.channelMode[k] = settings->channelMode[k];
        s.sampleRate = settings->sampleRate != 0 ? settings->sampleRate : 44100;
        s.sbrMode = settings->sbrMode != 0 ? settings->sbrMode : 1;
        s.sbrFreqVariant = settings->sbrFreqVariant;
        if (!chooseCoreConfig(st.inputChannels, st.inputRate, &s))
            return 0;
        if (st.streams == 1)
            s.channelMode[1] = 0;
    }
    else
    {
        const int last = st.streams - 1;
        const int mode = settings->channelMode[last];
        if (static_cast<unsigned>(channelsOfMode(mode)) > static_cast<unsigned>(st.inputChannels) ||
            static_cast<unsigned>(settings->sampleRate) > static_cast<unsigned>(st.inputRate))
            return 0;
        for (int k = 0; k < st.streams; ++k)
            if (settings->channelMode[k] < 1 || settings->channelMode[k] > 5)
                return 0;
        if (settings->sbrMode != 1 && settings->sbrMode != 2)
            return 0;
        if (settings->channelMode[0] == 4 && st.inputChannels != 2)
            return 0;
        s = *settings;
    }
    // Everything is checked on copies first: a refusal leaves the encoder as it was.
    SbrConfig slots[2] = {st.sbrSlots[0], st.sbrSlots[1]};
    if (s.sbrMode == 1 && !deriveSbrConfig(st, s, slots))
        return 0;
    const EncoderSettings oldSettings = st.settings;
    const EncoderStreamParams oldStream = st.stream;
    SbrConfig oldSlots[2] = {st.sbrSlots[0], st.sbrSlots[1]};
    st.settings = s;
    st.stream.bandwidth = 0.0f;
    st.stream.delay = 0;
    st.stream.bandwidthInUse = 0.0f;
    st.sbrSlots[0] = slots[0];
    st.sbrSlots[1] = slots[1];
    if (!rebuild(&st))
    {
        st.settings = oldSettings;
        st.stream = oldStream;
        st.sbrSlots[0] = oldSlots[0];
        st.sbrSlots[1] = oldSlots[1];
        return 0;
    }
    *settings = s;
    return 1;
}

int encoderGetSettings(const EncoderState* handle, EncoderSettings* settings)
{
    if (handle == nullptr || settings == nullptr)
        return 0;
    *settings = handle->settings;
    return 1;
}

EncoderAuxParams* encoderGetAuxParams(EncoderState* handle)
{
    return handle != nullptr ? &handle->aux : nullptr;
}

int encoderSetAuxParams(EncoderState* handle, const EncoderAuxParams* params)
{
    if (handle == nullptr || params == nullptr)
        return 0;
    if (params->transport < ENCODER_TRANSPORT_ADTS || params->transport > ENCODER_TRANSPORT_RAW ||
        params->layout < ENCODER_LAYOUT_AUTO || params->layout > ENCODER_LAYOUT_STANDARD ||
        !(params->configPeriod >= 0.0f))
        return 0;
    const EncoderAuxParams old = handle->aux;
    handle->aux = *params;
    if (handle->aux.transport == ENCODER_TRANSPORT_LOAS)
        handle->aux.latmOption = 0;
    if (!rebuild(handle))
    {
        handle->aux = old;
        return 0;
    }
    return 1;
}

EncoderStreamParams* encoderGetStreamParams(EncoderState* handle)
{
    return handle != nullptr ? &handle->stream : nullptr;
}

int encoderSetStreamParams(EncoderState* handle, EncoderStreamParams* params)
{
    if (handle == nullptr || params == nullptr || params->bandwidthMode < 0 || params->bandwidthMode > 2)
        return 0;
    const float top = static_cast<float>(handle->settings.sampleRate) * 0.5f;
    params->bandwidth = params->bandwidth > 0.0f ? std::min(params->bandwidth, top) : 0.0f;
    const EncoderStreamParams old = handle->stream;
    handle->stream = *params;
    if (!rebuild(handle))
    {
        handle->stream = old;
        return 0;
    }
    return 1;
}

SbrConfig* encoderAccessSbrConfig(EncoderState* handle, const SbrConfig* config, int sbrOn)
{
    if (handle == nullptr)
        return nullptr;
    if (config != nullptr)
    {
        const SbrConfig oldSlot = handle->sbrSlots[0];
        const int oldMode = handle->settings.sbrMode;
        const float oldBandwidth = handle->stream.bandwidth;
        handle->sbrSlots[0] = *config;
        handle->settings.sbrMode = sbrOn ? 1 : 2;
        if (sbrGetConfigFlag(config) != 0)
            handle->stream.bandwidth = 0.0f;
        if (!rebuild(handle))
        {
            handle->sbrSlots[0] = oldSlot;
            handle->settings.sbrMode = oldMode;
            handle->stream.bandwidth = oldBandwidth;
            return nullptr;
        }
    }
    return &handle->sbrSlots[0];
}

int encoderGetVersion(const EncoderState* handle, char* buffer)
{
    if (handle == nullptr || buffer == nullptr)
        return 0;
    char sbr[24] = {};
    sbrGetVersion(sbr);
    std::memset(buffer, 0, 80);
    const std::string date = std::string(handle->date) + " sbr: " + sbr;
    const std::string version = std::string(handle->version) + " sbr: " + (sbr + 20);
    std::memcpy(buffer, date.c_str(), std::min<size_t>(date.size(), 39));
    std::memcpy(buffer + 40, version.c_str(), std::min<size_t>(version.size(), 39));
    return 1;
}

int encoderGetStreamMuxConfig(EncoderState* handle, uint8_t* bytes, int32_t* bitCount, int32_t form)
{
    if (handle == nullptr || !handle->pipe || (form != 0 && form != 1) || bytes == nullptr ||
        bitCount == nullptr)
        return 0;
    int bits = 0;
    if (coreGetStreamMuxConfig(handle->pipe->core.get(), bytes, &bits, form) != 0)
        return 0;
    *bitCount = bits;
    return 1;
}

int encoderGetInputSize(const EncoderState* handle, int32_t* bytes)
{
    if (handle == nullptr || bytes == nullptr || !handle->pipe)
        return 0;
    const EncoderPipeline& p = *handle->pipe;
    int frames = std::max(0, p.blockFrames - p.input.frames);
    if (p.resampler)
        frames = std::max(0, resamplerInputNeeded(p.resampler.get(), frames) - p.raw.frames);
    *bytes = frames * handle->inputChannels * bytesPerSample(*handle);
    return 1;
}

int encoderSetTiming(EncoderState* handle, int on)
{
    if (handle == nullptr)
        return 0;
    handle->timing = on != 0;
    if (handle->pipe)
        coreSetTiming(handle->pipe->core.get(), handle->timing);
    return 1;
}

int encoderGetStageTimes(const EncoderState* handle, EncoderStageTimes* times)
{
    if (handle == nullptr || times == nullptr)
        return 0;
    *times = handle->times;
    if (handle->pipe)
    {
        CoreStageTimes core{};
        coreGetStageTimes(handle->pipe->core.get(), &core);
        times->analysis = core.analysis;
        times->quantisation = core.quantisation;
        times->writing = core.writing;
    }
    return 1;
}

int encoderEncodeFrame(EncoderState* handle, const void* input, int32_t byteCount, int32_t* consumed,
                       uint8_t* const outBuffers[2], const int32_t outCapacity[2], int32_t outBytes[2],
                       const EncoderFrameAux* aux)
{
    if (outBytes != nullptr)
        outBytes[0] = outBytes[1] = 0;
    if (handle == nullptr || consumed == nullptr || outBytes == nullptr || outBuffers == nullptr ||
        outCapacity == nullptr || !handle->pipe)
        return -1;
    EncoderState& st = *handle;
    EncoderPipeline& p = *st.pipe;
    const int frameBytes = st.inputChannels * bytesPerSample(st);
    if (byteCount < 0 || byteCount % frameBytes != 0 || (byteCount > 0 && input == nullptr))
        return -1;
    if (p.finished)
    {
        *consumed = 0;
        return 0;
    }
    *consumed = 0;
    Clock::time_point mark = st.timing ? Clock::now() : Clock::time_point{};
    const int block = p.blockFrames;
    // Input-rate frames waiting ahead of the input resampler, in settings-rate frames.
    const int waiting =
        p.resampler ? static_cast<int>(
                          (static_cast<long long>(p.raw.frames) * st.settings.sampleRate + st.inputRate - 1) /
                          st.inputRate)
                    : 0;

    if (byteCount == 0)
    {
        p.endOfInput = 1;
        if (p.flushBlocks < 0)
            p.flushBlocks = (p.input.frames + waiting - p.leadIn + p.totalDelay + block - 1) / block + 1;
    }
    else if (p.endOfInput)
    {
        return -1; // no input after the end of input
    }
    else
    {
        const int ch = st.inputChannels;
        FrameQueue& q = p.resampler ? p.raw : p.input;
        const int room = q.capacity() - q.frames;
        const int frames = std::min(room, byteCount / frameBytes);
        float* dst = q.end();
        if (st.inputFormat == ENCODER_INPUT_PCM16)
        {
            const auto* src = static_cast<const uint8_t*>(input);
            for (int k = 0; k < frames * ch; ++k)
            {
                int16_t v;
                std::memcpy(&v, src + 2 * k, 2);
                dst[k] = static_cast<float>(v) * (1.0f / 32768.0f);
            }
        }
        else
        {
            std::memcpy(dst, input, sizeof(float) * static_cast<size_t>(frames) * ch);
        }
        q.frames += frames;
        *consumed = frames * frameBytes;
    }

    if (p.resampler && p.endOfInput && p.input.frames < block)
    {
        // The resampler's own delay comes out with silence behind the input.
        std::fill(p.raw.end(), p.raw.data.data() + p.raw.data.size(), 0.0f);
        p.raw.frames = p.raw.capacity();
    }
    resampleInput(p);
    addTime(st, st.times.resampling, mark);

    bool haveBlock = p.input.frames >= block;
    if (!haveBlock && p.endOfInput)
    {
        if (p.flushBlocks <= 0)
        {
            p.finished = 1;
            return 0;
        }
        std::fill(p.input.end(), p.input.data.data() + static_cast<size_t>(block) * st.inputChannels, 0.0f);
        p.input.frames = block;
        haveBlock = true;
    }
    if (!haveBlock)
        return 0;
    if (p.endOfInput)
    {
        if (p.flushBlocks <= 0)
        {
            p.finished = 1;
            return 0;
        }
        --p.flushBlocks;
    }

    takeBlock(st, p);
    if (p.sbrOn)
    {
        int inCount = ENCODER_FRAME_SAMPLES * p.coreChannels;
        int outCount = 0;
        resampleFrame(p.down.get(), p.coreBlock.data(), p.coreInput.data(), &inCount, &outCount);
    }
    addTime(st, st.times.resampling, mark);

    int failed = 0;
    for (int i = 0; i < p.sbrElements; ++i)
    {
        SbrElement& e = p.sbr[i];
        setSbrInputPeaks(e);
        if (sbrEncodeFrame(e.encoder.get(), e.payload.get(), e.delay.data.data()) != nullptr)
            failed = 1;
        e.delay.drop(ENCODER_FRAME_SAMPLES);
        ++e.frames;
        const PayloadBuffers& pb = *e.payload;
        e.rdb.baseBitCount = failed ? 0 : pb.headerBits + pb.dataBits;
        e.rdb.baseExtraBits = 0;
        e.rdb.baseCrc = pb.crcFlag;
        e.rdb.enhBitCount = failed ? 0 : pb.dataBits2;
        e.rdb.enhCrc = pb.crcFlag2;
    }
    addTime(st, st.times.sbr, mark);
    if (failed)
        return -1;

    CoreFrameAux coreAux[CORE_MAX_STREAMS]{};
    if (aux != nullptr)
        for (int k = 0; k < st.streams; ++k)
        {
            coreAux[k].aux1 = aux->aux1 != nullptr ? aux->aux1[k] : 0;
            coreAux[k].aux2 = aux->aux2 != nullptr ? aux->aux2[k] : 0;
        }
    int written[2] = {0, 0};
    const int capacity[2] = {outCapacity[0], st.streams > 1 ? outCapacity[1] : 1};
    uint8_t* outputs[2] = {outBuffers[0], st.streams > 1 ? outBuffers[1] : nullptr};
    if (outputs[0] == nullptr || (st.streams > 1 && outputs[1] == nullptr))
        return -1;
    const int result = coreEncodeFrame(p.core.get(), p.coreInput.data(), CORE_FRAME_LENGTH * p.coreChannels,
                                       outputs, capacity, written, coreAux);
    if (result != CORE_OK)
        return -1;
    if (aux != nullptr)
        for (int k = 0; k < st.streams; ++k)
        {
            if (aux->aux3 != nullptr)
                aux->aux3[k] = coreAux[k].aux3;
            if (aux->aux4 != nullptr)
                aux->aux4[k] = coreAux[k].aux4;
            if (aux->aux5 != nullptr)
                aux->aux5[k] = coreAux[k].aux5;
        }
    ++p.frameCounter;
    outBytes[0] = written[0];
    outBytes[1] = st.streams > 1 ? written[1] : 0;
    return written[0];
}

int encoderGetReservoirStats(const EncoderState* handle, int32_t stream, EncoderReservoirStats* stats)
{
    if (handle == nullptr || stats == nullptr || !handle->pipe || stream < 0 || stream >= handle->streams)
        return 0;
    CoreFrameStats core{};
    if (coreGetFrameStats(handle->pipe->core.get(), stream, &core) != 0)
        return 0;
    stats->overdrawn = core.overdrawn;
    stats->worstExcess = core.worstExcess;
    stats->level = core.reservoirLevel;
    stats->countedBits = core.countedBits;
    stats->writtenBits = core.writtenBits;
    return 1;
}
