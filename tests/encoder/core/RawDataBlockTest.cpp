// The raw data block writer and both transports, checked field by field against hand-read bit
// strings and, for the standard layout, by Debian's faad and ffmpeg decoding synthetic frames.
#include "RawDataBlock.h"
#include "AdtsHeader.h"
#include "BitStrings.h"
#include "DecoderPeer.h"
#include "Latm.h"
#include "PsyOutChannel.h"
#include "SectionData.h"
#include "SwbTables.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{

// Takes the whole content of the buffer as bytes. The size is rounded up from the bit count, so 13
// bits give 2 bytes, and the alignment fills the last byte before it is read. The stream builder
// reuses one buffer for the header and all frames, so it relies on each drain leaving nothing
// behind.
std::vector<uint8_t> drain(BitBuffer* b)
{
    std::vector<uint8_t> out(static_cast<size_t>((bitBufferGetBitCount(b) + 7) / 8));
    bitBufferByteAlign(b);
    bitBufferReadBytes(b, out.data(), static_cast<int>(out.size()));
    return out;
}

// One synthetic coded channel: random small values in the lower bands, one escape value, and
// scalefactors that wander by a few steps.
struct SynthChannel
{
    std::vector<int> q = std::vector<int>(1024, 0);
    int maxValue[64] = {};
    int scf[64] = {};
    int offsets[65] = {};
    SectionData sections{};
    TnsInfo tns{};
    // Holds pointers into this object's own arrays, so the object must stay in place and alive
    // until the writer has returned.
    RdbChannel channel{};

    // Fills the channel in dependency order: band offsets, then scalefactors and values, then each
    // band's maximum, and from these the sections. The random engine belongs to the caller and
    // moves on with each channel, so the order of the builds decides their content.
    void build(std::mt19937& rng, int windowSequence, BitCountScratch* scratch, bool withTns, int seedGain)
    {
        const SwbTable* t = swbTableForRate(44100);
        const bool isShort = windowSequence == WINDOW_SEQUENCE_SHORT;
        int groups = 1;
        int groupLen[8] = {1};
        int perGroup = t->longBandCount;
        if (isShort)
        {
            // The eight short windows are split 3 + 3 + 2, so that groups of different lengths
            // occur in one frame.
            groups = 3;
            groupLen[0] = 3;
            groupLen[1] = 3;
            groupLen[2] = 2;
            perGroup = t->shortBandCount;
        }
        int sfbCnt = groups * perGroup;
        int line = 0;
        int band = 0;
        for (int g = 0; g < groups; ++g)
            for (int b = 0; b < perGroup; ++b)
            {
                offsets[band++] = line;
                // A short band holds the lines of all windows of its group: a band 4 lines wide in
                // a group of 3 takes 12 lines.
                line += isShort ? groupLen[g] * (t->shortOffsets[b + 1] - t->shortOffsets[b])
                                : t->longOffsets[b + 1] - t->longOffsets[b];
            }
        // The end of the last band, since a band's lines are read as offsets[i] up to offsets[i +
        // 1]; this is why offsets has one entry more than the other band arrays.
        offsets[band] = line;
        // The top bands of each group stay uncoded, and their values stay zero. In long windows 40
        // coded bands exceed 31, so a section can become long enough to need a length escape.
        const int maxSfb = isShort ? perGroup - 3 : 40;
        std::uniform_int_distribution<int> small(-3, 3);
        std::uniform_int_distribution<int> step(-4, 4);
        int s = 10;
        for (int g = 0; g < groups; ++g)
            for (int b = 0; b < maxSfb; ++b)
            {
                const int i = g * perGroup + b;
                // The value is carried across groups as well. Steps of at most 4 within 0 to 60
                // keep every difference between neighbours inside the plus or minus 60 that the
                // scalefactor codebook can express.
                s = std::max(0, std::min(60, s + step(rng)));
                scf[i] = s;
                // Bands 5, 12, 19 and so on are all zero, which puts empty bands between coded
                // ones. The lowest four bands get values up to 12 in magnitude, the others up to
                // 3.
                const bool silent = (b % 7) == 5;
                for (int k = offsets[i]; k < offsets[i + 1]; ++k)
                    q[static_cast<size_t>(k)] = silent ? 0 : small(rng) * (b < 4 ? 4 : 1);
            }
        // Must come before the maxima are taken, or band 1 would be given a codebook too small for
        // this line.
        q[static_cast<size_t>(offsets[1])] = 900; // forces the escape book
        for (int i = 0; i < sfbCnt; ++i)
        {
            int m = 0;
            for (int k = offsets[i]; k < offsets[i + 1]; ++k)
                m = std::max(m, std::abs(q[static_cast<size_t>(k)]));
            maxValue[i] = (i % perGroup) < maxSfb ? m : 0;
        }
        // Needs the values, maxima, scalefactors and offsets complete; the sections it fills in
        // are what the writer later follows.
        countChannelBits(scratch, q.data(), maxValue, scf, windowSequence, sfbCnt, maxSfb, perGroup, offsets,
                         &sections);
        if (withTns)
        {
            // One filter of order 4 in window 0 only; the stream asks for it just in frames that
            // are not short.
            tns.numOfFilters[0] = 1;
            tns.coefRes[0] = 4;
            tns.length[0] = 20;
            tns.order[0] = 4;
            tns.direction[0] = 0;
            tns.coefCompress[0] = 0;
            const int coefs[4] = {3, -2, 1, -1};
            for (int i = 0; i < 4; ++i)
                tns.coef[0][i] = coefs[i];
        }
        channel.sections = &sections;
        channel.quantSpec = q.data();
        channel.maxValueInSfb = maxValue;
        channel.scalefactors = scf;
        channel.sfbOffset = offsets;
        channel.globalGain = seedGain;
        channel.windowShape = 0;
        channel.groupingMask = isShort ? groupingMaskOf(groups, groupLen) : 0;
        channel.tns = withTns ? &tns : nullptr;
    }
};

