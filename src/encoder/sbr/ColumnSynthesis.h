#pragma once
// QMF columns put together again into samples, as the click and switching-tone analyses of the
// envelope estimation measure them: the analysis bank transposed, as a synthesis bank runs it (each
// column's selected channels summed into its 128 phases, then spread over its 640 samples by the
// window), each sample taking its columns in rising order, so every sample is the same sum wherever it
// is asked for.

#include <cstdint>
#include <vector>

// Samples of columns start..stop-1 (their samples centre on 64 t - 257; one column earlier for a click on
// the first border): from 64 start - 321 to 64 stop - 257. Channel k carries the values of channel
// channelOf[k] (none where negative) at gain[k] (1 without gains). columns: the columns held.
// Returns the sample count; x and y hold the real and imaginary parts in their first that many values
// (work buffers: they only grow, so that a call after a longer one fills no zeros anew).
int sbrSynthesizeColumns(float* const* re, float* const* im, const int* channelOf, const double* gain, int start,
                         int stop, int columns, std::vector<double>& x, std::vector<double>& y);

// The synthesis's samples stand at this many times the analysed input's (the analysis bank's gain times
// its transpose's): a peak read from the input's own samples compares with theirs at this scale.
constexpr double SBR_SYNTHESIS_SCALE = 64.0;

// Whether any sample of sbrSynthesizeColumns' synthesis has a nonzero squared magnitude, as sbrSamplePeak
// takes it (its peak over zero): the samples are taken a few blocks at a time, up to the first that has.
bool sbrColumnsSound(float* const* re, float* const* im, const int* channelOf, const double* gain, int start,
                     int stop, int columns);

// The same for the channels of mask at their own values and gain 1, kept for the columns held: the
// envelopes of one frame, and the estimation passes over it, share them. The samples of the last two
// calls stay valid until the next.
struct SbrSynthesized
{
    const double* x;
    const double* y;
    int samples;
};
SbrSynthesized sbrSynthesizeKept(float* const* re, float* const* im, uint64_t mask, int start, int stop,
                                 int columns);

// A bound, never under it, on the largest real sample |x| that sbrSynthesizeKept gives for the same
// arguments, from the columns' values alone (no synthesis): the window's largest sum over the columns a
// sample takes, times each column's largest phase value, which its channels' magnitudes bound. Once it
// passes over (the caller's room), infinity: the columns after it are not read.
double sbrKeptRealBound(float* const* re, float* const* im, uint64_t mask, int start, int stop, int columns,
                        double over);

// Whether sbrSynthesizeKept holds these samples already in the open frame (asking them costs no synthesis).
bool sbrKeptHolds(float* const* re, float* const* im, uint64_t mask, int start, int stop, int columns);

// Largest x^2 + y^2 over the samples; the same of the sums x + u, y + v.
double sbrSamplePeak(const double* x, const double* y, int samples);
double sbrSummedPeak(const double* x, const double* y, const double* u, const double* v, int samples);
// Largest |x| over the samples (the real samples a decoder plays).
double sbrRealPeak(const double* x, int samples);
// The sum of x^2 + y^2 over the samples, taken in their order.
double sbrSampleEnergy(const double* x, const double* y, int samples);

// The copies' amplitude factor, at most amplitude, that keeps the copies (cx, cy) times it plus the low
// band's strongest magnitude within spread samples either side under room, sample by sample.
double sbrCopiesWithinHeldRoom(const double* cx, const double* cy, const double* lx, const double* ly, int samples,
                               int spread, double room, double amplitude);

// The largest amplitude (at most amplitude) of the copies whose sum with the low band, sample by sample,
// keeps within room in magnitude (0 where the low band alone stands over it).
double sbrCopiesWithinRoom(const double* cx, const double* cy, const double* lx, const double* ly,
                           int samples, double room, double amplitude);

// Peak over mean of the squared envelope of samples x, y.
double sbrSampleCrest(const double* x, const double* y, int samples);
