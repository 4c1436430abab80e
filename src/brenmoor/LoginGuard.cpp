/*
 * Rations logins per source so that one caller cannot use up connections, pending logins, waits or
 * password checks. CLoginGuard keeps its tables and counters behind the one mutex m_lock; the
 * private helpers expect it to be held already, since the public methods take it themselves.
 * Failures recorded by OnFailure feed both the hold-back time and the rank that decides who is
 * checked next. BeginCheck queues a login by that rank and blocks until its turn. What is taken
 * must be given back once: TakeConnection or ForceConnection by DropConnection, Admit by Release,
 * BeginWait by EndWait, a granted BeginCheck by EndCheck.
 */
#include "LoginGuard.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <tuple>

namespace
{
// Both limits are tested before either count changes, so a refusal leaves the counts as they were
// and needs no Give.
bool Take(std::map<std::string, size_t>& bySource, size_t& total, const std::string& source, size_t maxTotal,
          size_t maxPerSource)
{
    if (total >= maxTotal)
        return false;
    size_t& mine = bySource[source];
    if (mine >= maxPerSource)
        return false;
    ++mine;
    ++total;
    return true;
}

// A source that holds nothing is ignored, so a surplus Give cannot push the total below zero. The
// entry goes with its last unit, which keeps the map as small as the sources holding something
// now.
void Give(std::map<std::string, size_t>& bySource, size_t& total, const std::string& source)
{
    auto it = bySource.find(source);
    if (it == bySource.end() || it->second == 0)
        return;
    if (--it->second == 0)
        bySource.erase(it);
    --total;
}

// Drops the records quiet longer than forgetMs, and the quietest one while the table is full.
template <typename Key, typename Value, typename LastMs>
void Prune(std::map<Key, Value>& table, uint64_t nowMs, uint64_t forgetMs, size_t maxRecords, bool sweep,
           LastMs lastMs)
{
    if (sweep)
        for (auto it = table.begin(); it != table.end();)
            it = nowMs - lastMs(it->second) > forgetMs ? table.erase(it) : std::next(it);
    // Runs even without a sweep, so the size bound does not wait for the next one. One record
    // goes, which makes room for the one the caller is about to add.
    if (table.size() >= maxRecords && !table.empty())
        table.erase(std::min_element(table.begin(), table.end(),
                                     [&](const auto& a, const auto& b)
                                     { return lastMs(a.second) < lastMs(b.second); }));
}
} // namespace

// Compares field by field, the first difference deciding. As false sorts before true, a login with
// no recent failure and use 9 comes before one that failed and has use 0; order only breaks a full
// tie.
bool SLoginRank::operator<(const SLoginRank& o) const
{
    return std::tie(failed, use, untrusted, turnMs, order) <
           std::tie(o.failed, o.use, o.untrusted, o.turnMs, o.order);
}

// Local peers are grouped by user id, not by address, so one user's connections share one set of
// limits. Local peers whose owner is unknown all share a single source and are never trusted.
std::string LoginSource(EPeerOwner owner, uid_t uid, uid_t ownUid, const std::string& address, bool& trusted)
{
    trusted = false;
    switch (owner)
    {
    case PEER_OWNER_FOUND:
        trusted = IsTrustedLocalUser(uid, ownUid);
        return "local user " + std::to_string(uid);
    case PEER_OWNER_REMOTE:
        return address;
    case PEER_OWNER_UNKNOWN:
        break;
    }
    return "local user unknown";
}

bool CLoginGuard::TakeConnection(const std::string& source, bool trusted)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // SIZE_MAX switches the total limit off: only the source's own share can refuse, while the
    // total is still counted for Connections.
    return Take(m_connections, m_connectionCount, source, SIZE_MAX,
                trusted ? m_limits.maxTrustedConnections : m_limits.maxConnectionsPerSource);
}

void CLoginGuard::DropConnection(const std::string& source)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Give(m_connections, m_connectionCount, source);
}

