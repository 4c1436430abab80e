#pragma once
// The core spreads a switch over its short block, ahead of the input's own, and plays a starved band's
// source as its coding noise: what the holds look for around an envelope, as far as that reaches.

#include "HoldMeasures.h"

// The core does not play a switch at the input's own sample: its short block spreads the switched low band
// over the block, so that its tone stands at full level where the input's low band is still rising, and
// the click's copies placed there sum with it. The copies are held against the low band's strongest
// magnitude within one short block of the core either side (128 of its samples at half the output rate).
constexpr int kCoreSwitchSpread = 256;

// Whether envelope e's strongest column (channels 0..top-1) stands 30 dB over the mean column of the
// envelope before it: a click out of silence, as speech and music rarely leave the range that quiet.
bool outOfSilence(float* const* rows, int top, const SbrFrameGrid* grid, int slotLength, int e);
// Whether envelope e's strongest column stands that far over the quietest of the columns in the reach before
// it: a click out of silence whose rise reaches into the envelope before, which that envelope's mean no
// longer shows; dense content leaves no column that quiet. The reach runs on into the last frame's columns
// (tail).
bool outOfQuiet(float* const* rows, float* const* tail, int top, const SbrFrameGrid* grid, int slotLength,
                int e);
// Whether the envelope's strongest column (channels 0..top-1) stands 20 dB over the quietest column of the
// envelope or of the reach before it: a click out of quiet, its onset in the envelope or its body carried
// into it. Less than the 30 dB out of silence: clicks a few ms apart leave their gaps to the QMF windows'
// overlap, and a click over a quiet bed stands out of the bed alone.
bool clickInOrBefore(float* const* rows, float* const* tail, int top, int start, int stop);

// Whether the rebuilt range (kx..top-1) holds the share of the low band's energy over the envelope in which
// the crest cut takes a low crest's samples' peak, from the columns: a look before the synthesis.
bool noiseShare(float* const* rows, int kx, int top, int start, int stop);

// Whether the tone of channels lo..hi-1 switched on or off in the columns before the envelope as far back
// as a sinusoid's hold looks for the switch's click, beyond the slot the switching test looks at. The core
// plays the click a column or two late: past the border, beside the sinusoid at the tone's full level.
bool switchedBefore(float* const* rows, float* const* tail, int lo, int hi, int start, int slotLength);

// Whether the input's low band holds a tone of the band's level (mean: its mean column) anywhere in the
// rows the frame keeps, the last frame's tail included (low: each row's low-band energy, from the tail's
// first row on): a tone hopping between the core and a sinusoid's band. The core codes its side of the
// hop in windows longer than the tone's stay, and plays that tone's coding noise through the sinusoid's
// stay as well, where the input holds the sinusoid's tone alone.
bool coreToneInReach(float* const* rows, float* const* tail, const double* low, int lo, int hi, double mean,
                     int numRows);
