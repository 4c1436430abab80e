// The queue between the log receiver and the log writer: first in, first out, one line per entry,
// under one lock held only while the queue is touched.
//
// It is bounded in bytes: when the writer stalls, lines past the bound are dropped and counted, and
// the writer writes the count into the log once it gets to it, so a stall never eats the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Event.h"

struct DATAPIPE_MSG_t
{
    int32_t length = 0; // bytes of the line
    std::string data;   // the line
};

class CDataPipe
{
public:
    static constexpr size_t kDefaultMaxBytes = 64u * 1024 * 1024;
    // What a queued line costs besides its bytes, for the bound.
    static constexpr size_t kEntryOverhead = sizeof(DATAPIPE_MSG_t);

    explicit CDataPipe(size_t maxBytes = kDefaultMaxBytes);
    CDataPipe(const CDataPipe&) = delete;
    CDataPipe& operator=(const CDataPipe&) = delete;

    // False for an empty line, or when the queue is full (the line is then counted as dropped).
    bool PushMessage(DATAPIPE_MSG_t&& msg);
    // Queues every line of the batch that fits and empties it; the number queued.
    size_t PushMessages(std::vector<DATAPIPE_MSG_t>& batch);
    // The front line; false when the queue is empty or its lock was not had within the time.
    bool PopMessage(DATAPIPE_MSG_t& msg, uint32_t timeoutMs);
    // Every queued line at once (appended to out); the number taken.
    size_t PopAll(std::deque<DATAPIPE_MSG_t>& out);
    uint32_t GetSize();
    size_t GetBytes();
    // Lines dropped since the last call.
    uint64_t TakeDropped();

    // Set whenever lines arrive: the writer waits on it instead of polling.
    Event& DataEvent() { return m_dataEvent; }

private:
    bool PushLocked(DATAPIPE_MSG_t&& msg);

    std::timed_mutex m_mutex;
    std::deque<DATAPIPE_MSG_t> m_queue;
    size_t m_bytes = 0;
    size_t m_maxBytes;
    uint64_t m_dropped = 0;
    Event m_dataEvent{false, false};
};
