/*
 * Starts the programs one at a time and stops them last first, judging them by two signs: a held
 * named lock means a program is up, and waitpid tells that a child has ended. StartPrograms keeps
 * each child's process id in m_pids, at the same index as in m_programs, and WaitUp holds back the
 * next start until the lock is seen. Programs found running that this object did not start have no
 * id there, so stopping leaves them alone.
 */
#include "SystemControl.h"

#include "NamedLock.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace
{
constexpr int kPollMs = 20;

// True once the child has ended (and is reaped).
bool Reaped(pid_t pid)
{
    int status = 0;
    // WNOHANG gives 0 while the child still runs, so this does not block. ECHILD counts as ended
    // too: no such child is left to wait for, and the callers would otherwise poll until their
    // deadline.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}
} // namespace

std::vector<TaviskProgram> TaviskDefaultPrograms()
{
    return {{"Administrator", "administrator", "Kestrom_Admin", {"--headless"}},
            {"Corvane", "corvane", "Kestrom_CV", {"--headless"}},
            {"Brenmoor", "brenmoor", "Kestrom_BN", {"--headless"}}};
}

CSystemControl::CSystemControl(std::string programDir, std::vector<TaviskProgram> programs)
    : m_programDir(std::move(programDir)), m_programs(std::move(programs)), m_pids(m_programs.size(), 0)
{
}

CSystemControl::~CSystemControl()
{
    StopPrograms();
}

bool CSystemControl::ProbeRunning(const std::string& probe)
{
    return NamedLock::IsHeldElsewhere(probe);
}

bool CSystemControl::StartPrograms(std::string& error)
{
    m_skipped.clear();
    for (size_t i = 0; i < m_programs.size(); ++i)
    {
        const TaviskProgram& program = m_programs[i];
        if (ProbeRunning(program.probe))
        {
            m_skipped.push_back(program.name);
            continue;
        }
        const std::string path = m_programDir + "/" + program.file;
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& arg : program.args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        // The error number is the return value, not errno. A failed exec may also show only as a
        // child that exits at once, which WaitUp reports.
        const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
        if (rc != 0)
        {
            error = "Starting " + program.name + " (" + path + ") failed: " + std::strerror(rc);
            StopPrograms();
            return false;
        }
        m_pids[i] = pid;
        // After a timeout the id is still in m_pids, so StopPrograms ends this child too.
        if (!WaitUp(i, error))
        {
            StopPrograms();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    m_running = true;
    return true;
}

bool CSystemControl::WaitUp(size_t index, std::string& error)
{
    const TaviskProgram& program = m_programs[index];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_upWaitMs);
    for (;;)
    {
        if (ProbeRunning(program.probe))
            return true;
        if (Reaped(m_pids[index]))
        {
            // Once reaped, the id may be reused by the system; clearing it keeps StopOne from
            // signalling a stranger.
            m_pids[index] = 0;
            error = program.name + " ended during its start";
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            error = program.name + " did not come up within " + std::to_string(m_upWaitMs) + " ms";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

void CSystemControl::StopOne(size_t index)
{
    const pid_t pid = m_pids[index];
    if (pid <= 0)
        return;
    m_pids[index] = 0;
    if (Reaped(pid))
        return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_stopWaitMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (Reaped(pid))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block; it reaps the child.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void CSystemControl::StopPrograms()
{
    // Tested before the decrement: three programs give 2, 1, 0.
    for (size_t i = m_programs.size(); i-- > 0;)
        StopOne(i);
    m_running = false;
}
