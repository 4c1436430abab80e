#pragma once
// Copies follow their source in time. A source holding its energy in fewer columns or samples than the
// input's band (a click or switch in the low band, a source the input leaves starved, a source still holding
// a tone the band no longer holds) gathers the band's energy there: the source-limited energy (columns), the
// crest cut (samples), the misplaced-copy cut and the spill cut bound it.

#include "HoldMeasures.h"

// The decoder rebuilds a band without an added sinusoid from the low band it patches there, scaled to
// the envelope's mean energy: where that source holds its energy in a few QMF columns of the envelope
// (a click, the low band's part of a tone switched on or off) the scaled copy puts the band's whole
// energy there. The band's energy (energy, summed over the envelope) is held to what keeps the
// rebuilt band's strongest column at the input's strongest column of the band; a source spread like
// the band itself leaves it as it is.
// least: a column level the band may reach whatever its input holds there.
double sourceLimitedEnergy(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop,
                           double energy, double least = 0.0);

// A decoder's limiter holds a channel's gain within 1.5 dB over its limiter band's (whose borders are the
// low-resolution bands' and the patches'), and its boost gives the band back at most 2 dB of what that took.
constexpr double kLimiterRoom = 1.41254 * 1.584893;
// A part of a band whose rebuilt column stays this far under the band's strongest input column (20 dB).
constexpr double kPartUnderBand = 0.01;

// The deepest cut of a click's rebuilt bands for a source more peaked than the input (energy, -6 dB),
// where the band's source holds the input's own spread. A band whose source the input starves copies
// only the core's click there: it takes the whole cut.
constexpr double kLeastCrestCut = 0.25;
// A noise whose samples peak low beside its energy (uniform noise) leaves its band-limited magnitude over
// its own samples' peak, while the copies peak as Gaussian noise does: over the input's peak by the
// difference, so that with the low band near that peak they must go deeper than the least cut. Where the
// input's samples peak under its magnitude and the rebuilt range holds its share of the energy, the cut
// may go down to -12 dB.
constexpr double kLeastLowCrestCut = 0.0625;

// Share of a band's energy that a decoder puts into the strongest QMF column of the envelope: the
// band is rebuilt from the low band patched into it, shaped in time like that source.
double rebuiltPeakShare(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop);

// A decoder's gain (energy) for the copy of band lo..hi-1: its energy over its source's in the envelope.
double copyGain(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop,
                double energy);

// A low-resolution band is rebuilt spread evenly over its high-resolution parts, each a copy of its own
// source (the part rule in the estimation): a part the input leaves nearly empty plays its share there. That
// share can take the channel over its peak only by its amplitude meeting the rest: where the low band's
// samples' peak plus every band's amplitude in phase (each band at its strongest input column, and the
// parts of band j, channels li..ui-1, each at its copy's strongest column, at a squared amplitude of 2 E)
// stays within 2 dB of the input's samples' peak over the envelope, no meeting passes it and the band keeps
// its energy (a steady chord whose tone leaves a part empty). A wave's locked partials, whose input peaks
// far under their sum, and a copy gathered into a click's columns still take the part rule's cut.
bool spreadPartsCanPass(const SbrEnvExtractor* x, float* const* rows, const int* indexVector,
                        const int* table, int nb, int j, int li, int ui, const int* highRes, int numHighRes,
                        int start, int stop);
// The factor (energy, at most 1) for a copied band of one channel that holds the spill of the tone beside it,
// whose sinusoid the decoder plays at the tone's level.
double spillCopyBesideSinusoidCut(const SbrEnvExtractor* x, float* const* rows, double energy, int kx,
                                  int toneChannel, int spillChannel, int start, int stop);

// Whether the envelope holds a click the column sums cannot bound: the source's, or the switch of a
// tone whose band (of table, carried: those a sinusoid carries) is a copy.
bool rememberedClick(float* const* rows, const int* indexVector, const int* table, int nb,
                     const bool* carried, int start, int stop);

bool rememberedStarvedBand(float* const* rows, const int* indexVector, const int* table, int nb,
                           const bool* carried, int start, int stop);

// The crest cut; inputPeak takes the input's peak over the envelope, lowCrest whether its samples peak low,
// plainCut the cut the magnitude alone asks for (the crest cut itself where the samples do not peak low),
// deepest the deepest the least cut may go (1 where the copies have room), samplesOver whether the low
// band's samples alone stand over the sum's room.
double rememberedCrestCut(float* const* re, float* const* im, const int* indexVector, const double* gain,
                          int kx, int top, int start, int stop, int columns, bool afterClick,
                          double reference, double framePeak, double* inputPeak, bool* lowCrest,
                          double* plainCut, double* deepest, bool* samplesOver);

void rememberedMisplacedCut(float* const* rows, const int* indexVector, const int* table, int nb,
                            const bool* carried, const double* energies, int start, int stop, double loudest,
                            double* cuts);

// A low-resolution band is spread evenly over its channels: each high-resolution band in it takes its share
// of the energy, rebuilt from its own source. Where the input holds little there (a click's spread falling
// away from a tone) that share alone peaks over the input's; the band's energy (sum) is held to what each
// part allows, where that part's column would matter beside the band's (20 dB under the input's strongest
// column of the band, it adds 0.8 dB at most). A part whose copy holds little of the band's copy gets no more
// than the limiter lets its gain rise over the band's: a tone in one part and a copy starved beside it keep
// the tone's level. The limiter's band holds the part's patch in the band.
double spreadPartsEnergy(const SbrEnvExtractor* x, float* const* rows, const int* indexVector,
                         const int* table, int nb, int j, int li, int ui, const int* highRes, int numHighRes,
                         int start, int stop, double sum, bool steadyFrame);
