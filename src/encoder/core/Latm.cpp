/*
 * Wraps each encoded frame into a transport frame and can also put out the stream configuration
 * alone. After latmOpen, latmSetStreamParams has to supply rate and channels before a
 * configuration is written; latmWriteFrame then runs once per frame. It builds the frame in
 * transportBuffer, reserves markers for values known only at the end, and fills them before the
 * bytes are read out. frameIndex and subFrameIndex decide which frames carry the configuration and
 * advance only on success. Failures return the address of one shared record, success returns null.
 */
#include "Latm.h"

#include "AudioHeader.h"

#include <new>

namespace
{

const ErrorRecord kLatmError = ENCODER_ERROR_RECORD;

void writeGaSpecificConfig(BitBuffer* b)
{
    bitBufferPutBits(b, 0, 1); // frameLengthFlag: 1024 samples
    bitBufferPutBits(b, 0, 1); // dependsOnCoreCoder
    bitBufferPutBits(b, 1, 1); // extensionFlag
    bitBufferPutBits(b, 0, 1); // extensionFlag3
}

const ErrorRecord* writeStreamMuxConfig(const LatmContext* c, BitBuffer* b, bool inBand)
{
    bitBufferPutBits(b, 0, 1); // audioMuxVersion
    bitBufferPutBits(b, 1, 1); // allStreamsSameTimeFraming
    // The three counts are stored minus one, so the single subframe, program and layer set by
    // latmOpen are all written as 0.
    bitBufferPutBits(b, static_cast<uint32_t>(c->numSubFrames - 1), 6);
    bitBufferPutBits(b, static_cast<uint32_t>(c->numProgram - 1), 4);
    bitBufferPutBits(b, static_cast<uint32_t>(c->numLayer - 1), 3);
    if (writeAudioSpecificConfig(c->sampleRate, c->channelConfig, c->audioObjectType, b) != nullptr)
        return &kLatmError;
    writeGaSpecificConfig(b);
    bitBufferPutBits(b, static_cast<uint32_t>(c->frameLengthType), 3);
    // In-band, the fullness depends on the size of the finished frame, so 8 bits are reserved here
    // and latmWriteFrame fills them. Out of band there is no frame to measure, and plain zeros are
    // written.
    if (inBand)
        bitBufferPutMarker(b, LATM_MARKER_FULLNESS, LATM_FULLNESS_VARIABLE, 8);
    else
        bitBufferPutBits(b, 0, 8);
    bitBufferPutBits(b, c->otherDataBytes != 0 ? 1 : 0, 1);
    if (c->otherDataBytes != 0)
    {
        // Length in 8-bit groups, most significant first, each behind an escape bit.
        int groups = 1;
        while (groups < 4 && (c->otherDataBytes >> (8 * groups)) != 0)
            ++groups;
        for (int g = groups - 1; g >= 0; --g)
        {
            bitBufferPutBits(b, g > 0 ? 1 : 0, 1);
            bitBufferPutBits(b, static_cast<uint32_t>(c->otherDataBytes >> (8 * g)) & 0xFF, 8);
        }
    }
    bitBufferPutBits(b, 0, 1); // crcCheckPresent
    return nullptr;
}

// Drops whatever a failed frame left behind.
const ErrorRecord* failFrame(LatmContext* c)
{
    // The frame counters have not moved when this runs, so the next call retries the same
    // position, and a lost configuration frame is followed by another one.
    bitBufferReset(c->transportBuffer);
    return &kLatmError;
}

} // namespace

const ErrorRecord* latmGetErrorRecord()
{
    return &kLatmError;
}

const ErrorRecord* latmOpen(LatmContext** out, int reserved, int configOutOfBand, int configPeriod,
                            int numPrograms, int loas)
{
    if (out == nullptr || numPrograms != 1 || configPeriod < 0)
        return &kLatmError;
    // Value initialisation zeroes frameIndex and subFrameIndex, which makes the first frame a
    // configuration frame.
    LatmContext* c = new (std::nothrow) LatmContext{};
    *out = c;
    if (c == nullptr)
        return &kLatmError;
    c->configPeriod = configPeriod;
    c->numSubFrames = 1;
    c->numProgram = 1;
    c->numLayer = 1;
    c->reserved = reserved;
    c->frameLengthType = 0;
    c->otherDataBytes = 0;
    c->loas = loas != 0;
    c->configOutOfBand = configOutOfBand != 0;
    c->frameLength = 1024;
    c->audioObjectType = 2;
    c->transportBuffer = bitBufferCreate(LATM_TRANSPORT_BITS);
    c->configBuffer = bitBufferCreate(LATM_CONFIG_BITS);
    // The context stays in *out here, and the caller still has to pass it to latmClose.
    if (c->transportBuffer == nullptr || c->configBuffer == nullptr)
        return &kLatmError;
    return nullptr;
}

