#pragma once
// Side information of a channel element that does not depend on the quantised spectrum: element
// header, global gains, ics_info, the M/S mask and the TNS data.
//
// The counts read a handful of fields of the psychoacoustic output; the summaries below carry just
// those, so this file does not depend on the psychoacoustic records themselves.

#ifndef TNS_MAX_WINDOWS
#define TNS_MAX_WINDOWS 8 // as the TNS analysis defines it
#endif

// TNS decision of one window (at most one filter per window).
struct TnsWindowBits
{
    int numOfFilters; // 0 or 1
    int coefRes;      // coefficient resolution in bits, 3 or 4
    int order;
    int coefCompress; // 0 or 1
};

struct TnsBitsInfo
{
    TnsWindowBits window[TNS_MAX_WINDOWS];
};

// What the static count reads of one channel's psychoacoustic output.
struct StaticBitsChannel
{
    int windowSequence;
    int sfbCnt;
    int sfbPerGroup;
    int maxSfbPerGroup;
    const TnsBitsInfo* tns; // null counts as no TNS
};

// Bits of a channel's TNS data after tns_data_present; 0 when no window has exactly one filter.
// The standard layout writes a 2-bit n_filt for a long window, the compact layout none.
int countTnsBits(const TnsBitsInfo* tns, int windowSequence, int compactLayout);

// Static bits of an element of channelCount channels (1 or 2; the standard layout gives 0 for
// others). commonWindow and msDigest (0 none, 1 per band, 2 all bands) come from the element's
// stereo decision; the four layout words select the standard or one of the two compact layouts.
int countStaticBits(const StaticBitsChannel* const channels[], int commonWindow, int msDigest,
                    int channelCount, int compactLayout, int compactVariant, int msStartBand, int tnsFlag);
