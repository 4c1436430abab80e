#pragma once

#define MAX_GROUPED_SFB 64

// The element's stereo tools record, read by the rate control and the bitstream writer.
struct StereoToolsInfo
{
    int commonWindow;
    int msDigest; // 0 no band in mid/side, 1 some (mask sent), 2 all (no mask sent)
    int msMask[MAX_GROUPED_SFB];
    float msLrPeWeight;
    float peAverage; // running perceptual-entropy average kept by the rate control
};

enum MsDigest
{
    MS_NONE = 0,
    MS_SOME = 1,
    MS_ALL = 2
};

// Band-wise left/right versus mid/side decision of a pair with a common window; converts the
// chosen bands in place. Band arrays are indexed by group start + band.
void msStereoDecision(float* sfbEnergyLeft, float* sfbEnergyRight, const float* sfbEnergyMid,
                      const float* sfbEnergySide, float* spectrumLeft, float* spectrumRight,
                      float* sfbThresholdLeft, float* sfbThresholdRight, float* sfbPreEchoFactorLeft,
                      float* sfbPreEchoFactorRight, float* sfbSpreadedEnergyLeft,
                      float* sfbSpreadedEnergyRight, StereoToolsInfo* stereoToolsInfo, int sfbCnt,
                      int sfbPerGroup, int maxSfbPerGroup, const int* sfbOffset, int msDisabled,
                      int tnsMismatch);

// The frame's left/right against mid/side weight alone; changes nothing.
float msLrPeWeight(const float* sfbEnergyLeft, const float* sfbEnergyRight, const float* sfbEnergyMid,
                   const float* sfbEnergySide, const float* sfbThresholdLeft, const float* sfbThresholdRight,
                   int sfbCnt, int sfbPerGroup, int maxSfbPerGroup);
