/*
 * Narrows the general encoder to one fixed setup: 44100 Hz stereo 16-bit input with SBR on.
 * Opening creates a default encoder and then applies settings, transport and bandwidth in turn,
 * each step rebuilding the pipeline. Encoding and flushing share encoderEncodeFrame, where a zero
 * byte count marks the end of input.
 */
#include "EncoderApi.h"

EncoderState* encoderOpen(const int32_t minBytesPerFrame[2], const int32_t maxBytesPerFrame[2],
                          const int32_t channelMode[2], float* bandwidth, int32_t sbrFreqVariant,
                          int32_t* delayOut)
{
    if (minBytesPerFrame == nullptr || maxBytesPerFrame == nullptr || channelMode == nullptr ||
        bandwidth == nullptr || delayOut == nullptr)
        return nullptr;
    const int streams = maxBytesPerFrame[1] != 0 ? 2 : 1;
    EncoderState* handle = encoderCreate(44100, 2, ENCODER_INPUT_PCM16, streams);
    if (handle == nullptr)
        return nullptr;
    EncoderSettings s{};
    s.sampleRate = 44100;
    s.channelMode[0] = channelMode[0];
    s.channelMode[1] = streams == 2 ? channelMode[1] : 0;
    s.sbrMode = 1;
    for (int k = 0; k < streams; ++k)
    {
        // Bits per 2048 samples: 256 bytes give 2048 bits, or 44100 bit/s.
        s.bitsPerFrame[k] = 8 * maxBytesPerFrame[k];
        s.minBitsPerFrame[k] = 8 * minBytesPerFrame[k];
    }
    s.quality = 0;
    s.sbrFreqVariant = sbrFreqVariant;
    bool ok = encoderSetSettings(handle, &s) == 1;
    if (ok)
    {
        EncoderAuxParams aux = *encoderGetAuxParams(handle);
        aux.transport = ENCODER_TRANSPORT_RAW;
        ok = encoderSetAuxParams(handle, &aux) == 1;
    }
    if (ok)
    {
        // Must follow encoderSetSettings, which resets the bandwidth to 0. Editing a copy lets the
        // setter restore the old block if the rebuild fails.
        EncoderStreamParams stream = *encoderGetStreamParams(handle);
        stream.bandwidthMode = 2;
        stream.bandwidth = *bandwidth;
        ok = encoderSetStreamParams(handle, &stream) == 1;
    }
    if (!ok)
    {
        encoderClose(handle);
        return nullptr;
    }
    // Read again because the rebuild writes the delay and bandwidth in use to the handle's block,
    // not to the copy passed in.
    const EncoderStreamParams* stream = encoderGetStreamParams(handle);
    *bandwidth = stream->bandwidthInUse;
    *delayOut = stream->delay + ENCODER_DELAY_OFFSET;
    return handle;
}

int encoderEncode(EncoderState* handle, const int16_t* pcm, int32_t sampleFrames,
                  uint8_t* const outBuffers[2], const int32_t outCapacity[2], int32_t outBytes[2],
                  const int32_t aux1[2], const int32_t aux2[2], int32_t aux3[2], int32_t aux4[2],
                  int32_t aux5[2])
{
    if (outBytes != nullptr)
        outBytes[0] = outBytes[1] = 0;
    // The upper bound keeps the byte count at 4194304 or less. A count of 0 passes and acts as end
    // of input, after which PCM is refused.
    if (handle == nullptr || pcm == nullptr || sampleFrames < 0 || sampleFrames > (1 << 20))
        return 0;
    const EncoderFrameAux aux{aux1, aux2, aux3, aux4, aux5};
    const int32_t bytes = sampleFrames * 4;
    int32_t consumed = 0;
    const int result =
        encoderEncodeFrame(handle, pcm, bytes, &consumed, outBuffers, outCapacity, outBytes, &aux);
    // A result of 0 only means no block was complete yet. The input queue takes just what fits, so
    // a partly consumed call returns 0.
    return result >= 0 && consumed == bytes ? 1 : 0;
}

int encoderFlush(EncoderState* handle, uint8_t* const outBuffers[2], const int32_t outCapacity[2],
                 int32_t outBytes[2])
{
    if (outBytes != nullptr)
        outBytes[0] = outBytes[1] = 0;
    if (handle == nullptr || outBytes == nullptr)
        return -1;
    int32_t consumed = 0;
    // The first empty call fixes how many blocks remain to be flushed.
    if (encoderEncodeFrame(handle, nullptr, 0, &consumed, outBuffers, outCapacity, outBytes, nullptr) < 0)
        return -1;
    return outBytes[0] > 0 || outBytes[1] > 0 ? 1 : 0;
}

int encoderClose(EncoderState* handle)
{
    // Also invalidates pointers obtained from the parameter getters.
    return encoderDelete(handle);
}
