// The log writer: owns the current log file, appends the queued lines to it, forwards each line to
// the console when asked to, rolls the file over by size into the folder of the day, re-reads its
// limits when loggerCfg.xml changes, and at stop writes every line still queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <time.h>

#include "BasicThreadClass.h"
#include "DataPipe.h"
#include "LogClock.h"
#include "LogSettings.h"
#include "LoggerCfgFile.h"
#include "UDPSocket.h"

class CLogFileThread : public CBasicThreadClass
{
public:
    // Lines are gathered up to this size into one write.
    static constexpr size_t kWriteChunk = 1024 * 1024;
    // A failed roll-over is tried again after these many seconds.
    static constexpr int kRetrySeconds = 60;
    // Lines held while the log file cannot be written; past it lines are counted as lost.
    static constexpr size_t kHoldBytes = 16 * 1024 * 1024;

    CLogFileThread(CDataPipe* pipe, CLogSettings& settings, const CLogClock& clock = SystemLogClock(),
                   std::string configPath = LOGGERCFG_FILE);
    ~CLogFileThread() override;

    // Limits and forwarding from loggerCfg.xml; a read that stops part way keeps the items before.
    bool ReadConfig();
    bool ClassThreadProc() override;

    // True once the log file is open and lines are taken.
    bool IsUp() const { return m_up.load(); }
    uint64_t LinesWritten() const { return m_linesWritten.load(); }
    uint64_t RollOvers() const { return m_rollOvers.load(); }
    uint64_t Reloads() const { return m_reloads.load(); }
    size_t m_holdBytes = kHoldBytes;

    CUDPSocket m_forwardSocket;
    std::atomic<int64_t> m_maxFileSize{0};
    std::atomic<bool> m_forward{false};
    char m_forwardIp[21] = {};
    int16_t m_forwardPort = 0;
    CDataPipe* m_pipe;
    int m_changeHandle = -1;           // inotify on the folder of loggerCfg.xml
    struct timespec m_configTime = {}; // last-write time of loggerCfg.xml when last read

private:
    bool StartUp();
    bool ConfigChanged();
    void TakeLines(bool rollOver);
    void WriteLines(std::deque<DATAPIPE_MSG_t>& lines, bool rollOver);
    void AppendOwnLine(std::deque<DATAPIPE_MSG_t>& lines, const std::string& text);
    void Flush();
    void RollOver();
    void ReopenIfLost();
    void Forward(std::deque<DATAPIPE_MSG_t>& lines);
    void CloseAll();

    CLogSettings& m_settings;
    const CLogClock& m_clock;
    std::string m_configPath;
    std::string m_configName; // file name part, as change notifications name it
    uint64_t m_configInode = 0;
    int64_t m_configSize = 0;
    int m_fileFd = -1;
    int64_t m_bytesWritten = 0;
    std::string m_pending;
    size_t m_pendingLines = 0;
    bool m_writeFailing = false;
    uint64_t m_linesLost = 0;
    uint64_t m_rollOverAt = 0; // monotonic milliseconds: no roll-over attempt before
    uint64_t m_reopenAt = 0;   // monotonic milliseconds: no reopen attempt before
    std::atomic<bool> m_up{false};
    std::atomic<uint64_t> m_linesWritten{0};
    std::atomic<uint64_t> m_rollOvers{0};
    std::atomic<uint64_t> m_reloads{0};
};
