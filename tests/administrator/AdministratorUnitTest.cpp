// Unit tests of Administrator's library pieces that need no peer: the channel map's order, the
// database lock's abandoned case, the command link's stream reading and serialised writing, and
// the reading of kestromCfg.xml.
#include "AdminClientThread.h"
#include "AdminCore.h"
#include "AdministratorApp.h"
#include "ChannelBandwidth.h"
#include "CommandLink.h"
#include "DbAccessMutex.h"
#include "Event.h"
#include "TarvexAnswers.h"
#include "Tick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
ChannelBandwidth Record(int channel, int fixed)
{
    ChannelBandwidth r;
    r[CB_CHANNEL] = channel;
    r[CB_FIXED_SIZE] = fixed;
    return r;
}

// Reads the channels out in the map's own iteration order, so the tests can compare the order
// apart from the records' contents.
std::vector<int> Order(const CChannelMap& map)
{
    std::vector<int> out;
    for (const auto& [channel, record] : map.Entries())
        out.push_back(channel);
    return out;
}
} // namespace

TEST(ChannelMap, IteratesBucketsInOrderWithNewestFirst)
{
    CChannelMap map;
    for (int ch : {1, 2, 3, 4})
        map.SetAt(ch, Record(ch, ch * 10));
    EXPECT_EQ(Order(map), (std::vector<int>{4, 3, 2, 1}));

    // 17 and 20 fall in the next bucket, after every channel below 16
    map.SetAt(17, Record(17, 0));
    map.SetAt(20, Record(20, 0));
    // 5 goes in after 17 and 20 but must still come out before them, because 5 / 16 gives bucket 0
    // and 17 / 16 and 20 / 16 give bucket 1. Within a bucket the newest channel leads, hence 5
    // before 4 and 20 before 17.
    map.SetAt(5, Record(5, 0));
    EXPECT_EQ(Order(map), (std::vector<int>{5, 4, 3, 2, 1, 20, 17}));

    // a later record of a channel replaces the earlier one where it stands
    map.SetAt(2, Record(2, 99));
    EXPECT_EQ(Order(map), (std::vector<int>{5, 4, 3, 2, 1, 20, 17}));
    ChannelBandwidth r;
    ASSERT_TRUE(map.Lookup(2, r));
    EXPECT_EQ(r[CB_FIXED_SIZE], 99);
    // Four channels and then three more make 7; the second record of channel 2 adds none.
    EXPECT_EQ(map.GetCount(), 7);
    // 6 shares the bucket of 1 to 5 but was never set, so a lookup has to compare the channel
    // itself and not just find the bucket filled.
    EXPECT_FALSE(map.Contains(6));
    map.RemoveAll();
    EXPECT_TRUE(map.IsEmpty());
    // With no channels the list collapses to one self-closed element instead of an opening and
    // closing pair.
    EXPECT_EQ(CAdminCore::RenderChannels(map, true), "<Channels/>\r\n");
}

TEST(ChannelMap, ShortAndFullForms)
{
    CChannelMap map;
    ChannelBandwidth r = Record(2, 700);
    r[CB_TOTAL_SIZE] = 800;
    r[CB_MPA_SIZE] = 100;
    // Eighteen consecutive fields get distinct values, so a number in the XML tells which field it
    // came from: caSize 1003 is offset 3 and the packet bitrate 1016 is offset 16. Two swapped
    // fields would show at once.
    for (int i = 0; i < 18; ++i)
        r[CB_AVAILABLE_AUDIO + i] = 1000 + i;
    map.SetAt(2, r);
    // The short form is compared whole, line ends included, which also proves that none of the
    // eighteen fields set above leaks into it.
    EXPECT_EQ(CAdminCore::RenderChannels(map, true),
              "<Channels>\r\n<Channel id=\"2\" name=\"P2\">\r\n<TotalSize>800</TotalSize>\r\n"
              "<FixedSize>700</FixedSize>\r\n<MPASize>100</MPASize>\r\n</Channel>\r\n</Channels>\r\n");
    const std::string full = CAdminCore::RenderChannels(map, false);
    EXPECT_NE(
        full.find("<Audio>\r\n<NewService bitrate=\"1000\" size=\"1001\" caBitrate=\"1002\" caSize=\"1003\"/>"
                  "\r\n<ExistingService bitrate=\"1004\" size=\"1005\"/>\r\n</Audio>"),
        std::string::npos)
        << full;
    // This ExistingService is not the one inside Audio: it has Stream and Packet children, filled
    // from offsets 10, 11, 16 and 17. Only fragments of the full form are checked, so its other
    // parts can change without failing here.
    EXPECT_NE(full.find("<ExistingService>\r\n<Stream bitrate=\"1010\" size=\"1011\"/>\r\n"
                        "<Packet bitrate=\"1016\" size=\"1017\"/>\r\n</ExistingService>"),
              std::string::npos)
        << full;
}

