// Thin wrapper over the audio encoder's three entry points, in the terms of an audio service: the
// PCM format it takes and the frame sizes and channel modes its PDUs leave room for.
#pragma once

#include <cstddef>
#include <cstdint>

struct EncoderState;

// The encoder's open / encode / close procedures. Held as pointers so that a service can be given
// another encoder of the same interface (a stand-in in tests).
struct EncoderEntryPoints
{
    EncoderState* (*open)(const int32_t minBytesPerFrame[2], const int32_t maxBytesPerFrame[2],
                          const int32_t channelMode[2], float* bandwidth, int32_t sbrFreqVariant,
                          int32_t* delayOut) = nullptr;
    int (*encode)(EncoderState* handle, const int16_t* pcm, int32_t sampleFrames,
                  uint8_t* const outBuffers[2], const int32_t outCapacity[2], int32_t outBytes[2],
                  const int32_t aux1[2], const int32_t aux2[2], int32_t aux3[2], int32_t aux4[2],
                  int32_t aux5[2]) = nullptr;
    int (*close)(EncoderState* handle) = nullptr;
    // Optional: codes what the encoder still holds after the last PCM, a frame per call (1), until
    // nothing is left (0); -1 on error. Without it an ended program loses the encoder's delay.
    int (*flush)(EncoderState* handle, uint8_t* const outBuffers[2], const int32_t outCapacity[2],
                 int32_t outBytes[2]) = nullptr;

    bool Complete() const { return open != nullptr && encode != nullptr && close != nullptr; }
};

struct PcmFormat
{
    uint16_t formatTag = 1; // PCM
    uint16_t channels = 2;
    uint32_t samplesPerSec = 44100;
    uint32_t avgBytesPerSec = 176400;
    uint16_t blockAlign = 4;
    uint16_t bitsPerSample = 16;
    uint16_t extraSize = 0;
};

class CAudioEncoder
{
public:
    explicit CAudioEncoder(const EncoderEntryPoints& api) : m_api(api) {}
    ~CAudioEncoder() { Close(); }
    CAudioEncoder(const CAudioEncoder&) = delete;
    CAudioEncoder& operator=(const CAudioEncoder&) = delete;

    void SetFormat(const PcmFormat& format) { m_format = format; }
    void GetFormat(PcmFormat& format) const { format = m_format; }
    // 0 with an open encoder, E_FAIL without.
    int Open(const int32_t minBytesPerFrame[2], const int32_t maxBytesPerFrame[2],
             const int32_t channelMode[2]);
    // outSizes: in the buffers' capacities, out the bytes of each stream's frame. 0 or E_FAIL.
    int Encode(const uint8_t* pcm, size_t bytes, uint8_t* const outBuffers[2], int32_t outSizes[2]);
    // After the last PCM: the next frame of what the encoder still holds. 1 with a frame (outSizes as
    // for Encode), 0 when nothing is left, E_FAIL on error.
    int Flush(uint8_t* const outBuffers[2], int32_t outSizes[2]);
    void Close();
    bool IsOpen() const { return m_handle != nullptr; }
    float Bandwidth() const { return m_bandwidth; }
    int32_t Delay() const { return m_delay; }

private:
    EncoderEntryPoints m_api;
    EncoderState* m_handle = nullptr;
    PcmFormat m_format;
    float m_bandwidth = 0.0f;
    int32_t m_delay = 0;
};
