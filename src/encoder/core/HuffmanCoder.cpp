/*
 * Prices a band of quantised values under the Huffman books and writes a band with the book the
 * caller picked. countBandBits goes by the band's largest magnitude to countFromBook or
 * countEscapes, which add up table lengths and mark the books that cannot hold the band.
 * writeSpectralBand builds the same table indices, so its output matches the count for that book.
 * The length tables pack two books into a 32-bit word, the odd one in the upper half, except for
 * book 11 and the scalefactor book. No state is kept between calls.
 */
#include "HuffmanCoder.h"

#include "HuffmanTables.h"

namespace
{

inline int absolute(int v)
{
    return v < 0 ? -v : v;
}

// Index 16 announces an escape in book 11. The range test comes first, so absolute only ever sees
// -15 .. 15 here.
inline int clip16(int v)
{
    return (v >= 16 || v <= -16) ? 16 : absolute(v);
}

// Base-3 index 0 .. 80 of four values in -1 .. 1, sign included: 1, 0, -1, 0 gives 27 * 2 + 9 * 1
// + 3 * 0 + 1 = 64.
inline int signedQuad(const int* v)
{
    return 27 * (v[0] + 1) + 9 * (v[1] + 1) + 3 * (v[2] + 1) + (v[3] + 1);
}

// The same weights over magnitudes 0 .. 2, without the signs: 2, 0, -1, 0 gives 54 + 3 = 57.
inline int unsignedQuad(const int* v)
{
    return 27 * absolute(v[0]) + 9 * absolute(v[1]) + 3 * absolute(v[2]) + absolute(v[3]);
}

inline int nonZero(const int* v, int n)
{
    int count = 0;
    for (int k = 0; k < n; ++k)
        count += v[k] != 0;
    return count;
}

// Escape bits of one magnitude of 16 or more: 5 for 16 .. 31, two more per further doubling.
inline int escapeBits(int magnitude)
{
    // Has to agree with writeEscape: for 100, 100 >> 5 = 3 takes two rounds, so 5 + 4 = 9 bits.
    int bits = 5;
    for (int n = magnitude >> 5; n > 0; n >>= 1)
        bits += 2;
    return bits;
}

struct Accumulators
{
    // Every sum but l11 counts two books with one addition, each in a 16-bit half. The lower half
    // must stay below 65536, or it would carry into the other book's count.
    uint32_t l12 = 0, l34 = 0, l56 = 0, l78 = 0, l910 = 0, l11 = 0;
    int signs = 0;
};

void setInvalid(BandBitCounts counts, int first, int last)
{
    for (int b = first; b <= last; ++b)
        counts[b] = HUFF_INVALID_BITS;
}

// Which books a counter fills: 1 = all, 3 = books 3 .. 11, 5, 7, 9, 11 likewise.
void countPairs(const int* values, int width, int firstBook, Accumulators& acc)
{
    for (int i = 0; i + 2 <= width; i += 2)
    {
        const int y = values[i];
        const int z = values[i + 1];
        const int ay = absolute(y);
        const int az = absolute(z);
        // The guards also keep each index inside its table: this one holds only for values in -4
        // .. 4, the next only for magnitudes up to 7.
        if (firstBook <= 5)
            acc.l56 += kHuffLength56[9 * (y + 4) + (z + 4)];
        if (firstBook <= 7)
            acc.l78 += kHuffLength78[8 * ay + az];
        if (firstBook <= 9)
            acc.l910 += kHuffLength910[13 * ay + az];
        acc.l11 += kHuffLength11[17 * ay + az];
    }
}

void countQuads(const int* values, int width, int firstBook, Accumulators& acc)
{
    for (int i = 0; i + 4 <= width; i += 4)
    {
        if (firstBook <= 1)
            acc.l12 += kHuffLength12[signedQuad(values + i)];
        acc.l34 += kHuffLength34[unsignedQuad(values + i)];
    }
}

void storeCounts(const Accumulators& acc, int firstBook, BandBitCounts counts)
{
    if (firstBook <= 1)
    {
        counts[1] = static_cast<int>(acc.l12 >> 16);
        counts[2] = static_cast<int>(acc.l12 & 0xFFFFu);
    }
    if (firstBook <= 3)
    {
        // Books 3, 4 and 7 .. 11 code magnitudes, so each nonzero value costs one more bit for its
        // sign; in books 1, 2, 5 and 6 the codeword already tells the sign.
        counts[3] = static_cast<int>(acc.l34 >> 16) + acc.signs;
        counts[4] = static_cast<int>(acc.l34 & 0xFFFFu) + acc.signs;
    }
    if (firstBook <= 5)
    {
        counts[5] = static_cast<int>(acc.l56 >> 16);
        counts[6] = static_cast<int>(acc.l56 & 0xFFFFu);
    }
    if (firstBook <= 7)
    {
        counts[7] = static_cast<int>(acc.l78 >> 16) + acc.signs;
        counts[8] = static_cast<int>(acc.l78 & 0xFFFFu) + acc.signs;
    }
    if (firstBook <= 9)
    {
        counts[9] = static_cast<int>(acc.l910 >> 16) + acc.signs;
        counts[10] = static_cast<int>(acc.l910 & 0xFFFFu) + acc.signs;
    }
    counts[11] = static_cast<int>(acc.l11) + acc.signs;
}

// The counters by the band's largest magnitude: books that cannot hold it are not counted.
void countFromBook(const int* values, int width, int firstBook, BandBitCounts counts)
{
    Accumulators acc;
    acc.signs = nonZero(values, width);
    if (firstBook <= 3)
        countQuads(values, width, firstBook, acc);
    countPairs(values, width, firstBook, acc);
    // For firstBook 1 the range 1 .. 0 is empty; for 5 it marks books 1 .. 4.
    setInvalid(counts, 1, firstBook - 1);
    storeCounts(acc, firstBook, counts);
}

void countEscapes(const int* values, int width, BandBitCounts counts)
{
    uint32_t l11 = 0;
    int extra = 0;
    bool tooLarge = false;
    for (int i = 0; i + 2 <= width; i += 2)
    {
        // Book 11's lengths fill the whole word, so this sum needs no splitting.
        l11 += kHuffLength11[17 * clip16(values[i]) + clip16(values[i + 1])];
        for (int k = 0; k < 2; ++k)
        {
            const int v = values[i + k];
            // Both bounds are tested before absolute is taken. One value out of range voids book
            // 11 for the whole band, which leaves no valid book.
            if (v < -HUFF_MAX_ESCAPE_VALUE || v > HUFF_MAX_ESCAPE_VALUE)
                tooLarge = true;
            else if (absolute(v) >= 16)
                extra += escapeBits(absolute(v));
        }
    }
    setInvalid(counts, 1, 10);
    counts[11] = tooLarge ? HUFF_INVALID_BITS : static_cast<int>(l11) + nonZero(values, width) + extra;
}

// Book that counts first for each clipped maximum 0 .. 16; 16 means book 11 with escapes.
const int kFirstBook[17] = {1, 1, 3, 5, 5, 7, 7, 7, 9, 9, 9, 9, 9, 11, 11, 11, 16};

int largestAllowed(int codeBook)
{
    static const int kLargest[HUFF_NUM_BOOKS] = {0, 1, 1, 2, 2, 4, 4, 7, 7, 12, 12, HUFF_MAX_ESCAPE_VALUE};
    return kLargest[codeBook];
}

// Book 0 has no table, so callers must rule it out first, as writeSpectralBand does.
uint32_t codeOf(int book, int index)
{
    static const uint32_t* const kCodes[HUFF_NUM_BOOKS] = {nullptr,    kHuffCode1, kHuffCode2,  kHuffCode3,
                                                           kHuffCode4, kHuffCode5, kHuffCode6,  kHuffCode7,
                                                           kHuffCode8, kHuffCode9, kHuffCode10, kHuffCode11};
    return kCodes[book][index];
}

int lengthOf(int book, int index)
{
    static const uint32_t* const kLengths[HUFF_NUM_BOOKS] = {
        nullptr,       kHuffLength12, kHuffLength12, kHuffLength34,  kHuffLength34,  kHuffLength56,
        kHuffLength56, kHuffLength78, kHuffLength78, kHuffLength910, kHuffLength910, kHuffLength11};
    const uint32_t word = kLengths[book][index];
    // Book 11 is odd, but its table is not packed, so it must be caught before the parity picks a
    // half.
    if (book == HUFF_ESCAPE_BOOK)
        return static_cast<int>(word);
    return static_cast<int>((book & 1) ? word >> 16 : word & 0xFFFFu);
}

void writeSigns(const int* v, int n, BitBuffer* buffer)
{
    uint32_t signs = 0;
    int count = 0;
    for (int k = 0; k < n; ++k)
    {
        if (v[k] == 0)
            continue;
        // The first nonzero value ends up in the highest bit: -1, 0, 2, -3 gives 101, written in 3
        // bits.
        signs = (signs << 1) | (v[k] < 0 ? 1u : 0u);
        ++count;
    }
    if (count > 0)
        bitBufferPutBits(buffer, signs, count);
}

void writeEscape(int magnitude, BitBuffer* buffer)
{
    // n is the position of the leading bit minus 4. For 100 it is 2: prefix 110, then 100 - 64 =
    // 36 in 6 bits. The largest value, 8191, gives n = 8 and 9 + 12 = 21 bits.
    int n = 0;
    while ((magnitude >> (n + 5)) > 0)
        ++n;
    // n one-bits and a zero, then the magnitude without its leading bit in n + 4 bits.
    bitBufferPutBits(buffer, ((1u << n) - 1u) << 1, n + 1);
    bitBufferPutBits(buffer, static_cast<uint32_t>(magnitude - (1 << (n + 4))), n + 4);
}

} // namespace

