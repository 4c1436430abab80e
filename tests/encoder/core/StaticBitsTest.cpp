/*
 * Checks the encoder's side-information bit counts against sums written out field by field, so a
 * failing case points to the field that is off. The static-bits tests first pin the TNS count by
 * itself, then feed that count into the expected totals for whole elements in the standard and
 * compact layouts. The data stream tests hold the writer and the counter to the same figures, then
 * read the written bits back in order until the buffer is empty.
 */
#include "StaticBits.h"
#include "DataStreamElement.h"
#include "SectionData.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// The parameters come in a different order from the fields: longFilter(8, 4, 1) fills {1, 4, 8,
// 1}. Windows 1 and up stay zero, so only window 0 has a filter.
TnsBitsInfo longFilter(int order, int coefRes, int compress)
{
    TnsBitsInfo t{};
    t.window[0] = TnsWindowBits{1, coefRes, order, compress};
    return t;
}

} // namespace

TEST(StaticBits, TnsBits)
{
    // With no filter in any window the count is 0, without even the filter-count bits, and a null
    // pointer gives the same result.
    const TnsBitsInfo none{};
    for (int compact = 0; compact < 2; compact++)
    {
        EXPECT_EQ(countTnsBits(&none, WINDOW_SEQUENCE_LONG, compact), 0);
        EXPECT_EQ(countTnsBits(&none, WINDOW_SEQUENCE_SHORT, compact), 0);
        EXPECT_EQ(countTnsBits(nullptr, WINDOW_SEQUENCE_LONG, compact), 0);
    }

    // Long: [n_filt 2 in the standard layout] resolution 1 + length 6 + order 5 + direction/compression 2
    // + order * (res - compress).
    const TnsBitsInfo order8 = longFilter(8, 4, 1);
    EXPECT_EQ(countTnsBits(&order8, WINDOW_SEQUENCE_LONG, 1), 1 + 6 + 5 + 2 + 8 * 3);
    EXPECT_EQ(countTnsBits(&order8, WINDOW_SEQUENCE_LONG, 0), 2 + 1 + 6 + 5 + 2 + 8 * 3);
    // A filter of order 0 ends after its order field: no direction or compression bits and no
    // coefficients, hence 12 bits compact and 14 standard.
    const TnsBitsInfo order0 = longFilter(0, 4, 0);
    EXPECT_EQ(countTnsBits(&order0, WINDOW_SEQUENCE_START, 1), 1 + 6 + 5);
    EXPECT_EQ(countTnsBits(&order0, WINDOW_SEQUENCE_STOP, 0), 2 + 1 + 6 + 5);

    // Short: one filter-count bit per window in both layouts, the filtered windows with 4-bit length,
    // 3-bit order.
    TnsBitsInfo shortTns{};
    // Resolution 3, order 2, uncompressed gives 2 * 3 coefficient bits; the next window's
    // resolution 4 less 1 for compression gives 1 * 3. The total is 8 + 16 + 13 = 37.
    shortTns.window[2] = TnsWindowBits{1, 3, 2, 0};
    shortTns.window[5] = TnsWindowBits{1, 4, 1, 1};
    for (int compact = 0; compact < 2; compact++)
        EXPECT_EQ(countTnsBits(&shortTns, WINDOW_SEQUENCE_SHORT, compact),
                  8 + (1 + 4 + 3 + 2 + 2 * 3) + (1 + 4 + 3 + 2 + 1 * 3));
}

