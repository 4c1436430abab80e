/*
 * Holds content items in arrival order under one lock, and counts bytes waiting and bytes taken. A
 * producer can sleep in WaitLowWater until GetSize, called by another thread, finds the queue at
 * or below its mark; Pop itself signals nothing.
 */
#include "ContentQue.h"

#include "common/Logger.h"

#include <chrono>

ContentQue::ContentQue(int lowWater, Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return std::time(nullptr); })), m_start(m_clock()),
      m_reference(m_start), m_lowWater(lowWater)
{
}

bool ContentQue::Push(std::vector<uint8_t>&& item)
{
    if (item.empty())
    {
        KLOG(LOGX_LEVEL_INFO, "Received NULL or zero size content");
        return false;
    }
    std::lock_guard lock(m_cs);
    m_queuedBytes += item.size();
    m_items.push_back(std::move(item));
    return true;
}

bool ContentQue::Push(const uint8_t* data, uint32_t size)
{
    if (data == nullptr || size == 0)
    {
        KLOG(LOGX_LEVEL_INFO, "Received NULL or zero size content");
        return false;
    }
    return Push(std::vector<uint8_t>(data, data + size));
}

bool ContentQue::Pop(std::vector<uint8_t>& item)
{
    std::lock_guard lock(m_cs);
    if (m_items.empty())
        return false;
    item = std::move(m_items.front());
    m_items.pop_front();
    // Only popped bytes count towards ByteRate; what Clear discards does not.
    m_bytesTaken += item.size();
    m_queuedBytes -= item.size();
    return true;
}

void ContentQue::SignalLowWater()
{
    // The flag latches the signal, so one raised before anybody waits is not lost.
    m_lowWaterSignalled = true;
    m_lowWaterCv.notify_all();
    if (m_hook)
        m_hook();
}

size_t ContentQue::GetSize()
{
    std::lock_guard lock(m_cs);
    const size_t n = m_items.size();
    // Asking for the size is what raises the signal. The signed comparison means a mark of -1 is
    // never reached, even by an empty queue.
    if (static_cast<long>(n) <= m_lowWater)
        SignalLowWater();
    return n;
}

bool ContentQue::IsAtLowWater() const
{
    std::lock_guard lock(m_cs);
    return static_cast<long>(m_items.size()) <= m_lowWater;
}

void ContentQue::SetLowWater(int lowWater)
{
    std::lock_guard lock(m_cs);
    m_lowWater = lowWater;
}

int ContentQue::LowWater() const
{
    std::lock_guard lock(m_cs);
    return m_lowWater;
}

uint32_t ContentQue::ByteRate()
{
    std::lock_guard lock(m_cs);
    const std::time_t elapsed = m_clock() - m_reference;
    // An average since the reference time: 48000 bytes over 10 seconds give 4800. Zero or negative
    // elapsed time, as after a clock step back, gives 0.
    m_lastRate = elapsed <= 0 ? 0 : static_cast<uint32_t>(m_bytesTaken / static_cast<uint64_t>(elapsed));
    return m_lastRate;
}

uint32_t ContentQue::LastRate() const
{
    std::lock_guard lock(m_cs);
    return m_lastRate;
}

size_t ContentQue::QueuedBytes() const
{
    std::lock_guard lock(m_cs);
    return m_queuedBytes;
}

void ContentQue::Clear()
{
    std::lock_guard lock(m_cs);
    m_items.clear();
    m_queuedBytes = 0;
}

void ContentQue::SetPipeEnded(bool ended)
{
    std::lock_guard lock(m_cs);
    m_pipeEnded = ended;
}

bool ContentQue::PipeEnded() const
{
    std::lock_guard lock(m_cs);
    return m_pipeEnded;
}

bool ContentQue::WaitLowWater(int timeoutMs)
{
    std::unique_lock lock(m_cs);
    const bool got = m_lowWaterCv.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                           [this] { return m_lowWaterSignalled; });
    // Each wait consumes the signal, so the next one needs a fresh GetSize at low water. A
    // negative timeout only polls.
    m_lowWaterSignalled = false;
    return got;
}

// The hook runs inside GetSize with m_cs held, so a slow one holds up pushes and pops.
void ContentQue::SetLowWaterHook(std::function<void()> hook)
{
    std::lock_guard lock(m_cs);
    m_hook = std::move(hook);
}
