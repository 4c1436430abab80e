/*
 * Starts, stops and checks one service, taking the named lock as the sign that it runs. Starting
 * goes through systemctl when the unit is known, otherwise the program is spawned and handed to a
 * watcher thread that reaps it. Stopping a lock holder means finding its process id, proving it
 * against the kernel's lock table, sending SIGTERM and polling until the lock is free. The watcher
 * and its callers share the end state under m_reapLock, and a watch must be ended before the next
 * begins.
 */
#include "ServiceControl.h"

#include "NamedLock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Handed to both spawns below, so systemctl and the service inherit the console's environment.
extern char** environ;

namespace
{
// The lock is looked at before the clock, so even a waitMs of 0 gets one check. With 120 ms the
// checks fall at about 0, 50, 100 and 150 ms, and the last one gives up. The steady clock keeps a
// change of the system time from stretching or cutting the wait.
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

// A file that cannot be opened gives an empty text, which LockHolder then refuses as no process id
// or no program name.
std::string ReadSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// True when /proc/locks shows pid holding an flock on the file (device and inode).
bool KernelShowsHolder(pid_t pid, dev_t device, ino_t inode)
{
    std::ifstream locks("/proc/locks");
    std::string line;
    char wanted[64];
    // The kernel prints major and minor in hex with at least two digits and the inode in decimal:
    // device 8, 17 with inode 5678 becomes "08:11:5678".
    std::snprintf(wanted, sizeof(wanted), "%02x:%02x:%llu", major(device), minor(device),
                  static_cast<unsigned long long>(inode));
    while (std::getline(locks, line))
    {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" and holds nothing.
        std::istringstream fields(line);
        std::string number, kind, mode, access, holder, file;
        // On a waiter's line the second field is "->" instead of FLOCK, so this test drops it
        // along with locks of other kinds.
        if (!(fields >> number >> kind) || kind != "FLOCK" || !(fields >> mode >> access >> holder >> file))
            continue;
        if (holder == std::to_string(pid) && file == wanted)
            return true;
    }
    return false;
}

int PidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    // Looks to the caller like a kernel without the call: -1, and the work goes on without a
    // handle.
    errno = ENOSYS;
    return -1;
#endif
}

// Signals the process behind the pidfd (so a process id taken over meanwhile is never hit).
bool SendSignal(int pidfd, pid_t pid, int signal)
{
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0)
        return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
#endif
    (void)pidfd;
    // Without a handle the signal goes by process id. Either way a failure leaves its reason in
    // errno, which StopServiceAndWait reads.
    return ::kill(pid, signal) == 0;
}
} // namespace

CServiceControl::CServiceControl(std::string programDir, std::string serviceName, std::string programFile)
    : m_programDir(std::move(programDir)), m_serviceName(std::move(serviceName)),
      m_programFile(std::move(programFile))
{
}

CServiceControl::~CServiceControl()
{
    // The service outlives the console; only the watch on it ends here.
    EndWatch();
}

void CServiceControl::Watch(pid_t pid)
{
    // The old watcher is joined first: assigning to a std::thread that is still joinable would end
    // the program. The end state is then cleared before the new thread starts, so Ended cannot
    // report the previous process.
    EndWatch();
    {
        std::lock_guard<std::mutex> lock(m_reapLock);
        m_started = pid;
        m_ended = false;
        m_endStatus = 0;
    }
    // Left set by EndWatch, the event would make the new Reap leave its loop at the first poll.
    m_stopWatch.Reset();
    m_watcher = std::thread([this, pid] { Reap(pid); });
}

void CServiceControl::EndWatch()
{
    // A watcher that has finished its work stays joinable until it is joined, so this also covers
    // a service that ended long ago.
    if (!m_watcher.joinable())
        return;
    m_stopWatch.Set();
    m_watcher.join();
}

void CServiceControl::Reap(pid_t pid)
{
    // The process handle becomes readable when the process ends; without one (an old kernel) the
    // thread looks twice a second.
    const int pidfd = PidfdOpen(pid);
    for (;;)
    {
        pollfd fds[2] = {{m_stopWatch.Fd(), POLLIN, 0}, {pidfd, POLLIN, 0}};
        // With a handle poll sleeps until something happens; without one only the stop event is
        // polled and the 500 ms timeout brings the loop round to waitpid.
        const int ready = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 500);
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN)
            break;
        int status = 0;
        // WNOHANG, because a timeout or an interrupted poll gets here while the process still
        // runs; waitpid then returns 0 and the loop goes on.
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for: the process counts as ended, with
        // status 0 because the real one is not known.
        if (reaped == pid || (reaped < 0 && errno == ECHILD))
        {
            std::lock_guard<std::mutex> lock(m_reapLock);
            m_ended = true;
            m_endStatus = reaped == pid ? status : 0;
            break;
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
}

bool CServiceControl::Ended(int& status)
{
    std::lock_guard<std::mutex> lock(m_reapLock);
    if (m_started == 0 || !m_ended)
        return false;
    // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS; it is left untouched
    // when the result is false.
    status = m_endStatus;
    return true;
}

bool CServiceControl::SystemdRuns()
{
    struct stat st
    {
    };
    // The directory exists where systemd is the running init. Setting KESTROM_NO_SYSTEMD to any
    // value, even an empty one, turns the systemctl way off.
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode) &&
           !std::getenv("KESTROM_NO_SYSTEMD");
}

