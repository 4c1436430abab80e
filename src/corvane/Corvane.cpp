/*
 * Brings the program up, ticks about once a second while it runs, and takes it down. Run holds the
 * exit signals and calls InitInstance, which takes the instance lock and hands over to
 * StartProcesses; then Run loops until a signal comes, and both of its ways out pass through
 * ExitInstance. The mux object is made before the listener and the control link, which both work
 * on it, but its thread starts after the first configuration. The control thread calls back
 * through the IControlTarget methods, which use m_mux without a lock, so that thread must end
 * before m_mux is reset.
 */
#include "Corvane.h"

#include "AudioServiceFactory.h"
#include "SkarvelLoader.h"
#include "StopSignals.h"
#include "Tick.h"
#include "common/ConfigFile.h"
#include "common/Logger.h"
#include "database/DbConnection.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <pugixml.hpp>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{
constexpr uint32_t kError = LOGX_LEVEL_INFO | LOGX_KIND_ERROR;
constexpr char kConfigFile[] = "kestromCfg.xml";

// An attribute's value as a port; a missing or empty one takes the fallback (configuration files
// written without it still load); junk is refused.
bool ReadPort(pugi::xml_node node, const char* name, uint16_t fallback, uint16_t& port)
{
    // pugixml gives an empty string, not null, for a missing attribute, so one test covers both
    // cases.
    const char* text = node.attribute(name).value();
    if (*text == '\0')
    {
        port = fallback;
        return true;
    }
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would look
    // like a bad port.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // "10001x" stops at the x and is refused, as are -1 and 65536; 0 and 65535 pass.
    if (errno != 0 || *end != '\0' || v < 0 || v > 0xFFFF)
        return false;
    port = static_cast<uint16_t>(v);
    return true;
}

bool MakeAddress(const std::string& ip, uint16_t port, sockaddr_in& out)
{
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    // inet_pton takes dotted numbers and no host names: an empty string or "localhost" makes this
    // return false.
    return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

// Atomic because the hooks are set on one thread and may be read on another: the control thread
// gets to Report through OnAdminCommFailed.
std::atomic<void (*)(const std::string&)> g_messageHook{nullptr};
std::atomic<void (*)(const std::string&)> g_statusHook{nullptr};

void Report(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    // Loaded once into a local, so a hook cleared between the test and the call cannot turn into a
    // call through null.
    if (auto hook = g_messageHook.load())
        hook(text);
}
} // namespace

void CCorvaneApp::SetMessageHook(void (*hook)(const std::string& text))
{
    g_messageHook = hook;
}

void CCorvaneApp::SetStatusHook(void (*hook)(const std::string& text))
{
    g_statusHook = hook;
}

// Unlike Report, this writes nothing to stderr; without a hook the step shows in the log alone.
void CCorvaneApp::Status(const char* text)
{
    KLOG(LOGX_LEVEL_DEBUG1, "%s", text);
    if (auto hook = g_statusHook.load())
        hook(text);
}

CCorvaneApp::CCorvaneApp() = default;

CCorvaneApp::~CCorvaneApp()
{
    // After Run this is a second call: the pointers are null and m_initialised is false, so just
    // the two lock releases are repeated.
    ExitInstance();
}

bool CCorvaneApp::FailConfig(const std::string& text)
{
    // The file is read from the working directory, which the operator may not know.
    return Fail(text + " (in " + ConfigFilePath(kConfigFile) + ")");
}

// Returns false so that a start-up step can log, report and leave in one return statement.
bool CCorvaneApp::Fail(const std::string& text)
{
    KLOG(kError, "Initialization Error - %s", text.c_str());
    Report("Initialization Error - " + text);
    return false;
}

bool CCorvaneApp::Refuse(const std::string& text)
{
    // Run turns this flag into kExitRefused, which sets a start refused for a running Corvane
    // apart from a failed one.
    m_refused = true;
    KLOG(kError, "Initialization Error - %s", text.c_str());
    Report("Initialization Error - " + text + StartRefusedEnding());
    return false;
}

