/*
 * Looks for sudden energy rises in the look-ahead samples and turns them into the window sequence
 * and grouping of the frame now being coded. After initBlockSwitching, blockSwitching runs once
 * per frame and channel with timeSignal set; window energies, filter state, attack position and
 * the planned next sequence carry over between calls. syncBlockSwitching then runs on the results,
 * so that a pair with common windows ends up with one sequence and one grouping.
 */
#include "BlockSwitching.h"

#include "Mdct.h"

#include <algorithm>
#include <cstring>

namespace
{

// Indexed by the window of the attack; each row adds up to 8 windows. For an attack in window 4
// the row 3, 1, 1, 3 puts that window in a group of its own.
const int groupTable[8][4] = {{1, 3, 3, 1}, {1, 1, 3, 3}, {2, 1, 3, 2}, {3, 1, 3, 1},
                              {3, 1, 1, 3}, {3, 2, 1, 2}, {3, 3, 1, 1}, {3, 3, 1, 1}};

// Indexed [left][right] in the order LONG, START, SHORT, STOP, so the constants must have the
// values 0 .. 3 in that order. LONG with START gives START; START with STOP gives SHORT.
const int syncTable[4][4] = {{LONG_WINDOW, START_WINDOW, SHORT_WINDOW, STOP_WINDOW},
                             {START_WINDOW, START_WINDOW, SHORT_WINDOW, SHORT_WINDOW},
                             {SHORT_WINDOW, SHORT_WINDOW, SHORT_WINDOW, SHORT_WINDOW},
                             {STOP_WINDOW, SHORT_WINDOW, SHORT_WINDOW, STOP_WINDOW}};

const float hpCoefIn = 0.7548f;
const float hpCoefOut = 0.5095f;
const float accOld = 0.7f;
const float accNew = 0.3f;
const float minAttackNrg = 0.001f;

void setSingleGroup(BlockSwitchingControl* c)
{
    c->noOfGroups = 1;
    std::memset(c->groupLen, 0, sizeof c->groupLen);
    c->groupLen[0] = 1;
}

} // namespace

int initBlockSwitching(BlockSwitchingControl* control, int bitRate, int nChannels)
{
    std::memset(control, 0, sizeof *control);
    // A smaller ratio detects weaker attacks. Two channels at 48000 have 24000 each and get 10; at
    // 32000 they have exactly 16000, which is not above the limit, and get 18.
    const bool fine = (nChannels == 1 && bitRate > 24000) || (nChannels > 1 && bitRate / nChannels > 16000);
    control->attackRatio = fine ? 10.0f : 18.0f;
    return 1;
}

