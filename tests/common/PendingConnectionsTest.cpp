// Connections waiting for their first message, over real sockets on 127.0.0.1: idle peers do not
// delay one that speaks, each waits only its own deadline, and the cap drops the oldest.
#include "PendingConnections.h"

#include "Event.h"
#include "TestPorts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/resource.h>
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
        m_fd = LoopbackListener(128, m_port);
        EXPECT_GE(m_fd, 0);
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
    // Deadlines far over the polls' waits, so that a loaded machine's late turn cannot end the first
    // connection by its deadline before the cap drops it.
    CPendingConnections set(16, 3000, 2);
    const int first = l.Connect();
    PollFor(set, l, 200, 100);
    const int second = l.Connect();
    const int third = l.Connect();
    auto ended = PollFor(set, l, 2000, 1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].end, CPendingConnections::END_EVICTED);
    EXPECT_EQ(ended[0].fd, -1);

    // A message over the bound ends its connection at once; the others time out.
    ASSERT_EQ(::send(third, std::string(40, 'x').data(), 40, 0), 40);
    ended = PollFor(set, l, 10000, 2);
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

TEST(PendingConnections, ABurstIsTakenInOnePollAndTheFramerEndsTheMessage)
{
    Listener l;
    CPendingConnections set(64, 3000, 100);
    // A message is whole at its first blank line here, and takes the line break after it too.
    set.SetFramer(
        [](const std::string& bytes)
        {
            const size_t end = bytes.find("\n\n");
            return end == std::string::npos ? CPendingConnections::SFrame{}
                                            : CPendingConnections::SFrame{end, end + 2};
        });
    std::vector<int> peers;
    for (int i = 0; i < 30; ++i)
        peers.push_back(l.Connect());
    std::vector<CPendingConnections::SEnded> ended;
    ASSERT_EQ(set.Poll(l.Fd(), nullptr, 1000, ended), CPendingConnections::POLL_OK);
    EXPECT_EQ(set.Waiting(), 30u);

    ASSERT_EQ(::send(peers[7], "one\0two\n\nrest", 13, 0), 13);
    ended = PollFor(set, l, 2000);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].end, CPendingConnections::END_MESSAGE);
    EXPECT_EQ(ended[0].text, std::string("one\0two", 7));
    EXPECT_EQ(ended[0].rest, "rest");
    ::close(ended[0].fd);
    set.CloseAll();
    for (int fd : peers)
        ::close(fd);
}

TEST(PendingConnections, ANonBlockingListenerIsDrainedAndEvictResetsOneThatWaits)
{
    Listener l;
    const int flags = ::fcntl(l.Fd(), F_GETFL);
    ASSERT_EQ(::fcntl(l.Fd(), F_SETFL, flags | O_NONBLOCK), 0);
    CPendingConnections set(64, 3000, 100);
    // The descriptor each accepted connection got, in the order they came.
    std::vector<int> accepted;
    set.SetFilter(
        [](int fd, const sockaddr_in&, void* context)
        {
            static_cast<std::vector<int>*>(context)->push_back(fd);
            return true;
        },
        &accepted);
    std::vector<int> peers;
    for (int i = 0; i < 20; ++i)
        peers.push_back(l.Connect());
    std::vector<CPendingConnections::SEnded> ended;
    ASSERT_EQ(set.Poll(l.Fd(), nullptr, 1000, ended), CPendingConnections::POLL_OK);
    ASSERT_EQ(accepted.size(), 20u);
    EXPECT_EQ(set.Waiting(), 20u);

    ended.clear();
    ASSERT_TRUE(set.Evict(accepted[0], ended));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].end, CPendingConnections::END_EVICTED);
    EXPECT_EQ(ended[0].fd, -1);
    EXPECT_EQ(ended[0].closedFd, accepted[0]);
    EXPECT_EQ(set.Waiting(), 19u);
    // The peer learns at once, by a reset: nothing was owed to it.
    char byte;
    EXPECT_EQ(::recv(peers[0], &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    // Only what still waits can be dropped.
    EXPECT_FALSE(set.Evict(accepted[0], ended));
    EXPECT_FALSE(set.Evict(l.Fd(), ended));
    set.CloseAll();
    for (int fd : peers)
        ::close(fd);
}

namespace
{
// The descriptor limit under which exactly `free` descriptors can still be opened.
rlim_t LimitLeaving(int free)
{
    int seen = 0;
    for (int fd = 0;; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && seen++ == free)
            return static_cast<rlim_t>(fd);
}

// Lowers the soft descriptor limit for one test and puts it back.
class CFileLimit
{
public:
    explicit CFileLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_old);
        rlimit lowered = m_old;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~CFileLimit() { ::setrlimit(RLIMIT_NOFILE, &m_old); }

private:
    rlimit m_old{};
};
} // namespace

TEST(PendingConnections, OutOfDescriptorsTheOldestMakesRoomAndNothingSpins)
{
    Listener l;
    CPendingConnections set(16, 5000, 100);
    std::vector<int> peers;
    for (int i = 0; i < 6; ++i)
        peers.push_back(l.Connect());
    std::vector<CPendingConnections::SEnded> ended;
    size_t waiting = 0;
    {
        // Room for three accepted connections: each of the last three takes the oldest's place.
        // Nothing but the poll runs while the limit is down (a failed check could not even print).
        CFileLimit limit(LimitLeaving(3));
        const auto until = Clock::now() + std::chrono::milliseconds(2000);
        while (set.Waiting() + ended.size() < peers.size() && Clock::now() < until)
            set.Poll(l.Fd(), nullptr, 50, ended);
        waiting = set.Waiting();
    }
    EXPECT_EQ(waiting, 3u);
    ASSERT_EQ(ended.size(), 3u);
    for (const auto& e : ended)
        EXPECT_EQ(e.end, CPendingConnections::END_EVICTED);
    char byte;
    for (size_t i = 0; i < ended.size(); ++i)
        EXPECT_EQ(::recv(peers[i], &byte, 1, 0), 0) << i; // dropped
    ASSERT_EQ(::send(peers[5], "last\0", 5, 0), 5);
    ended = PollFor(set, l, 2000);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].text, "last");
    ::close(ended[0].fd);
    set.CloseAll();
    {
        // Nothing waiting to drop: the pending connection is retried later, not in a tight loop.
        const int waitingPeer = l.Connect();
        int polls = 0;
        bool allOk = true;
        size_t waitingNow = 0;
        {
            CFileLimit limit(LimitLeaving(0));
            const auto until = Clock::now() + std::chrono::milliseconds(500);
            std::vector<CPendingConnections::SEnded> none;
            while (Clock::now() < until)
            {
                allOk &= set.Poll(l.Fd(), nullptr, 50, none) == CPendingConnections::POLL_OK;
                ++polls;
            }
            waitingNow = set.Waiting();
        }
        EXPECT_TRUE(allOk);
        EXPECT_LE(polls, 60);
        EXPECT_EQ(waitingNow, 0u);
        ::close(waitingPeer);
    }
    for (int fd : peers)
        ::close(fd);
}