TEST(StaticBits, StandardLayout)
{
    const TnsBitsInfo tns = longFilter(4, 4, 0);
    const int tnsBits = countTnsBits(&tns, WINDOW_SEQUENCE_LONG, 0);
    StaticBitsChannel longCh{WINDOW_SEQUENCE_LONG, 49, 49, 40, nullptr};
    StaticBitsChannel longTns{WINDOW_SEQUENCE_LONG, 49, 49, 40, &tns};
    StaticBitsChannel shortCh{WINDOW_SEQUENCE_SHORT, 42, 14, 10, nullptr};
    // Sequence 7 gets neither the 11 window bits of a long channel nor the 15 of a short one,
    // which leaves 18 of the 29 or 33.
    StaticBitsChannel odd{7, 49, 49, 40, nullptr};

    struct Case
    {
        std::vector<const StaticBitsChannel*> channels;
        int commonWindow, msDigest;
        int bits;
    };
    // A common window counts the window bits once for the pair: 32 + 11 against 30 + 11 + 11.
    // Digest 1 adds one flag per band and group, so the short pair pays 10 * 3, its groups being
    // 42 / 14 = 3; digest 2 adds none. Three channels are no valid element and count 0.
    const Case cases[] = {
        {{&longCh}, 0, 0, 29},
        {{&shortCh}, 0, 0, 33},
        {{&odd}, 0, 0, 18},
        {{&longTns}, 0, 0, 29 + tnsBits},
        {{&longCh, &longCh}, 0, 0, 30 + 11 + 11},
        {{&longCh, &shortCh}, 0, 0, 30 + 11 + 15},
        {{&longCh, &longTns}, 1, 0, 32 + 11 + tnsBits},
        {{&longCh, &longCh}, 1, 2, 32 + 11},
        {{&longCh, &longCh}, 1, 1, 32 + 40 + 11},
        {{&shortCh, &shortCh}, 1, 1, 32 + 10 * 3 + 15},
        {{&longCh, &longCh, &longCh}, 0, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(countStaticBits(c.channels.data(), c.commonWindow, c.msDigest,
                                  static_cast<int>(c.channels.size()), 0, 0, 0, 0),
                  c.bits)
            << c.channels.size() << " " << c.commonWindow << " " << c.msDigest << " " << c.bits;
}

TEST(StaticBits, CompactLayouts)
{
    const TnsBitsInfo tns = longFilter(2, 3, 0);
    const int tnsBits = countTnsBits(&tns, WINDOW_SEQUENCE_LONG, 1);
    StaticBitsChannel longCh{WINDOW_SEQUENCE_LONG, 49, 49, 20, &tns};
    StaticBitsChannel shortCh{WINDOW_SEQUENCE_SHORT, 42, 14, 10, nullptr};
    const StaticBitsChannel* one[] = {&longCh};
    const StaticBitsChannel* two[] = {&longCh, &longCh};
    const StaticBitsChannel* twoShort[] = {&shortCh, &shortCh};

    // First variant: 13 or 18, per channel 1 + TNS and 8.
    EXPECT_EQ(countStaticBits(one, 0, 0, 1, 1, 0, 0, 0), 13 + 1 + tnsBits + 8);
    EXPECT_EQ(countStaticBits(twoShort, 0, 0, 2, 1, 0, 0, 0), 18 + 2 * (1 + 8) + 2);
    EXPECT_EQ(countStaticBits(two, 1, 1, 2, 1, 0, 5, 0), 13 + 2 * (1 + tnsBits + 8) + 2 + (20 - 5));
    // A start band of 25 lies past the 20 bands, so the flag count stops at 0 instead of going to
    // -5.
    EXPECT_EQ(countStaticBits(two, 1, 1, 2, 1, 0, 25, 0), 13 + 2 * (1 + tnsBits + 8) + 2);
    EXPECT_EQ(countStaticBits(twoShort, 1, 1, 2, 1, 0, 4, 0), 18 + 2 * (1 + 8) + 2 + (10 - 4) * 3);

    // Second variant: 7 or 5; TNS bits only with the flag, and then M/S bits from band 0.
    EXPECT_EQ(countStaticBits(one, 0, 0, 1, 1, 1, 0, 0), 7 + 8);
    EXPECT_EQ(countStaticBits(one, 0, 0, 1, 1, 1, 0, 1), 7 + 1 + tnsBits + 8);
    EXPECT_EQ(countStaticBits(two, 1, 1, 2, 1, 1, 5, 0), 7 + 2 * 8 + 2 + 15);
    // With the flag set, the start band 5 is ignored and all 20 bands carry a flag.
    EXPECT_EQ(countStaticBits(two, 1, 1, 2, 1, 1, 5, 1), 7 + 2 * (1 + tnsBits + 8) + 2 + 20);
    EXPECT_EQ(countStaticBits(twoShort, 1, 2, 2, 1, 1, 5, 0), 5 + 2 * 8 + 2);
}

TEST(DataStreamElement, BitsAndLayout)
{
    struct Case
    {
        int length;
        int carried;
        int bits;
    };
    // The header is 3 + 5 + 8 = 16 bits, and 24 from 255 bytes on, where a second count byte
    // follows. Two count bytes reach at most 255 + 255 = 510, so 600 bytes are cut to 510.
    const Case cases[] = {{1, 1, 24},
                          {254, 254, 16 + 2032},
                          {255, 255, 24 + 2040},
                          {300, 300, 24 + 2400},
                          {510, 510, 24 + 4080},
                          {600, 510, 24 + 4080},
                          {0, 0, 0}};
    for (const Case& c : cases)
    {
        std::vector<unsigned char> data(static_cast<size_t>(c.length));
        // Neighbouring bytes differ, so a payload shifted by one byte fails the comparison below.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 7 + 1);
        BitBuffer* b = bitBufferCreate(8 * 1024);
        EXPECT_EQ(writeDataStreamElement(data.data(), c.length, b), c.carried) << c.length;
        EXPECT_EQ(bitBufferGetBitCount(b), c.bits) << c.length;
        // Starting from -1 shows that the counter stores a 0 itself when nothing is carried.
        int bytes = -1;
        // A fifth of this budget is 209715 bits, far over the largest element's 4104, so only the
        // length limits the result.
        EXPECT_EQ(countDataStreamElementBits(static_cast<unsigned>(c.length), 1 << 20, &bytes), c.bits)
            << c.length;
        EXPECT_EQ(bytes, c.carried);
        if (c.carried > 0)
        {
            EXPECT_EQ(bitBufferGetBits(b, 3), 4u);
            EXPECT_EQ(bitBufferGetBits(b, 5), 0u); // instance tag and alignment flag
            const uint32_t count = bitBufferGetBits(b, 8);
            EXPECT_EQ(count, static_cast<uint32_t>(c.carried < 255 ? c.carried : 255));
            if (count == 255)
            {
                // At exactly 255 bytes the second count byte is still present and holds 0.
                EXPECT_EQ(bitBufferGetBits(b, 8), static_cast<uint32_t>(c.carried - 255));
            }
            for (int i = 0; i < c.carried; ++i)
                ASSERT_EQ(bitBufferGetBits(b, 8), data[static_cast<size_t>(i)]) << i;
        }
        // Nothing may remain after the payload, and a zero length must have written nothing at
        // all.
        EXPECT_EQ(bitBufferGetBitCount(b), 0);
        bitBufferDelete(&b);
    }
    BitBuffer* b = bitBufferCreate(64);
    EXPECT_EQ(writeDataStreamElement(nullptr, 5, b), 0);
    EXPECT_EQ(bitBufferGetBitCount(b), 0);
    bitBufferDelete(&b);
}

TEST(DataStreamElement, BudgetShare)
{
    struct Case
    {
        unsigned available;
        int budget;
        int bytes;
        int bits;
    };
    // The fifth limits the payload alone and the header comes on top: 25 bytes fill the 200 bits
    // allowed, yet the element costs 216.
    const Case cases[] = {
        {100, 1000, 25, 16 + 200},     // a fifth of 1000 bits is 200 bits: 25 bytes
        {10, 1000, 10, 16 + 80},       // fewer bytes waiting than allowed
        {100, 39, 0, 0},               // 7 bits allowed: no whole byte
        {1000, 10200, 255, 24 + 2040}, // the count byte's escape from 255 bytes on
        {100, -8, 0, 0},               // no budget: nothing, not everything
        {0, 1000, 0, 0},
    };
    for (const Case& c : cases)
    {
        int bytes = -1;
        EXPECT_EQ(countDataStreamElementBits(c.available, c.budget, &bytes), c.bits)
            << c.available << " " << c.budget;
        EXPECT_EQ(bytes, c.bytes) << c.available << " " << c.budget;
    }
}
