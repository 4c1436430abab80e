// The message loop standing in for the main dialog: order, synchronous sends, the end.
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "Event.h"
#include "MainWindow.h"

namespace
{
SWindowMessage Msg(uint32_t id)
{
    SWindowMessage m;
    m.message = id;
    return m;
}
} // namespace

TEST(MainWindow, SendsWaitPostsQueueAndTheEndReleasesSenders)
{
    std::vector<uint32_t> seen;
    CMainWindow* self = nullptr;
    CMainWindow window(
        [&](SWindowMessage& m)
        {
            seen.push_back(m.message);
            if (m.message == 3)
                return static_cast<intptr_t>(self->SendMessage(Msg(4)) + 10); // nested send runs at once
            if (m.message == 9)
                self->PostQuit();
            return static_cast<intptr_t>(m.message * 2);
        });
    self = &window;
    std::thread loop([&] { window.Run(); });
    EXPECT_TRUE(window.PostMessage(Msg(1)));
    EXPECT_TRUE(window.PostMessage(Msg(2)));
    EXPECT_EQ(window.SendMessage(Msg(3)), 18); // after the posts, with their results in order
    EXPECT_EQ(window.SendMessage(Msg(9)), 18);
    loop.join();
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 9}));
    // Once the loop has ended a sender gets -1 at once and a post is refused.
    EXPECT_EQ(window.SendMessage(Msg(5)), -1);
    EXPECT_FALSE(window.PostMessage(Msg(6)));
}

TEST(MainWindow, SenderWaitingWhenTheLoopEndsIsReleased)
{
    Event inHandler(true, false);
    Event release(true, false);
    CMainWindow* self = nullptr;
    CMainWindow window(
        [&](SWindowMessage& m)
        {
            if (m.message == 1)
            {
                inHandler.Set();
                release.Wait(5000);
                self->PostQuit();
            }
            return intptr_t{0};
        });
    self = &window;
    std::thread loop([&] { window.Run(); });
    window.PostMessage(Msg(1));
    ASSERT_TRUE(inHandler.Wait(5000));
    intptr_t result = 0;
    std::thread sender([&] { result = window.SendMessage(Msg(2)); });
    release.Set();
    loop.join();
    sender.join();
    EXPECT_EQ(result, -1); // its message was never handled
}

// A handler that stops a worker and waits for it while the worker is waiting in SendMessage: the
// refused send returns -1, the worker ends and the handler's wait ends.
TEST(MainWindow, RefusedSendsReleaseAWorkerTheLoopWaitsFor)
{
    Event workerSending(true, false);
    intptr_t workerResult = 0;
    std::thread worker;
    bool joined = false;
    CMainWindow* self = nullptr;
    CMainWindow window(
        [&](SWindowMessage& m)
        {
            if (m.message != 1)
                return intptr_t{7};
            worker = std::thread(
                [&]
                {
                    workerSending.Set();
                    workerResult = self->SendMessage(Msg(2));
                });
            workerSending.Wait(5000);
            // Give the worker time to queue its send; the refusal must release it either way.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            self->RefuseSends();
            worker.join();
            joined = true;
            self->PostQuit();
            return intptr_t{0};
        });
    self = &window;
    std::thread loop([&] { window.Run(); });
    window.PostMessage(Msg(1));
    loop.join();
    EXPECT_TRUE(joined);
    EXPECT_EQ(workerResult, -1);
    EXPECT_EQ(window.SendMessage(Msg(3)), -1) << "sends stay refused";
}
