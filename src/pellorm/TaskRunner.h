// Runs one maintenance task off the window's thread. What the task reports reaches the page
// through the poster, which the window sets to its own message loop; the page never sees the
// worker thread. Without a poster, reports run at once (tests, synchronous mode).
// The reports run one after the other, each once the one before has returned: a message box or
// the exceptions list (modal, with an event loop of its own) holds back what the task reported
// after it, down to its end.
#pragma once

#include "TaskReport.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using CPoster = std::function<void(std::function<void()>)>;

class CTaskRunner
{
public:
    CTaskRunner() = default;
    ~CTaskRunner(); // asks a running task to stop and waits for it
    CTaskRunner(const CTaskRunner&) = delete;
    CTaskRunner& operator=(const CTaskRunner&) = delete;

    // threaded false runs the task on the calling thread (tests).
    void SetPoster(CPoster poster, bool threaded)
    {
        m_poster = std::move(poster);
        m_threaded = threaded;
    }

    // sink receives the reports (through the poster); done runs through the poster at the end.
    void Start(std::function<void(CTaskReport&)> work, CTaskReport& sink, std::function<void()> done);
    bool Running() const { return m_running; }
    void Cancel() { m_cancel = true; }

private:
    // The reports not yet run, shared with the calls posted to the message loop.
    struct CQueue
    {
        std::mutex lock;
        std::deque<std::function<void()>> items;
        bool draining = false; // touched on the window's thread only
    };
    static void Drain(const std::shared_ptr<CQueue>& queue);
    void Post(std::function<void()> fn);

    std::shared_ptr<CQueue> m_queue = std::make_shared<CQueue>();
    CPoster m_poster;
    bool m_threaded = false;
    bool m_running = false;
    std::atomic<bool> m_cancel{false};
    std::thread m_thread;
};