TEST(DbAccessMutex, AbandonedLockIsHeldExactlyOnce)
{
    CDbAccessMutex mutex;
    mutex.SetStepMs(200);
    ASSERT_TRUE(mutex.IsValid());
    std::thread owner([&] { ASSERT_TRUE(mutex.Lock()); }); // ends while holding it
    // The join makes sure the owning thread has ended without unlocking before this thread tries,
    // so the lock below meets the abandoned case and not a living owner.
    owner.join();

    ASSERT_TRUE(mutex.Lock());
    // One Unlock has to balance the takeover. If taking over an abandoned lock counted as two
    // holds, this thread would still own it here and the other thread below could not get it.
    ASSERT_TRUE(mutex.Unlock());

    // released once means free: another thread takes it at once
    std::atomic<bool> taken{false};
    std::thread other(
        [&]
        {
            taken = mutex.Lock();
            mutex.Unlock();
        });
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST(DbAccessMutex, WaitsInStepsAndRefusesForeignUnlock)
{
    CDbAccessMutex mutex;
    mutex.SetStepMs(100);
    ASSERT_TRUE(mutex.Lock());
    // Starts as true so that only a real refusal from Unlock turns it false; got starts as false
    // for the same reason.
    std::atomic<bool> foreignUnlock{true};
    std::atomic<bool> got{false};
    std::thread waiter(
        [&]
        {
            foreignUnlock = mutex.Unlock(); // not the owner
            got = mutex.Lock();             // waits over several steps
            mutex.Unlock();
        });
    // The lock stays held for three and a half steps of 100 ms, so the waiter has to go on waiting
    // after single steps run out instead of reporting failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_FALSE(got.load());
    // The owner's Unlock must still succeed, which shows that the refused call from the other
    // thread left the hold untouched.
    ASSERT_TRUE(mutex.Unlock());
    waiter.join();
    EXPECT_FALSE(foreignUnlock.load());
    EXPECT_TRUE(got.load());
}

// Puts the link on one end of a socket pair while the test plays the peer on the other with raw
// bytes. That gives each test control over where messages are split, joined or cut off.
class CommandLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
        m_link.Attach(m_fds[0]);
    }
    void TearDown() override
    {
        // Only the peer's end is closed here, as the other was handed to the link. A test that
        // closes the peer's end itself must set the entry to -1, or the same descriptor number
        // would be closed twice.
        if (m_fds[1] >= 0)
            close(m_fds[1]);
    }
    void Peer(const std::string& bytes)
    {
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_EQ(write(m_fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string Next(CCommandLink::ReadResult expected = CCommandLink::READ_MESSAGE, uint32_t ms = 2000)
    {
        std::string text;
        // EXPECT is used because the ASSERT macros return without a value and so can't stand in a
        // function that returns a string.
        EXPECT_EQ(m_link.Read(text, ms, nullptr), expected);
        return text;
    }

    int m_fds[2] = {-1, -1};
    // 64 is the longest message the link will read, kept small so that 70 or 100 bytes are already
    // too many.
    CCommandLink m_link{"test", 64};
};

TEST_F(CommandLinkTest, JoinsSplitMessagesAndSeparatesJoinedOnes)
{
    Peer("<a>one");
    // Without the closing null there is no message yet: the read times out and hands out nothing,
    // but the bytes must be kept, since the rest arrives in later writes.
    EXPECT_EQ(Next(CCommandLink::READ_TIMEOUT, 50), "");
    Peer("</a>");
    // The length is given because the text holds nulls, at which the plain constructor would stop:
    // three nulls and two elements of 4 characters make 11. The first null ends the message begun
    // above.
    Peer(std::string("\0<b/>\0<c/>\0", 11));
    EXPECT_EQ(Next(), "<a>one</a>");
    EXPECT_EQ(Next(), "<b/>");
    EXPECT_TRUE(m_link.HasMessage());
    EXPECT_EQ(Next(), "<c/>");
    EXPECT_FALSE(m_link.HasMessage());
}

TEST_F(CommandLinkTest, RefusesAnOverlongMessageAndGoesOn)
{
    Peer(std::string(100, 'x'));
    // 100 bytes have come without a null, and the link already refuses them: it does not wait for
    // the end of a message that has passed the limit.
    Next(CCommandLink::READ_TOO_LONG);
    // The 30 bytes up to the first null are the tail of the refused message. They must be dropped
    // although they would fit the limit by themselves, so the next message read is the one after
    // that null.
    Peer(std::string(30, 'y') + std::string("\0<ok/>\0", 7));
    EXPECT_EQ(Next(), "<ok/>");
    // Here the message is complete, null included, but its 70 characters are still over the limit,
    // so having an end does not save it.
    Peer(std::string(70, 'z') + std::string("\0", 1));
    Next(CCommandLink::READ_TOO_LONG);
}

TEST_F(CommandLinkTest, EndsOnCloseAndOnStop)
{
    Event stop(true, false);
    stop.Set();
    std::string text;
    // No data has been sent and the wait has no limit, so only the stop event can end this read.
    EXPECT_EQ(m_link.Read(text, INFINITE, &stop), CCommandLink::READ_STOPPED);
    Peer(std::string("<last/>\0", 8));
    close(m_fds[1]);
    m_fds[1] = -1;
    // A message that arrived whole before the peer closed is still delivered; the end is reported
    // by the read after it.
    EXPECT_EQ(Next(), "<last/>");
    Next(CCommandLink::READ_CLOSED);
    m_link.Close();
    // Once closed, the link answers writes and reads with a plain failure, so callers may use it
    // after Close without checking first.
    EXPECT_FALSE(m_link.Write("<x/>"));
    Next(CCommandLink::READ_CLOSED);
}

TEST_F(CommandLinkTest, AStalledWriteEndsTheLinkRatherThanLeaveHalfAMessage)
{
    m_link.SetWriteLimitMs(300);
    // The peer reads nothing: the message fills the socket's buffers and the write gives up.
    const std::string big(4 << 20, 'x');
    const uint64_t started = GetTickCount64();
    EXPECT_FALSE(m_link.Write(big));
    EXPECT_LT(GetTickCount64() - started, 3000u) << "the limit holds for the whole message, not per stall";
    // The next message must not glue onto the part already sent: the link has ended.
    EXPECT_FALSE(m_link.Write("<next/>"));
    std::string received;
    char chunk[65536];
    bool ended = false;
    pollfd pfd{m_fds[1], POLLIN, 0};
    // Drains what was sent until the end of the stream. If the link stayed open, the poll would
    // run out after a second without data and leave ended false, so the test fails instead of
    // hanging.
    while (!ended && poll(&pfd, 1, 1000) > 0)
    {
        const ssize_t n = read(m_fds[1], chunk, sizeof chunk);
        ended = n <= 0;
        if (n > 0)
            received.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_TRUE(ended) << "the link stays open behind half a message";
    EXPECT_GT(received.size(), 0u);
    EXPECT_LT(received.size(), big.size());
    EXPECT_EQ(received.find("<next/>"), std::string::npos);
    // The null is what completes a message, so its absence means a peer could never take the
    // cut-off part for a whole one.
    EXPECT_EQ(received.find('\0'), std::string::npos);
}

TEST(CommandLink, WritesFromTwoThreadsStayWhole)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CCommandLink writer("writer");
    writer.Attach(fds[0]);
    CCommandLink reader("reader");
    reader.Attach(fds[1]);
    constexpr int kEach = 200;
    auto send = [&](char c)
    {
        for (int i = 0; i < kEach; ++i)
            ASSERT_TRUE(writer.Write(std::string(20000, c)));
    };
    // The writers must run while this thread reads: 400 messages of 20001 bytes are about 8 MB,
    // more than the socket buffers hold, so joining them first would block.
    std::thread a(send, 'a'), b(send, 'b');
    std::set<char> seen;
    for (int i = 0; i < 2 * kEach; ++i)
    {
        std::string text;
        ASSERT_EQ(reader.Read(text, 10000, nullptr), CCommandLink::READ_MESSAGE);
        ASSERT_EQ(text.size(), 20000u);
        // Each message consists of one repeated letter, so a single byte from the other writer
        // would be found here. The size check before it guarantees that text[0] exists.
        ASSERT_EQ(text.find_first_not_of(text[0]), std::string::npos);
        seen.insert(text[0]);
    }
    a.join();
    b.join();
    EXPECT_EQ(seen, (std::set<char>{'a', 'b'}));
}

// LoadConfig takes kestromCfg.xml from the current directory, so each test moves into a fresh
// temporary one. The current directory belongs to the whole process: these tests can't run side by
// side on threads.
class LoadConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_old = std::filesystem::current_path();
        // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char tmpl[] = "/tmp/admin-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::current_path(m_dir);
    }
    void TearDown() override
    {
        // The old directory is restored before the temporary one is removed, so the process never
        // stands in a deleted directory.
        std::filesystem::current_path(m_old);
        std::filesystem::remove_all(m_dir);
    }
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before LoadConfig opens it. Each call replaces the earlier content.
    void Write(const std::string& text) { std::ofstream("kestromCfg.xml") << text; }
    std::filesystem::path m_old, m_dir;
};

