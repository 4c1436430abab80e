#include "EnvelopeEstimation.h"

#include "ColumnSynthesis.h"
#include "EnvelopeExtractor.h"
#include "EstimationMemo.h"
#include "SourceLevels.h"
#include "TonalityExtractor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

// A coupled channel's rebuilt energy over its own input from the balance step alone (log2, 1.5 dB): half
// of the 3 dB a channel may rise, the level's rounding takes the other half (where an added sinusoid
// plays, the step and the rounding together stay within it).
constexpr double kBalanceRoom = 0.5;
// A band copied from the low band where nothing can pass the input's peak may rise by the channel's whole
// 3 dB on the balance step (log2).
constexpr double kCopyBalanceRise = 1.0;

const int kSbrBalanceSteps[2][10] = {
    {0, 2, 4, 6, 8, 12, 16, 20, 24, 0},
    {0, 2, 4, 8, 12, 0, 0, 0, 0, 0},
};

int nearestBalanceStep(double magnitude, const int* steps, int used)
{
    int best = 0;
    for (int i = 1; i < used; ++i)
        if (std::fabs(magnitude - steps[i]) < std::fabs(magnitude - steps[best]))
            best = i;
    return best;
}

namespace
{

// How a decoder's rebuild can pass its input, and the holds below that bound it. A band without an added
// sinusoid is rebuilt as a copy of the low band patched into it, scaled to the envelope's energy; an added
// sinusoid plays at its band's middle. Three things of the decoder let that pass the input's peak:
// - Copies follow their source in time. A source holding its energy in fewer columns or samples than the
//   input's band (a click or switch in the low band, a source the input leaves starved, a source still
//   holding a tone the band no longer holds) gathers the band's energy there. Bounded by the source-limited
//   energy (columns), the crest cut (samples), the misplaced-copy cut and the spill cut.
// - What the decoder plays apart keeps no phase. A tone and its switch's click, a wave's partials, a tone on
//   the border of two bands or moving between the core and a sinusoid: coherent in the input, they never
//   sum over its peak there; played apart they drift into phase and sum in amplitude. Bounded by the
//   sinusoid holds (beside a click, at a switch, astride a border, beside the core's tone) and the lines'.
// - The core spreads a switch over its short block, ahead of the input's own, and plays a starved band's
//   source as its coding noise: the holds look that far around an envelope.
// Each hold keeps the decoded peak within the input's plus a room under the channel's 3 dB, and applies
// only where rebuiltCanOvershoot finds that the rebuild could pass that bound; a hold on a copied band, only
// where the band is loud enough to move the decoded peak (quietBands).

// What each kept analysis is kept under, besides its inputs.
enum
{
    kMemoBandEnergy = 1,
    kMemoSinusoidBesideClick,
    kMemoSourceClick,
    kMemoCrestCut,
    kMemoMisplaced,
    kMemoSource,
    kMemoSynthesizedPeak,
    kMemoSwitchCuts,
    kMemoStarvedBand,
    kMemoSynthesizedRealPeak
};

int memoIndex(const int* indexVector)
{
    return sbrEstimationMemo().indexVectorId(indexVector, TONALITY_CHANNELS);
}

// The last sources asked of each first channel in the open frame, under the rows (as the memo names
// them) and index vector they were read from (both stay as they are while the frame is open): a band's
// energy, peak share, copy gain and misplaced-copy check ask it in turn, and building the memo's key
// for each ask cost as much as summing the source again.
struct RecentSource
{
    unsigned long frame = 0; // the memo's frame it was asked in; frames count from 1
    float* const* rows = nullptr;
    const int* indexVector = nullptr;
    int hi = 0, start = 0, stop = 0;
    SourceColumns value{0.0, 0.0};
};
constexpr int kRecentWays = 4;
thread_local RecentSource recentSources[TONALITY_CHANNELS][kRecentWays];
thread_local unsigned char recentTurn[TONALITY_CHANNELS];

// The patched source's columns of a band: the band's energy, its peak share and its copy's gain all
// read them.
SourceColumns rememberedSource(float* const* rows, const int* indexVector, int lo, int hi, int start,
                               int stop)
{
    const SbrEstimationMemo& memo = sbrEstimationMemo();
    const bool keep = memo.open() && lo >= 0 && lo < TONALITY_CHANNELS;
    float* const* named = keep ? static_cast<float* const*>(memo.named(rows)) : rows;
    if (keep)
        for (const RecentSource& r : recentSources[lo])
            if (r.frame == memo.frame() && r.rows == named && r.indexVector == indexVector && r.hi == hi &&
                r.start == start && r.stop == stop)
                return r.value;
    SbrEstimationMemo::Key key(kMemoSource);
    key.put(rows).put(memoIndex(indexVector)).put(lo).put(hi).put(start).put(stop);
    double kept[2];
    sbrRemembered(key, kept, 2,
                  [&](double* out)
                  {
                      const SourceColumns c = patchedSourceColumns(rows, indexVector, lo, hi, start, stop);
                      out[0] = c.peak;
                      out[1] = c.sum;
                  });
    const SourceColumns value{kept[0], kept[1]};
    if (keep)
    {
        recentSources[lo][recentTurn[lo]] =
            RecentSource{memo.frame(), named, indexVector, hi, start, stop, value};
        recentTurn[lo] = static_cast<unsigned char>((recentTurn[lo] + 1) % kRecentWays);
    }
    return value;
}

// Largest over the band's channels of the summed energy of rows start..stop-1.
double strongestChannel(float* const* rows, int lo, int hi, int start, int stop)
{
    double best = 0.0;
    for (int k = lo; k < hi; ++k)
    {
        double sum = 0.0;
        for (int t = start; t < stop; ++t)
            sum += rows[t][k];
        best = std::max(best, sum);
    }
    return best;
}

// The strongest channel of lo..hi-1 over the envelope.
int strongestChannelIndex(float* const* rows, int lo, int hi, int start, int stop)
{
    int best = lo;
    double most = -1.0;
    for (int k = lo; k < hi; ++k)
    {
        double sum = 0.0;
        for (int t = start; t < stop; ++t)
            sum += rows[t][k];
        if (sum > most)
        {
            most = sum;
            best = k;
        }
    }
    return best;
}

// A sinusoid's tone in the band lo..hi-1: its strongest channel over rows start..stop-1, and the channel
// beside it inside the channels the sinusoid plays for (from..to-1, the band's or, at low resolution, the
// low-resolution band's but for another sinusoid's) in the rows where the strongest stands within 6 dB of
// that one: a tone between two channels splits its energy over them, and a sinusoid measured by the
// stronger alone plays up to 3 dB under it. Rows where the channel beside holds a tone the strongest does
// not share (a tone hopping from one to the other) do not count.
double toneChannels(float* const* rows, int lo, int hi, int from, int to, int start, int stop)
{
    if (hi <= lo)
        return 0.0;
    const int at = strongestChannelIndex(rows, lo, hi, start, stop);
    const double best = bandSum(rows, at, at + 1, start, stop);
    double beside = 0.0;
    for (const int n : {at - 1, at + 1})
        if (n >= from && n < to)
        {
            double shared = 0.0;
            for (int t = start; t < stop; ++t)
                if (rows[t][at] >= kSbrSplitToneShare * rows[t][n])
                    shared += rows[t][n];
            beside = std::max(beside, shared);
        }
    return best + (beside >= kSbrSplitToneShare * best ? beside : 0.0);
}

// The playing sinusoids' high-resolution bands on the borders of a band li..ui-1 that carries none.
struct SinusoidsBeside
{
    int below = -1, above = -1;
};

SinusoidsBeside sinusoidsBeside(const SbrEnvData* env, const int* sent, const SbrFrameGrid* grid,
                                const SbrCommonData* common, int e, int li, int ui)
{
    SinusoidsBeside out;
    for (int k = 0; k < common->numHighResBands; ++k)
        if (sinusoidPlays(env, sent, grid, k, e))
        {
            if (common->highResTable[k + 1] == li)
                out.below = k;
            else if (common->highResTable[k] == ui)
                out.above = k;
        }
    return out;
}

// The channel next to a playing sinusoid's band holds the tone's spill when the tone sits on the border of
// the two bands; rebuilt from the low band it becomes a noise-like copy at the tone's level beside the
// sinusoid. The band li..ui-1 (carrying no sinusoid) leaves it out when it holds most of the band and stands
// within 6 dB over the sinusoid's band's strongest channel (a tone right on the border leaves the two equal
// but for a rounding; a channel far stronger holds a tone of its own, which the sinusoid beside it does not
// play); the sinusoid counts it instead. At most one channel holds most of the band. The channel left out,
// or -1.
int spillChannel(float* const* rows, const int* highRes, int li, int ui, SinusoidsBeside beside, int start,
                 int stop)
{
    if (ui - li <= 1)
        return -1;
    const double sum = bandSum(rows, li, ui, start, stop);
    for (const auto& [spill, tone] : {std::pair{beside.below >= 0 ? li : -1, beside.below},
                                      std::pair{beside.above >= 0 ? ui - 1 : -1, beside.above}})
        if (spill >= 0)
        {
            const double c = bandSum(rows, spill, spill + 1, start, stop);
            if (c > 0.5 * sum && kSbrSplitToneShare * c <=
                                     strongestChannel(rows, highRes[tone], highRes[tone + 1], start, stop))
                return spill;
        }
    return -1;
}

// The decoder rebuilds a band without an added sinusoid from the low band it patches there, scaled to
// the envelope's mean energy: where that source holds its energy in a few QMF columns of the envelope
// (a click, the low band's part of a tone switched on or off) the scaled copy puts the band's whole
// energy there. The band's energy (energy, summed over the envelope) is held to what keeps the
// rebuilt band's strongest column at the input's strongest column of the band; a source spread like
// the band itself leaves it as it is.
// least: a column level the band may reach whatever its input holds there.
double sourceLimitedEnergy(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop,
                           double energy, double least = 0.0)
{
    if (indexVector == nullptr || stop - start < 2)
        return energy;
    double peakTarget = 0.0, sumTarget = 0.0;
    for (int r = start; r < stop; ++r)
    {
        double target = 0.0;
        for (int k = lo; k < hi; ++k)
            target += rows[r][k];
        peakTarget = std::max(peakTarget, target);
        sumTarget += target;
    }
    peakTarget = std::max(peakTarget, least);
    const SourceColumns columns = rememberedSource(rows, indexVector, lo, hi, start, stop);
    const double peakSource = columns.peak, sumSource = columns.sum;
    // A starved source: the decoder scales up what the core leaves there, its quantisation noise and
    // the pre-echo of the next click, wherever that sits in the envelope. Only the level of the band's
    // strongest column is safe then.
    if (sbrStarvedSource(sumSource, sumTarget))
        return std::min(energy, peakTarget);
    return std::min(energy, peakTarget * sumSource / peakSource);
}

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
// The rebuilt range's share of the low band's energy over the envelope from which the copies carry much of
// the decoded peak beside the low band (where the low band sets the peak, the range holds a tenth or less),
// up to its square's inverse (a tone over a quiet low band is no such noise, and keeps the magnitude).
constexpr double kLowCrestRangeShare = 0.25;
// Whether the range holds that share of the low band's energy.
bool rangeHoldsLowCrestShare(double range, double low)
{
    return range >= kLowCrestRangeShare * low && kLowCrestRangeShare * kLowCrestRangeShare * range <= low;
}

// A low band whose magnitude stands over its own samples' peak by more than this (6 dB) holds a level the
// decoder never plays: a DC step's analytic magnitude stands some 9 dB over its samples, over a held level
// far more, while a bass tone's magnitude stays within a few dB of its samples.
constexpr double kLowMagnitudeOverSamples = 2.0;

// A click's low band may hold its energy in fewer samples than its high band (a high-passed click
// decays faster below than above): the decoder's copy of the low band, scaled to the envelope's
// energy, then gathers that energy into the low band's first samples and peaks over the input,
// finer than a QMF column shows. Where two patches copy the same source, their copies peak together.
// The factor (at most 1) for the rebuilt bands' energies that holds the copy's peak to the input's:
// the high band's crest over the patched copy's, sample by sample.
// The copies also keep the low band's time shape: they peak on the samples where the core's low band
// peaks, and the two sum there, while a noise click's low and high bands in the input peak on samples of
// their own. The copies' amplitude plus the low band's, sample by sample, is held within 1 dB of the
// input's peak too.
constexpr double kCrestSumRoom = 1.26;
// The core does not play a switch at the input's own sample: its short block spreads the switched low band
// over the block, so that its tone stands at full level where the input's low band is still rising, and
// the click's copies placed there sum with it. The copies are held against the low band's strongest
// magnitude within one short block of the core either side (128 of its samples at half the output rate).
constexpr int kCoreSwitchSpread = 256;

// The decoded peak a channel may reach over its input's (3 dB). Where the low band alone fills the sum's
// room (the input's range cancels the low band's peak, and the core plays the low band as it is), no cut
// keeps the sum within it, and the least cut's copies add to the low band's own overshoot: the least cut
// may go deeper there (out[4] below).
constexpr double kDecodedPeakRoom = 2.0;

// The cut, and the input's peak over the envelope: its peak magnitude (low band and rebuilt range), or its
// samples' peak where they stand under that (a noise of low crest), and whether they do. The copies' sum
// with the low band is held against the larger of that peak and reference: the click's own peak, for the
// envelopes after a click's, which hold the click's body under a lower peak of their own. afterClick:
// such an envelope taken for the body alone: only the sum is held, the core's switch behind it.
// framePeak: the input's own peak over the frame before the input resampler, on the synthesis's scale (0:
// not known). The peaks above are the samples' at the coding rate, and the resampler's band limit raises a
// noise's peak over the input's, which the copies then reached: the sum is held to the lower of the two.
// out[4]: the deepest the least cut may go, where the low
// band's samples alone leave the copies no room: the cut that keeps them and the low band within the decoded
// peak's room over the input's samples' peak (1 elsewhere); out[5]: 1 where those samples stand over the
// sum's room, 0 where only the low band's magnitude does.
void sourceCrestCut(float* const* re, float* const* im, const int* indexVector, const double* gain, int kx,
                    int top, int start, int stop, int columns, bool afterClick, double reference,
                    double framePeak, double* out)
{
    int patched[64], target[64];
    std::fill(patched, patched + 64, -1);
    std::fill(target, target + 64, -1);
    for (int k = kx; k < top; ++k)
        if (indexVector[k] >= 0 && gain[k] > 0.0)
        {
            patched[k] = indexVector[k];
            target[k] = k;
        }
    static thread_local std::vector<double> cx, cy;
    const int samples = sbrSynthesizeColumns(re, im, patched, gain, start, stop, columns, cx, cy);
    uint64_t mask = 0, low = 0;
    for (int k = 0; k < 64; ++k)
    {
        if (target[k] >= 0)
            mask |= uint64_t{1} << k;
        if (k < kx)
            low |= uint64_t{1} << k;
    }
    const SbrSynthesized input = sbrSynthesizeKept(re, im, mask, start, stop, columns);
    // The crests are the click's own envelope's measure; the envelope after it holds the sum alone.
    const double cut = afterClick ? 1.0
                                  : std::min(1.0, sbrSampleCrest(input.x, input.y, input.samples) /
                                                      sbrSampleCrest(cx.data(), cy.data(), samples));
    // Both kept syntheses stay valid for the next call: the low band's and the high band's.
    const SbrSynthesized lowBand = sbrSynthesizeKept(re, im, low, start, stop, columns);
    const int both = std::min({samples, input.samples, lowBand.samples});
    const double rangePeak = std::sqrt(sbrSummedPeak(lowBand.x, lowBand.y, input.x, input.y, both));
    // The input's own peak: its samples' over every channel, those above the rebuilt range too, which no
    // decoder plays, or the magnitude of the low band and the range where that stands higher (music, its
    // bass's magnitude over a part of its cycle). The magnitude alone stood under a white burst's samples
    // by what the channels above add there (at 44.1 kHz a quarter of its energy: 1-3 dB), and the copies
    // of a 7 ms burst were held 5 dB under the input. The samples are synthesised only where they can
    // matter: where the range's share of the energy makes a noise of low crest possible, and where the
    // copies do not fit within the magnitude, or where the low band's magnitude stands over its samples;
    // elsewhere the magnitude stands for the peak. They are synthesised once, when first asked for.
    double sampledPeak = -1.0;
    auto samplePeak = [&]
    {
        if (sampledPeak >= 0.0)
            return sampledPeak;
        int rest[64];
        for (int k = 0; k < 64; ++k)
            rest[k] = ((mask | low) >> k) & 1u ? -1 : k;
        static thread_local std::vector<double> ux, uy;
        const int all =
            std::min(sbrSynthesizeColumns(re, im, rest, nullptr, start, stop, columns, ux, uy), both);
        double peak = 0.0;
        for (int i = 0; i < all; ++i)
            peak = std::max(peak, std::fabs(lowBand.x[i] + input.x[i] + ux[i]));
        sampledPeak = peak;
        return peak;
    };
    const double rangeEnergy = sbrSampleEnergy(input.x, input.y, both);
    const double lowEnergy = sbrSampleEnergy(lowBand.x, lowBand.y, both);
    // Where the rebuilt range holds a good share of the energy and the magnitude stands over the samples'
    // peak (a noise of low crest), the copies carry much of the decoded peak, and that peak is held alone.
    out[1] = rangePeak;
    out[2] = 0.0;
    // A low band of DC or near it (a step, a held level, an offset) stands in magnitude far over the
    // samples the decoder plays, and the room taken from that magnitude lets the copies sum at full level
    // with the core's own overshoot of the step. There the copies' sum with the low band's samples is held
    // against the input's samples' peak as well.
    const double lowMagnitude = sbrSamplePeak(lowBand.x, lowBand.y, both);
    const double lowSamples = sbrRealPeak(lowBand.x, both);
    const bool lowOverSamples =
        lowMagnitude > kLowMagnitudeOverSamples * kLowMagnitudeOverSamples * lowSamples * lowSamples;
    const bool lowCrestShare = rangeHoldsLowCrestShare(rangeEnergy, lowEnergy);
    if (lowCrestShare)
    {
        const double peak = samplePeak();
        out[1] = peak;
        if (rangePeak > peak)
            out[2] = 1.0;
    }
    // Past the click's envelope the core's switch is behind: the copies meet the low band where it is, and
    // their sum is held sample by sample. The bound of a block's strongest low band plus its strongest copy
    // stands over the sum by what their peaks miss each other by, which a long body of noise gathers over
    // its many blocks: a 57 ms Gaussian burst's body was held 3-5 dB under its high band.
    const int held = std::min(samples, lowBand.samples);
    // The peak the sum is held against: the envelope's input peak at the coding rate, or the click's where
    // larger, never over framePeak, the frame's peak before the input resampler, whose band limit raises a
    // noise's peak at the coding rate.
    auto heldPeak = [&](double inputPeak)
    {
        const double peak = std::max(inputPeak, reference);
        return framePeak > 0.0 ? std::min(peak, framePeak) : peak;
    };
    auto within = [&](const double* quadrature, double inputPeak, double sumRoom)
    {
        const double room = std::sqrt(sumRoom) * heldPeak(inputPeak);
        if (afterClick)
            return sbrCopiesWithinRoom(cx.data(), cy.data(), lowBand.x, quadrature, held, room,
                                       std::sqrt(cut));
        return sbrCopiesWithinHeldRoom(cx.data(), cy.data(), lowBand.x, quadrature, held, kCoreSwitchSpread,
                                       room, std::sqrt(cut));
    };
    double amplitude = within(lowBand.y, out[1], kCrestSumRoom);
    // The cut the magnitude alone asks for, without the deeper hold of samples that peak low.
    double plain = amplitude;
    if (out[2] != 0.0)
    {
        out[1] = rangePeak;
        plain = within(lowBand.y, out[1], kCrestSumRoom);
        out[1] = samplePeak();
    }
    if (!lowCrestShare && amplitude < std::sqrt(cut))
    {
        out[1] = std::max(rangePeak, samplePeak());
        amplitude = within(lowBand.y, out[1], kCrestSumRoom);
        plain = amplitude;
    }
    if (lowOverSamples)
    {
        // The low band as the decoder plays it, its samples alone, against the samples' peak.
        static thread_local std::vector<double> quadrature;
        quadrature.assign(static_cast<size_t>(std::max(held, 0)), 0.0);
        out[1] = std::min(out[1], samplePeak());
        // Its samples peak under the magnitude: the cut may go as deep as for a noise of low crest
        // (held at the least cut, the copies still summed with the core's overshoot: +3.0 to +3.3 dB).
        out[2] = 1.0;
        amplitude = std::min(amplitude, within(quadrature.data(), out[1], kCrestSumRoom));
    }
    out[0] = std::min(cut, amplitude * amplitude);
    out[3] = std::min(cut, plain * plain);
    // No room for any copy, the low band's samples alone, as the core plays them, standing over the sum's
    // room (not its magnitude only, as a bass's may). The copies the least cut leaves are held within the
    // decoded peak's room over the samples' peak, of which the low band already takes a share. Where it
    // takes all of that room too, no cut holds the peak, and the least keeps the band (cut away, the
    // copies would no longer cancel the low band's peak where they happen to).
    out[4] = 1.0;
    out[5] = 0.0;
    if ((amplitude <= 0.0 || plain <= 0.0) && lowSamples > std::sqrt(kCrestSumRoom) * heldPeak(samplePeak()))
    {
        out[5] = 1.0;
        const double most = within(lowBand.y, samplePeak(), kDecodedPeakRoom);
        if (most > 0.0)
            out[4] = most * most;
    }
}

// A switch's click in an envelope the grid does not mark: the patched source stands 30 dB out of its
// quietest column in one column and gathers its energy there at least as much as the input's rebuilt range
// does (program material rarely leaves the low band that quiet within an envelope). The copy, held to the
// input's strongest column, still gathers that column's energy into the click's few samples: such an
// envelope takes the click's crest cut too.
constexpr double kClickOverQuietest = 1000.0;
// The core plays a switch's click a column or two late: it is looked for this many columns before the
// envelope.
constexpr int kClickLookBack = 4;
// A switch of a tone in the rebuilt range that the grid leaves inside an envelope, or just before it: the
// input's range stands 30 dB out of its quietest column there (looking back for the click), the low band
// holds less than the range, so that the copies raise what the core leaves there, and two neighbouring
// channels hold most of the range (a tone: the input's crest is a sinusoid's). Where no sinusoid carries
// the tone, its band is a copy of the low band, which holds the switch's click as the core plays it: the
// copy gathers the band's energy into the click's few samples while the input's tone filled the columns,
// and the column sums match and cannot show it. Such an envelope takes the click's crest cut too. The
// tone's channel is kept (-1: none).
struct ClickColumns
{
    bool sourceClick = false;
    int switchedTone = -1;
};
ClickColumns clickColumns(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop)
{
    ClickColumns c;
    if (stop <= start)
        return c;
    double peakSource = 0.0, sumSource = 0.0, quietest = -1.0, peakTarget = 0.0, sumTarget = 0.0;
    double strongestTarget = 0.0, quietestTarget = -1.0;
    for (int t = std::max(0, start - kClickLookBack); t < stop; ++t)
    {
        double source = 0.0, target = 0.0;
        for (int k = lo; k < hi; ++k)
        {
            target += rows[t][k];
            if (t >= start && indexVector[k] >= 0)
                source += rows[t][indexVector[k]];
        }
        strongestTarget = std::max(strongestTarget, target);
        quietestTarget = quietestTarget < 0.0 ? target : std::min(quietestTarget, target);
        if (t < start)
            continue;
        peakSource = std::max(peakSource, source);
        quietest = quietest < 0.0 ? source : std::min(quietest, source);
        sumSource += source;
        peakTarget = std::max(peakTarget, target);
        sumTarget += target;
    }
    if (sumSource < sumTarget && strongestTarget > kClickOverQuietest * std::max(quietestTarget, 0.0))
    {
        double pair = 0.0, previous = 0.0;
        int tone = -1;
        for (int k = lo; k < hi; ++k)
        {
            const double channel = bandSum(rows, k, k + 1, start, stop);
            if (previous + channel > pair)
            {
                pair = previous + channel;
                tone = channel >= previous ? k : k - 1;
            }
            previous = channel;
        }
        if (2.0 * pair > sumTarget)
            c.switchedTone = tone;
    }
    c.sourceClick = stop - start >= 2 && sumSource > 0.0 && sumTarget > 0.0 &&
                    peakSource > kClickOverQuietest * quietest &&
                    peakSource / sumSource >= peakTarget / sumTarget;
    return c;
}

// A band no sinusoid carries whose patched source the input leaves starved (a tone above the crossover,
// the low band quiet beside it) is rebuilt from whatever the core leaves there: a tone's switch in the
// envelope leaves its click there, gathered into fewer samples than the tone filled, and the copy puts the
// band's energy on it. Column sums cannot tell that from the input's band filling part of the envelope:
// such an envelope takes the click's crest cut, sample by sample. The source may be starved only in the
// columns holding most of the band's input (a tone hopping out of the band into the low band speaks in the
// source only at the new tone's onset, where the band holds no more than the old tone's tail): such a band
// is starved as well.
bool starvedBand(float* const* rows, const int* indexVector, const int* table, int nb, const bool* carried,
                 int start, int stop)
{
    if (stop - start < 2)
        return false;
    for (int j = 0; j < nb; ++j)
    {
        if (!carried[j] && starvedCopy(rows, indexVector, table[j], table[j + 1], start, stop))
            return true;
    }
    return false;
}

// Share of a band's energy that a decoder puts into the strongest QMF column of the envelope: the
// band is rebuilt from the low band patched into it, shaped in time like that source.
double rebuiltPeakShare(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop)
{
    if (indexVector == nullptr || stop <= start)
        return 1.0;
    const SourceColumns source = rememberedSource(rows, indexVector, lo, hi, start, stop);
    return source.sum > 0.0 ? source.peak / source.sum : 1.0 / (stop - start);
}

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
// A copy stands misplaced in a column where it holds 30 dB over the input's band (a noise's copy stands
// a few dB over it by chance; a copy ahead of a tone stands 30-60 dB over it), and where the low band
// holds 6 dB over the high band.
constexpr double kMisplacedCopy = 1000.0;
constexpr double kLowOverHigh = 4.0;
// The copies and the low band together stay within 2 dB of the input's column: the core's own noise,
// at the lowest rates some 13 dB under a tone there, takes the rest of the 3 dB.
constexpr double kMisplacedRoom = 1.585;
// A sinusoid beside a click: held to 1 dB over the input's peak, by at most 3 dB, where the tone's band
// starts within this many channels of the crossover (further up the core's part of its click is small),
// looking kClickLookBack columns before the envelope for the click.
constexpr double kSinusoidRoom = 1.26;
constexpr double kLeastSinusoidCut = 0.5;
constexpr int kSinusoidNearCrossover = 4;

// A decoder's gain (energy) for the copy of band lo..hi-1: its energy over its source's in the envelope.
double copyGain(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop,
                double energy)
{
    const double source = rememberedSource(rows, indexVector, lo, hi, start, stop).sum;
    return source > 0.0 ? energy / source : 0.0;
}

// A band's copy lands where its source holds energy. Where that is a column in which the input's
// band is quiet (a sweep entering the rebuilt range: the source held the tone just before, while the
// core still plays it), the copy sounds beside the core's tone and the two sum. The factor (at most 1)
// for each band's energy that keeps, in every such column, the copies' amplitude plus the low band's
// within the input's column, or within the loudest column the channel has played where that is louder
// (loudest): the bound is the channel's peak, and a copy misplaced under it (a fricative's copy landing
// on the next vowel's onset) passes nothing.
void misplacedCopyCut(float* const* rows, const int* indexVector, const int* table, int nb,
                      const bool* carried, const double* energies, int start, int stop, double loudest,
                      double* cuts)
{
    std::fill(cuts, cuts + nb, 1.0);
    if (indexVector == nullptr || stop <= start)
        return;
    double gain[SBR_MAX_FREQ_BANDS] = {};
    for (int j = 0; j < nb; ++j)
        if (!carried[j])
            gain[j] = copyGain(rows, indexVector, table[j], table[j + 1], start, stop, energies[j]);
    // A copy stands misplaced only in a column where it holds 30 dB over the input's band, and it holds
    // at most its source's strongest column at the band's gain: only a column where some band's input
    // lies under that can be cut.
    constexpr int kMarked = 256;
    bool candidate[kMarked] = {};
    const bool marked = stop - start <= kMarked;
    bool any = !marked;
    for (int j = 0; j < nb && marked; ++j)
    {
        if (gain[j] <= 0.0)
            continue;
        const double most =
            gain[j] * rememberedSource(rows, indexVector, table[j], table[j + 1], start, stop).peak;
        for (int t = start; t < stop; ++t)
            if (most > kMisplacedCopy * bandSum(rows, table[j], table[j + 1], t, t + 1))
                any = candidate[t - start] = true;
    }
    if (!any)
        return;
    const int kx = table[0], top = table[nb];
    for (int t = start; t < stop; ++t)
    {
        if (marked && !candidate[t - start])
            continue;
        // Only a column whose low band holds over the high band can hold a misplaced copy.
        const double low = bandSum(rows, 0, kx, t, t + 1);
        const double high = bandSum(rows, kx, top, t, t + 1);
        if (low <= kLowOverHigh * high)
            continue;
        double misplaced = 0.0, placed = 0.0;
        bool off[SBR_MAX_FREQ_BANDS] = {};
        for (int j = 0; j < nb; ++j)
        {
            if (gain[j] <= 0.0)
                continue;
            // The band's source in this column, summed as patchedSourceColumns sums it.
            double source = 0.0;
            for (int k = table[j]; k < table[j + 1]; ++k)
                if (indexVector[k] >= 0)
                    source += rows[t][indexVector[k]];
            const double copy = gain[j] * source;
            off[j] = copy > kMisplacedCopy * bandSum(rows, table[j], table[j + 1], t, t + 1);
            (off[j] ? misplaced : placed) += copy;
        }
        if (misplaced <= 0.0)
            continue;
        const double room = std::sqrt(kMisplacedRoom * std::max(low + high, loudest)) - std::sqrt(low);
        const double f = std::max(room * room - placed, 0.0) / misplaced;
        if (f < 1.0)
            for (int j = 0; j < nb; ++j)
                if (off[j])
                    cuts[j] = std::min(cuts[j], f);
    }
}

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

// A tone moving between the core and a sinusoid's band within the envelope (a glide over the crossover, or
// out of a band just above it into the core): in some column the core's channels just under the crossover
// hold at least the band's mean column while the band holds under a tenth of them. The decoder plays the
// sinusoid at the envelope's mean level there too, beside the core's tone at its full level. Unlike a
// switch's click, that low band is the tone itself, with which the sinusoid keeps no phase: the hold takes
// the sinusoid as far down as the peak needs.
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

// A tone hopping between the core and a sinusoid's band, at any distance from the crossover: around the
// envelope some column holds the core's tone with the band under a tenth of it, and another the band's
// tone with the core under a tenth of it. The decoder plays the sinusoid at the envelope's mean level over
// the columns where the core's tone sounds, and its synthesis spreads the sinusoid's onset a few columns
// before the envelope: an overlap the input never has, summed with no phase. The core's tone is looked for
// as far back as the hold looks for the low band, and into the last frame's end (tail: its last two rows,
// or nullptr). The hold takes the sinusoid as far down as the peak needs, as for a glide.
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
        float* const* from = t < 0 ? tail + SBR_TAIL_ROWS : rows;
        const double core = bandSum(from, 0, kx, t, t + 1);
        const double band = bandSum(from, lo, hi, t, t + 1);
        coreAlone = coreAlone || (core >= mean && 10.0 * band < core);
        bandAlone = bandAlone || 10.0 * core < band;
    }
    return coreAlone && bandAlone;
}

