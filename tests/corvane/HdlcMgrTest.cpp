#include "HdlcMgr.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
std::vector<uint8_t> Frame(size_t n, uint8_t fill = 0x11)
{
    return std::vector<uint8_t>(n, fill);
}

std::vector<HdlcMessage> Drain(HdlcMgr& mgr)
{
    std::vector<HdlcMessage> out;
    HdlcMessage m;
    while (mgr.PopMessage(m))
        out.push_back(std::move(m));
    return out;
}
} // namespace

TEST(HdlcMgr, AllowanceAndLowWaterFollowTheService)
{
    struct Case
    {
        int bw, port;
        bool ca;
        int allowance, lowWater;
    } cases[] = {{100, 5, false, 8, 200},
                 {8192, 5, true, 42, 16384},
                 {8193, 5, false, 16, 16386},
                 {50, 32, false, 8, 1}};
    for (const Case& c : cases)
    {
        CDataPipeLink pipe(1, c.bw, c.port, 0, c.ca);
        HdlcMgr mgr;
        ASSERT_TRUE(mgr.AddDataService(&pipe));
        EXPECT_EQ(pipe.Allowance(), c.allowance);
        EXPECT_EQ(pipe.LowWater(), c.lowWater);
        EXPECT_FALSE(mgr.AddDataService(&pipe)) << "a port is registered once";
    }
}

TEST(HdlcMgr, IdlePipeGetsBandwidthNoticeEveryCall)
{
    CDataPipeLink pipe(1, 100, 5, 0, false);
    HdlcMgr mgr;
    mgr.AddDataService(&pipe);
    for (int call = 1; call <= 3; ++call)
    {
        mgr.GetData(50);
        auto msgs = Drain(mgr);
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].kind, HDLC_MSG_BW_AVAIL);
        EXPECT_EQ(msgs[0].size, 108u);
        // The wake-up waits for the mux thread to send it, after its answers.
        EXPECT_EQ(pipe.RefillSignals(), static_cast<unsigned>(call - 1));
        pipe.SendPostedWakeups();
        EXPECT_EQ(pipe.RefillSignals(), static_cast<unsigned>(call));
        pipe.SendPostedWakeups();
        EXPECT_EQ(pipe.RefillSignals(), static_cast<unsigned>(call)) << "a posted wake-up is sent once";
        EXPECT_EQ(mgr.Total(), 0);
    }
}

TEST(HdlcMgr, StoppedPipeIsAnnouncedOnceThenPadded)
{
    CDataPipeLink pipe(2, 100, 5, 0, false);
    HdlcMgr mgr;
    mgr.AddDataService(&pipe);
    pipe.SetStopped();
    mgr.GetData(50);
    auto first = Drain(mgr);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind, HDLC_MSG_STOPPED);
    EXPECT_EQ(first[0].pipe, &pipe);
    EXPECT_TRUE(pipe.IsStopAnnounced());
    mgr.GetData(50);
    auto second = Drain(mgr);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].kind, HDLC_MSG_BW_AVAIL);

    pipe.SetDelete();
    EXPECT_EQ(mgr.RemoveStopped(), 108);
    EXPECT_EQ(mgr.PipeCount(), 0u);
}

TEST(HdlcMgr, BestFitTakesLargestFrameThatFits)
{
    CDataPipeLink a(1, 1000, 10, 0, false), b(1, 1000, 11, 0, false), c(1, 1000, 12, 0, false);
    HdlcMgr mgr;
    for (auto* p : {&a, &b, &c})
        mgr.AddDataService(p);
    a.QueueFrame(Frame(40));
    b.QueueFrame(Frame(90));
    c.QueueFrame(Frame(120));
    mgr.BestFit(100);
    auto msgs = Drain(mgr);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].size, 90u);
    EXPECT_EQ(b.QueuedBytes(), 0u);
    EXPECT_EQ(a.QueuedBytes(), 40u);
}

