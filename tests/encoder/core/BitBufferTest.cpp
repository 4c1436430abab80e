/*
 * Checks a bit queue kept in a ring of 16-bit words, with markers that reserve a field to be
 * filled in later. Bits can sit in three places: the pending word of the writer, the ring, and the
 * word the reader is working on. Many cases here place a field in one of these on purpose, because
 * filling a marker or reading has to find the bits wherever they are. Refused calls change no data
 * but leave a fault bit set until the buffer is reset.
 */
#include "BitBuffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace
{

// Owns a buffer for one scope, so that an ASSERT_ that returns early from a test still releases
// it.
struct BufferGuard
{
    explicit BufferGuard(int bits) : b(bitBufferCreate(bits)) {}
    ~BufferGuard() { bitBufferDelete(&b); }
    BitBuffer* b;
};

// Looks at the stored word directly, past the reader, to show what has really reached the ring.
uint16_t ringWord(const BitBuffer* b, int index)
{
    const uint16_t* words = nullptr;
    bitBufferGetRing(b, &words);
    return words[index];
}

} // namespace

TEST(BitBuffer, CapacityIsRoundedToWords)
{
    const int cases[][2] = {{2048, 128}, {1, 1}, {0, 0}, {17, 2}};
    for (const auto& c : cases)
    {
        BufferGuard g(c[0]);
        ASSERT_NE(g.b, nullptr);
        const uint16_t* words = nullptr;
        EXPECT_EQ(bitBufferGetRing(g.b, &words), c[1]) << c[0];
        EXPECT_EQ(bitBufferGetFreeBits(g.b), c[1] * 16);
    }
    EXPECT_EQ(bitBufferCreate(-1), nullptr);

    // A buffer of no capacity is valid, but even a single bit is refused.
    BufferGuard empty(0);
    EXPECT_EQ(bitBufferPutBits(empty.b, 1, 1), 0);
    EXPECT_NE(bitBufferGetStatus(empty.b), nullptr);

    BitBuffer* none = nullptr;
    bitBufferDelete(&none);
    bitBufferDelete(nullptr);
}

TEST(BitBuffer, PendingWordIsStoredByTheNextBit)
{
    BufferGuard g(64);
    EXPECT_EQ(bitBufferPutBits(g.b, 0xABCD, 16), 16);
    // The word is full but not stored yet, so the ring still shows 0 while the write position
    // already counts its 16 bits.
    EXPECT_EQ(ringWord(g.b, 0), 0);
    EXPECT_EQ(bitBufferGetWritePos(g.b), 16);
    bitBufferPutBits(g.b, 1, 1);
    EXPECT_EQ(ringWord(g.b, 0), 0xABCD);
    EXPECT_EQ(bitBufferGetBitCount(g.b), 17);
}

TEST(BitBuffer, WideWritesAndReads)
{
    BufferGuard g(128);
    EXPECT_EQ(bitBufferPutBits(g.b, 0xA5B6C7, 24), 24);
    EXPECT_EQ(bitBufferGetBits(g.b, 8), 0xA5u);
    // Starts at bit 8 and ends at bit 24, so the value is joined from two words.
    EXPECT_EQ(bitBufferGetBits(g.b, 16), 0xB6C7u);
    bitBufferPutBits(g.b, 0xDEADBEEF, 32);
    bitBufferPutBits(g.b, 0x12345, 20);
    EXPECT_EQ(bitBufferGetBits(g.b, 32), 0xDEADBEEFu);
    EXPECT_EQ(bitBufferGetBits(g.b, 20), 0x12345u);
    EXPECT_EQ(bitBufferGetBitCount(g.b), 0);
    EXPECT_EQ(bitBufferGetStatus(g.b), nullptr);
}

TEST(BitBuffer, ValueBitsAboveTheWidthDoNotCorruptEarlierBits)
{
    BufferGuard g(64);
    bitBufferPutBits(g.b, 0, 4);
    // Unmasked, the ninth bit would turn the last of the four zero bits before it into a 1.
    bitBufferPutBits(g.b, 0x1FF, 8); // 9 significant bits in an 8-bit field
    EXPECT_EQ(bitBufferGetBits(g.b, 4), 0u);
    EXPECT_EQ(bitBufferGetBits(g.b, 8), 0xFFu);
}

