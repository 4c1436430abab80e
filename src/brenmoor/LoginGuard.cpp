#include "LoginGuard.h"

#include <algorithm>

bool CLoginGuard::Admit(const std::string& address, std::string& why)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_pending >= m_limits.maxPending)
    {
        why = std::to_string(m_pending) + " logins pending";
        return false;
    }
    size_t& mine = m_pendingByAddress[address];
    if (mine >= m_limits.maxPendingPerAddress)
    {
        why = std::to_string(mine) + " logins pending from this address";
        return false;
    }
    ++mine;
    ++m_pending;
    return true;
}

void CLoginGuard::Release(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_pendingByAddress.find(address);
    if (it == m_pendingByAddress.end() || it->second == 0)
        return;
    if (--it->second == 0)
        m_pendingByAddress.erase(it);
    --m_pending;
}

size_t CLoginGuard::Pending() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pending;
}

uint32_t CLoginGuard::OnFailure(const std::string& address, uint64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Old records go, so that the table stays as small as the addresses failing now.
    for (auto it = m_failures.begin(); it != m_failures.end();)
        it = nowMs - it->second.lastMs > m_limits.forgetMs ? m_failures.erase(it) : std::next(it);
    SFailures& f = m_failures[address];
    f.count = std::min(f.count + 1, 1 << 20);
    f.lastMs = nowMs;
    const int over = f.count - m_limits.freeFailures;
    if (over <= 0)
        return 0;
    uint64_t delay = m_limits.firstDelayMs;
    for (int i = 1; i < over && delay < m_limits.maxDelayMs; ++i)
        delay *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(delay, m_limits.maxDelayMs));
}

void CLoginGuard::OnSuccess(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_failures.erase(address);
}
