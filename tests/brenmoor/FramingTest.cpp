// Whole messages out of a byte stream however it is cut.
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "Framing.h"
#include "Tick.h"

namespace
{
std::string Env(const std::string& inner)
{
    return "<Sonavex-Envelope><Kestrom-Message>" + inner + "</Kestrom-Message></Sonavex-Envelope>";
}

std::string WithNul(const std::string& s)
{
    return s + std::string(1, '\0');
}
} // namespace

TEST(EnvelopeReader, SplitAndJoinedMessages)
{
    const std::string login = Env("<Login><Uid>a</Uid><Pwd>b</Pwd></Login>");
    const std::string open = Env("<OpenSession serviceID=\"1\"><Source/></OpenSession>");
    const std::string stream = WithNul(login) + WithNul(open);
    // Every cut of the stream into two writes gives the same two messages.
    for (size_t cut = 1; cut < stream.size(); cut += 7)
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(write(fds[1], stream.data(), cut), static_cast<ssize_t>(cut));
        ASSERT_EQ(write(fds[1], stream.data() + cut, stream.size() - cut),
                  static_cast<ssize_t>(stream.size() - cut));
        CEnvelopeReader reader;
        std::string text;
        ASSERT_GT(reader.Read(fds[0], nullptr, DeadlineAfter(2000), text), 0) << cut;
        EXPECT_EQ(text, login);
        // The second message is not lost when it came in the same read.
        std::vector<char> rest;
        CEnvelopeReader next;
        next.Prime(reader.TakeRest());
        ASSERT_GT(next.Read(fds[0], nullptr, DeadlineAfter(2000), text), 0) << cut;
        EXPECT_EQ(text, open);
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(EnvelopeReader, TimeOutCloseAndStop)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CEnvelopeReader reader;
    std::string text;
    const uint64_t start = GetTickCount64();
    EXPECT_EQ(reader.Read(fds[0], nullptr, DeadlineAfter(100), text), BN_READ_TIMEOUT);
    EXPECT_LT(GetTickCount64() - start, 1000u);
    Event stop(true, true);
    EXPECT_EQ(reader.Read(fds[0], &stop, DeadlineAfter(INFINITE), text), BN_READ_STOPPED);
    EXPECT_TRUE(stop.Wait(0)); // still visible to the owner
    ASSERT_EQ(write(fds[1], "<Sonavex", 8), 8);
    close(fds[1]);
    EXPECT_EQ(reader.Read(fds[0], nullptr, DeadlineAfter(2000), text), BN_READ_CLOSED);
    close(fds[0]);
}

TEST(EnvelopeReader, OversizedDeepAndUnreadableMessagesAreRefusedOnceAsTheyShow)
{
    const std::string next = Env("<admin:Command><GetGenres/></admin:Command>");
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    struct Case
    {
        std::string message;
        int result;
        size_t shownBy; // bytes after which the refusal is due
    } cases[] = {
        // Longer than the reader's bound: refused once that many bytes came without its end.
        {Env("<admin:Command><X>" + std::string(300000, 'x') + "</X></admin:Command>"), BN_READ_TOO_LARGE,
         65537},
        // Nested past the bound: refused at the level that passes it, long before its end.
        {Env(deep), BN_READ_TOO_DEEP, 3 * 64 + 60},
        // Whole but no message: refused with its text (for the answer), the next one kept.
        {Env("<admin:Command><GetGenres></admin:Command>"), BN_READ_BAD_XML, 80},
        {"no markup at all", BN_READ_BAD_XML, 17},
    };
    for (const Case& c : cases)
    {
        CEnvelopeReader reader(65536);
        const std::string stream = WithNul(c.message) + WithNul(next);
        std::string text;
        std::vector<int> results;
        std::string refusedText;
        size_t refusedAt = 0;
        // Fed in small pieces, as a slow client sends it.
        for (size_t at = 0; at < stream.size(); at += 4096)
        {
            reader.Prime(
                std::vector<char>(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 4096)));
            for (int r; (r = reader.Take(text, nullptr)) != BN_READ_TIMEOUT;)
            {
                results.push_back(r);
                if (r < 0 && refusedAt == 0)
                {
                    refusedAt = at + 4096;
                    refusedText = text;
                }
            }
        }
        // One refusal, nothing from the refused message's rest, then the next message whole.
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0], c.result);
        EXPECT_LE(refusedAt, c.shownBy + 4096);
        if (c.result == BN_READ_BAD_XML)
        {
            EXPECT_EQ(refusedText, c.message);
        }
        EXPECT_EQ(results[1], static_cast<int>(next.size()));
        EXPECT_EQ(text, next);
        EXPECT_EQ(reader.Held(), 0u);
    }
}

TEST(EnvelopeReader, MessageWithoutItsNulByteAndAttachmentsByteByByte)
{
    const std::string plain = Env("<Login><Uid>a</Uid><Pwd>b</Pwd></Login>");
    const std::string withBinary = Env("<Data><Binary size=\"5\"/></Data>");
    // A peer that omits the 0 byte: the message counts once its root has closed.
    CEnvelopeReader reader;
    std::string text;
    for (size_t i = 0; i < plain.size(); ++i)
    {
        reader.Prime(std::vector<char>(1, plain[i]));
        EXPECT_EQ(reader.Take(text, nullptr),
                  i + 1 == plain.size() ? static_cast<int>(plain.size()) : BN_READ_TIMEOUT);
    }
    EXPECT_EQ(text, plain);
    // An attachment's place is fixed by the 0 byte; its bytes may come one by one.
    const std::string stream = WithNul(withBinary) + "12345";
    std::vector<char> attachment;
    for (size_t i = 0; i < stream.size(); ++i)
    {
        reader.Prime(std::vector<char>(1, stream[i]));
        const int r = reader.Take(text, &attachment);
        EXPECT_EQ(r, i + 1 == stream.size() ? static_cast<int>(withBinary.size()) : BN_READ_TIMEOUT) << i;
    }
    EXPECT_EQ(text, withBinary);
    EXPECT_EQ(std::string(attachment.begin(), attachment.end()), "12345");
}