TEST(BitBuffer, ByteAlignCountsFromCreationAndLastAlignment)
{
    BufferGuard g(64);
    bitBufferPutBits(g.b, 0x1FFF, 13);
    EXPECT_EQ(bitBufferByteAlign(g.b), 3);
    EXPECT_EQ(bitBufferByteAlign(g.b), 0);
    EXPECT_EQ(bitBufferGetBitCount(g.b), 16);
    // Thirteen ones and three zeros of padding make 0xFFF8.
    EXPECT_EQ(bitBufferGetBits(g.b, 16), 0xFFF8u);
    bitBufferPutBits(g.b, 1, 1); // alignment does not depend on the reader
    EXPECT_EQ(bitBufferByteAlign(g.b), 7);
}

TEST(BitBuffer, ReaderSeesBitsOfTheUnfinishedWord)
{
    BufferGuard g(64);
    bitBufferPutBits(g.b, 0x5, 3);
    EXPECT_EQ(bitBufferGetBits(g.b, 3), 0x5u);
    bitBufferPutBits(g.b, 0x2A, 6); // same word as the reader
    EXPECT_EQ(bitBufferGetBits(g.b, 6), 0x2Au);
    // 3 + 6 = 9 bits are in the word, so 7 of these complete it and 7 open the next.
    bitBufferPutBits(g.b, 0x3FFF, 14); // completes the word and starts the next
    EXPECT_EQ(bitBufferGetBits(g.b, 14), 0x3FFFu);
}

TEST(BitBuffer, MarkerFilledLaterReplacesOnlyItsBits)
{
    BufferGuard g(256);
    bitBufferPutBits(g.b, 0x7, 3);
    // The marker covers bits 3 to 15, the end of the first word. The 100 bits after it push that
    // word into the ring, so the fill has to patch stored data.
    EXPECT_EQ(bitBufferPutMarker(g.b, 5, 0, 13), 13);
    for (int i = 0; i < 100; ++i)
        bitBufferPutBits(g.b, 1, 1);
    bitBufferFillMarker(g.b, 5, 0x1ABC);
    EXPECT_EQ(bitBufferGetMarkerCount(g.b), 0);
    bitBufferFillMarker(g.b, 5, 0x0000); // no longer pending: nothing happens
    EXPECT_EQ(bitBufferGetBits(g.b, 3), 0x7u);
    EXPECT_EQ(bitBufferGetBits(g.b, 13), 0x1ABCu);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(bitBufferGetBits(g.b, 1), 1u);
}

TEST(BitBuffer, MarkerStillInThePendingWordIsFilled)
{
    BufferGuard g(64);
    bitBufferPutBits(g.b, 0x1, 2);
    bitBufferPutMarker(g.b, 9, 0, 5);
    bitBufferPutBits(g.b, 0x3, 2);
    // Only 9 bits are written, so the field is still in the pending word and must be patched
    // there; a patch to the ring would be overwritten when the word is stored.
    bitBufferFillMarker(g.b, 9, 0x15);
    bitBufferPutBits(g.b, 0xFFFF, 16); // completes the word that held the marker
    EXPECT_EQ(bitBufferGetBits(g.b, 9), (0x1u << 7) | (0x15u << 2) | 0x3u);
    EXPECT_EQ(bitBufferGetBits(g.b, 16), 0xFFFFu);
}

TEST(BitBuffer, MarkerInTheReadersWordIsSeenByTheReader)
{
    BufferGuard g(64);
    bitBufferPutMarker(g.b, 1, 0, 4);
    bitBufferPutMarker(g.b, 2, 0, 4);
    bitBufferPutBits(g.b, 0xFFFFFF, 24);
    EXPECT_EQ(bitBufferGetBits(g.b, 2), 0u); // reader is inside the first word; marker 1 passed
    // Marker 2 covers bits 4 to 7 of the word the reader has already begun, so the value must
    // reach the reader's own view of that word too.
    bitBufferFillMarker(g.b, 2, 0xA);
    EXPECT_EQ(bitBufferGetBits(g.b, 2), 0u);
    EXPECT_EQ(bitBufferGetBits(g.b, 4), 0xAu);
}

