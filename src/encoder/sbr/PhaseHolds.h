#pragma once
// What a decoder plays apart keeps no phase. A tone and its switch's click, a wave's partials, a tone on the
// border of two bands or moving between the core and a sinusoid: coherent in the input, they never sum over
// its peak there; played apart they drift into phase and sum in amplitude. The sinusoid holds (beside a
// click, at a switch, astride a border, beside the core's tone) and the lines' bound it.

#include "HoldMeasures.h"

// A tone switched on or off leaves a click around its edge, coherent with the tone in the input: the
// two never sum over the tone's peak there. A decoder plays the added sinusoid and rebuilds the click
// from the low band's, with no phase relation between them; where they meet in phase the output rises
// by the click's peak over the tone's. In an envelope where a sinusoid switches, the bands rebuilt
// from the low band are held together to a strongest column 26 dB under the sinusoid's: the click
// gathers its column's energy into a few samples, and with the low band's own part of it, which the
// core plays in phase with the tone, it then stays within the tone's peak plus 3 dB.
constexpr double kClickUnderSwitchingTone = 0.0025;
// A switch this far under a sinusoid's level (50 dB) leaves its rounding alone: its click gathers a column's
// energy into a few of the column's 64 samples, up to 18 dB over their mean, and still adds under 0.3 dB to
// the sinusoid's peak.
constexpr double kSwitchUnderSinusoid = 1e-5;
// A tone stands out of the other bands where all of their columns together hold less than 6 dB over its.
constexpr double kToneOverNeighbours = 0.25;
// The deepest a sinusoid beside a click is held (3 dB).
constexpr double kLeastSinusoidCut = 0.5;

// A tone moving between the core and a sinusoid's band within the envelope (a glide over the crossover, or
// out of a band just above it into the core): in some column the core's channels just under the crossover
// hold at least the band's mean column while the band holds under a tenth of them. The decoder plays the
// sinusoid at the envelope's mean level there too, beside the core's tone at its full level. Unlike a
// switch's click, that low band is the tone itself, with which the sinusoid keeps no phase: the hold takes
// the sinusoid as far down as the peak needs.
bool toneInCoreBeside(float* const* rows, int kx, int lo, int hi, int start, int stop);

// A tone hopping between the core and a sinusoid's band, at any distance from the crossover: around the
// envelope some column holds the core's tone with the band under a tenth of it, and another the band's
// tone with the core under a tenth of it. The decoder plays the sinusoid at the envelope's mean level over
// the columns where the core's tone sounds, and its synthesis spreads the sinusoid's onset a few columns
// before the envelope: an overlap the input never has, summed with no phase. The core's tone is looked for
// as far back as the hold looks for the low band, and into the last frame's end (tail: its last two rows,
// or nullptr). The hold takes the sinusoid as far down as the peak needs, as for a glide.
bool toneHopsWithCore(float* const* rows, float* const* tail, int kx, int lo, int hi, int start, int stop,
                      int margin, int numRows);

// The factor (energy, at most 1) for the lines of summed amplitude lines beside the low band below kx.
double harmonicLinesCut(const SbrEnvExtractor* x, int kx, double lines, int start, int stop);
// The factor (energy, at most 1, at least -3 dB) for two sinusoids either side of one tone on their bands'
// shared border (channels lo..below and above..hi-1).
double straddlingSinusoidsCut(const SbrEnvExtractor* x, float* const* rows, int lo, int below, int above,
                              int hi, int start, int stop);

// Where a sinusoid switches on or off, the input's click around the switch is coherent with the tone and
// never sums over its peak; in the decoder the sinusoid keeps no phase with the click's parts beside it,
// the core's low band and the copies rebuilt from it, however far above the crossover the tone lies. The
// factors (energy, at most 1) for the copies (at least -6 dB) and, where those do not suffice, for the
// switching sinusoids (at least -3 dB) that keep the sinusoid's amplitude plus the peak of the low band and
// the copies within 1 dB of the input's peak, sample by sample. The decoder plays a sinusoid at its
// envelope's one level, the tone's mean: a tone that rings down or switches within the envelope plays under
// its input's peak there, by toneShare (its channels' mean column energy over their strongest column's).
struct SwitchCuts
{
    double copies = 1.0;
    double sinusoid = 1.0;
};

// The sinusoid beside a click and the switching sinusoids' cuts, as the frame's estimation passes share them.

double rememberedSinusoidBesideClick(const SbrEnvExtractor* x, int kx, int lo, int hi, int start, int stop,
                                     double least, bool anywhere);

SwitchCuts rememberedSwitchingSinusoidCuts(const SbrEnvExtractor* x, const int* indexVector,
                                           const double* gain, int kx, int top, uint64_t toneMask, int start,
                                           int stop, double toneShare);

// Whether the playing sinusoids' tone stands out of the rest of the input in the envelope, the low band
// included: then the input's peak is the tone's own, and whatever the decoder plays beside it adds to it.
bool toneStandsOut(float* const* rows, const int* table, int nb, const bool* carried, int start, int stop);
