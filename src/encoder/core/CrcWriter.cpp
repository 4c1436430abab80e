/*
 * Computes a CRC over chosen stretches of a bit buffer and puts it into a field reserved there
 * earlier. Starting and ending a region only notes write positions; the bits are read back from
 * the buffer's ring when crcCompute runs, directly or through crcFinish and crcGetValue. Regions
 * are folded in index order, whatever order they were started in, so the index affects the result.
 * The register keeps its value from one computation to the next until crcReset or crcSetValue
 * changes it.
 */
#include "CrcWriter.h"

#include <new>

namespace
{

constexpr int32_t kNotStarted = static_cast<int32_t>(0x80000001u);
constexpr int32_t kOpen = static_cast<int32_t>(0x80000001u);

struct Region
{
    int32_t start;
    int32_t end;
    int32_t length;
    int32_t padWithZeros;
};

} // namespace

struct CrcWriter
{
    BitBuffer* buffer;
    int32_t markerId;
    uint16_t polynomial;
    uint16_t topBit;
    // Bits shifted above the width may linger here; only topBit steers the feedback, and the mask
    // drops them on output.
    uint16_t reg;
    uint16_t initial;
    uint16_t mask;
    bool hasTable;
    uint16_t table[256];
    Region regions[CRC_WRITER_MAX_REGIONS];
    int32_t regionCount;
    int32_t fieldReserved;
    int32_t width;
};

namespace
{

// One step of the shift register: the polynomial is folded in when the outgoing top bit and the
// new bit differ.
void feedBit(CrcWriter* w, uint32_t bit)
{
    const bool feedback = ((w->reg & w->topBit) != 0) != (bit != 0);
    w->reg = static_cast<uint16_t>(w->reg << 1);
    if (feedback)
        w->reg ^= w->polynomial;
}

void feedByte(CrcWriter* w, uint32_t byte)
{
    w->reg = static_cast<uint16_t>((static_cast<uint32_t>(w->reg) << 8) ^
                                   w->table[((w->reg >> 8) ^ byte) & 0xFFu]);
}

uint32_t ringBit(const uint16_t* words, int position)
{
    return (words[position / 16] >> (15 - position % 16)) & 1u;
}

// Feeds count bits from ring position start on (wrapping), whole bytes through the table if any.
void feedRing(CrcWriter* w, const uint16_t* words, int ringBits, int start, int count)
{
    int pos = start;
    while (count > 0)
    {
        // A table step consumes eight bits at once, so a remainder of one to seven bits goes
        // through feedBit.
        if (w->hasTable && count >= 8)
        {
            uint32_t byte = 0;
            for (int k = 0; k < 8; ++k)
            {
                byte = (byte << 1) | ringBit(words, pos);
                pos = pos + 1 == ringBits ? 0 : pos + 1;
            }
            feedByte(w, byte);
            count -= 8;
            continue;
        }
        feedBit(w, ringBit(words, pos));
        pos = pos + 1 == ringBits ? 0 : pos + 1;
        --count;
    }
}

void feedZeros(CrcWriter* w, int64_t count)
{
    for (; w->hasTable && count >= 8; count -= 8)
        feedByte(w, 0);
    for (; count > 0; --count)
        feedBit(w, 0);
}

int startRegion(CrcWriter* w, int index, int32_t length, int32_t pad)
{
    if (w == nullptr || index < 0 || index >= w->regionCount)
        return -1;
    Region& r = w->regions[index];
    r.start = bitBufferGetWritePos(w->buffer);
    r.end = kOpen;
    r.length = length;
    r.padWithZeros = pad;
    return r.start;
}

} // namespace

CrcWriter* crcCreate(BitBuffer* buffer, uint16_t polynomial, uint16_t topBit, uint16_t initial, int width,
                     int regionCount)
{
    if (width < 1 || width > 16 || regionCount < 1 || regionCount > CRC_WRITER_MAX_REGIONS)
        return nullptr;
    auto* w = new (std::nothrow) CrcWriter{};
    if (w == nullptr)
        return nullptr;
    w->buffer = buffer;
    w->polynomial = polynomial;
    w->topBit = topBit;
    w->initial = initial;
    w->width = width;
    // Width 10 gives 0xFFFF >> 6 = 0x3FF.
    w->mask = static_cast<uint16_t>(0xFFFFu >> (16 - width));
    w->regionCount = regionCount;
    // feedByte takes the outgoing byte from bits 8 to 15, which fits only a 16-bit register; other
    // widths go bit by bit.
    w->hasTable = width == 16 && topBit == 0x8000;
    if (w->hasTable)
    {
        for (uint32_t i = 0; i < 256; ++i)
        {
            // Entry i is what eight shifts make of i in the top byte. For i = 1, seven shifts give
            // 0x8000 and the eighth folds in the polynomial, so the entry is the polynomial
            // itself.
            uint32_t r = i << 8;
            for (int k = 0; k < 8; ++k)
                r = (r & 0x8000u) ? ((r << 1) ^ polynomial) : (r << 1);
            w->table[i] = static_cast<uint16_t>(r);
        }
    }
    crcReset(w);
    return w;
}

