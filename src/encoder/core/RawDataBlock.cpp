/*
 * Writes one coded frame into a bit buffer: an optional ADTS header, the channel elements with
 * their SBR payloads, fill and data stream elements, and bits up to the next byte boundary. The
 * standard layout gives elements an id and a tag and closes with an end marker; the compact layout
 * drops these and gathers window, stereo and TNS data in a header per element, one form for layer
 * 0 and one for the other layers. In both, writeIcs sends a channel's gain, sections, scalefactors
 * and spectrum. It compares the bits of each part with the counts stored in the channel's
 * SectionData, so sections, scalefactors and quantised lines must belong together. A non-zero
 * return means failure, and bits written before it stay in the buffer.
 */
#include "RawDataBlock.h"

#include "DataStreamElement.h"
#include "HuffmanCoder.h"

#include <cstdlib>
#include <new>

namespace
{

constexpr uint32_t kIdSce = 0;
constexpr uint32_t kIdCpe = 1;
constexpr uint32_t kIdLfe = 3;
constexpr uint32_t kIdFil = 6;
constexpr uint32_t kIdEnd = 7;
constexpr uint32_t kExtSbrData = 13;
constexpr uint32_t kExtSbrDataCrc = 14;

// Any fixed cyclic sequence serves; this one is two lead bytes and a 38-byte text, kept scrambled so
// the stream shows no readable text.
const unsigned char kAlignSequence[40] = {0x5A, 0xC3, 0x2D, 0x0E, 0x0D, 0x04, 0x1A, 0x18, 0x3B, 0x11,
                                          0x0D, 0x1C, 0x13, 0x1F, 0x06, 0x1B, 0x59, 0x00, 0x06, 0x1A,
                                          0x12, 0x1F, 0x0A, 0x58, 0x04, 0x09, 0x07, 0x1E, 0x1B, 0x18,
                                          0x54, 0x01, 0x1F, 0x03, 0x1D, 0x16, 0x0B, 0x0E, 0x13, 0x47};

bool isShort(int windowSequence)
{
    return windowSequence == WINDOW_SEQUENCE_SHORT;
}

// max_sfb of a channel as the section data saw it.
int maxSfbOf(const RdbChannel& c)
{
    return c.sections->maxSfbPerGroup;
}

// Sends one bit per band from startBand up to max_sfb, group after group. The first channel's
// sections set the loop limits for the pair.
void writeMsFlags(const RdbElement& e, const RdbChannel& first, int startBand, BitBuffer* frame)
{
    const SectionData& s = *first.sections;
    for (int g = 0; g < s.noOfGroups; ++g)
        for (int b = startBand; b < s.maxSfbPerGroup; ++b)
        {
            // Flags are spaced by sfbPerGroup, not by max_sfb: with 15 bands per group, band 3 of
            // group 2 is at index 33.
            const int index = g * s.sfbPerGroup + b;
            // Flags past the mask (or no mask at all) are sent as left/right.
            const int flag = e.msFlags != nullptr && index < RDB_MAX_MS_FLAGS ? e.msFlags[index] & 1 : 0;
            bitBufferPutBits(frame, static_cast<uint32_t>(flag), 1);
        }
}

// Layer 0 header of the compact layout. Window sequence, grouping and max_sfb come from the first
// channel and are sent once, because writeIcs is then called without ICS info; a second channel
// must therefore share them.
void writeElementHeaderBase(const RdbElement& e, const RdbChannel* const channels[2], int arrangementCode,
                            BitBuffer* frame)
{
    const RdbChannel& c0 = *channels[0];
    const int seq = c0.sections->windowSequence;
    bitBufferPutBits(frame, static_cast<uint32_t>(arrangementCode & 7), 3);
    bitBufferPutBits(frame, 0, 1);
    bitBufferPutBits(frame, 0, 1);
    writeIcsInfoCompact(seq, c0.groupingMask, maxSfbOf(c0), frame);
    if (e.channels == 2)
    {
        bitBufferPutBits(frame, static_cast<uint32_t>(e.msMaskType & 3), 2);
        if (e.msMaskType == 1)
            writeMsFlags(e, c0, 0, frame);
    }
    for (int ch = 0; ch < e.channels; ++ch)
        writeTnsData(channels[ch]->tns, seq, 0, frame);
}

// Header for the layers above 0. It sends max_sfb but neither window sequence nor grouping, so a
// reader needs the sequence beforehand to know whether max_sfb takes 4 or 6 bits. With enhFlag
// set, the stereo flags start at band 0 and TNS data follows; otherwise the flags start at
// enhStartBand and no TNS is sent.
void writeElementHeaderEnh(const RdbElement& e, const RdbChannel* const channels[2], int enhStartBand,
                           int enhFlag, BitBuffer* frame)
{
    const RdbChannel& c0 = *channels[0];
    const int seq = c0.sections->windowSequence;
    bitBufferPutBits(frame, 0, 1);
    bitBufferPutBits(frame, static_cast<uint32_t>(maxSfbOf(c0)), isShort(seq) ? 4 : 6);
    if (e.channels == 2)
    {
        bitBufferPutBits(frame, static_cast<uint32_t>(e.msMaskType & 3), 2);
        if (e.msMaskType == 1)
            writeMsFlags(e, c0, enhFlag ? 0 : enhStartBand, frame);
    }
    if (enhFlag)
        for (int ch = 0; ch < e.channels; ++ch)
            writeTnsData(channels[ch]->tns, seq, 0, frame);
}

// Compact form of the SBR payload: a 4-bit type and the bits, with no element id or byte count.
// The type is the same with or without a CRC. Sizes made by getSbrPayloadSizes have no padding, so
// nothing is added after the copied bits.
void writeSbrExtensionCompact(const RdbSbrSizes& sizes, BitBuffer* frame, BitBuffer* source, int bits,
                              int crc, CrcWriter* crcWriter)
{
    if (bits <= 0 || source == nullptr)
        return;
    bitBufferPutBits(frame, kExtSbrData, 4);
    bitBufferCopyBits(frame, source, bits);
    if (sizes.paddingBits > 0)
        bitBufferPutBits(frame, 0, sizes.paddingBits);
    if (crc && crcWriter != nullptr)
        crcFinish(crcWriter);
}

// Wraps the base SBR payload in a fill element of whole bytes. A CRC is sent only if the payload
// asks for one and a writer exists; otherwise the plain extension type is used, and the sizes are
// computed from that same decision so that count and content agree.
void writeSbrFillElement(BitBuffer* frame, RdbSbrPayload* payload, CrcWriter* crcWriter)
{
    if (payload == nullptr || payload->baseBits == nullptr || payload->baseBitCount <= 0)
        return;
    RdbSbrSizes sizes;
    const int bits = payload->baseBitCount + payload->baseExtraBits;
    const int crc = payload->baseCrc && crcWriter != nullptr;
    getSbrFillSizes(payload->baseBitCount, payload->baseExtraBits, crc, &sizes);
    bitBufferPutBits(frame, kIdFil, 3);
    bitBufferPutBits(frame, static_cast<uint32_t>(sizes.count), 4);
    if (sizes.count == sizes.escapeThreshold)
        bitBufferPutBits(frame, static_cast<uint32_t>(sizes.escapeValue), 8);
    if (crc)
    {
        // The order matters: the CRC field is reserved between the type and the payload, and the
        // region opens after it, so the checksum covers payload and padding but not its own field.
        bitBufferPutBits(frame, kExtSbrDataCrc, 4);
        crcReset(crcWriter);
        crcReserveField(crcWriter);
        crcStartRegion(crcWriter, 0, sizes.paddingBits + bits);
    }
    else
    {
        bitBufferPutBits(frame, kExtSbrData, 4);
    }
    bitBufferCopyBits(frame, payload->baseBits, bits);
    if (sizes.paddingBits > 0)
        bitBufferPutBits(frame, 0, sizes.paddingBits);
    if (crc)
    {
        crcEndRegion(crcWriter, 0);
        crcFinish(crcWriter);
    }
    // The payload counts as consumed: a second call before new data arrives finds no bits and
    // writes nothing.
    payload->baseBitCount = 0;
    payload->baseExtraBits = 0;
}

// Writes a channel pair. With a common window the ICS info and stereo mask are sent once, taken
// from the first channel, and both writeIcs calls leave theirs out; otherwise each channel sends
// its own and no mask is written.
int writeCpe(const RdbElement& e, const RdbChannel* const channels[2], CrcRegion* regions, BitBuffer* frame)
{
    const RdbChannel& c0 = *channels[0];
    const RdbChannel& c1 = *channels[1];
    bitBufferPutBits(frame, kIdCpe, 3);
    // The CRC regions overlap. This one opens after the 3-bit id and runs to the end of the
    // element, while the second covers just the second channel's data; both are closed once that
    // data is written.
    const int first = regions != nullptr ? crcRegionBegin(regions, frame, CRC_KIND_CHANNEL_PAIR) : -1;
    bitBufferPutBits(frame, static_cast<uint32_t>(e.tag & 15), 4);
    const int common = e.commonWindow ? 1 : 0;
    bitBufferPutBits(frame, static_cast<uint32_t>(common), 1);
    if (common)
    {
        writeIcsInfo(c0.sections->windowSequence, c0.windowShape, c0.groupingMask, maxSfbOf(c0), frame);
        bitBufferPutBits(frame, static_cast<uint32_t>(e.msMaskType & 3), 2);
        if (e.msMaskType == 1)
            writeMsFlags(e, c0, 0, frame);
    }
    if (writeIcs(c0, !common, 1, frame) != 0)
        return 1;
    const int second = regions != nullptr ? crcRegionBegin(regions, frame, CRC_KIND_SECOND_CHANNEL) : -1;
    if (writeIcs(c1, !common, 1, frame) != 0)
        return 1;
    if (regions != nullptr)
    {
        crcRegionEnd(regions, frame, first);
        crcRegionEnd(regions, frame, second);
    }
    return 0;
}

int writeSingle(const RdbElement& e, uint32_t id, int kind, const RdbChannel& c, CrcRegion* regions,
                BitBuffer* frame)
{
    bitBufferPutBits(frame, id, 3);
    const int slot = regions != nullptr ? crcRegionBegin(regions, frame, kind) : -1;
    bitBufferPutBits(frame, static_cast<uint32_t>(e.tag & 15), 4);
    if (writeIcs(c, 1, 1, frame) != 0)
        return 1;
    if (regions != nullptr)
        crcRegionEnd(regions, frame, slot);
    return 0;
}

} // namespace

