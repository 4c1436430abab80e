/*
 * Writes the queued log lines to the current file, rolls it over at its size limit and forwards
 * the lines over a socket. One thread sleeps in poll on the stop event, the pipe's data event and
 * a watch on the configuration's folder. On waking it reloads changed limits, takes the whole
 * queue, gathers the lines in m_pending and flushes them. While writing fails, m_pending holds the
 * lines up to a bound and the rest are counted, to be reported once writing works again. StartUp
 * must succeed before the loop begins, and a stop drains the queue first.
 */
#include "LogFileThread.h"

#include "EventLog.h"
#include "LogDatagram.h"
#include "LogFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// Last-write time, inode and size: a rename of another file into place shows too.
struct ConfigStamp
{
    timespec mtime{};
    uint64_t inode = 0;
    int64_t size = 0;
};

bool ReadConfigStamp(const std::string& path, ConfigStamp& out)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return false;
    out.mtime = st.st_mtim;
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.size = static_cast<int64_t>(st.st_size);
    return true;
}

// "/a/b.xml" gives "/a", "/b.xml" gives "/" and a bare "b.xml" gives ".", so the result can be
// watched in each case.
std::string Directory(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
                                      : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

LogStamp StampOf(const LogTime& t)
{
    return {t.local.tm_hour, t.local.tm_min, t.local.tm_sec, t.millisecond};
}
} // namespace

CLogFileThread::CLogFileThread(CDataPipe* pipe, CLogSettings& settings, const CLogClock& clock,
                               std::string configPath)
    : m_pipe(pipe), m_settings(settings), m_clock(clock), m_configPath(std::move(configPath)),
      m_configName(BaseName(m_configPath))
{
}

CLogFileThread::~CLogFileThread()
{
    // The thread must have ended before its descriptors are closed; otherwise it could write to a
    // number already reused.
    JoinThread();
    CloseAll();
}

// Setting both descriptors to -1 lets this run twice: at the end of the thread and again in the
// destructor.
void CLogFileThread::CloseAll()
{
    if (m_fileFd >= 0)
        ::close(m_fileFd);
    m_fileFd = -1;
    if (m_changeHandle >= 0)
        ::close(m_changeHandle);
    m_changeHandle = -1;
}

// Applies the limits at start and again after each change of the file. StartUp gives up when this
// returns false, while the running loop ignores the result and goes on with what was applied.
bool CLogFileThread::ReadConfig()
{
    LoggerCfgLimits limits;
    std::string error;
    const bool complete = LoggerCfgReadLimits(m_configPath, limits, error);
    // items tells how far the reading came: with 2, size limit and file count are taken, while the
    // day count and forwarding keep their earlier values.
    if (limits.items >= 1)
        m_maxFileSize.store(limits.maxFileSize);
    if (limits.items >= 2)
        m_settings.m_maxFilesPerDay.store(limits.maxFilesPerDay);
    if (limits.items >= 3)
        m_settings.m_numDaysToLog.store(limits.numDaysToLog);
    if (limits.items >= 4)
    {
        const bool forward = limits.hasEnable ? limits.forward : m_forward.load();
        // The old connection is closed first, whether forwarding is now off or goes to a new
        // address. If the connect below fails, the socket stays inactive and Forward skips the
        // lines, but file logging goes on.
        if (m_forwardSocket.IsActive())
            m_forwardSocket.Close();
        m_forward.store(forward);
        if (forward)
        {
            if (!limits.forwardAddressOk)
            {
                EventLogError("LogFileThread %s; lines are not forwarded", limits.forwardError.c_str());
                return false;
            }
            std::snprintf(m_forwardIp, sizeof(m_forwardIp), "%s", limits.forwardIp.c_str());
            m_forwardPort = static_cast<int16_t>(limits.forwardPort);
            if (m_forwardSocket.Connect(m_forwardIp, limits.forwardPort) != S_OK)
                EventLogError("LogFileThread cannot forward to %s:%u", m_forwardIp, limits.forwardPort);
        }
    }
    if (!complete)
        EventLogError("LogFileThread %s read failed: %s", LOGGERCFG_FILE, error.c_str());
    return complete;
}

