// LATM/LOAS framing: headers, payload lengths, configuration period, failures.
#include "Latm.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Owns a context and a payload buffer for one test. Its frame method plays the caller's part: fill
// the payload, write one frame, empty the payload again.
struct Latm
{
    LatmContext* c = nullptr;
    BitBuffer* payload = bitBufferCreate(80000);
    Latm(int period, int loas, int outOfBand = 0)
    {
        EXPECT_EQ(latmOpen(&c, 0, outOfBand, period, 1, loas), nullptr);
        latmSetStreamParams(c, 22050, 48000, 2, 1024, 2229);
    }
    ~Latm()
    {
        latmClose(&c);
        bitBufferDelete(&payload);
    }
    // Returns the bytes of one frame, or an empty vector if writing fails. The payload repeats
    // 000111, so its first 16 bits are 0x1C 0x71, a pattern in which a shift by one bit shows.
    std::vector<uint8_t> frame(int payloadBits, int reservoirBits = 6144, const ErrorRecord** error = nullptr)
    {
        for (int i = 0; i < payloadBits; ++i)
            bitBufferPutBits(payload, (i / 3) & 1, 1);
        std::vector<uint8_t> out(9000, 0xEE);
        int n = -1;
        const ErrorRecord* e = latmWriteFrame(c, payload, reservoirBits, out.data(), 9000, &n, 2);
        if (error != nullptr)
            *error = e;
        // Done after a failure too, so that refused payload bits do not end up in the next frame.
        bitBufferReset(payload);
        out.resize(static_cast<size_t>(e == nullptr ? n : 0));
        return out;
    }
};

TEST(Latm, LoasHeaderCountsTheBytesThatFollow)
{
    Latm l(0, 1);
    for (int bits : {8, 800, 2040, 2048, 16000})
    {
        const std::vector<uint8_t> f = l.frame(bits);
        ASSERT_GE(f.size(), 3u);
        EXPECT_EQ(f[0], 0x56);
        EXPECT_EQ(f[1] & 0xE0, 0xE0);
        // The length is 13 bits wide, 5 in the second byte and 8 in the third, and leaves out the
        // 3 header bytes themselves.
        EXPECT_EQ(((f[1] & 0x1F) << 8) | f[2], static_cast<int>(f.size()) - 3) << bits;
    }
}

TEST(Latm, PayloadLengthInfoAndSameStreamMux)
{
    // Configuration only in frame 0 (period 0): later frames are the bit 1, the length bytes, the payload.
    struct Case
    {
        int bits;
        std::vector<uint8_t> lengthBytes;
    };
    // The length is a sum of bytes in which 255 means that another one follows. 2040 bits are 255
    // bytes and need a closing 0; 2048 bits are 256 bytes, 255 + 1.
    const Case cases[] = {{8, {1}}, {2040, {255, 0}}, {2048, {255, 1}}};
    for (const Case& c : cases)
    {
        Latm l(0, 0);
        const std::vector<uint8_t> first = l.frame(c.bits);
        EXPECT_EQ(first[0] >> 7, 0); // useSameStreamMux 0: configuration follows
        const std::vector<uint8_t> f = l.frame(c.bits);
        EXPECT_EQ(f[0] >> 7, 1);
        // After the one bit, the length bytes.
        for (size_t i = 0; i < c.lengthBytes.size(); ++i)
        {
            // The leading bit shifts everything by one, so each length byte straddles two bytes of
            // the frame.
            const int byte = ((f[i] << 1) | (f[i + 1] >> 7)) & 0xFF;
            EXPECT_EQ(byte, c.lengthBytes[i]) << c.bits;
        }
        EXPECT_EQ(static_cast<int>(f.size()),
                  (1 + 8 * static_cast<int>(c.lengthBytes.size()) + c.bits + 7) / 8);
    }
}

