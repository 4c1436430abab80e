// Bounds on logins in progress (a Login received, its password being checked) and on repeated
// failures, kept per source: who asks. The source of a local peer is the user its socket belongs
// to (every local user shares 127.0.0.1), of a remote peer its address; one source never uses up
// what another needs.
// - Each source holds a share of the connections the listener and the logins keep (from accept to
//   the login's end): one over it is closed as it is accepted, so that a flood of one source stays
//   out of the listen queue and costs nothing but the accept.
// - A login slot is held only while the password is checked, and each source has a share of them.
// - The slow checks run a few at a time, taken by use: logins without recent failures first, then
//   those of sources that had fewer checks lately (whatever their outcome), so that a source that
//   logs in now and then is never behind one in a loop; among sources with as many, the system's
//   own user and root first, then the one whose last check is oldest (a new source from the moment
//   its login came). Logins that failed before never take the last check.
// - A failed login's answer waits longer for each further failure of the same source and login,
//   and of the source under any login; while it waits, that source's logins of the name are
//   answered unchecked. Failures count against the account they failed on: those under other
//   names hold back only names the source never logged in to (for the system's own user and root,
//   none: their logins are checked, and a right password logs in). The wait holds no slot and
//   touches no other source.
// - Guesses at one account from sources that never logged in to it are bounded per account (a
//   small burst, then one check per interval); those over the bound are refused unchecked. A
//   source that logged in to the account before, or a trusted local user, keeps its own way in.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>

#include "PeerUser.h"

// Who asks for a login: a local peer is the user its socket belongs to, one whose user cannot be
// told is the one shared unknown local source (never another user), a remote peer is its address.
// trusted: the system's own user or root, which may read the database anyway.
std::string LoginSource(EPeerOwner owner, uid_t uid, uid_t ownUid, const std::string& address, bool& trusted);

struct SLoginLimits
{
    // Connections one source holds at once, waiting for their first message, their check or
    // their answer; the system's own user and root have a larger share of their own.
    size_t maxConnectionsPerSource = 64;
    size_t maxTrustedConnections = 4096;
    size_t maxPending = 256;         // logins in progress at once
    size_t maxPendingPerSource = 32; // of those, from one source
    size_t maxChecks = 2;            // password checks running at once
    int freeFailures = 3;            // failures of a source and login answered at once
    int freeSourceFailures = 10;     // failures of a source under any logins answered at once
    uint32_t firstDelayMs = 250;     // the next failure's wait, doubled for each one after it
    uint32_t maxDelayMs = 8000;
    uint32_t forgetMs = 15 * 60000;   // failures older than this are forgotten
    size_t maxRecords = 65536;        // records of each table; beyond it the longest quiet one goes
    size_t maxWaiting = 1024;         // failed logins waiting for their answer at once
    size_t maxWaitingPerSource = 256; // of those, from one source (a wait is a sleeping thread)
    // Checks of one account for sources that never logged in to it: a burst, then one an interval.
    uint32_t guessBurst = 5;
    uint32_t guessIntervalMs = 1000;
    size_t maxKnown = 4096; // (login, source) pairs remembered as having logged in
    // A source's checks count for its logins' turn this long (counted in steps of a sixth of it).
    uint32_t useWindowMs = 60000;
};

// Where a login stands in the order of checks (the smaller first).
struct SLoginRank
{
    bool failed = false;   // recent failures that count against it: after all the others
    uint32_t use = 0;      // checks its source had lately
    bool untrusted = true; // among as many checks, the system's own user and root first: after a
                           // restart every source has none, and the operator must not wait for all
    uint64_t turnMs = 0;   // its source's last check began, or (none remembered) the login came
    uint64_t order = 0;    // first come, first served
    bool operator<(const SLoginRank& o) const;
};

// The login to check next among queues of logins per source, each queue in the order its logins
// came (so only a source's first login of each kind is ranked): the best without recent failures,
// and the best with (taken only when none without waits). rankOf(source, login) gives the rank.
template <typename Queues, typename RankOf> auto PickByRank(Queues& queues, RankOf rankOf)
{
    using Iterator = decltype(queues.begin()->second.begin());
    struct SPicked
    {
        bool found = false;
        SLoginRank rank;
        const typename Queues::key_type* source = nullptr;
        Iterator login{};
    };
    SPicked fresh;
    SPicked failed;
    for (auto& [source, logins] : queues)
    {
        bool sawFailed = false;
        for (auto it = logins.begin(); it != logins.end(); ++it)
        {
            const SLoginRank r = rankOf(source, *it);
            SPicked& best = r.failed ? failed : fresh;
            if (!(r.failed && sawFailed) && (!best.found || r < best.rank))
                best = SPicked{true, r, &source, it};
            if (!r.failed)
                break;
            sawFailed = true;
        }
    }
    return std::pair<SPicked, SPicked>{fresh, failed};
}

class CLoginGuard
{
public:
    explicit CLoginGuard(SLoginLimits limits = {}) : m_limits(limits) {}

    // A connection just accepted: false when its source holds its share already (it is closed).
    // Each true is given back with DropConnection when the connection is closed or becomes a session.
    bool TakeConnection(const std::string& source, bool trusted);
    void DropConnection(const std::string& source);
    // Counts a connection over the source's share, for one that takes the place of the source's
    // own oldest (which is then dropped).
    void ForceConnection(const std::string& source);
    bool OverShare(const std::string& source, bool trusted) const;
    size_t Connections() const;

