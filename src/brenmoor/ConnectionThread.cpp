#include "ConnectionThread.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BrenmoorLog.h"
#include "LoginGuard.h"
#include "MainWindow.h"
#include "PeerUser.h"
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
    uid_t uid = 0;
    const EPeerOwner owner = PeerOwner(fd, uid);
    SSource& s = static_cast<CConnectionThread*>(self)->m_sources[fd];
    s.source = LoginSource(owner, uid, ::geteuid(), AddressText(peer), s.trusted);
    return true;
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
    if (e.fd >= 0)
    {
        auto known = m_sources.find(e.fd);
        if (known != m_sources.end())
        {
            source = std::move(known->second);
            m_sources.erase(known);
        }
        else
            source.source = LoginSource(PEER_OWNER_UNKNOWN, 0, 0, address, source.trusted);
    }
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
        SWindowMessage m;
        m.bytes.assign(e.text.begin(), e.text.end());
        m.bytes.insert(m.bytes.end(), e.rest.begin(), e.rest.end());
        // What is no envelope at all is refused here, unanswered, as the login would: only a
        // well-formed message takes a login slot.
        SEnvelopeFrame frame;
        const EEnvelopeResult framed =
            FindEnvelope(m.bytes.data(), static_cast<int>(m.bytes.size()), 0, &frame);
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
        KLOG(BN_DEBUG2, "Send WM_BN_NEWCONNECT ");
        m.message = WM_BN_NEWCONNECT;
        m.wParam = static_cast<uintptr_t>(e.fd);
        m.text = address;
        m.source = source.source;
        m.lParam = source.trusted ? 1 : 0;
        // The facade answers at once: each login runs on a thread of its own, which gives the
        // slot back when it ends.
        if (!m_window || m_window->SendMessage(std::move(m)) < 0)
        {
            if (m_guard)
                m_guard->Release(source.source);
            ::close(e.fd);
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
        KLOG_REPEAT(BN_WARNING, "Error, %zu connections waiting for their login: the oldest, from %s, closed",
                    kMaxWaiting, address.c_str());
        break;
    case CPendingConnections::END_CLOSED:
        KLOG_REPEAT(BN_DEBUG1, "connection from %s closed before its login", address.c_str());
        break;
    case CPendingConnections::END_REFUSED:
        break;
    }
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
        BN_REPORT("Socket Bind Failed (%s port %u: %s)", m_ip.c_str(), m_port,
                  std::strerror(m_coreSocket.LastError()));
    else if (!m_coreSocket.Listen(SOMAXCONN))
        KLOG(BN_ERROR, "Socket Listen Failed");
    else
    {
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
