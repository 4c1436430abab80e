#include "LogMsgThread.h"

#include "EventLog.h"
#include "LogDatagram.h"
#include "Tick.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

// Buffers of one receiver, kept across batches.
struct LogReceiveBuffers
{
    std::vector<uint8_t> bytes = std::vector<uint8_t>(CLogMsgThread::kBatch * CLogMsgThread::kDatagramBytes);
    mmsghdr headers[CLogMsgThread::kBatch] = {};
    iovec vectors[CLogMsgThread::kBatch] = {};
    // Room for the drop count that comes with a datagram (SO_RXQ_OVFL).
    alignas(cmsghdr) char control[CLogMsgThread::kBatch][CMSG_SPACE(sizeof(uint32_t))] = {};
};

CLogMsgThread::CLogMsgThread(CDataPipe* pipe, const CLogClock& clock, std::string configPath)
    : m_pipe(pipe), m_clock(clock), m_configPath(std::move(configPath))
{
}

CLogMsgThread::~CLogMsgThread()
{
    JoinThread();
}

bool CLogMsgThread::ReadConfig()
{
    LoggerCfgTarget target;
    std::string error;
    if (!LoggerCfgReadTarget(m_configPath, target, error))
    {
        EventLogError("LogMsgThread %s read failed: %s", LOGGERCFG_FILE, error.c_str());
        return false;
    }
    std::snprintf(m_ip, sizeof(m_ip), "%s", target.ip.c_str());
    m_port = target.port;
    return true;
}

void CLogMsgThread::PushOwnLine(const std::string& text)
{
    const LogTime now = m_clock.Now();
    DATAPIPE_MSG_t msg;
    AppendLogLine(msg.data, {now.local.tm_hour, now.local.tm_min, now.local.tm_sec, now.millisecond}, 'W',
                  text.c_str(), text.size());
    msg.length = static_cast<int32_t>(msg.data.size());
    m_pipe->PushMessage(std::move(msg));
}

void CLogMsgThread::ReportMalformed(int64_t nowSeconds)
{
    // At most one such line a second, so a flood of bad datagrams cannot flood the file.
    if (m_malformedUnreported == 0 || nowSeconds == m_lastReport)
        return;
    m_lastReport = nowSeconds;
    const std::string text = std::to_string(m_malformedUnreported) + " malformed log datagrams dropped";
    m_malformedUnreported = 0;
    PushOwnLine(text);
}

void CLogMsgThread::NoteSocketDrops(uint32_t cumulative)
{
    // Counts arrive out of order across a batch; only a count past the last one is news.
    const uint32_t grown = cumulative - m_socketDrops;
    if (grown == 0 || grown > 0x80000000u)
        return;
    m_socketDrops = cumulative;
    m_socketDropsTotal.fetch_add(grown, std::memory_order_relaxed);
}

void CLogMsgThread::ReadSocketDrops()
{
    m_dropsMayHide = false;
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof(info);
    if (::getsockopt(m_socket.GetSocket(), SOL_SOCKET, SO_MEMINFO, info, &length) == 0 &&
        length > SK_MEMINFO_DROPS * sizeof(uint32_t))
        NoteSocketDrops(info[SK_MEMINFO_DROPS]);
}

void CLogMsgThread::ReportSocketDrops(bool force)
{
    if (m_socketDrops == m_socketDropsReported)
        return;
    const uint64_t now = GetTickCount64();
    if (!force && now < m_socketReportAt)
        return;
    if (!force)
        ReadSocketDrops(); // the line then tells everything lost up to now
    m_socketReportAt = now + 1000;
    const uint32_t count = m_socketDrops - m_socketDropsReported;
    m_socketDropsReported = m_socketDrops;
    PushOwnLine(std::to_string(count) + " records dropped: the log socket's receive buffer was full");
}

