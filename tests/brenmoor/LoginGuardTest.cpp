// Bounds on logins in progress and the growing wait after repeated failures of one address and account.
#include "LoginGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

TEST(LoginGuard, PendingLoginsAreBoundedPerAddressAndInTotal)
{
    SLoginLimits limits;
    limits.maxPending = 5;
    limits.maxPendingPerAddress = 2;
    CLoginGuard guard(limits);
    std::string why;
    EXPECT_TRUE(guard.Admit("10.0.0.1", why));
    EXPECT_TRUE(guard.Admit("10.0.0.1", why));
    EXPECT_FALSE(guard.Admit("10.0.0.1", why));
    EXPECT_EQ(why, "2 logins pending from this address");
    // Other addresses still get in, up to the total.
    EXPECT_TRUE(guard.Admit("10.0.0.2", why));
    EXPECT_TRUE(guard.Admit("10.0.0.3", why));
    EXPECT_TRUE(guard.Admit("10.0.0.4", why));
    EXPECT_FALSE(guard.Admit("10.0.0.5", why));
    EXPECT_EQ(why, "5 logins pending");
    guard.Release("10.0.0.1");
    EXPECT_TRUE(guard.Admit("10.0.0.5", why));
    EXPECT_TRUE(guard.Admit("10.0.0.1", why) == false); // the total is full again
    guard.Release("10.0.0.9");                          // never admitted: no effect
    EXPECT_EQ(guard.Pending(), 5u);
}

TEST(LoginGuard, FailuresWaitLongerAndLongerPerAddressAndAccount)
{
    SLoginLimits limits; // 3 free, then 250 ms doubling up to 8 s
    CLoginGuard guard(limits);
    const uint32_t expected[] = {0, 0, 0, 250, 500, 1000, 2000, 4000, 8000, 8000, 8000};
    uint64_t now = 1000;
    for (uint32_t want : expected)
    {
        now += 10000; // each failure after the wait of the one before
        EXPECT_EQ(guard.OnFailure("10.0.0.1", "feeder1", now), want);
        EXPECT_EQ(guard.HeldBackMs("10.0.0.1", "feeder1", now), want);
        EXPECT_EQ(guard.HeldBackMs("10.0.0.1", "feeder1", now + want), 0u);
    }
    // The wait is the pair's: the same address with another account, and another address with
    // the same account, are checked at once and start afresh.
    EXPECT_EQ(guard.HeldBackMs("10.0.0.1", "admin", now), 0u);
    EXPECT_EQ(guard.HeldBackMs("10.0.0.2", "feeder1", now), 0u);
    EXPECT_EQ(guard.OnFailure("10.0.0.1", "admin", now), 0u);
    EXPECT_EQ(guard.OnFailure("10.0.0.2", "feeder1", now), 0u);
    // A success clears the pair's record.
    guard.OnSuccess("10.0.0.1", "feeder1");
    EXPECT_EQ(guard.HeldBackMs("10.0.0.1", "feeder1", now), 0u);
    EXPECT_EQ(guard.OnFailure("10.0.0.1", "feeder1", now), 0u);
    // A long quiet time forgets the failures too.
    for (int i = 0; i < 5; ++i)
        guard.OnFailure("10.0.0.3", "x", now);
    EXPECT_EQ(guard.OnFailure("10.0.0.3", "x", now + limits.forgetMs + 1), 0u);
}

TEST(LoginGuard, WaitsAndRecordsAreBounded)
{
    SLoginLimits limits;
    limits.maxWaiting = 3;
    limits.maxWaitingPerAddress = 2;
    limits.maxRecords = 100;
    CLoginGuard guard(limits);
    EXPECT_TRUE(guard.BeginWait("10.0.0.1"));
    EXPECT_TRUE(guard.BeginWait("10.0.0.1"));
    EXPECT_FALSE(guard.BeginWait("10.0.0.1"));
    EXPECT_TRUE(guard.BeginWait("10.0.0.2"));
    EXPECT_FALSE(guard.BeginWait("10.0.0.3"));
    guard.EndWait("10.0.0.1");
    EXPECT_TRUE(guard.BeginWait("10.0.0.3"));
    // Waiting takes no login slot.
    std::string why;
    EXPECT_TRUE(guard.Admit("10.0.0.1", why));
    EXPECT_EQ(guard.Pending(), 1u);

    // A new name for every failure does not grow the table past its bound.
    for (int i = 0; i < 1000; ++i)
        guard.OnFailure("10.0.0.9", "name" + std::to_string(i), 5000 + i);
    EXPECT_LE(guard.Records(), limits.maxRecords);
    // The pair failing most recently is still known.
    for (int i = 0; i < 3; ++i)
        guard.OnFailure("10.0.0.9", "name999", 7000);
    EXPECT_EQ(guard.OnFailure("10.0.0.9", "name999", 7000), 500u);
}

TEST(LoginGuard, PairsThatFailedCheckAfterTheOthersAndLeaveOneCheckFree)
{
    SLoginLimits limits;
    limits.maxChecks = 2;
    CLoginGuard guard(limits);
    guard.OnFailure("10.0.0.1", "feeder1", 1000);
    guard.OnFailure("10.0.0.2", "feeder1", 1000);
    auto never = [] { return false; };
    // A failed pair takes one check; a second failed pair must wait although a check is free.
    EXPECT_EQ(guard.BeginCheck("10.0.0.1", "feeder1", never), CLoginGuard::CHECK_FAILED_BEFORE);
    std::atomic<bool> stop{false};
    std::atomic<int> second{-1};
    std::thread waiter([&]
                       { second = guard.BeginCheck("10.0.0.2", "feeder1", [&] { return stop.load(); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(second.load(), -1);
    // A pair without failures gets the free check at once, from the same address too.
    EXPECT_EQ(guard.BeginCheck("10.0.0.1", "admin", never), CLoginGuard::CHECK_FRESH);
    guard.EndCheck(CLoginGuard::CHECK_FRESH);
    // When the first failed check ends, the waiting one goes.
    guard.EndCheck(CLoginGuard::CHECK_FAILED_BEFORE);
    waiter.join();
    EXPECT_EQ(second.load(), CLoginGuard::CHECK_FAILED_BEFORE);
    guard.EndCheck(CLoginGuard::CHECK_FAILED_BEFORE);
    // A waiter whose login is stopped leaves the queue.
    EXPECT_EQ(guard.BeginCheck("10.0.0.1", "feeder1", never), CLoginGuard::CHECK_FAILED_BEFORE);
    EXPECT_EQ(guard.BeginCheck("10.0.0.2", "feeder1", [] { return true; }), CLoginGuard::CHECK_STOPPED);
}
