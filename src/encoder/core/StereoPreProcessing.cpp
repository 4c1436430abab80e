/*
 * Chooses a side gain for each frame of a channel pair from measurements of the frame before, then
 * mixes left and right with it in place. Creation derives the per-element rate constants from
 * sample rate, bit rate and bits per frame. Each frame then runs apply first and update after the
 * analysis, because apply reads the energies and smoothed PE that update stored. The gain apply
 * used stays in the state, so the next call can work out what the channels were like before
 * narrowing.
 */
#include "StereoPreProcessing.h"

#include "VectorOps.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace
{

bool qualifies(const ElementInfo& e, int sampleRate, int bitRate)
{
    if (e.kind != ELEMENT_PAIR)
        return false;
    return sampleRate <= 24000 ? bitRate < 60000 : bitRate < 120000;
}

// For energy ratios, hence the factor 10; gains on samples use 20 further down.
float dB(float ratio)
{
    return 10.0f * std::log10(ratio);
}

} // namespace

int createCoreToolConfig(int enabled, CoreToolConfig** out, int sampleRate, int bitRate, int flag,
                         const ElementConfig* elements, const int* elementBits, float bandwidthRatio)
{
    if (!enabled || sampleRate <= 0)
        return 0;
    bool any = false;
    for (int e = 0; e < elements->elementCount && e < 2; e++)
        any = any || qualifies(elements->elements[e], sampleRate, bitRate);
    if (!any)
        return 0;

    // Zero-initialised, so both element slots are null and cleanup after a failed allocation can
    // free a half-built config.
    CoreToolConfig* config = new (std::nothrow) CoreToolConfig{};
    if (!config)
        return -1;
    config->constAttenuation = 0.0f;
    config->maxAttenuation = 12.0f;
    config->flag = flag;
    config->lrDiffLow = 10.0f;
    config->lrDiffHigh = flag ? 35.0f : 30.0f;
    config->smRatioLow = 0.0f;
    config->smRatioHigh = 15.0f;
    config->peLow = 700.0f;
    config->peCritical = flag ? 1100.0f : 1200.0f;
    config->peImpactMax = 100.0f;
    // A decoded channel may play up to 3 dB over its input, and at the lowest rates (8 kbit/s a channel)
    // the coding alone takes nearly all of that on the quieter channel of a pair: narrowing lifts no
    // channel's peak over its own.
    config->maxChannelRise = 0.0f;

    for (int e = 0; e < elements->elementCount && e < 2; e++)
    {
        if (!qualifies(elements->elements[e], sampleRate, bitRate))
            continue;
        StereoPreProcessingState* s = new (std::nothrow) StereoPreProcessingState{};
        if (!s)
        {
            freeCoreToolConfig(config);
            return -1;
        }
        // At least 1, because the constants below divide by it.
        const float bits = float(std::max(elementBits[e], 1));
        const float sr = float(sampleRate);
        s->enabled = 1;
        s->peNormFactor = 230.0f * bandwidthRatio / bits;
        // The subtracted term is sampleRate squared over 72000: at 24000 Hz it is 8000, so 48000
        // bit/s leaves 40000 and an impact factor of 10.
        const float rateTerm = float(bitRate) - sr * sr * 0.0000138889f;
        s->impactFactor = rateTerm > 0.0f ? std::max(1.0f, 400000.0f / rateTerm) : 1.0f;
        s->attIncrease = (22050.0f / sr * 400.0f) / bits;
        s->attDecrease = (22050.0f / sr * 200.0f) / bits;
        if (flag)
        {
            s->impactFactor *= 1.3f;
            s->attIncrease *= 1.6f;
            s->attDecrease *= 0.7f;
        }
        s->smoothedPe = 7000.0f;
        s->avgSideToMid = -10.0f;
        // Starts at 12 dB times (1 - bits / 2600): 1300 bits give 6 dB, 2600 or more give none.
        s->currentAttenuation = 12.0f * std::max(0.0f, 1.0f - bits * 0.0003846154f);
        s->sideGain = 1.0f;
        config->element[e] = s;
    }
    *out = config;
    return 0;
}

