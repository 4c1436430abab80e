// The threads that run logins: a fixed few, whatever arrives. Logins wait in one queue per source
// and are taken in the order of their checks (the guard's: by use), those without recent failures
// first; a login that failed before never takes the last free thread, so a flood of failures leaves
// one for everyone else.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class CLoginGuard;
class CLoginThread;

class CLoginPool
{
public:
    CLoginPool(CLoginGuard* guard, size_t threads);
    ~CLoginPool();
    CLoginPool(const CLoginPool&) = delete;
    CLoginPool& operator=(const CLoginPool&) = delete;

    bool Start();
    // Stops the running logins, waits for them, and deletes those still queued (their sockets
    // closed, their slots and connections given back).
    void Stop();

    // Queues a login whose first message has arrived (name: the login it asks for); false, the
    // login left to the caller, once the pool has stopped.
    bool Submit(std::unique_ptr<CLoginThread>& login, const std::string& name);
    size_t Queued();

private:
    struct SJob
    {
        std::unique_ptr<CLoginThread> login;
        std::string name;
        uint64_t arrivedMs = 0;
        uint64_t order = 0;
    };
    void Work();
    // The next job (under the lock); false when none may go now.
    bool Pick(SJob& job, bool& failed);
    // What a finished or dropped login still holds goes back to the guard.
    void Finish(CLoginThread& login);

    CLoginGuard* m_guard;
    size_t m_threadCount;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::map<std::string, std::deque<SJob>> m_queues;
    size_t m_queued = 0;
    uint64_t m_nextOrder = 1;
    size_t m_failedRunning = 0;
    std::set<CLoginThread*> m_running;
    // Logins taken by a thread, per source: they count as checks of their source until theirs is.
    std::map<std::string, uint32_t> m_runningBySource;
    std::vector<std::thread> m_threads;
};
