#pragma once

#include <csignal>
#include <initializer_list>
#include <pthread.h>

// The set of the given signals, for sigwait and signalfd.
inline sigset_t SignalSet(std::initializer_list<int> numbers)
{
    sigset_t set;
    sigemptyset(&set);
    for (int number : numbers)
        sigaddset(&set, number);
    return set;
}

// Blocks the given signals in the calling thread and in every thread it starts afterwards, and
// returns their set. The server programs call it from a constructor that runs before their other
// initialisers, so that a stop asked while the program loads stays pending until main takes the
// signals itself, instead of ending the program by the default action.
inline sigset_t HoldSignals(std::initializer_list<int> numbers)
{
    const sigset_t set = SignalSet(numbers);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Unblocks the given signals in the calling thread: one held since the start is delivered now.
inline void ReleaseSignals(std::initializer_list<int> numbers)
{
    const sigset_t set = SignalSet(numbers);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
