/*
 * Runs the command port on a thread of its own and passes each admitted connection to whoever
 * serves it. A new socket goes through AcceptFilter, waits in CPendingConnections for its
 * introduction, and then reaches Handshake. An administration client gets a session thread, while
 * CV and BN sockets are posted to the synchronisation thread. One session at most is kept, in
 * m_session under m_sessionLock, and a new client replaces the old one. Other threads learn the
 * port through WaitListening and end a session through DropClient or RequestDropClient.
 */
#include "AdminListenerThread.h"

#include "AdminLog.h"
#include "CommandLink.h"
#include "LogRedact.h"
#include "PeerUser.h"
#include "PendingConnections.h"
#include "TarvexCtrlThread.h"
#include "UDPSocket.h"
#include "XmlDocument.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// 100 seconds. StopSession waits this long with m_sessionLock held, so DropClient and the listener
// loop can stand still for that time.
constexpr uint32_t kSessionStopMs = 100000;
}

CAdminListenerThread::CAdminListenerThread(const std::string& address, int port,
                                           CTarvexCtrlThread& syncThread, CAdminClientThread::Parser parser)
    : m_address(address), m_port(port), m_syncThread(syncThread), m_parser(std::move(parser))
{
}

CAdminListenerThread::~CAdminListenerThread()
{
    // The listener must have ended first: while it runs, Handshake could still store a new session
    // after the old one was stopped.
    JoinThread();
    std::lock_guard<std::mutex> lock(m_sessionLock);
    StopSession(m_session);
}

// m_listening is also set when opening fails, so an early return does not prove that the port is
// open. m_boundPort is written only once the socket listens.
int CAdminListenerThread::WaitListening(uint32_t timeoutMs)
{
    m_listening.Wait(timeoutMs);
    return m_boundPort.load();
}

// The caller holds m_sessionLock. The session is told to stop, given time to end, and destroyed in
// either case; a session that overruns the limit is logged first. An empty pointer is left alone.
void CAdminListenerThread::StopSession(std::unique_ptr<CAdminClientThread>& session)
{
    if (!session)
        return;
    session->StopThread();
    if (!session->WaitForReadyEvent(kSessionStopMs))
        KLOG(kAdminLogError, "remote administration session did not end within %u ms", kSessionStopMs);
    session.reset();
}

void CAdminListenerThread::DropClient()
{
    std::lock_guard<std::mutex> lock(m_sessionLock);
    StopSession(m_session);
}

void CAdminListenerThread::RequestDropClient()
{
    // The listener may hold the lock for as long as it waits on a session: leave it a note then.
    std::unique_lock<std::mutex> lock(m_sessionLock, std::try_to_lock);
    if (!lock.owns_lock())
    {
        // The listener loop picks the note up after its next Poll, so the caller never waits here.
        m_dropRequested = true;
        return;
    }
    // This only asks the session to stop. The listener loop destroys it once its ready event is
    // set.
    if (m_session)
        m_session->StopThread();
}

