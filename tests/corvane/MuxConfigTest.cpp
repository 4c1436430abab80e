// The mux thread's configuration side and request bookkeeping, without a Tarvex.
#include <gtest/gtest.h>

#include "MuxTestSupport.h"

using namespace muxtest;

namespace
{
// Runs the mux object directly on the test's thread, which is never started here, so each step
// happens exactly when a test calls it. Member order matters: the log capture is built before the
// mux and destroyed after it, so it can also take what the mux logs while going away.
class MuxConfigTest : public ::testing::Test
{
protected:
    TempDir m_dir;
    LogCapture m_log{"Corvane", "DEBUG1"};
    std::unique_ptr<AATMuxThread> m_mux = std::make_unique<AATMuxThread>("127.0.0.1", 10000, false);

    // Hands over a document and parses it at once; false means it was refused. Tests with services
    // already running go through RequestReconfig and ReconfigCV instead, which also tell those
    // services about the change.
    bool Apply(const std::string& text)
    {
        m_mux->SetConfiguration(text);
        return m_mux->ParseConfiguration();
    }
    // The channel is the table index, one less than the number in the document: ch 0 is P1. The
    // default request size leaves ample room for the blocks these tests configure.
    static IndicationRequest Request(uint32_t ch, uint32_t bc, uint32_t alfn, uint32_t reqSize = 4000)
    {
        IndicationRequest r;
        r.ch = ch;
        r.bc = bc;
        r.alfn = alfn;
        r.reqSize = reqSize;
        return r;
    }
};

TEST_F(MuxConfigTest, ChannelsAndSizesAreTakenFromTheDocument)
{
    // Each entry gives channel id, TotalSize, StreamSize, PacketSize and, where present,
    // FixedSize. Ids count from 1 and the table from 0, so P1 and P3 come back as 0 and 2.
    ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 300, 0, 200}, {3, 0, 0, 0}, {2, 150, 100, 0, 0}})));
    // P2 has FixedSize 0 and is passed over; P3 has no data sizes but is configured.
    EXPECT_EQ(m_mux->ConfiguredChannels(), (std::vector<int>{0, 2}));
}

TEST_F(MuxConfigTest, SizeElementsAreSearchedInOrderAndMissingOnesReadAsZero)
{
    std::string doc =
        "<Configuration mode=\"1\"><Channels><Channel id=\"4\"><DataSize><StreamSize>5</StreamSize>"
        "<TotalSize>120</TotalSize><PacketSize>100</PacketSize></DataSize></Channel></Channels>"
        "</Configuration>";
    ASSERT_TRUE(Apply(doc));
    EXPECT_EQ(m_mux->ConfiguredChannels(), (std::vector<int>{3}));
    // StreamSize stands before TotalSize, so the search after TotalSize misses it.
    EXPECT_TRUE(m_log.WaitFor("StreamSize element not found"));
    std::vector<uint8_t> payload(TarvexLink::kPayloadCapacity), scratch(AATMuxThread::kScratchSize);
    int n = m_mux->BuildIndicationResponse(Request(3, 0, 1), payload.data(), scratch.data());
    // The missing StreamSize does not spoil the channel: the block is still built from TotalSize
    // 120. The added 104 bytes are the same whatever the size, as the 300 and 600 byte blocks of
    // other tests show.
    EXPECT_EQ(n, 120 + 104);
}

