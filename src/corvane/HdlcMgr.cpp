/*
 * Divides the room asked for among the registered pipes and queues the result as messages: framed
 * data, notices of unused bandwidth and stop notices. GetData takes what each pipe's credit
 * allows, queues the gathered blocks by credit and hands leftover room to BestFit; Refill is a
 * simpler path that ignores credit. A pipe's m_cs guards its frames and credit, but the manager's
 * own map, queue and total have no lock, so calls to it must not overlap. PopMessage drains the
 * queue, and Recycle feeds used buffers back towards the pipes.
 */
#include "HdlcMgr.h"

#include "Hdlc.h"
#include "common/Logger.h"

#include <algorithm>

namespace
{
constexpr int kServiceInfoPort = 32;
// Far below zero, so that this port's block sorts to the front of its round. It does not build up:
// GetData raises a negative credit to 0 on the next call.
constexpr int kServiceInfoCredit = -18269;
} // namespace

// The map holds raw pointers and nothing here deletes them, so a pipe must outlive its entry. A
// second pipe on a port already present is refused and the first one stays.
bool HdlcMgr::AddDataService(CDataPipeLink* pipe)
{
    if (pipe == nullptr || m_pipes.count(pipe->Port()) != 0)
        return false;
    {
        std::lock_guard lock(pipe->m_cs);
        // A bandwidth of 100 gives a mark of 200; the service info port gets 1 whatever its
        // bandwidth.
        pipe->m_lowWater = pipe->Port() == kServiceInfoPort ? 1 : 2 * pipe->Bandwidth();
    }
    m_pipes.emplace(pipe->Port(), pipe);
    return true;
}

int HdlcMgr::RemoveStopped()
{
    int freed = 0;
    for (auto it = m_pipes.begin(); it != m_pipes.end();)
    {
        CDataPipeLink* p = it->second;
        if (p->IsDelete())
        {
            KLOG(LOGX_LEVEL_DEBUG1, "HDLCMGR removed DataService [ch:P%d id:%d bw:%d]", p->Channel(),
                 p->Port(), p->Bandwidth());
            // Bandwidth plus allowance is the same sum that NoticeForIdlePipe offers for a pipe
            // with nothing queued.
            freed += p->Bandwidth() + p->Allowance();
            // A stopped notice still queued must not point at a pipe that is about to be deleted.
            for (auto& m : m_queue)
                if (m.pipe == p)
                    m.pipe = nullptr;
            // erase returns the following entry, so this branch must not advance the iterator
            // again.
            it = m_pipes.erase(it);
        }
        else
        {
            ++it;
        }
    }
    return freed;
}

void HdlcMgr::RemoveAll()
{
    m_pipes.clear();
    m_queue.clear();
    // The total describes the queue, so the two are reset together. Spare buffers are kept.
    m_total = 0;
}

void HdlcMgr::Append(HdlcMessage&& msg)
{
    // Stop notices carry no bytes for the encoder. PopMessage applies the same test when it
    // subtracts; if the two differed, m_total would drift.
    if (msg.kind != HDLC_MSG_STOPPED)
        m_total += msg.size;
    m_queue.push_back(std::move(msg));
}

// A stop is announced once, with 0 returned; from then on the pipe reports its bandwidth as
// available like a running one, until RemoveStopped drops it. The return value is what the notice
// added to m_total.
int HdlcMgr::NoticeForIdlePipe(CDataPipeLink& p, bool refill)
{
    if (!p.m_stopped || p.m_stopAnnounced)
    {
        const int avail = p.m_bw + p.m_allowance;
        HdlcMessage m;
        m.kind = HDLC_MSG_BW_AVAIL;
        // The clamp keeps a negative sum from wrapping to a huge unsigned size: bandwidth 100 with
        // allowance -120 is sent as 0.
        m.size = static_cast<uint32_t>(avail < 0 ? 0 : avail);
        const int added = static_cast<int>(m.size);
        Append(std::move(m));
        KLOG(LOGX_LEVEL_DEBUG2, "HDLCMGR[ch:P%d id:%d bw:%d] DataService sending bwAvail msg %d bytes",
             p.m_channel, p.m_port, p.m_bw, avail);
        p.PostWakeups(true, refill);
        return added;
    }
    p.m_stopAnnounced = true;
    HdlcMessage m;
    m.kind = HDLC_MSG_STOPPED;
    m.pipe = &p;
    Append(std::move(m));
    KLOG(LOGX_LEVEL_DEBUG1, "HDLCMGR [ch:P%d id:%d bw:%d] DataService stopped ", p.m_channel, p.m_port,
         p.m_bw);
    return 0;
}

