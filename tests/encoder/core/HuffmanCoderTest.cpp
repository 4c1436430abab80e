/*
 * Checks the Huffman coder from three sides: the compiled code tables, the bit counts predicted
 * for a band, and the bits really written. The tables are tested for being complete prefix codes
 * and compared with the standard's files. Bands are then counted, written to a bit buffer and read
 * back by CHuffmanTestDecoder, which works from those files rather than the compiled tables. Book
 * 0 stands for the scalefactor book in the table tests, but for a band without spectral data in
 * the band tests.
 */
#include "HuffmanCoder.h"
#include "BitStrings.h"
#include "HuffmanTables.h"
#include "HuffmanTestDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace
{

// Largest magnitude each book can hold, indexed by book number. Book 11 reaches 8191 through its
// longest escape, 4096 plus twelve bits of at most 4095.
const int kLargest[12] = {0, 1, 1, 2, 2, 4, 4, 7, 7, 12, 12, 8191};

// A view of one compiled book. It points into the coder's own tables and owns nothing.
struct Book
{
    const uint32_t* codes;
    const uint32_t* lengths;
    int entries;
    int shift; // 16 for the odd book of a packed pair, 0 otherwise
};

// Two neighbouring books share one length table, the odd one in the upper 16 bits of each word and
// the even one in the lower. The entry counts follow from the tuples: 81 is 3^4 or 9^2, then 8^2,
// 13^2 and 17^2, and 121 covers the differences -60 to 60.
Book compiledBook(int book)
{
    switch (book)
    {
    case 1:
        return {kHuffCode1, kHuffLength12, 81, 16};
    case 2:
        return {kHuffCode2, kHuffLength12, 81, 0};
    case 3:
        return {kHuffCode3, kHuffLength34, 81, 16};
    case 4:
        return {kHuffCode4, kHuffLength34, 81, 0};
    case 5:
        return {kHuffCode5, kHuffLength56, 81, 16};
    case 6:
        return {kHuffCode6, kHuffLength56, 81, 0};
    case 7:
        return {kHuffCode7, kHuffLength78, 64, 16};
    case 8:
        return {kHuffCode8, kHuffLength78, 64, 0};
    case 9:
        return {kHuffCode9, kHuffLength910, 169, 16};
    case 10:
        return {kHuffCode10, kHuffLength910, 169, 0};
    case 11:
        return {kHuffCode11, kHuffLength11, 289, 0};
    default:
        return {kHuffCodeScf, kHuffLengthScf, 121, 0};
    }
}

// A packed word 0x00050003 would give 5 with shift 16 and 3 with shift 0. The mask removes the odd
// book's length when the even one is read.
int compiledLength(const Book& b, int index)
{
    return static_cast<int>((b.lengths[index] >> b.shift) & 0xFFFFu);
}

// Returns 0 for an empty band. INT32_MIN must not be passed, since its negation does not fit an
// int; the random bands stay within 8191.
int maxAbsOf(const std::vector<int>& v)
{
    int m = 0;
    for (int x : v)
        m = std::max(m, x < 0 ? -x : x);
    return m;
}

// Ties a bit buffer to a scope, so that an ASSERT that leaves the test early still frees it. A
// copy would delete the same buffer twice, so pass the inner pointer on instead.
struct Buffer
{
    Buffer() : b(bitBufferCreate(1 << 16)) {}
    ~Buffer() { bitBufferDelete(&b); }
    BitBuffer* b;
};

} // namespace

