/*
 * Keeps the link to the Tarvex unit over TCP or UDP: Connect opens it and registers the channels,
 * ReadRequest delivers one request, the caller fills the payload area it is handed, and
 * SendResponse sends the answer from that same buffer. Over TCP, requests and responses carry an
 * envelope with two echo words and a CRC, and one cut short ends the link, because the stream
 * would lose its alignment. Requests read ahead of their turn wait in m_pending with their own
 * echo words and quiet time. m_buffer and the echo fields serve one request at a time, so each is
 * answered before the next is read.
 */
#include "TarvexLink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Event.h"
#include "FrameLinkWire.h"
#include "LittleEndian.h"
#include "Logger.h"
#include "Tick.h"

namespace
{
// Wraps after about 49.7 days (2^32 ms), so it only stamps m_lastSend and m_lastReceive; deadlines
// and waits use NowMs64.
uint32_t NowMs()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t NowMs64()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

using LittleEndian::GetU32;
using LittleEndian::PutU32;

// Results of ReadExact and WriteAll beside -1 for an error. m_core.Read has a -2 of its own, which
// means try again and does not leave ReadExact.
constexpr int kReadStopped = -2;
constexpr int kReadTimeout = -3;
// m_buffer holds link header, body header and payload in a row. TCP sends from offset 0 and UDP
// from kBufferOffsetBody, so the payload is not copied.
constexpr size_t kBufferOffsetBody = TarvexLink::kLinkHeaderLen;
constexpr size_t kBufferOffsetPayload = TarvexLink::kLinkHeaderLen + TarvexLink::kBodyHeaderLen;
} // namespace

// The buffer gets its full size here and must keep it, because ReadRequest hands out a pointer
// into it. A bad address is only logged.
TarvexLink::TarvexLink(std::string tarvexIp, uint16_t tarvexPort, const std::unique_ptr<Event>* stopEvent,
                       TarvexLinkSettings settings)
    : m_tarvexIp(std::move(tarvexIp)), m_tarvexPort(tarvexPort), m_stopEvent(stopEvent), m_settings(settings),
      m_core(stopEvent), m_buffer(kBufferOffsetPayload + kPayloadCapacity, 0)
{
    m_crc.Init(32);
    m_lastSend = NowMs();
    if (!CUDPSocket::MakeAddress(m_tarvexIp.c_str(), m_tarvexPort, m_tarvexAddr))
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "Tarvex address \"%s\" is not an IPv4 address",
             m_tarvexIp.c_str());
    ResetSocket();
}

TarvexLink::~TarvexLink()
{
    CloseSocket();
}

// Queued requests go with the socket: their echo words belong to the connection they came on and
// must not be answered on the next one.
void TarvexLink::CloseSocket()
{
    m_core.Close();
    m_pending.clear();
}

bool TarvexLink::ResetSocket()
{
    CloseSocket();
    if (!m_core.Create())
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "tarvex tcp socket create failed errno %d",
             m_core.LastError());
        return false;
    }
    int on = 1;
    (void)::setsockopt(m_core.m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return true;
}

int TarvexLink::WaitFd() const
{
    return m_tcp ? m_core.m_socket : m_udpRequests.GetSocket();
}

// Returns 1 when linked and registered, 0 when the attempt failed, and -1 when a TCP attempt was
// ended by the stop event or a failed wait. On a live link it returns 1 at once and does not
// register the channels given.
int TarvexLink::Connect(const std::vector<int>& channels)
{
    if (m_linked)
        return 1;
    if (m_tcp)
    {
        int rc = ConnectTcp();
        if (rc < 0)
            return -1;
    }
    else
        m_linked = ConnectUdp();

    if (m_linked && !RegisterChannels(channels))
    {
        // A failed registration leaves the TCP stream at an unknown point, perhaps with a reply
        // still to come, so the next attempt needs a new socket.
        if (m_tcp)
        {
            CloseSocket();
            ResetSocket();
        }
        m_linked = false;
    }
    return m_linked ? 1 : 0;
}

