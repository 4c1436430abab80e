/*
 * Checks the bit counts and section choices that countChannelBits puts into a SectionData. A
 * Channel holds a made-up quantised spectrum with its band layout. Tests edit the spectrum,
 * refresh the band maxima, and then count. The result is compared with figures reached another
 * way: the cheapest book per band from countBandBits, the bits that writeChannel puts into a real
 * bit buffer, and the spectrum read back by a test decoder. The maxima must be refreshed after an
 * edit and before a count, because both the counter and the writer work from them.
 */
#include "SectionData.h"
#include "HuffmanTestDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{

// Owns the counter's working memory for the length of one test, and the same scratch serves
// repeated counts. Do not copy it, since two destructors would then be given the same pointer.
struct Scratch
{
    // EXPECT is used because a fatal ASSERT returns from the function, which a constructor does
    // not allow.
    Scratch() { EXPECT_EQ(createBitCountScratch(&s), 0); }
    ~Scratch() { deleteBitCountScratch(&s); }
    BitCountScratch* s = nullptr;
};

// A channel's quantised spectrum with its band layout.
struct Channel
{
    int windowSequence = WINDOW_SEQUENCE_LONG;
    int sfbCnt = 0;
    // Distance in bands from one group to the next, coded or not.
    int sfbPerGroup = 0;
    // Bands actually coded at the start of each group; those from here up to sfbPerGroup are left
    // out of the sections.
    int maxSfbPerGroup = 0;
    // Start line of each band plus one closing entry, so it has sfbCnt + 1 elements and band b
    // covers offsets[b] up to offsets[b + 1].
    std::vector<int> offsets;
    std::vector<int> spectrum;
    // Largest magnitude in each band, derived from the spectrum by updateMax; zero marks a silent
    // band.
    std::vector<int> maxValue;
    std::vector<int> scf;

    // Bands of the given widths, repeated for each group.
    static Channel make(const std::vector<int>& widths, int groups, int windowSequence)
    {
        Channel c;
        c.windowSequence = windowSequence;
        c.sfbPerGroup = static_cast<int>(widths.size());
        c.sfbCnt = c.sfbPerGroup * groups;
        c.maxSfbPerGroup = c.sfbPerGroup;
        c.offsets.push_back(0);
        // Offsets keep rising across groups: widths {4, 8} in two groups give 0, 4, 12, 16, 24, so
        // band b of group g has index g * sfbPerGroup + b.
        for (int g = 0; g < groups; ++g)
            for (int w : widths)
                c.offsets.push_back(c.offsets.back() + w);
        c.spectrum.assign(static_cast<size_t>(c.offsets.back()), 0);
        c.scf.assign(static_cast<size_t>(c.sfbCnt), 0);
        c.updateMax();
        return c;
    }

    // Call this after every change to the spectrum. A stale maximum would make the counter and
    // writeChannel treat a band as silent or coded when it is not.
    void updateMax()
    {
        maxValue.assign(static_cast<size_t>(sfbCnt), 0);
        for (int b = 0; b < sfbCnt; ++b)
            for (int i = offsets[static_cast<size_t>(b)]; i < offsets[static_cast<size_t>(b) + 1]; ++i)
                maxValue[static_cast<size_t>(b)] =
                    std::max(maxValue[static_cast<size_t>(b)], std::abs(spectrum[static_cast<size_t>(i)]));
    }

    // Without scalefactors a null pointer is passed, and the total then covers section headers and
    // spectral codes alone.
    int count(BitCountScratch* s, SectionData& out, bool withScf = true) const
    {
        return countChannelBits(s, spectrum.data(), maxValue.data(), withScf ? scf.data() : nullptr,
                                windowSequence, sfbCnt, maxSfbPerGroup, sfbPerGroup, offsets.data(), &out);
    }
};

// Writes section data, scalefactors and spectrum the way the channel stream writer follows a
// SectionData; returns the bits of each part.
struct Written
{
    int side = 0, scalefactors = 0, spectral = 0;
};

