#include "DelayLine.h"

#include <cstring>

int delayLineAlloc(DelayLine* line, int count, int lag, int slotSize, const PsyAllocator* allocator)
{
    line->buffer = static_cast<float*>(
        psyAllocZeroed(allocator, sizeof(float) * size_t(count + lag) * size_t(slotSize)));
    return line->buffer ? 0 : 1;
}

void delayLineInit(DelayLine* line, int writePos, int count, int lag, int slotSize)
{
    line->readPos = 0;
    line->writePos = writePos;
    line->count = count;
    line->lag = lag;
    line->slotSize = slotSize;
}

void delayLineWrite(DelayLine* line, const float* slots, int n)
{
    const size_t slotBytes = sizeof(float) * size_t(line->slotSize);
    for (int i = 0; i < n; i++)
    {
        const int index = line->writePos;
        std::memcpy(line->buffer + size_t(index) * line->slotSize, slots + size_t(i) * line->slotSize,
                    slotBytes);
        if (index < line->lag)
            std::memcpy(line->buffer + size_t(line->count + index) * line->slotSize,
                        slots + size_t(i) * line->slotSize, slotBytes);
        line->writePos = (index + 1) % line->count;
    }
}

float* delayLineSlot(const DelayLine* line, int offset, int floatOffset)
{
    const int index = (line->readPos + offset) % line->count;
    return line->buffer + size_t(index) * line->slotSize + floatOffset;
}

void delayLineAdvance(DelayLine* line, int n)
{
    line->readPos = (line->readPos + n) % line->count;
}

void delayLineFree(DelayLine* line, const PsyAllocator* allocator)
{
    if (!line)
        return;
    psyRelease(allocator, line->buffer);
    line->buffer = nullptr;
}
