/*
 * Starts the administration process, keeps it running and takes it down again. InitInstance takes
 * the instance lock, loads kestromCfg.xml, probes the command port and goes on to StartProcesses,
 * which opens the database, starts the synchronisation thread and then the listener that depends
 * on it. If a step returns false, Run calls ExitInstance, which also copes with a start that
 * stopped half-way. Configuration faults travel in m_configFault, not in LoadConfig's return
 * value.
 */
#include "AdministratorApp.h"

#include "AdminCommands.h"
#include "AdminLog.h"
#include "CaIdentifiers.h"
#include "ConfigFile.h"
#include "Event.h"
#include "FileLimit.h"
#include "LogRedact.h"
#include "PlainText.h"
#include "XmlDocument.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>

std::string DataSourceForLog(const std::string& dataSource)
{
    const size_t scheme = dataSource.find("://");
    if (scheme == std::string::npos)
        return dataSource;
    const size_t hostStart = scheme + 3;
    const size_t at = dataSource.find('@', hostStart);
    const size_t slash = dataSource.find('/', hostStart);
    if (at == std::string::npos || (slash != std::string::npos && at > slash))
        return dataSource;
    return dataSource.substr(0, hostStart) + "***@" + dataSource.substr(at + 1);
}

namespace
{
// The IPv4 addresses a configured host text stands for (a dotted address or a host name).
std::vector<in_addr> HostAddresses(const std::string& host)
{
    std::vector<in_addr> out;
    addrinfo hints{};
    // IPv4 only, as the results are kept as in_addr. Naming one socket type keeps getaddrinfo from
    // listing the same address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // A failed lookup leaves no list to free, so this return needs no freeaddrinfo.
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
        return out;
    for (const addrinfo* a = list; a; a = a->ai_next)
        if (a->ai_family == AF_INET)
            out.push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    ::freeaddrinfo(list);
    return out;
}
} // namespace

CAdministratorApp::CAdministratorApp() = default;

CAdministratorApp::~CAdministratorApp()
{
    // The listener holds a reference to the synchronisation thread object, so it has to go first.
    m_listener.reset();
    m_syncThread.JoinThread();
}

bool CAdministratorApp::ReadPortAttrib(const std::string& element, const char* name, const std::string& text,
                                       int& port)
{
    if (PortOf(text, port))
        return true;
    // The first fault wins, so the message names the earliest bad value in the order of reading.
    if (m_configFault.empty())
        m_configFault = "Initialization Error - <" + element + "> " + name + " \"" + RedactForLog(text) +
                        "\" in kestromCfg.xml is not a port number";
    return false;
}

