// Parsing, navigation and reading of CXmlDocument.
#include "XmlDocument.h"

#include <algorithm>

namespace
{
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsSpecial(char c)
{
    return c == '<' || c == '>' || c == '=' || c == '\\' || c == '/' || c == '?' || c == '!';
}

bool IsQuote(char c)
{
    return c == '"' || c == '\'';
}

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
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// A numeric character reference "&#...;" or "&#x...;" at text[0]; its length, 0 when there is none.
size_t DecodeCharRef(std::string_view text, unsigned long& code)
{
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
        if (code > 0x10FFFF)
        {
            return 0;
        }
    }
    if (i == nDigits || i >= text.size() || !IsXmlChar(code))
    {
        return 0;
    }
    return i + 1;
}

struct Entity
{
    std::string_view name;
    char c;
};
constexpr Entity kEntities[] = {{"&lt;", '<'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
} // namespace

CXmlDocument::CXmlDocument()
{
    m_aPos.emplace_back();
}

CXmlDocument::CXmlDocument(const char* text)
{
    SetDoc(text);
}

CXmlDocument::CXmlDocument(const std::string& text)
{
    SetDoc(text);
}

CXmlDocument::~CXmlDocument() = default;

bool CXmlDocument::SetDoc(const char* text)
{
    return SetDoc(std::string(text ? text : ""));
}

bool CXmlDocument::SetDoc(const std::string& text)
{
    m_iPos = 0;
    m_iPosChild = 0;
    m_nDepth = 0;
    m_mapSavedPos.clear();
    if (text.size() > static_cast<size_t>(kMaxDocLength))
    {
        m_strError = "Document too large";
        m_strDoc.clear();
        m_aPos.assign(1, ElemPos{});
        return false;
    }
    m_strDoc = text;
    return ParseDoc(0);
}

bool CXmlDocument::ParseDoc(int nBaseDepth)
{
    m_aPos.clear();
    m_aPos.reserve(m_strDoc.size() / 64 + 8);
    m_aPos.emplace_back();
    int iRoot = 0;
    if (!m_strDoc.empty())
    {
        int nCursor = 0;
        iRoot = ParseElement(0, nCursor, nBaseDepth + 1);
    }
    if (iRoot <= 0)
    {
        m_strDoc.clear();
        m_aPos.resize(1);
        m_aPos[0] = ElemPos{};
        return false;
    }
    // The document node's end-tag fields mark the end of the text, where a first element goes.
    ElemPos& doc = m_aPos[0];
    doc.iFirstChild = iRoot;
    doc.nEndTagOpen = doc.nEndTagClose = doc.nFollowingTag = Length();
    return true;
}

int CXmlDocument::ParseFail(std::string text)
{
    m_strError = std::move(text);
    return -1;
}

int CXmlDocument::NewSlot()
{
    if (m_aPos.size() == m_aPos.capacity())
    {
        m_aPos.reserve(m_aPos.size() + m_aPos.size() / 2 + 1);
    }
    m_aPos.emplace_back();
    return static_cast<int>(m_aPos.size()) - 1;
}

bool CXmlDocument::NextToken(TokenPos& token) const
{
    const int nLength = Length();
    int i = token.nNext;
    while (i < nLength && IsSpace(m_strDoc[i]))
    {
        ++i;
    }
    token.bQuoted = false;
    if (i >= nLength)
    {
        token.nStart = nLength;
        token.nEnd = nLength - 1;
        token.nNext = nLength;
        return false;
    }
    const char c = m_strDoc[i];
    if (IsQuote(c))
    {
        int nClose = i + 1;
        while (nClose < nLength && m_strDoc[nClose] != c)
        {
            ++nClose;
        }
        token.nStart = i + 1;
        token.nEnd = nClose - 1;
        token.nNext = nClose < nLength ? nClose + 1 : nLength;
        token.bQuoted = true;
        return true;
    }
    token.nStart = i;
    if (IsSpecial(c))
    {
        token.nEnd = i;
        token.nNext = i + 1;
        return true;
    }
    int nEnd = i + 1;
    while (nEnd < nLength && !IsSpace(m_strDoc[nEnd]) && !IsSpecial(m_strDoc[nEnd]) && !IsQuote(m_strDoc[nEnd]))
    {
        ++nEnd;
    }
    token.nEnd = nEnd - 1;
    token.nNext = nEnd;
    return true;
}

std::string_view CXmlDocument::TokenText(const TokenPos& token) const
{
    if (token.nEnd < token.nStart)
    {
        return {};
    }
    return std::string_view(m_strDoc).substr(token.nStart, token.nEnd - token.nStart + 1);
}

int CXmlDocument::FindChar(int nFrom, char c) const
{
    if (nFrom < 0 || nFrom >= Length())
    {
        return -1;
    }
    const size_t at = m_strDoc.find(c, nFrom);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CXmlDocument::FindText(int nFrom, std::string_view text) const
{
    if (nFrom < 0 || nFrom >= Length())
    {
        return -1;
    }
    const size_t at = m_strDoc.find(text, nFrom);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

// One element under iParent, scanning from nCursor. Returns its index, 0 when the parent's end
// tag comes first (nCursor then holds that tag's '<'), -1 on a parse error.
int CXmlDocument::ParseElement(int iParent, int& nCursor, int nDepth)
{
    TokenPos token;
    int nOpen = -1;
    for (;;)
    {
        nOpen = FindChar(nCursor, '<');
        if (nOpen < 0)
        {
            // Inside an element the missing end tag is the better report; the parent gives it.
            if (iParent != 0)
            {
                return 0;
            }
            return ParseFail("Element tag not found");
        }
        nCursor = nOpen;
        token.nNext = nOpen + 1;
        if (!NextToken(token))
        {
            return ParseFail("Abrupt end within tag");
        }
        if (token.bQuoted)
        {
            return ParseFail("Tag starts with quote");
        }
        const char c = m_strDoc[token.nStart];
        if (c == '/')
        {
            return 0;
        }
        if (c != '?' && c != '!')
        {
            break;
        }
        // Declarations, processing instructions, comments, CDATA and DOCTYPE are skipped.
        const char cNext = token.nStart + 1 < Length() ? m_strDoc[token.nStart + 1] : '\0';
        std::string_view terminator = ">";
        if (c == '?')
        {
            terminator = "?>";
        }
        else if (cNext == '[')
        {
            terminator = "]]>";
        }
        else if (cNext == '-')
        {
            terminator = "-->";
        }
        const int nEnd = FindText(nOpen + 1, terminator);
        if (nEnd < 0)
        {
            return ParseFail("End of tag not found");
        }
        nCursor = nEnd;
    }

    const std::string name(TokenText(token));
    if (nDepth > kMaxDepth)
    {
        return ParseFail("Element " + name + " nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    // The start tag ends at the first '>' outside quotes, so a quoted '>' stays in its value.
    int nClose = -1;
    while (NextToken(token))
    {
        if (!token.bQuoted && m_strDoc[token.nStart] == '>')
        {
            nClose = token.nStart;
            break;
        }
    }
    if (nClose < 0)
    {
        return ParseFail("End of tag not found");
    }

    const int iPos = NewSlot();
    m_aPos[iPos].nStartTagOpen = nOpen;
    m_aPos[iPos].nStartTagClose = nClose;
    m_aPos[iPos].iParent = iParent;
    if (m_strDoc[nClose - 1] == '/')
    {
        m_aPos[iPos].nEndTagOpen = nClose - 1;
        m_aPos[iPos].nEndTagClose = nClose;
    }
    else
    {
        nCursor = nClose + 1;
        int iPrev = 0;
        for (;;)
        {
            const int iChild = ParseElement(iPos, nCursor, nDepth + 1);
            if (iChild < 0)
            {
                return -1;
            }
            if (iChild == 0)
            {
                break;
            }
            if (iPrev)
            {
                m_aPos[iPrev].iNextSibling = iChild;
            }
            else
            {
                m_aPos[iPos].iFirstChild = iChild;
            }
            iPrev = iChild;
            nCursor = m_aPos[iChild].nEndTagClose + 1;
        }
        const int nEndOpen = FindChar(nCursor, '<');
        if (nEndOpen < 0)
        {
            return ParseFail("End tag of " + name + " element not found");
        }
        token.nNext = nEndOpen + 1;
        int nTokens = 0;
        int nEndClose = -1;
        while (nEndClose < 0)
        {
            if (!NextToken(token))
            {
                return ParseFail("End tag not completed for element " + name);
            }
            if (token.bQuoted)
            {
                continue;
            }
            const std::string_view text = TokenText(token);
            if (text == ">")
            {
                if (nTokens < 2)
                {
                    return ParseFail("End tag not completed for element " + name);
                }
                nEndClose = token.nStart;
            }
            else if (nTokens == 0 && text != "/")
            {
                return ParseFail("Expecting end tag of element " + name);
            }
            else if (nTokens == 1 && text != name)
            {
                return ParseFail("End tag does not correspond to " + name);
            }
            ++nTokens;
        }
        m_aPos[iPos].nEndTagOpen = nEndOpen;
        m_aPos[iPos].nEndTagClose = nEndClose;
    }
    const int nFollowing = FindChar(m_aPos[iPos].nEndTagClose, '<');
    m_aPos[iPos].nFollowingTag = nFollowing < 0 ? Length() : nFollowing;
    return iPos;
}

bool CXmlDocument::IsLive(int iPos) const
{
    if (iPos < 0 || iPos >= static_cast<int>(m_aPos.size()))
    {
        return false;
    }
    return iPos == 0 || m_aPos[iPos].nStartTagOpen >= 0;
}

bool CXmlDocument::IsSelfClosed(int iPos) const
{
    const ElemPos& pos = m_aPos[iPos];
    return iPos != 0 && pos.nStartTagClose == pos.nEndTagOpen + 1;
}

const CXmlDocument::ElemPos* CXmlDocument::ElemAt(int iPos) const
{
    return IsLive(iPos) ? &m_aPos[iPos] : nullptr;
}

int CXmlDocument::DepthOf(int iPos) const
{
    int nDepth = 0;
    for (; iPos != 0; iPos = m_aPos[iPos].iParent)
    {
        ++nDepth;
    }
    return nDepth;
}

int CXmlDocument::LastChild(int iPos) const
{
    int iChild = m_aPos[iPos].iFirstChild;
    while (iChild && m_aPos[iChild].iNextSibling)
    {
        iChild = m_aPos[iChild].iNextSibling;
    }
    return iChild;
}

int CXmlDocument::PrevSibling(int iPos) const
{
    int iPrev = 0;
    for (int i = m_aPos[m_aPos[iPos].iParent].iFirstChild; i && i != iPos; i = m_aPos[i].iNextSibling)
    {
        iPrev = i;
    }
    return iPrev;
}

std::string CXmlDocument::TagNameAt(int iPos) const
{
    if (iPos == 0 || !IsLive(iPos))
    {
        return {};
    }
    TokenPos token;
    token.nNext = m_aPos[iPos].nStartTagOpen + 1;
    if (!NextToken(token))
    {
        return {};
    }
    return std::string(TokenText(token));
}

bool CXmlDocument::MatchesName(int iPos, const char* name) const
{
    if (!name || !*name)
    {
        return true;
    }
    TokenPos token;
    token.nNext = m_aPos[iPos].nStartTagOpen + 1;
    return NextToken(token) && TokenText(token) == name;
}

bool CXmlDocument::FindElem(const char* name)
{
    if (!IsLive(m_iPos))
    {
        return false;
    }
    int i = m_iPos ? m_aPos[m_iPos].iNextSibling : m_aPos[0].iFirstChild;
    for (; i; i = m_aPos[i].iNextSibling)
    {
        if (MatchesName(i, name))
        {
            m_iPos = i;
            m_iPosChild = 0;
            return true;
        }
    }
    return false;
}

bool CXmlDocument::FindChildElem(const char* name)
{
    if (!m_iPos && !FindElem(nullptr))
    {
        return false;
    }
    if (!IsLive(m_iPos) || !IsLive(m_iPosChild) || IsSelfClosed(m_iPos))
    {
        return false;
    }
    int i = m_iPosChild ? m_aPos[m_iPosChild].iNextSibling : m_aPos[m_iPos].iFirstChild;
    for (; i; i = m_aPos[i].iNextSibling)
    {
        if (MatchesName(i, name))
        {
            m_iPosChild = i;
            return true;
        }
    }
    return false;
}

bool CXmlDocument::IntoElem()
{
    if (!m_iPosChild && !FindChildElem(nullptr))
    {
        return false;
    }
    m_iPos = m_iPosChild;
    m_iPosChild = 0;
    ++m_nDepth;
    return true;
}

bool CXmlDocument::OutOfElem()
{
    if (m_nDepth <= 0 || !m_iPos || !IsLive(m_iPos))
    {
        return false;
    }
    m_iPosChild = m_iPos;
    m_iPos = m_aPos[m_iPos].iParent;
    --m_nDepth;
    return true;
}

void CXmlDocument::ResetPos()
{
    m_iPos = 0;
    m_iPosChild = 0;
    m_nDepth = 0;
}

bool CXmlDocument::SavePos(const char* name)
{
    if (!name || !m_iPos)
    {
        return false;
    }
    m_mapSavedPos[name] = SavedPos{m_iPos, m_iPosChild, m_nDepth};
    return true;
}

bool CXmlDocument::RestorePos(const char* name)
{
    if (!name)
    {
        return false;
    }
    const auto it = m_mapSavedPos.find(name);
    // A saved element may have been removed since; such an entry is refused.
    if (it == m_mapSavedPos.end() || !IsLive(it->second.iPos) || !IsLive(it->second.iPosChild))
    {
        return false;
    }
    m_iPos = it->second.iPos;
    m_iPosChild = it->second.iPosChild;
    m_nDepth = it->second.nDepth;
    return true;
}

bool CXmlDocument::GetOffsets(int& nStart, int& nEnd) const
{
    if (!m_iPos || !IsLive(m_iPos))
    {
        return false;
    }
    nStart = m_aPos[m_iPos].nStartTagOpen;
    nEnd = m_aPos[m_iPos].nEndTagClose;
    return true;
}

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
        if (nEnd >= 0 && nEnd + 3 <= pos.nEndTagOpen)
        {
            return m_strDoc.substr(nText, nEnd - nText);
        }
    }
    return UnescapeText(pos.nStartTagClose + 1, pos.nEndTagOpen);
}

// The start tag's attributes in order: a name token, '=', then a quoted value. With an empty
// name the first attribute is reported; value.nNext then continues after it.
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
        if (token.bQuoted)
        {
            continue;
        }
        const char c = m_strDoc[token.nStart];
        if (c == '>' || c == '/')
        {
            return false;
        }
        if (IsSpecial(c))
        {
            continue;
        }
        const std::string_view found = TokenText(token);
        if (!name.empty() && found != name)
        {
            continue;
        }
        eq.nNext = token.nNext;
        if (!NextToken(eq) || eq.bQuoted || m_strDoc[eq.nStart] != '=')
        {
            if (!name.empty())
            {
                return false;
            }
            continue;
        }
        value.nNext = eq.nNext;
        if (!NextToken(value) || !value.bQuoted)
        {
            if (!name.empty())
            {
                return false;
            }
            token.nNext = value.nNext;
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

std::string CXmlDocument::GetChildAttrib(const char* name) const
{
    // Without a child position the document's first element is read (its root).
    return x_GetAttrib(m_iPosChild ? m_iPosChild : m_aPos[0].iFirstChild, name);
}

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

std::string CXmlDocument::GetChildSubDoc() const
{
    if (!m_iPosChild || !IsLive(m_iPosChild))
    {
        return {};
    }
    const ElemPos& pos = m_aPos[m_iPosChild];
    return m_strDoc.substr(pos.nStartTagOpen, pos.nFollowingTag - pos.nStartTagOpen);
}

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
        if (!bDone)
        {
            out += '&';
        }
    }
    return out;
}
