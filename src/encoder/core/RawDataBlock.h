#pragma once
// The raw data block writer: serialises one quantised and counted frame into the core's frame
// buffer, in one of two element layouts.
//
// The compact layout is what the station's unit reads: no element ids or tags, each element's side
// information (window, grouping, stereo mask, TNS) first, then per channel the gain, sections,
// scalefactors and spectrum, SBR data as a bare extension. The standard layout is the general-audio
// syntax every decoder reads (ids, tags, ics_info, END), used with the framed transports.

#include "AdtsHeader.h"
#include "BitBuffer.h"
#include "CrcWriter.h"
#include "FrameCrc.h"
#include "SectionData.h"
#include "Tns.h"

#include <cstdint>

enum
{
    RDB_LAYOUT_COMPACT = 0,
    RDB_LAYOUT_STANDARD = 1,
    RDB_MAX_ELEMENTS = 2,
    RDB_MAX_CHANNELS = 2,
    RDB_ALIGN_PERIOD = 320,
    RDB_MAX_MS_FLAGS = 64,   // grouped bands of a channel
    RDB_FILL_RUN_BITS = 2167 // the largest fill element: 15 + 8 * 269 bits
};

// One coded channel as the noiseless coder left it; the writer only reads it.
struct RdbChannel
{
    const SectionData* sections; // window sequence, groups, max_sfb, sections and the three bit counts
    const int* quantSpec;        // grouped line order for short frames
    const int* maxValueInSfb;    // a band whose largest value is 0 keeps the previous scalefactor
    const int* scalefactors;
    const int* sfbOffset;
    int globalGain;
    int windowShape;
    int groupingMask;   // scale_factor_grouping, 7 bits
    const TnsInfo* tns; // null: no TNS
};

struct RdbElement
{
    int channels; // 1 or 2
    int firstChannel;
    int secondChannel;
    int kind; // ElementKind: 0 single, 1 pair, 3 low-frequency
    int tag;
    int msMaskType;     // pairs: 0 none, 1 per band, 2 all bands
    const int* msFlags; // pairs with mask type 1: group * sfbPerGroup + band, bit 0
    int commonWindow;   // standard layout pairs
};

// SBR payload of one element (null when there is none).
struct RdbSbrPayload
{
    BitBuffer* baseBits; // base layer payload
    int baseBitCount;
    int baseExtraBits;
    int baseCrc;
    BitBuffer* enhBits; // enhancement layer payload
    int enhBitCount;
    int enhCrc;
};

// Size of a payload as an element: total bits, padding, count field and its escape.
struct RdbSbrSizes
{
    int totalBits;
    int paddingBits;
    int count;
    int escapeThreshold;
    int escapeValue;
};

// A fixed cyclic sequence of 320 bits that fills the frame's last byte, so the padding is not a run
// of zeros the unit's framing could mistake for a gap.
struct AlignBitSource;

struct RdbOptions
{
    int layout; // RDB_LAYOUT_*
    int layer;  // 0 base, 1 enhancement (compact layout only)
    int enhStartBand;
    int enhFlag;
    int arrangementCode;    // 3 bits of the compact element header
    const AdtsHeader* adts; // null: no ADTS header
    CrcRegion* crcRegions;  // with ADTS CRC
    const unsigned char* dseBytes;
    int dseCount;
    int fillBits;
    int reservoirBits; // for the ADTS buffer fullness
};

struct RdbFrame
{
    int elementCount;
    RdbElement elements[RDB_MAX_ELEMENTS];
    const RdbChannel* channels[RDB_MAX_CHANNELS];
    RdbSbrPayload* sbr[RDB_MAX_ELEMENTS];
    CrcWriter* sbrCrc[RDB_MAX_ELEMENTS];
};

// Writes one frame and byte-aligns it. Returns 0, or 1 at the first element that fails (a bit count
// that differs from the count the coder made, a scalefactor step beyond +-60, an unknown element
// kind); the caller then resets the buffer. *bitTotal grows by the frame's bit count.
int writeRawDataBlock(BitBuffer* frame, int* bitTotal, const RdbFrame& data, const RdbOptions& options,
                      AlignBitSource* align);

// One individual channel stream. withIcsInfo writes the standard ics_info first; standard adds the
// standard syntax's pulse, TNS and gain-control fields. Returns 0 or 1 (see above).
int writeIcs(const RdbChannel& channel, int withIcsInfo, int standard, BitBuffer* frame);
void writeIcsInfo(int windowSequence, int windowShape, int grouping, int maxSfb, BitBuffer* frame);
void writeIcsInfoCompact(int windowSequence, int grouping, int maxSfb, BitBuffer* frame);
// TNS data of one channel; standard gives long windows their 2-bit filter count.
int writeTnsData(const TnsInfo* tns, int windowSequence, int standard, BitBuffer* frame);

// Bits a fill of n bits spends: fill elements of 7 + 8 k bits while more than 6 bits remain.
int writeFillElements(int fillBits, BitBuffer* frame);

void getSbrFillSizes(int bits, int extraBits, int crc, RdbSbrSizes* sizes);
void getSbrPayloadSizes(int bits, int extraBits, int crc, int bare, RdbSbrSizes* sizes);

// Returns 0, or 1 when memory is short (*source stays null).
int createAlignBitSource(AlignBitSource** source);
void deleteAlignBitSource(AlignBitSource** source);
// The next bit of the sequence; *cycleStart (when not null) tells whether it is the cycle's first.
int nextAlignBit(AlignBitSource* source, int* cycleStart, int* bit);
int alignBitPosition(const AlignBitSource* source);
