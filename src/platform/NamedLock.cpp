#include "NamedLock.h"

#include <algorithm>
#include <initializer_list>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
constexpr const char* kLockFolderName = "locks";
// A probe holds its shared lock for two system calls; even on a loaded machine far less than this.
constexpr int kProbeWaitMs = 2000;

std::string Trimmed(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string Unusable(const std::string& dir, const std::string& reason)
{
    return "the lock folder " + dir + " cannot be used: " + reason;
}

// An existing folder for lock files: a real folder, owned by one of the allowed users, and
// writable by nobody else.
bool CheckLockFolder(const std::string& dir, std::initializer_list<uid_t> owners,
                     const std::string& ownerNote, std::string* why)
{
    struct stat st
    {
    };
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
        if (why)
            *why = Unusable(dir, "it is not a folder");
        return false;
    }
    if (std::find(owners.begin(), owners.end(), st.st_uid) == owners.end())
    {
        if (why)
            *why = Unusable(dir, "it belongs to user " + std::to_string(st.st_uid) + ownerNote);
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH))
    {
        if (why)
            *why = Unusable(dir, "others may write to it");
        return false;
    }
    return true;
}

// A private folder (KESTROM_RUN_DIR, or one of the per-user defaults): made private when missing
// (with its parents for a configured one); one that exists must be ours and closed to others,
// since lock files are created in it.
bool EnsurePrivateDirectory(const std::string& dir, bool makeParents, std::string* why)
{
    if (makeParents)
    {
        for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1))
        {
            const std::string part = dir.substr(0, pos);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            {
                if (why)
                    *why = Unusable(dir, part + ": " + std::strerror(errno));
                return false;
            }
        }
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    {
        if (why)
            *why = Unusable(dir, std::strerror(errno));
        return false;
    }
    return CheckLockFolder(dir, {geteuid()}, "", why);
}

// The locks folder of a run folder: readable by all, so that a program of the system run by
// another user is seen; writable only by its owner, who is us, root or the run folder's owner.
bool EnsureSharedDirectory(const std::string& runFolder, const std::string& dir, std::string* why)
{
    struct stat run
    {
    };
    if (stat(runFolder.c_str(), &run) != 0)
    {
        if (why)
            *why = Unusable(dir, runFolder + ": " + std::strerror(errno));
        return false;
    }
    if (mkdir(dir.c_str(), 0755) == 0)
    {
        // Past the umask; and when root makes it, it belongs to whoever owns the run folder, so
        // the programs running as that user can add their lock files.
        if (chmod(dir.c_str(), 0755) != 0 ||
            (geteuid() == 0 && run.st_uid != 0 && lchown(dir.c_str(), run.st_uid, run.st_gid) != 0))
        {
            if (why)
                *why = Unusable(dir, std::strerror(errno));
            return false;
        }
    }
    else if (errno != EEXIST)
    {
        if (why)
            *why = Unusable(dir, std::strerror(errno));
        return false;
    }
    return CheckLockFolder(dir, {geteuid(), 0, run.st_uid}, ", who owns neither it nor the run folder", why);
}

std::string WorkingDirectory()
{
    std::string dir(4096, '\0');
    if (!getcwd(dir.data(), dir.size()))
        return {};
    dir.resize(std::strlen(dir.c_str()));
    return dir;
}

