#pragma once
// The data stream element (DSE) of the raw data block: ancillary bytes carried beside the audio.

#include "BitBuffer.h"

enum
{
    // One count byte and one remainder byte carry at most 255 + 255 bytes.
    DSE_MAX_BYTES = 510
};

// Writes one element of min(length, DSE_MAX_BYTES) bytes and returns how many bytes it carries;
// the caller sends the rest in a later element. Nothing is written for null data or length <= 0.
int writeDataStreamElement(const unsigned char* data, int length, BitBuffer* buffer);

// Bits of the element the budget allows: bytes = min(availableBytes, floor(budgetBits * 0.2) / 8,
// DSE_MAX_BYTES), stored in *bytes; 0 bits for 0 bytes, else 16 + 8 * bytes, plus 8 from 255 bytes
// on. A negative budget allows nothing.
int countDataStreamElementBits(unsigned availableBytes, int budgetBits, int* bytes);