// The position counts bits, not bytes, and stays below period. The sequence holds 320 bits, so
// period must not exceed that.
struct AlignBitSource
{
    int position;
    int period;
    unsigned char sequence[40];
};

void writeIcsInfo(int windowSequence, int windowShape, int grouping, int maxSfb, BitBuffer* frame)
{
    bitBufferPutBits(frame, 0, 1); // reserved
    bitBufferPutBits(frame, static_cast<uint32_t>(windowSequence & 3), 2);
    bitBufferPutBits(frame, static_cast<uint32_t>(windowShape & 1), 1);
    if (isShort(windowSequence))
    {
        bitBufferPutBits(frame, static_cast<uint32_t>(maxSfb), 4);
        bitBufferPutBits(frame, static_cast<uint32_t>(grouping & 0x7F), 7);
    }
    else
    {
        bitBufferPutBits(frame, static_cast<uint32_t>(maxSfb), 6);
        bitBufferPutBits(frame, 0, 1); // no prediction
    }
}

// Unlike writeIcsInfo, this sends no reserved bit, window shape or prediction bit: 9 bits for long
// windows against 11, and 13 for short ones against 15.
void writeIcsInfoCompact(int windowSequence, int grouping, int maxSfb, BitBuffer* frame)
{
    bitBufferPutBits(frame, static_cast<uint32_t>(windowSequence & 3), 2);
    if (isShort(windowSequence))
    {
        bitBufferPutBits(frame, static_cast<uint32_t>(maxSfb), 4);
        bitBufferPutBits(frame, static_cast<uint32_t>(grouping & 0x7F), 7);
    }
    else
    {
        bitBufferPutBits(frame, static_cast<uint32_t>(maxSfb), 6);
    }
}

