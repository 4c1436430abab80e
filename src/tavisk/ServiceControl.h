// The logging service's control. Where systemd runs and knows the unit, through systemctl;
// otherwise through what identifies the running service whoever started it: its named lock. The
// lock file names the holder's process id, and a signal goes only to a process that the kernel
// shows holding that lock and that is a nimbrel program; a started service runs from the program
// folder in a session of its own.
#pragma once

#include "Event.h"

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>

class CServiceControl
{
public:
    explicit CServiceControl(std::string programDir, std::string serviceName = "KestromNimbrel",
                             std::string programFile = "nimbrel");
    ~CServiceControl();
    CServiceControl(const CServiceControl&) = delete;
    CServiceControl& operator=(const CServiceControl&) = delete;

    bool IsServiceRunning() const;
    // Starts the service and waits up to waitMs for it to run; error says why it does not.
    bool StartServiceAndWait(std::string& error, int waitMs = 10000);
    bool StopServiceAndWait(std::string& error, int waitMs = 30000);
    // Stops and starts a running service; true when it was not running or runs again.
    bool RestartService(std::string& error);

    static bool SystemdRuns();

    // The process that holds the named lock, checked: the kernel lists it as the lock's holder and
    // its program is programFile. 0 with the reason otherwise (also when nobody holds the lock).
    static pid_t LockHolder(const std::string& lockName, const std::string& programFile, std::string& why);

private:
    bool Systemctl(const char* verb) const;
    // The unit is known to systemd (installed), so systemctl starts it.
    bool UnitKnown() const;

    // A service this console started itself is reaped by a thread of its own as soon as it ends,
    // whoever ends it, so that it never lingers as a zombie.
    void Watch(pid_t pid);
    void EndWatch();
    void Reap(pid_t pid);
    // The started service's wait status once it was reaped; false while it runs (or none ran).
    bool Ended(int& status);

    std::string m_programDir;
    std::string m_serviceName;
    std::string m_programFile;
    std::mutex m_reapLock;
    pid_t m_started = 0; // under m_reapLock
    bool m_ended = false;
    int m_endStatus = 0;
    Event m_stopWatch{true, false};
    std::thread m_watcher;
};
