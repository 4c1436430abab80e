// Named lock between processes: an flock'ed file "<name>.lock" in the lock folder. The kernel
// drops the lock when the holding process dies, so a stale file never blocks a new start.
//
// Where the lock folder is, by one rule for every program, Pellorm and scripts/run:
//   KESTROM_RUN_DIR when set (an explicit choice, as the tests make);
//   else "locks" in the run folder: the working directory when it holds kestromCfg.xml or
//   loggerCfg.xml, where every program of one system runs, so that a program started there by
//   hand, or by another user, sees the locks of the running ones;
//   else $XDG_RUNTIME_DIR/kestrom, else /tmp/kestrom-<uid>.
#pragma once

#include <string>

class NamedLock
{
public:
    // directory empty: the lock folder of the rule above.
    explicit NamedLock(std::string name, std::string directory = {});
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Takes the lock without waiting; false when another holder has it or the file cannot be
    // opened (Error() tells which). Taking a lock already held by this object succeeds.
    bool TryLock();
    void Unlock();
    bool IsHeld() const { return m_fd >= 0; }

    const std::string& Name() const { return m_name; }
    // Full path of the lock file; empty when the name or the lock folder is unusable.
    std::string Path() const;
    // errno of the last failed TryLock (EWOULDBLOCK when held elsewhere), 0 after a success.
    int Error() const { return m_error; }
    // Why the last TryLock failed, for the operator: "held by another process", or what is wrong
    // with the lock folder or the lock file.
    std::string FailureText() const;

    // Who holds the lock of the last failed TryLock, for the operator of a second start: "process
    // N holds LOCKFILE; stop it with kill -TERM N" from the pid the holder stamped in the file,
    // or only the file when the stamp names no running process.
    std::string HolderText() const;

    // True while some other open of the lock file holds it: tells whether a program runs.
    static bool IsHeldElsewhere(const std::string& name, const std::string& directory = {});

    // The lock folder of the working directory by the rule above, created when missing. Empty
    // when it cannot be made or is not safe to use, with the reason in *why.
    static std::string RunDirectory(std::string* why = nullptr);
    // The lock folder of the system whose kestromCfg.xml lies in runFolder (KESTROM_RUN_DIR when
    // set), created when missing; empty with the reason in *why when unusable.
    static std::string RunDirectoryOf(const std::string& runFolder, std::string* why = nullptr);
    // True when folder holds kestromCfg.xml or loggerCfg.xml.
    static bool IsRunFolder(const std::string& folder);

    // Lock names become file names: letters, digits, '_', '-', '.', not starting with '.'.
    static bool IsValidName(const std::string& name);

private:
    std::string Directory(std::string* why) const;

    std::string m_name;
    std::string m_directory;
    int m_fd = -1;
    int m_error = 0;
    std::string m_why;
};