TEST_F(MuxConfigTest, DocumentsThatDoNotFitAreRefusedWhole)
{
    ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 300, 0, 200}})));
    struct Case
    {
        const char* name;
        std::string doc;
    };
    // The first case puts a good channel before the bad one, so a parser that stored channels
    // while reading would leave half a layout behind. 70000 does not fit 16 bits; 19000 does, but
    // is more than a frame holds. The replace call swaps the 15 characters of "<PacketSize>200"
    // for a value with a letter in it.
    const Case cases[] = {
        {"channel 10 after a good one", ConfigurationText(1, {{2, 300, 0, 200}, {10, 300, 0, 200}})},
        {"channel 0", ConfigurationText(1, {{0, 300, 0, 200}})},
        {"TotalSize above 16 bits", ConfigurationText(1, {{2, 70000, 0, 200}})},
        {"TotalSize beyond a frame", ConfigurationText(1, {{2, 19000, 0, 200}})},
        {"PacketSize not a number",
         ConfigurationText(1, {{2, 300, 0, 200}})
             .replace(ConfigurationText(1, {{2, 300, 0, 200}}).find("<PacketSize>200"), 15,
                      "<PacketSize>2x0")},
        {"negative StreamSize", ConfigurationText(1, {{2, 300, -5, 200}})},
        {"not a Configuration", "<Config/>"},
        {"no Channels", "<Configuration mode=\"1\"/>"},
    };
    for (const Case& c : cases)
    {
        EXPECT_FALSE(Apply(c.doc)) << c.name;
        // Still the layout applied before the loop: a refused document must not touch the running
        // one.
        EXPECT_EQ(m_mux->ConfiguredChannels(), (std::vector<int>{0})) << c.name;
    }
    // The running layout still answers with its own block.
    std::vector<uint8_t> payload(TarvexLink::kPayloadCapacity), scratch(AATMuxThread::kScratchSize);
    EXPECT_EQ(m_mux->BuildIndicationResponse(Request(0, 0, 1), payload.data(), scratch.data()), 300 + 104);
}

TEST_F(MuxConfigTest, NoChannelAndNoSizeFailsTheBandwidthCheck)
{
    EXPECT_FALSE(Apply("<Configuration mode=\"1\"><Channels/></Configuration>"));
    EXPECT_TRUE(m_log.WaitFor("no bw allocated for advanced services or Admin is not sync-ed with tarvex!"));
}

TEST_F(MuxConfigTest, CheckIndicationCompletesRoundsAndLogsWrongSequences)
{
    ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 300, 0, 200}, {2, 300, 0, 200}})));
    // Two channels are configured, so a round is complete only when the second has asked: false
    // for channel 0, true for channel 1. The inner loop walks the eight even block counts 0 to 14,
    // and alfn goes up by one after each eight.
    for (uint32_t alfn = 7; alfn < 9; ++alfn)
        for (uint32_t bc = 0; bc < 16; bc += 2)
        {
            EXPECT_FALSE(m_mux->CheckIndication(Request(0, bc, alfn)));
            EXPECT_TRUE(m_mux->CheckIndication(Request(1, bc, alfn)));
        }
    EXPECT_FALSE(m_mux->CheckIndication(Request(0, 3, 9))); // 0 expected after 14: alfn and blkCnt wrong
    EXPECT_FALSE(m_mux->CheckIndication(Request(0, 0, 12)));
    // After alfn 8, block 14 the check expects block 16 of the same alfn. Having logged a
    // mismatch, it goes on from what it got: alfn 9 came, so the next block 0 is expected with
    // alfn 10 (0000000A), and 12 is logged as wrong. One bad request thus costs one log line and
    // not a stream of them.
    EXPECT_TRUE(m_log.WaitFor(
        "channel:P1 alfn/blkCnt is wrong Expect[alfn:00000008 blkCnt:16] != Got[alfn:00000009 blkCnt:3]"));
    EXPECT_TRUE(m_log.WaitFor("channel:P1 alfn is wrong Expect:0000000A != Got:0000000C"));
    EXPECT_EQ(m_log.Count("is wrong"), 2);
    // A request for a channel outside the table is refused before it indexes it.
    EXPECT_FALSE(m_mux->CheckIndication(Request(4000000000u, 0, 1)));
}

TEST_F(MuxConfigTest, MissedIndicationCounterStopsAboveTen)
{
    // The count goes from 1 to 11 with true each time. The twelfth call finds it above ten,
    // returns false and leaves it at 11, so it does not keep growing while no request comes.
    for (int i = 0; i < 11; ++i)
        EXPECT_TRUE(m_mux->CountMissedIndication());
    EXPECT_FALSE(m_mux->CountMissedIndication());
    EXPECT_EQ(m_mux->MissedIndications(), 11);
}

TEST_F(MuxConfigTest, RequestsTheTablesCannotTakeAreAnsweredEmpty)
{
    ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 300, 0, 200}})));
    std::vector<uint8_t> payload(TarvexLink::kPayloadCapacity), scratch(AATMuxThread::kScratchSize);
    EXPECT_EQ(m_mux->BuildIndicationResponse(Request(1, 0, 1), payload.data(), scratch.data()), 0);
    EXPECT_TRUE(m_log.WaitFor("fixed ind on wrong channel:P2 "));
    // The scratch buffer holds exactly kScratchSize bytes, so one more is answered empty, while
    // the limit itself, asked for next, still gets the full block.
    EXPECT_EQ(m_mux->BuildIndicationResponse(Request(0, 0, 1, AATMuxThread::kScratchSize + 1), payload.data(),
                                             scratch.data()),
              0);
    EXPECT_EQ(m_mux->BuildIndicationResponse(Request(0, 0, 1, AATMuxThread::kScratchSize), payload.data(),
                                             scratch.data()),
              300 + 104);
}