bool CAdminListenerThread::ClassThreadProc()
{
    sockaddr_in addr{};
    // The range is checked before the cast, which would turn 65536 into 0. The chain stops at the
    // first step that fails.
    bool ok = m_port >= 0 && m_port <= 65535 &&
              CUDPSocket::MakeAddress(m_address.c_str(), static_cast<uint16_t>(m_port), addr) &&
              m_coreSocket.Create() && m_coreSocket.Bind(addr) && m_coreSocket.Listen(SOMAXCONN);
    if (ok)
    {
        socklen_t len = sizeof(addr);
        // Port 0 lets the system choose a port, so the real number has to be read back from the
        // socket.
        ok = ::getsockname(m_coreSocket.m_socket, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    }
    if (!ok)
    {
        // The error is kept before Close, and both events are set on this path too, so that nobody
        // waits for a listener that has already given up.
        m_openError = m_coreSocket.LastError();
        KLOG(kAdminLogError, "command port %s:%d cannot be opened: %s", m_address.c_str(), m_port,
             std::strerror(m_openError.load()));
        m_coreSocket.Close();
        m_listening.Set();
        m_hThreadReadyEvent->Set();
        return false;
    }
    m_boundPort = ntohs(addr.sin_port);
    KLOG(LOGX_LEVEL_INFO, "command port listening on %s:%d", m_address.c_str(), m_boundPort.load());
    m_listening.Set();

    const uint32_t limitMs = m_syncThread.Core().Timings().handshakeMs;
    CPendingConnections waiting(kMaxIntroduction - 1, limitMs, kMaxWaiting);
    waiting.SetFilter(&CAdminListenerThread::AcceptFilter, this);
    std::vector<CPendingConnections::SEnded> ended;
    for (;;)
    {
        ended.clear();
        // The ended connections are dealt with before polled is judged, so sockets delivered
        // together with a stop or a failure are still handed on or closed.
        const auto polled = waiting.Poll(m_coreSocket.m_socket, m_hStopThreadEvent.get(), kAcceptMs, ended);
        for (CPendingConnections::SEnded& e : ended)
        {
            if (e.end == CPendingConnections::END_MESSAGE)
            {
                // The descriptor now belongs to Handshake. This runs before m_sessionLock is taken
                // below, because Handshake takes that same non-recursive lock itself.
                Handshake(e.fd, e.text, std::move(e.rest));
                continue;
            }
            if (e.end == CPendingConnections::END_TIMEOUT)
                KLOG_REPEAT(kAdminLogWarning,
                            "command port: no introduction within %u ms, connection dropped", limitMs);
            else if (e.end == CPendingConnections::END_TOO_LONG)
                KLOG_REPEAT(kAdminLogWarning,
                            "command port: introduction longer than %zu bytes, connection dropped",
                            kMaxIntroduction);
            else if (e.end == CPendingConnections::END_EVICTED)
                KLOG_REPEAT(kAdminLogWarning,
                            "command port: %zu connections waiting for their introduction, oldest dropped",
                            kMaxWaiting);
            // Connections that ended without an introduction are closed here; an entry may carry
            // no descriptor at all.
            if (e.fd >= 0)
                ::close(e.fd);
        }
        if (polled == CPendingConnections::POLL_STOPPED)
            break;
        if (polled == CPendingConnections::POLL_FAILED)
        {
            KLOG(kAdminLogError, "command port accept failed (error %d); listener ends", errno);
            break;
        }
        std::lock_guard<std::mutex> lock(m_sessionLock);
        // The exchange comes first in the condition, so the note is used up even when there is no
        // session to stop.
        if (m_dropRequested.exchange(false) && m_session)
            m_session->StopThread();
        // A limit of 0 only asks whether the session has ended by itself. If so it is cleared away
        // here, without waiting for the next client.
        if (m_session && m_session->WaitForReadyEvent(0))
        {
            m_session->StopThread();
            m_session.reset();
        }
    }
    // No new connection can come in once these two are closed, so the session stopped next cannot
    // be replaced. The ready event is set last, when everything has been released.
    waiting.CloseAll();
    m_coreSocket.Close();
    {
        std::lock_guard<std::mutex> lock(m_sessionLock);
        StopSession(m_session);
    }
    m_hThreadReadyEvent->Set();
    return true;
}

// Decides from its arguments alone, without touching a socket. A local peer is judged by its user,
// a remote one by its address, whatever its port. An empty remoteHosts refuses every remote peer,
// and an owner that cannot be told is refused as well.
CAdminListenerThread::EAdmission CAdminListenerThread::Admission(EPeerOwner owner, uid_t peerUid,
                                                                 uid_t ownUid, const in_addr& peer,
                                                                 const std::vector<in_addr>& remoteHosts)
{
    switch (owner)
    {
    case PEER_OWNER_FOUND:
        return IsTrustedLocalUser(peerUid, ownUid) ? ADMIT : REFUSE_OTHER_USER;
    case PEER_OWNER_REMOTE:
        for (const in_addr& host : remoteHosts)
            if (host.s_addr == peer.s_addr)
                return ADMIT;
        return REFUSE_HOST_NOT_NAMED;
    case PEER_OWNER_UNKNOWN:
        break;
    }
    return REFUSE_OWNER_UNKNOWN;
}

// A static callback, so the listener arrives through self as given to SetFilter. It does not close
// a refused descriptor; it only returns false.
bool CAdminListenerThread::AcceptFilter(int fd, const sockaddr_in& peer, void* self)
{
    uid_t uid = 0;
    const EPeerOwner owner = PeerOwner(fd, uid);
    const EAdmission admission = Admission(owner, uid, ::geteuid(), peer.sin_addr,
                                           static_cast<CAdminListenerThread*>(self)->m_remoteHosts);
    if (admission == ADMIT)
        return true;
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    const unsigned port = ntohs(peer.sin_port);
    if (admission == REFUSE_OTHER_USER)
        KLOG_REPEAT(kAdminLogWarning,
                    "command port: connection from %s:%u refused: its process runs as user %u, not as "
                    "this system's user or root",
                    address, port, static_cast<unsigned>(uid));
    else if (admission == REFUSE_HOST_NOT_NAMED)
        KLOG_REPEAT(kAdminLogWarning,
                    "command port: connection from %s:%u refused: a remote host that kestromCfg.xml names "
                    "for neither Corvane nor Brenmoor",
                    address, port);
    else
        KLOG_REPEAT(kAdminLogWarning,
                    "command port: connection from %s:%u refused: a local peer whose user cannot be told "
                    "(gone or reset already)",
                    address, port);
    return false;
}

// clientType keeps an unknown name, so that Handshake can log it apart from text that is no
// introduction. The comparison is exact: "CV" gives PEER_CV, while "cv" gives PEER_NONE with
// clientType still "cv".
CAdminListenerThread::EPeer CAdminListenerThread::ParseIntroduction(const std::string& text,
                                                                    std::string& clientType)
{
    clientType.clear();
    CXmlDocument doc;
    if (!doc.SetDoc(text) || !doc.FindElem("AdminConnReq"))
        return PEER_NONE;
    clientType = doc.GetAttrib("clientType");
    if (clientType == "AdminClient")
        return PEER_ADMIN_CLIENT;
    if (clientType == "CV")
        return PEER_CV;
    if (clientType == "BN")
        return PEER_BN;
    return PEER_NONE;
}

// Takes over fd, and every path either closes it or hands it on. pending goes along to the
// receiver, so that data the peer sent behind its introduction is not lost.
void CAdminListenerThread::Handshake(int fd, const std::string& text, std::string pending)
{
    std::string clientType;
    const EPeer peer = ParseIntroduction(text, clientType);
    if (peer == PEER_NONE)
    {
        if (clientType.empty())
            KLOG_REPEAT(kAdminLogWarning, "command port: not an introduction, connection dropped: %s",
                        RedactForLog(text).c_str());
        else
            KLOG_REPEAT(kAdminLogWarning, "command port: unknown client type \"%s\", connection dropped",
                        RedactForLog(clientType).c_str());
        ::close(fd);
        return;
    }
    if (peer == PEER_ADMIN_CLIENT)
    {
        std::lock_guard<std::mutex> lock(m_sessionLock);
        // The old session is ended before the new one is created, so a client that connects again
        // displaces its predecessor.
        StopSession(m_session);
        auto session = std::make_unique<CAdminClientThread>(m_syncThread, fd, std::move(pending), m_parser);
        // m_session takes the session only after a confirmed start; otherwise the local pointer
        // destroys it at the end of this block.
        if (session->StartThread(1000))
        {
            m_session = std::move(session);
            {
                // The window may clear it while closing: the call runs under the same lock.
                std::lock_guard lock(m_sessionStartedLock);
                if (m_sessionStarted)
                    m_sessionStarted();
            }
        }
        // A session that ended before its start was confirmed has logged its own end.
        else if (!session->Ran())
            KLOG(kAdminLogError, "remote administration session could not be started");
        return;
    }
    const uint32_t message = peer == PEER_CV ? WM_ADMIN_CV_CONNECT : WM_ADMIN_BN_CONNECT;
    // The descriptor travels in the message and belongs to the synchronisation thread once posted.
    // If posting fails it is still ours and must be closed here.
    if (!m_syncThread.PostThreadMessage(message, 0, fd, std::move(pending)))
    {
        KLOG(kAdminLogError, "synchronisation thread not running; %s connection dropped", clientType.c_str());
        ::close(fd);
    }
}