TEST_F(LoadConfigTest, Table)
{
    struct Case
    {
        const char* file; // null: no file
        bool result;
        int port, xPort, ctrlPort;
        const char* adminIp;
        const char* tarvexIp;
    };
    // Without a file or with a foreign root the ports stay 0. Under a KVB root, missing or empty
    // ports become 1600 and 1700, while a missing ctrlPort stays 0. The last row fails for lack of
    // a Tarvex element, yet its port 1610 has been taken: a false result does not mean that
    // nothing was set.
    const Case cases[] = {
        {nullptr, false, 0, 0, 0, "127.0.0.1", ""},
        {"<Other/>", false, 0, 0, 0, "127.0.0.1", ""},
        {"<KVB><Tarvex ip=\"10.0.0.9\" ctrlPort=\"5005\"/></KVB>", true, 1600, 1700, 5005, "127.0.0.1",
         "10.0.0.9"},
        {"<KVB><Tarvex ip=\"10.0.0.9\"/><Administrator port=\"\" xPort=\"1800\" ip=\"10.1.1.1\"/></KVB>",
         true, 1600, 1800, 0, "10.1.1.1", "10.0.0.9"},
        {"<KVB><Administrator port=\"1610\"/><Database dataSource=\"x.db\" catalog=\"C\"/></KVB>", false,
         1610, 1700, 0, "127.0.0.1", ""},
    };
    for (const Case& c : cases)
    {
        // Removes the previous row's file, so a row without one really finds none.
        std::filesystem::remove("kestromCfg.xml");
        if (c.file)
            Write(c.file);
        CAdministratorApp app;
        EXPECT_EQ(app.LoadConfig(), c.result) << (c.file ? c.file : "(none)");
        EXPECT_EQ(app.m_port, c.port) << (c.file ? c.file : "(none)");
        EXPECT_EQ(app.m_xPort, c.xPort);
        EXPECT_EQ(app.m_ctrlPort, c.ctrlPort);
        EXPECT_EQ(app.m_adminIp, c.adminIp);
        EXPECT_EQ(app.m_tarvexIp, c.tarvexIp);
    }
}

