/*
 * Checks the fixed-size blocks BwMgr builds for a channel and the byte streams RlsEnc feeds into
 * them. A block holds the packet section, the stream section, a slice of the control message and
 * one closing byte, in that order. Services queue finished frames; an encoder pulls these in on
 * Send, puts a marker before each period of bytes, fills with flags, and hands the result out
 * through Read. Whatever a block doesn't take stays for the next, so many tests compare
 * consecutive calls.
 */
#include "BwMgr.h"
#include "Hdlc.h"
#include "RlsEnc.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace
{
Bytes Flags(size_t n)
{
    return Bytes(n, 0x7E);
}

Bytes Marker()
{
    return Bytes(RLS_MARKER, RLS_MARKER + 4);
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
} // namespace

TEST(BwMgr, ChannelWithoutServicesCyclesItsControlMessage)
{
    BwMgr bw;
    const RlsChannelSizes sizes{100, 0, 120};
    ASSERT_TRUE(bw.SetChannelConfig(3, sizes));
    // The control channel gets what the sections and the closing byte leave: 120 - 100 - 0 - 1 =
    // 19.
    EXPECT_EQ(bw.ControlWidth(3), 19);
    Bytes msg(32);
    msg.resize(bw.ControlMessage(3, msg.data(), msg.size()));
    // 7E 00, entries 00 00 64 00 and 00 00 00 00, FCS 0x26FA, flag fill to 18 bytes.
    EXPECT_EQ(msg, Cat({{0x7E, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFA, 0x26}, Flags(6)}));

    Bytes out(200, 0);
    ASSERT_EQ(bw.SendRlsData(3, 120, sizes, out.data(), out.size()), 120);
    // The message is 18 bytes and its slot 19, so it starts over within the block and its first
    // byte appears twice.
    Bytes expected = Cat({Flags(100), msg, {msg[0]}, {0x00}});
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 120), expected);

    ASSERT_EQ(bw.SendRlsData(3, 120, sizes, out.data(), out.size()), 120);
    // The message position carries across blocks: the first one ended after msg[0], so this one
    // goes on with msg[1].
    EXPECT_EQ(out[100], msg[1]);
    // Half the control width, repeated in both nibbles: 19 >> 1 = 9 gives 0x99.
    EXPECT_EQ(out[119], 0x99);
}

TEST(BwMgr, CounterByteRunsModulo256)
{
    BwMgr bw;
    const RlsChannelSizes sizes{10, 0, 20};
    ASSERT_TRUE(bw.SetChannelConfig(1, sizes));
    Bytes out(20);
    // The control width is 20 - 10 - 0 - 1 = 9, and 9 >> 1 = 4 gives 0x44.
    const uint8_t other = static_cast<uint8_t>(((9 >> 1) & 0x0F) * 0x11);
    // Every fourth block carries the block count, the others the width byte. 520 blocks take the
    // count past its wrap: block 256 shows 0x00 and block 516 shows 0x04.
    for (int i = 0; i < 520; ++i)
    {
        ASSERT_EQ(bw.SendRlsData(1, 20, sizes, out.data(), out.size()), 20);
        EXPECT_EQ(out[19], i % 4 == 0 ? static_cast<uint8_t>(i & 0xFF) : other) << i;
    }
}

TEST(BwMgr, SizesWithoutRoomForTheControlChannelAreRefused)
{
    BwMgr bw;
    const RlsChannelSizes sizes{100, 20, 120}; // 100 + 20 + 1 > 120
    EXPECT_FALSE(bw.SetChannelConfig(2, sizes));
    Bytes out(200, 0xAA);
    // A refused configuration leaves the channel unable to send: each call returns 0 and writes
    // nothing, which the 0xAA fill reveals.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bw.SendRlsData(2, 120, sizes, out.data(), out.size()), 0);
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xAA);
    // These sizes would fit (1 + 0 + 1 is below 10), so it is the channel numbers 0 and 10 that
    // are refused.
    EXPECT_FALSE(bw.SetChannelConfig(0, {1, 0, 10}));
    EXPECT_FALSE(bw.SetChannelConfig(10, {1, 0, 10}));
}