// The envelope's samples of the channels of mask, as the decoder's synthesis plays them, taken down to
// one figure by peakOf. The same channels of the same columns are asked again by the frame's other
// envelopes' analyses and its coupled pass: kept under the columns held and the channels.
template <class PeakOf>
double rememberedSynthesisPeak(int memo, const SbrEnvExtractor* x, uint64_t mask, int start, int stop,
                               PeakOf peakOf)
{
    SbrEstimationMemo::Key key(memo);
    key.put(x).put(x->columnReal).put(x->columnImag).put(x->energyReadOffset).put(x->columns);
    key.put(mask).put(start).put(stop);
    return sbrRemembered(key,
                         [&]
                         {
                             return peakOf(sbrSynthesizeKept(x->columnReal + x->energyReadOffset,
                                                             x->columnImag + x->energyReadOffset, mask, start,
                                                             stop, 2 * x->columns));
                         });
}

// The largest squared sample of the channels of mask over the envelope's samples.
double synthesizedPeak(const SbrEnvExtractor* x, uint64_t mask, int start, int stop)
{
    return rememberedSynthesisPeak(kMemoSynthesizedPeak, x, mask, start, stop,
                                   [](const SbrSynthesized& band)
                                   { return sbrSamplePeak(band.x, band.y, band.samples); });
}