TEST(HdlcMgr, BestFitPrefersLowestPortOnEqualSizeAndNeverServesPort32)
{
    CDataPipeLink si(1, 1000, 32, 0, false), low(1, 1000, 40, 0, false), high(1, 1000, 41, 0, false);
    HdlcMgr mgr;
    for (auto* p : {&si, &low, &high})
        mgr.AddDataService(p);
    si.QueueFrame(Frame(60, 0x32));
    high.QueueFrame(Frame(50, 0x41));
    low.QueueFrame(Frame(50, 0x40));
    mgr.BestFit(100);
    auto msgs = Drain(mgr);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].data[0], 0x40);
    EXPECT_EQ(msgs[1].data[0], 0x41);
    EXPECT_EQ(si.QueuedFrames(), 1u);
}

TEST(HdlcMgr, CreditOrdersContributionsAndTiesKeepPortOrder)
{
    // Pipes with equal bandwidth contribute equal amounts: equal credits, so ascending port order.
    // A pipe that gathers less than its bandwidth ends with the smaller credit and goes first.
    CDataPipeLink p1(1, 100, 7, 0, false), p2(1, 100, 3, 0, false), p3(1, 100, 5, 0, false),
        small(1, 100, 9, 0, false);
    HdlcMgr mgr;
    for (auto* p : {&p1, &p2, &p3, &small})
        mgr.AddDataService(p);
    p1.QueueFrame(Frame(100, 7));
    p2.QueueFrame(Frame(100, 3));
    p3.QueueFrame(Frame(100, 5));
    small.QueueFrame(Frame(20, 9));
    mgr.GetData(10000);
    std::vector<int> order;
    for (auto& m : Drain(mgr))
        if (m.kind == HDLC_MSG_DATA)
            order.push_back(m.data[0]);
    EXPECT_EQ(order, (std::vector<int>{9, 3, 5, 7}));
    EXPECT_EQ(p1.Credit(), 100 - 8 - 100 + 0);
    EXPECT_EQ(small.Credit(), 20 - 8 - 100);
}

TEST(HdlcMgr, GatheringStopsAtTheFrameLimitAndFullCreditSkipsACall)
{
    CDataPipeLink p(1, 100, 5, 0, false);
    HdlcMgr mgr;
    mgr.AddDataService(&p);
    // Limit 2 x (w + BW - gathered) + 12: 220 passes (228), the next 10 does not (2 x -112 + 12).
    p.QueueFrame(Frame(220));
    p.QueueFrame(Frame(10));
    mgr.GetData(220);
    EXPECT_EQ(p.Credit(), 220 - 8 - 100);
    EXPECT_EQ(p.QueuedFrames(), 1u);
    Drain(mgr);
    // Credit 112 >= BW: this call only takes BW off the credit; best fit still has room for the 10.
    mgr.GetData(5);
    EXPECT_EQ(p.Credit(), 12);
    EXPECT_EQ(p.QueuedFrames(), 1u);
    mgr.GetData(1000);
    EXPECT_EQ(p.QueuedFrames(), 0u);
    EXPECT_EQ(p.Credit(), 12 + 10 - 108);
}

TEST(HdlcMgr, ServiceInformationPortIsServedFirstWithFixedCredit)
{
    CDataPipeLink data(1, 100, 10, 0, false), si(1, 50, 32, 0, false);
    HdlcMgr mgr;
    mgr.AddDataService(&data);
    mgr.AddDataService(&si);
    data.QueueFrame(Frame(10, 0x10));
    si.QueueFrame(Frame(30, 0x32));
    mgr.GetData(1000);
    std::vector<int> order;
    for (auto& m : Drain(mgr))
        if (m.kind == HDLC_MSG_DATA)
            order.push_back(m.data[0]);
    EXPECT_EQ(order, (std::vector<int>{0x32, 0x10}));
    EXPECT_EQ(si.Credit(), -18269);
}