TEST(Latm, ConfigurationEveryPeriodFrames)
{
    Latm l(4, 0);
    for (int i = 0; i < 10; ++i)
    {
        // Both queries describe the frame about to be written, so they must come before the call
        // that writes it.
        EXPECT_EQ(latmIsConfigFrame(l.c), i % 4 == 0 ? 1 : 0);
        EXPECT_EQ(latmGetHeaderBits(l.c), i % 4 == 0 ? 48 : 8); // 46 and 1 bits, whole bytes
        const std::vector<uint8_t> f = l.frame(800);
        EXPECT_EQ(f[0] >> 7, i % 4 == 0 ? 0 : 1) << i;
    }
}

TEST(Latm, BufferFullnessSaturatesAtTheVariableValue)
{
    // In-band configuration: useSameStreamMux(1) + 15 + ASC 13 + GA 4 + frameLengthType 3 = bit 36
    // starts latmBufferFullness.
    auto fullness = [](const std::vector<uint8_t>& f)
    {
        int v = 0;
        for (int i = 0; i < 8; ++i)
        {
            // Position 36 is the fifth bit of byte 4, so the field spans the low half of byte 4
            // and the high half of byte 5.
            const int pos = 36 + i;
            v = (v << 1) | ((f[static_cast<size_t>(pos / 8)] >> (7 - pos % 8)) & 1);
        }
        return v;
    };
    struct Case
    {
        int reservoir;
        int expected;
    };
    // 800 payload bits give a frame of 107 bytes (856 bits): (reservoir - 856) / 64.
    const Case cases[] = {
        {6144, 82}, {856 + 64 * 254, 254}, {856 + 64 * 300, 255}, {1000000, 255}, {64, 255}};
    // For 6144 this is 5288 / 64, rounded down to 82. A quotient of 300 ends at 255, and so does a
    // reservoir of 64, which is smaller than the frame.
    for (const Case& c : cases)
    {
        Latm l(0, 0);
        EXPECT_EQ(fullness(l.frame(800, c.reservoir)), c.expected) << c.reservoir;
    }
}

TEST(Latm, OutOfBandConfigurationAndFailures)
{
    Latm l(0, 0, 1);
    std::vector<uint8_t> out(64);
    int bits = 0;
    EXPECT_EQ(latmWriteStreamMuxConfig(l.c, out.data(), &bits, 1), nullptr);
    EXPECT_EQ(bits, 17);
    // object type 2, index 7 (22050), channels 2, GA bits 0010
    EXPECT_EQ(out[0], 0x13);
    // The fields 00010 0111 0010 0010 join up to 0001 0011, 1001 0001 and a last 0, which starts
    // the third byte.
    EXPECT_EQ(out[1], 0x91);
    EXPECT_EQ(out[2], 0x00);
    EXPECT_EQ(latmWriteStreamMuxConfig(l.c, out.data(), &bits, 0), nullptr);
    EXPECT_EQ(bits, 15 + 17 + 3 + 8 + 2);
    // Out of band, a frame is just the length bytes and the payload.
    EXPECT_EQ(l.frame(16).size(), 3u);

    // 12 payload bits are no whole number of bytes, and the frame is refused. The pointer starts
    // as null so that the error must come from this call.
    const ErrorRecord* error = nullptr;
    EXPECT_TRUE(l.frame(12, 6144, &error).empty());
    EXPECT_NE(error, nullptr);
    // The failed frame left nothing behind: the next one is clean.
    EXPECT_EQ(l.frame(16), (std::vector<uint8_t>{2, 0x1C, 0x71}));
    EXPECT_NE(latmWriteFrame(l.c, nullptr, 0, out.data(), 64, &bits, 2), nullptr);
    // A refused latmOpen still leaves a pointer that latmClose takes.
    LatmContext* none = nullptr;
    EXPECT_NE(latmOpen(&none, 0, 0, 0, 2, 0), nullptr);
    latmClose(&none);
    // The channel value 7 is refused when the configuration is written; the setter's own result is
    // not looked at here.
    latmSetStreamParams(l.c, 22050, 48000, 7, 1024, 2229);
    EXPECT_NE(latmWriteStreamMuxConfig(l.c, out.data(), &bits, 1), nullptr);
}

} // namespace
