#include "LogMsgThread.h"

#include "EventLog.h"
#include "LogDatagram.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

// Buffers of one receiver, kept across batches.
struct LogReceiveBuffers
{
    std::vector<uint8_t> bytes = std::vector<uint8_t>(CLogMsgThread::kBatch * CLogMsgThread::kDatagramBytes);
    mmsghdr headers[CLogMsgThread::kBatch] = {};
    iovec vectors[CLogMsgThread::kBatch] = {};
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

void CLogMsgThread::ReportMalformed(int64_t nowSeconds)
{
    // At most one such line a second, so a flood of bad datagrams cannot flood the file.
    if (m_malformedUnreported == 0 || nowSeconds == m_lastReport)
        return;
    m_lastReport = nowSeconds;
    const std::string text = std::to_string(m_malformedUnreported) + " malformed log datagrams dropped";
    m_malformedUnreported = 0;
    LogTime now = m_clock.Now();
    DATAPIPE_MSG_t msg;
    AppendLogLine(msg.data, {now.local.tm_hour, now.local.tm_min, now.local.tm_sec, now.millisecond}, 'W',
                  text.c_str(), text.size());
    msg.length = static_cast<int32_t>(msg.data.size());
    m_pipe->PushMessage(std::move(msg));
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
        for (int i = 0; i < got; ++i)
        {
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
        m_hThreadReadyEvent->Set();
        return false;
    }
    // Forcing the size needs the right to; otherwise the system's ceiling applies.
    const int size = kSocketBufferBytes;
    if (::setsockopt(m_socket.GetSocket(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        (void)::setsockopt(m_socket.GetSocket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));

    m_buffers = std::make_unique<LogReceiveBuffers>();
    m_up.store(true);
    m_hThreadReadyEvent->Set();

    bool ok = true;
    pollfd fds[2] = {{m_socket.GetSocket(), POLLIN, 0}, {m_hStopThreadEvent->Fd(), POLLIN, 0}};
    for (;;)
    {
        // Reports of dropped datagrams wait for the next datagram or at most a second.
        const int ready = ::poll(fds, 2, m_malformedUnreported > 0 ? 1000 : -1);
        if (ready < 0 && errno != EINTR)
        {
            EventLogError("LogMsgThread wait failed: %s", std::strerror(errno));
            ok = false;
            break;
        }
        if (CheckStopEvent())
            break;
        if (ready == 0)
            ReportMalformed(m_clock.Now().epochSeconds);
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
    m_socket.Close();
    m_up.store(false);
    m_hThreadReadyEvent->Set();
    return ok;
}
