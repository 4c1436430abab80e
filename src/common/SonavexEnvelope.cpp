/*
 * Finds the next message in a buffer of received bytes without changing the buffer or keeping
 * state between calls, so the caller repeats the call with the same bytes plus the new ones.
 * FindEnvelope cuts the text at its 0 byte, has pugixml check that it parses, and then scans the
 * raw bytes again with the helpers here, because the parsed tree does not tell where the root
 * element ends. Last it looks for an announced attachment and adds its size to the total.
 */
#include "SonavexEnvelope.h"

#include "PlainText.h"
#include "XmlText.h"

#include <cstring>
#include <pugixml.hpp>

namespace
{
constexpr const char* kEnvelopeRoot = "Sonavex-Envelope";

bool StartsWith(const char* data, int at, int to, const char* prefix)
{
    // The length is compared first, so memcmp never reads beyond to.
    const int len = static_cast<int>(std::strlen(prefix));
    return to - at >= len && std::memcmp(data + at, prefix, len) == 0;
}

// Offset just behind the first occurrence of token in [at, to), or -1.
int SkipPast(const char* data, int at, int to, const char* token)
{
    const int len = static_cast<int>(std::strlen(token));
    for (int i = at; i + len <= to; ++i)
    {
        if (std::memcmp(data + i, token, len) == 0)
            return i + len;
    }
    return -1;
}

// Comments, processing instructions and blanks are all that may stand beside the root.
bool OnlyMisc(const char* data, int at, int to, bool prolog)
{
    // pugixml drops plain text beside the root without an error, so this scan is what refuses it.
    // Each opening mark is stepped over before its end is sought, so "<!-->" is not taken for a
    // whole comment.
    int i = at;
    while (i < to)
    {
        if (IsBlank(data[i]))
            ++i;
        else if (StartsWith(data, i, to, "<!--"))
            i = SkipPast(data, i + 4, to, "-->");
        else if (StartsWith(data, i, to, "<?"))
            i = SkipPast(data, i + 2, to, "?>");
        else if (prolog && StartsWith(data, i, to, "<!DOCTYPE"))
            i = SkipPast(data, i + 9, to, ">");
        else
            return false;
        // SkipPast gave -1: the comment, instruction or doctype never ends.
        if (i < 0)
            return false;
    }
    return true;
}

// Offset of the '>' that ends the element whose start tag begins at `at` (a parsed, well-formed
// text), or -1.
int ElementEnd(const char* data, int at, int to)
{
    // Depth counts the open elements. In "<a><b/></a>" the first tag makes it 1, "<b/>" leaves it,
    // and "</a>" brings it to 0, which returns 10, the offset of the last '>'. Comments, CDATA and
    // instructions are skipped whole, since tags written inside them must not count.
    int depth = 0;
    int i = at;
    while (i < to)
    {
        if (data[i] != '<')
        {
            ++i;
            continue;
        }
        if (StartsWith(data, i, to, "<!--"))
            i = SkipPast(data, i + 4, to, "-->");
        else if (StartsWith(data, i, to, "<![CDATA["))
            i = SkipPast(data, i + 9, to, "]]>");
        else if (StartsWith(data, i, to, "<?"))
            i = SkipPast(data, i + 2, to, "?>");
        else if (StartsWith(data, i, to, "<!"))
            i = SkipPast(data, i + 2, to, ">");
        else if (StartsWith(data, i, to, "</"))
        {
            const int close = SkipPast(data, i + 2, to, ">");
            if (close < 0)
                return -1;
            if (--depth == 0)
                return close - 1;
            i = close;
        }
        else
        {
            // A '>' inside a quoted attribute value, as in a="x>y", does not end the tag.
            char quote = 0;
            int j = i + 1;
            for (; j < to; ++j)
            {
                const char c = data[j];
                if (quote)
                    quote = (c == quote) ? 0 : quote;
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '>')
                    break;
            }
            if (j >= to)
                return -1;
            if (data[j - 1] == '/')
            {
                // At depth 0 the self-closing tag is the root itself, so the element ends here.
                if (depth == 0)
                    return j;
            }
            else
                ++depth;
            i = j + 1;
        }
        if (i < 0)
            return -1;
    }
    return -1;
}