// A run of frames through the writer: long, start, short, stop, long, ... with TNS on some.
struct SynthStream
{
    int channels;
    // The fixed seed makes two streams with the same channel count produce the same frames, which
    // lets a test write one frame in two layouts and compare the sizes.
    std::mt19937 rng{7};
    BitCountScratch* scratch = nullptr;
    AlignBitSource* align = nullptr;
    BitBuffer* frame = bitBufferCreate(64000 * 2);
    std::vector<int> msFlags = std::vector<int>(64, 0);

    explicit SynthStream(int ch) : channels(ch)
    {
        createBitCountScratch(&scratch);
        createAlignBitSource(&align);
    }
    ~SynthStream()
    {
        deleteBitCountScratch(&scratch);
        deleteAlignBitSource(&align);
        bitBufferDelete(&frame);
    }

    // Writes frame i; returns 0 or the writer's failure.
    int write(int i, int layout, const AdtsHeader* adts, CrcRegion* regions, int fillBits, int* bits)
    {
        // Long windows reach short ones only through a start window and return through a stop
        // window, so this cycle gives a decoder a legal sequence at every frame, including from
        // stop back to long.
        static const int sequence[4] = {WINDOW_SEQUENCE_LONG, WINDOW_SEQUENCE_START, WINDOW_SEQUENCE_SHORT,
                                        WINDOW_SEQUENCE_STOP};
        const int seq = sequence[i % 4];
        // TNS is set in frames 0, 5, 15 and 20 of a 24-frame run; frame 10 would be due too but is
        // short. The channels live on this stack frame, and the frame description only points to
        // them, so writing has to finish before the return.
        SynthChannel c[2];
        for (int ch = 0; ch < channels; ++ch)
            c[ch].build(rng, seq, scratch, i % 5 == 0 && seq != WINDOW_SEQUENCE_SHORT, -60);
        RdbFrame data{};
        data.elementCount = 1;
        RdbElement& e = data.elements[0];
        e.channels = channels;
        e.firstChannel = 0;
        e.secondChannel = 1;
        e.kind = channels == 2 ? 1 : 0;
        e.commonWindow = 1;
        e.msMaskType = channels == 2 ? 1 : 0;
        // Every third band is flagged, shifted from frame to frame: bands 0, 3, 6 in frame 0 and
        // bands 2, 5, 8 in frame 1.
        for (size_t k = 0; k < msFlags.size(); ++k)
            msFlags[k] = static_cast<int>((k * 7 + static_cast<size_t>(i)) % 3 == 0);
        e.msFlags = msFlags.data();
        data.channels[0] = &c[0].channel;
        data.channels[1] = channels == 2 ? &c[1].channel : nullptr;
        RdbOptions o{};
        o.layout = layout;
        o.adts = adts;
        o.crcRegions = regions;
        o.fillBits = fillBits;
        o.reservoirBits = 6144;
        return writeRawDataBlock(frame, bits, data, o, align);
    }
};