// The largest real sample of the channels of mask over the envelope's samples: what a decoder plays.
double synthesizedRealPeak(const SbrEnvExtractor* x, uint64_t mask, int start, int stop)
{
    return rememberedSynthesisPeak(kMemoSynthesizedRealPeak, x, mask, start, stop,
                                   [](const SbrSynthesized& band)
                                   { return sbrRealPeak(band.x, band.samples); });
}

// The partials of a harmonic wave over the crossover are played as sinusoids in their bands' middles, or
// as copies of the low band's lines, with no phase to the fundamental the core keeps or to each other:
// over a held tone they drift through every phase and meet on top of the low band's peak, at the sum of
// their amplitudes, where the input's locked partials never do. Where the low band's samples' peak plus
// the lines' amplitudes (a line whose channels hold E per column plays at a squared amplitude of 2 E)
// passes 2 dB over the input's samples' peak, the lines are held to that together (the core's noise takes
// the rest of the 3 dB), no deeper than -12 dB. Tones that meet in the input as well (a chord) peak there
// at the sum of their amplitudes and keep their levels. Only bands whose level holds through the envelope
// count as lines: a click's or a switch's few columns are the click holds'.
constexpr double kHarmonicsRoom = 1.585;
constexpr double kLeastHarmonicsCut = 0.0625;
// A band rebuilt from the low band holds a line where two neighbouring channels hold this share of it.
constexpr double kLineShare = 0.8;
// No column of a held band over this many times its mean.
constexpr double kSteadyColumn = 4.0;
bool steadyBand(float* const* rows, int lo, int hi, int start, int stop)
{
    double sum = 0.0, most = 0.0;
    for (int t = start; t < stop; ++t)
    {
        const double column = bandSum(rows, lo, hi, t, t + 1);
        sum += column;
        most = std::max(most, column);
    }
    return sum > 0.0 && most * (stop - start) <= kSteadyColumn * sum;
}

// The channels under kx, as a synthesis mask.
uint64_t lowChannels(int kx)
{
    uint64_t low = 0;
    for (int k = 0; k < kx; ++k)
        low |= uint64_t{1} << k;
    return low;
}

// Whether reach (a sum of amplitudes) stays within 2 dB of the input's samples' peak over the envelope; peak
// (if asked for): that peak, where it had to be synthesised. The input's samples over every channel take a
// synthesis of their own, most of the cost. Their peak stands over any of them (each sample is the same sum
// wherever it is asked for): where the two blocks at the envelope's strongest column leave the room, the whole
// envelope does as well, and the rest is not synthesised.
bool withinHarmonicsRoom(const SbrEnvExtractor* x, double reach, int start, int stop, double* peak = nullptr)
{
    double kept = 0.0;
    if (peak == nullptr)
        peak = &kept;
    float* const* rows = x->energyRows + x->energyReadOffset;
    int strongest = start;
    double most = -1.0;
    for (int t = start; t < stop; ++t)
    {
        const double column = bandSum(rows, 0, x->channels, t, t + 1);
        if (column > most)
        {
            most = column;
            strongest = t;
        }
    }
    const double some = synthesizedRealPeak(x, ~uint64_t{0}, strongest, strongest + 1);
    *peak = some;
    if (some > 0.0 && reach <= std::sqrt(kHarmonicsRoom) * some)
        return true;
    *peak = synthesizedRealPeak(x, ~uint64_t{0}, start, stop);
    return *peak > 0.0 && reach <= std::sqrt(kHarmonicsRoom) * *peak;
}

// The factor (energy, at most 1) for the lines of summed amplitude lines beside the low band below kx.
double harmonicLinesCut(const SbrEnvExtractor* x, int kx, double lines, int start, int stop)
{
    if (stop <= start || lines <= 0.0)
        return 1.0;
    // The low band's samples are kept from the holds before it.
    const double lowPeak = synthesizedRealPeak(x, lowChannels(kx), start, stop);
    double peak = 0.0;
    // No cut either where the input's samples hold nothing to play.
    if (withinHarmonicsRoom(x, lowPeak + lines, start, stop, &peak) || peak <= 0.0)
        return 1.0;
    const double left = std::max(std::sqrt(kHarmonicsRoom) * peak - lowPeak, 0.0) / lines;
    return std::max(left * left, kLeastHarmonicsCut);
}

// A low-resolution band is rebuilt spread evenly over its high-resolution parts, each a copy of its own
// source (the part rule in the estimation): a part the input leaves nearly empty plays its share there. That
// share can take the channel over its peak only by its amplitude meeting the rest: where the low band's
// samples' peak plus every band's amplitude in phase (each band at its strongest input column, and the
// parts of band j, channels li..ui-1, each at its copy's strongest column, at a squared amplitude of 2 E)
// stays within 2 dB of the input's samples' peak over the envelope, no meeting passes it and the band keeps
// its energy (a steady chord whose tone leaves a part empty). A wave's locked partials, whose input peaks
// far under their sum, and a copy gathered into a click's columns still take the part rule's cut.
bool spreadPartsCanPass(const SbrEnvExtractor* x, float* const* rows, const int* indexVector, const int* table,
                        int nb, int j, int li, int ui, const int* highRes, int numHighRes, int start, int stop)
{
    if (x == nullptr || stop <= start)
        return true;
    double amplitude = 0.0;
    for (int i = 0; i < nb; ++i)
    {
        if (i == j)
            continue;
        double band = 0.0;
        for (int t = start; t < stop; ++t)
            band = std::max(band, bandSum(rows, table[i], table[i + 1], t, t + 1));
        amplitude += std::sqrt(2.0 * band);
    }
    const double sum = bandSum(rows, li, ui, start, stop);
    for (int k = 0; k < numHighRes; ++k)
    {
        const int a = std::max(li, highRes[k]), b = std::min(ui, highRes[k + 1]);
        if (b <= a)
            continue;
        const SourceColumns source = rememberedSource(rows, indexVector, a, b, start, stop);
        const double share = static_cast<double>(b - a) / (ui - li);
        amplitude += std::sqrt(2.0 * share * sum * (source.sum > 0.0 ? source.peak / source.sum : 1.0));
    }
    return !withinHarmonicsRoom(x, synthesizedRealPeak(x, lowChannels(table[0]), start, stop) + amplitude, start,
                                stop);
}

// A tone on the border of two high-resolution bands leaves its energy in the channels on either side of
// it: both bands carry a sinusoid at their channel's share, and the decoder plays the two at their bands'
// middles, where they beat up to the sum of their amplitudes while the input's one tone peaks at the root
// of the summed energies. A sinusoid whose channel holds energy E per column plays at a squared amplitude
// of 2 E. The factor (at most 1, at least -3 dB) for both sinusoids that holds their beat to the input's
// peak over the two bands (channels lo..hi-1), sample by sample; two tones there beat in the input as well
// and keep their levels. The peak is the bands', not the border channels': a tone on a channel border
// inside the lower band leaves the upper band only its leakage, and the border channel only half the tone.
constexpr double kLeastStraddleCut = 0.5;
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

// A tone nearing the border of a sinusoid's band within the envelope (a sweep) spills into the channel
// beside it; where that channel is a band of its own with no sinusoid, the decoder rebuilds it from the
// low band, a copy of the spill at up to the tone's level, while it plays the sinusoid at the tone's level:
// the two sum. The factor (energy, at most 1) for that band that keeps the sinusoid's amplitude plus the
// copy's peak within 1 dB of the tone's peak over the two channels. The copy is the tone's own part, which
// the sinusoid already plays: it is cut as far down as the peak needs. Its source is mostly the core's
// coding noise (the tone leaves it starved): a few coded lines, whose copy peaks up to 12 dB over its mean
// power, more than noise's 9 dB, which the encoder's own low band cannot show.
// The two pass the channel's peak only where they stand out of the rest of it: beside a louder low band the
// low band's peak plus their amplitudes stays within 2 dB of the input's samples' peak over the envelope
// (the core's noise takes the rest of the 3 dB), and the copy keeps its level.
constexpr double kNoiseCopyCrest = 16.0;
double spillCopyBesideSinusoidCut(const SbrEnvExtractor* x, float* const* rows, double energy, int kx,
                                  int toneChannel, int spillChannel, int start, int stop)
{
    // The copy's squared peak: its band's energy per column times its crest (a sinusoid's crest is 2 in
    // these units).
    const double copy = std::sqrt(kNoiseCopyCrest * energy / (stop - start));
    if (copy <= 0.0)
        return 1.0;
    // The sinusoid plays the mean of its channel over the envelope at a squared amplitude of 2 E.
    const double tone =
        std::sqrt(2.0 * bandSum(rows, toneChannel, toneChannel + 1, start, stop) / (stop - start));
    // The input's peak over the two channels: the tone's, at twice its strongest column's energy.
    double column = 0.0;
    for (int t = start; t < stop; ++t)
        column = std::max(column, bandSum(rows, std::min(toneChannel, spillChannel),
                                          std::max(toneChannel, spillChannel) + 1, t, t + 1));
    const double room = std::sqrt(kSinusoidRoom * 2.0 * column);
    if (tone + copy <= room)
        return 1.0;
    if (x != nullptr)
    {
        if (withinHarmonicsRoom(x, synthesizedRealPeak(x, lowChannels(kx), start, stop) + tone + copy, start,
                                stop))
            return 1.0;
    }
    const double left = std::max(room - tone, 0.0) / copy;
    return left * left;
}