TEST(BitBuffer, PassedMarkerDisappears)
{
    BufferGuard g(64);
    bitBufferPutMarker(g.b, 3, 0, 8);
    bitBufferPutBits(g.b, 0xFF, 8);
    // Reads the 8 marker bits and 4 of the ones behind them. A marker whose bits are read is
    // dropped, so the later fill must not touch anything.
    EXPECT_EQ(bitBufferGetBits(g.b, 12), 0x00Fu);
    EXPECT_EQ(bitBufferGetMarkerCount(g.b), 0);
    bitBufferFillMarker(g.b, 3, 0xAA);
    EXPECT_EQ(bitBufferGetBits(g.b, 4), 0xFu);
}

TEST(BitBuffer, SeventeenthMarkerIsRefusedButTheFieldIsWritten)
{
    BufferGuard g(1024);
    for (int i = 0; i < BITBUFFER_MAX_MARKERS; ++i)
        bitBufferPutMarker(g.b, i, 0, 4);
    EXPECT_EQ(bitBufferGetStatus(g.b), nullptr);
    // The bits are written although no marker is free, so the layout of the stream holds; only the
    // later fill is impossible.
    EXPECT_EQ(bitBufferPutMarker(g.b, 99, 0x5, 4), 4);
    EXPECT_EQ(bitBufferGetFaults(g.b), BITBUFFER_NO_MARKER);
    EXPECT_EQ(bitBufferGetBitCount(g.b), 17 * 4);
    // Marker 15 covers bits 60 to 63. After 60 bits are read, the next 8 are its 0xF and the 0x5
    // of the refused marker.
    bitBufferFillMarker(g.b, 15, 0xF);
    bitBufferGetBits(g.b, 30);
    bitBufferGetBits(g.b, 30);
    EXPECT_EQ(bitBufferGetBits(g.b, 8), 0xF5u);
}

TEST(BitBuffer, OverflowIsRefusedAndReported)
{
    BufferGuard g(32);
    EXPECT_EQ(bitBufferPutBits(g.b, 0x1234, 16), 16);
    EXPECT_EQ(bitBufferPutBits(g.b, 0x567, 12), 12);
    EXPECT_EQ(bitBufferGetBits(g.b, 4), 0x1u);
    // 28 bits were written and 4 read, so 24 are unread and these 8 fill the ring, the last 4
    // wrapping into the space just freed.
    EXPECT_EQ(bitBufferPutBits(g.b, 0xFF, 8), 8); // exactly full: 32 unread bits
    EXPECT_EQ(bitBufferGetFreeBits(g.b), 0);
    EXPECT_EQ(bitBufferPutBits(g.b, 1, 1), 0);
    EXPECT_EQ(bitBufferPutMarker(g.b, 1, 0, 1), 0);
    // 36 bits are written, so alignment would need 4 more. Here 0 means refused, not already
    // aligned.
    EXPECT_EQ(bitBufferByteAlign(g.b), 0);
    EXPECT_EQ(bitBufferGetFaults(g.b), BITBUFFER_OVERFLOW);
    const ErrorRecord* status = bitBufferGetStatus(g.b);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(errorGetCode(status)), 0x74D40000u);
    // The unread bits are untouched.
    EXPECT_EQ(bitBufferGetBits(g.b, 12), 0x234u);
    EXPECT_EQ(bitBufferGetBits(g.b, 12), 0x567u);
    EXPECT_EQ(bitBufferGetBits(g.b, 8), 0xFFu);

    EXPECT_EQ(bitBufferGetBits(g.b, 1), 0u);
    EXPECT_EQ(bitBufferGetBitCount(g.b), 0);
    // Faults add up: the overflow is still set after the reads that succeeded.
    EXPECT_EQ(bitBufferGetFaults(g.b), BITBUFFER_OVERFLOW | BITBUFFER_UNDERFLOW);
    uint8_t byte = 0;
    EXPECT_EQ(bitBufferReadBytes(g.b, &byte, 1), -1);
    bitBufferReset(g.b);
    EXPECT_EQ(bitBufferGetStatus(g.b), nullptr);
    EXPECT_EQ(bitBufferPutBits(g.b, 0, 33), 0);
    EXPECT_EQ(bitBufferGetFaults(g.b), BITBUFFER_BAD_WIDTH);
}

