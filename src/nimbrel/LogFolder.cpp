#include "LogFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string Why(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// A regular file opened without following a link and without blocking on a planted fifo.
int OpenRegular(int folderFd, const char* name, int flags, mode_t mode)
{
    const int fd = ::openat(folderFd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

bool RemoveTreeAt(int parentFd, const char* name, int depth)
{
    if (depth > 16)
        return false;
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr)
    {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (dirent* entry = ::readdir(dir))
    {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st
        {
        };
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            ok = RemoveTreeAt(fd, entry->d_name, depth + 1) && ok;
        else if (::unlinkat(fd, entry->d_name, 0) != 0)
            ok = false;
    }
    ::closedir(dir);
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && ok;
}
} // namespace

int LogFolderOpen(const std::string& directory, std::string& error)
{
    if (::mkdir(directory.c_str(), LOG_FOLDER_MODE) != 0 && errno != EEXIST)
    {
        error = Why("cannot create the log folder " + directory);
        return -1;
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        error = Why("cannot open the log folder " + directory);
    return fd;
}

int LogFolderOpenAppend(int folderFd, const std::string& name, int64_t& size, std::string& error)
{
    const int fd = OpenRegular(folderFd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT, LOG_FILE_MODE);
    if (fd < 0)
    {
        error = errno == ELOOP ? name + " is a symbolic link; it is not followed"
                               : Why("cannot open " + name + " as a regular file");
        return -1;
    }
    struct stat st
    {
    };
    size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    return fd;
}

bool LogFolderCopyToPrev(int folderFd, const std::string& name, std::string& error)
{
    const int in = OpenRegular(folderFd, name.c_str(), O_RDONLY, 0);
    if (in < 0)
    {
        if (errno == ENOENT)
            return true;
        error = Why("cannot read " + name + " for " + LOG_PREV_FILE);
        return false;
    }
    const char* temp = ".prev.log.new";
    (void)::unlinkat(folderFd, temp, 0);
    const int out =
        ::openat(folderFd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, LOG_FILE_MODE);
    if (out < 0)
    {
        error = Why(std::string("cannot create ") + temp);
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;)
    {
        const ssize_t got = ::read(in, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            ok = got == 0;
            break;
        }
        if (!WriteAll(out, buffer, static_cast<size_t>(got)))
        {
            ok = false;
            break;
        }
    }
    if (!ok)
        error = Why("cannot copy " + name + " to " + LOG_PREV_FILE);
    ::close(in);
    ok = ::close(out) == 0 && ok;
    if (ok && ::renameat(folderFd, temp, folderFd, LOG_PREV_FILE) != 0)
    {
        error = Why(std::string("cannot replace ") + LOG_PREV_FILE);
        ok = false;
    }
    if (!ok)
        (void)::unlinkat(folderFd, temp, 0);
    return ok;
}

std::string LogDayFolderName(const std::tm& local)
{
    char name[32];
    std::snprintf(name, sizeof(name), "%02d-%02d-%04d", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900);
    return name;
}

bool LogIsDayFolderName(const char* name)
{
    // "??-??-????": any character where the pattern has '?'.
    return std::strlen(name) == 10 && name[2] == '-' && name[5] == '-';
}

std::string LogArchiveName(int hour, int minute, int number)
{
    char archive[64];
    if (number <= 1)
        std::snprintf(archive, sizeof(archive), "kestrom-%02d.%02d.log", hour, minute);
    else
        std::snprintf(archive, sizeof(archive), "kestrom-%02d.%02d.n%04d.log", hour, minute, number);
    return archive;
}

bool LogParseArchiveName(const char* name, int& hour, int& minute, int& number)
{
    auto digits = [](const char* at, int count, int& value)
    {
        value = 0;
        for (int i = 0; i < count; ++i)
        {
            if (at[i] < '0' || at[i] > '9')
                return false;
            value = value * 10 + (at[i] - '0');
        }
        return true;
    };
    // "kestrom-HH.MM" then ".log" or ".nNNNN.log".
    if (std::strncmp(name, "kestrom-", 8) != 0 || !digits(name + 8, 2, hour) || name[10] != '.' ||
        !digits(name + 11, 2, minute))
        return false;
    const char* rest = name + 13;
    if (std::strcmp(rest, ".log") == 0)
    {
        number = 1;
        return true;
    }
    return std::strncmp(rest, ".n", 2) == 0 && digits(rest + 2, 4, number) && number >= 2 &&
           std::strcmp(rest + 6, ".log") == 0;
}

namespace
{
struct ArchiveKey
{
    int hour = -1;
    int minute = -1;
    int number = 0;
    bool operator<(const ArchiveKey& o) const
    {
        return hour != o.hour ? hour < o.hour : minute != o.minute ? minute < o.minute : number < o.number;
    }
};

// The last archive of the day folder in name order; hour -1 when it holds none.
ArchiveKey LastArchive(int dayFd)
{
    ArchiveKey last;
    const int fd = ::openat(dayFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return last;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr)
    {
        ::close(fd);
        return last;
    }
    while (dirent* entry = ::readdir(dir))
    {
        ArchiveKey key;
        if (LogParseArchiveName(entry->d_name, key.hour, key.minute, key.number) && last < key)
            last = key;
    }
    ::closedir(dir);
    return last;
}
} // namespace

bool LogFolderArchive(int folderFd, const std::string& name, const std::tm& local, std::string& archiveName,
                      std::string& error)
{
    const std::string day = LogDayFolderName(local);
    if (::mkdirat(folderFd, day.c_str(), LOG_FOLDER_MODE) != 0 && errno != EEXIST)
    {
        error = Why("cannot create the day folder " + day);
        return false;
    }
    const int dayFd = ::openat(folderFd, day.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dayFd < 0)
    {
        error = Why("cannot open the day folder " + day + " (a link is not followed)");
        return false;
    }
    ArchiveKey next{local.tm_hour, local.tm_min, 1};
    if (const ArchiveKey last = LastArchive(dayFd); !(last < next))
        next = {last.hour, last.minute, last.number + 1};
    bool ok = false;
    error.clear();
    // A name taken meanwhile (by hand, say) only moves the archive on to the next number.
    for (; next.number <= LOG_ARCHIVE_MAX_NUMBER && !ok; ++next.number)
    {
        const std::string archive = LogArchiveName(next.hour, next.minute, next.number);
        int rc = ::renameat2(folderFd, name.c_str(), dayFd, archive.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS))
        {
            // No atomic no-replace rename here: a new link refuses an existing name just the same.
            rc = ::linkat(folderFd, name.c_str(), dayFd, archive.c_str(), 0);
            if (rc == 0)
                (void)::unlinkat(folderFd, name.c_str(), 0);
        }
        if (rc == 0)
        {
            archiveName = day + "/" + archive;
            ok = true;
        }
        else if (errno != EEXIST)
        {
            error = Why("cannot move " + name + " to " + day + "/" + archive);
            break;
        }
    }
    if (!ok && error.empty())
        error = "no free archive name in " + day + " after " +
                LogArchiveName(next.hour, next.minute, LOG_ARCHIVE_MAX_NUMBER);
    ::close(dayFd);
    return ok;
}

bool LogEntryTime(int folderFd, const char* name, int64_t& seconds, int64_t& nanoseconds, bool& isFolder)
{
    struct statx stx
    {
    };
    if (::statx(folderFd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME, &stx) != 0)
        return false;
    const statx_timestamp& t = (stx.stx_mask & STATX_BTIME) != 0 ? stx.stx_btime : stx.stx_mtime;
    seconds = t.tv_sec;
    nanoseconds = t.tv_nsec;
    isFolder = S_ISDIR(stx.stx_mode);
    return true;
}

bool LogFolderRemoveTree(int folderFd, const char* name)
{
    return RemoveTreeAt(folderFd, name, 0);
}
