/*
 * Turns the data of eight short windows into a grouped layout, cuts grouped data at a lower line,
 * and packs one channel's results into its output record. Window layout means 128 lines and 16
 * band slots per window; grouped layout means sfbCntShort bands per group, with the lines of one
 * band from all windows of the group side by side. groupShortData converts the first into the
 * second in place, and limitShortBandwidth works on the second. buildPsyOutChannel accepts long
 * data as well as grouped data.
 */
#include "PsyOutChannel.h"

#include "Mdct.h"

#include <algorithm>
#include <cstring>

namespace
{

const float smallestNormal = 1.1754944e-38f;

bool anyNonZero(const float* lines, int count)
{
    for (int j = 0; j < count; j++)
        if (lines[j] != 0.0f)
            return true;
    return false;
}

} // namespace

// Writes one bit per window, first window highest: 0 where a group starts, 1 where a window
// continues the group. Lengths 1, 3, 4 give 0 011 0111 after the leading start bit, which is 55.
int groupingMaskOf(int noOfGroups, const int* groupLen)
{
    int mask = 0;
    for (int g = 0; g < noOfGroups; g++)
    {
        mask <<= 1;
        for (int w = 1; w < groupLen[g]; w++)
            mask = (mask << 1) | 1;
    }
    return mask;
}

void groupShortData(float* spectrum, float* scratch, float* sfbThreshold, float* sfbEnergy,
                    float* sfbEnergyMidSide, float* sfbPreEchoFactor, float* sfbSpreadedEnergy,
                    int sfbCntShort, int activeBandsShort, const int* shortOffset, const float* sfbMinSnr,
                    const float* secondBandArray, int* outSfbCnt, int* outSfbActive, int* outSfbOffset,
                    int* outMaxSfbPerGroup, float* outSfbMinSnr, float* outSecondBandArray, int noOfGroups,
                    const int* groupLen)
{
    *outSfbCnt = *outSfbActive = noOfGroups * sfbCntShort;

    // The highest band with a nonzero line in some window counts for all groups. The search has to
    // run before the lines are regrouped below, since it addresses them by window. A silent frame
    // still reports one band, because best starts at 0.
    int best = 0;
    for (int w = 0; w < 8; w++)
        for (int b = sfbCntShort - 1; b > best; b--)
            if (anyNonZero(spectrum + 128 * w + shortOffset[b], shortOffset[b + 1] - shortOffset[b]))
            {
                best = b;
                break;
            }
    *outMaxSfbPerGroup = best + 1;

    int lineStart = 0;
    for (int g = 0; g < noOfGroups; g++)
    {
        for (int b = 0; b < sfbCntShort; b++)
            outSfbOffset[g * sfbCntShort + b] = groupLen[g] * shortOffset[b] + lineStart;
        lineStart += 128 * groupLen[g];
    }
    // The closing edge is fixed, which relies on the group lengths adding up to 8 windows of 128
    // lines.
    outSfbOffset[noOfGroups * sfbCntShort] = 1024;

    for (int g = 0; g < noOfGroups; g++)
    {
        std::memcpy(outSfbMinSnr + g * sfbCntShort, sfbMinSnr, sizeof(float) * size_t(sfbCntShort));
        std::memcpy(outSecondBandArray + g * sfbCntShort, secondBandArray,
                    sizeof(float) * size_t(sfbCntShort));
    }

    // In place: a grouped index never passes the window-layout indexes still to be read.
    int window = 0;
    // The in-place rule needs sfbCntShort to be at most 16 and groups of at least one window. With
    // 14 bands, group 2 writes band 3 at 31 while its first read for that band is at 35 or later.
    for (int g = 0; g < noOfGroups; g++)
    {
        const int len = groupLen[g];
        for (int b = 0; b < sfbCntShort; b++)
        {
            float thr = 0.0f, nrg = 0.0f, ms = 0.0f, spread = 0.0f, factor = 0.0f;
            for (int w = window; w < window + len; w++)
            {
                const int i = 16 * w + b;
                thr += sfbThreshold[i];
                nrg += sfbEnergy[i];
                ms += sfbEnergyMidSide[i];
                spread += sfbSpreadedEnergy[i];
                factor += sfbPreEchoFactor[i];
            }
            const int o = g * sfbCntShort + b;
            sfbThreshold[o] = thr;
            sfbEnergy[o] = nrg;
            sfbEnergyMidSide[o] = ms;
            sfbSpreadedEnergy[o] = spread;
            // The other values are sums over the group, but the factor is a mean. Bands from
            // activeBandsShort up get a neutral 1.
            sfbPreEchoFactor[o] = b < activeBandsShort ? factor / float(len) : 1.0f;
        }
        window += len;
    }

    int out = 0;
    window = 0;
    for (int g = 0; g < noOfGroups; g++)
    {
        for (int b = 0; b < sfbCntShort; b++)
        {
            const int width = shortOffset[b + 1] - shortOffset[b];
            for (int w = window; w < window + groupLen[g]; w++)
            {
                // The lines change order, so they go through scratch, which must hold 1024 floats.
                // In a group of two, band 4 to 8 puts window 0's four lines at 8 to 11 and window
                // 1's at 12 to 15 of the group.
                std::memcpy(scratch + out, spectrum + 128 * w + shortOffset[b],
                            sizeof(float) * size_t(width));
                out += width;
            }
        }
        window += groupLen[g];
    }
    std::memcpy(spectrum, scratch, sizeof(float) * 1024);
}

