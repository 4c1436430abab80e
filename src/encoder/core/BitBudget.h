#pragma once
// Bit reservoir of a stream and the per-frame bit budget of its elements.
//
// The reservoir's level is the number of bits saved for later frames, between 0 and maxBits; it
// starts full. A frame may spend at most level + averageBits (the reservoir empties) and must spend
// at least level + averageBits - maxBits (the reservoir must not overflow); fill bits make up the
// difference.

#include "ElementConfig.h"

struct BitReservoir
{
    int maxBits; // min(6144 x channels, 8 x averageBits)
    int channels;
    int minBits; // the stream's minimum bits per frame
    int averageBits;
    int bitRate;
    int level;       // bits saved, 0 .. maxBits
    int refill;      // bits every frame adds (averageBits)
    int available;   // last value handed out by reservoirBeginFrame
    int lastLevel;   // level handed out by reservoirBeginFrame
    int overdrawn;   // frames whose used bits broke the bounds (the level was clamped)
    int worstExcess; // the most bits a frame spent beyond the bounds (0 while overdrawn is 0)
};

// Returns 0, or 1 with *out null when memory is short or the arguments are not positive.
int reservoirCreate(int averageBits, int bitRate, int channels, int minBits, BitReservoir** out);
void reservoirFree(BitReservoir* reservoir);
// level = the bits saved; available = the least the frame must spend (level + averageBits - maxBits).
void reservoirBeginFrame(int* level, int* available, BitReservoir* reservoir);
// level = level - usedBits + averageBits, kept within 0 .. maxBits. Returns 0, or 1 when the used
// bits left the bounds (the frame overdrew the reservoir or let it overflow) and the level was clamped.
int reservoirEndFrame(int usedBits, BitReservoir* reservoir);
// The most a frame may spend: level + averageBits.
int reservoirMaxFrameBits(const BitReservoir* reservoir);
// The level in frames, rounded up.
int reservoirFrames(BitReservoir reservoir);

// Decoder buffer bits of an element type: 6144 single channel, 12288 pair, 500 low-frequency, else -1.
int getDecoderBufferBits(int elementType);

struct ElementBitBudget
{
    int bits;          // the element's share of the frame's bits (averageBits of the rate control)
    int reservoirBits; // its share of the reservoir level
    int reservoirSize; // its share of the reservoir's capacity
    int bufferBits;    // decoder buffer size of its type
    int maxBits;       // hard limit: bits + reservoirBits, never above bufferBits
};

// Budget of element `element` among elements start .. end of config, weighted by their bit-rate shares.
// available: the frame's bits for the elements; usedBits and reserveBits: what earlier elements used
// and what the frame keeps back (the last element takes available - usedBits - reserveBits - 14);
// level - levelReserve shared by weight, minus adjustment, is the reservoir part; capacity (the
// reservoir's maxBits) shared by weight its size. Returns 0, or 1 for an element outside the range.
int getElementBitBudget(const ElementConfig* config, int start, int end, int element, int available,
                        int usedBits, int reserveBits, int level, int levelReserve, int adjustment,
                        int capacity, ElementBitBudget* out);

// Running shares: share[i] = trunc(0.9 x share[i] + 0.1 x (sum of elementBits[0 .. i])).
void distributeElementBits(int* shares, const int* elementBits, int elementCount);

struct FrameFill
{
    int fillBits;           // bits for fill elements: 0, or 7 + 8k, plus whole 2167-bit runs
    int alignedEnd;         // used bits rounded up to a byte
    int alignedEndWithFill; // used + fill bits rounded up to a byte
};

// Fill bits that bring a frame of `used` bits up to `available`. Returns fillBits.
int computeFillBits(int available, int used, FrameFill* out);

// allowance[i] = trunc(elementBits[i] x 50) at 32000 Hz and above, x 100 below; 0 when disabled.
void setElementBitAllowance(int* allowance, const int* elementBits, int elementCount, int sampleRate,
                            int enabled);