TEST_F(MuxConfigTest, AudioServicesFollowTheModeAndTheirChannels)
{
    struct Case
    {
        // core and enhanced are table indexes, and -1 stands for no enhanced stream. An
        // expectProgram of 0 means that AddAudioService must refuse the service.
        int mode, program, core, enhanced, pduSize;
        int expectProgram, expectBandwidth;
    };
    // The bandwidth follows from the PDU size, rounded down: 1486 / 1.486 is 1000, and 1486 /
    // 0.186 is 7989 for the mode 1 program whose core stream runs on P2. The refused cases are
    // mode 4, program numbers 0 and 8 on either side of the valid range, and a core channel index
    // of 12.
    const Case cases[] = {
        {1, 1, 0, -1, 1486, 1, 1000}, {1, 2, 1, 0, 1486, 2, 7989}, {5, 3, 1, -1, 1486, 3, 1000},
        {4, 1, 0, -1, 1486, 0, 0},    {1, 0, 0, -1, 1486, 0, 0},   {1, 8, 0, -1, 1486, 0, 0},
        {1, 1, 12, -1, 1486, 0, 0},
    };
    for (const Case& c : cases)
    {
        m_mux = std::make_unique<AATMuxThread>("127.0.0.1", 10000, false);
        ASSERT_TRUE(Apply(ConfigurationText(c.mode, {{1, 300, 0, 200}, {2, 300, 0, 200}})));
        auto svc = std::make_unique<FakeAudioService>(c.program, c.core, c.enhanced, c.pduSize);
        // The mux takes ownership in the next call, so this pointer is good only while the mux
        // keeps the service. The loop leaves refused cases before using it.
        FakeAudioService* raw = svc.get();
        EXPECT_EQ(m_mux->AddAudioService(std::move(svc)), c.expectProgram) << c.mode << "/" << c.program;
        if (c.expectProgram == 0)
            continue;
        EXPECT_EQ(raw->configMode, c.mode);
        std::vector<MuxServiceStatus> status;
        m_mux->GetServiceStatus(status);
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0].bandwidth, c.expectBandwidth);
        // ChannelSlot tells what a program has on a channel: 1 for its core stream, 2 for its
        // enhanced stream, 0 for nothing.
        EXPECT_EQ(m_mux->ChannelSlot(c.core, c.program), 1);
        if (c.enhanced >= 0)
        {
            EXPECT_EQ(m_mux->ChannelSlot(c.enhanced, c.program), 2);
        }
    }
    EXPECT_TRUE(m_log.WaitFor("invalid mode id 4...!!!"));
}

TEST_F(MuxConfigTest, ServicesThatFailToStartLeaveNoTrace)
{
    ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 600, 0, 400}})));
    auto pipe = std::make_unique<FakeDataPipe>(1, 100, 5);
    pipe->startResult = false;
    // A packet is waiting before the start fails, so a pipe left behind by mistake would have
    // something to send.
    pipe->QueuePacket({1, 2, 3});
    EXPECT_FALSE(m_mux->AddDataPipe(std::move(pipe)));
    EXPECT_FALSE(m_mux->HasDataPipe(5));
    auto audio = std::make_unique<FakeAudioService>(1, 0, -1, 1000);
    audio->startResult = false;
    EXPECT_EQ(m_mux->AddAudioService(std::move(audio)), 0);
    EXPECT_FALSE(m_mux->HasAudioService(1));
    EXPECT_EQ(m_mux->ChannelSlot(0, 1), 0);
    // Building the channel's block walks the HDLC manager: a freed pipe left there would be used here.
    std::vector<uint8_t> payload(TarvexLink::kPayloadCapacity), scratch(AATMuxThread::kScratchSize);
    for (uint32_t bc = 0; bc < 16; bc += 2)
        EXPECT_EQ(m_mux->BuildIndicationResponse(Request(0, bc, 1), payload.data(), scratch.data()),
                  600 + 104);
    // The upkeep pass goes over the data services as well, which would reach a pipe that was left
    // in their list.
    m_mux->ProcessDataServices();
}

