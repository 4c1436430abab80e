// Logger client: one process-wide state. Records are sent from any thread; the filter values are
// atomics so a reload on one thread never tears a read on another, and LoggerShutdown waits for
// records already under way before it closes the socket, so a late record is dropped, never sent
// on a closed or reused descriptor.
#include "Logger.h"

#include "LoggerConfig.h"
#include "LoggerRecord.h"
#include "UDPSocket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr int kNoticeLine = 252;
constexpr const char* kReadOkText = "loggerCfg.xml file change detected. Information read successfully";
constexpr const char* kReadFailedText = "loggerCfg.xml Config file read failed";

struct LoggerState
{
    std::mutex lifecycle; // LoggerInit and LoggerShutdown
    std::atomic<bool> initialised{false};
    std::atomic<int> inFlight{0}; // records between their initialised check and their send

    std::timed_mutex config; // writers of the configuration values
    // Level in the low byte, exclusive in bit 8: one value, so a record never sees half a reload.
    std::atomic<uint32_t> filter{0};
    std::atomic<bool> msgBox{false};
    std::string targetIp; // under `config`; used only by the connect at start
    uint16_t targetPort = 0;

    char component[16] = {}; // written only while no record is under way

    std::mutex reload; // change check and re-read
    int notifyFd = -1;
    int64_t lastModified = 0;

    CUDPSocket socket;

    // Open periods of repeated records, closed by one thread that sleeps until the next one ends.
    std::mutex repeatLock;
    std::condition_variable repeatWake;
    std::vector<CLogRepeat*> repeatSites;
    std::thread repeatThread;
    bool repeatStop = false;
};

// Never destroyed: threads that log during process exit must not find a destroyed state.
LoggerState& State()
{
    static LoggerState* state = new LoggerState;
    return *state;
}

class CInFlight
{
public:
    explicit CInFlight(LoggerState& s) : m_s(s) { m_s.inFlight.fetch_add(1); }
    ~CInFlight()
    {
        if (m_s.inFlight.fetch_sub(1) == 1)
            m_s.inFlight.notify_all();
    }
    CInFlight(const CInFlight&) = delete;
    CInFlight& operator=(const CInFlight&) = delete;

private:
    LoggerState& m_s;
};

int64_t ConfigModifiedTime()
{
    struct stat st;
    if (::stat(LOGGER_CONFIG_FILE, &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_mtime);
}

// Drains the notification queue; true when one of the events concerned loggerCfg.xml.
bool ConfigFileChanged(int fd)
{
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;)
    {
        ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got <= 0)
        {
            if (got < 0 && errno == EINTR)
                continue;
            return changed;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;)
        {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof(event));
            const char* name = buffer + at + sizeof(inotify_event);
            if ((event.mask & IN_Q_OVERFLOW) != 0 ||
                (event.len > 0 && std::strncmp(name, LOGGER_CONFIG_FILE, event.len) == 0))
                changed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
}

bool LoggerReadConfig(const char* componentName, int waitMilliseconds, std::string* error = nullptr)
{
    LoggerConfigValues values;
    if (!LoggerParseConfigFile(LOGGER_CONFIG_FILE, componentName, values))
    {
        if (error != nullptr)
            *error = values.error;
        return false;
    }
    LoggerState& s = State();
    std::unique_lock<std::timed_mutex> lock(s.config, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(waitMilliseconds)))
        return true; // another writer holds it: keep the current filter
    s.targetIp = values.ip;
    s.targetPort = LoggerPortFromText(values.port);
    const int named = LoggerLevelFromName(values.level);
    const uint32_t level = named >= 0 ? static_cast<uint32_t>(named) : (s.filter.load() & 0xFF);
    s.filter.store(level | (values.exclusive == "true" ? 0x100u : 0u));
    if (values.hasMsgBoxOff)
        s.msgBox.store(values.msgBoxOff == "true");
    return true;
}

void SendRecord(LoggerState& s, uint8_t kind, const std::string& recordText)
{
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    LoggerTimeOfDay(&seconds, &microseconds);
    std::vector<uint8_t> datagram = LoggerBuildDatagram(s.component, kind, recordText, seconds, microseconds);
    (void)s.socket.Send(datagram.data(), datagram.size()); // a lost record is not worth more
}

