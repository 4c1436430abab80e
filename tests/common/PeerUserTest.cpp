// The user behind a connection's peer, from the kernel, over real sockets: peers of this user and of
// another user (a child process that gives up root), IPv4, IPv6 and IPv4 through a dual-stack
// listener, a peer that has already closed or reset, whose owner can no longer be told (and that
// must not pass for a remote host), and which addresses count as this host's own.
#include "PeerUser.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <grp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr uid_t kNobody = 65534;

sockaddr_storage Address(const char* text, uint16_t port)
{
    sockaddr_storage a{};
    if (std::strchr(text, ':'))
    {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
    }
    else
    {
        auto& in = reinterpret_cast<sockaddr_in&>(a);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, text, &in.sin_addr), 1) << text;
    }
    return a;
}

socklen_t Length(const sockaddr_storage& a)
{
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int Listen(const char* address, uint16_t& port)
{
    sockaddr_storage a = Address(address, 0);
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    if (a.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), Length(a)), 0) << address;
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(a).sin_port);
    return fd;
}

// A child process connected to the listener as the given user; it holds the connection until
// Release.
class CPeer
{
public:
    CPeer(const char* to, uint16_t port, uid_t uid, const char* from = nullptr)
    {
        int ready[2], hold[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(hold), 0);
        m_child = ::fork();
        if (m_child == 0)
        {
            ::close(ready[0]);
            ::close(hold[1]);
            if (uid != ::geteuid() &&
                (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(2);
            const sockaddr_storage target = Address(to, port);
            const int fd = ::socket(target.ss_family, SOCK_STREAM, 0);
            if (from)
            {
                const sockaddr_storage source = Address(from, 0);
                if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), Length(source)) != 0)
                    ::_exit(3);
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), Length(target)) != 0)
                ::_exit(4);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(5);
            char end;
            while (::read(hold[0], &end, 1) > 0)
            {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        m_hold = hold[1];
        char byte = 0;
        m_connected = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~CPeer() { Release(); }
    bool Connected() const { return m_connected; }
    void Release()
    {
        if (m_hold >= 0)
            ::close(m_hold);
        m_hold = -1;
        if (m_child > 0)
            ::waitpid(m_child, nullptr, 0);
        m_child = -1;
    }

private:
    pid_t m_child = -1;
    int m_hold = -1;
    bool m_connected = false;
};
} // namespace

TEST(PeerUser, OwnerOfLocalPeers)
{
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, so that a peer can run as another user";
    struct Case
    {
        const char* listen;
        const char* to;
        const char* from;
        uid_t uid;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", nullptr, 0},
        {"127.0.0.1", "127.0.0.1", nullptr, kNobody},
        {"0.0.0.0", "127.0.0.1", "127.0.0.7", kNobody},
        {"::1", "::1", nullptr, 0},
        {"::1", "::1", nullptr, kNobody},
        // A dual-stack listener sees an IPv4 peer as ::ffff:127.0.0.1.
        {"::", "127.0.0.1", nullptr, kNobody},
        {"::", "127.0.0.1", nullptr, 0},
    };
    for (const Case& c : cases)
    {
        const std::string label = std::string(c.listen) + " <- " + c.to + " as " + std::to_string(c.uid);
        uint16_t port = 0;
        const int listener = Listen(c.listen, port);
        CPeer peer(c.to, port, c.uid, c.from);
        ASSERT_TRUE(peer.Connected()) << label;
        const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(served, 0) << label;
        uid_t uid = 12345;
        EXPECT_EQ(PeerOwner(served, uid), PEER_OWNER_FOUND) << label;
        EXPECT_EQ(uid, c.uid) << label;
        // Asked again on the same thread, the kept query socket answers the same.
        uid = 12345;
        EXPECT_EQ(PeerOwner(served, uid), PEER_OWNER_FOUND) << label;
        EXPECT_EQ(uid, c.uid) << label;
        peer.Release();
        ::close(served);
        ::close(listener);
    }
}

// A closed socket is reported with root as its owner: a peer that connected and closed at once
// must not pass for root.
TEST(PeerUser, ClosedPeerHasNoOwner)
{
    uint16_t port = 0;
    const int listener = Listen("127.0.0.1", port);
    CPeer peer("127.0.0.1", port, kNobody);
    ASSERT_TRUE(peer.Connected());
    const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(served, 0);
    peer.Release(); // the child exits, its socket closes
    uid_t uid = 12345;
    EXPECT_EQ(PeerOwner(served, uid), PEER_OWNER_UNKNOWN);
    ::close(served);
    ::close(listener);
}