void crcDelete(CrcWriter** writer)
{
    if (writer == nullptr)
        return;
    delete *writer;
    *writer = nullptr;
}

int crcReset(CrcWriter* w)
{
    if (w == nullptr)
        return 0;
    w->reg = w->initial;
    w->fieldReserved = 0;
    for (int i = 0; i < w->regionCount; ++i)
        w->regions[i] = Region{kNotStarted, kOpen, 0, 0};
    return w->regionCount * 16;
}

int crcReserveField(CrcWriter* w)
{
    if (w == nullptr)
        return 0;
    int32_t highest = 0;
    const int pending = bitBufferGetMarkerCount(w->buffer);
    for (int i = 0; i < pending; ++i)
    {
        const int32_t id = bitBufferGetMarkerId(w->buffer, i);
        // The negative id closest to zero wins: with -128 and -127 pending, the new field gets
        // -126.
        if (id < 0 && (highest == 0 || id > highest))
            highest = id;
    }
    w->markerId = highest == 0 ? -128 : highest + 1;
    w->fieldReserved = 1;
    return bitBufferPutMarker(w->buffer, w->markerId, 0, w->width);
}

int crcStartRegion(CrcWriter* w, int index, int32_t length)
{
    if (length <= 0 && length != CRC_NO_LIMIT)
        length = 0;
    return startRegion(w, index, length, 0);
}

int crcStartRegionPadded(CrcWriter* w, int index, int32_t length)
{
    // CRC_NO_LIMIT is negative too and becomes 0 here, because padding needs a finite length.
    return startRegion(w, index, length <= 0 ? 0 : length, 1);
}

void crcEndRegion(CrcWriter* w, int index)
{
    if (w == nullptr || index < 0 || index >= w->regionCount)
        return;
    Region& r = w->regions[index];
    // The first close stands; closing again leaves the end where it was.
    if (r.start != kNotStarted && r.end == kOpen)
        r.end = bitBufferGetWritePos(w->buffer);
}

void crcCompute(CrcWriter* w)
{
    if (w == nullptr)
        return;
    bitBufferFlush(w->buffer);
    const uint16_t* words = nullptr;
    const int ringBits = bitBufferGetRing(w->buffer, &words) * 16;
    for (int i = 0; i < w->regionCount; ++i)
    {
        Region& r = w->regions[i];
        if (r.start == kNotStarted)
            continue;
        if (r.end == kOpen)
            r.end = bitBufferGetWritePos(w->buffer);
        // An end below the start means the region wrapped: in a ring of 4096 bits, start 4090 and
        // end 10 give end 4106, so 16 bits. Equal positions count as empty, so a region must stay
        // shorter than the ring.
        int64_t end = r.end < r.start ? static_cast<int64_t>(r.end) + ringBits : r.end;
        int64_t padding = 0;
        if (r.length != CRC_NO_LIMIT)
        {
            // For a region from 100 to 150, a length of 20 cuts the end to 120, while a length of
            // 80 leaves 30 bits of padding.
            const int64_t limit = static_cast<int64_t>(r.start) + r.length;
            if (limit < end)
                end = limit;
            else
                padding = limit - end;
        }
        if (ringBits > 0)
            feedRing(w, words, ringBits, r.start, static_cast<int>(end - r.start));
        if (r.padWithZeros && padding > 0)
            feedZeros(w, padding);
        // Marks the region as consumed, so that crcGetValue followed by crcFinish does not feed it
        // twice.
        r.start = kNotStarted;
    }
}

void crcFinish(CrcWriter* w)
{
    if (w == nullptr)
        return;
    crcCompute(w);
    if (w->fieldReserved)
        bitBufferFillMarker(w->buffer, w->markerId, w->reg & w->mask);
    w->fieldReserved = 0;
}

uint16_t crcGetValue(CrcWriter* w)
{
    if (w == nullptr)
        return 0;
    crcCompute(w);
    return static_cast<uint16_t>(w->reg & w->mask);
}

void crcSetValue(CrcWriter* w, uint16_t value)
{
    if (w != nullptr)
        w->reg = value;
}

int crcUsedRegions(const CrcWriter* w)
{
    if (w == nullptr)
        return 0;
    // With regions 0 and 2 started the result is 3; the gap at 1 is not noticed.
    for (int i = w->regionCount - 1; i >= 0; --i)
        if (w->regions[i].start != kNotStarted)
            return i + 1;
    return 0;
}