// Opens all the thread needs and publishes the folder as its last step, so the housekeeping thread
// starts only when the log file is open. Failures after the folder is opened close folderFd here;
// m_fileFd and m_changeHandle are left to CloseAll in the caller.
bool CLogFileThread::StartUp()
{
    LoggerCfgLocation location;
    std::string error;
    if (!LoggerCfgReadLocation(m_configPath, location, error))
    {
        EventLogError("LogFileThread %s read failed: %s", LOGGERCFG_FILE, error.c_str());
        return false;
    }
    if (!ReadConfig())
        return false;

    const int folderFd = LogFolderOpen(location.logDirectory, error);
    if (folderFd < 0)
    {
        EventLogError("LogFileThread %s", error.c_str());
        return false;
    }
    // Done before the file is opened for appending, so the copy holds none of this run's lines. A
    // failed copy is reported but does not stop the start.
    if (!LogFolderCopyToPrev(folderFd, location.logFileName, error))
        EventLogError("LogFileThread %s", error.c_str());
    m_fileFd = LogFolderOpenAppend(folderFd, location.logFileName, m_bytesWritten, error);
    if (m_fileFd < 0)
    {
        EventLogError("LogFileThread cannot open the log file in %s: %s", location.logDirectory.c_str(),
                      error.c_str());
        ::close(folderFd);
        return false;
    }

    // Only loggerCfg.xml matters, so its folder is watched alone; a save shows when the writer
    // closes the file or renames it into place.
    m_changeHandle = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_changeHandle < 0 || ::inotify_add_watch(m_changeHandle, Directory(m_configPath).c_str(),
                                                  IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_CREATE) < 0)
    {
        EventLogError("LogFileThread cannot watch %s for changes: %s", LOGGERCFG_FILE, std::strerror(errno));
        ::close(folderFd);
        return false;
    }
    ConfigStamp stamp;
    ReadConfigStamp(m_configPath, stamp);
    m_configTime = stamp.mtime;
    m_configInode = stamp.inode;
    m_configSize = stamp.size;
    m_settings.PublishFolder(folderFd, location.logDirectory, location.logFileName);
    return true;
}