    // Takes a login slot for the source; false (why says which bound) when none is free. A trusted
    // local user is held to its own share only, never to the total.
    bool Admit(const std::string& source, bool trusted, std::string& why);
    void Release(const std::string& source);
    size_t Pending() const;

    // How long the source's last failures still hold its logins of that name back (0: checked).
    uint32_t HeldBackMs(const std::string& source, const std::string& name, uint64_t nowMs,
                        bool trusted = false) const;
    // Whether the source's login of the name goes after the others (recent failures that count
    // against it).
    bool FailedBefore(const std::string& source, const std::string& name, bool trusted, uint64_t nowMs) const;
    // The login's place in the order of checks; extraUse: its source's logins on their way to a
    // check, not counted yet.
    SLoginRank Rank(const std::string& source, const std::string& name, bool trusted, uint64_t arrivedMs,
                    uint64_t order, uint32_t extraUse, uint64_t nowMs) const;
    // Counts a failed login of the source; the time its answer waits.
    uint32_t OnFailure(const std::string& source, const std::string& name, uint64_t nowMs);
    // The source has logged in to the account: it is known to it from now on.
    void OnSuccess(const std::string& source, const std::string& name, uint64_t nowMs);
    size_t Records() const;

    // Waits for a turn to check the password (stopped, asked on every wake and before the turn is
    // taken, ends the wait: a client that has gone takes no check). A check begun is ended with
    // EndCheck; CHECK_STOPPED and CHECK_OVER_BOUND take none.
    enum ECheck
    {
        CHECK_STOPPED,
        CHECK_OVER_BOUND, // a guess over the account's bound: refused unchecked
        CHECK_FRESH,      // of a source without recent failures
        CHECK_FAILED_BEFORE,
    };
    // trusted: a local user that may act for the system (known to every account).
    int BeginCheck(const std::string& source, const std::string& name, bool trusted, uint64_t nowMs,
                   const std::function<bool()>& stopped);
    void EndCheck(int check);
    // Logins waiting for their check.
    size_t Queued() const;

    // A failed login's answer starts its wait; false when too many wait already (it is then
    // closed unanswered). Each true is ended by EndWait.
    bool BeginWait(const std::string& source);
    void EndWait(const std::string& source);

private:
    using Pair = std::pair<std::string, std::string>; // (source, login)
    struct SFailures
    {
        int count = 0;
        uint64_t lastMs = 0;
        uint64_t heldUntilMs = 0;
    };
    static constexpr size_t kUseSteps = 6;
    struct SUse
    {
        uint32_t counts[kUseSteps] = {}; // checks per step, the newest at step % kUseSteps
        uint64_t step = 0;               // the newest step counted
        uint64_t lastMs = 0;             // when its last check began
    };
    struct SBucket
    {
        uint64_t creditMs = 0; // one check costs one interval of credit
        uint64_t lastMs = 0;
    };
    void Forget(uint64_t nowMs);
    uint32_t Count(SFailures& f, int free, uint64_t nowMs) const;
    bool FailedBeforeLocked(const std::string& source, const std::string& name, bool trusted,
                            uint64_t nowMs) const;
    bool Known(const std::string& source, const std::string& name) const;
    // Checks the source had within the last useWindowMs, whatever their outcome.
    uint32_t UseLocked(const std::string& source, uint64_t nowMs) const;
    SLoginRank RankLocked(const std::string& source, const std::string& name, bool trusted,
                          uint64_t arrivedMs, uint64_t order, uint32_t extraUse, uint64_t nowMs) const;
    // A check of the source begins.
    void CountCheck(const std::string& source, uint64_t nowMs);
    // The ticket whose turn it is (0: none may go now).
    uint64_t NextTicket(uint64_t nowMs, bool& failed) const;
    bool TakeGuess(const std::string& name, uint64_t nowMs);
    void Leave(const std::string& source, uint64_t ticket);

    SLoginLimits m_limits;
    mutable std::mutex m_lock;
    size_t m_pending = 0;
    std::map<std::string, size_t> m_pendingBySource;
    std::map<Pair, SFailures> m_failures;
    std::map<std::string, SFailures> m_sourceFailures;
    std::map<std::string, SBucket> m_guesses; // per login
    std::map<Pair, uint64_t> m_known;         // (source, login) -> last login
    std::map<std::string, SUse> m_use;        // per source
    uint64_t m_lastForgetMs = 0;
    uint64_t m_lastUseSweepMs = 0;
    size_t m_waiting = 0;
    std::map<std::string, size_t> m_waitingBySource;
    std::condition_variable m_checkDone;
    size_t m_checks = 0;
    size_t m_failedChecks = 0; // of those, of sources that failed before
    uint64_t m_nextTicket = 1;
    std::map<std::string, size_t> m_connections; // per source
    size_t m_connectionCount = 0;
    struct STicket
    {
        uint64_t ticket;
        std::string name;
        bool trusted;
        uint64_t arrivedMs;
    };
    // Checks waiting, per source, each source's in the order they came.
    std::map<std::string, std::deque<STicket>> m_queues;
};