TEST(HdlcMgr, RefillTakesOneFramePerPipeAndPadsTheRest)
{
    CDataPipeLink busy(1, 100, 5, 1, false), idle(1, 100, 6, 1, false);
    HdlcMgr mgr;
    mgr.AddDataService(&busy);
    mgr.AddDataService(&idle);
    busy.QueueFrame(Frame(30));
    busy.QueueFrame(Frame(40));
    mgr.Refill();
    auto msgs = Drain(mgr);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].kind, HDLC_MSG_DATA);
    EXPECT_EQ(msgs[0].size, 30u);
    EXPECT_EQ(msgs[1].kind, HDLC_MSG_BW_AVAIL);
    EXPECT_EQ(msgs[1].size, 108u - 30u);
    EXPECT_EQ(msgs[2].kind, HDLC_MSG_BW_AVAIL);
    EXPECT_EQ(msgs[2].size, 108u);
    EXPECT_EQ(idle.FlushSignals(), 0u);
    idle.SendPostedWakeups();
    EXPECT_EQ(idle.FlushSignals(), 1u);
    EXPECT_EQ(idle.RefillSignals(), 1u);
    EXPECT_EQ(busy.QueuedFrames(), 1u);
}

TEST(HdlcMgr, GetDataFillsTheShortfallByBestFit)
{
    // The pipe is over its bandwidth (skips its turn), yet its frames fill the space by best fit.
    CDataPipeLink p(1, 10, 5, 0, false);
    HdlcMgr mgr;
    mgr.AddDataService(&p);
    p.QueueFrame(Frame(30));
    mgr.GetData(100); // gathers the 30 (credit 12)
    Drain(mgr);
    p.QueueFrame(Frame(25));
    p.QueueFrame(Frame(25));
    mgr.GetData(60); // credit 12 >= 10: skipped; best fit brings both frames (50 <= 60)
    auto msgs = Drain(mgr);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].size + msgs[1].size, 50u);
    EXPECT_EQ(p.QueuedBytes(), 0u);
}

TEST(HdlcMgr, MovedPipeLeavesNoDanglingNotice)
{
    auto old = std::make_unique<CDataPipeLink>(1, 100, 5, 0, false);
    CDataPipeLink successor(2, 100, 5, 0, false);
    HdlcMgr mgr;
    mgr.AddDataService(old.get());
    old->QueueFrame(Frame(10, 1));
    old->QueueFrame(Frame(20, 2));
    old->MoveFramesTo(successor);
    EXPECT_EQ(old->QueuedBytes(), 0u);
    EXPECT_EQ(successor.QueuedBytes(), 30u);
    EXPECT_EQ(successor.QueuedFrames(), 2u);

    old->SetStopped();
    mgr.GetData(10); // queues the stopped notice
    old->SetDelete();
    EXPECT_EQ(mgr.RemoveStopped(), 108);
    old.reset();
    HdlcMessage m;
    ASSERT_TRUE(mgr.PopMessage(m));
    EXPECT_EQ(m.kind, HDLC_MSG_STOPPED);
    EXPECT_EQ(m.pipe, nullptr);
}