// Returns the number of bits written. A null tns, or one without filters in the windows in use,
// costs a single 0 bit.
int writeTnsData(const TnsInfo* tns, int windowSequence, int standard, BitBuffer* frame)
{
    const bool shortWindows = isShort(windowSequence);
    const int windows = shortWindows ? 8 : 1;
    bool present = false;
    for (int w = 0; tns != nullptr && w < windows; ++w)
        present = present || tns->numOfFilters[w] > 0;
    int bits = bitBufferPutBits(frame, present ? 1 : 0, 1);
    if (!present)
        return bits;
    for (int w = 0; w < windows; ++w)
    {
        // At most one filter per window is sent, whatever the stored count. In the compact layout
        // a long window sends no count, since the presence bit already says that its one filter
        // exists.
        const int filters = tns->numOfFilters[w] > 0 ? 1 : 0;
        if (shortWindows)
            bits += bitBufferPutBits(frame, static_cast<uint32_t>(filters), 1);
        else if (standard)
            bits += bitBufferPutBits(frame, static_cast<uint32_t>(filters), 2);
        if (!filters)
            continue;
        const int resolution = tns->coefRes[w];
        bits += bitBufferPutBits(frame, resolution == 4 ? 1 : 0, 1);
        bits += bitBufferPutBits(frame, static_cast<uint32_t>(tns->length[w]), shortWindows ? 4 : 6);
        const int order = tns->order[w];
        bits += bitBufferPutBits(frame, static_cast<uint32_t>(order), shortWindows ? 3 : 5);
        // With order 0 the filter ends after its order field; direction, compression and
        // coefficients are left out.
        if (order <= 0)
            continue;
        bits += bitBufferPutBits(frame, static_cast<uint32_t>(tns->direction[w] & 1), 1);
        bits += bitBufferPutBits(frame, static_cast<uint32_t>(tns->coefCompress[w] & 1), 1);
        // Compression drops one bit per coefficient. The mask keeps the low bits of the two's
        // complement value: -3 goes out as 1101 in 4 bits, or as 101 in 3.
        const int width = resolution - (tns->coefCompress[w] & 1);
        for (int i = 0; i < order; ++i)
            bits +=
                bitBufferPutBits(frame, static_cast<uint32_t>(tns->coef[w][i]) & ((1u << width) - 1u), width);
    }
    return bits;
}

