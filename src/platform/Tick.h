// Millisecond clock helpers.
#pragma once

#include <cstdint>

// Wait without time-out.
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// Milliseconds since an arbitrary start, wrapping like a 32-bit tick counter; only differences count.
uint32_t GetTickCount();

// Milliseconds of a monotonic clock that does not wrap.
uint64_t GetTickCount64();

void Sleep(uint32_t milliseconds);

// Deadline for a wait of timeoutMs from now; INFINITE gives a deadline that never passes.
uint64_t DeadlineAfter(uint32_t timeoutMs);

// Milliseconds left until a DeadlineAfter value, 0 once passed, INFINITE for the endless deadline.
uint32_t RemainingMs(uint64_t deadline);

// The value poll() takes for RemainingMs(deadline): -1 for endless.
int PollTimeout(uint64_t deadline);
