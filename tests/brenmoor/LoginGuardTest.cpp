// Bounds on logins in progress and the growing wait after repeated failures from one address.
#include "LoginGuard.h"

#include <gtest/gtest.h>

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

TEST(LoginGuard, FailuresWaitLongerAndLongerPerAddress)
{
    SLoginLimits limits; // 3 free, then 250 ms doubling up to 8 s
    CLoginGuard guard(limits);
    const uint32_t expected[] = {0, 0, 0, 250, 500, 1000, 2000, 4000, 8000, 8000, 8000};
    uint64_t now = 1000;
    for (uint32_t want : expected)
        EXPECT_EQ(guard.OnFailure("10.0.0.1", now += 10), want);
    // Another address starts afresh; a success clears the address's record.
    EXPECT_EQ(guard.OnFailure("10.0.0.2", now), 0u);
    guard.OnSuccess("10.0.0.1");
    EXPECT_EQ(guard.OnFailure("10.0.0.1", now), 0u);
    // A long quiet time forgets the failures too.
    for (int i = 0; i < 5; ++i)
        guard.OnFailure("10.0.0.3", now);
    EXPECT_EQ(guard.OnFailure("10.0.0.3", now + limits.forgetMs + 1), 0u);
}
