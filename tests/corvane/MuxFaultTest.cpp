// What the frame link does with requests it must not trust: a hand-driven unit on raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <set>

#include "../common/TestPorts.h"
#include "MuxTestSupport.h"

using namespace muxtest;

namespace
{
void Put(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint32_t Get(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t Crc32(const std::vector<uint8_t>& data)
{
    CCrc crc;
    crc.Init(32);
    uint32_t out = 0;
    crc.Compute(data.data(), data.size(), &out);
    return out;
}

// The unit's end of a TCP frame link, driven step by step.
class RawTarvex
{
public:
    // On a port of its own, or on the port of a unit that went away (restarted).
    explicit RawTarvex(uint16_t port = 0) : m_port(port) { m_listen = LoopbackListener(2, m_port); }
    ~RawTarvex()
    {
        if (m_conn >= 0)
            ::close(m_conn);
        ::close(m_listen);
    }
    uint16_t Port() const { return m_port; }
    int Fd() const { return m_conn; }

    bool Accept(int timeoutMs = 5000)
    {
        if (m_conn >= 0)
            ::close(m_conn);
        m_conn = -1;
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        m_conn = ::accept(m_listen, nullptr, nullptr);
        int on = 1;
        ::setsockopt(m_conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return m_conn >= 0;
    }

    bool ReadExact(uint8_t* out, size_t n, int timeoutMs)
    {
        size_t got = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got < n)
        {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            pollfd p{m_conn, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) != 1)
                return false;
            ssize_t r = ::recv(m_conn, out + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    // One message from Corvane: a 12-byte registration or a response (header and body).
    struct Message
    {
        bool registration = false;
        uint32_t channel = 0, flag = 0;
        uint32_t echo1 = 0, echo2 = 0, crc = 0;
        std::vector<uint8_t> body;
    };
    std::optional<Message> Next(int timeoutMs)
    {
        uint8_t h[20];
        if (!ReadExact(h, 4, timeoutMs))
            return std::nullopt;
        Message m;
        if (Get(h) == TarvexLink::kRegistrationMsgId)
        {
            if (!ReadExact(h + 4, 8, 1000))
                return std::nullopt;
            m.registration = true;
            m.channel = Get(h + 4);
            m.flag = Get(h + 8);
            return m;
        }
        if (!ReadExact(h + 4, 16, 1000))
            return std::nullopt;
        m.echo1 = Get(h + 4);
        m.echo2 = Get(h + 8);
        m.crc = Get(h + 12);
        m.body.resize(Get(h + 16));
        if (!m.body.empty() && !ReadExact(m.body.data(), m.body.size(), 1000))
            return std::nullopt;
        return m;
    }

    void ReplyRegistration(uint32_t channel)
    {
        std::vector<uint8_t> r;
        Put(r, TarvexLink::kRegistrationMsgId);
        Put(r, channel);
        Put(r, 0);
        Put(r, 1);
        Send(r);
    }

    // Answers registrations until they stop for a while; returns the channels of the last one.
    std::vector<uint32_t> ServeRegistrations(int quietMs = 600)
    {
        std::vector<uint32_t> channels;
        while (auto m = Next(quietMs))
        {
            if (!m->registration)
                continue;
            if (m->channel == TarvexLink::kOpeningChannel)
                channels.clear();
            else
            {
                channels.push_back(m->channel);
                ReplyRegistration(m->channel);
            }
        }
        return channels;
    }

    void Send(const std::vector<uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> g(m_sendLock);
        ::send(m_conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    static std::vector<uint8_t> Body(uint32_t ch, uint32_t bc, uint32_t alfn, uint32_t reqSize)
    {
        std::vector<uint8_t> b;
        Put(b, ch);
        Put(b, bc);
        Put(b, alfn);
        Put(b, reqSize);
        return b;
    }

    static std::vector<uint8_t> Request(const std::vector<uint8_t>& body, uint32_t echo, bool badCrc = false,
                                        std::optional<uint32_t> length = std::nullopt)
    {
        std::vector<uint8_t> r;
        Put(r, TarvexLink::kRequestMsgId);
        Put(r, echo);
        Put(r, ~echo);
        Put(r, Crc32(body) ^ (badCrc ? 1u : 0u));
        Put(r, length.value_or(static_cast<uint32_t>(body.size())));
        r.insert(r.end(), body.begin(), body.end());
        return r;
    }

private:
    int m_listen = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
    std::mutex m_sendLock;
};

class MuxFaultTest : public ::testing::Test
{
protected:
    TempDir m_dir;
    LogCapture m_log{"Corvane", "DEBUG1"};
    std::unique_ptr<AATMuxThread> m_mux;
    uint32_t m_answerWithinMs = MuxSettings{}.answerWithinMs;

    void StartMux(uint16_t tarvexPort, bool udp, uint32_t flushLimitMs = 3000,
                  const std::string& configuration = ConfigurationText(1, {{1, 300, 0, 200}, {3, 0, 0, 0}}),
                  std::unique_ptr<CMuxDataPipe> pipe = nullptr, uint32_t burstGapMs = 5,
                  uint32_t unlinkedWaitMs = 300)
    {
        MuxSettings s;
        s.burstGapMs = burstGapMs;
        s.kestromCfgPath = (m_dir.Path() / "kestromCfg.xml").string();
        s.link.flushQuietMs = 200;
        s.link.flushLimitMs = flushLimitMs;
        s.link.tcpPort = tarvexPort;
        s.link.udpRequestPort = 0;
        s.link.udpSparePort = 0;
        s.link.messageTimeoutMs = 500;
        s.link.registrationReplyTimeoutMs = 1500;
        s.link.writeTimeoutMs = 500;
        s.unlinkedWaitMs = unlinkedWaitMs;
        s.answerWithinMs = m_answerWithinMs;
        m_mux = std::make_unique<AATMuxThread>("127.0.0.1", tarvexPort, udp, s);
        m_mux->SetConfiguration(configuration);
        if (pipe)
        {
            ASSERT_TRUE(m_mux->ParseConfiguration());
            ASSERT_TRUE(m_mux->AddDataPipe(std::move(pipe)));
        }
        m_mux->RequestReconfig();
        ASSERT_TRUE(m_mux->StartThread(1000));
        ASSERT_TRUE(m_mux->WaitForReadyEvent(10000));
    }

    void TearDown() override
    {
        if (!m_mux)
            return;
        m_mux->SetStopFlag();
        m_mux->StopThread();
        EXPECT_TRUE(m_mux->WaitForReadyEvent(10000));
        m_mux.reset();
    }
};

TEST_F(MuxFaultTest, TcpRequestsAreCheckedBeforeAnyAnswer)
{
    RawTarvex unit;
    StartMux(unit.Port(), false);
    ASSERT_TRUE(unit.Accept());
    ASSERT_EQ(unit.ServeRegistrations(), (std::vector<uint32_t>{0, 2}));

    struct Case
    {
        const char* name;
        std::vector<uint8_t> request; // sent first; then a good request with echo 0xABC
        bool answered;                // whether the first one gets its own response
        size_t bodyLength;            // of that response
    };
    std::vector<uint8_t> padded = RawTarvex::Body(0, 0, 1, 4000);
    padded.resize(492, 0x55);
    const Case cases[] = {
        {"good", RawTarvex::Request(RawTarvex::Body(0, 0, 1, 4000), 1), true, 9 + 300 + 104},
        {"bad CRC", RawTarvex::Request(RawTarvex::Body(0, 2, 1, 4000), 2, true), false, 0},
        {"body of 492 bytes", RawTarvex::Request(padded, 3), true, 9 + 300 + 104},
        {"body of 493 bytes announced", RawTarvex::Request({}, 4, false, 493), false, 0},
        {"body shorter than a request", RawTarvex::Request({1, 2, 3, 4, 5, 6, 7, 8}, 5), false, 0},
        {"request size beyond a frame", RawTarvex::Request(RawTarvex::Body(0, 4, 1, 100000), 6), true, 0},
        {"channel beyond the table", RawTarvex::Request(RawTarvex::Body(4000000000u, 0, 1, 4000), 7), true,
         0},
        {"channel not configured", RawTarvex::Request(RawTarvex::Body(1, 0, 1, 4000), 8), true, 0},
        {"channel without data size", RawTarvex::Request(RawTarvex::Body(2, 0, 1, 4000), 9), true, 0},
    };
    for (const Case& c : cases)
    {
        unit.Send(c.request);
        unit.Send(RawTarvex::Request(RawTarvex::Body(0, 6, 1, 4000), 0xABC));
        auto m = unit.Next(3000);
        ASSERT_TRUE(m) << c.name;
        if (c.answered)
        {
            EXPECT_EQ(m->echo1, Get(c.request.data() + 4)) << c.name;
            EXPECT_EQ(m->echo2, Get(c.request.data() + 8)) << c.name;
            EXPECT_EQ(m->body.size(), c.bodyLength) << c.name;
            EXPECT_EQ(m->crc, Crc32(m->body)) << c.name;
            if (c.bodyLength == 0)
            {
                EXPECT_EQ(m->crc, 0xFFFFFFFFu) << c.name;
            }
            m = unit.Next(3000);
            ASSERT_TRUE(m) << c.name;
        }
        EXPECT_EQ(m->echo1, 0xABCu) << c.name;
        EXPECT_EQ(m->echo2, ~0xABCu) << c.name;
        EXPECT_EQ(m->crc, Crc32(m->body)) << c.name;
    }
    EXPECT_TRUE(m_log.WaitFor("CRC Error in Indication"));
    EXPECT_TRUE(m_log.WaitFor("Wrong IND-REQ bodyLength:493 in Indication"));
    EXPECT_TRUE(m_log.WaitFor("Short IND-REQ bodyLength:8 in Indication"));
    EXPECT_TRUE(m_log.WaitFor("channel:P1 reqSize:100000 above 18432 bytes, answered empty"));
}

// The process stalls while it builds an answer: that answer leaves after the unit stopped waiting,
// so its PDU is not on air; the requests that came meanwhile get no content (the unit may have aired
// their blocks already), and the PDUs they would have taken go in the next answers instead.
TEST_F(MuxFaultTest, AnswersLaterThanTheUnitWaitsCarryNothingAndClaimNothing)
{
    RawTarvex unit;
    m_answerWithinMs = 400;
    StartMux(unit.Port(), false, 3000, ConfigurationText(1, {{1, 0, 0, 0}}));
    ASSERT_TRUE(unit.Accept());
    ASSERT_EQ(unit.ServeRegistrations(), (std::vector<uint32_t>{0}));
    auto audio = std::make_unique<FakeAudioService>(1, 0, -1, 100);
    FakeAudioService* raw = audio.get();
    ASSERT_EQ(m_mux->AddAudioService(std::move(audio)), 1);
    std::vector<uint8_t> pdu(100, 0x33);
    pdu[8] = 0x05; // core stream
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(raw->PduQueue().Push(std::vector<uint8_t>(pdu)));
    auto pdusIn = [](const RawTarvex::Message& m) { return m.body.size() > 9 + 8 ? 1 : 0; };

    raw->stallOnceMs = 1200;
    unit.Send(RawTarvex::Request(RawTarvex::Body(0, 0, 1, 4000), 1));
    std::this_thread::sleep_for(200ms);
    // Asked while the process stalls: these wait longer than the unit does.
    unit.Send(RawTarvex::Request(RawTarvex::Body(0, 2, 1, 4000), 2));
    unit.Send(RawTarvex::Request(RawTarvex::Body(0, 4, 1, 4000), 3));
    for (uint32_t echo = 1; echo <= 3; ++echo)
    {
        auto m = unit.Next(5000);
        ASSERT_TRUE(m && !m->registration) << echo;
        EXPECT_EQ(m->echo1, echo);
        // The first left late with its PDU; the other two carry nothing.
        EXPECT_EQ(pdusIn(*m), echo == 1 ? 1 : 0) << echo;
    }
    EXPECT_EQ(raw->lost, 1);
    EXPECT_EQ(raw->onAir, 0);
    EXPECT_TRUE(
        m_log.WaitFor("later than the unit waits (400 ms): its 1 audio PDUs and data are not on air"));
    EXPECT_TRUE(m_log.WaitFor("waited up to"));
    // Asked again in time: the PDUs the late requests did not take go on air, and are claimed.
    for (uint32_t bc = 6; bc <= 8; bc += 2)
    {
        unit.Send(RawTarvex::Request(RawTarvex::Body(0, bc, 1, 4000), 10 + bc));
        auto m = unit.Next(3000);
        ASSERT_TRUE(m && !m->registration);
        EXPECT_EQ(pdusIn(*m), 1) << bc;
    }
    EXPECT_TRUE(WaitUntil([&] { return raw->onAir == 2; }, 3000ms));
    EXPECT_EQ(raw->lost, 1);
    EXPECT_EQ(raw->PduQueue().GetSize(), 1u);
}

// A unit that stops halfway through a message must not freeze the mux thread: the rest has a
// deadline, and missing it counts as a lost link.
TEST_F(MuxFaultTest, AMessageCutOffHalfwayDropsTheLinkAndItIsReachedAgain)
{
    RawTarvex unit;
    StartMux(unit.Port(), false);
    const std::vector<uint8_t> request = RawTarvex::Request(RawTarvex::Body(0, 0, 1, 4000), 1);
    struct Case
    {
        const char* name;
        size_t sent; // bytes of the request sent before the silence
        const char* log;
    };
    const Case cases[] = {
        {"6 of 20 header bytes", 6, "Indication Request header incomplete: 6 of 20 bytes"},
        {"header and 3 body bytes", 23, "Indication Request body incomplete: 3 of 16 bytes"},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(unit.Accept()) << c.name;
        ASSERT_EQ(unit.ServeRegistrations(), (std::vector<uint32_t>{0, 2})) << c.name;
        unit.Send(std::vector<uint8_t>(request.begin(), request.begin() + static_cast<long>(c.sent)));
        EXPECT_TRUE(m_log.WaitFor(c.log)) << c.name;
        // The mux thread is free: its lock is at hand at once, and it connects again by itself.
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(m_mux->HasDataPipe(1));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms) << c.name;
    }
    ASSERT_TRUE(unit.Accept());
    ASSERT_EQ(unit.ServeRegistrations(), (std::vector<uint32_t>{0, 2}));
    unit.Send(request);
    auto m = unit.Next(3000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->echo1, 1u);
}

// A unit that keeps asking but takes no responses must not hold the mux thread in a write: the
// link is dropped and logged once a response cannot leave in time, and made again.
TEST_F(MuxFaultTest, AUnitThatStopsReadingIsDroppedAndReachedAgain)
{
    RawTarvex unit;
    StartMux(unit.Port(), false, 3000, ConfigurationText(1, {{1, 18000, 8000, 8000}}));
    ASSERT_TRUE(unit.Accept());
    ASSERT_EQ(unit.ServeRegistrations(), (std::vector<uint32_t>{0}));
    // Requests go out without waiting, until Corvane stops taking them or the link is dropped;
    // nothing is read meanwhile.
    bool dropped = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (uint32_t i = 0; !dropped && std::chrono::steady_clock::now() < until; ++i)
    {
        const std::vector<uint8_t> r =
            RawTarvex::Request(RawTarvex::Body(0, (i % 8) * 2, 1 + i / 8, 4000), i);
        if (::send(unit.Fd(), r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            std::this_thread::sleep_for(20ms);
        }
        dropped = m_log.Count("the unit stopped reading") > 0;
    }
    EXPECT_TRUE(m_log.WaitFor("Kestrom Disconnected with Tarvex. the unit stopped reading"));
    // The mux thread is free again: its lock at hand, and a new link made by itself.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_mux->HasDataPipe(1));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
    ASSERT_TRUE(unit.Accept(10000));
    ASSERT_EQ(unit.ServeRegistrations(), (std::vector<uint32_t>{0}));
    unit.Send(RawTarvex::Request(RawTarvex::Body(0, 0, 5000, 4000), 0x77));
    auto m = unit.Next(3000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->echo1, 0x77u);
}

// The unit asks each channel of a block back to back: the pipe refills its answers call for wait
// until the block's last channel is answered, or until the burst gap when a channel does not ask.
TEST_F(MuxFaultTest, PipesAreWokenOnceTheBlockIsAnswered)
{
    RawTarvex unit;
    auto pipe = std::make_unique<FakeDataPipe>(1, 100, 5);
    FakeDataPipe* idle = pipe.get();
    constexpr uint32_t kGapMs = 1500;
    StartMux(unit.Port(), false, 3000, ConfigurationText(1, {{1, 300, 0, 200}, {3, 300, 0, 200}}),
             std::move(pipe), kGapMs);
    ASSERT_TRUE(unit.Accept());
    ASSERT_EQ(unit.ServeRegistrations(), (std::vector<uint32_t>{0, 2}));
    auto ask = [&](uint32_t ch, uint32_t bc, uint32_t alfn)
    {
        unit.Send(RawTarvex::Request(RawTarvex::Body(ch, bc, alfn, 300), alfn * 16 + bc));
        auto m = unit.Next(3000);
        ASSERT_TRUE(m && !m->registration);
        EXPECT_EQ(m->echo1, alfn * 16 + bc);
    };

    // Whole blocks: the idle pipe's wake-up comes right after the second channel's answer.
    for (uint32_t alfn = 1; alfn <= 3; ++alfn)
    {
        const unsigned before = idle->RefillSignals();
        ask(0, 0, alfn);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(idle->RefillSignals(), before) << "woken in the middle of block " << alfn;
        const auto asked = std::chrono::steady_clock::now();
        ask(2, 0, alfn);
        EXPECT_TRUE(WaitUntil([&] { return idle->RefillSignals() > before; }, 3000ms)) << "block " << alfn;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(kGapMs))
            << "the answered block should not wait for the gap";
    }

    // A channel that does not ask: the wake-up still comes, after the gap.
    const unsigned before = idle->RefillSignals();
    const auto asked = std::chrono::steady_clock::now();
    ask(0, 2, 3);
    EXPECT_TRUE(WaitUntil([&] { return idle->RefillSignals() > before; }, 10000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(kGapMs - 100));
}

// Corvane starts while the unit is not reached yet, or the unit restarts while Corvane runs: a
// program or data service that comes meanwhile is taken with the mode and channels of the
// configuration Administrator handed over, and goes on air once the unit asks.
TEST_F(MuxFaultTest, ServicesThatComeWhileTheUnitIsDownGoOnAirOnceItAsks)
{
    const uint16_t port = TestPort(); // nothing listens there yet
    ASSERT_NE(port, 0);
    StartMux(port, false, 3000, ConfigurationText(2, {{1, 300, 0, 200}, {3, 0, 0, 0}}));
    EXPECT_EQ(m_mux->ConfiguredChannels(), (std::vector<int>{0, 2}));

    auto addProgram = [&](int program, uint8_t marker)
    {
        auto svc = std::make_unique<FakeAudioService>(program, 0, -1, 100);
        FakeAudioService* raw = svc.get();
        ASSERT_EQ(m_mux->AddAudioService(std::move(svc)), program);
        EXPECT_EQ(raw->configMode, 2);
        std::vector<uint8_t> pdu(100, marker);
        pdu[8] = 0x05; // core stream
        ASSERT_TRUE(raw->PduQueue().Push(std::move(pdu)));
    };
    // What the unit gets for a block-0 request on P1: the mux PDU, which starts with the audio.
    auto ask = [&](RawTarvex& unit, uint32_t alfn) -> std::vector<uint8_t>
    {
        unit.Send(RawTarvex::Request(RawTarvex::Body(0, 0, alfn, 4000), alfn));
        auto m = unit.Next(3000);
        if (!m || m->registration || m->body.size() < 17)
            return {};
        return std::vector<uint8_t>(m->body.begin() + 17, m->body.end());
    };
    auto carries = [](const std::vector<uint8_t>& frame, const std::vector<uint8_t>& bytes)
    { return std::search(frame.begin(), frame.end(), bytes.begin(), bytes.end()) != frame.end(); };

    addProgram(1, 0x11);
    auto pipe = std::make_unique<FakeDataPipe>(1, 100, 5);
    const std::vector<uint8_t> packet(20, 'Q');
    pipe->QueuePacket(packet);
    ASSERT_TRUE(m_mux->AddDataPipe(std::move(pipe)));

    std::vector<uint8_t> frame;
    {
        RawTarvex unit(port);
        ASSERT_EQ(unit.Port(), port);
        ASSERT_TRUE(unit.Accept(5000));
        ASSERT_EQ(unit.ServeRegistrations(), (std::vector<uint32_t>{0, 2}));
        frame = ask(unit, 1);
        ASSERT_FALSE(frame.empty());
        EXPECT_TRUE(std::all_of(frame.begin(), frame.begin() + 8, [](uint8_t b) { return b == 0x11; }));
        EXPECT_TRUE(carries(frame, packet));
    } // the unit goes away
    ASSERT_TRUE(m_log.WaitFor("Kestrom Disconnected with Tarvex"));

    addProgram(2, 0x22);
    RawTarvex again(port);
    ASSERT_EQ(again.Port(), port);
    ASSERT_TRUE(again.Accept(5000));
    ASSERT_EQ(again.ServeRegistrations(), (std::vector<uint32_t>{0, 2}));
    frame = ask(again, 2);
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(std::all_of(frame.begin(), frame.begin() + 8, [](uint8_t b) { return b == 0x22; }));
    EXPECT_EQ(m_log.Count("invalid mode id"), 0);
}

// While the unit is away the mux thread waits long between attempts to reach it; a configuration
// handed over meanwhile does not wait for that.
TEST_F(MuxFaultTest, AConfigurationHandedOverWhileTheUnitIsDownIsAppliedAtOnce)
{
    const uint16_t port = TestPort();
    ASSERT_NE(port, 0);
    StartMux(port, false, 3000, ConfigurationText(2, {{1, 300, 0, 200}}), nullptr, 5, 60000);
    EXPECT_TRUE(m_log.WaitFor("trying to connect to Tarvex"));
    m_mux->SetConfiguration(ConfigurationText(5, {{1, 300, 0, 200}, {2, 0, 0, 0}}));
    m_mux->RequestReconfig();
    ASSERT_TRUE(WaitUntil([&] { return m_mux->ConfiguredChannels() == std::vector<int>{0, 1}; }, 5000ms));
    auto svc = std::make_unique<FakeAudioService>(1, 1, -1, 100);
    FakeAudioService* raw = svc.get();
    ASSERT_EQ(m_mux->AddAudioService(std::move(svc)), 1);
    EXPECT_EQ(raw->configMode, 5);
}

// A unit that connects and never asks properly is dropped by the silent-link watchdog, which runs
// from the connection on rather than from the first good request.
TEST_F(MuxFaultTest, AUnitThatNeverAsksIsDroppedByTheWatchdog)
{
    RawTarvex unit;
    StartMux(unit.Port(), false);
    ASSERT_TRUE(unit.Accept());
    ASSERT_EQ(unit.ServeRegistrations(), (std::vector<uint32_t>{0, 2}));
    // Garbage only, in whole 20-byte headers: not one valid request, and no message cut off.
    unit.Send(std::vector<uint8_t>(60, 0x5A));
    // The one-second tick of the program's timer, sped up.
    bool dropped = false;
    for (int i = 0; i < 40 && !dropped; ++i)
    {
        m_mux->CountMissedIndication();
        std::this_thread::sleep_for(50ms);
        dropped = m_log.Count("No tarvex indications for 10 seconds") > 0;
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(unit.Accept(10000));
}

// Registration after a new configuration waits on the unit without the mux lock, so that the
// listener, the control thread and the window go on while a silent unit is being registered.
TEST_F(MuxFaultTest, ASilentUnitDuringRegistrationHoldsNoLock)
{
    RawTarvex unit;
    StartMux(unit.Port(), false);
    ASSERT_TRUE(unit.Accept());
    ASSERT_EQ(unit.ServeRegistrations(), (std::vector<uint32_t>{0, 2}));
    m_mux->SetConfiguration(ConfigurationText(1, {{1, 300, 0, 200}, {2, 300, 0, 200}}));
    m_mux->RequestReconfig();
    // The opening message comes; its channel registrations go unanswered.
    auto m = unit.Next(3000);
    ASSERT_TRUE(m && m->registration);
    std::this_thread::sleep_for(400ms);
    for (int i = 0; i < 5; ++i)
    {
        const auto before = std::chrono::steady_clock::now();
        m_mux->ConfiguredChannels();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
        std::this_thread::sleep_for(100ms);
    }
    // The unanswered registration ends by its deadline and the link is made again.
    EXPECT_TRUE(m_log.WaitFor("registration with Tarvex failed"));
    ASSERT_TRUE(unit.Accept(5000));
    EXPECT_EQ(unit.ServeRegistrations(), (std::vector<uint32_t>{0, 1}));
}

TEST_F(MuxFaultTest, RegistrationFlushEndsWhileRequestsKeepComingAndKeepsLaterOnes)
{
    RawTarvex unit;
    StartMux(unit.Port(), false, 600);
    ASSERT_TRUE(unit.Accept());
    // The unit keeps asking every 50 ms from the start, so the flush never sees 200 ms of quiet.
    std::atomic<bool> asking{true};
    std::atomic<uint32_t> sent{0};
    std::thread asker(
        [&]
        {
            for (uint32_t i = 1; asking; ++i)
            {
                unit.Send(RawTarvex::Request(RawTarvex::Body(0, (i % 8) * 2, 1 + i / 8, 4000), i));
                sent = i;
                std::this_thread::sleep_for(50ms);
            }
        });
    auto start = std::chrono::steady_clock::now();
    std::chrono::milliseconds registeredAfter{0};
    uint32_t lastSentAtReply = 0;
    std::set<uint32_t> answered;
    while (std::chrono::steady_clock::now() - start < 4000ms &&
           (lastSentAtReply == 0 || std::chrono::steady_clock::now() - start < registeredAfter + 800ms))
    {
        auto m = unit.Next(1000);
        if (!m)
            break;
        if (m->registration && m->channel != TarvexLink::kOpeningChannel)
        {
            unit.ReplyRegistration(m->channel);
            lastSentAtReply = sent;
            registeredAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
        }
        else if (!m->registration)
            answered.insert(m->echo1);
    }
    asking = false;
    asker.join();
    ASSERT_NE(lastSentAtReply, 0u) << "the channel registration never came";
    EXPECT_LT(registeredAfter, 3000ms); // two bounded flushes, not an endless one
    // Every request the unit sent after it had answered the last registration was answered too.
    uint32_t last = sent;
    for (uint32_t i = lastSentAtReply + 1; i + 2 <= last; ++i)
        EXPECT_TRUE(answered.count(i)) << "request " << i;
}

TEST_F(MuxFaultTest, UdpRequestsComeOnlyFromTheTarvexAndWhole)
{
    CUDPSocket unit, stranger;
    ASSERT_EQ(unit.Bind("127.0.0.1", 0), S_OK);
    ASSERT_EQ(stranger.Bind("127.0.0.2", 0), S_OK);
    StartMux(unit.GetLocalPort(), true);

    // The opening announces where requests go: the address of the route toward the unit.
    uint8_t buf[600];
    uint16_t requestPort = 0;
    std::vector<int> channels;
    for (int i = 0; i < 6; ++i)
    {
        int n = unit.Receive(buf, sizeof(buf), 0, 500000);
        if (n <= 0)
            break;
        ASSERT_GE(n, 7);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 6)), "127.0.0.1");
        requestPort = static_cast<uint16_t>(buf[4] | buf[5] << 8);
        if (buf[2] != TarvexLink::kOpeningChannel)
            channels.push_back(buf[2]);
    }
    ASSERT_NE(requestPort, 0);
    EXPECT_EQ(channels, (std::vector<int>{0, 2}));
    sockaddr_in to{};
    CUDPSocket::MakeAddress("127.0.0.1", requestPort, to);
    auto sendFrom = [&](CUDPSocket& s, const std::vector<uint8_t>& d)
    { ::sendto(s.GetSocket(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)); };
    sendFrom(stranger, RawTarvex::Body(0, 0, 7, 4000));
    sendFrom(unit, {0, 0, 0, 0, 0, 0, 0, 8});
    sendFrom(unit, RawTarvex::Body(0, 0, 9, 4000));
    int n = unit.Receive(buf, sizeof(buf), 2, 0);
    ASSERT_EQ(n, 9 + 300 + 104);
    EXPECT_EQ(Get(buf + 4), 9u) << "the answer is for the unit's own request";
    EXPECT_EQ(unit.Receive(buf, sizeof(buf), 0, 300000), 0);
    EXPECT_TRUE(m_log.WaitFor("request from 127.0.0.2 is not from Tarvex(127.0.0.1), dropped"));
    EXPECT_TRUE(m_log.WaitFor("request datagram of 8 bytes dropped"));
}
} // namespace