// Writes the three parts one after another and takes each size as the growth of the buffer's bit
// count, so a mismatch can be pinned to one part.
Written writeChannel(const Channel& c, const SectionData& sd, BitBuffer* b)
{
    Written w;
    const bool shortWindows = sd.windowSequence == WINDOW_SEQUENCE_SHORT;
    const int lengthBits = shortWindows ? 3 : 5;
    // The all-ones length means "add this and read on": 7 for short windows, 31 for the others.
    const int escape = (1 << lengthBits) - 1;
    int before = bitBufferGetBitCount(b);
    for (int i = 0; i < sd.noOfSections; ++i)
    {
        bitBufferPutBits(b, static_cast<uint32_t>(sd.section[i].codeBook), 4);
        int n = sd.section[i].sfbCnt;
        // The comparison includes equality because a length must end on a value below the escape.
        // A run of 31 long bands is written as 31 then 0, which makes 4 + 5 + 5 = 14 bits.
        while (n >= escape)
        {
            bitBufferPutBits(b, static_cast<uint32_t>(escape), lengthBits);
            n -= escape;
        }
        bitBufferPutBits(b, static_cast<uint32_t>(n), lengthBits);
    }
    w.side = bitBufferGetBitCount(b) - before;

    before = bitBufferGetBitCount(b);
    // Starting from the first coded band's own scalefactor makes its delta 0. If no section is
    // coded, firstScf keeps the caller's value, which must still be a valid index here.
    int last = sd.noOfSections > 0 ? c.scf[static_cast<size_t>(sd.firstScf)] : 0;
    for (int i = 0; i < sd.noOfSections; ++i)
    {
        const SectionInfo& s = sd.section[i];
        // Sections with book 0 carry no scalefactors, and they leave the running value untouched.
        if (s.codeBook == 0)
            continue;
        for (int band = s.sfbStart; band < s.sfbStart + s.sfbCnt; ++band)
        {
            int delta = 0;
            // A silent band inside a coded section still takes a code, but a zero delta; its own
            // scalefactor is ignored and last stays as it was.
            if (c.maxValue[static_cast<size_t>(band)] != 0)
            {
                delta = last - c.scf[static_cast<size_t>(band)];
                last = c.scf[static_cast<size_t>(band)];
            }
            EXPECT_EQ(writeScalefactorDelta(delta, b), 0);
        }
    }
    w.scalefactors = bitBufferGetBitCount(b) - before;

    before = bitBufferGetBitCount(b);
    for (int i = 0; i < sd.noOfSections; ++i)
    {
        const SectionInfo& s = sd.section[i];
        for (int band = s.sfbStart; band < s.sfbStart + s.sfbCnt; ++band)
        {
            const int start = c.offsets[static_cast<size_t>(band)];
            EXPECT_EQ(writeSpectralBand(c.spectrum.data() + start,
                                        c.offsets[static_cast<size_t>(band) + 1] - start, s.codeBook, b),
                      0);
        }
    }
    w.spectral = bitBufferGetBitCount(b) - before;
    return w;
}

// Sections cover the coded bands of every group in order, and never cross a group boundary.
void expectCoverage(const Channel& c, const SectionData& sd)
{
    // Walks groups and sections side by side. A section that runs over its group's coded bands
    // pushes band past the end and fails the check after the inner loop.
    int i = 0;
    for (int g = 0; g < c.sfbCnt; g += c.sfbPerGroup)
    {
        int band = g;
        while (band < g + c.maxSfbPerGroup)
        {
            // Guards the index into the section array; a failure returns from this helper only,
            // and the calling test carries on.
            ASSERT_LT(i, sd.noOfSections);
            EXPECT_EQ(sd.section[i].sfbStart, band);
            band += sd.section[i].sfbCnt;
            ++i;
        }
        EXPECT_EQ(band, g + c.maxSfbPerGroup);
    }
    EXPECT_EQ(i, sd.noOfSections);
}

