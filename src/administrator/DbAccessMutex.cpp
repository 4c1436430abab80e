/*
 * Wraps one pthread mutex so that a thread takes it with Lock, does its work and gives it back
 * with Unlock. The constructor settles whether the mutex exists, and m_bValid carries that result
 * to the other methods, which refuse to touch an uninitialised mutex. Lock waits in timed steps,
 * so a long wait shows up in the log instead of being silent.
 */
#include "DbAccessMutex.h"

#include "AdminLog.h"

#include <cerrno>
#include <ctime>

CDbAccessMutex::CDbAccessMutex()
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
    {
        KLOG(kAdminLogError, "Could Not Create DB Access Mutex");
        return;
    }
    // The error-check type makes a second Lock by the owning thread fail with EDEADLK instead of
    // hanging.
    m_bValid = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
               pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
               pthread_mutex_init(&m_mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!m_bValid)
        KLOG(kAdminLogError, "Could Not Create DB Access Mutex");
}

CDbAccessMutex::~CDbAccessMutex()
{
    if (m_bValid)
        pthread_mutex_destroy(&m_mutex);
}

bool CDbAccessMutex::Lock()
{
    if (!m_bValid)
    {
        KLOG(kAdminLogError, "DB Access Mutex does not exist");
        return false;
    }
    KLOG(LOGX_LEVEL_DEBUG1, "Grabbing DB Access Mutex");
    for (;;)
    {
        timespec deadline{};
        // pthread_mutex_timedlock takes an absolute CLOCK_REALTIME time, so each pass needs a new
        // deadline.
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += m_stepMs / 1000;
        deadline.tv_nsec += static_cast<long>(m_stepMs % 1000) * 1000000L;
        // tv_nsec must stay below one second or the call fails with EINVAL: a 1500 ms step from
        // 700000000 ns gives 1200000000, carried to one more second and 200000000 ns.
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        const int rc = pthread_mutex_timedlock(&m_mutex, &deadline);
        if (rc == 0)
            break;
        if (rc == ETIMEDOUT)
        {
            KLOG(kAdminLogWarning, "Still waiting (TIMEOUT) for DB Access Mutex");
            continue;
        }
        if (rc == EOWNERDEAD)
        {
            // The previous owner ended while holding it: this wait now owns it, once. Waiting
            // again here would lock it a second time and leave it held after Unlock.
            KLOG(kAdminLogWarning, "Still waiting (ABANDON) for DB Access Mutex");
            // Without this call, the next unlock would make the mutex permanently unusable.
            pthread_mutex_consistent(&m_mutex);
            break;
        }
        KLOG(kAdminLogError, "DB Access Mutex wait failed: %d", rc);
        return false;
    }
    KLOG(LOGX_LEVEL_DEBUG1, "Got DB Access Mutex");
    return true;
}

bool CDbAccessMutex::Unlock()
{
    KLOG(LOGX_LEVEL_DEBUG1, "Releasing DB Access Mutex");
    if (!m_bValid || pthread_mutex_unlock(&m_mutex) != 0)
    {
        KLOG(kAdminLogError, "Error Releasing DB Access Mutex");
        return false;
    }
    KLOG(LOGX_LEVEL_DEBUG1, "Released DB Access Mutex");
    return true;
}