bool CAdministratorApp::LoadConfig()
{
    m_configFault.clear();
    // The ports stay 0 until the root element is found; only then do the defaults apply.
    m_port = 0;
    m_xPort = 0;
    m_adminIp = "127.0.0.1";
    std::string text;
    // Without its file Administrator would serve on a port and a database nobody chose.
    if (!CAdminCore::LoadConfigFile(text))
    {
        std::string why = ConfigFileReadError("kestromCfg.xml");
        m_configFault =
            "Initialization Error - kestromCfg.xml cannot be read: " + ConfigFilePath("kestromCfg.xml") +
            ": " + (why.empty() ? "read error" : why);
        return false;
    }
    CXmlDocument doc;
    // Kept apart from the root test so that the fault text can tell a malformed file from a
    // well-formed one with another root.
    const bool parsed = doc.SetDoc(text);
    if (!parsed || !doc.FindElem("KVB"))
    {
        m_configFault = "Initialization Error - <KVB> root element not found! (" +
                        ConfigFilePath("kestromCfg.xml") + ": " +
                        (parsed ? "another root element" : "not a well-formed XML document") + ")";
        return false;
    }
    m_port = kDefaultPort;
    m_xPort = kDefaultXPort;
    if (doc.FindChildElem("Administrator"))
    {
        std::string value = doc.GetChildAttrib("port");
        // An absent or empty attribute keeps the default; only text that is not a port number is a
        // fault.
        if (!value.empty())
            ReadPortAttrib("Administrator", "port", value, m_port);
        value = doc.GetChildAttrib("xPort");
        if (!value.empty())
            ReadPortAttrib("Administrator", "xPort", value, m_xPort);
        // The command port serves this host's programs: it listens on the configured address
        // (loopback unless told otherwise), never on every interface.
        value = doc.GetChildAttrib("ip");
        if (!value.empty())
            m_adminIp = value;
    }
    // Corvane and Brenmoor may run on other hosts: the command port takes remote peers from those
    // hosts alone. An absent or unspecified address (BN's means every address) names no host.
    m_remoteHosts.clear();
    for (const char* element : {"CV", "BN"})
    {
        // Each search starts again from the root, so the order of the elements in the file does
        // not matter.
        doc.ResetPos();
        doc.FindElem();
        if (!doc.FindChildElem(element))
            continue;
        const std::string ip = doc.GetChildAttrib("ip");
        if (ip.empty() || ip == "0.0.0.0")
            continue;
        // A host name can stand for several addresses, and each is added. Finding none is only a
        // warning: the start goes on.
        const std::vector<in_addr> found = HostAddresses(ip);
        if (found.empty())
            KLOG(kAdminLogWarning, "<%s> ip \"%s\" in kestromCfg.xml names no host: no peer from it is taken",
                 element, RedactForLog(ip).c_str());
        m_remoteHosts.insert(m_remoteHosts.end(), found.begin(), found.end());
    }
    doc.ResetPos();
    doc.FindElem();
    if (doc.FindChildElem("Database"))
    {
        m_dataSource = doc.GetChildAttrib("dataSource");
        m_catalog = doc.GetChildAttrib("catalog");
    }
    doc.ResetPos();
    doc.FindElem();
    // Holds unless <BN> gives another number. A malformed one is a fault, but does not replace a
    // fault noted earlier.
    m_broadcastUnit = 1;
    if (doc.FindChildElem("BN"))
    {
        // Brenmoor's element: the broadcast unit its services have at the ECM generator.
        const std::string unit = doc.GetChildAttrib("broadcastUnitID");
        if (!unit.empty() && !CaIdentifiers::ParseStationUnit(unit, m_broadcastUnit) && m_configFault.empty())
            m_configFault = "Initialization Error - <BN> broadcastUnitID \"" + RedactForLog(unit) +
                            "\" in kestromCfg.xml is not a number from 1 to 65535";
    }
    doc.ResetPos();
    doc.FindElem();
    if (!doc.FindChildElem("Tarvex"))
    {
        // Administrator goes on without the unit's address; the line says where it is missing.
        KLOG(kAdminLogError, "Initialization Error - <Tarvex> element not found! (in %s)",
             ConfigFilePath("kestromCfg.xml").c_str());
        // Returns false without setting m_configFault. InitInstance looks at the fault text and
        // not at this result, so a missing <Tarvex> does not stop the start.
        return false;
    }
    const std::string ctrlPort = doc.GetChildAttrib("ctrlPort");
    // The control port is optional: without the attribute it stays 0 and no fault is noted.
    m_ctrlPort = 0;
    if (!ctrlPort.empty())
        ReadPortAttrib("Tarvex", "ctrlPort", ctrlPort, m_ctrlPort);
    m_tarvexIp = doc.GetChildAttrib("ip");
    KLOG(LOGX_LEVEL_INFO, "catalog=%s dataSource=%s command port=%d xPort=%d Tarvex ip=%s ctrlPort=%d",
         m_catalog.c_str(), DataSourceForLog(m_dataSource).c_str(), m_port, m_xPort, m_tarvexIp.c_str(),
         m_ctrlPort);
    return true;
}

