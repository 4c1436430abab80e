#pragma once
// The encoder's bit container: a first-in first-out ring of 16-bit words with an independent writer
// and reader, both most significant bit first, and up to 16 markers (fields reserved now and filled
// later, such as lengths and CRCs).
//
// Unlike a plain ring, a write that would exceed the capacity or a read beyond what was written is
// refused and remembered: bitBufferGetStatus then returns the module's error record until the next
// reset, so an undersized buffer shows up as a failure instead of corrupted output.

#include "ErrorRecord.h"

#include <cstdint>

struct BitBuffer;

enum BitBufferFault
{
    BITBUFFER_OVERFLOW = 1,  // a write would have exceeded the capacity
    BITBUFFER_UNDERFLOW = 2, // a read asked for more bits than were written
    BITBUFFER_NO_MARKER = 4, // a 17th pending marker was requested
    BITBUFFER_BAD_WIDTH = 8  // a width outside 0 .. 32
};

enum
{
    BITBUFFER_MAX_MARKERS = 16
};

// A buffer holding up to capacityBits unread bits (rounded up to whole 16-bit words); null when an
// allocation fails or the capacity is negative.
BitBuffer* bitBufferCreate(int capacityBits);
void bitBufferDelete(BitBuffer** buffer);

// Empties the buffer, drops all markers and clears the recorded faults.
void bitBufferReset(BitBuffer* buffer);

// Appends the low n bits (0 .. 32) of value. A null buffer writes nothing and returns n, so writers
// count bits by passing null. Returns n, or 0 when the write was refused (see above).
int bitBufferPutBits(BitBuffer* buffer, uint32_t value, int n);

// Removes and returns the next n bits (0 .. 32). A read of more than the unread bits is refused:
// it returns 0 and removes nothing.
uint32_t bitBufferGetBits(BitBuffer* buffer, int n);

// Removes count bytes into bytes. Returns 0, or -1 (nothing removed) when fewer bits are unread.
int bitBufferReadBytes(BitBuffer* buffer, uint8_t* bytes, int count);

// Bits written and not yet read.
int bitBufferGetBitCount(const BitBuffer* buffer);

// Room left for writing, in bits.
int bitBufferGetFreeBits(const BitBuffer* buffer);

// Writes zero bits up to the next byte boundary counted from creation, reset or the last alignment;
// returns the number written.
int bitBufferByteAlign(BitBuffer* buffer);

// Moves n bits, oldest first, from source to the end of destination. Returns 0, or -1 (nothing
// moved) when the source holds fewer bits or the destination has no room.
int bitBufferCopyBits(BitBuffer* destination, BitBuffer* source, int n);

// Makes the pending write bits visible in the ring without advancing.
void bitBufferFlush(BitBuffer* buffer);

// Ring bit position of the next bit to be written (word index * 16 + bit, 0 = most significant).
int bitBufferGetWritePos(const BitBuffer* buffer);

// The ring and its size in words, for walking written bits (after bitBufferFlush).
int bitBufferGetRing(const BitBuffer* buffer, const uint16_t** words);

// Reserves width (1 .. 32) bits holding placeholder under the owner's key id and returns width.
int bitBufferPutMarker(BitBuffer* buffer, int32_t id, uint32_t placeholder, int width);

// Writes the low bits of value into the first pending marker with this id and removes the marker;
// nothing happens when there is none. Bits still in the pending write word are patched too.
void bitBufferFillMarker(BitBuffer* buffer, int32_t id, uint32_t value);

// Pending markers and the key of the i-th (in creation order).
int bitBufferGetMarkerCount(const BitBuffer* buffer);
int32_t bitBufferGetMarkerId(const BitBuffer* buffer, int index);

// Null while every operation since creation or reset succeeded, else the module's error record.
const ErrorRecord* bitBufferGetStatus(const BitBuffer* buffer);

// The BitBufferFault bits recorded since creation or reset.
int bitBufferGetFaults(const BitBuffer* buffer);