void latmClose(LatmContext** context)
{
    if (context == nullptr || *context == nullptr)
        return;
    bitBufferDelete(&(*context)->transportBuffer);
    bitBufferDelete(&(*context)->configBuffer);
    delete *context;
    *context = nullptr;
}

void latmSetStreamParams(LatmContext* c, int sampleRate, int bitRate, int channelConfig, int frameLength,
                         int bitsPerFrame)
{
    // sampleRate and channelConfig go into the written configuration and are 0 until this call.
    // The bit rate and the two frame sizes are only stored; no function here reads them.
    c->sampleRate = sampleRate;
    c->bitRate = bitRate;
    c->channelConfig = channelConfig;
    c->frameLength = frameLength;
    c->bitsPerFrame = bitsPerFrame;
}

int latmIsConfigFrame(const LatmContext* c)
{
    // With period 0 only the first frame qualifies, as latmWriteFrame then parks frameIndex at 1.
    // With period 10 the index runs 0 .. 9 and 0 qualifies. configOutOfBand is not looked at, so
    // callers test it themselves.
    if (c->configPeriod == 0)
        return c->frameIndex == 0;
    return c->subFrameIndex == 0 && c->frameIndex % c->configPeriod == 0;
}

int latmGetHeaderBits(const LatmContext* c)
{
    int bits = 0;
    // 11 sync bits and the 13-bit length.
    if (c->loas && c->subFrameIndex == 0)
        bits += 24;
    // The 33 bits beside the AudioSpecificConfig are the useSameStreamMux bit, 15 bits ahead of
    // it, 4 GA bits, 3 for the frame length type, 8 for the fullness and 2 closing flags. Other
    // frames carry the single flag bit.
    if (!c->configOutOfBand)
        bits += latmIsConfigFrame(c) ? getAudioSpecificConfigBits(c->sampleRate) + 31 + 2 : 1;
    bits += 9 * 0 + 8 * c->otherDataBytes;
    // Rounded up because the frame is byte-aligned at its end: 24 + 1 bits count as 32.
    return (bits + 7) / 8 * 8;
}

int latmGetPayloadLengthBits(const LatmContext* c, int payloadBits)
{
    switch (c->frameLengthType)
    {
    case 0:
        // One length byte per full 255 bytes (2040 bits) and one for the rest: 3000 bits take 2
        // bytes, 255 and 120.
        return payloadBits != 0 ? 8 * (payloadBits / 2040 + 1) : 0;
    case 1:
    case 4:
    case 6:
        return 2;
    default:
        return 0;
    }
}

