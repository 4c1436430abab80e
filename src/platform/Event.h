// Event object with auto- or manual-reset semantics on an eventfd, so that a socket wait can also
// end on an event through poll().
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tick.h"

class Event
{
public:
    // Results of WaitAny besides the index of the signalled event.
    static constexpr int WAIT_TIMEOUT_RESULT = -1;
    static constexpr int WAIT_FAILED_RESULT = -2;

    explicit Event(bool manualReset = false, bool initialState = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // False when the kernel object could not be made; every other call then fails.
    bool IsValid() const { return m_fd >= 0; }
    bool IsManualReset() const { return m_bManualReset; }

    bool Set();
    bool Reset();

    // True when signalled within the time; an auto-reset event is consumed by a successful wait,
    // so each Set releases exactly one wait.
    bool Wait(uint32_t timeoutMs);

    // Readable (POLLIN) while the event is signalled; after poll() reports it, call Wait(0) to take
    // the signal, since another waiter may have taken an auto-reset one first.
    int Fd() const { return m_fd; }

    // Index of the first signalled event (lowest index wins when several are), WAIT_TIMEOUT_RESULT,
    // or WAIT_FAILED_RESULT (null or invalid event, poll failure).
    static int WaitAny(Event* const* events, size_t count, uint32_t timeoutMs);

private:
    bool TryTake();

    int m_fd = -1;
    bool m_bManualReset = false;
};
