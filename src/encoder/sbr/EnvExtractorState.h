#pragma once
// The per-channel state the SBR analysis keeps between frames, as the estimation reads it, and when a
// decoder plays an added sinusoid.

#include "SbrRecords.h"

// The rows of the last coded frame kept beside the coded one: as far back as a click's quiet is looked for.
constexpr int SBR_TAIL_ROWS = 16;

struct SbrEnvExtractor
{
    float** energyRows; // 2 x columns rows: the coded frame, then the newest energies (look-ahead)
    float** tailRows;   // the last coded frame's last SBR_TAIL_ROWS rows, just before the coded frame's first
    float** qmfReal;    // columns + columns / 2 rows: history, then the frame's new columns
    float** qmfImag;
    float** columnReal; // 2 x columns rows: the QMF samples of the energy rows
    float** columnImag;
    int* bandCompensation; // SBR_MAX_FREQ_BANDS
    int energyReadOffset;
    int energyWriteOffset;
    int qmfReadOffset;
    int qmfWriteOffset;
    int columns;
    int channels;
    int slotLength;
    int sentHarmonic[SBR_MAX_FREQ_BANDS]; // the added sinusoids a decoder plays at the end of the last frame
    // Per high-resolution band, the channel of the partial its added sinusoid carries from a band beside it
    // in this frame (-1: its own band's).
    int partialChannel[SBR_MAX_FREQ_BANDS];
    // The input's peak over the coded frame's columns before the input resampler, on the samples' scale
    // (0: not known, or no resampler), for this frame only.
    double inputPeak;
    // The input's strongest column energy (every channel) over the frames coded so far, falling slowly:
    // what the channel's decoded peak is held against.
    double loudestColumn;
};

// First envelope of the grid in which a decoder starts a new added sinusoid: the transient envelope,
// or the first envelope when the grid has none (-1); a sinusoid already playing goes on from the first.
inline int sinusoidStartEnvelope(const SbrFrameGrid* grid)
{
    return grid->shortenedEnvelope > 0 ? grid->shortenedEnvelope : -1;
}

// Whether a decoder plays the added sinusoid of high-resolution band k in envelope e.
inline bool sinusoidPlays(const SbrEnvData* env, const int* sent, const SbrFrameGrid* grid, int k, int e)
{
    return env->addHarmonicFlag && env->addHarmonic[k] != 0 &&
           (sent[k] != 0 || e >= sinusoidStartEnvelope(grid));
}