TEST_F(LoadConfigTest, PortsThatAreNoNumbersAreFaults)
{
    // Ports run from 0 to 65535, both ends accepted, and the whole text must be digits: a leading
    // blank or a trailing letter is a fault. broadcastUnitID starts at 1 instead, so 0 is a fault
    // there, while an empty value counts as not given.
    struct Case
    {
        const char* file;
        const char* fault; // empty: none
    } cases[] = {
        {"<KVB><Administrator port=\"1650\" xPort=\"0\"/><Tarvex ctrlPort=\"65535\"/></KVB>", ""},
        {"<KVB><Administrator port=\"abc\"/><Tarvex/></KVB>",
         "Initialization Error - <Administrator> port \"abc\" in kestromCfg.xml is not a port number"},
        {"<KVB><Administrator port=\" 1600\"/><Tarvex/></KVB>",
         "Initialization Error - <Administrator> port \" 1600\" in kestromCfg.xml is not a port number"},
        {"<KVB><Administrator xPort=\"65536\"/><Tarvex/></KVB>",
         "Initialization Error - <Administrator> xPort \"65536\" in kestromCfg.xml is not a port number"},
        {"<KVB><Tarvex ctrlPort=\"5005x\"/></KVB>",
         "Initialization Error - <Tarvex> ctrlPort \"5005x\" in kestromCfg.xml is not a port number"},
        // The station's broadcast unit at the ECM generator, kept in Brenmoor's element.
        {"<KVB><BN port=\"1010\" broadcastUnitID=\"65535\"/><Tarvex/></KVB>", ""},
        {"<KVB><BN port=\"1010\" broadcastUnitID=\"\"/><Tarvex/></KVB>", ""},
        {"<KVB><BN port=\"1010\" broadcastUnitID=\"0\"/><Tarvex/></KVB>",
         "Initialization Error - <BN> broadcastUnitID \"0\" in kestromCfg.xml is not a number from 1 to "
         "65535"},
        {"<KVB><BN port=\"1010\" broadcastUnitID=\"7a\"/><Tarvex/></KVB>",
         "Initialization Error - <BN> broadcastUnitID \"7a\" in kestromCfg.xml is not a number from 1 to "
         "65535"},
    };
    for (const Case& c : cases)
    {
        Write(c.file);
        CAdministratorApp app;
        // The result is ignored because only the fault text is compared, and that is there to ask
        // for once loading has run.
        app.LoadConfig();
        EXPECT_EQ(app.ConfigFault(), c.fault) << c.file;
    }
}

