/*
 * Public calls check the width and the room first, then hand the work to putStep and getStep in
 * pieces of at most 16 bits. The newest bits wait in writeWord, so the ring word at writeIndex is
 * out of date until bitBufferFlush copies them in; the reader likewise works from its own copy in
 * readWord. When a write or a marker fill touches the word the reader holds, readReload makes the
 * next read fetch it again. Markers are kept as ring positions, and reading past one drops it from
 * the pending list.
 */
#include "BitBuffer.h"

#include <cstdlib>
#include <new>

namespace
{

const ErrorRecord kBitBufferError = ENCODER_ERROR_RECORD;

struct Marker
{
    int32_t id;
    int32_t wordIndex;
    int32_t bitOffset;
    int32_t width;
};

} // namespace

struct BitBuffer
{
    int32_t wordCount;
    uint16_t* words;
    uint16_t readWord;     // unread bits of the current read word, left-aligned
    uint16_t writeWord;    // bits of the current write word not yet stored, right-aligned
    int32_t writeFreeBits; // 16 .. 0
    int32_t readBitsLeft;  // 0 .. 16
    int32_t writeIndex;
    int32_t readIndex; // -1 before the first read
    // This count tells a full ring from an empty one, which the two indexes alone cannot do, and
    // it keeps the reader behind the writer.
    int32_t bitCount;  // written minus read
    // Bits written since the last alignment, modulo 8. Reading does not change it.
    int32_t alignBits;
    int32_t readReload; // the writer touched the reader's word: reload it before the next read
    Marker markers[BITBUFFER_MAX_MARKERS]; // the first markerCount are pending, in creation order
    int32_t markerCount;
    int32_t faults;
};

namespace
{

int capacity(const BitBuffer* b)
{
    return b->wordCount * 16;
}

void removeMarker(BitBuffer* b, int index)
{
    for (int i = index; i + 1 < b->markerCount; ++i)
        b->markers[i] = b->markers[i + 1];
    --b->markerCount;
}

// One step of at most 16 bits; the caller has checked the room.
void putStep(BitBuffer* b, uint32_t value, int n)
{
    // Example: with 4 free bits and n = 10, writeFreeBits becomes -6 and acc holds 22 bits; the
    // upper 16 go to the ring, the lower 6 stay in writeWord and writeFreeBits ends at 10.
    b->bitCount += n;
    b->alignBits = (b->alignBits + n) & 7;
    b->writeFreeBits -= n;
    if (b->writeIndex == b->readIndex)
        b->readReload = 1;
    // The pending word has at most 16 bits and n is at most 16, so the sum fits 32 bits.
    const uint32_t acc = (static_cast<uint32_t>(b->writeWord) << n) | value;
    if (b->writeFreeBits >= 0)
    {
        b->writeWord = static_cast<uint16_t>(acc);
        return;
    }
    // A full pending word is stored only when the next bit arrives.
    const int s = -b->writeFreeBits;
    b->words[b->writeIndex] = static_cast<uint16_t>(acc >> s);
    b->writeWord = static_cast<uint16_t>(acc & ((1u << s) - 1u));
    b->writeIndex = b->writeIndex + 1 == b->wordCount ? 0 : b->writeIndex + 1;
    b->writeFreeBits += 16;
}

// Drops the first pending marker when it lies in word at an offset the reader has now reached.
void dropPassedMarker(BitBuffer* b, int word, int position)
{
    if (b->markerCount > 0 && b->markers[0].wordIndex == word && position >= b->markers[0].bitOffset)
        removeMarker(b, 0);
}

// One step of at most 16 bits; the caller has checked that enough bits are unread.
uint32_t getStep(BitBuffer* b, int n)
{
    b->bitCount -= n;
    if (b->readReload)
    {
        bitBufferFlush(b);
        // The cast cuts off the bits already read: with 6 left the word moves up by 10, and its 6
        // unread bits end at the top.
        b->readWord =
            static_cast<uint16_t>(static_cast<uint32_t>(b->words[b->readIndex]) << (16 - b->readBitsLeft));
        b->readReload = 0;
    }
    if (n <= b->readBitsLeft)
    {
        const uint32_t result = static_cast<uint32_t>(b->readWord) >> (16 - n);
        dropPassedMarker(b, b->readIndex, 16 - b->readBitsLeft + n);
        b->readWord = static_cast<uint16_t>(static_cast<uint32_t>(b->readWord) << n);
        b->readBitsLeft -= n;
        return result;
    }
    // The request spans two words. With 6 bits left and n = 10, those 6 form the high part, m = 4
    // bits come from the next word, and readBitsLeft becomes 12.
    uint32_t result = b->readBitsLeft > 0 ? static_cast<uint32_t>(b->readWord) >> (16 - b->readBitsLeft) : 0;
    if (b->readIndex >= 0)
        dropPassedMarker(b, b->readIndex, 16);
    const int m = n - b->readBitsLeft;
    b->readIndex = b->readIndex + 1 == b->wordCount ? 0 : b->readIndex + 1;
    // The next word may be the one still being written, whose newest bits exist only in writeWord.
    if (b->readIndex == b->writeIndex)
        bitBufferFlush(b);
    const uint32_t word = b->words[b->readIndex];
    b->readReload = 0;
    result = (result << m) | (word >> (16 - m));
    b->readWord = static_cast<uint16_t>(word << m);
    b->readBitsLeft = 16 - m;
    dropPassedMarker(b, b->readIndex, m);
    return result;
}

// Sets one written bit, wherever it currently lives.
void setBit(BitBuffer* b, int position, uint32_t bit)
{
    const int word = position / 16;
    const int offset = position % 16;
    const int pendingBits = 16 - b->writeFreeBits;
    // writeWord decides the value of pending bits, because the next store or flush overwrites them
    // in the ring. It is right-aligned: with 10 pending bits, offset 3 is mask 1 << 6 here, but 1
    // << 12 in a stored word.
    if (word == b->writeIndex && offset < pendingBits)
    {
        const uint16_t mask = static_cast<uint16_t>(1u << (pendingBits - 1 - offset));
        b->writeWord = static_cast<uint16_t>(bit ? (b->writeWord | mask) : (b->writeWord & ~mask));
    }
    else
    {
        const uint16_t mask = static_cast<uint16_t>(1u << (15 - offset));
        b->words[word] = static_cast<uint16_t>(bit ? (b->words[word] | mask) : (b->words[word] & ~mask));
    }
    if (word == b->readIndex)
        b->readReload = 1;
}

} // namespace

