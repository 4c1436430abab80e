#include "NamedLock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Creates dir (and, for a configured directory, its parents). A directory we make is private; one
// that exists must be ours and not writable by others, since lock files are created in it.
bool EnsureDirectory(const std::string& dir, bool makeParents)
{
    if (dir.empty())
        return false;
    if (makeParents)
    {
        for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1))
        {
            const std::string part = dir.substr(0, pos);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st
    {
    };
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int OpenLockFile(const std::string& path)
{
    return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}
} // namespace

NamedLock::NamedLock(std::string name) : m_name(std::move(name)) {}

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

std::string NamedLock::RunDirectory()
{
    if (const char* configured = std::getenv("KESTROM_RUN_DIR"); configured && *configured)
    {
        std::string dir = configured;
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        return EnsureDirectory(dir, true) ? dir : std::string();
    }
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
    {
        std::string dir = std::string(xdg) + "/kestrom";
        if (EnsureDirectory(dir, false))
            return dir;
    }
    std::string dir = "/tmp/kestrom-" + std::to_string(geteuid());
    return EnsureDirectory(dir, false) ? dir : std::string();
}

std::string NamedLock::Path() const
{
    if (!IsValidName(m_name))
        return {};
    const std::string dir = RunDirectory();
    return dir.empty() ? std::string() : dir + "/" + m_name + ".lock";
}

bool NamedLock::TryLock()
{
    if (m_fd >= 0)
        return true;
    const std::string path = Path();
    if (path.empty())
    {
        m_error = EINVAL;
        return false;
    }
    const int fd = OpenLockFile(path);
    if (fd < 0)
    {
        m_error = errno;
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        m_error = errno;
        close(fd);
        return false;
    }
    // The holder's pid, for whoever looks into the run directory.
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

bool NamedLock::IsHeldElsewhere(const std::string& name)
{
    const std::string path = NamedLock(name).Path();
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
