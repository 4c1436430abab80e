/*
 * Writes the ADTS header that precedes a frame and the ADIF header that precedes a whole stream,
 * bit by bit into a BitBuffer. For ADTS, the header struct is set up once; then, for a frame, the
 * header is written with its length and fullness reserved as markers, and those are filled in when
 * the frame's size is known. The ADIF writer keeps no state and shares only the rate lookup.
 */
#include "AdtsHeader.h"

#include <initializer_list>

namespace
{

// Must stay in descending order: the lookup takes the first match, and the position is the index
// written to the stream.
const int kRates[12] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

// 0 marks a mode without a configuration, which makes the set-up fail.
int channelConfigOf(int channelMode)
{
    if (channelMode == 1 || channelMode == 4)
        return 1;
    if (channelMode == 2 || channelMode == 3 || channelMode == 5)
        return 2;
    return 0;
}

} // namespace

// 50000 Hz gives index 3 (48000), and rates above 96000 give 0.
int adtsSampleRateIndex(int sampleRate)
{
    for (int i = 0; i < 12; ++i)
        if (kRates[i] <= sampleRate)
            return i;
    return -1;
}

int setupAdtsHeader(AdtsHeader* header, int sampleRate, int channelMode, int channels, int bitRate, int crcOn,
                    int originalCopy, int home)
{
    const int index = adtsSampleRateIndex(sampleRate);
    const int config = channelConfigOf(channelMode);
    // A refused call, including one with a null header, leaves the header untouched.
    if (header == nullptr || index < 0 || config == 0)
        return 1;
    *header = AdtsHeader{};
    header->sampleRateIndex = index;
    header->channelConfig = config;
    header->channelMode = channelMode;
    header->profile = 1;
    header->crcOn = crcOn != 0;
    header->originalCopy = originalCopy & 1;
    header->home = home & 1;
    // finishAdtsHeader divides by this, so it must be at least 1.
    header->channels = channels > 0 ? channels : 1;
    header->bitRate = bitRate;
    if (header->crcOn)
        initCrc16(0x8005, 0xFFFF, header->crcTable, &header->crc);
    return 0;
}

// A null header counts as one without CRC.
int getAdtsHeaderBits(const AdtsHeader* header)
{
    return header != nullptr && header->crcOn ? ADTS_HEADER_BITS_CRC : ADTS_HEADER_BITS;
}

void writeAdtsHeader(const AdtsHeader* header, BitBuffer* frame, CrcRegion* regions)
{
    // Stays -1 without CRC or without a region list, so no region is closed below.
    int slot = -1;
    if (header->crcOn && regions != nullptr)
        slot = crcRegionBegin(regions, frame, CRC_KIND_HEADER);
    bitBufferPutBits(frame, 0xFFF, 12);
    bitBufferPutBits(frame, 1, 1); // ID
    bitBufferPutBits(frame, 0, 2); // layer
    // This bit says that protection is absent, hence the inversion.
    bitBufferPutBits(frame, header->crcOn ? 0 : 1, 1);
    bitBufferPutBits(frame, static_cast<uint32_t>(header->profile), 2);
    bitBufferPutBits(frame, static_cast<uint32_t>(header->sampleRateIndex), 4);
    bitBufferPutBits(frame, 0, 1); // private bit
    bitBufferPutBits(frame, static_cast<uint32_t>(header->channelConfig), 3);
    bitBufferPutBits(frame, static_cast<uint32_t>(header->originalCopy), 1);
    bitBufferPutBits(frame, static_cast<uint32_t>(header->home), 1);
    bitBufferPutBits(frame, 0, 1); // copyright identification bit
    bitBufferPutBits(frame, 0, 1); // copyright identification start
    // Both fields must keep their widths of 13 and 11 bits; with them the fields up to the block
    // count add up to the 56 bits of ADTS_HEADER_BITS.
    bitBufferPutMarker(frame, ADTS_MARKER_FRAME_LENGTH, 0, 13);
    bitBufferPutMarker(frame, ADTS_MARKER_FULLNESS, ADTS_FULLNESS_VARIABLE, 11);
    bitBufferPutBits(frame, 0, 2); // one raw data block
    // Closed before the CRC word is reserved, so the checksum does not cover its own 16 bits.
    if (slot >= 0)
        crcRegionEnd(regions, frame, slot);
    if (header->crcOn)
        bitBufferPutBits(frame, 0, 16);
}