void freeCoreToolConfig(CoreToolConfig* config)
{
    if (!config)
        return;
    delete config->element[0];
    delete config->element[1];
    delete config;
}

float boundStereoSideGain(const float* left, const float* right, int length, float rise, float gain)
{
    float peakLeft = 0.0f, peakRight = 0.0f;
    for (int i = 0; i < length; i++)
    {
        peakLeft = std::max(peakLeft, std::fabs(left[i]));
        peakRight = std::max(peakRight, std::fabs(right[i]));
    }
    // With the side scaled by g, a channel is (1 + g) / 2 of itself plus (1 - g) / 2 of the other, so
    // its peak is at most that mix of the two peaks: the peaks alone clear most frames.
    const float quiet = std::min(peakLeft, peakRight);
    const float loud = std::max(peakLeft, peakRight);
    if ((1.0f - gain) * 0.5f * (loud - quiet) <= (rise - 1.0f) * quiet)
        return gain;

    // Sample by sample, left' = m - g d and right' = m + g d with m the mid and d the side; each sample
    // allows the gains from the one where it reaches its channel's limit up to 1 (where every
    // sample is its own).
    const float limitLeft = rise * peakLeft;
    const float limitRight = rise * peakRight;
    // Only two of the four peak limits can demand a larger gain; the other two hold for any gain
    // up to 1. With a sample of left 1 and right 0, and limits 1 and 0.2, m is 0.5 and size 0.5,
    // so the floor becomes (0.5 - 0.2) / 0.5 = 0.6.
    float floor = 0.0f;
    for (int i = 0; i < length; i++)
    {
        const float m = (left[i] + right[i]) * 0.5f;
        const float d = (right[i] - left[i]) * 0.5f;
        const float toward = d > 0.0f ? -m : m; // the mid as seen along the side's direction
        // The tiny term avoids dividing by zero when left equals right; the numerators are then
        // not positive, so such a sample never raises the floor.
        const float size = std::fabs(d) + 1e-30f;
        floor = std::max(floor, std::max(toward - limitRight, -toward - limitLeft) / size);
    }
    return std::min(std::max(gain, floor), 1.0f);
}