bool CCorvaneApp::StopAsked()
{
    // Reading the descriptor uses the signal up, so the first one is remembered here and later
    // calls answer true without another read.
    if (m_stopSignal != 0)
        return true;
    // A timeout of 0 makes this a test and not a wait.
    pollfd fd{m_stopFd, POLLIN, 0};
    if (m_stopFd < 0 || ::poll(&fd, 1, 0) <= 0)
        return false;
    signalfd_siginfo info{};
    // The descriptor was reported ready, so a short or failed read still counts as a request to
    // stop and is recorded as SIGTERM; 0 would mean that none came.
    m_stopSignal = ::read(m_stopFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)
                       ? static_cast<int>(info.ssi_signo)
                       : SIGTERM;
    return true;
}

void CCorvaneApp::CloseStopFd()
{
    // A descriptor handed in through SetStopFd belongs to the caller and stays open; here it is
    // just forgotten.
    if (m_ownStopFd && m_stopFd >= 0)
        ::close(m_stopFd);
    m_stopFd = -1;
    m_ownStopFd = false;
}

bool CCorvaneApp::WaitUnlessStopped(Event& event, uint32_t timeoutMs)
{
    // Fixed once before the loop, so going round again does not lengthen the wait.
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    for (;;)
    {
        // poll skips a negative descriptor, so without a stop descriptor this waits for the event
        // alone.
        pollfd fds[2] = {{event.Fd(), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, PollTimeout(deadline));
        // Asked before the event: when both are ready, the stop wins and the start-up ends.
        if (StopAsked())
            return false;
        // poll reports the event without taking it; Wait(0) takes it. This comes before the time
        // test, so an event set right at the deadline still counts.
        if (event.Wait(0))
            return true;
        if ((ready < 0 && errno != EINTR) || RemainingMs(deadline) == 0)
            return false;
    }
}

bool CCorvaneApp::InitInstance()
{
    LoggerInit("Corvane");
    // Set before the first step that can fail, so ExitInstance shuts the logger down after a
    // failed start too.
    m_initialised = true;
    // EWOULDBLOCK means that another process holds the lock, which is handled below as a refusal.
    // Other errors mean that the lock could not be tried properly, and end as an initialization
    // error.
    if (!m_mutex.TryLock() && m_mutex.Error() != EWOULDBLOCK)
    {
        const std::string text = "Corvane cannot take its instance lock: " + m_mutex.FailureText();
        KLOG(kError, "%s", text.c_str());
        Report(text);
        return false;
    }
    if (!m_mutex.IsHeld())
    {
        m_refused = true;
        KLOG(LOGX_LEVEL_INFO, "Corvane is already running..!! Please check the task manager");
        Report("Corvane is already running..!! Please check the task manager (" + m_mutex.HolderText() + ")" +
               StartRefusedEnding());
        return false;
    }
    // Opened just to tell a file that is missing or cannot be opened from one with broken XML,
    // which StartProcesses reports.
    std::ifstream probe(kConfigFile);
    if (!probe)
    {
        const std::string text = "kestromCfg.xml file not found! (" + ConfigFilePath(kConfigFile) + ": " +
                                 ConfigFileReadError(kConfigFile) + ")";
        KLOG(kError, "%s", text.c_str());
        Status("kestromCfg.xml file not found!");
        Report(text);
        return false;
    }
    probe.close();
    return StartProcesses();
}

bool CCorvaneApp::StartProcesses()
{
    pugi::xml_document doc;
    if (const pugi::xml_parse_result loaded = doc.load_file(kConfigFile); !loaded)
    {
        // An empty text here means that the file itself could be read, so the cause is taken from
        // the parser, with the byte where it stopped.
        std::string cause = ConfigFileReadError(kConfigFile);
        if (cause.empty())
            cause = std::string(loaded.description()) + " at byte " + std::to_string(loaded.offset);
        const std::string text =
            "kestromCfg.xml cannot be read: " + ConfigFilePath(kConfigFile) + ": " + cause;
        KLOG(kError, "%s", text.c_str());
        Report(text);
        return false;
    }
    pugi::xml_node root = doc.child("KVB");
    if (!root)
        return FailConfig("<KVB> root element not found!");
    pugi::xml_node cv = root.child("CV");
    if (!cv)
        return FailConfig("<CV> element not found!");
    uint16_t listenPort = 0;
    if (!ReadPort(cv, "port", 0, listenPort))
        return FailConfig("<CV> port is not a port number!");
    std::string listenIp = cv.attribute("ip").value();
    if (listenIp.empty())
        listenIp = "127.0.0.1";

    pugi::xml_node admin = root.child("Administrator");
    if (!admin)
        return FailConfig("<Administrator> element not found!");
    uint16_t adminPort = 0;
    sockaddr_in adminAddress{};
    if (!ReadPort(admin, "port", 0, adminPort) ||
        !MakeAddress(admin.attribute("ip").value(), adminPort, adminAddress))
        return FailConfig("<Administrator> ip and port do not form an address!");

    pugi::xml_node database = root.child("Database");
    if (!database)
        return FailConfig("<Database> element not found!");
    // A Corvane started on a copy of a running one's configuration finds its pipe port held: it
    // ends here, before it opens (or creates) a database and shows first passwords.
    if (ProbeTcpListenPort(listenIp, listenPort) == EADDRINUSE)
        return Refuse("Corvane cannot listen for pipes on " + listenIp + ":" + std::to_string(listenPort) +
                      ": " + PortHeldCause());
    Status("Connecting to Data Source...");
    {
        // Opened only to prove the database reachable.
        CDbConnection db;
        CDbOpenOptions options;
        // Lets the wait for the database end on an exit signal, not just on its own outcome.
        options.stopFd = m_stopFd;
        const DbStatus status =
            db.Open(database.attribute("dataSource").value(), database.attribute("catalog").value(), options);
        // Tested before the error report: an open that failed while a stop was asked for ends
        // quietly, with no connection error shown.
        if (status < 0 && StopAsked())
            return false;
        if (status < 0)
        {
            char text[64];
            // The cast prints a negative status as its bit pattern, -1 as 0xFFFFFFFF. The text
            // takes at most 31 + 8 characters and a NUL, 40 of the 64 bytes.
            std::snprintf(text, sizeof text, "Data Source Connection Error:0x%X",
                          static_cast<unsigned>(status));
            // The code beside the cause in words, which names the database.
            const std::string shown = std::string(text) + " - " + db.LastError();
            KLOG(kError, "CV - %s", shown.c_str());
            Report(shown);
            return false;
        }
        for (const std::string& notice : db.Notices())
        {
            KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "CV - database file: %s", notice.c_str());
            std::fprintf(stderr, "corvane: database file: %s\n", notice.c_str());
        }
        // Corvane started first created the database: its first passwords are shown once to
        // whoever started it (never logged), or nobody would ever know them.
        for (const auto& [login, password] : db.GeneratedPasswords())
            std::fprintf(stderr, "corvane: created the database; first password of account \"%s\": %s\n",
                         login.c_str(), password.c_str());
        std::fflush(stderr);
        db.Close();
    }
    // Standard error goes to a file from here on: after the first passwords, which must not.
    if (std::strcmp(cv.attribute("RLSLOGGING").value(), "ON") == 0)
        if (std::freopen("stderrout.txt", "w", stderr) == nullptr)
            KLOG(kError, "stderrout.txt cannot be opened");

    std::string why;
    std::string from;
    if (!LoadSkarvel(why, &from))
        return Fail("Can not load the packet scrambler: " + why);
    KLOG(LOGX_LEVEL_DEBUG1, "packet scrambler loaded from %s", from.c_str());

    pugi::xml_node tarvex = root.child("Tarvex");
    if (!tarvex)
        return FailConfig("<Tarvex> element not found!");
    if (const char* ip = tarvex.attribute("ip").value(); *ip)
        m_tarvexIp = ip;
    uint16_t tarvexPort = 10000;
    MuxSettings settings;
    // tcpPort and requestPort keep the unit's fixed ports unless a test or a site moves them.
    if (!ReadPort(tarvex, "port", 10000, tarvexPort) ||
        !ReadPort(tarvex, "tcpPort", 10100, settings.link.tcpPort) ||
        !ReadPort(tarvex, "requestPort", 10001, settings.link.udpRequestPort))
        return FailConfig("<Tarvex> port is not a port number!");
    // The match is exact: a missing attribute or "udp" in small letters gives false.
    const bool udp = std::strcmp(tarvex.attribute("protocol").value(), "UDP") == 0;

    Status("Starting CV processes...");
    // Made now but not started: the listener needs the reference, and SetConfiguration needs an
    // object to hand the first configuration to.
    m_mux = std::make_unique<AATMuxThread>(m_tarvexIp, tarvexPort, udp, settings);

    // The pipe port is held before Corvane introduces itself: a second Corvane whose port is taken
    // must fail without taking the running one's link to Administrator. Requests wait in the
    // backlog until the listener serves them.
    sockaddr_in listenAddress{};
    if (!MakeAddress(listenIp, listenPort, listenAddress))
        return FailConfig("<CV> ip is not an address!");
    m_listener = std::make_unique<ListenerThread>(*m_mux, listenAddress);
    m_listener->SetAudioServiceFactory(MakeAudioServiceFactory(BuiltInEncoder()));
    // The port was free at the earlier probe but may have been taken since, so a held port is told
    // apart from other failures once more.
    if (!m_listener->Open())
        return m_listener->PortHeld() ? Refuse("Corvane " + m_listener->OpenError())
                                      : Fail("Corvane " + m_listener->OpenError());

    const std::string adminText =
        std::string(admin.attribute("ip").value()) + ":" + std::to_string(static_cast<unsigned>(adminPort));
    // From StartThread on, the control thread may call the IControlTarget methods of this object,
    // so m_mux has to be set by then.
    m_control = std::make_unique<ControlThread>(adminAddress, *this);
    Status("Connecting to Admin Module...");
    m_control->StartThread(1000);
    // The control thread keeps trying to connect during these 10 s, so Administrator may come up
    // after Corvane. The event is set by KvbConfig, not by SyncConfiguration.
    if (!WaitUnlessStopped(m_control->ConfigurationReceived(), kThreadWaitMs))
    {
        // The control thread goes first: a configuration arriving now must not meet a deleted mux.
        m_control->StopThread();
        m_control->WaitForReadyEvent(kThreadWaitMs);
        m_control.reset();
        // The listener was built on a reference to the mux and goes before it.
        m_listener.reset();
        m_mux.reset();
        // Asked to stop while waiting: no failure.
        return StopAsked()
                   ? false
                   : Fail("Can not connect to Admin Module! (no configuration from Administrator at " +
                          adminText + " within 10 s)");
    }

    // Started after the wait above, so the thread begins with a configuration already handed over.
    if (!m_mux->StartThread(1000) || !m_mux->WaitForReadyEvent(kThreadWaitMs))
        return Fail("Can not start AATMuxThread!");

    // A thread that is ready need not be listening, so both are asked.
    if (!m_listener->StartThread(1000) || !m_listener->WaitForReadyEvent(kThreadWaitMs) ||
        !m_listener->IsListening())
    {
        KLOG(kError, "Can not start ListenerThread!");
        Status("Can not start ListenerThread!");
        Report("Can not start ListenerThread!");
        return false;
    }
    // BoundPort and not the configured number: with port 0, also the fallback for a missing
    // attribute, the system picks the port.
    KLOG(LOGX_LEVEL_INFO, "Corvane listening for pipes on %s:%u", listenIp.c_str(), m_listener->BoundPort());
    // The console's probe: Corvane is up once its pipe listener runs.
    m_probe.TryLock();
    return true;
}

