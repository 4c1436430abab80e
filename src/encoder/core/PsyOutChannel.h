#pragma once

#include "Tns.h"

#define PSY_OUT_MAX_SFB 64

// One channel's analysis of a frame in the layout the quantiser and noiseless coder read.
struct PsyOutChannel
{
    int sfbCnt; // grouped bands of all window groups
    int sfbActive;
    int sfbPerGroup;
    int maxSfbPerGroup; // highest band in use plus one
    int windowSequence;
    int windowShape;
    int groupingMask;
    int sfbOffset[PSY_OUT_MAX_SFB + 1];
    float sfbEnergy[PSY_OUT_MAX_SFB];
    float sfbThreshold[PSY_OUT_MAX_SFB];
    float spectrum[1024]; // grouped layout for short frames
    float sfbMinSnr[PSY_OUT_MAX_SFB];
    float sfbPreEchoFactor[PSY_OUT_MAX_SFB];
    float energySum;
    float energySumMidSide;
    float sfbSpreadedEnergy[PSY_OUT_MAX_SFB];
    TnsInfo tnsInfo;
    // A frame coded with a filter also carries the same frame prepared without filters, so that the
    // coder can judge each filter by the noise it really leaves and code the frame again unfiltered.
    PsyOutChannel* plain;  // its record (held by the PsyOut); valid when plainValid
    int plainValid;
    float tnsParcor[TNS_MAX_WINDOWS][TNS_MAX_ORDER]; // each window's filter as the decoder has it
    int tnsDecoderStopBand;                           // the decoder's last filtered band (bands end at its offset)
    float tnsTimeEnergy[TNS_TIME_SEGMENTS]; // the input's windowed energy per segment (short windows' in turn)
    float tnsTimePower[TNS_TIME_SEGMENTS];  // and without the window
    float plainLines[1024]; // the lines without the filters, left/right (short windows' in turn, ungrouped)
    // A window (or a short frame) whose input is one steady oscillation around its largest sample (a tone,
    // or a glide the window spreads over many bands): noise lifts its peak as it lifts a tone's. The
    // tone holds of the threshold reduction apply only to such a window.
    int steadyPeak;
};

// Band-energy totals of the eight windows (entry 0 alone for long frames), then the mid/side ones.
struct PsyWindowTotals
{
    float energy[8];
    float midSide[8];
};

// The scale_factor_grouping value of a short frame's groups (0 for one group of one window).
int groupingMaskOf(int noOfGroups, const int* groupLen);

// Groups one channel's short frame in place: band arrays go from 16 values per window to
// noOfGroups x sfbCntShort values, the spectrum to the grouped line order.
void groupShortData(float* spectrum, float* scratch, float* sfbThreshold, float* sfbEnergy,
                    float* sfbEnergyMidSide, float* sfbPreEchoFactor, float* sfbSpreadedEnergy,
                    int sfbCntShort, int activeBandsShort, const int* shortOffset, const float* sfbMinSnr,
                    const float* secondBandArray, int* outSfbCnt, int* outSfbActive, int* outSfbOffset,
                    int* outMaxSfbPerGroup, float* outSfbMinSnr, float* outSecondBandArray, int noOfGroups,
                    const int* groupLen);

void buildPsyOutChannel(const float* spectrum, const float* sfbThreshold, const float* sfbEnergy,
                        const float* sfbSpreadedEnergy, const float* sfbPreEchoFactor,
                        PsyWindowTotals windowTotals, int windowSequence, int windowShape, int sfbCnt,
                        int sfbActive, const int* sfbOffset, int maxSfbPerGroup, const float* sfbMinSnr,
                        int noOfGroups, const int* groupLen, PsyOutChannel* out);

// Cuts a grouped short frame down to lowpassLine (short-window lines); band firstCutBand - 1 holds the cut.
void limitShortBandwidth(float* spectrum, float* sfbEnergy, float* sfbSpreadedEnergy, int* maxSfbPerGroup,
                         int sfbCnt, const int* sfbOffset, int lowpassLine, int firstCutBand, int sfbCntShort,
                         const int* shortOffset, int noOfGroups, const int* groupLen);