// Returns 1, 0 or -1. EISCONN counts as success; EALREADY means an earlier attempt is still under
// way, so the socket is kept and the next call goes on with it.
int TarvexLink::ConnectTcp()
{
    KLOG(LOGX_LEVEL_DEBUG1, "Connecting to Tarvex");
    if (m_core.m_socket < 0 && !ResetSocket())
        return 0;
    sockaddr_in addr = m_tarvexAddr;
    addr.sin_port = htons(m_settings.tcpPort);
    bool connected = false;
    try
    {
        connected = m_core.Connect(addr, m_settings.connectTimeoutMs);
    }
    catch (int code)
    {
        // The stop event (0) or a failed wait ends the attempt; the thread then ends.
        if (code != 0)
            KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "tarvex tcp socket connect exception ret %d", code);
        m_linked = false;
        return -1;
    }
    int err = connected ? 0 : m_core.LastError();
    if (err == 0 || err == EISCONN)
    {
        m_linked = true;
        m_pending.clear();
        m_quietAt = NowMs64();
        return 1;
    }
    if (err != EALREADY)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "socket connect error code %08X",
             static_cast<unsigned>(err));
        // A refused or timed-out socket is not connected again; the next attempt starts afresh.
        ResetSocket();
    }
    return 0;
}

// Connecting a UDP socket sends nothing; it fixes the peer and makes the kernel choose a local
// address, which getsockname then reads. Any failed step fails the whole attempt.
bool TarvexLink::ConnectUdp()
{
    if (m_udpSend.ConnectAddr(m_tarvexAddr) != S_OK)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "UDP socket toward Tarvex(%s) failed", m_tarvexIp.c_str());
        return false;
    }
    // The unit sends its requests to the address we announce; the address the kernel chose for
    // the route toward the unit is the one it can reach (a host-name lookup may give a loopback
    // alias instead).
    sockaddr_in own{};
    socklen_t len = sizeof(own);
    char text[INET_ADDRSTRLEN] = "";
    if (::getsockname(m_udpSend.GetSocket(), reinterpret_cast<sockaddr*>(&own), &len) != 0 ||
        ::inet_ntop(AF_INET, &own.sin_addr, text, sizeof(text)) == nullptr)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "own address toward Tarvex(%s) unknown", m_tarvexIp.c_str());
        return false;
    }
    m_ownAddress = text;
    m_quietAt = NowMs64();
    if (m_udpSpare.Bind("0.0.0.0", m_settings.udpSparePort) != S_OK)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "UDP bind to local port %u failed", m_settings.udpSparePort);
        return false;
    }
    if (m_udpRequests.Bind("0.0.0.0", m_settings.udpRequestPort) != S_OK)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "UDP bind to local port %u failed",
             m_settings.udpRequestPort);
        return false;
    }
    return true;
}

bool TarvexLink::RegisterChannels(const std::vector<int>& channels)
{
    return m_tcp ? RegisterTcp(channels) : RegisterUdp(channels);
}

// Layout: 0, 1, channel, flag, port low byte first, then the own address as NUL-terminated text.
// Port 5000 (0x1388) goes out as 0x88 0x13, and an 11-character address gives 6 + 11 + 1 = 18
// bytes. ConnectUdp must have set m_ownAddress before.
bool TarvexLink::SendControlDatagram(uint8_t channel, uint8_t flag, uint16_t port)
{
    uint8_t msg[6 + INET_ADDRSTRLEN] = {
        0, 1, channel, flag, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)};
    size_t n = m_ownAddress.size();
    std::memcpy(msg + 6, m_ownAddress.c_str(), n + 1);
    return m_udpSend.Send(msg, 7 + n) == S_OK;
}

// No reply is awaited and the send results are not looked at, so true does not mean that the unit
// received the registration.
bool TarvexLink::RegisterUdp(const std::vector<int>& channels)
{
    uint16_t port = m_udpRequests.GetLocalPort();
    SendControlDatagram(kOpeningChannel, 1, port);
    // The unit takes UDP registrations for its first three channels only.
    for (int ch : channels)
        if (ch >= 0 && ch <= 2)
            SendControlDatagram(static_cast<uint8_t>(ch), 0, port);
    return true;
}

