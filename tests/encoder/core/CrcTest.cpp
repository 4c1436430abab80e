/*
 * Checks two CRC generators, one that follows regions of a bit buffer while it is being written
 * and one that runs over a finished frame, against a slow bit-by-bit reference and known check
 * values. Tests put the same bits into a BitBuffer and into a plain list, cut or zero-pad the list
 * to the length a region should cover, and compare. The buffer writer is reset first, may then
 * reserve a field, and opens a region before the protected bits are written. For whole frames the
 * regions are marked during writing, the bytes are read out, and the result lands in bytes 7 and
 * 8.
 */
#include "CrcWriter.h"
#include "FrameCrc.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

// Bit-serial reference over a list of bits.
uint32_t referenceCrc(const std::vector<int>& bits, int width, uint32_t poly, uint32_t init)
{
    const uint32_t top = 1u << (width - 1);
    // Shifting a 32-bit one by 32 is undefined, so that width has its own mask. For width 10, top
    // is 0x200 and the mask 0x3FF.
    const uint32_t mask = (width == 32) ? 0xFFFFFFFFu : (1u << width) - 1u;
    uint32_t r = init;
    for (int b : bits)
    {
        // Each data bit is compared with the register's top bit before the shift, so no zero bits
        // need to follow the message. With width 10, polynomial 0x233 and register 0, a 1 gives
        // 0x233; a following 0 gives 0x066 after shift and mask, then 0x255.
        const bool feedback = ((r & top) != 0) != (b != 0);
        r = (r << 1) & mask;
        if (feedback)
            r ^= poly;
    }
    return r;
}

// Highest bit first, the order in which bitBufferPutBits writes a value: 0xA0 becomes 1, 0, 1, 0,
// 0, 0, 0, 0.
std::vector<int> bitsOf(const std::vector<uint8_t>& bytes)
{
    std::vector<int> bits;
    for (uint8_t byte : bytes)
        for (int k = 7; k >= 0; --k)
            bits.push_back((byte >> k) & 1);
    return bits;
}

// The ASCII digits 1 to 9, the customary input for published CRC check values.
const std::vector<uint8_t> kCheck = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

struct WriterFixture
{
    WriterFixture(int capacityBits, uint16_t poly, uint16_t top, uint16_t init, int width, int regions = 1)
        : buffer(bitBufferCreate(capacityBits)), writer(crcCreate(buffer, poly, top, init, width, regions))
    {
    }
    ~WriterFixture()
    {
        // The writer refers to the buffer, so it goes first.
        crcDelete(&writer);
        bitBufferDelete(&buffer);
    }
    // Has to be declared before writer: members are initialised in this order, and crcCreate is
    // given the buffer.
    BitBuffer* buffer;
    CrcWriter* writer;
};

} // namespace

TEST(CrcWriter, CheckValuesThroughTheRegionApi)
{
    struct Case
    {
        const char* name;
        uint16_t poly, top, init;
        int width;
        int leadingBits; // bits written before the region, so it starts inside a word
        uint16_t check;
    };
    // The unaligned rows expect the same value as the aligned ones, because bits ahead of the
    // region must not enter the CRC even when they share a word with it.
    const Case cases[] = {
        {"sbr crc-10", 0x233, 0x200, 0, 10, 0, 0x199},
        {"sbr crc-10 unaligned", 0x233, 0x200, 0, 10, 5, 0x199},
        {"crc-16 table", 0x8005, 0x8000, 0xFFFF, 16, 0, 0xAEE7},
        {"crc-16 table unaligned", 0x8005, 0x8000, 0xFFFF, 16, 11, 0xAEE7},
    };
    for (const Case& c : cases)
    {
        WriterFixture f(512, c.poly, c.top, c.init, c.width);
        ASSERT_NE(f.writer, nullptr);
        bitBufferPutBits(f.buffer, 0, c.leadingBits);
        crcReset(f.writer);
        crcStartRegion(f.writer, 0, CRC_NO_LIMIT);
        for (uint8_t byte : kCheck)
            bitBufferPutBits(f.buffer, byte, 8);
        // The region is still open here; asking for the value takes in what has been written so
        // far.
        EXPECT_EQ(crcGetValue(f.writer), c.check) << c.name;
    }
}

