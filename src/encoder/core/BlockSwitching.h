#pragma once

// Attack detection with one block of look-ahead, and the window grouping of short frames.
struct BlockSwitchingControl
{
    float attackRatio;
    const float* timeSignal; // 1024 look-ahead samples, set by the caller before each call
    int windowSequence;
    int nextWindowSequence;
    int attack;
    int lastAttack;
    int lastAttackIndex;
    int attackIndex;
    int noOfGroups;
    int groupLen[8];
    float windowNrg[2][8]; // [0] previous call, [1] current call
    float windowNrgF[2][8];
    float accWindowNrg;
    float iirState[2]; // previous input sample, previous filter output
    float maxWindowNrg;
};

// Clears the control and picks the attack ratio from the bit rate per channel. Returns 1.
int initBlockSwitching(BlockSwitchingControl* control, int bitRate, int nChannels);

// Decides this frame's sequence from the look-ahead. Returns 0 when forced long, else 1.
int blockSwitching(BlockSwitchingControl* control, int forceLong);

// Merges the decisions of a pair. Returns 0 for a low-frequency-effects element, else 1.
int syncBlockSwitching(BlockSwitchingControl* controlLeft, BlockSwitchingControl* controlRight, int nChannels,
                       int commonWindow, int isLfe);
