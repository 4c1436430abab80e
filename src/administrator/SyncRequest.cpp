// Synchronisations that a remote administration command asks for and waits on. A generation count
// pairs each request with the first synchronisation that starts after it: an event would wake the
// waiter with the end of a synchronisation already running, or lose the signal to another waiter.
#include "TarvexCtrlThread.h"

#include "Tick.h"

#include <algorithm>
#include <chrono>

namespace
{
// The stop event is polled between slices of the wait: no event and condition wait in one call.
constexpr uint32_t kStopPollMs = 100;
} // namespace

uint64_t CTarvexCtrlThread::RequestSynchronize()
{
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(m_syncGenLock);
        generation = ++m_syncRequested;
    }
    if (!PostThreadMessage(WM_ADMIN_SYNCHRONIZE, 0, 0))
        return 0;
    return generation;
}

uint64_t CTarvexCtrlThread::SyncGenerationStarting()
{
    // Every request made so far is served by the synchronisation that starts now.
    std::lock_guard<std::mutex> lock(m_syncGenLock);
    return m_syncRequested;
}

void CTarvexCtrlThread::SyncGenerationEnded(uint64_t generation)
{
    {
        std::lock_guard<std::mutex> lock(m_syncGenLock);
        if (generation > m_syncCompleted)
        {
            m_syncCompleted = generation;
            m_syncCompletedStatus = GetStatusText();
            m_syncCompletedReason = m_syncCompletedStatus == "OK" ? std::string() : m_syncFailure;
        }
    }
    m_syncGenDone.notify_all();
}

bool CTarvexCtrlThread::WaitSynchronized(uint64_t generation, uint32_t timeoutMs, Event* stop,
                                         std::string& status, std::string* reason)
{
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    std::unique_lock<std::mutex> lock(m_syncGenLock);
    for (;;)
    {
        if (generation != 0 && m_syncCompleted >= generation)
        {
            status = m_syncCompletedStatus;
            if (reason)
                *reason = m_syncCompletedReason;
            return true;
        }
        const uint32_t left = RemainingMs(deadline);
        if (generation == 0 || left == 0)
            return false;
        if (stop && stop->IsManualReset())
        {
            lock.unlock();
            const bool stopped = stop->Wait(0);
            lock.lock();
            if (stopped)
                return false;
        }
        m_syncGenDone.wait_for(lock, std::chrono::milliseconds(std::min(left, stop ? kStopPollMs : left)));
    }
}
