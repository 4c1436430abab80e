#pragma once

#include "Tns.h"

#define PSY_MAX_SFB 64

// Band configuration of one block length of one element.
struct PsyBandConfig
{
    int bandCount;
    int activeBands; // first band at or above lowpassLine
    int lfeBands;    // first band at or above lfeLine
    int coreBands;   // first band at or above coreLowpassLine
    int topBands;    // first band at or above topLowpassLine
    int bandOffsets[PSY_MAX_SFB + 1];
    float barkCentre[PSY_MAX_SFB];
    float quietThreshold[PSY_MAX_SFB];
    float preEchoMaxRise;
    float preEchoMinKeep;
    int lowpassLine;
    int zeroLowLines;
    int lfeLine;
    int coreLowpassLine;
    int topLowpassLine;
    float bandwidthHz;
    float sampleRate;
    float maxThreshold;
    float snrFactor;
    float spreadDown[PSY_MAX_SFB];
    float spreadUp[PSY_MAX_SFB];
    float peSpreadDown[PSY_MAX_SFB];
    float peSpreadUp[PSY_MAX_SFB];
    float minSnrCore[PSY_MAX_SFB];
    float minSnrTop[PSY_MAX_SFB];
    TnsConfig tnsTop;
    TnsConfig tnsCore;
    int independentWindows;
};

// Fills one band configuration; blockType 2 selects the short tables. Returns 0, or 1 for a rate
// without band tables.
int psyInitPartitions(int bitrateCore, int bitrateTop, int sampleRate, float bandwidthCore,
                      float bandwidthTop, int streamCount, float bandwidth, int blockType,
                      int independentWindows, int lowCutMode, PsyBandConfig* config);

float barkOfLine(int lineCount, int line, float sampleRate);

// Follows a move of coreLowpassLine.
void psyUpdateCoreBands(PsyBandConfig* config);

// Band edges around a frequency in both tables of a rate. Returns 0, or 1 for an unknown rate.
int psyInitBandTables(int sampleRate, float frequency, float* longBelow, float* longAt, float* longNext,
                      float* shortBelow, float* shortAt, float* shortNext);
