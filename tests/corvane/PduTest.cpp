/*
 * Checks the way from audio frames to finished PDUs in layers: Reed-Solomon parity, expansion
 * bytes, the pdut_ packing functions, and PDUBuilder, which queues frames, packs them and
 * scrambles them. SyndromesZero is the shared yardstick for parity, applied to bare blocks and to
 * whole PDUs. The transport tests keep one order: pdut_init_checks and pdut_init once, then
 * pdut_reset, adding and pdut_finish per PDU. The builder tests call InitTransport before they
 * queue or build, and with conditional access a PDU also needs a frame number.
 */
#include "ExpByteMgr.h"
#include "PDUBuilder.h"
#include "PduTransport.h"
#include "ReedSolomon.h"

#include <gtest/gtest.h>

#include <vector>

using Bytes = std::vector<uint8_t>;

namespace
{
// GF(256) with 0x11D, written out here so the test does not lean on the coder's own tables.
uint8_t GfMul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b)
    {
        if (b & 1)
            r ^= a;
        // Doubles a in the field: the bit that falls off the top is folded back as 0x1D, the low
        // byte of 0x11D, so 0x80 becomes 0x1D.
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
        b >>= 1;
    }
    return r;
}

// Evaluates the 96-byte block as a polynomial at the powers 1 to 8 of 2. These are the roots of
// the generator, so an intact block gives zero at each. The caller must supply 96 readable bytes.
bool SyndromesZero(const uint8_t* pdu)
{
    uint8_t alpha = 1;
    for (int j = 1; j <= 8; ++j)
    {
        alpha = GfMul(alpha, 2);
        uint8_t s = 0;
        // Horner's scheme from byte 95 down makes byte i the coefficient of x to the i, so the
        // parity in bytes 0 to 7 is the low end.
        for (int i = 95; i >= 0; --i)
            s = static_cast<uint8_t>(GfMul(s, alpha) ^ pdu[i]);
        if (s != 0)
            return false;
    }
    return true;
}
} // namespace

TEST(ReedSolomon, GeneratorMatchesTheCode)
{
    CReedSolomon rs(96, 88, 0x11D, 1, 1);
    ASSERT_TRUE(rs.Valid());
    // Logarithms of the coefficients, lowest power first. The constant term is the product of the
    // eight roots, so its log is 1 + 2 + ... + 8 = 36; the closing 0 is the log of the leading 1.
    EXPECT_EQ(rs.GeneratorLog(), (std::vector<uint8_t>{36, 203, 3, 220, 253, 211, 240, 176, 0}));
    EXPECT_FALSE(CReedSolomon(96, 88, 0x11B, 1, 1).Valid()) << "0x11B is not primitive";
}

TEST(ReedSolomon, ParityGivesZeroSyndromes)
{
    CReedSolomon rs(96, 88, 0x11D, 1, 1);
    for (unsigned seed : {1u, 2u, 3u})
    {
        Bytes block(96);
        for (size_t i = 8; i < 96; ++i)
            block[i] = static_cast<uint8_t>((i * 37 + seed * 101) & 0xFF);
        rs.Encode(block.data() + 8, block.data());
        EXPECT_TRUE(SyndromesZero(block.data()));
        // A single flipped bit must show, which proves that the check itself can fail.
        block[50] ^= 1;
        EXPECT_FALSE(SyndromesZero(block.data()));
    }
}

TEST(ExpByteMgr, OpcodeEncodings)
{
    // A byte carries seven bits, and bit 7 says that another byte follows. Opcode 4 with {1,
    // 0xC5}: the low seven bits, 0x45, form the last byte, and the top bit of 0xC5 lands in bit 0
    // of the first, 0x29 = 0x20 + 0x08 + 0x01.
    struct Case
    {
        int opcode;
        Bytes data;
        Bytes out;
    } cases[] = {
        {1, {5}, {0x0A}},
        {2, {3, 1}, {0x17}},
        {4, {1, 0xC5}, {0x80 | 0x29, 0x45}},
        {8, {1, 0x7F, 0xC3, 0x81}, {0x80 | 0x37, 0x80 | 0x7F, 0x80 | 0x07, 0x01}},
        {16, {1, 2, 0x1F, 0xAB, 0xCD}, {0x80 | 0x4A, 0x80 | 0x7E, 0x80 | 0x57, 0x4D}},
    };
    for (const Case& c : cases)
    {
        ExpByteMgr m;
        ASSERT_TRUE(m.SetValue(c.opcode, c.data.data(), c.data.size()));
        ASSERT_TRUE(m.Schedule(c.opcode, 1, 1));
        uint8_t out[EXP_MAX_BYTES];
        const size_t n = m.Build(out);
        EXPECT_EQ(Bytes(out, out + n), c.out) << "opcode " << c.opcode;
    }
}