int finishAdtsHeader(const AdtsHeader* header, BitBuffer* frame, int frameBits, int reservoirBits)
{
    const int bytes = frameBits / 8;
    // The length is what was written, so a decoder finds the next sync word whatever the budget said.
    bitBufferFillMarker(frame, ADTS_MARKER_FRAME_LENGTH, static_cast<uint32_t>(bytes & 0x1FFF));
    // Fullness is counted in units of 32 bits per channel, rounded up. With 10000 reservoir bits,
    // 3000 frame bits and 2 channels, 7000 / 2 = 3500 gives 110. The limits below keep the result
    // within the 11-bit field.
    int fullness = ((reservoirBits - frameBits) / header->channels + 31) / 32;
    if (fullness < 0)
        fullness = 0;
    if (fullness > ADTS_FULLNESS_VARIABLE)
        fullness = ADTS_FULLNESS_VARIABLE;
    bitBufferFillMarker(frame, ADTS_MARKER_FULLNESS, static_cast<uint32_t>(fullness));
    return bytes;
}

int writeAdifHeader(int sampleRate, int channelMode, int bitRate, int originalCopy, int home,
                    unsigned char comment, BitBuffer* frame)
{
    const int index = adtsSampleRateIndex(sampleRate);
    // Mode 4 is refused here although the ADTS set-up accepts it. Nothing has been written yet at
    // this point.
    if (index < 0 || (channelMode != 1 && channelMode != 2 && channelMode != 3 && channelMode != 5))
        return 1;
    // Padding is counted from here, so the header need not start at a multiple of 8 in the buffer.
    const int start = bitBufferGetBitCount(frame);
    for (const char c : {'A', 'D', 'I', 'F'})
        bitBufferPutBits(frame, static_cast<uint32_t>(c), 8);
    bitBufferPutBits(frame, 0, 1); // no copyright id
    bitBufferPutBits(frame, static_cast<uint32_t>(originalCopy & 1), 1);
    bitBufferPutBits(frame, static_cast<uint32_t>(home & 1), 1);
    bitBufferPutBits(frame, 0, 1); // constant rate
    bitBufferPutBits(frame, static_cast<uint32_t>(bitRate) & 0x7FFFFF, 23);
    bitBufferPutBits(frame, 0, 4);  // one program configuration
    bitBufferPutBits(frame, 0, 20); // adif_buffer_fullness

    // program_config_element
    const int fronts = channelMode == 5 ? 2 : 1;
    bitBufferPutBits(frame, 0, 4); // tag
    bitBufferPutBits(frame, 1, 2); // low-complexity profile
    bitBufferPutBits(frame, static_cast<uint32_t>(index), 4);
    bitBufferPutBits(frame, static_cast<uint32_t>(fronts), 4);
    bitBufferPutBits(frame, 0, 4); // side
    bitBufferPutBits(frame, 0, 4); // back
    bitBufferPutBits(frame, 0, 2); // lfe
    bitBufferPutBits(frame, 0, 3); // data
    bitBufferPutBits(frame, 0, 4); // coupling
    bitBufferPutBits(frame, 0, 3); // no mono, stereo or matrix mixdown
    for (int i = 0; i < fronts; ++i)
    {
        // Modes 2 and 3 list one channel pair; mode 5 lists two single elements, told apart by
        // tags 0 and 1.
        const int isCpe = (channelMode == 2 || channelMode == 3) ? 1 : 0;
        bitBufferPutBits(frame, static_cast<uint32_t>(isCpe), 1);
        bitBufferPutBits(frame, static_cast<uint32_t>(i), 4);
    }
    // One front element ends at bit 122 and takes 6 bits of padding, two end at 127 and take 1;
    // the comment length thus starts at bit 128 either way.
    const int used = (bitBufferGetBitCount(frame) - start) % 8;
    if (used != 0)
        bitBufferPutBits(frame, 0, 8 - used);
    bitBufferPutBits(frame, 1, 8); // comment_field_bytes
    bitBufferPutBits(frame, comment, 8);
    return 0;
}
