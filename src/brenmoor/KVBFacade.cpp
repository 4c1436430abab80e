#include "KVBFacade.h"

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "AdminThread.h"
#include "BrenmoorLog.h"
#include "CaManagerThread.h"
#include "ConnectionThread.h"
#include "DataPipeCa.h"
#include "DataPipeThread.h"
#include "Event.h"
#include "HeartBeatThread.h"
#include "LoginThread.h"
#include "SIGThread.h"
#include "SXPMessage.h"
#include "SessionThread.h"
#include "SqlXmlCommand.h"
#include "StartRefusal.h"

namespace
{
constexpr int32_t kModuleBrenmoor = 1;
constexpr int32_t kAccountAdmin = 1;
constexpr int32_t kAccountService = 4;
constexpr int32_t kAccountEcmg = 5;
// How long a new client may take over its Login.
constexpr uint32_t kLoginWaitMs = 5000;
// The threads that run logins: one more than the password checks that run at once, so that a
// login that needs no check (or one of another source) finds a thread while both checks run.
const size_t kLoginThreads = SLoginLimits{}.maxChecks + 1;

void CloseClient(int socket)
{
    if (socket >= 0)
    {
        shutdown(socket, SHUT_RDWR);
        close(socket);
    }
}

std::string Address(const char* thread)
{
    char address[CMS_ADDRESS_SIZE] = {};
    cmsMakeAddress(address, CMS_DOMAIN, CMS_PROGRAM, thread, "0");
    return address;
}

// Stops a thread and waits for its body to end before the object goes.
template <typename T> void StopAndDelete(std::unique_ptr<T>& thread)
{
    if (!thread)
        return;
    thread->StopThread();
    thread->JoinThread();
    thread.reset();
}
} // namespace

KVBFacade::KVBFacade() : m_loginPool(&m_loginGuard, kLoginThreads) {}

KVBFacade::~KVBFacade()
{
    Shutdown();
}

intptr_t KVBFacade::WindowProc(SWindowMessage& m)
{
    switch (m.message)
    {
    case WM_BN_NEWSESSION:
        OnNewSession(static_cast<int>(m.wParam), static_cast<int32_t>(m.lParam), std::move(m.bytes), m.text);
        break;
    case WM_BN_SESSION_CLOSE:
        OnSessionClose(m.text);
        break;
    case WM_BN_UPDATESESSIONS:
        RefreshSessionList();
        if (m_pSIGThread)
        {
            m_pSIGThread->RebuildEvent()->Set();
            KLOG(BN_DEBUG1, "SIG rebuilt Signal");
        }
        break;
    case WM_BN_DATAPIPE_UPDATE:
        UpdateDataPipeBytes(m.text, static_cast<int32_t>(m.lParam));
        break;
    case WM_BN_ADMIN_GETREADY:
        OnAdminGetReady(static_cast<Event*>(m.pointer));
        break;
    case WM_BN_NEWEVENT:
        AddModuleEvent(m.text, static_cast<int32_t>(m.lParam));
        break;
    case WM_BN_CLAIM_ACCOUNT:
        return ClaimAccount(static_cast<int32_t>(m.lParam));
    case WM_BN_RELEASE_ACCOUNT:
        ReleaseAccount(static_cast<int32_t>(m.lParam), std::string());
        break;
    default:
        break;
    }
    return 0;
}

