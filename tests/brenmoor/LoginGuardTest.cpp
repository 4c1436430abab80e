// The login guard's rules, kept per source (who asks): slots, growing waits after failures, the
// order of the password checks, and the bound on guesses at one account.
#include "LoginGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
const auto never = [] { return false; };

std::string Remote(int i)
{
    return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}
} // namespace

TEST(LoginGuard, SourceIsTheLocalUserOrTheRemoteAddress)
{
    struct Case
    {
        EPeerOwner owner;
        uid_t uid;
        const char* address;
        const char* source;
        bool trusted;
    };
    const uid_t own = 1234;
    const Case cases[] = {
        // Every local user shares 127.0.0.1: the user tells them apart, whatever address it uses.
        {PEER_OWNER_FOUND, 65534, "127.0.0.1", "local user 65534", false},
        {PEER_OWNER_FOUND, 65534, "127.0.3.9", "local user 65534", false},
        {PEER_OWNER_FOUND, 1000, "127.0.0.1", "local user 1000", false},
        // The system's own user and root may read the database anyway.
        {PEER_OWNER_FOUND, own, "127.0.0.1", "local user 1234", true},
        {PEER_OWNER_FOUND, 0, "192.168.1.5", "local user 0", true},
        // An owner that cannot be told is one shared source, never another user and never trusted.
        {PEER_OWNER_UNKNOWN, 0, "127.0.0.1", "local user unknown", false},
        {PEER_OWNER_UNKNOWN, own, "127.0.0.7", "local user unknown", false},
        {PEER_OWNER_REMOTE, 0, "192.0.2.7", "192.0.2.7", false},
        {PEER_OWNER_REMOTE, own, "198.51.100.1", "198.51.100.1", false},
    };
    for (const Case& c : cases)
    {
        bool trusted = !c.trusted;
        EXPECT_EQ(LoginSource(c.owner, c.uid, own, c.address, trusted), c.source) << c.address;
        EXPECT_EQ(trusted, c.trusted) << c.source;
    }
}

TEST(LoginGuard, PendingLoginsAreBoundedPerSourceAndInTotal)
{
    SLoginLimits limits;
    limits.maxPending = 5;
    limits.maxPendingPerSource = 2;
    CLoginGuard guard(limits);
    std::string why;
    EXPECT_TRUE(guard.Admit("local user 65534", false, why));
    EXPECT_TRUE(guard.Admit("local user 65534", false, why));
    EXPECT_FALSE(guard.Admit("local user 65534", false, why));
    EXPECT_EQ(why, "2 logins pending from this source");
    // Other sources still get in, up to the total.
    EXPECT_TRUE(guard.Admit("local user 0", false, why));
    EXPECT_TRUE(guard.Admit("10.0.0.3", false, why));
    EXPECT_TRUE(guard.Admit("10.0.0.4", false, why));
    EXPECT_FALSE(guard.Admit("10.0.0.5", false, why));
    EXPECT_EQ(why, "5 logins pending");
    guard.Release("local user 65534");
    EXPECT_TRUE(guard.Admit("10.0.0.5", false, why));
    EXPECT_FALSE(guard.Admit("local user 65534", false, why)); // the total is full again
    // The system's own user or root still gets in, up to its own share.
    EXPECT_TRUE(guard.Admit("local user 0", true, why));
    EXPECT_FALSE(guard.Admit("local user 0", true, why));
    EXPECT_EQ(why, "2 logins pending from this source");
    guard.Release("local user 0");
    guard.Release("10.0.0.9"); // never admitted: no effect
    EXPECT_EQ(guard.Pending(), 5u);
}

