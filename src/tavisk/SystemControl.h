// Start and stop of the system's programs: Administrator, Corvane and Brenmoor, each started once
// the one before is up (holds its probe lock), stopped in the reverse order. No window code here.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct TaviskProgram
{
    std::string name;  // for messages: "Administrator"
    std::string file;  // program file in the program folder: "administrator"
    std::string probe; // named lock the program holds while it runs: "Kestrom_Admin"
    // Arguments after the program name: the programs run hidden ("--headless"), so no window or
    // message box of theirs covers the console and none can be closed to stop them.
    std::vector<std::string> args;
};

// The three programs in their start order.
std::vector<TaviskProgram> TaviskDefaultPrograms();

class CSystemControl
{
public:
    explicit CSystemControl(std::string programDir,
                            std::vector<TaviskProgram> programs = TaviskDefaultPrograms());
    ~CSystemControl();
    CSystemControl(const CSystemControl&) = delete;
    CSystemControl& operator=(const CSystemControl&) = delete;

    // How long a started program may take to take its probe lock, and how long a stopped one
    // may take to end after SIGTERM before it is killed.
    void SetUpWaitMs(int ms) { m_upWaitMs = ms; }
    void SetStopWaitMs(int ms) { m_stopWaitMs = ms; }

    // Starts every program that does not run yet, in order, from the current directory. On a
    // failure everything started so far is stopped again and the text says what failed.
    bool StartPrograms(std::string& error);
    // Stops the programs this console started, last first. A program that ended by itself is only
    // reaped.
    void StopPrograms();

    bool IsRunning() const { return m_running; }
    // Process id of a program this console started (0 when none).
    pid_t Pid(size_t index) const { return index < m_pids.size() ? m_pids[index] : 0; }
    // Names of the programs the last start found running already and left alone.
    const std::vector<std::string>& Skipped() const { return m_skipped; }

    static bool ProbeRunning(const std::string& probe);

private:
    bool WaitUp(size_t index, std::string& error);
    void StopOne(size_t index);

    std::string m_programDir;
    std::vector<TaviskProgram> m_programs;
    std::vector<pid_t> m_pids;
    std::vector<std::string> m_skipped;
    // A first start creates the database and hashes its first passwords, which a slow or busy
    // machine takes its time over; a program that ends meanwhile is noticed at once.
    int m_upWaitMs = 120000;
    int m_stopWaitMs = 5000;
    bool m_running = false;
};
