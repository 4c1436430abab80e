/*
 * Runs queued logins on a fixed set of worker threads. Submit files a login under its source, and
 * each worker loops in Work, where Pick chooses the next job by the guard's rank and ProcessLogin
 * runs it. Queues, counters and the set of running logins share m_lock, which is released while a
 * login is processed. Whether a login ran or was still queued at Stop, Finish gives back what it
 * holds.
 */
#include "LoginPool.h"

#include <algorithm>

#include "LoginGuard.h"
#include "LoginThread.h"
#include "Tick.h"

CLoginPool::CLoginPool(CLoginGuard* guard, size_t threads)
    : m_guard(guard), m_threadCount(std::max<size_t>(threads, 1))
{
}

CLoginPool::~CLoginPool()
{
    Stop();
}

bool CLoginPool::Start()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_threads.empty())
        return true;
    // Threads begun below block on m_lock until Start returns, so none sees a half-filled
    // m_threads.
    m_stop = false;
    try
    {
        for (size_t i = 0; i < m_threadCount; ++i)
            m_threads.emplace_back([this] { Work(); });
    }
    catch (const std::exception&)
    {
        // Threads that did start see this and exit; they stay in m_threads for Stop to join.
        m_stop = true;
        return false;
    }
    return true;
}

void CLoginPool::Stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
        for (CLoginThread* login : m_running)
            login->m_hStopThreadEvent->Set();
        // Taken out under the lock but joined without it, since a worker needs m_lock to finish
        // its login and leave.
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (std::thread& t : threads)
        t.join();
    std::map<std::string, std::deque<SJob>> left;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        left.swap(m_queues);
        m_queued = 0;
    }
    for (auto& [source, jobs] : left)
        for (SJob& job : jobs)
            Finish(*job.login);
}

bool CLoginPool::Submit(std::unique_ptr<CLoginThread>& login, const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stop || m_threads.empty())
            return false;
        // The source is read before the login is moved into the job; a refusal above leaves the
        // caller's pointer untouched.
        auto& jobs = m_queues[login->Source()];
        jobs.push_back(SJob{std::move(login), name, GetTickCount64(), m_nextOrder++});
        ++m_queued;
    }
    m_wake.notify_one();
    return true;
}

size_t CLoginPool::Queued()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queued;
}

bool CLoginPool::Pick(SJob& job, bool& failed)
{
    const uint64_t now = GetTickCount64();
    // A source's logins already on a thread count as checks it had.
    auto [fresh, before] =
        PickByRank(m_queues,
                   [&](const std::string& s, const SJob& j)
                   {
                       auto running = m_runningBySource.find(s);
                       const uint32_t taken = running == m_runningBySource.end() ? 0 : running->second;
                       return m_guard->Rank(s, j.name, j.login->Trusted(), j.arrivedMs, j.order, taken, now);
                   });
    failed = !fresh.found;
    // With 4 threads, a fourth failed login is held back while 3 run (3 + 1 >= 4); a lone thread
    // is exempt, or such logins would never run.
    if (failed && (!before.found || (m_threadCount > 1 && m_failedRunning + 1 >= m_threadCount)))
        return false;
    const auto& picked = failed ? before : fresh;
    // Copied because picked.source points at the map's key, which goes when the emptied queue is
    // erased.
    const std::string source = *picked.source;
    const auto chosen = picked.login;
    auto& jobs = m_queues.at(source);
    job = std::move(*chosen);
    jobs.erase(chosen);
    --m_queued;
    if (jobs.empty())
        m_queues.erase(source);
    return true;
}

void CLoginPool::Finish(CLoginThread& login)
{
    if (login.SlotHeld())
        m_guard->Release(login.Source());
    if (!login.HandedOn())
        m_guard->DropConnection(login.Source());
}

void CLoginPool::Work()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;)
    {
        SJob job;
        bool failed = false;
        while (!m_stop && !Pick(job, failed))
            // Now and then regardless: a login's failures may be forgotten, which changes its turn.
            m_wake.wait_for(lock, std::chrono::seconds(1));
        if (m_stop)
        {
            if (job.login)
                Finish(*job.login);
            return;
        }
        m_failedRunning += failed ? 1 : 0;
        m_running.insert(job.login.get());
        const std::string source = job.login->Source();
        ++m_runningBySource[source];
        lock.unlock();
        job.login->ProcessLogin();
        Finish(*job.login);
        lock.lock();
        // Removed before the login is deleted, so that Stop never sets the event of a destroyed
        // one.
        m_running.erase(job.login.get());
        if (--m_runningBySource[source] == 0)
            m_runningBySource.erase(source);
        lock.unlock();
        job.login.reset();
        lock.lock();
        // Lowered only after the login is destroyed, as its destructor still occupies this thread.
        m_failedRunning -= failed ? 1 : 0;
        // A thread that took a failed login's turn may have left a fresh one waiting for it.
        m_wake.notify_all();
    }
}