bool KVBFacade::Init(CMainWindow* window, const std::string& configFile)
{
    m_window = window;
    m_initError.clear();
    if (!ReadConfig(configFile))
        return false;
    m_cms = std::make_unique<CMS>();
    m_loginEvents =
        std::make_unique<CEventSummary>([db = m_db.get()](const std::string& text, int32_t type)
                                        { db->InsertModuleEvent(kModuleBrenmoor, text, type, 0); });

    m_pHeartBeatThread =
        std::make_unique<CHeartBeatThread>(m_db.get(), m_cms.get(), Address(CMS_THREAD_HEARTBEAT).c_str());
    m_pHeartBeatThread->SetPeerTimeout(m_config.clientTimeoutMs);
    // A client that means to log in sends its Login at once: it gets a short wait.
    m_pConnectionThread = std::make_unique<CConnectionThread>(
        m_config.bnIp, m_config.bnPort, std::min(m_config.clientTimeoutMs, kLoginWaitMs));

    m_pSIGThread =
        std::make_unique<CSIGThread>(NewSessionKey(), m_db.get(), m_cms.get(), Address(CMS_THREAD_SIG));
    m_pCaManagerThread =
        std::make_unique<CCaManagerThread>(m_db.get(), NewSessionKey(), m_cms.get(), Address(CMS_THREAD_CAM));

    m_pConnectionThread->SetMainWindow(m_window);
    m_pConnectionThread->SetGuard(&m_loginGuard);
    m_pConnectionThread->SetLoginSink(
        [this](CConnectionThread::SNewLogin& l)
        { return OnNewConnection(l.fd, l.address, std::move(l.bytes), l.source, l.trusted, l.name); });
    m_pHeartBeatThread->SetMainWindow(m_window);
    if (m_pSIGThread)
        m_pSIGThread->SetMainWindow(m_window);
    if (m_pCaManagerThread)
        m_pCaManagerThread->SetMainWindow(m_window);
    return true;
}

bool KVBFacade::ReadConfig(const std::string& fileName)
{
    CBrenmoorConfigReader reader;
    if (!reader.ReadDatabase(fileName, m_config))
    {
        m_initError = "Check configuration file: " + reader.LastError();
        return false;
    }
    if (!CheckPortsFree(reader, fileName))
        return false;
    CDbOpenOptions options;
    options.stopFd = m_stopRequest ? m_stopRequest->Fd() : -1;
    if (m_connection.Open(m_config.dataSource, m_config.catalog, options) < 0)
    {
        if (StopRequested())
        {
            KLOG(BN_INFO, "Brenmoor - database open given up: Brenmoor is asked to stop");
            return false;
        }
        m_initError = "Database access - Connection failed: " + m_connection.LastError();
        BN_REPORT("%s", m_initError.c_str());
        return false;
    }
    for (const std::string& notice : m_connection.Notices())
    {
        KLOG(BN_WARNING, "Brenmoor - database file: %s", notice.c_str());
        std::fprintf(stderr, "brenmoor: database file: %s\n", notice.c_str());
    }
    // Passwords made while creating the database are shown once, never logged.
    for (const auto& [login, password] : m_connection.GeneratedPasswords())
        std::fprintf(stderr, "brenmoor: created the database; first password of account \"%s\": %s\n",
                     login.c_str(), password.c_str());
    m_db = std::make_unique<CProductDatabase>(m_connection);
    if (!reader.ReadEndpoints(m_config))
    {
        m_initError = "Check configuration file: " + reader.LastError();
        return false;
    }
    m_db->SetStationBroadcastUnit(m_config.broadcastUnitId);
    return true;
}

bool KVBFacade::Refuse(const std::string& text)
{
    m_refused = true;
    m_initError = text;
    BN_REPORT("%s%s", text.c_str(), StartRefusedEnding().c_str());
    return false;
}

namespace
{
std::string ClientPortHeld(const std::string& ip, uint16_t port)
{
    const std::string number = std::to_string(static_cast<unsigned>(port));
    return "Error, the client port " + number + " cannot be opened: " + ip + " port " + number + ": " +
           PortHeldCause();
}

std::string FramePortHeld(uint16_t port)
{
    return "Error, the frame-number port cannot be opened: 127.0.0.1:" +
           std::to_string(static_cast<unsigned>(port)) + ": " + PortHeldCause();
}
} // namespace

