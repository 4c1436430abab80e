#include "MissingHarmonics.h"

#include "FrameGrid.h"
#include "FreqBandTables.h"
#include "SourceLevels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{

const ErrorRecord kError = ENCODER_ERROR_RECORD;

// The channels just below an edge of the input's bandwidth stay within 10 dB of each other.
constexpr float kEdgePlateau = 0.1f;

// A band whose energy falls by more than 10 dB from one estimate to the next holds the ring-down of
// what stopped (a burst or a click ending): the filter bank's own decay, which a predictor follows
// perfectly, so that its tonality reads as a tone's. A note fades by a few dB an estimate at most. Such
// an estimate shows no new tone in the band (a 7 ms noise burst: sinusoids flagged in up to three of
// five bands from its tail, 13 to 24 dB under it as the estimates fall, and the copies beside them cut
// to -27 dB as if under a tone). A tone flagged before keeps its flag through its own ring-down: a tone
// hopping between two neighbouring channels lost the flag of the one it left, and with it the band's
// claim when it came back.
constexpr double kRingDown = 0.1;

// A tonality quota this high (50 dB of prediction gain, within 10 dB of the ceiling of 10^6 the quota's
// regularisation sets) reads a tone the predictor follows to its rounding: two such quotas are equal.
constexpr float kSaturatedQuota = 1e5f;
// Energy tells two such bands apart only where one channel holds at least this much more than the other
// (3 dB): a tone on the border of two channels fills both alike, and which reads higher is rounding.
constexpr float kEnergyApart = 2.0f;

// Moves per-band memories to a new band count keeping the top bands.
template <typename T> void realign(T* values, int oldCount, int newCount)
{
    T copy[MH_MAX_BANDS] = {};
    for (int b = 0; b < newCount; ++b)
    {
        const int from = b + oldCount - newCount;
        copy[b] = from >= 0 && from < oldCount ? values[from] : T{};
    }
    std::copy(copy, copy + MH_MAX_BANDS, values);
}

struct Peak
{
    int row = 0, channel = 0;
    float value = -1.0f;
};

Peak bandPeak(const float* const* quota, int s, int b, int lo, int hi)
{
    Peak p;
    p.channel = lo;
    p.row = s;
    for (int r = s; r < b; ++r)
        for (int k = lo; k < hi; ++k)
            if (quota[r][k] > p.value)
            {
                p.value = quota[r][k];
                p.row = r;
                p.channel = k;
            }
    return p;
}

void dropBand(MissingHarmonicsDetector* det, int* flags, int band, int s)
{
    flags[band] = 0;
    for (int r = s; r < det->bufferLength; ++r)
        det->detection[r][band] = 0;
}

void detectTonesInEstimate(MissingHarmonicsDetector* det, float* const* quota, int l, MhGuide* in,
                           MhGuide* out, const int* table, int numHigh)
{
    int* detected = det->detection[l];
    // A ring-down starts no tone; a band that carried one in the last frame keeps it through its own.
    bool ringDown[MH_MAX_BANDS] = {};
    for (int b = 0; b < numHigh; ++b)
        ringDown[b] = det->ringDown[l][b] && !det->prevFlags[b];
    for (int b = 0; b < numHigh; ++b)
    {
        if (ringDown[b])
            continue;
        const float g = in->diffGuide[b];
        const float t =
            g == 0.0f ? det->diffThreshold
                      : std::min(std::max(det->diffGuideFloor, g * det->diffGuideDecay), det->diffThreshold);
        if (det->tonalDiff[l][b] > t)
        {
            detected[b] = 1;
            out->diffGuide[b] = det->tonalDiff[l][b];
        }
        else if (g != 0.0f)
        {
            in->toneGuide[b] = det->toneGuideFloor;
        }
    }
    for (int b = 0; b < numHigh; ++b)
    {
        const float h = in->toneGuide[b];
        if (h == 0.0f || ringDown[b])
            continue;
        const float t = std::clamp(h * det->toneGuideDecay, det->toneGuideFloor, det->toneThreshold);
        for (int k = table[b]; k < table[b + 1]; ++k)
            if (quota[l][k] > t)
            {
                detected[b] = 1;
                out->toneGuide[b] = quota[l][k];
            }
    }
    for (int b = 0; b < numHigh; ++b)
    {
        if (detected[b] || ringDown[b])
            continue;
        const int lo = table[b], hi = table[b + 1];
        if (hi - lo == 1)
        {
            if (b == numHigh - 1 || !(quota[l][lo] > det->toneThreshold))
                continue;
            const float limit = 1.0f / det->toneThreshold;
            const bool quietNeighbour =
                det->tonalDiff[l][b + 1] < limit || (b > 0 && det->tonalDiff[l][b - 1] < limit);
            if (quietNeighbour)
            {
                detected[b] = 1;
                out->toneGuide[b] = quota[l][lo];
            }
        }
        else if (det->sfmSource[l][b] > det->sfmSourceThreshold &&
                 det->sfmInput[l][b] < det->sfmInputThreshold)
        {
            for (int k = lo; k < hi; ++k)
                if (quota[l][k] > det->toneThreshold)
                {
                    detected[b] = 1;
                    out->toneGuide[b] = quota[l][k];
                }
        }
    }
}

