#pragma once
// Levels at which the analyses judge what a decoder can rebuild from the low band it patches up.

// Below this ratio of a band's energy to that of the low band patched into it the source holds next to
// nothing of the input (30 dB).
inline constexpr double kSbrStarvedSource = 1000.0;

// Energy fall from the first channel above the crossover to the next that marks the skirt of a
// component the core carries just below the crossover.
inline constexpr double kSbrSkirtFall = 4.0;
