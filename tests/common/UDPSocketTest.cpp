/*
 * Runs CUDPSocket over real loopback sockets and checks its return codes, active flag and
 * descriptor after successes and failures. Many cases share a fixture: a receiver on a port the
 * kernel picks, so no fixed number can clash, and a sender connected to it. Receive answers with a
 * byte count, with 0 when the wait runs out and with -1 on an error, and the tests depend on
 * telling these three apart.
 */
#include "UDPSocket.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
// A receiver bound to an ephemeral port of the loopback address, and a sender connected to it.
struct UdpPair
{
    CUDPSocket receiver;
    CUDPSocket sender;
    uint16_t port = 0;

    // Bind comes first because port 0 lets the kernel choose, so the number Connect needs exists
    // only afterwards. EXPECT is used since ASSERT returns from the function, which a constructor
    // does not allow; a failed setup is recorded and the test body still runs.
    UdpPair()
    {
        EXPECT_EQ(receiver.Bind("127.0.0.1", 0), S_OK);
        port = receiver.GetLocalPort();
        EXPECT_NE(port, 0);
        EXPECT_EQ(sender.Connect("127.0.0.1", port), S_OK);
    }
};
} // namespace

TEST(UdpSocket, StatusCodesKeepTheirValues)
{
    // The codes are negative as signed 32-bit numbers (0x80004005 is -2147467259), so they are
    // cast to compare with the hexadecimal form.
    EXPECT_EQ(static_cast<uint32_t>(E_FAIL), 0x80004005u);
    EXPECT_EQ(static_cast<uint32_t>(E_ACCESSDENIED), 0x80070005u);
    EXPECT_EQ(static_cast<uint32_t>(E_INVALIDARG), 0x80070057u);
    EXPECT_LT(E_FAIL, 0);
}

TEST(UdpSocket, InactiveSocketRefusesSendAndReceive)
{
    CUDPSocket s;
    char byte = 'x';
    EXPECT_FALSE(s.IsActive());
    EXPECT_EQ(s.GetSocket(), CUDPSocket::kNoSocket);
    EXPECT_EQ(s.Send(&byte, 1), E_ACCESSDENIED);
    // The answer is -1 rather than 0, so a caller cannot mistake a missing socket for a quiet one.
    EXPECT_EQ(s.Receive(&byte, 1, 0, 0), -1);

    // A created but neither bound nor connected socket is still inactive.
    ASSERT_EQ(s.CreateSocket(), S_OK);
    EXPECT_FALSE(s.IsActive());
    EXPECT_EQ(s.Send(&byte, 1), E_ACCESSDENIED);

    UdpPair pair;
    pair.sender.Close();
    EXPECT_FALSE(pair.sender.IsActive());
    EXPECT_EQ(pair.sender.GetSocket(), CUDPSocket::kNoSocket);
    EXPECT_EQ(pair.sender.Send(&byte, 1), E_ACCESSDENIED);
}

TEST(UdpSocket, SendRejectsEmptyOrNullData)
{
    UdpPair pair;
    char byte = 'x';
    // UDP itself allows empty datagrams; refusing them is this class's own rule. Each call has one
    // fault: a good pointer with length 0, then a null pointer with a length.
    EXPECT_EQ(pair.sender.Send(&byte, 0), E_INVALIDARG);
    EXPECT_EQ(pair.sender.Send(nullptr, 5), E_INVALIDARG);
    // Nothing went out.
    char buffer[16];
    EXPECT_EQ(pair.receiver.Receive(buffer, sizeof(buffer), 0, 0), 0);
}

TEST(UdpSocket, ReceiveTimesOutWithZero)
{
    UdpPair pair;
    char buffer[16];
    EXPECT_EQ(pair.receiver.Receive(buffer, sizeof(buffer), 0, 0), 0);
    EXPECT_EQ(pair.receiver.Receive(buffer, sizeof(buffer), 0, 20000), 0);
}

