/*
 * Computes a 16-bit CRC over marked regions of a finished frame and stores it in the frame. During
 * writing, crcRegionBegin and crcRegionEnd record bit counts of the buffer; computeFrameCrc later
 * uses them as bit positions from the frame's first byte, so counting must start at 0 where the
 * frame does. Slots are freed only by resetCrcRegions, which has to run before the first region of
 * a frame.
 */
#include "FrameCrc.h"

namespace
{

// The number of bits a region contributes depends on its kind alone, not on how much was written.
int kindBits(int kind)
{
    switch (kind)
    {
    case 0:
    case 1:
    case 2:
    case 3:
        return 192;
    case 4:
        return 128;
    case 5:
        return 56;
    default:
        return 0;
    }
}

uint32_t frameBit(const uint8_t* frame, int64_t frameBits, int64_t position)
{
    if (position < 0 || position >= frameBits)
        return 0;
    return (frame[position / 8] >> (7 - position % 8)) & 1u;
}

} // namespace

void initCrc16(uint16_t polynomial, uint16_t initial, uint16_t table[256], CrcState* state)
{
    state->polynomial = polynomial;
    state->topBit = 0x8000;
    state->initial = initial;
    // Each entry is the effect of eight shifts on a register with i in its top byte, letting
    // computeFrameCrc take whole bytes.
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t r = i << 8;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x8000u) ? ((r << 1) ^ polynomial) : (r << 1);
        table[i] = static_cast<uint16_t>(r);
    }
}

void resetCrcRegions(CrcRegion regions[CRC_REGION_SLOTS])
{
    for (int i = 0; i < CRC_REGION_SLOTS; ++i)
        regions[i] = CrcRegion{CRC_REGION_FREE, 0, 0};
}

int crcRegionBegin(CrcRegion regions[CRC_REGION_SLOTS], const BitBuffer* buffer, int kind)
{
    if (kind < 0 || kind > CRC_KIND_HEADER)
        return -1;
    // Taking the lowest free slot keeps the used slots together, which matters because
    // computeFrameCrc stops at the first free one.
    for (int i = 0; i < CRC_REGION_SLOTS; ++i)
    {
        if (regions[i].kind != CRC_REGION_FREE)
            continue;
        const int32_t bit = bitBufferGetBitCount(buffer);
        // Start and end are equal until crcRegionEnd runs, so a region left open counts as empty
        // and contributes only zeros.
        regions[i] = CrcRegion{kind, bit, bit};
        return i;
    }
    return -1;
}

void crcRegionEnd(CrcRegion regions[CRC_REGION_SLOTS], const BitBuffer* buffer, int slot)
{
    // A slot of -1 from a refused crcRegionBegin is ignored, so the caller need not test it.
    if (slot < 0 || slot >= CRC_REGION_SLOTS || regions[slot].kind == CRC_REGION_FREE)
        return;
    regions[slot].endBit = bitBufferGetBitCount(buffer);
}

uint16_t computeFrameCrc(uint8_t* frame, int frameBytes, const CrcRegion regions[CRC_REGION_SLOTS],
                         const CrcState* state, const uint16_t table[256])
{
    const int64_t frameBits = frameBytes > 0 ? static_cast<int64_t>(frameBytes) * 8 : 0;
    uint32_t crc = 0xFFFF;
    for (int i = 0; i < CRC_REGION_SLOTS && regions[i].kind != CRC_REGION_FREE; ++i)
    {
        const CrcRegion& r = regions[i];
        const int bits = kindBits(r.kind);
        // A kind 0 region of 150 bits is followed by 42 zeros to reach 192; one of 300 bits is cut
        // after 192.
        const int64_t available = r.endBit > r.startBit ? static_cast<int64_t>(r.endBit) - r.startBit : 0;
        int64_t pos = r.startBit;
        for (int done = 0; done < bits;)
        {
            // Past the region's end the CRC sees zero bits.
            auto bitAt = [&](int k) { return k < available ? frameBit(frame, frameBits, pos + k) : 0u; };
            if (bits - done >= 8)
            {
                uint32_t byte = 0;
                for (int k = 0; k < 8; ++k)
                    byte = (byte << 1) | bitAt(done + k);
                crc = ((crc << 8) ^ table[((crc >> 8) ^ byte) & 0xFFu]) & 0xFFFFu;
                done += 8;
            }
            else
            {
                const bool feedback = ((crc & 0x8000u) != 0) != (bitAt(done) != 0);
                crc = (crc << 1) & 0xFFFFu;
                if (feedback)
                    crc ^= state->polynomial;
                ++done;
            }
        }
    }
    // The value goes in high byte first, after all regions have been read; a frame too short to
    // hold index 8 is left unchanged.
    if (frameBytes >= 9)
    {
        frame[7] = static_cast<uint8_t>(crc >> 8);
        frame[8] = static_cast<uint8_t>(crc & 0xFFu);
    }
    return static_cast<uint16_t>(crc);
}