// Every compiled book (index 0 here: the scalefactor book) is a complete prefix code.
TEST(HuffmanTables, CompiledBooksAreCompletePrefixCodes)
{
    for (int book = 0; book <= 11; ++book)
    {
        const Book b = compiledBook(book);
        std::vector<std::string> words;
        // A one-bit code adds 2^31, a two-bit code 2^30. A complete code adds up to exactly 2^32,
        // which is one more than 32 bits can hold, hence the 64-bit sum.
        uint64_t kraft = 0; // sum of 2^(32 - length)
        for (int i = 0; i < b.entries; ++i)
        {
            const int length = compiledLength(b, i);
            ASSERT_GE(length, 1);
            ASSERT_LE(length, 19);
            ASSERT_EQ(b.codes[i] >> length, 0u) << "book " << book << " index " << i;
            words.push_back(binary(b.codes[i], length));
            kraft += uint64_t{1} << (32 - length);
        }
        EXPECT_EQ(kraft, uint64_t{1} << 32) << "book " << book;
        // After sorting, words that start with a given word follow it directly, so comparing
        // neighbours is enough to find any prefix.
        std::sort(words.begin(), words.end());
        for (size_t i = 0; i + 1 < words.size(); ++i)
            EXPECT_NE(words[i + 1].compare(0, words[i].size(), words[i]), 0)
                << "book " << book << ": " << words[i] << " is a prefix of " << words[i + 1];
    }
}

TEST(HuffmanTables, CompiledBooksMatchTheTableFiles)
{
    CHuffmanTestDecoder decoder;
    // The test command provides the standard tables: without them this is a failure, not a pass.
    ASSERT_TRUE(decoder.load(CHuffmanTestDecoder::defaultDir()))
        << "standard tables not available: " << decoder.error();
    for (int book = 0; book <= 11; ++book)
    {
        const Book b = compiledBook(book);
        ASSERT_EQ(static_cast<int>(decoder.book(book).size()), b.entries) << book;
        for (int i = 0; i < b.entries; ++i)
        {
            EXPECT_EQ(compiledLength(b, i), decoder.book(book)[i].first) << book << " " << i;
            EXPECT_EQ(b.codes[i], decoder.book(book)[i].second) << book << " " << i;
        }
    }
}

TEST(HuffmanCoder, CountsOfSmallBands)
{
    struct Case
    {
        std::vector<int> values;
        std::vector<int> counts;
    };
    // All-zero band: one quadruple or two pairs at the all-zero codeword's length, no signs.
    const Case allZero{{0, 0, 0, 0}, {0, 1, 3, 1, 4, 2, 8, 2, 10, 2, 12, 8}};
    BandBitCounts counts;
    countBandBits(allZero.values.data(), 4, 0, counts);
    // Book 0 costs nothing. Books 1 to 4 code the band as one quadruple and the others as two
    // pairs: book 11 spends 4 bits on a zero pair, which makes 8.
    for (int b = 0; b < 12; ++b)
        EXPECT_EQ(counts[b], allZero.counts[static_cast<size_t>(b)]) << b;

    // Largest magnitude decides which books are counted.
    const struct
    {
        int maxAbs;
        int firstValid;
    } ranges[] = {{1, 1}, {2, 3},  {3, 5},   {4, 5},   {5, 7},   {7, 7},
                  {8, 9}, {12, 9}, {13, 11}, {15, 11}, {16, 11}, {8191, 11}};
    for (const auto& r : ranges)
    {
        const std::vector<int> band = {r.maxAbs, 0, -1, 0};
        countBandBits(band.data(), 4, r.maxAbs, counts);
        EXPECT_EQ(counts[0], HUFF_INVALID_BITS) << r.maxAbs;
        for (int b = 1; b < 12; ++b)
            EXPECT_EQ(counts[b] == HUFF_INVALID_BITS, b < r.firstValid) << r.maxAbs << " book " << b;
    }

    // Beyond what an escape carries no book is valid.
    for (int value : {8192, -8192, INT32_MIN, INT32_MAX})
    {
        // The limit 8192 is passed for all four values, because the magnitude of INT32_MIN has no
        // int of its own.
        const std::vector<int> huge = {value, 0, 0, 0};
        countBandBits(huge.data(), 4, 8192, counts);
        EXPECT_EQ(counts[11], HUFF_INVALID_BITS) << value;
    }
}

