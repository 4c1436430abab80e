#include "MsStereo.h"

#include <algorithm>
#include <cmath>

namespace
{

const float smallTerm = 1e-9f;
const float tnsMismatchBias = 20.0f;
const int forceMaxLrBands = 11;
const float forceMaxAdvantage = 0.001f;

// Mid and side share the smaller threshold: the decoder's left and right are mid plus and minus side,
// so their noise is the sum of the mid's and the side's. Each takes half, except that a part lying
// below its half is not coded at all (its whole energy is its noise) and leaves the rest to the other.
// At the full threshold for both, a mid/side band left up to twice the allowed noise in each channel
// (uncorrelated noise chose mid/side in every band and came out about 2 dB above its thresholds).
struct MidSideThresholds
{
    float mid;
    float side;
};

MidSideThresholds splitThreshold(float minThr, float eM, float eS)
{
    const float half = 0.5f * minThr;
    MidSideThresholds t{half, half};
    if (eS <= half)
        t.mid = std::max(half, minThr - eS);
    else if (eM <= half)
        t.side = std::max(half, minThr - eM);
    return t;
}

struct BandRatios
{
    float minThr;
    float pnlr;
    float pnms;
};

// The unsplit ratios, both parts at the whole smaller threshold; they feed the frame's weight only.
BandRatios bandRatios(float eL, float eR, float eM, float eS, float thrL, float thrR)
{
    BandRatios r;
    r.minThr = std::min(thrL, thrR) * 1.0f;
    const float nrgL = std::max(eL, thrL);
    const float nrgR = std::max(eR, thrR);
    r.pnlr = (thrR / nrgR) * (thrL / nrgL);
    const float nrgM = std::max(eM, r.minThr);
    const float nrgS = std::max(eS, r.minThr);
    r.pnms = (r.minThr / nrgS) * (r.minThr / nrgM);
    return r;
}

// The ratio the decision compares: mid and side at their shares of the threshold.
float midSideRatio(float eM, float eS, const MidSideThresholds& t)
{
    return (t.mid / std::max(eM, t.mid)) * (t.side / std::max(eS, t.side));
}

// Mid/side leaves each channel the sum of the mid's and the side's noise. Where the bits run short, the
// thresholds are raised with each part's own energy, so the noise a mid/side band leaves in the quieter
// channel follows the mean of the two channels' energies rather than its own: against left/right its
// signal-to-noise falls by (1 + louder / quieter) / 2. Mid/side only where that stays within 3 dB.
const float maxLevelRatio = 3.0f;

bool levelsClose(float eL, float eR)
{
    return std::max(eL, eR) <= maxLevelRatio * std::min(eL, eR);
}

float weightFromRatios(float ratioSum, int count)
{
    if (count < 1)
        count = 1;
    return float(std::atan((double(ratioSum / float(count)) - 6.5) * 0.37) * 0.28 + 1.25);
}

} // namespace

void msStereoDecision(float* eL, float* eR, const float* eM, const float* eS, float* specL, float* specR,
                      float* thrL, float* thrR, float* pefL, float* pefR, float* spreadL, float* spreadR,
                      StereoToolsInfo* info, int sfbCnt, int sfbPerGroup, int maxSfbPerGroup,
                      const int* sfbOffset, int msDisabled, int tnsMismatch)
{
    if (msDisabled)
    {
        info->msDigest = MS_NONE;
        return;
    }

    auto convert = [&](int idx, const MidSideThresholds& t)
    {
        for (int j = sfbOffset[idx]; j < sfbOffset[idx + 1]; j++)
        {
            const float l = specL[j], r = specR[j];
            specL[j] = (l + r) * 0.5f;
            specR[j] = (l - r) * 0.5f;
        }
        thrL[idx] = t.mid;
        thrR[idx] = t.side;
        eL[idx] = eM[idx];
        eR[idx] = eS[idx];
        pefL[idx] = pefR[idx] = std::min(pefL[idx], pefR[idx]);
        spreadL[idx] = spreadR[idx] = 0.5f * std::min(spreadL[idx], spreadR[idx]);
    };

    float ratioSum = 0.0f, lrAdvantage = 0.0f;
    int count = 0, lrBands = 0;
    bool anyMs = false, levelsApart = false;
    const int step = std::max(sfbPerGroup, 1);
    for (int g = 0; g < sfbCnt; g += step)
    {
        for (int b = 0; b < maxSfbPerGroup; b++)
        {
            const int idx = g + b;
            BandRatios r = bandRatios(eL[idx], eR[idx], eM[idx], eS[idx], thrL[idx], thrR[idx]);
            ratioSum += (r.pnlr + smallTerm) / (smallTerm + r.pnms);
            count++;
            const MidSideThresholds split = splitThreshold(r.minThr, eM[idx], eS[idx]);
            r.pnms = midSideRatio(eM[idx], eS[idx], split);
            if (tnsMismatch)
                r.pnlr *= tnsMismatchBias;
            // At equal noise a tie buys nothing: left/right then.
            const bool apart = !levelsClose(eL[idx], eR[idx]);
            levelsApart = levelsApart || apart;
            if (r.pnms <= r.pnlr || apart)
            {
                info->msMask[idx] = 0;
                lrBands++;
                lrAdvantage += r.pnlr - r.pnms;
            }
            else
            {
                info->msMask[idx] = 1;
                anyMs = true;
                convert(idx, split);
            }
        }
    }

    info->msDigest = !anyMs ? MS_NONE : lrBands == 0 ? MS_ALL : MS_SOME;
    info->msLrPeWeight = weightFromRatios(ratioSum, count);

    // A few left/right bands that gain almost nothing do not pay for the mask bits, unless a band's
    // channels lie too far apart for mid/side.
    if (info->msDigest == MS_SOME && !levelsApart && lrBands < forceMaxLrBands &&
        lrAdvantage / float(lrBands) < forceMaxAdvantage)
    {
        for (int g = 0; g < sfbCnt; g += step)
            for (int b = 0; b < maxSfbPerGroup; b++)
            {
                const int idx = g + b;
                if (info->msMask[idx] == 0)
                {
                    convert(idx, splitThreshold(std::min(thrL[idx], thrR[idx]), eM[idx], eS[idx]));
                    info->msMask[idx] = 1;
                }
            }
        info->msDigest = MS_ALL;
    }
}

float msLrPeWeight(const float* eL, const float* eR, const float* eM, const float* eS, const float* thrL,
                   const float* thrR, int sfbCnt, int sfbPerGroup, int maxSfbPerGroup)
{
    float ratioSum = 0.0f;
    int count = 0;
    const int step = std::max(sfbPerGroup, 1);
    for (int g = 0; g < sfbCnt; g += step)
        for (int b = 0; b < maxSfbPerGroup; b++)
        {
            const int idx = g + b;
            const BandRatios r = bandRatios(eL[idx], eR[idx], eM[idx], eS[idx], thrL[idx], thrR[idx]);
            ratioSum += (r.pnlr + smallTerm) / (smallTerm + r.pnms);
            count++;
        }
    return weightFromRatios(ratioSum, count);
}
