#include "ThresholdAdjust.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace
{

enum HoleFlag
{
    NO_AH = 0,
    AH_INACTIVE = 1,
    AH_ACTIVE = 2
};

typedef int HoleFlags[2][PSY_OUT_MAX_SFB];
typedef float BandValues[2][PSY_OUT_MAX_SFB];
typedef bool BandMarks[2][PSY_OUT_MAX_SFB];

int bandsOf(const PsyOutChannel* c)
{
    return std::min(std::max(c->sfbCnt, 0), int(PSY_OUT_MAX_SFB));
}

// 2^x with the exponent kept finite.
float pow2(float x)
{
    return std::exp2(std::min(std::max(x, -126.0f), 127.0f));
}

// The noise a channel's peak bands may carry together, over the energy of the channel's window group
// (-13 dB): a tone's own noise adds to its amplitude in phase at some sample, and at this level lifts
// the decoded peak by at most 1.8 dB. The rest of the 3 dB is for the noise no held band carries: a
// glide's skirts across a long window, left to a few dB of SNR or to holes, and the quantiser's own
// excess over the thresholds (a glide held at -10 dB decoded at 6 dB SNR, +4.3 dB).
constexpr float kPeakNoiseShare = 0.05f;
// A band holding this share of its group's energy carries part of the channel's peak.
constexpr float kPeakBandShare = 1.0f / 16.0f;
// A group is a tone's (or a glide's across the window) where its four strongest bands hold this share
// of its energy; spread content's noise does not add to its peak in phase.
constexpr int kToneBands = 4;
constexpr float kToneShare = 0.75f;

// How much higher than a sinusoid's the crest of a glide's held noise is, squared. The noise lies on the
// lines that carry the signal; over L such lines of a window it peaks like noise, about sqrt(2 ln L)
// times its RMS, where the glide's own crest is a sinusoid's (a tone's noise, on its main lobe's two or
// three lines, peaks as the tone does). A glide a long window spreads over a hundred lines doubles its
// noise's crest so, and at a tone's budget played 3.7 dB over its peak. L counts the lines as if the
// energy lay evenly on them: (sum e)^2 / sum e^2.
float noiseCrestExcess(const PsyOutChannel* c, int first, int last, float heldEnergy)
{
    double sum = 0.0;
    double squares = 0.0;
    for (int b = first; b <= last; b++)
        if (c->sfbEnergy[b] >= heldEnergy)
            for (int j = c->sfbOffset[b]; j < c->sfbOffset[b + 1]; j++)
            {
                const double e = double(c->spectrum[j]) * double(c->spectrum[j]);
                sum += e;
                squares += e * e;
            }
    if (!(squares > 0.0))
        return 1.0f;
    return float(std::max(std::log(sum * sum / squares), 1.0));
}

// The energy of the kToneBands strongest of bands from..to-1: a tone's, where it holds most of the group's.
double toneBandsEnergy(const float* energy, int from, int to)
{
    float top[kToneBands] = {};
    for (int b = from; b < to; b++)
        for (int i = 0; i < kToneBands; i++)
            if (energy[b] > top[i])
            {
                for (int k = kToneBands - 1; k > i; k--)
                    top[k] = top[k - 1];
                top[i] = energy[b];
                break;
            }
    double strongest = 0.0;
    for (float e : top)
        strongest += e;
    return strongest;
}

// Under a short budget the common reduction leaves every band near one noise level, so a channel far
// quieter than its pair's other (or a tone granted a fraction of its demand) keeps its own tone at a few
// dB SNR, and that noise, the tone's own lines misplaced, lifts the channel's decoded peak by 4 dB and
// more. Where a window group's energy is a tone's, the bands that carry it share a noise budget
// relative to the group's own energy, evenly: each is held at least at the SNR that budget gives it.
// Only a steady window (PsyOutChannel::steadyPeak) is held: where the input's samples peak over twice the
// RMS of its loudest stretch (speech, music's partials, percussion), its peak is where many components
// meet, each with its own noise at its own phase, not one tone's amplitude its noise adds to: there the
// hold bought no peak and left a short budget's other bands as holes (and SBR's copies of them).
void holdPeakBands(PsyOutChannel* const channels[], int channelCount, BandMarks peak, BandMarks path)
{
    for (int ch = 0; ch < channelCount; ch++)
    {
        PsyOutChannel* c = channels[ch];
        const int perGroup = std::max(c->sfbPerGroup, 1);
        for (int g = 0; g < bandsOf(c); g += perGroup)
        {
            const int end = std::min(g + c->maxSfbPerGroup, bandsOf(c));
            double sum = 0.0;
            for (int b = g; b < end; b++)
                sum += c->sfbEnergy[b];
            if (!(sum > 0.0) || !c->steadyPeak)
                continue;
            // A steady long window is a tone's too, however many bands a glide spreads over within it.
            // A steady group of short windows whose energy is spread so may be a sweep's: only its path
            // (below) makes it one; a short frame's tone is held as a tone.
            const bool shortFrame = c->windowSequence == 2;
            const bool spread = toneBandsEnergy(c->sfbEnergy, g, end) < kToneShare * sum;
            const bool mayGlide = !shortFrame || spread;
            const float heldEnergy = float(kPeakBandShare * sum);
            int count = 0;
            int first = end;
            int last = g - 1;
            for (int b = g; b < end; b++)
                if (c->sfbEnergy[b] >= heldEnergy && c->sfbEnergy[b] > 0.0f)
                {
                    count++;
                    first = std::min(first, b);
                    last = b;
                }
            if (count == 0)
                continue;
            // A steady window is one glide's where its energy lies on one path of bands: the held bands
            // and one beside them at either end hold all of it but what its noise budget would hide, and
            // no band between the held ones is quieter than its share of that budget (the partials of
            // music, and noise, leave more elsewhere or gaps between; the steady window's crest test
            // alone takes some of theirs for a tone's).
            const float toneNoise = float(kPeakNoiseShare * sum / double(count));
            // Whether bands f..l and one beside them at either end hold all of the energy but the budget.
            const auto holdsAll = [&](int f, int l)
            {
                double onPath = 0.0;
                for (int b = std::max(f - 1, g); b <= std::min(l + 1, end - 1); b++)
                    onPath += c->sfbEnergy[b];
                return sum - onPath <= kPeakNoiseShare * sum;
            };
            bool gap = false;
            for (int b = first; b <= last; b++)
                gap = gap || !(c->sfbEnergy[b] > toneNoise);
            bool glide = mayGlide && !gap && holdsAll(first, last);
            // A sweep over two octaves or more within the window spreads about evenly over more than
            // sixteen bands: those a little over the held share lie anywhere on its path, and the bands
            // beyond the first and last of them, as loud but a little under that share, held the energy
            // the path missed. Left unheld they went to 1 dB SNR or to holes (+4 to +7.8 dB on gated
            // sweeps at 8-20 kbit/s a channel). The path runs on over every band beside it that is over
            // its share of the budget, and is a glide's where it then holds all the energy but that.
            if (mayGlide && !gap && !glide)
            {
                int f = first, l = last;
                while (f > g && c->sfbEnergy[f - 1] > toneNoise)
                    f--;
                while (l < end - 1 && c->sfbEnergy[l + 1] > toneNoise)
                    l++;
                if (holdsAll(f, l))
                {
                    glide = true;
                    first = f;
                    last = l;
                }
            }
            // Spread short windows off one path (noise, a burst's spread, partials) are left as they were.
            if (!glide && shortFrame && spread)
                continue;
            const float noise = glide ? toneNoise / noiseCrestExcess(c, first, last, heldEnergy) : toneNoise;
            for (int b = g; b < end; b++)
                if (c->sfbEnergy[b] >= heldEnergy && c->sfbEnergy[b] > 0.0f)
                {
                    c->sfbMinSnr[b] = std::min(c->sfbMinSnr[b], noise / c->sfbEnergy[b]);
                    peak[ch][b] = true;
                }
            if (!glide)
                continue;
            // A glide passes through every band of its path at full amplitude, however little of the
            // window's energy a band at the path's end holds; dropped there (masked by its neighbour), the
            // band left the next window's part of it without the overlap that cancels its aliasing
            // (+3.6 dB). Each band of the path over the budget is held, masked or not, its threshold
            // brought down to the budget.
            for (int b = std::max(first - 1, g); b <= std::min(last + 1, end - 1); b++)
                if (c->sfbEnergy[b] > noise)
                {
                    c->sfbMinSnr[b] = std::min(c->sfbMinSnr[b], noise / c->sfbEnergy[b]);
                    c->sfbThreshold[b] = std::min(c->sfbThreshold[b], noise);
                    peak[ch][b] = true;
                    path[ch][b] = true;
                }
        }
    }
}

// The decoder sums a mid/side band's two parts into each channel, and their noise with them. Where one
// part is held for its channel's peak (the side, carrying much of the quieter channel's tone beside the
// louder one's) and the other is not (the mid, under its channel's share for a peak beside the louder
// tone's own band), the other part went to 1 dB SNR, and its noise, as loud as itself, stood over the
// quieter channel's tone (+3 to +5.4 dB). The other part is held to the held part's noise.
void holdOtherParts(PsyOutChannel* const channels[], const StereoToolsInfo* stereo, BandMarks peak,
                    int channelCount)
{
    if (channelCount != 2 || !stereo->commonWindow)
        return;
    const int n = std::min(bandsOf(channels[0]), bandsOf(channels[1]));
    for (int b = 0; b < n; b++)
    {
        if (!(stereo->msMask[b] & 1))
            continue;
        if (peak[0][b] && peak[1][b])
        {
            const float noise = std::min(channels[0]->sfbMinSnr[b] * channels[0]->sfbEnergy[b],
                                         channels[1]->sfbMinSnr[b] * channels[1]->sfbEnergy[b]);
            for (int ch = 0; ch < 2; ch++)
                if (channels[ch]->sfbEnergy[b] > 0.0f)
                    channels[ch]->sfbMinSnr[b] =
                        std::min(channels[ch]->sfbMinSnr[b], noise / channels[ch]->sfbEnergy[b]);
            continue;
        }
        if (peak[0][b] == peak[1][b])
            continue;
        const int held = peak[0][b] ? 0 : 1;
        PsyOutChannel* other = channels[1 - held];
        const float noise = channels[held]->sfbMinSnr[b] * channels[held]->sfbEnergy[b];
        if (!(other->sfbEnergy[b] > noise))
            continue;
        other->sfbMinSnr[b] = std::min(other->sfbMinSnr[b], noise / other->sfbEnergy[b]);
        peak[1 - held][b] = true;
    }
}

// The peak passes above weigh a mid/side band by its parts, but the decoder plays each channel's band as
// the sum of both parts, with both parts' noise. A quieter channel's tone in such a band was seen in
// neither part as its own: in the mid beside the louder tone's leakage (its side next to nothing), or in a
// side carrying the louder tone's leakage too and held to that larger energy. The band went to 3-11 dB
// SNR in the quieter channel, and its noise stood over that channel's tone (+4.6 dB). A mid/side band
// that carries part of a channel's tone, judged by the channel's own energies, keeps both parts at half
// the noise that channel's tone may carry there. As in holdPeakBands, only a steady channel holds a tone.
void holdDecodedPeaks(PsyOutChannel* const channels[], const StereoToolsInfo* stereo, BandMarks peak,
                      int channelCount)
{
    if (channelCount != 2 || !stereo->commonWindow)
        return;
    PsyOutChannel* m = channels[0];
    PsyOutChannel* s = channels[1];
    const int n = std::min(bandsOf(m), bandsOf(s));
    const int perGroup = std::max(m->sfbPerGroup, 1);
    for (int g = 0; g < n; g += perGroup)
    {
        const int end = std::min(g + m->maxSfbPerGroup, n);
        bool any = false;
        for (int b = g; b < end; b++)
            any = any || (stereo->msMask[b] & 1);
        if (!any)
            continue;
        // Each channel's band energies as the decoder plays them: left = mid + side, right = mid - side.
        float decoded[2][PSY_OUT_MAX_SFB] = {};
        double sum[2] = {};
        for (int b = g; b < end; b++)
        {
            for (int ch = 0; ch < 2; ch++)
                decoded[ch][b] = channels[ch]->sfbEnergy[b];
            if (stereo->msMask[b] & 1)
            {
                double l = 0.0, r = 0.0;
                for (int j = m->sfbOffset[b]; j < m->sfbOffset[b + 1]; j++)
                {
                    const double a = m->spectrum[j] + s->spectrum[j];
                    const double d = m->spectrum[j] - s->spectrum[j];
                    l += a * a;
                    r += d * d;
                }
                decoded[0][b] = float(l);
                decoded[1][b] = float(r);
            }
            for (int ch = 0; ch < 2; ch++)
                sum[ch] += decoded[ch][b];
        }
        // The noise each channel's tone may carry in each band it holds (as holdPeakBands shares it).
        float held[2] = {};
        for (int ch = 0; ch < 2; ch++)
        {
            if (!(sum[ch] > 0.0) || !channels[ch]->steadyPeak ||
                toneBandsEnergy(decoded[ch], g, end) < kToneShare * sum[ch])
                continue;
            held[ch] = float(kPeakBandShare * sum[ch]);
            int count = 0;
            for (int b = g; b < end; b++)
                count += decoded[ch][b] >= held[ch] ? 1 : 0;
            held[ch] = count > 0 ? float(kPeakNoiseShare * sum[ch] / double(count)) : 0.0f;
        }
        for (int b = g; b < end; b++)
        {
            if (!(stereo->msMask[b] & 1))
                continue;
            float noise = FLT_MAX;
            for (int ch = 0; ch < 2; ch++)
                if (held[ch] > 0.0f && decoded[ch][b] >= float(kPeakBandShare * sum[ch]))
                    noise = std::min(noise, 0.5f * held[ch]);
            if (noise == FLT_MAX)
                continue;
            for (int ch = 0; ch < 2; ch++)
            {
                PsyOutChannel* c = channels[ch];
                if (!(c->sfbEnergy[b] > noise))
                    continue;
                c->sfbMinSnr[b] = std::min(c->sfbMinSnr[b], noise / c->sfbEnergy[b]);
                peak[ch][b] = true;
            }
        }
    }
}

void initHoleAvoidance(HoleFlags flags, PsyOutChannel* const channels[], const StereoToolsInfo* stereo,
                       const BandMarks peak, const BandMarks path, int channelCount,
                       const HoleAvoidanceParams* params)
{
    for (int ch = 0; ch < channelCount; ch++)
    {
        PsyOutChannel* c = channels[ch];
        const float factor = c->windowSequence == 2 ? 0.63f : 0.5f;
        for (int b = 0; b < bandsOf(c); b++)
            c->sfbSpreadedEnergy[b] *= factor;
    }
    if (params->shapeMinSnr)
        for (int ch = 0; ch < channelCount; ch++)
        {
            PsyOutChannel* c = channels[ch];
            const int perGroup = std::max(c->sfbPerGroup, 1);
            for (int b = 0; b < bandsOf(c); b++)
            {
                const int p = b % perGroup;
                const float e = c->sfbEnergy[b];
                const float lower = p > 0 ? c->sfbEnergy[b - 1] : e;
                const float upper = p < c->maxSfbPerGroup - 1 && b + 1 < bandsOf(c) ? c->sfbEnergy[b + 1] : e;
                const float avg = 0.5f * (lower + upper);
                float& m = c->sfbMinSnr[b];
                if (avg < e)
                {
                    float r = std::max(0.8f * avg / e, 0.316f);
                    if (c->windowSequence == 2)
                        r = std::max(r, 0.5f);
                    m = std::min(m, r);
                }
                // A band far under its neighbours is masked by them, and its floor is relaxed, up to
                // 1 dB SNR; not so a band held for a tone's peak: a tone on the edge of two bands leaves
                // the second a fourteenth or so of the first's energy, and its noise at 1 dB SNR, as loud
                // as the first band's, lifted the same peak (+3.1 dB).
                if (2.0f * e < avg && e > 0.0f && !peak[ch][b])
                    m = std::min({avg / (2.0f * e) * m, 0.8f, 3.16f * m});
            }
        }
    if (channelCount == 2)
    {
        PsyOutChannel* l = channels[0];
        PsyOutChannel* r = channels[1];
        const int n = std::min(bandsOf(l), bandsOf(r));
        for (int b = 0; b < n; b++)
        {
            if (!(stereo->msMask[b] & 1))
                continue;
            const float el = l->sfbEnergy[b];
            const float er = r->sfbEnergy[b];
            // The quieter part's floor is relaxed by how far the louder part stands over it; not so a part
            // held for its channel's peak, or held to the noise of a part beside it that is: a mid a tenth
            // of the side's energy lost its floor so and went unheld, and its noise, played in the quieter
            // channel too, stood 8 dB under that channel's tone (+4.5 dB).
            float limit = 0.25f * l->sfbMinSnr[b] * std::max(el, er);
            if (!peak[0][b])
                l->sfbMinSnr[b] = std::max(std::min(limit / (FLT_MIN + el), FLT_MAX), l->sfbMinSnr[b]);
            if (l->sfbMinSnr[b] <= 1.0f)
                l->sfbMinSnr[b] = std::min(l->sfbMinSnr[b], 0.8f);
            limit = 0.25f * r->sfbMinSnr[b] * std::max(el, er);
            if (!peak[1][b])
                r->sfbMinSnr[b] = std::max(std::min(limit / (FLT_MIN + er), FLT_MAX), r->sfbMinSnr[b]);
            if (r->sfbMinSnr[b] <= 1.0f)
                r->sfbMinSnr[b] = std::min(r->sfbMinSnr[b], 0.8f);
            if (el > l->sfbSpreadedEnergy[b])
                r->sfbSpreadedEnergy[b] = 0.9f * er;
            if (er > r->sfbSpreadedEnergy[b])
                l->sfbSpreadedEnergy[b] = 0.9f * el;
        }
    }
    // A band of a glide's path keeps its floor also where its neighbour masks it.
    for (int ch = 0; ch < channelCount; ch++)
    {
        PsyOutChannel* c = channels[ch];
        for (int b = 0; b < bandsOf(c); b++)
        {
            const bool masked = c->sfbSpreadedEnergy[b] > c->sfbEnergy[b] && !path[ch][b];
            flags[ch][b] = masked || c->sfbMinSnr[b] > 1.0f ? NO_AH : AH_INACTIVE;
        }
    }
}

void reduceThresholds(PsyOutChannel* const channels[], HoleFlags flags, const BandValues thrExp,
                      int channelCount, float redVal, const float weightedEnergy[][PSY_OUT_MAX_SFB],
                      bool onlyWithoutAh)
{
    for (int ch = 0; ch < channelCount; ch++)
    {
        PsyOutChannel* c = channels[ch];
        for (int b = 0; b < bandsOf(c); b++)
        {
            const float e = weightedEnergy[ch][b];
            float& t = c->sfbThreshold[b];
            if (!(e > t) || (onlyWithoutAh && flags[ch][b] == AH_ACTIVE))
                continue;
            const float base = thrExp[ch][b] + redVal;
            float next = base * base * base * base;
            const float floorValue = e * c->sfbMinSnr[b];
            if (floorValue < next && flags[ch][b] != NO_AH)
            {
                next = std::max(t, floorValue);
                flags[ch][b] = AH_ACTIVE;
            }
            t = next;
        }
    }
}

void relaxMinSnr(PsyOutChannel* const channels[], const StereoToolsInfo* stereo, ElementPeData* peData,
                 HoleFlags flags, const BandMarks peak, int channelCount, float target,
                 const float weightedEnergy[][PSY_OUT_MAX_SFB])
{
    if (peData->pe <= target)
        return;
    // Only a band held at its minimum SNR gives it up: one the reduction left under that floor (a
    // loud tone beside faint bands that are held) would be raised to 1 dB SNR, its noise as loud as
    // itself, while the faint bands could still become holes.
    auto relax = [&](int ch, int b)
    {
        PsyOutChannel* c = channels[ch];
        if (flags[ch][b] == AH_ACTIVE && c->sfbMinSnr[b] < 0.8f && !peak[ch][b])
        {
            c->sfbMinSnr[b] = 0.8f;
            c->sfbThreshold[b] = weightedEnergy[ch][b] * 0.8f;
            const float delta = 1.5f * float(peData->channel[ch].nLines[b]) - peData->channel[ch].bandPe[b];
            peData->pe += delta;
            peData->channel[ch].pe += delta;
        }
    };
    if (channelCount == 1 || stereo->commonWindow)
    {
        const PsyOutChannel* first = channels[0];
        const int perGroup = std::max(first->sfbPerGroup, 1);
        for (int pos = first->maxSfbPerGroup - 1; pos >= 0; pos--)
            for (int g = 0; pos + g < bandsOf(first); g += perGroup)
            {
                for (int ch = 0; ch < channelCount; ch++)
                    if (pos + g < bandsOf(channels[ch]))
                        relax(ch, pos + g);
                if (peData->pe <= target)
                    return;
            }
        return;
    }
    for (int ch = 0; ch < channelCount; ch++)
    {
        const PsyOutChannel* c = channels[ch];
        const int perGroup = std::max(c->sfbPerGroup, 1);
        for (int pos = c->maxSfbPerGroup - 1; pos >= 0; pos--)
            for (int g = 0; pos + g < bandsOf(c); g += perGroup)
            {
                relax(ch, pos + g);
                if (peData->pe <= target)
                    return;
            }
    }
}

void allowBandHoles(PsyOutChannel* const channels[], const StereoToolsInfo* stereo, ElementPeData* peData,
                    HoleFlags flags, const BandMarks peak, int channelCount, float target,
                    const HoleAvoidanceParams* params, const float weightedEnergy[][PSY_OUT_MAX_SFB])
{
    float actPe = peData->pe;
    const bool paired = channelCount == 2 && channels[0]->windowSequence == channels[1]->windowSequence;
    // A hole's threshold stands over the energy the budget and the quantiser weigh: the band's energy over
    // its pre-echo factor. Set at twice the band's own energy, a band weighted past two (the frame after
    // an onset, its thresholds held to the quiet before it) stayed coded at up to 20 dB SNR while its bits
    // were counted as freed; the frame overran its budget, the quantiser took the bits from every band,
    // and a pair's quieter tone decoded at +3.2 dB.
    auto makeHole = [&](int ch, int b)
    {
        PsyOutChannel* c = channels[ch];
        flags[ch][b] = NO_AH;
        c->sfbThreshold[b] = 2.0f * weightedEnergy[ch][b];
        actPe -= peData->channel[ch].bandPe[b];
    };
    if (paired)
    {
        PsyOutChannel* l = channels[0];
        PsyOutChannel* r = channels[1];
        const int n = std::min(bandsOf(l), bandsOf(r));
        for (int b = 0; b < n && actPe >= target; b++)
        {
            if (!(stereo->msMask[b] & 1))
                continue;
            // A part under the other's floor is dropped, and the decoder plays the other part in both
            // channels; not a part held for its channel's peak: a side band so dropped gave the quieter
            // channel half the louder one's band, over its own tone (+3.3 dB).
            if (flags[1][b] != NO_AH && !peak[1][b] &&
                0.4f * l->sfbMinSnr[b] * l->sfbEnergy[b] > r->sfbEnergy[b])
                makeHole(1, b);
            else if (flags[0][b] != NO_AH && !peak[0][b] &&
                     0.4f * r->sfbMinSnr[b] * r->sfbEnergy[b] > l->sfbEnergy[b])
                makeHole(0, b);
        }
    }
    if (actPe > target)
    {
        int start[2] = {0, 0};
        float minEn = FLT_MAX;
        double sum = 0.0;
        int count = 0;
        int maxBand = -1;
        int minBand = PSY_OUT_MAX_SFB;
        for (int ch = 0; ch < channelCount; ch++)
        {
            PsyOutChannel* c = channels[ch];
            start[ch] = c->windowSequence == 2 ? params->startBandShort : params->startBandLong;
            maxBand = std::max(maxBand, bandsOf(c) - 1);
            minBand = std::min(minBand, start[ch]);
            for (int b = start[ch]; b < bandsOf(c); b++)
                if (flags[ch][b] != NO_AH && c->sfbEnergy[b] > c->sfbThreshold[b])
                {
                    minEn = std::min(minEn, c->sfbEnergy[b]);
                    sum += c->sfbEnergy[b];
                    count++;
                }
        }
        const float avgEn = float(std::min(sum / (double(count) + double(FLT_MIN)), double(FLT_MAX)));
        auto midSide = [&](int b)
        { return paired && b < bandsOf(channels[0]) && b < bandsOf(channels[1]) && (stereo->msMask[b] & 1); };
        // The bands coded together with (ch, b): the same band of every group of a short frame, and each
        // one's other part where it is coded in mid and side.
        auto collectUnit = [&](int ch, int b, int* unitCh, int* unitBand)
        {
            const PsyOutChannel* c = channels[ch];
            const bool shortFrame = c->windowSequence == 2;
            const int perGroup = shortFrame ? std::max(c->sfbPerGroup, 1) : bandsOf(c) + 1;
            int count = 0;
            for (int ub = shortFrame ? b % perGroup : b; ub < bandsOf(c) && count < 2 * 8 - 1;
                 ub += perGroup)
            {
                unitCh[count] = ch;
                unitBand[count++] = ub;
                if (midSide(ub))
                {
                    unitCh[count] = 1 - ch;
                    unitBand[count++] = ub;
                }
            }
            return count;
        };
        auto heldUnit = [&](int ch, int b)
        {
            if (!peak[ch][b] && !(midSide(b) && peak[1 - ch][b]))
                return false;
            return channels[ch]->windowSequence == 2 || midSide(b);
        };
        float borders[4];
        for (int i = 0; i < 4; i++)
            borders[i] = minEn * std::pow(avgEn / (minEn + FLT_MIN), float(2 * i + 1) / 7.0f);
        for (int i = 0; i < 4; i++)
            for (int b = maxBand; b >= minBand; b--)
                for (int ch = 0; ch < channelCount; ch++)
                {
                    PsyOutChannel* c = channels[ch];
                    if (b < start[ch] || b >= bandsOf(c))
                        continue;
                    if (flags[ch][b] == NO_AH || !(c->sfbEnergy[b] < borders[i]))
                        continue;
                    if (!heldUnit(ch, b))
                    {
                        makeHole(ch, b);
                        if (actPe < target)
                            return;
                        continue;
                    }
                    // A held band goes as a whole or stays: a mid/side band's two parts together (one
                    // dropped left the decoder the other alone to play in both channels, +5.1 dB), and a
                    // short frame's band in every group (dropped in some and coded in the next, the coded
                    // window's aliasing stood uncancelled over the quieter channel's tone, +4 dB). It goes
                    // once its coded parts' mean energy is under the border: with its first part under, a
                    // short frame lost its tone's loud groups beside long windows that kept it (+4.2 dB);
                    // with its loudest, runs of short frames overspent the reservoir. It stays while any
                    // part is kept for a floor over its energy or for masking. A part is coded while its
                    // weighted energy (as the budget counts it) stands over its threshold: judged by its
                    // own energy, an onset's group under a strong pre-echo weight passed for a hole and
                    // stayed coded while the tone's other groups were dropped (+3.3 dB).
                    int unitCh[2 * 8];
                    int unitBand[2 * 8];
                    const int members = collectUnit(ch, b, unitCh, unitBand);
                    bool drop = true;
                    double coded = 0.0;
                    int codedParts = 0;
                    for (int k = 0; k < members && drop; k++)
                    {
                        const PsyOutChannel* u = channels[unitCh[k]];
                        const int ub = unitBand[k];
                        if (!(weightedEnergy[unitCh[k]][ub] > u->sfbThreshold[ub]))
                            continue;
                        drop = flags[unitCh[k]][ub] != NO_AH;
                        coded += u->sfbEnergy[ub];
                        codedParts++;
                    }
                    if (!drop || !(coded < double(borders[i]) * codedParts))
                        continue;
                    for (int k = 0; k < members; k++)
                    {
                        const PsyOutChannel* u = channels[unitCh[k]];
                        if (weightedEnergy[unitCh[k]][unitBand[k]] > u->sfbThreshold[unitBand[k]])
                            makeHole(unitCh[k], unitBand[k]);
                    }
                    if (actPe < target)
                        return;
                }
    }
}

} // namespace