const std::vector<int> kLongWidths = {4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  8,  8,  8,
                                      12, 12, 12, 12, 16, 16, 16, 20, 20, 24, 24, 28, 28, 32, 32, 32, 32,
                                      32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 128};

} // namespace

TEST(SectionData, SideInfoCosts)
{
    // Columns are bands in the section, window sequence and expected bits. Sequence 2 takes 3-bit
    // lengths: 7 bands cost 4 + 3 + 3 = 10. The others take 5-bit lengths: 62 bands cost 4 + 3 * 5
    // = 19.
    const int cases[][3] = {{1, 0, 9},   {30, 0, 9},  {31, 0, 14}, {61, 0, 14}, {62, 0, 19},
                            {64, 0, 19}, {1, 2, 7},   {6, 2, 7},   {7, 2, 10},  {13, 2, 10},
                            {14, 2, 13}, {16, 2, 13}, {49, 1, 14}, {49, 3, 14}};
    for (const auto& c : cases)
        EXPECT_EQ(sectionSideInfoBits(c[0], c[1]), c[2]) << c[0] << " " << c[1];
    EXPECT_EQ(initSectionSideInfoTables(), 0);
}

TEST(SectionData, SilentLongChannelIsOneSection)
{
    Scratch s;
    Channel c = Channel::make(kLongWidths, 1, WINDOW_SEQUENCE_LONG);
    ASSERT_EQ(c.sfbCnt, 49);
    ASSERT_EQ(c.offsets.back(), 1024);
    SectionData sd{};
    // A non-zero start value shows whether the count touches the field.
    sd.firstScf = 7;
    // 49 bands need one escape: 4 bits for the book, then 31 and 18 in 5 bits each.
    EXPECT_EQ(c.count(s.s, sd), 14);
    ASSERT_EQ(sd.noOfSections, 1);
    EXPECT_EQ(sd.section[0].codeBook, 0);
    EXPECT_EQ(sd.section[0].sfbCnt, 49);
    EXPECT_EQ(sd.sideInfoBits, 14);
    EXPECT_EQ(sd.huffmanBits, 0);
    EXPECT_EQ(sd.scalefacBits, 0);
    EXPECT_EQ(sd.firstScf, 7); // no coded section: left as it was
    EXPECT_EQ(sd.noOfGroups, 1);
}

TEST(SectionData, NeighboursMergeWhenOneBookIsCheaper)
{
    Scratch s;
    // A silent band next to a band with one small value: separately book 0 and a small book with two
    // section headers; together one book and one header cost less.
    Channel c = Channel::make({4, 4}, 1, WINDOW_SEQUENCE_LONG);
    c.spectrum[4] = 1;
    c.updateMax();
    SectionData sd{};
    const int total = c.count(s.s, sd, false);
    BandBitCounts a, b;
    countBandBits(c.spectrum.data(), 4, 0, a);
    countBandBits(c.spectrum.data() + 4, 4, 1, b);
    int joint = HUFF_INVALID_BITS;
    int jointBook = -1;
    // The strict comparison keeps the lowest book among equals, matching the rule
    // TiesGoToTheLowerBook checks.
    for (int k = 0; k < 12; ++k)
        if (a[k] + b[k] < joint)
        {
            joint = a[k] + b[k];
            jointBook = k;
        }
    // The 18 is two section headers of 9 bits, 4 for the book and 5 for a length below 31.
    const int separate = *std::min_element(a, a + 12) + *std::min_element(b, b + 12) + 18;
    // Confirms the premise first: if merging were not cheaper with these values, the checks below
    // would prove nothing.
    ASSERT_LT(joint + 9, separate);
    ASSERT_EQ(sd.noOfSections, 1);
    EXPECT_EQ(sd.section[0].codeBook, jointBook);
    EXPECT_EQ(sd.section[0].sfbCnt, 2);
    EXPECT_EQ(total, joint + 9);

    // A wide silent band next to a loud one stays apart: coding the silence with book 11 would cost
    // far more than a second section header.
    Channel far = Channel::make({32, 4}, 1, WINDOW_SEQUENCE_LONG);
    far.spectrum[32] = 300;
    far.spectrum[33] = -200;
    far.updateMax();
    far.count(s.s, sd, false);
    ASSERT_EQ(sd.noOfSections, 2);
    EXPECT_EQ(sd.section[0].codeBook, 0);
    EXPECT_EQ(sd.section[1].codeBook, 11);
}