// A packet service moved to a pipe of smaller bandwidth (a synchronisation shrank its size): the
// packets that no longer fit are refused with their numbers and sizes instead of moving, after the
// refusals the old pipe had not yet told; the rest moves in order. A stream's frames all move.
TEST(HdlcMgr, MoveRefusesPacketsLargerThanTheSuccessorsBandwidth)
{
    struct Case
    {
        const char* name;
        int oldStream, newStream;
        std::vector<size_t> moved; // sizes of the frames that move, in order
        std::vector<int> refused;  // sequence numbers refused
    };
    const Case cases[] = {
        {"packet service", 0, 0, {60, 40}, {0, 11, 13}},
        {"stream service", 1, 1, {60, 90, 40, 80}, {0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CDataPipeLink old(3, 90, 5001, c.oldStream, false);
        CDataPipeLink successor(3, 70, 5001, c.newStream, false);
        old.AddRefusal({0, 120, 90, 1, "Packet size(120 bytes) exceeds bandwidth size(90 bytes)"});
        old.QueueFrame(Frame(60), 10, 60);
        old.QueueFrame(Frame(90), 11, 90);
        old.QueueFrame(Frame(40)); // not known: moves
        old.QueueFrame(Frame(80), 13, 71);
        EXPECT_EQ(old.MoveFramesTo(successor), static_cast<int>(c.refused.size()) - 1);
        EXPECT_EQ(old.QueuedBytes(), 0u);
        EXPECT_TRUE(old.TakeRefusals().empty());

        HdlcMgr mgr;
        ASSERT_TRUE(mgr.AddDataService(&successor));
        std::vector<size_t> moved;
        while (successor.QueuedFrames() > 0)
        {
            mgr.Refill();
            for (const HdlcMessage& m : Drain(mgr))
                if (m.kind == HDLC_MSG_DATA)
                    moved.push_back(m.size);
        }
        EXPECT_EQ(moved, c.moved);

        const std::vector<SPacketRefusal> refusals = successor.TakeRefusals();
        std::vector<int> refused;
        for (const SPacketRefusal& r : refusals)
            refused.push_back(r.seqNum);
        EXPECT_EQ(refused, c.refused);
        if (refusals.size() == 3)
        {
            EXPECT_EQ(refusals[1].size, 90);
            EXPECT_EQ(refusals[1].bandwidth, 70);
            EXPECT_EQ(refusals[1].code, 1);
            EXPECT_EQ(refusals[1].text, "Packet size(90 bytes) exceeds bandwidth size(70 bytes)");
            EXPECT_EQ(refusals[2].text, "Packet size(71 bytes) exceeds bandwidth size(70 bytes)");
        }
    }
}

// Frame buffers go round: what the RLS side has copied out comes back to a pipe when its next frame
// is taken, every path of taking one included, and a merged block hands back the buffers it
// absorbed at once.
TEST(HdlcMgr, SentFrameBuffersGoBackToThePipes)
{
    struct Case
    {
        const char* name;
        int frames;
        void (*take)(HdlcMgr&);
    };
    const Case cases[] = {
        {"GetData", 1, [](HdlcMgr& m) { m.GetData(150); }},
        {"GetData merging three frames", 3, [](HdlcMgr& m) { m.GetData(150); }},
        {"Refill", 1, [](HdlcMgr& m) { m.Refill(); }},
        {"BestFit", 1, [](HdlcMgr& m) { m.BestFit(150); }},
    };
    for (const Case& c : cases)
    {
        CDataPipeLink pipe(1, 100, 5, 0, false);
        HdlcMgr mgr;
        mgr.AddDataService(&pipe);
        EXPECT_EQ(pipe.TakeFrameBuffer().capacity(), 0u) << c.name << ": nothing sent yet";
        for (int round = 0; round < 2; ++round)
        {
            for (int i = 0; i < c.frames; ++i)
                pipe.QueueFrame(Frame(30, static_cast<uint8_t>(i + 1)));
            c.take(mgr);
            HdlcMessage m;
            while (mgr.PopMessage(m))
                if (m.kind == HDLC_MSG_DATA)
                {
                    EXPECT_EQ(m.data.size(), static_cast<size_t>(30 * c.frames)) << c.name;
                    mgr.Recycle(std::move(m.data));
                }
        }
        // The first round's buffer came back with the second frame taken; merged frames at once.
        std::vector<uint8_t> spare = pipe.TakeFrameBuffer();
        EXPECT_GE(spare.capacity(), 30u) << c.name;
        EXPECT_TRUE(spare.empty()) << c.name;
    }
}
