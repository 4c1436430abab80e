/*
 * Limits how many event rows reach a writer callback. Add writes a row in full for an address new
 * to its kind while that kind's budget lasts, and otherwise counts the event; a background thread
 * turns the counts into one summary row per kind when the period ends. m_lock guards the counters
 * and m_writeLock serializes the writer, which is called without m_lock held. Destruction stops
 * the thread, then flushes what is still counted.
 */
#include "EventSummary.h"

#include <chrono>
#include <vector>

#include "XmlText.h"

namespace
{
constexpr size_t kMaxEventText = 100;

uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
} // namespace

CEventSummary::CEventSummary(Writer writer) : CEventSummary(std::move(writer), SLimits{}) {}

CEventSummary::CEventSummary(Writer writer, SLimits limits) : m_writer(std::move(writer)), m_limits(limits)
{
    // Started in the body, so the thread finds every member already initialized.
    m_thread = std::thread([this] { Run(); });
}

CEventSummary::~CEventSummary()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Set under the lock so that Run cannot miss the stop between testing m_stop and starting
        // to wait.
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
    Flush();
}

// For example, 12 events from 3 addresses in 60000 ms give "12 more in 60000 ms from 3 addresses;
// last: ...". The counts come first, so the length limit cuts the last event's text.
std::string CEventSummary::SummaryText(uint64_t count, size_t addresses, uint64_t ms, const std::string& last)
{
    std::string head = std::to_string(count) + " more in " + std::to_string(ms) + " ms";
    if (addresses > 1)
        head += " from " + std::to_string(addresses) + " addresses";
    return Utf8Prefix(head + "; last: " + last, kMaxEventText);
}

void CEventSummary::Forget(uint64_t now)
{
    // Scans at most once a second unless the map is full, so an entry can outlive quietMs a
    // little.
    if (now - m_lastForget < 1000 && m_seen.size() < m_limits.maxAddresses)
        return;
    m_lastForget = now;
    for (auto it = m_seen.begin(); it != m_seen.end();)
        it = now - it->second > m_limits.quietMs ? m_seen.erase(it) : std::next(it);
}

void CEventSummary::Add(const std::string& kind, const std::string& address, const std::string& text,
                        int32_t type)
{
    const std::string row = Utf8Prefix(XmlSafeText(text), kMaxEventText);
    const uint64_t now = NowMs();
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Forget(now);
        SKind& k = m_kinds[kind];
        // The budget holds for every window of a period: a row in full only when the oldest of
        // the last budget's worth is a period old.
        while (!k.fullTimes.empty() && now - k.fullTimes.front() >= m_limits.periodMs)
            k.fullTimes.pop_front();
        const auto key = std::make_pair(kind, address);
        auto seen = m_seen.find(key);
        // Every repeat renews the entry, so an address gets a full row again only after falling
        // silent for longer than quietMs.
        if (seen != m_seen.end())
            seen->second = now;
        else if (m_seen.size() < m_limits.maxAddresses && k.fullTimes.size() < m_limits.fullPerPeriod)
        {
            m_seen.emplace(key, now);
            k.fullTimes.push_back(now);
            full = true;
        }
        if (!full)
        {
            // Zero means no period is open. Run may be waiting without a deadline, so it is woken
            // to pick up this one.
            if (k.periodEnd == 0)
            {
                k.periodStart = now;
                k.periodEnd = now + m_limits.periodMs;
                m_wake.notify_one();
            }
            ++k.count;
            // Bounds memory; beyond this the reported address count stops growing while the event
            // count goes on.
            if (k.addresses.size() < 100000)
                k.addresses.insert(address);
            k.last = row;
            k.type = type;
        }
    }
    if (full)
    {
        std::lock_guard<std::mutex> write(m_writeLock);
        m_writer(row, type);
    }
}

void CEventSummary::CollectDue(uint64_t now, bool all, std::vector<SRow>& rows)
{
    for (auto& [name, k] : m_kinds)
    {
        if (k.periodEnd == 0 || (!all && k.periodEnd > now))
            continue;
        // A period without counted events closes the kind, and no empty summary is written.
        if (k.count == 0)
        {
            k.periodEnd = 0;
            continue;
        }
        rows.push_back({SummaryText(k.count, k.addresses.size(), now - k.periodStart, k.last), k.type});
        k.count = 0;
        k.addresses.clear();
        k.last.clear();
        // Another period follows: the next events of the kind are counted again, not written.
        k.periodStart = now;
        k.periodEnd = now + m_limits.periodMs;
    }
}

void CEventSummary::Flush()
{
    std::vector<SRow> rows;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        CollectDue(NowMs(), true, rows);
    }
    std::lock_guard<std::mutex> write(m_writeLock);
    for (const SRow& r : rows)
        m_writer(r.text, r.type);
}

void CEventSummary::Run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop)
    {
        const uint64_t now = NowMs();
        std::vector<SRow> rows;
        CollectDue(now, false, rows);
        if (!rows.empty())
        {
            lock.unlock();
            {
                std::lock_guard<std::mutex> write(m_writeLock);
                for (const SRow& r : rows)
                    m_writer(r.text, r.type);
            }
            lock.lock();
            // Counters, deadlines and m_stop may have changed while the lock was released, so all
            // are examined again before waiting.
            continue;
        }
        uint64_t next = UINT64_MAX;
        for (const auto& [name, k] : m_kinds)
            if (k.periodEnd != 0)
                next = std::min(next, k.periodEnd);
        if (next == UINT64_MAX)
            m_wake.wait(lock);
        else
            m_wake.wait_for(lock, std::chrono::milliseconds(next > now ? next - now : 0));
    }
}
