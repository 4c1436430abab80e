// The look a server program takes at its ports before it opens its database: a port another
// program listens on (or a UDP port it has bound) is held; one whose old connections only linger
// after a stop is not, so a program restarted at once is never taken for a second copy.
#include "StartRefusal.h"
#include "CoreSocket.h"
#include "TestPorts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
sockaddr_in Address(const char* ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A listener made as the programs make theirs.
struct Listener
{
    CCoreSocket socket;
    explicit Listener(const char* ip, uint16_t port)
    {
        EXPECT_TRUE(socket.Create() && socket.Bind(Address(ip, port)) && socket.Listen(SOMAXCONN))
            << std::strerror(socket.LastError());
    }
    ~Listener() { socket.Close(); }
};
} // namespace

TEST(StartRefusal, APortAnotherProgramListensOnIsHeldOnItsAddressAndThroughTheWildcard)
{
    const uint16_t port = TestPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(ProbeTcpListenPort("127.0.0.1", port), 0);
    {
        Listener other("127.0.0.1", port);
        EXPECT_EQ(ProbeTcpListenPort("127.0.0.1", port), EADDRINUSE);
        EXPECT_EQ(ProbeTcpListenPort("0.0.0.0", port), EADDRINUSE);
    }
    {
        // Brenmoor's client port may listen on every address.
        Listener other("0.0.0.0", port);
        EXPECT_EQ(ProbeTcpListenPort("127.0.0.1", port), EADDRINUSE);
    }
    EXPECT_EQ(ProbeTcpListenPort("127.0.0.1", port), 0);
}

TEST(StartRefusal, ConnectionsThatLingerAfterAStopLeaveThePortFree)
{
    const uint16_t port = TestPort();
    ASSERT_NE(port, 0);
    {
        Listener first("127.0.0.1", port);
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in to = Address("127.0.0.1", port);
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        const int served = ::accept(first.socket.m_socket, nullptr, nullptr);
        ASSERT_GE(served, 0);
        // The program's side closes first: its end of the connection lingers on the port.
        ::close(served);
        char byte;
        EXPECT_EQ(::read(client, &byte, 1), 0);
        ::close(client);
    }
    EXPECT_EQ(ProbeTcpListenPort("127.0.0.1", port), 0);
    // And the program's own listener agrees.
    Listener again("127.0.0.1", port);
}

TEST(StartRefusal, AUdpPortAnotherProgramHasBoundIsHeld)
{
    const uint16_t port = TestPort();
    ASSERT_NE(port, 0);
    const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in at = Address("127.0.0.1", port);
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(ProbeUdpPort("127.0.0.1", port), EADDRINUSE);
    ::close(other);
    EXPECT_EQ(ProbeUdpPort("127.0.0.1", port), 0);
}

TEST(StartRefusal, AnyFreePortAndATextThatIsNoAddressAreLeftToTheProgramsOwnOpen)
{
    EXPECT_EQ(ProbeTcpListenPort("127.0.0.1", 0), 0);
    EXPECT_EQ(ProbeUdpPort("127.0.0.1", 0), 0);
    EXPECT_EQ(ProbeTcpListenPort("localhost", 1600), 0);
}
