// The payload writer: exact leading bits, counted bits equal written bits, the extension's size
// field and fill, and the buffers' capacity.
#include "PayloadWriter.h"
#include "SbrTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace
{

// Writes SBR elements and extensions into bit buffers, then reads them back to compare exact bits,
// counts and fill. The frame tests open an encoder, give each coded channel a minimal frame
// through the fill helper, set the header and layout switches, and only then call the writer,
// which records its totals in the payload. Reading takes bits out of a buffer, so a test that
// needs the full bit count has to ask for it before reading. This helper returns the next n bits
// as text, first bit first.
std::string takeBits(BitBuffer* b, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += bitBufferGetBits(b, 1) ? '1' : '0';
    return s;
}

// One FIXFIX envelope, frequency coded, zero deltas.
void fillSimpleFrame(SbrEnvData* d, const SbrCommonData* common)
{
    // The channel data keeps only a pointer to the grid, so the grid must outlive this call. All
    // channels and tests share this one object.
    static SbrGridInfo grid{};
    grid.numTimeSlots = 16;
    grid.frameClass = FIXFIX;
    grid.numEnvFixfix = 1;
    d->gridInfo = &grid;
    d->numEnvelopes = 1;
    // The number of envelope values must match the resolution flag the encoder already holds, so
    // it is chosen here and not fixed.
    d->valuesPerEnvelope[0] = d->freqResFixfix ? common->numHighResBands : common->numLowResBands;
    d->envDeltaDir[0] = 0;
    d->noiseDeltaDir[0] = 0;
    d->numNoiseBands = common->numNoiseBands;
}

TEST(PayloadWriter, SingleChannelFrameWithoutHeader)
{
    for (int standard = 0; standard <= 1; ++standard)
    {
        SbrConfig cfg = tunedConfig(1, 24000);
        cfg.standardLayout = standard;
        OpenEncoder e(cfg);
        SbrEnvData* d = &e.enc->channel[0]->envData;
        fillSimpleFrame(d, e.enc->common);
        // Without a header only the flag that says so is counted as header, hence one header bit
        // below.
        e.enc->control->sendHeader = 0;
        const int bits = writeSbrSce(e.enc, e.payload, 0);
        EXPECT_EQ(e.payload->headerBits, 1);
        EXPECT_EQ(bits, e.payload->headerBits + e.payload->dataBits);
        EXPECT_EQ(bitBufferGetBitCount(e.payload->buffer), bits);
        // Header flag, bs_data_extra, the compact layout's fixed bit, FIXFIX, one envelope, resolution.
        std::string lead = "00";
        // The compact layout leads with 8 bits, 0 0 1 00 00 and the resolution; the standard one
        // lacks the third bit and has 7.
        if (!standard)
            lead.append("1");
        lead.append("0000");
        lead.append(d->freqResFixfix ? "1" : "0");
        EXPECT_EQ(takeBits(e.payload->buffer, static_cast<int>(lead.size())), lead)
            << "standard layout " << standard;
    }
}

TEST(PayloadWriter, HeaderFieldsAndCrcFlags)
{
    SbrConfig cfg = tunedConfig(1, 24000);
    cfg.freqScale = 1; // sets header_extra_1
    OpenEncoder e(cfg);
    fillSimpleFrame(&e.enc->channel[0]->envData, e.enc->common);
    e.enc->control->sendHeader = 1;
    writeSbrSce(e.enc, e.payload, 0);
    EXPECT_EQ(e.payload->crcFlag, 0);
    // One flag, then 16 bits that are present in each header (1 + 4 + 4 + 3 + 2 + 2), then the 5
    // bits that header_extra_1 switches on: scale 2, alter 1, noise 2. With header_extra_2 at 0
    // nothing follows them.
    EXPECT_EQ(e.payload->headerBits, 1 + 16 + 5);
    const SbrHeaderData* h = e.enc->header;
    std::string expected = "1";
    expected.append(h->ampRes ? "1" : "0");
    auto bits = [](int v, int n)
    {
        std::string s;
        for (int i = n - 1; i >= 0; --i)
            s += ((v >> i) & 1) ? '1' : '0';
        return s;
    };
    expected.append(bits(h->startFreq, 4));
    expected.append(bits(h->stopFreq, 4));
    expected.append("000"); // crossover band
    expected.append("00");  // reserved
    expected.append("10");  // header_extra_1, header_extra_2
    expected.append("01");  // frequency scale
    expected.append("1");   // alter scale
    expected.append("10");  // noise bands
    EXPECT_EQ(takeBits(e.payload->buffer, 22), expected);
}

// Counting must agree with writing for every layout of the pair element.
TEST(PayloadWriter, CountedBitsEqualWrittenBits)
{
    // The fixed seed keeps the values repeatable. The loops give three layouts, since a split
    // stream is only tried together with coupling.
    std::mt19937 rng(3);
    for (int coupling = 0; coupling <= 1; ++coupling)
        for (int split = 0; split <= coupling; ++split)
        {
            SbrConfig cfg = tunedConfig(2, 40000);
            cfg.splitStream = split;
            cfg.crcFlag = 1;
            OpenEncoder e(cfg);
            e.enc->header->coupling = coupling;
            for (int c = 0; c < 2; ++c)
            {
                SbrEnvData* d = &e.enc->channel[c]->envData;
                fillSimpleFrame(d, e.enc->common);
                // In a coupled pair the second channel carries the balance instead of a level of
                // its own.
                d->balance = coupling && c == 1;
                // The first value is an absolute start level of 0 to 19, the others are
                // differences from -4 to 4. The cast comes before the subtraction because the
                // generator's result is unsigned.
                for (int k = 0; k < d->valuesPerEnvelope[0]; ++k)
                    d->envValues[0][k] =
                        k == 0 ? static_cast<int>(rng() % 20) : static_cast<int>(rng() % 9) - 4;
                d->addHarmonicFlag = c;
            }
            e.enc->control->sendHeader = 1;
            const int counted = countSbrCpe(e.enc, e.payload, 0);
            // Counting must leave the buffer empty, or the write that follows would add to
            // leftover bits.
            EXPECT_EQ(bitBufferGetBitCount(e.payload->buffer), 0);
            const int written = writeSbrCpe(e.enc, e.payload, 0);
            EXPECT_EQ(counted, written);
            EXPECT_EQ(e.payload->crcFlag, 1);
            EXPECT_EQ(e.payload->crcFlag2, 1);
            EXPECT_EQ(bitBufferGetBitCount(e.payload->buffer), e.payload->headerBits + e.payload->dataBits);
            EXPECT_EQ(bitBufferGetBitCount(e.payload->buffer2), e.payload->dataBits2);
            EXPECT_EQ(e.payload->dataBits2 > 0, split == 1);
        }
}

TEST(PayloadWriter, ExtensionSizeEscapeAndFill)
{
    // The size in bytes covers the 2-bit id, the data and the fill. From 15 bytes on, the 4-bit
    // field stays at 15 and 8 more bits hold the rest: 160 + 2 = 162 bits need 21 bytes, so the
    // escape is 6 and the fill 168 - 162 = 6.
    const struct
    {
        int extBits;
        int sizeField;
        int escape; // -1: none
        int fill;
    } cases[] = {
        {6, 1, -1, 0}, // id and data fill one byte exactly
        {7, 2, -1, 7},      {14 * 8 - 2, 14, -1, 0}, {14 * 8 - 1, 15, 0, 7}, // 15 bytes: escape value 0
        {20 * 8, 15, 6, 6},
    };
    for (const auto& c : cases)
    {
        BitBuffer* out = bitBufferCreate(4096);
        BitBuffer* ext = bitBufferCreate(4096);
        for (int i = 0; i < c.extBits; ++i)
            bitBufferPutBits(ext, 1, 1);
        const int bits = writeSbrExtension(out, ext, c.extBits);
        EXPECT_EQ(bitBufferGetBitCount(ext), 0);
        EXPECT_EQ(bits, bitBufferGetBitCount(out));
        EXPECT_EQ(bitBufferGetBits(out, 1), 1u);
        EXPECT_EQ(static_cast<int>(bitBufferGetBits(out, 4)), c.sizeField);
        if (c.escape >= 0)
        {
            EXPECT_EQ(static_cast<int>(bitBufferGetBits(out, 8)), c.escape);
        }
        EXPECT_EQ(bitBufferGetBits(out, 2), 0u);
        const int size = c.sizeField + (c.escape > 0 ? c.escape : 0);
        EXPECT_EQ(2 + c.extBits + c.fill, 8 * size) << c.extBits;
        EXPECT_EQ(bitBufferGetBitCount(out), c.extBits + c.fill);
        // With no extension data only the presence flag remains, one bit, and it is counted even
        // with no output buffer.
        EXPECT_EQ(writeSbrExtension(nullptr, ext, 0), 1);
        bitBufferDelete(&out);
        bitBufferDelete(&ext);
    }
}

TEST(PayloadWriter, PayloadBuffersHoldTheirByteCapacity)
{
    PayloadBuffers* p = createPayloadBuffers(4096);
    ASSERT_NE(p, nullptr);
    // 4096 bytes are 1024 words of 32 bits, which fill the buffer to its last bit without an
    // error.
    for (int i = 0; i < 4096 * 8 / 32; ++i)
        ASSERT_EQ(bitBufferPutBits(p->buffer, 0xA5A5A5A5u, 32), 32);
    EXPECT_EQ(bitBufferGetStatus(p->buffer), nullptr);
    // A write past the end stores nothing, returns 0 and leaves an error status behind, so the
    // clean status has to be checked first.
    EXPECT_EQ(bitBufferPutBits(p->buffer, 1, 1), 0);
    EXPECT_NE(bitBufferGetStatus(p->buffer), nullptr);
    EXPECT_EQ(bitBufferGetFreeBits(p->buffer2), 4096 * 8);
    destroyPayloadBuffers(&p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(createPayloadBuffers(0), nullptr);
    EXPECT_EQ(createPayloadBuffers(-5), nullptr);
}

} // namespace