// Reads until count bytes are in, with one deadline for the whole count, not one per read; a
// negative timeout waits without limit. Returns fewer bytes when the peer closed or time ran out
// part way, 0 when it closed before the first byte, and kReadTimeout when time ran out with
// nothing read. kReadStopped and -1 do not tell how many bytes were already taken, so the caller
// cannot resume the message.
int TarvexLink::ReadExact(uint8_t* out, size_t count, int timeoutMs)
{
    size_t got = 0;
    uint64_t deadline = timeoutMs < 0 ? 0 : NowMs64() + static_cast<uint64_t>(timeoutMs);
    while (got < count)
    {
        if (m_core.m_socket < 0)
            return -1;
        uint32_t wait = INFINITE;
        if (timeoutMs >= 0)
        {
            uint64_t now = NowMs64();
            wait = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
        }
        int n;
        try
        {
            n = m_core.Read(reinterpret_cast<char*>(out + got), static_cast<int>(count - got), wait);
        }
        catch (int code)
        {
            if (code == 0)
                return kReadStopped;
            // The peer closed or reset the connection while we waited.
            m_lastError = m_core.LastError();
            return static_cast<int>(got);
        }
        if (n == 0)
            return static_cast<int>(got);
        if (n == -3)
            return got == 0 ? kReadTimeout : static_cast<int>(got);
        if (n == -2)
            continue;
        if (n < 0)
        {
            m_lastError = m_core.LastError();
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<int>(got);
}

// All or nothing: returns count, or a negative result that does not tell how much had left. After
// a failure the stream may hold part of a message.
int TarvexLink::WriteAll(const uint8_t* data, size_t count)
{
    try
    {
        if (m_core.BlockingWriteEx(data, static_cast<int>(count), m_settings.writeTimeoutMs))
            return static_cast<int>(count);
        m_lastError = m_core.LastError();
        return m_lastError == ETIMEDOUT ? kReadTimeout : -1;
    }
    catch (int code)
    {
        return code == 0 ? kReadStopped : -1;
    }
}

void TarvexLink::FlushOldData()
{
    // Whatever the unit sent before this registration is stale. Whole messages are dropped so the
    // stream stays aligned, and the flush is bounded: a unit that keeps asking would otherwise
    // hold the registration forever.
    size_t total = 0;
    uint64_t limit = NowMs64() + m_settings.flushLimitMs;
    uint8_t buf[kMaxRequestLen];
    while (NowMs64() < limit)
    {
        int n = ReadExact(buf, 4, static_cast<int>(m_settings.flushQuietMs));
        if (n == kReadTimeout || n <= 0)
            break;
        total += static_cast<size_t>(n);
        if (n < 4)
            break;
        uint32_t id = GetU32(buf);
        size_t rest = 0;
        // A registration message is 16 bytes, 4 of id and 12 more; a request's body length stands
        // at offset 16 of its header.
        if (id == kRegistrationMsgId)
            rest = 12;
        else if (id == kRequestMsgId)
        {
            int h = ReadExact(buf + 4, kLinkHeaderLen - 4, static_cast<int>(m_settings.flushQuietMs));
            if (h != static_cast<int>(kLinkHeaderLen - 4))
                break;
            total += static_cast<size_t>(h);
            rest = GetU32(buf + 16);
            if (rest + kLinkHeaderLen > kMaxRequestLen)
                rest = 0;
        }
        else
        {
            // Not a message of this link: drop what is there and go on at the next silence.
            int d;
            while ((d = ReadExact(buf, sizeof(buf), 0)) > 0)
                total += static_cast<size_t>(d);
            if (d == kReadStopped || d == -1)
                break;
            continue;
        }
        if (rest > 0)
        {
            int r = ReadExact(buf, rest, static_cast<int>(m_settings.flushQuietMs));
            if (r <= 0)
                break;
            total += static_cast<size_t>(r);
        }
    }
    KLOG(LOGX_LEVEL_DEBUG1, "%d bytes of old data flushed out", static_cast<int>(total));
}

bool TarvexLink::ParseRequestHeader(const uint8_t* header, uint32_t& bodyLength)
{
    switch (FrameLinkWire::ParseRequestHeader(header, bodyLength))
    {
    case FrameLinkWire::HEADER_OK:
        return true;
    case FrameLinkWire::HEADER_WRONG_ID:
        KLOG_REPEAT(LOGX_LEVEL_INFO, "Wrong msgID in Indication");
        return false;
    default:
        KLOG_REPEAT(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "Wrong IND-REQ bodyLength:%d in Indication",
                    static_cast<int>(bodyLength));
        return false;
    }
}

// Ends the link in the middle of a message, as the bytes still missing would be taken for the next
// header. CloseSocket also empties m_pending, so queued requests are lost with it.
void TarvexLink::LoseLink(const char* what, int got, size_t wanted)
{
    KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING,
         "Kestrom Disconnected with Tarvex. %s: %d of %d bytes within %u ms", what, std::max(got, 0),
         static_cast<int>(wanted), m_settings.messageTimeoutMs);
    CloseSocket();
    ResetSocket();
    m_linked = false;
}

// bodyLength must have passed ParseRequestHeader, as body holds only kMaxRequestLen bytes. A short
// body ends the link, but a bad CRC does not: the whole body is consumed by then and the stream
// stands at the next message.
bool TarvexLink::TakeRequestBody(const uint8_t* header, uint32_t bodyLength, IndicationRequest& request)
{
    uint8_t body[kMaxRequestLen] = {};
    int got = bodyLength ? ReadExact(body, bodyLength, static_cast<int>(m_settings.messageTimeoutMs)) : 0;
    if (got == kReadStopped)
        return false;
    if (got != static_cast<int>(bodyLength))
    {
        KLOG(LOGX_LEVEL_INFO, "Unexpected read size in ReadIndication Asked:%d, got:%d",
             static_cast<int>(bodyLength), got == kReadTimeout ? 0 : got);
        LoseLink("Indication Request body incomplete", got == kReadTimeout ? 0 : got, bodyLength);
        return false;
    }
    // SendResponse puts these two words back unchanged. A request refused below has already
    // overwritten them, which is one reason why TakeWaiting saves them.
    m_echo1 = GetU32(header + 4);
    m_echo2 = GetU32(header + 8);
    switch (FrameLinkWire::ParseRequestBody(header, body, bodyLength, m_crc, request))
    {
    case FrameLinkWire::BODY_OK:
        return true;
    case FrameLinkWire::BODY_BAD_CRC:
        KLOG_REPEAT(LOGX_LEVEL_INFO, "CRC Error in Indication");
        return false;
    default:
        KLOG_REPEAT(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "Short IND-REQ bodyLength:%d in Indication",
                    static_cast<int>(bodyLength));
        return false;
    }
}

// Returns 16 for a whole reply, fewer for a short one, or a negative result. Requests that arrive
// before the reply are queued and the wait starts again, so registrationReplyTimeoutMs limits each
// read, not the whole call.
int TarvexLink::ReadRegistrationReply(uint8_t reply[16])
{
    for (;;)
    {
        const int wait = static_cast<int>(m_settings.registrationReplyTimeoutMs);
        int n = ReadExact(reply, 4, wait);
        if (n != 4)
            return n;
        uint32_t id = GetU32(reply);
        if (id != kRequestMsgId)
        {
            n = ReadExact(reply + 4, 12, wait);
            return n == 12 ? 16 : (n < 0 ? n : 4 + n);
        }
        // A request that the unit sent after the flush: keep it for the mux thread.
        uint8_t header[kLinkHeaderLen];
        std::memcpy(header, reply, 4);
        n = ReadExact(header + 4, kLinkHeaderLen - 4, wait);
        if (n != static_cast<int>(kLinkHeaderLen - 4))
            return n < 0 ? n : 0;
        uint32_t bodyLength = 0;
        if (!ParseRequestHeader(header, bodyLength))
            return -1;
        Pending p{};
        p.quietAt = m_quietAt;
        if (TakeRequestBody(header, bodyLength, p.request))
        {
            p.echo1 = m_echo1;
            p.echo2 = m_echo2;
            m_pending.push_back(p);
        }
    }
}

// The opening message goes first, then old data is flushed, then each channel is registered and
// its reply awaited before the next. Flushing only after the opening keeps an answer to it from
// being taken for a channel's reply.
bool TarvexLink::RegisterTcp(const std::vector<int>& channels)
{
    m_pending.clear();
    uint8_t msg[12];
    PutU32(msg, kRegistrationMsgId);
    PutU32(msg + 4, kOpeningChannel);
    PutU32(msg + 8, 1);
    if (WriteAll(msg, sizeof(msg)) != static_cast<int>(sizeof(msg)))
        return false;
    FlushOldData();
    // The flush ended on a quiet link (or its limit): what comes now is new.
    m_quietAt = NowMs64();
    for (int ch : channels)
    {
        PutU32(msg + 4, static_cast<uint32_t>(ch));
        PutU32(msg + 8, 0);
        if (WriteAll(msg, sizeof(msg)) != static_cast<int>(sizeof(msg)))
            return false;
        uint8_t reply[16];
        int n = ReadRegistrationReply(reply);
        if (!FrameLinkWire::IsRegistrationAccepted(reply, n))
        {
            KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "channel:P%d registration with Tarvex failed", ch + 1);
            return false;
        }
    }
    return true;
}

