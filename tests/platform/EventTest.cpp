/*
 * Exercises an event that threads set and wait on, along with tick and deadline helpers. A
 * successful wait on an auto-reset event consumes the signal, while a manual-reset one stays
 * signalled until Reset. The threaded tests block with INFINITE and rely on a later Set to end, so
 * a lost signal shows as a hang, not as a failed check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <thread>

#include "Event.h"
#include "Tick.h"

TEST(Event, AutoResetReleasesOneWaitPerSet)
{
    Event ev(false, false);
    ASSERT_TRUE(ev.IsValid());
    EXPECT_FALSE(ev.Wait(0));
    ev.Set();
    ev.Set(); // a second Set on a signalled event does not queue a second release
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_FALSE(ev.Wait(0));
}

TEST(Event, ManualResetStaysSignalledUntilReset)
{
    Event ev(true, true);
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_TRUE(ev.Wait(0));
    ev.Reset();
    EXPECT_FALSE(ev.Wait(0));
    ev.Set();
    EXPECT_TRUE(ev.Wait(10));
}

TEST(Event, WaitTimesOutAfterRoughlyTheTime)
{
    Event ev;
    const uint64_t start = GetTickCount64();
    EXPECT_FALSE(ev.Wait(50));
    // Only a lower bound is checked, since a busy machine may wake the thread arbitrarily late.
    EXPECT_GE(GetTickCount64() - start, 50u);
}

TEST(Event, SetFromAnotherThreadEndsAnEndlessWait)
{
    Event ev;
    std::thread setter(
        [&]
        {
            Sleep(20);
            ev.Set();
        });
    EXPECT_TRUE(ev.Wait(INFINITE));
    setter.join();
}

TEST(Event, EachSetReleasesExactlyOneOfTwoWaiters)
{
    Event ev;
    std::atomic<int> released{0};
    auto waiter = [&]
    {
        if (ev.Wait(INFINITE))
            ++released;
    };
    std::thread a(waiter), b(waiter);
    Sleep(20);
    ev.Set();
    // A loaded machine may run the released waiter late: wait for it, then give a second one the
    // time to show up if the set released both.
    for (int i = 0; i < 10000 && released.load() == 0; ++i)
        Sleep(1);
    Sleep(50);
    EXPECT_EQ(released.load(), 1);
    // One waiter is still blocked; without this Set one of the joins would never return.
    ev.Set();
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 2);
}

TEST(Event, WaitAnyGivesLowestSignalledIndexAndConsumesOnlyIt)
{
    Event a, b, c;
    Event* all[] = {&a, &b, &c};
    EXPECT_EQ(Event::WaitAny(all, 3, 0), Event::WAIT_TIMEOUT_RESULT);
    c.Set();
    b.Set();
    // The lowest index wins, not the order of the Set calls; c stays signalled for the next call.
    EXPECT_EQ(Event::WaitAny(all, 3, 0), 1);
    EXPECT_EQ(Event::WaitAny(all, 3, 0), 2);
    EXPECT_EQ(Event::WaitAny(all, 3, 0), Event::WAIT_TIMEOUT_RESULT);
    Event* withNull[] = {&a, nullptr};
    EXPECT_EQ(Event::WaitAny(withNull, 2, 0), Event::WAIT_FAILED_RESULT);
}

TEST(Event, FdIsPollableWhileSignalled)
{
    Event ev;
    pollfd p{ev.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ev.Set();
    EXPECT_EQ(poll(&p, 1, 0), 1);
    // poll only observes the signal; it is this wait that takes it and makes the descriptor
    // unreadable again.
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST(Tick, DeadlinesAndRemainingTime)
{
    EXPECT_EQ(RemainingMs(DeadlineAfter(INFINITE)), INFINITE);
    EXPECT_EQ(PollTimeout(DeadlineAfter(INFINITE)), -1);
    EXPECT_EQ(RemainingMs(DeadlineAfter(0)), 0u);
    const uint32_t left = RemainingMs(DeadlineAfter(1000));
    EXPECT_GT(left, 900u);
    EXPECT_LE(left, 1000u);
    const uint32_t t0 = GetTickCount();
    Sleep(15);
    // Unsigned subtraction survives a wrap of the counter: from 0xFFFFFFF8 to 7 still gives 15.
    EXPECT_GE(static_cast<uint32_t>(GetTickCount() - t0), 15u);
}