TEST(BitBuffer, CopyAndReadBytes)
{
    BufferGuard src(256);
    BufferGuard dst(256);
    bitBufferPutBits(dst.b, 0x5, 3);
    for (int i = 0; i < 10; ++i)
        bitBufferPutBits(src.b, static_cast<uint32_t>(0xA0 + i), 8);
    // Leaves the source in the middle of a byte, with 76 bits, while the target starts at bit 3,
    // so neither side of the copy is aligned.
    bitBufferGetBits(src.b, 4);
    EXPECT_EQ(bitBufferCopyBits(dst.b, src.b, 70), 0);
    EXPECT_EQ(bitBufferGetBitCount(src.b), 6);
    EXPECT_EQ(bitBufferGetBitCount(dst.b), 73);
    // 3 + 70 = 73 bits written, so 7 bring it to 80.
    EXPECT_EQ(bitBufferByteAlign(dst.b), 7); // alignment follows the bits written, copies included

    EXPECT_EQ(bitBufferGetBits(dst.b, 3), 0x5u);
    uint8_t bytes[8] = {};
    EXPECT_EQ(bitBufferReadBytes(dst.b, bytes, 8), 0);
    // 0xA0 0xA1 ... shifted by the 4 bits read from the source.
    const uint8_t expected[8] = {0x0A, 0x1A, 0x2A, 0x3A, 0x4A, 0x5A, 0x6A, 0x7A};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bytes[i], expected[i]) << i;
    // Only 6 bits are left, so the copy fails as a whole and takes none of them.
    EXPECT_EQ(bitBufferCopyBits(dst.b, src.b, 7), -1);
    EXPECT_EQ(bitBufferGetBitCount(src.b), 6);
}

// Any mix of writes and reads across the end of the ring returns the bits in order.
TEST(BitBuffer, RandomTrafficWrapsLikeAQueue)
{
    // A fixed seed makes a failing step repeatable.
    std::mt19937 rng(12);
    for (int capacityBits : {16, 48, 100})
    {
        BufferGuard g(capacityBits);
        // Capacity rounds up to whole words: 100 bits give room for 112.
        const int room = (capacityBits + 15) / 16 * 16;
        std::deque<int> model;
        for (int step = 0; step < 4000; ++step)
        {
            const int n = static_cast<int>(rng() % 33);
            if (rng() % 2 == 0)
            {
                // The case n == 0 is separate because shifting a 32-bit value by 32 is undefined.
                const uint32_t value = n == 0 ? 0 : static_cast<uint32_t>(rng()) >> (32 - n);
                const int written = bitBufferPutBits(g.b, value, n);
                if (static_cast<int>(model.size()) + n > room)
                {
                    // A write that does not fit is refused whole, so the model stays as it is.
                    ASSERT_EQ(written, 0);
                    continue;
                }
                ASSERT_EQ(written, n);
                for (int k = n - 1; k >= 0; --k)
                    model.push_back(static_cast<int>((value >> k) & 1u));
            }
            else if (n <= static_cast<int>(model.size()))
            {
                uint32_t expected = 0;
                for (int k = 0; k < n; ++k)
                {
                    expected = (expected << 1) | static_cast<uint32_t>(model.front());
                    model.pop_front();
                }
                ASSERT_EQ(bitBufferGetBits(g.b, n), expected) << "step " << step;
            }
            ASSERT_EQ(bitBufferGetBitCount(g.b), static_cast<int>(model.size()));
        }
        EXPECT_EQ(bitBufferGetFaults(g.b) & ~BITBUFFER_OVERFLOW, 0);
    }
}
