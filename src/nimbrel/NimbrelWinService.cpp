#include "NimbrelWinService.h"

#include "EventLog.h"

#include <algorithm>
#include <climits>
#include <unistd.h>

namespace
{
// Waits for the first ready signal; a thread that ended on an error also signals, so up() decides.
template <typename Thread> bool StartAndWait(Thread& thread, uint32_t waitMs)
{
    if (!thread.StartThread(1000))
        return false;
    const uint64_t deadline = DeadlineAfter(waitMs);
    while (!thread.WaitForReadyEvent(
        std::min<uint32_t>(RemainingMs(deadline), NimbrelWinService::kThreadWaitMs)))
        if (!thread.IsThreadRunning() || RemainingMs(deadline) == 0)
            break;
    return true;
}

std::string CurrentDirectory()
{
    char path[PATH_MAX];
    return ::getcwd(path, sizeof(path)) != nullptr ? std::string(path) : std::string(".");
}
} // namespace

NimbrelWinService::NimbrelWinService() : NimbrelWinService(Options{}) {}

NimbrelWinService::NimbrelWinService(Options options)
    : m_options(std::move(options)), m_clock(m_options.clock != nullptr ? *m_options.clock : SystemLogClock())
{
}

NimbrelWinService::~NimbrelWinService()
{
    OnStop();
}

bool NimbrelWinService::OnStart()
{
    if (::access(m_options.configPath.c_str(), F_OK) != 0)
    {
        EventLogError("%s file not found in %s", m_options.configPath.c_str(), CurrentDirectory().c_str());
        return false;
    }
    m_pipe = std::make_unique<CDataPipe>(m_options.queueBytes);
    m_threadPipe = m_pipe.get();

    m_receiver = std::make_unique<CLogMsgThread>(m_threadPipe, m_clock, m_options.configPath);
    m_logMsgThread = m_receiver.get();
    m_receiver->m_socketBufferBytes = m_options.socketBufferBytes;
    StartAndWait(*m_receiver, kThreadWaitMs);
    // The writer would move the current log file aside and start it afresh: a service that cannot
    // receive (another one holds the address, perhaps on this very folder) must leave it alone.
    if (!m_receiver->IsUp())
    {
        m_addressHeld = m_receiver->AddressHeld();
        return false;
    }

    m_writer = std::make_unique<CLogFileThread>(m_threadPipe, m_settings, m_clock, m_options.configPath);
    m_logFileThread = m_writer.get();
    StartAndWait(*m_writer, kWriterStartMs);

    m_housekeeping = std::make_unique<CFileManagerThread>(m_settings, m_clock);
    m_fileMgrThread = m_housekeeping.get();
    StartAndWait(*m_housekeeping, kThreadWaitMs);

    return m_receiver->IsUp() && m_writer->IsUp() && m_housekeeping->IsThreadRunning();
}

void NimbrelWinService::OnStop()
{
    // Each thread is joined after its wait: an object is never deleted under its running thread.
    if (m_receiver)
    {
        m_receiver->StopThread();
        m_receiver->WaitForReadyEvent(kThreadWaitMs);
        m_receiver->JoinThread();
        m_receiver.reset();
        m_logMsgThread = nullptr;
    }
    if (m_writer)
    {
        m_writer->StopThread();
        m_writer->JoinThread(); // the drain takes what it takes: every queued line is written
        m_writer.reset();
        m_logFileThread = nullptr;
    }
    if (m_housekeeping)
    {
        m_housekeeping->StopThread();
        m_housekeeping->WaitForReadyEvent(kThreadWaitMs);
        m_housekeeping->JoinThread();
        m_housekeeping.reset();
        m_fileMgrThread = nullptr;
    }
    m_pipe.reset();
    m_threadPipe = nullptr;
}