TEST_F(MuxConfigTest, ADataServiceMovedToAnotherChannelKeepsItsQueuedFrames)
{
    ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 600, 0, 400}, {2, 600, 0, 400}})));
    // The data pipe takes the channel's number in the document, so 1 is P1 here, whereas the audio
    // services take the table index.
    auto first = std::make_unique<FakeDataPipe>(1, 100, 9);
    for (int i = 0; i < 3; ++i)
        first->QueuePacket({static_cast<uint8_t>(i), 0x7E, 0x7D});
    ASSERT_TRUE(m_mux->AddDataPipe(std::move(first)));
    auto second = std::make_unique<FakeDataPipe>(2, 100, 9);
    // Starts the new pipe at a number of its own, so that the 1 expected below can only come from
    // the move and not from a value nobody changed.
    second->SetFrameSequence(40);
    FakeDataPipe* raw = second.get();
    ASSERT_TRUE(m_mux->AddDataPipe(std::move(second)));
    EXPECT_EQ(raw->QueuedFrames(), 3u);
    EXPECT_EQ(raw->FrameSequence(), 1);
    EXPECT_TRUE(m_mux->HasDataPipe(9));
    EXPECT_TRUE(m_log.WaitFor("moving DataService from [ch:P1 port: 9 bw:100] to [ch:2 port:9 bw:100]"));
}

// A pipe whose thread does not end in time is not deleted under it: the mux keeps it (its port
// stays taken) and deletes it at the first upkeep after it has ended.
TEST_F(MuxConfigTest, APipeThatDoesNotStopInTimeIsKeptUntilItEnds)
{
    struct Case
    {
        const char* name;
        bool all; // DeleteAllDataPipes, else the upkeep of a pipe marked for deletion
    };
    for (const Case c : {Case{"upkeep", false}, Case{"delete all", true}})
    {
        MuxSettings settings;
        // Keeps the wait for a stuck pipe short, as both cases run into it.
        settings.pipeStopWaitMs = 50;
        m_mux = std::make_unique<AATMuxThread>("127.0.0.1", 10000, false, settings);
        ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 600, 0, 400}}))) << c.name;
        auto pipe = std::make_unique<FakeDataPipe>(1, 100, 12);
        FakeDataPipe* raw = pipe.get();
        // Shared with the pipe rather than held by it, so the flag can still be read after the
        // pipe has been deleted.
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        pipe->destroyed = destroyed;
        ASSERT_TRUE(m_mux->AddDataPipe(std::move(pipe))) << c.name;
        raw->stuck = true;
        if (c.all)
            m_mux->DeleteAllDataPipes();
        else
        {
            // Stopping and marking alone remove nothing; the upkeep call that follows does the
            // work, on the mux's side.
            raw->SetStopped();
            raw->SetDelete();
            m_mux->ProcessDataServices();
        }
        // The pipe has left the services but is counted as retired, and its port still reads as a
        // data port. That keeps the port from looking free while the old pipe's thread may still
        // be running.
        EXPECT_FALSE(m_mux->HasDataPipe(12)) << c.name;
        EXPECT_EQ(m_mux->RetiredPipes(), 1u) << c.name;
        EXPECT_TRUE(m_mux->IsDataPort(12)) << c.name;
        EXPECT_FALSE(*destroyed) << c.name;
        EXPECT_TRUE(m_log.WaitFor("DataService [ch:P1 port:12 bw:100] did not stop in time")) << c.name;
        // An upkeep that finds the pipe still stuck must leave it alone, however often it comes
        // round.
        m_mux->ProcessDataServices();
        EXPECT_FALSE(*destroyed) << c.name;
        // The last use of raw: the next upkeep deletes the pipe, and only then is the port given
        // back.
        raw->stuck = false;
        m_mux->ProcessDataServices();
        EXPECT_EQ(m_mux->RetiredPipes(), 0u) << c.name;
        EXPECT_TRUE(*destroyed) << c.name;
        EXPECT_FALSE(m_mux->IsDataPort(12)) << c.name;
    }
}