void adaptThresholdsToPe(float desiredPe, PsyOutChannel* const channels[], const StereoToolsInfo* stereo,
                         ElementPeData* peData, int channelCount, const HoleAvoidanceParams* holeAvoidance,
                         const MinSnrParams* minSnr, const float weightedEnergy[][PSY_OUT_MAX_SFB])
{
    BandValues thrExp;
    HoleFlags flags;
    for (int ch = 0; ch < channelCount; ch++)
    {
        PsyOutChannel* c = channels[ch];
        for (int b = 0; b < bandsOf(c); b++)
            thrExp[ch][b] = std::sqrt(std::sqrt(c->sfbThreshold[b]));
    }

    // Minimum SNR relaxed in bands far below the channel's average energy.
    for (int ch = 0; ch < channelCount; ch++)
    {
        PsyOutChannel* c = channels[ch];
        const int perGroup = std::max(c->sfbPerGroup, 1);
        double sum = 0.0;
        int count = 0;
        for (int g = 0; g < bandsOf(c); g += perGroup)
            for (int b = g; b < g + c->maxSfbPerGroup && b < bandsOf(c); b++)
            {
                sum += c->sfbEnergy[b];
                count++;
            }
        if (count == 0)
            continue;
        const float avgEn = float(sum / count);
        for (int g = 0; g < bandsOf(c); g += perGroup)
            for (int b = g; b < g + c->maxSfbPerGroup && b < bandsOf(c); b++)
            {
                if (!(avgEn > c->sfbEnergy[b] * minSnr->startRatio))
                    continue;
                const float dB = 10.0f * std::log10((avgEn + FLT_MIN) / (c->sfbEnergy[b] + FLT_MIN));
                const float red =
                    std::max(minSnr->reductionOffset + minSnr->reductionSlope * dB, minSnr->maxReduction);
                c->sfbMinSnr[b] = std::min(std::pow(c->sfbMinSnr[b], red), 0.8f);
            }
    }

    BandMarks peak = {};
    BandMarks path = {};
    holdPeakBands(channels, channelCount, peak, path);
    holdOtherParts(channels, stereo, peak, channelCount);
    holdDecodedPeaks(channels, stereo, peak, channelCount);
    initHoleAvoidance(flags, channels, stereo, peak, path, channelCount, holeAvoidance);

    // No active lines: nothing to reduce (a common reduction would divide by zero).
    const int n = int(peData->activeLines);
    float redVal = 0.0f;
    if (n > 0)
    {
        const float k = 1.0f / (4.0f * float(n));
        const float avgThrExp = pow2((peData->constPart - peData->pe) * k);
        redVal = std::max(pow2((peData->constPart - desiredPe) * k) - avgThrExp, 0.0f);
    }
    reduceThresholds(channels, flags, thrExp, channelCount, redVal, weightedEnergy, false);
    calcElementPe(peData, channels, weightedEnergy, channelCount);

    for (int pass = 0; pass < 2; pass++)
    {
        if (std::fabs(peData->pe - desiredPe) <= 0.05f * desiredPe)
            break;
        float peNoAh = peData->offset, constNoAh = 0.0f;
        int activeNoAh = 0;
        for (int ch = 0; ch < channelCount; ch++)
        {
            const ChannelPeData& p = peData->channel[ch];
            for (int b = 0; b < bandsOf(channels[ch]); b++)
                if (flags[ch][b] < AH_ACTIVE)
                {
                    peNoAh += p.bandPe[b];
                    constNoAh += p.bandConstPart[b];
                    activeNoAh += p.bandActiveLines[b];
                }
        }
        const float desiredNoAh = desiredPe - (peData->pe - peNoAh);
        if (activeNoAh > 0)
        {
            const float k = 1.0f / (4.0f * float(activeNoAh));
            redVal =
                std::max(redVal + pow2((constNoAh - desiredNoAh) * k) - pow2((constNoAh - peNoAh) * k), 0.0f);
            reduceThresholds(channels, flags, thrExp, channelCount, redVal, weightedEnergy, false);
        }
        calcElementPe(peData, channels, weightedEnergy, channelCount);
    }

    if (peData->pe < 1.15f * desiredPe)
    {
        const float deltaPe = desiredPe - peData->pe;
        BandValues weight;
        float norm = FLT_MIN;
        for (int ch = 0; ch < channelCount; ch++)
            for (int b = 0; b < bandsOf(channels[ch]); b++)
            {
                const int active = peData->channel[ch].bandActiveLines[b];
                const float denominator = thrExp[ch][b] + redVal;
                weight[ch][b] =
                    (flags[ch][b] < AH_ACTIVE || deltaPe > 0.0f) && active > 0 && denominator > 0.0f
                        ? float(active) / denominator
                        : 0.0f;
                norm += weight[ch][b];
            }
        for (int ch = 0; ch < channelCount; ch++)
        {
            PsyOutChannel* c = channels[ch];
            for (int b = 0; b < bandsOf(c); b++)
            {
                const int active = peData->channel[ch].bandActiveLines[b];
                if (active <= 0)
                    continue;
                const float v = std::min(-weight[ch][b] * deltaPe / (norm * float(active)), 20.0f);
                float t = c->sfbThreshold[b] * pow2(v);
                const float floorValue = weightedEnergy[ch][b] * c->sfbMinSnr[b];
                if (floorValue < t && flags[ch][b] == AH_INACTIVE)
                {
                    t = std::max(c->sfbThreshold[b], floorValue);
                    flags[ch][b] = AH_ACTIVE;
                }
                c->sfbThreshold[b] = t;
            }
        }
        calcElementPe(peData, channels, weightedEnergy, channelCount);
    }
    else
    {
        relaxMinSnr(channels, stereo, peData, flags, peak, channelCount, 1.05f * desiredPe, weightedEnergy);
        allowBandHoles(channels, stereo, peData, flags, peak, channelCount, 1.05f * desiredPe, holeAvoidance,
                       weightedEnergy);
        calcElementPe(peData, channels, weightedEnergy, channelCount);
    }
}