BitBuffer* bitBufferCreate(int capacityBits)
{
    if (capacityBits < 0)
        return nullptr;
    auto* b = new (std::nothrow) BitBuffer{};
    if (b == nullptr)
        return nullptr;
    // Rounds up to whole words, 100 bits giving 7; the 64-bit sum cannot overflow near the largest
    // int. A capacity of 0 gives a buffer without words that accepts zero-width writes alone.
    b->wordCount = static_cast<int32_t>((static_cast<int64_t>(capacityBits) + 15) / 16);
    if (b->wordCount > 0)
    {
        b->words = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(b->wordCount), sizeof(uint16_t)));
        if (b->words == nullptr)
        {
            delete b;
            return nullptr;
        }
    }
    bitBufferReset(b);
    return b;
}

void bitBufferDelete(BitBuffer** buffer)
{
    if (buffer == nullptr || *buffer == nullptr)
        return;
    std::free((*buffer)->words);
    delete *buffer;
    *buffer = nullptr;
}

// The ring words keep their old contents; positions and counts alone decide what is valid. A
// readIndex of -1 sends the first read through the word change in getStep, which moves it to word
// 0.
void bitBufferReset(BitBuffer* b)
{
    if (b == nullptr)
        return;
    b->markerCount = 0;
    b->writeFreeBits = 16;
    b->readIndex = -1;
    b->writeIndex = 0;
    b->readBitsLeft = 0;
    b->bitCount = 0;
    b->alignBits = 0;
    b->readReload = 0;
    b->readWord = 0;
    b->writeWord = 0;
    b->faults = 0;
}

int bitBufferPutBits(BitBuffer* b, uint32_t value, int n)
{
    if (b == nullptr)
        return n;
    if (n < 0 || n > 32)
    {
        b->faults |= BITBUFFER_BAD_WIDTH;
        return 0;
    }
    // The whole field is refused or written, never a part of it, and the fault stays recorded
    // until the next reset.
    if (n > capacity(b) - b->bitCount)
    {
        b->faults |= BITBUFFER_OVERFLOW;
        return 0;
    }
    // Bits above the width would spill into the bits before them, so they are dropped here.
    if (n > 16)
    {
        // The high part goes first to keep the most significant bit in front: a 20-bit value is
        // written as 4 bits, then 16.
        putStep(b, (value >> 16) & ((1u << (n - 16)) - 1u), n - 16);
        putStep(b, value & 0xFFFFu, 16);
    }
    else
    {
        putStep(b, value & ((1u << n) - 1u), n);
    }
    return n;
}

uint32_t bitBufferGetBits(BitBuffer* b, int n)
{
    if (b == nullptr)
        return 0;
    if (n < 0 || n > 32)
    {
        b->faults |= BITBUFFER_BAD_WIDTH;
        return 0;
    }
    if (n > b->bitCount)
    {
        b->faults |= BITBUFFER_UNDERFLOW;
        return 0;
    }
    if (n > 16)
    {
        // The first half is read in its own statement because C++ leaves the order of two calls
        // within one expression open.
        const uint32_t high = getStep(b, 16);
        return (high << (n - 16)) | getStep(b, n - 16);
    }
    return n == 0 ? 0 : getStep(b, n);
}

