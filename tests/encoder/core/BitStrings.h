#pragma once
// Bits as text, and a bit-serial CRC of their own: what the tests of the bit writers compare with.

#include "BitBuffer.h"

#include <cstdint>
#include <string>
#include <vector>

// Every bit left in the buffer, as a string of 0 and 1.
inline std::string bitsOf(BitBuffer* b)
{
    std::string bits;
    while (bitBufferGetBitCount(b) > 0)
        bits += bitBufferGetBits(b, 1) ? '1' : '0';
    return bits;
}

// The low width bits of value, most significant first.
inline std::string binary(uint32_t value, int width)
{
    std::string bits;
    for (int k = width - 1; k >= 0; --k)
        bits += ((value >> k) & 1u) ? '1' : '0';
    return bits;
}

// Bit-serial CRC-16 (0x8005) over length bits from startBit, those past available taken as zero.
inline uint16_t serialCrc16(uint16_t crc, const std::vector<uint8_t>& bytes, int startBit, int length,
                            int available)
{
    for (int i = 0; i < length; ++i)
    {
        const int pos = startBit + i;
        const int bit = i < available ? (bytes[static_cast<size_t>(pos / 8)] >> (7 - pos % 8)) & 1 : 0;
        const int top = (crc >> 15) & 1;
        crc = static_cast<uint16_t>(crc << 1);
        if (top ^ bit)
            crc ^= 0x8005;
    }
    return crc;
}
