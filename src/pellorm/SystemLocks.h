// The named locks of the running system. A restore takes them itself for its duration, so it
// refuses while Administrator, Corvane or Brenmoor run, and none of them can start half-way.
#pragma once

#include "NamedLock.h"

#include <memory>
#include <string>
#include <vector>

class CSystemLocks
{
public:
    CSystemLocks();
    // Takes every lock; false, holding none, with the program that holds one (or the reason) in
    // *holder.
    bool TakeAll(std::string* holder);
    void ReleaseAll();

private:
    struct Entry
    {
        const char* program;
        std::unique_ptr<NamedLock> lock;
    };
    std::vector<Entry> m_locks;
};
