// Framing of Sonavex-Envelope messages in a stream of received bytes: where the next message's
// text lies, whether it is complete, and how many attachment bytes follow it.
#pragma once

#include <string>

struct SEnvelopeFrame
{
    int start = 0;          // offset of the envelope's '<'
    int length = 0;         // from that '<' to the '>' of its closing tag, inclusive
    int consumed = 0;       // bytes the whole message takes: text, its 0 byte, the attachment
    int attachmentAt = 0;   // offset of the first attachment byte (right after the 0 byte)
    int attachmentSize = 0; // announced by a Binary element's size; 0 without one
    std::string rootName;   // the root element found, for the log of a wrong root
};

enum EEnvelopeResult
{
    ENVELOPE_COMPLETE = 0,
    ENVELOPE_NEED_MORE = 1, // the message has not been received in full yet
    ENVELOPE_BAD_XML = -50,
    ENVELOPE_BAD_BINARY = -60,
    ENVELOPE_WRONG_ROOT = -90,
};

// Looks at the n received bytes at data. The text of a message ends at its 0 byte; a text without
// one yet counts once it is a complete document (peers that omit the 0 byte), unless it announces an
// attachment, whose place only the 0 byte fixes. For ENVELOPE_NEED_MORE, frame->consumed is the
// total the message needs once its size is known (else 0). maxAttachment bounds the announced size.
EEnvelopeResult FindEnvelope(const char* data, int n, int maxAttachment, SEnvelopeFrame* frame);
