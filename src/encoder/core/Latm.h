#pragma once
// The low-overhead audio transport multiplex: every core frame wrapped in an AudioMuxElement
// (audioMuxVersion 0, one program, one layer, frame length type 0), optionally behind the LOAS
// synchronisation header (0x2B7 and a 13-bit length). The configuration (StreamMuxConfig) goes
// in-band every configPeriod frames, or out of band on its own.

#include "BitBuffer.h"
#include "ErrorRecord.h"

#include <cstdint>

enum
{
    LATM_MARKER_LOAS_LENGTH = 768,
    LATM_MARKER_FULLNESS = 769,
    LATM_TRANSPORT_BITS = 65664,
    LATM_CONFIG_BITS = 2048,
    LATM_FULLNESS_VARIABLE = 0xFF, // the standard's "variable rate" value of latmBufferFullness
    LATM_MAX_LOAS_LENGTH = 0x1FFF
};

struct LatmContext
{
    int32_t muxLengthBytes;
    int32_t frameIndex;
    int32_t configPeriod;
    int32_t subFrameIndex;
    int32_t numSubFrames;
    int32_t numProgram;
    int32_t numLayer;
    int32_t reserved;
    int32_t frameLengthType;
    int32_t payloadBits;
    int32_t otherDataBytes;
    BitBuffer* transportBuffer;
    BitBuffer* configBuffer;
    int32_t loas;
    int32_t sampleRate;
    int32_t bitRate;
    int32_t frameLength;
    int32_t bitsPerFrame;
    int32_t channelConfig;
    int32_t unused0;
    int32_t audioObjectType;
    int32_t unused1;
    int32_t configOutOfBand;
    int32_t headerBits;
    int32_t maxPayloadLengthBits;
};

// *out receives the context (also when a later allocation fails; latmClose frees it).
const ErrorRecord* latmOpen(LatmContext** out, int reserved, int configOutOfBand, int configPeriod,
                            int numPrograms, int loas);
void latmClose(LatmContext** context);

// Sets what the core knows once open: rate, average bits, channel configuration.
void latmSetStreamParams(LatmContext* context, int sampleRate, int bitRate, int channelConfig,
                         int frameLength, int bitsPerFrame);

// Moves the payload's bits (a whole number of bytes) into one frame and reads the frame's bytes into
// outBytes (capacity bytes). Nothing is written to outBytes on failure, and the transport buffer is
// emptied so the next frame starts clean.
const ErrorRecord* latmWriteFrame(LatmContext* context, BitBuffer* payload, int reservoirBits,
                                  uint8_t* outBytes, int capacity, int* outByteCount, int channels);

// The StreamMuxConfig alone (ascOnly: just the AudioSpecificConfig and its 4 GA bits).
const ErrorRecord* latmWriteStreamMuxConfig(LatmContext* context, uint8_t* outBytes, int* outBitCount,
                                            int ascOnly);

int latmGetHeaderBits(const LatmContext* context);
int latmIsConfigFrame(const LatmContext* context);
int latmGetPayloadLengthBits(const LatmContext* context, int payloadBits);
const ErrorRecord* latmGetErrorRecord();