TEST(HuffmanCoder, EscapeSequences)
{
    const Book b11 = compiledBook(11);
    struct Case
    {
        int value;
        std::string escape;
    };
    // An escape is n ones, a zero, then n + 4 bits holding the magnitude less 2^(n+4). For 17, n
    // is 0 and the rest is 1, "0001"; for 32, n is 1 and the rest is 0; for 8191, n is 8 and the
    // rest is 4095.
    const Case cases[] = {
        {16, "0"
             "0000"},
        {17, "0"
             "0001"},
        {31, "0"
             "1111"},
        {32, "10"
             "00000"},
        {8191, "111111110"
               "111111111111"},
        {-4096, "111111110"
                "000000000000"},
    };
    for (const Case& c : cases)
    {
        Buffer buf;
        const int band[4] = {c.value, 0, 0, 0};
        ASSERT_EQ(writeSpectralBand(band, 4, 11, buf.b), 0) << c.value;
        // The pair (16, 0) in a book of 17 by 17 entries, where 16 announces an escape. Its
        // codeword is followed by the sign and then the escape; the zero pair that completes the
        // band has no sign bits.
        const int index = 17 * 16;
        const std::string expected = binary(b11.codes[index], compiledLength(b11, index)) +
                                     (c.value < 0 ? "1" : "0") + c.escape +
                                     binary(b11.codes[0], compiledLength(b11, 0));
        EXPECT_EQ(bitsOf(buf.b), expected) << c.value;

        BandBitCounts counts;
        countBandBits(band, 4, c.value < 0 ? -c.value : c.value, counts);
        EXPECT_EQ(counts[11], static_cast<int>(expected.size())) << c.value;
    }
}

TEST(HuffmanCoder, ScalefactorDeltas)
{
    struct Case
    {
        int delta;
        int status;
        std::string bits;
    };
    // Differences beyond 60 either way are refused with status 1, leave the buffer empty and count
    // as HUFF_INVALID_BITS.
    const Case cases[] = {
        {0, 0, "0"},
        {-60, 0, binary(0x3ffe8, 18)},
        {60, 0, binary(0x7fff3, 19)},
        {61, 1, ""},
        {-61, 1, ""},
        {100000, 1, ""},
    };
    for (const Case& c : cases)
    {
        Buffer buf;
        EXPECT_EQ(writeScalefactorDelta(c.delta, buf.b), c.status) << c.delta;
        EXPECT_EQ(bitsOf(buf.b), c.bits) << c.delta;
        EXPECT_EQ(scalefactorDeltaBits(c.delta),
                  c.status ? HUFF_INVALID_BITS : static_cast<int>(c.bits.size()));
    }
}

TEST(HuffmanCoder, BooksThatWriteNothingOrRefuse)
{
    // These book numbers report success and write no bits, even though the band is not zero.
    const int band[4] = {1, -1, 0, 2};
    for (int book : {0, 12, 13, -1})
    {
        Buffer buf;
        EXPECT_EQ(writeSpectralBand(band, 4, book, buf.b), 0);
        EXPECT_EQ(bitBufferGetBitCount(buf.b), 0) << book;
    }
    // A value the book cannot hold is refused instead of read past the book's table.
    for (int book : {1, 2, 5, 7, 9})
    {
        Buffer buf;
        // One more than the book holds, for example 5 for book 5.
        const int big[4] = {kLargest[book] + 1, 0, 0, 0};
        EXPECT_EQ(writeSpectralBand(big, 4, book, buf.b), 1) << book;
        EXPECT_EQ(bitBufferGetBitCount(buf.b), 0) << book;
    }
    Buffer buf;
    // The oversized value sits in the second pair, so looking at the first tuple alone would not
    // catch it.
    const int tooBig[4] = {0, 0, -8192, 0};
    EXPECT_EQ(writeSpectralBand(tooBig, 4, 11, buf.b), 1);
}