TEST_F(LoadConfigTest, RemoteHostsAreThoseNamedForCorvaneAndBrenmoor)
{
    struct Case
    {
        const char* file;
        // CV's address is expected before BN's whichever element comes first in the file, as the
        // third row shows. A host name is resolved, so localhost appears as 127.0.0.1.
        std::vector<std::string> hosts;
    } cases[] = {
        {"<KVB><Tarvex/></KVB>", {}},
        {"<KVB><CV ip=\"10.0.0.5\" port=\"1000\"/><BN port=\"1010\"/><Tarvex/></KVB>", {"10.0.0.5"}},
        {"<KVB><BN ip=\"10.0.0.6\"/><CV ip=\"10.0.0.5\"/><Tarvex/></KVB>", {"10.0.0.5", "10.0.0.6"}},
        // BN's unspecified address means every address of its host: it names no host.
        {"<KVB><BN ip=\"0.0.0.0\"/><CV ip=\"\"/><Tarvex/></KVB>", {}},
        {"<KVB><CV ip=\"localhost\"/><Tarvex/></KVB>", {"127.0.0.1"}},
    };
    for (const Case& c : cases)
    {
        Write(c.file);
        CAdministratorApp app;
        app.LoadConfig();
        std::vector<std::string> hosts;
        for (const in_addr& a : app.m_remoteHosts)
        {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &a, text, sizeof text);
            // A name may resolve to the same address more than once, so repeats are dropped,
            // keeping the order of first appearance.
            if (std::find(hosts.begin(), hosts.end(), text) == hosts.end())
                hosts.push_back(text);
        }
        EXPECT_EQ(hosts, c.hosts) << c.file;
    }
}

