/*
 * Keeps a ring of fixed-size float slots whose first slots are repeated behind its end, so a
 * reader gets a contiguous stretch even across the wrap. Allocation and delayLineInit must be
 * given the same count, lag and slot size, since the sizes are stored only by the latter. Writing
 * and reading move separate positions and neither checks the other, so the caller keeps them
 * apart.
 */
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
    // Whole runs up to the end of the ring, each copied once more into the mirror where it lies below lag.
    const size_t slotSize = size_t(line->slotSize);
    while (n > 0)
    {
        const int index = line->writePos;
        const int run = n < line->count - index ? n : line->count - index;
        std::memcpy(line->buffer + size_t(index) * slotSize, slots, sizeof(float) * size_t(run) * slotSize);
        // With count 8, lag 3 and writePos 6, four slots go to 6 and 7, then to 0 and 1, and the
        // second run is repeated at 8 and 9.
        if (index < line->lag)
        {
            const int mirrored = run < line->lag - index ? run : line->lag - index;
            std::memcpy(line->buffer + size_t(line->count + index) * slotSize, slots,
                        sizeof(float) * size_t(mirrored) * slotSize);
        }
        slots += size_t(run) * slotSize;
        n -= run;
        line->writePos = index + run == line->count ? 0 : index + run;
    }
}

float* delayLineSlot(const DelayLine* line, int offset, int floatOffset)
{
    // Wraps the start only; the caller may run on for lag slots from here, as the mirror continues
    // the ring.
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
