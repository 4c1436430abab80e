// Fixtures shared by the logging service's tests: a private folder, loggerCfg.xml written from a
// few values, a clock the test sets, and small file helpers.
#pragma once

#include "LogClock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace nimbrel_test
{
namespace fs = std::filesystem;

class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "nimbrel-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec); // links inside are removed, never followed
    }
    const fs::path& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

struct Config
{
    std::string logIp = "127.0.0.1";
    int logPort = 0;
    std::string logDirectory;
    std::string logFileName = "kestrom.log";
    std::string maxFileSize = "1";
    std::string maxFilesPerDay = "3";
    std::string numberOfDaysToLog = "2";
    std::string forwardEnable = "false";
    int forwardPort = 9;
};

inline std::string ConfigText(const Config& c)
{
    std::ostringstream out;
    out << "<?xml version=\"1.0\"?>\n<Log ip=\"" << c.logIp << "\" port=\"" << c.logPort << "\">\n"
        << "  <Server>\n"
        << "    <LogDirectory>" << c.logDirectory << "</LogDirectory>\n"
        << "    <LogFileName>" << c.logFileName << "</LogFileName>\n"
        << "    <MaxFileSize>" << c.maxFileSize << "</MaxFileSize>\n"
        << "    <MaxFilesPerDay>" << c.maxFilesPerDay << "</MaxFilesPerDay>\n"
        << "    <NumberOfDaysToLog>" << c.numberOfDaysToLog << "</NumberOfDaysToLog>\n"
        << "    <LogForward enable=\"" << c.forwardEnable << "\" ip=\"127.0.0.1\" port=\"" << c.forwardPort
        << "\"/>\n"
        << "  </Server>\n"
        << "  <Logger name=\"Administrator\" level=\"INFO\" exclusive=\"false\"/>\n"
        << "</Log>\n";
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    // Written beside and renamed into place, as the console does.
    const std::string temp = path + ".new";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f << text;
    }
    fs::rename(temp, path);
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream out;
    out << f.rdbuf();
    return out.str();
}

// Local time of a fixed instant, moved on by the test.
class FakeClock : public CLogClock
{
public:
    explicit FakeClock(int64_t epochSeconds = 0) : m_seconds(epochSeconds) {}
    LogTime Now() const override
    {
        LogTime t;
        t.epochSeconds = m_seconds.load();
        t.millisecond = m_millis.load();
        const time_t s = static_cast<time_t>(t.epochSeconds);
        localtime_r(&s, &t.local);
        return t;
    }
    void Set(int64_t seconds, int millis = 0)
    {
        m_seconds.store(seconds);
        m_millis.store(millis);
    }

private:
    std::atomic<int64_t> m_seconds;
    std::atomic<int> m_millis{0};
};

// Seconds since 1970 of a local date and time.
inline int64_t LocalEpoch(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

// Polls until the condition holds; a wait for another thread, never a measurement.
template <typename Condition> bool WaitFor(Condition condition, int milliseconds = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
} // namespace nimbrel_test