TEST(LoginGuard, FailuresWaitLongerPerSourceAndLoginAndPerSource)
{
    SLoginLimits limits; // 3 free per login, 10 per source; then 250 ms doubling up to 8 s
    struct Step
    {
        const char* name;
        uint32_t wait;  // the answer's wait
        uint32_t other; // how long the source's logins of other names are held back
    };
    // One source: its failures of one login (held back: that login), then new names each time
    // (which the source's own count catches: held back, every login of the source).
    const Step steps[] = {
        {"admin", 0, 0},     {"admin", 0, 0},     {"admin", 0, 0},    {"admin", 250, 0},  {"admin", 500, 0},
        {"admin", 1000, 0},  {"n1", 0, 0},        {"n2", 0, 0},       {"n3", 0, 0},       {"n4", 0, 0},
        {"n5", 250, 250},    {"n6", 500, 500},    {"n7", 1000, 1000}, {"n8", 2000, 2000}, {"n9", 4000, 4000},
        {"n10", 8000, 8000}, {"n11", 8000, 8000},
    };
    CLoginGuard guard(limits);
    uint64_t now = 1000;
    for (const Step& s : steps)
    {
        now += 10000; // each failure after the wait of the one before
        EXPECT_EQ(guard.OnFailure("local user 65534", s.name, now), s.wait) << s.name;
        EXPECT_EQ(guard.HeldBackMs("local user 65534", s.name, now), s.wait) << s.name;
        EXPECT_EQ(guard.HeldBackMs("local user 65534", "other", now), s.other) << s.name;
        EXPECT_EQ(guard.HeldBackMs("local user 65534", s.name, now + s.wait), 0u);
    }
    // Another local user, the same account, the same address: nothing of the above.
    EXPECT_EQ(guard.HeldBackMs("local user 0", "admin", now), 0u);
    EXPECT_EQ(guard.OnFailure("local user 0", "admin", now), 0u);
    // A success clears the source's record of the login.
    guard.OnSuccess("local user 0", "admin", now);
    EXPECT_EQ(guard.HeldBackMs("local user 0", "admin", now), 0u);
    // A long quiet time forgets the failures.
    EXPECT_EQ(guard.OnFailure("local user 65534", "admin", now + limits.forgetMs + 1), 0u);
}

TEST(LoginGuard, ConnectionsAreBoundedPerSourceTheTrustedToAShareOfTheirOwn)
{
    SLoginLimits limits;
    limits.maxConnectionsPerSource = 3;
    limits.maxTrustedConnections = 5;
    CLoginGuard guard(limits);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(guard.TakeConnection("local user 65534", false));
    EXPECT_FALSE(guard.TakeConnection("local user 65534", false));
    // However many one user holds, another user, an address and root each have their own share.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(guard.TakeConnection("local user 1000", false));
    EXPECT_TRUE(guard.TakeConnection("10.0.0.3", false));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(guard.TakeConnection("local user 0", true)) << i;
    EXPECT_FALSE(guard.TakeConnection("local user 0", true));
    guard.DropConnection("local user 65534");
    EXPECT_TRUE(guard.TakeConnection("local user 65534", false));
    guard.DropConnection("10.0.0.9"); // never taken: no effect
    EXPECT_EQ(guard.Connections(), 3u + 3u + 1u + 5u);
}

// Failures count against the account they failed on: a source's failures under one name hold
// back and put last only that name, and names the source has no way in to (it never logged in
// to them); the system's own user and root are checked for every other name.
TEST(LoginGuard, FailuresCountAgainstTheAccountTheyFailedOn)
{
    SLoginLimits limits; // 3 free per login, 10 per source
    struct Case
    {
        const char* what;
        const char* source;
        bool trusted;
        const char* known;  // a name the source logged in to before (or empty)
        const char* failed; // the name failing, 30 times
        const char* asked;  // the name asked for after
        bool held;          // answered unchecked for a while
        bool last;          // its check after those of the others
    };
    const Case cases[] = {
        {"root's stale password for a service, then admin", "local user 0", true, "", "traffic", "admin",
         false, false},
        {"root, the failing name itself", "local user 0", true, "", "traffic", "traffic", true, true},
        {"a feeder's user, its own account after guesses elsewhere", "local user 1000", false, "feeder1",
         "traffic", "feeder1", false, false},
        {"the same user, an account it never logged in to", "local user 1000", false, "feeder1", "traffic",
         "admin", true, true},
        {"an address, an account it logged in to", "192.0.2.4", false, "admin", "nosuch", "admin", false,
         false},
        {"an address, the failing name", "192.0.2.4", false, "admin", "nosuch", "nosuch", true, true},
    };
    for (const Case& c : cases)
    {
        CLoginGuard guard(limits);
        uint64_t now = 10000;
        if (*c.known)
            guard.OnSuccess(c.source, c.known, now);
        for (int i = 0; i < 30; ++i)
            guard.OnFailure(c.source, c.failed, now += 10);
        EXPECT_EQ(guard.HeldBackMs(c.source, c.asked, now, c.trusted) > 0, c.held) << c.what;
        EXPECT_EQ(guard.FailedBefore(c.source, c.asked, c.trusted, now), c.last) << c.what;
        // A check of the asked name goes first when it has no failures of its own to count.
        const int check = guard.BeginCheck(c.source, c.asked, c.trusted, now, never);
        if (!c.held)
        {
            EXPECT_EQ(check, CLoginGuard::CHECK_FRESH) << c.what;
        }
        if (check != CLoginGuard::CHECK_OVER_BOUND && check != CLoginGuard::CHECK_STOPPED)
            guard.EndCheck(check);
    }
}

