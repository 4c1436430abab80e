/*
 * Reads the real-time clock once per call, so seconds, milliseconds and local time all belong to
 * the same instant.
 */
#include "LogClock.h"

LogTime CLogClock::Now() const
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    LogTime t;
    t.epochSeconds = static_cast<int64_t>(now.tv_sec);
    t.millisecond = static_cast<int>(now.tv_nsec / 1000000);
    localtime_r(&now.tv_sec, &t.local);
    return t;
}

const CLogClock& SystemLogClock()
{
    static const CLogClock clock;
    return clock;
}
