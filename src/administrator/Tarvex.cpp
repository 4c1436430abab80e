/*
 * Opens the control link and carries request and reply exchanges over a pair of UDP sockets, one
 * for sending and one for replies. Connect sets up both sockets and registers the reply port with
 * the unit; after that Exchange builds a header for a message and Transact runs it. m_exchangeLock
 * covers the sockets for a whole exchange, while m_stateLock guards the small values that getters
 * copy out. m_bLinkUp gates Exchange: Connect raises it, and a socket error or Disconnect lowers
 * it.
 */
#include "Tarvex.h"

#include "AdminLog.h"
#include "TarvexWire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
std::string MsgName(const IPC_MSG_t& msg)
{
    return IpcMsgFieldText(msg.msg_name, sizeof(msg.msg_name));
}

std::string MsgModule(const IPC_MSG_t& msg)
{
    return IpcMsgFieldText(msg.dst_module, sizeof(msg.dst_module));
}

std::string MsgSender(const IPC_MSG_t& msg)
{
    return IpcMsgFieldText(msg.src_name, sizeof(msg.src_name));
}
} // namespace

CTarvexInterface::CTarvexInterface()
{
    if (::gethostname(m_hostName, sizeof(m_hostName) - 1) != 0)
        m_hostName[0] = 0;
    // A host name cut to fit may come back without a terminator, so the last byte is set by hand.
    m_hostName[sizeof(m_hostName) - 1] = 0;
}

CTarvexInterface::~CTarvexInterface()
{
    std::lock_guard<std::mutex> lock(m_exchangeLock);
    CloseSockets();
}

// Expects m_exchangeLock to be held, because an exchange uses both sockets from start to end.
void CTarvexInterface::CloseSockets()
{
    m_requestSocket.Close();
    m_replySocket.Close();
}

CTarvexVersion CTarvexInterface::GetUnitVersion() const
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_version;
}

int32_t CTarvexInterface::GetPlatform() const
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_platform;
}

std::string CTarvexInterface::GetLocalAddress() const
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_localAddress;
}

uint16_t CTarvexInterface::GetReplyPort() const
{
    return m_replySocket.GetLocalPort();
}

void CTarvexInterface::GetTimeOfDay(uint32_t& seconds, uint32_t& microseconds)
{
    LoggerTimeOfDay(&seconds, &microseconds);
}

// Gives an empty string when the time can't be converted or the text doesn't fit. The usual result
// is 25 characters including the newline, well inside the 32 bytes.
std::string CTarvexInterface::TimeText(uint32_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    tm local{};
    char text[32] = {};
    if (localtime_r(&t, &local) == nullptr ||
        std::strftime(text, sizeof(text), "%a %b %d %H:%M:%S %Y\n", &local) == 0)
        return std::string();
    return text;
}

