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
    m_stop = false;
    try
    {
        for (size_t i = 0; i < m_threadCount; ++i)
            m_threads.emplace_back([this] { Work(); });
    }
    catch (const std::exception&)
    {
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
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (std::thread& t : threads)
        t.join();
    std::map<std::string, std::deque<SJob>> left;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        left.swap(m_queues);
        m_turns.clear();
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
        auto& jobs = m_queues[login->Source()];
        if (jobs.empty())
            m_turns.push_back(login->Source());
        jobs.push_back(SJob{std::move(login), name});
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
    std::deque<SJob>* firstFailed = nullptr;
    std::deque<SJob>::iterator chosen;
    std::string source;
    for (const std::string& s : m_turns)
    {
        auto& jobs = m_queues.at(s);
        for (auto it = jobs.begin(); it != jobs.end(); ++it)
        {
            const bool before = m_guard->FailedBefore(s, it->name, it->login->Trusted(), now);
            if (!before)
            {
                chosen = it;
                source = s;
                failed = false;
                goto take;
            }
            if (!firstFailed)
            {
                firstFailed = &jobs;
                chosen = it;
                source = s;
            }
        }
    }
    if (!firstFailed || (m_threadCount > 1 && m_failedRunning + 1 >= m_threadCount))
        return false;
    failed = true;
take:
{
    auto& jobs = m_queues.at(source);
    job = std::move(*chosen);
    jobs.erase(chosen);
    --m_queued;
    // The source's next login waits for its next turn, behind every other source's.
    m_turns.erase(std::find(m_turns.begin(), m_turns.end(), source));
    if (jobs.empty())
        m_queues.erase(source);
    else
        m_turns.push_back(source);
}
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
        lock.unlock();
        job.login->ProcessLogin();
        Finish(*job.login);
        lock.lock();
        m_running.erase(job.login.get());
        lock.unlock();
        job.login.reset();
        lock.lock();
        m_failedRunning -= failed ? 1 : 0;
        // A thread that took a failed login's turn may have left a fresh one waiting for it.
        m_wake.notify_all();
    }
}