// Writes one channel's stream and returns 1 as soon as a part's bit count differs from the one in
// its SectionData. withIcsInfo is 0 when the window data has been sent ahead; standard adds the
// pulse, TNS and gain control fields between scalefactors and spectrum.
int writeIcs(const RdbChannel& c, int withIcsInfo, int standard, BitBuffer* frame)
{
    const SectionData& s = *c.sections;
    const bool shortWindows = isShort(s.windowSequence);
    const int first = s.firstScf;
    // The gain field is the exponent of the first scaled band plus 160: globalGain 20 with
    // scalefactor 5 gives 15 + 160 = 175. If firstScf is out of range, 0 stands in for the
    // scalefactor.
    const int gain =
        c.globalGain - (first >= 0 && first < SECTION_MAX_BANDS ? c.scalefactors[first] : 0) + 160;
    bitBufferPutBits(frame, static_cast<uint32_t>(gain & 0xFF), 8);
    if (withIcsInfo)
        writeIcsInfo(s.windowSequence, c.windowShape, c.groupingMask, s.maxSfbPerGroup, frame);

    // Section data.
    const int escape = shortWindows ? 7 : 31;
    const int lengthBits = shortWindows ? 3 : 5;
    int bits = 0;
    for (int i = 0; i < s.noOfSections; ++i)
    {
        bits += bitBufferPutBits(frame, static_cast<uint32_t>(s.section[i].codeBook), 4);
        int n = s.section[i].sfbCnt;
        // A length field equal to the escape value means that another field follows, so a long
        // section of 40 bands is sent as 31, 9 and one of exactly 31 as 31, 0. Using > here would
        // leave the latter unterminated.
        while (n >= escape)
        {
            bits += bitBufferPutBits(frame, static_cast<uint32_t>(escape), lengthBits);
            n -= escape;
        }
        bits += bitBufferPutBits(frame, static_cast<uint32_t>(n), lengthBits);
    }
    if (bits != s.sideInfoBits)
        return 1;

    // Scalefactors.
    bits = 0;
    // The differences start from the band already carried by the gain field, so that band itself
    // is coded as 0.
    int last = first >= 0 && first < SECTION_MAX_BANDS ? c.scalefactors[first] : 0;
    for (int i = 0; i < s.noOfSections; ++i)
    {
        const SectionInfo& sec = s.section[i];
        if (sec.codeBook == 0)
            continue;
        for (int b = sec.sfbStart; b < sec.sfbStart + sec.sfbCnt; ++b)
        {
            int delta = 0;
            // An all-zero band inside a coded section still needs a codeword. It sends 0 and
            // leaves last alone, so its own scalefactor does not matter: scalefactors 5, 9 (zero
            // band), 8 give differences 0, 0, -3.
            if (c.maxValueInSfb[b] != 0)
            {
                delta = last - c.scalefactors[b];
                last = c.scalefactors[b];
            }
            if (writeScalefactorDelta(delta, frame) != 0)
                return 1;
            bits += scalefactorDeltaBits(delta);
        }
    }
    if (bits != s.scalefacBits)
        return 1;

    if (standard)
    {
        bitBufferPutBits(frame, 0, 1); // no pulse data
        writeTnsData(c.tns, s.windowSequence, 1, frame);
        bitBufferPutBits(frame, 0, 1); // no gain control
    }

    // Spectral data.
    const int before = bitBufferGetBitCount(frame);
    for (int i = 0; i < s.noOfSections; ++i)
    {
        const SectionInfo& sec = s.section[i];
        for (int b = sec.sfbStart; b < sec.sfbStart + sec.sfbCnt; ++b)
        {
            const int offset = c.sfbOffset[b];
            if (writeSpectralBand(c.quantSpec + offset, c.sfbOffset[b + 1] - offset, sec.codeBook, frame) !=
                0)
                return 1;
        }
    }
    return bitBufferGetBitCount(frame) - before == s.huffmanBits ? 0 : 1;
}

