#pragma once
// The encoder's top level: one encoder instance behind an opaque handle, three parameter blocks
// (settings, transport options, stream options), the sub-encoders built from them (input resampler,
// downsampler, SBR encoders with their delay lines, core coder) and the per-call pipeline from PCM
// to one frame per output stream. Every setter rebuilds the sub-encoders; a refused setting changes
// nothing, and a failed rebuild keeps the previous working encoder.

#include "encoder/sbr/SbrConfig.h"

#include <cstdint>

struct EncoderState;

enum EncoderChannelMode
{
    ENCODER_MODE_CHOOSE = 0,
    ENCODER_MODE_MONO = 1, // a stereo input is downmixed as (left + right) / 2
    ENCODER_MODE_STEREO = 2,
    ENCODER_MODE_STEREO_MONO_SBR = 3, // stereo whose SBR is tuned as mono at half the bit rate
    ENCODER_MODE_PANNING = 4,         // mono core, two-channel SBR with stereo panning data
    ENCODER_MODE_DUAL_MONO = 5        // two independent mono elements, half the bit rate each
};

enum EncoderTransport
{
    ENCODER_TRANSPORT_ADTS = 0,
    ENCODER_TRANSPORT_ADIF = 1,
    ENCODER_TRANSPORT_LATM = 2,
    ENCODER_TRANSPORT_LOAS = 3,
    ENCODER_TRANSPORT_RAW = 4
};

enum EncoderLayout
{
    ENCODER_LAYOUT_AUTO = 0,    // compact for raw frames, standard syntax with a transport header
    ENCODER_LAYOUT_COMPACT = 1, // side information first, as the unit reads raw frames
    ENCODER_LAYOUT_STANDARD = 2
};

enum EncoderInputFormat
{
    ENCODER_INPUT_PCM16 = 0, // interleaved signed 16-bit
    ENCODER_INPUT_FLOAT = 1  // interleaved 32-bit float, full scale +-1.0
};

enum
{
    ENCODER_FRAME_SAMPLES = 2048,   // sample frames per call at the settings rate with SBR
    ENCODER_DELAY_OFFSET = 16384,   // added to the delay encoderOpen reports
    ENCODER_MIN_BITS_STREAM0 = 376, // bitsPerFrame limits of each stream
    ENCODER_MAX_BITS_STREAM0 = 4496,
    ENCODER_MIN_BITS_STREAM1 = 552,
    ENCODER_MAX_BITS_STREAM1 = 3400
};

// Ten 32-bit words in this order; bits per frame refer to 2048 samples at sampleRate (without SBR
// each core frame of 1024 samples gets half). A sampleRate below the input rate resamples the input
// to it first.
struct EncoderSettings
{
    int32_t sampleRate;         // 0
    int32_t channelMode[2];     // 1, 2: EncoderChannelMode of stream 0 and 1
    int32_t sbrMode;            // 3: 1 SBR on, 2 off, 0 let the encoder choose
    int32_t bitsPerFrame[2];    // 4, 5
    int32_t minBitsPerFrame[2]; // 6, 7
    int32_t quality;            // 8: must be 0 (fixed rate)
    int32_t sbrFreqVariant;     // 9: 1 the alternative SBR start and stop columns
};
static_assert(sizeof(EncoderSettings) == 10 * 4, "ten words");

// Thirteen 32-bit words; defaults 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1.0, 0, 0.
struct EncoderAuxParams
{
    int32_t transport;      // 0: EncoderTransport
    int32_t adifOptions[2]; // 1, 2: original_copy and home of the ADIF header
    int32_t crcProtection;  // 3: ADTS CRC, also on the SBR payload
    int32_t adtsOptions[2]; // 4, 5: original_copy and home of the ADTS header
    int32_t reserved6;      // 6
    int32_t latmOption;     // 7: forced to 0 with LOAS
    int32_t reserved8;      // 8
    int32_t reserved9;      // 9
    float configPeriod;     // 10: seconds between in-band LATM/LOAS configurations; 0 only the first
    int32_t layout;         // 11: EncoderLayout
    int32_t reserved12;     // 12
};
static_assert(sizeof(EncoderAuxParams) == 13 * 4, "thirteen words");

