// Corvane's application: the ordered start-up (configuration file, database, scrambler library,
// Tarvex element, mux thread, control link to Administrator, pipe listener), the one-second tick,
// and the ordered exit. Headless: what a window would show goes to the log and to stderr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AATMuxThread.h"
#include "ControlThread.h"
#include "ListenerThread.h"
#include "NamedLock.h"
#include "StartRefusal.h"

class CCorvaneApp : public IControlTarget
{
public:
    enum ExitCode : int
    {
        kExitOk = 0,
        kExitInitError = 1,
        // Another Corvane runs: the instance lock is held, or the pipe port is.
        kExitRefused = kExitStartRefused,
    };

    static constexpr uint32_t kThreadWaitMs = 10000;
    static constexpr uint32_t kReconfigWaitMs = 40000;

    CCorvaneApp();
    ~CCorvaneApp() override;

    // The whole life of the program; returns its exit code. Ends on SIGTERM, SIGINT or SIGHUP.
    int Run();

    // Readable when the program is asked to stop (a signalfd of the exit signals): the waits of
    // the start-up end on it. Set before InitInstance; the caller keeps it.
    void SetStopFd(int fd) { m_stopFd = fd; }
    // The exit signal that ended the start-up; 0 when none did.
    int StopSignal() const { return m_stopSignal; }
    // True when the start-up ended because Corvane runs already (its lock or its pipe port held).
    bool StartRefused() const { return m_refused; }

    bool InitInstance();
    bool StartProcesses();
    void ExitInstance();
    // One tick of the window's one-second timer.
    void OnTimer();

    // IControlTarget: forwarders to the mux thread, each a no-op without it.
    void SetConfiguration(const std::string& text) override;
    void RequestReconfig() override;
    bool WaitReadyToReconfig() override;
    void RescaleChannel(int channel) override;
    void OnAdminCommFailed() override;

    bool GetLinkStatus(std::string& protocol, int& attempts);
    const std::string& TarvexAddress() const { return m_tarvexIp; }
    // Where the window shows what goes to stderr headless (start-up failures); called on the
    // thread that reports, so the window's hook only posts. Null: stderr alone.
    static void SetMessageHook(void (*hook)(const std::string& text));
    // Where the window's message pane shows the start-up steps ("Connecting to Admin Module...");
    // called on the thread that starts the program. Null: the log alone.
    static void SetStatusHook(void (*hook)(const std::string& text));
    std::vector<MuxServiceStatus> GetServiceStatus();
    // Why programs cannot go on air; empty when nothing is wrong.
    std::string ServiceNotice();
    bool CountMissedIndication();

private:
    // "Initialization Error - %s": logged, and on stderr where a window would show it.
    bool FailConfig(const std::string& text);
    bool Fail(const std::string& text);
    // A start refused because Corvane runs already: "Initialization Error - %s" with the status.
    bool Refuse(const std::string& text);
    // A start-up step: logged, and in the message pane while a window runs.
    static void Status(const char* text);
    // True when the event is signalled within the time (and taken); false on time-out or when an
    // exit signal came first (then StopSignal names it).
    bool WaitUnlessStopped(Event& event, uint32_t timeoutMs);
    // True when an exit signal is pending; takes it into m_stopSignal.
    bool StopAsked();
    void CloseStopFd();

    NamedLock m_mutex{"CorvaneMutex"};
    NamedLock m_probe{"Kestrom_CV"};
    bool m_initialised = false;
    std::unique_ptr<AATMuxThread> m_mux;
    std::unique_ptr<ControlThread> m_control;
    std::unique_ptr<ListenerThread> m_listener;
    std::string m_tarvexIp = "127.0.0.1";
    int m_stopFd = -1;
    bool m_ownStopFd = false; // made by Run, closed by it
    int m_stopSignal = 0;
    bool m_refused = false;
};
