// Peer text on its way into XML that Kestrom writes or parses: what a client sent may be anything,
// while an answer must stay well-formed for the client's parser, and a parse must not be made
// to take an unbounded nesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Deeper than any message of the system's protocols (a configuration command is under ten levels).
constexpr int XML_MAX_DEPTH = 64;

// The text with every byte that is not part of valid UTF-8, and every character XML 1.0 does not
// allow (controls other than tab and line ends, surrogates, U+FFFE, U+FFFF), replaced by U+FFFD.
std::string XmlSafeText(std::string_view text);

// The longest start of text of at most maxBytes that does not cut a UTF-8 sequence.
std::string Utf8Prefix(std::string_view text, size_t maxBytes);

// Follows the element nesting of an XML text as it arrives, without parsing it: fed the bytes in
// order, it tells when the root element has closed and whether the nesting went past a bound.
// Comments, CDATA sections, processing instructions, declarations and quoted attribute values are
// stepped over. Linear in the bytes fed, however they are split.
class CXmlNesting
{
public:
    explicit CXmlNesting(int maxDepth = XML_MAX_DEPTH) : m_maxDepth(maxDepth) {}

    // Takes the next bytes of the text; stops early once the root has closed or the bound was
    // passed. Returns how many bytes it took.
    size_t Feed(const char* data, size_t size);
    bool RootClosed() const { return m_rootClosed; }
    bool TooDeep() const { return m_tooDeep; }
    int Depth() const { return m_depth; }
    void Reset() { *this = CXmlNesting(m_maxDepth); }

private:
    enum EMode : uint8_t
    {
        TEXT,
        MARKUP_START, // after '<', kind not known yet
        TAG,          // start tag
        END_TAG,
        COMMENT,
        CDATA,
        PI,
        DECL, // <!DOCTYPE ...> and the like (no nested brackets taken)
    };
    int m_maxDepth;
    int m_depth = 0;
    EMode m_mode = TEXT;
    char m_quote = 0;
    char m_last = 0;      // the byte before the current one inside markup
    std::string m_opener; // the first bytes after '<' while the kind is not known
    int m_match = 0;      // bytes of the closing token of a comment, CDATA or PI matched
    bool m_rootClosed = false;
    bool m_tooDeep = false;
};

// Whether the whole text nests no deeper than maxDepth (a text that is not XML passes: the parser
// refuses it itself).
bool XmlNestingWithin(std::string_view text, int maxDepth = XML_MAX_DEPTH);
