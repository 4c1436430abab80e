#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "BasicThreadClass.h"
#include "Tick.h"

namespace
{
// A worker whose body is given by the test.
class CTestThread : public CBasicThreadClass
{
public:
    explicit CTestThread(std::function<bool(CTestThread&)> body) : m_body(std::move(body)) {}
    ~CTestThread() override { JoinThread(); }
    bool ClassThreadProc() override { return m_body(*this); }

    // The usual body: ready, wait for the stop event, ready again.
    static bool Contract(CTestThread& self)
    {
        self.m_hThreadReadyEvent->Set();
        self.m_hStopThreadEvent->Wait(INFINITE);
        self.m_hThreadReadyEvent->Set();
        return true;
    }

private:
    std::function<bool(CTestThread&)> m_body;
};
} // namespace

TEST(BasicThreadClass, StartReadyStopReadyContract)
{
    CTestThread worker(CTestThread::Contract);
    EXPECT_EQ(worker.m_nThreadParam, 500);
    EXPECT_EQ(worker.m_hThread, nullptr);
    ASSERT_TRUE(worker.StartThread(1000));
    EXPECT_EQ(worker.m_nThreadParam, 1000);
    EXPECT_NE(worker.m_hThread, nullptr);
    EXPECT_NE(worker.m_dwThreadId, 0u);
    ASSERT_TRUE(worker.WaitForReadyEvent(2000));
    EXPECT_TRUE(worker.IsThreadRunning());
    // The start signal was consumed: nothing more until the body ends.
    EXPECT_FALSE(worker.WaitForReadyEvent(20));

    worker.StopThread();
    EXPECT_EQ(worker.m_hThread, nullptr);
    ASSERT_TRUE(worker.WaitForReadyEvent(2000));
    worker.JoinThread();
    EXPECT_FALSE(worker.IsThreadRunning());
}

TEST(BasicThreadClass, BodyThatReturnsAtOnceLeavesNoThreadHandle)
{
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        CTestThread worker([](CTestThread&) { return false; });
        const bool started = worker.StartThread(1);
        // The body ran, however quickly it ended.
        EXPECT_TRUE(worker.LastStartRan());
        // Whether the check sees the body still running is a race; either way the state agrees.
        if (!started)
        {
            EXPECT_EQ(worker.m_hThread, nullptr);
            EXPECT_FALSE(worker.IsThreadRunning());
            // With no thread, StopThread signals ready so the owner's wait returns at once.
            worker.StopThread();
            EXPECT_TRUE(worker.WaitForReadyEvent(0));
        }
    }
}

TEST(BasicThreadClass, StopOnNeverStartedObjectIsHarmless)
{
    CTestThread worker(CTestThread::Contract);
    worker.StopThread();
    EXPECT_FALSE(worker.WaitForReadyEvent(0));
    EXPECT_FALSE(worker.CheckStopEvent());
}

TEST(BasicThreadClass, SecondStopDoesNotPretendTheThreadEnded)
{
    Event release(true, false);
    CTestThread worker(
        [&](CTestThread& self)
        {
            self.m_hThreadReadyEvent->Set();
            self.m_hStopThreadEvent->Wait(INFINITE);
            release.Wait(5000); // slow clean-up after the stop request
            self.m_hThreadReadyEvent->Set();
            return true;
        });
    ASSERT_TRUE(worker.StartThread(0));
    ASSERT_TRUE(worker.WaitForReadyEvent(2000));

    worker.StopThread();
    EXPECT_FALSE(worker.WaitForReadyEvent(50));
    worker.StopThread();
    EXPECT_FALSE(worker.WaitForReadyEvent(50)) << "a repeated stop must not look like the end";
    EXPECT_TRUE(worker.IsThreadRunning());

    release.Set();
    EXPECT_TRUE(worker.WaitForReadyEvent(2000));
    worker.JoinThread();
    // Once it has ended, a further stop answers at once as before.
    worker.StopThread();
    EXPECT_TRUE(worker.WaitForReadyEvent(0));
}

TEST(BasicThreadClass, StopRequestStaysVisibleToEveryPoll)
{
    std::atomic<int> seen{0};
    CTestThread worker(
        [&](CTestThread& self)
        {
            self.m_hThreadReadyEvent->Set();
            while (!self.CheckStopEvent())
                Sleep(1);
            // A second place that looks for the stop must see it too.
            seen = self.CheckStopEvent() ? 2 : 1;
            self.m_hThreadReadyEvent->Set();
            return true;
        });
    ASSERT_TRUE(worker.StartThread(0));
    ASSERT_TRUE(worker.WaitForReadyEvent(2000));
    EXPECT_FALSE(worker.CheckStopEvent());
    worker.StopThread();
    ASSERT_TRUE(worker.WaitForReadyEvent(2000));
    EXPECT_EQ(seen.load(), 2);
}

TEST(BasicThreadClass, DestructionWaitsForTheThreadToEnd)
{
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        CTestThread worker(
            [ended](CTestThread& self)
            {
                self.m_hThreadReadyEvent->Set();
                self.m_hStopThreadEvent->Wait(INFINITE);
                Sleep(100);
                *ended = true;
                return true;
            });
        ASSERT_TRUE(worker.StartThread(0));
        ASSERT_TRUE(worker.WaitForReadyEvent(2000));
        // Destroyed while still running and without a stop: the object stops and joins it.
    }
    EXPECT_TRUE(ended->load());
}

TEST(BasicThreadClass, ExceptionEscapingTheBodyIsCaughtAndEndsTheThread)
{
    CTestThread worker(
        [](CTestThread& self) -> bool
        {
            self.m_hThreadReadyEvent->Set();
            self.m_hStopThreadEvent->Wait(INFINITE);
            throw 1;
        });
    ASSERT_TRUE(worker.StartThread(0));
    ASSERT_TRUE(worker.WaitForReadyEvent(2000));
    worker.StopThread();
    EXPECT_TRUE(worker.WaitForReadyEvent(2000));
    worker.JoinThread();
    EXPECT_FALSE(worker.IsThreadRunning());
}

TEST(BasicThreadClass, CanBeStartedAgainAfterItEnded)
{
    CTestThread worker(CTestThread::Contract);
    for (int run = 0; run < 3; ++run)
    {
        ASSERT_TRUE(worker.StartThread(run));
        ASSERT_TRUE(worker.WaitForReadyEvent(2000));
        EXPECT_FALSE(worker.CheckStopEvent()) << "a new run starts without the old stop request";
        // Starting while the body runs is refused: that start ran nothing.
        EXPECT_FALSE(worker.StartThread(run));
        EXPECT_FALSE(worker.LastStartRan());
        worker.StopThread();
        ASSERT_TRUE(worker.WaitForReadyEvent(2000));
        worker.JoinThread();
    }
}

TEST(BasicThreadClass, WaitWithMessagePumpWaitsForTheHandle)
{
    Event ev(false, true);
    EXPECT_TRUE(CBasicThreadClass::WaitWithMessagePump(&ev));
    EXPECT_FALSE(CBasicThreadClass::WaitWithMessagePump(nullptr));
}
