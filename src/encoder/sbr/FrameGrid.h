#pragma once
// The SBR frame grid generator: per frame and channel the frame class, the envelope borders in time
// slots, each envelope's frequency resolution and the noise-floor envelopes, from the transient
// information. Borders beyond the frame end are carried into the next frame.

#include "encoder/core/ErrorRecord.h"

enum SbrFrameClass
{
    FIXFIX = 0,
    FIXVAR = 1,
    VARFIX = 2,
    VARVAR = 3
};

// The grid as the payload carries it.
struct SbrGridInfo
{
    int frameStart;
    int numTimeSlots;
    int frameClass;
    int numEnvFixfix;
    int absBorder;
    int numRelBorders;
    int pointer;
    int relBorders[3];
    int freqResVar[4];
    int absBorderLead;
    int absBorderTrail;
    int numRelLead;
    int numRelTrail;
    int relBordersLead[3];
    int relBordersTrail[3];
    int freqResVarvar[5];
};

// The grid as the analysis uses it.
struct SbrFrameGrid
{
    int numEnvelopes; // 1..5
    int borders[6];
    int freqRes[5];
    int shortenedEnvelope; // 0 for none
    int carriedTransient = -1; // envelope a transient carried over from the last frame starts; -1 for none
    int numNoiseEnvelopes; // 1 or 2
    int noiseBorders[3];
};

struct FrameGridGen
{
    int frameOffset;
    int staticFraming;
    int numEnvStatic;
    int freqResFixfix;
    int minEnvLength;
    int maxEnvLength;
    int allowSpread;
    int tranLengths[3];
    int tranFreqRes[3];
    int freqResFill;
    int freqResTrail;
    int prevFrameClass;
    int followFreqRes[5];
    int workFreqRes[11];
    int workBorders[11];
    int followBorders[5];
    int spreadPending;
    int numWorkBorders;
    int numWorkFreqRes;
    int numFollowBorders;
    int tranFollow;
    int fillFollow;
    int numFollowFreqRes;
    int carriedBorder; // slot of the transient the last frame carried into this one; -1 for none
    SbrGridInfo* gridInfo;
    SbrFrameGrid* frameGrid;
};

// numEnvStatic must be 1, 2 or 4 (the FIXFIX templates) and numTimeSlots 15 or 16.
const ErrorRecord* createFrameGrid(FrameGridGen** gen, int allowSpread, int numEnvStatic, int staticFraming,
                                   int freqResFill, int freqResTrail, int numTimeSlots, int freqResFixfix);
void destroyFrameGrid(FrameGridGen* gen);

// tranInfo: the transient (or split request) position 0..15, then the transient flag.
const SbrFrameGrid* computeFrameGrid(FrameGridGen* gen, const int* tranInfo, int coreCodecType);

// Takes the transient pointer off the grid computed last (a decoder then starts new added sinusoids in
// the first envelope) and returns the grid again.
const SbrFrameGrid* dropTransientPointer(FrameGridGen* gen);

void appendInt(int* list, int* count, int value);
void prependInt(int* list, int* count, int value);
void prependInts(int* list, int* count, const int* values, int n);
