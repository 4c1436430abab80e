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
    // runFolder: the folder of the system's kestromCfg.xml (empty: the working directory); its
    // lock folder comes by the rule every program follows.
    explicit CSystemLocks(const std::string& runFolder = {});

    enum Result
    {
        Taken,
        Running, // a program holds its lock: *detail names it
        Unusable // the lock folder or a lock file cannot be used: *detail says why
    };
    // Takes every lock; otherwise holds none.
    Result TakeAll(std::string* detail);
    void ReleaseAll();

private:
    struct Entry
    {
        const char* program;
        std::unique_ptr<NamedLock> lock;
    };
    std::vector<Entry> m_locks;
};
