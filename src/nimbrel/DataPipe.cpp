/*
 * Carries log lines from pushing threads to the writer in a byte-bounded queue. Both push calls go
 * through PushLocked, which charges a line against the bound or counts it as dropped; the pop
 * calls give the bytes back. Queue, byte total and drop count change under the same lock, and the
 * event is set only after that lock is released.
 */
#include "DataPipe.h"

#include <chrono>

CDataPipe::CDataPipe(size_t maxBytes) : m_maxBytes(maxBytes) {}

bool CDataPipe::PushLocked(DATAPIPE_MSG_t&& msg)
{
    // The cost is taken before the move empties msg; PopMessage must subtract exactly the same
    // sum.
    const size_t cost = msg.data.size() + kEntryOverhead;
    if (m_bytes + cost > m_maxBytes)
    {
        ++m_dropped;
        return false;
    }
    m_bytes += cost;
    m_queue.push_back(std::move(msg));
    return true;
}

bool CDataPipe::PushMessage(DATAPIPE_MSG_t&& msg)
{
    if (msg.length <= 0 || msg.data.empty())
        return false;
    bool pushed;
    {
        std::lock_guard<std::timed_mutex> lock(m_mutex);
        pushed = PushLocked(std::move(msg));
    }
    if (pushed)
        m_dataEvent.Set();
    return pushed;
}

size_t CDataPipe::PushMessages(std::vector<DATAPIPE_MSG_t>& batch)
{
    size_t pushed = 0;
    {
        // One lock covers the batch, so its lines stay together; a line too large is skipped while
        // smaller ones after it may still fit.
        std::lock_guard<std::timed_mutex> lock(m_mutex);
        for (DATAPIPE_MSG_t& msg : batch)
            if (msg.length > 0 && !msg.data.empty() && PushLocked(std::move(msg)))
                ++pushed;
    }
    batch.clear();
    if (pushed > 0)
        m_dataEvent.Set();
    return pushed;
}

bool CDataPipe::PopMessage(DATAPIPE_MSG_t& msg, uint32_t timeoutMs)
{
    std::unique_lock<std::timed_mutex> lock(m_mutex, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(timeoutMs)))
        return false;
    if (m_queue.empty())
        return false;
    msg = std::move(m_queue.front());
    m_queue.pop_front();
    m_bytes -= msg.data.size() + kEntryOverhead;
    return true;
}

size_t CDataPipe::PopAll(std::deque<DATAPIPE_MSG_t>& out)
{
    std::lock_guard<std::timed_mutex> lock(m_mutex);
    const size_t taken = m_queue.size();
    // Swapping takes the whole queue without moving single lines, which keeps pushers waiting
    // least.
    if (out.empty())
        out.swap(m_queue);
    else
    {
        for (DATAPIPE_MSG_t& msg : m_queue)
            out.push_back(std::move(msg));
        m_queue.clear();
    }
    m_bytes = 0;
    return taken;
}

uint32_t CDataPipe::GetSize()
{
    std::lock_guard<std::timed_mutex> lock(m_mutex);
    return static_cast<uint32_t>(m_queue.size());
}

size_t CDataPipe::GetBytes()
{
    std::lock_guard<std::timed_mutex> lock(m_mutex);
    return m_bytes;
}

uint64_t CDataPipe::TakeDropped()
{
    std::lock_guard<std::timed_mutex> lock(m_mutex);
    const uint64_t dropped = m_dropped;
    m_dropped = 0;
    return dropped;
}