// Queued requests come first, in arrival order, and bring back the echo words and quiet time they
// were read with. On kRequest, payload points into m_buffer with room for kPayloadCapacity bytes;
// the next successful call rewrites the headers in the same buffer.
int TarvexLink::ReadRequest(IndicationRequest& request, uint8_t*& payload)
{
    int rc;
    if (!m_pending.empty())
    {
        request = m_pending.front().request;
        m_echo1 = m_pending.front().echo1;
        m_echo2 = m_pending.front().echo2;
        m_requestQuietAt = m_pending.front().quietAt;
        m_pending.pop_front();
        rc = kRequest;
    }
    else
    {
        m_requestQuietAt = m_quietAt;
        rc = m_tcp ? ReadIndication(request) : ReadUdpRequest(request, m_settings.udpReceiveTimeoutMs);
    }
    if (rc != kRequest)
        return rc;
    m_lastReceive = NowMs();
    KLOG(LOGX_LEVEL_DEBUG1, "got Indication request:[bc:%02d alfn:%08X ch:%02d]",
         static_cast<int>(request.bc), request.alfn, static_cast<int>(request.ch));
    PrepareResponse(request);
    payload = m_buffer.data() + kBufferOffsetPayload;
    return kRequest;
}

// A closed peer or a partial message replaces the socket, while a timeout with no byte read
// returns kWouldBlock and leaves the link up. The stop event clears m_linked but keeps the socket.
int TarvexLink::ReadIndication(IndicationRequest& request)
{
    uint8_t header[kLinkHeaderLen];
    // Called once the socket is readable: the first bytes are there, the rest must follow in time.
    int n = ReadExact(header, kLinkHeaderLen, static_cast<int>(m_settings.messageTimeoutMs));
    if (n == kReadStopped)
    {
        m_linked = false;
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING,
             "Kestrom Disconnected with Tarvex. Indication Request Receive failed");
        return kStopped;
    }
    if (n == -1)
    {
        KLOG_REPEAT(LOGX_LEVEL_INFO, "CoreSocket::read failed error:%u", static_cast<unsigned>(m_lastError));
        return kNothing;
    }
    if (n == kReadTimeout)
        return kWouldBlock;
    if (n == 0)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING,
             "Kestrom Disconnected with Tarvex. Indication Request Receive failed");
        // The unit closed its end: the next link starts on a new socket, not on this one.
        CloseSocket();
        ResetSocket();
        m_linked = false;
        return kNothing;
    }
    if (n != static_cast<int>(kLinkHeaderLen))
    {
        KLOG(LOGX_LEVEL_INFO, "Unexpected read size in ReadIndication");
        LoseLink("Indication Request header incomplete", n, kLinkHeaderLen);
        return kNothing;
    }
    uint32_t bodyLength = 0;
    if (!ParseRequestHeader(header, bodyLength))
        return kNothing;
    if (!TakeRequestBody(header, bodyLength, request))
        return kNothing;
    return kRequest;
}