// Tells whether the configuration file really differs. Events on other files in its folder are
// ignored, and so are events that leave time, inode and size as they were.
bool CLogFileThread::ConfigChanged()
{
    alignas(inotify_event) char buffer[4096];
    bool named = false;
    for (;;)
    {
        // Reads until nothing is left, as remaining events would wake poll again at once. The
        // handle is non-blocking, so the last read fails instead of waiting.
        const ssize_t got = ::read(m_changeHandle, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;)
        {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof(event));
            // The kernel pads the name with NULs and len includes them, hence strnlen. After a
            // queue overflow the name may have been lost, so that counts as a match and the stamp
            // decides.
            const char* name = buffer + at + sizeof(inotify_event);
            if ((event.mask & IN_Q_OVERFLOW) != 0 ||
                (event.len > 0 && strnlen(name, event.len) == m_configName.size() &&
                 std::memcmp(name, m_configName.data(), m_configName.size()) == 0))
                named = true;
            // The step includes the padding: a 13-character name is padded to 16 bytes, so with
            // the 16-byte head the next event starts 32 bytes on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    if (!named)
        return false;
    ConfigStamp stamp;
    if (!ReadConfigStamp(m_configPath, stamp))
        return false;
    if (stamp.mtime.tv_sec == m_configTime.tv_sec && stamp.mtime.tv_nsec == m_configTime.tv_nsec &&
        stamp.inode == m_configInode && stamp.size == m_configSize)
        return false;
    m_configTime = stamp.mtime;
    m_configInode = stamp.inode;
    m_configSize = stamp.size;
    return true;
}

// Writes m_pending to the file and keeps what could not be written, in order, for the next call.
// The error is logged only when writing begins to fail, not on each retry.
void CLogFileThread::Flush()
{
    if (m_pending.empty())
        return;
    ReopenIfLost();
    size_t done = 0;
    int error = m_fileFd < 0 ? ENOENT : 0;
    while (m_fileFd >= 0 && done < m_pending.size())
    {
        const ssize_t wrote = ::write(m_fileFd, m_pending.data() + done, m_pending.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
        {
            // A write of 0 bytes sets no errno, so a full disk is reported in its place.
            error = wrote < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(wrote);
        m_bytesWritten += wrote;
    }
    // Each line ends in its only line feed, so counting those gives the lines finished. If 4 bytes
    // of "ab\ncd\n" were written, one line is done and "d\n" stays, to complete the second line
    // later.
    const size_t linesDone =
        done == m_pending.size()
            ? m_pendingLines
            : static_cast<size_t>(
                  std::count(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(done), '\n'));
    m_linesWritten.fetch_add(linesDone, std::memory_order_relaxed);
    m_pendingLines -= linesDone;
    m_pending.erase(0, done);
    if (!m_pending.empty())
    {
        // Held, not thrown away: a full disk or a lost file often comes back.
        if (!m_writeFailing)
            EventLogError("LogFileThread cannot write to %s: %s; lines are held until it works again",
                          m_settings.LogFileName().c_str(), std::strerror(error));
        m_writeFailing = true;
        return;
    }
    if (m_writeFailing)
        EventLogError("LogFileThread writing to %s works again", m_settings.LogFileName().c_str());
    m_writeFailing = false;
    if (m_linesLost > 0)
    {
        const std::string text =
            std::to_string(m_linesLost) + " lines lost: the log file could not be written";
        // Cleared before the nested Flush, which therefore cannot come here again and add a second
        // notice.
        m_linesLost = 0;
        AppendLogLine(m_pending, StampOf(m_clock.Now()), 'W', text.data(), text.size());
        ++m_pendingLines;
        Flush();
    }
}

// Opens the log file again after it was lost, at most one try a second. m_fileFd may still be -1
// afterwards, so Flush checks it before writing.
void CLogFileThread::ReopenIfLost()
{
    if (m_fileFd >= 0)
        return;
    // Retries are timed on the monotonic clock: the log's own clock may jump or, in tests, stand.
    const uint64_t now = GetTickCount64();
    if (now < m_reopenAt)
        return;
    std::string error;
    m_fileFd = LogFolderOpenAppend(m_settings.FolderFd(), m_settings.LogFileName(), m_bytesWritten, error);
    if (m_fileFd < 0)
    {
        m_reopenAt = now + 1000;
        if (!m_writeFailing)
            EventLogError("LogFileThread %s", error.c_str());
    }
}

// Archives the current file and starts a new one. The caller flushes first, so that the gathered
// lines go into the file they were counted for.
void CLogFileThread::RollOver()
{
    if (GetTickCount64() < m_rollOverAt)
        return;
    const LogTime now = m_clock.Now();
    std::string archive;
    std::string error;
    if (!LogFolderArchive(m_settings.FolderFd(), m_settings.LogFileName(), now.local, archive, error))
    {
        // The lines stay in the current file, past its limit, rather than being thrown away.
        m_rollOverAt = GetTickCount64() + kRetrySeconds * 1000ull;
        EventLogError("LogFileThread roll-over of %s failed: %s; writing on past the limit",
                      m_settings.LogFileName().c_str(), error.c_str());
        return;
    }
    m_rollOvers.fetch_add(1, std::memory_order_relaxed);
    if (m_fileFd >= 0)
        ::close(m_fileFd);
    m_fileFd = -1;
    m_bytesWritten = 0;
    // Clears the wait left by an earlier failed open, so the new file is tried at once.
    m_reopenAt = 0;
    ReopenIfLost();
}

// Sends each line as a datagram of its own, in batches of up to 64: 150 lines go as 64, 64 and 22.
// The vectors point into the lines, so the caller may clear them only afterwards.
void CLogFileThread::Forward(std::deque<DATAPIPE_MSG_t>& lines)
{
    if (!m_forward.load() || !m_forwardSocket.IsActive() || lines.empty())
        return;
    constexpr size_t kAtOnce = 64;
    mmsghdr headers[kAtOnce];
    iovec vectors[kAtOnce];
    size_t next = 0;
    bool again = false;
    while (next < lines.size())
    {
        const size_t count = std::min(kAtOnce, lines.size() - next);
        for (size_t i = 0; i < count; ++i)
        {
            vectors[i].iov_base = lines[next + i].data.data();
            vectors[i].iov_len = lines[next + i].data.size();
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent =
            ::sendmmsg(m_forwardSocket.GetSocket(), headers, static_cast<unsigned>(count), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // A refusal is that of a line sent earlier, while no console listened: the kernel tells it on
        // this send and drops this line, which goes once more (the console may listen again by now).
        if (sent < 0 && errno == ECONNREFUSED && !again)
        {
            again = true;
            continue;
        }
        again = false;
        // Refused again: no console listens; skip the line, send the rest.
        next += sent > 0 ? static_cast<size_t>(sent) : 1;
    }
}

void CLogFileThread::AppendOwnLine(std::deque<DATAPIPE_MSG_t>& lines, const std::string& text)
{
    DATAPIPE_MSG_t msg;
    AppendLogLine(msg.data, StampOf(m_clock.Now()), 'W', text.data(), text.size());
    msg.length = static_cast<int32_t>(msg.data.size());
    lines.push_back(std::move(msg));
}

// Gathers the lines in m_pending, writes them in chunks and leaves lines empty. Forwarding comes
// last and covers all of them, even those the file could not take.
void CLogFileThread::WriteLines(std::deque<DATAPIPE_MSG_t>& lines, bool rollOver)
{
    const int64_t maxSize = m_maxFileSize.load();
    for (const DATAPIPE_MSG_t& line : lines)
    {
        const int64_t size = static_cast<int64_t>(line.data.size());
        // The size the file will have once the gathered lines are written. With a limit of 1000
        // and 990 used, a line of 10 bytes still fits, while one of 16 rolls over first. An empty
        // file takes even a line above the limit, as a new file would not help.
        const int64_t used = m_bytesWritten + static_cast<int64_t>(m_pending.size());
        // Not while writing fails: the file does not grow then, and held lines must not make
        // one empty archive after another.
        if (rollOver && !m_writeFailing && used > 0 && used + size > maxSize)
        {
            Flush();
            RollOver();
        }
        // While writing fails, memory is bounded by m_holdBytes; a line beyond it is only counted,
        // and Flush reports the number later.
        if (m_writeFailing && m_pending.size() + line.data.size() > m_holdBytes)
        {
            ++m_linesLost;
            continue;
        }
        m_pending.append(line.data);
        ++m_pendingLines;
        if (m_pending.size() >= kWriteChunk)
            Flush();
    }
    Flush();
    Forward(lines);
    lines.clear();
}

// Empties the pipe in one step, so the receiver is not held up while the file is written.
void CLogFileThread::TakeLines(bool rollOver)
{
    std::deque<DATAPIPE_MSG_t> lines;
    m_pipe->PopAll(lines);
    // Lines the full queue refused are told where they would have been.
    if (const uint64_t dropped = m_pipe->TakeDropped(); dropped > 0)
        AppendOwnLine(lines, std::to_string(dropped) + " records dropped");
    if (!lines.empty())
        WriteLines(lines, rollOver);
}

// Sets the ready event on every way out as well as after a good start, so a waiting starter is
// released even on failure; m_up tells the two apart.
bool CLogFileThread::ClassThreadProc()
{
    if (!StartUp())
    {
        CloseAll();
        // Set before the ready event, so whoever wakes on that one already finds the stop event
        // set.
        m_hStopThreadEvent->Set();
        m_hThreadReadyEvent->Set();
        return false;
    }
    // m_pending is below kWriteChunk before each append while writing works, so a line of up to
    // 65536 bytes fits without a new allocation.
    m_pending.reserve(kWriteChunk + 65536);
    m_up.store(true);
    m_hThreadReadyEvent->Set();

    pollfd fds[3] = {{m_hStopThreadEvent->Fd(), POLLIN, 0},
                     {m_pipe->DataEvent().Fd(), POLLIN, 0},
                     {m_changeHandle, POLLIN, 0}};
    for (;;)
    {
        // Held lines and a lost log file are tried again now and then even while nothing arrives.
        const int ready = ::poll(fds, 3, m_writeFailing || m_fileFd < 0 ? 1000 : -1);
        if (ready < 0 && errno != EINTR)
        {
            EventLogError("LogFileThread wait failed: %s", std::strerror(errno));
            break;
        }
        if (CheckStopEvent())
            break;
        // After an interrupted poll revents may be stale, hence the test of ready. The pass then
        // goes on as usual and finds at worst an empty queue.
        if (ready > 0 && (fds[2].revents & POLLIN) != 0 && ConfigChanged())
        {
            ReadConfig();
            m_reloads.fetch_add(1);
        }
        // Reset before the queue is taken: a line pushed after that sets the event again and wakes
        // the next poll. The other way round, the signal for a line still queued could be lost.
        m_pipe->DataEvent().Wait(0);
        TakeLines(true);
        Flush();
    }

    // Everything queued before the stop is written; the receiver has already ended, so this ends.
    // No roll-over here: the stop should not wait for one.
    while (m_pipe->GetSize() > 0)
        TakeLines(false);
    // Once more with an empty queue, as a count of dropped records may still be waiting to be
    // written.
    TakeLines(false);
    if (!m_pending.empty())
        EventLogError("LogFileThread %zu lines could not be written before the stop", m_pendingLines);
    m_forwardSocket.Close();
    CloseAll();
    m_up.store(false);
    m_hThreadReadyEvent->Set();
    return true;
}