// For random bands of every size class, what each valid book writes takes exactly the counted bits
// and decodes (with the table files) to the band's values.
TEST(HuffmanCoder, CountedBitsEqualWrittenBitsAndDecodeBack)
{
    CHuffmanTestDecoder decoder;
    // Kept for later instead of asserted here, so that the counts are still compared when the
    // table files cannot be loaded. The assertion after the loop then fails the test.
    const bool canDecode = decoder.load(CHuffmanTestDecoder::defaultDir());
    // The fixed seed makes the same bands come up in every run, so a reported trial number can be
    // reproduced.
    std::mt19937 rng(2024);
    int decoded = 0;
    for (int trial = 0; trial < 600; ++trial)
    {
        // The nine limits take turns, each getting at least 66 of the 600 trials. Widths are
        // multiples of 4 from 4 to 32, which suits quadruples and pairs alike.
        const int limit = std::vector<int>{1, 2, 4, 7, 12, 15, 16, 100, 8191}[static_cast<size_t>(trial % 9)];
        const int width = 4 * (1 + static_cast<int>(rng() % 8));
        std::vector<int> band(static_cast<size_t>(width));
        for (int& v : band)
        {
            // About a quarter of the values are forced to zero, a quarter are negated and the rest
            // stay positive.
            const int r = static_cast<int>(rng() % 4);
            v = r == 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(limit + 1)) * (r == 1 ? -1 : 1);
        }
        BandBitCounts counts;
        countBandBits(band.data(), width, maxAbsOf(band), counts);
        for (int book = 1; book < 12; ++book)
        {
            const bool fits = maxAbsOf(band) <= kLargest[book];
            ASSERT_EQ(counts[book] != HUFF_INVALID_BITS, fits) << "trial " << trial << " book " << book;
            if (!fits)
                continue;
            Buffer buf;
            ASSERT_EQ(writeSpectralBand(band.data(), width, book, buf.b), 0);
            ASSERT_EQ(bitBufferGetBitCount(buf.b), counts[book]) << "trial " << trial << " book " << book;
            if (!canDecode)
                continue;
            std::vector<int> back;
            ASSERT_TRUE(decoder.decodeBand(buf.b, book, width, back))
                << "trial " << trial << " book " << book;
            ASSERT_EQ(back, band) << "trial " << trial << " book " << book;
            // Nothing may be left over: a stray bit would not show in the decoded values.
            ASSERT_EQ(bitBufferGetBitCount(buf.b), 0);
            ++decoded;
        }
    }
    ASSERT_TRUE(canDecode) << "counts checked; decoding impossible: " << decoder.error();
    EXPECT_GT(decoded, 0);
}

TEST(HuffmanCoder, ScalefactorCodesDecodeBack)
{
    CHuffmanTestDecoder decoder;
    // The test command provides the standard tables: without them this is a failure, not a pass.
    ASSERT_TRUE(decoder.load(CHuffmanTestDecoder::defaultDir()))
        << "standard tables not available: " << decoder.error();
    // All 121 codes go into one buffer back to back, so a wrong length would also upset the codes
    // after it.
    Buffer buf;
    for (int delta = -60; delta <= 60; ++delta)
        ASSERT_EQ(writeScalefactorDelta(delta, buf.b), 0);
    for (int delta = -60; delta <= 60; ++delta)
    {
        // Outside the valid range, so a value left unset cannot pass for a decoded one.
        int back = 1000;
        ASSERT_TRUE(decoder.decodeScalefactor(buf.b, back));
        EXPECT_EQ(back, delta);
    }
}

// Without the table files the decoding tests skip; the loader says which folder it looked in.
TEST(HuffmanTables, MissingTableFolderIsReported)
{
    CHuffmanTestDecoder decoder;
    const std::string dir = std::string(KESTROM_BINARY_DIR) + "/no-such-tables";
    EXPECT_FALSE(decoder.load(dir));
    EXPECT_NE(decoder.error().find(dir), std::string::npos) << decoder.error();
}
