/*
 * Failed logins are parked here until their delay has run. Add puts an entry in m_incoming under
 * m_lock and sets m_wake; Run moves those entries into a list of its own, which needs no lock.
 * Entries finish through End, which takes m_lock itself and so must be called with the lock free.
 * Add accepts nothing until Start has succeeded, and Stop joins the thread before it ends what was
 * not picked up.
 */
#include "LoginWaits.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LoginGuard.h"
#include "Tick.h"

CLoginWaits::~CLoginWaits()
{
    Stop();
}

bool CLoginWaits::Start()
{
    if (m_thread.joinable())
        return true;
    if (!m_wake.IsValid())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = false;
    }
    try
    {
        m_thread = std::thread([this] { Run(); });
    }
    catch (const std::exception&)
    {
        return false;
    }
    return true;
}

void CLoginWaits::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_wake.Set();
    if (m_thread.joinable())
        m_thread.join();
    // Entries the thread had not picked up are ended here. They are swapped out first because End
    // locks m_lock, which is not recursive.
    std::vector<SWait> left;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        left.swap(m_incoming);
    }
    for (SWait& w : left)
        End(w, false);
}

bool CLoginWaits::Add(int fd, std::string answer, uint32_t waitMs, const std::string& source)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stop || !m_thread.joinable())
            return false;
    }
    // The guard counts the wait before it is queued, and End gives it back with EndWait. When this
    // is refused nothing was queued, so the caller still owns fd.
    if (!m_guard->BeginWait(source))
        return false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_incoming.push_back(SWait{fd, DeadlineAfter(waitMs), std::move(answer), source});
        ++m_count;
    }
    m_wake.Set();
    return true;
}

size_t CLoginWaits::Waiting()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_count;
}

void CLoginWaits::End(SWait& w, bool answer)
{
    // The extra byte sends the terminating NUL, and MSG_DONTWAIT keeps a client with a full socket
    // buffer from holding up the other waits.
    if (answer && !w.answer.empty())
        ::send(w.fd, w.answer.c_str(), w.answer.size() + 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // The answer still reaches the client: a graceful close, never a linger.
    ::shutdown(w.fd, SHUT_WR);
    ::close(w.fd);
    m_guard->EndWait(w.source);
    m_guard->DropConnection(w.source);
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_count > 0)
        --m_count;
}

void CLoginWaits::Run()
{
    std::vector<SWait> waits;
    std::vector<pollfd> fds;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stop)
                break;
            for (SWait& w : m_incoming)
                waits.push_back(std::move(w));
            m_incoming.clear();
        }
        uint64_t deadline = DeadlineAfter(1000);
        fds.clear();
        // Slot 0 is the wake event, so waits[i] is polled in fds[i + 1]; the loop after poll
        // relies on that offset.
        fds.push_back({m_wake.Fd(), POLLIN, 0});
        for (const SWait& w : waits)
        {
            deadline = std::min(deadline, w.until);
            fds.push_back({w.fd, POLLRDHUP, 0});
        }
        const int ready = ::poll(fds.data(), fds.size(), PollTimeout(deadline));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && fds[0].revents)
            m_wake.Wait(0);
        std::vector<SWait> kept;
        kept.reserve(waits.size());
        for (size_t i = 0; i < waits.size(); ++i)
        {
            SWait& w = waits[i];
            // The client went: nothing it asked for is owed.
            if (ready > 0 && fds[i + 1].revents != 0)
                End(w, false);
            else if (RemainingMs(w.until) == 0)
                End(w, true);
            else
                kept.push_back(std::move(w));
        }
        waits.swap(kept);
    }
    for (SWait& w : waits)
        End(w, false);
}
