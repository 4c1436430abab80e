/*
 * Gives a TCP socket reads, writes, accept and connect that end on a deadline or on the owner's
 * stop event. Most operations make the socket non-blocking, try the system call and go through
 * Wait, which polls the stop event, extra events and the socket together. Outcomes come back as
 * return codes or as thrown ints, 0 meaning stop, and the two differ from method to method.
 * ReadXML gathers bytes in m_buffer, from which TakeMessage cuts one envelope at a time; what is
 * left over serves the next call until Close drops it.
 */
#include "CoreSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "LogRedact.h"
#include "Logger.h"
#include "SonavexEnvelope.h"

namespace
{
constexpr uint32_t kError = LOGX_LEVEL_INFO | LOGX_KIND_ERROR;
constexpr uint32_t kWarning = LOGX_LEVEL_INFO | LOGX_KIND_WARNING;

// Local date and time for log lines, and the milliseconds of the current second.
std::string NowText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

long NowMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_nsec / 1000000;
}

bool IsPeerGone(int err)
{
    // ReadStatus reports these errors as an ordinary close, and BlockingWrite does not log them.
    return err == ECONNRESET || err == ECONNABORTED || err == EPIPE;
}
} // namespace

CCoreSocket::CCoreSocket(const std::unique_ptr<Event>* phStopEvent) : m_phStopEvent(phStopEvent)
{
    // The read buffer comes with the first read: many sockets (a login's, a pipe's upstream) never
    // read through it, and a flood of logins would otherwise hold one each.
}

CCoreSocket::~CCoreSocket() = default;

Event* CCoreSocket::StopEvent() const
{
    // The socket keeps the address of the owner's pointer, not the event, so an event created
    // later is still found. That pointer must outlive the socket's use. With no event, waits
    // simply have no stop.
    return m_phStopEvent ? m_phStopEvent->get() : nullptr;
}

void CCoreSocket::MakeNonBlocking()
{
    const int flags = fcntl(m_socket, F_GETFL, 0);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(m_socket, F_SETFL, flags | O_NONBLOCK);
}

CCoreSocket::WaitResult CCoreSocket::Wait(short events, uint64_t deadline, Event* const* extra,
                                          int extraCount)
{
    Event* stop = StopEvent();
    // Room for the stop event, up to 8 extra events and the socket. With a stop event and two
    // extras the slots are 0, 1 to 2, and 3; without a stop event the extras begin at 0.
    pollfd fds[2 + 8];
    if (extraCount > 8)
        return WaitResult::Failed;
    int count = 0;
    const int stopAt = stop ? count++ : -1;
    const int extraAt = count;
    count += extraCount;
    const int socketAt = count++;
    if (stop)
        fds[stopAt] = pollfd{stop->Fd(), POLLIN, 0};
    for (int i = 0; i < extraCount; ++i)
    {
        if (extra[i] == nullptr)
            return WaitResult::Failed;
        fds[extraAt + i] = pollfd{extra[i]->Fd(), POLLIN, 0};
    }
    fds[socketAt] = pollfd{m_socket, events, 0};

    for (;;)
    {
        // The time left is worked out anew each round, so an interrupted or fruitless wake-up does
        // not lengthen the wait.
        const int ready = poll(fds, count, PollTimeout(deadline));
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            m_nLastError = errno;
            return WaitResult::Failed;
        }
        if (ready > 0)
        {
            // The stop event comes first, so a stop that arrives with data still wins.
            if (stop && (fds[stopAt].revents & (POLLERR | POLLNVAL)))
                return WaitResult::Failed;
            // Wait(0) takes the signal that poll only saw. If another thread took it first, this
            // returns false and the round carries on.
            if (stop && (fds[stopAt].revents & POLLIN) && stop->Wait(0))
                return WaitResult::Stop;
            for (int i = 0; i < extraCount; ++i)
            {
                if ((fds[extraAt + i].revents & POLLIN) && extra[i]->Wait(0))
                    return WaitResult::Extra;
            }
            // poll reports a descriptor that is not open through revents and not through errno, so
            // the error is set by hand.
            if (fds[socketAt].revents & POLLNVAL)
            {
                m_nLastError = EBADF;
                return WaitResult::Failed;
            }
            // Errors and hang-ups count as ready too; the caller's next system call on the socket
            // then brings out the cause.
            if (fds[socketAt].revents)
                return WaitResult::Socket;
        }
        // Looked at after the poll, so even a time-out of 0 checks the descriptors once.
        if (RemainingMs(deadline) == 0)
            return WaitResult::Timeout;
    }
}