// A local peer that connects and resets at once has no owner to tell, and is never taken for a
// remote host.
TEST(PeerUser, ResetPeerIsLocalWithoutOwner)
{
    for (const char* address : {"127.0.0.1", "127.0.0.9", "::1"})
    {
        uint16_t port = 0;
        const int listener = Listen(address, port);
        const sockaddr_storage target = Address(address, port);
        const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&target), Length(target)), 0) << address;
        const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(served, 0) << address;
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        ::close(fd);
        char byte;
        // The reset has arrived once the served end reads it.
        EXPECT_EQ(::recv(served, &byte, 1, 0), -1) << address;
        uid_t uid = 12345;
        EXPECT_EQ(PeerOwner(served, uid), PEER_OWNER_UNKNOWN) << address;
        ::close(served);
        ::close(listener);
    }
}

TEST(PeerUser, OwnAddresses)
{
    std::vector<sockaddr_storage> interfaces = {Address("10.20.30.40", 0), Address("192.168.7.1", 0),
                                                Address("fd00::17", 0)};
    struct Case
    {
        const char* address;
        bool own;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", true},
        {"127.255.255.254", true},
        {"0.0.0.0", true},
        {"::1", true},
        {"::", true},
        {"::ffff:127.0.0.1", true},
        {"10.20.30.40", true},
        {"::ffff:10.20.30.40", true},
        {"192.168.7.1", true},
        {"fd00::17", true},
        {"10.20.30.41", false},
        {"192.168.7.2", false},
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"::2", false},
        {"fd00::18", false},
        {"::ffff:10.20.30.41", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsOwnAddressAmong(Address(c.address, 1234), interfaces), c.own) << c.address;

    // A peer whose socket no longer exists here (it reset before the question) is remote only by
    // its address and the address it reached.
    struct Vanished
    {
        const char* peer;
        const char* reached;
        EPeerOwner owner;
    } vanished[] = {
        {"127.0.0.1", "127.0.0.1", PEER_OWNER_UNKNOWN},
        {"127.0.0.2", "127.0.0.1", PEER_OWNER_UNKNOWN},
        {"10.20.30.40", "10.20.30.40", PEER_OWNER_UNKNOWN},
        {"192.168.7.1", "10.20.30.40", PEER_OWNER_UNKNOWN},
        // A source address bound on purpose (not this host's) cannot reach loopback from outside.
        {"198.51.100.3", "127.0.0.1", PEER_OWNER_UNKNOWN},
        {"198.51.100.3", "10.20.30.40", PEER_OWNER_REMOTE},
        {"::ffff:198.51.100.3", "::ffff:10.20.30.40", PEER_OWNER_REMOTE},
        {"fd00::99", "fd00::17", PEER_OWNER_REMOTE},
        {"fd00::17", "fd00::17", PEER_OWNER_UNKNOWN},
    };
    for (const Vanished& v : vanished)
        EXPECT_EQ(OwnerWithoutSocket(Address(v.peer, 40000), Address(v.reached, 1600), interfaces), v.owner)
            << v.peer << " -> " << v.reached;

    // Against the host's own interfaces: each of their addresses is its own.
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    int seen = 0;
    for (const ifaddrs* i = list; i; i = i->ifa_next)
    {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_storage a{};
        std::memcpy(&a, i->ifa_addr, sizeof(sockaddr_in));
        EXPECT_TRUE(IsOwnAddress(a)) << i->ifa_name;
        ++seen;
    }
    ::freeifaddrs(list);
    EXPECT_GT(seen, 0);
    EXPECT_FALSE(IsOwnAddress(Address("192.0.2.77", 0))); // a documentation address no host holds
}

TEST(PeerUser, LocalSocketPeer)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    uid_t uid = 12345;
    EXPECT_EQ(PeerOwner(pair[0], uid), PEER_OWNER_FOUND);
    EXPECT_EQ(uid, ::geteuid());
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(PeerOwner(-1, uid), PEER_OWNER_UNKNOWN);
}