// Fills up to fillBits with zero-filled elements and returns the bits written. The smallest
// element takes 7 bits, so a remainder of up to 6 stays unfilled: for 100 bits one element with 11
// bytes takes 95 and 5 are left over.
int writeFillElements(int fillBits, BitBuffer* frame)
{
    int n = fillBits;
    int written = 0;
    while (n > 6)
    {
        written += bitBufferPutBits(frame, kIdFil, 3);
        const int c = (n - 7) / 8;
        const int count = c < 15 ? c : 15;
        written += bitBufferPutBits(frame, static_cast<uint32_t>(count), 4);
        int bytes = count;
        if (count == 15)
        {
            // A count of 15 adds an 8-bit escape field, which uses up one of the c bytes; the
            // element then holds 14 + e bytes. With n = 127, c is 15, e is 0, and 15 header bits
            // plus 14 bytes make exactly 127. The largest element holds 269 bytes.
            const int e = c - 15 < 255 ? c - 15 : 255;
            written += bitBufferPutBits(frame, static_cast<uint32_t>(e), 8);
            bytes = 14 + e;
            n -= 15 + 8 * bytes;
        }
        else
        {
            n -= 7 + 8 * bytes;
        }
        for (int i = 0; i < bytes; ++i)
            written += bitBufferPutBits(frame, 0, 8);
    }
    return written;
}