// Counts a connection without asking the limits, so a source can rise above its share; OverShare
// reports that.
void CLoginGuard::ForceConnection(const std::string& source)
{
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_connections[source];
    ++m_connectionCount;
}

bool CLoginGuard::OverShare(const std::string& source, bool trusted) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_connections.find(source);
    // Strictly greater: with a limit of 8, the eighth connection is within the share, and only a
    // forced ninth makes this true.
    return it != m_connections.end() &&
           it->second > (trusted ? m_limits.maxTrustedConnections : m_limits.maxConnectionsPerSource);
}

size_t CLoginGuard::Connections() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_connectionCount;
}

// Trusted logins pass the total limit but still add to m_pending, and the limit per source holds
// for them too. The text in why is set only on refusal.
bool CLoginGuard::Admit(const std::string& source, bool trusted, std::string& why)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The total bounds what many remote addresses can hold together; the system's own user and
    // root are not counted against it, or such a flood would keep the administrator out.
    const size_t total = trusted ? SIZE_MAX : m_limits.maxPending;
    if (m_pending >= total)
    {
        why = std::to_string(m_pending) + " logins pending";
        return false;
    }
    // The total was tested above under the same lock, so a refusal here comes from the source's
    // own limit, and the message can name that count.
    if (!Take(m_pendingBySource, m_pending, source, total, m_limits.maxPendingPerSource))
    {
        why = std::to_string(m_pendingBySource[source]) + " logins pending from this source";
        return false;
    }
    return true;
}

void CLoginGuard::Release(const std::string& source)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Give(m_pendingBySource, m_pending, source);
}

size_t CLoginGuard::Pending() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pending;
}

void CLoginGuard::Forget(uint64_t nowMs)
{
    // Old records go, so that the tables stay as small as the sources failing now; looked at once
    // a second at most, since a flood of failures comes many a second.
    const bool sweep = nowMs - m_lastForgetMs >= 1000;
    if (sweep)
        m_lastForgetMs = nowMs;
    auto last = [](const SFailures& f) { return f.lastMs; };
    Prune(m_failures, nowMs, m_limits.forgetMs, m_limits.maxRecords, sweep, last);
    Prune(m_sourceFailures, nowMs, m_limits.forgetMs, m_limits.maxRecords, sweep, last);
    // A bucket that has filled up again is as good as none.
    const uint64_t refillMs = uint64_t{m_limits.guessBurst} * m_limits.guessIntervalMs;
    Prune(m_guesses, nowMs, refillMs, m_limits.maxRecords, sweep, [](const SBucket& b) { return b.lastMs; });
}

// Records one failure and returns the delay it earns. With free 3, a first delay of 1000 and a
// maximum of 60000, failures 1 to 3 return 0, the 4th 1000, the 5th 2000, the 6th 4000, and from
// the 10th on it stays at 60000.
uint32_t CLoginGuard::Count(SFailures& f, int free, uint64_t nowMs) const
{
    if (nowMs - f.lastMs > m_limits.forgetMs)
        f = SFailures();
    // The cap keeps the int from overflowing under an endless run of failures.
    f.count = std::min(f.count + 1, 1 << 20);
    f.lastMs = nowMs;
    const int over = f.count - free;
    if (over <= 0)
        return 0;
    uint64_t delay = m_limits.firstDelayMs;
    for (int i = 1; i < over && delay < m_limits.maxDelayMs; ++i)
        delay *= 2;
    delay = std::min<uint64_t>(delay, m_limits.maxDelayMs);
    // A hold already set is never shortened by a later, smaller one.
    f.heldUntilMs = std::max(f.heldUntilMs, nowMs + delay);
    return static_cast<uint32_t>(delay);
}

bool CLoginGuard::Known(const std::string& source, const std::string& name) const
{
    return m_known.find(Pair(source, name)) != m_known.end();
}