bool CServiceControl::Systemctl(const char* verb) const
{
    // An argument vector, no shell: the service name never becomes a command.
    const std::string unit = m_serviceName + ".service";
    const char* argv[] = {"systemctl", verb, "--quiet", unit.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The "cat" verb prints the unit file, which must not land in the console's output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself; a systemctl missing from the PATH counts as a
    // failed verb.
    if (rc != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool CServiceControl::UnitKnown() const
{
    return Systemctl("cat");
}

pid_t CServiceControl::LockHolder(const std::string& lockName, const std::string& programFile,
                                  std::string& why)
{
    const std::string path = NamedLock(lockName).Path();
    if (path.empty())
    {
        why = "no usable run directory for the lock " + lockName;
        return 0;
    }
    if (!NamedLock::IsHeldElsewhere(lockName))
    {
        why = lockName + " does not run (nobody holds " + path + ")";
        return 0;
    }
    // Device and inode are what /proc/locks names a file by, so they are needed to match the lock
    // with its holder.
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
    {
        why = "cannot read " + path + ": " + std::strerror(errno);
        return 0;
    }
    const std::string text = ReadSmallFile(path);
    char* end = nullptr;
    const long pid = std::strtol(text.c_str(), &end, 10);
    // "1234" and "1234\n" pass, "1234x" and an empty text do not. Ids of 1 and below are refused
    // because kill takes 0 and negative numbers as process groups, and 1 is init.
    if (pid <= 1 || end == text.c_str() || (*end != '\n' && *end != '\0'))
    {
        why = path + " names no process id";
        return 0;
    }
    if (!KernelShowsHolder(static_cast<pid_t>(pid), st.st_dev, st.st_ino))
    {
        why = "process " + std::to_string(pid) + " named in " + path + " does not hold that lock";
        return 0;
    }
    std::string comm = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    // The kernel keeps 15 characters of a program name.
    if (comm.empty() || comm != programFile.substr(0, 15))
    {
        why = "process " + std::to_string(pid) + " holding " + path + " is \"" + comm + "\", not " +
              programFile;
        return 0;
    }
    return static_cast<pid_t>(pid);
}

bool CServiceControl::IsServiceRunning() const
{
    // The lock comes first because it costs no child process; the unit state is asked only when
    // nobody holds it.
    if (NamedLock::IsHeldElsewhere(m_serviceName))
        return true;
    return SystemdRuns() && Systemctl("is-active");
}

bool CServiceControl::StartServiceAndWait(std::string& error, int waitMs)
{
    if (NamedLock::IsHeldElsewhere(m_serviceName))
        return true;
    if (SystemdRuns() && UnitKnown())
    {
        // systemctl start itself waits for the start job, so waitMs plays no part on this way.
        if (!Systemctl("start"))
        {
            error = "Can't Start " + m_serviceName + " (systemctl start " + m_serviceName + " failed)";
            return false;
        }
        return true;
    }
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
    // The watch begins before the wait, so that a program that ends early is reaped and its status
    // is there for the message below.
    Watch(pid);
    if (!WaitFor(waitMs, true, m_serviceName))
    {
        int status = 0;
        if (Ended(status))
        {
            // The exit code, or -1 when a signal ended the process.
            error = "Can't Start " + m_serviceName + "! (it ended with status " +
                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
        }
        else
            error =
                "Can't Start " + m_serviceName + "! (not running after " + std::to_string(waitMs) + " ms)";
        return false;
    }
    return true;
}

bool CServiceControl::StopServiceAndWait(std::string& error, int waitMs)
{
    // systemctl stops the service only when the unit is active and nobody holds the lock; a holder
    // of the lock gets the signal, under systemd too.
    if (!NamedLock::IsHeldElsewhere(m_serviceName) && SystemdRuns() && Systemctl("is-active"))
    {
        if (!Systemctl("stop"))
        {
            error = "Can't stop " + m_serviceName + " (systemctl stop " + m_serviceName + " failed)";
            return false;
        }
        return true;
    }
    std::string why;
    pid_t pid = LockHolder(m_serviceName, m_programFile, why);
    if (pid == 0)
    {
        if (!NamedLock::IsHeldElsewhere(m_serviceName))
            return true; // it ended meanwhile
        error = "Can't stop " + m_serviceName + ": " + why;
        return false;
    }
    // Checked once more through a handle on the process itself: the signal cannot reach a process
    // that took the id over after the check.
    const int pidfd = PidfdOpen(pid);
    if (pidfd >= 0 && LockHolder(m_serviceName, m_programFile, why) != pid)
    {
        ::close(pidfd);
        if (!NamedLock::IsHeldElsewhere(m_serviceName))
            return true;
        error = "Can't stop " + m_serviceName + ": " + why;
        return false;
    }
    const bool sent = SendSignal(pidfd, pid, SIGTERM);
    // Saved at once, since close may change errno.
    const int signalError = errno;
    if (pidfd >= 0)
        ::close(pidfd);
    // ESRCH means the process ended before the signal came; the wait below then just confirms that
    // the lock is free.
    if (!sent && signalError != ESRCH)
    {
        error = "Can't stop " + m_serviceName + " (process " + std::to_string(pid) +
                "): " + std::strerror(signalError);
        return false;
    }
    // The service writes every queued line before it ends.
    if (!WaitFor(waitMs, false, m_serviceName))
    {
        error = m_serviceName + " (process " + std::to_string(pid) + ") did not stop within " +
                std::to_string(waitMs) + " ms";
        return false;
    }
    return true;
}

bool CServiceControl::RestartService(std::string& error)
{
    // A service that does not run is left stopped, and that counts as success.
    if (!IsServiceRunning())
        return true;
    if (!StopServiceAndWait(error))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return StartServiceAndWait(error);
}