int applyStereoPreProcessing(const CoreToolConfig* config, StereoPreProcessingState* s, float* left,
                             float* right, int length, float* sideGain)
{
    const float fac = s->sideGain;
    const float el = s->avgLeft, er = s->avgRight, em = s->avgMid, es = s->avgSide;

    // The stored energies were measured after narrowing by fac. If avgMid is the energy of half
    // the sum, x1 and x2 are the earlier channel energies, both scaled by 2 fac squared, so their
    // ratio is the level difference before narrowing. With fac 1 they are simply 2 el and 2 er.
    const float t = 2.0f * em * (1.0f - fac * fac);
    const float x1 = (1.0f + fac) * el - t + (1.0f - fac) * er;
    const float x2 = (1.0f + fac) * er - t + (1.0f - fac) * el;
    // Kept when either energy is not positive, as in the first frame; it makes w2 zero, so the
    // target attenuation is zero.
    float diff = config->lrDiffHigh;
    if (x1 > 0.0f && x2 > 0.0f)
        diff = std::fabs(dB(x1 / x2));
    const float change = std::fabs(dB((el + 1.0f + er) / (1.0f + s->lastEnergy)));
    s->avgSideToMid = 0.9f * s->avgSideToMid + 0.1f * dB((es + 1.0f) / (em + 1.0f));

    // Weights fade narrowing out for wide or lopsided pairs. With flag 0, a side 6 dB over the mid
    // gives w1 = 9 / 15 = 0.6, and a channel difference of 20 dB halves that to w2 = 0.3.
    float w1;
    if (s->avgSideToMid <= config->smRatioLow)
        w1 = 1.0f;
    else if (s->avgSideToMid > config->smRatioHigh)
        w1 = 0.0f;
    else
        w1 = (config->smRatioHigh - s->avgSideToMid) / (config->smRatioHigh - config->smRatioLow);
    float w2;
    if (diff <= config->lrDiffLow)
        w2 = w1;
    else if (diff > config->lrDiffHigh)
        w2 = 0.0f;
    else
        w2 = w1 * (config->lrDiffHigh - diff) / (config->lrDiffHigh - config->lrDiffLow);

    float p = 0.0f;
    const float normPe = s->smoothedPe * s->peNormFactor;
    if (normPe > config->peLow)
        p = std::min((normPe - config->peLow) / (config->peCritical - config->peLow), config->peImpactMax);

    const float current = s->currentAttenuation;
    float a = std::min(p * w2 * s->impactFactor, config->maxAttenuation);
    // Targets within 1 dB of the current value are ignored to keep the gain steady, but a zero
    // target still passes so the attenuation can fade out.
    if (std::fabs(a - current) < 1.0f && a != 0.0f)
        a = current;

    const float limit = config->flag
                            ? ((6.0f + current) / (0.2f * diff + 20.0f)) * std::max(0.4f * change, 1.0f)
                            : ((6.0f + current) / (diff + 10.0f)) * std::max(0.2f * change, 1.0f);
    // A growing channel difference speeds up the release, a shrinking one the increase. The floor
    // of 3 dB makes the squared term at least 1.
    const float upBase = std::max(diff - s->lastDiff, 3.0f);
    const float downBase = std::max(s->lastDiff - diff, 3.0f);
    const float up = std::min(upBase * upBase / 9.0f * limit, 5.0f);
    const float down = std::min(downBase * downBase / 9.0f * limit, 5.0f);
    a = std::min(a, current + down * s->attIncrease);
    // A single step down removes at most 80 percent of the current attenuation: 10 dB can fall to
    // 2 dB, not to 0.
    a = std::max(a, current - std::min(up * s->attDecrease, 0.8f * current));

    s->currentAttenuation = config->constAttenuation != 0.0f ? config->constAttenuation : a;

    if (s->enabled)
    {
        float g = std::pow(10.0f, -s->currentAttenuation / 20.0f);
        if (g < 1.0f)
        {
            const float bounded = boundStereoSideGain(left, right, length,
                                                      std::pow(10.0f, config->maxChannelRise / 20.0f), g);
            if (bounded > g)
            {
                // The next frame's limits on how fast the attenuation moves start from what was played.
                g = bounded;
                s->currentAttenuation = -20.0f * std::log10(g);
            }
        }
        // g1 and g2 add up to 1, so the sum of the channels is kept and their difference scales by
        // g: with g 0.5, (1, 0) becomes (0.75, 0.25).
        const float g1 = (1.0f + g) * 0.5f;
        const float g2 = (1.0f - g) * 0.5f;
        for (int i = 0; i < length; i++)
        {
            const float l = left[i];
            const float r = right[i];
            left[i] = g1 * l + g2 * r;
            right[i] = g2 * l + g1 * r;
        }
        s->sideGain = g;
    }
    if (sideGain)
        *sideGain = s->sideGain;
    // Stored last, since the rate limits above compare against the previous frame's values.
    s->lastDiff = diff;
    s->lastEnergy = el + er;
    return 0;
}

int updateStereoPreProcessing(const PsyOutChannel* left, const PsyOutChannel* right, float peScale,
                              int enabled, StereoPreProcessingState* state, float pe)
{
    if (!enabled || !state)
        return 0;
    // The left record's mid/side sum is taken as the mid energy, the right record's as the side.
    state->avgLeft = left->energySum;
    state->avgRight = right->energySum;
    state->avgMid = left->energySumMidSide;
    state->avgSide = right->energySumMidSide;
    state->smoothedPe = 0.1f * (pe * peScale) + 0.9f * state->smoothedPe;
    return 0;
}
