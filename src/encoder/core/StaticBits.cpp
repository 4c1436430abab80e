/*
 * Counts the side information of one or two channels from their window type, stereo settings and
 * TNS filters, without looking at the spectrum. countStaticBits picks one of two layouts; each
 * starts from a base figure and adds per-band flags when two channels have msDigest 1, and the TNS
 * bits from countTnsBits. A channelCount other than 1 or 2 gives 0 before any channel is read.
 */
#include "StaticBits.h"

#include "SectionData.h"

namespace
{

bool isShort(int windowSequence)
{
    return windowSequence == WINDOW_SEQUENCE_SHORT;
}

bool isKnown(int windowSequence)
{
    return windowSequence >= WINDOW_SEQUENCE_LONG && windowSequence <= WINDOW_SEQUENCE_STOP;
}

int windowGroups(const StaticBitsChannel* c)
{
    return c->sfbPerGroup > 0 ? c->sfbCnt / c->sfbPerGroup : 0;
}

int tnsOf(const StaticBitsChannel* c, int compactLayout)
{
    return countTnsBits(c->tns, c->windowSequence, compactLayout);
}

int standardLayout(const StaticBitsChannel* const channels[], int commonWindow, int msDigest,
                   int channelCount)
{
    if (channelCount == 1)
    {
        const StaticBitsChannel* c = channels[0];
        const int base = !isKnown(c->windowSequence) ? 18 : (isShort(c->windowSequence) ? 33 : 29);
        return base + tnsOf(c, 0);
    }
    if (channelCount != 2)
        return 0;
    const StaticBitsChannel* c0 = channels[0];
    const StaticBitsChannel* c1 = channels[1];
    auto icsInfo = [](const StaticBitsChannel* c) { return isShort(c->windowSequence) ? 15 : 11; };
    int bits = commonWindow ? 32 : 30;
    if (commonWindow)
    {
        // One flag per band and group, sized by channel 0 alone: a long window with 40 bands in
        // one group gives 32 + 40 + 11 = 83 before TNS.
        if (msDigest == 1)
            bits += c0->maxSfbPerGroup * windowGroups(c0);
        bits += icsInfo(c0);
    }
    else
    {
        bits += icsInfo(c0) + icsInfo(c1);
    }
    return bits + tnsOf(c0, 0) + tnsOf(c1, 0);
}

int compactLayoutBits(const StaticBitsChannel* const channels[], int msDigest, int channelCount, int variant,
                      int msStartBand, int tnsFlag)
{
    if (channelCount != 1 && channelCount != 2)
        return 0;
    const bool shortWindows = isShort(channels[0]->windowSequence);
    int bits = variant == 0 ? (shortWindows ? 18 : 13) : (shortWindows ? 5 : 7);
    for (int ch = 0; ch < channelCount; ++ch)
    {
        // Variants other than 0 count TNS only with tnsFlag. One long channel without filters
        // costs 13 + 1 + 8 = 22 in variant 0.
        if (variant == 0 || tnsFlag)
            bits += 1 + tnsOf(channels[ch], 1);
        bits += 8;
    }
    if (channelCount == 2)
    {
        bits += 2;
        if (msDigest == 1)
        {
            const StaticBitsChannel* c0 = channels[0];
            const int start = (variant != 0 && tnsFlag) ? 0 : msStartBand;
            // A start band beyond maxSfbPerGroup gives no flags instead of a negative count.
            const int perGroup = c0->maxSfbPerGroup - start;
            bits += (perGroup > 0 ? perGroup : 0) * windowGroups(c0);
        }
    }
    return bits;
}

} // namespace

// Without a filter in any window the result is 0; with one, every window pays its leading bits,
// those without a filter too.
int countTnsBits(const TnsBitsInfo* tns, int windowSequence, int compactLayout)
{
    if (tns == nullptr)
        return 0;
    const bool shortWindows = isShort(windowSequence);
    const int windows = shortWindows ? TNS_MAX_WINDOWS : 1;
    bool present = false;
    for (int w = 0; w < windows; ++w)
        present = present || tns->window[w].numOfFilters == 1;
    if (!present)
        return 0;

    int bits = 0;
    for (int w = 0; w < windows; ++w)
    {
        const TnsWindowBits& t = tns->window[w];
        if (shortWindows)
            bits += 1;
        else if (!compactLayout)
            bits += 2; // n_filt of a long window; the compact layout leaves it out
        if (t.numOfFilters != 1)
            continue;
        bits += 1;
        bits += shortWindows ? 4 + 3 : 6 + 5;
        // A long window in the standard layout with order 12, coefRes 4 and coefCompress 1 costs 2
        // + 1 + 11 + 2 + 12 * 3 = 52 bits; order 0 stops at 14.
        if (t.order != 0)
            bits += 2 + t.order * (t.coefRes - t.coefCompress);
    }
    return bits;
}

int countStaticBits(const StaticBitsChannel* const channels[], int commonWindow, int msDigest,
                    int channelCount, int compactLayout, int compactVariant, int msStartBand, int tnsFlag)
{
    if (compactLayout == 0)
        return standardLayout(channels, commonWindow, msDigest, channelCount);
    return compactLayoutBits(channels, msDigest, channelCount, compactVariant, msStartBand, tnsFlag);
}