TEST_F(MuxConfigTest, ReconfigurationReconnectsProgramsWhoseChannelWent)
{
    ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 300, 0, 200}, {2, 300, 0, 200}})));
    auto a = std::make_unique<FakeAudioService>(1, 0, -1, 1000);
    auto b = std::make_unique<FakeAudioService>(2, 1, 0, 1000);
    FakeAudioService* ra = a.get();
    FakeAudioService* rb = b.get();
    ASSERT_EQ(m_mux->AddAudioService(std::move(a)), 1);
    ASSERT_EQ(m_mux->AddAudioService(std::move(b)), 2);
    // Leaves 40 bytes queued for the program that is about to lose its channel, to show that the
    // reconnect empties its queue.
    rb->PduQueue().Push(std::vector<uint8_t>(40, 1));
    m_mux->SetConfiguration(ConfigurationText(1, {{1, 300, 0, 200}}));
    m_mux->RequestReconfig();
    m_mux->ReconfigCV();
    EXPECT_FALSE(m_mux->IsReconfigRequested());
    // Program 1 keeps P1 and is left undisturbed. Program 2 had its core stream on P2, which the
    // new document drops, so it is reconnected even though P1, the channel of its enhanced stream,
    // is still there.
    EXPECT_EQ(ra->reconnects, 0);
    EXPECT_EQ(rb->reconnects, 1);
    EXPECT_EQ(rb->PduQueue().QueuedBytes(), 0u);
    EXPECT_EQ(m_mux->ChannelSlot(0, 1), 1);
    EXPECT_EQ(m_mux->ChannelSlot(0, 2), 0); // its enhanced stream ran here, its core channel is gone
}

TEST_F(MuxConfigTest, RescaleHoldsTheNewServiceUntilTheOldOneHasDrained)
{
    ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 300, 0, 200}})));
    auto old = std::make_unique<FakeAudioService>(3, 0, -1, 1000);
    FakeAudioService* rold = old.get();
    ASSERT_EQ(m_mux->AddAudioService(std::move(old)), 3);
    rold->PduQueue().Push(std::vector<uint8_t>(40, 1));
    // The channel is named by its document number here: 1 is P1, where the old service has its
    // core stream at index 0.
    m_mux->RescaleChannel(1);
    EXPECT_EQ(rold->reconnectMarks, 1);
    // The new service is accepted under the same program number but only held, so the old and the
    // new one never send side by side.
    ASSERT_EQ(m_mux->AddAudioService(std::make_unique<FakeAudioService>(3, 0, -1, 1200)), 3);
    EXPECT_EQ(m_mux->HeldAudioServices(), 1u);
    // Two conditions must both hold before the change-over: the old pipe has ended and its PDU
    // queue is empty. Each is shown to be insufficient on its own, so the listener's last PDU is
    // not cut off.
    EXPECT_FALSE(m_mux->AddReconfiguredServices()); // still running
    rold->PduQueue().SetPipeEnded(true);
    EXPECT_FALSE(m_mux->AddReconfiguredServices()); // ended, but a PDU is left
    std::vector<uint8_t> pdu;
    ASSERT_TRUE(rold->PduQueue().Pop(pdu));
    EXPECT_TRUE(m_mux->AddReconfiguredServices());
    EXPECT_EQ(m_mux->HeldAudioServices(), 0u);
    std::vector<MuxServiceStatus> status;
    m_mux->GetServiceStatus(status);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].bandwidth, 807); // the new receptor: 1200 / 1.486
    EXPECT_EQ(m_mux->ChannelSlot(0, 3), 1);
}

TEST(MuxFrame, AatpdutCreatePlacesProgramsInOrderThenTheRlsBlock)
{
    // Each slot holds a program's bytes and whether it is filled, at the index of its program
    // number. The slots are set out of order on purpose: the output goes by index, the first group
    // before the second.
    AATMuxThread::SlotGroup first{}, second{};
    first[0] = {{9, 9}, true}; // program 0 is never carried
    first[3] = {{3, 3, 3}, true};
    first[1] = {{1}, true};
    second[2] = {{2, 2}, true};
    uint8_t rls[4] = {7, 7, 7, 7};
    uint8_t out[32];
    int total = 0, audio = 0;
    // Audio is 1 + 3 + 2 = 6 bytes, and the block of 4 brings the total to 10; the two bytes at
    // index 0 are not counted.
    ASSERT_EQ(AATMuxThread::aatpdut_create(rls, 4, 1, first, second, 32, out, total, audio), 1);
    EXPECT_EQ(audio, 6);
    EXPECT_EQ(total, 10);
    EXPECT_EQ(std::vector<uint8_t>(out, out + total), (std::vector<uint8_t>{1, 3, 3, 3, 2, 2, 7, 7, 7, 7}));
    // With room for 9 the audio fits but the closing block does not; with room for 5 the audio
    // alone is too long. Both are reported as 2.
    EXPECT_EQ(AATMuxThread::aatpdut_create(rls, 4, 1, first, second, 9, out, total, audio), 2);
    EXPECT_EQ(AATMuxThread::aatpdut_create(rls, 4, 1, first, second, 5, out, total, audio), 2);
}
} // namespace

