/*
 * Derives tick counts and wait deadlines from the steady clock, keeping a deadline as an absolute
 * tick so that an interrupted wait can resume without growing longer.
 */
#include "Tick.h"

#include <chrono>
#include <limits>
#include <thread>

namespace
{
constexpr uint64_t kEndless = std::numeric_limits<uint64_t>::max();
}

uint64_t GetTickCount64()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t GetTickCount()
{
    // Keeps the low 32 bits, so the count wraps after about 49.7 days.
    return static_cast<uint32_t>(GetTickCount64());
}

void Sleep(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

uint64_t DeadlineAfter(uint32_t timeoutMs)
{
    return timeoutMs == INFINITE ? kEndless : GetTickCount64() + timeoutMs;
}

uint32_t RemainingMs(uint64_t deadline)
{
    if (deadline == kEndless)
        return INFINITE;
    const uint64_t now = GetTickCount64();
    if (now >= deadline)
        return 0;
    const uint64_t left = deadline - now;
    // A finite wait must not read as INFINITE, so it stops one below.
    return left >= INFINITE ? INFINITE - 1 : static_cast<uint32_t>(left);
}

int PollTimeout(uint64_t deadline)
{
    const uint32_t left = RemainingMs(deadline);
    if (left == INFINITE)
        return -1;
    // poll takes a signed int: 3000000000 ms becomes 2147483647, so one poll may end before the
    // deadline.
    return left > static_cast<uint32_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                         : static_cast<int>(left);
}
