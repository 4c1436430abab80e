/*
 * Carries NUL-terminated messages over a stream socket, with a time limit in both directions. Read
 * gathers bytes in m_buffer and cuts messages off its front, while Write sends a whole message
 * under m_writeLock. Attach, Close and Detach take the same lock, so the descriptor cannot change
 * in the middle of a write. The buffer and the skipping flag belong to the reading side and are
 * reset whenever the socket changes hands.
 */
#include "CommandLink.h"

#include "AdminLog.h"
#include "Event.h"
#include "Tick.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

CCommandLink::CCommandLink(std::string name, size_t maxMessage)
    : m_name(std::move(name)), m_maxMessage(maxMessage)
{
}

CCommandLink::~CCommandLink()
{
    Close();
}

void CCommandLink::Attach(int fd, std::string pending)
{
    std::lock_guard<std::mutex> lock(m_writeLock);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    // Bytes the previous owner read too far come first, so a message already begun there is
    // completed by the next reads.
    m_buffer = std::move(pending);
    m_bSkipping = false;
}

void CCommandLink::Close()
{
    std::lock_guard<std::mutex> lock(m_writeLock);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_buffer.clear();
    m_bSkipping = false;
}

int CCommandLink::Detach(std::string& pending)
{
    std::lock_guard<std::mutex> lock(m_writeLock);
    const int fd = m_fd;
    m_fd = -1;
    // The swap puts the caller's old text into m_buffer, which is why the buffer is cleared right
    // after.
    pending.swap(m_buffer);
    m_buffer.clear();
    m_bSkipping = false;
    return fd;
}

bool CCommandLink::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_writeLock);
    return m_fd >= 0;
}

bool CCommandLink::HasMessage() const
{
    return m_buffer.find('\0') != std::string::npos;
}

bool CCommandLink::Write(const std::string& text)
{
    std::string data = text;
    // The peer splits on NUL, so a NUL inside text would reach it as the end of a message.
    data.push_back('\0');
    std::lock_guard<std::mutex> lock(m_writeLock);
    if (m_fd < 0)
        return false;
    // One limit for the whole message: the lock is held meanwhile, and other writers wait on it.
    const uint64_t deadline = DeadlineAfter(m_writeLimitMs);
    size_t sent = 0;
    int error = 0;
    while (sent < data.size())
    {
        // MSG_NOSIGNAL turns a closed peer into an error code instead of SIGPIPE. MSG_DONTWAIT
        // leaves the waiting to poll, where the deadline applies.
        ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            pollfd pfd{m_fd, POLLOUT, 0};
            const int ready = ::poll(&pfd, 1, PollTimeout(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
            {
                error = ready == 0 ? ETIMEDOUT : errno;
                break;
            }
            continue;
        }
        if (n <= 0)
        {
            error = errno;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    if (sent == data.size())
        return true;
    // A client that stops reading while its commands keep arriving fails one write per command.
    KLOG_REPEAT(kAdminLogError, "socket write to %s failed after %zu of %zu bytes: %d", m_name.c_str(), sent,
                data.size(), error);
    // With nothing sent the stream still stands at a message boundary, so the link stays usable
    // for the next Write.
    if (sent > 0)
    {
        // Half a message on the link would glue onto the next one: end the link instead. The
        // reading thread sees the end and closes the socket itself.
        ::shutdown(m_fd, SHUT_RDWR);
        KLOG(kAdminLogError, "link to %s shut down: a message went out only in part", m_name.c_str());
    }
    return false;
}

bool CCommandLink::TakeMessage(std::string& message)
{
    const size_t end = m_buffer.find('\0');
    if (end == std::string::npos)
        return false;
    message.assign(m_buffer, 0, end);
    m_buffer.erase(0, end + 1);
    return true;
}

CCommandLink::ReadResult CCommandLink::Read(std::string& message, uint32_t timeoutMs, Event* stop)
{
    message.clear();
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    for (;;)
    {
        // Buffered messages are served before the socket, the timeout or stop is looked at, so
        // several that came in one chunk are returned by successive calls without waiting.
        if (!m_bSkipping && TakeMessage(message))
        {
            if (message.size() <= m_maxMessage)
                return READ_MESSAGE;
            KLOG(kAdminLogError, "message from %s longer than %zu bytes refused", m_name.c_str(),
                 m_maxMessage);
            message.clear();
            // The NUL of this message is already consumed, so skipping mode is not needed here.
            return READ_TOO_LONG;
        }
        if (m_bSkipping)
        {
            const size_t end = m_buffer.find('\0');
            if (end != std::string::npos)
            {
                m_buffer.erase(0, end + 1);
                m_bSkipping = false;
                continue;
            }
            // No NUL yet: dropping the bytes keeps an endless message from growing the buffer.
            m_buffer.clear();
        }
        else if (m_buffer.size() > m_maxMessage)
        {
            KLOG(kAdminLogError, "message from %s longer than %zu bytes refused", m_name.c_str(),
                 m_maxMessage);
            m_buffer.clear();
            // The refusal is reported once, here; later calls discard the rest up to its NUL and
            // then go on with the next message.
            m_bSkipping = true;
            return READ_TOO_LONG;
        }
        if (m_fd < 0)
            return READ_CLOSED;

        pollfd pfd[2] = {{m_fd, POLLIN, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}};
        int ready = ::poll(pfd, stop ? 2 : 1, PollTimeout(deadline));
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            return READ_CLOSED;
        }
        if (ready == 0)
            return READ_TIMEOUT;
        // Stop is checked before the socket, so it wins when both are ready.
        if (stop && (pfd[1].revents & POLLIN))
            return READ_STOPPED;
        char chunk[4096];
        ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // Zero means the peer closed. An unfinished message stays in the buffer and the descriptor
        // stays open until Close, Attach or Detach.
        if (n <= 0)
            return READ_CLOSED;
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
}