void CheckConfigChange(LoggerState& s)
{
    std::unique_lock<std::mutex> lock(s.reload, std::try_to_lock);
    if (!lock.owns_lock()) // another thread is re-reading right now
        return;
    if (!ConfigFileChanged(s.notifyFd))
        return;
    int64_t modified = ConfigModifiedTime();
    if (modified == 0 || modified == s.lastModified)
        return;
    s.lastModified = modified;
    bool ok = LoggerReadConfig(s.component, 5);
    std::string record = LoggerFormatRecord(s.component, LoggerSourceFileName(__FILE__), kNoticeLine,
                                            ok ? kReadOkText : kReadFailedText);
    SendRecord(s, ok ? LOGX_RECORD_INFO : LOGX_RECORD_WARNING, record);
}

void ReleaseResources(LoggerState& s)
{
    if (s.notifyFd >= 0)
        ::close(s.notifyFd);
    s.notifyFd = -1;
    s.socket.Close();
}

// The program goes on without logging, so the reason goes to stderr, where a service's output ends up.
uint32_t InitFailed(LoggerState& s, const char* componentName, const std::string& reason)
{
    std::fprintf(stderr, "LoggerInit(%s) failed: %s\n", componentName, reason.c_str());
    ReleaseResources(s);
    return LOGGER_FAILED;
}

// The record's text from the caller's format, cut to the record's room; empty when the format fails.
void FormatText(char (&text)[LOGX_MAX_TEXT + 1], const char* format, va_list args)
{
    text[0] = 0;
    if (format != nullptr && std::vsnprintf(text, sizeof(text), format, args) < 0)
        text[0] = 0;
}

// Filters and sends one record whose text is made; the caller holds an in-flight mark.
void PrintText(LoggerState& s, int line, const char* sourceFile, uint32_t flags, const char* text)
{
    CheckConfigChange(s);
    uint8_t kind = 0;
    const uint32_t filter = s.filter.load();
    if (!LoggerFilterRecord(flags, filter & 0xFF, (filter & 0x100) != 0, kind))
        return;
    SendRecord(s, kind, LoggerFormatRecord(s.component, LoggerSourceFileName(sourceFile), line, text));
}

uint32_t LoggerPrintV(int line, const char* sourceFile, uint32_t flags, const char* format, va_list args)
{
    LoggerState& s = State();
    CInFlight inFlight(s);
    if (!s.initialised.load())
        return LOGGER_FAILED;

    CheckConfigChange(s);

    uint8_t kind = 0;
    const uint32_t filter = s.filter.load();
    if (!LoggerFilterRecord(flags, filter & 0xFF, (filter & 0x100) != 0, kind))
        return 0;

    char text[LOGX_MAX_TEXT + 1];
    FormatText(text, format, args);
    SendRecord(s, kind, LoggerFormatRecord(s.component, LoggerSourceFileName(sourceFile), line, text));
    return 0;
}

uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
} // namespace

struct SLogRepeatAccess
{
    struct SSummary
    {
        bool send = false;
        int line = 0;
        const char* file = nullptr;
        uint32_t flags = 0;
        std::string text;
    };

    // Ends the site's period: with records counted a summary is due and a new period starts,
    // else the site is quiet again (unless stopping, which ends it either way). True while it
    // stays open.
    static bool ClosePeriod(CLogRepeat& site, uint64_t now, bool stopping, SSummary& summary)
    {
        std::lock_guard<std::mutex> lock(site.m_lock);
        if (site.m_count > 0)
        {
            char head[96];
            std::snprintf(head, sizeof head, "%llu more like this in the last %llu ms; the last: ",
                          static_cast<unsigned long long>(site.m_count),
                          static_cast<unsigned long long>(now - site.m_periodStart));
            summary = {true, site.m_line, site.m_file, site.m_flags, head + site.m_last};
            if (summary.text.size() > LOGX_MAX_TEXT)
                summary.text.resize(LOGX_MAX_TEXT);
            site.m_count = 0;
            site.m_last.clear();
            if (!stopping)
            {
                site.m_periodStart = now;
                site.m_periodEnd = now + CLogRepeat::kPeriodMs;
                return true;
            }
        }
        site.m_periodEnd = 0;
        site.m_watched = false;
        return false;
    }

