#include "ConnectionThread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BrenmoorLog.h"
#include "LoginGuard.h"
#include "LoginThread.h"
#include "MainWindow.h"
#include "PeerUser.h"
#include "SXPMessage.h"
#include "SonavexEnvelope.h"

namespace
{
constexpr uint32_t kPollMs = 1000;

std::string AddressText(const sockaddr_in& peer)
{
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    return address;
}

// The client closed its end (or the connection failed) after its first message.
bool Gone(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n;
    do
        n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n < 0 || (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0);
}
} // namespace

bool CConnectionThread::AcceptFilter(int fd, const sockaddr_in& peer, void* self)
{
    auto* me = static_cast<CConnectionThread*>(self);
    me->m_accepted.fetch_add(1, std::memory_order_relaxed);
    uid_t uid = 0;
    const EPeerOwner owner = PeerOwner(fd, uid);
    SSource s;
    s.peer = peer;
    s.source = LoginSource(owner, uid, ::geteuid(), AddressText(peer), s.trusted);
    if (me->m_guard && !me->m_guard->TakeConnection(s.source, s.trusted))
    {
        auto waiting = me->m_waitingBySource.find(s.source);
        if (waiting == me->m_waitingBySource.end() || waiting->second.empty())
        {
            // Its whole share is at its logins or their answers: this one is reset at once, nothing
            // read, nothing owed, and no TIME_WAIT left here.
            me->m_refused.fetch_add(1, std::memory_order_relaxed);
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            KLOG_REPEAT(BN_WARNING, "Error, too many connections from %s at once: one from %s closed",
                        s.source.c_str(), AddressText(peer).c_str());
            return false;
        }
        // Connections that have not spoken yet: the source's oldest makes room for the newest, so
        // that its idle connections cannot keep out one that speaks at once.
        me->m_guard->ForceConnection(s.source);
        me->m_over.emplace_back(s.source, s.trusted);
    }
    // A closed connection whose number is given out again before its end was handed on.
    auto stale = me->m_sources.find(fd);
    if (stale != me->m_sources.end())
    {
        me->Forget(stale->second.source, fd);
        me->Drop(stale->second.source);
    }
    me->m_waitingBySource[s.source].push_back(fd);
    me->m_sources[fd] = std::move(s);
    return true;
}

void CConnectionThread::Forget(const std::string& source, int fd)
{
    auto waiting = m_waitingBySource.find(source);
    if (waiting == m_waitingBySource.end())
        return;
    auto& fds = waiting->second;
    fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    if (fds.empty())
        m_waitingBySource.erase(waiting);
}

void CConnectionThread::EvictOver(CPendingConnections& waiting,
                                  std::vector<CPendingConnections::SEnded>& ended)
{
    for (const auto& [source, trusted] : m_over)
    {
        // Logins that ended since may have made room already.
        if (m_guard && !m_guard->OverShare(source, trusted))
            continue;
        auto fds = m_waitingBySource.find(source);
        while (fds != m_waitingBySource.end() && !fds->second.empty())
        {
            const int fd = fds->second.front();
            fds->second.pop_front();
            if (waiting.Evict(fd, ended))
            {
                m_evicted.insert(fd);
                break;
            }
        }
        if (fds != m_waitingBySource.end() && fds->second.empty())
            m_waitingBySource.erase(fds);
    }
    m_over.clear();
}

void CConnectionThread::Drop(const std::string& source)
{
    if (m_guard)
        m_guard->DropConnection(source);
}

CConnectionThread::~CConnectionThread()
{
    JoinThread();
    m_coreSocket.Close();
    KLOG(BN_DEBUG1, "KVB Connection Thread is closing");
}

bool CConnectionThread::WaitListening(uint32_t timeoutMs)
{
    return m_opened.Wait(timeoutMs) && m_listening.load();
}

CPendingConnections::SFrame CConnectionThread::LoginFramer(const std::string& bytes)
{
    SEnvelopeFrame frame;
    if (FindEnvelope(bytes.data(), static_cast<int>(bytes.size()), 0, &frame) == ENVELOPE_NEED_MORE)
        return {};
    return {bytes.size(), bytes.size()};
}