bool CCoreSocket::Create()
{
    if (m_socket >= 0)
        Close();
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
    {
        m_nLastError = errno;
        return false;
    }
    const int size = 65536;
    // Set before any connect or listen, because TCP settles its window scaling in the handshake. A
    // refusal is only logged, as the socket works with the system's sizes too.
    if (setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        KLOG(kWarning, "getsockopt error : %d", errno);
    return true;
}

bool CCoreSocket::Bind(const sockaddr_in& address)
{
    if (m_socket < 0)
        return false;
    const int on = 1;
    // Lets a restarted listener bind its port while old connections of that port are still in
    // TIME_WAIT.
    setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        m_nLastError = errno;
        return false;
    }
    return true;
}

bool CCoreSocket::Listen(int backlog)
{
    if (m_socket < 0)
        return false;
    if (listen(m_socket, backlog) != 0)
    {
        m_nLastError = errno;
        return false;
    }
    return true;
}

int CCoreSocket::Accept(sockaddr_in* address, uint32_t timeoutMs)
{
    if (m_socket < 0)
        return -1;
    // A queued connection can vanish between poll and accept4; on a blocking listener that call
    // would then hang, deaf to the stop event.
    MakeNonBlocking();
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    for (;;)
    {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int client = accept4(m_socket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client >= 0)
        {
            if (address)
                *address = peer;
            // The descriptor now belongs to the caller. On Linux it does not inherit the
            // listener's O_NONBLOCK.
            return client;
        }
        const int err = errno;
        // A connection that died while queued is the peer's affair, not the listener's.
        const bool transient = err == EINTR || err == ECONNABORTED || err == EPROTO || err == ENETDOWN ||
                               err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET ||
                               err == EHOSTUNREACH || err == ENETUNREACH;
        if (transient)
            continue;
        // Anything but "nothing queued" ends the listening by exception, running out of
        // descriptors (EMFILE) included.
        if (err != EAGAIN && err != EWOULDBLOCK)
        {
            m_nLastError = err;
            throw 1;
        }
        switch (Wait(POLLIN, deadline))
        {
        case WaitResult::Stop:
            throw 0;
        case WaitResult::Timeout:
            // A time-out gives the same -1 as a socket that was never created.
            return -1;
        case WaitResult::Failed:
            // Retrying a wait that keeps failing would spin: give up like on a socket failure.
            KLOG(kError, "Accept Error --> %d", m_nLastError);
            throw 1;
        default:
            break;
        }
    }
}

