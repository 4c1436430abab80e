// Program-service data carousel of one audio service: hands out the latest HDLC-framed content byte
// by byte, again and again, and 0x7E when there is none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

class PsdByteQue
{
public:
    // interrupt: the new content cuts the current cycle at the next byte; otherwise it waits until the
    // current cycle has been handed out.
    void SetContent(const uint8_t* bytes, int length, bool interrupt);
    uint8_t NextByte();
    // n bytes under one lock; the same bytes as n calls of NextByte.
    void NextBytes(uint8_t* out, size_t n);
    void Clear();
    unsigned RefillCount() const;

private:
    uint8_t NextLocked();
    void RefillLocked();

    mutable std::mutex m_cs;
    std::deque<uint8_t> m_cycle;
    std::vector<uint8_t> m_content;
    unsigned m_refills = 0;
    bool m_pending = false;
};
