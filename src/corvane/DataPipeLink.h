// The part of a data pipe that the HDLC manager sees: its settings, its queue of framed messages and
// the scheduling fields, all guarded by the pipe's lock. The pipe thread derives from it and supplies
// the two events.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

class HdlcMgr;

class CDataPipeLink
{
public:
    // channel: channel number (1-9); bw: bytes per frame; streamType: 0 packet service, 1 stream service.
    CDataPipeLink(int channel, int bw, int port, int streamType, bool conditionalAccess);
    virtual ~CDataPipeLink() = default;
    CDataPipeLink(const CDataPipeLink&) = delete;
    CDataPipeLink& operator=(const CDataPipeLink&) = delete;

    int Channel() const { return m_channel; }
    int Bandwidth() const { return m_bw; }
    int Allowance() const { return m_allowance; }
    int Port() const { return m_port; }
    int StreamType() const { return m_streamType; }
    bool ConditionalAccess() const { return m_ca; }

    // Producer side (the pipe thread).
    // An empty buffer to frame into: one the HDLC manager handed back when there is one, so that
    // a running service frames without allocating.
    std::vector<uint8_t> TakeFrameBuffer();
    void QueueFrame(std::vector<uint8_t>&& frame);
    size_t QueuedBytes() const;
    size_t QueuedFrames() const;
    bool IsBelowLowWater() const;
    int LowWater() const;
    int Credit() const;
    int Rate() const;
    void SetRate(int rate);
    // Moves every queued frame, in order, to the end of the successor's queue.
    void MoveFramesTo(CDataPipeLink& successor);

    void SetStopped() { m_stopped = true; }
    bool IsStopped() const { return m_stopped; }
    bool IsStopAnnounced() const { return m_stopAnnounced; }
    void SetDelete() { m_delete = true; }
    bool IsDelete() const { return m_delete; }

    // The mux thread's low-water wake-up: one event per drop below the mark (until the pipe queues
    // again or takes the event), not one per request.
    void RequestRefill()
    {
        if (!m_refillRequested.exchange(true))
            SetRefillEvent();
    }
    void RefillTaken() { m_refillRequested = false; }

    // The HDLC manager asks for wake-ups while it builds an answer; they are sent once the unit's
    // requests of that block are answered, so that the pipes' refills do not run beside them.
    void PostWakeups(bool refill, bool flush)
    {
        m_postedWakeups |= (refill ? kPostedRefill : 0) | (flush ? kPostedFlush : 0);
    }
    void SendPostedWakeups()
    {
        const unsigned posted = m_postedWakeups.exchange(0);
        if (posted & kPostedRefill)
            SetRefillEvent();
        if (posted & kPostedFlush)
            SetFlushEvent();
    }

    // Wake-ups from the manager; the pipe thread overrides them with its events.
    virtual void SetRefillEvent() { ++m_refillSignals; }
    virtual void SetFlushEvent() { ++m_flushSignals; }
    unsigned RefillSignals() const { return m_refillSignals; }
    unsigned FlushSignals() const { return m_flushSignals; }

private:
    friend class HdlcMgr;

    const int m_channel;
    const int m_bw;
    const int m_allowance;
    const int m_port;
    const int m_streamType;
    const bool m_ca;

    static constexpr size_t kSpareFrames = 8;

    mutable std::mutex m_cs;
    std::deque<std::vector<uint8_t>> m_frames;
    // Buffers of frames already sent, back for reuse (at most kSpareFrames).
    std::vector<std::vector<uint8_t>> m_spareFrames;
    // Written under m_cs; atomic so that the level checks of the mux thread take no lock.
    std::atomic<size_t> m_queuedBytes{0};
    std::atomic<int> m_lowWater{0};
    int m_credit = 0;
    int m_rate = 0;

    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_stopAnnounced{false};
    std::atomic<bool> m_delete{false};
    std::atomic<unsigned> m_refillSignals{0};
    std::atomic<unsigned> m_flushSignals{0};
    std::atomic<bool> m_refillRequested{false};
    static constexpr unsigned kPostedRefill = 1;
    static constexpr unsigned kPostedFlush = 2;
    std::atomic<unsigned> m_postedWakeups{0};
};
