// Named lock between processes: an flock'ed file "<name>.lock" in the run directory. The kernel
// drops the lock when the holding process dies, so a stale file never blocks a new start.
#pragma once

#include <string>

class NamedLock
{
public:
    explicit NamedLock(std::string name);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Takes the lock without waiting; false when another holder has it or the file cannot be
    // opened (Error() tells which). Taking a lock already held by this object succeeds.
    bool TryLock();
    void Unlock();
    bool IsHeld() const { return m_fd >= 0; }

    const std::string& Name() const { return m_name; }
    // Full path of the lock file; empty when the name or the run directory is unusable.
    std::string Path() const;
    // errno of the last failed TryLock (EWOULDBLOCK when held elsewhere), 0 after a success.
    int Error() const { return m_error; }

    // True while some other open of the lock file holds it: tells whether a program runs.
    static bool IsHeldElsewhere(const std::string& name);

    // The run directory: KESTROM_RUN_DIR, else $XDG_RUNTIME_DIR/kestrom, else /tmp/kestrom-<uid>;
    // created private to the user when missing. Empty when it cannot be made or is not safe to use.
    static std::string RunDirectory();

    // Lock names become file names: letters, digits, '_', '-', '.', not starting with '.'.
    static bool IsValidName(const std::string& name);

private:
    std::string m_name;
    int m_fd = -1;
    int m_error = 0;
};
