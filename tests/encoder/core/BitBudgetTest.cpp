/*
 * Checks the bit accounting of a frame: the fill that uses up spare bits, the reservoir that
 * carries unspent bits to later frames, and the split of both among elements. The reservoir cases
 * run on one object in sequence, so each expected level builds on the calls before it.
 */
#include "BitBudget.h"

#include <gtest/gtest.h>

TEST(BitBudget, FillBits)
{
    struct Case
    {
        int available, used, fill;
    };
    // The fill is the smallest size that fill elements can form and that covers the surplus, so it
    // may exceed it. A surplus of 10 is too much for 7 bits and takes 15; 2168 takes one full
    // element of 2167 and 7 more for the last bit.
    const Case cases[] = {
        {103, 100, 7}, {110, 100, 15}, {100 + 2168, 100, 2167 + 7},
        {100, 100, 0}, {50, 100, 0},   {100 + 2167, 100, 2167},
        {107, 100, 7}, {116, 100, 23}, {100 + 4334, 100, 4334},
    };
    for (const Case& c : cases)
    {
        FrameFill f{};
        EXPECT_EQ(computeFillBits(c.available, c.used, &f), c.fill) << c.available - c.used;
        EXPECT_EQ(f.fillBits, c.fill);
        EXPECT_EQ(f.alignedEnd % 8, 0);
        EXPECT_GE(f.alignedEndWithFill, c.used + c.fill);
        // What the fill elements carry: 7 bits of header then whole bytes, or full 2167-bit elements.
        EXPECT_TRUE(c.fill == 0 || (c.fill % 2167) % 8 == 7 || c.fill % 2167 == 0) << c.fill;
    }
}

TEST(BitBudget, DecoderBuffers)
{
    EXPECT_EQ(getDecoderBufferBits(ELEMENT_SINGLE), 6144);
    EXPECT_EQ(getDecoderBufferBits(ELEMENT_PAIR), 12288);
    EXPECT_EQ(getDecoderBufferBits(ELEMENT_LFE), 500);
    EXPECT_EQ(getDecoderBufferBits(2), -1);
    EXPECT_EQ(getDecoderBufferBits(-1), -1);
}

TEST(BitBudget, ReservoirStaysWithinItsBounds)
{
    BitReservoir* r = nullptr;
    ASSERT_EQ(reservoirCreate(1300, 28000, 2, 0, &r), 0);
    EXPECT_EQ(r->maxBits, 10400); // 8 x 1300 below 2 x 6144
    EXPECT_EQ(r->level, r->maxBits);
    int level = 0, available = 0;
    reservoirBeginFrame(&level, &available, r);
    EXPECT_EQ(level, 10400);
    EXPECT_EQ(available, 1300); // full: the frame must spend its average
    EXPECT_EQ(reservoirMaxFrameBits(r), 11700);
    EXPECT_EQ(reservoirEndFrame(3000, r), 0);
    EXPECT_EQ(r->level, 10400 - 3000 + 1300);
    EXPECT_EQ(reservoirFrames(*r), 7); // ceil(8700 / 1300)
    // Overdrawing or overflowing is reported and the level kept in bounds.
    EXPECT_EQ(reservoirEndFrame(20000, r), 1);
    EXPECT_EQ(r->level, 0);
    EXPECT_EQ(reservoirEndFrame(0, r), 0);
    EXPECT_EQ(r->level, 1300);
    // From 1300, seven empty frames reach 10400 and the last three overflow.
    for (int i = 0; i < 10; i++)
        reservoirEndFrame(0, r);
    EXPECT_EQ(r->level, r->maxBits);
    EXPECT_EQ(r->overdrawn, 4); // one overdraw, three overflows
    reservoirFree(r);
    reservoirFree(nullptr);
    // The pointer still holds the freed address here, so a failed create has to clear it.
    EXPECT_EQ(reservoirCreate(0, 0, 2, 0, &r), 1);
    EXPECT_EQ(r, nullptr);
    ASSERT_EQ(reservoirCreate(4000, 0, 1, 0, &r), 0);
    EXPECT_EQ(r->maxBits, 6144);
    reservoirFree(r);
}

TEST(BitBudget, ElementBudgetsSharesAndAllowances)
{
    ElementConfig config{};
    config.elementCount = 2;
    config.elements[0] = {1, 0, 0, 0.5f, 14000, ELEMENT_SINGLE};
    config.elements[1] = {1, 1, 1, 0.5f, 14000, ELEMENT_SINGLE};
    ElementBitBudget b{};
    ASSERT_EQ(getElementBitBudget(&config, 0, 1, 0, 1300, 0, 0, 8000, 0, 0, 10400, &b), 0);
    // The first element gets its 0.5 share of the 1300 bits, of the 8000 in the reservoir and of
    // its 10400 capacity; maxBits is 650 + 4000.
    EXPECT_EQ(b.bits, 650);
    EXPECT_EQ(b.reservoirBits, 4000);
    EXPECT_EQ(b.reservoirSize, 5200);
    EXPECT_EQ(b.bufferBits, 6144);
    EXPECT_EQ(b.maxBits, 4650);
    // The last element takes what the frame has left instead of its share, so rounding or savings
    // in earlier elements are not lost.
    ASSERT_EQ(getElementBitBudget(&config, 0, 1, 1, 1300, 600, 20, 8000, 0, 100, 10400, &b), 0);
    EXPECT_EQ(b.bits, 1300 - 600 - 20 - 14);
    EXPECT_EQ(b.reservoirBits, 3900);
    EXPECT_EQ(getElementBitBudget(&config, 0, 1, 2, 1300, 0, 0, 0, 0, 0, 0, &b), 1);
    // The decoder buffer caps the hard limit.
    config.elementCount = 1;
    ASSERT_EQ(getElementBitBudget(&config, 0, 0, 0, 9000, 0, 0, 6000, 0, 0, 6144, &b), 0);
    EXPECT_EQ(b.maxBits, 6144);

    int shares[2] = {1000, 2000};
    const int bits[2] = {500, 700};
    // Works in place. The second term uses the running total of bits, so the second element sees
    // 500 + 700 = 1200.
    distributeElementBits(shares, bits, 2);
    EXPECT_EQ(shares[0], 950);  // 0.9 x 1000 + 0.1 x 500
    EXPECT_EQ(shares[1], 1920); // 0.9 x 2000 + 0.1 x 1200

    int allowance[2];
    // The factor depends on the rate: 50 x 500 here, 100 x 700 at 22050 Hz. A last argument of 0
    // gives no allowance.
    setElementBitAllowance(allowance, bits, 2, 44100, 1);
    EXPECT_EQ(allowance[0], 25000);
    setElementBitAllowance(allowance, bits, 2, 22050, 1);
    EXPECT_EQ(allowance[1], 70000);
    setElementBitAllowance(allowance, bits, 2, 22050, 0);
    EXPECT_EQ(allowance[0], 0);
}