void TarvexLink::NoteQuiet()
{
    m_quietAt = NowMs64();
}

// Counted from the last moment the link was noted quiet before the request: quiet at 1000 ms and
// asked at 1250 gives 250. It is 0 when no such moment was recorded, and capped at UINT32_MAX.
uint32_t TarvexLink::WaitedMs() const
{
    const uint64_t now = NowMs64();
    return m_requestQuietAt == 0 || now <= m_requestQuietAt
               ? 0
               : static_cast<uint32_t>(std::min<uint64_t>(now - m_requestQuietAt, UINT32_MAX));
}

// Looks without consuming: MSG_PEEK copies the header and FIONREAD counts the bytes buffered. With
// a 12-byte body it turns true once the header and those 12 bytes are there. A closed TCP peer
// polls as readable, but the peek gets 0 bytes and the result is false.
bool TarvexLink::RequestWaiting() const
{
    const int fd = WaitFd();
    if (fd < 0)
        return false;
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
        return false;
    if (!m_tcp)
        return true;
    // Only a whole message: the answer being built must not wait for the rest of the next one.
    uint8_t header[kLinkHeaderLen];
    if (::recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof header))
        return false;
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0)
        return false;
    const uint32_t bodyLength = GetU32(header + 16);
    // A message that is not a request is read at once: it is dropped, or ends the link.
    return GetU32(header) != kRequestMsgId || bodyLength + kLinkHeaderLen > kMaxRequestLen ||
           static_cast<size_t>(available) >= kLinkHeaderLen + bodyLength;
}

