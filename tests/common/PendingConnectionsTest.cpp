// Connections waiting for their first message, over real sockets on 127.0.0.1: idle peers do not
// delay one that speaks, each waits only its own deadline, and the cap drops the oldest.
#include "PendingConnections.h"

#include "Event.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

class Listener
{
public:
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(m_fd, 128), 0);
        socklen_t n = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    int Fd() const { return m_fd; }
    int Connect() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(m_port);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Polls until something ends or the time is up.
std::vector<CPendingConnections::SEnded> PollFor(CPendingConnections& set, const Listener& l, int ms,
                                                 size_t want = 1)
{
    std::vector<CPendingConnections::SEnded> ended;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (ended.size() < want && Clock::now() < until)
        EXPECT_EQ(set.Poll(l.Fd(), nullptr, 50, ended), CPendingConnections::POLL_OK);
    return ended;
}
} // namespace

TEST(PendingConnections, IdlePeersDoNotDelayOneThatSpeaks)
{
    Listener l;
    CPendingConnections set(1023, 3000, 64);
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i)
        idle.push_back(l.Connect());
    PollFor(set, l, 500, 100); // takes them all in
    EXPECT_EQ(set.Waiting(), 20u);

    const int speaker = l.Connect();
    const auto started = Clock::now();
    ASSERT_EQ(::send(speaker, "<Hello/>\0tail", 13, 0), 13);
    auto ended = PollFor(set, l, 2000);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(ended[0].end, CPendingConnections::END_MESSAGE);
    EXPECT_EQ(ended[0].text, "<Hello/>");
    EXPECT_EQ(ended[0].rest, "tail");
    ::close(ended[0].fd);
    ::close(speaker);
    for (int fd : idle)
        ::close(fd);
}

TEST(PendingConnections, EachWaitsItsOwnDeadlineAndTheCapDropsTheOldest)
{
    Listener l;
    CPendingConnections set(16, 300, 2);
    const int first = l.Connect();
    PollFor(set, l, 200, 100);
    const int second = l.Connect();
    const int third = l.Connect();
    auto ended = PollFor(set, l, 200, 1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].end, CPendingConnections::END_EVICTED);
    EXPECT_EQ(ended[0].fd, -1);

    // A message over the bound ends its connection at once; the others time out.
    ASSERT_EQ(::send(third, std::string(40, 'x').data(), 40, 0), 40);
    ended = PollFor(set, l, 2000, 2);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].end, CPendingConnections::END_TOO_LONG);
    EXPECT_EQ(ended[1].end, CPendingConnections::END_TIMEOUT);
    for (auto& e : ended)
        ::close(e.fd);
    EXPECT_EQ(set.Waiting(), 0u);
    for (int fd : {first, second, third})
        ::close(fd);
}

TEST(PendingConnections, StopEndsThePollAndRefusedPeersAreNeverRead)
{
    Listener l;
    CPendingConnections set(16, 1000, 4);
    set.SetFilter([](int, const sockaddr_in&, void*) { return false; }, nullptr);
    const int peer = l.Connect();
    auto ended = PollFor(set, l, 1000);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].end, CPendingConnections::END_REFUSED);
    char byte;
    EXPECT_EQ(::recv(peer, &byte, 1, 0), 0); // closed by us
    ::close(peer);

    Event stop(true, false);
    stop.Set();
    std::vector<CPendingConnections::SEnded> none;
    EXPECT_EQ(set.Poll(l.Fd(), &stop, 5000, none), CPendingConnections::POLL_STOPPED);
}