bool CAdministratorApp::InitInstance()
{
    LoggerInit("Administrator");
    // The command port keeps thousands of idle connections waiting at once.
    RaiseOpenFileLimit();
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);

    // EWOULDBLOCK means that another process holds the lock, which the next test handles. Any
    // other error means the lock itself could not be taken, and gets its own message.
    if (!m_mutex.TryLock() && m_mutex.Error() != EWOULDBLOCK)
    {
        const std::string text = "Administrator cannot take its instance lock: " + m_mutex.FailureText();
        KLOG(kAdminLogError, "%s", text.c_str());
        AdminMessageBox(text.c_str(), true);
        return false;
    }
    if (!m_mutex.IsHeld())
    {
        // Set here and in RefusePortHeld but not for other failures, which tells a start that was
        // turned away from one that broke.
        m_refused = true;
        KLOG(LOGX_LEVEL_INFO, "Administrator is already running! Please check the task manager");
        const std::string text = "Administrator is already running! Please check the task manager (" +
                                 m_mutex.HolderText() + ")" + StartRefusedEnding();
        AdminRefusal(text.c_str());
        return false;
    }
    // tm_mon counts from 0 and tm_year from 1900, hence the additions.
    KLOG(LOGX_LEVEL_INFO, "#### ADMINISTRATOR PROCESS STARTED [ %02d/%02d/%04d ] ####", local.tm_mon + 1,
         local.tm_mday, local.tm_year + 1900);
    LoadConfig();
    if (!m_configFault.empty())
    {
        KLOG(kAdminLogError, "%s", m_configFault.c_str());
        AdminMessageBox(m_configFault.c_str(), true);
        return false;
    }
    // An Administrator started on a copy of a running one's configuration finds its command port
    // held: it ends here, before it opens (or creates) a database and shows first passwords.
    if (m_port > 0 && m_port <= 65535 &&
        ProbeTcpListenPort(m_adminIp, static_cast<uint16_t>(m_port)) == EADDRINUSE)
        return RefusePortHeld();
    // Given to the core before StartProcesses, so that the values are in place when the
    // synchronisation thread begins to run.
    m_syncThread.Core().SetTarvexAddress(m_tarvexIp, m_ctrlPort, m_xPort);
    m_syncThread.Core().SetStationBroadcastUnit(m_broadcastUnit);
    return StartProcesses();
}

bool CAdministratorApp::RefusePortHeld()
{
    // Reached from the probe in InitInstance, and from StartProcesses if the port was taken in the
    // meantime. It returns false so that both can pass its result straight on.
    m_refused = true;
    const std::string text = "Initialization Error - the command port " + m_adminIp + ":" +
                             std::to_string(m_port) + " cannot be opened: " + PortHeldCause();
    KLOG(kAdminLogError, "%s", text.c_str());
    AdminRefusal((text + StartRefusedEnding()).c_str());
    return false;
}

void CAdministratorApp::Status(const char* text)
{
    // The hook is optional; without one the text goes to the log alone.
    KLOG(LOGX_LEVEL_DEBUG1, "%s", text);
    if (m_statusHook)
        m_statusHook(text);
}

bool CAdministratorApp::StartProcesses()
{
    CAdminCore& core = m_syncThread.Core();
    std::string reason;
    Status("Connecting to Data Source...");
    const DbStatus status = core.Open(m_dataSource, m_catalog, reason);
    // Only a negative status is a failure; zero and positive values go on.
    if (status < 0)
    {
        char text[64];
        // %X takes an unsigned argument, so a negative status prints in two's complement: -1
        // appears as 0xFFFFFFFF.
        std::snprintf(text, sizeof(text), "Data Source Connection Error:0x%X", static_cast<unsigned>(status));
        AdminMessageBox((std::string(text) + " - " + reason).c_str(), true);
        KLOG(kAdminLogError, "Administrator - %s", text);
        KLOG(kAdminLogError, "Administrator - %s", reason.c_str());
        return false;
    }

    // The version serves the log alone; whatever comes back here, the start goes on.
    const std::string info = core.GetDatabaseBuildInfo();
    if (info.empty())
        KLOG(kAdminLogWarning, "Kestrom database version info not available");
    else
    {
        CXmlDocument doc;
        if (doc.SetDoc(info) && doc.FindElem() && !doc.GetAttrib("major").empty())
            KLOG(LOGX_LEVEL_INFO, "Kestrom database version %s.%s.%s", doc.GetAttrib("major").c_str(),
                 doc.GetAttrib("minor").c_str(), doc.GetAttrib("revision").c_str());
        else if (!doc.GetData().empty())
            KLOG(LOGX_LEVEL_INFO, "%s", doc.GetData().c_str());
        else
            KLOG(kAdminLogWarning, "Could not get Kestrom database version info");
    }

    Status("Connecting to Tarvex...");
    if (!m_syncThread.StartThread(1000))
        return false;
    // Tells ExitInstance that there is a thread to stop, so it is set only after StartThread
    // succeeded.
    m_bSyncStarted = true;
    // Waits at most ten seconds for the first ready event. The result is not checked, so the start
    // also continues without it.
    m_syncThread.WaitForReadyEvent(10000);

    m_listener =
        std::make_unique<CAdminListenerThread>(m_adminIp, m_port, m_syncThread, CAdminCommands::MakeParser());
    // The setter takes no lock, so it has to run before the listener thread exists.
    m_listener->SetRemoteHosts(m_remoteHosts);
    m_listener->StartThread(1000);
    // StartThread's own result is not looked at: a listener that never ran has no bound port and
    // ends up here too.
    if (m_listener->WaitListening(10000) <= 0)
    {
        // Taken by another program since the check at the start.
        if (m_listener->OpenError() == EADDRINUSE)
            return RefusePortHeld();
        // Without its command port Administrator serves no one: Corvane and Brenmoor cannot start.
        char text[220];
        // An error of 0 means that no system error was recorded, so strerror would have nothing
        // useful to say and the text names the silent thread instead.
        std::snprintf(
            text, sizeof(text), "Initialization Error - the command port %s:%d cannot be opened: %s",
            m_adminIp.c_str(), m_port,
            m_listener->OpenError() ? std::strerror(m_listener->OpenError()) : "no answer from its thread");
        KLOG(kAdminLogError, "%s", text);
        AdminMessageBox(text, true);
        return false;
    }
    // The console's probe: taken once the command port listens, so it starts Corvane after this.
    m_probe.TryLock();
    return true;
}