bool KVBFacade::CheckPortsFree(const CBrenmoorConfigReader& reader, const std::string& configFile)
{
    // A Brenmoor started on a copy of a running one's configuration finds these held: it ends
    // before it opens (or creates) a database and shows first passwords.
    std::string ip;
    uint16_t port = 0;
    if (reader.PeekClientAddress(ip, port) && ProbeTcpListenPort(ip, port) == EADDRINUSE)
        return Refuse(ClientPortHeld(ip, port));
    uint16_t framePort = CCaManagerThread::DEFAULT_FRAME_PORT;
    CCaManagerThread::ReadFramePortOf(configFile, framePort);
    if (ProbeUdpPort("127.0.0.1", framePort) == EADDRINUSE)
        return Refuse(FramePortHeld(framePort));
    return true;
}

bool KVBFacade::AdministratorLost() const
{
    return m_pHeartBeatThread && m_pHeartBeatThread->AdminLost();
}

bool KVBFacade::StopRequested()
{
    return m_stopRequest && m_stopRequest->Wait(0);
}

bool KVBFacade::Start()
{
    ResetSessions();
    AddModuleEvent("Brenmoor started");
    KLOG(BN_INFO, "Brenmoor started");
    if (m_bRunning)
        return true;
    if (!m_loginWaits.Start() || !m_loginPool.Start())
    {
        BN_REPORT("Error, the login threads cannot be started");
        return false;
    }
    // Without its client port Brenmoor serves no one: start-up ends, it does not idle on. A port
    // that cannot be opened may end the thread before StartThread looks, hence no wait then.
    const bool started = m_pConnectionThread->StartThread(1000);
    m_bRunning = m_pConnectionThread->WaitListening(started ? 10000 : 0);
    if (!m_bRunning)
    {
        // Taken by another program since the check before the database.
        if (m_pConnectionThread->OpenError() == EADDRINUSE)
            return Refuse(ClientPortHeld(m_config.bnIp, m_config.bnPort));
        BN_REPORT("Error, the client port %u cannot be opened", static_cast<unsigned>(m_config.bnPort));
        return false;
    }
    // Every port is held before Brenmoor introduces itself to Administrator: a second Brenmoor
    // must fail here, not take the running one's link or its frame numbers.
    if (m_pCaManagerThread && !m_pCaManagerThread->IsFrameSocketBound())
    {
        // Without Corvane's frame numbers control words would never change: no start without them.
        m_bRunning = false;
        if (m_pCaManagerThread->FrameSocketError() == EADDRINUSE)
            return Refuse(FramePortHeld(m_pCaManagerThread->FramePort()));
        BN_REPORT("Error, the frame-number port 127.0.0.1:%u cannot be opened: %s",
                  static_cast<unsigned>(m_pCaManagerThread->FramePort()),
                  std::strerror(m_pCaManagerThread->FrameSocketError()));
        return false;
    }
    m_bRunning = m_pHeartBeatThread->Start(m_config.adminIp, m_config.adminPort);
    if (!m_bRunning)
    {
        KLOG(BN_ERROR, "Error, Failed to start m_pHeartBeatThread");
        return false;
    }
    if (m_pSIGThread)
    {
        m_bRunning = m_pSIGThread->StartSession(m_config.cvIp, m_config.cvPort);
        if (!m_bRunning)
        {
            KLOG(BN_ERROR, "Error, Failed to start m_pSIGThread");
            return false;
        }
    }
    if (m_pCaManagerThread)
    {
        m_bRunning = m_pCaManagerThread->StartSession(m_config.cvIp, 0);
        if (!m_bRunning)
        {
            KLOG(BN_ERROR, "Error, Failed to start m_pCaManagerThread");
            return false;
        }
    }
    return true;
}

void KVBFacade::Stop()
{
    // The listener and the service-information thread may be waiting for this very loop to take
    // a new login or a message: they are answered -1 and can end.
    if (m_window)
        m_window->RefuseSends();
    if (m_bRunning)
    {
        if (m_pConnectionThread)
        {
            m_pConnectionThread->StopThread();
            m_pConnectionThread->JoinThread();
        }
        // Logins waiting in the loop are answered -1: they end, their sockets closed.
        m_loginPool.Stop();
        m_loginWaits.Stop();
        if (m_pSIGThread)
        {
            m_pSIGThread->StopThread();
            m_pSIGThread->JoinThread();
        }
        m_bRunning = false;
    }
    KLOG(BN_INFO, "Brenmoor stopped");
    AddModuleEvent("Brenmoor stopped");
}