// Returns the milliseconds still to wait, 0 when free: a hold until 5000 asked at 3500 gives 1500.
// The hold of this very source and name applies to trusted users as well.
uint32_t CLoginGuard::HeldBackMs(const std::string& source, const std::string& name, uint64_t nowMs,
                                 bool trusted) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    uint64_t until = 0;
    auto pair = m_failures.find(Pair(source, name));
    if (pair != m_failures.end())
        until = pair->second.heldUntilMs;
    // The source's failures under other names hold back only names it has no way in to: a trusted
    // user's login is checked, and a right password lets it in.
    auto whole = m_sourceFailures.find(source);
    if (whole != m_sourceFailures.end() && !trusted && !Known(source, name))
        until = std::max(until, whole->second.heldUntilMs);
    return until <= nowMs ? 0 : static_cast<uint32_t>(until - nowMs);
}

uint32_t CLoginGuard::OnFailure(const std::string& source, const std::string& name, uint64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Pruning comes before counting, so the records made or updated below cannot be the ones
    // dropped.
    Forget(nowMs);
    const uint32_t pair = Count(m_failures[Pair(source, name)], m_limits.freeFailures, nowMs);
    const uint32_t whole = Count(m_sourceFailures[source], m_limits.freeSourceFailures, nowMs);
    return std::max(pair, whole);
}

// Clears only the failures of this source and name. The source's overall failures stay, so one
// working account does not wipe out its guesses at other names.
void CLoginGuard::OnSuccess(const std::string& source, const std::string& name, uint64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_failures.erase(Pair(source, name));
    const Pair key(source, name);
    // Only a new pair needs room; the pair whose last success is oldest makes way. A repeated
    // login just renews its time.
    if (m_known.find(key) == m_known.end() && m_known.size() >= m_limits.maxKnown)
        m_known.erase(std::min_element(m_known.begin(), m_known.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
    m_known[key] = nowMs;
}

size_t CLoginGuard::Records() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failures.size() + m_sourceFailures.size() + m_guesses.size() + m_use.size();
}

// Sums a ring of counters, one per time step. If kUseSteps were 6 and a step 10000 ms, time 125000
// is step 12 and the window covers steps 7 to 12. With the last count in step 9, only 7, 8 and 9
// are added: the slots for 10 to 12 still hold older steps.
uint32_t CLoginGuard::UseLocked(const std::string& source, uint64_t nowMs) const
{
    auto it = m_use.find(source);
    if (it == m_use.end())
        return 0;
    const SUse& u = it->second;
    const uint64_t stepMs = std::max<uint64_t>(m_limits.useWindowMs / kUseSteps, 1);
    // A caller's time may lie before the last counted step; the later of the two is used.
    const uint64_t now = std::max(nowMs / stepMs, u.step);
    if (now >= u.step + kUseSteps)
        return 0;
    // The steps of the window that ends now, up to the last one counted.
    uint32_t n = 0;
    for (uint64_t s = now + 1 >= kUseSteps ? now + 1 - kUseSteps : 0; s <= u.step; ++s)
        n += u.counts[s % kUseSteps];
    return n;
}

void CLoginGuard::CountCheck(const std::string& source, uint64_t nowMs)
{
    const uint64_t stepMs = std::max<uint64_t>(m_limits.useWindowMs / kUseSteps, 1);
    const uint64_t now = nowMs / stepMs;
    const bool sweep = nowMs - m_lastUseSweepMs >= 1000;
    if (sweep)
        m_lastUseSweepMs = nowMs;
    // A source already in the table needs no room, so its check evicts nobody. The minimum in the
    // lambda keeps a lastMs later than nowMs from wrapping the unsigned age to a huge value and
    // dropping a fresh record.
    if (m_use.find(source) == m_use.end())
        Prune(m_use, nowMs, m_limits.forgetMs, m_limits.maxRecords, sweep,
              [nowMs](const SUse& u) { return std::min(u.lastMs, nowMs); });
    SUse& u = m_use[source];
    // Steps gone by since the last count start again from nothing.
    for (uint64_t s = u.step + 1; s <= now && s <= u.step + kUseSteps; ++s)
        u.counts[s % kUseSteps] = 0;
    // The step never moves back: a check with an earlier time is counted in the latest step.
    u.step = std::max(u.step, now);
    u.counts[u.step % kUseSteps] = std::min<uint32_t>(u.counts[u.step % kUseSteps] + 1, 1u << 30);
    u.lastMs = std::max(u.lastMs, nowMs);
}

SLoginRank CLoginGuard::RankLocked(const std::string& source, const std::string& name, bool trusted,
                                   uint64_t arrivedMs, uint64_t order, uint32_t extraUse,
                                   uint64_t nowMs) const
{
    SLoginRank r;
    r.failed = FailedBeforeLocked(source, name, trusted, nowMs);
    // extraUse lets the caller add uses that the table does not hold yet.
    r.use = UseLocked(source, nowMs) + extraUse;
    r.untrusted = !trusted;
    auto it = m_use.find(source);
    // A source's turn comes round from its last check, as in a round; a new one joins it at the end.
    r.turnMs = it != m_use.end() ? it->second.lastMs : arrivedMs;
    r.order = order;
    return r;
}

SLoginRank CLoginGuard::Rank(const std::string& source, const std::string& name, bool trusted,
                             uint64_t arrivedMs, uint64_t order, uint32_t extraUse, uint64_t nowMs) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return RankLocked(source, name, trusted, arrivedMs, order, extraUse, nowMs);
}