int blockSwitching(BlockSwitchingControl* c, int forceLong)
{
    // Returns before energies, filter state or attack history are touched; those keep the values
    // of the last unforced call.
    if (forceLong)
    {
        c->windowSequence = LONG_WINDOW;
        c->noOfGroups = 1;
        c->groupLen[0] = 1;
        return 0;
    }

    std::memset(c->groupLen, 0, sizeof c->groupLen);
    float maxNrg = -1.1754944e-38f;
    // windowNrg[1] still holds the previous call's look-ahead here, which is the block now being
    // coded. This must come before the energies are shifted and replaced.
    for (int w = 0; w < 8; w++)
        maxNrg = std::max(maxNrg, c->windowNrg[1][w]);
    c->maxWindowNrg = maxNrg;

    // The grouping likewise uses the attack position found by the previous call, before the loop
    // below can change it.
    c->lastAttackIndex = c->attackIndex;
    c->noOfGroups = 4;
    for (int g = 0; g < 4; g++)
        c->groupLen[g] = groupTable[c->attackIndex][g];

    std::memcpy(c->windowNrg[0], c->windowNrg[1], sizeof c->windowNrg[1]);
    std::memcpy(c->windowNrgF[0], c->windowNrgF[1], sizeof c->windowNrgF[1]);

    float xPrev = c->iirState[0];
    float yPrev = c->iirState[1];
    for (int w = 0; w < 8; w++)
    {
        const float* x = c->timeSignal + 128 * w;
        float nrg = 0.0f, nrgF = 0.0f;
        for (int i = 0; i < 128; i++)
        {
            // A first-order high-pass: a constant input decays to zero, so steady low frequencies
            // hardly count as attacks. Its state runs on across windows and calls, which avoids a
            // false step at the borders.
            const float y = hpCoefIn * (x[i] - xPrev) + hpCoefOut * yPrev;
            xPrev = x[i];
            yPrev = y;
            nrg += x[i] * x[i];
            nrgF += y * y;
        }
        c->windowNrg[1][w] = nrg;
        c->windowNrgF[1][w] = nrgF;
    }
    c->iirState[0] = xPrev;
    c->iirState[1] = yPrev;

    c->attack = 0;
    float maxF = 0.0f;
    for (int w = 0; w < 8; w++)
    {
        // The average takes in the window before the tested one, never the tested one itself. With
        // an average of 1, a preceding energy of 1 and ratio 10, a window of 10.5 is an attack.
        // The loop goes on, so attackIndex ends at the last such window.
        const float e = w == 0 ? c->windowNrgF[0][7] : c->windowNrgF[1][w - 1];
        c->accWindowNrg = accOld * c->accWindowNrg + accNew * e;
        if (c->windowNrgF[1][w] > c->attackRatio * c->accWindowNrg)
        {
            c->attack = 1;
            c->attackIndex = w;
        }
        maxF = std::max(maxF, c->windowNrgF[1][w]);
    }
    if (maxF < minAttackNrg)
        c->attack = 0;

    if (c->attack == 0 && c->lastAttack != 0)
    {
        // An attack in the last block of the previous look-ahead spills into this frame.
        if (c->lastAttackIndex == 7)
            c->attack = 1;
        c->lastAttack = 0;
    }
    else
        c->lastAttack = c->attack;

    int sequence = c->nextWindowSequence;
    if (c->attack)
    {
        if (sequence == LONG_WINDOW)
            sequence = START_WINDOW;
        else if (sequence == STOP_WINDOW)
        {
            // A STOP window cannot lead into short blocks, so the planned STOP becomes SHORT,
            // grouped 3 + 3 + 2 = 8 windows.
            sequence = SHORT_WINDOW;
            c->noOfGroups = 3;
            c->groupLen[0] = 3;
            c->groupLen[1] = 3;
            c->groupLen[2] = 2;
            c->groupLen[3] = 0;
        }
    }
    c->windowSequence = sequence;

    // A single attack under LONG thus yields START, SHORT, STOP and LONG over successive calls,
    // unless it lies in window 7 and spills over.
    if (c->attack)
        c->nextWindowSequence = SHORT_WINDOW;
    else if (c->windowSequence == SHORT_WINDOW)
        c->nextWindowSequence = STOP_WINDOW;
    else
        c->nextWindowSequence = LONG_WINDOW;
    return 1;
}

int syncBlockSwitching(BlockSwitchingControl* left, BlockSwitchingControl* right, int nChannels,
                       int commonWindow, int isLfe)
{
    if (isLfe)
        return 0;

    if (nChannels == 1 || !commonWindow)
    {
        const int count = nChannels == 1 ? 1 : 2;
        BlockSwitchingControl* channels[2] = {left, right};
        for (int ch = 0; ch < count; ch++)
            if (channels[ch]->windowSequence != SHORT_WINDOW)
                setSingleGroup(channels[ch]);
        return 1;
    }

    const int sequence = syncTable[left->windowSequence][right->windowSequence];
    left->windowSequence = sequence;
    right->windowSequence = sequence;
    if (sequence == SHORT_WINDOW)
    {
        // The quieter channel takes the grouping of the louder one; a tie keeps the right's.
        BlockSwitchingControl* quiet = left->maxWindowNrg <= right->maxWindowNrg ? left : right;
        const BlockSwitchingControl* loud = quiet == left ? right : left;
        quiet->noOfGroups = loud->noOfGroups;
        std::memcpy(quiet->groupLen, loud->groupLen, sizeof quiet->groupLen);
    }
    else
    {
        setSingleGroup(left);
        setSingleGroup(right);
    }
    return 1;
}
