// Base of every long-lived worker thread: a virtual body on its own thread, a ready event by which
// the body tells its owner it is up (and again that it ends) and a stop event by which the owner
// asks it to end.
//
// Contract: ClassThreadProc sets the ready event once it runs, watches the stop event (directly,
// through CheckStopEvent, or through a CCoreSocket call that throws 0 on it) and sets the ready event
// again just before it returns. The owner calls StartThread then WaitForReadyEvent, and to stop it
// StopThread then WaitForReadyEvent, each with a time-out of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "Event.h"

class CBasicThreadClass
{
public:
    CBasicThreadClass();
    // Stops the thread if it still runs and joins it, so the object never outlives its thread.
    // A subclass whose body uses its own members calls JoinThread in its destructor for the same.
    virtual ~CBasicThreadClass();
    CBasicThreadClass(const CBasicThreadClass&) = delete;
    CBasicThreadClass& operator=(const CBasicThreadClass&) = delete;

    // True when the thread was started and its body is still running right after the start.
    bool StartThread(int32_t param);
    // True when the last StartThread got its body running, also when that body has ended since
    // (a false start then only means the body was quick, not that it never ran).
    bool LastStartRan() const { return m_bLastStartRan.load(); }
    // Asks the thread to end; does not wait. Once the thread has ended (or without one) it sets the
    // ready event, so the owner's following wait returns at once; while a stopped body still runs,
    // a repeated call only repeats the request and the body's own final signal tells the end.
    void StopThread();
    // True once a stop was requested for the current run (the request stays visible to every poll).
    bool CheckStopEvent();
    // True when the ready event is set within the time; consumes it.
    bool WaitForReadyEvent(uint32_t timeoutMs);
    // Stops the thread if needed and waits for it to end; safe to call more than once.
    void JoinThread();
    // Asks the thread to end and joins it once its body has returned; false, with the thread left
    // running, when that takes longer than waitMs. The body sets ended as it returns.
    bool StopThreadWithin(uint32_t waitMs, Event& ended);
    // True while the body of a started thread has not yet returned.
    bool IsThreadRunning() const;

    static bool ThreadEntry(CBasicThreadClass* self);
    // No window messages exist here: a plain endless wait for the event.
    static bool WaitWithMessagePump(Event* handle);

    virtual bool ClassThreadProc() = 0;
    virtual void VirtualHook(uint32_t) {}

    uint32_t m_dwThreadId = 0;
    // The running thread; null when there is none (never started, start failed, or stop requested).
    std::thread* m_hThread = nullptr;
    int32_t m_nThreadParam = 500;
    std::unique_ptr<Event> m_hThreadReadyEvent;
    std::unique_ptr<Event> m_hStopThreadEvent;

private:
    // The OS thread stays here until joined, also after StopThread has released m_hThread.
    std::thread m_thread;
    std::atomic<bool> m_bBodyEnded{true};
    std::atomic<bool> m_bEntered{false};
    std::atomic<bool> m_bLastStartRan{false};
};