    static void Run(LoggerState& s)
    {
        std::unique_lock<std::mutex> lock(s.repeatLock);
        for (;;)
        {
            const uint64_t now = NowMs();
            uint64_t next = UINT64_MAX;
            std::vector<SSummary> due;
            for (size_t i = 0; i < s.repeatSites.size();)
            {
                CLogRepeat& site = *s.repeatSites[i];
                uint64_t end;
                {
                    std::lock_guard<std::mutex> siteLock(site.m_lock);
                    end = site.m_periodEnd;
                }
                if (end > now && !s.repeatStop)
                {
                    next = std::min(next, end);
                    ++i;
                    continue;
                }
                SSummary summary;
                const bool open = ClosePeriod(site, now, s.repeatStop, summary);
                if (summary.send)
                    due.push_back(std::move(summary));
                if (open)
                {
                    next = std::min(next, now + CLogRepeat::kPeriodMs);
                    ++i;
                }
                else
                    s.repeatSites.erase(s.repeatSites.begin() + static_cast<std::ptrdiff_t>(i));
            }
            for (const SSummary& summary : due)
                PrintText(s, summary.line, summary.file, summary.flags, summary.text.c_str());
            if (s.repeatStop)
                return;
            if (next == UINT64_MAX)
                s.repeatWake.wait(lock);
            else
                s.repeatWake.wait_for(lock, std::chrono::milliseconds(next - now));
        }
    }

    // Hands a site whose period just opened to the summary thread; false when the logger is
    // stopping (the site is then quiet again).
    static bool Watch(LoggerState& s, CLogRepeat& site)
    {
        std::lock_guard<std::mutex> lock(s.repeatLock);
        if (s.repeatStop)
        {
            std::lock_guard<std::mutex> siteLock(site.m_lock);
            site.m_periodEnd = 0;
            site.m_count = 0;
            site.m_watched = false;
            return false;
        }
        s.repeatSites.push_back(&site);
        if (!s.repeatThread.joinable())
            s.repeatThread = std::thread([&s] { Run(s); });
        s.repeatWake.notify_one();
        return true;
    }

    static uint32_t Print(CLogRepeat& site, int line, const char* sourceFile, uint32_t flags,
                          const char* format, va_list args)
    {
        LoggerState& s = State();
        CInFlight inFlight(s);
        if (!s.initialised.load())
            return LOGGER_FAILED;
        char text[LOGX_MAX_TEXT + 1];
        FormatText(text, format, args);
        bool watch = false;
        bool full = false;
        {
            std::lock_guard<std::mutex> lock(site.m_lock);
            const uint64_t now = NowMs();
            if (site.m_fullPerPeriod == 0)
                full = site.m_periodEnd == 0;
            else
            {
                // The oldest of the last few sent in full: once it left the window there is room.
                uint64_t& oldest = site.m_fullTimes[site.m_fullNext];
                full = oldest == 0 || oldest + CLogRepeat::kPeriodMs <= now;
                if (full)
                {
                    oldest = now;
                    site.m_fullNext = (site.m_fullNext + 1) % site.m_fullPerPeriod;
                }
            }
            if (site.m_periodEnd == 0)
            {
                site.m_periodStart = now;
                site.m_periodEnd = now + CLogRepeat::kPeriodMs;
                site.m_count = 0;
                site.m_line = line;
                site.m_file = sourceFile;
                site.m_flags = flags;
                watch = !site.m_watched;
                site.m_watched = true;
            }
            if (!full)
            {
                ++site.m_count;
                site.m_last = text;
            }
        }
        // A logger that is stopping summarises nothing more: what would be counted goes in full.
        if (watch && !Watch(s, site))
            full = true;
        if (full)
            PrintText(s, line, sourceFile, flags, text);
        return 0;
    }

    // Sends what is still counted and ends the summary thread; before the socket closes.
    static void Stop(LoggerState& s)
    {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(s.repeatLock);
            s.repeatStop = true;
            s.repeatWake.notify_one();
            thread = std::move(s.repeatThread);
        }
        if (thread.joinable())
            thread.join();
        std::lock_guard<std::mutex> lock(s.repeatLock);
        // Sites handed over after the thread ended are quiet again.
        for (CLogRepeat* site : s.repeatSites)
        {
            SSummary ignored;
            ClosePeriod(*site, NowMs(), true, ignored);
        }
        s.repeatSites.clear();
    }
};