TEST(SectionData, TiesGoToTheLowerBook)
{
    Scratch s;
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial)
    {
        Channel c = Channel::make({8}, 1, WINDOW_SEQUENCE_LONG);
        // Limits run from 1 to 15, twenty trials each, so that different sets of books can code
        // the band.
        const int limit = 1 + trial % 15;
        // Gives values from -limit to limit: with limit 1 the remainder is 0 to 2, shifted to -1
        // to 1.
        for (int& v : c.spectrum)
            v = static_cast<int>(rng() % static_cast<unsigned>(2 * limit + 1)) - limit;
        c.updateMax();
        SectionData sd{};
        c.count(s.s, sd, false);
        BandBitCounts counts;
        countBandBits(c.spectrum.data(), 8, c.maxValue[0], counts);
        const int least = *std::min_element(counts, counts + 12);
        // std::find stops at the first match, hence at the lowest book number with the least cost.
        const int lowest = static_cast<int>(std::find(counts, counts + 12, least) - counts);
        ASSERT_EQ(sd.section[0].codeBook, lowest) << "trial " << trial;
    }
}

// Random channels, long and grouped short: the counts equal what a writer following the sections
// writes, sections stay inside their groups, and the greedy merge never costs more than one
// section per band.
TEST(SectionData, CountsEqualWrittenBitsOverRandomChannels)
{
    Scratch s;
    std::mt19937 rng(99);
    CHuffmanTestDecoder decoder;
    // If the decoder's tables cannot be loaded, the read-back is skipped while the comparisons of
    // counts still run.
    const bool canDecode = decoder.load(CHuffmanTestDecoder::defaultDir());
    for (int trial = 0; trial < 120; ++trial)
    {
        const bool shortWindows = trial % 2 == 1;
        Channel c =
            shortWindows
                ? Channel::make({4, 4, 4, 4, 4, 8, 8, 8, 12, 12, 12, 16, 16, 16}, 3, WINDOW_SEQUENCE_SHORT)
                : Channel::make(kLongWidths, 1, trial % 4 == 0 ? WINDOW_SEQUENCE_LONG : WINDOW_SEQUENCE_STOP);
        // At least one band per group is coded. Bands above the limit may still hold non-zero
        // lines, which neither the count nor the writer may include.
        c.maxSfbPerGroup = 1 + static_cast<int>(rng() % static_cast<unsigned>(c.sfbPerGroup));
        // Five styles against a layout cycle of four give twenty pairings, so each style meets
        // long, stop and short windows.
        const int style = trial % 5;
        for (size_t i = 0; i < c.spectrum.size(); ++i)
        {
            const unsigned r = rng() % 100;
            int magnitude = 0;
            if (style == 0)
                magnitude = r < 10 ? 1 : 0; // sparse
            else if (style == 1)
                magnitude = static_cast<int>(r % 3);
            else if (style == 2)
                magnitude = r < 50 ? 0 : static_cast<int>(rng() % 13);
            else if (style == 3)
                magnitude = r < 95 ? static_cast<int>(r % 2) : static_cast<int>(rng() % 3000);
            else
                magnitude = static_cast<int>(rng() % 40);
            c.spectrum[i] = (rng() % 2) ? magnitude : -magnitude;
        }
        // Silent stretches make book 0 sections.
        for (int band = 0; band < c.sfbCnt; ++band)
            if (rng() % 4 == 0)
                for (int i = c.offsets[static_cast<size_t>(band)];
                     i < c.offsets[static_cast<size_t>(band) + 1]; ++i)
                    c.spectrum[static_cast<size_t>(i)] = 0;
        // Values from 40 to 69 keep differences within 29, well inside the limit of 60, so the
        // scalefactor count stays valid.
        for (int& v : c.scf)
            v = 40 + static_cast<int>(rng() % 30);
        c.updateMax();

        SectionData sd{};
        const int total = c.count(s.s, sd);
        expectCoverage(c, sd);
        EXPECT_EQ(total, sd.sideInfoBits + sd.huffmanBits + sd.scalefacBits);

        BitBuffer* b = bitBufferCreate(1 << 17);
        const Written w = writeChannel(c, sd, b);
        EXPECT_EQ(w.side, sd.sideInfoBits) << "trial " << trial;
        EXPECT_EQ(w.scalefactors, sd.scalefacBits) << "trial " << trial;
        EXPECT_EQ(w.spectral, sd.huffmanBits) << "trial " << trial;

        // Upper bound for the merge: each coded band in a section of its own with its cheapest
        // book. Scalefactor bits stay out of both sides, because a silent band merged into a coded
        // section gains a zero delta.
        int perBand = 0;
        for (int g = 0; g < c.sfbCnt; g += c.sfbPerGroup)
            for (int band = g; band < g + c.maxSfbPerGroup; ++band)
            {
                BandBitCounts counts;
                const int start = c.offsets[static_cast<size_t>(band)];
                countBandBits(c.spectrum.data() + start, c.offsets[static_cast<size_t>(band) + 1] - start,
                              c.maxValue[static_cast<size_t>(band)], counts);
                perBand += *std::min_element(counts, counts + 12) + sectionSideInfoBits(1, c.windowSequence);
            }
        EXPECT_LE(sd.sideInfoBits + sd.huffmanBits, perBand) << "trial " << trial;

        if (canDecode)
        {
            // Skip the side information and scalefactors, then decode every band back.
            bitBufferGetBits(b, 0);
            // Reads in steps of at most 32 bits; 70 bits go as 32, 32 and 6.
            for (int n = w.side + w.scalefactors; n > 0; n -= std::min(n, 32))
                bitBufferGetBits(b, std::min(n, 32));
            for (int i = 0; i < sd.noOfSections; ++i)
            {
                const SectionInfo& sec = sd.section[i];
                for (int band = sec.sfbStart; band < sec.sfbStart + sec.sfbCnt; ++band)
                {
                    const int start = c.offsets[static_cast<size_t>(band)];
                    const int width = c.offsets[static_cast<size_t>(band) + 1] - start;
                    const std::vector<int> expected(c.spectrum.begin() + start,
                                                    c.spectrum.begin() + start + width);
                    // Book 0 puts no bits in the stream, so there is nothing to decode; the band
                    // must simply be all zero.
                    if (sec.codeBook == 0)
                    {
                        EXPECT_EQ(expected, std::vector<int>(static_cast<size_t>(width), 0));
                        continue;
                    }
                    std::vector<int> back;
                    ASSERT_TRUE(decoder.decodeBand(b, sec.codeBook, width, back));
                    ASSERT_EQ(back, expected) << "trial " << trial << " band " << band;
                }
            }
            // Every written bit must have been used up, which also catches spectral bits beyond
            // the last band.
            EXPECT_EQ(bitBufferGetBitCount(b), 0);
        }
        EXPECT_EQ(bitBufferGetStatus(b), nullptr);
        bitBufferDelete(&b);
    }
}

