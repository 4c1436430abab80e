/*
 * Pins down the frame encoder byte by byte: escaping on its own, the checksum on its own, then
 * whole plain and scrambled frames built from an HdlcFrameHeader. The frame tests give
 * hdlc_build_frame a buffer and its size and take back the frame's length, where 0 means the
 * header or buffer was refused. hdlc_frame_length must agree with that result, since the
 * buffer-limit test sizes its buffer from it. The checksum is also proved in reverse: run over
 * data plus FCS, it must end at a fixed residue.
 */
#include "Hdlc.h"

#include <gtest/gtest.h>

#include <vector>

using Bytes = std::vector<uint8_t>;

TEST(Hdlc, EscapingExamples)
{
    struct Case
    {
        Bytes in, out;
    } cases[] = {
        {{0x7E, 0x7D, 0x41}, {0x7D, 0x5E, 0x7D, 0x5D, 0x41}},
        {{0x41, 0x20, 0x5E}, {0x41, 0x20, 0x5E}},
        {{}, {}},
        {{0x7E, 0x7E}, {0x7D, 0x5E, 0x7D, 0x5E}},
    };
    for (const Case& c : cases)
    {
        // An input byte becomes at most two, so 2 * n is the worst case; the extra byte gives the
        // empty case a real buffer to point at.
        Bytes out(2 * c.in.size() + 1);
        EXPECT_EQ(hdlc_escaped_length(c.in.data(), c.in.size()), c.out.size());
        out.resize(hdlc_escape(c.in.data(), c.in.size(), out.data()));
        EXPECT_EQ(out, c.out);
    }
}

TEST(Hdlc, FcsCheckValueAndGoodResidue)
{
    const Bytes text = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The running value is inverted before it is sent. The cast drops the high bits that ~ sets
    // once the 16-bit value is promoted to int.
    const uint16_t fcs = static_cast<uint16_t>(~hdlc_fcs16(HDLC_FCS_INIT, text.data(), text.size()));
    EXPECT_EQ(fcs, 0x906E);
    Bytes withFcs = text;
    withFcs.push_back(static_cast<uint8_t>(fcs));
    withFcs.push_back(static_cast<uint8_t>(fcs >> 8));
    EXPECT_EQ(hdlc_fcs16(HDLC_FCS_INIT, withFcs.data(), withFcs.size()), HDLC_FCS_GOOD);
}

TEST(Hdlc, PlainFrameExample)
{
    const uint8_t payload[] = {0x41};
    HdlcFrameHeader h;
    h.port = 5;
    h.sequence = 1;
    h.payload = payload;
    h.payloadLength = 1;
    Bytes out(64);
    out.resize(hdlc_build_frame(h, out.data(), out.size()));
    // FCS of 21 05 00 01 00 41 is 0x59C1, sent low byte first.
    EXPECT_EQ(out, (Bytes{0x7E, 0x21, 0x05, 0x00, 0x01, 0x00, 0x41, 0xC1, 0x59}));
    EXPECT_EQ(hdlc_frame_length(h), out.size());
    EXPECT_EQ(hdlc_frame_sequence(out.data(), out.size()), 1);
}

TEST(Hdlc, ScrambledFrameCarriesEcmBlockAndEscapesFields)
{
    const uint8_t ecm[] = {0x7E, 0x01};
    const uint8_t payload[] = {0x7D};
    HdlcFrameHeader h;
    h.type = HDLC_TYPE_SCRAMBLED;
    h.port = 0x7E7D;
    h.sequence = 0x1234;
    h.keySequence = 0x7E;
    h.ecm = ecm;
    h.ecmLength = 2;
    h.payload = payload;
    h.payloadLength = 1;
    Bytes out(64);
    const size_t n = hdlc_build_frame(h, out.data(), out.size());
    ASSERT_GT(n, 0u);
    out.resize(n);
    // After flag and type, 0x03 counts the key sequence and the two ecm bytes before escaping.
    // Then 0x7E leaves as 7D 5E twice (key sequence, first ecm byte), 01 stays as it is, port
    // 0x7E7D goes low byte first as 7D 5D 7D 5E, and the sequence follows as 34 12.
    const Bytes head = {0x7E, 0x26, 0x03, 0x7D, 0x5E, 0x7D, 0x5E, 0x01,
                        0x7D, 0x5D, 0x7D, 0x5E, 0x34, 0x12, 0x7D, 0x5D};
    ASSERT_GE(out.size(), head.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(head.size())), head);
    EXPECT_EQ(hdlc_frame_sequence(out.data(), out.size()), 0x1234);
    // Unescaped, the FCS over everything after the flag leaves the good residue.
    Bytes raw;
    for (size_t i = 1; i < out.size(); ++i)
        raw.push_back(out[i] == HDLC_ESCAPE ? static_cast<uint8_t>(out[++i] ^ 0x20) : out[i]);
    EXPECT_EQ(hdlc_fcs16(HDLC_FCS_INIT, raw.data(), raw.size()), HDLC_FCS_GOOD);
}

TEST(Hdlc, BuilderNeverWritesPastItsBuffer)
{
    // Every payload byte needs escaping, so the frame is about twice the payload.
    const Bytes payload(100, 0x7E);
    HdlcFrameHeader h;
    h.port = 1;
    h.payload = payload.data();
    h.payloadLength = payload.size();
    const size_t need = hdlc_frame_length(h);
    EXPECT_GE(need, 2 * payload.size() + 6);

    // The 8 bytes beyond the needed length carry the same filler, so a write past the end shows.
    Bytes buf(need + 8, 0xAA);
    EXPECT_EQ(hdlc_build_frame(h, buf.data(), need - 1), 0u);
    for (uint8_t b : buf)
        ASSERT_EQ(b, 0xAA) << "written although refused";
    EXPECT_EQ(hdlc_build_frame(h, buf.data(), need), need);
    for (size_t i = need; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], 0xAA);
}

TEST(Hdlc, UnframeableHeadersAreRefused)
{
    const Bytes ecm(35, 1);
    HdlcFrameHeader h;
    h.type = HDLC_TYPE_SCRAMBLED;
    h.ecm = ecm.data();
    h.ecmLength = 35;
    Bytes out(256);
    EXPECT_EQ(hdlc_build_frame(h, out.data(), out.size()), 0u);
    h.ecmLength = 34;
    EXPECT_GT(hdlc_build_frame(h, out.data(), out.size()), 0u);
    h.type = 0x22;
    EXPECT_EQ(hdlc_build_frame(h, out.data(), out.size()), 0u);
    HdlcFrameHeader noPayload;
    noPayload.payloadLength = 3;
    EXPECT_EQ(hdlc_build_frame(noPayload, out.data(), out.size()), 0u);
}