void HdlcMgr::GetData(int asked)
{
    KLOG(LOGX_LEVEL_DEBUG2, "HDLCMGR before refill size %d bytes asking %d bytes", static_cast<int>(m_total),
         asked);
    // With 500 asked and 200 already queued the target is 300; with 600 queued it is the full 500
    // again.
    const int64_t toFill = m_total < asked ? asked - m_total : asked;
    int64_t added = 0;
    m_heap.clear();

    for (auto& [port, p] : m_pipes)
    {
        std::lock_guard lock(p->m_cs);
        // Only a pipe whose credit is below one round's bandwidth gets a turn; the others pay one
        // round off in the else branch.
        if (p->m_credit < p->m_bw)
        {
            if (p->m_credit < 0)
                p->m_credit = 0;
            if (!p->m_frames.empty())
            {
                // Find what goes first, so that the block is sized once (a single frame moves as is).
                int gathered = 0;
                auto last = p->m_frames.begin();
                for (; last != p->m_frames.end(); ++last)
                {
                    const int64_t front = static_cast<int64_t>(last->size());
                    // With bandwidth 100 and allowance 20 the first frame may have up to 2 * 120 +
                    // 12 = 252 bytes. Once 100 bytes are gathered, the next may have 2 * 20 + 12 =
                    // 52. The first frame over the limit ends the search, so frames leave in
                    // order.
                    if (front > 2 * (static_cast<int64_t>(p->m_allowance) + p->m_bw - gathered) + 12)
                        break;
                    gathered += static_cast<int>(front);
                }
                std::vector<uint8_t> block;
                if (last != p->m_frames.begin())
                {
                    // The first frame's buffer becomes the block and a pooled spare replaces it at
                    // the pipe. Further frames are copied behind it, and their emptied buffers go
                    // straight to the pipe's spares.
                    block = std::move(p->m_frames.front());
                    GiveSpare(*p);
                    if (last - p->m_frames.begin() > 1)
                    {
                        block.reserve(static_cast<size_t>(gathered));
                        for (auto f = p->m_frames.begin() + 1; f != last; ++f)
                        {
                            block.insert(block.end(), f->begin(), f->end());
                            GiveSpare(*p, std::move(*f));
                        }
                    }
                    p->m_frames.erase(p->m_frames.begin(), last);
                    p->m_queuedBytes -= static_cast<size_t>(gathered);
                }
                if (gathered > 0)
                {
                    p->m_rate = gathered - p->m_allowance;
                    // What went out beyond one round's share becomes credit to pay off. With
                    // bandwidth 100, allowance 20 and credit 0, sending 350 bytes gives 230; the
                    // next two calls lower it to 130 and 30, and the third serves the pipe again.
                    p->m_credit += gathered - p->m_allowance - p->m_bw;
                    if (p->m_port == kServiceInfoPort)
                        p->m_credit = kServiceInfoCredit;
                    m_heap.push_back({p->m_credit, static_cast<uint32_t>(gathered), std::move(block)});
                }
                else
                {
                    p->m_rate = 0;
                }
            }
            // Also reached after a block was taken, when it emptied the pipe and left credit below
            // the bandwidth. The notice is queued at once, so it comes ahead of this round's data,
            // which is appended after the loop.
            if (p->m_credit < p->m_bw && p->m_frames.empty())
                added += NoticeForIdlePipe(*p, false);
        }
        else
        {
            p->m_credit -= p->m_bw;
            p->m_rate = 0;
        }
    }

    // Smallest credit first; equal credits keep ascending port order, whatever the library's heap does.
    // A handful of entries: an insertion sort keeps that order and, unlike a stable sort, needs no
    // buffer of its own.
    for (size_t i = 1; i < m_heap.size(); ++i)
        for (size_t j = i; j > 0 && m_heap[j].credit < m_heap[j - 1].credit; --j)
            std::swap(m_heap[j], m_heap[j - 1]);
    for (auto& e : m_heap)
    {
        HdlcMessage m;
        m.kind = HDLC_MSG_DATA;
        m.size = e.size;
        m.data = std::move(e.block);
        added += e.size;
        Append(std::move(m));
    }
    m_heap.clear();

    // Notices count as added too: if 500 bytes were to be filled and data and notices made 380,
    // BestFit gets 120.
    if (added < toFill)
        BestFit(static_cast<int>(toFill - added));
    KLOG(LOGX_LEVEL_DEBUG2, "HDLCMGR after refill size %d bytes", static_cast<int>(m_total));
}