// Builds the sockets under the exchange lock, then registers the reply address and port as an
// ordinary exchange. The link counts as up only once the unit has answered that registration; a
// failure after the sockets are opened closes them again. A control port of 0 is refused, while 0
// is accepted for xPort.
HRESULT CTarvexInterface::Connect(const char* ip, int ctrlPort, int xPort)
{
    KLOG(LOGX_LEVEL_DEBUG1, "connect called with %s %d %d", ip ? ip : "", ctrlPort, xPort);
    if (ip == nullptr || ctrlPort <= 0 || ctrlPort > 65535 || xPort < 0 || xPort > 65535)
    {
        KLOG(kAdminLogError, "Tarvex connect failed for[ip:\"%s\" port:%d]", ip ? ip : "", ctrlPort);
        m_bLinkUp = false;
        return E_INVALIDARG;
    }
    std::string localAddress;
    uint16_t replyPort = 0;
    {
        // This scope ends before Transact is called, since Transact takes the same non-recursive
        // mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(m_exchangeLock);
        m_bLinkUp = false;
        CloseSockets();

        // The request socket goes first: its local address is the one the route to the unit uses,
        // which is the address the unit can send its replies to when the host has several.
        sockaddr_in unit{};
        if (!CUDPSocket::MakeAddress(ip, static_cast<uint16_t>(ctrlPort), unit) ||
            m_requestSocket.ConnectAddr(unit) != S_OK)
        {
            KLOG(kAdminLogError, "Tarvex connect failed for[ip:\"%s\" port:%d]", ip, ctrlPort);
            CloseSockets();
            return E_FAIL;
        }
        // Kept in network order, the form in which ReceiveFromUnit compares it with a datagram's
        // sender.
        m_unitAddress = unit.sin_addr.s_addr;
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        char localText[INET_ADDRSTRLEN] = {};
        if (::getsockname(m_requestSocket.GetSocket(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            inet_ntop(AF_INET, &local.sin_addr, localText, sizeof(localText)) == nullptr)
            localText[0] = 0;
        {
            // The state lock is taken inside the exchange lock. Code that holds m_stateLock must
            // therefore not ask for m_exchangeLock, or the two could block each other.
            std::lock_guard<std::mutex> state(m_stateLock);
            m_localAddress = localText;
        }
        if (m_replySocket.Bind(localText, static_cast<uint16_t>(xPort)) != S_OK)
        {
            KLOG(kAdminLogError, "Kestrom socket bind failed for[ip:\"%s\" port:%d]: %s", localText, xPort,
                 std::strerror(errno));
            CloseSockets();
            return E_FAIL;
        }
        localAddress = localText;
        // Read back after the bind, because with xPort 0 the system picks the port.
        replyPort = m_replySocket.GetLocalPort();
    }

    IPC_MSG_t request{};
    IpcMsgClear(request);
    request.msg_id = TarvexMsg::CMDX_CTRL_REG_RSP_CONDUIT.id;
    IpcMsgSetName(request, TarvexMsg::CMDX_CTRL_REG_RSP_CONDUIT.name);
    IpcMsgSetText(request.dst_module, sizeof(request.dst_module),
                  TarvexMsg::CMDX_CTRL_REG_RSP_CONDUIT.module);
    IpcMsgSetText(request.src_name, sizeof(request.src_name), m_hostName);
    request.rsp_expected = 1;
    // The registration body holds the address as text in bytes 0 to 19 and the port as a word at
    // 20. A dotted IPv4 address has at most 15 characters, so it fits.
    std::vector<uint8_t> body(24, 0);
    TarvexWire::PutText(body, 0, 20, localAddress);
    TarvexWire::PutU32(body, 20, replyPort);
    request.body_len = static_cast<uint32_t>(body.size());

    IPC_MSG_t reply{};
    std::vector<uint8_t> replyBody;
    // Called directly because Exchange refuses to send while the link is down. As m_bLinkUp is
    // still false here, Transact doesn't log a socket error, and the line below reports the
    // failure.
    if (Transact(request, body, reply, replyBody, 4))
    {
        m_bLinkUp = true;
        KLOG(LOGX_LEVEL_INFO, "successfully connected with Tarvex(%s:%d)", ip, ctrlPort);
        return S_OK;
    }
    KLOG(kAdminLogError, "unable connect to Tarvex(%s:%d)", ip, ctrlPort);
    std::lock_guard<std::mutex> lock(m_exchangeLock);
    CloseSockets();
    m_bLinkUp = false;
    return E_FAIL;
}

// Waits for a running exchange to finish before closing, which can take as long as its reply
// waits.
HRESULT CTarvexInterface::Disconnect()
{
    std::lock_guard<std::mutex> lock(m_exchangeLock);
    CloseSockets();
    m_bLinkUp = false;
    return S_OK;
}

int CTarvexInterface::ReceiveFromUnit(std::vector<uint8_t>& buffer, uint32_t timeoutMs, int& err)
{
    err = 0;
    int fd = m_replySocket.GetSocket();
    if (fd < 0)
    {
        err = EBADF;
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole call, so interruptions and foreign datagrams don't lengthen
    // it: with 2000 ms, a stray datagram after 1500 ms leaves 500 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative timeout would make poll wait without limit.
        if (left < 0)
            left = 0;
        // The stop descriptor goes second so that it can be left out of the count when it is -1.
        pollfd pfd[2] = {{fd, POLLIN, 0}, {m_stopFd.load(), POLLIN, 0}};
        int ready = ::poll(pfd, pfd[1].fd >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            err = errno;
            return -1;
        }
        // Asked to stop: the reply is not awaited, as if it never came.
        if (ready == 0 || (pfd[1].fd >= 0 && (pfd[1].revents & POLLIN)))
            return 0;
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        // MSG_TRUNC returns the datagram's real length even when the buffer is shorter, which lets
        // Transact detect an oversized one by its length. MSG_DONTWAIT keeps the call from
        // blocking past the deadline if the datagram poll reported is gone by now.
        ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0)
        {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            err = errno;
            return -1;
        }
        // Only the address is compared, so the unit may reply from a port other than its control
        // port.
        if (from.sin_family != AF_INET || from.sin_addr.s_addr != m_unitAddress)
        {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
            KLOG_REPEAT(kAdminLogWarning, "datagram from %s:%d dropped: not the Tarvex's address", text,
                        ntohs(from.sin_port));
            continue;
        }
        return static_cast<int>(got);
    }
}

// Throws away what already waits on the reply port. A reply that arrived after its exchange timed
// out would otherwise be read as the answer to the next request.
void CTarvexInterface::DrainReplies()
{
    int fd = m_replySocket.GetSocket();
    if (fd < 0)
        return;
    // Datagrams longer than this are still removed whole, since a receive discards what doesn't
    // fit.
    uint8_t scrap[2048];
    for (;;)
    {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0)
            return;
        if (::recv(fd, scrap, sizeof(scrap), MSG_DONTWAIT | MSG_TRUNC) < 0 && errno != EINTR)
            return;
    }
}

