// AdminCoreDBAccessMutex: the lock around reading a configuration's channels and building the
// Configuration document. A robust mutex, so that a thread that ended while holding it (the
// abandoned case) hands it on instead of blocking every later reader.
#pragma once

#include <cstdint>
#include <pthread.h>

class CDbAccessMutex
{
public:
    static constexpr uint32_t kStepMs = 5000;

    CDbAccessMutex();
    ~CDbAccessMutex();
    CDbAccessMutex(const CDbAccessMutex&) = delete;
    CDbAccessMutex& operator=(const CDbAccessMutex&) = delete;

    bool IsValid() const { return m_bValid; }
    // Waits in steps, logging each step that times out; false only when the mutex does not exist.
    bool Lock();
    bool Unlock();
    void SetStepMs(uint32_t ms) { m_stepMs = ms; }

private:
    pthread_mutex_t m_mutex;
    bool m_bValid = false;
    uint32_t m_stepMs = kStepMs;
};

// Holds the lock for a scope.
class CDbAccessGuard
{
public:
    explicit CDbAccessGuard(CDbAccessMutex& mutex) : m_mutex(mutex), m_bHeld(mutex.Lock()) {}
    ~CDbAccessGuard()
    {
        if (m_bHeld)
            m_mutex.Unlock();
    }
    CDbAccessGuard(const CDbAccessGuard&) = delete;
    CDbAccessGuard& operator=(const CDbAccessGuard&) = delete;
    bool IsHeld() const { return m_bHeld; }

private:
    CDbAccessMutex& m_mutex;
    bool m_bHeld;
};