TEST(ExpByteMgr, PriorityOrderScheduleAndOneShotOpcode16)
{
    ExpByteMgr m;
    const uint8_t one[] = {1, 0};
    const uint8_t alfn[] = {1, 1, 0, 0, 1};
    m.SetValue(2, one, 2);
    m.SetPriority(2, 3);
    m.Schedule(2, 2, 2); // slots 1, 3, 5, ...
    m.SetValue(16, alfn, 5);
    m.SetPriority(16, 5);
    m.Schedule(16, 1, 1);
    uint8_t out[EXP_MAX_BYTES];
    EXPECT_EQ(m.Build(out), 4u); // slot 0: opcode 16 only
    EXPECT_EQ(m.Build(out), 1u); // slot 1: opcode 16 was sent once and must be set again
    m.SetValue(16, alfn, 5);
    EXPECT_EQ(m.Build(out), 4u); // slot 2
    m.SetValue(16, alfn, 5);
    ASSERT_EQ(m.Build(out), 5u); // slot 3: priority 5 before priority 3, bit 7 on all but the last
    // 0xC9 is opcode 16's first byte, 0x49, with bit 7 set. The fifth byte is opcode 2's 0x12,
    // with bit 7 clear because it is the last.
    EXPECT_EQ(out[0], 0xC9);
    EXPECT_EQ(out[4], 0x12);
}

TEST(ExpByteMgr, InvalidSettingsAreRefused)
{
    ExpByteMgr m;
    EXPECT_FALSE(m.SetCount(17));
    EXPECT_FALSE(m.Schedule(3, 1, 1));
    EXPECT_FALSE(m.Schedule(2, 3, 1));
    EXPECT_FALSE(m.Schedule(2, 32, 1));
    EXPECT_FALSE(m.Schedule(2, 4, 5));
    EXPECT_FALSE(m.Schedule(2, 4, 0));
    EXPECT_FALSE(m.SetPriority(2, 8));
    EXPECT_FALSE(m.SetValue(32, nullptr, 0));
    // Five bytes are just enough for opcode 8 (four) and opcode 2 (one). With period 1 they share
    // each slot, so nothing is left for opcode 16.
    ASSERT_TRUE(m.SetCount(5));
    EXPECT_TRUE(m.Schedule(8, 1, 1));
    EXPECT_TRUE(m.Schedule(2, 1, 1));
    EXPECT_FALSE(m.Schedule(16, 1, 1)) << "4 + 1 + 4 bytes exceed 5";
}