void buildPsyOutChannel(const float* spectrum, const float* sfbThreshold, const float* sfbEnergy,
                        const float* sfbSpreadedEnergy, const float* sfbPreEchoFactor,
                        PsyWindowTotals windowTotals, int windowSequence, int windowShape, int sfbCnt,
                        int sfbActive, const int* sfbOffset, int maxSfbPerGroup, const float* sfbMinSnr,
                        int noOfGroups, const int* groupLen, PsyOutChannel* out)
{
    out->sfbCnt = sfbCnt;
    out->sfbActive = sfbActive;
    out->sfbPerGroup = noOfGroups > 0 ? sfbCnt / noOfGroups : sfbCnt;
    out->maxSfbPerGroup = maxSfbPerGroup;
    out->windowSequence = windowSequence;
    out->windowShape = windowShape;
    out->groupingMask = groupingMaskOf(noOfGroups, groupLen);
    // One more entry than the band count, for the closing edge of the last band.
    std::memcpy(out->sfbOffset, sfbOffset, sizeof(int) * size_t(sfbCnt + 1));
    // The size comes from the destination array, not from the bands, so the source must be at
    // least that long.
    std::memcpy(out->spectrum, spectrum, sizeof out->spectrum);
    const size_t bytes = sizeof(float) * size_t(sfbCnt);
    std::memcpy(out->sfbEnergy, sfbEnergy, bytes);
    std::memcpy(out->sfbThreshold, sfbThreshold, bytes);
    std::memcpy(out->sfbMinSnr, sfbMinSnr, bytes);
    std::memcpy(out->sfbPreEchoFactor, sfbPreEchoFactor, bytes);
    std::memcpy(out->sfbSpreadedEnergy, sfbSpreadedEnergy, bytes);
    // Short windows have a total each, which are added up; for other sequences entry 0 covers the
    // frame.
    if (windowSequence == SHORT_WINDOW)
    {
        float energy = 0.0f, midSide = 0.0f;
        for (int w = 0; w < 8; w++)
        {
            energy += windowTotals.energy[w];
            midSide += windowTotals.midSide[w];
        }
        out->energySum = energy;
        out->energySumMidSide = midSide;
    }
    else
    {
        out->energySum = windowTotals.energy[0];
        out->energySumMidSide = windowTotals.midSide[0];
    }
}

// Bands from firstCutBand up are emptied, and the band just below it may be cut part of the way
// through. Expects spectrum and band arrays already grouped by groupShortData with the same group
// lengths.
void limitShortBandwidth(float* spectrum, float* sfbEnergy, float* sfbSpreadedEnergy, int* maxSfbPerGroup,
                         int sfbCnt, const int* sfbOffset, int lowpassLine, int firstCutBand, int sfbCntShort,
                         const int* shortOffset, int noOfGroups, const int* groupLen)
{
    (void)sfbOffset;
    const int perGroup = noOfGroups > 0 ? sfbCnt / noOfGroups : sfbCnt;
    const int cutBand = firstCutBand - 1;
    const int lo = cutBand >= 0 ? shortOffset[cutBand] : 0;
    const int hi = cutBand >= 0 ? shortOffset[firstCutBand] : 0;
    const int from = std::max(lowpassLine, lo);

    int lineStart = 0;
    for (int g = 0; g < noOfGroups && firstCutBand + g * perGroup <= sfbCnt; g++)
    {
        const int len = groupLen[g];
        float* group = spectrum + lineStart;
        if (cutBand >= 0)
        {
            float* band = group + len * lo;
            const int width = hi - lo;
            for (int w = 0; w < len; w++)
                for (int line = from; line < hi; line++)
                    band[w * width + (line - lo)] = 0.0f;
        }
        // Above the cut band whole bands go, so the interleaving does not matter and one run to
        // the group's end is enough. Without a cut band hi is 0 and the run covers the group.
        for (int j = len * hi; j < len * 128; j++)
            group[j] = 0.0f;
        lineStart += 128 * len;
    }

    for (int g = 0; g < noOfGroups; g++)
        for (int b = std::max(firstCutBand, 0); b < sfbCntShort; b++)
            sfbEnergy[g * sfbCntShort + b] = 0.0f;

    if (cutBand >= 0)
    {
        lineStart = 0;
        for (int g = 0; g < noOfGroups; g++)
        {
            const int len = groupLen[g];
            const float* band = spectrum + lineStart + len * lo;
            float e = 0.0f;
            for (int j = 0; j < len * (hi - lo); j++)
                e += band[j] * band[j];
            const int i = g * sfbCntShort + cutBand;
            // Scales by new over old energy, so it must come before sfbEnergy is overwritten. The
            // small constant covers a band that had no energy.
            sfbSpreadedEnergy[i] *= e / (sfbEnergy[i] + smallestNormal);
            sfbEnergy[i] = e;
            lineStart += 128 * len;
        }
    }

    // Searched again because the cut may have emptied the highest bands. Offsets and widths are
    // multiplied by the group length here, unlike in groupShortData, which searches before
    // grouping.
    int best = 0;
    lineStart = 0;
    for (int g = 0; g < noOfGroups; g++)
    {
        const int len = groupLen[g];
        for (int b = sfbCntShort - 1; b > best; b--)
            if (anyNonZero(spectrum + lineStart + len * shortOffset[b],
                           len * (shortOffset[b + 1] - shortOffset[b])))
            {
                best = b;
                break;
            }
        lineStart += 128 * len;
    }
    *maxSfbPerGroup = best + 1;
}
