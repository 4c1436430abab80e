// The mux thread against the simulated Tarvex on 127.0.0.1: registration, frames, decoding of what
// they carry, frame-number datagrams, the silent-link watch, UDP mode.
#include <gtest/gtest.h>

#include "MuxTestSupport.h"
#include "PDUBuilder.h"

using namespace muxtest;

namespace
{
class MuxLinkTest : public ::testing::Test
{
protected:
    TempDir m_dir;
    LogCapture m_log{"Corvane", "DEBUG1"};
    CamReceiver m_cam;
    SimProcess m_sim;
    std::unique_ptr<AATMuxThread> m_mux;
    bool m_started = false;

    void StartSim(std::vector<std::string> args)
    {
        ASSERT_TRUE(m_sim.Start(m_dir.Path(), args)) << "tarvex-sim did not start";
    }

    void CreateMux(const std::string& configuration, bool udp = false)
    {
        WriteKestromCfg(m_dir.Path() / "kestromCfg.xml", m_cam.Port());
        MuxSettings s;
        s.kestromCfgPath = (m_dir.Path() / "kestromCfg.xml").string();
        s.link.flushQuietMs = 200;
        s.link.tcpPort = m_sim.Port();
        s.link.udpRequestPort = 0;
        s.link.udpSparePort = 0;
        m_mux = std::make_unique<AATMuxThread>("127.0.0.1", m_sim.Port(), udp, s);
        m_mux->SetConfiguration(configuration);
        // Applied now so services can be added before the start; the thread applies it again
        // (and registers the channels) once linked, as after Administrator's first configuration.
        m_mux->ParseConfiguration();
        m_mux->RequestReconfig();
    }

    void StartMux()
    {
        ASSERT_TRUE(m_mux->StartThread(1000));
        m_started = true;
        ASSERT_TRUE(m_mux->WaitForReadyEvent(10000));
    }

    SimReport Finish(std::chrono::milliseconds limit = 30000ms)
    {
        EXPECT_TRUE(m_sim.Wait(limit)) << "tarvex-sim did not finish";
        StopMux();
        return m_sim.Report();
    }

    // Waits for tarvex-sim while the window's one-second timer ticks, here twenty times faster,
    // but only while tarvex-sim is silent: ten fast ticks are shorter than a loaded machine may
    // pause between two requests, and would drop a link that is still answering.
    bool WaitWhileTicking(std::chrono::milliseconds limit)
    {
        std::atomic<bool> ticking{true};
        std::thread ticker(
            [&]
            {
                bool silent = false;
                while (ticking)
                {
                    // Checked before every tick: at most one tick lands after the silence ends.
                    if (!silent)
                        silent = m_sim.Logged("silent for", 0ms);
                    else if (m_sim.Logged("silence ended", 0ms))
                        break;
                    if (silent)
                        m_mux->CountMissedIndication();
                    std::this_thread::sleep_for(50ms);
                }
            });
        bool finished = m_sim.Wait(limit);
        ticking = false;
        ticker.join();
        return finished;
    }

    void StopMux()
    {
        if (!m_mux)
            return;
        m_mux->SetStopFlag();
        m_mux->StopThread();
        if (m_started)
        {
            EXPECT_TRUE(m_mux->WaitForReadyEvent(10000));
        }
        m_mux.reset();
    }

    void TearDown() override { StopMux(); }
};

std::vector<uint8_t> Packet(int n, size_t size)
{
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i)
        p[i] = static_cast<uint8_t>(n * 31 + i * 7); // includes flag and escape bytes now and then
    return p;
}