void KVBFacade::Shutdown()
{
    if (m_bShutDown)
        return;
    m_bShutDown = true;
    // No new logins first; those under way may wait for this loop, which answers them -1 now.
    if (m_window)
        m_window->RefuseSends();
    StopAndDelete(m_pConnectionThread);
    m_loginPool.Stop();
    m_loginWaits.Stop();
    for (auto& [key, session] : m_sessions)
        StopAndDelete(session);
    m_sessions.clear();
    m_loginEvents.reset(); // what it still counts is written while the database is open
    StopAndDelete(m_pHeartBeatThread);
    StopAndDelete(m_pSIGThread);
    StopAndDelete(m_pCaManagerThread);
    m_db.reset();
    m_connection.Close();
    m_cms.reset();
}

std::string KVBFacade::GetSessionsXml()
{
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("Services");
    for (auto& [key, session] : m_sessions)
    {
        std::string info;
        session->GetSessionInfo(info);
        pugi::xml_document part;
        if (part.load_string(info.c_str()))
            root.append_copy(part.document_element());
        else
            KLOG(BN_WARNING, "session %s: its information is not XML, left out of the list", key.c_str());
    }
    return SXPMessage::NodeText(root);
}

void KVBFacade::RefreshSessionList()
{
    m_sessionLines.clear();
    pugi::xml_document doc;
    doc.load_string(GetSessionsXml().c_str());
    for (pugi::xml_node service : doc.document_element().children("Service"))
    {
        const std::string name = service.attribute("name").value();
        const std::string client = service.attribute("client").value();
        const std::string time = service.attribute("time").value();
        if (!service.attribute("client") || !service.attribute("time"))
            KLOG(BN_WARNING, "session list: a session without client address or time, shown empty");
        char line[512];
        if (!name.empty())
            std::snprintf(line, sizeof line, "Service %s: client IP address %s, connected %s", name.c_str(),
                          client.c_str(), time.c_str());
        else
            std::snprintf(line, sizeof line, "Connected to: client IP address %s, connected %s",
                          client.c_str(), time.c_str());
        m_sessionLines.emplace_back(line);
        KLOG(BN_DEBUG1, "%s", line);
    }
}

bool KVBFacade::OnNewConnection(int socket, const std::string& address, std::vector<char> received,
                                const std::string& source, bool trusted, const std::string& name)
{
    // The connection has sent its first message: a login is in progress now, its slot taken by
    // the listener; the login gives the slot and the connection back as it ends.
    auto login = std::make_unique<CLoginThread>(socket, m_db.get(), address,
                                                std::min(m_config.clientTimeoutMs, kLoginWaitMs));
    login->Prime(received);
    login->SetMainWindow(m_window);
    login->SetGuard(&m_loginGuard);
    login->SetWaits(&m_loginWaits);
    login->SetSource(source, trusted);
    login->SetEvents(m_loginEvents.get());
    if (m_loginPool.Submit(login, name))
        return true;
    login->m_coreSocket.m_socket = -1; // the caller's still
    return false;
}

intptr_t KVBFacade::ClaimAccount(int32_t accountId)
{
    return m_claims.emplace(accountId, std::string()).second ? 1 : 0;
}

void KVBFacade::ReleaseAccount(int32_t accountId, const std::string& sessionKey)
{
    auto it = m_claims.find(accountId);
    if (it != m_claims.end() && it->second == sessionKey)
        m_claims.erase(it);
}

