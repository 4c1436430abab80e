/*
 * Runs CCoreSocket over real TCP connections on the loopback address. The fixture connects a plain
 * peer socket to a listener and hands the accepted connection to the object under test; each test
 * then scripts what the peer sends, when it closes or resets, and when the stop event is set.
 * Results come back in two ways, as return codes and as thrown ints: 0 for the stop event, 1 for a
 * close by the peer, 2 for an extra handle. The fixture's sockets share one stop event that stays
 * set until Reset, so a test that goes on after a stop must reset it first. The last part drives
 * the same reads from a socket thread.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CoreSocket.h"
#include "SocketThreadClass.h"
#include "Tick.h"

namespace
{
sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Waits until thread tid sleeps in poll (the socket waits use it), so that what the test does next
// happens during that wait and not before it, however late a loaded machine runs the thread.
void AwaitPollOf(pid_t tid)
{
    // The limit only keeps a broken test from hanging; normally the loop ends as soon as the
    // thread sleeps in poll.
    const uint64_t deadline = DeadlineAfter(10000);
    while (RemainingMs(deadline) > 0)
    {
        // The kernel puts the number of the system call the thread is blocked in first on this
        // line. For a running thread the line holds a word instead, so the extraction fails and
        // the loop tries again.
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long number = -1;
        // Both calls count, since a C library may carry out poll() through either of them.
        if (in >> number && (number == SYS_poll || number == SYS_ppoll))
            return;
        Sleep(1);
    }
    // ADD_FAILURE records the error but does not leave the caller, so the helper thread still
    // closes or resets the peer and a reader waiting with INFINITE is not left hanging.
    ADD_FAILURE() << "thread " << tid << " never waited in poll";
}

std::string Envelope(const std::string& body)
{
    return "<Sonavex-Envelope>" + body + "</Sonavex-Envelope>";
}

// With a NUL terminator, as every writer of the protocol sends it.
std::string Framed(const std::string& text)
{
    // Appending the literal "\0" would add nothing, because it would be read as an empty C string;
    // the count of 1 forces the byte in.
    return text + std::string(1, '\0');
}

// A listening CCoreSocket on 127.0.0.1 (port chosen by the system), a plain peer socket connected
// to it, and the accepted connection in `server`, whose blocking calls end on `stop`.
class CoreSocketTest : public ::testing::Test
{
protected:
    // One thread is enough for both ends: after Listen the kernel completes the peer's connect by
    // itself, and Accept then picks up the waiting connection.
    void SetUp() override
    {
        ASSERT_TRUE(m_listener.Create());
        ASSERT_TRUE(m_listener.Bind(Loopback(0)));
        ASSERT_TRUE(m_listener.Listen(5));
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        // Port 0 was bound, so the real port is known only by asking the socket.
        ASSERT_EQ(getsockname(m_listener.m_socket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        m_port = ntohs(bound.sin_port);

        m_peer = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(m_peer, 0);
        const sockaddr_in target = Loopback(m_port);
        ASSERT_EQ(connect(m_peer, reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
        sockaddr_in from{};
        server.m_socket = m_listener.Accept(&from, 2000);
        ASSERT_GE(server.m_socket, 0);
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
    void TearDown() override
    {
        // PeerClose and PeerReset set m_peer to -1, which keeps the descriptor from being closed
        // twice here.
        if (m_peer >= 0)
            close(m_peer);
        server.Close();
        m_listener.Close();
    }

    void PeerSend(const std::string& bytes)
    {
        // MSG_NOSIGNAL turns a write to a dead connection into a failed assertion instead of a
        // SIGPIPE that ends the process.
        ASSERT_EQ(send(m_peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Closes the peer with a reset instead of an orderly close.
    void PeerReset()
    {
        // Lingering switched on with a time of 0 makes close() drop the connection with a reset.
        const linger hard{1, 0};
        setsockopt(m_peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(m_peer);
        m_peer = -1;
    }
    // Small socket buffers, so a large write cannot go out in one send.
    void ShrinkBuffers()
    {
        const int size = 16384;
        setsockopt(server.m_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(m_peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    void PeerClose()
    {
        close(m_peer);
        m_peer = -1;
    }
    // Puts text and error code into one comparable string: -3 becomes "#-3", while a result of 0
    // or more gives that many bytes of the buffer. Thrown ints pass through to the test.
    std::string ReadXml(uint32_t timeoutMs = 2000, int bufferSize = 9216)
    {
        std::vector<char> buffer(bufferSize);
        const int n = server.ReadXML(buffer.data(), bufferSize, timeoutMs);
        return n < 0 ? "#" + std::to_string(n) : std::string(buffer.data(), n);
    }
    // Sets the stop event from another thread after a pause; joined by the caller through get().
    std::future<void> StopLater(uint32_t ms)
    {
        // The future must be kept by the caller. One made by std::async waits in its destructor,
        // so a dropped result would turn the delayed stop into a plain pause before the call under
        // test.
        return std::async(std::launch::async,
                          [this, ms]
                          {
                              Sleep(ms);
                              m_stop->Set();
                          });
    }

    // The sockets receive the address of this pointer, so it is declared before them and destroyed
    // after them.
    std::unique_ptr<Event> m_stop = std::make_unique<Event>(true, false);
    CCoreSocket m_listener{&m_stop};
    CCoreSocket server{&m_stop};
    uint16_t m_port = 0;
    int m_peer = -1;
};
} // namespace

// --- envelope framing -----------------------------------------------------------------------

TEST_F(CoreSocketTest, MessageSplitOverTwoReceivesIsReassembled)
{
    const std::string text =
        Envelope("<Kestrom-Message><Login><Uid>u</Uid><Pwd>p</Pwd></Login></Kestrom-Message>");
    auto writer = std::async(std::launch::async,
                             [&]
                             {
                                 // 30 characters are the 18 of the root tag and "<Kestrom-Mes", so
                                 // the cut falls inside a tag. The pause makes it likely that the
                                 // halves arrive in separate receives.
                                 PeerSend(text.substr(0, 30));
                                 Sleep(50);
                                 PeerSend(Framed(text.substr(30)));
                             });
    EXPECT_EQ(ReadXml(), text);
    writer.get();
    // The terminator must be used up together with its message, or it would count as left over.
    EXPECT_EQ(server.LeftOver(), 0);
}

TEST_F(CoreSocketTest, TwoMessagesInOneReceiveAreBothDelivered)
{
    const std::string first = Envelope("<Kestrom-Message><GetData/></Kestrom-Message>");
    const std::string second = Envelope("<Kestrom-Message><CloseSession/></Kestrom-Message>");
    // The line break between the first two messages belongs to neither and must be skipped.
    PeerSend(Framed(first) + "\r\n" + Framed(second) + Framed(first));
    Sleep(20);
    EXPECT_EQ(ReadXml(), first);
    EXPECT_GT(server.LeftOver(), 0);
    EXPECT_EQ(ReadXml(0), second); // no receive needed, so no time is needed either
    EXPECT_EQ(ReadXml(0), first);
    // -3 is the timeout: the buffer is now used up and nothing more arrives.
    EXPECT_EQ(ReadXml(20), "#-3");
}

TEST_F(CoreSocketTest, MessageFollowedByPartOfTheNextKeepsThePartUntilTheRestArrives)
{
    const std::string first = Envelope("<a/>");
    const std::string second = Envelope("<b>text</b>");
    // The ten extra characters are "<Sonavex-E", not even a whole root tag.
    PeerSend(Framed(first) + second.substr(0, 10));
    Sleep(20);
    EXPECT_EQ(ReadXml(), first);
    EXPECT_EQ(ReadXml(30), "#-3"); // the part waits, it is not dropped
    PeerSend(Framed(second.substr(10)));
    EXPECT_EQ(ReadXml(), second);
}

TEST_F(CoreSocketTest, AttachmentIsDeliveredAndTheNextMessageFollowsIt)
{
    std::string payload = "bin<\0ary>";
    payload += std::string(3, '\0');
    payload += "<Sonavex-Envelope>"; // attachment bytes that look like markup stay attachment bytes
    // The size attribute tells the reader how many raw bytes follow the terminator. The line break
    // after the root element is sent too, but it is not part of the text that ReadXML returns.
    const std::string text = Envelope("<Kestrom-Message><content:CommandResponse><Binary size=\"" +
                                      std::to_string(payload.size()) +
                                      "\" seqNum=\"1\" offset=\"3\"/>"
                                      "</content:CommandResponse></Kestrom-Message>") +
                             "\r\n";
    const std::string next = Envelope("<Kestrom-Message><GetData/></Kestrom-Message>");
    const std::string wire = Framed(text) + payload + Framed(next);
    // Sent in three pieces, cutting the attachment.
    auto writer = std::async(std::launch::async,
                             [&]
                             {
                                 // This piece holds the text, its terminator and the first 4
                                 // attachment bytes. The next one brings 7 more, and the last
                                 // brings the rest together with the whole next message.
                                 PeerSend(wire.substr(0, text.size() + 5));
                                 Sleep(30);
                                 PeerSend(wire.substr(text.size() + 5, 7));
                                 Sleep(30);
                                 PeerSend(wire.substr(text.size() + 12));
                             });
    EXPECT_EQ(ReadXml(), text.substr(0, text.size() - 2));
    const std::vector<char>& got = server.GetAttachment();
    EXPECT_EQ(std::string(got.begin(), got.end()), payload);
    EXPECT_EQ(ReadXml(), next);
    // An attachment belongs to the latest message only; reading one without an attachment empties
    // it.
    EXPECT_TRUE(server.GetAttachment().empty());
    writer.get();
}

TEST_F(CoreSocketTest, LargeAttachmentBeyondTheTextBufferIsReadWhole)
{
    // The extra 17 bytes keep the size from being a multiple of the buffer size, so the last
    // portion is a partial one.
    std::string payload(3 * CCoreSocket::BUFFER_SIZE + 17, 'x');
    // Changing a byte every 4099 positions breaks up the run of 'x', so portions joined in the
    // wrong order can show.
    for (size_t i = 0; i < payload.size(); i += 4099)
        payload[i] = static_cast<char>(i);
    const std::string text = Envelope("<Binary size=\"" + std::to_string(payload.size()) + "\"/>");
    const std::string wire = Framed(text) + payload + Framed(Envelope("<after/>"));
    // Sent from a second thread because send() may block until the reader has taken some of the
    // data.
    auto writer = std::async(std::launch::async, [&] { PeerSend(wire); });
    EXPECT_EQ(ReadXml(5000), text);
    EXPECT_TRUE(server.GetAttachment() == std::vector<char>(payload.begin(), payload.end()));
    EXPECT_EQ(ReadXml(), Envelope("<after/>"));
    writer.get();
}

TEST_F(CoreSocketTest, RefusedMessagesReturnTheirCodeAndDropTheBuffer)
{
    struct Case
    {
        std::string wire;
        std::string result;
    };
    // Text that is not well-formed, including a second root element, gives -50. A wrong root name
    // gives -90, and a Binary element whose size is absent, negative or too large gives -60.
    const std::vector<Case> cases = {
        {Framed("<Sonavex-Envelope><Pwd>secret</Sonavex-Envelope>"), "#-50"},
        {Framed("not xml at all"), "#-50"},
        {Framed("<Sonavex-Envelope/><Second/>"), "#-50"},
        {Framed("<Other-Root><Pwd>secret</Pwd></Other-Root>"), "#-90"},
        {Framed(Envelope("<Binary seqNum=\"1\"/>")), "#-60"},
        {Framed(Envelope("<Binary size=\"-4\"/>")), "#-60"},
        {Framed(Envelope("<Binary size=\"999999999999\"/>")), "#-60"},
    };
    // The cases run over one connection, so each refusal must also leave the buffer empty for the
    // next case.
    for (const Case& c : cases)
    {
        PeerSend(c.wire);
        Sleep(20);
        EXPECT_EQ(ReadXml(), c.result) << c.wire;
        EXPECT_EQ(server.LeftOver(), 0) << c.wire;
    }
    // The connection still serves the next good message.
    PeerSend(Framed(Envelope("<ok/>")));
    EXPECT_EQ(ReadXml(), Envelope("<ok/>"));
}

TEST_F(CoreSocketTest, MessageLargerThanTheCallersBufferIsDroppedAloneWithMinus70)
{
    // 18 + 200 + 4 + 19 = 241 characters, too many for the 100-byte buffer below, while the small
    // envelope has 45. Unlike the refusals above, this one must leave the following message in the
    // buffer.
    const std::string big = Envelope(std::string(200, ' ') + "<x/>");
    PeerSend(Framed(big) + Framed(Envelope("<small/>")));
    Sleep(20);
    EXPECT_EQ(ReadXml(2000, 100), "#-70");
    EXPECT_EQ(ReadXml(2000, 100), Envelope("<small/>"));
}

TEST_F(CoreSocketTest, MessageWithoutTerminatorIsAcceptedOnceComplete)
{
    // The closing root tag is enough to end the message. The second message shows that the absent
    // terminator does not upset what follows.
    PeerSend(Envelope("<a/>"));
    EXPECT_EQ(ReadXml(), Envelope("<a/>"));
    PeerSend(Framed(Envelope("<b/>")));
    EXPECT_EQ(ReadXml(), Envelope("<b/>"));
}

TEST_F(CoreSocketTest, StopEventInterruptsAWaitingReadXML)
{
    auto stopper = StopLater(50);
    const uint64_t start = GetTickCount64();
    // -1 is not among the values thrown, so it still stands here if ReadXml returns normally.
    int thrown = -1;
    try
    {
        ReadXml(INFINITE);
    }
    catch (int value)
    {
        thrown = value;
    }
    stopper.get();
    EXPECT_EQ(thrown, 0);
    EXPECT_LT(GetTickCount64() - start, 2000u);
}

TEST_F(CoreSocketTest, PeerResetDuringTheWaitGivesMinusOneThenTheCallThrowsOne)
{
    PeerSend(Envelope("<Kestrom-Message>")); // part of a message, then the peer goes
    // Taken here and not in the lambda, where gettid() would name the helper thread instead of the
    // one that reads.
    const pid_t reader = gettid();
    auto resetter = std::async(std::launch::async,
                               [this, reader]
                               {
                                   AwaitPollOf(reader);
                                   PeerReset();
                               });
    EXPECT_EQ(ReadXml(INFINITE), "#-1");
    resetter.get();
    // The partial message is dropped, since its rest can no longer arrive.
    EXPECT_EQ(server.LeftOver(), 0);
    // The dead socket is not waited on again: the next call ends at once.
    EXPECT_THROW(ReadXml(INFINITE), int);
}

TEST_F(CoreSocketTest, PeerCloseEndsReadXMLWithOne)
{
    PeerSend(Envelope("<Kestrom-Message>"));
    Sleep(20);
    auto closer = std::async(std::launch::async,
                             [this]
                             {
                                 Sleep(30);
                                 PeerClose();
                             });
    int thrown = -1;
    try
    {
        ReadXml(INFINITE);
    }
    catch (int value)
    {
        thrown = value;
    }
    closer.get();
    // An orderly close throws 1 even with half a message in the buffer, whereas the reset in the
    // test above was first returned as -1.
    EXPECT_EQ(thrown, 1);
    EXPECT_THROW(ReadXml(INFINITE), int);
}

// --- reads --------------------------------------------------------------------------------

TEST_F(CoreSocketTest, ReadResults)
{
    char buffer[64];
    // A quiet peer gives -3, which keeps a timeout apart from the 0 of a closed connection.
    EXPECT_EQ(server.Read(buffer, sizeof buffer, 20), -3);
    PeerSend("abc");
    EXPECT_EQ(server.Read(buffer, sizeof buffer, 2000), 3);
    PeerClose();
    Sleep(20);
    EXPECT_EQ(server.Read(buffer, sizeof buffer, 2000), 0); // closed before the call
}

TEST_F(CoreSocketTest, ReadThrowsOneWhenThePeerClosesDuringTheWait)
{
    char buffer[64];
    const pid_t reader = gettid();
    auto closer = std::async(std::launch::async,
                             [this, reader]
                             {
                                 AwaitPollOf(reader);
                                 PeerClose();
                             });
    // The same close gives 0 when it comes before the call and an exception when it comes during
    // the wait. AwaitPollOf makes sure that this is the second case.
    EXPECT_THROW(server.Read(buffer, sizeof buffer, INFINITE), int);
    closer.get();
}

TEST_F(CoreSocketTest, ReadStatusResults)
{
    char buffer[64];
    // The size goes in as the capacity and comes out as the number of bytes read, 0 if there are
    // none, so it must be set again before each call.
    int size = sizeof buffer;
    EXPECT_EQ(server.ReadStatus(buffer, &size, 20), CCoreSocket::STATUS_TIMEOUT);
    EXPECT_EQ(size, 0);
    PeerSend("xy");
    size = sizeof buffer;
    EXPECT_EQ(server.ReadStatus(buffer, &size, 2000), CCoreSocket::STATUS_DATA);
    EXPECT_EQ(size, 2);

    m_stop->Set();
    size = sizeof buffer;
    EXPECT_EQ(server.ReadStatus(buffer, &size, 2000), CCoreSocket::STATUS_STOPPED);
    EXPECT_EQ(size, 0);
    m_stop->Reset();

    // ReadStatus reports the reset as a status of its own and does not throw.
    PeerReset();
    size = sizeof buffer;
    EXPECT_EQ(server.ReadStatus(buffer, &size, 2000), CCoreSocket::STATUS_CLOSED);
}

TEST_F(CoreSocketTest, ReadMultiEndsOnAnExtraHandle)
{
    char buffer[8];
    Event extra;
    Event* handles[] = {&extra};
    extra.Set();
    int thrown = -1;
    try
    {
        server.ReadMulti(buffer, sizeof buffer, handles, 1);
    }
    catch (int value)
    {
        thrown = value;
    }
    // The stop event has 0 and the close has 1, so the first extra handle is reported as 2.
    EXPECT_EQ(thrown, 2);
    PeerSend("z");
    EXPECT_EQ(server.ReadMulti(buffer, sizeof buffer, handles, 1), 1);
}

TEST_F(CoreSocketTest, ReadStringStopsAtTheZeroByteAndAtAClose)
{
    // The length is given because the literal contains a zero byte: 5 letters, the zero and 4
    // letters make 10.
    PeerSend(std::string("hello\0rest", 10));
    char buffer[32] = {};
    // The count includes the zero byte, and "rest" must stay unread for the next call.
    EXPECT_EQ(server.ReadString(buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "hello");
    PeerClose();
    EXPECT_EQ(server.ReadString(buffer, sizeof buffer), 4); // "rest", then the close ends it
}

TEST_F(CoreSocketTest, WaitForCloseReturnsOnCloseAndThrowsOnStop)
{
    PeerSend("data does not count as a close");
    auto stopper = StopLater(30);
    EXPECT_THROW(server.WaitForClose(), int);
    stopper.get();
    // Without the reset the next WaitForClose would end on the old stop request and throw.
    m_stop->Reset();
    PeerClose();
    // Returning is the whole check: an exception would fail the test.
    server.WaitForClose();
}

// --- writes -------------------------------------------------------------------------------

TEST_F(CoreSocketTest, LargeWriteToASlowReaderArrivesWhole)
{
    ShrinkBuffers();
    std::string data(4 * 1024 * 1024, '\0');
    // As 31 is odd, the pattern goes through all 256 byte values before it repeats, so lost or
    // shifted bytes are likely to show.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + 7);
    auto reader = std::async(std::launch::async,
                             [this, size = data.size()]
                             {
                                 std::string got;
                                 char chunk[65536];
                                 Sleep(50); // let the send space fill first
                                 while (got.size() < size)
                                 {
                                     const ssize_t n = recv(m_peer, chunk, sizeof chunk, 0);
                                     // Ends the reader if the connection closes early; the shorter
                                     // result then fails the comparison instead of hanging the
                                     // test.
                                     if (n <= 0)
                                         break;
                                     got.append(chunk, n);
                                 }
                                 return got;
                             });
    EXPECT_TRUE(server.BlockingWrite(data.data(), static_cast<int>(data.size())));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 4 MB.
    EXPECT_TRUE(reader.get() == data);
}

TEST_F(CoreSocketTest, BlockingWriteExContinuesPartialSends)
{
    ShrinkBuffers();
    std::string data(2 * 1024 * 1024, 'k');
    auto reader = std::async(std::launch::async,
                             [this, size = data.size()]
                             {
                                 size_t total = 0;
                                 char chunk[65536];
                                 Sleep(50);
                                 while (total < size)
                                 {
                                     const ssize_t n = recv(m_peer, chunk, sizeof chunk, 0);
                                     if (n <= 0)
                                         break;
                                     total += n;
                                 }
                                 return total;
                             });
    EXPECT_TRUE(server.BlockingWriteEx(data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(reader.get(), data.size());
}

TEST_F(CoreSocketTest, StopEndsWritesBlockedOnAPeerThatDoesNotRead)
{
    ShrinkBuffers();
    // Far more than the small buffers hold, and the peer reads nothing, so the write must block
    // until the stop event.
    const std::string data(8 * 1024 * 1024, 'w');
    auto stopper = StopLater(50);
    EXPECT_FALSE(server.BlockingWrite(data.data(), static_cast<int>(data.size())));
    stopper.get();
    int thrown = -1;
    try
    {
        // The event is still set, so this write ends as well. The two methods report a stop
        // differently: BlockingWrite returns false, BlockingWriteEx throws 0.
        server.BlockingWriteEx(data.data(), static_cast<int>(data.size()));
    }
    catch (int value)
    {
        thrown = value;
    }
    EXPECT_EQ(thrown, 0);
}

TEST_F(CoreSocketTest, WriteToAClosedPeerFailsWithoutSigpipe)
{
    // The default action of SIGPIPE would end this process.
    signal(SIGPIPE, SIG_DFL);
    PeerReset();
    Sleep(20);
    const std::string data(1024, 'p');
    bool any = true;
    // Allows up to three tries, as a write may be accepted before the failure is noticed, and ends
    // at the first one that fails.
    for (int i = 0; i < 3 && any; ++i)
        any = server.BlockingWrite(data.data(), static_cast<int>(data.size()));
    EXPECT_FALSE(any);
    EXPECT_FALSE(server.BlockingWriteEx(data.data(), static_cast<int>(data.size())));
}

// --- connect, accept, descriptors -----------------------------------------------------------

TEST_F(CoreSocketTest, AcceptTimesOutWithMinusOneAndEndsOnStop)
{
    sockaddr_in from{};
    // A timeout is a return value, while the stop below is an exception, so an accept loop can
    // poll and still tell the two apart.
    EXPECT_EQ(m_listener.Accept(&from, 20), -1);
    auto stopper = StopLater(30);
    EXPECT_THROW(m_listener.Accept(&from, INFINITE), int);
    stopper.get();
}

TEST(CoreSocket, ConnectToAClosedPortReturnsFalseWithoutThrowing)
{
    CCoreSocket probe;
    ASSERT_TRUE(probe.Create());
    // Binding to port 0 and closing again yields a port number that was free a moment ago, without
    // fixing one in the test.
    ASSERT_TRUE(probe.Bind(Loopback(0)));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(probe.m_socket, reinterpret_cast<sockaddr*>(&bound), &length);
    probe.Close(); // nothing listens on that port now

    CCoreSocket client;
    ASSERT_TRUE(client.Create());
    EXPECT_FALSE(client.Connect(bound, 2000));
    EXPECT_EQ(client.LastError(), ECONNREFUSED);
    client.Close();
}

TEST(CoreSocket, WithoutSocketEveryCallFailsQuietly)
{
    CCoreSocket none;
    char buffer[8];
    int size = sizeof buffer;
    EXPECT_EQ(none.m_socket, -1);
    EXPECT_FALSE(none.Bind(Loopback(0)));
    EXPECT_FALSE(none.Listen(1));
    EXPECT_EQ(none.Accept(nullptr, 0), -1);
    EXPECT_FALSE(none.Connect(Loopback(1), 0));
    EXPECT_EQ(none.Read(buffer, sizeof buffer, 0), -1);
    // With no socket the status is STATUS_STOPPED and not STATUS_CLOSED, so a loop that ends on a
    // stop ends here too.
    EXPECT_EQ(none.ReadStatus(buffer, &size, 0), CCoreSocket::STATUS_STOPPED);
    EXPECT_EQ(none.ReadXML(buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(none.Receive(buffer, sizeof buffer), -1);
    EXPECT_FALSE(none.BlockingWrite("x", 1));
    EXPECT_FALSE(none.BlockingWriteEx("x", 1));
}

TEST(CoreSocket, DescriptorZeroIsAValidSocket)
{
    // Free descriptor 0 so that the next socket gets it (it may be closed already).
    const int savedStdin = dup(0);
    // POSIX gives a new socket the lowest free number, so closing 0 makes the listener get it. The
    // copy is negative if 0 was not open, and then there is nothing to restore.
    if (savedStdin >= 0)
        close(0);
    CCoreSocket listener;
    const bool created = listener.Create();
    const int fd = listener.m_socket;
    // Results are kept in variables and checked at the end: an ASSERT here could leave the test
    // before descriptor 0 is restored.
    const bool bound = created && listener.Bind(Loopback(0)) && listener.Listen(1);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener.m_socket, reinterpret_cast<sockaddr*>(&address), &length);

    CCoreSocket client;
    client.Create();
    const bool connected = client.Connect(address, 2000);
    const int accepted = listener.Accept(nullptr, 2000);
    // Must come before the dup2 below, or closing the listener would close the restored descriptor
    // 0.
    listener.Close();
    client.Close();
    if (accepted >= 0)
        close(accepted);
    if (savedStdin >= 0)
    {
        dup2(savedStdin, 0);
        close(savedStdin);
    }

    EXPECT_TRUE(created);
    EXPECT_EQ(fd, 0);
    EXPECT_TRUE(bound);
    EXPECT_TRUE(connected);
    EXPECT_GE(accepted, 0);
}

// --- the socket thread base ---------------------------------------------------------------

namespace
{
// Serves one connection: reads envelopes until the stop event or the peer ends it.
class CEnvelopeServer : public CSocketThreadClass
{
public:
    // Joined here and not left to the base class, because the thread runs this class's
    // ClassThreadProc and uses its counters, which must outlive it.
    ~CEnvelopeServer() override { JoinThread(); }
    bool ClassThreadProc() override
    {
        m_hThreadReadyEvent->Set();
        try
        {
            char buffer[4096];
            for (;;)
            {
                // An error code or timeout is not counted and the loop goes on; only a thrown int
                // ends it.
                if (m_coreSocket.ReadXML(buffer, sizeof buffer, INFINITE) > 0)
                    ++m_messages;
            }
        }
        catch (int value)
        {
            m_thrown = value;
        }
        m_hThreadReadyEvent->Set();
        return true;
    }
    // Atomic because the test reads both values while the thread may be writing them.
    std::atomic<int> m_messages{0};
    std::atomic<int> m_thrown{-1};
};
} // namespace

TEST_F(CoreSocketTest, SocketThreadStopsPromptlyWhileItsSocketWaits)
{
    CEnvelopeServer thread;
    thread.m_coreSocket.m_socket = server.m_socket;
    // The thread's socket now owns the descriptor; -1 keeps TearDown from closing it a second
    // time.
    server.m_socket = -1;
    ASSERT_TRUE(thread.StartThread(1000));
    ASSERT_TRUE(thread.WaitForReadyEvent(2000));
    PeerSend(Framed(Envelope("<one/>")) + Framed(Envelope("<two/>")));
    // Waits at most 200 * 5 = 1000 ms and goes on as soon as both messages are counted.
    for (int i = 0; i < 200 && thread.m_messages < 2; ++i)
        Sleep(5);
    EXPECT_EQ(thread.m_messages.load(), 2);

    const uint64_t start = GetTickCount64();
    thread.StopThread();
    ASSERT_TRUE(thread.WaitForReadyEvent(2000));
    EXPECT_LT(GetTickCount64() - start, 1000u);
    EXPECT_EQ(thread.m_thrown.load(), 0);
    EXPECT_TRUE(thread.CheckStopEvent()); // still visible after the socket saw it
    thread.JoinThread();
    // Only after the join, since until then the thread may still be using the socket.
    thread.m_coreSocket.Close();
}