bool CCoreSocket::Connect(const sockaddr_in& address, uint32_t timeoutMs)
{
    if (m_socket < 0)
        return false;
    MakeNonBlocking();
    if (connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    // A connect interrupted by a signal carries on in the background, so EINTR is waited out just
    // like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR)
    {
        m_nLastError = errno;
        return false;
    }
    switch (Wait(POLLOUT, DeadlineAfter(timeoutMs)))
    {
    case WaitResult::Stop:
        throw 0;
    case WaitResult::Timeout:
        // The socket stays open with the attempt still under way; Create gives a fresh one for
        // another try.
        m_nLastError = ETIMEDOUT;
        return false;
    case WaitResult::Failed:
        KLOG(kError, "CCoreSocket::Accept error %d", m_nLastError);
        throw 1;
    default:
        break;
    }
    int err = 0;
    socklen_t length = sizeof err;
    // A failed connect makes the socket writable as well, so only SO_ERROR tells the outcome, for
    // instance ECONNREFUSED. On success it stores 0 as the last error.
    if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
        err = errno;
    m_nLastError = err;
    return err == 0;
}

int CCoreSocket::Read(char* buffer, int size, uint32_t timeoutMs)
{
    // Takes bytes straight from the socket; those ReadXML still holds in m_buffer are not seen
    // here.
    return ReadWaiting(buffer, size, DeadlineAfter(timeoutMs), nullptr, 0);
}

// One receive; when nothing is there yet, waits for data, the stop event or one of the extra
// events until the deadline, then receives once more.
int CCoreSocket::ReadWaiting(char* buffer, int size, uint64_t deadline, Event* const* handles, int count)
{
    if (m_socket < 0)
        return -1;
    MakeNonBlocking();
    ssize_t got = recv(m_socket, buffer, size, MSG_DONTWAIT);
    if (got >= 0)
        return static_cast<int>(got);
    // Failures of this first try are thrown, while those of the second one below are returned.
    // EINTR just moves on to the wait.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    {
        m_nLastError = errno;
        throw 1;
    }
    switch (Wait(POLLIN, deadline, handles, count))
    {
    case WaitResult::Stop:
        throw 0;
    case WaitResult::Extra:
        // The event's signal has already been taken, and the exception does not say which of the
        // extra events it was.
        throw 2;
    case WaitResult::Timeout:
        return -3;
    case WaitResult::Failed:
        KLOG(kError, "ErrorCode socket: %d normal: %d", m_nLastError, errno);
        throw 1;
    default:
        break;
    }
    got = recv(m_socket, buffer, size, MSG_DONTWAIT);
    // A close that ends a wait is thrown as 1, whereas one already there at the first recv is
    // returned as 0. Callers have to handle both.
    if (got == 0)
        throw 1;
    if (got < 0)
    {
        m_nLastError = errno;
        KLOG(kError, "CCoreSocket::Read error: %d", m_nLastError);
        // -2 means the wake-up brought no data and the read can be repeated, as ReadString does;
        // -1 is a real failure.
        return (m_nLastError == EAGAIN || m_nLastError == EWOULDBLOCK) ? -2 : -1;
    }
    return static_cast<int>(got);
}

int CCoreSocket::ReadStatus(char* buffer, int* size, uint32_t timeoutMs)
{
    // size carries the capacity in and the byte count out; cleared first, it reports 0 on each
    // path without data.
    const int capacity = *size;
    *size = 0;
    if (m_socket < 0)
        return STATUS_STOPPED;
    MakeNonBlocking();
    // Waits before it receives, so a stop wins even over data that is already there. Unlike Read,
    // this method turns stop and failure into a status and throws neither.
    switch (Wait(POLLIN, DeadlineAfter(timeoutMs)))
    {
    case WaitResult::Stop:
        KLOG(kError, "stop event received");
        return STATUS_STOPPED;
    case WaitResult::Timeout:
        return STATUS_TIMEOUT;
    case WaitResult::Failed:
        KLOG(kError, "socket receive error code %d", m_nLastError);
        return STATUS_STOPPED;
    default:
        break;
    }
    const ssize_t got = recv(m_socket, buffer, capacity, MSG_DONTWAIT);
    if (got > 0)
    {
        *size = static_cast<int>(got);
        return STATUS_DATA;
    }
    if (got == 0)
        return STATUS_CLOSED;
    m_nLastError = errno;
    // A wake-up without data is reported as a time-out, possibly well before the time is up.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return STATUS_TIMEOUT;
    if (IsPeerGone(errno))
        return STATUS_CLOSED;
    KLOG(kError, "socket receive error code %d", m_nLastError);
    return STATUS_STOPPED;
}

void CCoreSocket::ClearBuffer()
{
    if (m_buffer.empty())
        return;
    // Wiping the held bytes is enough, because everything behind m_nLeftOver is kept at 0.
    std::memset(m_buffer.data(), 0, std::min<size_t>(m_buffer.size(), static_cast<size_t>(m_nLeftOver)));
    m_nLeftOver = 0;
    if (m_buffer.size() > static_cast<size_t>(BUFFER_SIZE))
        m_buffer.assign(BUFFER_SIZE, 0);
}

