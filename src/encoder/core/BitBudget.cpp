/*
 * Keeps the bit reservoir that carries unspent bits from frame to frame, and works out how a
 * frame's bits are split among elements and padded with fill. The reservoir starts full; a frame
 * is opened to learn its limits and closed with the bits it used, which moves the level for the
 * next one. The remaining functions hold no state and work only on their arguments.
 */
#include "BitBudget.h"

#include <algorithm>
#include <new>

namespace
{

// The largest fill element: 15 bits of header and 269 bytes.
const int fullFillRun = 15 + 8 * 269;

} // namespace

int reservoirCreate(int averageBits, int bitRate, int channels, int minBits, BitReservoir** out)
{
    *out = nullptr;
    if (averageBits <= 0 || channels <= 0)
        return 1;
    BitReservoir* r = new (std::nothrow) BitReservoir{};
    if (!r)
        return 1;
    // With 1000 average bits and two channels this is min(12288, 8000) = 8000.
    r->maxBits = std::min(6144 * channels, 8 * averageBits);
    r->channels = channels;
    r->minBits = minBits;
    r->averageBits = averageBits;
    r->bitRate = bitRate;
    r->level = r->maxBits;
    r->refill = averageBits;
    r->lastLevel = r->level;
    *out = r;
    return 0;
}

void reservoirFree(BitReservoir* reservoir)
{
    delete reservoir;
}

void reservoirBeginFrame(int* level, int* available, BitReservoir* reservoir)
{
    reservoir->lastLevel = reservoir->level;
    // The least the frame must spend for the level not to pass maxBits. A full reservoir gives
    // exactly the refill; a low one gives a negative number, meaning no minimum.
    reservoir->available = reservoir->level + reservoir->refill - reservoir->maxBits;
    *level = reservoir->level;
    *available = reservoir->available;
}

int reservoirEndFrame(int usedBits, BitReservoir* reservoir)
{
    const long long next = (long long)reservoir->level - usedBits + reservoir->refill;
    if (next >= 0 && next <= reservoir->maxBits)
    {
        reservoir->level = int(next);
        return 0;
    }
    // The level is held within 0 .. maxBits and the miss is recorded, whether too many or too few
    // bits were used. Level 500, refill 1000 and 1800 used bits give level 0, an excess of 300 and
    // a return of 1.
    const long long excess = next < 0 ? -next : next - reservoir->maxBits;
    reservoir->level = next < 0 ? 0 : reservoir->maxBits;
    reservoir->overdrawn++;
    reservoir->worstExcess = static_cast<int>(std::max<long long>(reservoir->worstExcess, excess));
    return 1;
}

int reservoirMaxFrameBits(const BitReservoir* reservoir)
{
    return reservoir->level + reservoir->refill;
}

int reservoirFrames(BitReservoir reservoir)
{
    if (reservoir.averageBits <= 0)
        return 0;
    // Rounded up: a level of 2500 at 1000 bits a frame counts as 3 frames.
    return (reservoir.level + reservoir.averageBits - 1) / reservoir.averageBits;
}

int getDecoderBufferBits(int elementType)
{
    switch (elementType)
    {
    case ELEMENT_SINGLE:
        return 6144;
    case ELEMENT_PAIR:
        return 12288;
    case ELEMENT_LFE:
        return 500;
    default:
        return -1;
    }
}

int getElementBitBudget(const ElementConfig* config, int start, int end, int element, int available,
                        int usedBits, int reserveBits, int level, int levelReserve, int adjustment,
                        int capacity, ElementBitBudget* out)
{
    if (start < 0 || end >= config->elementCount || end >= 2 || element < start || element > end)
        return 1;
    float weights = 0.0f;
    for (int e = start; e <= end; e++)
        weights += config->elements[e].bitRateShare;
    const float share = weights > 0.0f ? config->elements[element].bitRateShare / weights : 0.0f;
    // The last element takes what is left instead of its share, so usedBits must already include
    // the elements before it. With shares 0.75 and 0.25 of 1000 bits, the first gets 750; if it
    // used 740 and nothing is reserved, the last gets 246.
    out->bits = element == end ? available - usedBits - reserveBits - 14 : int(share * float(available));
    out->reservoirBits = std::max(int(share * float(level - levelReserve) - float(adjustment)), 0);
    out->reservoirSize = int(share * float(capacity));
    out->bufferBits = getDecoderBufferBits(config->elements[element].kind);
    out->maxBits = out->bits + out->reservoirBits;
    // An unknown element kind reports -1 and so sets no cap.
    if (out->bufferBits > 0)
        out->maxBits = std::min(out->maxBits, out->bufferBits);
    out->maxBits = std::max(out->maxBits, 0);
    return 0;
}

void distributeElementBits(int* shares, const int* elementBits, int elementCount)
{
    int sum = 0;
    for (int i = 0; i < elementCount; i++)
    {
        // The sum runs on across elements, so each entry moves a tenth of the way towards the
        // total up to and including its element.
        sum += elementBits[i];
        shares[i] = int(0.9f * float(shares[i]) + 0.1f * float(sum));
    }
}

int computeFillBits(int available, int used, FrameFill* out)
{
    int fill = 0;
    if (used < available)
    {
        const int e = available - used;
        // Subtracting 1 keeps rest above zero: exactly 2167 spare bits stay one full run instead
        // of leaving an empty remainder.
        const int runs = (e - 1) / fullFillRun;
        int rest = e - fullFillRun * runs;
        rest = std::max(rest, 7);
        // Fill sizes go in steps of 8 from 7, rounded up, so the fill may exceed the gap by up to
        // 7 bits: 100 spare bits give 103, and 3 give 7.
        rest = 7 + ((rest - 7 + 7) / 8) * 8;
        fill = rest + fullFillRun * runs;
    }
    out->fillBits = fill;
    // Rounds up to whole bytes: 900 used bits end at 904, and with 103 fill bits at 1008.
    out->alignedEnd = (used + 7) & ~7;
    out->alignedEndWithFill = (used + fill + 7) & ~7;
    return fill;
}

void setElementBitAllowance(int* allowance, const int* elementBits, int elementCount, int sampleRate,
                            int enabled)
{
    for (int i = 0; i < elementCount; i++)
        allowance[i] = enabled ? int(float(elementBits[i]) * (sampleRate >= 32000 ? 50.0f : 100.0f)) : 0;
}