TEST(ClientStreamFilter, PassesBytesUnchangedHoldsBackCaInfoAndSeesCloseSession)
{
    const std::string data = Env("<content:CommandResponse xmlns:content=\"urn:content\" type=\"data\">"
                                 "<Binary size=\"5\" seqNum=\"0\" offset=\"1\"/></content:CommandResponse>");
    // The attachment holds text that looks like a message: it must pass as data.
    const std::string attachment = "<Sona";
    const std::string cainfo = Env("<content:CommandResponse xmlns:content=\"urn:content\" type=\"cainfo\">"
                                   "<cakeys noOfKeys=\"2\" caLevel=\"1\"/></content:CommandResponse>");
    const std::string close = WithNul(Env("<CloseSession/>"));
    const std::string stream =
        WithNul(data) + attachment + WithNul(cainfo) + WithNul(data) + attachment + close;
    const std::string expected = WithNul(data) + attachment + WithNul(data) + attachment + close;
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, stream.size()})
    {
        CClientStreamFilter filter;
        std::vector<char> out;
        int dropped = 0;
        bool closing = false;
        size_t closingAt = 0;
        for (size_t at = 0; at < stream.size(); at += piece)
        {
            const size_t n = std::min(piece, stream.size() - at);
            const auto r = filter.Feed(stream.data() + at, n, out);
            dropped += r.dropped;
            if (r.closeSession && !closing)
            {
                closing = true;
                closingAt = at + n;
            }
        }
        EXPECT_EQ(std::string(out.begin(), out.end()), expected) << piece;
        EXPECT_EQ(dropped, 1) << piece;
        EXPECT_TRUE(closing) << piece;
        // Seen once the closing tag is in (a client may leave out the NUL), not earlier.
        EXPECT_GE(closingAt + 1, stream.size()) << piece;
    }
    // What does not frame as a message still goes on, unchanged.
    CClientStreamFilter filter;
    std::vector<char> out;
    const std::string junk = WithNul("not a message");
    filter.Feed(junk.data(), junk.size(), out);
    EXPECT_EQ(std::string(out.begin(), out.end()), junk);
}

// When the pipe to Corvane is replaced in the middle of a client's answer, the new pipe must
// start at a message boundary: the rest of the cut answer is dropped, whole messages pass.
TEST(ClientStreamFilter, ANewPipeStartsAtAMessageBoundary)
{
    const std::string data =
        Env("<content:CommandResponse xmlns:content=\"urn:content\" type=\"data\">"
            "<Binary size=\"600\" seqNum=\"0\" offset=\"1\"/></content:CommandResponse>");
    const std::string attachment(600, 'x');
    const std::string message = WithNul(data) + attachment;
    struct Case
    {
        const char* name;
        size_t before; // bytes of the first message fed before the pipe is replaced
        bool cut;      // whether its beginning had gone to the old pipe
    };
    const Case cases[] = {
        {"between messages", message.size(), false},
        {"inside the attachment", message.size() - 250, true},
        {"right after the text", data.size() + 1, true},
        {"inside the text", 20, false}, // held until whole: it goes to the new pipe whole
    };
    for (const Case& c : cases)
    {
        CClientStreamFilter filter;
        std::vector<char> old;
        filter.Feed(message.data(), c.before, old);
        EXPECT_EQ(filter.BreakOff() > 0, c.cut) << c.name;
        std::vector<char> fresh;
        const std::string rest = message.substr(c.before) + message;
        const auto r = filter.Feed(rest.data(), rest.size(), fresh);
        const std::string got(fresh.begin(), fresh.end());
        const std::string expected = c.cut || c.before == message.size() ? message : message + message;
        EXPECT_EQ(got, expected) << c.name;
        EXPECT_EQ(r.messages, c.cut || c.before == message.size() ? 1 : 2) << c.name;
    }
}

TEST(NulFramer, DocumentsOfTheCommandPort)
{
    CNulFramer framer(64);
    const std::string joined =
        WithNul("<AdminCommand name=\"GetReady\"/>") + WithNul("\n<AdminWorkRsp/>") + "<Par";
    ASSERT_TRUE(framer.Append(joined.data(), joined.size()));
    std::string doc;
    ASSERT_TRUE(framer.Next(doc));
    EXPECT_EQ(doc, "<AdminCommand name=\"GetReady\"/>");
    ASSERT_TRUE(framer.Next(doc));
    EXPECT_EQ(doc, "<AdminWorkRsp/>");
    EXPECT_FALSE(framer.Next(doc));
    ASSERT_TRUE(framer.Append("t/>\0", 4));
    ASSERT_TRUE(framer.Next(doc));
    EXPECT_EQ(doc, "<Part/>");
    const std::string huge(100, 'x');
    EXPECT_FALSE(framer.Append(huge.data(), huge.size()));
    EXPECT_EQ(framer.Held(), 0u);
}