const ErrorRecord* latmWriteFrame(LatmContext* c, BitBuffer* payload, int reservoirBits, uint8_t* outBytes,
                                  int capacity, int* outByteCount, int channels)
{
    if (c == nullptr || payload == nullptr || outBytes == nullptr || outByteCount == nullptr)
        return &kLatmError;
    *outByteCount = 0;
    const int count = bitBufferGetBitCount(payload);
    if (count % 8 != 0 || c->frameLengthType != 0)
        return &kLatmError;
    BitBuffer* t = c->transportBuffer;
    bitBufferReset(t);

    if (c->loas && c->subFrameIndex == 0)
    {
        bitBufferPutBits(t, 0x2B7, 11);
        c->muxLengthBytes = 0;
        bitBufferPutMarker(t, LATM_MARKER_LOAS_LENGTH, 0, 13);
    }
    // Taken behind the LOAS header, because the 13-bit length counts only the bytes that follow
    // it.
    const int start = bitBufferGetBitCount(t);
    // Kept in a variable because the fullness marker may only be filled further down if it was
    // reserved in this frame.
    const bool config = latmIsConfigFrame(c) != 0;

    if (!c->configOutOfBand)
    {
        if (config)
        {
            bitBufferPutBits(t, 0, 1); // useSameStreamMux
            if (writeStreamMuxConfig(c, t, true) != nullptr)
                return failFrame(c);
        }
        else
        {
            bitBufferPutBits(t, 1, 1);
        }
    }

    c->payloadBits = count;
    int rest = count;
    // A byte below 255 ends the length, so exactly 2040 bits have to be written as 255 and then 0;
    // stopping the loop at > 2040 would lose that end.
    while (rest >= 2040)
    {
        bitBufferPutBits(t, 255, 8);
        rest -= 2040;
    }
    bitBufferPutBits(t, static_cast<uint32_t>((rest + 7) / 8), 8);
    if (count > 0 && bitBufferCopyBits(t, payload, count) != 0)
        return failFrame(c);
    for (int i = 0; i < c->otherDataBytes; ++i)
        bitBufferPutBits(t, 0, 8);
    bitBufferByteAlign(t);

    const int bits = bitBufferGetBitCount(t);
    const int bytes = bits / 8;
    if (config && !c->configOutOfBand)
    {
        // In units of 32 bits per channel; a reservoir beyond the field (or below the frame) is
        // signalled as variable rate instead of wrapping to a misleading small value.
        const int ch = channels > 0 ? channels : 1;
        // Worked out in 64 bits. With 10000 reservoir bits, 400 bytes and 2 channels, 6800 / 64
        // gives 106; a room of 20000 bits in mono gives 625 and is cut to 255.
        const long long room = static_cast<long long>(reservoirBits) - 8LL * bytes;
        long long fullness = room >= 0 ? room / (32LL * ch) : static_cast<long long>(LATM_FULLNESS_VARIABLE);
        if (fullness > LATM_FULLNESS_VARIABLE)
            fullness = LATM_FULLNESS_VARIABLE;
        bitBufferFillMarker(t, LATM_MARKER_FULLNESS, static_cast<uint32_t>(fullness));
    }
    c->muxLengthBytes = (bits - start) / 8;
    if (c->loas)
    {
        // The length field has 13 bits, so a frame of more than 8191 bytes cannot be signalled and
        // is refused.
        if (c->muxLengthBytes > LATM_MAX_LOAS_LENGTH)
            return failFrame(c);
        bitBufferFillMarker(t, LATM_MARKER_LOAS_LENGTH, static_cast<uint32_t>(c->muxLengthBytes));
    }
    // Tested before the read, so that a frame that is too long or was built with a buffer error
    // leaves outBytes untouched. Both markers must be filled by now, as the bytes are copied next.
    if (bytes > capacity || bitBufferGetStatus(t) != nullptr)
        return failFrame(c);
    if (bitBufferReadBytes(t, outBytes, bytes) != 0)
        return failFrame(c);
    *outByteCount = bytes;

    // Reached only after a complete frame. A positive period wraps the index; with period 0 it
    // goes from 0 to 1 and stays there, so the configuration is not repeated.
    if (c->configPeriod > 0)
        c->frameIndex = (c->frameIndex + 1) % c->configPeriod;
    else if (c->frameIndex == 0)
        c->frameIndex = 1;
    c->subFrameIndex = (c->subFrameIndex + 1) % c->numSubFrames;
    return nullptr;
}

const ErrorRecord* latmWriteStreamMuxConfig(LatmContext* c, uint8_t* outBytes, int* outBitCount, int ascOnly)
{
    if (c == nullptr || outBytes == nullptr || outBitCount == nullptr)
        return &kLatmError;
    // A buffer of its own keeps this call apart from the frames, and the frame counters stay as
    // they are, so the in-band schedule does not shift.
    BitBuffer* b = c->configBuffer;
    bitBufferReset(b);
    const ErrorRecord* result = nullptr;
    if (ascOnly)
    {
        result = writeAudioSpecificConfig(c->sampleRate, c->channelConfig, c->audioObjectType, b);
        if (result == nullptr)
            writeGaSpecificConfig(b);
    }
    else
    {
        result = writeStreamMuxConfig(c, b, false);
    }
    if (result != nullptr)
    {
        bitBufferReset(b);
        return &kLatmError;
    }
    *outBitCount = bitBufferGetBitCount(b);
    // The bit count is taken before the padding: 35 bits are reported as 35 but fill 5 bytes. No
    // capacity is passed, so outBytes must have room for the padded length.
    bitBufferByteAlign(b);
    bitBufferReadBytes(b, outBytes, bitBufferGetBitCount(b) / 8);
    return nullptr;
}
