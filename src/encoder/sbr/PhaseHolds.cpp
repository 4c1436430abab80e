#include "PhaseHolds.h"

#include "ColumnSynthesis.h"
#include "EstimationMemo.h"
#include "TonalityExtractor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace
{
constexpr int kSinusoidNearCrossover = 4;

// A tone switched on or off just above the crossover leaves the low part of its click to the core, in
// phase with the tone in the input, where the two never sum over the input's peak; the decoder's
// sinusoid keeps no phase with it. In an envelope where the tone of channels lo..hi-1 switches, the
// sinusoid is held so that its amplitude and the low band's peak (from a few columns before the
// envelope, where the click may sit), sample by sample, stay within 1 dB of the peak of the two in the
// input, cut no deeper than `least` (3 dB beside a click: the noise-like copy beside the sinusoid and
// the core's noise take the rest).
double sinusoidBesideClick(const SbrEnvExtractor* x, int kx, int lo, int hi, int start, int stop,
                           double least, bool anywhere)
{
    if (!anywhere && lo >= kx + kSinusoidNearCrossover)
        return 1.0;
    // The low band and the tone's channels are the same sums in every envelope and pass over the
    // frame: kept.
    uint64_t low = 0, tone = 0;
    for (int k = 0; k < 64; ++k)
    {
        if (k < kx)
            low |= uint64_t{1} << k;
        else if (k >= lo && k < hi)
            tone |= uint64_t{1} << k;
    }
    float* const* columnRe = x->columnReal + x->energyReadOffset;
    float* const* columnIm = x->columnImag + x->energyReadOffset;
    const int from = std::max(0, start - kClickLookBack);
    const SbrSynthesized toneBand = sbrSynthesizeKept(columnRe, columnIm, tone, from, stop, 2 * x->columns);
    const double* toneRe = toneBand.x;
    const double* toneIm = toneBand.y;
    const int samples = toneBand.samples;
    const SbrSynthesized lowBand = sbrSynthesizeKept(columnRe, columnIm, low, from, stop, 2 * x->columns);
    // The envelope's own samples start kClickLookBack columns into the synthesis.
    const int own = 64 * (start - from);
    const int owned = std::max(0, samples - own);
    const double lowPeak = sbrSamplePeak(lowBand.x, lowBand.y, samples);
    const double tonePeak = sbrSamplePeak(toneRe + own, toneIm + own, owned);
    // Across a hop the input holds one tone at a time: its peak is the louder one's. The two bands'
    // synthesized parts each ring around the switch, and their summed magnitude beats up to the sum
    // of both tones there, which the input's real samples never reach.
    const double inputPeak =
        anywhere ? std::max(lowPeak, tonePeak)
                 : sbrSummedPeak(lowBand.x + own, lowBand.y + own, toneRe + own, toneIm + own, owned);
    if (tonePeak <= 0.0)
        return 1.0;
    const double room = std::max(std::sqrt(kSinusoidRoom * inputPeak) - std::sqrt(lowPeak), 0.0);
    return std::clamp(room * room / tonePeak, least, 1.0);
}
constexpr double kLeastHarmonicsCut = 0.0625;

// A tone on the border of two high-resolution bands leaves its energy in the channels on either side of
// it: both bands carry a sinusoid at their channel's share, and the decoder plays the two at their bands'
// middles, where they beat up to the sum of their amplitudes while the input's one tone peaks at the root
// of the summed energies. A sinusoid whose channel holds energy E per column plays at a squared amplitude
// of 2 E. The factor (at most 1, at least -3 dB) for both sinusoids that holds their beat to the input's
// peak over the two bands (channels lo..hi-1), sample by sample; two tones there beat in the input as well
// and keep their levels. The peak is the bands', not the border channels': a tone on a channel border
// inside the lower band leaves the upper band only its leakage, and the border channel only half the tone.
constexpr double kLeastStraddleCut = 0.5;
constexpr double kLeastSwitchCopyCut = 0.25;
SwitchCuts switchingSinusoidCuts(const SbrEnvExtractor* x, const int* indexVector, const double* gain, int kx,
                                 int top, uint64_t toneMask, int start, int stop, double toneShare)
{
    SwitchCuts cuts;
    float* const* re = x->columnReal + x->energyReadOffset;
    float* const* im = x->columnImag + x->energyReadOffset;
    const int columns = 2 * x->columns;
    uint64_t low = 0, all = 0;
    for (int k = 0; k < top; ++k)
    {
        all |= uint64_t{1} << k;
        if (k < kx)
            low |= uint64_t{1} << k;
    }
    // The sinusoids' peak as the decoder plays them: the input tone's, at the envelope's mean.
    const double tone = synthesizedPeak(x, toneMask, start, stop) * toneShare;
    if (tone <= 0.0)
        return cuts;
    const double lowPeak = synthesizedPeak(x, low, start, stop);
    const double input = synthesizedPeak(x, all, start, stop);
    int channelOf[64];
    for (int k = 0; k < 64; ++k)
        channelOf[k] = k >= kx && k < top && gain[k] > 0.0 ? indexVector[k] : -1;
    const double room = std::sqrt(kSinusoidRoom * input);
    const double t = std::sqrt(tone), l = std::sqrt(lowPeak);
    // Where the tone and the low band alone pass the room, the copies fall to their least cut and the
    // sinusoid's room after the low band leaves it at its least cut: less room for any copies' peak does
    // not move it, so only whether the copies sound at all decides (their cut, or none).
    if (t + l > room)
    {
        const double most = room - l;
        if (most <= 0.0 || most * most / tone <= kLeastSinusoidCut)
        {
            if (sbrColumnsSound(re, im, channelOf, gain, start, stop, columns))
                cuts.copies = kLeastSwitchCopyCut;
            cuts.sinusoid = kLeastSinusoidCut;
            return cuts;
        }
    }
    static thread_local std::vector<double> cx, cy;
    const int samples = sbrSynthesizeColumns(re, im, channelOf, gain, start, stop, columns, cx, cy);
    const double copyPeak = sbrSamplePeak(cx.data(), cy.data(), samples);
    const double c = std::sqrt(copyPeak);
    if (t + l + c <= room)
        return cuts;
    if (c > 0.0)
    {
        const double copies = std::max(room - t - l, 0.0) / c;
        cuts.copies = std::max(copies * copies, kLeastSwitchCopyCut);
    }
    const double left = room - l - c * std::sqrt(cuts.copies);
    cuts.sinusoid = std::clamp(left > 0.0 ? left * left / tone : 0.0, kLeastSinusoidCut, 1.0);
    return cuts;
}

} // namespace