// Where a sinusoid switches on or off, the input's click around the switch is coherent with the tone and
// never sums over its peak; in the decoder the sinusoid keeps no phase with the click's parts beside it,
// the core's low band and the copies rebuilt from it, however far above the crossover the tone lies. The
// factors (energy, at most 1) for the copies (at least -6 dB) and, where those do not suffice, for the
// switching sinusoids (at least -3 dB) that keep the sinusoid's amplitude plus the peak of the low band and
// the copies within 1 dB of the input's peak, sample by sample.
struct SwitchCuts
{
    double copies = 1.0;
    double sinusoid = 1.0;
};
constexpr double kLeastSwitchCopyCut = 0.25;
SwitchCuts switchingSinusoidCuts(const SbrEnvExtractor* x, const int* indexVector, const double* gain, int kx,
                                 int top, uint64_t toneMask, int start, int stop)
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
    const double tone = synthesizedPeak(x, toneMask, start, stop);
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

// The strongest column's energy over channels 0..top-1.
double strongestColumn(float* const* rows, int top, int start, int stop)
{
    double strongest = 0.0;
    for (int t = start; t < stop; ++t)
        strongest = std::max(strongest, bandSum(rows, 0, top, t, t + 1));
    return strongest;
}

// Whether envelope e's strongest column (channels 0..top-1) stands 30 dB over the mean column of the
// envelope before it: a click out of silence, as speech and music rarely leave the range that quiet.
bool outOfSilence(float* const* rows, int top, const SbrFrameGrid* grid, int slotLength, int e)
{
    const int from = grid->borders[e - 1] * slotLength, start = grid->borders[e] * slotLength;
    const int stop = grid->borders[e + 1] * slotLength;
    if (start <= from || stop <= start)
        return false;
    return strongestColumn(rows, top, start, stop) >
           kClickOverQuietest * bandSum(rows, 0, top, from, start) / (start - from);
}

// Whether envelope e's strongest column stands that far over the quietest of the columns in the reach
// before it: a click out of silence whose rise reaches into the envelope before, which that envelope's mean
// no longer shows; dense content leaves no column that quiet. The reach runs on into the last frame's
// columns (tail, the rows just before the frame's first): a click the last frame's end marked carries its
// envelope into this frame's first, which has no column of this frame before it.
constexpr int kQuietReach = 16;
static_assert(kQuietReach <= SBR_TAIL_ROWS, "the reach before a frame's first column is kept in its tail");
bool outOfQuiet(float* const* rows, float* const* tail, int top, const SbrFrameGrid* grid, int slotLength,
                int e)
{
    const int start = grid->borders[e] * slotLength, stop = grid->borders[e + 1] * slotLength;
    const int from = std::max(tail != nullptr ? -kQuietReach : 0, start - kQuietReach);
    if (start <= from || stop <= start)
        return false;
    auto column = [&](int t)
    { return t < 0 ? bandSum(tail + SBR_TAIL_ROWS, 0, top, t, t + 1) : bandSum(rows, 0, top, t, t + 1); };
    double quietest = column(from);
    for (int t = from + 1; t < start; ++t)
        quietest = std::min(quietest, column(t));
    return strongestColumn(rows, top, start, stop) > kClickOverQuietest * quietest;
}

// Whether the envelope's strongest column (channels 0..top-1) stands 20 dB over the quietest column of the
// envelope or of the reach before it, which runs on into the last frame's columns (tail) as the quiet's
// does: a click out of quiet, its onset in the envelope or its body carried into it. Less than the 30 dB
// out of silence above: clicks a few ms apart leave their gaps to the QMF windows' overlap, and a click
// over a quiet bed stands out of the bed alone.
constexpr double kClickOverBed = 100.0;
bool clickInOrBefore(float* const* rows, float* const* tail, int top, int start, int stop)
{
    if (stop <= start)
        return false;
    auto column = [&](int t)
    { return t < 0 ? bandSum(tail + SBR_TAIL_ROWS, 0, top, t, t + 1) : bandSum(rows, 0, top, t, t + 1); };
    double quietest = column(stop - 1);
    for (int t = std::max(tail != nullptr ? -kQuietReach : 0, start - kQuietReach); t < stop - 1; ++t)
        quietest = std::min(quietest, column(t));
    return strongestColumn(rows, top, start, stop) > kClickOverBed * quietest;
}

// Whether the rebuilt range (kx..top-1) holds the share of the low band's energy over the envelope in which
// the crest cut takes a low crest's samples' peak, from the columns: a look before the synthesis.
bool noiseShare(float* const* rows, int kx, int top, int start, int stop)
{
    return rangeHoldsLowCrestShare(bandSum(rows, kx, top, start, stop), bandSum(rows, 0, kx, start, stop));
}

// Whether the tone of channels lo..hi-1 switched on or off in the columns before the envelope as far back
// as a sinusoid's hold looks for the switch's click, beyond the slot the switching test looks at. The core
// plays the click a column or two late: past the border, beside the sinusoid at the tone's full level.
bool switchedBefore(float* const* rows, float* const* tail, int lo, int hi, int start, int slotLength)
{
    if (kClickLookBack <= slotLength)
        return false;
    return switchingToneColumn(rows, tail, lo, hi, start - kClickLookBack + slotLength, start, slotLength,
                               start + slotLength) > 0.0;
}

// The analyses above as the frame's estimation passes share them.

double rememberedSinusoidBesideClick(const SbrEnvExtractor* x, int kx, int lo, int hi, int start, int stop,
                                     double least, bool anywhere)
{
    SbrEstimationMemo::Key key(kMemoSinusoidBesideClick);
    key.put(x).put(x->columnReal).put(x->columnImag).put(x->energyReadOffset).put(x->columns);
    key.put(kx).put(lo).put(hi).put(start).put(stop).put(least).put(anywhere ? 1 : 0);
    return sbrRemembered(key,
                         [&] { return sinusoidBesideClick(x, kx, lo, hi, start, stop, least, anywhere); });
}

// Whether the envelope holds a click the column sums cannot bound: the source's, or the switch of a
// tone whose band (of table, carried: those a sinusoid carries) is a copy.
bool rememberedClick(float* const* rows, const int* indexVector, const int* table, int nb,
                     const bool* carried, int start, int stop)
{
    SbrEstimationMemo::Key key(kMemoSourceClick);
    key.put(rows).put(memoIndex(indexVector)).put(table[0]).put(table[nb]).put(start).put(stop);
    double kept[2];
    sbrRemembered(key, kept, 2,
                  [&](double* out)
                  {
                      const ClickColumns c =
                          clickColumns(rows, indexVector, table[0], table[nb], start, stop);
                      out[0] = c.sourceClick ? 1.0 : 0.0;
                      out[1] = c.switchedTone;
                  });
    if (kept[0] != 0.0)
        return true;
    for (int j = 0; j < nb && kept[1] >= 0.0; ++j)
        if (kept[1] >= table[j] && kept[1] < table[j + 1])
            return !carried[j];
    return false;
}

bool rememberedStarvedBand(float* const* rows, const int* indexVector, const int* table, int nb,
                           const bool* carried, int start, int stop)
{
    SbrEstimationMemo::Key key(kMemoStarvedBand);
    key.put(rows).put(memoIndex(indexVector)).put(nb).put(start).put(stop);
    for (int j = 0; j <= nb; ++j)
        key.put(table[j]);
    for (int j = 0; j < nb; ++j)
        key.put(carried[j] ? 1 : 0);
    const auto starved = [&]
    { return starvedBand(rows, indexVector, table, nb, carried, start, stop) ? 1.0 : 0.0; };
    return sbrRemembered(key, starved) != 0.0;
}

// The crest cut; inputPeak takes the input's peak over the envelope, lowCrest whether its samples peak low,
// plainCut the cut the magnitude alone asks for (the crest cut itself where the samples do not peak low),
// deepest the deepest the least cut may go (1 where the copies have room), samplesOver whether the low
// band's samples alone stand over the sum's room.
double rememberedCrestCut(float* const* re, float* const* im, const int* indexVector, const double* gain,
                          int kx, int top, int start, int stop, int columns, bool afterClick,
                          double reference, double framePeak, double* inputPeak, bool* lowCrest,
                          double* plainCut, double* deepest, bool* samplesOver)
{
    SbrEstimationMemo::Key key(kMemoCrestCut);
    key.put(re).put(im).put(memoIndex(indexVector)).put(kx).put(top).put(start).put(stop).put(columns);
    key.put(int(afterClick)).put(reference).put(framePeak);
    for (int k = 0; k < 64; ++k)
        key.put(gain[k]);
    double out[6];
    sbrRemembered(key, out, 6,
                  [&](double* values)
                  {
                      sourceCrestCut(re, im, indexVector, gain, kx, top, start, stop, columns, afterClick,
                                     reference, framePeak, values);
                  });
    *inputPeak = out[1];
    *lowCrest = out[2] != 0.0;
    *plainCut = out[3];
    *deepest = out[4];
    *samplesOver = out[5] != 0.0;
    return out[0];
}

SwitchCuts rememberedSwitchingSinusoidCuts(const SbrEnvExtractor* x, const int* indexVector,
                                           const double* gain, int kx, int top, uint64_t toneMask, int start,
                                           int stop)
{
    SbrEstimationMemo::Key key(kMemoSwitchCuts);
    key.put(x).put(x->columnReal).put(x->columnImag).put(x->energyReadOffset).put(x->columns);
    key.put(memoIndex(indexVector)).put(kx).put(top).put(toneMask).put(start).put(stop);
    for (int k = 0; k < 64; ++k)
        key.put(gain[k]);
    double kept[2];
    sbrRemembered(key, kept, 2,
                  [&](double* out)
                  {
                      const SwitchCuts c =
                          switchingSinusoidCuts(x, indexVector, gain, kx, top, toneMask, start, stop);
                      out[0] = c.copies;
                      out[1] = c.sinusoid;
                  });
    return SwitchCuts{kept[0], kept[1]};
}

void rememberedMisplacedCut(float* const* rows, const int* indexVector, const int* table, int nb,
                            const bool* carried, const double* energies, int start, int stop, double loudest,
                            double* cuts)
{
    SbrEstimationMemo::Key key(kMemoMisplaced);
    key.put(rows).put(memoIndex(indexVector)).put(table).put(nb).put(start).put(stop).put(loudest);
    for (int j = 0; j < nb; ++j)
        key.put(table[j]).put(carried[j] ? 1 : 0).put(energies[j]);
    key.put(table[nb]);
    sbrRemembered(
        key, cuts, nb,
        [&](double* out)
        { misplacedCopyCut(rows, indexVector, table, nb, carried, energies, start, stop, loudest, out); });
}

// Whether the playing sinusoids' tone stands out of the rest of the input in the envelope, the low band
// included: then the input's peak is the tone's own, and whatever the decoder plays beside it adds to it.
bool toneStandsOut(float* const* rows, const int* table, int nb, const bool* carried, int start, int stop)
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

// Whether the input's low band holds a tone of the band's level (mean: its mean column) anywhere in the
// rows the frame keeps, the last frame's tail included (low: each row's low-band energy, from the tail's
// first row on): a tone hopping between the core and a sinusoid's band. The core codes its side of the
// hop in windows longer than the tone's stay, and plays that tone's coding noise through the sinusoid's
// stay as well, where the input holds the sinusoid's tone alone.
bool coreToneInReach(float* const* rows, float* const* tail, const double* low, int lo, int hi, double mean,
                     int numRows)
{
    for (int t = tail != nullptr ? -SBR_TAIL_ROWS : 0; t < numRows; ++t)
    {
        float* const* from = t < 0 ? tail + SBR_TAIL_ROWS : rows;
        if (low[t + SBR_TAIL_ROWS] >= mean && 10.0 * bandSum(from, lo, hi, t, t + 1) < mean)
            return true;
    }
    return false;
}

// The gate of every hold (the mechanisms are stated at the top of this file).
// The holds below bound what a decoder plays where it could pass the channel's bound: its decoded peak 3 dB
// over the loudest it was given. They apply to an envelope only where that can happen; elsewhere (music and
// speech over their own low band) the envelope is the plain estimate, the input's energy per band.
//
// What the decoder can play there is worked out from the columns: each band rebuilt as a copy of the low
// band it patches, scaled to the band's input energy, so that it follows its source's time shape; the
// copies meet the low band's own column in amplitude. Two things the columns cannot show are allowed for:
// - a switch (a gate, a click, a step: the low band or the range rising 20 dB within the envelope or just
//   before it) that is not one of program material: the core spreads its switch over a block and the copies
//   gather the spread, up to 10 dB over the range's strongest input column in reach, on top of the low
//   band's strongest column: a range far under its low band stays far under the bound. Where the low band's
//   magnitude stands far over its samples (a step, a low square wave's edge) its columns tell nothing of
//   what the decoder plays, and the switch is taken 10 dB over the strongest whole column in reach.
//   Program material's switch is a low band of many components carrying most of the energy (a word's onset,
//   a note's attack), or a switch over a bed that never falls 20 dB under the loudest the channel has
//   played: its copies follow the low band's own rise, and the columns bound them;
// - a noise range holding a good share of the energy: the copies peak as Gaussian noise does, up to 4 dB
//   over a noise whose samples peak low (uniform noise), finer than the columns show; a range of lines
//   (tones, a wave's partials) peaks as sinusoids do.
constexpr double kDecodedRoom = 2.0;
constexpr double kSwitchRange = 100.0;
constexpr int kSwitchLookBack = 4;
constexpr int kSwitchReach = 2;
constexpr double kSwitchOvershoot = 10.0;
constexpr double kBedUnderLoudest = 0.01;
constexpr double kNoiseCrestOverInput = 2.6;

// Whether the low band's magnitude over the envelope stands more than 6 dB over its samples' peak.
bool lowOverSamples(const SbrEnvExtractor* x, int kx, int start, int stop)
{
    const uint64_t low = lowChannels(kx);
    const SbrSynthesized band =
        sbrSynthesizeKept(x->columnReal + x->energyReadOffset, x->columnImag + x->energyReadOffset, low,
                          start, stop, 2 * x->columns);
    const double samples = sbrRealPeak(band.x, band.samples);
    return sbrSamplePeak(band.x, band.y, band.samples) >
           kLowMagnitudeOverSamples * kLowMagnitudeOverSamples * samples * samples;
}

