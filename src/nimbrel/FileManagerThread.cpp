/*
 * Runs a housekeeping pass over the log folder at a fixed interval until the stop event is set. A
 * pass first trims the folder of the current day by at most one file, then goes through the day
 * folders and removes the expired trees. Folder, limits and clock are read afresh on each pass, so
 * changed settings apply from the next one. Both scans share one directory walker and work
 * relative to the published folder descriptor.
 */
#include "FileManagerThread.h"

#include "LogFolder.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
// Calls visit(dirFd, name) for every entry of the folder but "." and "..".
template <typename Visit> void ForEachEntry(int parentFd, const char* name, int openFlags, Visit visit)
{
    // Opening anew, even for ".", gives the walk its own read position, so FolderFd is never moved
    // and can be walked again on the next pass.
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | openFlags);
    if (fd < 0)
        return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr)
    {
        ::close(fd);
        return;
    }
    // From here the descriptor belongs to dir and closedir closes it; entry->d_name holds only
    // until the next readdir, so a visitor must copy a name it keeps.
    while (dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            visit(fd, entry->d_name);
    ::closedir(dir);
}
} // namespace

CFileManagerThread::CFileManagerThread(const CLogSettings& settings, const CLogClock& clock)
    : m_settings(settings), m_clock(clock)
{
}

CFileManagerThread::~CFileManagerThread()
{
    // The thread uses this class's members, so it must have ended before they go.
    JoinThread();
}

bool CFileManagerThread::ClassThreadProc()
{
    m_hThreadReadyEvent->Set();
    while (!m_hStopThreadEvent->Wait(kPassMs))
        CheckFiles();
    m_hThreadReadyEvent->Set();
    return true;
}

void CFileManagerThread::CheckFiles()
{
    if (!m_settings.Ready())
        return;
    const std::string day = LogDayFolderName(m_clock.Now().local);
    const int maxFiles = m_settings.m_maxFilesPerDay.load();
    int count = 0;
    std::string oldest;
    int64_t oldestSeconds = 0;
    int64_t oldestNanos = 0;
    ForEachEntry(m_settings.FolderFd(), day.c_str(), O_NOFOLLOW,
                 [&](int dayFd, const char* name)
                 {
                     // Counted before the time is read, so entries without a readable time and
                     // folders also count towards the limit.
                     ++count;
                     int64_t seconds = 0;
                     int64_t nanos = 0;
                     bool isFolder = false;
                     if (!LogEntryTime(dayFd, name, seconds, nanos, isFolder))
                         return;
                     if (oldest.empty() || seconds < oldestSeconds ||
                         (seconds == oldestSeconds && nanos < oldestNanos))
                     {
                         oldest = name;
                         oldestSeconds = seconds;
                         oldestNanos = nanos;
                     }
                 });
    // The removal waits until the scan is over. With a limit of 10 and 13 entries, three passes
    // bring the folder down to 10.
    if (count > maxFiles && !oldest.empty())
    {
        // One file a pass; a file in use or a folder stays, and the next pass tries again.
        const int dayFd =
            ::openat(m_settings.FolderFd(), day.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dayFd >= 0)
        {
            (void)::unlinkat(dayFd, oldest.c_str(), 0);
            ::close(dayFd);
        }
    }
    CheckDir();
}

void CFileManagerThread::CheckDir()
{
    if (!m_settings.Ready())
        return;
    const int64_t now = m_clock.Now().epochSeconds;
    // Seconds per day: 7 days give 604800, and a folder exactly that old still stays. The age
    // comes from the entry's time, not from the date in its name.
    const int64_t maxAge = static_cast<int64_t>(m_settings.m_numDaysToLog.load()) * 86400;
    ForEachEntry(m_settings.FolderFd(), ".", 0,
                 [&](int folderFd, const char* name)
                 {
                     if (!LogIsDayFolderName(name))
                         return;
                     int64_t seconds = 0;
                     int64_t nanos = 0;
                     bool isFolder = false;
                     // Only real folders: a file or a link of that form is left alone.
                     if (LogEntryTime(folderFd, name, seconds, nanos, isFolder) && isFolder &&
                         now - seconds > maxAge)
                         (void)LogFolderRemoveTree(folderFd, name);
                 });
}