TEST(LoginGuard, WaitsAndRecordsAreBounded)
{
    SLoginLimits limits;
    limits.maxWaiting = 3;
    limits.maxWaitingPerSource = 2;
    limits.maxRecords = 100;
    CLoginGuard guard(limits);
    EXPECT_TRUE(guard.BeginWait("local user 65534"));
    EXPECT_TRUE(guard.BeginWait("local user 65534"));
    EXPECT_FALSE(guard.BeginWait("local user 65534"));
    EXPECT_TRUE(guard.BeginWait("local user 0"));
    EXPECT_FALSE(guard.BeginWait("10.0.0.3"));
    guard.EndWait("local user 65534");
    EXPECT_TRUE(guard.BeginWait("10.0.0.3"));
    // Waiting takes no login slot.
    std::string why;
    EXPECT_TRUE(guard.Admit("local user 65534", false, why));
    EXPECT_EQ(guard.Pending(), 1u);

    // New names and new sources for every failure, and guesses at new names: no table grows past
    // its bound.
    for (int i = 0; i < 1000; ++i)
    {
        guard.OnFailure(Remote(i), "name" + std::to_string(i), 5000 + i);
        const int check = guard.BeginCheck(Remote(i), "guess" + std::to_string(i), false, 5000 + i, never);
        ASSERT_NE(check, CLoginGuard::CHECK_OVER_BOUND);
        guard.EndCheck(check);
    }
    EXPECT_LE(guard.Records(), 4 * limits.maxRecords);
    // The source failing most recently is still known.
    for (int i = 0; i < 3; ++i)
        guard.OnFailure(Remote(999), "name999", 7000);
    EXPECT_EQ(guard.OnFailure(Remote(999), "name999", 7000), 500u);
}

TEST(LoginGuard, GuessesAtOneAccountAreBoundedWhateverTheirSources)
{
    SLoginLimits limits; // a burst of 5, then one a second
    struct Case
    {
        const char* what;
        int sources;   // distinct sources that never logged in, one guess each, in turn
        int perSecond; // guesses a second in all
        int seconds;
        bool trusted;   // the guesses come from a trusted local user
        int maxChecked; // checks the account may see
        int minChecked;
    };
    const Case cases[] = {
        {"many remote addresses", 1000, 50, 20, false, 5 + 20 + 1, 5 + 20 - 1},
        {"a few local users", 4, 20, 10, false, 5 + 10 + 1, 5 + 10 - 1},
        {"slower than the bound", 100, 1, 10, false, 10, 10},
        {"the system's own user", 1, 50, 4, true, 200, 200},
    };
    for (const Case& c : cases)
    {
        CLoginGuard guard(limits);
        int checked = 0;
        const int total = c.perSecond * c.seconds;
        for (int i = 0; i < total; ++i)
        {
            const uint64_t now = 100000 + static_cast<uint64_t>(i) * 1000 / c.perSecond;
            const std::string source = c.trusted ? "local user 0" : Remote(i % c.sources);
            const int check = guard.BeginCheck(source, "admin", c.trusted, now, never);
            if (check == CLoginGuard::CHECK_OVER_BOUND)
                continue;
            ++checked;
            guard.EndCheck(check);
        }
        EXPECT_LE(checked, c.maxChecked) << c.what;
        EXPECT_GE(checked, c.minChecked) << c.what;
    }
}