TEST(CrcWriter, FinishFillsTheReservedField)
{
    WriterFixture f(1024, 0x233, 0x200, 0, 10);
    crcReset(f.writer);
    bitBufferPutBits(f.buffer, 0xD, 4); // fill element header bits, not protected
    // Returns the field width. The place is held now and filled in by crcFinish, since the CRC
    // precedes the bits it protects.
    EXPECT_EQ(crcReserveField(f.writer), 10);
    crcStartRegion(f.writer, 0, 9 * 8 + 3);
    for (uint8_t byte : kCheck)
        bitBufferPutBits(f.buffer, byte, 8);
    bitBufferPutBits(f.buffer, 0, 3); // padding bits, protected too
    crcFinish(f.writer);

    std::vector<int> protectedBits = bitsOf(kCheck);
    protectedBits.insert(protectedBits.end(), 3, 0);
    // Reading starts at the front of the buffer: 4 header bits, then the 10-bit field.
    EXPECT_EQ(bitBufferGetBits(f.buffer, 4), 0xDu);
    EXPECT_EQ(bitBufferGetBits(f.buffer, 10), referenceCrc(protectedBits, 10, 0x233, 0));
    EXPECT_EQ(crcUsedRegions(f.writer), 0);
}

TEST(CrcWriter, ZeroLengthRegionWritesZeroField)
{
    WriterFixture f(256, 0x233, 0x200, 0, 10);
    crcReset(f.writer);
    crcReserveField(f.writer);
    // A CRC over nothing is its start value, here 0. The 16 ones written next lie outside the
    // region and must come through unchanged.
    crcStartRegion(f.writer, 0, 0);
    bitBufferPutBits(f.buffer, 0xFFFF, 16);
    crcFinish(f.writer);
    EXPECT_EQ(bitBufferGetBits(f.buffer, 10), 0u);
    EXPECT_EQ(bitBufferGetBits(f.buffer, 16), 0xFFFFu);
}

TEST(CrcWriter, CutAndPaddedRegions)
{
    std::mt19937 rng(3);
    for (int width : {10, 16})
    {
        const uint16_t poly = width == 10 ? 0x233 : 0x8005;
        const uint16_t top = static_cast<uint16_t>(1u << (width - 1));
        for (int lead : {0, 3, 15})
        {
            // 40 bits are written per case, so 1, 7 and 30 cut the region short, while 64 asks for
            // more than there is.
            for (int length : {1, 7, 30, 64})
            {
                for (int padded = 0; padded < 2; ++padded)
                {
                    WriterFixture f(512, poly, top, 0, width);
                    crcReset(f.writer);
                    bitBufferPutBits(f.buffer, 0, lead);
                    if (padded)
                        crcStartRegionPadded(f.writer, 0, length);
                    else
                        crcStartRegion(f.writer, 0, length);
                    std::vector<int> bits;
                    for (int k = 0; k < 40; ++k)
                    {
                        const int bit = static_cast<int>(rng() & 1u);
                        bits.push_back(bit);
                        bitBufferPutBits(f.buffer, static_cast<uint32_t>(bit), 1);
                    }
                    crcEndRegion(f.writer, 0);
                    bitBufferPutBits(f.buffer, 0x3FF, 10); // after the end: not covered
                    // What the region should cover. For length 64 the plain form covers the 40
                    // bits written, and the padded form covers those and 24 zeros; for length 30
                    // both cover the first 30.
                    std::vector<int> covered(bits.begin(), bits.begin() + std::min(length, 40));
                    if (padded && length > 40)
                        covered.resize(length, 0);
                    EXPECT_EQ(crcGetValue(f.writer), referenceCrc(covered, width, poly, 0))
                        << width << " " << lead << " " << length << " " << padded;
                }
            }
        }
    }
}

TEST(CrcWriter, RegionWrappingTheRingIsFedInRingOrder)
{
    // A ring of 48 bits. After 32 bits are written and read back, the four bytes take the last 16
    // bits and go on at the beginning: 0xDE 0xAD at the end, 0xBE 0xEF at the start.
    WriterFixture f(48, 0x8005, 0x8000, 0xFFFF, 16);
    bitBufferPutBits(f.buffer, 0, 32);
    bitBufferGetBits(f.buffer, 32); // writer now sits in the last word
    crcReset(f.writer);
    crcStartRegion(f.writer, 0, CRC_NO_LIMIT);
    for (uint8_t byte : {0xDE, 0xAD, 0xBE, 0xEF})
        bitBufferPutBits(f.buffer, byte, 8);
    EXPECT_EQ(crcGetValue(f.writer), referenceCrc(bitsOf({0xDE, 0xAD, 0xBE, 0xEF}), 16, 0x8005, 0xFFFF));
}