void CCoreSocket::Consume(int count)
{
    // With 500 bytes held and 300 consumed, the last 200 move to the front and bytes 200 to 499
    // are zeroed. count must not exceed m_nLeftOver.
    const int rest = m_nLeftOver - count;
    std::memmove(m_buffer.data(), m_buffer.data() + count, rest);
    std::memset(m_buffer.data() + rest, 0, count);
    m_nLeftOver = rest;
    // A buffer grown for a large attachment goes back to its normal size once it is free.
    if (m_buffer.size() > static_cast<size_t>(BUFFER_SIZE) && rest < BUFFER_SIZE)
        m_buffer.resize(BUFFER_SIZE);
}

int CCoreSocket::TakeMessage(char* buffer, int bufferSize, int* length)
{
    SEnvelopeFrame frame;
    // ReadXML goes by the sign of this method's result: 0 is a message, a negative value an error,
    // and anything else, as NEED_MORE must be, means read on.
    const EEnvelopeResult result = FindEnvelope(m_buffer.data(), m_nLeftOver, MAX_ATTACHMENT, &frame);
    switch (result)
    {
    case ENVELOPE_NEED_MORE:
        // A message with a large attachment needs more room than the text buffer.
        if (frame.consumed + 1 > static_cast<int>(m_buffer.size()))
            m_buffer.resize(frame.consumed + 1, 0);
        return NEED_MORE;
    case ENVELOPE_BAD_XML:
        KLOG(kError, "bad XML formatting --> %s",
             RedactForLog(std::string_view(m_buffer.data(), m_nLeftOver)).c_str());
        // Drops all held bytes, including any that came behind the faulty message.
        ClearBuffer();
        return ENVELOPE_BAD_XML;
    case ENVELOPE_WRONG_ROOT:
        KLOG(kError, "Error, No <Sonavex-Envelope> Tag instead --> %s",
             RedactForLog(std::string_view(m_buffer.data() + frame.start, frame.length)).c_str());
        ClearBuffer();
        return ENVELOPE_WRONG_ROOT;
    case ENVELOPE_BAD_BINARY:
        KLOG(kError, "Binary attachment without a usable size --> %s",
             RedactForLog(std::string_view(m_buffer.data() + frame.start, frame.length)).c_str());
        ClearBuffer();
        return ENVELOPE_BAD_BINARY;
    case ENVELOPE_COMPLETE:
        break;
    }
    // Only the message that does not fit is dropped, so the next one can still be read. An exact
    // fit is accepted and no terminator is added, which is why the caller needs the length.
    if (bufferSize < frame.length)
    {
        KLOG(kError, "socket read too big for buffer");
        Consume(frame.consumed);
        return -70;
    }
    std::memcpy(buffer, m_buffer.data() + frame.start, frame.length);
    // Text and attachment must both be copied before Consume, which moves the bytes they point at.
    m_attachment.assign(m_buffer.data() + frame.attachmentAt,
                        m_buffer.data() + frame.attachmentAt + frame.attachmentSize);
    Consume(frame.consumed);
    *length = frame.length;
    return 0;
}