void CCorvaneApp::ExitInstance()
{
    // The reverse of the order of creation: the control thread and the listener both use the mux,
    // so they are stopped and destroyed while it still exists. Each block is skipped when start-up
    // did not get that far.
    if (m_control)
    {
        m_control->StopThread();
        m_control->WaitForReadyEvent(kThreadWaitMs);
        m_control.reset();
    }
    if (m_listener)
    {
        m_listener->StopThread();
        m_listener->WaitForReadyEvent(kThreadWaitMs);
        m_listener.reset();
    }
    if (m_mux)
    {
        m_mux->SetStopFlag();
        m_mux->StopThread();
        m_mux->WaitForReadyEvent(kThreadWaitMs);
        m_mux.reset();
    }
    m_probe.Unlock();
    // Released after the threads and the pipe port are gone, so a new Corvane is turned away while
    // this one is still closing.
    m_mutex.Unlock();
    if (m_initialised)
    {
        // Last, because the steps above may still log.
        LoggerShutdown();
        m_initialised = false;
    }
}

int CCorvaneApp::Run()
{
    // The exit signals are taken synchronously by this thread only; the workers never see them.
    const sigset_t stopSignals = HoldSignals({SIGTERM, SIGINT, SIGHUP});
    // Writing to a socket whose peer has gone then fails with EPIPE and does not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Start-up waits (the database, Administrator's configuration) end on the same signals.
    m_stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    m_ownStopFd = true;

    if (!InitInstance())
    {
        // A start-up cut short by an exit signal is an ordinary end.
        if (m_stopSignal != 0)
            KLOG(LOGX_LEVEL_INFO, "Corvane ends on signal %d", m_stopSignal);
        // The signal is logged before this call, which shuts the logger down.
        ExitInstance();
        CloseStopFd();
        // A stop signal outranks the other outcomes: a start cut short by one returns 0, a refused
        // one kExitRefused, any other failure 1.
        return m_stopSignal != 0 ? kExitOk : m_refused ? kExitRefused : kExitInitError;
    }
    for (;;)
    {
        const timespec tick{1, 0};
        // Returns the signal, or -1 when the second runs out, which leads to the tick. A signal
        // left pending from start-up is returned at once. The time spent in OnTimer adds to the
        // second, so ticks drift.
        const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig > 0)
        {
            KLOG(LOGX_LEVEL_INFO, "Corvane ends on signal %d", sig);
            break;
        }
        OnTimer();
    }
    ExitInstance();
    CloseStopFd();
    return kExitOk;
}