int bitBufferReadBytes(BitBuffer* b, uint8_t* bytes, int count)
{
    if (b == nullptr || count < 0)
        return -1;
    // Testing the total once lets the loop call getStep directly; the 64-bit product keeps a large
    // count from overflowing.
    if (static_cast<int64_t>(count) * 8 > b->bitCount)
    {
        b->faults |= BITBUFFER_UNDERFLOW;
        return -1;
    }
    for (int i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(getStep(b, 8));
    return 0;
}

int bitBufferGetBitCount(const BitBuffer* b)
{
    return b == nullptr ? 0 : b->bitCount;
}

int bitBufferGetFreeBits(const BitBuffer* b)
{
    return b == nullptr ? 0 : capacity(b) - b->bitCount;
}

int bitBufferByteAlign(BitBuffer* b)
{
    if (b == nullptr)
        return 0;
    // With alignBits 3 this gives 5 padding bits; the mask turns the 8 of an aligned position into
    // 0.
    const int k = (8 - b->alignBits) & 7;
    if (bitBufferPutBits(b, 0, k) != k)
        return 0;
    b->alignBits = 0;
    return k;
}

int bitBufferCopyBits(BitBuffer* destination, BitBuffer* source, int n)
{
    if (destination == nullptr || source == nullptr || n < 0)
        return -1;
    if (n > source->bitCount)
    {
        source->faults |= BITBUFFER_UNDERFLOW;
        return -1;
    }
    // When both are one buffer the bits read free the room they are written into.
    const int room = capacity(destination) - destination->bitCount + (destination == source ? n : 0);
    if (n > room)
    {
        destination->faults |= BITBUFFER_OVERFLOW;
        return -1;
    }
    while (n > 0)
    {
        const int step = n < 16 ? n : 16;
        // The read is an argument of the write and so finishes first. When a full buffer is copied
        // onto itself, each step has thereby freed the bits it needs.
        bitBufferPutBits(destination, getStep(source, step), step);
        n -= step;
    }
    return 0;
}

void bitBufferFlush(BitBuffer* b)
{
    if (b == nullptr || b->wordCount == 0 || b->writeFreeBits >= 16)
        return;
    const int keep = b->writeFreeBits;
    // Once the writer has come round the ring, the low bits of its word can be the oldest unread
    // data, so they are kept. With 6 free bits, the 10 pending ones go to bits 15 .. 6 and bits 5
    // .. 0 stay.
    const uint32_t low = b->words[b->writeIndex] & ((1u << keep) - 1u);
    b->words[b->writeIndex] = static_cast<uint16_t>((static_cast<uint32_t>(b->writeWord) << keep) | low);
}

int bitBufferGetWritePos(const BitBuffer* b)
{
    if (b == nullptr || b->wordCount == 0)
        return 0;
    // A full pending word puts the next bit at the start of the following word. In a ring of 4
    // words with writeIndex 3 and no free bits this is 48 + 16 = 64, which wraps to 0.
    const int pos = b->writeIndex * 16 + (16 - b->writeFreeBits);
    return pos == capacity(b) ? 0 : pos;
}

int bitBufferGetRing(const BitBuffer* b, const uint16_t** words)
{
    if (b == nullptr)
    {
        *words = nullptr;
        return 0;
    }
    *words = b->words;
    return b->wordCount;
}

int bitBufferPutMarker(BitBuffer* b, int32_t id, uint32_t placeholder, int width)
{
    if (b == nullptr)
        return width;
    if (width < 1 || width > 32)
    {
        b->faults |= BITBUFFER_BAD_WIDTH;
        return 0;
    }
    // Tested here as well as in bitBufferPutBits, so that a refused field leaves no marker behind.
    if (width > capacity(b) - b->bitCount)
    {
        b->faults |= BITBUFFER_OVERFLOW;
        return 0;
    }
    if (b->markerCount == BITBUFFER_MAX_MARKERS)
    {
        // The field is still written so the stream keeps its layout; only its later fill is lost.
        b->faults |= BITBUFFER_NO_MARKER;
    }
    else
    {
        // The position must be taken before the placeholder is written, since the write moves it.
        const int pos = bitBufferGetWritePos(b);
        b->markers[b->markerCount++] = Marker{id, pos / 16, pos % 16, width};
    }
    return bitBufferPutBits(b, placeholder, width);
}

void bitBufferFillMarker(BitBuffer* b, int32_t id, uint32_t value)
{
    if (b == nullptr)
        return;
    for (int i = 0; i < b->markerCount; ++i)
    {
        const Marker m = b->markers[i];
        if (m.id != id)
            continue;
        const int start = m.wordIndex * 16 + m.bitOffset;
        // Goes from the field's most significant bit down, so value 5 in a 4-bit field sets 0, 1,
        // 0, 1. The modulo carries a field across the end of the ring.
        for (int k = 0; k < m.width; ++k)
            setBit(b, (start + k) % capacity(b), (value >> (m.width - 1 - k)) & 1u);
        removeMarker(b, i);
        return;
    }
}

int bitBufferGetMarkerCount(const BitBuffer* b)
{
    return b == nullptr ? 0 : b->markerCount;
}

int32_t bitBufferGetMarkerId(const BitBuffer* b, int index)
{
    if (b == nullptr || index < 0 || index >= b->markerCount)
        return 0;
    return b->markers[index].id;
}

const ErrorRecord* bitBufferGetStatus(const BitBuffer* b)
{
    return b != nullptr && b->faults != 0 ? &kBitBufferError : nullptr;
}

int bitBufferGetFaults(const BitBuffer* b)
{
    return b == nullptr ? 0 : b->faults;
}
