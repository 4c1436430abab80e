#include "LoginGuard.h"

#include <algorithm>
#include <chrono>

namespace
{
bool Take(std::map<std::string, size_t>& byAddress, size_t& total, const std::string& address,
          size_t maxTotal, size_t maxPerAddress)
{
    if (total >= maxTotal)
        return false;
    size_t& mine = byAddress[address];
    if (mine >= maxPerAddress)
        return false;
    ++mine;
    ++total;
    return true;
}

void Give(std::map<std::string, size_t>& byAddress, size_t& total, const std::string& address)
{
    auto it = byAddress.find(address);
    if (it == byAddress.end() || it->second == 0)
        return;
    if (--it->second == 0)
        byAddress.erase(it);
    --total;
}
} // namespace

bool CLoginGuard::Admit(const std::string& address, std::string& why)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_pending >= m_limits.maxPending)
    {
        why = std::to_string(m_pending) + " logins pending";
        return false;
    }
    if (!Take(m_pendingByAddress, m_pending, address, m_limits.maxPending, m_limits.maxPendingPerAddress))
    {
        why = std::to_string(m_pendingByAddress[address]) + " logins pending from this address";
        return false;
    }
    return true;
}

void CLoginGuard::Release(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Give(m_pendingByAddress, m_pending, address);
}

size_t CLoginGuard::Pending() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pending;
}

void CLoginGuard::Forget(uint64_t nowMs)
{
    // Old records go, so that the table stays as small as the pairs failing now; looked at once a
    // second at most, since a flood of failures comes many a second.
    if (nowMs - m_lastForgetMs >= 1000 || m_failures.size() >= m_limits.maxRecords)
    {
        m_lastForgetMs = nowMs;
        for (auto it = m_failures.begin(); it != m_failures.end();)
            it = nowMs - it->second.lastMs > m_limits.forgetMs ? m_failures.erase(it) : std::next(it);
    }
    if (m_failures.size() >= m_limits.maxRecords && !m_failures.empty())
        m_failures.erase(std::min_element(m_failures.begin(), m_failures.end(),
                                          [](const auto& a, const auto& b)
                                          { return a.second.lastMs < b.second.lastMs; }));
}

uint32_t CLoginGuard::HeldBackMs(const std::string& address, const std::string& name, uint64_t nowMs) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_failures.find(Pair(address, name));
    if (it == m_failures.end() || it->second.heldUntilMs <= nowMs)
        return 0;
    return static_cast<uint32_t>(it->second.heldUntilMs - nowMs);
}

uint32_t CLoginGuard::OnFailure(const std::string& address, const std::string& name, uint64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Pair key(address, name);
    Forget(nowMs);
    SFailures& f = m_failures[key];
    if (nowMs - f.lastMs > m_limits.forgetMs)
        f = SFailures();
    f.count = std::min(f.count + 1, 1 << 20);
    f.lastMs = nowMs;
    const int over = f.count - m_limits.freeFailures;
    if (over <= 0)
        return 0;
    uint64_t delay = m_limits.firstDelayMs;
    for (int i = 1; i < over && delay < m_limits.maxDelayMs; ++i)
        delay *= 2;
    delay = std::min<uint64_t>(delay, m_limits.maxDelayMs);
    f.heldUntilMs = nowMs + delay;
    return static_cast<uint32_t>(delay);
}

void CLoginGuard::OnSuccess(const std::string& address, const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_failures.erase(Pair(address, name));
}

size_t CLoginGuard::Records() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failures.size();
}

bool CLoginGuard::BeginWait(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return Take(m_waitingByAddress, m_waiting, address, m_limits.maxWaiting, m_limits.maxWaitingPerAddress);
}

void CLoginGuard::EndWait(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Give(m_waitingByAddress, m_waiting, address);
}

int CLoginGuard::BeginCheck(const std::string& address, const std::string& name,
                            const std::function<bool()>& stopped)
{
    std::unique_lock<std::mutex> lock(m_lock);
    auto known = m_failures.find(Pair(address, name));
    const bool failed = known != m_failures.end() && known->second.count > 0;
    std::deque<uint64_t>& queue = failed ? m_failedQueue : m_freshQueue;
    const uint64_t ticket = m_nextTicket++;
    queue.push_back(ticket);
    // Pairs that failed before never take the last check: one is always free for the others.
    const size_t failedMax = m_limits.maxChecks > 1 ? m_limits.maxChecks - 1 : 1;
    for (;;)
    {
        const bool turn =
            m_checks < m_limits.maxChecks &&
            (failed ? m_freshQueue.empty() && m_failedChecks < failedMax && m_failedQueue.front() == ticket
                    : m_freshQueue.front() == ticket);
        if (turn)
        {
            queue.pop_front();
            ++m_checks;
            m_failedChecks += failed ? 1 : 0;
            // The next in line may be free to go too.
            m_checkDone.notify_all();
            return failed ? CHECK_FAILED_BEFORE : CHECK_FRESH;
        }
        if (stopped())
        {
            queue.erase(std::find(queue.begin(), queue.end(), ticket));
            m_checkDone.notify_all();
            return CHECK_STOPPED;
        }
        m_checkDone.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void CLoginGuard::EndCheck(int check)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_checks > 0)
            --m_checks;
        if (check == CHECK_FAILED_BEFORE && m_failedChecks > 0)
            --m_failedChecks;
    }
    m_checkDone.notify_all();
}