TEST(BwMgr, BlockLargerThanItsBufferIsRefused)
{
    BwMgr bw;
    const RlsChannelSizes sizes{100, 0, 120};
    ASSERT_TRUE(bw.SetChannelConfig(1, sizes));
    Bytes out(130, 0xAA);
    // The capacity is one byte short of the block, and the call must give up before writing its
    // first byte.
    EXPECT_EQ(bw.SendRlsData(1, 120, sizes, out.data(), 119), 0);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(bw.SendRlsData(1, 120, sizes, out.data(), out.size()), 120);
}

TEST(RlsEnc, EmptyEncoderHandsOutMarkerAndFlags)
{
    RlsEnc enc(0);
    enc.Send(255);
    Bytes out(300);
    out.resize(enc.Read(out.data(), 255));
    EXPECT_EQ(out, Cat({Marker(), Flags(251)}));
    // The counter runs over the bytes since the last marker and leaves out the marker's own four:
    // 255 - 4 = 251.
    EXPECT_EQ(enc.MarkerCounter(), 251);
    enc.Send(10);
    Bytes next(10);
    next.resize(enc.Read(next.data(), 10));
    // Four flags complete the period of 255, then the next marker is due, and two flags make up
    // the ten bytes.
    EXPECT_EQ(next, Cat({Flags(4), Marker(), Flags(2)}));
}

TEST(RlsEnc, LargeFrameIsKeptForTheNextBlock)
{
    CDataPipeLink pipe(1, 1000, 5, 0, false);
    RlsEnc enc(0);
    ASSERT_TRUE(enc.AddDataService(&pipe));
    pipe.QueueFrame(Bytes(300, 0x41));
    // The frame is taken in whole although only 100 bytes are asked for; the surplus waits in the
    // encoder, 308 - 100 = 208 after the read.
    enc.Send(100);
    EXPECT_EQ(enc.Held(), 4u + 300u + 4u); // two markers: before byte 0 and byte 255
    Bytes out(100);
    EXPECT_EQ(enc.Read(out.data(), 100), 100u);
    EXPECT_EQ(enc.Held(), 208u);
    enc.Send(100); // holds more than asked: nothing new
    EXPECT_EQ(enc.Held(), 208u);
}

TEST(BwMgr, ServicesFlowIntoTheirStreamsAndStoppedOnesAreRetired)
{
    BwMgr bw;
    const RlsChannelSizes sizes{300, 200, 520};
    ASSERT_TRUE(bw.SetChannelConfig(1, sizes));
    CDataPipeLink packet(1, 100, 5, 0, false), stream(1, 100, 6, 1, false), dup(1, 100, 5, 0, false);
    ASSERT_TRUE(bw.AddDataService(&packet));
    ASSERT_TRUE(bw.AddDataService(&stream));
    EXPECT_FALSE(bw.AddDataService(&dup)) << "port already registered";
    EXPECT_EQ(bw.ChannelMgrCount(), 1u);

    const uint8_t a[] = {0x41, 0x42};
    const uint8_t b[] = {0x61};
    Bytes fa(32), fb(32);
    HdlcFrameHeader h;
    h.port = 5;
    h.payload = a;
    h.payloadLength = 2;
    fa.resize(hdlc_build_frame(h, fa.data(), fa.size()));
    h.port = 6;
    h.payload = b;
    h.payloadLength = 1;
    // The builder returns the length it wrote, which trims the buffer to the exact frame for the
    // comparisons below.
    fb.resize(hdlc_build_frame(h, fb.data(), fb.size()));
    packet.QueueFrame(Bytes(fa));
    stream.QueueFrame(Bytes(fb));

    Bytes out(520);
    ASSERT_EQ(bw.SendRlsData(1, 520, sizes, out.data(), out.size()), 520);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Marker());
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 4 + static_cast<long>(fa.size())), fa);
    // The stream section starts at byte 300, right after the packet section, and opens with a
    // marker of its own, so the frame sits at 304.
    EXPECT_EQ(Bytes(out.begin() + 304, out.begin() + 304 + static_cast<long>(fb.size())), fb);

    packet.SetStopped();
    // Retirement happens while blocks are being sent, so the stopped service gets up to two more
    // blocks to be marked for deletion.
    for (int i = 0; i < 2 && !packet.IsDelete(); ++i)
        ASSERT_EQ(bw.SendRlsData(1, 520, sizes, out.data(), out.size()), 520);
    EXPECT_TRUE(packet.IsDelete());
    bw.Upkeep();
    // The packet encoder has lost its only service and with it its HDLC manager; the stream
    // encoder still has one to serve.
    EXPECT_EQ(bw.ChannelMgr(1)->Encoder(0)->Hdlc(), nullptr);
    ASSERT_NE(bw.ChannelMgr(1)->Encoder(1)->Hdlc(), nullptr);

    std::array<RlsChannelSizes, 10> table{};
    // Entry 0 belongs to channel 1. Packet room drops to zero here, but 200 stream bytes remain.
    table[0] = {0, 200, 520};
    bw.ApplyChannelTable(table);
    EXPECT_EQ(bw.ChannelMgrCount(), 1u) << "a channel with stream room keeps its stream services";
    // Without room of either kind the channel's manager goes, even though the stream service was
    // never stopped.
    table[0] = {0, 0, 0};
    bw.ApplyChannelTable(table);
    EXPECT_EQ(bw.ChannelMgrCount(), 0u);
}

