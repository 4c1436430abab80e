/*
 * Runs backup, restore, save or merge from the command line and turns the outcome into an exit
 * code for scripts. RunCommandLine checks the arguments first, then takes the first server that
 * ListServers returns, and only then installs the signal handlers and starts the task. SIGINT and
 * SIGTERM set one flag, which backup and restore read through the report's Cancelled, so they stop
 * at a point of their own choosing. Messages go to standard error; only a usage text that was
 * asked for goes to standard output.
 */
#include "CommandLine.h"

#include "DatabaseBackup.h"
#include "UserConfigFile.h"
#include "UserConfiguration.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace
{
// Written by a signal handler, which may touch little more than a volatile sig_atomic_t; once set
// it stays set.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int)
{
    g_interrupted = 1;
}

// Prints what the pages would show; the wizard's "Click Finish" tails mean nothing here.
class CConsoleReport : public CTaskReport
{
public:
    void Status(const std::string& text) override { std::fprintf(stderr, "pellorm: %s\n", text.c_str()); }
    void Progress(int) override {}
    void Message(const std::string& text) override
    {
        std::string t = text;
        // The tail with a full stop is tried before the one without: "Done. Click Finish to Exit."
        // becomes "Done.", where the other order would leave "Done..". A message that is nothing
        // but the tail ends up empty and is not printed.
        for (const char* tail : {" Click Finish to exit.", " Click Finish to Exit.", " Click Finish to Exit",
                                 "Click Finish to Exit."})
            if (size_t at = t.find(tail); at != std::string::npos)
                t.erase(at, std::strlen(tail));
        if (!t.empty())
            std::fprintf(stderr, "pellorm: %s\n", t.c_str());
    }
    void ShowExceptions(const std::vector<std::string>& exceptions) override
    {
        std::fprintf(stderr, "pellorm: The Configuration Has Been Merged With The Following Exceptions:\n");
        for (size_t i = 0; i < exceptions.size(); ++i)
            std::fprintf(stderr, "%03zu. %s\n", i + 1, exceptions[i].c_str());
    }
    bool Cancelled() const override { return g_interrupted != 0; }
};

// Asked for (--help), the usage is the answer; after a wrong command line it is the complaint.
int Usage(bool asked = false)
{
    std::fprintf(asked ? stdout : stderr,
                 "usage: pellorm backup|restore|save [--force] FILE\n"
                 "       pellorm merge FILE\n"
                 "       pellorm            (the wizard; it needs a display)\n"
                 "The database is the one named by kestromCfg.xml in the working directory.\n"
                 "Exit codes: 0 done, 1 failed, 2 usage or configuration error, 3 refused, 4 merged with "
                 "exceptions.\n");
    return asked ? kExitOk : kExitUsage;
}

bool IsHelp(const char* arg)
{
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

const std::string kTasks[] = {"backup", "restore", "save", "merge"};
} // namespace

bool IsCommandLine(int argc, char**)
{
    // Only the bare program opens the wizard; anything else is a task or its usage.
    return argc >= 2;
}

int RunCommandLine(int argc, char** argv)
{
    // Help is looked for in every position and before the task is checked, so "backup x --help"
    // prints the usage, returns 0 and starts nothing.
    for (int i = 1; i < argc; ++i)
        if (IsHelp(argv[i]))
            return Usage(true);
    std::string task = argc > 1 ? argv[1] : "";
    if (std::find(std::begin(kTasks), std::end(kTasks), task) == std::end(kTasks))
        return Usage();
    bool force = false;
    std::string file;
    for (int i = 2; i < argc; ++i)
    {
        std::string a = argv[i];
        // With merge, --force falls through to the next test and counts as an unknown option. A
        // lone "-" is taken as a file name, and an empty argument leaves file empty, so it ends in
        // the usage below unless a name follows.
        if (a == "--force" && task != "merge")
            force = true;
        else if (!a.empty() && a[0] == '-' && a != "-")
            return Usage();
        else if (file.empty())
            file = a;
        else
            return Usage();
    }
    if (file.empty())
        return Usage();

    std::string error;
    std::vector<CPellormServer> servers = ListServers("kestromCfg.xml", &error);
    if (servers.empty())
    {
        std::fprintf(stderr, "pellorm: %s\n",
                     error.empty() ? "no database: kestromCfg.xml is missing from the working directory"
                                   : error.c_str());
        return kExitUsage;
    }
    // Only the first server is used. The reference points into servers, which must stay unchanged
    // until the task returns.
    const CPellormServer& server = servers.front();
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    CConsoleReport report;

    if (task == "backup" || task == "save")
    {
        // Checked before the task starts, so a refusal leaves the existing file untouched.
        if (IsExistingFile(file) && !force)
        {
            std::fprintf(stderr, "pellorm: %s exists; --force replaces it\n", file.c_str());
            return kExitRefused;
        }
    }
    if (task == "backup")
    {
        CMaintenanceOutcome done = CDatabaseMaintenance(server).Backup(file, report);
        if (!done.Ok())
        {
            std::fprintf(stderr, "pellorm: backup failed: %s\n", done.error.c_str());
            return kExitFailed;
        }
        std::fprintf(stderr, "pellorm: Backup set is valid: %s\n", file.c_str());
        return kExitOk;
    }
    if (task == "restore")
    {
        bool declined = false;
        CMaintenanceOutcome done = CDatabaseMaintenance(server).Restore(file, report,
                                                                        [&](const std::string&)
                                                                        {
                                                                            // Called only when a database exists. Recording the
                                                                            // answer separately lets the code below return 3 for
                                                                            // a missing --force instead of the 1 of a failed
                                                                            // task.
                                                                            declined = !force;
                                                                            return force;
                                                                        });
        // Tested before Ok() so that a running system gives 3 and an unusable lock folder 2, not
        // the general 1.
        if (done.phase == CMaintenanceOutcome::Refused || done.phase == CMaintenanceOutcome::LockFolder)
        {
            std::fprintf(stderr, "pellorm: restore refused: %s\n", done.error.c_str());
            return done.phase == CMaintenanceOutcome::Refused ? kExitRefused : kExitUsage;
        }
        if (declined)
        {
            std::fprintf(stderr, "pellorm: %s holds a database; --force replaces it\n",
                         server.DisplayName().c_str());
            return kExitRefused;
        }
        if (!done.Ok())
        {
            std::fprintf(stderr, "pellorm: restore failed: %s\n", done.error.c_str());
            return kExitFailed;
        }
        std::fprintf(stderr, "pellorm: Restore completed: %s\n", server.DisplayName().c_str());
        return kExitOk;
    }
    if (task == "save")
        return SaveUserConfiguration(server, file, report) ? kExitOk : kExitFailed;
    if (task == "merge")
    {
        CMergeResult merged = MergeUserConfiguration(server, file, report);
        switch (merged.outcome)
        {
        case CMergeResult::Refused:
        case CMergeResult::LockFolder:
            std::fprintf(stderr, "pellorm: merge refused: %s\n", merged.error.c_str());
            return merged.outcome == CMergeResult::Refused ? kExitRefused : kExitUsage;
        case CMergeResult::Merged:
            return kExitOk;
        case CMergeResult::MergedWithExceptions:
            return kExitWithExceptions;
        default:
            return kExitFailed;
        }
    }
    return Usage();
}
