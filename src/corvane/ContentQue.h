// First-in first-out queue of whole items (an audio service's finished PDUs) between the audio pipe
// thread and the mux thread; tells the producer when it runs low.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

class ContentQue
{
public:
    using Clock = std::function<std::time_t()>;

    explicit ContentQue(int lowWater, Clock clock = nullptr);

    // Refuses (and logs) an empty item.
    bool Push(std::vector<uint8_t>&& item);
    bool Push(const uint8_t* data, uint32_t size);
    bool Pop(std::vector<uint8_t>& item);
    // Item count; at or below the low-water mark it also signals the low-water event.
    size_t GetSize();
    bool IsAtLowWater() const;
    void SetLowWater(int lowWater);
    int LowWater() const;
    // Bytes taken since creation per whole second since creation; 0 in the first second.
    uint32_t ByteRate();
    uint32_t LastRate() const;
    size_t QueuedBytes() const;
    void Clear();

    void SetPipeEnded(bool ended);
    bool PipeEnded() const;

    // The low-water event (auto-reset): waiting consumes a signal. The pipe thread may instead attach
    // its own wake-up, called whenever the event is set.
    bool WaitLowWater(int timeoutMs);
    void SetLowWaterHook(std::function<void()> hook);

private:
    void SignalLowWater(); // m_cs held

    mutable std::mutex m_cs;
    std::condition_variable m_lowWaterCv;
    Clock m_clock;
    std::time_t m_start;
    std::time_t m_reference;
    uint32_t m_lastRate = 0;
    uint64_t m_bytesTaken = 0;
    std::deque<std::vector<uint8_t>> m_items;
    bool m_lowWaterSignalled = false;
    std::function<void()> m_hook;
    int m_lowWater;
    size_t m_queuedBytes = 0;
    bool m_pipeEnded = false;
};