bool CLoginGuard::BeginWait(const std::string& source)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return Take(m_waitingBySource, m_waiting, source, m_limits.maxWaiting, m_limits.maxWaitingPerSource);
}

void CLoginGuard::EndWait(const std::string& source)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Give(m_waitingBySource, m_waiting, source);
}

// Follows the same scope as HeldBackMs, but looks at forgetMs instead of the hold, so a login
// still ranks behind the others after its hold has run out.
bool CLoginGuard::FailedBeforeLocked(const std::string& source, const std::string& name, bool trusted,
                                     uint64_t nowMs) const
{
    auto recent = [&](const SFailures& f) { return f.count > 0 && nowMs - f.lastMs <= m_limits.forgetMs; };
    auto pair = m_failures.find(Pair(source, name));
    if (pair != m_failures.end() && recent(pair->second))
        return true;
    if (trusted || Known(source, name))
        return false;
    auto whole = m_sourceFailures.find(source);
    return whole != m_sourceFailures.end() && recent(whole->second);
}

bool CLoginGuard::FailedBefore(const std::string& source, const std::string& name, bool trusted,
                               uint64_t nowMs) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return FailedBeforeLocked(source, name, trusted, nowMs);
}

// A bucket per name, shared by all sources, with credit in milliseconds. With burst 3 and interval
// 10000 it starts at 30000 and three guesses empty it; one 4 s later finds 4000 and is refused,
// and 6 s after that the credit is 10000 and one passes. A refusal costs no credit.
bool CLoginGuard::TakeGuess(const std::string& name, uint64_t nowMs)
{
    Forget(nowMs);
    const uint64_t full = uint64_t{m_limits.guessBurst} * m_limits.guessIntervalMs;
    auto [it, added] = m_guesses.try_emplace(name);
    SBucket& b = it->second;
    if (added)
        b.creditMs = full;
    else
        b.creditMs = std::min(full, b.creditMs + (nowMs > b.lastMs ? nowMs - b.lastMs : 0));
    b.lastMs = std::max(b.lastMs, nowMs);
    if (b.creditMs < m_limits.guessIntervalMs)
        return false;
    b.creditMs -= m_limits.guessIntervalMs;
    return true;
}

