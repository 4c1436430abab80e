#pragma once
// A stream's SBR payload record: the SBR encoder writes one frame's payload bits into it and the core
// coder's frame writer moves them into its SBR fill elements. The core encoder owns it.

#include "BitBuffer.h"

struct PayloadBuffers
{
    int headerBits;           // bits of the header flag and header of the frame (first buffer)
    int crcFlag;              // the frame's SBR fill element takes the CRC variant
    int dataBits;             // element data bits in the first buffer, after headerBits
    BitBuffer* buffer;        // first buffer: header and element data
    float crossoverFreq;      // Hz where the SBR range begins; the core takes it as its bandwidth
    int bandwidthAdaptive;    // the core sets requestedBandwidth before every frame
    int channels;             // SBR channels of the stream
    float requestedBandwidth; // Hz
    int unused;
    float* bandwidthChoices; // PAYLOAD_BANDWIDTH_CHOICES floats, at most 8 used
    int numBandwidthChoices;
    float startFreq; // Hz
    int crcFlag2;
    int dataBits2;      // bits of the second buffer (split stereo streams)
    BitBuffer* buffer2; // second buffer: the second channel's data of a split pair
};

enum
{
    PAYLOAD_BANDWIDTH_CHOICES = 48
};

// Two buffers of sizeBytes bytes each (the capacity is counted in bytes here, unlike
// bitBufferCreate); null on a non-positive size or a failed allocation.
PayloadBuffers* createPayloadBuffers(int sizeBytes);
void destroyPayloadBuffers(PayloadBuffers** payload);