void removeEdgeTone(MissingHarmonicsDetector* det, int* flags, const int* table, int numHigh, const float* e,
                    int s)
{
    const int top = table[numHigh];
    int p = top;
    float bestDrop = 0.0f;
    for (int i = top - 3; i >= table[0] + 1; --i)
    {
        if (e[i] == 0.0f)
            continue;
        const float drop = (e[i] - e[i + 2]) / e[i];
        if (drop > bestDrop || p == top)
        {
            bestDrop = drop;
            p = i;
        }
        if (drop > det->edgeDropThreshold)
            break;
    }
    if (p == top || !(bestDrop > det->edgeDropThreshold))
        return;
    float maxDiff = 0.0f;
    for (int j = top - 3; j >= p + 3; --j)
    {
        const float m = std::max(e[j], e[j + 2]);
        if (m > 0.0f)
            maxDiff = std::max(maxDiff, std::fabs(e[j] - e[j + 2]) / m);
    }
    if (!(maxDiff < det->edgeAboveThreshold))
        return;
    for (int m = p - 1; m >= p - 4 && m >= 0; --m)
        if (!(e[m] > 0.0f) || (e[m] - e[p + 2]) / e[m] < det->edgeBelowThreshold)
            return;
    // An edge of the input's bandwidth has signal in every channel below it. A lone tone drops as steeply,
    // and over silence the channels above it are as flat as above an edge, but its neighbours hold only its
    // leakage, falling away from it: where a channel at the drop stands 10 dB under the loudest of them, it
    // is a tone, and keeps its sinusoid (the decoder would rebuild it from a low band it starves). Where the
    // channels above show the flat region an edge leaves, the drop's own channel may lie on the edge's slope:
    // only the four under it are asked; nearer the top, where no channel above can show it, p is asked too.
    const int from = p + 3 > top - 3 ? p : p - 1;
    float loudest = 0.0f;
    for (int m = from; m >= p - 4 && m >= 0; --m)
        loudest = std::max(loudest, e[m]);
    for (int m = from; m >= p - 4 && m >= 0; --m)
        if (e[m] < kEdgePlateau * loudest)
            return;
    for (int b = 0; b < numHigh; ++b)
        if (table[b] <= p && p < table[b + 1])
            dropBand(det, flags, b, s);
}

// A tone gliding over the crossover is the core's for part of the frame (its spill in the first channel
// above, the skirt) and the first band's for the rest. The decoder plays the band's sinusoid over the
// whole frame at its envelopes' mean level, beside the core's tone where the core still carries it.
// Whether an estimate of the coded frame (not of the look-ahead, which the frame's mean energies read)
// holds nothing in the first band but such a skirt, the core's channel there within 10 dB of the first
// channel's strongest estimate.
constexpr double kSkirtBesideSinusoid = 0.1;
bool skirtInCodedFrame(const MissingHarmonicsDetector* det, const float* const* channelEnergy, int kx, int hi)
{
    if (channelEnergy == nullptr)
        return false;
    const int first = std::max(0, det->frameStart);
    const int last = std::min(det->bufferLength, first + det->estimatesPerFrame);
    double most = 0.0;
    for (int r = first; r < last; ++r)
        most = std::max(most, static_cast<double>(channelEnergy[r][kx]));
    for (int r = first; r < last; ++r)
    {
        const float* e = channelEnergy[r];
        if (!(e[kx - 1] >= kSkirtBesideSinusoid * most))
            continue;
        bool skirt = e[kx] > 0.0f;
        for (int k = kx + 1; k < std::max(hi, kx + 2) && skirt; ++k)
            skirt = sbrCoreSkirt(kx, e[kx - 1], e[kx], e[k]);
        if (skirt)
            return true;
    }
    return false;
}