TEST(CrcWriter, FieldIdsAndRegionBounds)
{
    WriterFixture f(512, 0x233, 0x200, 0, 10, 2);
    crcReset(f.writer);
    bitBufferPutMarker(f.buffer, 4, 0, 8); // a transport marker with a positive id
    crcReserveField(f.writer);
    // Reserved fields take marker ids upwards from -128, which keeps them apart from positive ids
    // such as the 4 above.
    EXPECT_EQ(bitBufferGetMarkerId(f.buffer, 1), -128);
    crcReserveField(f.writer);
    EXPECT_EQ(bitBufferGetMarkerId(f.buffer, 2), -127);

    // The writer was made for two regions, so 0 and 1 are valid and both neighbours are refused.
    // Ending region 5 has no result to check; it must do no harm.
    EXPECT_EQ(crcStartRegion(f.writer, 2, 10), -1);
    EXPECT_EQ(crcStartRegion(f.writer, -1, 10), -1);
    crcEndRegion(f.writer, 5);
    EXPECT_EQ(crcStartRegion(f.writer, 1, 10), bitBufferGetWritePos(f.buffer));
    // The count is 2 although region 0 was not started.
    EXPECT_EQ(crcUsedRegions(f.writer), 2);

    // Creation fails for a width above 16 and for a region count outside 1 to
    // CRC_WRITER_MAX_REGIONS.
    EXPECT_EQ(crcCreate(f.buffer, 0x233, 0x200, 0, 17, 1), nullptr);
    EXPECT_EQ(crcCreate(f.buffer, 0x233, 0x200, 0, 10, 0), nullptr);
    EXPECT_EQ(crcCreate(f.buffer, 0x233, 0x200, 0, 10, CRC_WRITER_MAX_REGIONS + 1), nullptr);
    CrcWriter* none = nullptr;
    crcDelete(&none);
}

namespace
{

struct FrameFixture
{
    FrameFixture() : buffer(bitBufferCreate(4096))
    {
        // Builds the byte table and the starting state once; computeFrameCrc takes both. The
        // region slots need their own reset before crcRegionBegin can look for a free one.
        initCrc16(0x8005, 0xFFFF, table, &state);
        resetCrcRegions(regions);
    }
    ~FrameFixture() { bitBufferDelete(&buffer); }