// Four PDUs of a program from the real PDU builder, 32 frames each (the n-th frame is Packet(n,
// frameBytes)); the frames' hex goes to frames in the order they were queued.
std::vector<std::vector<uint8_t>> BuildPdus(PDUBuilder& builder, size_t frameBytes,
                                            std::vector<std::string>& frames)
{
    std::vector<std::vector<uint8_t>> pdus;
    for (int pdu = 0; pdu < 4; ++pdu)
    {
        for (int i = 0; i < 32; ++i)
        {
            std::vector<uint8_t> f = Packet(pdu * 32 + i, frameBytes);
            builder.QueueFrames(f.data(), f.size(), nullptr, 0);
            frames.push_back(Hex(f));
        }
        std::vector<uint8_t> out(2000);
        out.resize(builder.BuildNext(out.data(), out.size()));
        pdus.push_back(std::move(out));
    }
    return pdus;
}

TEST_F(MuxLinkTest, RegistersChannelsAndAnswersEveryRequestWithAValidFrame)
{
    StartSim({"--channel", "0:4000:200:0:300", "--channel", "1:4000:0:100:150", "--frames", "6", "--expect",
              "0,1"});
    CreateMux(ConfigurationText(1, {{1, 300, 0, 200}, {2, 150, 100, 0}}));
    StartMux();
    // A block-0 request with no replacement pending is a point where a reconfiguration may run.
    EXPECT_TRUE(m_mux->WaitReadyToReconfig(10000));
    std::string protocol;
    bool linked = false;
    int attempts = -1;
    m_mux->GetLinkStatus(protocol, linked, attempts);
    EXPECT_EQ(protocol, "TCP");
    EXPECT_TRUE(linked);
    EXPECT_EQ(attempts, 0);
    SimReport r = Finish();

    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.errors.empty()) << r.ErrorText();
    ASSERT_FALSE(r.registrations.empty());
    EXPECT_EQ(r.registrations.back(), (std::vector<int>{0, 1}));
    EXPECT_EQ(r.requests, 6 * 8 * 2);
    EXPECT_EQ(r.responses, 6 * 8 * 2);
    for (const SimFrame& f : r.frames)
        EXPECT_EQ(f.rls, f.ch == 0 ? 300 : 150);
    // One frame number per alfn: the second channel's block-0 request only re-arms the toggle.
    EXPECT_TRUE(WaitUntil([&] { return m_cam.Alfns().size() >= 6; }, 5000ms));
    EXPECT_EQ(m_cam.Alfns(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(m_cam.Bad(), 0);
}

TEST_F(MuxLinkTest, ChannelsNobodyConfiguredAreAnsweredEmpty)
{
    StartSim({"--channel", "0:4000:200:0:300", "--extra-channel", "4", "--extra-channel", "12", "--frames",
              "2", "--expect", "0"});
    CreateMux(ConfigurationText(1, {{1, 300, 0, 200}}));
    StartMux();
    SimReport r = Finish();
    EXPECT_TRUE(r.errors.empty()) << r.ErrorText();
    EXPECT_EQ(r.requests, 2 * 8 * 3);
    EXPECT_EQ(r.responses, 2 * 8);
    EXPECT_EQ(r.empty, 2 * 8 * 2);
    for (const SimFrame& f : r.frames)
        EXPECT_EQ(f.empty, f.ch != 0) << "ch " << f.ch;
    EXPECT_TRUE(m_log.WaitFor("fixed ind on wrong channel:P5 "));
    EXPECT_TRUE(m_log.WaitFor("fixed ind on wrong channel:P13 "));
}

TEST_F(MuxLinkTest, BlockZeroTwiceInARowSendsOneFrameNumber)
{
    StartSim({"--channel", "0:4000:200:0:300", "--frames", "5", "--block-counts", "0", "--expect", "0"});
    CreateMux(ConfigurationText(1, {{1, 300, 0, 200}}));
    StartMux();
    SimReport r = Finish();
    EXPECT_TRUE(r.errors.empty()) << r.ErrorText();
    EXPECT_TRUE(WaitUntil([&] { return m_cam.Alfns().size() >= 3; }, 5000ms));
    EXPECT_EQ(m_cam.Alfns(), (std::vector<uint32_t>{1, 3, 5}));
}

TEST_F(MuxLinkTest, WrongBlockCountsAreLoggedAndStillAnswered)
{
    StartSim({"--channel", "0:4000:200:0:300", "--frames", "2", "--block-counts", "0,3", "--expect", "0"});
    CreateMux(ConfigurationText(1, {{1, 300, 0, 200}}));
    StartMux();
    SimReport r = Finish();
    EXPECT_TRUE(r.errors.empty()) << r.ErrorText();
    EXPECT_EQ(r.responses, 4);
    EXPECT_TRUE(m_log.WaitFor(
        "channel:P1 alfn/blkCnt is wrong Expect[alfn:00000001 blkCnt:2] != Got[alfn:00000001 blkCnt:3]"));
    EXPECT_EQ(m_log.Count("alfn is wrong"), 0);
}

TEST_F(MuxLinkTest, DataPacketsAndAudioFramesComeBackOutOfTheFrames)
{
    StartSim({"--channel", "0:4000:400:100:600", "--frames", "8", "--expect", "0"});
    CreateMux(ConfigurationText(1, {{1, 600, 100, 400}}));

    // Two packet services and one stream service on P1.
    std::map<int, std::vector<std::string>> sent;
    for (int port : {5, 6, 7})
    {
        auto pipe = std::make_unique<FakeDataPipe>(1, 60, port, port == 7 ? 1 : 0);
        for (int i = 0; i < 12; ++i)
            sent[port].push_back(Hex(pipe->QueuePacket(Packet(port * 100 + i, 20 + static_cast<size_t>(i)))));
        ASSERT_TRUE(m_mux->AddDataPipe(std::move(pipe)));
    }
    // One audio program whose PDUs come from the real PDU builder.
    PDUBuilder builder;
    PduConfig pc;
    pc.programNumber = 2;
    pc.codecMode = 0;
    pc.corePduSize = 1000;
    ASSERT_TRUE(builder.InitTransport(pc, nullptr));
    auto audio = std::make_unique<FakeAudioService>(2, 0, -1, 1000, 1);
    std::vector<std::string> frames;
    for (std::vector<uint8_t>& out : BuildPdus(builder, 20, frames))
    {
        ASSERT_FALSE(out.empty());
        ASSERT_TRUE(audio->PduQueue().Push(std::move(out)));
    }
    ASSERT_EQ(m_mux->AddAudioService(std::move(audio)), 2);
    StartMux();
    SimReport r = Finish();

    ASSERT_TRUE(r.complete);
    ASSERT_FALSE(r.decoderMissing) << "the framing decoder is not in tools/tarvex";
    EXPECT_TRUE(r.errors.empty()) << r.ErrorText();
    std::map<int, std::vector<std::string>> got;
    for (const SimHdlc& h : r.hdlc)
    {
        EXPECT_EQ(h.stream, h.port == 7 ? 1 : 0);
        got[h.port].push_back(h.data);
    }
    EXPECT_EQ(got, sent);
    std::vector<std::string> heard;
    for (const SimAudio& a : r.audio)
    {
        EXPECT_EQ(a.program, 2);
        heard.push_back(a.data);
    }
    EXPECT_EQ(heard, frames);
}

TEST_F(MuxLinkTest, AMovedDataServiceAndARescaledProgramLoseNothing)
{
    StartSim({"--channel", "0:4000:300:0:400", "--channel", "1:4000:300:0:400", "--frames", "8", "--expect",
              "0,1"});
    CreateMux(ConfigurationText(1, {{1, 400, 0, 300}, {2, 400, 0, 300}}));

    std::vector<std::string> sent;
    auto first = std::make_unique<FakeDataPipe>(1, 60, 9);
    for (int i = 0; i < 6; ++i)
        sent.push_back(Hex(first->QueuePacket(Packet(i, 30))));
    ASSERT_TRUE(m_mux->AddDataPipe(std::move(first)));
    auto moved = std::make_unique<FakeDataPipe>(2, 60, 9);
    FakeDataPipe* rmoved = moved.get();
    ASSERT_TRUE(m_mux->AddDataPipe(std::move(moved)));
    for (int i = 6; i < 9; ++i)
        sent.push_back(Hex(rmoved->QueuePacket(Packet(i, 30)))); // behind the frames it took over

    // Program 1 is rescaled: its old receptor drains, then the new one goes on with the stream.
    PDUBuilder builder;
    PduConfig pc;
    pc.programNumber = 1;
    pc.corePduSize = 900;
    ASSERT_TRUE(builder.InitTransport(pc, nullptr));
    auto old = std::make_unique<FakeAudioService>(1, 0, -1, 900, 0);
    auto next = std::make_unique<FakeAudioService>(1, 0, -1, 900, 0);
    std::vector<std::string> frames;
    std::vector<std::vector<uint8_t>> pdus = BuildPdus(builder, 16, frames);
    for (size_t pdu = 0; pdu < pdus.size(); ++pdu)
        ASSERT_TRUE((pdu < 2 ? old : next)->PduQueue().Push(std::move(pdus[pdu])));
    FakeAudioService* rold = old.get();
    std::atomic<int> oldOnAir{0}, nextOnAir{0};
    old->onAirSink = &oldOnAir;
    next->onAirSink = &nextOnAir;
    ASSERT_EQ(m_mux->AddAudioService(std::move(old)), 1);
    m_mux->RescaleChannel(1);
    ASSERT_EQ(m_mux->AddAudioService(std::move(next)), 1);
    EXPECT_EQ(m_mux->HeldAudioServices(), 1u);
    rold->PduQueue().SetPipeEnded(true); // the old pipe has sent its reconnect and ended
    StartMux();
    SimReport r = Finish();

    ASSERT_FALSE(r.decoderMissing) << "the framing decoder is not in tools/tarvex";
    EXPECT_TRUE(r.errors.empty()) << r.ErrorText();
    std::vector<std::string> got;
    for (const SimHdlc& h : r.hdlc)
    {
        EXPECT_EQ(h.ch, 1) << "the service moved to P2";
        if (h.port == 9)
            got.push_back(h.data);
    }
    EXPECT_EQ(got, sent);
    std::vector<std::string> heard;
    for (const SimAudio& a : r.audio)
        heard.push_back(a.data);
    EXPECT_EQ(heard, frames);
    // Each pipe hears of every PDU of its own the unit took, the old one's last too, though the
    // new one took its place at the request that carried it.
    EXPECT_EQ(oldOnAir, 2);
    EXPECT_EQ(nextOnAir, static_cast<int>(pdus.size()) - 2);
}

TEST_F(MuxLinkTest, AConfigurationWhileLinkedRegistersTheNewChannels)
{
    // After two frame numbers the unit asks nothing until P3 is registered too: the change lands
    // while linked and before the run ends, however slowly this thread is scheduled.
    StartSim({"--channel", "0:4000:200:0:300", "--channel", "2:4000:100:100:250", "--frames", "6",
              "--hold-after", "2", "--hold-until", "0,2"});
    CreateMux(ConfigurationText(1, {{1, 300, 0, 200}}));
    auto pipe = std::make_unique<FakeDataPipe>(1, 40, 5);
    FakeDataPipe* raw = pipe.get();
    std::vector<std::string> sent;
    for (int i = 0; i < 8; ++i)
        sent.push_back(Hex(raw->QueuePacket(Packet(i, 25))));
    ASSERT_TRUE(m_mux->AddDataPipe(std::move(pipe)));
    StartMux();
    ASSERT_TRUE(m_sim.Logged("holding at alfn 3", 30000ms));
    // Queued while nothing is asked: they can only go out after the change.
    for (int i = 8; i < 12; ++i)
        sent.push_back(Hex(raw->QueuePacket(Packet(i, 25))));
    // P3 joins; P1 keeps its sizes and its queued packets.
    m_mux->SetConfiguration(ConfigurationText(1, {{1, 300, 0, 200}, {3, 250, 100, 100}}));
    m_mux->RequestReconfig();
    ASSERT_TRUE(WaitUntil([&] { return m_mux->ConfiguredChannels().size() == 2; }, 5000ms));
    SimReport r = Finish();
    EXPECT_TRUE(r.errors.empty()) << r.ErrorText();
    ASSERT_FALSE(r.registrations.empty());
    EXPECT_EQ(r.registrations.back(), (std::vector<int>{0, 2}));
    int p3 = 0;
    for (const SimFrame& f : r.frames)
    {
        EXPECT_EQ(f.rls, f.ch == 0 ? 300 : 250);
        p3 += f.ch == 2;
    }
    EXPECT_GT(p3, 0);
    ASSERT_FALSE(r.decoderMissing) << "the framing decoder is not in tools/tarvex";
    std::vector<std::string> got;
    for (const SimHdlc& h : r.hdlc)
        got.push_back(h.data);
    EXPECT_EQ(got, sent);
}

TEST_F(MuxLinkTest, ASilentTarvexIsDroppedAndReachedAgain)
{
    StartSim({"--channel", "0:4000:200:0:300", "--frames", "4", "--silence-after", "2", "--silence-for", "60",
              "--expect", "0"});
    CreateMux(ConfigurationText(1, {{1, 300, 0, 200}}));
    StartMux();
    bool finished = WaitWhileTicking(30000ms);
    EXPECT_TRUE(finished);
    StopMux();
    SimReport r = m_sim.Report();
    EXPECT_TRUE(r.errors.empty()) << r.ErrorText();
    EXPECT_EQ(r.connections, 2);
    EXPECT_EQ(r.responses, 4 * 8);
    EXPECT_TRUE(m_log.WaitFor("No tarvex indications for 10 seconds. CV disconnects with tarvex/exciter"));
}

TEST_F(MuxLinkTest, ASilentTarvexOverUdpIsRegisteredAgain)
{
    StartSim({"--protocol", "udp", "--channel", "0:4000:200:0:300", "--extra-channel", "1", "--frames", "3",
              "--silence-after", "1", "--silence-for", "60", "--response-timeout", "0.3", "--expect", "0"});
    CreateMux(ConfigurationText(1, {{1, 300, 0, 200}}), true);
    StartMux();
    bool finished = WaitWhileTicking(30000ms);
    EXPECT_TRUE(finished);
    StopMux();
    SimReport r = m_sim.Report();
    EXPECT_TRUE(r.errors.empty()) << r.ErrorText();
    EXPECT_EQ(r.responses, 3 * 8);
    EXPECT_EQ(r.empty, 3 * 8) << "the unconfigured channel gets no datagram";
    EXPECT_TRUE(m_log.WaitFor("No tarvex indications for 10 seconds. CV disconnects with tarvex/exciter"));
    int openings = 0;
    for (auto& regs : r.registrations)
        openings += regs == std::vector<int>{0};
    EXPECT_GE(openings, 2);
}

TEST_F(MuxLinkTest, UdpLinkRegistersTheFirstThreeChannelsAndAnswers)
{
    StartSim({"--protocol", "udp", "--channel", "0:4000:200:0:300", "--channel", "3:4000:200:0:300",
              "--frames", "3", "--expect", "0"});
    CreateMux(ConfigurationText(1, {{1, 300, 0, 200}, {4, 300, 0, 200}}), true);
    StartMux();
    SimReport r = Finish();
    EXPECT_TRUE(r.errors.empty()) << r.ErrorText();
    ASSERT_FALSE(r.registrations.empty());
    // P4 gets no datagram over UDP; the last opening is Corvane closing the link.
    bool sawChannels = false;
    for (auto& regs : r.registrations)
        if (!regs.empty())
        {
            EXPECT_EQ(regs, (std::vector<int>{0}));
            sawChannels = true;
        }
    EXPECT_TRUE(sawChannels);
    EXPECT_EQ(r.responses, 3 * 8);
    for (const SimFrame& f : r.frames)
        EXPECT_EQ(f.rls, 300);
}
} // namespace
