/*
 * Splits a channel's bands into Huffman sections and counts the bits they take. In each window
 * group the bands are priced in every book, neighbours with the same best book are joined, and
 * then the adjacent pair with the largest saving is merged until no merge saves bits. Within a
 * group bands are numbered from 0 and a section is addressed by its first band; finished sections
 * are appended with absolute band numbers. Scalefactor bits are counted last, because they depend
 * on which sections ended up with book 0.
 */
#include "SectionData.h"

#include <new>

// After a merge the row at a section's first band holds the sums of the whole section, and the
// rows of the bands taken in are stale. The sfbStart of a section's last band leads back to its
// first one.
struct BitCountScratch
{
    BandBitCounts bandCounts[SECTION_MAX_BANDS]; // by band within the current window group
    int mergeGain[SECTION_MAX_BANDS];
    SectionInfo work[SECTION_MAX_BANDS]; // sections of the group, addressed by their first band
};

namespace
{

inline int saturatedAdd(int a, int b)
{
    // Summed in 64 bits so that it cannot wrap before the cap is applied.
    const long long sum = static_cast<long long>(a) + b;
    return sum > HUFF_INVALID_BITS ? HUFF_INVALID_BITS : static_cast<int>(sum);
}

// Lowest book with the smallest count; ties go to the lower book. Book 11 when none can code it.
int bestBook(const BandBitCounts counts, int* bits)
{
    int best = HUFF_ESCAPE_BOOK;
    int least = HUFF_INVALID_BITS;
    for (int b = 0; b < HUFF_NUM_BOOKS; ++b)
    {
        if (counts[b] < least)
        {
            least = counts[b];
            best = b;
        }
    }
    *bits = least;
    return best;
}

// Smallest book-by-book sum of two rows, never above the invalid count.
int mergedBits(const BandBitCounts a, const BandBitCounts b)
{
    int least = HUFF_INVALID_BITS;
    for (int k = 0; k < HUFF_NUM_BOOKS; ++k)
    {
        const int sum = saturatedAdd(a[k], b[k]);
        if (sum < least)
            least = sum;
    }
    return least;
}

void addRow(BandBitCounts into, const BandBitCounts from)
{
    for (int k = 0; k < HUFF_NUM_BOOKS; ++k)
        into[k] = saturatedAdd(into[k], from[k]);
}

// Bits saved by joining two adjacent sections, negative when a common book costs more than the
// spared side information. For long windows, 3 bands with 40 spectral bits and 4 bands with 30
// cost 49 and 39; if the best common book needs 75, the joint section costs 84 and the gain is 4.
int mergeGain(BitCountScratch* s, int left, int right, int windowSequence)
{
    const SectionInfo& l = s->work[left];
    const SectionInfo& r = s->work[right];
    const int joint = mergedBits(s->bandCounts[left], s->bandCounts[right]) +
                      sectionSideInfoBits(l.sfbCnt + r.sfbCnt, windowSequence);
    return l.sectionBits + r.sectionBits - joint;
}

// Expects sections that cover the group without gaps and whose sectionBits include side
// information. Each merge removes one section, so there are at most bands - 1 of them; among equal
// gains the leftmost wins.
void mergeSectionsGreedy(BitCountScratch* s, int bands, int windowSequence)
{
    SectionInfo* sec = s->work;
    for (int i = 0; i < bands; i += sec[i].sfbCnt)
        if (i + sec[i].sfbCnt < bands)
            s->mergeGain[i] = mergeGain(s, i, i + sec[i].sfbCnt, windowSequence);

    for (;;)
    {
        int best = -1;
        int bestGain = 0;
        for (int i = 0; i < bands; i += sec[i].sfbCnt)
        {
            if (i + sec[i].sfbCnt < bands && s->mergeGain[i] > bestGain)
            {
                bestGain = s->mergeGain[i];
                best = i;
            }
        }
        if (best < 0)
            return;

        const int right = best + sec[best].sfbCnt;
        sec[best].sfbCnt += sec[right].sfbCnt;
        // The gain was the separate cost minus the joint one, so this yields the joint cost
        // without searching the books again.
        sec[best].sectionBits = sec[best].sectionBits + sec[right].sectionBits - bestGain;
        addRow(s->bandCounts[best], s->bandCounts[right]);
        sec[best + sec[best].sfbCnt - 1].sfbStart = best; // back link from the last band

        // Only the pairs that touch the new section have changed; the other gains stay valid. The
        // band before best is the last of the left section, so its back link gives that section's
        // first band.
        if (best > 0)
        {
            const int left = sec[best - 1].sfbStart;
            s->mergeGain[left] = mergeGain(s, left, best, windowSequence);
        }
        if (best + sec[best].sfbCnt < bands)
            s->mergeGain[best] = mergeGain(s, best, best + sec[best].sfbCnt, windowSequence);
    }
}

void buildGroupSections(BitCountScratch* s, const int* quantSpec, const int* maxValueInSfb, int firstBand,
                        int bands, int windowSequence, const int* sfbOffset, SectionData* out)
{
    SectionInfo* sec = s->work;
    for (int i = 0; i < bands; ++i)
    {
        const int band = firstBand + i;
        countBandBits(quantSpec + sfbOffset[band], sfbOffset[band + 1] - sfbOffset[band], maxValueInSfb[band],
                      s->bandCounts[i]);
        sec[i] = SectionInfo{-1, i, 1, HUFF_INVALID_BITS};
        sec[i].codeBook = bestBook(s->bandCounts[i], &sec[i].sectionBits);
    }

    // Neighbours that already share their best book form one section.
    for (int i = 0; i < bands; i += sec[i].sfbCnt)
    {
        // Joining equal best books needs no gain test: their spectral bits simply add up, the
        // shared book stays the best, and one set of side information is saved.
        for (int j = i + sec[i].sfbCnt; j < bands && sec[j].codeBook == sec[i].codeBook;
             j = i + sec[i].sfbCnt)
        {
            sec[i].sfbCnt += sec[j].sfbCnt;
            sec[i].sectionBits = saturatedAdd(sec[i].sectionBits, sec[j].sectionBits);
            addRow(s->bandCounts[i], s->bandCounts[j]);
        }
        // Added only after the joining, since side information is due once per section and depends
        // on its length.
        sec[i].sectionBits =
            saturatedAdd(sec[i].sectionBits, sectionSideInfoBits(sec[i].sfbCnt, windowSequence));
        sec[i + sec[i].sfbCnt - 1].sfbStart = i;
    }

    mergeSectionsGreedy(s, bands, windowSequence);

    for (int i = 0; i < bands; i += sec[i].sfbCnt)
    {
        int bits = 0;
        SectionInfo info = sec[i];
        // The merges kept only counts and bits up to date, so the codebook is chosen here from the
        // summed row.
        info.codeBook = bestBook(s->bandCounts[i], &bits);
        info.sfbStart = firstBand + i;
        const int side = sectionSideInfoBits(info.sfbCnt, windowSequence);
        out->huffmanBits = saturatedAdd(out->huffmanBits, info.sectionBits - side);
        out->sideInfoBits += side;
        out->section[out->noOfSections++] = info;
    }
}

} // namespace

