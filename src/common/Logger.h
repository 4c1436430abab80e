// Logger client: one process-wide instance; each record that passes the level filter of
// loggerCfg.xml becomes one UDP datagram to the log receiver. Safe to call from any thread, also
// before LoggerInit and after LoggerShutdown (the record is then dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

constexpr uint32_t LOGX_LEVEL_OFF = 0;
constexpr uint32_t LOGX_LEVEL_INFO = 1;
constexpr uint32_t LOGX_LEVEL_DEBUG1 = 2;
constexpr uint32_t LOGX_LEVEL_DEBUG2 = 3;
constexpr uint32_t LOGX_LEVEL_DEBUG3 = 4;
constexpr uint32_t LOGX_LEVEL_ALWAYS = 255;
constexpr uint32_t LOGX_KIND_ERROR = 0x10000;
constexpr uint32_t LOGX_KIND_WARNING = 0x20000;

constexpr uint32_t LOGGER_OK = 0;
constexpr uint32_t LOGGER_FAILED = 0xBAD00001;

// Reads loggerCfg.xml of the working directory (the Logger whose name starts with componentName)
// and connects to its Log address; 0, also when already initialised, or LOGGER_FAILED.
uint32_t LoggerInit(const char* componentName);
// 0 when sent or filtered out, LOGGER_FAILED when not initialised.
uint32_t LoggerPrint(int line, const char* sourceFile, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// As LoggerPrint; with msgboxoff="true" the text is also written to stderr.
uint32_t LoggerPrintBox(int line, const char* sourceFile, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LoggerShutdown();
// Current UTC time as seconds since 1970 and microseconds; a null output is skipped.
void LoggerTimeOfDay(uint32_t* seconds, uint32_t* microseconds);

// The call every program uses: the record carries this source line and file.
#define KLOG(flags, ...) LoggerPrint(__LINE__, __FILE__, (flags), __VA_ARGS__)

// One kind of record that a peer can repeat at will (one per refused connection, per chunk of
// garbage): a flood of them must not push the day's other records out of the size-limited log.
// The first is sent; while more follow, they are only counted, and at most once a second one
// record tells how many there were and gives the last of them in full.
class CLogRepeat
{
public:
    static constexpr uint64_t kPeriodMs = 1000;
    static constexpr size_t kMaxFullPerPeriod = 16;

    CLogRepeat() = default;
    // A kind that is sent in full up to fullPerPeriod times in any period (any window of
    // kPeriodMs), quiet or not, and counted beyond; for records where seeing a few each second
    // tells more than the first of a flood.
    explicit CLogRepeat(size_t fullPerPeriod);

private:
    friend struct SLogRepeatAccess;
    std::mutex m_lock;
    uint64_t m_periodEnd = 0; // 0: quiet, the next record is sent
    uint64_t m_periodStart = 0;
    uint64_t m_count = 0; // counted, not sent, in this period
    std::string m_last;   // the last one counted
    int m_line = 0;
    const char* m_file = nullptr;
    uint32_t m_flags = 0;
    bool m_watched = false;     // in the logger's list of periods to close
    size_t m_fullPerPeriod = 0; // 0: only the first of a quiet kind is sent in full
    // When the last records sent in full went, oldest first (a ring of m_fullPerPeriod).
    uint64_t m_fullTimes[kMaxFullPerPeriod] = {};
    size_t m_fullNext = 0;
};

// As LoggerPrint, summarised through site.
uint32_t LoggerPrintRepeat(CLogRepeat& site, int line, const char* sourceFile, uint32_t flags,
                           const char* format, ...) __attribute__((format(printf, 5, 6)));

// KLOG for a record a peer can repeat: each use is one kind of its own. The site outlives every
// thread (never destroyed), as the logger's summary thread may still look at it during exit.
#define KLOG_REPEAT(flags, ...)                                                                              \
    do                                                                                                       \
    {                                                                                                        \
        static CLogRepeat& kRepeatSite = *new CLogRepeat;                                                    \
        LoggerPrintRepeat(kRepeatSite, __LINE__, __FILE__, (flags), __VA_ARGS__);                            \
    } while (0)

// KLOG_REPEAT whose kind is sent in full up to full times in any second, then counted.
#define KLOG_REPEAT_N(full, flags, ...)                                                                      \
    do                                                                                                       \
    {                                                                                                        \
        static CLogRepeat& kRepeatSite = *new CLogRepeat(full);                                              \
        LoggerPrintRepeat(kRepeatSite, __LINE__, __FILE__, (flags), __VA_ARGS__);                            \
    } while (0)
