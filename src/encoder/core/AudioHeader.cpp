/*
 * Writes the first fields of an AudioSpecificConfig and tells how many bits they take. Both the
 * writer and the size query go through the same rate lookup, so they agree on whether the rate is
 * written out in full. Failures are reported as a pointer to one shared static record, which the
 * caller must not free.
 */
#include "AudioHeader.h"

namespace
{

const ErrorRecord kAudioHeaderError = ENCODER_ERROR_RECORD;

const int kSampleRates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                              24000, 22050, 16000, 12000, 11025, 8000};

// The standard's escape index: the rate follows in 24 bits (12 .. 14 are reserved).
constexpr int kEscapeIndex = 15;

// Needs an exact match, so 50000 Hz takes the escape index rather than a neighbouring rate.
int sampleRateIndex(int sampleRate)
{
    for (int i = 0; i < 12; ++i)
        if (kSampleRates[i] == sampleRate)
            return i;
    return kEscapeIndex;
}

} // namespace

const ErrorRecord* writeAudioSpecificConfig(int sampleRate, int channels, int audioObjectType,
                                            BitBuffer* buffer)
{
    const int index = sampleRateIndex(sampleRate);
    if (audioObjectType < 0 || audioObjectType > 30)
        return &kAudioHeaderError;
    if (index == kEscapeIndex && (sampleRate <= 0 || sampleRate > 0xFFFFFF))
        return &kAudioHeaderError;

    bitBufferPutBits(buffer, static_cast<uint32_t>(audioObjectType), 5);
    bitBufferPutBits(buffer, static_cast<uint32_t>(index), 4);
    if (index == kEscapeIndex)
        bitBufferPutBits(buffer, static_cast<uint32_t>(sampleRate), 24);

    if (channels < 0 || channels == 7 || channels > 8)
        return &kAudioHeaderError;
    bitBufferPutBits(buffer, static_cast<uint32_t>(channels == 8 ? 7 : channels), 4);
    return nullptr;
}

int getAudioSpecificConfigBits(int sampleRate)
{
    // 5 + 4 + 4 bits, plus 24 for an escaped rate.
    return sampleRateIndex(sampleRate) == kEscapeIndex ? 37 : 13;
}

const ErrorRecord* getAudioHeaderErrorRecord()
{
    return &kAudioHeaderError;
}