CLogRepeat::CLogRepeat(size_t fullPerPeriod)
    : m_fullPerPeriod(std::clamp<size_t>(fullPerPeriod, 1, kMaxFullPerPeriod))
{
}

uint32_t LoggerPrintRepeat(CLogRepeat& site, int line, const char* sourceFile, uint32_t flags,
                           const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const uint32_t result = SLogRepeatAccess::Print(site, line, sourceFile, flags, format, args);
    va_end(args);
    return result;
}

uint32_t LoggerInit(const char* componentName)
{
    LoggerState& s = State();
    std::lock_guard<std::mutex> lifecycle(s.lifecycle);
    if (s.initialised.load())
        return 0;
    if (componentName == nullptr)
        return LOGGER_FAILED;
    {
        std::lock_guard<std::mutex> lock(s.repeatLock);
        s.repeatStop = false;
    }

    {
        std::lock_guard<std::timed_mutex> lock(s.config);
        s.filter.store(0);
        s.msgBox.store(false);
        s.targetIp = "127.0.0.1";
        s.targetPort = 0;
    }
    s.lastModified = ConfigModifiedTime();

    // Only loggerCfg.xml of the working directory matters, so its directory is watched alone. A
    // save is seen when the writer closes the file (or renames it into place), never half written.
    s.notifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.notifyFd < 0 || ::inotify_add_watch(s.notifyFd, ".", IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB) < 0)
        return InitFailed(s, componentName,
                          std::string("cannot watch the working directory: ") + std::strerror(errno));

    std::string error;
    if (!LoggerReadConfig(componentName, 5000, &error))
        return InitFailed(s, componentName, error);
    std::snprintf(s.component, sizeof(s.component), "%s", componentName);

    std::string ip;
    uint16_t port;
    {
        std::lock_guard<std::timed_mutex> lock(s.config);
        ip = s.targetIp;
        port = s.targetPort;
    }
    // Port 0 (also what a non-numeric port reads as) would take every record nowhere in silence.
    if (port == 0 || s.socket.Connect(ip.c_str(), port) != S_OK)
        return InitFailed(s, componentName,
                          std::string(LOGGER_CONFIG_FILE) + ": cannot send to log target " + ip + ":" +
                              std::to_string(port));
    s.initialised.store(true);
    return 0;
}

uint32_t LoggerPrint(int line, const char* sourceFile, uint32_t flags, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    uint32_t result = LoggerPrintV(line, sourceFile, flags, format, args);
    va_end(args);
    return result;
}

uint32_t LoggerPrintBox(int line, const char* sourceFile, uint32_t flags, const char* format, ...)
{
    LoggerState& s = State();
    CInFlight inFlight(s);
    if (!s.initialised.load())
        return LOGGER_FAILED;

    char text[LOGX_MAX_TEXT + 1];
    va_list args;
    va_start(args, format);
    FormatText(text, format, args);
    va_end(args);

    LoggerPrint(line, sourceFile, flags, "%s", text);
    if (s.msgBox.load())
    {
        // No message box on a server host: the operator's terminal or service journal gets it.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        std::fprintf(stderr, "%s Logger: [%s#%04d] - [%02d:%02d:%02d:%03d]\n[%s]\n", s.component,
                     sourceFile != nullptr ? sourceFile : "", line, local.tm_hour, local.tm_min, local.tm_sec,
                     static_cast<int>(now.tv_nsec / 1000000), text);
    }
    return 0;
}

void LoggerShutdown()
{
    LoggerState& s = State();
    std::lock_guard<std::mutex> lifecycle(s.lifecycle);
    if (!s.initialised.load())
        return;
    SLogRepeatAccess::Stop(s);
    s.initialised.store(false);
    for (int busy = s.inFlight.load(); busy != 0; busy = s.inFlight.load())
        s.inFlight.wait(busy);
    ReleaseResources(s);
}

void LoggerTimeOfDay(uint32_t* seconds, uint32_t* microseconds)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (seconds != nullptr)
        *seconds = static_cast<uint32_t>(now.tv_sec);
    if (microseconds != nullptr)
        *microseconds = static_cast<uint32_t>(now.tv_nsec / 1000);
}