TEST(SectionData, ScalefactorDifferencesAndTheirLimit)
{
    Scratch s;
    Channel c = Channel::make({4, 4, 4, 4}, 1, WINDOW_SEQUENCE_LONG);
    c.spectrum = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    // The silent band's 50 is a decoy: using it would give deltas of 50 and -40 instead of 0 and
    // 10.
    c.scf = {100, 50, 90, 30};
    c.updateMax();
    SectionData sd{};
    c.count(s.s, sd);
    // Deltas: 0 for the first coded band, 0 for the silent band (last unchanged), 100 - 90 = 10, then
    // 90 - 30 = 60 at the limit.
    EXPECT_EQ(sd.firstScf, 0);
    // The second zero delta also shows that the silent band was merged into a coded section; in a
    // book 0 section it would cost nothing here.
    EXPECT_EQ(sd.scalefacBits,
              scalefactorDeltaBits(0) * 2 + scalefactorDeltaBits(10) + scalefactorDeltaBits(60));

    // A difference of 61 cannot be coded: the count says so instead of reading past the book.
    c.scf[3] = 29;
    const int total = c.count(s.s, sd);
    EXPECT_EQ(sd.scalefacBits, HUFF_INVALID_BITS);
    // The total is the invalid marker itself, not a sum that includes it.
    EXPECT_EQ(total, HUFF_INVALID_BITS);
}

