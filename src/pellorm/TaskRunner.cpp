/*
 * Carries a task's reports from the thread it runs on to the page. CPostedReport wraps each report
 * in a closure, Post queues it and asks the poster to call Drain, and Drain runs the queue in
 * order. The end of the task travels the same way, so it comes after the reports.
 */
#include "TaskRunner.h"

namespace
{
// Forwards a task's reports to the page through the poster.
class CPostedReport : public CTaskReport
{
public:
    CPostedReport(CTaskReport& sink, const std::function<void(std::function<void()>)>& post,
                  const std::atomic<bool>& cancel)
        : m_sink(sink), m_post(post), m_cancel(cancel)
    {
    }
    void Status(const std::string& text) override
    {
        // The text is copied because the closure may run after the task has moved on; the sink is
        // held by pointer and must still exist then.
        m_post([s = &m_sink, text] { s->Status(text); });
    }
    void Progress(int percent) override
    {
        m_post([s = &m_sink, percent] { s->Progress(percent); });
    }
    void Message(const std::string& text) override
    {
        m_post([s = &m_sink, text] { s->Message(text); });
    }
    void ShowExceptions(const std::vector<std::string>& list) override
    {
        m_post([s = &m_sink, list] { s->ShowExceptions(list); });
    }
    bool Cancelled() const override { return m_cancel; }

private:
    CTaskReport& m_sink;
    std::function<void(std::function<void()>)> m_post;
    const std::atomic<bool>& m_cancel;
};
} // namespace

CTaskRunner::~CTaskRunner()
{
    m_cancel = true;
    if (m_thread.joinable())
        m_thread.join();
}

void CTaskRunner::Post(std::function<void()> fn)
{
    if (!m_poster)
    {
        fn();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_queue->lock);
        m_queue->items.push_back(std::move(fn));
    }
    // The closure shares ownership of the queue, so a late call finds it even when the runner is
    // gone.
    m_poster([queue = m_queue] { Drain(queue); });
}

void CTaskRunner::Drain(const std::shared_ptr<CQueue>& queue)
{
    // Called again from the event loop of a dialog that a report opened: the outer call goes on
    // with the rest once that dialog is closed.
    if (queue->draining)
        return;
    queue->draining = true;
    for (;;)
    {
        std::function<void()> next;
        {
            // The lock is dropped before next runs, so the worker can go on queueing while a
            // message box is open.
            std::lock_guard<std::mutex> guard(queue->lock);
            if (queue->items.empty())
                break;
            next = std::move(queue->items.front());
            queue->items.pop_front();
        }
        next();
    }
    queue->draining = false;
}

void CTaskRunner::Start(std::function<void(CTaskReport&)> work, CTaskReport& sink, std::function<void()> done)
{
    if (m_running)
        return;
    // A finished thread stays joinable, and assigning to a joinable std::thread ends the program.
    if (m_thread.joinable())
        m_thread.join();
    m_running = true;
    m_cancel = false;
    auto post = [this](std::function<void()> fn) { Post(std::move(fn)); };
    auto body = [this, work = std::move(work), &sink, done = std::move(done), post]() mutable
    {
        CPostedReport report(sink, post, m_cancel);
        // An exception leaving the thread function would end the program.
        try
        {
            work(report);
        }
        catch (const std::exception& e)
        {
            report.Message(std::string("Unexpected failure: ") + e.what());
        }
        post(
            [this, done]
            {
                // Cleared first, so Running is already false when done runs.
                m_running = false;
                done();
            });
    };
    if (m_threaded)
        m_thread = std::thread(std::move(body));
    else
        body();
}