TEST(RlsEnc, MarkerPeriodFollowsTheBlockFactor)
{
    // Types 2 and 3 stretch the period fourfold, 4 * 255 = 1020, while the marker stays four bytes
    // long.
    struct Case
    {
        int type;
        size_t period;
    } cases[] = {{0, 255}, {1, 255}, {2, 1020}, {3, 1020}};
    for (const Case& c : cases)
    {
        RlsEnc enc(c.type);
        enc.Send(static_cast<int>(3 * (c.period + 4)));
        Bytes out(4000);
        out.resize(enc.Read(out.data(), out.size()));
        ASSERT_EQ(out.size(), 3 * (c.period + 4));
        for (size_t pos = 0; pos < out.size(); pos += c.period + 4)
            EXPECT_EQ(Bytes(out.begin() + static_cast<long>(pos), out.begin() + static_cast<long>(pos) + 4),
                      Marker())
                << "type " << c.type << " at " << pos;
    }
}

TEST(RlsEnc, ChunkedAppendEqualsByteByByte)
{
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13);
    // The starting offsets put the first chunk at different distances from the next marker: after
    // 254 bytes a single byte fits before it, after 250 bytes five do. PutBytes has to split its
    // input there just as PutByte would.
    for (size_t start : {0u, 1u, 250u, 254u})
    {
        RlsEnc bytewise(0), chunked(0);
        for (size_t i = 0; i < start; ++i)
        {
            bytewise.PutByte(0x7E);
            chunked.PutByte(0x7E);
        }
        for (uint8_t b : data)
            bytewise.PutByte(b);
        chunked.PutBytes(data.data(), data.size());
        Bytes a(2000), b(2000);
        a.resize(bytewise.Read(a.data(), a.size()));
        b.resize(chunked.Read(b.data(), b.size()));
        EXPECT_EQ(a, b) << start;
        // Equal counters mean that later bytes would also get their markers at the same places.
        EXPECT_EQ(bytewise.MarkerCounter(), chunked.MarkerCounter());
    }
}

TEST(RlsEnc, FramesOfStoppedServicesStillGoOutWhenTheirManagerEmpties)
{
    // Three services end together with a frame each; the stopped notices come before the frames, and
    // the block asked for takes only two of them before the services are retired.
    CDataPipeLink a(1, 100, 5, 0, false), b(1, 100, 6, 0, false), c(1, 100, 7, 0, false);
    RlsEnc enc(0);
    // Each service fills its frame with its own value, 0x51 to 0x53, so that the bytes can be
    // counted per service in the output.
    int value = 0x51;
    for (CDataPipeLink* p : {&a, &b, &c})
    {
        ASSERT_TRUE(enc.AddDataService(p));
        p->QueueFrame(Bytes(150, static_cast<uint8_t>(value++)));
        p->SetStopped();
    }
    std::array<size_t, 3> seen{};
    Bytes out(300);
    for (int block = 0; block < 4; ++block)
    {
        enc.Send(300);
        const size_t n = enc.Read(out.data(), out.size());
        for (size_t i = 0; i < n; ++i)
            if (out[i] >= 0x51 && out[i] <= 0x53)
                ++seen[out[i] - 0x51];
        // Removing stopped services between blocks is the critical step: a frame may still be
        // waiting in the manager, and dropping the manager now would lose it.
        enc.RemoveStopped();
    }
    EXPECT_TRUE(a.IsDelete() && b.IsDelete() && c.IsDelete());
    EXPECT_EQ(seen, (std::array<size_t, 3>{150, 150, 150}));
    EXPECT_EQ(enc.Hdlc(), nullptr) << "the manager goes once it has handed out everything";
}
