#include "DataPipe.h"

#include "Hdlc.h"
#include "PipeReceive.h"
#include "common/Logger.h"
#include "skarvel/Skarvel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr uint32_t kError = LOGX_LEVEL_INFO | LOGX_KIND_ERROR;
constexpr uint32_t kWarning = LOGX_LEVEL_INFO | LOGX_KIND_WARNING;
constexpr int kServiceInfoPort = 32;

std::string Format(const char* format, int a, int b, int c = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}
} // namespace

DataPipe::DataPipe(int socket, const DataPipeSettings& s)
    : CMuxDataPipe(s.channel, s.bw, s.port, s.streamType, s.ca), m_interleaving(s.interleaving),
      m_parity(s.parity), m_caLevel(s.caLevel), m_rx(kReceiveSize)
{
    m_coreSocket.m_socket = socket;
    // The waits use the stop event also when the exchange runs without the thread (tests).
    m_hStopThreadEvent = std::make_unique<Event>(true, false);
    m_hThreadReadyEvent = std::make_unique<Event>(false, false);
    if (s.ca)
        m_skarvel = std::make_unique<CSkarvel>();
}

DataPipe::~DataPipe()
{
    JoinThread();
    if (m_ran)
        m_coreSocket.Close();
}

bool DataPipe::StartPipe()
{
    m_ended.Reset();
    // A short exchange (data, then CloseSession) can end the body before StartThread looks: that
    // pipe did run, and its queued frames must still be drained by the HDLC manager.
    return StartThread(1000) || m_ran;
}

bool DataPipe::StopPipe(uint32_t waitMs)
{
    return StopThreadWithin(waitMs, m_ended);
}

void DataPipe::SetAlfn(uint32_t alfn)
{
    std::lock_guard lock(m_alfnMutex);
    m_alfn = alfn;
    m_haveAlfn = true;
    KLOG(LOGX_LEVEL_DEBUG3, "Set alfn --> %d", static_cast<int>(alfn));
}

void DataPipe::SetRefillEvent()
{
    CMuxDataPipe::SetRefillEvent();
    m_refill.Set();
}

void DataPipe::SetFlushEvent()
{
    CMuxDataPipe::SetFlushEvent();
    m_flush.Set();
}

DataPipe::WaitWhat DataPipe::WaitFor(Event& other, int timeoutMs)
{
    pollfd fds[3] = {{m_hStopThreadEvent->Fd(), POLLIN, 0},
                     {m_coreSocket.m_socket, POLLIN | POLLRDHUP, 0},
                     {other.Fd(), POLLIN, 0}};
    // Bytes already kept may hold a whole answer: look at them before waiting on the socket.
    for (;;)
    {
        const int n = ::poll(fds, 3, timeoutMs);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return kWaitFailed;
        }
        if (n == 0)
            return kWaitTimeout;
        if ((fds[0].revents & POLLIN) && CheckStopEvent())
            return kWaitStop;
        if (fds[1].revents != 0)
            return kWaitSocket;
        if ((fds[2].revents & POLLIN) && other.Wait(0))
        {
            // Taken: the mux thread may wake the pipe again at its next drop below the mark.
            if (&other == &m_refill)
                RefillTaken();
            return kWaitOther;
        }
        if (timeoutMs == 0)
            return kWaitTimeout;
    }
}

int DataPipe::ReceiveMore(uint32_t timeoutMs)
{
    int size = static_cast<int>(m_rx.size() - m_rxLength);
    const int status = m_coreSocket.ReadStatus(m_rx.data() + m_rxLength, &size, timeoutMs);
    if (status == CCoreSocket::STATUS_DATA)
        m_rxLength += static_cast<size_t>(size);
    return status;
}

bool DataPipe::FindEnvelope(size_t& start, size_t& end) const
{
    return FindPipeEnvelope(m_rx.data(), m_rxLength, start, end);
}

void DataPipe::Consume(size_t count)
{
    ConsumeReceived(m_rx, m_rxLength, count);
}

void DataPipe::SetLastResult(int code, std::string text)
{
    m_lastCode = code;
    m_lastText = std::move(text);
}