TEST(LoginGuard, ASourceThatLoggedInKeepsItsWayInDuringGuessing)
{
    CLoginGuard guard;
    guard.OnSuccess("192.0.2.10", "admin", 1000);
    guard.OnSuccess("local user 1000", "feeder1", 1000);
    uint64_t now = 2000;
    // Guessing at admin from many addresses spends the account's bound...
    for (int i = 0; i < 100; ++i)
    {
        const int check = guard.BeginCheck(Remote(i), "admin", false, now += 10, never);
        if (check != CLoginGuard::CHECK_OVER_BOUND)
            guard.EndCheck(check);
    }
    EXPECT_EQ(guard.BeginCheck("10.9.9.9", "admin", false, now, never), CLoginGuard::CHECK_OVER_BOUND);
    // ...but not the way in of the address that logged in before, nor of a trusted local user.
    for (int i = 0; i < 20; ++i)
    {
        int check = guard.BeginCheck("192.0.2.10", "admin", false, now, never);
        EXPECT_EQ(check, CLoginGuard::CHECK_FRESH);
        guard.EndCheck(check);
        check = guard.BeginCheck("local user 0", "admin", true, now, never);
        EXPECT_EQ(check, CLoginGuard::CHECK_FRESH);
        guard.EndCheck(check);
    }
    // What a source knows is per account: another local user's known account is not admin.
    EXPECT_EQ(guard.BeginCheck("local user 1000", "admin", false, now, never), CLoginGuard::CHECK_OVER_BOUND);
    // Unknown names are bounded alike, each name on its own: no answer tells which ones exist.
    for (int i = 0; i < 5; ++i)
    {
        const int check = guard.BeginCheck(Remote(i), "nosuchname", false, now, never);
        EXPECT_NE(check, CLoginGuard::CHECK_OVER_BOUND);
        guard.EndCheck(check);
    }
    EXPECT_EQ(guard.BeginCheck(Remote(6), "nosuchname", false, now, never), CLoginGuard::CHECK_OVER_BOUND);
    // The bound fills again with time: one more after an interval.
    now += 1000;
    const int check = guard.BeginCheck(Remote(7), "admin", false, now, never);
    EXPECT_EQ(check, CLoginGuard::CHECK_FRESH);
    guard.EndCheck(check);
}

