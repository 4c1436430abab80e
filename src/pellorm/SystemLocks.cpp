/*
 * Guards a run folder with one named lock per program: TakeAll tries them in order and gives them
 * all back at the first failure.
 */
#include "SystemLocks.h"

#include <cerrno>

CSystemLocks::CSystemLocks(const std::string& runFolder)
{
    // The instance locks the programs take at their start.
    const char* names[][2] = {
        {"Administrator", "AdministratorMutex"}, {"Corvane", "CorvaneMutex"}, {"Brenmoor", "BrenmoorMutex"}};
    for (auto& n : names)
        m_locks.push_back({n[0], std::make_unique<NamedLock>(n[1], runFolder)});
}

CSystemLocks::Result CSystemLocks::TakeAll(std::string* detail)
{
    for (auto& e : m_locks)
    {
        if (e.lock->TryLock())
            continue;
        // Error and text are read before ReleaseAll works on the same lock objects; EWOULDBLOCK
        // means another holder, other errors an unusable lock.
        const bool held = e.lock->Error() == EWOULDBLOCK;
        const std::string text = held ? std::string(e.program) : e.lock->FailureText();
        ReleaseAll();
        if (detail)
            *detail = text;
        return held ? Running : Unusable;
    }
    return Taken;
}

void CSystemLocks::ReleaseAll()
{
    for (auto& e : m_locks)
        e.lock->Unlock();
}