int createBitCountScratch(BitCountScratch** scratch)
{
    *scratch = new (std::nothrow) BitCountScratch{};
    return *scratch == nullptr ? 1 : 0;
}

// Accepts null and an already deleted scratch; storing null makes a second call do nothing.
void deleteBitCountScratch(BitCountScratch** scratch)
{
    if (scratch == nullptr)
        return;
    delete *scratch;
    *scratch = nullptr;
}

int initSectionSideInfoTables()
{
    return 0;
}

// A length field at its maximum is followed by another one, so 30 bands of a long window cost 9
// bits but 31 cost 14; with short windows 6 bands cost 7 and 7 cost 10.
int sectionSideInfoBits(int bandCount, int windowSequence)
{
    if (windowSequence == WINDOW_SEQUENCE_SHORT)
        return 4 + 3 * (bandCount / 7 + 1);
    return 4 + 5 * (bandCount / 31 + 1);
}

int countChannelBits(BitCountScratch* scratch, const int* quantSpec, const int* maxValueInSfb,
                     const int* scalefactors, int windowSequence, int sfbCnt, int maxSfbPerGroup,
                     int sfbPerGroup, const int* sfbOffset, SectionData* section)
{
    // Cleared before the layout check so that a refused call leaves no sections behind.
    section->noOfSections = 0;
    section->sideInfoBits = 0;
    section->huffmanBits = 0;
    section->scalefacBits = 0;
    // A layout the records cannot hold is refused whole: a clipped count would not be what the
    // writer writes.
    const bool malformed =
        sfbCnt < 0 || sfbCnt > SECTION_MAX_BANDS || maxSfbPerGroup < 0 ||
        (sfbCnt > 0 && (sfbPerGroup <= 0 || maxSfbPerGroup > sfbPerGroup || sfbCnt % sfbPerGroup != 0 ||
                        sfbCnt / sfbPerGroup > SECTION_MAX_GROUPS));
    if (malformed)
        return HUFF_INVALID_BITS;

    section->windowSequence = windowSequence;
    section->sfbCnt = sfbCnt;
    section->sfbPerGroup = sfbPerGroup;
    section->noOfGroups = sfbPerGroup > 0 ? sfbCnt / sfbPerGroup : 0;
    section->maxSfbPerGroup = maxSfbPerGroup;
    section->noOfSections = 0;
    section->sideInfoBits = 0;
    section->huffmanBits = 0;

    if (maxSfbPerGroup > 0)
    {
        // Sections do not cross window groups, and the bands of a group from maxSfbPerGroup on get
        // none.
        for (int g = 0; g < sfbCnt; g += sfbPerGroup)
        {
            const int bands = g + maxSfbPerGroup <= sfbCnt ? maxSfbPerGroup : sfbCnt - g;
            buildGroupSections(scratch, quantSpec, maxValueInSfb, g, bands, windowSequence, sfbOffset,
                               section);
        }
    }

    section->scalefacBits = 0;
    if (scalefactors != nullptr)
    {
        int first = -1;
        for (int i = 0; i < section->noOfSections && first < 0; ++i)
            if (section->section[i].codeBook != 0)
                first = section->section[i].sfbStart;
        if (first >= 0)
        {
            section->firstScf = first;
            // Starting from the first band's own scalefactor makes its delta 0.
            int last = scalefactors[first];
            for (int i = 0; i < section->noOfSections; ++i)
            {
                const SectionInfo& s = section->section[i];
                if (s.codeBook == 0)
                    continue;
                for (int b = s.sfbStart; b < s.sfbStart + s.sfbCnt; ++b)
                {
                    int delta = 0;
                    // An all-zero band inside a coded section still takes a codeword but leaves
                    // last alone: with scalefactors 60, 57, 62 and the middle band zero, the
                    // deltas are 0, 0 and -2.
                    if (maxValueInSfb[b] != 0)
                    {
                        delta = last - scalefactors[b];
                        last = scalefactors[b];
                    }
                    section->scalefacBits = saturatedAdd(section->scalefacBits, scalefactorDeltaBits(delta));
                }
            }
        }
    }
    return saturatedAdd(saturatedAdd(section->sideInfoBits, section->huffmanBits), section->scalefacBits);
}
