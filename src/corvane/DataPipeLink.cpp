/*
 * Keeps one pipe's framed messages and packet refusals under a shared lock, with a running byte
 * total that is compared with the low-water mark. QueueFrame adds a frame and its size, then
 * re-arms the refill request; TakeFrameBuffer hands out a spare buffer for the next frame.
 * MoveFramesTo empties a link into its successor and turns packets that no longer fit into
 * refusals there.
 */
#include "DataPipeLink.h"

#include <cstdio>
#include <iterator>
#include <utility>

namespace
{
// Counts one block per started 8192 bytes of bw: 8193 gives 2 blocks, so 84 under conditional
// access and 16 without. A bw of zero or less gives 0.
int AllowanceFor(int bw, bool ca)
{
    const int blocks = bw <= 0 ? 0 : (bw + 8191) / 8192;
    return blocks * (ca ? 42 : 8);
}
} // namespace

CDataPipeLink::CDataPipeLink(int channel, int bw, int port, int streamType, bool conditionalAccess)
    : m_channel(channel), m_bw(bw), m_allowance(AllowanceFor(bw, conditionalAccess)), m_port(port),
      m_streamType(streamType), m_ca(conditionalAccess)
{
}

std::vector<uint8_t> CDataPipeLink::TakeFrameBuffer()
{
    std::lock_guard lock(m_cs);
    if (m_spareFrames.empty())
        return {};
    std::vector<uint8_t> buffer = std::move(m_spareFrames.back());
    m_spareFrames.pop_back();
    buffer.clear();
    return buffer;
}

void CDataPipeLink::QueueFrame(std::vector<uint8_t>&& frame, int seqNum, int payload)
{
    {
        std::lock_guard lock(m_cs);
        // Counted before the swap, which leaves frame empty.
        m_queuedBytes += frame.size();
        SQueuedFrame& queued = m_frames.emplace_back();
        queued.swap(frame);
        queued.seqNum = seqNum;
        queued.payload = payload;
    }
    RefillTaken();
}

size_t CDataPipeLink::QueuedBytes() const
{
    return m_queuedBytes;
}

size_t CDataPipeLink::QueuedFrames() const
{
    std::lock_guard lock(m_cs);
    return m_frames.size();
}

bool CDataPipeLink::IsBelowLowWater() const
{
    // A negative mark is taken as 0, so the answer is false; cast directly, -1 would become a huge
    // size_t and the queue would look low at any level.
    const int low = m_lowWater;
    return m_queuedBytes < static_cast<size_t>(low < 0 ? 0 : low);
}

int CDataPipeLink::LowWater() const
{
    return m_lowWater;
}

int CDataPipeLink::Credit() const
{
    std::lock_guard lock(m_cs);
    return m_credit;
}

int CDataPipeLink::Rate() const
{
    std::lock_guard lock(m_cs);
    return m_rate;
}

void CDataPipeLink::SetRate(int rate)
{
    std::lock_guard lock(m_cs);
    m_rate = rate;
}

int CDataPipeLink::MoveFramesTo(CDataPipeLink& successor)
{
    // Locking the same mutex twice is undefined, so a move to itself must end before the
    // scoped_lock, which takes both locks without risk of deadlock when two links move into each
    // other.
    if (&successor == this)
        return 0;
    std::scoped_lock lock(m_cs, successor.m_cs);
    // The successor's frames go out within its bandwidth: a packet that fitted the old one and
    // not this one cannot go on air, and its client must hear so rather than count it delivered.
    const bool packets = m_streamType == 0 && successor.m_streamType == 0;
    int refused = 0;
    successor.m_refusals.insert(successor.m_refusals.end(), std::make_move_iterator(m_refusals.begin()),
                                std::make_move_iterator(m_refusals.end()));
    m_refusals.clear();
    for (auto& f : m_frames)
    {
        // With a successor bandwidth of 1000, a payload of 1000 moves and one of 1001 is refused.
        if (packets && f.payload > successor.m_bw)
        {
            char text[96];
            std::snprintf(text, sizeof text, "Packet size(%d bytes) exceeds bandwidth size(%d bytes)",
                          f.payload, successor.m_bw);
            successor.m_refusals.push_back({f.seqNum, f.payload, successor.m_bw, 1, text});
            ++refused;
            continue;
        }
        successor.m_queuedBytes += f.size();
        successor.m_frames.push_back(std::move(f));
    }
    m_frames.clear();
    m_queuedBytes = 0;
    return refused;
}

void CDataPipeLink::AddRefusal(SPacketRefusal refusal)
{
    std::lock_guard lock(m_cs);
    m_refusals.push_back(std::move(refusal));
}

std::vector<SPacketRefusal> CDataPipeLink::TakeRefusals()
{
    std::lock_guard lock(m_cs);
    return std::exchange(m_refusals, {});
}

void CDataPipeLink::PutBackRefusals(std::vector<SPacketRefusal>&& refusals)
{
    std::lock_guard lock(m_cs);
    // Refusals added since the batch was taken go behind it, which keeps the oldest first.
    refusals.insert(refusals.end(), std::make_move_iterator(m_refusals.begin()),
                    std::make_move_iterator(m_refusals.end()));
    m_refusals = std::move(refusals);
}
