// The part of a data pipe that the HDLC manager sees: its settings, its queue of framed messages and
// the scheduling fields, all guarded by the pipe's lock. The pipe thread derives from it and supplies
// the two events.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class HdlcMgr;

// A client's packet that cannot go on air, and why: the broker tells the client (the last-result
// code and text, with the sizes they speak of).
struct SPacketRefusal
{
    int seqNum = 0;    // the client's sequence number of the packet
    int size = 0;      // bytes of the packet
    int bandwidth = 0; // the service's bandwidth it was held against
    int code = 0;      // last-result code, 1-3
    std::string text;
};

// A frame as the HDLC manager takes it (its bytes), with what the producer knew of the packet in
// it: a move to a pipe of smaller bandwidth refuses the packets that no longer fit.
struct SQueuedFrame : std::vector<uint8_t>
{
    int seqNum = -1;  // the client's sequence number
    int payload = -1; // bytes of the packet; -1 when not known (a stream's frame: always moved)
};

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
    // seqNum and payload: the client's packet in the frame (packet services).
    void QueueFrame(std::vector<uint8_t>&& frame, int seqNum = -1, int payload = -1);
    size_t QueuedBytes() const;
    size_t QueuedFrames() const;
    bool IsBelowLowWater() const;
    int LowWater() const;
    int Credit() const;
    int Rate() const;
    void SetRate(int rate);
    // Moves every queued frame, in order, to the end of the successor's queue, and the refusals
    // not yet told. A packet service's packet larger than the successor's bandwidth does not move:
    // it becomes a refusal of the successor's. Returns the number of packets so refused.
    int MoveFramesTo(CDataPipeLink& successor);

    // Refusals for the broker, oldest first: taken to be told, put back when the telling failed.
    void AddRefusal(SPacketRefusal refusal);
    std::vector<SPacketRefusal> TakeRefusals();
    void PutBackRefusals(std::vector<SPacketRefusal>&& refusals);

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
    std::deque<SQueuedFrame> m_frames;
    std::vector<SPacketRefusal> m_refusals;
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
