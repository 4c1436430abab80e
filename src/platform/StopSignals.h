#pragma once

#include <csignal>
#include <initializer_list>
#include <pthread.h>

// Blocks the given signals in the calling thread and in every thread it starts afterwards. The
// server programs call it from a constructor that runs before their other initialisers, so that a
// stop asked while the program loads stays pending until main takes the signals itself, instead of
// ending the program by the default action.
inline void HoldSignals(std::initializer_list<int> numbers)
{
    sigset_t set;
    sigemptyset(&set);
    for (int number : numbers)
        sigaddset(&set, number);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