// A decimal size without sign, at most max.
bool ParseSize(const char* text, int max, int* size)
{
    // pugixml gives an empty string for a missing attribute, so a Binary element without a size is
    // refused too.
    if (text == nullptr || *text == '\0')
        return false;
    long long value = 0;
    for (const char* p = text; *p; ++p)
    {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
        // Testing after each digit keeps value from overflowing, however long the text: with max
        // 1000, "10019" already stops at 1001.
        if (value > max)
            return false;
    }
    *size = static_cast<int>(value);
    return true;
}
} // namespace

// Offsets in the frame count from data, not from the envelope, so consumed also covers the skipped
// leading bytes.
EEnvelopeResult FindEnvelope(const char* data, int n, int maxAttachment, SEnvelopeFrame* frame)
{
    *frame = SEnvelopeFrame();
    int first = 0;
    // The 0 byte and line ends of the previous message may lead.
    while (first < n && (data[first] == '\0' || IsBlank(data[first])))
        ++first;
    if (first == n)
        return ENVELOPE_NEED_MORE;
    if (data[first] != '<')
        return ENVELOPE_BAD_XML;

    // The first 0 byte bounds the text, which keeps attachment bytes behind it away from the
    // parser.
    const void* nul = std::memchr(data + first, 0, n - first);
    const bool terminated = nul != nullptr;
    const int textEnd = terminated ? static_cast<int>(static_cast<const char*>(nul) - data) : n;
    if (!terminated)
    {
        // A complete document ends with '>' (and blanks): anything else is still arriving.
        int last = textEnd - 1;
        while (last > first && IsBlank(data[last]))
            --last;
        if (data[last] != '>')
            return ENVELOPE_NEED_MORE;
    }

    // Nesting no message needs is refused before the parser spends time on it.
    if (!XmlNestingWithin(std::string_view(data + first, static_cast<size_t>(textEnd - first))))
        return ENVELOPE_BAD_XML;
    // load_buffer parses a copy, so the offsets found below still fit data.
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(data + first, textEnd - first, pugi::parse_default, pugi::encoding_utf8);
    // Without the 0 byte a failed parse may only mean a text cut after some tag, such as "<a><b>";
    // with it, nothing can complete the text any more.
    if (!parsed)
        return terminated ? ENVELOPE_BAD_XML : ENVELOPE_NEED_MORE;

    // pugixml accepts several elements side by side, so a single root has to be counted.
    int elements = 0;
    for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling())
        elements += node.type() == pugi::node_element ? 1 : 0;
    const pugi::xml_node root = doc.document_element();
    // offset_debug points at the element's name, one byte behind its '<', and counts from data +
    // first.
    const int start = first + static_cast<int>(root.offset_debug()) - 1;
    if (elements != 1 || start < first || data[start] != '<')
        return ENVELOPE_BAD_XML;
    const int end = ElementEnd(data, start, textEnd);
    if (end < 0 || !OnlyMisc(data, first, start, true) || !OnlyMisc(data, end + 1, textEnd, false))
        return ENVELOPE_BAD_XML;

    frame->start = start;
    frame->length = end - start + 1;
    frame->rootName = root.name();
    // Without a 0 byte the message ends at the root's '>'. If the 0 byte arrives later, it is
    // skipped as a leading byte of the next message.
    frame->consumed = terminated ? textEnd + 1 : end + 1;
    if (frame->rootName != kEnvelopeRoot)
        return ENVELOPE_WRONG_ROOT;

    // Searches all levels below the root and takes the first match.
    const pugi::xml_node binary =
        root.find_node([](pugi::xml_node node) { return std::strcmp(node.name(), "Binary") == 0; });
    if (!binary)
        return ENVELOPE_COMPLETE;
    if (!ParseSize(binary.attribute("size").value(), maxAttachment, &frame->attachmentSize))
        return ENVELOPE_BAD_BINARY;
    if (!terminated)
    {
        // Where the attachment starts is still open, so no total can be given yet.
        frame->consumed = 0;
        return ENVELOPE_NEED_MORE;
    }
    // With the 0 byte at offset 200 and a size of 50, the attachment starts at 201 and consumed is
    // 251; while n is smaller, the caller learns from it how many bytes to wait for.
    frame->attachmentAt = textEnd + 1;
    frame->consumed = frame->attachmentAt + frame->attachmentSize;
    return n >= frame->consumed ? ENVELOPE_COMPLETE : ENVELOPE_NEED_MORE;
}