void KVBFacade::OnNewSession(int socket, int32_t accountId, std::vector<char> pending,
                             const std::string& address)
{
    // Whatever ends this session's start, the login's claim (if any) goes with it.
    std::string claimedBy;
    struct ClaimGuard
    {
        KVBFacade& facade;
        int32_t account;
        std::string& key;
        ~ClaimGuard()
        {
            if (key.empty())
                facade.ReleaseAccount(account, std::string());
        }
    } claim{*this, accountId, claimedBy};

    const std::string key = NewSessionKey();
    std::string serviceId = "0";
    CSqlXmlCommand command(*m_db);
    if (command.Execute("EXEC pr_get_accounttype " + std::to_string(accountId)) < 0)
    {
        KLOG(BN_ERROR, "Error, EXEC pr_get_accounttype %d failed ", accountId);
        CloseClient(socket);
        return;
    }
    pugi::xml_document doc;
    if (!doc.load_string(command.ReadResult().c_str()))
    {
        KLOG(BN_ERROR, "Error, OutputData failed");
        CloseClient(socket);
        return;
    }
    pugi::xml_node root = doc.child("ROOT");
    pugi::xml_node account = root.child("Account");
    pugi::xml_node type = account.child("Type");
    if (!root || !account || !type)
    {
        KLOG(BN_ERROR, !root ? "Error, could not find ROOT element"
                             : (!account ? "Error, could not find Account element"
                                         : "Error, could not find Type element"));
        CloseClient(socket);
        return;
    }
    const int32_t accountType = static_cast<int32_t>(std::strtol(type.attribute("id").value(), nullptr, 10));

    std::unique_ptr<CSessionThread> session;
    std::string upstreamIp;
    uint16_t upstreamPort = 0;
    if (accountType == kAccountAdmin)
    {
        if (m_bAdminSession)
        {
            KLOG(BN_INFO, "Garrow session is already active and closing previous session");
            CloseAdminSession();
        }
        m_adminKey = key;
        session = std::make_unique<CAdminThread>(socket, key, m_db.get(), m_adminSessionCount++);
        upstreamIp = m_config.adminIp;
        upstreamPort = m_config.adminPort;
        m_bAdminSession = true;
    }
    else if (accountType == kAccountService)
    {
        GetServiceIdOnLogin(accountId, serviceId);
        char address[CMS_ADDRESS_SIZE] = {};
        cmsMakeAddress(address, CMS_DOMAIN, CMS_PROGRAM, CMS_THREAD_DATAPIPE, serviceId.c_str());
        const int32_t ownService = static_cast<int32_t>(std::strtol(serviceId.c_str(), nullptr, 10));
        auto pipe = std::make_unique<CDataPipeThread>(accountId, m_config.cvIp, m_cms.get(), m_db.get(), key,
                                                      socket, address, ownService);
        pipe->SetCaSide(std::make_unique<CDataPipeCa>());
        session = std::move(pipe);
        upstreamIp = m_config.cvIp;
        upstreamPort = m_config.cvPort;
    }
    else if (accountType == kAccountEcmg)
    {
        if (!m_pCaManagerThread ||
            !m_pCaManagerThread->AttachEcmgSession(accountId, socket, key, std::move(pending)))
        {
            KLOG(BN_ERROR, "Error, no conditional-access manager takes the ECM generator from %s",
                 address.c_str());
            CloseClient(socket);
            return;
        }
        KLOG(BN_INFO, "New ECMG session started");
        return;
    }
    else
    {
        KLOG(BN_ERROR, "Error, pSession NULL");
        CloseClient(socket);
        return;
    }
    session->SetMainWindow(m_window);
    session->SetClientAddress(address);
    session->SetPendingBytes(std::move(pending));
    session->SetPeerTimeout(m_config.clientTimeoutMs);
    if (!session->StartSession(upstreamIp, upstreamPort))
    {
        // A client that closes on its login answer ends its session before the start is
        // confirmed: that session ran, closed its sockets and told its own end.
        if (!session->LastStartRan())
            KLOG(BN_ERROR, "Error, session thread for account %d did not start", accountId);
        if (accountType == kAccountAdmin)
            m_bAdminSession = false;
        return; // the session object closes the socket
    }
    m_sessions.emplace(key, std::move(session));
    if (auto held = m_claims.find(accountId); held != m_claims.end() && held->second.empty())
    {
        held->second = key;
        claimedBy = key;
    }
    KLOG(BN_DEBUG2, "Send Message WM_BN_UPDATESESSIONS");
    RefreshSessionList();
}