// Energies of a band's channels over rows start..stop-1: whether two neighbouring channels hold most of it
// (a line).
bool lineBand(float* const* rows, int lo, int hi, int start, int stop)
{
    double sum = 0.0, pair = 0.0, previous = 0.0;
    for (int k = lo; k < hi; ++k)
    {
        const double part = bandSum(rows, k, k + 1, start, stop);
        sum += part;
        pair = std::max(pair, previous + part);
        previous = part;
    }
    return pair >= kLineShare * sum;
}

// Whether most of the range's energy lies in line bands.
bool rangeOfLines(float* const* rows, const int* table, int nb, int start, int stop)
{
    double lines = 0.0, all = 0.0;
    for (int j = 0; j < nb; ++j)
    {
        const double sum = bandSum(rows, table[j], table[j + 1], start, stop);
        all += sum;
        if (lineBand(rows, table[j], table[j + 1], start, stop))
            lines += sum;
    }
    return lines >= 0.5 * all;
}

// The copied bands no hold needs to touch in an envelope the gate opens. Wherever a decoder puts a band's
// copy, it plays at most the band's input energy over the envelope, all of it in one column at worst; taken
// from the quietest band up, bands whose amplitudes at that worst add up to 26 dB under the channel's bound
// (the envelope's strongest input column, or the loudest the channel has played) move the decoded peak by
// 0.4 dB at most. A hold on them takes only their level: a voice's top bands, 40 dB under its vowel's
// low band beside it, lost 10 to 20 dB to the holds its low band's switch opened.
constexpr double kQuietBandsUnderBound = 0.05;

void quietBands(float* const* rows, const int* table, int nb, int start, int stop, double loudest,
                bool* quiet)
{
    double strongest = loudest;
    for (int t = start; t < stop; ++t)
        strongest = std::max(strongest, bandSum(rows, 0, table[nb], t, t + 1));
    std::pair<double, int> bands[SBR_MAX_FREQ_BANDS];
    for (int j = 0; j < nb; ++j)
        bands[j] = {bandSum(rows, table[j], table[j + 1], start, stop), j};
    std::sort(bands, bands + nb);
    const double budget = kQuietBandsUnderBound * std::sqrt(strongest);
    double amplitude = 0.0;
    for (int i = 0; i < nb && (amplitude += std::sqrt(bands[i].first)) <= budget; ++i)
        quiet[bands[i].second] = true;
}

// A channel's first sound (nothing it has played stands within 20 dB of the envelope's strongest column) has
// no bound before it but its own, and a word's first fricative out of silence was held as a click is: its
// rebuilt band up to 20 dB under its input for 50 to 150 ms, its decoded peak no lower for it. A click is
// gone within a few milliseconds; a sound of many components that stays within 20 dB of its strongest
// column for 30 columns (43 ms at 44.1 kHz) or up to the end of the look-ahead is program material's, and
// its envelope keeps its level. A line in the low band or the range (a tone, a wave's partials, a sweep in
// its strongest column) is left to the holds: the copies of a tone's or a sweep's switch gather its click
// however long the tone lasts. The range is judged on the low-resolution bands, as a band of one or two
// channels always reads as a line.
constexpr double kFirstSoundOverPlayed = 0.01;
constexpr int kSoundLastsColumns = 30;

// strongest: the envelope's strongest column, inputPeak its energy.
bool lastingFirstSound(float* const* rows, const int* lowResTable, int numLowRes, int start, int stop,
                       int numRows, double loudest, int strongest, double inputPeak)
{
    if (loudest > kFirstSoundOverPlayed * inputPeak)
        return false;
    const int kx = lowResTable[0], top = lowResTable[numLowRes];
    if (lineBand(rows, 0, kx, start, stop) || lineBand(rows, kx, top, strongest, strongest + 1) ||
        rangeOfLines(rows, lowResTable, numLowRes, start, stop))
        return false;
    int t = strongest;
    while (t < numRows && bandSum(rows, 0, top, t, t + 1) >= kFirstSoundOverPlayed * inputPeak)
        ++t;
    return t == numRows || t - strongest >= kSoundLastsColumns;
}

// Whether the decoder's rebuild of the range may pass the channel's bound in the envelope (see above).
// x: the channel's extractor (its columns), or nullptr; tail: the last frame's last rows, or nullptr;
// lowResTable: the low-resolution bands, whatever the envelope's; loudest: the channel's loudest column so
// far; ahead: the loudest column of the frame and its look-ahead, worked out here on first need (negative
// until then).
bool rebuiltCanOvershoot(const SbrEnvExtractor* x, float* const* rows, float* const* tail,
                         const int* indexVector, const int* table, int nb, const int* lowResTable,
                         int numLowRes, int start, int stop, int numRows, double loudest, double* ahead)
{
    if (indexVector == nullptr || stop <= start)
        return true;
    const int kx = table[0], top = table[nb];
    auto row = [&](int t) { return t < 0 ? tail + SBR_TAIL_ROWS : rows; };
    const int back = tail != nullptr ? kSwitchLookBack : std::min(start, kSwitchLookBack);
    double lowMost = 0.0, lowLeast = -1.0, rangeMost = 0.0, rangeLeast = -1.0, columnLeast = -1.0;
    for (int t = start - back; t < stop; ++t)
    {
        const double low = bandSum(row(t), 0, kx, t, t + 1);
        const double range = bandSum(row(t), kx, top, t, t + 1);
        lowMost = std::max(lowMost, low);
        rangeMost = std::max(rangeMost, range);
        lowLeast = lowLeast < 0.0 ? low : std::min(lowLeast, low);
        rangeLeast = rangeLeast < 0.0 ? range : std::min(rangeLeast, range);
        columnLeast = columnLeast < 0.0 ? low + range : std::min(columnLeast, low + range);
    }
    const bool switched = lowLeast * kSwitchRange < lowMost || rangeLeast * kSwitchRange < rangeMost;

    // Each band's scale from its patched source to its input energy. A starved source leaves the decoder the
    // core's coding noise to scale, which rises and falls with the low band, or a component passing through
    // the source's channels (a sweep): the copy is taken to follow whichever of the two shapes peaks more
    // (lowScale scales the low band's). Over a low band that leaves the range a good share of the energy, the
    // core's noise there is of no known shape (a gated tone's click, the pre-echo of the next switch): the
    // starved bands' whole energy over the envelope (starved) is taken to land in any one column.
    double scale[SBR_MAX_FREQ_BANDS] = {}, lowScale[SBR_MAX_FREQ_BANDS] = {};
    bool isStarved[SBR_MAX_FREQ_BANDS] = {};
    const double lowSum = bandSum(rows, 0, kx, start, stop);
    double starved = 0.0;
    bool shapeKnown = true;
    for (int j = 0; j < nb; ++j)
    {
        const double target = bandSum(rows, table[j], table[j + 1], start, stop);
        if (target <= 0.0)
            continue;
        const SourceColumns source = rememberedSource(rows, indexVector, table[j], table[j + 1], start, stop);
        if (sbrStarvedSource(source.sum, target))
        {
            isStarved[j] = true;
            starved += target;
            if (lowSum <= 0.0 || source.sum <= 0.0)
            {
                shapeKnown = false;
                continue;
            }
            lowScale[j] = target / lowSum;
        }
        scale[j] = target / source.sum;
    }
    // followed: the copies following their shapes; anywhere: the starved ones landing in one column.
    double inputPeak = 0.0, followed = 0.0, anywhere = 0.0, lowEnergy = 0.0, rangeEnergy = 0.0;
    int strongest = start;
    for (int t = start; t < stop; ++t)
    {
        const float* r = rows[t];
        double low = 0.0, high = 0.0, rebuilt = 0.0, fed = 0.0;
        for (int k = 0; k < kx; ++k)
            low += r[k];
        for (int j = 0; j < nb; ++j)
        {
            double source = 0.0;
            for (int k = table[j]; k < table[j + 1]; ++k)
            {
                high += r[k];
                if (indexVector[k] >= 0)
                    source += r[indexVector[k]];
            }
            rebuilt += std::max(scale[j] * source, lowScale[j] * low);
            fed += isStarved[j] ? 0.0 : scale[j] * source;
        }
        if (low + high > inputPeak)
            inputPeak = low + high, strongest = t;
        lowEnergy += low;
        rangeEnergy += high;
        const double amplitude = std::sqrt(low) + std::sqrt(rebuilt);
        followed = std::max(followed, amplitude * amplitude);
        const double worst = std::sqrt(low) + std::sqrt(fed + starved);
        anywhere = std::max(anywhere, worst * worst);
    }
    double decodedPeak = starved > 0.0 && (!shapeKnown || rangeEnergy >= kLowCrestRangeShare * lowEnergy)
                             ? anywhere
                             : followed;
    const double reference = std::max(inputPeak, loudest);
    const bool programSwitch =
        switched && !lineBand(rows, 0, kx, start, stop) &&
        (columnLeast >= kBedUnderLoudest * reference || rangeEnergy < kLowCrestRangeShare * lowEnergy);
    if (switched && !programSwitch)
    {
        double reach = inputPeak, lowReach = 0.0, rangeReach = 0.0;
        for (int t = start - std::min(back, kSwitchReach); t < std::min(stop + kSwitchReach, numRows); ++t)
        {
            reach = std::max(reach, bandSum(row(t), 0, top, t, t + 1));
            lowReach = std::max(lowReach, bandSum(row(t), 0, kx, t, t + 1));
            rangeReach = std::max(rangeReach, bandSum(row(t), kx, top, t, t + 1));
        }
        if (x != nullptr && !lowOverSamples(x, kx, start, stop))
        {
            const double amplitude = std::sqrt(lowReach) + std::sqrt(kSwitchOvershoot * rangeReach);
            decodedPeak = std::max(decodedPeak, amplitude * amplitude);
        }
        else
            decodedPeak = std::max(decodedPeak, kSwitchOvershoot * reach);
    }
    else if (rangeHoldsLowCrestShare(rangeEnergy, lowEnergy) && !rangeOfLines(rows, table, nb, start, stop))
        decodedPeak *= kNoiseCrestOverInput;
    if (decodedPeak <= kDecodedRoom * reference)
        return false;
    if (lastingFirstSound(rows, lowResTable, numLowRes, start, stop, numRows, loudest, strongest, inputPeak))
        return false;
    // The decoded peak may reach a louder column ahead but not pass it: the room is over what was played. A
    // word's first plosive out of silence, too short to tell from a click, is judged against the vowel after
    // it; a click's onset stays held under its own body.
    if (*ahead < 0.0)
    {
        *ahead = 0.0;
        for (int t = 0; t < numRows; ++t)
            *ahead = std::max(*ahead, bandSum(rows, 0, top, t, t + 1));
    }
    return decodedPeak > *ahead;
}

} // namespace

SourceColumns patchedSourceColumns(float* const* rows, const int* indexVector, int lo, int hi, int start,
                                   int stop)
{
    // The band's channels that have a source, listed once for all the envelope's columns (the index
    // vector holds TONALITY_CHANNELS entries); each column sums them in the band's order.
    int sources[TONALITY_CHANNELS];
    int count = 0;
    for (int k = lo; k < hi; ++k)
        if (indexVector[k] >= 0)
            sources[count++] = indexVector[k];
    SourceColumns columns{0.0, 0.0};
    for (int r = start; r < stop; ++r)
    {
        const float* row = rows[r];
        double source = 0.0;
        for (int i = 0; i < count; ++i)
            source += row[sources[i]];
        columns.peak = std::max(columns.peak, source);
        columns.sum += source;
    }
    return columns;
}

bool starvedPatch(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop)
{
    double target = 0.0, source = 0.0;
    for (int r = start; r < stop; ++r)
        for (int k = lo; k < hi; ++k)
        {
            target += rows[r][k];
            if (indexVector[k] >= 0)
                source += rows[r][indexVector[k]];
        }
    return sbrStarvedSource(source, target);
}

bool starvedCopy(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop)
{
    // The envelope's sums are taken in starvedPatch's order.
    double target = 0.0, source = 0.0, starvedTarget = 0.0;
    for (int r = start; r < stop; ++r)
    {
        double columnTarget = 0.0, columnSource = 0.0;
        for (int k = lo; k < hi; ++k)
        {
            target += rows[r][k];
            columnTarget += rows[r][k];
            if (indexVector[k] >= 0)
            {
                source += rows[r][indexVector[k]];
                columnSource += rows[r][indexVector[k]];
            }
        }
        if (sbrStarvedSource(columnSource, columnTarget))
            starvedTarget += columnTarget;
    }
    return sbrStarvedSource(source, target) || 2.0 * starvedTarget > target;
}

double switchingToneColumn(float* const* rows, float* const* tail, int lo, int hi, int start, int stop,
                           int margin, int numRows, double range)
{
    double strongest = 0.0, weakest = -1.0;
    for (int r = std::max(tail != nullptr ? -2 : 0, start - margin); r < std::min(numRows, stop + margin);
         ++r)
    {
        const double column =
            r < 0 ? bandSum(tail + SBR_TAIL_ROWS, lo, hi, r, r + 1) : bandSum(rows, lo, hi, r, r + 1);
        strongest = std::max(strongest, column);
        weakest = weakest < 0.0 ? column : std::min(weakest, column);
    }
    return strongest > range * std::max(weakest, 0.0) ? strongest : 0.0;
}