int CCoreSocket::ReadXML(char* buffer, int bufferSize, uint32_t timeoutMs)
{
    if (m_socket < 0)
        return -1;
    MakeNonBlocking();
    m_attachment.clear();
    // One deadline covers the whole message, so a peer that sends it in small pieces does not
    // extend it.
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    if (m_nLeftOver > 0)
        KLOG(LOGX_LEVEL_DEBUG1, "left Over Bytes --> %d", m_nLeftOver);
    bool afterWait = false;
    for (;;)
    {
        // Held bytes are tried before the socket, so a second message that arrived along with the
        // last one is returned without a receive.
        if (m_nLeftOver > 0)
        {
            int length = 0;
            const int taken = TakeMessage(buffer, bufferSize, &length);
            if (taken == 0)
                return length;
            if (taken < 0)
                return taken;
        }
        if (m_buffer.empty())
            m_buffer.assign(BUFFER_SIZE, 0);
        // The last byte stays 0, so the received text is always terminated.
        const int room = static_cast<int>(m_buffer.size()) - 1 - m_nLeftOver;
        // The buffer is full and still holds no complete message. Everything is dropped, since the
        // end of the message is unknown.
        if (room <= 0)
        {
            KLOG(kError, "socket read too big for buffer");
            ClearBuffer();
            return -70;
        }
        const ssize_t got = recv(m_socket, m_buffer.data() + m_nLeftOver, room, MSG_DONTWAIT);
        // Remembers whether this recv follows a wait, which decides below how a lost connection is
        // reported.
        const bool wokenBySocket = afterWait;
        afterWait = false;
        if (got > 0)
        {
            m_nLeftOver += static_cast<int>(got);
            // The stop event and the deadline are looked at only once the socket has run dry.
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        {
            // Whatever part of a message has come is lost with the connection.
            m_nLastError = got == 0 ? 0 : errno;
            ClearBuffer();
            if (got == 0 && wokenBySocket)
            {
                KLOG(kError, "recv socket error :%d", m_nLastError);
                throw 1;
            }
            // A close is thrown as 1 either way, and so is an error without a wait before it. Only
            // an error right after a wait gets past here and returns -1.
            if (!wokenBySocket)
            {
                KLOG(kError, "ReadXML socket error :%d", m_nLastError);
                throw 1;
            }
            KLOG(LOGX_LEVEL_INFO, "CCoreSocket::Read error: %d at %s:%d\n", m_nLastError, NowText().c_str(),
                 static_cast<int>(NowMilliseconds()));
            return -1;
        }
        switch (Wait(POLLIN, deadline))
        {
        case WaitResult::Stop:
            throw 0;
        case WaitResult::Timeout:
            // The part received so far stays in m_buffer, and the next call carries on with it.
            return -3;
        case WaitResult::Failed:
            KLOG(kError, "WaitForMultipleObject failed with %d", m_nLastError);
            return -4;
        default:
            afterWait = true;
            break;
        }
    }
}

int CCoreSocket::Receive(char* buffer, int size)
{
    if (m_socket < 0)
        return -1;
    // Watches neither stop event nor deadline. It blocks on a socket still in blocking mode; after
    // a method that called MakeNonBlocking, an empty socket gives -1 with EAGAIN.
    const ssize_t got = recv(m_socket, buffer, size, 0);
    if (got < 0)
        m_nLastError = errno;
    return static_cast<int>(got);
}

int CCoreSocket::ReadMulti(char* buffer, int size, Event* const* handles, int count)
{
    // Without a deadline, only data, a close, a failure or an event ends this. If it has to wait,
    // more than 8 handles make Wait fail, which is thrown as 1.
    return ReadWaiting(buffer, size, DeadlineAfter(INFINITE), handles, count);
}

int CCoreSocket::ReadString(char* buffer, int limit)
{
    int count = 0;
    while (count < limit)
    {
        // Byte by byte, so nothing behind the terminator is taken from the socket.
        const int got = Read(buffer + count, 1, INFINITE);
        // A closed or failed socket ends the string instead of being polled forever.
        if (got <= 0)
        {
            if (got == -2)
                continue;
            break;
        }
        if (buffer[count++] == '\0')
            break;
    }
    // The count includes the terminator. When the limit or a closed socket ended the loop, the
    // buffer holds no terminator.
    return count;
}

void CCoreSocket::WaitForClose()
{
    if (m_socket < 0)
        return;
    // Only the peer's close counts: data it still sends must not wake this wait over and over.
    switch (Wait(POLLRDHUP, DeadlineAfter(INFINITE)))
    {
    case WaitResult::Stop:
        throw 0;
    case WaitResult::Failed:
        throw 1;
    // poll reports a reset or hang-up even unasked, so those end the wait as well.
    default:
        return;
    }
}

bool CCoreSocket::BlockingWrite(const void* data, int length, uint32_t timeoutMs)
{
    if (m_socket < 0 || length < 0)
        return false;
    MakeNonBlocking();
    const char* bytes = static_cast<const char*>(data);
    int sent = 0;
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    while (sent < length)
    {
        // Waiting before each send lets a stop interrupt a long write between two pieces. Stop,
        // time-out and failure all return false here; nothing is thrown.
        const WaitResult waited = Wait(POLLOUT, deadline);
        if (waited == WaitResult::Timeout)
        {
            m_nLastError = ETIMEDOUT;
            KLOG(kError, "socket write timed out after %u ms: %d of %d bytes sent", timeoutMs, sent, length);
            return false;
        }
        if (waited == WaitResult::Stop || waited == WaitResult::Failed)
        {
            KLOG(kError, "CCoreSocket::BlockingWrite error: %d",
                 waited == WaitResult::Stop ? 0 : m_nLastError);
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, where SIGPIPE would end the
        // process. If 4000 of 10000 bytes are accepted, the next send offers the remaining 6000.
        const ssize_t put = send(m_socket, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0)
        {
            sent += static_cast<int>(put);
            continue;
        }
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        m_nLastError = put < 0 ? errno : 0;
        if (!IsPeerGone(m_nLastError))
            KLOG(kError, "socket write failed %d(ret) != %d(nSize) error code: %d", sent, length,
                 m_nLastError);
        // Part of the data may already have gone out, and the caller is not told how much.
        return false;
    }
    return true;
}

bool CCoreSocket::BlockingWriteEx(const void* data, int length, uint32_t timeoutMs)
{
    if (m_socket < 0 || length < 0)
        return false;
    MakeNonBlocking();
    const char* bytes = static_cast<const char*>(data);
    int sent = 0;
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    while (sent < length)
    {
        // Sends first and waits only when the send buffer is full, so a stop goes unnoticed as
        // long as the data flows. Unlike BlockingWrite, a stop during the wait is thrown as 0 and
        // a failed wait as 2.
        const ssize_t put = send(m_socket, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0)
        {
            sent += static_cast<int>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        {
            m_nLastError = put < 0 ? errno : 0;
            KLOG(kError, "CCoreSocket::BlockingWrite error: %d", m_nLastError);
            return false;
        }
        switch (Wait(POLLOUT, deadline))
        {
        case WaitResult::Timeout:
            m_nLastError = ETIMEDOUT;
            KLOG(kError, "socket write timed out after %u ms: %d of %d bytes sent", timeoutMs, sent, length);
            return false;
        case WaitResult::Stop:
            KLOG(kError, "CCoreSocket::BlockingWrite error: %d", 0);
            throw 0;
        case WaitResult::Failed:
            KLOG(kError, "CCoreSocket::BlockingWrite error: %d", m_nLastError);
            throw 2;
        default:
            break;
        }
    }
    return true;
}

int CCoreSocket::SetKeepAlive()
{
    const int on = 1;
    // The probe count stays at the system's value; with the usual Linux 9, a silent peer is given
    // up after about 5 + 9 * 3 = 32 seconds.
    const int idle = 5;     // seconds before the first probe
    const int interval = 3; // seconds between probes
    if (m_socket < 0 || setsockopt(m_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
    {
        m_nLastError = errno;
        KLOG(kError, "WSAIoctl failed error code %d", m_nLastError);
        return 2;
    }
    return 0;
}

int CCoreSocket::CloseWithLinger(int seconds)
{
    if (m_socket >= 0)
    {
        // Closing then waits up to that many seconds for unsent data to go out; with 0 the data is
        // discarded and the peer gets a reset.
        const linger value{1, seconds};
        setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &value, sizeof value);
    }
    return Close();
}

int CCoreSocket::Close()
{
    // What was held for the next message belonged to this connection.
    ClearBuffer();
    m_attachment.clear();
    if (m_socket < 0)
        return -1;
    const int result = close(m_socket);
    // Forgotten even when close reports an error: Linux has released the number by then, and a
    // second close could hit a descriptor opened since.
    m_socket = -1;
    return result;
}