TEST(RawDataBlock, FillElementsSpendWhatTheBudgetGives)
{
    struct Case
    {
        int fill;
        int written;
        const char* firstBits; // id and count fields
    };
    // An element costs 3 id bits and 4 count bits, so a budget of 6 writes nothing and 15 carries
    // one byte. Count 15 adds an 8-bit escape, and the payload is 15 + escape - 1 bytes: 127 bits
    // are 15 of header and 14 bytes with escape 0, 2167 are 15 of header and 269 bytes with escape
    // 255, the most one element can hold.
    const Case cases[] = {
        {6, 0, ""},
        {7, 7, "1100000"},
        {15, 15, "1100001"},
        {127, 127, "110111100000000"},
        {2167, 2167, "110111111111111"},
    };
    for (const Case& c : cases)
    {
        BitBuffer* b = bitBufferCreate(8000);
        EXPECT_EQ(writeFillElements(c.fill, b), c.written) << c.fill;
        const std::string bits = bitsOf(b);
        EXPECT_EQ(static_cast<int>(bits.size()), c.written);
        EXPECT_EQ(bits.substr(0, std::string(c.firstBits).size()), c.firstBits) << c.fill;
        bitBufferDelete(&b);
    }
}

TEST(RawDataBlock, AlignmentBitsComeFromTheCyclicSource)
{
    AlignBitSource* a = nullptr;
    ASSERT_EQ(createAlignBitSource(&a), 0);
    std::vector<int> first;
    int start = 0;
    int bit = 0;
    // The first pass records one full period and expects the start flag at its first bit only; the
    // second must repeat the same bits. Two whole periods also bring the position back to 0, on
    // which the positions checked below depend.
    for (int i = 0; i < RDB_ALIGN_PERIOD; ++i)
    {
        nextAlignBit(a, &start, &bit);
        EXPECT_EQ(start, i == 0 ? 1 : 0);
        first.push_back(bit);
    }
    for (int i = 0; i < RDB_ALIGN_PERIOD; ++i)
    {
        nextAlignBit(a, nullptr, &bit);
        EXPECT_EQ(bit, first[static_cast<size_t>(i)]);
    }
    // A frame 3 bits short of a byte takes 3 bits; an aligned one none.
    BitBuffer* b = bitBufferCreate(800);
    int total = 0;
    RdbFrame empty{};
    RdbOptions o{};
    o.layout = RDB_LAYOUT_COMPACT;
    // The empty compact frame writes nothing of its own, so the 3 bits counted are alignment
    // alone; the 5 already in the buffer are not part of the total.
    bitBufferPutBits(b, 0, 5);
    ASSERT_EQ(writeRawDataBlock(b, &total, empty, o, a), 0);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(bitBufferGetBitCount(b), 8);
    EXPECT_EQ(alignBitPosition(a), 3);
    bitBufferReset(b);
    total = 0;
    bitBufferPutBits(b, 0, 8);
    ASSERT_EQ(writeRawDataBlock(b, &total, empty, o, a), 0);
    EXPECT_EQ(alignBitPosition(a), 3);
    bitBufferDelete(&b);
    deleteAlignBitSource(&a);
}

