#pragma once

// Scalefactor band partitions of the twelve core rates, generated from the shared offsets file.
struct SwbTable
{
    int sampleRate;
    int longBandCount;
    const int* longOffsets; // longBandCount + 1 entries, 0 .. 1024
    int shortBandCount;
    const int* shortOffsets; // shortBandCount + 1 entries, 0 .. 128
};

extern const SwbTable swbTables[];
extern const int swbTableCount;

// The table of an exact rate, or null.
const SwbTable* swbTableForRate(int sampleRate);
