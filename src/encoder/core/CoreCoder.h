#pragma once
// The core coder: psychoacoustics, quantisation, noiseless coding, the raw data block writer and the
// transport for 1024-sample frames at the core rate.

#include "ElementConfig.h"
#include "RawDataBlock.h"

#include <cstdint>

enum CoreTransport
{
    CORE_TRANSPORT_ADTS = 0,
    CORE_TRANSPORT_ADIF = 1,
    CORE_TRANSPORT_LATM = 2,
    CORE_TRANSPORT_LOAS = 3,
    CORE_TRANSPORT_RAW = 4
};

enum CoreLayout
{
    CORE_LAYOUT_AUTO = 0,    // standard syntax with a framed transport, compact for raw frames
    CORE_LAYOUT_COMPACT = 1, // side information first, as the unit reads raw frames
    CORE_LAYOUT_STANDARD = 2
};

enum
{
    CORE_FRAME_LENGTH = 1024,
    CORE_DELAY = 1600, // samples at the core rate
    CORE_DECODER_BUFFER_PER_CHANNEL = 6144,
    CORE_FRAME_BITS_PER_CHANNEL = 64000,
    CORE_MAX_STREAMS = 2,
    // Results of coreOpen and coreEncodeFrame besides module error codes.
    CORE_OK = 0,
    CORE_REFUSED = 1,
    CORE_FRAME_TOO_LARGE = -1,
    CORE_TOOL_FAILED = 1,
    CORE_BAD_ARGUMENT = 2
};

// The core configuration the encoder's top level hands to coreOpen.
struct CoreConfig
{
    int coreRate;
    int bitsPerFrame[2];
    int minBitsPerFrame[2];
    int codedChannels[2];
    float bandwidths[2][2][2]; // [stream][element][long, short], Hz; 0 for automatic
    int elementCountLast;
    int independentWindows; // channel mode 3 or 5 on stream 0; a pair of a compact stream still shares
                            // its windows
    int tnsOption;
    int bandwidthModeOn;
    int stereoOption;
    int transport; // CoreTransport
    int latmOption;
    int configPeriod;     // frames between in-band LATM configurations; 0 only the first
    int crcProtection;    // ADTS only
    int layout;           // CoreLayout
    int headerOptions[2]; // original_copy and home of the ADTS / ADIF headers
    int sbrOn;
    int noStereoPreProcessing;
    int bandwidthMode;
    int sbrFreqVariant;
    int streamCount;
    int mode4[2];
    int layoutClass; // computed by coreOpen
};

struct CoreInfo
{
    float bandwidth[2];
    int32_t delay;
    int32_t decoderBufferBits;
    char version[50];
    char date[50];
};

// What the last frame of a stream counted and wrote (the budget's view against the writer's).
struct CoreFrameStats
{
    int countedBits; // header, elements and fill as the bit budget counted them
    int writtenBits; // bits the raw data block writer produced, alignment included
    int fillBits;
    int reservoirLevel;
    int overdrawn;   // frames so far that spent more than the reservoir held (the level was clamped)
    int worstExcess; // the most bits such a frame spent beyond it
};

// Room for the caller's extra data in a stream's frame, one record per stream.
struct CoreFrameAux
{
    int aux1; // bytes of room the caller asks for
    int aux2; // set: reserved before coding from the reservoir's surplus; clear: from what the
              // coded frame leaves below its bits per frame
    int aux3; // out: granted bytes
    int aux4; // out: reservoir bytes above the minimum
    int aux5; // out: reservoir level in frames
};

struct CoreCoder;

int channelsOfMode(int mode);
int defaultChannelMode(int channels);
int initElementConfig(ElementConfig* config, int mode, int bitRate, int stereoToMono);

// Layout class of the streams (0 .. 7), or -1 when none fits.
int coreLayoutClass(int streams, int c0, int c1, int m0, int m1);

// 0, CORE_REFUSED for a configuration outside what the core codes or short memory, or the error
// code of the failing module. Nothing stays allocated on failure.
int coreOpen(CoreCoder** core, RdbSbrPayload* const payloads[2], const CoreConfig* config,
             const ElementConfig elementConfigs[2]);
int coreGetInfo(const CoreCoder* core, CoreInfo* info);

// One frame: input holds 1024 floats per coded channel, interleaved, full scale +-1.0; sampleCount
// 0 flushes (silence while the core's delay lasts, then no bytes). output[s] receives stream s's
// frame (capacity[s] bytes), bytesWritten[s] its size. Returns 0, CORE_FRAME_TOO_LARGE,
// CORE_TOOL_FAILED, CORE_BAD_ARGUMENT or a transport error code; a failed frame leaves nothing
// behind and the core codes the next frame normally. aux: null, or one record per stream.
int coreEncodeFrame(CoreCoder* core, const float* input, int sampleCount, uint8_t* const output[2],
                    const int capacity[2], int bytesWritten[2], CoreFrameAux* aux);
int coreClose(CoreCoder* core);

int coreGetStreamMuxConfig(CoreCoder* core, uint8_t* bytes, int* bitCount, int ascOnly);
int coreGetFrameStats(const CoreCoder* core, int stream, CoreFrameStats* stats);
const ErrorRecord* coreGetErrorRecord();

// Seconds spent per stage while timing is on (for the benchmark; off by default).
struct CoreStageTimes
{
    double analysis;     // stereo pre-processing and psychoacoustics
    double quantisation; // bit budget, quantiser and noiseless coding
    double writing;      // raw data block writer and transport
};
int coreSetTiming(CoreCoder* core, int on);
int coreGetStageTimes(const CoreCoder* core, CoreStageTimes* times);