TEST(RawDataBlock, SectionLengthsEscapeAndTnsFollowTheLayout)
{
    // A long window: sections of 40 bands escape as 31 + 9; TNS without n_filt in the compact
    // layout, with a 2-bit n_filt in the standard one.
    TnsInfo tns{};
    // Resolution 3 is written as flag 0, length 5 as 000101 and order 1 as 00001; the two zero
    // bits are direction and compression, and the coefficient -1 becomes 111 in 3-bit two's
    // complement.
    tns.numOfFilters[0] = 1;
    tns.coefRes[0] = 3;
    tns.length[0] = 5;
    tns.order[0] = 1;
    tns.coef[0][0] = -1;
    BitBuffer* b = bitBufferCreate(800);
    EXPECT_EQ(writeTnsData(&tns, WINDOW_SEQUENCE_LONG, 0, b), 1 + 1 + 6 + 5 + 2 + 3);
    EXPECT_EQ(bitsOf(b), "1"
                         "0"
                         "000101"
                         "00001"
                         "00"
                         "111");
    // Reading the bit string empties the buffer, so each expected string starts with the latest
    // write.
    EXPECT_EQ(writeTnsData(&tns, WINDOW_SEQUENCE_LONG, 1, b), 1 + 2 + 1 + 6 + 5 + 2 + 3);
    EXPECT_EQ(bitsOf(b), "1"
                         "01"
                         "0"
                         "000101"
                         "00001"
                         "00"
                         "111");
    // Without TNS data the presence bit is all that is written, even in the layout that has a
    // filter count.
    EXPECT_EQ(writeTnsData(nullptr, WINDOW_SEQUENCE_SHORT, 1, b), 1);
    bitBufferDelete(&b);

    SectionData s{};
    s.windowSequence = WINDOW_SEQUENCE_LONG;
    s.noOfGroups = 1;
    s.noOfSections = 2;
    s.section[0] = {0, 0, 40, 0};
    s.section[1] = {0, 40, 31, 0};
    // Each section takes 4 codebook bits and two 5-bit lengths, 14 bits. A length field of 31
    // announces another one, so the section of exactly 31 bands is written as 31 + 0.
    s.sideInfoBits = sectionSideInfoBits(40, 0) + sectionSideInfoBits(31, 0);
    s.firstScf = 0;
    std::vector<int> zeros(1024, 0);
    // The sections cover 40 + 31 = 71 bands, which need 72 offsets.
    int offsets[72];
    for (int i = 0; i < 72; ++i)
        offsets[i] = i * 4;
    RdbChannel c{&s, zeros.data(), zeros.data(), zeros.data(), offsets, 0, 0, 0, nullptr};
    b = bitBufferCreate(800);
    ASSERT_EQ(writeIcs(c, 0, 0, b), 0);
    EXPECT_EQ(bitsOf(b), "10100000"
                         "0000"
                         "11111"
                         "01001"
                         "0000"
                         "11111"
                         "00000");
    s.sideInfoBits += 1; // a count that disagrees with the writer fails the channel
    EXPECT_EQ(writeIcs(c, 0, 0, b), 1);
    bitBufferDelete(&b);
}

TEST(RawDataBlock, CompactLayoutCarriesNoIdsTagsOrEnd)
{
    SynthStream mono(1);
    int bits = 0;
    ASSERT_EQ(mono.write(0, RDB_LAYOUT_COMPACT, nullptr, nullptr, 0, &bits), 0);
    const std::string compact = bitsOf(mono.frame);
    // Arrangement code 0, two reserved bits, window sequence 0, max_sfb 40 in 6 bits.
    EXPECT_EQ(compact.substr(0, 13), "000"
                                     "00"
                                     "00"
                                     "101000");
    bits = 0;
    SynthStream mono2(1);
    ASSERT_EQ(mono2.write(0, RDB_LAYOUT_STANDARD, nullptr, nullptr, 0, &bits), 0);
    const std::string standard = bitsOf(mono2.frame);
    EXPECT_EQ(standard.substr(0, 7), "000"
                                     "0000"); // SCE id, tag 0
    // The standard frame holds ids, tag, ics_info, pulse, gain-control and END on top: 3+4 + 2 + 2
    // (reserved bit, shape) + 1 (predictor) + 2 + 3 = 17 bits more before alignment.
    EXPECT_GE(standard.size(), compact.size() + 8);
}