// Who may use the command port: the decision on what the peer check found.
TEST(CommandPortAdmission, Table)
{
    using L = CAdminListenerThread;
    const uid_t own = 1000;
    in_addr named{}, other{};
    ::inet_pton(AF_INET, "10.0.0.5", &named);
    ::inet_pton(AF_INET, "10.0.0.77", &other);
    const std::vector<in_addr> hosts = {named};
    // A peer on this host is judged by its user alone: our own user and root get in from an
    // unlisted address, and user 65534 is refused even from a listed one. A remote peer is judged
    // by its address alone, and an empty list admits none.
    struct Case
    {
        EPeerOwner owner;
        uid_t uid;
        in_addr peer;
        const std::vector<in_addr>* hosts;
        L::EAdmission admission;
    } cases[] = {
        {PEER_OWNER_FOUND, own, other, &hosts, L::ADMIT},
        {PEER_OWNER_FOUND, 0, other, &hosts, L::ADMIT},
        {PEER_OWNER_FOUND, 65534, named, &hosts, L::REFUSE_OTHER_USER},
        // Gone before the question (the reset race): never let in, whatever its address.
        {PEER_OWNER_UNKNOWN, 0, named, &hosts, L::REFUSE_OWNER_UNKNOWN},
        {PEER_OWNER_UNKNOWN, own, other, &hosts, L::REFUSE_OWNER_UNKNOWN},
        {PEER_OWNER_REMOTE, 0, named, &hosts, L::ADMIT},
        {PEER_OWNER_REMOTE, 0, other, &hosts, L::REFUSE_HOST_NOT_NAMED},
        {PEER_OWNER_REMOTE, 0, named, nullptr, L::REFUSE_HOST_NOT_NAMED},
    };
    const std::vector<in_addr> none;
    for (const Case& c : cases)
        EXPECT_EQ(L::Admission(c.owner, c.uid, own, c.peer, c.hosts ? *c.hosts : none), c.admission)
            << c.owner << " " << c.uid;
}

// A client gone before the handshake answer is written gets no session: the command it queued
// behind its introduction is not run.
TEST(AdminClientThread, NoCommandRunsWhenTheHandshakeAnswerCannotBeWritten)
{
    CTarvexCtrlThread sync;
    std::atomic<int> runs{0};
    auto parser = [&](CTarvexCtrlThread&, const std::string&, Event*)
    {
        ++runs;
        return std::string("<done/>");
    };
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]); // the client is gone
    const std::string queued = "<admin:Command xmlns:admin=\"urn:admin\"><GetGenres/></admin:Command>";
    // The third argument stands for bytes that came in together with the introduction. The null is
    // appended as a counted string because adding the literal would stop at its null and leave the
    // command without an end.
    CAdminClientThread session(sync, pair[0], queued + std::string(1, '\0'), parser);
    session.StartThread(1000);
    // The count is read only after this wait; earlier it could be 0 just because the session had
    // not got that far.
    ASSERT_TRUE(session.WaitForReadyEvent(10000));
    EXPECT_TRUE(session.Ran());
    EXPECT_EQ(runs.load(), 0);

    // The same queued command behind an answered handshake runs.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    CAdminClientThread served(sync, pair[0], queued + std::string(1, '\0'), parser);
    served.StartThread(1000);
    char answer[256] = {};
    size_t got = 0;
    const std::string expected = std::string(kAdminConnResp) + '\0' + "<done/>" + '\0';
    // A stream may deliver the handshake answer and the command's answer in one piece or several,
    // so reading goes on until the expected number of bytes is there.
    while (got < expected.size())
    {
        const ssize_t n = ::recv(pair[1], answer + got, sizeof answer - 1 - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::string(answer, got), expected);
    // The parser counts before it returns its answer, so the count is settled once that answer has
    // arrived. One run in total also confirms that the first session added none.
    EXPECT_EQ(runs.load(), 1);
    ::close(pair[1]);
    ASSERT_TRUE(served.WaitForReadyEvent(10000));
}

