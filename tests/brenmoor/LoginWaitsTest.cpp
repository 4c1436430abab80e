// Failed logins waiting for their answer on one thread: the answer comes at its time, a client that
// leaves is closed unanswered, and each gives its wait and its connection back.
#include "LoginWaits.h"

#include "LoginGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
// What arrives on fd within the time, up to its end (or the time).
std::string ReadAll(int fd, int ms)
{
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return got;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return got;
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return got + "<end>";
        got.append(buffer, static_cast<size_t>(n));
    }
}
} // namespace

TEST(LoginWaits, AnswersAtItsTimeAndGivesEverythingBack)
{
    SLoginLimits limits;
    limits.maxWaitingPerSource = 2;
    CLoginGuard guard(limits);
    CLoginWaits waits(&guard);
    ASSERT_TRUE(waits.Start());
    int late[2], gone[2], over[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, late), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, gone), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, over), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(guard.TakeConnection("local user 65534", false));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(waits.Add(late[0], "refused", 300, "local user 65534"));
    ASSERT_TRUE(waits.Add(gone[0], "refused too", 60000, "local user 65534"));
    // Beyond the source's share of waits: not taken, the socket stays the caller's.
    EXPECT_FALSE(waits.Add(over[0], "x", 10, "local user 65534"));
    guard.DropConnection("local user 65534");
    ::close(over[0]);
    ::close(over[1]);

    // The client that leaves is closed without waiting out its minute.
    ::close(gone[1]);
    // The answer, with its NUL, then the end; not before its time.
    const std::string answer = ReadAll(late[1], 20000);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer, std::string("refused") + '\0' + "<end>");
    EXPECT_GE(took, std::chrono::milliseconds(290));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((waits.Waiting() > 0 || guard.Connections() > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(waits.Waiting(), 0u);
    EXPECT_EQ(guard.Connections(), 0u);
    EXPECT_TRUE(guard.BeginWait("local user 65534"));
    EXPECT_TRUE(guard.BeginWait("local user 65534"));
    ::close(late[1]);

    // A stop closes what still waits, unanswered.
    int left[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, left), 0);
    guard.EndWait("local user 65534");
    guard.EndWait("local user 65534");
    ASSERT_TRUE(guard.TakeConnection("10.0.0.1", false));
    ASSERT_TRUE(waits.Add(left[0], "never", 60000, "10.0.0.1"));
    waits.Stop();
    EXPECT_EQ(ReadAll(left[1], 5000), "<end>");
    EXPECT_EQ(guard.Connections(), 0u);
    ::close(left[1]);
}
