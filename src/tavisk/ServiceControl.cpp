#include "ServiceControl.h"

#include "NamedLock.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace
{
bool WaitFor(int waitMs, bool wanted, const std::string& lock)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;)
    {
        if (NamedLock::IsHeldElsewhere(lock) == wanted)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string PidFile(const std::string& service)
{
    return NamedLock::RunDirectory() + "/" + service + ".pid";
}
} // namespace

CServiceControl::CServiceControl(std::string programDir, std::string serviceName, std::string programFile)
    : m_programDir(std::move(programDir)), m_serviceName(std::move(serviceName)), m_programFile(std::move(programFile))
{
}

bool CServiceControl::SystemdRuns()
{
    struct stat st{};
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode) && !std::getenv("KESTROM_NO_SYSTEMD");
}

bool CServiceControl::Systemctl(const char* verb) const
{
    // An argument vector, no shell: the service name never becomes a command.
    const std::string unit = m_serviceName + ".service";
    const char* argv[] = {"systemctl", verb, "--quiet", unit.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "systemctl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool CServiceControl::IsServiceRunning() const
{
    if (SystemdRuns())
        return Systemctl("is-active");
    return NamedLock::IsHeldElsewhere(m_serviceName);
}

bool CServiceControl::StartServiceAndWait(std::string& error, int waitMs)
{
    if (SystemdRuns())
    {
        if (!Systemctl("start"))
        {
            error = "Can't Start " + m_serviceName;
            return false;
        }
        return true;
    }
    if (NamedLock::IsHeldElsewhere(m_serviceName))
        return true;
    // A session of its own: the service outlives the console.
    const std::string path = m_programDir + "/" + m_programFile;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
    {
        error = "Please Install the " + m_serviceName + " service (" + path + ": " + std::strerror(rc) + ")";
        return false;
    }
    std::ofstream(PidFile(m_serviceName)) << pid << "\n";
    if (!WaitFor(waitMs, true, m_serviceName))
    {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            error = "Can't Start " + m_serviceName + "! (it ended with status " + std::to_string(status) + ")";
        else
            error = "Can't Start " + m_serviceName + "! (not running after " + std::to_string(waitMs) + " ms)";
        return false;
    }
    return true;
}

bool CServiceControl::StopServiceAndWait(std::string& error, int waitMs)
{
    if (SystemdRuns())
    {
        if (!Systemctl("stop"))
        {
            error = "Can't stop " + m_serviceName;
            return false;
        }
        return true;
    }
    if (!NamedLock::IsHeldElsewhere(m_serviceName))
        return true; // not running: a stale pid file names nobody of ours
    std::ifstream in(PidFile(m_serviceName));
    long pid = 0;
    if (!(in >> pid) || pid <= 1)
    {
        error = "No process id of " + m_serviceName + " in " + PidFile(m_serviceName);
        return !NamedLock::IsHeldElsewhere(m_serviceName);
    }
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (!WaitFor(waitMs, false, m_serviceName))
    {
        error = m_serviceName + " did not stop within " + std::to_string(waitMs) + " ms";
        return false;
    }
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    ::unlink(PidFile(m_serviceName).c_str());
    return true;
}

bool CServiceControl::RestartService(std::string& error)
{
    if (!IsServiceRunning())
        return true;
    if (!StopServiceAndWait(error))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return StartServiceAndWait(error);
}
