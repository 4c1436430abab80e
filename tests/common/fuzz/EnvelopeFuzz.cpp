// FindEnvelope on any bytes: a frame found lies inside the bytes and starts and ends its text where
// the markup does; a message does not depend on the bytes behind it, and a message whose
// attachment is cut short asks for exactly what is missing. The nesting follower gives the same
// verdict however the bytes are cut.
#include "FuzzSupport.h"
#include "SonavexEnvelope.h"
#include "XmlText.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <string>

namespace
{
constexpr int kMaxAttachment = 4096;

bool SameFrame(const SEnvelopeFrame& a, const SEnvelopeFrame& b)
{
    return a.start == b.start && a.length == b.length && a.consumed == b.consumed &&
           a.attachmentAt == b.attachmentAt && a.attachmentSize == b.attachmentSize &&
           a.rootName == b.rootName;
}

void CheckNesting(const char* text, size_t size)
{
    CXmlNesting whole(8);
    const size_t taken = whole.Feed(text, size);
    Require(taken <= size);
    // Cut anywhere (the first byte chooses where), the same bytes taken and the same verdict.
    const size_t cut = size > 0 ? static_cast<unsigned char>(text[0]) % (size + 1) : 0;
    CXmlNesting parts(8);
    size_t took = parts.Feed(text, std::min(cut, size));
    if (took == std::min(cut, size) && !parts.RootClosed() && !parts.TooDeep())
        took += parts.Feed(text + took, size - took);
    Require(took == taken && parts.RootClosed() == whole.RootClosed() && parts.TooDeep() == whole.TooDeep());
    Require(whole.RootClosed() || whole.TooDeep() || taken == size);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const int n = static_cast<int>(size);
    CheckNesting(text, size);
    SEnvelopeFrame frame;
    const EEnvelopeResult r = FindEnvelope(text, n, kMaxAttachment, &frame);
    switch (r)
    {
    case ENVELOPE_COMPLETE:
    case ENVELOPE_WRONG_ROOT:
    {
        Require(frame.start >= 0 && frame.length > 0 && frame.start + frame.length <= n);
        Require(text[frame.start] == '<' && text[frame.start + frame.length - 1] == '>');
        Require(frame.consumed >= frame.start + frame.length && frame.consumed <= n);
        Require((r == ENVELOPE_WRONG_ROOT) == (frame.rootName != "Sonavex-Envelope"));
        // The text found is one element of that name.
        pugi::xml_document doc;
        Require(doc.load_buffer(text + frame.start, static_cast<size_t>(frame.length)) &&
                frame.rootName == doc.document_element().name());
        if (r == ENVELOPE_WRONG_ROOT)
            break;
        Require(frame.attachmentSize >= 0 && frame.attachmentSize <= kMaxAttachment);
        if (frame.attachmentSize > 0)
        {
            Require(text[frame.attachmentAt - 1] == '\0' &&
                    frame.attachmentAt + frame.attachmentSize == frame.consumed);
            // Cut inside the attachment: the same message, still missing its last bytes.
            SEnvelopeFrame cut;
            Require(FindEnvelope(text, frame.consumed - 1, kMaxAttachment, &cut) == ENVELOPE_NEED_MORE &&
                    cut.consumed == frame.consumed);
        }
        // The message alone frames the same as with what follows it.
        SEnvelopeFrame alone;
        Require(FindEnvelope(text, frame.consumed, kMaxAttachment, &alone) == ENVELOPE_COMPLETE &&
                SameFrame(frame, alone));
        break;
    }
    case ENVELOPE_NEED_MORE:
        Require(frame.consumed == 0 || frame.consumed > n);
        break;
    case ENVELOPE_BAD_XML:
    case ENVELOPE_BAD_BINARY:
        break;
    default:
        Require(false);
    }
    return 0;
}