// A decoder plays an envelope band that holds an added sinusoid as the sinusoid at the band's level and
// the rest of the band's copy at the noise floor's share only, in every envelope of the frame: whatever
// else the band holds (a cymbal beside a partial, the next note's partial where the tone has ended) falls
// by as much as the sinusoid leaves of it. A tone therefore keeps its band only where its two strongest
// channels (a tone may glide or hop) hold at least half of the band's energy in every estimate of the coded
// frame that holds the band at all (within 20 dB of its loudest). The band is the widest the frame plays
// it in: a low-resolution envelope's.
constexpr double kToneHoldsBand = 0.5;
constexpr double kBandHeard = 0.01;
// Where the whole rebuilt range stands 17 dB or more under the low band in every estimate of the coded
// frame (a plucked string's partials over its body), the band's copy in place of the sinusoid moves the
// decoded peak little, while the band's other half, lost to the noise floor's share, took its level (the
// other strings' partials beside a plucked one: third-octave bands 0.5-3 dB further under). There the tone
// keeps its band only where it holds four fifths of it (the rest then costs 1 dB at most). A sweep or a
// wave whose partials stand over the range keeps the half.
constexpr double kToneHoldsBandUnderLow = 0.8;
constexpr double kRangeUnderLow = 0.02;
// A struck or plucked note's attack lifts the range for one estimate (the hammer's or the pick's noise, up
// to 13 dB under the low band) while the other estimates of the frame hold its partials 17 dB under: the
// frame counts as under the low band too (a piano's 6.3-10 kHz bands 0.3-0.6 dB further under). Only where
// the low band rises with it, by half or more over the estimate before (the note's own onset): a mallet's
// high partials ring down from the strike over 17 dB under its steady or falling low band, and asked for
// four fifths there its sinusoids gave up bands they carry (8 and 12.5 kHz bands up to 0.9 dB further
// under). A wave that stands over 17 dB in every estimate of sound, and a gate's first estimate out of
// silence, do not count either.
constexpr double kRangeUnderLowAttack = 0.05;
constexpr double kAttackLowRise = 1.5;
bool rangeUnderLow(const float* const* channelEnergy, int first, int last, const int* table, int numHigh)
{
    auto lowOf = [&](int r)
    {
        double low = 0.0;
        for (int k = 0; k < table[0]; ++k)
            low += channelEnergy[r][k];
        return low;
    };
    int lifted = 0, under = 0;
    bool attack = true;
    for (int r = first; r < last; ++r)
    {
        const float* e = channelEnergy[r];
        const double low = lowOf(r);
        double range = 0.0;
        for (int k = table[0]; k < table[numHigh]; ++k)
            range += e[k];
        if (range > kRangeUnderLow * low)
        {
            ++lifted;
            attack = attack && range <= kRangeUnderLowAttack * low && r > 0 &&
                     low >= kAttackLowRise * lowOf(r - 1);
        }
        else if (low > 0.0)
            ++under;
    }
    return lifted == 0 || (lifted == 1 && attack && under > 0);
}
// A tone's filter-bank leakage falls 20-30 dB a channel past the two channels it splits over. Where the
// channels on both sides of a pair stand within 10 dB of it, the pair holds dense content (a chord's
// partials, a cymbal), not one tone: the channel beside is none of the tone's, and the decoder would play
// it at the noise floor's share. Not judged in a transient frame: a switch's click spreads over every
// channel of its estimate while the tone it switches still holds its pair.
constexpr float kPairOverSides = 0.1f;
bool toneHoldsBand(const MissingHarmonicsDetector* det, const float* const* channelEnergy, const int* flags,
                   const int* table, int numHigh, int bandLo, int bandHi, bool transientFrame)
{
    const int first = std::max(0, det->frameStart);
    const int last = std::min(det->bufferLength, first + det->estimatesPerFrame);
    double tone[MH_MAX_ESTIMATES] = {}, band[MH_MAX_ESTIMATES] = {};
    double loudest = 0.0;
    for (int r = first; r < last; ++r)
    {
        const float* e = channelEnergy[r];
        // Every sinusoid the band plays counts: two tones in one low-resolution band hold it together.
        for (int b = 0; b < numHigh; ++b)
        {
            if (!flags[b] || table[b] < bandLo || table[b] >= bandHi)
                continue;
            // A tone between two channels splits its energy over them: the channel beside counts with
            // the band's, inside the band, or outside it where it stands within 6 dB of the band's (a tone
            // on the band's border). A band whose channel holds only the leakage of a tone beside it (the
            // last note's band beside the next note's partial) claims none of that tone.
            auto dense = [&](int k, int n)
            {
                const int outside[2] = {n + (n - k), k - (n - k)};
                const float pair = kPairOverSides * std::max(e[k], e[n]);
                for (int o : outside)
                    if (o < 0 || o >= 64 || e[o] <= pair)
                        return false;
                return true;
            };
            auto beside = [&](int k, int n)
            {
                if (n < bandLo || n >= bandHi || (!transientFrame && dense(k, n)))
                    return 0.0f;
                return (n >= table[b] && n < table[b + 1]) || e[k] >= kSbrSplitToneShare * e[n] ? e[n] : 0.0f;
            };
            double most = 0.0;
            for (int k = table[b]; k < table[b + 1]; ++k)
                most =
                    std::max(most, static_cast<double>(e[k]) + std::max(beside(k, k - 1), beside(k, k + 1)));
            tone[r] += most;
        }
        for (int k = bandLo; k < bandHi; ++k)
            band[r] += e[k];
        loudest = std::max(loudest, band[r]);
    }
    const double holds =
        rangeUnderLow(channelEnergy, first, last, table, numHigh) ? kToneHoldsBandUnderLow : kToneHoldsBand;
    for (int r = first; r < last; ++r)
        if (band[r] >= kBandHeard * loudest && tone[r] < holds * band[r])
            return false;
    return true;
}

} // namespace