// A PDU goes out only on the slot its stream field names: core PDUs (stream 0) on the program's
// core channel, enhanced PDUs (stream 1) on its enhanced channel; anything else is dropped and
// the program waits for its next start.
TEST_F(MuxConfigTest, CoreAndEnhancedSlotsTakeOnlyTheirOwnStream)
{
    struct Case
    {
        bool enhancedSlot;
        int stream; // bits 4-5 of byte 8
        bool sent;
    };
    const Case cases[] = {
        {false, 0, true}, {false, 1, false}, {false, 2, false}, {false, 3, false},
        {true, 1, true},  {true, 0, false},  {true, 2, false},  {true, 3, false},
    };
    auto pduOf = [](int stream, uint8_t marker)
    {
        std::vector<uint8_t> pdu(100, marker);
        // Stream 1, for example, gives 0x15: the stream sits in bits 4 and 5, and the low bits
        // stay the same in all cases.
        pdu[8] = static_cast<uint8_t>(stream << 4 | 0x05); // the other bits of the byte do not count
        return pdu;
    };
    std::vector<uint8_t> payload(TarvexLink::kPayloadCapacity), scratch(AATMuxThread::kScratchSize);
    // The audio starts 8 bytes into the payload, so the PDU is looked for at that place only.
    auto carries = [&](const std::vector<uint8_t>& pdu)
    { return std::equal(pdu.begin(), pdu.end(), payload.begin() + 8); };
    for (const Case& c : cases)
    {
        const std::string name =
            std::string(c.enhancedSlot ? "enhanced" : "core") + " slot, stream " + std::to_string(c.stream);
        m_mux = std::make_unique<AATMuxThread>("127.0.0.1", 10000, false);
        ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 600, 0, 400}, {2, 600, 0, 400}})));
        // Program 2: core stream on P2 (index 1), enhanced stream on P1 (index 0).
        auto audio = std::make_unique<FakeAudioService>(2, 1, 0, 100);
        FakeAudioService* raw = audio.get();
        ASSERT_EQ(m_mux->AddAudioService(std::move(audio)), 2);
        if (c.enhancedSlot)
        {
            // Started by a core PDU on a block-0 request of its core channel.
            const std::vector<uint8_t> core = pduOf(0, 0x11);
            // Pushes a copy, because the original is compared with the payload afterwards.
            ASSERT_TRUE(raw->PduQueue().Push(std::vector<uint8_t>(core)));
            m_mux->BuildIndicationResponse(Request(1, 0, 1), payload.data(), scratch.data());
            ASSERT_TRUE(carries(core)) << name;
        }
        const std::vector<uint8_t> pdu = pduOf(c.stream, 0x22);
        ASSERT_TRUE(raw->PduQueue().Push(std::vector<uint8_t>(pdu)));
        // Clears the earlier response out of the payload, so that old bytes cannot pass for a PDU
        // sent now.
        std::fill(payload.begin(), payload.end(), 0);
        // The core case asks on P2 with block 0, where a program may start. The enhanced case asks
        // on P1 with block 2, as the core PDU above has already started the program.
        m_mux->BuildIndicationResponse(Request(c.enhancedSlot ? 0 : 1, c.enhancedSlot ? 2 : 0, 1),
                                       payload.data(), scratch.data());
        EXPECT_EQ(carries(pdu), c.sent) << name;
        EXPECT_EQ(raw->PduQueue().GetSize(), 0u) << name << ": a refused PDU is dropped, not kept";
    }
}

