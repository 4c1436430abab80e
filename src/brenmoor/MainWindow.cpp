/*
 * Messages from other threads pass through one queue, guarded by m_mutex, to the handler m_proc. A
 * sent item lives on its sender's stack and must not be deleted here; a posted one is on the heap
 * and is freed after its handler or when the loop ends. Run and Pump take items from the front and
 * give them to Dispatch, which releases the lock while the handler runs. Once m_ended is set,
 * sends from other threads return -1 and posts return false.
 */
#include "MainWindow.h"

#include <exception>

#include "BrenmoorLog.h"

namespace
{
// A handler's exception stops here, logged, so that the loop and its senders go on.
intptr_t Call(const CMainWindow::WindowProc& proc, SWindowMessage& message)
{
    try
    {
        return proc(message);
    }
    catch (const std::exception& e)
    {
        KLOG(BN_ERROR, "Error, handler of message %u failed: %s", message.message, e.what());
    }
    catch (...)
    {
        KLOG(BN_ERROR, "Error, handler of message %u failed", message.message);
    }
    return 0;
}
} // namespace

CMainWindow::~CMainWindow()
{
    // Posted messages nobody handled (the loop never ran) are the window's to free.
    for (SItem* item : m_queue)
        if (!item->sent)
            delete item;
}

intptr_t CMainWindow::SendMessage(SWindowMessage message)
{
    // Queuing from the loop's own thread would wait for a handler that only this thread can run,
    // so it is called directly.
    if (IsLoopThread())
        return Call(m_proc, message);
    SItem item;
    item.message = std::move(message);
    item.sent = true;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_ended || m_quit || m_refuseSends)
        return -1;
    m_queue.push_back(&item);
    m_cv.notify_all();
    if (m_wake)
    {
        // The wake callback runs unlocked, so the loop may finish the item before the lock is
        // taken again; the predicate below then holds at once.
        lock.unlock();
        Wake();
        lock.lock();
    }
    m_cv.wait(lock, [&] { return item.done || m_ended; });
    if (!item.done)
    {
        // The loop ended first; the item must not stay queued once this frame is gone.
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it)
            if (*it == &item)
            {
                m_queue.erase(it);
                break;
            }
        return -1;
    }
    return item.result;
}

bool CMainWindow::PostMessage(SWindowMessage message)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_ended)
            return false;
        auto* item = new SItem;
        item->message = std::move(message);
        m_queue.push_back(item);
        m_cv.notify_all();
    }
    Wake();
    return true;
}

void CMainWindow::PostQuit()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
        m_cv.notify_all();
    }
    Wake();
}

void CMainWindow::RefuseSends()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuseSends = true;
    for (auto it = m_queue.begin(); it != m_queue.end();)
    {
        SItem* item = *it;
        if (!item->sent)
        {
            ++it;
            continue;
        }
        // The item is marked done and unlinked under one lock, because its stack frame may vanish
        // as soon as the sender can wake.
        item->result = -1;
        item->done = true;
        it = m_queue.erase(it);
    }
    m_cv.notify_all();
}

bool CMainWindow::QuitPosted()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_quit;
}

int CMainWindow::Run()
{
    m_loopThread = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        // Quit wins over the queue: if three messages are still queued when PostQuit comes, none
        // of them is handled.
        m_cv.wait(lock, [&] { return m_quit || !m_queue.empty(); });
        if (m_quit)
            break;
        SItem* item = m_queue.front();
        m_queue.pop_front();
        Dispatch(item, lock);
    }
    m_ended = true;
    while (!m_queue.empty())
    {
        SItem* item = m_queue.front();
        m_queue.pop_front();
        if (!item->sent)
            delete item;
    }
    m_cv.notify_all();
    return 0;
}

void CMainWindow::Dispatch(SItem* item, std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    const intptr_t result = Call(m_proc, item->message);
    lock.lock();
    // A sent item is still valid here, since its sender waits until done is set.
    if (item->sent)
    {
        item->result = result;
        item->done = true;
        m_cv.notify_all();
    }
    else
        delete item;
}

bool CMainWindow::Pump()
{
    m_loopThread = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_ended)
        return false;
    while (!m_quit && !m_queue.empty())
    {
        SItem* item = m_queue.front();
        m_queue.pop_front();
        Dispatch(item, lock);
    }
    if (!m_quit)
        return true;
    m_ended = true;
    while (!m_queue.empty())
    {
        SItem* item = m_queue.front();
        m_queue.pop_front();
        if (!item->sent)
            delete item;
    }
    m_cv.notify_all();
    return false;
}

void CMainWindow::Drain()
{
    // Unlike Run and Pump, this loop does not look at m_quit, so queued messages are handled even
    // after PostQuit.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_queue.empty())
    {
        SItem* item = m_queue.front();
        m_queue.pop_front();
        Dispatch(item, lock);
    }
}
