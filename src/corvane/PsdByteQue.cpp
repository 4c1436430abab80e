/*
 * Repeats the current content byte by byte. SetContent replaces only m_content; reading drains
 * m_cycle, a copy that NextLocked refills from m_content, and one mutex guards both.
 */
#include "PsdByteQue.h"

void PsdByteQue::SetContent(const uint8_t* bytes, int length, bool interrupt)
{
    std::lock_guard lock(m_cs);
    if (length > 0 && bytes != nullptr)
        m_content.assign(bytes, bytes + length);
    else
        m_content.clear();
    m_refills = 0;
    m_pending = interrupt;
}

void PsdByteQue::RefillLocked()
{
    // Without content the running cycle is kept, so it still drains to its end before 0x7E
    // follows.
    if (m_content.empty())
        return;
    m_cycle.assign(m_content.begin(), m_content.end());
}

uint8_t PsdByteQue::NextLocked()
{
    if (m_cycle.empty() && m_content.empty())
        return 0x7E;
    if (m_pending)
    {
        RefillLocked();
        m_pending = false;
    }
    else if (m_cycle.empty())
    {
        // Counts refills of a drained cycle, not interrupts: 7 bytes read from 3 content bytes,
        // starting empty, count 3.
        ++m_refills;
        RefillLocked();
    }
    if (m_cycle.empty())
        return 0x7E;
    const uint8_t b = m_cycle.front();
    m_cycle.pop_front();
    return b;
}

uint8_t PsdByteQue::NextByte()
{
    std::lock_guard lock(m_cs);
    return NextLocked();
}

void PsdByteQue::NextBytes(uint8_t* out, size_t n)
{
    std::lock_guard lock(m_cs);
    for (size_t i = 0; i < n; ++i)
        out[i] = NextLocked();
}

void PsdByteQue::Clear()
{
    std::lock_guard lock(m_cs);
    m_content.clear();
    m_content.shrink_to_fit();
    m_cycle.clear();
}

unsigned PsdByteQue::RefillCount() const
{
    std::lock_guard lock(m_cs);
    return m_refills;
}