TEST(UdpSocket, DatagramRoundTrip)
{
    UdpPair pair;
    const std::string first = "first datagram";
    const std::string second(1400, 'z');
    // Both datagrams are queued before the first read, so the reads must return 14 and then 1400
    // bytes, never 1414 joined as a stream could.
    ASSERT_EQ(pair.sender.Send(first.data(), first.size()), S_OK);
    ASSERT_EQ(pair.sender.Send(second.data(), second.size()), S_OK);

    char buffer[2048];
    int got = pair.receiver.Receive(buffer, sizeof(buffer), 1, 0);
    ASSERT_EQ(got, static_cast<int>(first.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), first);
    got = pair.receiver.Receive(buffer, sizeof(buffer), 1, 0);
    ASSERT_EQ(got, static_cast<int>(second.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), second);
}

TEST(UdpSocket, DatagramLargerThanBufferIsAnErrorNotATruncatedMessage)
{
    UdpPair pair;
    const std::string big(300, 'b');
    const std::string small = "ok";
    ASSERT_EQ(pair.sender.Send(big.data(), big.size()), S_OK);
    ASSERT_EQ(pair.sender.Send(small.data(), small.size()), S_OK);

    // 300 bytes do not fit in 176. A plain recv would hand over the first 176 as if they were the
    // whole message, hence the -1.
    char buffer[176];
    EXPECT_EQ(pair.receiver.Receive(buffer, sizeof(buffer), 1, 0), -1);
    // The oversized datagram is gone; the next one arrives whole.
    int got = pair.receiver.Receive(buffer, sizeof(buffer), 1, 0);
    ASSERT_EQ(got, 2);
    EXPECT_EQ(std::string(buffer, 2), small);
}

TEST(UdpSocket, BadReceiveArgumentsFail)
{
    UdpPair pair;
    char buffer[4];
    EXPECT_EQ(pair.receiver.Receive(nullptr, 4, 0, 0), -1);
    EXPECT_EQ(pair.receiver.Receive(buffer, 0, 0, 0), -1);
    EXPECT_EQ(pair.receiver.Receive(buffer, 4, -1, 0), -1);
}

TEST(UdpSocket, BadAddressTextFailsAndLeavesNoSocket)
{
    // Only complete dotted quads pass: host names are not looked up, and "1.2.3" is refused
    // although inet_aton would read it as 1.2.0.3.
    for (const char* address :
         {"localhost", "256.0.0.1", "1.2.3", "", "127.0.0.1 ", static_cast<const char*>(nullptr)})
    {
        SCOPED_TRACE(address != nullptr ? address : "(null)");
        CUDPSocket s;
        EXPECT_EQ(s.Connect(address, 5000), E_FAIL);
        EXPECT_FALSE(s.IsActive());
        EXPECT_EQ(s.GetSocket(), CUDPSocket::kNoSocket);
        EXPECT_EQ(s.Bind(address, 0), E_FAIL);
        EXPECT_FALSE(s.IsActive());
        EXPECT_EQ(s.GetSocket(), CUDPSocket::kNoSocket);
    }
}

// A second program on a held port must fail, not silently take the first one's datagrams.
TEST(UdpSocket, BindRefusesAPortAlreadyHeld)
{
    CUDPSocket first;
    ASSERT_EQ(first.Bind("127.0.0.1", 0), S_OK);
    const uint16_t port = first.GetLocalPort();

    CUDPSocket second;
    EXPECT_EQ(second.Bind("127.0.0.1", port), E_FAIL);
    EXPECT_EQ(second.LastError(), EADDRINUSE);
    EXPECT_FALSE(second.IsActive());
    EXPECT_EQ(second.GetSocket(), CUDPSocket::kNoSocket);
    // The wildcard address covers loopback too, so it collides with the first socket's port.
    EXPECT_EQ(second.Bind("0.0.0.0", port), E_FAIL);

    sockaddr_in addr{};
    ASSERT_TRUE(CUDPSocket::MakeAddress("127.0.0.1", port, addr));
    CUDPSocket third;
    EXPECT_EQ(third.BindAddr(addr), E_FAIL);
    EXPECT_EQ(third.LastError(), EADDRINUSE);
    EXPECT_FALSE(third.IsActive());

    // Once the holder closes, the port is free at once (datagram ports have no lingering state).
    first.Close();
    // The same object failed to bind twice above, so this also shows that a failure leaves it
    // usable.
    EXPECT_EQ(second.Bind("127.0.0.1", port), S_OK);
}