TEST(SectionData, MalformedLayoutsAreRefused)
{
    Scratch s;
    // Seventy offsets, four lines apart, describe 69 bands. The 72-band case is larger than these
    // arrays, so it has to be refused before they are read.
    std::vector<int> offsets(70);
    for (size_t i = 0; i < offsets.size(); ++i)
        offsets[i] = static_cast<int>(4 * i);
    const std::vector<int> spectrum(280, 0);
    const std::vector<int> maxValue(70, 0);
    struct Case
    {
        int sfbCnt, maxSfbPerGroup, sfbPerGroup;
    };
    const Case refused[] = {
        {69, 69, 69}, // more bands than a channel has
        {65, 5, 13},  // the same in groups
        {72, 4, 8},   // nine groups
        {10, 5, 0},   // no group stride
        {10, 6, 5},   // more bands per group than a group has
        {10, 3, 4},   // bands that are not whole groups
        {-1, 0, 1},   {8, -1, 8},
    };
    for (const Case& c : refused)
    {
        SectionData sd{};
        // Starts non-zero so that the check below shows a refusal resets the section count.
        sd.noOfSections = 5;
        EXPECT_EQ(countChannelBits(s.s, spectrum.data(), maxValue.data(), nullptr, WINDOW_SEQUENCE_LONG,
                                   c.sfbCnt, c.maxSfbPerGroup, c.sfbPerGroup, offsets.data(), &sd),
                  HUFF_INVALID_BITS)
            << c.sfbCnt << " " << c.maxSfbPerGroup << " " << c.sfbPerGroup;
        EXPECT_EQ(sd.noOfSections, 0);
    }
    // The largest layouts that fit are counted.
    SectionData sd{};
    EXPECT_LT(countChannelBits(s.s, spectrum.data(), maxValue.data(), nullptr, WINDOW_SEQUENCE_LONG, 64, 64,
                               64, offsets.data(), &sd),
              HUFF_INVALID_BITS);
    EXPECT_EQ(sd.noOfSections, 1);
    EXPECT_LT(countChannelBits(s.s, spectrum.data(), maxValue.data(), nullptr, WINDOW_SEQUENCE_SHORT, 64, 8,
                               8, offsets.data(), &sd),
              HUFF_INVALID_BITS);
    // All bands are silent, yet there are eight sections because none may cross a group boundary.
    EXPECT_EQ(sd.noOfSections, 8);
    // An empty channel is valid even with a zero group stride and costs nothing, unlike the
    // refused case of ten bands with no stride.
    EXPECT_EQ(countChannelBits(s.s, spectrum.data(), maxValue.data(), nullptr, WINDOW_SEQUENCE_LONG, 0, 0, 0,
                               offsets.data(), &sd),
              0);
    // Deleting a scratch that was never created must be harmless.
    BitCountScratch* none = nullptr;
    deleteBitCountScratch(&none);
}
