// Bounds on logins in progress (a Login received, its password being checked) and on repeated
// failures, per client address and in total: a few failing clients of one address cannot take
// the login slots of others, and each further failed login from an address waits longer for its
// answer. Connections that have sent nothing wait in the listener and hold no slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct SLoginLimits
{
    size_t maxPending = 64;          // logins in progress at once
    size_t maxPendingPerAddress = 8; // of those, from one client address
    int freeFailures = 3;            // failures of an address answered at once
    uint32_t firstDelayMs = 250;     // the next failure's wait, doubled for each one after it
    uint32_t maxDelayMs = 8000;
    uint32_t forgetMs = 15 * 60000; // an address without failures for this long starts afresh
};

class CLoginGuard
{
public:
    explicit CLoginGuard(SLoginLimits limits = {}) : m_limits(limits) {}

    // Takes a login slot for the address; false (why says which bound) when none is free.
    bool Admit(const std::string& address, std::string& why);
    void Release(const std::string& address);
    size_t Pending() const;

    // Counts a failed login; the time its answer waits.
    uint32_t OnFailure(const std::string& address, uint64_t nowMs);
    void OnSuccess(const std::string& address);

private:
    struct SFailures
    {
        int count = 0;
        uint64_t lastMs = 0;
    };

    SLoginLimits m_limits;
    mutable std::mutex m_lock;
    size_t m_pending = 0;
    std::map<std::string, size_t> m_pendingByAddress;
    std::map<std::string, SFailures> m_failures;
};
