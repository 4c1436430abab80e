#pragma once
// Levels at which the analyses judge what a decoder can rebuild from the low band it patches up.

// Below this ratio of a band's energy to that of the low band patched into it the source holds next to
// nothing of the input (30 dB).
inline constexpr double kSbrStarvedSource = 1000.0;

inline bool sbrStarvedSource(double source, double target)
{
    return source * kSbrStarvedSource < target;
}

// Energy fall from the first channel above the crossover to the next that marks the skirt of a
// component the core carries just below the crossover.
inline constexpr double kSbrSkirtFall = 4.0;

// The first channel above the crossover (here) holds such a skirt: the core's last channel (below) at
// least as loud, the channel above far quieter.
inline bool sbrCoreSkirt(double below, double here, double above)
{
    return below >= here && here > kSbrSkirtFall * above;
}