const ErrorRecord* createMissingHarmonicsDetector(MissingHarmonicsDetector** out, int /*frameSize*/,
                                                  int sampleRate, const int* /*highTable*/, int numHigh,
                                                  int /*numChannels*/, int bufferLength, int bufferStart,
                                                  int estimatesPerFrame, int coreCodecType)
{
    *out = nullptr;
    if (coreCodecType != 0 || numHigh < 1 || numHigh > MH_MAX_BANDS || bufferLength < 1 ||
        bufferLength > MH_MAX_ESTIMATES)
        return &kError;
    MissingHarmonicsDetector* det = new (std::nothrow) MissingHarmonicsDetector{};
    if (det == nullptr)
        return &kError;
    const bool alt = sampleRate == 32000;
    det->numBands = numHigh;
    det->sampleRate = sampleRate;
    det->transientOffset = 4;
    det->bufferStart = bufferStart;
    det->bufferLength = bufferLength;
    det->estimatesPerFrame = estimatesPerFrame;
    det->timeSlots = 16;
    det->maxTimeDistance = 9;
    det->diffThreshold = alt ? 25.0f : 20.0f;
    det->diffGuideFloor = 1.26f;
    det->toneThreshold = 15.0f;
    det->toneGuideFloor = 1.26f;
    det->sfmSourceThreshold = 0.3f;
    det->sfmInputThreshold = 0.1f;
    det->toneGuideDecay = 0.3f;
    det->diffGuideDecay = 0.5f;
    det->edgeDropThreshold = alt ? 0.998f : 0.995f;
    det->edgeBelowThreshold = alt ? 0.998f : 0.995f;
    det->edgeAboveThreshold = 0.8f;
    det->maxCompensation = 50;
    *out = det;
    return nullptr;
}

const ErrorRecord* resetMissingHarmonicsDetector(MissingHarmonicsDetector* det, const int* /*highTable*/,
                                                 int numHigh)
{
    if (numHigh < 1 || numHigh > MH_MAX_BANDS)
        return &kError;
    realign(det->prevFlags, det->numBands, numHigh);
    realign(det->prevCompensation, det->numBands, numHigh);
    realign(det->lastEnergy, det->numBands, numHigh);
    realign(det->guide[0].diffGuide, det->numBands, numHigh);
    realign(det->guide[0].toneGuide, det->numBands, numHigh);
    det->numBands = numHigh;
    return nullptr;
}

void destroyMissingHarmonicsDetector(MissingHarmonicsDetector* det)
{
    delete det;
}

