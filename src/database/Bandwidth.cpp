/*
 * Converts between bit rates and PDU sizes and works out what still fits into a channel's free
 * bytes. Sizes are rounded up and bit rates down, so a size computed from a bit rate carries at
 * least that rate. Conversions return a code and leave their output untouched on failure;
 * Available turns such failures into zeros.
 */
#include "Bandwidth.h"

#include <algorithm>

namespace Bandwidth
{
bool AudioPduShape(int stream, int rate, int& framesPerPdu, int& overhead)
{
    // Core at one PDU per frame number: 32 frames, header, location table and reservation take
    // 241 bytes (codec mode 0). At eight PDUs per frame number: 4 frames and 43 bytes (mode 13).
    // The enhanced stream always travels in PDUs of 4 frames (mode 10).
    if (stream == 1)
    {
        framesPerPdu = 4;
        overhead = 43;
        return rate == 1 || rate == 8;
    }
    if (rate == 1)
    {
        framesPerPdu = 32;
        overhead = 241;
        return true;
    }
    if (rate == 8)
    {
        framesPerPdu = 4;
        overhead = 43;
        return true;
    }
    return false;
}

int AudioMinSize(int stream)
{
    // The result can be ignored because rate 1 is valid for both streams. Core gives 241 + 32 * 47
    // = 1745 bytes, enhanced 43 + 4 * 69 = 319.
    int f = 0, o = 0;
    AudioPduShape(stream, 1, f, o);
    return o + f * (stream == 1 ? kEnhancedFrameMin : kCoreFrameMin);
}

int AudioMaxSize(int stream)
{
    int f = 0, o = 0;
    AudioPduShape(stream, 1, f, o);
    return o + f * (stream == 1 ? kEnhancedFrameMax : kCoreFrameMax);
}

int AudioSizeFromBitrate(int64_t bitrate, int rate, int& size)
{
    int frames = 0, overhead = 0;
    if (!AudioPduShape(0, rate, frames, overhead))
        return kBadRate;
    if (bitrate <= 0)
        return kOutOfRange;
    // Rounds up to whole bytes per frame. 96000 bit/s at rate 1 needs 557.3 bytes, so 558, and the
    // size is 241 + 32 * 558 = 18097.
    int64_t bytesPerFrame = (bitrate * kSamplesPerAudioFrame + kSampleRate * 8 - 1) / (kSampleRate * 8);
    if (bytesPerFrame < kCoreFrameMin || bytesPerFrame > kCoreFrameMax)
        return kOutOfRange;
    size = static_cast<int>(overhead + frames * bytesPerFrame);
    return kOk;
}

int AudioBitrateFromSize(int64_t size, int rate, int& bitrate)
{
    int frames = 0, overhead = 0;
    if (!AudioPduShape(0, rate, frames, overhead))
        return kBadRate;
    if (size <= overhead)
        return kOutOfRange;
    // Bytes that don't fill every frame equally are ignored. 18097 gives 558 per frame and 96124
    // bit/s, slightly above the 96000 it was made from.
    int64_t bytesPerFrame = (size - overhead) / frames;
    if (bytesPerFrame < kCoreFrameMin || bytesPerFrame > kCoreFrameMax)
        return kOutOfRange;
    bitrate = static_cast<int>(bytesPerFrame * 8 * kSampleRate / kSamplesPerAudioFrame);
    return kOk;
}

namespace
{
bool RateOk(int rate)
{
    return rate >= 1 && rate <= 8;
}

int64_t DataBits(int64_t size, int rate, const QosRule& qos)
{
    // Truncates twice, first to whole payload bytes and then to whole bits per second. 100 bytes
    // at rate 1 without overhead or loss give 538 bit/s.
    int64_t payload = (size - qos.overheadBytes) * qos.efficiencyPermille / 1000;
    return payload * rate * 8 * kSampleRate / kSamplesPerFrameNumber;
}
} // namespace

int DataBitrateFromSize(int64_t size, int rate, const QosRule& qos, int& bitrate)
{
    if (!RateOk(rate))
        return kBadRate;
    // The upper limit also keeps the bit rate within int: a million bytes at rate 8 is about 43
    // million bit/s.
    if (size <= qos.overheadBytes || size > 1000000)
        return kOutOfRange;
    bitrate = static_cast<int>(DataBits(size, rate, qos));
    return kOk;
}

int DataSizeFromBitrate(int64_t bitrate, int rate, const QosRule& qos, int& size)
{
    if (!RateOk(rate))
        return kBadRate;
    if (bitrate <= 0 || bitrate > 10000000)
        return kOutOfRange;
    // The smallest size that carries at least the bit rate.
    int64_t s = bitrate * kSamplesPerFrameNumber * 1000 / (rate * 8 * kSampleRate * qos.efficiencyPermille) +
                qos.overheadBytes;
    // The division above ignores the truncations in DataBits, so its result is only a first guess,
    // and the loops step to the exact size. For 538 bit/s at rate 1 without overhead or loss the
    // guess is 99 bytes, which carry 532, so it grows to 100.
    s = std::max<int64_t>(s, qos.overheadBytes + 1);
    while (s > qos.overheadBytes + 1 && DataBits(s - 1, rate, qos) >= bitrate)
        --s;
    while (DataBits(s, rate, qos) < bitrate)
        ++s;
    size = static_cast<int>(s);
    return kOk;
}

void Available(int freeBytes, const QosRule& stream, const QosRule& packet, int out[18])
{
    freeBytes = std::max(freeBytes, 0);
    auto audio = [](int size, int& b, int& s)
    {
        // Space beyond the largest core PDU is of no use to one service: 20000 free bytes are
        // offered as 18225. Below 1745 both values become 0.
        s = std::min(size, AudioMaxSize(0));
        b = 0;
        if (s < AudioMinSize(0) || AudioBitrateFromSize(s, 1, b) != kOk)
            s = b = 0;
    };
    auto data = [](int size, const QosRule& q, int& b, int& s)
    {
        s = size;
        b = 0;
        if (DataBitrateFromSize(s, 1, q, b) != kOk)
            s = b = 0;
    };
    // Audio: new, new under CA, existing (growth by the free bytes).
    audio(freeBytes, out[0], out[1]);
    // May go negative when little is free; the range checks then yield 0 for both values.
    audio(freeBytes - kCaReserve, out[2], out[3]);
    out[5] = freeBytes;
    // The growth of an existing service is the plain rate of the free bytes, with no PDU overhead
    // taken off and no minimum: 100 bytes give 538 bit/s.
    out[4] = static_cast<int>(int64_t{freeBytes} * 8 * kSampleRate / kSamplesPerFrameNumber);
    // Stream data, then packet data: the same three pairs.
    data(freeBytes, stream, out[6], out[7]);
    data(freeBytes - kCaReserve, stream, out[8], out[9]);
    data(freeBytes, stream, out[10], out[11]);
    data(freeBytes, packet, out[12], out[13]);
    data(freeBytes - kCaReserve, packet, out[14], out[15]);
    data(freeBytes, packet, out[16], out[17]);
}
} // namespace Bandwidth
