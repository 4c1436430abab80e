// The logging service: the queue, the receiver, the writer and the housekeeping, started in that
// order and stopped receiver first, so nothing is queued while the writer drains.
#pragma once

#include <memory>
#include <string>

#include "DataPipe.h"
#include "FileManagerThread.h"
#include "LogClock.h"
#include "LogFileThread.h"
#include "LogMsgThread.h"
#include "LogSettings.h"
#include "LoggerCfgFile.h"

class NimbrelWinService
{
public:
    // Each thread signals ready within this time, or its start has failed.
    static constexpr uint32_t kThreadWaitMs = 1000;
    // A writer that copies a large log file to prev.log may take longer than that.
    static constexpr uint32_t kWriterStartMs = 30000;

    struct Options
    {
        std::string configPath = LOGGERCFG_FILE;
        const CLogClock* clock = nullptr; // the system clock when null
        size_t queueBytes = CDataPipe::kDefaultMaxBytes;
        int socketBufferBytes = CLogMsgThread::kSocketBufferBytes; // asked of the kernel
    };

    NimbrelWinService();
    explicit NimbrelWinService(Options options);
    ~NimbrelWinService();
    NimbrelWinService(const NimbrelWinService&) = delete;
    NimbrelWinService& operator=(const NimbrelWinService&) = delete;

    // True when the receiver and the writer run. On false the reason is in the event log and the
    // caller stops what did start (OnStop) and ends with a failure: a logging service that cannot
    // log must not look as if it ran. A receiver that cannot bind its address ends the start
    // before the writer touches the log folder.
    bool OnStart();
    // True when OnStart failed because another program holds the log address (another Nimbrel,
    // perhaps started from a copy of this folder's configuration).
    bool AddressHeld() const { return m_addressHeld; }
    // Stops the threads in order; the writer writes every queued line first. Safe to call twice.
    void OnStop();

    CLogMsgThread* m_logMsgThread = nullptr;
    CLogFileThread* m_logFileThread = nullptr;
    CDataPipe* m_threadPipe = nullptr;
    CFileManagerThread* m_fileMgrThread = nullptr;

    const CLogSettings& Settings() const { return m_settings; }

private:
    Options m_options;
    bool m_addressHeld = false;
    const CLogClock& m_clock;
    CLogSettings m_settings;
    std::unique_ptr<CDataPipe> m_pipe;
    std::unique_ptr<CLogMsgThread> m_receiver;
    std::unique_ptr<CLogFileThread> m_writer;
    std::unique_ptr<CFileManagerThread> m_housekeeping;
};