// maxAbs must not be below the true maximum: under 16 it alone decides which tables are read, and
// the values are not checked again. A maximum of 3 starts at book 5; 16 or more goes to
// countEscapes. An all-zero band gets real counts for books 1 .. 11 beside the 0 for book 0.
int countBandBits(const int* values, int width, int maxAbs, BandBitCounts counts)
{
    counts[0] = maxAbs == 0 ? 0 : HUFF_INVALID_BITS;
    const int clipped = maxAbs < 0 ? 0 : (maxAbs > 16 ? 16 : maxAbs);
    const int first = kFirstBook[clipped];
    if (first == 16)
        countEscapes(values, width, counts);
    else
        countFromBook(values, width, first, counts);
    return 0;
}

int writeSpectralBand(const int* values, int width, int codeBook, BitBuffer* buffer)
{
    if (codeBook <= 0 || codeBook >= HUFF_NUM_BOOKS)
        return 0;
    // The whole band is tested before the first codeword goes out, so a rejected band leaves the
    // buffer as it was.
    const int largest = largestAllowed(codeBook);
    for (int i = 0; i < width; ++i)
        if (values[i] < -largest || values[i] > largest)
            return 1;

    switch (codeBook)
    {
    case 1:
    case 2:
        for (int i = 0; i + 4 <= width; i += 4)
        {
            const int index = signedQuad(values + i);
            bitBufferPutBits(buffer, codeOf(codeBook, index), lengthOf(codeBook, index));
        }
        break;
    case 3:
    case 4:
        for (int i = 0; i + 4 <= width; i += 4)
        {
            const int index = unsignedQuad(values + i);
            bitBufferPutBits(buffer, codeOf(codeBook, index), lengthOf(codeBook, index));
            writeSigns(values + i, 4, buffer);
        }
        break;
    case 5:
    case 6:
        for (int i = 0; i + 2 <= width; i += 2)
        {
            const int index = 9 * (values[i] + 4) + (values[i + 1] + 4);
            bitBufferPutBits(buffer, codeOf(codeBook, index), lengthOf(codeBook, index));
        }
        break;
    default:
    {
        // One more than the largest magnitude the pair index can hold: 7, 12, or 16 with the
        // escape index.
        const int stride = codeBook <= 8 ? 8 : (codeBook <= 10 ? 13 : 17);
        for (int i = 0; i + 2 <= width; i += 2)
        {
            const int y = values[i];
            const int z = values[i + 1];
            // Clipping changes values only for book 11. There -20, 3 gives index 17 * 16 + 3 =
            // 275, then signs 10, then the escape 0 0100 for 20.
            const int index = stride * clip16(y) + clip16(z);
            bitBufferPutBits(buffer, codeOf(codeBook, index), lengthOf(codeBook, index));
            writeSigns(values + i, 2, buffer);
            if (codeBook == HUFF_ESCAPE_BOOK)
            {
                // Both sign bits come before the first escape, and the escape of y before that of
                // z.
                if (absolute(y) >= 16)
                    writeEscape(absolute(y), buffer);
                if (absolute(z) >= 16)
                    writeEscape(absolute(z), buffer);
            }
        }
        break;
    }
    }
    return 0;
}

int scalefactorDeltaBits(int delta)
{
    if (delta < -HUFF_MAX_SCF_DELTA || delta > HUFF_MAX_SCF_DELTA)
        return HUFF_INVALID_BITS;
    // Deltas -60 .. 60 map to entries 0 .. 120, each a plain length.
    return static_cast<int>(kHuffLengthScf[delta + HUFF_MAX_SCF_DELTA]);
}

int writeScalefactorDelta(int delta, BitBuffer* buffer)
{
    if (delta < -HUFF_MAX_SCF_DELTA || delta > HUFF_MAX_SCF_DELTA)
        return 1;
    const int index = delta + HUFF_MAX_SCF_DELTA;
    bitBufferPutBits(buffer, kHuffCodeScf[index], static_cast<int>(kHuffLengthScf[index]));
    return 0;
}