// Stamps and sends the request, then reads a header datagram and, if the header announces one, a
// body datagram. Every check must pass in turn, and replyBody is left empty on failure. Socket
// errors take the link down; a time-out or an unsuitable reply fails only this exchange.
bool CTarvexInterface::Transact(const IPC_MSG_t& request, const std::vector<uint8_t>& body, IPC_MSG_t& reply,
                                std::vector<uint8_t>& replyBody, uint32_t expectedLength)
{
    replyBody.clear();
    IPC_MSG_t header = request;
    GetTimeOfDay(header.time_stamp.tv_sec, header.time_stamp.tv_usec);
    IpcMsgSetText(header.time_text, sizeof(header.time_text), TimeText(header.time_stamp.tv_sec).c_str());
    // Set from the body itself, so the header sent agrees with it whatever the caller filled in.
    header.body_len = static_cast<uint32_t>(body.size());
    header.body_ptr = 0; // a local address means nothing to the unit
    const std::vector<uint8_t> datagram = IpcMsgBuildDatagram(header, body.data(), body.size());
    const std::string name = MsgName(request);
    const std::string module = MsgModule(request);

    std::lock_guard<std::mutex> lock(m_exchangeLock);
    DrainReplies();

    HRESULT sent = m_requestSocket.Send(datagram.data(), datagram.size());
    if (sent != S_OK)
    {
        int err = errno;
        // The exchange returns the former state, so the error is logged only when the link goes
        // from up to down, not again for each attempt while it stays down.
        if (m_bLinkUp.exchange(false))
            KLOG(kAdminLogError, "send msg failed  ret:%08X != %08X socket error:%d for [%08X:%s:%s]",
                 static_cast<unsigned>(sent), 0u, err, request.msg_id, module.c_str(), name.c_str());
        return false;
    }
    // True means only that the datagram was sent; reply is left untouched.
    if (request.rsp_expected == 0)
        return true;

    const uint32_t timeoutMs = m_replyTimeoutMs.load();
    std::vector<uint8_t> buffer(IPC_MSG_SIZE);
    int err = 0;
    int got = ReceiveFromUnit(buffer, timeoutMs, err);
    if (got < 0)
    {
        if (m_bLinkUp.exchange(false))
            KLOG(kAdminLogError, "receive failed socket error:%d for [%08X:%s:%s]", err, request.msg_id,
                 module.c_str(), name.c_str());
        return false;
    }
    // No reply in time, or a stop request: returns without a log line and leaves the link up.
    if (got == 0)
        return false;
    if (got != static_cast<int>(IPC_MSG_SIZE))
    {
        KLOG(kAdminLogError, "receieved msg size(%d) != expected(%d) for [%08X:%s:%s] sock error:%d", got,
             static_cast<int>(IPC_MSG_SIZE), request.msg_id, module.c_str(), name.c_str(), 0);
        return false;
    }
    IpcMsgDecode(buffer.data(), buffer.size(), reply);
    // Checked before the length is used to size a buffer; the limit is 131072 bytes.
    if (reply.body_len > kMaxReplyBody)
    {
        KLOG(kAdminLogError, "receieved msg size(%d) > max size(%d) for [%08X:%s:%s]",
             static_cast<int>(reply.body_len), static_cast<int>(kMaxReplyBody), request.msg_id,
             module.c_str(), name.c_str());
        return false;
    }
    // Ids repeat between modules: CMDX_CTRL_REG_RSP_CONDUIT and CMTX_CTRL_USE_SAVED_CFG are both
    // 2. Pairing a reply with its request therefore also depends on the drain and on running one
    // exchange at a time.
    if (reply.msg_id != request.msg_id)
    {
        KLOG(kAdminLogError, "receieved msg [%08X:%s] != [%08X:%s]", reply.msg_id, MsgSender(reply).c_str(),
             request.msg_id, module.c_str());
        return false;
    }

    // Stays 0 when the header announces no body, which then passes only if the caller expects
    // length 0. The body gets a fresh time allowance, so at the default 2000 ms an exchange can
    // wait about 4000 ms in all.
    int bodyGot = 0;
    if (reply.body_len > 0)
    {
        std::vector<uint8_t> bodyBuffer(reply.body_len);
        bodyGot = ReceiveFromUnit(bodyBuffer, timeoutMs, err);
        if (bodyGot < 0)
        {
            if (m_bLinkUp.exchange(false))
                KLOG(kAdminLogError, "receive failed socket error:%d for[%08X:%s:%s]", err, request.msg_id,
                     module.c_str(), name.c_str());
            return false;
        }
        if (bodyGot == static_cast<int>(reply.body_len))
            replyBody = std::move(bodyBuffer);
    }
    // Three lengths must agree. For a 576-byte status, a body that never comes gives 0 against
    // 576, and a unit that announces 564 fails even if all 564 bytes arrive.
    if (bodyGot != static_cast<int>(reply.body_len) || reply.body_len != expectedLength)
    {
        KLOG(kAdminLogError, "receieved msg size(%d) != headlen(%d) != expected(%d) for [%08X:%s:%s]",
             bodyGot, static_cast<int>(reply.body_len), static_cast<int>(expectedLength), request.msg_id,
             module.c_str(), name.c_str());
        replyBody.clear();
        return false;
    }
    // Only the value 2 is refused here. Other first words reach the caller, and some callers then
    // insist on 1.
    if (TarvexWire::GetU32(replyBody, 0) == 2)
    {
        KLOG(kAdminLogError, "response msg return code failed:%d for [%08X:%s:%s]", 2, request.msg_id,
             module.c_str(), name.c_str());
        replyBody.clear();
        return false;
    }
    return true;
}

// Fails without sending when the link is down, so after a socket error requests stop until Connect
// succeeds again.
HRESULT CTarvexInterface::Exchange(const TarvexMessage& msg, const std::vector<uint8_t>& body,
                                   uint32_t replyLength, std::vector<uint8_t>& reply)
{
    if (!m_bLinkUp.load())
        return E_FAIL;
    IPC_MSG_t request{};
    IpcMsgClear(request);
    request.msg_id = msg.id;
    IpcMsgSetName(request, msg.name);
    IpcMsgSetText(request.dst_module, sizeof(request.dst_module), msg.module);
    IpcMsgSetText(request.src_name, sizeof(request.src_name), m_hostName);
    request.rsp_expected = 1;
    request.body_len = static_cast<uint32_t>(body.size());
    IPC_MSG_t replyHeader{};
    if (!Transact(request, body, replyHeader, reply, replyLength))
        return E_FAIL;
    return S_OK;
}