void CCorvaneApp::OnTimer()
{
    std::string protocol;
    int attempts = 0;
    const bool linked = GetLinkStatus(protocol, attempts);
    // CountMissedIndication stands first so that it runs on every tick; behind linked, the &&
    // would skip the count while the link is down.
    if (!CountMissedIndication() && linked)
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "NO TARVEX INDICATIONS");
}

void CCorvaneApp::SetConfiguration(const std::string& text)
{
    if (m_mux)
        m_mux->SetConfiguration(text);
}

void CCorvaneApp::RequestReconfig()
{
    if (m_mux)
        m_mux->RequestReconfig();
}

bool CCorvaneApp::WaitReadyToReconfig()
{
    // Runs on the control thread and may hold it for 40 s. False, also given without a mux, makes
    // it answer NotReady.
    return m_mux ? m_mux->WaitReadyToReconfig(kReconfigWaitMs) : false;
}

void CCorvaneApp::RescaleChannel(int channel)
{
    if (m_mux)
        m_mux->RescaleChannel(channel);
}

void CCorvaneApp::OnAdminCommFailed()
{
    // Reported, but nothing is stopped: the mux and the listener run on while the control thread
    // tries to connect again.
    KLOG(kError, "Admin Communication Failed!");
    Report("Admin Communication Failed");
}

bool CCorvaneApp::GetLinkStatus(std::string& protocol, int& attempts)
{
    bool linked = false;
    // Without a mux, protocol and attempts keep the values the caller gave them.
    if (m_mux)
        m_mux->GetLinkStatus(protocol, linked, attempts);
    return linked;
}

std::vector<MuxServiceStatus> CCorvaneApp::GetServiceStatus()
{
    std::vector<MuxServiceStatus> list;
    if (m_mux)
        m_mux->GetServiceStatus(list);
    return list;
}

std::string CCorvaneApp::ServiceNotice()
{
    return m_mux ? m_mux->ServiceNotice() : std::string();
}

bool CCorvaneApp::CountMissedIndication()
{
    // True means nothing to warn about, so OnTimer stays quiet when there is no mux.
    return m_mux ? m_mux->CountMissedIndication() : true;
}
