#include "AdminListenerThread.h"

#include "AdminLog.h"
#include "CommandLink.h"
#include "LogRedact.h"
#include "TarvexCtrlThread.h"
#include "UDPSocket.h"
#include "XmlDocument.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr uint32_t kSessionStopMs = 100000;
}

CAdminListenerThread::CAdminListenerThread(const std::string& address, int port,
                                           CTarvexCtrlThread& syncThread, CAdminClientThread::Parser parser)
    : m_address(address), m_port(port), m_syncThread(syncThread), m_parser(std::move(parser))
{
}

CAdminListenerThread::~CAdminListenerThread()
{
    JoinThread();
    std::lock_guard<std::mutex> lock(m_sessionLock);
    StopSession(m_session);
}

int CAdminListenerThread::WaitListening(uint32_t timeoutMs)
{
    m_listening.Wait(timeoutMs);
    return m_boundPort.load();
}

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
        m_dropRequested = true;
        return;
    }
    if (m_session)
        m_session->StopThread();
}

bool CAdminListenerThread::ClassThreadProc()
{
    sockaddr_in addr{};
    bool ok = m_port >= 0 && m_port <= 65535 &&
              CUDPSocket::MakeAddress(m_address.c_str(), static_cast<uint16_t>(m_port), addr) &&
              m_coreSocket.Create() && m_coreSocket.Bind(addr) && m_coreSocket.Listen(SOMAXCONN);
    if (ok)
    {
        socklen_t len = sizeof(addr);
        ok = ::getsockname(m_coreSocket.m_socket, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    }
    if (!ok)
    {
        KLOG(kAdminLogError, "command port %s:%d cannot be opened (error %d)", m_address.c_str(), m_port,
             m_coreSocket.LastError());
        m_coreSocket.Close();
        m_listening.Set();
        m_hThreadReadyEvent->Set();
        return false;
    }
    m_boundPort = ntohs(addr.sin_port);
    KLOG(LOGX_LEVEL_INFO, "command port listening on %s:%d", m_address.c_str(), m_boundPort.load());
    m_listening.Set();

    for (;;)
    {
        int fd = -1;
        try
        {
            fd = m_coreSocket.Accept(nullptr, kAcceptMs);
        }
        catch (int code)
        {
            if (code != 0)
                KLOG(kAdminLogError, "command port accept failed (error %d); listener ends",
                     m_coreSocket.LastError());
            break;
        }
        if (fd >= 0)
            Handshake(fd);
        std::lock_guard<std::mutex> lock(m_sessionLock);
        if (m_dropRequested.exchange(false) && m_session)
            m_session->StopThread();
        if (m_session && m_session->WaitForReadyEvent(100))
        {
            m_session->StopThread();
            m_session.reset();
        }
    }
    m_coreSocket.Close();
    {
        std::lock_guard<std::mutex> lock(m_sessionLock);
        StopSession(m_session);
    }
    m_hThreadReadyEvent->Set();
    return true;
}

void CAdminListenerThread::Handshake(int fd)
{
    const uint32_t limitMs = m_syncThread.Core().Timings().handshakeMs;
    CCommandLink link("new peer", kMaxIntroduction);
    link.Attach(fd);
    std::string text;
    const auto result = link.Read(text, limitMs, m_hStopThreadEvent.get());
    if (result != CCommandLink::READ_MESSAGE)
    {
        if (result == CCommandLink::READ_TIMEOUT)
            KLOG(kAdminLogWarning, "command port: no introduction within %u ms, connection dropped", limitMs);
        else if (result == CCommandLink::READ_TOO_LONG)
            KLOG(kAdminLogWarning, "command port: introduction longer than %zu bytes, connection dropped",
                 kMaxIntroduction);
        return; // the link closes the socket
    }
    CXmlDocument doc;
    if (!doc.SetDoc(text) || !doc.FindElem("AdminConnReq"))
    {
        KLOG(kAdminLogWarning, "command port: not an introduction, connection dropped: %s",
             RedactForLog(text).c_str());
        return;
    }
    const std::string clientType = doc.GetAttrib("clientType");
    std::string pending;
    if (clientType == "AdminClient")
    {
        fd = link.Detach(pending);
        std::lock_guard<std::mutex> lock(m_sessionLock);
        StopSession(m_session);
        auto session = std::make_unique<CAdminClientThread>(m_syncThread, fd, std::move(pending), m_parser);
        if (session->StartThread(1000))
        {
            m_session = std::move(session);
            if (m_sessionStarted)
                m_sessionStarted();
        }
        else
            KLOG(kAdminLogError, "remote administration session could not be started");
        return;
    }
    uint32_t message = 0;
    if (clientType == "CV")
        message = WM_ADMIN_CV_CONNECT;
    else if (clientType == "BN")
        message = WM_ADMIN_BN_CONNECT;
    else
    {
        KLOG(kAdminLogWarning, "command port: unknown client type \"%s\", connection dropped",
             RedactForLog(clientType).c_str());
        return;
    }
    fd = link.Detach(pending);
    if (!m_syncThread.PostThreadMessage(message, 0, fd, std::move(pending)))
    {
        KLOG(kAdminLogError, "synchronisation thread not running; %s connection dropped", clientType.c_str());
        ::close(fd);
    }
}
