#include "ThreadPriority.h"

#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{
// Low in the real-time range: above every normal thread, below the kernel's own real-time work.
constexpr int kRealTimePriority = 10;
constexpr int kRaisedNice = -10;
} // namespace

ThreadPriority RaiseCurrentThreadPriority()
{
    sched_param param{};
    param.sched_priority = kRealTimePriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
        return ThreadPriority::RealTime;
    // The nice value of one thread: setpriority takes a thread id for PRIO_PROCESS on Linux.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kRaisedNice) == 0)
        return ThreadPriority::Raised;
    return ThreadPriority::Unchanged;
}

void ResetInheritedThreadPriority()
{
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy != SCHED_OTHER)
    {
        param.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    errno = 0;
    const int processNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (errno == 0 && getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) != processNice)
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), processNice);
}

const char* ThreadPriorityText(ThreadPriority priority)
{
    switch (priority)
    {
    case ThreadPriority::RealTime:
        return "real-time";
    case ThreadPriority::Raised:
        return "raised";
    default:
        return "normal";
    }
}
