// Failed logins waiting for their answer: one thread holds them all in one poll set, each with its
// deadline, so that a flood of failures costs a descriptor each and no thread. The answer goes out
// at its deadline; a client that leaves first is closed unanswered. Each ends by giving its wait
// and its connection back to the guard.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Event.h"

class CLoginGuard;

class CLoginWaits
{
public:
    explicit CLoginWaits(CLoginGuard* guard) : m_guard(guard) {}
    ~CLoginWaits();
    CLoginWaits(const CLoginWaits&) = delete;
    CLoginWaits& operator=(const CLoginWaits&) = delete;

    bool Start();
    // Closes whatever still waits, unanswered.
    void Stop();

    // Takes fd (its connection counted for source) and answers it after waitMs; false, with fd
    // left to the caller, when the source or everyone has too many waiting already.
    bool Add(int fd, std::string answer, uint32_t waitMs, const std::string& source);
    size_t Waiting();

private:
    struct SWait
    {
        int fd;
        uint64_t until;
        std::string answer;
        std::string source;
    };
    void Run();
    void End(SWait& w, bool answer);

    CLoginGuard* m_guard;
    std::mutex m_lock;
    std::vector<SWait> m_incoming;
    size_t m_count = 0; // waiting, incoming ones included
    bool m_stop = false;
    Event m_wake;
    std::thread m_thread;
};