TEST_F(MuxConfigTest, AProgramWhosePdusCannotFitItsChannelIsToldAtTheConfiguration)
{
    // P1: FixedSize 1000, no main program, a data block of 200: 800 bytes a frame left for audio.
    ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 200, 200, 0, 1000}})));
    // 900 bytes do not fit the 800 left, while 800 fit exactly, so the limit itself is allowed.
    // The program that is too big is still accepted; it is told its fault rather than refused.
    auto big = std::make_unique<FakeAudioService>(1, 0, -1, 900);
    auto small = std::make_unique<FakeAudioService>(2, 0, -1, 800);
    FakeAudioService* rbig = big.get();
    FakeAudioService* rsmall = small.get();
    ASSERT_EQ(m_mux->AddAudioService(std::move(big)), 1);
    ASSERT_EQ(m_mux->AddAudioService(std::move(small)), 2);
    ASSERT_EQ(rbig->faults.size(), 1u);
    EXPECT_EQ(rbig->faults[0],
              "program 1: its PDU of 900 bytes cannot fit P1, where the configuration leaves "
              "audio 800 bytes a frame");
    EXPECT_TRUE(rsmall->faults.empty());
    EXPECT_TRUE(m_log.WaitFor("AudioService [ch:P1 name:SPS-1 bw: 605] cannot go on air: program 1"));
    EXPECT_EQ(m_mux->ServiceNotice(), "SPS-1 not on air: " + rbig->faults[0]);

    // A new configuration that takes room from the running program: told then, once.
    m_mux->SetConfiguration(ConfigurationText(1, {{1, 400, 400, 0, 1000}}));
    m_mux->RequestReconfig();
    m_mux->ReconfigCV();
    ASSERT_EQ(rsmall->faults.size(), 1u);
    // rfind with position 0 matches only at the start of the text, so this checks how the message
    // begins.
    EXPECT_EQ(rsmall->faults[0].rfind("the configuration changed while on air: program 2: its PDU of 800 bytes cannot "
                                      "fit P1", 0),
              0u);
    EXPECT_EQ(rbig->faults.size(), 1u);
    EXPECT_NE(m_mux->ServiceNotice().find("SPS-2 not on air"), std::string::npos);

    // Once room is made and the programs come back with new pipes, the window says nothing more.
    m_mux->SetConfiguration(ConfigurationText(1, {{1, 200, 200, 0, 2000}}));
    m_mux->RequestReconfig();
    m_mux->ReconfigCV();
    rbig->PduQueue().SetPipeEnded(true);
    rsmall->PduQueue().SetPipeEnded(true);
    m_mux->ProcessDataServices();
    ASSERT_EQ(m_mux->AddAudioService(std::make_unique<FakeAudioService>(1, 0, -1, 900)), 1);
    ASSERT_EQ(m_mux->AddAudioService(std::make_unique<FakeAudioService>(2, 0, -1, 800)), 2);
    EXPECT_EQ(m_mux->ServiceNotice(), "");
}

TEST_F(MuxConfigTest, APduLargerThanTheRequestEndsItsPipeOnceAndNothingOfItIsSent)
{
    // No FixedSize: the configuration cannot tell; the unit's request size shows it.
    ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 0, 0, 0}})));
    auto audio = std::make_unique<FakeAudioService>(1, 0, -1, 100);
    FakeAudioService* raw = audio.get();
    ASSERT_EQ(m_mux->AddAudioService(std::move(audio)), 1);
    std::vector<uint8_t> pdu(100, 0x33);
    pdu[8] = 0x05; // core stream
    std::vector<uint8_t> payload(TarvexLink::kPayloadCapacity), scratch(AATMuxThread::kScratchSize);
    // Three PDUs, one for each outcome: the first is sent, the second is refused as too big, and
    // the third is dropped with the rest of the queue.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(raw->PduQueue().Push(std::vector<uint8_t>(pdu)));
    // One request that fits: counted on air once its response has left, not before.
    m_mux->BuildIndicationResponse(Request(0, 0, 1, 100), payload.data(), scratch.data());
    EXPECT_EQ(m_mux->FrameRecord()[0], 1u);
    EXPECT_EQ(raw->onAir, 0);
    m_mux->ConfirmFramed();
    EXPECT_EQ(raw->onAir, 1);
    // The next asks for less than the PDU: the pipe ends with the reason, the rest is dropped.
    m_mux->BuildIndicationResponse(Request(0, 2, 1, 60), payload.data(), scratch.data());
    EXPECT_EQ(m_mux->FrameRecord()[0], 0u);
    ASSERT_EQ(raw->faults.size(), 1u);
    EXPECT_EQ(raw->faults[0],
              "program 1: its PDU of 100 bytes does not fit the 60 bytes the unit asks for on P1: the unit is not "
              "in step with the active configuration, synchronise first");
    EXPECT_EQ(raw->PduQueue().GetSize(), 0u);
    // PDUs that still come are never sent, and the fault is not raised again.
    ASSERT_TRUE(raw->PduQueue().Push(std::vector<uint8_t>(pdu)));
    // This request has room for the PDU, so what keeps it back is the ended pipe and no longer the
    // size.
    m_mux->BuildIndicationResponse(Request(0, 4, 1, 4000), payload.data(), scratch.data());
    m_mux->ConfirmFramed();
    EXPECT_EQ(m_mux->FrameRecord()[0], 0u);
    EXPECT_EQ(raw->faults.size(), 1u);
    EXPECT_EQ(raw->onAir, 1);
    EXPECT_TRUE(m_log.WaitFor("cannot go on air"));
    EXPECT_EQ(m_log.Count("too big"), 1);
    EXPECT_EQ(m_log.Count("cannot go on air"), 1);
}

