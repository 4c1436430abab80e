// The logging service's clock: local time for line stamps, day folders and archive names, and
// seconds since 1970 for the age of day folders. Tests hand the threads a clock of their own.
#pragma once

#include <cstdint>
#include <ctime>

struct LogTime
{
    int64_t epochSeconds = 0; // seconds since 1970
    int millisecond = 0;
    std::tm local{}; // local broken-down time of epochSeconds
};

class CLogClock
{
public:
    virtual ~CLogClock() = default;
    virtual LogTime Now() const;
};

// The process-wide real clock.
const CLogClock& SystemLogClock();
