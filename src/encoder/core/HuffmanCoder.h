#pragma once
// Bit counting and writing with the spectral Huffman codebooks 1 .. 11 and the scalefactor book.
//
// A band is a run of consecutive quantised values whose length is a multiple of 4. Book 0 stands
// for an all-zero band: it costs nothing and writes nothing.

#include "BitBuffer.h"

enum
{
    HUFF_NUM_BOOKS = 12,
    HUFF_ESCAPE_BOOK = 11,
    HUFF_MAX_ESCAPE_VALUE = 8191, // largest magnitude an escape sequence carries
    HUFF_MAX_SCF_DELTA = 60,
    HUFF_INVALID_BITS = 0x1FFFFFFF // a book that cannot code the band; sums saturate here
};

// Cost of one band under books 0 .. 11, sign bits and escapes included.
typedef int BandBitCounts[HUFF_NUM_BOOKS];

// Fills counts for the band in one pass; maxAbs is the band's largest absolute value (computed by
// the caller). Book 11 is invalid when a magnitude exceeds HUFF_MAX_ESCAPE_VALUE. Returns 0.
int countBandBits(const int* values, int width, int maxAbs, BandBitCounts counts);

// Writes the band's codewords, sign bits and escapes with codeBook. Book 0 and books above 11 write
// nothing. Returns 0, or 1 (nothing written) when a value does not fit the book.
int writeSpectralBand(const int* values, int width, int codeBook, BitBuffer* buffer);

// Length of the scalefactor codeword of delta; HUFF_INVALID_BITS beyond +-60.
int scalefactorDeltaBits(int delta);

// Writes the codeword of delta and returns 0; returns 1 without writing beyond +-60.
int writeScalefactorDelta(int delta, BitBuffer* buffer);