bool KVBFacade::GetServiceIdOnLogin(int32_t accountId, std::string& serviceId)
{
    CSqlXmlCommand command(*m_db);
    pugi::xml_document doc;
    if (command.Execute("EXEC pr_get_serviceinfo_onlogin " + std::to_string(accountId)) >= 0)
        doc.load_string(command.ReadResult().c_str());
    pugi::xml_node root = doc.child("ROOT");
    if (!root)
    {
        KLOG(BN_ERROR, "ROOT not FOUND");
        return false;
    }
    pugi::xml_node service = root.child("Service");
    if (!service)
    {
        KLOG(BN_ERROR, "Service not FOUND");
        return false;
    }
    const std::string id = service.attribute("id").value();
    if (id.empty())
        return false;
    serviceId = id;
    return true;
}

void KVBFacade::OnSessionClose(const std::string& key)
{
    auto it = m_sessions.find(key);
    if (it == m_sessions.end())
        return;
    it->second->StopThread();
    it->second->JoinThread();
    if (key == m_adminKey)
        m_bAdminSession = false;
    for (auto held = m_claims.begin(); held != m_claims.end(); ++held)
        if (held->second == key)
        {
            m_claims.erase(held);
            break;
        }
    m_sessions.erase(it);
    KLOG(BN_DEBUG2, "Post Message WM_BN_UPDATESESSIONS");
    SWindowMessage m;
    m.message = WM_BN_UPDATESESSIONS;
    m_window->PostMessage(std::move(m));
}

void KVBFacade::CloseAdminSession()
{
    // Asked to stop, not waited for: a session busy with a large command must not hold this loop,
    // and with it every login. It ends on its own and is deleted on its close message.
    for (auto& [key, session] : m_sessions)
        if (session->GetSessionType() == "admin")
            session->StopThread();
    m_bAdminSession = false;
}

void KVBFacade::OnAdminGetReady(Event* done)
{
    KLOG(BN_INFO, "bn in onAdminGetReady");
    // Only sessions in their relay loop answer; one still opening or ending would never set its
    // event, and each wait is bounded so that Administrator always gets its answer.
    std::vector<std::pair<CSessionThread*, uint64_t>> asked;
    for (auto& [key, session] : m_sessions)
        if (session->IsRunning() && session->ReconfigureEvent())
        {
            KLOG(BN_INFO, " setting event");
            asked.emplace_back(session.get(), session->RequestReconfigure());
        }
    const uint32_t bound = m_config.clientTimeoutMs + 5000;
    for (auto& [session, request] : asked)
    {
        KLOG(BN_INFO, "waiting for response event");
        if (!session->WaitReconfigured(request, bound))
            KLOG(BN_ERROR, "Error, session %s did not finish reconfiguring within %u ms",
                 session->GetSessionKey().c_str(), bound);
    }
    if (m_pSIGThread && m_pSIGThread->ReconfigureEvent())
    {
        KLOG(BN_INFO, "Signaling The SIG Thread to reConfigure");
        m_pSIGThread->ReconfigureEvent()->Set();
    }
    if (done)
        done->Set();
}

bool KVBFacade::ResetSessions()
{
    return m_db && m_db->ResetSessions() >= 0;
}

bool KVBFacade::AddModuleEvent(const std::string& text, int32_t eventType, int32_t eventLevel)
{
    return m_db && m_db->InsertModuleEvent(kModuleBrenmoor, text, eventType, eventLevel) >= 0;
}

bool KVBFacade::UpdateDataPipeBytes(const std::string& dataPipeKey, int32_t totalBytes)
{
    return m_db && m_db->UpdateDataPipeBytes(dataPipeKey, totalBytes) >= 0;
}
