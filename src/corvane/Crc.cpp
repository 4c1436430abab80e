/*
 * Builds a 256-entry table for one width and runs both widths through the same byte loop, by
 * keeping the 8-bit CRC in the register's top byte.
 */
#include "Crc.h"

int CCrc::Init(int width)
{
    if (width == 8)
    {
        m_poly = 0x31;
        m_init = 0xFF000000u;
        m_topBit = 0x80;
    }
    else if (width == 32)
    {
        // The unit expects this polynomial, not the common 0x04C11DB7.
        m_poly = 0x04C11DD7u;
        m_init = 0xFFFFFFFFu;
        m_topBit = 0x80000000u;
    }
    else
    {
        return 2;
    }
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t v = i;
        for (int bit = 0; bit < width; ++bit)
        {
            const bool top = (v & m_topBit) != 0;
            v <<= 1;
            if (top)
                v ^= m_poly;
        }
        // Bits shifted past the low byte are dropped: entry 1 leaves the loop as 0x131 and is
        // stored as 0x31000000.
        if (width == 8)
            v = (v & 0xFF) << 24;
        m_table[i] = v;
    }
    return 1;
}

int CCrc::Compute(const uint8_t* data, size_t count, uint32_t* result) const
{
    uint32_t reg = m_init;
    for (size_t i = 0; i < count; ++i)
        reg = m_table[((reg >> 24) ^ data[i]) & 0xFF] ^ (reg << 8);
    *result = reg;
    return 1;
}