// Builds a stream of frames in a transport; returns the bytes.
std::vector<uint8_t> synthStream(int channels, int transport, bool crc, int frames, std::vector<int>* lengths)
{
    SynthStream s(channels);
    std::vector<uint8_t> out;
    AdtsHeader adts{};
    CrcRegion regions[CRC_REGION_SLOTS];
    setupAdtsHeader(&adts, 44100, channels == 2 ? 2 : 1, channels, 128000, crc ? 1 : 0, 0, 0);
    // Stays null for ADTS and ADIF, and the frame loop picks its path by that.
    LatmContext* latm = nullptr;
    if (transport == 2 || transport == 3)
    {
        EXPECT_EQ(latmOpen(&latm, 0, 0, 8, 1, transport == 3), nullptr);
        latmSetStreamParams(latm, 44100, 128000, channels, 1024, 2972);
    }
    if (transport == 1)
    {
        // The ADIF header appears once, ahead of all frames, and is not counted in the lengths.
        EXPECT_EQ(writeAdifHeader(44100, channels == 2 ? 2 : 1, 128000, 0, 0, 0x2A, s.frame), 0);
        auto header = drain(s.frame);
        out.insert(out.end(), header.begin(), header.end());
    }
    for (int i = 0; i < frames; ++i)
    {
        int bits = 0;
        // The fill budget cycles through 0, 137, 260, 7, 130 and 267 bits, so frames without fill,
        // with an empty fill element and with escaped counts all occur.
        EXPECT_EQ(s.write(i, RDB_LAYOUT_STANDARD, transport == 0 ? &adts : nullptr, regions,
                          (i % 3) * 130 + 7 * (i % 2), &bits),
                  0);
        std::vector<uint8_t> bytes;
        if (latm != nullptr)
        {
            bytes.resize(9000);
            int n = 0;
            EXPECT_EQ(latmWriteFrame(latm, s.frame, 6144, bytes.data(), 9000, &n, channels), nullptr);
            bytes.resize(static_cast<size_t>(n));
            if (transport == 2)
            {
                // A plain LATM stream carries no sync; the test wraps it as the LOAS layer would.
                std::vector<uint8_t> sync = {0x56, static_cast<uint8_t>(0xE0 | (n >> 8)),
                                             static_cast<uint8_t>(n)};
                // The three bytes are the 11-bit sync word 0x2B7 and a 13-bit length: a payload of
                // 300 bytes gives 56 E1 2C.
                bytes.insert(bytes.begin(), sync.begin(), sync.end());
            }
        }
        else
        {
            bytes = drain(s.frame);
            // The checksum sits in the header, ahead of most of the data it covers, so it can be
            // put in only when the frame's bytes are complete. The regions were noted by the
            // writer while it wrote this frame.
            if (transport == 0 && crc)
                computeFrameCrc(bytes.data(), static_cast<int>(bytes.size()), regions, &adts.crc,
                                adts.crcTable);
        }
        if (lengths != nullptr)
            lengths->push_back(static_cast<int>(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    latmClose(&latm);
    return out;
}

TEST(RawDataBlock, AdtsFramesCarryTheirWrittenLengthAndAVerifiableCrc)
{
    std::vector<int> lengths;
    const std::vector<uint8_t> stream = synthStream(1, 0, true, 12, &lengths);
    size_t p = 0;
    for (int length : lengths)
    {
        ASSERT_LE(p + 9, stream.size());
        EXPECT_EQ(stream[p], 0xFF);
        EXPECT_EQ(stream[p + 1] & 0xF6, 0xF0); // sync, ID 1, layer 0, protection present
        // The 13-bit length is spread over three bytes as 2 + 8 + 3 bits: for 300 the parts are 0,
        // 37 and 4, and 37 * 8 + 4 = 300.
        const int field = ((stream[p + 3] & 3) << 11) | (stream[p + 4] << 3) | (stream[p + 5] >> 5);
        EXPECT_EQ(field, length);
        std::vector<uint8_t> frame(stream.begin() + static_cast<long>(p),
                                   stream.begin() + static_cast<long>(p) + length);
        // Header (56 bits), then the single channel element's first 192 bits from its tag (the
        // synthetic elements are all longer than that).
        uint16_t crc = serialCrc16(0xFFFF, frame, 0, 56, 56);
        const int total = length * 8;
        // The header with its checksum takes 9 bytes, or 72 bits, and the 3-bit element id is
        // skipped as well. The checksum's own 16 bits, 56 to 71, belong to neither region.
        const int start = 72 + 3;
        crc = serialCrc16(crc, frame, start, 192, std::min(192, total - start));
        EXPECT_EQ((frame[7] << 8) | frame[8], crc);
        p += static_cast<size_t>(length);
    }
    // The frames must fill the stream exactly, with no bytes between or after them.
    EXPECT_EQ(p, stream.size());
}

struct TransportCase
{
    const char* name;
    int channels;
    int transport; // 0 ADTS, 1 ADIF, 2 LATM (wrapped for the decoder), 3 LOAS
    bool crc;
};

class SynthDecode : public ::testing::TestWithParam<TransportCase>
{
};

TEST_P(SynthDecode, StandardLayoutDecodesWithoutErrors)
{
    const TransportCase& c = GetParam();
    // Six rounds of the four window sequences, which also take in every fill budget and the TNS
    // frames.
    const int frames = 24;
    const std::vector<uint8_t> stream = synthStream(c.channels, c.transport, c.crc, frames, nullptr);
    // ffmpeg reads ADTS and LOAS but not ADIF; faad reads ADTS and ADIF but not LOAS.
    if (c.transport != 1)
    {
        const std::string format = c.transport >= 2 ? "loas" : "aac";
        const DecodeResult ff = decodeWithFfmpeg(stream, std::string("synth-") + c.name, format);
        EXPECT_EQ(ff.exitCode, 0);
        EXPECT_EQ(ff.errors, "");
        EXPECT_EQ(ff.channels, c.channels);
        EXPECT_EQ(ff.sampleRate, 44100);
        // The count is exact, with channels interleaved: 24 frames of stereo give 24 * 1024 * 2 =
        // 49152 samples, so a dropped frame fails here even if no error was reported.
        EXPECT_EQ(static_cast<int>(ff.pcm.size()), frames * 1024 * c.channels);
    }
    if (c.transport <= 1)
    {
        const DecodeResult fa = decodeWithFaad(stream, std::string("synth-") + c.name);
        EXPECT_TRUE(faadClean(fa)) << fa.errors;
        EXPECT_EQ(fa.sampleRate, 44100);
        // faad gives mono streams two equal channels (it cannot rule out parametric stereo).
        EXPECT_EQ(fa.channels, 2);
        // One frame fewer than was written is accepted here: 23 * 1024 * 2 = 47104 samples.
        EXPECT_GE(static_cast<int>(fa.pcm.size()), (frames - 1) * 1024 * 2);
    }
}

// The case name becomes the end of the test's name, where googletest allows only letters, digits
// and underscores; it also labels the decoder runs, so it has to be unique.
INSTANTIATE_TEST_SUITE_P(
    Transports, SynthDecode,
    ::testing::Values(TransportCase{"adts_mono", 1, 0, false}, TransportCase{"adts_stereo", 2, 0, false},
                      TransportCase{"adts_crc_mono", 1, 0, true},
                      TransportCase{"adts_crc_stereo", 2, 0, true}, TransportCase{"adif_stereo", 2, 1, false},
                      TransportCase{"latm_mono", 1, 2, false}, TransportCase{"loas_stereo", 2, 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