CoupledValues coupledLevelAndBalance(double v, double b, int ampRes, bool roundDown, bool sinusoid,
                                     bool mayOvershoot)
{
    const int a = ampRes == 0 ? 2 : 1;
    const int usedSteps = ampRes == 0 ? 9 : 5;
    const int* steps = kSbrBalanceSteps[ampRes == 0 ? 0 : 1];
    const int s = b > 0 ? 1 : -1;
    const double m = std::fabs(b);
    const double ratio = std::exp2(m / a);
    // What step i plays each channel at over its own energy (log2): the louder's, the quieter's.
    auto stepOf = [&](int i) { return std::exp2(steps[i] / static_cast<double>(a)); };
    auto louderOn = [&](int i) { return sbrLog2((1.0 + 1.0 / ratio) / (1.0 + 1.0 / stepOf(i))); };
    auto quieterOn = [&](int i) { return sbrLog2((1.0 + ratio) / (1.0 + stepOf(i))); };
    // A copy of the low band where nothing can pass the input's peak: the step nearest the balance, where
    // it lifts neither channel over the 3 dB a channel may rise. The room below bounds a peak only; held
    // everywhere, it took the more extreme step wherever the nearer one lifted the quieter channel over it,
    // and a panned mix's quieter channel lost its band (a channel 8.5 dB under the other plays 3.2 dB under
    // its own on the 12 dB step, 2.1 dB over on the 6).
    if (!sinusoid && !mayOvershoot)
    {
        const int best = nearestBalanceStep(m, steps, usedSteps);
        if (std::max(louderOn(best), quieterOn(best)) <= kCopyBalanceRise)
            return {static_cast<int>(a * v + 0.5), steps[usedSteps - 1] + s * steps[best],
                    static_cast<float>(std::fabs(m - steps[best]))};
    }
    // The decoder splits the pair's level by the step's ratio: a step under the balance gives the
    // quieter channel the rest (a channel 18 dB under the other, on the 12 dB step, +5.8 dB; 3 dB
    // under, on the centre, +1.6 dB), one over it the louder channel. Of the steps that leave each
    // channel's energy within the room, the one nearest both channels' energies is taken; where none
    // does, the one with the least rise. On a step that is the step itself.
    // An added sinusoid plays its energy as a tone whose peak follows the level alone: the level's
    // rounding adds to the step's rise there, so the level value (rounded down or up) and the step are
    // chosen together, within the same room: a level rounded on its own adds its half step to the quieter
    // channel the step has already lifted. A band rebuilt from the low band keeps the rounding to nearest:
    // its copy's own crest sets its peak, and rounding it down too would leave its level under the input.
    const int nearest = static_cast<int>(a * v + (roundDown ? 0.0 : 0.5));
    const int firstLevel = sinusoid ? static_cast<int>(a * v) : nearest;
    const int lastLevel = sinusoid ? static_cast<int>(a * v) + (roundDown ? 0 : 1) : nearest;
    int best = 0, bestLevel = nearest;
    bool bestInRoom = false;
    double bestError = 1e300;
    for (int i = 0; i < usedSteps; ++i)
    {
        const double louder = louderOn(i);
        const double quieter = quieterOn(i);
        for (int q = firstLevel; q <= lastLevel; ++q)
        {
            const double rounding = sinusoid ? q / static_cast<double>(a) - v : 0.0;
            const double rise = std::max(louder, quieter) + rounding;
            const bool inRoom = rise <= kBalanceRoom;
            const double error =
                inRoom ? std::max(std::fabs(louder + rounding), std::fabs(quieter + rounding)) : rise;
            if ((inRoom && !bestInRoom) || (inRoom == bestInRoom && error < bestError))
            {
                bestInRoom = inRoom;
                bestError = error;
                best = i;
                bestLevel = q;
            }
        }
    }
    return {bestLevel, steps[usedSteps - 1] + s * steps[best],
            static_cast<float>(std::fabs(m - steps[best]))};
}