void detectMissingHarmonics(MissingHarmonicsDetector* det, float* const* quota, int* const* sign,
                            const int* indexVector, const SbrFrameGrid* grid, const int* transientInfo,
                            int* frameFlag, int* flags, const int* table, int numHigh, int* compensation,
                            const float* energy, const float* const* channelEnergy)
{
    numHigh = std::min(numHigh, std::min(det->numBands, static_cast<int>(MH_MAX_BANDS)));
    const int e = det->estimatesPerFrame;
    const int bl = det->bufferLength;
    const int position = transientInfo[0], flag = transientInfo[1];

    // 1. May new tones start in this frame, and from which estimate?
    const int lastBorder = grid->borders[grid->numEnvelopes];
    bool newTones = false, transientFrame = false;
    int restart = 0;
    if (flag && position + det->transientOffset < lastBorder)
    {
        transientFrame = newTones = true;
        restart = e < 2 ? e : (position + det->transientOffset <= 16 * 0.5 ? e / 2 : e);
    }
    else if (!flag && det->prevTransientFlag && !det->prevTransientFrame)
    {
        transientFrame = newTones = true;
    }
    else
    {
        newTones = det->prevTransientFrame &&
                   std::abs(grid->borders[0] - (det->prevTransientPos + det->transientOffset - 16)) <
                       det->maxTimeDistance;
    }
    det->prevTransientFlag = flag;
    det->prevTransientFrame = transientFrame ? 1 : 0;
    det->prevTransientPos = position;

    // 2. Measures of the new estimates.
    for (int r = 0; r < bl - e; ++r)
    {
        std::copy(det->tonalDiff[r + e], det->tonalDiff[r + e] + MH_MAX_BANDS, det->tonalDiff[r]);
        std::copy(det->sfmInput[r + e], det->sfmInput[r + e] + MH_MAX_BANDS, det->sfmInput[r]);
        std::copy(det->sfmSource[r + e], det->sfmSource[r + e] + MH_MAX_BANDS, det->sfmSource[r]);
        std::copy(det->ringDown[r + e], det->ringDown[r + e] + MH_MAX_BANDS, det->ringDown[r]);
    }
    for (int r = bl - e; r < bl; ++r)
    {
        for (int b = 0; b < numHigh; ++b)
        {
            const int lo = table[b], hi = table[b + 1];
            float maxInp = 0.0f, maxSrc = 0.0f;
            double inpEnergy = 0.0, srcEnergy = 0.0;
            for (int k = lo; k < hi; ++k)
            {
                maxInp = std::max(maxInp, quota[r][k]);
                if (indexVector[k] >= 0)
                    maxSrc = std::max(maxSrc, quota[r][indexVector[k]]);
                if (channelEnergy != nullptr)
                {
                    inpEnergy += channelEnergy[r][k];
                    if (indexVector[k] >= 0)
                        srcEnergy += channelEnergy[r][indexVector[k]];
                }
            }
            // A source holding next to nothing of the band's energy (a tone's filter-bank leakage into
            // an otherwise silent low band, perfectly predictable) gives the decoder nothing tonal to
            // copy: the core does not keep it. Measured against it a tone looked no more tonal than its
            // source and went unflagged; the decoder rebuilt it from the low band's onset click.
            const bool starved = sbrStarvedSource(srcEnergy, inpEnergy);
            det->ringDown[r][b] = 0;
            if (channelEnergy != nullptr)
            {
                det->ringDown[r][b] = inpEnergy < kRingDown * det->lastEnergy[b] ? 1 : 0;
                det->lastEnergy[b] = inpEnergy;
            }
            if (starved)
                maxSrc = 0.0f;
            det->tonalDiff[r][b] = maxSrc >= 1.0f ? maxInp / maxSrc : maxInp;
            det->sfmInput[r][b] = det->sfmSource[r][b] = 1.0f;
            const int n = hi - lo;
            if (n >= 2)
            {
                float prodInp = 1.0f, prodSrc = 1.0f, sumInp = 0.0f, sumSrc = 0.0f;
                for (int k = lo; k < hi; ++k)
                {
                    const float src = indexVector[k] >= 0 ? quota[r][indexVector[k]] : 0.0f;
                    prodInp *= quota[r][k];
                    prodSrc *= src;
                    sumInp += quota[r][k];
                    sumSrc += src;
                }
                if (sumInp != 0.0f)
                    det->sfmInput[r][b] = std::pow(std::max(prodInp, 0.0f), 1.0f / n) / (sumInp / n);
                if (sumSrc != 0.0f && !starved)
                    det->sfmSource[r][b] = std::pow(std::max(prodSrc, 0.0f), 1.0f / n) / (sumSrc / n);
            }
        }
    }

    // 3. Detection over the estimates from the restart on.
    std::fill(flags, flags + numHigh, 0);
    int s = 0;
    if (newTones && bl >= 2)
    {
        s = std::min(restart + 1, bl);
        det->guide[s] = det->guide[0];
    }
    // A tone that sounds in the frame before its transient (it may end there) keeps its flag: the
    // frame's estimates before the restart, guided from the previous frame, carry the bands that
    // were flagged then. Without it the decoder loses the sinusoid for the whole frame and scales
    // up the low band's transient in its place.
    int carried[MH_MAX_BANDS] = {};
    if (s > 0)
    {
        MhGuide in = det->guide[0];
        for (int l = std::max(0, det->frameStart); l < s; ++l)
        {
            MhGuide out{};
            std::fill(det->detection[l], det->detection[l] + MH_MAX_BANDS, 0);
            detectTonesInEstimate(det, quota, l, &in, &out, table, numHigh);
            for (int b = 0; b < numHigh; ++b)
                carried[b] = carried[b] || (det->detection[l][b] && det->prevFlags[b]);
            in = out;
        }
    }
    for (int l = s; l < bl; ++l)
    {
        std::fill(det->detection[l], det->detection[l] + MH_MAX_BANDS, 0);
        det->guide[l + 1] = MhGuide{};
        detectTonesInEstimate(det, quota, l, &det->guide[l], &det->guide[l + 1], table, numHigh);
    }

    // 4, 5. Resolution.
    for (int b = 0; b < numHigh; ++b)
        for (int l = s; l < bl; ++l)
            flags[b] = flags[b] || det->detection[l][b];
    if (newTones)
    {
        // Which band keeps a shared tone is told by the tonality peaks, not by energy: by energy a tone
        // sweeping slowly over a band border keeps its sinusoid in the band it leaves.
        int resolved[MH_MAX_BANDS] = {};
        for (int b = 0; b + 1 < numHigh; ++b)
        {
            if (!flags[b] || !flags[b + 1])
                continue;
            const Peak p1 = bandPeak(quota, s, bl, table[b], table[b + 1]);
            const Peak p2 = bandPeak(quota, s, bl, table[b + 1], table[b + 2]);
            // Two flags are one tone where the bands peak in neighbouring channels, by tonality or, where
            // the channel energies are known, by energy. A lone tone predicts as well in the channels its
            // leakage reaches, 20-30 dB down, as in its own, so a band's most tonal channel can be any of
            // them: a tone under the border of two channels, its tail flagging both bands, peaked in
            // tonality five channels apart and went out as two sinusoids. Its energy peaks in the two
            // channels either side of its frequency.
            int apart = p2.channel - p1.channel;
            if (channelEnergy != nullptr)
                apart = std::min(apart, bandPeak(channelEnergy, s, bl, table[b + 1], table[b + 2]).channel -
                                            bandPeak(channelEnergy, s, bl, table[b], table[b + 1]).channel);
            if (apart >= 2)
                continue;
            // Both peaks at the quota's ceiling tell nothing apart: which is higher there is the channels'
            // rounding (a quiet steady tone's own channel read a hair under its neighbour's, lost its
            // sinusoid to the neighbour and played 6 dB under). The tone is where its energy is now, where
            // its energy tells: a partial on the border of the two bands' channels fills both alike.
            bool lowerKeeps = p1.value > p2.value;
            if (channelEnergy != nullptr && p1.value >= kSaturatedQuota && p2.value >= kSaturatedQuota)
            {
                const float e1 = bandPeak(channelEnergy, bl - 1, bl, table[b], table[b + 1]).value;
                const float e2 = bandPeak(channelEnergy, bl - 1, bl, table[b + 1], table[b + 2]).value;
                if (e1 >= kEnergyApart * e2)
                    lowerKeeps = true;
                else if (e2 >= kEnergyApart * e1)
                    lowerKeeps = false;
            }
            int drop = -1;
            if (det->prevFlags[b] && !det->prevFlags[b + 1])
                drop = b + 1;
            else if (!det->prevFlags[b] && det->prevFlags[b + 1])
                drop = b;
            else if (!lowerKeeps && sign[p2.row][p2.channel] < 0 && sign[p2.row][p1.channel] > 0)
                drop = b;
            else if (lowerKeeps && sign[p1.row][p2.channel] < 0 && sign[p1.row][p1.channel] > 0)
                drop = b + 1;
            if (drop >= 0)
            {
                dropBand(det, flags, drop, s);
                resolved[drop] = 1;
            }
        }
        removeEdgeTone(det, flags, table, numHigh, energy, s);
        // A band whose tone went to its neighbour is not carried back: one tone, one sinusoid.
        for (int b = 0; b < numHigh; ++b)
            flags[b] = flags[b] || (carried[b] && !resolved[b]);
    }
    else
    {
        for (int b = 0; b < numHigh; ++b)
            if (flags[b] && !det->prevFlags[b])
                flags[b] = 0;
    }

    // A tone the core carries just below the crossover spills into the first channel above it (the
    // core's last channel at least as loud, the next channel far quieter), whose tonality flags the
    // first band: a decoder would add a second tone beside the core's at the spill's level.
    if (numHigh > 0 && flags[0] && table[0] >= 1 && table[0] + 1 < 64 &&
        ((sbrCoreSkirt(table[0], energy[table[0] - 1], energy[table[0]], energy[table[0] + 1]) &&
          bandPeak(quota, s, bl, table[0], table[1]).channel == table[0]) ||
         skirtInCodedFrame(det, channelEnergy, table[0], table[1])))
        dropBand(det, flags, 0, s);

    if (channelEnergy != nullptr)
    {
        bool lowRes = false;
        for (int i = 0; i < grid->numEnvelopes; ++i)
            lowRes = lowRes || grid->freqRes[i] == 0;
        int low[MH_MAX_BANDS + 1];
        int numLow = 0;
        if (lowRes)
            buildLowResTable(low, &numLow, table, numHigh);
        int held[MH_MAX_BANDS] = {};
        for (int b = 0; b < numHigh; ++b)
        {
            if (!flags[b])
                continue;
            int bandLo = table[b], bandHi = table[b + 1];
            for (int j = 0; j < numLow; ++j)
                if (low[j] <= table[b] && table[b] < low[j + 1])
                {
                    bandLo = low[j];
                    bandHi = low[j + 1];
                }
            held[b] =
                toneHoldsBand(det, channelEnergy, flags, table, numHigh, bandLo, bandHi, transientFrame);
        }
        for (int b = 0; b < numHigh; ++b)
            if (flags[b] && !held[b])
                dropBand(det, flags, b, s);
    }

    // 6. Frame flag, memories and the guide carried into the next frame.
    *frameFlag = 0;
    for (int b = 0; b < numHigh; ++b)
    {
        *frameFlag = *frameFlag || flags[b];
        det->prevFlags[b] = flags[b];
        float diff = 0.0f, tone = 0.0f;
        if (flags[b])
            for (int l = s; l < bl; ++l)
            {
                if (det->guide[l].diffGuide[b] != 0.0f)
                    diff = det->guide[l].diffGuide[b];
                if (det->guide[l].toneGuide[b] != 0.0f)
                    tone = det->guide[l].toneGuide[b];
            }
        det->guide[0].diffGuide[b] = diff;
        det->guide[0].toneGuide[b] = tone;
    }

    // 7. Envelope compensation for the neighbour of a tone on a band border.
    std::fill(compensation, compensation + numHigh, 0);
    for (int b = 0; b < numHigh; ++b)
    {
        if (!flags[b])
            continue;
        const int lo = table[b], hi = table[b + 1];
        const Peak p = bandPeak(quota, 0, bl, lo, hi);
        const int k = p.channel, row = p.row;
        auto value = [&](int ch)
        {
            return std::min(
                det->maxCompensation,
                static_cast<int>(std::fabs(std::log2(static_cast<double>(quota[row][ch]) + 1e-12)) + 0.5));
        };
        if (k == lo && b > 0 && !flags[b - 1] && k > 0 && sign[row][k - 1] > 0 && sign[row][k] < 0)
            compensation[b - 1] = value(k - 1);
        if (k == hi - 1 && b + 1 < numHigh && !flags[b + 1] && k + 1 < 64 && sign[row][k] > 0 &&
            sign[row][k + 1] < 0)
            compensation[b + 1] = value(k + 1);
    }
    if (!newTones)
        for (int b = 0; b < numHigh; ++b)
            if (det->prevCompensation[b] == 0)
                compensation[b] = 0;
    std::copy(compensation, compensation + numHigh, det->prevCompensation);
}