bool toneInCoreBeside(float* const* rows, int kx, int lo, int hi, int start, int stop)
{
    if (stop <= start || lo >= kx + kSinusoidNearCrossover)
        return false;
    const double mean = strongestChannel(rows, lo, hi, start, stop) / (stop - start);
    for (int t = start; t < stop; ++t)
    {
        const double core = bandSum(rows, std::max(0, kx - kSinusoidNearCrossover), kx, t, t + 1);
        if (core >= mean && 10.0 * bandSum(rows, lo, hi, t, t + 1) < core)
            return true;
    }
    return false;
}

bool toneHopsWithCore(float* const* rows, float* const* tail, int kx, int lo, int hi, int start, int stop,
                      int margin, int numRows)
{
    if (stop <= start)
        return false;
    const double mean = strongestChannel(rows, lo, hi, start, stop) / (stop - start);
    bool coreAlone = false, bandAlone = false;
    const int first = std::max(tail != nullptr ? -2 : 0, start - std::max(margin, kClickLookBack));
    for (int t = first; t < std::min(numRows, stop + margin); ++t)
    {
        float* const* from = rowsAt(rows, tail, t);
        const double core = bandSum(from, 0, kx, t, t + 1);
        const double band = bandSum(from, lo, hi, t, t + 1);
        coreAlone = coreAlone || (core >= mean && 10.0 * band < core);
        bandAlone = bandAlone || 10.0 * core < band;
    }
    return coreAlone && bandAlone;
}

