#pragma once
// CRC over stretches ("regions") of the bits already written to a BitBuffer, written back into a
// field reserved in the same buffer before the protected bits (the SBR payload CRC: width 10,
// polynomial 0x233, top bit 0x200, initial value 0).
//
// Regions and the reserved field are ring positions, so the protected bits must still be in the
// buffer when crcFinish runs.

#include "BitBuffer.h"

#include <cstdint>

struct CrcWriter;

enum
{
    CRC_WRITER_MAX_REGIONS = 16
};

// Region length meaning "no limit" for crcStartRegion.
constexpr int32_t CRC_NO_LIMIT = INT32_MIN;

// Null when an allocation fails or an argument is out of range (width 1 .. 16, polynomial and top
// bit within the width, 1 .. CRC_WRITER_MAX_REGIONS regions). Every region starts not started.
CrcWriter* crcCreate(BitBuffer* buffer, uint16_t polynomial, uint16_t topBit, uint16_t initial, int width,
                     int regionCount);
void crcDelete(CrcWriter** writer);

// Register back to the initial value, every region not started; returns regionCount * 16.
int crcReset(CrcWriter* writer);

// Reserves the CRC field (placeholder 0) at the write position under a negative marker id one above
// the highest negative id pending (-128 when none); returns the width, or 0 when refused.
int crcReserveField(CrcWriter* writer);

// Starts region index at the write position, limited to length bits (<= 0 gives 0; CRC_NO_LIMIT
// neither cuts nor pads). Returns the start position, or -1 for an index outside the table.
int crcStartRegion(CrcWriter* writer, int index, int32_t length);
// As crcStartRegion, but a region shorter than its length is extended with zero bits.
int crcStartRegionPadded(CrcWriter* writer, int index, int32_t length);
// Closes an open region at the write position; an index outside the table is ignored.
void crcEndRegion(CrcWriter* writer, int index);

// Folds every started region into the register (regions are then not started).
void crcCompute(CrcWriter* writer);
// crcCompute, then fills the reserved field with the result; nothing is written without a field.
void crcFinish(CrcWriter* writer);

uint16_t crcGetValue(CrcWriter* writer); // crcCompute, then the register's low width bits
void crcSetValue(CrcWriter* writer, uint16_t value);
int crcUsedRegions(const CrcWriter* writer); // last started region + 1, 0 when none