// Fills the room with single frames, largest fitting one first. With room 300 and fronts of 200,
// 280 and 120, the 280 goes and 20 remain, so the fill ends unless the next front has 20 bytes or
// fewer. Credit is not touched, so these frames cost a pipe nothing in later rounds.
void HdlcMgr::BestFit(int room)
{
    if (room < 1)
        return;
    // Stop announcements are made on this thread only, so they cannot change during the fill.
    bool allAnnounced = true;
    for (auto& [port, p] : m_pipes)
        if (!p->m_stopAnnounced)
            allAnnounced = false;
    if (allAnnounced)
        return;

    // One look at every pipe's front frame; afterwards only the pipe that gave a frame is looked at
    // again (producers only append, so the other fronts stay as seen).
    m_fronts.clear();
    for (auto& [port, p] : m_pipes)
    {
        // Frames of this port leave only through GetData's own turn or Refill.
        if (port == kServiceInfoPort)
            continue;
        std::lock_guard lock(p->m_cs);
        m_fronts.push_back({p, p->m_frames.empty() ? 0 : p->m_frames.front().size()});
    }

    while (room >= 1)
    {
        Front* best = nullptr;
        // The strict comparison leaves equal sizes to the lower port, as m_fronts follows the
        // map's order.
        for (Front& f : m_fronts)
            if (f.size != 0 && f.size <= static_cast<size_t>(room) &&
                (best == nullptr || f.size > best->size))
                best = &f;
        if (best == nullptr)
            return;

        CDataPipeLink* pipe = best->pipe;
        HdlcMessage m;
        {
            std::lock_guard lock(pipe->m_cs);
            // The queue cannot be empty here: a nonzero size was seen under the lock, and frames
            // are removed only by this class.
            m.data = std::move(pipe->m_frames.front());
            pipe->m_frames.pop_front();
            pipe->m_queuedBytes -= m.data.size();
            GiveSpare(*pipe);
            best->size = pipe->m_frames.empty() ? 0 : pipe->m_frames.front().size();
            KLOG(LOGX_LEVEL_DEBUG2,
                 "HDLCMGR[ch:P%d id:%d bw:%d seq:%d pri:%d best fit] DataService pushing data size: %d",
                 pipe->m_channel, pipe->m_port, pipe->m_bw, hdlc_frame_sequence(m.data.data(), m.data.size()),
                 pipe->m_credit, static_cast<int>(m.data.size()));
        }
        m.kind = HDLC_MSG_DATA;
        m.size = static_cast<uint32_t>(m.data.size());
        room -= static_cast<int>(m.size);
        Append(std::move(m));
    }
}

// Takes one frame from each pipe in port order, whatever its size, and leaves credit alone. A pipe
// with nothing queued gets a notice instead.
void HdlcMgr::Refill()
{
    KLOG(LOGX_LEVEL_DEBUG2, "HDLCMGR before refill size %d bytes", static_cast<int>(m_total));
    for (auto& [port, p] : m_pipes)
    {
        std::lock_guard lock(p->m_cs);
        if (!p->m_frames.empty())
        {
            HdlcMessage m;
            m.kind = HDLC_MSG_DATA;
            m.data = std::move(p->m_frames.front());
            p->m_frames.pop_front();
            p->m_queuedBytes -= m.data.size();
            GiveSpare(*p);
            m.size = static_cast<uint32_t>(m.data.size());
            const int size = static_cast<int>(m.size);
            KLOG(LOGX_LEVEL_DEBUG2, "HDLCMGR[ch:P%d id:%d bw:%d seq:%d] DataService pushing data size: %d",
                 p->m_channel, p->m_port, p->m_bw, hdlc_frame_sequence(m.data.data(), m.data.size()), size);
            Append(std::move(m));
            // With bandwidth 100, allowance 20 and a frame of 90 bytes, a notice for the remaining
            // 30 follows the data. A rest of 1 or less, or a negative one, is not reported.
            const int rest = p->m_bw + p->m_allowance - size;
            if (rest > 1)
            {
                HdlcMessage n;
                n.kind = HDLC_MSG_BW_AVAIL;
                n.size = static_cast<uint32_t>(rest);
                Append(std::move(n));
                KLOG(LOGX_LEVEL_DEBUG2,
                     "hdlcMgr[ch:P%d id:%d bw:%d] DataService pushing bwAvail msg %d bytes", p->m_channel,
                     p->m_port, p->m_bw, rest);
            }
        }
        else
        {
            NoticeForIdlePipe(*p, true);
        }
    }
    KLOG(LOGX_LEVEL_DEBUG2, "HDLCMGR after refill size %d bytes", static_cast<int>(m_total));
}

bool HdlcMgr::PopMessage(HdlcMessage& out)
{
    if (m_queue.empty())
        return false;
    out = std::move(m_queue.front());
    m_queue.pop_front();
    if (out.kind != HDLC_MSG_STOPPED)
        m_total -= out.size;
    return true;
}

// A buffer without capacity would only take up a place in the pool. When the pool is full the
// buffer stays with the caller.
void HdlcMgr::Recycle(std::vector<uint8_t>&& buffer)
{
    if (buffer.capacity() == 0 || m_spare.size() >= kSparePool)
        return;
    m_spare.push_back(std::move(buffer));
}

// If the pipe already has its full number of spares, the other overload leaves the buffer where it
// is and pop_back frees it.
void HdlcMgr::GiveSpare(CDataPipeLink& pipe)
{
    if (m_spare.empty())
        return;
    GiveSpare(pipe, std::move(m_spare.back()));
    m_spare.pop_back();
}

// The buffer is moved only when it is accepted, and it is not cleared here, so a spare may still
// hold the bytes of an old frame.
void HdlcMgr::GiveSpare(CDataPipeLink& pipe, std::vector<uint8_t>&& buffer)
{
    if (buffer.capacity() != 0 && pipe.m_spareFrames.size() < CDataPipeLink::kSpareFrames)
        pipe.m_spareFrames.push_back(std::move(buffer));
}
