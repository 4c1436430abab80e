// Bandwidth rules: conversions between bit rates and bytes per PDU, audio PDU bounds and the
// space still free in a channel. docs/database.md explains each number.
#pragma once

#include <cstdint>
#include <string>

namespace Bandwidth
{
// Return codes of the conversion procedures (0 = converted).
constexpr int kOk = 0;
constexpr int kBadServiceType = 1;
constexpr int kBadQosName = 2;
constexpr int kOutOfRange = 3;
constexpr int kBadRate = 4;

// One frame number lasts 65536 samples at 44100 Hz; an audio frame is 2048 samples.
constexpr int64_t kSampleRate = 44100;
constexpr int64_t kSamplesPerFrameNumber = 65536;
constexpr int64_t kSamplesPerAudioFrame = 2048;
// Encoder core frames hold 47 to 562 bytes; enhanced frames 69 to 425.
constexpr int kCoreFrameMin = 47, kCoreFrameMax = 562;
constexpr int kEnhancedFrameMin = 69, kEnhancedFrameMax = 425;
// Bytes a new service under conditional access leaves for its key announcements per PDU.
constexpr int kCaReserve = 16;

struct QosRule
{
    bool packet = false;
    int overheadBytes = 0;         // per PDU (HDLC flags and check)
    int efficiencyPermille = 1000; // what byte stuffing or parity leave of the rest
};

// Audio PDU shape for a stream (0 core, 1 enhanced) at rate PDUs per frame number.
bool AudioPduShape(int stream, int rate, int& framesPerPdu, int& overhead);
int AudioMinSize(int stream);
int AudioMaxSize(int stream);

int AudioSizeFromBitrate(int64_t bitrate, int rate, int& size);
int AudioBitrateFromSize(int64_t size, int rate, int& bitrate);
int DataBitrateFromSize(int64_t size, int rate, const QosRule& qos, int& bitrate);
int DataSizeFromBitrate(int64_t bitrate, int rate, const QosRule& qos, int& size);

// The 18 available-bandwidth values of a channel with `freeBytes` unused.
void Available(int freeBytes, const QosRule& stream, const QosRule& packet, int out[18]);
} // namespace Bandwidth
