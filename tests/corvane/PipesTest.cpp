// The data pipe's handling of the broker's answers, its scrambling key choice and its stream cutting,
// driven over a socket pair without the mux thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "DataPipe.h"
#include "DataPipeResponse.h"
#include "Hdlc.h"
#include "HdlcMgr.h"

namespace
{
std::string Envelope(const std::string& inner)
{
    return "<Sonavex-Envelope><Kestrom-Message>" + inner + "</Kestrom-Message></Sonavex-Envelope>";
}

std::string Data(int size, int seq, const std::string& extra = "", const std::string& offset = "1")
{
    return Envelope("<content:CommandResponse xmlns:content=\"urn:content\" type=\"data\"" + extra +
                    "><Binary size=\"" + std::to_string(size) + "\" seqNum=\"" + std::to_string(seq) +
                    "\" offset=\"" + offset + "\"/></content:CommandResponse>");
}

std::string Keys(const std::string& keys, const std::string& level = "1")
{
    return Envelope(
        "<content:CommandResponse xmlns:content=\"urn:content\" type=\"cainfo\"><cakeys noOfKeys=\"2\" "
        "caLevel=\"" +
        level + "\">" + keys + "</cakeys></content:CommandResponse>");
}

std::string Key(int seq, uint32_t alfn, const std::string& cw, const std::string& ecm = "0102")
{
    return "<key seqNum=\"" + std::to_string(seq) + "\" alfnExpiration=\"" + std::to_string(alfn) +
           "\" ecm=\"" + ecm + "\" cw=\"" + cw + "\"/>";
}

const std::string kCw(32, 'a');

struct ParseCase
{
    const char* name;
    std::string text;
    bool caPipe;
    int expected;
};

TEST(DataPipeResponse, AnswersAreClassifiedAndOutsideValuesRefused)
{
    const ParseCase cases[] = {
        {"data", Data(10, 4, " portNumOffset=\"2\""), false, GDR_DATA},
        {"empty", Data(0, 4), false, GDR_EMPTY},
        {"close", Envelope("<CloseSession/>"), false, GDR_CLOSE},
        {"other message", Envelope("<Login/>"), false, GDR_FAIL},
        {"other root", "<GetData/>", false, GDR_FAIL},
        {"other type", Envelope("<content:CommandResponse type=\"audio\"/>"), false, GDR_FAIL},
        {"negative size", Data(-1, 4), false, GDR_FAIL},
        {"negative offset", Data(5, 4, "", "-1"), false, GDR_FAIL},
        {"size not a number",
         Envelope("<content:CommandResponse type=\"data\"><Binary size=\"1e3\" seqNum=\"1\" "
                  "offset=\"1\"/></content:CommandResponse>"),
         false, GDR_FAIL},
        {"no binary", Envelope("<content:CommandResponse type=\"data\"/>"), false, GDR_FAIL},
        {"keys", Keys(Key(1, 10, kCw) + Key(2, 20, kCw)), true, GDR_KEYS},
        {"keys on a plain pipe", Keys(Key(1, 10, kCw) + Key(2, 20, kCw)), false, GDR_BAD_KEYS},
        {"three keys", Keys(Key(1, 10, kCw) + Key(2, 20, kCw) + Key(3, 30, kCw)), true, GDR_BAD_KEYS},
        {"no key", Keys(""), true, GDR_BAD_KEYS},
        {"control word too long", Keys(Key(1, 10, std::string(130, 'a'))), true, GDR_BAD_KEYS},
        {"ecm too long", Keys(Key(1, 10, kCw, std::string(70, '1'))), true, GDR_BAD_KEYS},
        {"odd digits", Keys(Key(1, 10, kCw.substr(1))), true, GDR_BAD_KEYS},
        {"not hex", Keys(Key(1, 10, std::string(32, 'g'))), true, GDR_BAD_KEYS},
        {"empty level", Keys(Key(1, 10, kCw), ""), true, GDR_BAD_KEYS},
        {"no cakeys", Envelope("<content:CommandResponse type=\"cainfo\"/>"), true, GDR_BAD_KEYS},
    };
    for (const ParseCase& c : cases)
    {
        GetDataResponse r;
        EXPECT_EQ(ParseGetDataResponse(c.text.data(), c.text.size(), c.caPipe, r), c.expected) << c.name;
    }
    GetDataResponse r;
    const std::string data = Data(10, 4, " portNumOffset=\"2\"");
    ASSERT_EQ(ParseGetDataResponse(data.data(), data.size(), false, r), GDR_DATA);
    EXPECT_EQ(r.size, 10);
    EXPECT_EQ(r.seqNum, 4);
    EXPECT_EQ(r.offset, 1);
    EXPECT_EQ(r.portNumOffset, 2);
    const std::string keys = Keys(Key(300, 4000000000u, kCw, "0a0b0c") + Key(2, 20, kCw), "3");
    ASSERT_EQ(ParseGetDataResponse(keys.data(), keys.size(), true, r), GDR_KEYS);
    ASSERT_EQ(r.keys.size(), 2u);
    EXPECT_EQ(r.keys[0].seqNum, 300 & 0xFF);
    EXPECT_EQ(r.keys[0].alfnExpiration, 4000000000u);
    EXPECT_EQ(r.keys[0].ecm, (std::vector<uint8_t>{0x0a, 0x0b, 0x0c}));
    EXPECT_EQ(r.keys[0].cw, std::vector<uint8_t>(16, 0xaa));
    EXPECT_EQ(r.caLevel, 3);
}

// Unescaped content of a built frame (between the flag and the FCS).
struct Frame
{
    uint8_t type = 0;
    uint8_t keySeq = 0;
    std::vector<uint8_t> ecm;
    uint16_t port = 0;
    uint16_t seq = 0;
    std::vector<uint8_t> payload;
    size_t escapedPayload = 0;
};

Frame ParseFrame(const std::vector<uint8_t>& f)
{
    Frame out;
    std::vector<uint8_t> raw;
    for (size_t i = 1; i < f.size(); ++i)
        raw.push_back(f[i] == HDLC_ESCAPE ? static_cast<uint8_t>(f[++i] ^ 0x20) : f[i]);
    EXPECT_EQ(hdlc_fcs16(HDLC_FCS_INIT, raw.data(), raw.size()), HDLC_FCS_GOOD);
    size_t pos = 0;
    out.type = raw[pos++];
    if (out.type == HDLC_TYPE_SCRAMBLED)
    {
        const size_t n = raw[pos++] - 1u;
        out.keySeq = raw[pos++];
        out.ecm.assign(raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
    }
    out.port = static_cast<uint16_t>(raw[pos] | raw[pos + 1] << 8);
    out.seq = static_cast<uint16_t>(raw[pos + 2] | raw[pos + 3] << 8);
    pos += 4;
    out.payload.assign(raw.begin() + static_cast<long>(pos), raw.end() - 2);
    out.escapedPayload = hdlc_escaped_length(out.payload.data(), out.payload.size());
    return out;
}

class PipeOverSocketPair : public ::testing::Test
{
protected:
    enum Kind
    {
        kPacket,
        kStream
    };
    // A pipe of channel 1 with 100 bytes a frame; scrambled ones at CA level 1.
    void Open(int port, Kind kind, bool scrambled = false)
    {
        DataPipeSettings s;
        s.channel = 1;
        s.bw = 100;
        s.port = port;
        s.streamType = kind == kStream ? 1 : 0;
        s.ca = scrambled;
        s.caLevel = scrambled ? 1 : 0;
        Open(s);
    }
    void Open(const DataPipeSettings& s)
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        m_peer = fds[1];
        m_pipe = std::make_unique<DataPipe>(fds[0], s);
        m_pipe->SetSocketTakenFlag(nullptr);
        ASSERT_TRUE(m_hdlc.AddDataService(m_pipe.get()));
    }
    void TearDown() override
    {
        m_hdlc.RemoveAll();
        m_pipe.reset();
        if (m_peer >= 0)
            ::close(m_peer);
        m_peer = -1;
    }
    void Answer(const std::string& text, const std::vector<uint8_t>& attachment = {})
    {
        std::string bytes = text;
        bytes.push_back('\0');
        bytes.append(attachment.begin(), attachment.end());
        ASSERT_EQ(::write(m_peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::vector<Frame> TakeFrames()
    {
        std::vector<Frame> frames;
        while (m_pipe->QueuedFrames() > 0)
        {
            m_hdlc.Refill();
            HdlcMessage m;
            while (m_hdlc.PopMessage(m))
                if (m.kind == HDLC_MSG_DATA)
                    frames.push_back(ParseFrame(m.data));
        }
        return frames;
    }
    // The requests the pipe has written so far, each without its NUL.
    std::vector<std::string> Requests()
    {
        char buffer[4096];
        for (ssize_t got; (got = ::recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            m_written.append(buffer, static_cast<size_t>(got));
        std::vector<std::string> out;
        for (size_t end; (end = m_written.find('\0')) != std::string::npos; m_written.erase(0, end + 1))
            out.push_back(m_written.substr(0, end));
        return out;
    }
    int m_peer = -1;
    std::unique_ptr<DataPipe> m_pipe;
    HdlcMgr m_hdlc;
    std::string m_written;
};

TEST_F(PipeOverSocketPair, StreamServiceCutsToTheBandwidthAndKeepsTheRestInOrder)
{
    Open(900, kStream);
    // Every third byte needs escaping, so frames carry fewer than 100 content bytes.
    std::vector<uint8_t> content(250);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = i % 3 == 0 ? HDLC_FLAG : static_cast<uint8_t>(i);
    Answer(Data(250, 0), content);
    Answer(Data(0, 1));
    ASSERT_EQ(m_pipe->RefillQueue(), 1);
    std::vector<Frame> frames = TakeFrames();
    ASSERT_GE(frames.size(), 2u);
    std::vector<uint8_t> joined;
    for (const Frame& f : frames)
    {
        EXPECT_LE(f.escapedPayload, 100u);
        EXPECT_EQ(f.port, 900);
        joined.insert(joined.end(), f.payload.begin(), f.payload.end());
    }
    // What the frames left waits; a flush frames it and the stream comes out whole and in order.
    ASSERT_LT(joined.size(), content.size());
    while (m_pipe->PacketizeAndQueue({}))
    {
    }
    for (const Frame& f : TakeFrames())
        joined.insert(joined.end(), f.payload.begin(), f.payload.end());
    EXPECT_EQ(joined, content);
}

// Each stream frame is cut by the rule: shorten by half the escaped excess (rounded up) until the
// escaped payload fits the bandwidth. The reference works on copies of the prefix; the pipe frames
// straight from its byte queue, so the escapes at the cut, at the start and everywhere are checked.
TEST_F(PipeOverSocketPair, StreamFramesAreCutByTheRule)
{
    auto reference = [](const std::vector<uint8_t>& rest, size_t bw)
    {
        size_t keep = std::min(bw, rest.size());
        size_t e = hdlc_escaped_length(rest.data(), keep);
        while (e > bw && keep > 1)
        {
            keep -= std::min((e - bw + 1) / 2, keep - 1);
            e = hdlc_escaped_length(rest.data(), keep);
        }
        return keep;
    };
    struct Case
    {
        const char* name;
        uint8_t (*byte)(size_t);
    } cases[] = {
        {"nothing escaped", [](size_t i) { return static_cast<uint8_t>(i % 100); }},
        {"everything escaped", [](size_t i) { return i % 2 ? HDLC_FLAG : HDLC_ESCAPE; }},
        {"every third", [](size_t i) { return i % 3 == 0 ? HDLC_FLAG : static_cast<uint8_t>(i); }},
        {"escapes after 70 bytes of each hundred",
         [](size_t i) { return i % 100 >= 70 ? HDLC_ESCAPE : static_cast<uint8_t>(1); }},
        {"escapes in the first 40 bytes of each hundred",
         [](size_t i) { return i % 100 < 40 ? HDLC_FLAG : static_cast<uint8_t>(2); }},
    };
    int port = 910;
    for (const Case& c : cases)
    {
        TearDown();
        Open(port++, kStream);
        std::vector<uint8_t> content(700);
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = c.byte(i);
        Answer(Data(700, 0), content);
        Answer(Data(0, 1));
        ASSERT_EQ(m_pipe->RefillQueue(), 1) << c.name;
        while (m_pipe->PacketizeAndQueue({}))
        {
        }
        std::vector<uint8_t> rest = content;
        for (const Frame& f : TakeFrames())
        {
            const size_t expected = reference(rest, 100);
            EXPECT_EQ(f.payload.size(), expected) << c.name;
            EXPECT_LE(f.escapedPayload, 100u) << c.name;
            ASSERT_TRUE(std::equal(f.payload.begin(), f.payload.end(), rest.begin())) << c.name;
            rest.erase(rest.begin(), rest.begin() + static_cast<long>(f.payload.size()));
        }
        EXPECT_TRUE(rest.empty()) << c.name << ": " << rest.size() << " bytes not framed";
    }
}

// A scrambled stream frame is scrambled again after each cut (the scrambler's start value depends
// on the length), and what it leaves goes out in the next frames.
TEST_F(PipeOverSocketPair, ScrambledStreamFramesFitTheBandwidth)
{
    Open(920, kStream, true);
    m_pipe->SetAlfn(10);
    Answer(Keys(Key(5, 1000, kCw) + Key(6, 2000, kCw)));
    std::vector<uint8_t> content(600);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i * 37);
    Answer(Data(600, 0), content);
    Answer(Data(0, 1));
    ASSERT_EQ(m_pipe->RefillQueue(), 1);
    while (m_pipe->PacketizeAndQueue({}))
    {
    }
    size_t carried = 0;
    for (const Frame& f : TakeFrames())
    {
        EXPECT_EQ(f.type, HDLC_TYPE_SCRAMBLED);
        EXPECT_LE(f.escapedPayload, 100u);
        EXPECT_FALSE(
            std::equal(f.payload.begin(), f.payload.end(), content.begin() + static_cast<long>(carried)))
            << "frame at " << carried << " went out plain";
        carried += f.payload.size();
    }
    EXPECT_EQ(carried, content.size());
}

// The pipe asks for content only while what it holds is below its low-water mark, so a client
// with a large file waits on Corvane's queue instead of pushing the whole file into it.
TEST_F(PipeOverSocketPair, StreamServiceAsksOnlyWhatItsQueueHolds)
{
    Open(904, kStream);
    const int answers = 60;
    std::vector<uint8_t> content;
    for (int i = 0; i < answers; ++i)
    {
        std::vector<uint8_t> part(100);
        for (size_t j = 0; j < part.size(); ++j)
            part[j] = static_cast<uint8_t>(0x20 + (i * 7 + static_cast<int>(j)) % 90);
        content.insert(content.end(), part.begin(), part.end());
        Answer(Data(100, i), part);
    }
    // Behind them the end: a pipe that asks for everything meets it at once.
    Answer(Envelope("<CloseSession/>"));
    auto requests = [&]()
    {
        std::string seen;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(m_peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            seen.append(buf, static_cast<size_t>(n));
        size_t count = 0;
        for (size_t at = seen.find("<GetData"); at != std::string::npos; at = seen.find("<GetData", at + 1))
            ++count;
        return count;
    };
    const size_t bound = static_cast<size_t>(m_pipe->LowWater()) + DataPipe::kReceiveSize;
    ASSERT_EQ(m_pipe->RefillQueue(), 1);
    size_t asked = requests();
    EXPECT_LE(asked, 3u);
    EXPECT_LE(m_pipe->HeldContentBytes(), bound);

    // Airing frames lets the pipe ask again, a little at a time, and the stream stays whole.
    std::vector<uint8_t> joined;
    for (int round = 0; round < 200 && asked < static_cast<size_t>(answers); ++round)
    {
        m_hdlc.Refill();
        HdlcMessage m;
        while (m_hdlc.PopMessage(m))
            if (m.kind == HDLC_MSG_DATA)
            {
                const Frame f = ParseFrame(m.data);
                joined.insert(joined.end(), f.payload.begin(), f.payload.end());
            }
        ASSERT_EQ(m_pipe->RefillQueue(), 1);
        const size_t now = requests();
        EXPECT_LE(now, 3u);
        asked += now;
        EXPECT_LE(m_pipe->HeldContentBytes(), bound);
    }
    EXPECT_EQ(asked, static_cast<size_t>(answers));
    while (m_pipe->PacketizeAndQueue({}))
    {
    }
    for (const Frame& f : TakeFrames())
        joined.insert(joined.end(), f.payload.begin(), f.payload.end());
    EXPECT_EQ(joined, content);
}

TEST_F(PipeOverSocketPair, SecondKeyTakesOverAndExpiredKeysHoldContent)
{
    Open(901, kPacket, true);
    m_pipe->SetAlfn(1000);
    const std::string cw1(32, '1');
    const std::string cw2(32, '2');
    Answer(Keys(Key(5, 1000, cw1, "05") + Key(6, 2000, cw2, "06")));
    const std::vector<uint8_t> packet = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    Answer(Data(17, 0), packet);
    Answer(Data(0, 1));
    ASSERT_EQ(m_pipe->RefillQueue(), 1);
    m_pipe->SetAlfn(1001);
    ASSERT_TRUE(m_pipe->PacketizeAndQueue({packet, 0}));
    std::vector<Frame> frames = TakeFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].keySeq, 5);
    EXPECT_EQ(frames[0].ecm, std::vector<uint8_t>{5});
    EXPECT_EQ(frames[1].keySeq, 6);
    EXPECT_EQ(frames[1].ecm, std::vector<uint8_t>{6});
    EXPECT_NE(frames[0].payload, packet);
    EXPECT_NE(frames[0].payload, frames[1].payload);

    // Past both keys nothing goes out scrambled with a stale word: it waits for new ones.
    m_pipe->SetAlfn(2001);
    EXPECT_FALSE(m_pipe->PacketizeAndQueue({packet, 0}));
    EXPECT_EQ(m_pipe->QueuedFrames(), 0u);
    Answer(Keys(Key(7, 3000, cw1, "07") + Key(8, 4000, cw2, "08")));
    Answer(Data(0, 2));
    ASSERT_EQ(m_pipe->RefillQueue(), 1);
    frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].keySeq, 7);
}

// Content that waits for a control word fills the pipe, yet new words come only in answer to a
// request: a full pipe still asks once per refill, so it is never stuck with expired words.
TEST_F(PipeOverSocketPair, AFullPipeWaitingForKeysStillAsksForThem)
{
    Open(905, kStream, true);
    m_pipe->SetAlfn(30);
    const std::string cw(32, '3');
    Answer(Keys(Key(1, 10, cw, "01") + Key(2, 20, cw, "02")));
    Answer(Data(300, 0), std::vector<uint8_t>(300, 0x41));
    ASSERT_EQ(m_pipe->RefillQueue(), 1);
    EXPECT_EQ(m_pipe->QueuedFrames(), 0u) << "both words expired: nothing goes out";
    EXPECT_GE(m_pipe->HeldContentBytes(), static_cast<size_t>(m_pipe->LowWater()));
    Answer(Keys(Key(3, 100, cw, "03") + Key(4, 200, cw, "04")));
    ASSERT_EQ(m_pipe->RefillQueue(), 1);
    const std::vector<Frame> frames = TakeFrames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].keySeq, 3);
}

