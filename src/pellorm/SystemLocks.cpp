#include "SystemLocks.h"

#include <cerrno>
#include <cstring>

CSystemLocks::CSystemLocks()
{
    // The instance locks the programs take at their start.
    const char* names[][2] = {
        {"Administrator", "AdministratorMutex"}, {"Corvane", "CorvaneMutex"}, {"Brenmoor", "BrenmoorMutex"}};
    for (auto& n : names)
        m_locks.push_back({n[0], std::make_unique<NamedLock>(n[1])});
}

bool CSystemLocks::TakeAll(std::string* holder)
{
    for (auto& e : m_locks)
    {
        if (e.lock->TryLock())
            continue;
        int err = e.lock->Error();
        ReleaseAll();
        if (holder)
            *holder = err == EWOULDBLOCK
                          ? std::string(e.program)
                          : std::string(e.program) + "'s lock " + e.lock->Path() + ": " + std::strerror(err);
        return false;
    }
    return true;
}

void CSystemLocks::ReleaseAll()
{
    for (auto& e : m_locks)
        e.lock->Unlock();
}
