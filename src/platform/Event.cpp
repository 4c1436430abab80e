/*
 * Signals are kept in an eventfd counter: nonzero means signalled, Set adds one and a read empties
 * it. Wait is WaitAny with a single event. WaitAny polls the descriptors and then confirms through
 * TryTake, the one place where manual and auto reset differ.
 */
#include "Event.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

Event::Event(bool manualReset, bool initialState) : m_bManualReset(manualReset)
{
    // Non-blocking, because Reset and TryTake also read an unsignalled counter and would hang
    // there otherwise.
    m_fd = eventfd(initialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Event::~Event()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool Event::Set()
{
    if (m_fd < 0)
        return false;
    const uint64_t one = 1;
    // EAGAIN means the counter is already at its ceiling: signalled anyway.
    return write(m_fd, &one, sizeof one) == sizeof one || errno == EAGAIN;
}

bool Event::Reset()
{
    if (m_fd < 0)
        return false;
    uint64_t value = 0;
    // Reading an eventfd clears its counter at once, however many Sets it holds.
    return read(m_fd, &value, sizeof value) == sizeof value || errno == EAGAIN;
}

bool Event::TryTake()
{
    if (m_bManualReset)
    {
        // Looks without reading, so the signal stays for other waiters until Reset.
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }
    uint64_t value = 0;
    // Two Sets before a wait leave 2; this read takes both, and the next one fails.
    return read(m_fd, &value, sizeof value) == sizeof value;
}

bool Event::Wait(uint32_t timeoutMs)
{
    Event* self = this;
    return WaitAny(&self, 1, timeoutMs) == 0;
}

int Event::WaitAny(Event* const* events, size_t count, uint32_t timeoutMs)
{
    if (count == 0)
        return WAIT_FAILED_RESULT;
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i)
    {
        // poll() skips negative descriptors, so an invalid event would otherwise just seem
        // unsignalled.
        if (events[i] == nullptr || !events[i]->IsValid())
            return WAIT_FAILED_RESULT;
        fds[i] = pollfd{events[i]->m_fd, POLLIN, 0};
    }
    // Fixed once, so retries don't prolong the wait.
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    for (;;)
    {
        const int ready = poll(fds.data(), fds.size(), PollTimeout(deadline));
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            return WAIT_FAILED_RESULT;
        }
        if (ready > 0)
        {
            // Stops at the first signal taken; later events stay signalled.
            for (size_t i = 0; i < count; ++i)
            {
                // Another waiter may have taken an auto-reset signal between poll and read.
                if ((fds[i].revents & POLLIN) && events[i]->TryTake())
                    return static_cast<int>(i);
            }
        }
        if (RemainingMs(deadline) == 0)
            return WAIT_TIMEOUT_RESULT;
    }
}
