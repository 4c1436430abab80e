/*
 * Turns queued HDLC messages into a byte stream with a marker before each block of 255 * m_k
 * bytes. Send fills m_out to at least the requested size, first from the HdlcMgr and then with
 * 0x7E flags; Read takes bytes from the front. m_marker is the position in the current block and
 * is kept between calls, so a block can run on from one Send to the next.
 */
#include "RlsEnc.h"

#include "common/Logger.h"

#include <algorithm>
#include <cmath>
#include <cstring>

RlsEnc::RlsEnc(int streamType)
    : m_type(streamType), m_k(streamType <= 1 ? 1 : 4),
      m_fill(streamType <= 1 ? 255.0f / 260.0f : 1020.0f / 1024.0f)
{
    m_out.reserve(2048);
}

bool RlsEnc::AddDataService(CDataPipeLink* pipe)
{
    if (!m_hdlc)
        m_hdlc = std::make_unique<HdlcMgr>();
    return m_hdlc->AddDataService(pipe);
}

int RlsEnc::RemoveStopped()
{
    if (!m_hdlc)
        return 0;
    const int freed = m_hdlc->RemoveStopped();
    // Frames of retired services may still wait behind their stopped notices: they go out first.
    if (m_hdlc->PipeCount() == 0 && m_hdlc->MessageCount() == 0)
        m_hdlc.reset();
    return freed;
}

void RlsEnc::RemoveAll()
{
    if (m_hdlc)
        m_hdlc->RemoveAll();
    // m_out and m_marker stay, so bytes already held still go out and the marker spacing is
    // unbroken.
    m_hdlc.reset();
}

void RlsEnc::PutByte(uint8_t b)
{
    // The marker goes in just before the first byte of a block, so a finished block has none
    // behind it until more data comes.
    if (m_marker == 0)
        m_out.insert(m_out.end(), RLS_MARKER, RLS_MARKER + 4);
    m_out.push_back(b);
    m_marker = (m_marker + 1) % (255 * m_k);
}

void RlsEnc::PutBytes(const uint8_t* data, size_t n)
{
    const int period = 255 * m_k;
    while (n > 0)
    {
        if (m_marker == 0)
            m_out.insert(m_out.end(), RLS_MARKER, RLS_MARKER + 4);
        // With m_k 1, m_marker 250 and n 10, five bytes end the block, then a marker and the other
        // five follow, leaving m_marker at 5.
        const size_t chunk = std::min(n, static_cast<size_t>(period - m_marker));
        m_out.insert(m_out.end(), data, data + chunk);
        m_marker = static_cast<int>((static_cast<size_t>(m_marker) + chunk) % static_cast<size_t>(period));
        data += chunk;
        n -= chunk;
    }
}

size_t RlsEnc::Read(uint8_t* output, size_t length)
{
    const size_t n = std::min(length, Held());
    if (n > 0)
        std::memcpy(output, m_out.data() + m_head, n);
    m_head += n;
    if (m_head == m_out.size())
    {
        m_out.clear();
        m_head = 0;
    }
    else if (m_head >= 4096)
    {
        // The front is cut off only from 4096 read bytes on, so small reads do not each move the
        // rest.
        m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_head));
        m_head = 0;
    }
    return n;
}

void RlsEnc::Send(int size)
{
    if (size < 0)
        return;
    const size_t a = static_cast<size_t>(size);
    if (Held() > a)
        return;
    KLOG(LOGX_LEVEL_DEBUG2, "RLSENC[%d]: before refill size %d bytes[asking %d]", m_type,
         static_cast<int>(Held()), size);
    if (m_hdlc)
    {
        if (m_hdlc->Total() < size)
        {
            if (m_type == 1)
            {
                m_hdlc->Refill();
            }
            else
            {
                // m_fill leaves room for the markers: with m_k 1, size 1000 and 100 bytes held,
                // 981 - 100 = 881 bytes are asked for.
                const int want =
                    static_cast<int>(std::ceil(m_fill * static_cast<float>(size))) - static_cast<int>(Held());
                if (want > 0)
                    m_hdlc->GetData(want);
            }
        }
    }

    int data = 0;
    int padding = 0;
    HdlcMessage msg;
    // Messages are put in whole, so Held can end above a; the surplus serves the next call.
    while (m_hdlc && Held() < a && m_hdlc->PopMessage(msg))
    {
        if (msg.kind == HDLC_MSG_DATA)
        {
            PutBytes(msg.data.data(), msg.data.size());
            data += static_cast<int>(msg.data.size());
            m_hdlc->Recycle(std::move(msg.data));
            msg.data.clear();
        }
        else if (msg.kind == HDLC_MSG_BW_AVAIL)
        {
            KLOG(LOGX_LEVEL_DEBUG2, "RLSENC[%d]: padding for %d bytes", m_type, static_cast<int>(msg.size));
        }
        else if (msg.pipe != nullptr)
        {
            msg.pipe->SetDelete();
            KLOG(LOGX_LEVEL_DEBUG1, "RLSENC[%d]: received stop id for DataService [ ch:P%d id:%d bw:%d]",
                 m_type, msg.pipe->Channel(), msg.pipe->Port(), msg.pipe->Bandwidth());
        }
    }

    if (Held() < a)
    {
        KLOG(LOGX_LEVEL_DEBUG2, "RLSENC[%d]: padding for %d bytes", m_type, static_cast<int>(a - Held()));
        // Flags go in up to the next marker at a time; the marker itself counts as held.
        while (Held() < a)
        {
            const int period = 255 * m_k;
            // With nothing held, a marker due, a = 600 and m_k 1, the chunks are 255, 255 and 78
            // flags behind three markers, exactly 600 bytes. A marker that alone reaches a still
            // gets one flag after it, so Held can pass a by up to 4.
            const size_t held = Held() + (m_marker == 0 ? 4 : 0);
            const size_t want = held >= a ? 1 : a - held;
            const size_t chunk = std::max<size_t>(1, std::min(want, static_cast<size_t>(period - m_marker)));
            if (m_marker == 0)
                m_out.insert(m_out.end(), RLS_MARKER, RLS_MARKER + 4);
            m_out.insert(m_out.end(), chunk, 0x7E);
            m_marker =
                static_cast<int>((static_cast<size_t>(m_marker) + chunk) % static_cast<size_t>(period));
            padding += static_cast<int>(chunk);
        }
    }
    KLOG(LOGX_LEVEL_DEBUG2, "RLSENC[%d]: sending [DATA: %d & OPPURTUNISTIC: %d]", m_type, data, padding);
    KLOG(LOGX_LEVEL_DEBUG2, "RLSENC[%d]: after refill size %d bytes", m_type, static_cast<int>(Held()));
}
