#pragma once
// Scalefactor estimation of a channel from its masking thresholds, with optional trial quantisation
// and smoothing, ending with every scalefactor relative to one global gain.

#include "PsyOutChannel.h"

struct ChannelQuantRecord;

enum
{
    SCF_REFINE_NONE = 0,   // first estimate only
    SCF_REFINE_SEARCH = 1, // per-band trial quantisation
    SCF_REFINE_SMOOTH = 2  // also the three smoothing passes
};

// Band without scalefactor during the estimation.
#define SCF_UNCODED (-2147483647 - 1)

// Estimates scf and globalGain of each channel (and, with refinement, quantSpec and maxValueInSfb).
// Clears the spectrum lines of bands left uncoded. Allocates nothing.
void estimateElementScalefactors(PsyOutChannel* const channels[], ChannelQuantRecord* const records[],
                                 const float formFactor[][PSY_OUT_MAX_SFB],
                                 const float nLinesEstimate[][PSY_OUT_MAX_SFB], int channelCount,
                                 int refinement);

void estimateChannelScalefactors(PsyOutChannel* channel, int* scf, int* globalGain, const float* formFactor,
                                 const float* nLinesEstimate, int refinement, int* quantSpec);
