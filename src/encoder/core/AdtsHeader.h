#pragma once
// The two headers of the standard transports: the ADTS header before every frame (with its CRC-16
// set-up) and the ADIF header ahead of the first frame.

#include "BitBuffer.h"
#include "FrameCrc.h"

#include <cstdint>

enum
{
    ADTS_HEADER_BITS = 56,
    ADTS_HEADER_BITS_CRC = 72,
    ADTS_MARKER_FRAME_LENGTH = 770, // aac_frame_length, filled once the frame is written
    ADTS_MARKER_FULLNESS = 771,
    ADTS_FULLNESS_VARIABLE = 0x7FF
};

struct AdtsHeader
{
    int sampleRateIndex;
    int channelConfig; // 1 mono, 2 stereo (the element configuration's)
    int channelMode;
    int profile; // object type - 1: 1 for the low-complexity profile
    int crcOn;
    int originalCopy;
    int home;
    int channels; // coded channels, divisor of the buffer fullness
    int bitRate;
    CrcState crc;
    uint16_t crcTable[256];
};

// Index of the first rate of the standard table not above sampleRate; -1 below 8000 Hz.
int adtsSampleRateIndex(int sampleRate);

// Fills the header fields once. Returns 0, or 1 for a rate below 8000 Hz or a channel mode outside
// 1 .. 5.
int setupAdtsHeader(AdtsHeader* header, int sampleRate, int channelMode, int channels, int bitRate, int crcOn,
                    int originalCopy, int home);

int getAdtsHeaderBits(const AdtsHeader* header);

// Writes the header with the frame length and buffer fullness reserved as markers; with CRC the
// header's region is registered and the 16 CRC bits reserved (zeros until the frame is computed).
void writeAdtsHeader(const AdtsHeader* header, BitBuffer* frame, CrcRegion* regions);

// Fills the reserved fields from what was written: frameBits whole frame bits from the header on.
// Returns the frame length written (bytes).
int finishAdtsHeader(const AdtsHeader* header, BitBuffer* frame, int frameBits, int reservoirBits);

// The ADIF header with one program configuration; comment one byte. Returns 0, or 1 for a channel
// mode other than 1, 2, 3 or 5 or a rate below 8000 Hz.
int writeAdifHeader(int sampleRate, int channelMode, int bitRate, int originalCopy, int home,
                    unsigned char comment, BitBuffer* frame);