bool CLogMsgThread::ReceiveBatches(int rounds)
{
    LogReceiveBuffers& b = *m_buffers;
    std::vector<DATAPIPE_MSG_t> lines;
    lines.reserve(kBatch);
    for (int round = 0; round < rounds; ++round)
    {
        for (unsigned i = 0; i < kBatch; ++i)
        {
            b.vectors[i].iov_base = b.bytes.data() + i * kDatagramBytes;
            b.vectors[i].iov_len = kDatagramBytes;
            b.headers[i].msg_hdr = msghdr{};
            b.headers[i].msg_hdr.msg_iov = &b.vectors[i];
            b.headers[i].msg_hdr.msg_iovlen = 1;
            b.headers[i].msg_hdr.msg_control = b.control[i];
            b.headers[i].msg_hdr.msg_controllen = sizeof(b.control[i]);
            b.headers[i].msg_len = 0;
        }
        const int got = ::recvmmsg(m_socket.GetSocket(), b.headers, kBatch, MSG_DONTWAIT, nullptr);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            // EAGAIN: all taken. ECONNREFUSED and the like are stray ICMP reports: nothing lost.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ||
                   errno == EHOSTUNREACH || errno == ENETUNREACH;
        }
        const LogTime now = m_clock.Now();
        const LogStamp stamp{now.local.tm_hour, now.local.tm_min, now.local.tm_sec, now.millisecond};
        m_dropsMayHide = true;
        for (int i = 0; i < got; ++i)
        {
            // The kernel's drop count as it stood when this datagram was queued (only once non-zero).
            for (cmsghdr* c = CMSG_FIRSTHDR(&b.headers[i].msg_hdr); c != nullptr;
                 c = CMSG_NXTHDR(&b.headers[i].msg_hdr, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                    c->cmsg_len >= CMSG_LEN(sizeof(uint32_t)))
                {
                    uint32_t cumulative = 0;
                    std::memcpy(&cumulative, CMSG_DATA(c), sizeof(cumulative));
                    NoteSocketDrops(cumulative);
                }
            const uint8_t* data = b.bytes.data() + static_cast<size_t>(i) * kDatagramBytes;
            LogRecordView record;
            const bool truncated = (b.headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
            const LogDatagramStatus status = truncated ? LogDatagramStatus::TooShort
                                                       : ParseLogDatagram(data, b.headers[i].msg_len, record);
            if (status == LogDatagramStatus::NotLogRecord)
                continue;
            if (status != LogDatagramStatus::Record)
            {
                ++m_malformedUnreported;
                m_malformedTotal.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            DATAPIPE_MSG_t msg;
            msg.data.reserve(record.textLength + LOG_LINE_OVERHEAD);
            AppendLogLine(msg.data, stamp, LogLevelLetter(record.kind), record.text, record.textLength);
            msg.length = static_cast<int32_t>(msg.data.size());
            lines.push_back(std::move(msg));
        }
        m_received.fetch_add(lines.size(), std::memory_order_relaxed);
        m_pipe->PushMessages(lines);
        ReportMalformed(now.epochSeconds);
        ReportSocketDrops(false);
        if (got < static_cast<int>(kBatch))
            return true;
    }
    return true;
}

bool CLogMsgThread::ClassThreadProc()
{
    if (!ReadConfig())
    {
        m_hStopThreadEvent->Set();
        m_hThreadReadyEvent->Set();
        return false;
    }
    if (m_socket.Bind(m_ip, m_port) != S_OK)
    {
        EventLogError("LogMsgThread msg socket failure: cannot bind %s:%u: %s", m_ip, m_port,
                      std::strerror(m_socket.LastError()));
        m_addressHeld = m_socket.LastError() == EADDRINUSE;
        m_hThreadReadyEvent->Set();
        return false;
    }
    // Forcing the size needs the right to; otherwise the system's ceiling applies.
    const int size = m_socketBufferBytes;
    if (::setsockopt(m_socket.GetSocket(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        (void)::setsockopt(m_socket.GetSocket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // Records the kernel drops for a full buffer are counted, and the count comes with the datagrams.
    const int on = 1;
    if (::setsockopt(m_socket.GetSocket(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)) != 0)
        EventLogError("LogMsgThread cannot ask for the socket's drop count: %s; drops are read now and then",
                      std::strerror(errno));
    ReadSocketDrops();
    m_socketDropsReported = m_socketDrops;

    m_buffers = std::make_unique<LogReceiveBuffers>();
    m_up.store(true);
    m_hThreadReadyEvent->Set();

    bool ok = true;
    pollfd fds[2] = {{m_socket.GetSocket(), POLLIN, 0}, {m_hStopThreadEvent->Fd(), POLLIN, 0}};
    for (;;)
    {
        // Reports of dropped datagrams wait for the next datagram or at most a second; so does a
        // look at the socket's drop count after traffic, which finds drops no datagram carried.
        const bool pending =
            m_malformedUnreported > 0 || m_dropsMayHide || m_socketDrops != m_socketDropsReported;
        const int ready = ::poll(fds, 2, pending ? 1000 : -1);
        if (ready < 0 && errno != EINTR)
        {
            EventLogError("LogMsgThread wait failed: %s", std::strerror(errno));
            ok = false;
            break;
        }
        if (CheckStopEvent())
            break;
        if (ready == 0)
        {
            ReportMalformed(m_clock.Now().epochSeconds);
            ReadSocketDrops();
            ReportSocketDrops(true);
        }
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR)) != 0 && !ReceiveBatches(16))
        {
            EventLogError("LogMsgThread receive failed: %s", std::strerror(errno));
            ok = false;
            break;
        }
    }
    // Records the socket already holds were sent before the stop: they are written too. The bound
    // is past what the socket buffer can hold, so a sender that never pauses cannot hold the stop up.
    if (ok)
        ReceiveBatches(4096);
    m_lastReport = 0;
    ReportMalformed(m_clock.Now().epochSeconds);
    if (m_socket.IsActive())
        ReadSocketDrops();
    ReportSocketDrops(true);
    m_socket.Close();
    m_up.store(false);
    m_hThreadReadyEvent->Set();
    return ok;
}
