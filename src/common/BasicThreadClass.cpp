#include "BasicThreadClass.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <unistd.h>

#include "Logger.h"
#include "ThreadPriority.h"
#include "Tick.h"

CBasicThreadClass::CBasicThreadClass() = default;

CBasicThreadClass::~CBasicThreadClass()
{
    JoinThread();
}

bool CBasicThreadClass::StartThread(int32_t param)
{
    m_bLastStartRan.store(false);
    if (m_thread.joinable())
    {
        // A thread of an earlier start that still runs cannot be replaced.
        if (!m_bBodyEnded.load())
            return false;
        m_thread.join();
    }
    m_hThread = nullptr;

    // The stop event is manual-reset: once set, every later poll and socket wait of this run sees
    // it, so a body that checks it in two places cannot lose it.
    // A restart keeps the event objects (others may hold their address) but not their signals.
    if (!m_hThreadReadyEvent || !m_hThreadReadyEvent->IsValid())
        m_hThreadReadyEvent = std::make_unique<Event>(false, false);
    if (!m_hStopThreadEvent || !m_hStopThreadEvent->IsValid())
        m_hStopThreadEvent = std::make_unique<Event>(true, false);
    m_hThreadReadyEvent->Reset();
    m_hStopThreadEvent->Reset();
    if (!m_hThreadReadyEvent->IsValid() || !m_hStopThreadEvent->IsValid())
        return false;
    m_nThreadParam = param;

    m_bBodyEnded.store(false);
    m_bEntered.store(false);
    try
    {
        m_thread = std::thread(
            [this]
            {
                m_dwThreadId = static_cast<uint32_t>(gettid());
                ResetInheritedThreadPriority();
                m_bEntered.store(true);
                m_bEntered.notify_one();
                ThreadEntry(this);
            });
    }
    catch (const std::system_error&)
    {
        m_bBodyEnded.store(true);
        return false;
    }
    m_bEntered.wait(false);
    m_bLastStartRan.store(true);

    if (m_bBodyEnded.load())
    {
        m_thread.join();
        return false;
    }
    m_hThread = &m_thread;
    return true;
}

void CBasicThreadClass::StopThread()
{
    if (m_hThread != nullptr)
    {
        m_hStopThreadEvent->Set();
        m_hThread = nullptr;
        return;
    }
    if (m_thread.joinable() && !m_bBodyEnded.load())
    {
        // Stop already asked and the body still runs: its own final ready signal will tell the
        // owner when it ends; signalling ready here would make the owner believe it already has.
        m_hStopThreadEvent->Set();
        return;
    }
    if (m_hThreadReadyEvent)
        m_hThreadReadyEvent->Set();
}

bool CBasicThreadClass::CheckStopEvent()
{
    return m_hStopThreadEvent && m_hStopThreadEvent->Wait(0);
}

bool CBasicThreadClass::WaitForReadyEvent(uint32_t timeoutMs)
{
    return m_hThreadReadyEvent && m_hThreadReadyEvent->Wait(timeoutMs);
}

void CBasicThreadClass::JoinThread()
{
    if (!m_thread.joinable())
        return;
    if (!m_bBodyEnded.load() && m_hStopThreadEvent)
        m_hStopThreadEvent->Set();
    m_hThread = nullptr;
    m_thread.join();
}

bool CBasicThreadClass::StopThreadWithin(uint32_t waitMs, Event& ended)
{
    StopThread();
    const uint64_t deadline = DeadlineAfter(waitMs);
    while (IsThreadRunning())
    {
        const uint32_t left = RemainingMs(deadline);
        if (left == 0)
            return false;
        ended.Wait(std::min<uint32_t>(left, 50));
    }
    JoinThread();
    return true;
}

bool CBasicThreadClass::IsThreadRunning() const
{
    return m_thread.joinable() && !m_bBodyEnded.load();
}

bool CBasicThreadClass::ThreadEntry(CBasicThreadClass* self)
{
    bool result = false;
    try
    {
        result = self->ClassThreadProc();
    }
    catch (int value)
    {
        // A socket failure thrown past the body's own loop.
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "Exception #%d in thread id:0x%x", value,
             self->m_dwThreadId);
        self->m_hThreadReadyEvent->Set();
    }
    catch (const std::exception& e)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "Exception in thread id:0x%x: %s", self->m_dwThreadId,
             e.what());
        self->m_hThreadReadyEvent->Set();
    }
    catch (...)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "Exception in thread id:0x%x", self->m_dwThreadId);
        self->m_hThreadReadyEvent->Set();
    }
    self->m_bBodyEnded.store(true);
    return result;
}

bool CBasicThreadClass::WaitWithMessagePump(Event* handle)
{
    return handle != nullptr && handle->Wait(INFINITE);
}
