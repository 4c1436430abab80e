/*
 * Checks how FindEnvelope cuts one XML message, with its optional binary attachment, out of a
 * buffer of received bytes. A table of buffers covers whole, partial and refused input, comparing
 * the result code and, where a message was delimited, its positions. A second test follows an
 * attachment from partly received to whole, then lowers the size limit. Positions are offsets from
 * the beginning of the buffer passed in.
 */
#include <gtest/gtest.h>

#include <string>

#include "SonavexEnvelope.h"

namespace
{
struct Case
{
    std::string data;
    EEnvelopeResult result;
    // Where the root element begins, past line breaks, zero bytes, an XML declaration or comments:
    // 2 + 21 + 10 = 33 in the third row.
    int start;
    int length;
    // The offset where the next message may begin. It counts what was skipped and the zero byte: 2
    // + 41 + 2 + 1 = 46 in the second row.
    int consumed;
    int attachmentSize;
};

const std::string E = "<Sonavex-Envelope><M/></Sonavex-Envelope>"; // 41 bytes
// Built from a count, because a "\0" literal would convert to an empty string.
const std::string Z(1, '\0');
} // namespace

TEST(SonavexEnvelope, FramesOfReceivedBytes)
{
    const Case cases[] = {
        // complete messages
        {E + Z, ENVELOPE_COMPLETE, 0, 41, 42, 0},
        {"\r\n" + E + "\r\n" + Z + "<next", ENVELOPE_COMPLETE, 2, 41, 46, 0},
        {Z + Z + "<?xml version=\"1.0\"?><!-- c -->" + E + Z, ENVELOPE_COMPLETE, 33, 41, 75, 0},
        {"<Sonavex-Envelope a='>'/>" + Z, ENVELOPE_COMPLETE, 0, 25, 26, 0},
        {"<Sonavex-Envelope><![CDATA[</Sonavex-Envelope>]]></Sonavex-Envelope>" + Z, ENVELOPE_COMPLETE, 0, 68,
         69, 0},
        {E, ENVELOPE_COMPLETE, 0, 41, 41, 0}, // no terminator, but complete
        // incomplete
        {"", ENVELOPE_NEED_MORE, 0, 0, 0, 0},
        {"\r\n", ENVELOPE_NEED_MORE, 0, 0, 0, 0},
        {E.substr(0, 20), ENVELOPE_NEED_MORE, 0, 0, 0, 0},
        {E.substr(0, 40), ENVELOPE_NEED_MORE, 0, 0, 0, 0},
        {"<Sonavex-Envelope><Binary size=\"4\"/></Sonavex-Envelope>", ENVELOPE_NEED_MORE, 0, 0, 0, 0},
        // refused
        {"xml" + Z, ENVELOPE_BAD_XML, 0, 0, 0, 0},
        {"<Sonavex-Envelope><a></Sonavex-Envelope>" + Z, ENVELOPE_BAD_XML, 0, 0, 0, 0},
        {E + "<Second/>" + Z, ENVELOPE_BAD_XML, 0, 0, 0, 0},
        {E + "trailing text" + Z, ENVELOPE_BAD_XML, 0, 0, 0, 0},
        {E.substr(0, 20) + Z, ENVELOPE_BAD_XML, 0, 0, 0, 0},
        {"<Other/>" + Z, ENVELOPE_WRONG_ROOT, 0, 8, 9, 0},
        {"<Sonavex-Envelope><Binary size=\"x\"/></Sonavex-Envelope>" + Z, ENVELOPE_BAD_BINARY, 0, 55, 56, 0},
    };
    for (const Case& c : cases)
    {
        SEnvelopeFrame frame;
        const EEnvelopeResult result =
            FindEnvelope(c.data.data(), static_cast<int>(c.data.size()), 1 << 20, &frame);
        EXPECT_EQ(result, c.result) << c.data;
        // A wrong root still gives positions, 8 and 9 for "<Other/>" and its zero byte. For the
        // other results the row's numbers are not compared.
        if (result == ENVELOPE_COMPLETE || result == ENVELOPE_WRONG_ROOT)
        {
            EXPECT_EQ(frame.start, c.start) << c.data;
            EXPECT_EQ(frame.length, c.length) << c.data;
            EXPECT_EQ(frame.consumed, c.consumed) << c.data;
            EXPECT_EQ(frame.attachmentSize, c.attachmentSize) << c.data;
        }
    }
}

TEST(SonavexEnvelope, AttachmentFollowsTheZeroByte)
{
    const std::string text =
        "<Sonavex-Envelope><K><Binary size=\"5\" seqNum=\"2\" offset=\"3\"/></K></Sonavex-Envelope>\r\n";
    // The explicit length keeps the zero inside the attachment, which, like its '<', must be taken
    // as data.
    const std::string wire = text + Z + std::string("a\0<b>", 5) + "<Sonavex-Envelope/>";
    SEnvelopeFrame frame;
    // Until all five bytes are there the message is not complete, and its full size is known.
    EXPECT_EQ(FindEnvelope(wire.data(), static_cast<int>(text.size()) + 3, 1 << 20, &frame),
              ENVELOPE_NEED_MORE);
    // The text is 86 bytes, so 89 were passed, two of them attachment; the whole needs 86 + 1 + 5
    // = 92.
    EXPECT_EQ(frame.consumed, static_cast<int>(text.size()) + 1 + 5);
    ASSERT_EQ(FindEnvelope(wire.data(), static_cast<int>(wire.size()), 1 << 20, &frame), ENVELOPE_COMPLETE);
    // The line break after the root is not part of the message.
    EXPECT_EQ(frame.length, static_cast<int>(text.size()) - 2);
    EXPECT_EQ(frame.attachmentAt, static_cast<int>(text.size()) + 1);
    EXPECT_EQ(frame.attachmentSize, 5);
    EXPECT_EQ(wire.substr(frame.attachmentAt, 5), std::string("a\0<b>", 5));
    EXPECT_EQ(wire.substr(frame.consumed), "<Sonavex-Envelope/>");
    // An announced size above the limit is refused rather than waited for.
    EXPECT_EQ(FindEnvelope(wire.data(), static_cast<int>(wire.size()), 4, &frame), ENVELOPE_BAD_BINARY);
}