// Sizes of an SBR fill element. The total includes the 4-bit type and, with a CRC, its 10 bits,
// and is padded to whole bytes. For 120 payload bits without CRC it is 124, padded by 4 to 16
// bytes, so count is 15 and the escape value 2, since 15 + 2 - 1 = 16.
void getSbrFillSizes(int bits, int extraBits, int crc, RdbSbrSizes* sizes)
{
    const int total = bits + extraBits + 4 + (crc ? 10 : 0);
    sizes->totalBits = total;
    sizes->paddingBits = (8 - total % 8) % 8;
    const int bytes = (total + sizes->paddingBits) / 8;
    sizes->escapeThreshold = 15;
    sizes->count = bytes < 15 ? bytes : 15;
    sizes->escapeValue = bytes < 15 ? 0 : bytes - 14;
}

// Sizes without a fill element around the payload. Padding, count and escape stay 0; bare leaves
// the extra bits, type and CRC out of the total.
void getSbrPayloadSizes(int bits, int extraBits, int crc, int bare, RdbSbrSizes* sizes)
{
    *sizes = RdbSbrSizes{};
    if (bits <= 0)
        return;
    sizes->totalBits = bare ? bits : bits + extraBits + 4 + (crc ? 10 : 0);
}

// Writes the whole frame and returns 0 on success. Only then is the frame's size added to
// bitTotal, which accumulates over calls.
int writeRawDataBlock(BitBuffer* frame, int* bitTotal, const RdbFrame& data, const RdbOptions& o,
                      AlignBitSource* align)
{
    const int start = bitBufferGetBitCount(frame);
    const bool standard = o.layout == RDB_LAYOUT_STANDARD;
    // CRC regions are used only with an ADTS header that has its CRC on; the null pointer
    // otherwise turns region tracking off in the element writers.
    CrcRegion* regions = (o.adts != nullptr && o.adts->crcOn) ? o.crcRegions : nullptr;
    if (o.adts != nullptr)
    {
        if (regions != nullptr)
            resetCrcRegions(regions);
        writeAdtsHeader(o.adts, frame, regions);
    }

    for (int i = 0; i < data.elementCount; ++i)
    {
        const RdbElement& e = data.elements[i];
        if (e.channels < 1 || e.channels > 2 || e.firstChannel < 0 || e.firstChannel >= RDB_MAX_CHANNELS ||
            (e.channels == 2 && (e.secondChannel < 0 || e.secondChannel >= RDB_MAX_CHANNELS)))
            return 1;
        // The element names its channels by index, so their order in data.channels need not follow
        // the order of the elements.
        const RdbChannel* channels[2] = {data.channels[e.firstChannel],
                                         e.channels == 2 ? data.channels[e.secondChannel] : nullptr};
        if (channels[0] == nullptr || (e.channels == 2 && channels[1] == nullptr))
            return 1;
        RdbSbrPayload* sbr = data.sbr[i];
        // Compact elements carry no id or tag, so the reader must know their order and kinds in
        // advance. Layer 0 carries the base SBR payload; other layers carry the enhancement
        // payload, and only with enhFlag set.
        if (!standard)
        {
            if (e.kind != 0 && e.kind != 1 && e.kind != 3)
                return 1;
            if (o.layer == 0)
                writeElementHeaderBase(e, channels, o.arrangementCode, frame);
            else
                writeElementHeaderEnh(e, channels, o.enhStartBand, o.enhFlag, frame);
            for (int ch = 0; ch < e.channels; ++ch)
                if (writeIcs(*channels[ch], 0, 0, frame) != 0)
                    return 1;
            if (sbr != nullptr)
            {
                RdbSbrSizes sizes;
                if (o.layer == 0)
                {
                    getSbrPayloadSizes(sbr->baseBitCount, sbr->baseExtraBits, sbr->baseCrc, 1, &sizes);
                    writeSbrExtensionCompact(sizes, frame, sbr->baseBits,
                                             sbr->baseBitCount + sbr->baseExtraBits, sbr->baseCrc,
                                             data.sbrCrc[i]);
                }
                else if (o.enhFlag)
                {
                    getSbrPayloadSizes(sbr->enhBitCount, 0, sbr->enhCrc, 1, &sizes);
                    writeSbrExtensionCompact(sizes, frame, sbr->enhBits, sbr->enhBitCount, sbr->enhCrc,
                                             data.sbrCrc[i]);
                }
            }
            continue;
        }
        if (e.kind == 0 && e.channels == 1)
        {
            if (writeSingle(e, kIdSce, CRC_KIND_SINGLE_CHANNEL, *channels[0], regions, frame) != 0)
                return 1;
            writeSbrFillElement(frame, sbr, data.sbrCrc[i]);
        }
        else if (e.kind == 1 && e.channels == 2)
        {
            if (writeCpe(e, channels, regions, frame) != 0)
                return 1;
            writeSbrFillElement(frame, sbr, data.sbrCrc[i]);
        }
        else if (e.kind == 3 && e.channels == 1)
        {
            if (writeSingle(e, kIdLfe, CRC_KIND_LFE, *channels[0], regions, frame) != 0)
                return 1;
        }
        else
        {
            return 1;
        }
    }

    writeFillElements(o.fillBits, frame);
    if (o.dseBytes != nullptr && o.dseCount > 0)
    {
        // One element carries at most 510 bytes; the rest follows in further elements.
        int done = 0;
        while (done < o.dseCount)
            done += writeDataStreamElement(o.dseBytes + done, o.dseCount - done, frame);
    }
    if (standard)
        bitBufferPutBits(frame, kIdEnd, 3);

    // Counted from the start of the buffer, not of this frame: a buffer at 1003 bits gets 5 more.
    // Without an align source these are zeros.
    const int k = (8 - bitBufferGetBitCount(frame) % 8) % 8;
    for (int i = 0; i < k; ++i)
    {
        int bit = 0;
        if (align != nullptr)
            nextAlignBit(align, nullptr, &bit);
        bitBufferPutBits(frame, static_cast<uint32_t>(bit), 1);
    }
    // Taken after alignment and from before the ADTS header, so the length passed to
    // finishAdtsHeader includes both.
    const int frameBits = bitBufferGetBitCount(frame) - start;
    if (o.adts != nullptr)
        finishAdtsHeader(o.adts, frame, frameBits, o.reservoirBits);
    // The single puts above are not checked one by one; an error recorded by the buffer shows up
    // here and fails the frame.
    if (bitBufferGetStatus(frame) != nullptr)
        return 1;
    *bitTotal += frameBits;
    return 0;
}

