// Bounds on logins in progress (a Login received, its password being checked) and on repeated
// failures. A login slot is held only while the password is checked: a few failing clients of one
// address cannot take the slots of others. The slow checks themselves run a few at a time, those
// of an address and account that never failed before those that did, so that a flood of wrong
// passwords delays a correct login by one check at most. A failed login's answer waits longer for
// each further failure of the same address and account, and while it waits that pair's logins are
// answered unchecked; the wait holds no slot and touches no other address or account.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

struct SLoginLimits
{
    size_t maxPending = 256;          // logins in progress at once
    size_t maxPendingPerAddress = 32; // of those, from one client address
    size_t maxChecks = 2;             // password checks running at once
    int freeFailures = 3;             // failures of an address and account answered at once
    uint32_t firstDelayMs = 250;      // the next failure's wait, doubled for each one after it
    uint32_t maxDelayMs = 8000;
    uint32_t forgetMs = 15 * 60000;   // a pair without failures for this long starts afresh
    size_t maxRecords = 65536;        // pairs remembered; beyond it the longest quiet one goes
    size_t maxWaiting = 1024;         // failed logins waiting for their answer at once
    size_t maxWaitingPerAddress = 64; // of those, from one client address
};

class CLoginGuard
{
public:
    explicit CLoginGuard(SLoginLimits limits = {}) : m_limits(limits) {}

    // Takes a login slot for the address; false (why says which bound) when none is free.
    bool Admit(const std::string& address, std::string& why);
    void Release(const std::string& address);
    size_t Pending() const;

    // How long the pair's last failure still holds its logins back (0: checked at once).
    uint32_t HeldBackMs(const std::string& address, const std::string& name, uint64_t nowMs) const;
    // Counts a failed login of the pair; the time its answer waits.
    uint32_t OnFailure(const std::string& address, const std::string& name, uint64_t nowMs);
    void OnSuccess(const std::string& address, const std::string& name);
    size_t Records() const;

    // Waits for a turn to check the pair's password (stopped is asked now and then). Pairs that
    // failed before go after the others and never take the last of the checks. The turn taken is
    // given back with EndCheck.
    enum ECheck
    {
        CHECK_STOPPED,
        CHECK_FRESH,
        CHECK_FAILED_BEFORE,
    };
    int BeginCheck(const std::string& address, const std::string& name, const std::function<bool()>& stopped);
    void EndCheck(int check);

    // A failed login's answer starts its wait; false when too many wait already (it is then
    // closed unanswered). Each true is ended by EndWait.
    bool BeginWait(const std::string& address);
    void EndWait(const std::string& address);

private:
    using Pair = std::pair<std::string, std::string>;
    struct SFailures
    {
        int count = 0;
        uint64_t lastMs = 0;
        uint64_t heldUntilMs = 0;
    };
    void Forget(uint64_t nowMs);

    SLoginLimits m_limits;
    mutable std::mutex m_lock;
    size_t m_pending = 0;
    std::map<std::string, size_t> m_pendingByAddress;
    std::map<Pair, SFailures> m_failures;
    uint64_t m_lastForgetMs = 0;
    size_t m_waiting = 0;
    std::map<std::string, size_t> m_waitingByAddress;
    std::condition_variable m_checkDone;
    size_t m_checks = 0;
    size_t m_failedChecks = 0; // of those, of pairs that failed before
    uint64_t m_nextTicket = 0;
    std::deque<uint64_t> m_freshQueue;  // checks of pairs without failures
    std::deque<uint64_t> m_failedQueue; // checks of pairs that failed before
};
