// Table-driven CRC, most significant bit first: width 32 for the frame link, width 8 for audio packets.
#pragma once

#include <cstddef>
#include <cstdint>

class CCrc
{
public:
    // 1 on success; 2 for a width other than 8 or 32 (the object stays unset).
    int Init(int width);
    // Always 1. For width 8 the CRC is the top byte of the result.
    int Compute(const uint8_t* data, size_t count, uint32_t* result) const;

private:
    uint32_t m_table[256] = {};
    uint32_t m_poly = 0;
    uint32_t m_init = 0;
    uint32_t m_topBit = 0;
};
