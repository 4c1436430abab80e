#pragma once

#include "PsyAllocator.h"

// A ring of slots with a mirror of its first `lag` slots behind the end, so that `lag` slots can
// be read without wrapping from any read position.
struct DelayLine
{
    float* buffer;
    int readPos;
    int writePos;
    int count;
    int lag;
    int slotSize; // floats per slot
};

// count + lag zero-filled slots. Returns 0, or 1 when memory is short.
int delayLineAlloc(DelayLine* line, int count, int lag, int slotSize, const PsyAllocator* allocator);
void delayLineInit(DelayLine* line, int writePos, int count, int lag, int slotSize);
void delayLineWrite(DelayLine* line, const float* slots, int n);
float* delayLineSlot(const DelayLine* line, int offset, int floatOffset);
void delayLineAdvance(DelayLine* line, int n);
void delayLineFree(DelayLine* line, const PsyAllocator* allocator);