// Returns 1 for a null argument or a failed allocation; in the latter case *source is null. The
// new source starts at bit 0.
int createAlignBitSource(AlignBitSource** source)
{
    if (source == nullptr)
        return 1;
    *source = new (std::nothrow) AlignBitSource{};
    if (*source == nullptr)
        return 1;
    (*source)->period = RDB_ALIGN_PERIOD;
    // Unscrambled once here: the stored form is XOR-ed with its lead bytes.
    for (int i = 0; i < 40; ++i)
        (*source)->sequence[i] =
            i < 2 ? kAlignSequence[i] : static_cast<unsigned char>(kAlignSequence[i] ^ 0x6B);
    return 0;
}

void deleteAlignBitSource(AlignBitSource** source)
{
    if (source == nullptr)
        return;
    delete *source;
    *source = nullptr;
}

// Hands out one bit and steps on, wrapping at period, so the sequence continues from frame to
// frame. At position 10 the bit comes from byte 1, shifted right by 5. cycleStart may be null; it
// is set before the step and so tells whether this bit is the first of a cycle.
int nextAlignBit(AlignBitSource* source, int* cycleStart, int* bit)
{
    if (cycleStart != nullptr)
        *cycleStart = source->position == 0;
    const int byte = source->sequence[source->position / 8];
    *bit = (byte >> (7 - source->position % 8)) & 1; // most significant first
    source->position = (source->position + 1) % source->period;
    return 0;
}

// Index within the cycle of the bit that the next call to nextAlignBit will return.
int alignBitPosition(const AlignBitSource* source)
{
    return source->position;
}
