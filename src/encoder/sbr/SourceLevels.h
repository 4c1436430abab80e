#pragma once
// Levels at which the analyses judge what a decoder can rebuild from the low band it patches up.

// Below this ratio of a band's energy to that of the low band patched into it the source holds next to
// nothing of the input (30 dB).
inline constexpr double kSbrStarvedSource = 1000.0;

inline bool sbrStarvedSource(double source, double target)
{
    return source * kSbrStarvedSource < target;
}

// A tone between two QMF channels leaves each of them within 6 dB of the other: a channel this far under
// its neighbour (or closer) may hold part of the neighbour's tone; one further under holds its leakage.
inline constexpr float kSbrSplitToneShare = 0.25f;

// Energy fall from the first channel above the crossover to the next that marks the skirt of a
// component the core carries just below the crossover (20 dB): a tone's leakage falls that steeply a
// channel past its neighbour, while a spectrum falling with frequency mostly falls a few dB a channel.
// A voice's formant can end as steeply: the skirt only keeps a sinusoid off the first band, whose level
// stays the input's.
inline constexpr double kSbrSkirtFall = 100.0;

// The core runs at half the rate: its Nyquist falls on channel 32 of the analysis, and its downsampler's
// transition band takes the channel under it (a tone there comes out of the core 20-40 dB down). Whether
// the core carries what the input holds in channel k: a crossover at the core's Nyquist leaves its last
// channel to neither.
inline constexpr int kSbrCoreNyquistChannel = 32;
inline bool sbrCoreCarries(int k)
{
    return k < kSbrCoreNyquistChannel - 1;
}

// The first channel above the crossover kx (here) holds such a skirt: the core's last channel (below) one it
// carries and at least as loud, the channel above far quieter.
inline bool sbrCoreSkirt(int kx, double below, double here, double above)
{
    return sbrCoreCarries(kx - 1) && below >= here && here > kSbrSkirtFall * above;
}
