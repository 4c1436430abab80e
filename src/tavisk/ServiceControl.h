// The logging service's control: systemctl where systemd runs, otherwise the daemon started
// directly from the program folder (it holds its named lock while it runs, which is how the
// console tells that it runs).
#pragma once

#include <string>

class CServiceControl
{
public:
    explicit CServiceControl(std::string programDir, std::string serviceName = "KestromNimbrel",
                             std::string programFile = "nimbrel");

    bool IsServiceRunning() const;
    // Starts the service and waits up to waitMs for it to run; error says why it does not.
    bool StartServiceAndWait(std::string& error, int waitMs = 10000);
    bool StopServiceAndWait(std::string& error, int waitMs = 10000);
    // Stops and starts a running service; true when it was not running or runs again.
    bool RestartService(std::string& error);

    static bool SystemdRuns();

private:
    bool Systemctl(const char* verb) const;

    std::string m_programDir;
    std::string m_serviceName;
    std::string m_programFile;
};
