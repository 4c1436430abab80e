#include "CopyHolds.h"

#include "ColumnSynthesis.h"
#include "EstimationMemo.h"
#include "SourceLevels.h"
#include "SwitchSpread.h"
#include "TonalityExtractor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace
{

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

// The decoded peak a channel may reach over its input's (3 dB). Where the low band alone fills the sum's
// room (the input's range cancels the low band's peak, and the core plays the low band as it is), no cut
// keeps the sum within it, and the least cut's copies add to the low band's own overshoot: the least cut
// may go deeper there (out[4] below).
constexpr double kDecodedPeakRoom = 2.0;

// The syntheses a crest cut weighs: the copies at their gains (crestCx, crestCy), the input's range and its
// low band, and the input's samples over every channel once first asked for.
struct CrestSyntheses
{
    float* const* re;
    float* const* im;
    int start, stop, columns;
    uint64_t mask, low;
    int samples;
    SbrSynthesized input, lowBand;
    int both;
    double sampledPeak;

    // The input's own peak: its samples' over every channel, those above the rebuilt range too, which no
    // decoder plays, or the magnitude of the low band and the range where that stands higher (music, its
    // bass's magnitude over a part of its cycle). The magnitude alone stood under a white burst's samples
    // by what the channels above add there (at 44.1 kHz a quarter of its energy: 1-3 dB), and the copies
    // of a 7 ms burst were held 5 dB under the input. The samples are synthesised only where they can
    // matter: where the range's share of the energy makes a noise of low crest possible, and where the
    // copies do not fit within the magnitude, or where the low band's magnitude stands over its samples;
    // elsewhere the magnitude stands for the peak. They are synthesised once, when first asked for.
    double samplePeak()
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
    }
};

thread_local std::vector<double> crestCx, crestCy;

// The copies and the input's range; the low band follows once the crests are taken.
CrestSyntheses crestSyntheses(float* const* re, float* const* im, const int* indexVector, const double* gain,
                              int kx, int top, int start, int stop, int columns)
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
    CrestSyntheses s{};
    s.re = re, s.im = im, s.start = start, s.stop = stop, s.columns = columns, s.sampledPeak = -1.0;
    s.samples = sbrSynthesizeColumns(re, im, patched, gain, start, stop, columns, crestCx, crestCy);
    for (int k = 0; k < 64; ++k)
    {
        if (target[k] >= 0)
            s.mask |= uint64_t{1} << k;
        if (k < kx)
            s.low |= uint64_t{1} << k;
    }
    s.input = sbrSynthesizeKept(re, im, s.mask, start, stop, columns);
    return s;
}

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
    CrestSyntheses s = crestSyntheses(re, im, indexVector, gain, kx, top, start, stop, columns);
    const std::vector<double>& cx = crestCx;
    const std::vector<double>& cy = crestCy;
    const int samples = s.samples;
    const SbrSynthesized& input = s.input;
    // The crests are the click's own envelope's measure; the envelope after it holds the sum alone.
    const double cut = afterClick ? 1.0
                                  : std::min(1.0, sbrSampleCrest(input.x, input.y, input.samples) /
                                                      sbrSampleCrest(cx.data(), cy.data(), samples));
    // Both kept syntheses stay valid for the next call: the low band's and the high band's.
    s.lowBand = sbrSynthesizeKept(re, im, s.low, start, stop, columns);
    const SbrSynthesized& lowBand = s.lowBand;
    const int both = s.both = std::min({samples, input.samples, lowBand.samples});
    const double rangePeak = std::sqrt(sbrSummedPeak(lowBand.x, lowBand.y, input.x, input.y, both));
    auto samplePeak = [&] { return s.samplePeak(); };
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
// A copy stands misplaced in a column where it holds 30 dB over the input's band (a noise's copy stands
// a few dB over it by chance; a copy ahead of a tone stands 30-60 dB over it), and where the low band
// holds 6 dB over the high band.
constexpr double kMisplacedCopy = 1000.0;
constexpr double kLowOverHigh = 4.0;
// The copies and the low band together stay within 2 dB of the input's column: the core's own noise,
// at the lowest rates some 13 dB under a tone there, takes the rest of the 3 dB.
constexpr double kMisplacedRoom = 1.585;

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

} // namespace

double sourceLimitedEnergy(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop,
                           double energy, double least)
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

double rebuiltPeakShare(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop)
{
    if (indexVector == nullptr || stop <= start)
        return 1.0;
    const SourceColumns source = rememberedSource(rows, indexVector, lo, hi, start, stop);
    return source.sum > 0.0 ? source.peak / source.sum : 1.0 / (stop - start);
}

double copyGain(float* const* rows, const int* indexVector, int lo, int hi, int start, int stop,
                double energy)
{
    const double source = rememberedSource(rows, indexVector, lo, hi, start, stop).sum;
    return source > 0.0 ? energy / source : 0.0;
}

bool spreadPartsCanPass(const SbrEnvExtractor* x, float* const* rows, const int* indexVector,
                        const int* table, int nb, int j, int li, int ui, const int* highRes, int numHighRes,
                        int start, int stop)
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
    return !lowBandWithinHarmonicsRoom(x, table[0], amplitude, 0.0, start, stop);
}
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
        if (lowBandWithinHarmonicsRoom(x, kx, tone, copy, start, stop))
            return 1.0;
    }
    const double left = std::max(room - tone, 0.0) / copy;
    return left * left;
}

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

double spreadPartsEnergy(const SbrEnvExtractor* x, float* const* rows, const int* indexVector,
                         const int* table, int nb, int j, int li, int ui, const int* highRes, int numHighRes,
                         int start, int stop, double sum, bool steadyFrame)
{
    double bandPeak = 0.0;
    for (int t = start; t < stop; ++t)
        bandPeak = std::max(bandPeak, bandSum(rows, li, ui, t, t + 1));
    double held = sum;
    for (int k = 0; k < numHighRes; ++k)
    {
        const int a = std::max(li, highRes[k]);
        const int b = std::min(ui, highRes[k + 1]);
        if (b <= a || b - a == ui - li)
            continue;
        const double part =
            sourceLimitedEnergy(rows, indexVector, a, b, start, stop, held, kPartUnderBand * bandPeak);
        double share = static_cast<double>(b - a) / (ui - li);
        int from = a, to = b;
        while (from > li && indexVector[from - 1] >= 0 && indexVector[from - 1] + 1 == indexVector[from])
            --from;
        while (to < ui && indexVector[to - 1] >= 0 && indexVector[to - 1] + 1 == indexVector[to])
            ++to;
        const double copied = rememberedSource(rows, indexVector, from, to, start, stop).sum;
        if (copied > 0.0)
            share = std::min(share, kLimiterRoom *
                                        rememberedSource(rows, indexVector, a, b, start, stop).sum / copied);
        if (share > 0.0)
            held = std::min(held, part / share);
    }
    // Held only where the spread could pass the input's peak. Asked only where the parts take a cut (the test
    // synthesises the input), and in a frame with no transient: around one, the rule bounds a click's spread
    // in time, which it was built for.
    if (held < sum && (!steadyFrame || spreadPartsCanPass(x, rows, indexVector, table, nb, j, li, ui, highRes,
                                                          numHighRes, start, stop)))
        sum = held;
    return sum;
}