void DataPipe::Refuse(int seqNum, size_t size, int code, std::string text)
{
    if (StreamType() == 0)
        AddRefusal({seqNum, static_cast<int>(size), Bandwidth(), code, text});
    SetLastResult(code, std::move(text));
}

void DataPipe::EndFor(std::string reason)
{
    if (m_endReason.empty())
        m_endReason = std::move(reason);
}

std::string DataPipe::FailNotice(const std::string& reason)
{
    // The reasons are made here from words and numbers: nothing to escape.
    std::string notice = "<Fail reason=\"" + reason + "\"/>";
    notice.push_back('\0');
    return notice;
}

void DataPipe::ReportEnd()
{
    if (m_endReason.empty())
        return;
    KLOG(kError, "DataService [ch:P%d port:%d bw:%d] pipe ended: %s", Channel(), Port(), Bandwidth(),
         m_endReason.c_str());
    // A short notice into a connection that is ending: never waited for.
    const std::string notice = FailNotice(m_endReason);
    if (m_coreSocket.m_socket >= 0)
        (void)::send(m_coreSocket.m_socket, notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool DataPipe::SendGetData()
{
    // Each packet refused since the last request is named to the broker, which tells the client;
    // the last result alone names only the latest. The texts hold only digits, blanks and
    // parentheses: nothing to escape.
    std::vector<SPacketRefusal> refusals = TakeRefusals();
    std::string request = "<GetData expectBW=\"" + std::to_string(Bandwidth()) + "\">";
    for (const SPacketRefusal& r : refusals)
        request += "<Refused seqNum=\"" + std::to_string(r.seqNum) + "\" size=\"" + std::to_string(r.size) +
                   "\" bandwidth=\"" + std::to_string(r.bandwidth) + "\" errorCode=\"" +
                   std::to_string(r.code) + "\">" + r.text + "</Refused>";
    request += "<lastResult errorCode=\"" + std::to_string(m_lastCode) + "\">" +
               (m_lastCode == 0 ? "NO ERROR" : m_lastText) + "</lastResult></GetData>";
    request.push_back('\0');
    KLOG(LOGX_LEVEL_DEBUG3, "DataService [ch:P%d port:%d bw:%d] sending <GetData> req", Channel(), Port(),
         Bandwidth());
    if (m_coreSocket.BlockingWrite(request.data(), static_cast<int>(request.size())))
        return true;
    // Told by the pipe that takes this one's place, if any.
    PutBackRefusals(std::move(refusals));
    return false;
}

bool DataPipe::StoreKeys(GetDataResponse& response)
{
    if (!m_skarvel)
        return false;
    DataKeyRecord& first = response.keys.front();
    const SCRAMBLER_API_STATUS rc = m_skarvel->SetCW(first.cw.data(), static_cast<int>(first.cw.size()));
    if (rc != SCRAMBLER_API_OK)
    {
        KLOG(kError, "SetCW failed on packet encryption, ret --> %d", static_cast<int>(rc));
        return false;
    }
    m_keys = std::move(response.keys);
    m_caLevel = response.caLevel;
    m_keyed = true;
    m_waitingForKeys = false;
    m_keysExpiredLogged = false;
    return true;
}

int DataPipe::ReceiveAfterStop()
{
    const int fd = m_coreSocket.m_socket;
    if (fd < 0 || m_rxLength == m_rx.size())
        return CCoreSocket::STATUS_STOPPED;
    // Short: the broker writes the answer before it closes, so it is here or not coming.
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
        return CCoreSocket::STATUS_TIMEOUT;
    const ssize_t got = ::recv(fd, m_rx.data() + m_rxLength, m_rx.size() - m_rxLength, MSG_DONTWAIT);
    if (got > 0)
    {
        m_rxLength += static_cast<size_t>(got);
        return CCoreSocket::STATUS_DATA;
    }
    return got == 0 ? CCoreSocket::STATUS_CLOSED : CCoreSocket::STATUS_TIMEOUT;
}

int DataPipe::GetContent(Packet& packet, int& sequence)
{
    // A pipe asked to stop asks for nothing more: an answer would come after it ended, and be lost.
    if (CheckStopEvent())
        return 0;
    if (!SendGetData())
    {
        KLOG(LOGX_LEVEL_INFO, "DataService [ch:P%d port:%d bw:%d] socket write failed for <GetData> request",
             Channel(), Port(), Bandwidth());
        return 5;
    }
    size_t start = 0;
    size_t end = 0;
    // Waits for more bytes; 0 to go on, else the result GetContent returns.
    auto receive = [&]() -> int
    {
        for (;;)
        {
            if (m_rxLength == m_rx.size())
            {
                EndFor("answer larger than " + std::to_string(kReceiveSize) + " bytes");
                KLOG(kError,
                     "DataService [ch:P%d port:%d bw:%d] GetContent unable to receive data totalSize %d > %d "
                     " maxSize",
                     Channel(), Port(), Bandwidth(), static_cast<int>(m_rxLength) + 1, kReceiveSize);
                return 0;
            }
            switch (WaitFor(m_flush, -1))
            {
            case kWaitStop:
                // The answer to the request sent is taken if it is already here.
                if (ReceiveAfterStop() == CCoreSocket::STATUS_DATA)
                    return -1;
                if (m_rxLength > 0)
                    KLOG(kError,
                         "DataService [ch:P%d port:%d bw:%d] stopped with %d bytes of an answer that is not "
                         "whole: they are dropped",
                         Channel(), Port(), Bandwidth(), static_cast<int>(m_rxLength));
                return 0;
            case kWaitFailed:
                return 0;
            case kWaitOther:
                if (StreamType() == 1)
                    FrameStreamBytes();
                continue;
            case kWaitTimeout:
                continue;
            case kWaitSocket:
                break;
            }
            const int status = ReceiveMore(10);
            if (status == CCoreSocket::STATUS_DATA)
                return -1;
            if (status == CCoreSocket::STATUS_TIMEOUT)
                continue;
            return status == CCoreSocket::STATUS_CLOSED ? 5 : 0;
        }
    };
    while (!FindEnvelope(start, end))
    {
        const int r = receive();
        if (r >= 0)
            return r;
    }
    GetDataResponse response;
    const int parsed = ParseGetDataResponse(m_rx.data() + start, end - start, ConditionalAccess(), response);
    // A NUL ends the envelope text; it is not part of what follows.
    const size_t past = end < m_rxLength && m_rx[end] == '\0' ? end + 1 : end;
    switch (parsed)
    {
    case GDR_DATA:
    {
        SetLastResult(0, "NO ERROR");
        // Size and offset come from the peer: the whole attachment must lie inside the buffer.
        const int64_t need = static_cast<int64_t>(end) + response.offset + response.size;
        if (need > kReceiveSize)
        {
            EndFor("answer of " + std::to_string(need) + " bytes, larger than " +
                   std::to_string(kReceiveSize) + " bytes");
            KLOG(kError, "DataService [ch:P%d port:%d bw:%d] GetContent data size(%d) > max(%d)", Channel(),
                 Port(), Bandwidth(), static_cast<int>(std::min<int64_t>(need, 0x7FFFFFFF)), kReceiveSize);
            return 0;
        }
        while (static_cast<int64_t>(m_rxLength) < need)
        {
            const int r = receive();
            if (r >= 0)
                return r;
        }
        const char* from = m_rx.data() + end + response.offset;
        packet.data.assign(from, from + response.size);
        packet.portOffset = response.portNumOffset;
        packet.seqNum = response.seqNum;
        sequence = response.seqNum;
        Consume(static_cast<size_t>(need));
        KLOG(LOGX_LEVEL_DEBUG3,
             "DataService [ch:P%d port:%d portOff:%d bw:%d] got <GetData> rsp [data size: %d]", Channel(),
             Port(), packet.portOffset, Bandwidth(), static_cast<int>(packet.data.size()));
        return 1;
    }
    case GDR_EMPTY:
        Consume(past);
        sequence = response.seqNum;
        Refuse(response.seqNum, 0, 3, "packet size less than min hdlc frame size 1 byte");
        return 2;
    case GDR_KEYS:
        Consume(past);
        return StoreKeys(response) ? 3 : 4;
    case GDR_BAD_KEYS:
        Consume(past);
        return 4;
    case GDR_CLOSE:
        Consume(past);
        return 5;
    default:
        EndFor("answer to GetData not understood");
        KLOG(kError, "DataService [ch:P%d port:%d bw:%d] GetContent recvd zero length binary attachment",
             Channel(), Port(), Bandwidth());
        return 0;
    }
}

size_t DataPipe::HeldContentBytes() const
{
    return QueuedBytes() + StreamBytes() + m_heldBytes;
}

bool DataPipe::NeedsContent() const
{
    return HeldContentBytes() < static_cast<size_t>(std::max(LowWater(), 1));
}

int DataPipe::RefillQueue()
{
    {
        std::lock_guard lock(m_alfnMutex);
        if (m_caLevel > 0 && !m_haveAlfn)
            return 1;
    }
    // Asks only while what the pipe holds is below its low-water mark: one answer adds at most a
    // receive buffer, so the pipe holds at most that much beyond the mark, and a client that is
    // not asked waits (its "delivered" means "taken by Corvane's queue").
    bool keyRound = m_waitingForKeys && !NeedsContent();
    while (keyRound || NeedsContent())
    {
        keyRound = false;
        Packet packet;
        int sequence = 0;
        switch (GetContent(packet, sequence))
        {
        case 1:
            if (sequence != m_expectedSeq)
                KLOG_REPEAT(kWarning,
                            "DataService [ch:P%d port:%d bw:%d] sequence number mismatch (actual) %d != %d "
                            "(expected)",
                            Channel(), Port(), Bandwidth(), sequence, m_expectedSeq);
            m_expectedSeq = sequence + 1;
            if (StreamType() == 1)
            {
                AppendStreamBytes(packet.data);
                while (StreamBytes() >= static_cast<size_t>(Bandwidth()))
                    if (!FrameStreamBytes())
                        break;
            }
            else
            {
                PacketizeAndQueue(std::move(packet));
            }
            if (m_lastCode != 0)
                KLOG_REPEAT(kWarning, "DataService [ch:P%d port:%d bw:%d seq:%d] %s", Channel(), Port(),
                            Bandwidth(), sequence, m_lastText.c_str());
            break;
        case 2:
            if (!NeedsContent())
                return 1;
            ++m_expectedSeq;
            // The client has nothing now: wait for the next refill rather than asking again at once.
            return 1;
        case 3:
            ReleaseHeldPackets();
            break;
        case 4:
            return 1;
        case 5:
            return 5;
        default:
            return 2;
        }
    }
    return 1;
}

bool DataPipe::CheckPort(int offset, uint16_t& port)
{
    const int target = Port() + offset;
    if (offset == 0)
    {
        port = static_cast<uint16_t>(target);
        return true;
    }
    // Without the mux thread's registry no other port can be proven free.
    if (target < 1 || target > 0xFFFF || target == kServiceInfoPort || m_ports == nullptr ||
        m_ports->IsDataPort(target))
    {
        KLOG(kError,
             "DataService [ch:P%d port:%d bw:%d] packet dropped: port offset %d gives port %d, which is not "
             "this service's",
             Channel(), Port(), Bandwidth(), offset, target);
        return false;
    }
    port = static_cast<uint16_t>(target);
    return true;
}

bool DataPipe::SelectKey()
{
    if (!m_keyed || m_keys.empty() || !m_skarvel)
        return false;
    uint32_t alfn = 0;
    {
        std::lock_guard lock(m_alfnMutex);
        alfn = m_alfn;
    }
    if (alfn <= m_keys[0].alfnExpiration)
        return true;
    if (m_keys.size() > 1 && alfn < m_keys[1].alfnExpiration)
    {
        m_keys.erase(m_keys.begin());
        const SCRAMBLER_API_STATUS rc =
            m_skarvel->SetCW(m_keys[0].cw.data(), static_cast<int>(m_keys[0].cw.size()));
        if (rc != SCRAMBLER_API_OK)
        {
            KLOG(kWarning, "SetCW failed on packet encryption, ret --> %d", static_cast<int>(rc));
            m_keyed = false;
            return false;
        }
        return true;
    }
    if (!m_keysExpiredLogged)
    {
        KLOG(kWarning, "both keys expired current: %08X which is greater than %08X & %08X", alfn,
             m_keys[0].alfnExpiration,
             m_keys.size() > 1 ? m_keys[1].alfnExpiration : m_keys[0].alfnExpiration);
        KLOG(kError, "DataService [ch:P%d port:%d bw:%d] content held until new control words arrive",
             Channel(), Port(), Bandwidth());
        m_keysExpiredLogged = true;
    }
    return false;
}

void DataPipe::HoldPacket(Packet&& packet)
{
    // Content waits for a valid control word; what exceeds the bound is the oldest and goes.
    const size_t limit = static_cast<size_t>(std::max(8 * Bandwidth(), kReceiveSize));
    m_heldBytes += packet.data.size();
    m_held.push_back(std::move(packet));
    while (m_heldBytes > limit && m_held.size() > 1)
    {
        KLOG_REPEAT(kError,
                    "DataService [ch:P%d port:%d bw:%d] packet of %d bytes dropped: no valid control word",
                    Channel(), Port(), Bandwidth(), static_cast<int>(m_held.front().data.size()));
        m_heldBytes -= m_held.front().data.size();
        m_held.pop_front();
    }
}

void DataPipe::ReleaseHeldPackets()
{
    std::deque<Packet> held;
    held.swap(m_held);
    m_heldBytes = 0;
    for (auto& p : held)
        PacketizeAndQueue(std::move(p));
    if (StreamType() == 1)
        while (StreamBytes() >= static_cast<size_t>(Bandwidth()))
            if (!FrameStreamBytes())
                break;
}

bool DataPipe::FrameStreamBytes()
{
    return PacketizeAndQueue(Packet{});
}

void DataPipe::AppendStreamBytes(const std::vector<uint8_t>& data)
{
    // Bytes already framed leave the front here, once per answer rather than once per frame.
    if (m_streamHead > 0)
    {
        m_stream.erase(m_stream.begin(), m_stream.begin() + static_cast<std::ptrdiff_t>(m_streamHead));
        m_streamHead = 0;
    }
    m_stream.insert(m_stream.end(), data.begin(), data.end());
    // Only bytes waiting for a control word pile up: past the bound the oldest go, as held packets do.
    const size_t limit = static_cast<size_t>(std::max(LowWater(), 0)) + 2 * kReceiveSize;
    if (m_stream.size() > limit)
    {
        const size_t drop = m_stream.size() - limit;
        KLOG_REPEAT(kError,
                    "DataService [ch:P%d port:%d bw:%d] %d stream bytes dropped: no valid control word",
                    Channel(), Port(), Bandwidth(), static_cast<int>(drop));
        m_stream.erase(m_stream.begin(), m_stream.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

bool DataPipe::PacketizeAndQueue(Packet&& packet)
{
    const bool stream = StreamType() == 1;
    const bool scramble = m_caLevel > 0;
    const size_t bw = static_cast<size_t>(std::max(Bandwidth(), 0));
    // What goes into the frame: a plain stream is framed straight from its byte queue; a packet
    // (its own buffer) and a scrambled stream (a copy, scrambled in place) from m_payload.
    std::vector<uint8_t>& data = m_payload;
    data.clear();
    const uint8_t* payload = nullptr;
    size_t length = 0;
    int portOffset = 0;
    int seqNum = 0;
    if (stream)
    {
        length = std::min(bw, StreamBytes());
        if (length == 0)
            return false;
        payload = m_stream.data() + m_streamHead;
    }
    else
    {
        if (packet.data.size() > bw)
        {
            Refuse(packet.seqNum, packet.data.size(), 1,
                   Format("Packet size(%d bytes) exceeds bandwidth size(%d bytes)",
                          static_cast<int>(packet.data.size()), Bandwidth()));
            return false;
        }
        data.swap(packet.data);
        portOffset = packet.portOffset;
        seqNum = packet.seqNum;
    }
    if (scramble && !SelectKey())
    {
        // Stream bytes stay where they are; a packet waits in the bounded hold.
        m_waitingForKeys = true;
        if (!stream)
            HoldPacket(Packet{std::vector<uint8_t>(data), portOffset, seqNum});
        return false;
    }
    // The scrambler's start value depends on the length, so a shortened stream packet is
    // scrambled again from its plain bytes.
    auto scrambled = [&](size_t n)
    {
        data.assign(payload, payload + n);
        const SCRAMBLER_API_STATUS rc = m_skarvel->Encrypt(data.data(), data.size());
        if (rc != SCRAMBLER_API_OK)
            KLOG(kWarning, "SetCW failed on packet encryption, ret --> %d", static_cast<int>(rc));
        return hdlc_escaped_length(data.data(), data.size());
    };
    if (stream)
    {
        size_t e = scramble ? scrambled(length) : hdlc_escaped_length(payload, length);
        while (e > bw && length > 1)
        {
            const size_t cut = std::min((e - bw + 1) / 2, length - 1);
            length -= cut;
            // Plain bytes: what leaves the packet is all that changes its escaped length.
            e = scramble ? scrambled(length) : e - hdlc_escaped_length(payload + length, cut);
        }
        // What was cut stays in front of anything still waiting, so the stream keeps its order.
        m_streamHead += length;
        SetRate(static_cast<int>(e));
        if (scramble)
            payload = data.data();
    }
    else
    {
        if (scramble && !data.empty())
        {
            const SCRAMBLER_API_STATUS rc = m_skarvel->Encrypt(data.data(), data.size());
            if (rc != SCRAMBLER_API_OK)
                KLOG(kWarning, "SetCW failed on packet encryption, ret --> %d", static_cast<int>(rc));
        }
        payload = data.data();
        length = data.size();
        // A packet within BW escapes to at most 2 x BW; only the frame limit needs the escaped length.
        if (2 * length > static_cast<size_t>(kMaxHdlcFrame))
        {
            const size_t e = hdlc_escaped_length(payload, length);
            if (e > static_cast<size_t>(kMaxHdlcFrame))
            {
                Refuse(
                    seqNum, length, 2,
                    Format("Packet size(%d bytes) escaped to %d bytes which exceeds max hdlc frame size(%d "
                           "bytes)",
                           static_cast<int>(length), static_cast<int>(e), kMaxHdlcFrame));
                return false;
            }
        }
        if (length == 0)
        {
            Refuse(seqNum, 0, 3, "packet size less than min hdlc frame size 1 byte");
            return false;
        }
    }
    HdlcFrameHeader header;
    if (!CheckPort(portOffset, header.port))
        return false;
    header.type = m_caLevel < 1 ? HDLC_TYPE_PLAIN : HDLC_TYPE_SCRAMBLED;
    if (header.type == HDLC_TYPE_SCRAMBLED)
    {
        header.keySequence = m_keys[0].seqNum;
        header.ecmLength = static_cast<uint8_t>(m_keys[0].ecm.size());
        header.ecm = m_keys[0].ecm.data();
    }
    header.sequence = m_frameSeq++;
    header.payload = payload;
    header.payloadLength = length;
    const size_t capacity = 2 * bw + static_cast<size_t>(Allowance()) + (ConditionalAccess() ? 23 : 6);
    std::vector<uint8_t> frame = TakeFrameBuffer();
    frame.resize(capacity);
    const size_t framed = hdlc_build_frame(header, frame.data(), frame.size());
    if (framed == 0)
    {
        KLOG(kError, "DataService [ch:P%d id:%d bw:%d] memory access problem [allocated(%d) < current(%d)]",
             Channel(), Port(), Bandwidth(), static_cast<int>(capacity),
             static_cast<int>(hdlc_frame_length(header)));
        --m_frameSeq;
        return false;
    }
    frame.resize(framed);
    if (stream)
        QueueFrame(std::move(frame));
    else
        QueueFrame(std::move(frame), seqNum, static_cast<int>(length));
    KLOG(LOGX_LEVEL_DEBUG2, "id:%d byteQ:%d(lQ:%d) msgQ:%d Byte:%d", Port(), static_cast<int>(StreamBytes()),
         0, static_cast<int>(QueuedFrames()), static_cast<int>(QueuedBytes()));
    return true;
}

int DataPipe::ReadPendingMessage()
{
    const int status = ReceiveMore(10);
    if (status == CCoreSocket::STATUS_TIMEOUT)
        return 2; // woken without bytes: nothing to answer
    if (status != CCoreSocket::STATUS_DATA)
        return 5;
    size_t start = 0;
    size_t end = 0;
    // Part of an answer waits for the rest, as long as the buffer can take it.
    if (!FindEnvelope(start, end))
    {
        if (m_rxLength < m_rx.size())
            return 2;
        EndFor("more than " + std::to_string(kReceiveSize) + " bytes sent without a GetData request");
        return 5;
    }
    GetDataResponse response;
    const int parsed = ParseGetDataResponse(m_rx.data() + start, end - start, ConditionalAccess(), response);
    Consume(end < m_rxLength && m_rx[end] == '\0' ? end + 1 : end);
    if (parsed == GDR_EMPTY)
        return 2;
    // A CloseSession may come at any time; content only as the answer to a request.
    if (parsed != GDR_CLOSE)
        EndFor("answer sent without a GetData request");
    return 5;
}

bool DataPipe::ClassThreadProc()
{
    m_ran = true;
    if (m_socketTaken)
        *m_socketTaken = true;
    m_hThreadReadyEvent->Set();
    const char* qos = StreamType() == 1 ? "STD-STREAM" : "STD-PACKET";
    const char* ca = ConditionalAccess() ? "TRUE" : "FALSE";
    KLOG(LOGX_LEVEL_INFO, "DataService [ch:P%d port:%d bw:%d seq:%d qos:\"%s\" ca:\"%s\" level:%d] Started",
         Channel(), Port(), Bandwidth(), static_cast<int>(m_frameSeq), qos, ca, m_caLevel);
    try
    {
        int r = RefillQueue();
        if (r != 1)
        {
            KLOG(kError, "DataService [ch:P%d port:%d bw:%d seqNum:%d] RefillQueue failed", Channel(), Port(),
                 Bandwidth(), static_cast<int>(m_frameSeq));
        }
        else
        {
            size_t noted = static_cast<size_t>(std::max(LowWater(), 0));
            for (bool running = true; running;)
            {
                const size_t queued = QueuedBytes();
                if (queued < noted)
                {
                    KLOG(LOGX_LEVEL_DEBUG1, "DataService [ch:P%d port:%d bw:%d] status: LWM new: %d old: %d",
                         Channel(), Port(), Bandwidth(), static_cast<int>(queued), static_cast<int>(noted));
                    noted = queued;
                }
                switch (WaitFor(m_refill, 200))
                {
                case kWaitStop:
                    KLOG(LOGX_LEVEL_DEBUG1, "DataService [ch:P%d port:%d bw:%d seq:%d] Received STOP event",
                         Channel(), Port(), Bandwidth(), static_cast<int>(m_frameSeq));
                    running = false;
                    break;
                case kWaitOther:
                    running = RefillQueue() == 1;
                    break;
                case kWaitSocket:
                    running = ReadPendingMessage() == 2 && (!IsBelowLowWater() || RefillQueue() == 1);
                    break;
                case kWaitTimeout:
                    break;
                case kWaitFailed:
                    KLOG(LOGX_LEVEL_INFO,
                         "DataService [ch:P%d port:%d bw:%d seq:%d] WaitForMultipleObject failed: %d",
                         Channel(), Port(), Bandwidth(), static_cast<int>(m_frameSeq), errno);
                    running = false;
                    break;
                }
            }
        }
        if (StreamType() == 1)
            while (FrameStreamBytes())
            {
            }
    }
    catch (int code)
    {
        KLOG(kError, "DataService [ch:P%d port:%d bw:%d] ended by socket exception %d", Channel(), Port(),
             Bandwidth(), code);
    }
    catch (const std::exception& e)
    {
        KLOG(kError, "DataService [ch:P%d port:%d bw:%d] ended by exception: %s", Channel(), Port(),
             Bandwidth(), e.what());
    }
    ReportEnd();
    KLOG(LOGX_LEVEL_INFO, "DataService [ch:P%d port:%d bw:%d seq:%d qos:\"%s\" ca:\"%s\" level:%d] Stopped",
         Channel(), Port(), Bandwidth(), static_cast<int>(m_frameSeq), qos, ca, m_caLevel);
    m_coreSocket.Close();
    SetStopped();
    m_ended.Set();
    m_hThreadReadyEvent->Set();
    return true;
}
