/*
 * Keeps accepted connections in one vector and lets them wait together in a single poll call, each
 * until its own deadline. Poll drives everything: it reads the connections already held, drops
 * those that are done or late, and only then accepts new ones, appending each outcome to the
 * caller's list. Connections given to Retire share the vector but are merely drained and closed,
 * without an outcome. An open descriptor goes back to the caller with a message, a timeout or an
 * overlong text; in the other outcomes it is already closed. Waiting and draining therefore
 * advance only while the caller keeps calling Poll.
 */
#include "PendingConnections.h"

#include "Event.h"
#include "Tick.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A cap of 0 is raised to 1, so there is room for one waiting connection.
CPendingConnections::CPendingConnections(size_t maxMessage, uint32_t waitMs, size_t maxPending)
    : m_maxMessage(maxMessage), m_waitMs(waitMs), m_maxPending(std::max<size_t>(maxPending, 1))
{
}

CPendingConnections::~CPendingConnections()
{
    CloseAll();
}

void CPendingConnections::CloseAll()
{
    for (SPending& p : m_pending)
        ::close(p.fd);
    m_pending.clear();
}

// Takes over fd: the caller must not use or close it afterwards. Later Poll calls discard what the
// peer still sends and close the descriptor at the peer's end of stream, on an error or at the
// deadline.
void CPendingConnections::Retire(int fd, const std::string& answer, uint32_t drainMs)
{
    if (fd < 0)
        return;
    // MSG_NOSIGNAL keeps a peer that has already gone from raising SIGPIPE, and MSG_DONTWAIT keeps
    // a slow one from holding up the other connections.
    if (!answer.empty())
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    m_pending.push_back(SPending{fd, DeadlineAfter(drainMs), sockaddr_in{}, std::string(), true});
}

CPendingConnections::SFrame CPendingConnections::NulFramer(const std::string& bytes)
{
    // For "abc", a NUL and "de" this gives textLength 3 and consumed 4. An empty text still
    // consumes 1, so consumed 0 can only mean that no NUL has come yet.
    const size_t nul = bytes.find('\0');
    if (nul == std::string::npos)
        return {};
    return {nul, nul + 1};
}

void CPendingConnections::EvictOldest(std::vector<SEnded>& ended)
{
    // New entries go to the back and Poll keeps their order, so the first one not retiring has
    // waited longest. Retiring ones are passed over because their answer may still be under way.
    auto oldest =
        std::find_if(m_pending.begin(), m_pending.end(), [](const SPending& p) { return !p.retiring; });
    if (oldest == m_pending.end())
        return;
    SEnded e;
    e.end = END_EVICTED;
    e.peer = oldest->peer;
    e.closedFd = oldest->fd;
    ::close(oldest->fd);
    m_pending.erase(oldest);
    ended.push_back(std::move(e));
}

bool CPendingConnections::Evict(int fd, std::vector<SEnded>& ended)
{
    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                           [fd](const SPending& p) { return p.fd == fd && !p.retiring; });
    if (it == m_pending.end())
        return false;
    // Nothing is owed to a connection that has not spoken: a reset, no TIME_WAIT left behind.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    SEnded e;
    e.end = END_EVICTED;
    e.peer = it->peer;
    e.closedFd = fd;
    ::close(fd);
    m_pending.erase(it);
    ended.push_back(std::move(e));
    return true;
}

// True lets Poll's burst go on, also after a refusal or after an eviction that freed a descriptor;
// the connection left in the backlog is then tried again.
bool CPendingConnections::AcceptOne(int listenFd, std::vector<SEnded>& ended)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0)
    {
        if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
            return false;
        // The new connection stays in the backlog, its listener readable: without a descriptor
        // freed, the loop would spin. The oldest idle connection makes room, as the cap would.
        const size_t before = ended.size();
        // EvictOldest returns nothing, so a longer list is the sign that a descriptor was freed.
        EvictOldest(ended);
        if (ended.size() > before)
            return true;
        // Nothing could be dropped: Poll leaves the listener out of its set for 100 ms, because a
        // listener that stays readable would end every wait at once.
        m_acceptPausedUntil = DeadlineAfter(100);
        return false;
    }
    if (m_filter && !m_filter(fd, peer, m_context))
    {
        ::close(fd);
        SEnded e;
        e.end = END_REFUSED;
        e.peer = peer;
        ended.push_back(std::move(e));
        return true;
    }
    // Retiring connections do not count towards the cap.
    size_t waiting = 0;
    for (const SPending& p : m_pending)
        waiting += p.retiring ? 0 : 1;
    if (waiting >= m_maxPending)
        EvictOldest(ended);
    // The deadline is set once and not moved by arriving bytes, so sending a message in small
    // pieces gains a peer no time.
    m_pending.push_back(SPending{fd, DeadlineAfter(m_waitMs), peer, std::string(), false});
    return true;
}