double harmonicLinesCut(const SbrEnvExtractor* x, int kx, double lines, int start, int stop)
{
    if (stop <= start || lines <= 0.0)
        return 1.0;
    double peak = 0.0, lowPeak = 0.0;
    // No cut either where the input's samples hold nothing to play.
    if (lowBandWithinHarmonicsRoom(x, kx, lines, 0.0, start, stop, &peak, &lowPeak) || peak <= 0.0)
        return 1.0;
    const double left = std::max(std::sqrt(kHarmonicsRoom) * peak - lowPeak, 0.0) / lines;
    return std::max(left * left, kLeastHarmonicsCut);
}
double straddlingSinusoidsCut(const SbrEnvExtractor* x, float* const* rows, int lo, int below, int above,
                              int hi, int start, int stop)
{
    const double a = bandSum(rows, below, below + 1, start, stop) / (stop - start);
    const double b = bandSum(rows, above, above + 1, start, stop) / (stop - start);
    const double beat = 2.0 * (std::sqrt(a) + std::sqrt(b)) * (std::sqrt(a) + std::sqrt(b));
    if (beat <= 0.0)
        return 1.0;
    uint64_t both = 0;
    for (int k = lo; k < hi; ++k)
        both |= uint64_t{1} << k;
    return std::clamp(synthesizedPeak(x, both, start, stop) / beat, kLeastStraddleCut, 1.0);
}

double rememberedSinusoidBesideClick(const SbrEnvExtractor* x, int kx, int lo, int hi, int start, int stop,
                                     double least, bool anywhere)
{
    SbrEstimationMemo::Key key(kMemoSinusoidBesideClick);
    putColumns(key, x);
    key.put(kx).put(lo).put(hi).put(start).put(stop).put(least).put(anywhere ? 1 : 0);
    return sbrRemembered(key,
                         [&] { return sinusoidBesideClick(x, kx, lo, hi, start, stop, least, anywhere); });
}

SwitchCuts rememberedSwitchingSinusoidCuts(const SbrEnvExtractor* x, const int* indexVector,
                                           const double* gain, int kx, int top, uint64_t toneMask, int start,
                                           int stop, double toneShare)
{
    SbrEstimationMemo::Key key(kMemoSwitchCuts);
    putColumns(key, x);
    key.put(memoIndex(indexVector)).put(kx).put(top).put(toneMask).put(start).put(stop).put(toneShare);
    for (int k = 0; k < 64; ++k)
        key.put(gain[k]);
    double kept[2];
    sbrRemembered(key, kept, 2,
                  [&](double* out)
                  {
                      const SwitchCuts c = switchingSinusoidCuts(x, indexVector, gain, kx, top, toneMask,
                                                                 start, stop, toneShare);
                      out[0] = c.copies;
                      out[1] = c.sinusoid;
                  });
    return SwitchCuts{kept[0], kept[1]};
}

namespace
{

bool sinusoidsStandOut(float* const* rows, const int* table, int nb, const bool* carried, int start, int stop)
{
    double rest = 0.0, tone = 0.0;
    for (int t = start; t < stop; ++t)
    {
        double column = bandSum(rows, 0, table[0], t, t + 1), sinusoids = 0.0;
        for (int j = 0; j < nb; ++j)
            (carried[j] ? sinusoids : column) += bandSum(rows, table[j], table[j + 1], t, t + 1);
        rest = std::max(rest, column);
        tone = std::max(tone, sinusoids);
    }
    return rest * kToneOverNeighbours < tone;
}

} // namespace

bool toneStandsOut(float* const* rows, const int* table, int nb, const bool* carried, int start, int stop)
{
    // Asked of an envelope by a hold and by the level's rounding, and again by a pair's coupled pass: kept
    // under the rows and the bands that carry sinusoids.
    static_assert(SBR_MAX_FREQ_BANDS <= 64, "one bit per band in the key");
    uint64_t carriedBands = 0;
    for (int j = 0; j < nb; ++j)
        if (carried[j])
            carriedBands |= uint64_t{1} << j;
    SbrEstimationMemo::Key key(kMemoToneStandsOut);
    key.put(static_cast<const void*>(rows)).put(static_cast<const void*>(table)).put(nb).put(carriedBands);
    key.put(start).put(stop);
    return sbrRemembered(key, [&]
                         { return sinusoidsStandOut(rows, table, nb, carried, start, stop) ? 1.0 : 0.0; }) !=
           0.0;
}
