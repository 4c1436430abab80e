/*
 * Makes arbitrary peer bytes fit for XML and measures element nesting without a parser.
 * XmlSafeText decodes with Utf8Sequence, filters with XmlChar, and copies or replaces each piece;
 * Utf8Prefix only looks for a place to cut. CXmlNesting::Feed is a byte-by-byte state machine that
 * keeps its state in members, so a tag may be split between calls. XmlNestingWithin drives it over
 * a complete text.
 */
#include "XmlText.h"

#include <cstring>

namespace
{
const char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at p (at most n bytes), its code point in cp; 0 when invalid.
size_t Utf8Sequence(const unsigned char* p, size_t n, uint32_t& cp)
{
    // Read before n is checked, so n must be at least 1. Lead bytes C0 and C1 could only start
    // overlong forms, and F5 and above lie past U+10FFFF, so the ranges below leave them out.
    const unsigned char c = p[0];
    size_t len;
    uint32_t min;
    if (c < 0x80)
    {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, cp = c & 0x07, min = 0x10000;
    else
        return 0;
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i)
    {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // For E2 82 AC: 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Some bad forms pass the lead byte test: E0 80 80 decodes to 0, below min 0x800, and ED A0 80
    // to the surrogate U+D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool XmlChar(uint32_t cp)
{
    if (cp < 0x20)
        return cp == '\t' || cp == '\n' || cp == '\r';
    return cp != 0xFFFE && cp != 0xFFFF;
}
} // namespace

std::string XmlSafeText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size())
    {
        uint32_t cp = 0;
        const size_t len = Utf8Sequence(p + i, text.size() - i, cp);
        if (len == 0 || !XmlChar(cp))
        {
            out += kReplacement;
            // An invalid byte moves on by one, so that a valid character right behind it survives:
            // E2 82 41 gives two replacements and then A. A valid but forbidden character is
            // replaced once as a whole.
            i += len == 0 ? 1 : len;
            continue;
        }
        out.append(text.data() + i, len);
        i += len;
    }
    return out;
}

std::string Utf8Prefix(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return std::string(text);
    // text[end] is the first byte left out. With 61 E2 82 AC and maxBytes 3, end goes from 3 to 1,
    // and only 61 is kept.
    size_t end = maxBytes;
    // Back over continuation bytes to the start of the sequence that would be cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

size_t CXmlNesting::Feed(const char* data, size_t size)
{
    size_t i = 0;
    while (i < size && !m_rootClosed && !m_tooDeep)
    {
        const char c = data[i++];
        switch (m_mode)
        {
        case TEXT:
            if (c == '<')
            {
                m_mode = MARKUP_START;
                m_opener.clear();
            }
            break;
        case MARKUP_START:
            m_opener.push_back(c);
            if (m_opener == "/")
                m_mode = END_TAG;
            else if (m_opener == "?")
                m_mode = PI, m_match = 0;
            else if (m_opener == "!--")
                m_mode = COMMENT, m_match = 0;
            else if (m_opener == "![CDATA[")
                m_mode = CDATA, m_match = 0;
            else if (m_opener[0] == '!')
            {
                // A comment or CDATA section still possible while the opener matches a prefix.
                const bool comment = std::strncmp("!--", m_opener.c_str(), m_opener.size()) == 0;
                const bool cdata = std::strncmp("![CDATA[", m_opener.c_str(), m_opener.size()) == 0;
                if (!comment && !cdata)
                    m_mode = c == '>' ? TEXT : DECL;
            }
            else
            {
                m_mode = TAG;
                m_quote = 0;
                m_last = 0;
                --i; // the byte belongs to the tag
            }
            break;
        case TAG:
            if (m_quote)
                m_quote = c == m_quote ? 0 : m_quote;
            else if (c == '"' || c == '\'')
                m_quote = c;
            else if (c == '>')
            {
                m_mode = TEXT;
                if (m_last != '/')
                {
                    // With m_maxDepth 64, the 64th open element passes and the 65th sets the flag.
                    if (++m_depth > m_maxDepth)
                        m_tooDeep = true;
                }
                else if (m_depth == 0)
                    m_rootClosed = true;
            }
            // Kept for quoted bytes too: a slash that ends a quoted value is followed by the
            // quote, so it does not mark the tag as empty.
            m_last = c;
            break;
        case END_TAG:
            if (c == '>')
            {
                m_mode = TEXT;
                // An end tag with no open element also lands here, and the depth is held at 0
                // rather than going negative.
                if (--m_depth <= 0)
                {
                    m_depth = 0;
                    m_rootClosed = true;
                }
            }
            break;
        case COMMENT:
        case CDATA:
        case PI:
        {
            const char* close = m_mode == COMMENT ? "-->" : (m_mode == CDATA ? "]]>" : "?>");
            const int closeLen = static_cast<int>(std::strlen(close));
            if (c == close[m_match])
                ++m_match;
            else if (closeLen == 3 && m_match == 2 && c == close[0])
                m_match = 2; // "--->" and "]]]>" still end their section
            else
                m_match = c == close[0] ? 1 : 0;
            if (m_match == closeLen)
                m_mode = TEXT;
            break;
        }
        case DECL:
            if (c == '>')
                m_mode = TEXT;
            break;
        }
    }
    return i;
}

bool XmlNestingWithin(std::string_view text, int maxDepth)
{
    CXmlNesting nesting(maxDepth);
    size_t at = 0;
    // Misc after the root (and a second root, which the parser refuses) are followed too.
    while (at < text.size())
    {
        at += nesting.Feed(text.data() + at, text.size() - at);
        if (nesting.TooDeep())
            return false;
        // Without the reset, Feed would take no more bytes and this loop would not end.
        if (nesting.RootClosed())
            nesting.Reset();
    }
    return true;
}
