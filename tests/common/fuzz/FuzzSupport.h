// Helpers of the fuzz targets: a check that stops the run, and chunk sizes drawn from the input so
// that a stream parser sees the same bytes cut in many ways.
#pragma once

#include <cstddef>
#include <cstdint>

inline void Require(bool bHolds)
{
    if (!bHolds)
        __builtin_trap();
}

class CChunks
{
public:
    explicit CChunks(uint8_t seed) : m_state(seed * 2654435761u + 1) {}
    // 1..limit bytes, small sizes more often.
    size_t Next(size_t limit)
    {
        m_state = m_state * 1103515245u + 12345u;
        const size_t pick = (m_state >> 16) % 8;
        const size_t size = pick < 5 ? pick + 1 : (m_state >> 8) % 64 + 1;
        return size < limit ? size : limit;
    }

private:
    uint32_t m_state;
};
