#include "DataPipeLink.h"

namespace
{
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

void CDataPipeLink::QueueFrame(std::vector<uint8_t>&& frame)
{
    std::lock_guard lock(m_cs);
    m_queuedBytes += frame.size();
    m_frames.push_back(std::move(frame));
}

size_t CDataPipeLink::QueuedBytes() const
{
    std::lock_guard lock(m_cs);
    return m_queuedBytes;
}

size_t CDataPipeLink::QueuedFrames() const
{
    std::lock_guard lock(m_cs);
    return m_frames.size();
}

bool CDataPipeLink::IsBelowLowWater() const
{
    std::lock_guard lock(m_cs);
    return m_queuedBytes < static_cast<size_t>(m_lowWater < 0 ? 0 : m_lowWater);
}

int CDataPipeLink::LowWater() const
{
    std::lock_guard lock(m_cs);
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

void CDataPipeLink::MoveFramesTo(CDataPipeLink& successor)
{
    if (&successor == this)
        return;
    std::scoped_lock lock(m_cs, successor.m_cs);
    for (auto& f : m_frames)
    {
        successor.m_queuedBytes += f.size();
        successor.m_frames.push_back(std::move(f));
    }
    m_frames.clear();
    m_queuedBytes = 0;
}