// Moves requests that have already arrived into m_pending without waiting for more. Those found in
// one pass share the quiet time from before it: quiet at 1000, three found at 1200, and each keeps
// 1000 while m_quietAt moves on once nothing is left.
void TarvexLink::TakeWaiting()
{
    // The reads below fill the fields of the request being answered: they are kept.
    const uint32_t echo1 = m_echo1;
    const uint32_t echo2 = m_echo2;
    const uint64_t requestQuietAt = m_requestQuietAt;
    // Bounded: a unit that floods the link is still answered in turn.
    for (int taken = 0; taken < 256 && m_linked; ++taken)
    {
        if (!RequestWaiting())
        {
            m_quietAt = NowMs64();
            break;
        }
        Pending p{};
        p.quietAt = m_quietAt;
        const int rc = m_tcp ? ReadIndication(p.request) : ReadUdpRequest(p.request, 0);
        if (rc == kRequest)
        {
            p.echo1 = m_echo1;
            p.echo2 = m_echo2;
            m_pending.push_back(p);
        }
        else if (m_tcp || rc != kNothing)
            break; // a TCP read that took nothing would find the same bytes again
    }
    m_echo1 = echo1;
    m_echo2 = echo2;
    m_requestQuietAt = requestQuietAt;
}

// A timeout, the stop event, an error and a dropped datagram all return kNothing, so the caller
// cannot tell them apart. UDP requests carry no envelope: no CRC is checked and the echo words
// stay as they were.
int TarvexLink::ReadUdpRequest(IndicationRequest& request, uint32_t waitMs)
{
    int fd = m_udpRequests.GetSocket();
    if (fd < 0)
        return kNothing;
    Event* stop = StopEvent();
    // poll ignores an entry whose descriptor is -1, so without a stop event only the socket is
    // waited for.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(waitMs));
    if (ready <= 0 || (fds[1].revents & POLLIN))
        return kNothing;
    uint8_t dgram[kMaxRequestLen];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // MSG_TRUNC makes n the datagram's real length even when it exceeds dgram, so an oversized one
    // is dropped below instead of being parsed cut short.
    ssize_t n = ::recvfrom(fd, dgram, sizeof(dgram), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return kNothing;
    // Only the configured unit may ask, and only with a whole request.
    if (from.sin_addr.s_addr != m_tarvexAddr.sin_addr.s_addr)
    {
        char text[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        KLOG_REPEAT(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "request from %s is not from Tarvex(%s), dropped",
                    text, m_tarvexIp.c_str());
        return kNothing;
    }
    if (n < static_cast<ssize_t>(kRequestBodyLen) || n > static_cast<ssize_t>(kMaxRequestLen))
    {
        KLOG_REPEAT(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "request datagram of %d bytes dropped",
                    static_cast<int>(n));
        return kNothing;
    }
    FrameLinkWire::ParseRequestWords(dgram, static_cast<size_t>(n), request);
    return kRequest;
}

// Writes the body header ahead of the payload, so the answer repeats the request's ch, alfn and
// bc. ch is cut to a byte here; m_lastCh keeps it for the log.
void TarvexLink::PrepareResponse(const IndicationRequest& request)
{
    uint8_t* h = m_buffer.data() + kBufferOffsetBody;
    h[0] = 0;
    h[1] = 0;
    h[2] = static_cast<uint8_t>(request.ch);
    h[3] = 3;
    PutU32(h + 4, request.alfn);
    h[8] = static_cast<uint8_t>(request.bc);
    m_lastCh = request.ch;
}

// A payloadLength below 1 means no content: TCP still sends the envelope with a body length of 0,
// while UDP sends nothing and returns true. A length above kPayloadCapacity is cut to it.
bool TarvexLink::SendResponse(int payloadLength)
{
    size_t bodyLength = 0;
    if (payloadLength >= 1)
        bodyLength = std::min(static_cast<size_t>(payloadLength), kPayloadCapacity) + kBodyHeaderLen;
    const uint8_t* body = m_buffer.data() + kBufferOffsetBody;
    if (!m_tcp)
    {
        const bool sent = bodyLength == 0 || m_udpSend.Send(body, bodyLength) == S_OK;
        if (!sent)
            KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING,
                 "Kestrom Disconnected with Tarvex. Indication Response write failed");
        m_lastSend = NowMs();
        return sent;
    }
    uint8_t* header = m_buffer.data();
    uint32_t crc = 0;
    // The CRC covers the body only, not the envelope, and must be taken after the payload is in
    // place.
    m_crc.Compute(body, bodyLength, &crc);
    PutU32(header, kRequestMsgId);
    PutU32(header + 4, m_echo1);
    PutU32(header + 8, m_echo2);
    PutU32(header + 12, crc);
    PutU32(header + 16, static_cast<uint32_t>(bodyLength));
    KLOG(LOGX_LEVEL_DEBUG1, "sending Indication response:[bc:%02d alfn:%08X ch:%02d]",
         static_cast<int>(body[8]), GetU32(body + 4), static_cast<int>(m_lastCh));
    int n = WriteAll(header, kLinkHeaderLen + bodyLength);
    const bool sent = n == static_cast<int>(kLinkHeaderLen + bodyLength);
    // A write ended by the stop event leaves the link as it is; other failures may have cut the
    // response short and drop it.
    if (n == kReadTimeout)
        DropAfterWrite("the unit stopped reading");
    else if (!sent && n != kReadStopped)
        DropAfterWrite("Indication Response write failed");
    m_lastSend = NowMs();
    return sent;
}

void TarvexLink::DropAfterWrite(const char* what)
{
    if (m_lastError == ETIMEDOUT)
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING,
             "Kestrom Disconnected with Tarvex. %s: a response took longer than %u ms to leave", what,
             m_settings.writeTimeoutMs);
    else
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "Kestrom Disconnected with Tarvex. %s (error %d)", what,
             m_lastError);
    // Part of a response may have left: the stream cannot go on, so the next link starts afresh.
    CloseSocket();
    ResetSocket();
    m_linked = false;
}

// TCP closes the socket and makes no new one; ConnectTcp does that when it finds none. UDP sends
// the opening channel's flag-1 message for the spare port and then for the request port, which the
// destructor does not do.
void TarvexLink::Close()
{
    if (m_tcp)
    {
        CloseSocket();
        m_linked = false;
        return;
    }
    if (m_udpSend.IsActive())
    {
        SendControlDatagram(kOpeningChannel, 1, m_udpSpare.GetLocalPort());
        SendControlDatagram(kOpeningChannel, 1, m_udpRequests.GetLocalPort());
    }
}