TEST(PduTransport, FrameTooLargeIsSplitWithContinuationBits)
{
    PdutShared shared;
    ASSERT_TRUE(pdut_init_checks(shared));
    PdutParams p;
    p.pduSize = 136; // audio capacity 136 - 0 - 0 - 14 = 122; with one 2-byte entry, 120 bytes of room
    p.reservation = 0;
    p.expansionCount = 0;
    p.locationBits = 16;
    PdutStream s;
    ASSERT_TRUE(pdut_init(s, p));
    pdut_reset(s);
    Bytes frame(200);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(pdut_add_frame(s, shared, frame.data(), frame.size()));
    EXPECT_TRUE(pdut_is_full(s));
    EXPECT_EQ(s.packetLen[0], 120);
    // The packet of 120 bytes holds 119 bytes of the frame and one more, so 200 - 119 = 81 bytes
    // wait. The next PDU carries them as 81 + 1 = 82.
    EXPECT_EQ(s.fragment.size(), 81u);
    EXPECT_TRUE(s.contLast);
    Bytes out(PDUT_MAX_PDU_SIZE);
    const int n = pdut_finish(s, shared, nullptr, 0, nullptr, 0, out.data(), out.size());
    ASSERT_EQ(n, 14 + 2 + 120);
    EXPECT_EQ(out[11] & 0x06, 0x04);
    EXPECT_TRUE(SyndromesZero(out.data()));

    pdut_reset(s);
    // pdut_reset must leave the fragment alone, because pdut_add_pending takes it from the stream
    // to open the new PDU.
    pdut_add_pending(s, shared);
    EXPECT_TRUE(s.contFirst);
    EXPECT_FALSE(s.contLast);
    EXPECT_EQ(s.packetLen[0], 82);
    const int m = pdut_finish(s, shared, nullptr, 0, nullptr, 0, out.data(), out.size());
    ASSERT_GT(m, 0);
    EXPECT_EQ(out[11] & 0x06, 0x02);
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 16 + 81), Bytes(frame.begin() + 119, frame.end()));
}

TEST(PduTransport, ShortPduIsZeroPaddedUnderItsParity)
{
    PdutShared shared;
    ASSERT_TRUE(pdut_init_checks(shared));
    PdutParams p;
    p.pduSize = 400;
    PdutStream s;
    ASSERT_TRUE(pdut_init(s, p));
    pdut_reset(s);
    const uint8_t frame[] = {1, 2, 3};
    ASSERT_TRUE(pdut_add_frame(s, shared, frame, sizeof frame));
    Bytes out(200, 0xAA);
    const int n = pdut_finish(s, shared, nullptr, 0, nullptr, 0, out.data(), out.size());
    ASSERT_EQ(n, 14 + 2 + 4);
    // The PDU is 20 bytes long, but the parity covers 96, so the gap must hold zeros and not the
    // 0xAA put there beforehand.
    for (size_t i = static_cast<size_t>(n); i < 96; ++i)
        ASSERT_EQ(out[i], 0) << i;
    EXPECT_EQ(out[120], 0xAA) << "nothing past the parity block is touched";
    EXPECT_TRUE(SyndromesZero(out.data()));
    EXPECT_EQ(pdut_finish(s, shared, nullptr, 0, nullptr, 0, out.data(), 95), 0)
        << "buffer below the parity block";
}