void estimateEnvelope(float* const* rows0, float* const* rows1, const SbrFrameGrid* grid, int* valuesA,
                      int* valuesB, const SbrCommonData* common, const SbrChannel* channel, int mode,
                      float* maxBalanceError, const SbrChannel* channel1)
{
    const SbrEnvData* env = &channel->envData;
    const int ampRes = env->ampRes == 0 ? 0 : 1;
    const int a = 2 - ampRes;
    const int slotLength = channel->envExtractor->slotLength;
    const int* compensation = channel->envExtractor->bandCompensation;
    const int* sent = channel->envExtractor->sentHarmonic;
    const int* indexVector = channel->tonality != nullptr ? channel->tonality->indexVector : nullptr;
    const bool coupled = mode == SBR_ESTIMATE_COUPLED;
    const int numRows = 2 * channel->envExtractor->columns;
    float* const* tail0 = channel->envExtractor->tailRows;
    float* const* tail1 = channel1 != nullptr ? channel1->envExtractor->tailRows : nullptr;
    if (coupled)
        *maxBalanceError = 0.0f;
    int n = 0;
    // Whether the click's envelope took the crest cut its magnitude asks for: a click out of silence longer
    // than that envelope carries its body into the next one, where the source is spread as the input is and
    // the column analyses find no click, while the copies of patches that copy the same source still peak
    // together, on the samples where the core's low band peaks.
    bool clickCut = false;
    // The click envelope's input peak per channel, for the envelopes after it that hold its body.
    double clickPeak[2] = {};
    // Whether the envelope before took a click's cut: its own, or its body's after it.
    bool bodyBefore = false;
    // The loudest column each channel has played up to this frame: the bound the holds keep to.
    const double loudest0 = channel->envExtractor->loudestColumn;
    const double loudest1 = channel1 != nullptr ? channel1->envExtractor->loudestColumn : 0.0;
    // Each channel's loudest column of the frame and its look-ahead, for the gate, once it asks for it.
    double ahead0 = -1.0, ahead1 = -1.0;
    // A frame with no transient in it or carried into it.
    const bool steadyFrame = env->gridInfo != nullptr && env->gridInfo->frameClass == FIXFIX;
    // Each channel's low-band energy per row, from the tail's first row on, once a sinusoid asks for it.
    std::vector<double> lowRows[2];
    double lowMost[2] = {};
    for (int e = 0; e < grid->numEnvelopes; ++e)
    {
        const int r = grid->freqRes[e] != 0 ? 1 : 0;
        const int nb = r ? common->numHighResBands : common->numLowResBands;
        const int* table = r ? common->highResTable : common->lowResTable;
        // The first channel a band rebuilt from the low band counts: a wide enough first band leaves out
        // its channel on the crossover.
        auto countedFrom = [&](int j)
        { return table[j] + (j == 0 && table[j + 1] - table[j] > (r == 0 ? 2 : 1) ? 1 : 0); };
        // A new sinusoid starts at the transient envelope: before it the decoder rebuilds the band from the
        // low band, which must then get the band's energy, not the tone's channel.
        auto carriesSinusoid = [&](int j)
        {
            if (!env->addHarmonicFlag || common->coreCodecType != 0)
                return false;
            if (r)
                return sinusoidPlays(env, sent, grid, j, e);
            for (int k = 0; k < common->numHighResBands; ++k)
                if (common->highResTable[k] >= table[j] && common->highResTable[k] < table[j + 1] &&
                    sinusoidPlays(env, sent, grid, k, e))
                    return true;
            return false;
        };
        const int start = grid->borders[e] * slotLength;
        // The envelope ending at the transient is measured short of its last slot; the decoder still
        // plays it up to the border.
        const int played = grid->borders[e + 1] * slotLength;
        int stop = played;
        if (e + 1 == grid->shortenedEnvelope)
            stop -= slotLength;
        const int len = std::max(0, stop - start);
        const int first = n;
        // Whether the holds below may apply to the envelope at all (a coupled pair shares them).
        const bool mayOvershoot =
            rebuiltCanOvershoot(channel->envExtractor, rows0, tail0, indexVector, table, nb,
                                common->lowResTable, common->numLowResBands, start, stop, numRows, loudest0,
                                &ahead0) ||
            (coupled && rebuiltCanOvershoot(channel1 != nullptr ? channel1->envExtractor : nullptr, rows1,
                                            tail1, indexVector, table, nb, common->lowResTable,
                                            common->numLowResBands, start, stop, numRows, loudest1, &ahead1));
        // Each channel's bands too quiet for a hold to matter.
        bool quiet0[SBR_MAX_FREQ_BANDS] = {}, quiet1[SBR_MAX_FREQ_BANDS] = {};
        if (mayOvershoot)
        {
            quietBands(rows0, table, nb, start, stop, loudest0, quiet0);
            if (coupled)
                quietBands(rows1, table, nb, start, stop, loudest1, quiet1);
        }
        // Per band: energy of each channel, the count it is spread over, whether a sinusoid carries it,
        // and the energy a decoder puts into the band's strongest column.
        double energy0[SBR_MAX_FREQ_BANDS] = {}, energy1[SBR_MAX_FREQ_BANDS] = {};
        double counts[SBR_MAX_FREQ_BANDS] = {}, peak0[SBR_MAX_FREQ_BANDS] = {},
               peak1[SBR_MAX_FREQ_BANDS] = {};
        bool carried[SBR_MAX_FREQ_BANDS] = {};
        // The channels of the high-resolution band whose sinusoid a carried band plays.
        int sinLo[SBR_MAX_FREQ_BANDS] = {}, sinHi[SBR_MAX_FREQ_BANDS] = {};
        double tone0 = 0.0, tone1 = 0.0;
        // Whether a sinusoid's tone switches out of quiet (20 dB) here: a gate's switch, with its click.
        bool quietSwitch = false;
        // Each sinusoid's tone's strongest column where it switches in the envelope (0: steady).
        double switched0[SBR_MAX_FREQ_BANDS] = {}, switched1[SBR_MAX_FREQ_BANDS] = {};
        // Each sinusoid's level before any hold: the tone's own, as its channels hold it.
        double toneLevel0[SBR_MAX_FREQ_BANDS] = {}, toneLevel1[SBR_MAX_FREQ_BANDS] = {};
        for (int j = 0; j < nb; ++j)
        {
            int li = table[j];
            const int ui = table[j + 1];
            const bool sinusoid = carriesSinusoid(j);
            double e0, e1 = 0.0, count;
            if (sinusoid)
            {
                const int width = ui - li;
                const double factor = width > 2 ? 0.39810726 : (width == 2 ? 0.5 : 1.0);
                // At low resolution the decoder places the sinusoid in the flagged high-resolution
                // band: the level is that band's strongest channel, not a neighbour's (a tone on the
                // border of two low-resolution bands would otherwise sound twice, once at the wrong
                // frequency).
                // The low-resolution band's energy is the sinusoid's: a tone on the border of its
                // high-resolution band splits into a channel beside it that another sinusoid does not play.
                int lo = li, hi = ui, from = li, to = ui;
                if (!r)
                    for (int k = 0; k < common->numHighResBands; ++k)
                        if (sinusoidPlays(env, sent, grid, k, e) && common->highResTable[k] >= li &&
                            common->highResTable[k] < ui)
                        {
                            lo = common->highResTable[k];
                            hi = std::min(common->highResTable[k + 1], ui);
                            from = lo > li && !sinusoidPlays(env, sent, grid, k - 1, e) ? lo - 1 : lo;
                            to = hi < ui && !sinusoidPlays(env, sent, grid, k + 1, e) ? hi + 1 : hi;
                            break;
                        }
                sinLo[j] = lo;
                sinHi[j] = hi;
                const int kx = common->highResTable[0];
                // One channel's sinusoid: its tone's own level (plain), and that level as held where the tone
                // switches beside the core's parts of it (held). tone, switched: the switch's strongest
                // column.
                struct SinusoidLevel
                {
                    double plain, held;
                };
                auto sinusoidLevel = [&](float* const* rows, float* const* tail, const SbrEnvExtractor* x,
                                         double& tone, double& switched)
                {
                    const double switching =
                        switchingToneColumn(rows, tail, lo, hi, start, stop, slotLength, numRows);
                    // The channel band b leaves out as the spill of a sinusoid beside it (-1: none).
                    auto spillOf = [&](int b)
                    {
                        if (b < 0 || b >= nb || carriesSinusoid(b))
                            return -1;
                        const int l = countedFrom(b);
                        return spillChannel(rows, common->highResTable, l, table[b + 1],
                                            sinusoidsBeside(env, sent, grid, common, e, l, table[b + 1]),
                                            start, stop);
                    };
                    // Across the band's own border only where the sinusoid's channels reach it.
                    const int below = lo == li && spillOf(j - 1) == li - 1 ? li - 1 : from;
                    const int above = hi == ui && spillOf(j + 1) == ui ? ui + 1 : to;
                    SinusoidLevel level;
                    level.plain = level.held = toneChannels(rows, lo, hi, below, above, start, stop) * factor;
                    if (len > 0 && x != nullptr &&
                        (switching > 0.0 || switchedBefore(rows, tail, lo, hi, start, slotLength)))
                    {
                        // Across a hop the core's tone may come in the slot the measure leaves out, where
                        // the decoder plays the sinusoid beside it: the hold looks as far as it plays.
                        const bool hop =
                            toneHopsWithCore(rows, tail, kx, lo, hi, start, stop, slotLength, numRows);
                        level.held *= rememberedSinusoidBesideClick(
                            x, kx, lo, hi, start, hop ? played : stop,
                            hop || toneInCoreBeside(rows, kx, lo, hi, start, stop) ? 0.0 : kLeastSinusoidCut,
                            hop);
                    }
                    tone = std::max(tone, switching);
                    quietSwitch =
                        quietSwitch ||
                        (switching > 0.0 && switchingToneColumn(rows, tail, lo, hi, start, stop, slotLength,
                                                                numRows, kSwitchRange) > 0.0);
                    switched = switching;
                    return level;
                };
                const SinusoidLevel level0 =
                    sinusoidLevel(rows0, tail0, channel->envExtractor, tone0, switched0[j]);
                toneLevel0[j] = level0.plain;
                e0 = level0.held;
                if (coupled)
                {
                    const SinusoidLevel level1 =
                        sinusoidLevel(rows1, tail1, channel1 != nullptr ? channel1->envExtractor : nullptr,
                                      tone1, switched1[j]);
                    toneLevel1[j] = level1.plain;
                    e1 = level1.held;
                }
                count = len;
            }
            else
            {
                li = countedFrom(j);
                // A band between two playing sinusoids' bands has a channel at each border, either of
                // which may hold a tone's spill.
                const SinusoidsBeside beside = sinusoidsBeside(env, sent, grid, common, e, li, ui);
                auto held = [&](float* const* rows)
                { return mayOvershoot && !(rows == rows0 ? quiet0 : quiet1)[j]; };
                auto energy = [&](float* const* rows)
                {
                    double sum = bandSum(rows, li, ui, start, stop);
                    if (const int spill =
                            spillChannel(rows, common->highResTable, li, ui, beside, start, stop);
                        spill >= 0)
                        sum -= bandSum(rows, spill, spill + 1, start, stop);
                    if (held(rows))
                        sum = sourceLimitedEnergy(rows, indexVector, li, ui, start, stop, sum);
                    // A low-resolution band is spread evenly over its channels: each high-resolution
                    // band in it takes its share of the energy, rebuilt from its own source. Where
                    // the input holds little there (a click's spread falling away from a tone) that
                    // share alone peaks over the input's; the band is held to what each part allows,
                    // where that part's column would matter beside the band's (20 dB under the input's
                    // strongest column of the band, it adds 0.8 dB at most).
                    // A part whose copy holds little of the band's copy gets no more than the limiter
                    // lets its gain rise over the band's: a tone in one part and a copy starved beside
                    // it keep the tone's level. The limiter's band holds the part's patch in the band.
                    if (!r && held(rows))
                    {
                        double bandPeak = 0.0;
                        for (int t = start; t < stop; ++t)
                            bandPeak = std::max(bandPeak, bandSum(rows, li, ui, t, t + 1));
                        double held = sum;
                        for (int k = 0; k < common->numHighResBands; ++k)
                        {
                            const int a = std::max(li, common->highResTable[k]);
                            const int b = std::min(ui, common->highResTable[k + 1]);
                            if (b <= a || b - a == ui - li)
                                continue;
                            const double part = sourceLimitedEnergy(rows, indexVector, a, b, start, stop,
                                                                    held, kPartUnderBand * bandPeak);
                            double share = static_cast<double>(b - a) / (ui - li);
                            int from = a, to = b;
                            while (from > li && indexVector[from - 1] >= 0 &&
                                   indexVector[from - 1] + 1 == indexVector[from])
                                --from;
                            while (to < ui && indexVector[to - 1] >= 0 &&
                                   indexVector[to - 1] + 1 == indexVector[to])
                                ++to;
                            const double copied =
                                rememberedSource(rows, indexVector, from, to, start, stop).sum;
                            if (copied > 0.0)
                                share = std::min(
                                    share, kLimiterRoom *
                                               rememberedSource(rows, indexVector, a, b, start, stop).sum /
                                               copied);
                            if (share > 0.0)
                                held = std::min(held, part / share);
                        }
                        // Held only where the spread could pass the input's peak. Asked only where the parts
                        // take a cut (the test synthesises the input), and in a frame with no transient:
                        // around one, the rule bounds a click's spread in time, which it was built for.
                        const SbrEnvExtractor* x = rows == rows0         ? channel->envExtractor
                                                   : channel1 != nullptr ? channel1->envExtractor
                                                                         : nullptr;
                        if (held < sum &&
                            (!steadyFrame ||
                             spreadPartsCanPass(x, rows, indexVector, table, nb, j, li, ui,
                                                common->highResTable, common->numHighResBands, start, stop)))
                            sum = held;
                    }
                    return sum;
                };
                // Kept for the frame's later passes under everything the band's energy reads.
                auto bandEnergy = [&](float* const* rows)
                {
                    SbrEstimationMemo::Key key(kMemoBandEnergy);
                    key.put(rows).put(memoIndex(indexVector)).put(common).put(r).put(j == 0 ? 1 : 0);
                    key.put(li)
                        .put(ui)
                        .put(beside.below)
                        .put(beside.above)
                        .put(start)
                        .put(stop)
                        .put(held(rows) ? 1 : 0);
                    return sbrRemembered(key, [&] { return energy(rows); });
                };
                e0 = bandEnergy(rows0);
                peak0[j] = e0 * rebuiltPeakShare(rows0, indexVector, li, ui, start, stop);
                if (coupled)
                {
                    e1 = bandEnergy(rows1);
                    peak1[j] = e1 * rebuiltPeakShare(rows1, indexVector, li, ui, start, stop);
                }
                count = static_cast<double>(ui - li) * len;
            }
            energy0[j] = e0;
            energy1[j] = e1;
            counts[j] = count;
            carried[j] = sinusoid;
        }
        // Two sinusoids either side of a tone on their bands' shared border.
        if (len > 0)
            for (int j = 0; j + 1 < nb; ++j)
            {
                const int b = sinHi[j];
                if (!carried[j] || !carried[j + 1] || sinLo[j + 1] != b || b - 1 < sinLo[j])
                    continue;
                auto straddled = [&](float* const* rows, const SbrChannel* ch, double* energies)
                {
                    if (strongestChannelIndex(rows, sinLo[j], b, start, stop) != b - 1 ||
                        strongestChannelIndex(rows, b, sinHi[j + 1], start, stop) != b)
                        return;
                    const double f = straddlingSinusoidsCut(ch->envExtractor, rows, sinLo[j], b - 1, b,
                                                            sinHi[j + 1], start, stop);
                    energies[j] *= f;
                    energies[j + 1] *= f;
                };
                straddled(rows0, channel, energy0);
                if (coupled && channel1 != nullptr)
                    straddled(rows1, channel1, energy1);
            }
        // A band with no sinusoid, of the one channel beside a sinusoid's band (the first band, its
        // channel on the crossover left out), that holds the tone's spill as it nears their border: the
        // spill rule above cannot leave out a band's only channel. The sinusoid's band is strongest at
        // that border.
        if (len > 0 && indexVector != nullptr)
            for (int j = 0; j < nb; ++j)
            {
                if (carried[j] || counts[j] <= 0.0)
                    continue;
                const int li = countedFrom(j);
                const int ui = table[j + 1];
                if (ui - li != 1)
                    continue;
                for (const int side : {-1, 1})
                {
                    const int o = j + side;
                    if (o < 0 || o >= nb || !carried[o])
                        continue;
                    const int tone = side < 0 ? sinHi[o] - 1 : sinLo[o];
                    const int spill = side < 0 ? li : ui - 1;
                    if ((side < 0 && sinHi[o] != li) || (side > 0 && sinLo[o] != ui))
                        continue;
                    auto spilled = [&](const SbrChannel* ch, float* const* rows, double* energies)
                    {
                        if (strongestChannelIndex(rows, sinLo[o], sinHi[o], start, stop) == tone)
                            energies[j] *= spillCopyBesideSinusoidCut(
                                ch != nullptr ? ch->envExtractor : nullptr, rows, energies[j],
                                common->highResTable[0], tone, spill, start, stop);
                    };
                    spilled(channel, rows0, energy0);
                    if (coupled)
                        spilled(channel1, rows1, energy1);
                }
            }
        // Factors (at most 1) for the bands rebuilt from the low band, per channel.
        double cut0 = 1.0, cut1 = 1.0;
        // Beside a sinusoid that switches here they are cut together where the tone stands out of them
        // in the input (a band flagged in a burst of noise leaves the noise as it is).
        auto underTone = [&](float* const* rows, const double* peaks, double tone)
        {
            if (tone <= 0.0)
                return 1.0;
            double input = 0.0;
            for (int t = start; t < stop; ++t)
            {
                double column = 0.0;
                for (int j = 0; j < nb; ++j)
                    column += carried[j] ? 0.0 : bandSum(rows, table[j], table[j + 1], t, t + 1);
                input = std::max(input, column);
            }
            if (tone <= 0.0 || input * kToneOverNeighbours >= tone)
                return 1.0;
            double click = 0.0;
            for (int j = 0; j < nb; ++j)
                click += carried[j] ? 0.0 : peaks[j];
            const double allowed = kClickUnderSwitchingTone * tone;
            return click > allowed ? allowed / click : 1.0;
        };
        if (mayOvershoot)
        {
            cut0 = underTone(rows0, peak0, tone0);
            if (coupled)
                cut1 = underTone(rows1, peak1, tone1);
        }
        // The click's envelopes: the transient envelope, and the one a transient carried over from the
        // last frame starts (the first one of a frame that starts at its border, also where the frame
        // points at a transient of its own: a tone switched on at one frame's end and off at the
        // next's). Both cuts hold the same peak; the deeper one holds: the crest cut, never under its
        // least, moves neither cut already at or under that.
        const int clickEnvelope =
            grid->shortenedEnvelope > 0
                ? grid->shortenedEnvelope
                : (env->gridInfo != nullptr && env->gridInfo->frameClass == VARFIX ? 0 : -1);
        auto clickAt = [&](int i) { return i >= 0 && (i == clickEnvelope || i == grid->carriedTransient); };
        const bool crestCanCut = cut0 > kLeastCrestCut || (coupled && cut1 > kLeastCrestCut);
        double starvedCut0[SBR_MAX_FREQ_BANDS], starvedCut1[SBR_MAX_FREQ_BANDS];
        std::fill(starvedCut0, starvedCut0 + nb, 1.0);
        std::fill(starvedCut1, starvedCut1 + nb, 1.0);
        // Each channel's copy at the gain a decoder gives its band.
        auto patchGains = [&](float* const* rows, const double* energies, double* gains)
        {
            std::fill(gains, gains + 64, 0.0);
            for (int j = 0; j < nb; ++j)
            {
                if (carried[j])
                    continue;
                const double g =
                    std::sqrt(copyGain(rows, indexVector, table[j], table[j + 1], start, stop, energies[j]));
                std::fill(gains + table[j], gains + table[j + 1], g);
            }
        };
        // The deeper of the channels' crest cuts; each channel's input peak over the envelope into peaks
        // (afterClick: held against the larger of it and the click's, clickPeak); lowCrest: whether either
        // channel's samples peak low. A pair holds the same peak: both channels take the deeper of the cuts
        // the magnitude asks for. Samples peaking low are a channel's own, and so is the deeper hold they
        // ask for: a noise's samples may stand under its magnitude by chance in one channel of a pair, and
        // that hold, taken for both, would cut the other's band far under its input.
        // deepest: each channel's deepest least cut, where its low band alone leaves the copies no room.
        // noCutHolds: in every channel the low band's magnitude alone fills the sum's room while its samples
        // neither stand over that room nor peak low (a voice's onset, whose pulses' magnitude stands over
        // their samples): no cut of the copies brings the magnitude's sum within the room, and the samples
        // the decoder plays leave the copies theirs. No crest cut is taken there: the least cut only took
        // the band's level, for no bound.
        bool lowCrest = false, noCutHolds = false;
        bool ownLowCrest[2] = {};
        double ownCut[2] = {1.0, 1.0}, plainCut = 1.0, deepest[2] = {1.0, 1.0};
        auto crestCut = [&](bool afterClick, double* peaks)
        {
            double gains[64], plain[2] = {1.0, 1.0};
            bool samplesOver[2] = {};
            const SbrEnvExtractor* x0 = channel->envExtractor;
            const int held = 2 * x0->columns;
            patchGains(rows0, energy0, gains);
            ownCut[0] = rememberedCrestCut(x0->columnReal + x0->energyReadOffset,
                                           x0->columnImag + x0->energyReadOffset, indexVector, gains,
                                           table[0], table[nb], start, stop, held, afterClick, clickPeak[0],
                                           SBR_SYNTHESIS_SCALE * x0->inputPeak, &peaks[0], &ownLowCrest[0],
                                           &plain[0], &deepest[0], &samplesOver[0]);
            ownLowCrest[1] = false;
            ownCut[1] = 1.0;
            deepest[1] = 1.0;
            const bool pair = coupled && channel1 != nullptr;
            if (pair)
            {
                const SbrEnvExtractor* x1 = channel1->envExtractor;
                patchGains(rows1, energy1, gains);
                ownCut[1] = rememberedCrestCut(x1->columnReal + x1->energyReadOffset,
                                               x1->columnImag + x1->energyReadOffset, indexVector, gains,
                                               table[0], table[nb], start, stop, held, afterClick,
                                               clickPeak[1], SBR_SYNTHESIS_SCALE * x1->inputPeak, &peaks[1],
                                               &ownLowCrest[1], &plain[1], &deepest[1], &samplesOver[1]);
            }
            lowCrest = ownLowCrest[0] || ownLowCrest[1];
            plainCut = std::min(plain[0], plain[1]);
            noCutHolds = plain[0] <= 0.0 && (!pair || plain[1] <= 0.0) && !lowCrest && !samplesOver[0] &&
                         !samplesOver[1];
            return std::min(ownCut[0], ownCut[1]);
        };
        // Each channel's cut from the last crestCut: the pair's, never under least, and a channel whose
        // samples peak low its own deeper hold, never under the least of that; either least no deeper
        // than the channel's deepest.
        auto holdCrestCut = [&](double least)
        {
            if (noCutHolds)
                return;
            auto channelCut = [&](int c)
            {
                const double pair = std::max(plainCut, std::min(least, deepest[c]));
                return ownLowCrest[c]
                           ? std::min(pair, std::max(ownCut[c], std::min(kLeastLowCrestCut, deepest[c])))
                           : pair;
            };
            cut0 = std::min(cut0, channelCut(0));
            cut1 = std::min(cut1, channelCut(1));
        };
        double peaks[2] = {};
        // Whether this envelope took a click's cut that the envelope after it carries on (heldBody), and
        // whether it was taken for a click's body (bodyEnvelope): where both, the click's peak is kept for
        // the next.
        bool heldBody = false, bodyEnvelope = false;
        const bool checked =
            mayOvershoot && indexVector != nullptr && len > 0 && crestCanCut &&
            (clickAt(e) || (clickCut && clickAt(e - 1)) ||
             rememberedClick(rows0, indexVector, table, nb, carried, start, stop) ||
             (coupled && rememberedClick(rows1, indexVector, table, nb, carried, start, stop)) ||
             rememberedStarvedBand(rows0, indexVector, table, nb, carried, start, stop) ||
             (coupled && rememberedStarvedBand(rows1, indexVector, table, nb, carried, start, stop)));
        // Whether the envelope holds the body of a click the envelope before held: that click's own
        // envelope, out of quiet, or a body envelope that took a cut.
        const bool heldClickBefore =
            mayOvershoot && indexVector != nullptr && len > 0 && crestCanCut &&
            (bodyBefore ||
             (clickAt(e - 1) && (outOfQuiet(rows0, tail0, table[nb], grid, slotLength, e - 1) ||
                                 (coupled && outOfQuiet(rows1, tail1, table[nb], grid, slotLength, e - 1)))));
        if (checked)
        {
            double cut = crestCut(false, peaks);
            // A band the input starves: the decoder copies the core's click into it, so that the copy's
            // crest over the band's is the click's and no spread of the input's evens it out.
            for (int j = 0; j < nb && cut < kLeastCrestCut && !noCutHolds; ++j)
                if (!carried[j])
                {
                    if (starvedCopy(rows0, indexVector, table[j], table[j + 1], start, stop))
                        starvedCut0[j] = std::min(cut0, cut);
                    if (coupled && starvedCopy(rows1, indexVector, table[j], table[j + 1], start, stop))
                        starvedCut1[j] = std::min(cut1, cut);
                }
            cut = std::max(cut, lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
            holdCrestCut(lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
            heldBody = clickAt(e) && cut < 1.0 &&
                       (outOfQuiet(rows0, tail0, table[nb], grid, slotLength, e) ||
                        (coupled && outOfQuiet(rows1, tail1, table[nb], grid, slotLength, e)));
            // A body envelope taken here as well (its columns read as a click of their own, or the click's
            // envelope took a cut out of silence) carries the body on to the envelope after it, held against
            // the click's peak, as the body's own branch below does: otherwise the hold would end here.
            if (!clickAt(e) && heldClickBefore)
            {
                heldBody = cut < 1.0;
                bodyEnvelope = true;
            }
            // Not a channel's own deeper hold: a noise's samples under its magnitude by chance would make its
            // body a click of its own, whose crest cut would come on top of the body's hold.
            clickCut = clickAt(e) && plainCut < 1.0 && e > 0 &&
                       (outOfSilence(rows0, table[nb], grid, slotLength, e) ||
                        (coupled && outOfSilence(rows1, table[nb], grid, slotLength, e)));
        }
        else if (heldClickBefore)
        {
            // The envelope after a click's that none of the above takes: a click longer than its envelope
            // carries its body here, where the source is spread as the input is, while the copies still
            // peak on the samples where the low band does (a click rising through the envelope before its
            // own, so that no mean shows the silence it came out of). A click longer still carries its body
            // on through the envelopes after that one, each held against the click's peak for as long as
            // the one before took a cut.
            double cut = crestCut(true, peaks);
            cut = std::max(cut, lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
            holdCrestCut(lowCrest ? kLeastLowCrestCut : kLeastCrestCut);
            heldBody = cut < 1.0;
            bodyEnvelope = true;
        }
        else if (mayOvershoot && indexVector != nullptr && len > 0 && crestCanCut &&
                 (clickInOrBefore(rows0, tail0, table[nb], start, stop) ||
                  (coupled && clickInOrBefore(rows1, tail1, table[nb], start, stop))) &&
                 (noiseShare(rows0, table[0], table[nb], start, stop) ||
                  (coupled && noiseShare(rows1, table[0], table[nb], start, stop))))
        {
            // A click none of the above marks: in a run of clicks a few ms apart the grid marks one
            // transient a frame, a noise click's source is shaped in time like its band (the column
            // test's comparison is a coin's toss), and the chain of body envelopes breaks where one
            // took another hold. Where the samples peak low (uniform noise), the copies there peak as
            // noise does, over the input's peak by the difference: where the crest cut's low-crest
            // test holds, its hold applies here too, and only then.
            crestCut(false, peaks);
            if (lowCrest)
                holdCrestCut(kLeastLowCrestCut);
        }
        if (!bodyEnvelope || !heldBody)
        {
            clickPeak[0] = clickAt(e) ? peaks[0] : 0.0;
            clickPeak[1] = clickAt(e) ? peaks[1] : 0.0;
        }
        bodyBefore = heldBody;
        double misplaced0[SBR_MAX_FREQ_BANDS] = {}, misplaced1[SBR_MAX_FREQ_BANDS] = {};
        if (mayOvershoot)
            rememberedMisplacedCut(rows0, indexVector, table, nb, carried, energy0, start, stop, loudest0,
                                   misplaced0);
        else
            std::fill(misplaced0, misplaced0 + nb, 1.0), std::fill(misplaced1, misplaced1 + nb, 1.0);
        if (coupled && mayOvershoot)
            rememberedMisplacedCut(rows1, indexVector, table, nb, carried, energy1, start, stop, loudest1,
                                   misplaced1);
        for (int j = 0; j < nb; ++j)
            if (!carried[j])
            {
                if (!quiet0[j])
                    energy0[j] *= std::min({cut0, starvedCut0[j], misplaced0[j]});
                if (coupled && !quiet1[j])
                    energy1[j] *= std::min({cut1, starvedCut1[j], misplaced1[j]});
            }
        // A switching sinusoid beside the click's parts the decoder plays without its phase.
        if (indexVector != nullptr && len > 0 && (tone0 > 0.0 || tone1 > 0.0))
        {
            uint64_t toneMask = 0;
            for (int j = 0; j < nb; ++j)
                if (carried[j])
                    for (int k = sinLo[j]; k < sinHi[j]; ++k)
                        toneMask |= uint64_t{1} << k;
            auto hold = [&](float* const* rows, const SbrChannel* ch, double* energies)
            {
                // Only a tone that stands out of the rest of the input in this envelope, the low band
                // included, owns the click beside it; beside a louder low band (music, speech) the two
                // sum in the input as well.
                if (!toneStandsOut(rows, table, nb, carried, start, stop))
                    return;
                double gains[64] = {};
                for (int j = 0; j < nb; ++j)
                    if (!carried[j])
                        std::fill(gains + table[j], gains + table[j + 1],
                                  std::sqrt(copyGain(rows, indexVector, table[j], table[j + 1], start, stop,
                                                     energies[j])));
                const SwitchCuts c = rememberedSwitchingSinusoidCuts(
                    ch->envExtractor, indexVector, gains, table[0], table[nb], toneMask, start, stop);
                for (int j = 0; j < nb; ++j)
                    energies[j] *= carried[j] ? c.sinusoid : c.copies;
            };
            if (toneMask != 0)
            {
                if (tone0 > 0.0)
                    hold(rows0, channel, energy0);
                if (coupled && channel1 != nullptr && tone1 > 0.0)
                    hold(rows1, channel1, energy1);
            }
        }
        // The lines over the crossover together beside the low band, at the levels the holds above left
        // them: held where they would meet over the input's peak. Asked where a sinusoid plays, the tone
        // over the crossover that the detector found.
        if (len > 0 && std::any_of(carried, carried + nb, [](bool c) { return c; }))
        {
            const int kx = common->highResTable[0];
            // Each channel's factor and the bands it holds; a coupled pair keeps its balance: both channels
            // take the deeper factor, in the bands either holds.
            bool line[SBR_MAX_FREQ_BANDS] = {};
            auto together =
                [&](float* const* rows, const SbrChannel* ch, const double* levels, const double* energies)
            {
                double lines = 0.0;
                bool any = false;
                bool own[SBR_MAX_FREQ_BANDS] = {};
                for (int j = 0; j < nb; ++j)
                {
                    if (carried[j])
                    {
                        if (levels[j] <= 0.0 || !steadyBand(rows, sinLo[j], sinHi[j], start, stop))
                            continue;
                        const double played = std::min(energies[j] / levels[j], 1.0);
                        lines +=
                            std::sqrt(2.0 * played * bandSum(rows, sinLo[j], sinHi[j], start, stop) / len);
                        own[j] = any = true;
                        continue;
                    }
                    if (counts[j] <= 0.0 || energies[j] <= 0.0 ||
                        !steadyBand(rows, table[j], table[j + 1], start, stop))
                        continue;
                    // A band rebuilt from the low band whose input holds a tone: its copy plays a line too.
                    if (!lineBand(rows, table[j], table[j + 1], start, stop))
                        continue;
                    lines += std::sqrt(2.0 * energies[j] / len);
                    own[j] = true;
                }
                if (!any)
                    return 1.0;
                const double f = harmonicLinesCut(ch->envExtractor, kx, lines, start, stop);
                for (int j = 0; j < nb && f < 1.0; ++j)
                    line[j] = line[j] || own[j];
                return f;
            };
            double f0 = together(rows0, channel, toneLevel0, energy0), f1 = f0;
            if (coupled && channel1 != nullptr)
            {
                f1 = together(rows1, channel1, toneLevel1, energy1);
                f0 = f1 = std::min(f0, f1);
            }
            for (int j = 0; j < nb; ++j)
                if (line[j])
                {
                    energy0[j] *= f0;
                    energy1[j] *= f1;
                }
        }
        // A sinusoid whose tone stands alone in the input while the core's tone of a hop is in reach plays
        // beside the core's coding noise of that tone (10-14 dB under it): rounded up as well, the two sum
        // over the input's peak. It is rounded down there, as where its own tone switches.
        // Asked only where the rounding is in question: each channel's rows' low-band energies once per
        // frame, its tone test once per envelope, and neither where no row's low band reaches the band.
        int alone[2] = {-1, -1};
        auto hopAlone = [&](int j)
        {
            for (int c = 0; c < (coupled ? 2 : 1); ++c)
            {
                float* const* rows = c == 0 ? rows0 : rows1;
                float* const* tail = c == 0 ? tail0 : tail1;
                if (lowRows[c].empty())
                {
                    const int kx = common->highResTable[0];
                    lowRows[c].assign(SBR_TAIL_ROWS + numRows, -1.0);
                    for (int t = tail != nullptr ? -SBR_TAIL_ROWS : 0; t < numRows; ++t)
                    {
                        const double low = bandSum(t < 0 ? tail + SBR_TAIL_ROWS : rows, 0, kx, t, t + 1);
                        lowRows[c][t + SBR_TAIL_ROWS] = low;
                        lowMost[c] = std::max(lowMost[c], low);
                    }
                }
                const double mean = strongestChannel(rows, sinLo[j], sinHi[j], start, stop) / (stop - start);
                if (lowMost[c] < mean)
                    continue;
                if (alone[c] < 0)
                    alone[c] = toneStandsOut(rows, table, nb, carried, start, stop) ? 1 : 0;
                if (alone[c] == 1 &&
                    coreToneInReach(rows, tail, lowRows[c].data(), sinLo[j], sinHi[j], mean, numRows))
                    return true;
            }
            return false;
        };
        // Whether a tone switches in the envelope within reach of sinusoid j's level, per column.
        auto switchBeside = [&](int j)
        {
            for (int i = 0; i < nb && len > 0; ++i)
                if ((switched0[i] > 0.0 && switched0[i] >= kSwitchUnderSinusoid * toneLevel0[j] / len) ||
                    (switched1[i] > 0.0 && switched1[i] >= kSwitchUnderSinusoid * toneLevel1[j] / len))
                    return true;
            return false;
        };
        // A switching sinusoid owns a click beside it where its tone switches out of quiet, or stands out of
        // the rest of the input; a partial moving 10 dB in and out of its band beside a louder low band has
        // none, and keeps its rounding.
        auto switchRoundsDown = [&]
        {
            if (quietSwitch)
                return true;
            for (int c = 0; c < (coupled ? 2 : 1); ++c)
                if ((c == 0 ? tone0 : tone1) > 0.0)
                {
                    if (alone[c] < 0)
                        alone[c] =
                            toneStandsOut(c == 0 ? rows0 : rows1, table, nb, carried, start, stop) ? 1 : 0;
                    if (alone[c] == 1)
                        return true;
                }
            return false;
        };
        for (int j = 0; j < nb; ++j, ++n)
        {
            const double e0 = energy0[j], e1 = energy1[j], count = counts[j];
            const double level = coupled ? (e0 + e1) * 0.5 : e0;
            double v = count > 0.0 ? sbrLog2(level / (count * 64) + 1e-12) : 0.0;
            v = std::max(v, 0.0);
            // A sinusoid rounded up where a tone switches plays louder than the tone right beside the
            // switch's click; it is rounded down there, and beside a hop's core tone (above). Not for a
            // switch far under its own level: a band whose sinusoid holds only a steady tone's leakage
            // switches as the leakage beats, and the tone rounded down with it stepped 1.5 dB.
            const bool roundDown =
                carried[j] && ((switchBeside(j) && switchRoundsDown()) ||
                               (len > 0 && (coupled || a * v - std::floor(a * v) >= 0.5) && hopAlone(j)));
            if (coupled)
            {
                const double b = a * sbrLog2((e0 + 1.0) / (e1 + 1.0));
                const CoupledValues c =
                    coupledLevelAndBalance(v, b, ampRes, roundDown, carried[j], mayOvershoot);
                valuesA[n] = c.level;
                valuesB[n] = c.balance;
                *maxBalanceError = std::max(*maxBalanceError, c.balanceError);
            }
            else
                valuesA[n] = static_cast<int>(a * v + (roundDown ? 0.0 : 0.5));
        }
        // A low-resolution envelope (a transient's) compensates too: a band holding a compensated
        // high-resolution band, and no sinusoid, takes the largest of their compensations. Left in,
        // the tone's leakage into the neighbour is rebuilt from the low band's transient click. Only
        // where the rebuild could pass the input's peak: elsewhere it took a compensation's 3 dB or more
        // from such bands of music's and speech's transients.
        if (common->harmonicsOption && r == 0 && env->addHarmonicFlag && mayOvershoot)
        {
            for (int j = 0; j < nb; ++j)
            {
                int most = 0;
                bool sine = false;
                for (int k = 0; k < common->numHighResBands; ++k)
                    if (common->highResTable[k] >= table[j] && common->highResTable[k] < table[j + 1])
                    {
                        most = std::max(most, std::abs(compensation[k]));
                        sine = sine || env->addHarmonic[k] != 0;
                    }
                if (!sine && most != 0)
                    valuesA[first + j] = std::max(valuesA[first + j] - most * a, 0);
            }
        }
        if (common->harmonicsOption && r == 1)
        {
            for (int j = 0; j < nb; ++j)
            {
                if (compensation[j] != 0)
                    valuesA[first + j] -= static_cast<int>(std::abs(compensation[j]) * a);
                valuesA[first + j] = std::max(valuesA[first + j], 0);
            }
        }
    }
}
