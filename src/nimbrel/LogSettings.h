// What the log writer reads at its start and shares with the housekeeping thread: the log folder
// and file, and the two archive limits it re-reads on every change of loggerCfg.xml. The folder is
// published once, before Ready() turns true; until then the housekeeping does nothing at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class CLogSettings
{
public:
    CLogSettings() = default;
    ~CLogSettings();
    CLogSettings(const CLogSettings&) = delete;
    CLogSettings& operator=(const CLogSettings&) = delete;

    // Once, by the writer: takes the folder descriptor over and makes the folder ready.
    void PublishFolder(int folderFd, std::string logDirName, std::string logFileName);
    bool Ready() const { return m_ready.load(std::memory_order_acquire); }
    // Valid once Ready().
    int FolderFd() const { return m_folderFd; }
    const std::string& LogDirName() const { return m_logDirName; }
    const std::string& LogFileName() const { return m_logFileName; }

    std::atomic<int16_t> m_maxFilesPerDay{0};
    std::atomic<int16_t> m_numDaysToLog{0};

private:
    std::atomic<bool> m_ready{false};
    int m_folderFd = -1;
    std::string m_logDirName;
    std::string m_logFileName;
};