TEST(UdpSocket, FailedConnectAfterSuccessLeavesObjectInactive)
{
    UdpPair pair;
    // The sender was connected before this call; a failed Connect drops that connection instead of
    // keeping the old peer.
    EXPECT_EQ(pair.sender.Connect("not an address", 1), E_FAIL);
    EXPECT_FALSE(pair.sender.IsActive());
    char byte = 'x';
    EXPECT_EQ(pair.sender.Send(&byte, 1), E_ACCESSDENIED);
}

TEST(UdpSocket, SecondConnectReplacesTheSocket)
{
    UdpPair pair;
    CUDPSocket other;
    ASSERT_EQ(other.Bind("127.0.0.1", 0), S_OK);
    ASSERT_EQ(pair.sender.Connect("127.0.0.1", other.GetLocalPort()), S_OK);
    const char text[] = "to other";
    ASSERT_EQ(pair.sender.Send(text, sizeof(text)), S_OK);
    char buffer[32];
    // sizeof counts the terminating zero, so 9 bytes arrive for 8 letters.
    EXPECT_EQ(other.Receive(buffer, sizeof(buffer), 1, 0), static_cast<int>(sizeof(text)));
    EXPECT_EQ(pair.receiver.Receive(buffer, sizeof(buffer), 0, 0), 0);
}

TEST(UdpSocket, UnreachablePeerIsReportedOnceThenTheSocketWaitsAgain)
{
    // Find a port nobody listens on: bind, read it back, close.
    uint16_t port;
    {
        CUDPSocket probe;
        ASSERT_EQ(probe.Bind("127.0.0.1", 0), S_OK);
        port = probe.GetLocalPort();
    }
    CUDPSocket s;
    ASSERT_EQ(s.Connect("127.0.0.1", port), S_OK);
    char byte = 'x';
    // Send succeeds because UDP does not wait for the peer. The kernel learns of the closed port
    // from an ICMP reply and reports it on a later call, and only because the socket is connected.
    EXPECT_EQ(s.Send(&byte, 1), S_OK);
    char buffer[16];
    EXPECT_EQ(s.Receive(buffer, sizeof(buffer), 2, 0), -1); // the refusal
    // The error is not sticky: the next wait times out instead of failing at once forever.
    EXPECT_EQ(s.Receive(buffer, sizeof(buffer), 0, 20000), 0);
}

TEST(UdpSocket, DescriptorZeroIsAValidSocket)
{
    // With descriptor 0 closed, the next socket gets it, as POSIX hands out the lowest free
    // number. Standard input is kept in a duplicate meanwhile.
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    {
        // The inner scope ends both sockets before standard input returns to descriptor 0; a later
        // destructor could close the restored one.
        CUDPSocket receiver;
        ASSERT_EQ(receiver.Bind("127.0.0.1", 0), S_OK);
        EXPECT_EQ(receiver.GetSocket(), 0);
        EXPECT_TRUE(receiver.IsActive());

        CUDPSocket sender;
        ASSERT_EQ(sender.Connect("127.0.0.1", receiver.GetLocalPort()), S_OK);
        ASSERT_EQ(sender.Send("zero", 4), S_OK);
        char buffer[8];
        EXPECT_EQ(receiver.Receive(buffer, sizeof(buffer), 1, 0), 4);
        receiver.Close();
        EXPECT_EQ(receiver.GetSocket(), CUDPSocket::kNoSocket);
    }
    ASSERT_EQ(::dup2(savedStdin, 0), 0);
    ::close(savedStdin);
}