void CAdministratorApp::OnTimer()
{
    m_syncThread.Core().UpdateModuleStatus(CAdminCore::kAdministratorModuleId);
}

void CAdministratorApp::DropClient()
{
    // There is no listener before StartProcesses creates it or after ExitInstance deletes it; a
    // call then does nothing.
    if (m_listener)
        m_listener->DropClient();
}

int CAdministratorApp::ExitInstance()
{
    // The listener goes before the synchronisation thread it refers to. After a failed start
    // either may be absent, so each is stopped only if it was started.
    if (m_listener)
    {
        m_listener->StopThread();
        if (!m_listener->WaitForReadyEvent(kThreadStopMs))
            KLOG(kAdminLogError, "command port listener did not end within %u ms", kThreadStopMs);
        m_listener.reset();
    }
    if (m_bSyncStarted)
    {
        m_syncThread.StopThread();
        if (!m_syncThread.WaitForReadyEvent(kThreadStopMs))
            KLOG(kAdminLogError, "synchronisation thread did not end within %u ms", kThreadStopMs);
        // Follows the timed wait, so that a slow thread gets its log line before the join waits
        // for it.
        m_syncThread.JoinThread();
        m_bSyncStarted = false;
    }
    KLOG(LOGX_LEVEL_INFO, "#### ADMINISTRATOR PROCESS ENDED ####");
    LoggerShutdown();
    // Released last, so another Administrator cannot take the lock while this one is still
    // shutting down.
    m_mutex.Unlock();
    return 0;
}

int CAdministratorApp::Run(Event& stop, const CAdminRunOptions& options)
{
    if (!InitInstance())
    {
        // Stops whatever had been started; its own 0 is dropped in favour of the failure code.
        ExitInstance();
        return StartFailureCode();
    }
    if (options.checkTarvexAtStart)
    {
        // This check only writes a log line; it requests no synchronisation, and needsConnection
        // is not used.
        bool needsConnection = false, canSynchronise = false;
        const std::string answer =
            m_syncThread.Core().CheckSynchronization(false, true, needsConnection, canSynchronise);
        if (canSynchronise)
            KLOG(LOGX_LEVEL_INFO, "Tarvex not in step with the database; a synchronisation is needed");
        (void)answer;
    }
    // Wait returns false when a period runs out, which is the tick for OnTimer, and true once stop
    // is set, which ends the loop. The first tick comes after one full period.
    while (!stop.Wait(options.statusPeriodMs))
        OnTimer();
    return ExitInstance();
}
