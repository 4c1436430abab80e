#pragma once
// Whether a decoder's rebuild of an envelope could pass the channel's bound at all: every hold applies only
// where it could, and a hold on a copied band only where the band is loud enough to move the decoded peak.

#include "HoldMeasures.h"

// A switch: the columns span 20 dB.
constexpr double kSwitchRange = 100.0;

// Marks in quiet the copied bands too quiet for a hold to move the decoded peak, against the envelope's
// strongest column or the loudest the channel has played.
void quietBands(float* const* rows, const int* table, int nb, int start, int stop, double loudest,
                bool* quiet);

// Whether the decoder's rebuild of the range may pass the channel's bound in the envelope: its decoded
// peak 3 dB over the loudest the channel was given, worked out from the columns.
// x: the channel's extractor (its columns), or nullptr; tail: the last frame's last rows, or nullptr;
// lowResTable: the low-resolution bands, whatever the envelope's; loudest: the channel's loudest column so
// far; ahead: the loudest column of the frame and its look-ahead, worked out here on first need (negative
// until then).
bool rebuiltCanOvershoot(const SbrEnvExtractor* x, float* const* rows, float* const* tail,
                         const int* indexVector, const int* table, int nb, const int* lowResTable,
                         int numLowRes, int start, int stop, int numRows, double loudest, double* ahead);
