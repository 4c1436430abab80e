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

void CDataPipeLink::QueueFrame(std::vector<uint8_t>&& frame)
{
    {
        std::lock_guard lock(m_cs);
        m_queuedBytes += frame.size();
        m_frames.push_back(std::move(frame));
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