TEST_F(MuxConfigTest, ARefusedProgramIsToldItsCauseInTheOperatorsTerms)
{
    // Before any configuration the unit's layout is not known.
    EXPECT_EQ(m_mux->AudioRefusal(1, 0),
              "the unit is not synchronised with a configuration (mode 0): synchronise first");
    // MP1: P1 leaves audio 800 bytes a frame, P2's data takes all of its fixed part, P5 is not configured.
    ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 200, 200, 0, 1000}, {2, 600, 600, 0, 600}})));
    // An empty text means that the program would be taken. The arguments are the program number
    // and the index of its core channel, so index 4 below is reported as P5.
    EXPECT_EQ(m_mux->AudioRefusal(1, 0), "");
    EXPECT_EQ(m_mux->AudioRefusal(2, 1),
              "program 2 is not in the active configuration (it leaves P2 no room for audio)");
    EXPECT_EQ(m_mux->AudioRefusal(3, 4),
              "program 3 is not in the active configuration (its channel P5 is not configured)");
    // A configuration that takes the running program's room away: the change is named.
    auto audio = std::make_unique<FakeAudioService>(1, 0, -1, 700);
    FakeAudioService* raw = audio.get();
    ASSERT_EQ(m_mux->AddAudioService(std::move(audio)), 1);
    EXPECT_TRUE(raw->faults.empty());
    // The data block now equals FixedSize, so 1000 - 1000 leaves audio nothing.
    m_mux->SetConfiguration(ConfigurationText(1, {{1, 1000, 1000, 0, 1000}}));
    m_mux->RequestReconfig();
    m_mux->ReconfigCV();
    ASSERT_EQ(raw->faults.size(), 1u);
    EXPECT_EQ(raw->faults[0], "the configuration changed while on air: program 1 is not in the active configuration "
                              "(it leaves P1 no room for audio)");
}

TEST_F(MuxConfigTest, AProgramTheConfigurationDoesNotListIsNotInIt)
{
    // The document lists program 1 only; P1 has room for both.
    ASSERT_TRUE(Apply(ConfigurationText(1, {{1, 200, 200, 0, 5000}}, {1})));
    EXPECT_EQ(m_mux->AudioRefusal(1, 0), "");
    EXPECT_EQ(m_mux->AudioRefusal(2, 0), "program 2 is not in the active configuration");
    auto audio = std::make_unique<FakeAudioService>(1, 0, -1, 700);
    FakeAudioService* raw = audio.get();
    ASSERT_EQ(m_mux->AddAudioService(std::move(audio)), 1);
    // The next configuration keeps the channel and its room but not the program.
    m_mux->SetConfiguration(ConfigurationText(1, {{1, 200, 200, 0, 5000}}, {3}));
    m_mux->RequestReconfig();
    m_mux->ReconfigCV();
    ASSERT_EQ(raw->faults.size(), 1u);
    EXPECT_EQ(raw->faults[0], "the configuration changed while on air: program 1 is not in the active configuration");
    EXPECT_EQ(m_mux->ServiceNotice(), "SPS-1 not on air: " + raw->faults[0]);
}
