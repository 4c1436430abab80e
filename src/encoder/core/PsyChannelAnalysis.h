#pragma once

#include "PsyState.h"

// Thresholds at or above this are effectively unlimited (one float step below 3.4028235e36).
constexpr float psyUnlimitedThreshold = 3.4028232762376986e36f;

// Transform, band energies and masking thresholds of one channel for the sequence its block
// switching chose; advances the channel's delay line by one frame.
void psyAnalyseChannel(PsyChannel* channel, const PsyElementSetup* setup);
