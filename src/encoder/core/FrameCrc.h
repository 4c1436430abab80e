#pragma once
// The 16-bit CRC of error-protected ADTS frames: the writers register the protected stretches of a
// frame while they write it, and the frame routine computes the CRC over them afterwards and stores
// it in the two bytes after the 7-byte header.

#include "BitBuffer.h"

#include <cstdint>

struct CrcState
{
    uint16_t polynomial;
    uint16_t topBit;
    uint16_t initial; // kept for reference: the computation always starts from 0xFFFF
};

struct CrcRegion
{
    int32_t kind; // 0 .. 5, or CRC_REGION_FREE
    int32_t startBit;
    int32_t endBit;
};

enum
{
    CRC_REGION_SLOTS = 10,
    CRC_REGION_FREE = 7,
    // Kinds the writers use; 0 .. 3 protect 192 bits, 4 protects 128 bits, 5 the 56 header bits.
    CRC_KIND_SINGLE_CHANNEL = 0,
    CRC_KIND_CHANNEL_PAIR = 1,
    CRC_KIND_LFE = 3,
    CRC_KIND_SECOND_CHANNEL = 4,
    CRC_KIND_HEADER = 5
};

void initCrc16(uint16_t polynomial, uint16_t initial, uint16_t table[256], CrcState* state);

// Marks all CRC_REGION_SLOTS slots free; run at the start of each frame.
void resetCrcRegions(CrcRegion regions[CRC_REGION_SLOTS]);

// Takes the first free slot for a region of this kind starting at the buffer's bit count and returns
// its index; -1 (nothing registered) when every slot is taken or the kind is not 0 .. 5.
int crcRegionBegin(CrcRegion regions[CRC_REGION_SLOTS], const BitBuffer* buffer, int kind);

// Ends the region in slot at the buffer's bit count; an invalid or free slot is ignored.
void crcRegionEnd(CrcRegion regions[CRC_REGION_SLOTS], const BitBuffer* buffer, int slot);

// CRC over the registered regions of the frame (each cut or zero-padded to its kind's length; bits
// past frameBytes count as zero) and, when the frame has room for it, stored big-endian in bytes 7
// and 8. Returns the CRC; 0xFFFF with no region.
uint16_t computeFrameCrc(uint8_t* frame, int frameBytes, const CrcRegion regions[CRC_REGION_SLOTS],
                         const CrcState* state, const uint16_t table[256]);