bool CPendingConnections::ReadOne(SPending& p, std::vector<SEnded>& ended)
{
    char chunk[4096];
    for (;;)
    {
        // One byte beyond the bound is enough to tell an overlong text: with a bound of 100 and 90
        // bytes held, room is 11. The loop only continues with at most 100 bytes held, so room is
        // at least 1; a read of 0 bytes would look like a closed peer.
        const size_t room =
            p.retiring ? sizeof chunk : std::min(sizeof chunk, m_maxMessage + 1 - p.bytes.size());
        const ssize_t n = ::recv(p.fd, chunk, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        // End of stream and real errors are treated alike, and a partly received message is
        // dropped with the connection.
        if (n <= 0)
        {
            ::close(p.fd);
            if (!p.retiring)
            {
                SEnded e;
                e.end = END_CLOSED;
                e.peer = p.peer;
                e.closedFd = p.fd;
                ended.push_back(std::move(e));
            }
            return true;
        }
        if (p.retiring)
            continue;
        p.bytes.append(chunk, static_cast<size_t>(n));
        const SFrame frame = m_framer(p.bytes);
        if (frame.consumed > 0 && frame.textLength <= m_maxMessage)
        {
            SEnded e;
            e.fd = p.fd;
            e.end = END_MESSAGE;
            e.peer = p.peer;
            e.text = p.bytes.substr(0, frame.textLength);
            // These bytes have left the socket, so the caller must handle them before reading fd
            // again. The min guards substr, which throws when a framer reports more consumed than
            // was received.
            e.rest = p.bytes.substr(std::min(frame.consumed, p.bytes.size()));
            ended.push_back(std::move(e));
            return true;
        }
        if (p.bytes.size() > m_maxMessage)
        {
            SEnded e;
            e.fd = p.fd;
            e.end = END_TOO_LONG;
            e.peer = p.peer;
            ended.push_back(std::move(e));
            return true;
        }
    }
}

CPendingConnections::EPoll CPendingConnections::Poll(int listenFd, Event* stop, uint32_t waitMs,
                                                     std::vector<SEnded>& ended)
{
    // The wait ends at the earliest of the caller's limit, the connections' deadlines and the end
    // of an accept pause.
    uint64_t deadline = DeadlineAfter(waitMs);
    for (const SPending& p : m_pending)
        deadline = std::min(deadline, p.deadline);
    const bool acceptPaused = m_acceptPausedUntil != 0 && RemainingMs(m_acceptPausedUntil) > 0;
    if (acceptPaused)
        deadline = std::min(deadline, m_acceptPausedUntil);
    else
        m_acceptPausedUntil = 0;
    // Slot 0 is the stop event, slot 1 the listener, and slot i + 2 belongs to m_pending[i], so
    // m_pending must not change before the loop below has used the slots. poll ignores entries
    // with a negative descriptor.
    std::vector<pollfd> fds;
    fds.reserve(m_pending.size() + 2);
    fds.push_back({stop ? stop->Fd() : -1, POLLIN, 0});
    fds.push_back({acceptPaused ? -1 : listenFd, POLLIN, 0});
    for (const SPending& p : m_pending)
        fds.push_back({p.fd, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), PollTimeout(deadline));
    // An interrupted wait goes on with no events, so deadlines are still checked.
    if (ready < 0 && errno != EINTR)
        return POLL_FAILED;
    // On a stop or a failure the held connections stay as they are, until another Poll or
    // CloseAll.
    if (stop && (fds[0].revents & POLLIN))
        return POLL_STOPPED;
    if (fds[1].revents & (POLLERR | POLLNVAL))
        return POLL_FAILED;

    // Waiting connections first (the new ones are not in the poll set yet).
    std::vector<SPending> kept;
    kept.reserve(m_pending.size());
    for (size_t i = 0; i < m_pending.size(); ++i)
    {
        SPending& p = m_pending[i];
        const short revents = ready > 0 ? fds[i + 2].revents : 0;
        if (revents && ReadOne(p, ended))
            continue;
        // Checked after reading, so a message that has already arrived still counts at its
        // deadline.
        if (RemainingMs(p.deadline) == 0)
        {
            if (p.retiring)
                ::close(p.fd);
            else
            {
                SEnded e;
                e.fd = p.fd;
                e.end = END_TIMEOUT;
                e.peer = p.peer;
                ended.push_back(std::move(e));
            }
            continue;
        }
        kept.push_back(std::move(p));
    }
    // Must come before accepting: AcceptOne evicts from m_pending and appends to it, and a later
    // swap would lose the new entries.
    m_pending.swap(kept);
    if (ready > 0 && (fds[1].revents & POLLIN))
    {
        // A non-blocking listener says itself when its queue is empty; a blocking one is asked first.
        const int flags = ::fcntl(listenFd, F_GETFL);
        const bool nonBlocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
        for (int accepted = 0; accepted < kAcceptBurst && AcceptOne(listenFd, ended); ++accepted)
        {
            if (nonBlocking)
                continue;
            pollfd more{listenFd, POLLIN, 0};
            // On a blocking listener another accept with an empty queue would hang the whole loop.
            if (::poll(&more, 1, 0) != 1 || !(more.revents & POLLIN))
                break;
        }
    }
    return POLL_OK;
}