// Checks are given by use: those without recent failures (under any name) first, then those of
// sources with fewer checks in the last minute, then the source whose last check is oldest (a new
// one from when it asked); failed sources never take the last check. Each case holds both checks
// busy, queues logins, then frees one check at a time and records the order the queued ones get
// theirs.
TEST(LoginGuard, ChecksGoBySourcesUseFailedSourcesLast)
{
    struct Queued
    {
        const char* source;
        const char* name;
        bool trusted = false; // the system's own user or root
    };
    struct Case
    {
        const char* what;
        std::vector<const char*> failedSources; // sources with a failure under some other name
        std::vector<const char*> checkedBefore; // one earlier check each, earlierMs before the rest
        uint64_t earlierMs;
        std::vector<Queued> queued; // in the order they ask
        std::vector<int> order;     // indexes into queued, in the order they check
    };
    const Case cases[] = {
        {"one source's many logins do not starve another",
         {},
         {},
         0,
         {{"local user 65534", "a"},
          {"local user 65534", "b"},
          {"local user 65534", "c"},
          {"local user 0", "admin"}},
         {0, 3, 1, 2}},
        {"a failed source goes after, under any name, even a new one",
         {"local user 65534"},
         {},
         0,
         {{"local user 65534", "fresh-name"}, {"local user 65534", "admin"}, {"local user 0", "admin"}},
         {2, 0, 1}},
        {"round robin among three sources",
         {},
         {},
         0,
         {{"10.0.0.1", "a"}, {"10.0.0.1", "b"}, {"10.0.0.2", "a"}, {"10.0.0.2", "b"}, {"10.0.0.3", "a"}},
         {0, 2, 4, 1, 3}},
        {"fewer checks lately go first, whoever asked first",
         {},
         {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"},
         1000,
         {{"10.0.0.1", "a"}, {"10.0.0.2", "a"}, {"10.0.0.3", "a"}},
         {2, 1, 0}},
        {"a loop's queued logins do not keep a source that logs in now and then behind",
         {},
         {"10.0.0.2"},
         1000,
         {{"10.0.0.1", "a"}, {"10.0.0.1", "b"}, {"10.0.0.1", "c"}, {"10.0.0.1", "d"}, {"10.0.0.2", "admin"}},
         {0, 4, 1, 2, 3}},
        {"checks older than a minute no longer count; the source quiet longest goes first",
         {},
         {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
         70000,
         {{"10.0.0.2", "a"}, {"10.0.0.1", "a"}, {"10.0.0.3", "a"}},
         {1, 0, 2}},
        {"a failed source goes after even one with more checks",
         {"10.0.0.1"},
         {"10.0.0.2", "10.0.0.2", "10.0.0.2"},
         1000,
         {{"10.0.0.1", "a"}, {"10.0.0.2", "a"}},
         {1, 0}},
        {"after a restart (no checks anywhere) the system's own user and root go first among as many",
         {},
         {},
         0,
         {{"10.0.0.1", "a"}, {"10.0.0.2", "a"}, {"local user 0", "admin", true}, {"10.0.0.3", "a"}},
         {2, 0, 1, 3}},
        {"root in a loop still goes behind a source with fewer checks",
         {},
         {"local user 0", "local user 0"},
         1000,
         {{"local user 0", "admin", true}, {"10.0.0.1", "a"}},
         {1, 0}},
    };
    const uint64_t now = 100000;
    for (const Case& c : cases)
    {
        SLoginLimits limits;
        limits.maxChecks = 2;
        limits.guessBurst = 100;
        CLoginGuard guard(limits);
        for (const char* s : c.checkedBefore)
            guard.EndCheck(guard.BeginCheck(s, "earlier", false, now - c.earlierMs, never));
        for (const char* s : c.failedSources)
            guard.OnFailure(s, "earlier", now);
        // Both checks busy, by sources of their own.
        const int first = guard.BeginCheck("192.0.2.1", "x", false, now, never);
        const int second = guard.BeginCheck("192.0.2.2", "x", false, now, never);
        ASSERT_EQ(first, CLoginGuard::CHECK_FRESH);
        ASSERT_EQ(second, CLoginGuard::CHECK_FRESH);
        std::mutex lock;
        std::vector<int> order;
        std::vector<int> kinds(c.queued.size(), -1);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < c.queued.size(); ++i)
        {
            threads.emplace_back(
                [&, i]
                {
                    const int check =
                        guard.BeginCheck(c.queued[i].source, c.queued[i].name, c.queued[i].trusted, now, never);
                    std::lock_guard<std::mutex> hold(lock);
                    order.push_back(static_cast<int>(i));
                    kinds[i] = check;
                });
            // Each asks after the one before is queued.
            while (guard.Queued() < i + 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One check at a time: the second busy check stays, so a failed source never gets the last.
        guard.EndCheck(first);
        for (size_t done = 0; done < c.queued.size(); ++done)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            int granted = -1;
            while (granted < 0 && std::chrono::steady_clock::now() < deadline)
            {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    if (order.size() > done)
                        granted = order[done];
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_GE(granted, 0) << c.what << ": nothing granted after " << done;
            // Only one goes at a time.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            {
                std::lock_guard<std::mutex> hold(lock);
                ASSERT_EQ(order.size(), done + 1) << c.what;
            }
            guard.EndCheck(kinds[granted]);
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(order, c.order) << c.what;
        guard.EndCheck(second);
    }
}

TEST(LoginGuard, AFailedSourceNeverTakesTheLastCheckAndAGoneClientLeavesTheQueue)
{
    SLoginLimits limits;
    limits.maxChecks = 2;
    CLoginGuard guard(limits);
    guard.OnFailure("local user 65534", "x", 1000);
    guard.OnFailure("10.0.0.2", "x", 1000);
    EXPECT_EQ(guard.BeginCheck("local user 65534", "admin", false, 1000, never),
              CLoginGuard::CHECK_FAILED_BEFORE);
    std::atomic<bool> gone{false};
    std::atomic<int> second{-1};
    std::thread waiter(
        [&] { second = guard.BeginCheck("10.0.0.2", "admin", false, 1000, [&] { return gone.load(); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(second.load(), -1);
    // A source without failures gets the free check at once.
    const int clean = guard.BeginCheck("local user 0", "admin", true, 1000, never);
    EXPECT_EQ(clean, CLoginGuard::CHECK_FRESH);
    guard.EndCheck(clean);
    // The waiting client goes: it leaves the queue, taking no check.
    gone = true;
    waiter.join();
    EXPECT_EQ(second.load(), CLoginGuard::CHECK_STOPPED);
    // A client gone before it is queued takes nothing either.
    EXPECT_EQ(guard.BeginCheck("10.0.0.3", "admin", false, 1000, [] { return true; }),
              CLoginGuard::CHECK_STOPPED);
    guard.EndCheck(CLoginGuard::CHECK_FAILED_BEFORE);
    // Both checks free again.
    const int a = guard.BeginCheck("10.0.0.4", "admin", false, 1000, never);
    const int b = guard.BeginCheck("10.0.0.5", "admin", false, 1000, never);
    EXPECT_EQ(a, CLoginGuard::CHECK_FRESH);
    EXPECT_EQ(b, CLoginGuard::CHECK_FRESH);
}