// Every packet a packet service cannot frame is named in the next request, with its number and
// sizes, beside the last result the request carries anyway; a packet queued in a frame carries its
// number and size, so that a move to a pipe of smaller bandwidth refuses it by name too.
TEST_F(PipeOverSocketPair, EveryRefusedPacketIsNamedInTheNextRequest)
{
    Open(904, kPacket);
    Answer(Data(150, 7), std::vector<uint8_t>(150, 'x'));
    Answer(Data(0, 8));
    ASSERT_EQ(m_pipe->RefillQueue(), 1);
    Answer(Data(90, 9), std::vector<uint8_t>(90, 'y'));
    Answer(Data(0, 10));
    ASSERT_EQ(m_pipe->RefillQueue(), 1);
    const std::vector<std::string> requests = Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0],
              "<GetData expectBW=\"100\"><lastResult errorCode=\"0\">NO ERROR</lastResult></GetData>");
    EXPECT_EQ(
        requests[1],
        "<GetData expectBW=\"100\"><Refused seqNum=\"7\" size=\"150\" bandwidth=\"100\" errorCode=\"1\">"
        "Packet size(150 bytes) exceeds bandwidth size(100 bytes)</Refused><lastResult errorCode=\"1\">"
        "Packet size(150 bytes) exceeds bandwidth size(100 bytes)</lastResult></GetData>");
    EXPECT_EQ(requests[2],
              "<GetData expectBW=\"100\"><Refused seqNum=\"8\" size=\"0\" bandwidth=\"100\" errorCode=\"3\">"
              "packet size less than min hdlc frame size 1 byte</Refused><lastResult errorCode=\"3\">"
              "packet size less than min hdlc frame size 1 byte</lastResult></GetData>");
    EXPECT_EQ(requests[3], requests[0]);
    ASSERT_EQ(m_pipe->QueuedFrames(), 1u);

    // The pipe gives way before its next request: the successor has the refusal it did not tell.
    CDataPipeLink successor(1, 60, 904, 0, false);
    EXPECT_EQ(m_pipe->MoveFramesTo(successor), 1);
    const std::vector<SPacketRefusal> refused = successor.TakeRefusals();
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].seqNum, 10);
    EXPECT_EQ(refused[0].code, 3);
    EXPECT_EQ(refused[1].seqNum, 9);
    EXPECT_EQ(refused[1].size, 90);
    EXPECT_EQ(refused[1].bandwidth, 60);
    EXPECT_EQ(refused[1].code, 1);
    EXPECT_EQ(successor.QueuedFrames(), 0u);
}

TEST_F(PipeOverSocketPair, OversizedAttachmentIsRefusedBeforeAnyCopy)
{
    Open(902, kPacket);
    Answer(Data(100, 0, "", "18400"));
    DataPipe::Packet packet;
    int seq = 0;
    EXPECT_EQ(m_pipe->GetContent(packet, seq), 0);
    EXPECT_TRUE(packet.data.empty());
}

// A pipe whose whole exchange (content, then CloseSession) is waiting when it starts may end before
// the start is looked at; it ran all the same, and what it framed must not be thrown away with it.
TEST_F(PipeOverSocketPair, AnExchangeThatEndsAtOnceCountsAsStartedAndKeepsItsFrame)
{
    const std::vector<uint8_t> last = {'l', 'a', 's', 't'};
    for (int run = 0; run < 200; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        Open(903, kPacket);
        Answer(Data(4, 0), last);
        Answer(Envelope("<CloseSession/>"));
        ASSERT_TRUE(m_pipe->StartPipe());
        for (int i = 0; i < 1000 && !m_pipe->IsStopped(); ++i)
            ::usleep(10000);
        ASSERT_TRUE(m_pipe->IsStopped());
        std::vector<Frame> frames = TakeFrames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, last);
        TearDown();
    }
}
} // namespace