// Only names the ticket that may go now, 0 for none; the waiting thread that owns it does the
// rest.
uint64_t CLoginGuard::NextTicket(uint64_t nowMs, bool& failed) const
{
    // By use: logins without recent failures first, then those of the sources with the fewest
    // checks lately, then the source whose last check is oldest. One that failed before never takes
    // the last check, so one is always free for the others.
    const auto [fresh, before] =
        PickByRank(m_queues, [&](const std::string& source, const STicket& t)
                   { return RankLocked(source, t.name, t.trusted, t.arrivedMs, t.ticket, 0, nowMs); });
    if (fresh.found)
    {
        failed = false;
        return fresh.login->ticket;
    }
    // With maxChecks 3, at most 2 checks run for logins that failed before. With maxChecks 1 the
    // bound stays 1, or such logins would wait forever.
    const size_t failedMax = m_limits.maxChecks > 1 ? m_limits.maxChecks - 1 : 1;
    if (!before.found || m_failedChecks >= failedMax)
        return 0;
    failed = true;
    return before.login->ticket;
}

void CLoginGuard::Leave(const std::string& source, uint64_t ticket)
{
    auto queue = m_queues.find(source);
    if (queue == m_queues.end())
        return;
    auto& tickets = queue->second;
    tickets.erase(
        std::remove_if(tickets.begin(), tickets.end(), [&](const STicket& t) { return t.ticket == ticket; }),
        tickets.end());
    if (tickets.empty())
        m_queues.erase(queue);
}

// Blocks until the login may be checked, is over the guess bound or is stopped. The stopped
// callback runs with m_lock held, so it must not call back into this guard.
int CLoginGuard::BeginCheck(const std::string& source, const std::string& name, bool trusted, uint64_t nowMs,
                            const std::function<bool()>& stopped)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (stopped())
        return CHECK_STOPPED;
    // The order matters: trusted users and known pairs never reach TakeGuess, so guesses by others
    // at a name cannot lock them out. A guess spent here is not returned if the login stops while
    // queued.
    if (!trusted && !Known(source, name) && !TakeGuess(name, nowMs))
        return CHECK_OVER_BOUND;
    const uint64_t ticket = m_nextTicket++;
    m_queues[source].push_back(STicket{ticket, name, trusted, nowMs});
    const auto started = std::chrono::steady_clock::now();
    for (;;)
    {
        if (stopped())
        {
            Leave(source, ticket);
            // The ticket that left may have been first in line, so the others look again.
            m_checkDone.notify_all();
            return CHECK_STOPPED;
        }
        // The caller's clock is carried forward by the time spent waiting, so ranks and use are
        // judged as of now, not of arrival.
        const uint64_t now =
            nowMs + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count());
        bool failed = false;
        if (m_checks < m_limits.maxChecks && NextTicket(now, failed) == ticket)
        {
            Leave(source, ticket);
            CountCheck(source, now);
            ++m_checks;
            m_failedChecks += failed ? 1 : 0;
            // The next in line may be free to go too.
            m_checkDone.notify_all();
            // The result records which count was raised; EndCheck needs the same value to lower it
            // again.
            return failed ? CHECK_FAILED_BEFORE : CHECK_FRESH;
        }
        // Woken when a check ends; now and then regardless, to see whether the client has gone.
        m_checkDone.wait_for(lock, std::chrono::milliseconds(100));
    }
}

// Counts logins still waiting for a check; those being checked have left their queue.
size_t CLoginGuard::Queued() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const auto& [source, tickets] : m_queues)
        n += tickets.size();
    return n;
}

// Call it only for CHECK_FRESH or CHECK_FAILED_BEFORE: the other results took no check, and ending
// one would free a place another login still uses.
void CLoginGuard::EndCheck(int check)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_checks > 0)
            --m_checks;
        if (check == CHECK_FAILED_BEFORE && m_failedChecks > 0)
            --m_failedChecks;
    }
    // All waiters are woken, because only the one whose ticket is picked can go on and a single
    // wake-up might reach another.
    m_checkDone.notify_all();
}