// A holder locks exclusively; a probe (IsHeldElsewhere, the console, the scripts) holds a shared
// lock for a moment only. A start that meets nothing but probes is no second instance: it tries
// again until the probes are gone, so that a console watching a program come up never makes that
// program end as "already running". An exclusive holder fails it at once.
bool TakeExclusive(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeWaitMs);
    for (;;)
    {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK)
            return false;
        if (flock(fd, LOCK_SH | LOCK_NB) != 0)
        {
            errno = EWOULDBLOCK;
            return false;
        }
        flock(fd, LOCK_UN);
        if (std::chrono::steady_clock::now() >= deadline)
        {
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool IsRegularFile(const std::string& path)
{
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
} // namespace

NamedLock::NamedLock(std::string name, std::string directory)
    : m_name(std::move(name)), m_directory(std::move(directory))
{
}

NamedLock::~NamedLock()
{
    Unlock();
}

bool NamedLock::IsValidName(const std::string& name)
{
    if (name.empty() || name.size() > 200 || name[0] == '.')
        return false;
    for (char c : name)
    {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

bool NamedLock::IsRunFolder(const std::string& folder)
{
    const std::string base = folder.empty() ? std::string(".") : folder;
    return IsRegularFile(base + "/kestromCfg.xml") || IsRegularFile(base + "/loggerCfg.xml");
}

std::string NamedLock::RunDirectoryOf(const std::string& runFolder, std::string* why)
{
    if (const char* configured = std::getenv("KESTROM_RUN_DIR"); configured && *configured)
    {
        const std::string dir = Trimmed(configured);
        return EnsurePrivateDirectory(dir, true, why) ? dir : std::string();
    }
    const std::string folder = Trimmed(runFolder.empty() ? WorkingDirectory() : runFolder);
    if (folder.empty())
    {
        if (why)
            *why = "the run folder is unknown";
        return {};
    }
    const std::string dir = (folder == "/" ? std::string() : folder) + "/" + kLockFolderName;
    return EnsureSharedDirectory(folder, dir, why) ? dir : std::string();
}

std::string NamedLock::RunDirectory(std::string* why)
{
    if (const char* configured = std::getenv("KESTROM_RUN_DIR"); configured && *configured)
        return RunDirectoryOf({}, why);
    if (const std::string cwd = WorkingDirectory(); !cwd.empty() && IsRunFolder(cwd))
        return RunDirectoryOf(cwd, why);
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
    {
        std::string dir = std::string(xdg) + "/kestrom";
        if (EnsurePrivateDirectory(dir, false, nullptr))
            return dir;
    }
    std::string dir = "/tmp/kestrom-" + std::to_string(geteuid());
    return EnsurePrivateDirectory(dir, false, why) ? dir : std::string();
}

std::string NamedLock::Directory(std::string* why) const
{
    return m_directory.empty() ? RunDirectory(why) : RunDirectoryOf(m_directory, why);
}

std::string NamedLock::Path() const
{
    if (!IsValidName(m_name))
        return {};
    const std::string dir = Directory(nullptr);
    return dir.empty() ? std::string() : dir + "/" + m_name + ".lock";
}

std::string NamedLock::FailureText() const
{
    if (m_error == 0)
        return {};
    if (m_error == EWOULDBLOCK)
        return "held by another process";
    return m_why.empty() ? std::string(std::strerror(m_error)) : m_why;
}

std::string NamedLock::HolderText() const
{
    const std::string path = Path();
    if (path.empty())
        return "another process holds its lock";
    long pid = 0;
    if (const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0)
    {
        char text[32] = {};
        const ssize_t got = read(fd, text, sizeof(text) - 1);
        close(fd);
        if (got > 0)
            pid = std::strtol(text, nullptr, 10);
    }
    // The stamp is only the holder's word: a pid that no longer runs names nobody.
    if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM))
        return "another process holds " + path;
    const std::string p = std::to_string(pid);
    return "process " + p + " holds " + path + "; stop it with kill -TERM " + p;
}

bool NamedLock::TryLock()
{
    if (m_fd >= 0)
        return true;
    m_why.clear();
    if (!IsValidName(m_name))
    {
        m_error = EINVAL;
        m_why = "\"" + m_name + "\" is no lock name";
        return false;
    }
    const std::string dir = Directory(&m_why);
    if (dir.empty())
    {
        m_error = EINVAL;
        return false;
    }
    const std::string path = dir + "/" + m_name + ".lock";
    bool created = true;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == EEXIST)
    {
        created = false;
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        // Another user's lock file: a read-only open locks it all the same.
        if (fd < 0 && errno == EACCES)
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0)
    {
        m_error = errno;
        m_why = "the lock file " + path + " cannot be opened: " + std::strerror(m_error);
        return false;
    }
    if (created)
    {
        // Readable by all, so another user's console or Pellorm can probe it; one made by root
        // in a user's folder becomes that user's, like the folder.
        struct stat st
        {
        };
        if (fchmod(fd, 0644) != 0 || (geteuid() == 0 && stat(dir.c_str(), &st) == 0 && st.st_uid != 0 &&
                                      fchown(fd, st.st_uid, st.st_gid) != 0))
        {
            // Only the probes of other users suffer; the lock itself works.
        }
    }
    if (!TakeExclusive(fd))
    {
        m_error = errno;
        if (m_error != EWOULDBLOCK)
            m_why = "the lock file " + path + " cannot be locked: " + std::strerror(m_error);
        close(fd);
        return false;
    }
    // The holder's pid, for whoever looks into the lock folder.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0 && write(fd, pid.data(), pid.size()) < 0)
    {
        // The pid is only informative; the lock is what counts.
    }
    m_fd = fd;
    m_error = 0;
    return true;
}

void NamedLock::Unlock()
{
    if (m_fd < 0)
        return;
    flock(m_fd, LOCK_UN);
    close(m_fd);
    m_fd = -1;
}

bool NamedLock::IsHeldElsewhere(const std::string& name, const std::string& directory)
{
    const std::string path = NamedLock(name, directory).Path();
    if (path.empty())
        return false;
    // No file, no holder; the probe neither creates the file nor stamps its pid.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}