// Seven 32-bit words; defaults 2, 1, 1, 1, 0, 0, 0.
struct EncoderStreamParams
{
    int32_t bandwidthMode;      // 0: 0, 1 or 2; with 2 the input resampler follows the core bandwidth
    int32_t noStereoPreProcess; // 1: 0 turns the stereo pre-processing off
    int32_t stereoOption;       // 2
    int32_t tnsOption;          // 3
    float bandwidth;            // 4: requested audio bandwidth in Hz, 0 automatic
    int32_t delay;              // 5 (out): total delay in samples at sampleRate
    float bandwidthInUse;       // 6 (out)
};
static_assert(sizeof(EncoderStreamParams) == 7 * 4, "seven words");

// Input rate (8000 ... 48000 of the usual rates; the configuration choice accepts 44100 only), channels 1 to
// 6, EncoderInputFormat, streams 1 or 2. Null when refused.
EncoderState* encoderCreate(int32_t inputRate, int32_t inputChannels, int32_t inputFormat, int32_t streams);
// 0 for a null handle, else 1.
int encoderDelete(EncoderState* handle);

// 1, or 0 when refused; writes the settings in effect back into the caller's record.
int encoderSetSettings(EncoderState* handle, EncoderSettings* settings);
int encoderGetSettings(const EncoderState* handle, EncoderSettings* settings);
// The state's own block; null for a null handle.
EncoderAuxParams* encoderGetAuxParams(EncoderState* handle);
int encoderSetAuxParams(EncoderState* handle, const EncoderAuxParams* params);
EncoderStreamParams* encoderGetStreamParams(EncoderState* handle);
// Clamps the requested bandwidth (also in the caller's block) to 0 .. sampleRate / 2.
int encoderSetStreamParams(EncoderState* handle, EncoderStreamParams* params);
// With a configuration: copies it into element 0's SBR slot (sbrOn selects sbrMode 1 or 2) and
// rebuilds (null when refused). Returns element 0's slot.
SbrConfig* encoderAccessSbrConfig(EncoderState* handle, const SbrConfig* config, int sbrOn);
// buffer of at least 80 bytes: dates at 0, versions at 40.
int encoderGetVersion(const EncoderState* handle, char* buffer);
// Out-of-band LATM configuration of the core stream; form 0 full, 1 the audio header only.
int encoderGetStreamMuxConfig(EncoderState* handle, uint8_t* bytes, int32_t* bitCount, int32_t form);
// Input bytes the next frame still needs (through the input resampler, exactly).
int encoderGetInputSize(const EncoderState* handle, int32_t* bytes);

// The optional per-stream pairs of encoderEncode; null pointers are allowed.
struct EncoderFrameAux
{
    const int32_t* aux1;
    const int32_t* aux2;
    int32_t* aux3;
    int32_t* aux4;
    int32_t* aux5;
};

// Consumes up to byteCount input bytes (0 flushes: frames keep coming until the delay is out, then
// 0). Returns -1 on error, else the bytes written for stream 0; *consumed gets the input bytes
// taken, outBytes the bytes per stream.
int encoderEncodeFrame(EncoderState* handle, const void* input, int32_t byteCount, int32_t* consumed,
                       uint8_t* const outBuffers[2], const int32_t outCapacity[2], int32_t outBytes[2],
                       const EncoderFrameAux* aux);

// Time spent per stage since creation, in seconds (for the benchmark; the clock runs only after
// encoderSetTiming turned it on): the downsampler, the SBR encoders, and the core coder's
// psychoacoustic analysis, quantisation and frame writing (writer and transport).
struct EncoderStageTimes
{
    double resampling;
    double sbr;
    double analysis;
    double quantisation;
    double writing;
};
int encoderSetTiming(EncoderState* handle, int on);
int encoderGetStageTimes(const EncoderState* handle, EncoderStageTimes* times);

// The bit reservoir of a stream since the encoder was last built (for tests and the benchmark): a
// frame that spends more than the reservoir holds breaks the stream's rate and the room a decoder
// or the multiplexer keeps for it; a frame written longer or shorter than counted was budgeted
// wrongly.
struct EncoderReservoirStats
{
    int32_t overdrawn;   // frames that spent beyond the reservoir's bounds
    int32_t worstExcess; // the most bits such a frame spent beyond them
    int32_t level;       // bits saved now
    int32_t countedBits; // the last frame as the bit budget counted it (header, elements, fill)
    int32_t writtenBits; // the last frame as the writer wrote it, its alignment to the byte included
};
// 1, or 0 for a null handle or pointer or a stream the encoder does not code.
int encoderGetReservoirStats(const EncoderState* handle, int32_t stream, EncoderReservoirStats* stats);