TEST(PDUBuilder, ChannelParametersByCodecMode)
{
    // The quotients are whole-number divisions: 1486 - 241 = 1245, and 1245 / 32 gives 38. A core
    // size of 241 leaves nothing after the fixed 16 + 112 + 113 bytes and is refused, as is codec
    // mode 5. Only the mode 10 case has an enhanced size, so stream 1 is checked there alone.
    struct Case
    {
        int mode, core, enh;
        int bpf0, chmode0, bpf1;
        bool ok;
    } cases[] = {
        {13, 100, 0, 14, 1, 0, true},
        {0, 1486, 0, (1486 - 16 - 112 - 113) / 32, 1, 0, true},
        {0, 6000, 0, (6000 - 16 - 112 - 113) / 32, 2, 0, true},
        {10, 1486, 600, 38, 1, (600 - 16 - 27) / 4, true},
        {0, 241, 0, 0, 0, 0, false},
        {5, 1486, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases)
    {
        PDUBuilder b;
        PduConfig cfg;
        cfg.codecMode = c.mode;
        cfg.corePduSize = c.core;
        cfg.enhancedPduSize = c.enh;
        ASSERT_EQ(b.InitTransport(cfg, nullptr), c.ok) << c.mode << "/" << c.core;
        if (!c.ok)
            continue;
        EXPECT_EQ(b.BytesPerFrame(0), c.bpf0);
        EXPECT_EQ(b.ChannelMode(0), c.chmode0);
        if (c.mode == 10)
        {
            EXPECT_EQ(b.BytesPerFrame(1), c.bpf1);
            EXPECT_EQ(b.ChannelMode(1), 2);
        }
    }
}

TEST(PDUBuilder, FrameListOverflowEmptiesTheList)
{
    PDUBuilder b;
    PduConfig cfg;
    cfg.corePduSize = 1486;
    ASSERT_TRUE(b.InitTransport(cfg, nullptr));
    const uint8_t f[] = {1};
    for (int i = 0; i < 256; ++i)
        b.QueueFrames(f, 1, nullptr, 0);
    EXPECT_EQ(b.FrameCount(0), 256u);
    EXPECT_TRUE(b.ReadyToReconnect());
    // Frame 257 is not kept either: the count falls to 0, not to 1.
    b.QueueFrames(f, 1, nullptr, 0);
    EXPECT_EQ(b.FrameCount(0), 0u);
    b.QueueFrames(nullptr, 0, nullptr, 0);
    EXPECT_EQ(b.FrameCount(0), 0u);
}

TEST(PDUBuilder, PacketLimitLeavesFurtherFramesQueued)
{
    PDUBuilder b;
    PduConfig cfg;
    cfg.corePduSize = 1486;
    ASSERT_TRUE(b.InitTransport(cfg, nullptr));
    const uint8_t f[] = {1};
    for (int i = 0; i < 100; ++i)
        b.QueueFrames(f, 1, nullptr, 0);
    Bytes out(PDUT_MAX_PDU_SIZE);
    ASSERT_GT(b.BuildNext(out.data(), out.size()), 0u);
    EXPECT_EQ((out[12] >> 1) & 0x3F, 32) << "32 frames owed";
    EXPECT_EQ(b.FrameCount(0), 68u);
    // An empty list carries the 32 owed frames over to the next PDU ...
    Bytes empty(PDUT_MAX_PDU_SIZE);
    PDUBuilder late;
    ASSERT_TRUE(late.InitTransport(cfg, nullptr));
    ASSERT_GT(late.BuildNext(empty.data(), empty.size()), 0u);
    // The empty PDU still counts as built, and its 32 frames are noted as owed. With the next 32
    // that makes 64 due, but the packet limit stops at 40, so 100 - 40 = 60 stay.
    EXPECT_EQ(late.ElasticCount(0), 32);
    for (int i = 0; i < 100; ++i)
        late.QueueFrames(f, 1, nullptr, 0);
    // ... which then stops at the packet limit and leaves the rest queued, none lost.
    ASSERT_GT(late.BuildNext(out.data(), out.size()), 0u);
    EXPECT_EQ((out[12] >> 1) & 0x3F, 40);
    EXPECT_EQ(late.FrameCount(0), 60u);
    EXPECT_TRUE(SyndromesZero(out.data()));
}

TEST(PDUBuilder, ConditionalAccessNeedsAnAlfnAndValidControlWords)
{
    PDUBuilder b;
    PduConfig cfg;
    cfg.corePduSize = 1486;
    cfg.conditionalAccess = true;
    ASSERT_TRUE(b.InitTransport(cfg, nullptr));
    // The refused words have 31 digits, 33 digits, and 32 characters with a g among them; 32 hex
    // digits in either case are accepted.
    EXPECT_FALSE(b.SetKeys(1, 10, "0123456789abcdefABCDEF012345678", 20, "00000000000000000000000000000000"));
    EXPECT_FALSE(
        b.SetKeys(1, 10, "0123456789abcdefABCDEF01234567890", 20, "00000000000000000000000000000000"));
    EXPECT_FALSE(
        b.SetKeys(1, 10, "0123456789abcdefABCDEF012345678g", 20, "00000000000000000000000000000000"));
    EXPECT_TRUE(b.SetKeys(1, 10, "0123456789abcdefABCDEF0123456789", 20, "00000000000000000000000000000000"));
    const Bytes frame(100, 0x55);
    b.QueueFrames(frame.data(), frame.size(), nullptr, 0);
    Bytes out(PDUT_MAX_PDU_SIZE);
    EXPECT_EQ(b.BuildNext(out.data(), out.size()), 0u) << "no block-0 alfn yet";
    b.SetAlfn(5, 2);
    EXPECT_FALSE(b.HasAlfn());
    b.SetAlfn(6, 0);
    EXPECT_TRUE(b.HasAlfn());
    const size_t n = b.BuildNext(out.data(), out.size());
    ASSERT_GT(n, 0u);
    EXPECT_EQ(b.FrameCount(0), 0u) << "the a-f digits are digits: the frame went out";
    // Byte 13 gives the position of the last byte before the packet data, so the frame starts at h
    // + 1.
    const int h = out[13];
    // First 64 bytes scrambled, the rest as queued.
    EXPECT_NE(Bytes(out.begin() + h + 1, out.begin() + h + 65), Bytes(64, 0x55));
    EXPECT_EQ(Bytes(out.begin() + h + 65, out.begin() + h + 101), Bytes(36, 0x55));
}

// Past both expiries nothing goes out under a stale word: the frames wait, as a data pipe's
// content does, and leave under the next word once it is in force.
TEST(PDUBuilder, ExpiredControlWordsHoldFramesUntilNewOnesAreInForce)
{
    PDUBuilder b;
    PduConfig cfg;
    cfg.corePduSize = 1486;
    cfg.conditionalAccess = true;
    ASSERT_TRUE(b.InitTransport(cfg, nullptr));
    ASSERT_TRUE(b.SetKeys(1, 10, "0123456789abcdefABCDEF0123456789", 20, "00000000000000000000000000000000"));
    const Bytes frame(100, 0x55);
    b.QueueFrames(frame.data(), frame.size(), nullptr, 0);
    b.SetAlfn(21, 0);
    Bytes out(PDUT_MAX_PDU_SIZE);
    // A PDU is still built although the frame is held back, so the return value alone does not
    // show that content went out.
    ASSERT_GT(b.BuildNext(out.data(), out.size()), 0u);
    EXPECT_EQ(b.FrameCount(0), 1u) << "held, not scrambled with an expired word";
    // The frame number is still 21, which lies before the new expiry of 30, so the frame can leave
    // without another SetAlfn.
    ASSERT_TRUE(b.SetKeys(1, 30, "11111111111111111111111111111111", 40, "22222222222222222222222222222222"));
    ASSERT_GT(b.BuildNext(out.data(), out.size()), 0u);
    EXPECT_EQ(b.FrameCount(0), 0u);
    const int h = out[13];
    EXPECT_NE(Bytes(out.begin() + h + 1, out.begin() + h + 65), Bytes(64, 0x55));
}

TEST(PDUBuilder, BlockCountStepsForCodecMode13)
{
    PDUBuilder b;
    PduConfig cfg;
    cfg.codecMode = 13;
    cfg.corePduSize = 400;
    ASSERT_TRUE(b.InitTransport(cfg, nullptr));
    b.SetAlfn(700, 0);
    // The request for block 4 comes last, so there is no block-0 start to count from until 701
    // arrives.
    b.SetAlfn(700, 4);
    uint32_t alfn = 0, bc = 0;
    EXPECT_FALSE(b.GetAlfn(alfn, bc, 4)) << "starts only from a block-0 request";
    b.SetAlfn(701, 0);
    ASSERT_TRUE(b.GetAlfn(alfn, bc, 4));
    EXPECT_EQ(alfn, 701u);
    EXPECT_EQ(bc, 0u);
    // With 4 as the last argument bc moves by 2 per call, so eight calls, 0 to 14, use up one
    // frame number and the ninth goes on to 702.
    for (uint32_t expect = 2; expect <= 14; expect += 2)
    {
        ASSERT_TRUE(b.GetAlfn(alfn, bc, 4));
        EXPECT_EQ(bc, expect);
        EXPECT_EQ(alfn, 701u);
    }
    ASSERT_TRUE(b.GetAlfn(alfn, bc, 4));
    EXPECT_EQ(bc, 0u);
    EXPECT_EQ(alfn, 702u);
    uint32_t a32 = 0, b32 = 9;
    // The count for 32 runs apart from the one for 4: it starts at 701 although the other has
    // reached 702, and takes a new frame number per call. b32 starts at 9 to show that it is
    // overwritten.
    ASSERT_TRUE(b.GetAlfn(a32, b32, 32));
    EXPECT_EQ(a32, 701u);
    EXPECT_EQ(b32, 0u);
    ASSERT_TRUE(b.GetAlfn(a32, b32, 32));
    EXPECT_EQ(a32, 702u);
}