void CConnectionThread::HandOn(CPendingConnections::SEnded& e)
{
    const std::string address = AddressText(e.peer);
    SSource source;
    // Whether the connection holds a share of its source's (given back below unless it goes on to
    // a login).
    bool counted = false;
    const int number = e.fd >= 0 ? e.fd : e.closedFd;
    auto known = number >= 0 ? m_sources.find(number) : m_sources.end();
    // A closed connection's number may belong to a newer one already: the peer tells them apart.
    if (known != m_sources.end() &&
        (e.fd >= 0 || (known->second.peer.sin_addr.s_addr == e.peer.sin_addr.s_addr &&
                       known->second.peer.sin_port == e.peer.sin_port)))
    {
        source = std::move(known->second);
        m_sources.erase(known);
        counted = true;
        Forget(source.source, number);
    }
    else if (e.fd >= 0)
        source.source = LoginSource(PEER_OWNER_UNKNOWN, 0, 0, address, source.trusted);
    else
        return; // given back already when its number was accepted again
    switch (e.end)
    {
    case CPendingConnections::END_MESSAGE:
    {
        // A client that sent its login and left is owed nothing: no slot, no check.
        if (Gone(e.fd))
        {
            KLOG_REPEAT(BN_DEBUG1, "connection from %s closed right after its login: dropped",
                        address.c_str());
            break;
        }
        SNewLogin login;
        login.bytes.assign(e.text.begin(), e.text.end());
        login.bytes.insert(login.bytes.end(), e.rest.begin(), e.rest.end());
        // What is no envelope at all is refused here, unanswered, as the login would: only a
        // well-formed message takes a login slot.
        SEnvelopeFrame frame;
        const EEnvelopeResult framed =
            FindEnvelope(login.bytes.data(), static_cast<int>(login.bytes.size()), 0, &frame);
        if (framed == ENVELOPE_BAD_BINARY)
            KLOG_REPEAT(BN_ERROR, "Error, attachment before login from %s refused", address.c_str());
        else if (framed != ENVELOPE_COMPLETE)
            KLOG_REPEAT(BN_ERROR, "Error, Size returned from socket.read --> %d", static_cast<int>(framed));
        if (framed != ENVELOPE_COMPLETE)
            break;
        std::string why;
        if (m_guard && !m_guard->Admit(source.source, source.trusted, why))
        {
            KLOG_REPEAT(BN_ERROR, "Error, %s: connection from %s closed", why.c_str(), address.c_str());
            break;
        }
        // The login it asks for decides its turn among the source's logins.
        {
            SXPMessage message(e.text);
            std::string password;
            if (message.IsValid() && message.IsLogin() && message.GetLogin(login.name, password))
                login.name = login.name.substr(0, LOGIN_MAX_NAME + 1);
            else
                login.name.clear();
        }
        KLOG(BN_DEBUG2, "Send WM_BN_NEWCONNECT ");
        login.fd = e.fd;
        login.address = address;
        login.source = source.source;
        login.trusted = source.trusted;
        // The pool takes it at once; the login gives its slot and its connection back as it ends.
        if (!m_sink || !m_sink(login))
        {
            KLOG_REPEAT(BN_ERROR, "Error, login from %s not taken: Brenmoor is stopping", address.c_str());
            if (m_guard)
                m_guard->Release(source.source);
            break;
        }
        return;
    }
    case CPendingConnections::END_TIMEOUT:
        KLOG_REPEAT(BN_ERROR, "Error, no login from %s within %u ms", address.c_str(), m_loginWaitMs);
        break;
    case CPendingConnections::END_TOO_LONG:
        KLOG_REPEAT(BN_ERROR, "Error, first message from %s longer than %zu bytes refused", address.c_str(),
                    kMaxLoginText);
        break;
    case CPendingConnections::END_EVICTED:
        if (m_evicted.erase(e.closedFd) > 0)
            KLOG_REPEAT(BN_WARNING,
                        "Error, too many connections from %s at once: its oldest waiting, from %s, closed",
                        source.source.c_str(), address.c_str());
        else
            KLOG_REPEAT(BN_WARNING,
                        "Error, %zu connections waiting for their login: the oldest, from %s, closed",
                        kMaxWaiting, address.c_str());
        break;
    case CPendingConnections::END_CLOSED:
        KLOG_REPEAT(BN_DEBUG1, "connection from %s closed before its login", address.c_str());
        break;
    case CPendingConnections::END_REFUSED:
        break;
    }
    if (counted)
        Drop(source.source);
    if (e.fd >= 0)
        ::close(e.fd);
}

bool CConnectionThread::ClassThreadProc()
{
    m_hThreadReadyEvent->Set();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(m_port);
    if (::inet_pton(AF_INET, m_ip.c_str(), &any.sin_addr) != 1)
        BN_REPORT("Socket Bind Failed (address %s)", m_ip.c_str());
    else if (!m_coreSocket.Create())
        KLOG(BN_ERROR, "Socket create failed");
    else if (!m_coreSocket.Bind(any))
    {
        m_openError = m_coreSocket.LastError();
        BN_REPORT("Socket Bind Failed (%s port %u: %s)", m_ip.c_str(), m_port,
                  std::strerror(m_openError.load()));
    }
    else if (!m_coreSocket.Listen(SOMAXCONN))
    {
        m_openError = m_coreSocket.LastError();
        KLOG(BN_ERROR, "Socket Listen Failed");
    }
    else
    {
        // Accepting until the queue says it is empty costs no extra question per connection.
        const int flags = ::fcntl(m_coreSocket.m_socket, F_GETFL);
        if (flags >= 0)
            ::fcntl(m_coreSocket.m_socket, F_SETFL, flags | O_NONBLOCK);
        m_listening = true;
        m_opened.Set();
        CPendingConnections waiting(kMaxLoginText, m_loginWaitMs, kMaxWaiting);
        waiting.SetFramer(&CConnectionThread::LoginFramer);
        waiting.SetFilter(&CConnectionThread::AcceptFilter, this);
        std::vector<CPendingConnections::SEnded> ended;
        for (;;)
        {
            ended.clear();
            const auto polled = waiting.Poll(m_coreSocket.m_socket, m_hStopThreadEvent.get(), kPollMs, ended);
            for (CPendingConnections::SEnded& e : ended)
                HandOn(e);
            ended.clear();
            EvictOver(waiting, ended);
            for (CPendingConnections::SEnded& e : ended)
                HandOn(e);
            if (polled == CPendingConnections::POLL_STOPPED)
            {
                // The stop that was asked for: no fault, so no red line in the operator's log.
                KLOG(BN_INFO, "Connection Thread Exception %d", 0);
                break;
            }
            if (polled == CPendingConnections::POLL_FAILED)
            {
                KLOG(BN_ERROR, "Connection Thread Exception %d", 1);
                break;
            }
        }
        waiting.CloseAll();
    }
    m_opened.Set();
    m_coreSocket.Close();
    KLOG(BN_DEBUG2, "SetEvent m_hThreadReadyEvent");
    m_hThreadReadyEvent->Set();
    return true;
}
