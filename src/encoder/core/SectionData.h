#pragma once
// Section selection of one channel: runs of scalefactor bands sharing one Huffman codebook, chosen
// by a greedy merge on exact bit costs. The channel stream writer follows the SectionData it fills,
// so the counts returned here equal the bits it writes.

#include "HuffmanCoder.h"

enum
{
    SECTION_MAX_BANDS = 64, // scalefactor bands of a channel over all window groups
    SECTION_MAX_GROUPS = 8, // window groups of a short frame
    WINDOW_SEQUENCE_LONG = 0,
    WINDOW_SEQUENCE_START = 1,
    WINDOW_SEQUENCE_SHORT = 2, // eight windows of 128 lines
    WINDOW_SEQUENCE_STOP = 3
};

struct SectionInfo
{
    int codeBook;    // 0 .. 11
    int sfbStart;    // absolute band index
    int sfbCnt;      // bands in the section
    int sectionBits; // spectral bits plus this section's side information
};

struct SectionData
{
    int windowSequence;
    int noOfGroups;
    int sfbCnt;
    int maxSfbPerGroup;
    int sfbPerGroup;
    int noOfSections;
    SectionInfo section[SECTION_MAX_BANDS]; // in bitstream order, group after group
    int sideInfoBits;                       // codebooks and section lengths
    int huffmanBits;                        // codewords, sign bits, escapes
    int scalefacBits;
    int firstScf; // first band of the first section whose codebook is not 0
};

// Per-instance scratch of countChannelBits (owned by the quantiser state).
struct BitCountScratch;

// Returns 0 and stores the scratch, or 1 and stores null when an allocation fails.
int createBitCountScratch(BitCountScratch** scratch);
void deleteBitCountScratch(BitCountScratch** scratch);

// Kept for the quantiser set-up: the side-information costs are a closed formula, so there is no
// shared table to fill. Returns 0.
int initSectionSideInfoTables();

// Bits of one section's codebook and length fields: 4 + 5 * (n / 31 + 1) for long windows,
// 4 + 3 * (n / 7 + 1) for short windows.
int sectionSideInfoBits(int bandCount, int windowSequence);

// Chooses the sections of one channel into section and returns sideInfoBits + huffmanBits +
// scalefacBits (saturating at HUFF_INVALID_BITS). scalefactors may be null: scalefacBits is then 0
// and firstScf is left as it was. A layout the records cannot hold (more than SECTION_MAX_BANDS
// bands, more than SECTION_MAX_GROUPS groups, maxSfbPerGroup above sfbPerGroup, bands that are not
// whole groups) is refused: HUFF_INVALID_BITS and no sections.
int countChannelBits(BitCountScratch* scratch, const int* quantSpec, const int* maxValueInSfb,
                     const int* scalefactors, int windowSequence, int sfbCnt, int maxSfbPerGroup,
                     int sfbPerGroup, const int* sfbOffset, SectionData* section);