TEST(DataSourceForLog, LeavesOutUserInformation)
{
    // The user and password before the at sign give way to three asterisks, while scheme, host,
    // port and database stay readable.
    EXPECT_EQ(DataSourceForLog("postgresql://kestrom:pw@db:5432/k"), "postgresql://***@db:5432/k");
    EXPECT_EQ(DataSourceForLog("postgresql://db/k?user=a"), "postgresql://db/k?user=a");
    EXPECT_EQ(DataSourceForLog("./kestrom.db"), "./kestrom.db");
    EXPECT_EQ(DataSourceForLog("(local)"), "(local)");
}

// A unit that reports sizes whose difference leaves 32 bits still gets a readable document.
TEST(TarvexAnswers, OpportunisticSizeOfExtremeSizesIsTakenWide)
{
    struct Case
    {
        int32_t total, mpa, fixed;
        const char* opp;
    };
    // The expected value is total - mpa - fixed: 18272 - 16384 - 0 = 1888. The second row gives
    // 2147483647 + 2147483648 = 4294967295, which would wrap to -1 in 32 bits. The smallest value
    // is written as -2147483647 - 1 because 2147483648 does not fit an int.
    const Case cases[] = {{18272, 16384, 0, "1888"},
                          {2147483647, -2147483647 - 1, 0, "4294967295"},
                          {-2147483647 - 1, 2147483647, 2147483647, "-6442450942"}};
    for (const Case& c : cases)
    {
        // The same fields at the same offsets are read from both reply lengths: 252 bytes go to
        // L2Status and 576 to BandwidthStatus.
        for (const size_t length : {size_t{252}, size_t{576}})
        {
            std::vector<uint8_t> reply(length, 0);
            // Stores the value with its lowest byte first: 18272 becomes 96, 71, 0, 0. The cast to
            // unsigned makes the shift take the plain bit pattern of negative values.
            auto put = [&](size_t at, int32_t v)
            {
                for (int i = 0; i < 4; ++i)
                    reply[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
            };
            put(8, 1);
            put(12 + 4, c.total);
            put(12 + 8, c.mpa);
            put(12 + 12, c.fixed);
            reply[12 + 18] = 1; // opportunistic data on
            const std::string xml =
                length == 252 ? TarvexAnswers::L2Status(reply) : TarvexAnswers::BandwidthStatus(reply);
            // The quotes on both sides make the whole value match, so a longer number that merely
            // contains the expected digits does not pass.
            EXPECT_NE(xml.find(std::string("opp_size=\"") + c.opp + "\""), std::string::npos) << xml;
        }
    }
}

TEST(MpsUpdate, OnlyTheProcedureSuccessCounts)
{
    // Finding the letters ok somewhere is not enough: they also occur in token, in broken and in a
    // fault that says not ok. An empty answer counts as failure too.
    struct Case
    {
        const char* answer;
        bool ok;
    } cases[] = {
        {"<Update>ok</Update>", true},
        {"<Fault><faultstring>The Tarvex's service list holds no main program</faultstring></Fault>", false},
        {"<Fault><faultstring>token refused: not ok</faultstring></Fault>", false},
        {"<Update>broken</Update>", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAdminCore::IsMpsUpdateOk(c.answer), c.ok) << c.answer;
}