    // Writes bits into the buffer (as the frame writers do) and returns the frame bytes.
    std::vector<uint8_t> frame()
    {
        // Padding to a byte boundary makes the division by 8 exact. Call this after the last bit
        // has been written and the last region ended.
        bitBufferByteAlign(buffer);
        std::vector<uint8_t> bytes(static_cast<size_t>(bitBufferGetBitCount(buffer) / 8));
        bitBufferReadBytes(buffer, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }

    BitBuffer* buffer;
    uint16_t table[256];
    CrcState state;
    CrcRegion regions[CRC_REGION_SLOTS];
};

} // namespace

TEST(FrameCrc, CoveredLengthsPerKind)
{
    struct Case
    {
        int kind;
        int lead;
        int regionBits;
        int coveredBits;
    };
    // 192 bits exactly, 100 bits padded, 300 bits cut, an unaligned start, the 56-bit header.
    const Case cases[] = {{0, 72, 192, 192}, {0, 72, 100, 192}, {1, 72, 300, 192},
                          {4, 77, 100, 128}, {5, 0, 56, 56},    {3, 81, 250, 192}};
    std::mt19937 rng(5);
    for (const Case& c : cases)
    {
        FrameFixture f;
        std::vector<int> all;
        // Feeds the list and the buffer together, so the reference sees exactly what the frame
        // holds.
        auto put = [&](int bit)
        {
            all.push_back(bit);
            bitBufferPutBits(f.buffer, static_cast<uint32_t>(bit), 1);
        };
        for (int k = 0; k < c.lead; ++k)
            put(static_cast<int>(rng() & 1u));
        const int slot = crcRegionBegin(f.regions, f.buffer, c.kind);
        ASSERT_EQ(slot, 0);
        for (int k = 0; k < c.regionBits; ++k)
            put(static_cast<int>(rng() & 1u));
        crcRegionEnd(f.regions, f.buffer, slot);
        // Ones after the region, so a CRC that runs on too far, or pads a short region with the
        // following bits instead of zeros, gives a different value.
        for (int k = 0; k < 64; ++k)
            put(1);
        std::vector<uint8_t> bytes = f.frame();

        std::vector<int> covered(all.begin() + c.lead,
                                 all.begin() + c.lead + std::min(c.regionBits, c.coveredBits));
        // Fills a short region up with zeros: 100 bits become 192 with 92 zeros. A region of 300
        // bits was already cut to its first 192.
        covered.resize(static_cast<size_t>(c.coveredBits), 0);
        const uint32_t expected = referenceCrc(covered, 16, 0x8005, 0xFFFF);
        EXPECT_EQ(computeFrameCrc(bytes.data(), static_cast<int>(bytes.size()), f.regions, &f.state, f.table),
                  expected)
            << c.kind << " " << c.regionBits;
        // High byte first. Regions here either end by bit 56 or start at bit 72 or later, so
        // storing the result in bits 56 to 71 does not disturb them.
        EXPECT_EQ(bytes[7], expected >> 8);
        EXPECT_EQ(bytes[8], expected & 0xFF);
    }
}

TEST(FrameCrc, CheckValueOfAHeaderRegion)
{
    FrameFixture f;
    const int slot = crcRegionBegin(f.regions, f.buffer, CRC_KIND_HEADER);
    for (char c : std::string("1234567"))
        bitBufferPutBits(f.buffer, static_cast<uint8_t>(c), 8);
    crcRegionEnd(f.regions, f.buffer, slot);
    // Room for the two CRC bytes behind the 7 header bytes.
    bitBufferPutBits(f.buffer, 0, 16);
    std::vector<uint8_t> bytes = f.frame();
    EXPECT_EQ(computeFrameCrc(bytes.data(), 9, f.regions, &f.state, f.table), 0x3517);
    EXPECT_EQ(bytes[7], 0x35);
    EXPECT_EQ(bytes[8], 0x17);
}

TEST(FrameCrc, RegionsChainAndNoRegionGivesAllOnes)
{
    FrameFixture f;
    std::vector<int> all;
    std::mt19937 rng(9);
    for (int k = 0; k < 400; ++k)
    {
        const int bit = static_cast<int>(rng() & 1u);
        all.push_back(bit);
        bitBufferPutBits(f.buffer, static_cast<uint32_t>(bit), 1);
    }
    std::vector<uint8_t> bytes = f.frame();
    CrcRegion regions[CRC_REGION_SLOTS];
    resetCrcRegions(regions);
    regions[0] = CrcRegion{CRC_KIND_HEADER, 0, 56};
    regions[1] = CrcRegion{CRC_KIND_SINGLE_CHANNEL, 72, 400};
    std::vector<int> covered(all.begin(), all.begin() + 56);
    // The regions form one message, 56 + 192 = 248 bits, with the register carried from the first
    // into the second instead of starting again.
    covered.insert(covered.end(), all.begin() + 72, all.begin() + 72 + 192);
    const uint16_t expected = static_cast<uint16_t>(referenceCrc(covered, 16, 0x8005, 0xFFFF));
    // The CRC bytes themselves (72 .. 87) lie outside the regions, so writing them changes nothing.
    EXPECT_EQ(computeFrameCrc(bytes.data(), 50, regions, &f.state, f.table), expected);
    // A repeated call gives the same result, so the first one left the starting state as it was.
    EXPECT_EQ(computeFrameCrc(bytes.data(), 50, regions, &f.state, f.table), expected);

    resetCrcRegions(regions);
    // With no region in use the register keeps its start value, 0xFFFF, and that is still stored.
    EXPECT_EQ(computeFrameCrc(bytes.data(), 50, regions, &f.state, f.table), 0xFFFF);
    EXPECT_EQ(bytes[7], 0xFF);
    EXPECT_EQ(bytes[8], 0xFF);
}

TEST(FrameCrc, SlotTableIsBounded)
{
    FrameFixture f;
    for (int i = 0; i < CRC_REGION_SLOTS; ++i)
        EXPECT_EQ(crcRegionBegin(f.regions, f.buffer, CRC_KIND_SINGLE_CHANNEL), i);
    // No slot has been ended or reset, so the table is full and the next request is turned down.
    EXPECT_EQ(crcRegionBegin(f.regions, f.buffer, CRC_KIND_SINGLE_CHANNEL), -1);
    crcRegionEnd(f.regions, f.buffer, CRC_REGION_SLOTS);
    crcRegionEnd(f.regions, f.buffer, -1);
    // Empties the table first, so the two refusals below are due to the kind and not to a lack of
    // slots.
    resetCrcRegions(f.regions);
    EXPECT_EQ(crcRegionBegin(f.regions, f.buffer, 6), -1);
    EXPECT_EQ(crcRegionBegin(f.regions, f.buffer, CRC_REGION_FREE), -1);

    // A region reaching past the frame reads zeros there instead of memory after it.
    uint8_t small[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    CrcRegion regions[CRC_REGION_SLOTS];
    resetCrcRegions(regions);
    regions[0] = CrcRegion{CRC_KIND_SINGLE_CHANNEL, 0, 4000};
    std::vector<int> covered = bitsOf({1, 2, 3, 4, 5, 6, 7});
    // 56 bits come from the 7 bytes of the frame and the remaining 136 read as zeros.
    covered.resize(192, 0);
    // Bytes 7 and 8 are rewritten with the result, so compute with them zero first.
    small[7] = 0;
    small[8] = 0;
    EXPECT_EQ(computeFrameCrc(small, 7, regions, &f.state, f.table),
              referenceCrc(covered, 16, 0x8005, 0xFFFF));
    // A frame of 7 bytes has no room for the result, so the value is returned and the byte behind
    // the frame stays untouched.
    EXPECT_EQ(small[7], 0);
}
