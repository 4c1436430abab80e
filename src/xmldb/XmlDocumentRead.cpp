// Reading of CXmlDocument: element data, attributes, sub-documents and entity decoding.
#include "XmlDocument.h"

#include <algorithm>

namespace
{
// Expects a code that passed IsXmlChar. The lead byte tells the length and each further byte
// carries six bits: 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, unsigned long code)
{
    if (code < 0x80)
    {
        out += static_cast<char>(code);
    }
    else if (code < 0x800)
    {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    else if (code < 0x10000)
    {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Only characters XML allows in a document are decoded; any other reference stays as written.
bool IsXmlChar(unsigned long code)
{
    // Leaves out 0 and most control characters, the surrogates 0xD800 to 0xDFFF, and 0xFFFE and
    // 0xFFFF.
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// A numeric character reference "&#...;" or "&#x...;" at text[0]; its length, 0 when there is none.
size_t DecodeCharRef(std::string_view text, unsigned long& code)
{
    // The shortest reference, such as "&#9;", has four characters. The caller has already seen the
    // '&' at text[0].
    if (text.size() < 4 || text[1] != '#')
    {
        return 0;
    }
    size_t i = 2;
    const bool bHex = text[i] == 'x';
    if (bHex)
    {
        ++i;
    }
    const size_t nDigits = i;
    code = 0;
    for (; i < text.size() && text[i] != ';'; ++i)
    {
        const char c = text[i];
        unsigned long digit;
        if (c >= '0' && c <= '9')
        {
            digit = static_cast<unsigned long>(c - '0');
        }
        else if (bHex && c >= 'a' && c <= 'f')
        {
            digit = static_cast<unsigned long>(c - 'a' + 10);
        }
        else if (bHex && c >= 'A' && c <= 'F')
        {
            digit = static_cast<unsigned long>(c - 'A' + 10);
        }
        else
        {
            return 0;
        }
        code = code * (bHex ? 16 : 10) + digit;
        // Checked after every digit, so the value stays small enough that a long run of digits
        // cannot overflow it.
        if (code > 0x10FFFF)
        {
            return 0;
        }
    }
    if (i == nDigits || i >= text.size() || !IsXmlChar(code))
    {
        return 0;
    }
    // The length includes the ';': "&#x41;" gives the code 0x41 and the length 6.
    return i + 1;
}

struct Entity
{
    std::string_view name;
    char c;
};
constexpr Entity kEntities[] = {
    {"&lt;", '<'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
} // namespace

// Empty for an element that has child elements or is self-closed. Content that begins with a CDATA
// section yields the inside of that section as it stands, without decoding entities; other content
// goes through UnescapeText.
std::string CXmlDocument::x_GetData(int iPos) const
{
    if (iPos == 0 || !IsLive(iPos) || m_aPos[iPos].iFirstChild || IsSelfClosed(iPos))
    {
        return {};
    }
    const ElemPos& pos = m_aPos[iPos];
    TokenPos token;
    token.nNext = pos.nStartTagClose + 1;
    if (NextToken(token) && !token.bQuoted && token.nStart < pos.nEndTagOpen &&
        m_strDoc.compare(token.nStart, 9, "<![CDATA[") == 0)
    {
        const int nText = token.nStart + 9;
        const int nEnd = FindText(nText, "]]>");
        // The terminator has to lie within this element; one found further on belongs to later
        // text.
        if (nEnd >= 0 && nEnd + 3 <= pos.nEndTagOpen)
        {
            return m_strDoc.substr(nText, nEnd - nText);
        }
    }
    return UnescapeText(pos.nStartTagClose + 1, pos.nEndTagOpen);
}

// The start tag's attributes in order: a name token, '=', then a quoted value; the first one
// with the name is found. With an empty name the next attribute is reported, and value.nNext
// continues after it.
bool CXmlDocument::FindAttribAt(int iPos, std::string_view name, TokenPos& value) const
{
    TokenPos token = value;
    TokenPos eq;
    for (;;)
    {
        if (!NextToken(token) || token.nStart > m_aPos[iPos].nStartTagClose)
        {
            return false;
        }
        // Quoted tokens are passed over, so a value that equals the wanted name, as in a="b"
        // b="1", is not taken for the name.
        if (token.bQuoted)
        {
            continue;
        }
        const char c = m_strDoc[token.nStart];
        if (c == '>' || c == '/')
        {
            return false;
        }
        if (IsSpecialChar(c))
        {
            continue;
        }
        const std::string_view found = TokenText(token);
        if (!name.empty() && found != name)
        {
            continue;
        }
        // The '=' is read with a token of its own, so when it is missing the scan resumes right
        // behind the name.
        eq.nNext = token.nNext;
        if (!NextToken(eq) || eq.bQuoted || m_strDoc[eq.nStart] != '=')
        {
            continue;
        }
        value.nNext = eq.nNext;
        if (!NextToken(value) || !value.bQuoted)
        {
            // An unquoted value is no attribute; the scan goes on with that token.
            token.nNext = eq.nNext;
            continue;
        }
        // The reported name sits where the caller can read it back.
        if (name.empty())
        {
            value.nStart = token.nStart;
            value.nEnd = token.nEnd;
        }
        return true;
    }
}

// A missing attribute and one with an empty value both give an empty string.
std::string CXmlDocument::x_GetAttrib(int iPos, const char* name) const
{
    if (iPos == 0 || !IsLive(iPos) || !name || !*name)
    {
        return {};
    }
    TokenPos value;
    value.nNext = m_aPos[iPos].nStartTagOpen + 1;
    TokenPos tag = value;
    if (!NextToken(tag))
    {
        return {};
    }
    value.nNext = tag.nNext;
    if (!FindAttribAt(iPos, name, value))
    {
        return {};
    }
    return UnescapeText(value.nStart, value.nEnd + 1);
}

// In an empty document the fallback index is 0 as well, for which x_GetAttrib returns an empty
// string.
std::string CXmlDocument::GetChildAttrib(const char* name) const
{
    // Without a child position the document's first element is read (its root).
    return x_GetAttrib(m_iPosChild ? m_iPosChild : m_aPos[0].iFirstChild, name);
}

// n counts from 0. Each call of FindAttribAt continues where the last one stopped, so in <e a="1"
// b="2"> an n of 1 takes two calls and gives "b".
std::string CXmlDocument::GetAttribName(int n) const
{
    if (!m_iPos || !IsLive(m_iPos) || n < 0)
    {
        return {};
    }
    TokenPos value;
    value.nNext = m_aPos[m_iPos].nStartTagOpen + 1;
    if (!NextToken(value))
    {
        return {};
    }
    for (int i = 0; i <= n; ++i)
    {
        if (!FindAttribAt(m_iPos, {}, value))
        {
            return {};
        }
    }
    return std::string(TokenText(value));
}

// Returns the raw markup, entities undecoded, including the text behind the element up to the next
// tag; AddSubDocAt takes over the same extent.
std::string CXmlDocument::GetChildSubDoc() const
{
    if (!m_iPosChild || !IsLive(m_iPosChild))
    {
        return {};
    }
    const ElemPos& pos = m_aPos[m_iPosChild];
    return m_strDoc.substr(pos.nStartTagOpen, pos.nFollowingTag - pos.nStartTagOpen);
}

// Decodes in a single pass and does not look at its own output again, so "&amp;lt;" gives "&lt;"
// and not '<'.
std::string CXmlDocument::UnescapeText(int nStart, int nEnd) const
{
    nStart = std::max(0, std::min(nStart, Length()));
    nEnd = std::max(nStart, std::min(nEnd, Length()));
    const std::string_view text = std::string_view(m_strDoc).substr(nStart, nEnd - nStart);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '&')
        {
            out += text[i];
            continue;
        }
        const std::string_view rest = text.substr(i);
        bool bDone = false;
        for (const Entity& entity : kEntities)
        {
            if (rest.starts_with(entity.name))
            {
                out += entity.c;
                // One less than the length, because the loop's own ++i adds the last step.
                i += entity.name.size() - 1;
                bDone = true;
                break;
            }
        }
        unsigned long code = 0;
        if (!bDone)
        {
            if (const size_t n = DecodeCharRef(rest, code))
            {
                AppendUtf8(out, code);
                i += n - 1;
                bDone = true;
            }
        }
        // An '&' that starts no known reference is kept, and the characters behind it are copied
        // as ordinary text.
        if (!bDone)
        {
            out += '&';
        }
    }
    return out;
}
