// Parsing and navigation of CXmlDocument.
#include "XmlDocument.h"

#include <algorithm>

namespace
{
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsQuote(char c)
{
    return c == '"' || c == '\'';
}

} // namespace

CXmlDocument::CXmlDocument()
{
    // Slot 0 is the document node. It has to exist even without a text, because navigation reads
    // m_aPos[0] when there is no current element.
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
    // A null pointer becomes an empty text, which ParseDoc answers with false.
    return SetDoc(std::string(text ? text : ""));
}

bool CXmlDocument::SetDoc(const std::string& text)
{
    // Positions and saved positions are indices into the element table of the old text, so they
    // are dropped before the table is rebuilt, whether or not the parse succeeds.
    m_iPos = 0;
    m_iPosChild = 0;
    m_nDepth = 0;
    m_mapSavedPos.clear();
    if (text.size() > static_cast<size_t>(kMaxDocLength))
    {
        m_strError = "Document too large";
        m_strDoc.clear();
        // A refused text still leaves the document node, so later calls find an empty document.
        m_aPos.assign(1, ElemPos{});
        return false;
    }
    m_strDoc = text;
    return ParseDoc(0);
}

// Rebuilds the element table from m_strDoc. Slot 0 is the document node, which leaves index 0 free
// to mean "none" in the child and sibling links. On failure both text and table are emptied, so no
// element with offsets into a rejected text remains.
bool CXmlDocument::ParseDoc(int nBaseDepth)
{
    m_aPos.clear();
    // A first guess of one element per 64 characters plus 8: a text of 6400 characters reserves
    // 108 slots. NewSlot grows the table when that is too few.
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
    // The document node's end fields stand at the end of the text.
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

// Appends an empty slot and returns its index. Growth can move the whole table, so callers keep
// the index and not a reference across this call. A full table of 8 slots grows to 8 + 4 + 1 = 13.
int CXmlDocument::NewSlot()
{
    if (m_aPos.size() == m_aPos.capacity())
    {
        m_aPos.reserve(m_aPos.size() + m_aPos.size() / 2 + 1);
    }
    m_aPos.emplace_back();
    return static_cast<int>(m_aPos.size()) - 1;
}

// Reads the token at or after token.nNext and sets nNext behind it, so repeated calls walk the
// text. nStart and nEnd are both inclusive, and for a quoted token they leave out the quotes. An
// empty value whose opening quote is at 5 gives nStart 6 and nEnd 5, which TokenText reads as
// empty. A quote that is not closed runs to the end of the text.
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
    if (IsSpecialChar(c))
    {
        token.nEnd = i;
        token.nNext = i + 1;
        return true;
    }
    int nEnd = i + 1;
    while (nEnd < nLength && !IsSpace(m_strDoc[nEnd]) && !IsSpecialChar(m_strDoc[nEnd]) &&
           !IsQuote(m_strDoc[nEnd]))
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
    // Callers may pass a position just behind the last character, as ParseChildren does after a
    // child that ends the text; that counts as not found.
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

// What ends the "<?" or "<!" construct whose '?' or '!' is the token.
std::string_view CXmlDocument::SkipTerminator(const TokenPos& token) const
{
    if (m_strDoc[token.nStart] == '?')
    {
        return "?>";
    }
    const char cNext = token.nStart + 1 < Length() ? m_strDoc[token.nStart + 1] : '\0';
    if (cNext == '[')
    {
        return "]]>";
    }
    return cNext == '-' ? "-->" : ">";
}

// Where the parser looks for the root element: after the declarations and comments in front.
// A first element written into a document without one goes there, so that it is found again.
int CXmlDocument::PrologEnd() const
{
    // For "<?xml?>", a line break and "<r/>", the first '<' is a declaration ending at 5, the next
    // '<' is at 8 and starts a name, so 8 is returned. A text without any '<' gives its length.
    int nCursor = 0;
    for (;;)
    {
        const int nOpen = FindChar(nCursor, '<');
        if (nOpen < 0)
        {
            return Length();
        }
        TokenPos token;
        token.nNext = nOpen + 1;
        if (!NextToken(token) || token.bQuoted ||
            (m_strDoc[token.nStart] != '?' && m_strDoc[token.nStart] != '!'))
        {
            return nOpen;
        }
        const int nEnd = FindText(nOpen + 1, SkipTerminator(token));
        if (nEnd < 0)
        {
            return nOpen;
        }
        // The cursor stops on the terminator, not behind it. That is enough, since no terminator
        // contains a '<' for the next search to hit.
        nCursor = nEnd;
    }
}

// The next start tag under iParent from nCursor, past declarations, comments and the like: 1 with
// nOpen at its '<' and token on its name, 0 when the parent's end tag comes first (nCursor then
// holds that tag's '<'), -1 on a parse error.
int CXmlDocument::FindStartTag(int iParent, int& nCursor, TokenPos& token, int& nOpen)
{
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
        // Leaves the cursor on this '<', so that ParseEndTag can start there if it turns out to be
        // the parent's end tag.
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
            // "<>" or "<=" would take the next tag into this one's start tag.
            if (IsSpecialChar(c))
            {
                return ParseFail("Tag name not found");
            }
            return 1;
        }
        // Declarations, processing instructions, comments, CDATA and DOCTYPE are skipped.
        const int nEnd = FindText(nOpen + 1, SkipTerminator(token));
        if (nEnd < 0)
        {
            return ParseFail("End of tag not found");
        }
        nCursor = nEnd;
    }
}

// The children of iPos from nCursor on, linked as its child list; nCursor ends behind the last.
bool CXmlDocument::ParseChildren(int iPos, int& nCursor, int nDepth)
{
    int iPrev = 0;
    for (;;)
    {
        const int iChild = ParseElement(iPos, nCursor, nDepth + 1);
        if (iChild < 0)
        {
            return false;
        }
        if (iChild == 0)
        {
            return true;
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
        // Goes on behind the child's last '>', so its content is not scanned again.
        nCursor = m_aPos[iChild].nEndTagClose + 1;
    }
}

// The end tag of iPos (named name) at the first '<' from nCursor: "</", the name, ">".
bool CXmlDocument::ParseEndTag(int iPos, int nCursor, const std::string& name)
{
    const int nEndOpen = FindChar(nCursor, '<');
    if (nEndOpen < 0)
    {
        ParseFail("End tag of " + name + " element not found");
        return false;
    }
    TokenPos token;
    token.nNext = nEndOpen + 1;
    // Counts the unquoted tokens: "/" is number 0, the name number 1, and '>' is accepted only
    // after both. So "</b>" closes b with nTokens at 2, while "</>" meets '>' at 1 and fails.
    int nTokens = 0;
    int nEndClose = -1;
    while (nEndClose < 0)
    {
        if (!NextToken(token))
        {
            ParseFail("End tag not completed for element " + name);
            return false;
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
                ParseFail("End tag not completed for element " + name);
                return false;
            }
            nEndClose = token.nStart;
        }
        else if (nTokens == 0 && text != "/")
        {
            ParseFail("Expecting end tag of element " + name);
            return false;
        }
        else if (nTokens == 1 && text != name)
        {
            ParseFail("End tag does not correspond to " + name);
            return false;
        }
        ++nTokens;
    }
    m_aPos[iPos].nEndTagOpen = nEndOpen;
    m_aPos[iPos].nEndTagClose = nEndClose;
    return true;
}

// One element under iParent, scanning from nCursor. Returns its index, 0 when the parent's end
// tag comes first (nCursor then holds that tag's '<'), -1 on a parse error.
int CXmlDocument::ParseElement(int iParent, int& nCursor, int nDepth)
{
    TokenPos token;
    int nOpen = -1;
    const int found = FindStartTag(iParent, nCursor, token, nOpen);
    if (found <= 0)
    {
        return found;
    }

    // The name is taken now, because the loop below moves the token on through the attributes.
    const std::string name(TokenText(token));
    // Checked before going into the children, so a deeply nested text ends in an error and not in
    // unbounded recursion.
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

    // The slot is taken before the children are parsed, so a parent has a lower index than its
    // descendants. If they fail, the half-filled slot goes away when ParseDoc empties the table.
    const int iPos = NewSlot();
    m_aPos[iPos].nStartTagOpen = nOpen;
    m_aPos[iPos].nStartTagClose = nClose;
    m_aPos[iPos].iParent = iParent;
    // An empty element has no end tag of its own, so its end fields point at the "/>" of the start
    // tag. In "<a><b/></a>", b opens at 3, with its end tag open at 5 and its end tag close at 6.
    if (m_strDoc[nClose - 1] == '/')
    {
        m_aPos[iPos].nEndTagOpen = nClose - 1;
        m_aPos[iPos].nEndTagClose = nClose;
    }
    else
    {
        nCursor = nClose + 1;
        if (!ParseChildren(iPos, nCursor, nDepth) || !ParseEndTag(iPos, nCursor, name))
        {
            return -1;
        }
    }
    // Finds whatever tag comes next, be it a sibling, a comment or the parent's end tag. In
    // "<a><b/></a>" this is 7 for b and the text length, 11, for a.
    const int nFollowing = FindChar(m_aPos[iPos].nEndTagClose, '<');
    m_aPos[iPos].nFollowingTag = nFollowing < 0 ? Length() : nFollowing;
    return iPos;
}

// Outside quotes each of these characters is a token of its own and also ends a word, so "b=c"
// gives three tokens.
bool CXmlDocument::IsSpecialChar(char c)
{
    return c == '<' || c == '>' || c == '=' || c == '\\' || c == '/' || c == '?' || c == '!';
}

bool CXmlDocument::IsLive(int iPos) const
{
    if (iPos < 0 || iPos >= static_cast<int>(m_aPos.size()))
    {
        return false;
    }
    // The document node always counts as live; another slot does so only while its start offset is
    // not negative.
    return iPos == 0 || m_aPos[iPos].nStartTagOpen >= 0;
}

bool CXmlDocument::IsSelfClosed(int iPos) const
{
    const ElemPos& pos = m_aPos[iPos];
    // Works because the end fields of an empty element lie inside its start tag; with a separate
    // end tag, nEndTagOpen is greater than nStartTagClose.
    return iPos != 0 && pos.nStartTagClose == pos.nEndTagOpen + 1;
}

const CXmlDocument::ElemPos* CXmlDocument::ElemAt(int iPos) const
{
    return IsLive(iPos) ? &m_aPos[iPos] : nullptr;
}

// Counts the steps up to the document node, so the root has depth 1. m_nDepth counts differently:
// it is 0 while the root is the current element.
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

// There is no backward link, so this walks the parent's child list from the front. The first child
// gives 0.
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

// A null or empty name matches every element. Otherwise the whole name must be equal, case
// included; it is read from the text, as the table holds only offsets.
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

// Searches behind the current element among its siblings, or starts at the root when there is no
// current element. Repeated calls therefore step through equal names, and a miss leaves the
// position as it was.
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
            // The child position belonged to the element just left.
            m_iPosChild = 0;
            return true;
        }
    }
    return false;
}

bool CXmlDocument::FindChildElem(const char* name)
{
    // Without a current element the root becomes current first, and it stays so even if no child
    // matches.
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

// Makes the current child the current element, taking the next child if none was chosen. This and
// OutOfElem change m_nDepth in step with the level.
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
    // At depth 0 there is nothing to leave, so this cannot climb from the root to the document
    // node; ResetPos does that.
    if (m_nDepth <= 0 || !m_iPos || !IsLive(m_iPos))
    {
        return false;
    }
    // The element just left becomes the child position, so the next FindChildElem goes on behind
    // it and a loop over children can enter each one.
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
    // Stores indices, not text offsets; saving again under the same name replaces the entry.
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
    // Both offsets are inclusive, so the element's length is nEnd - nStart + 1: for b in
    // "<a><b/></a>" they are 3 and 6, which makes 4 characters. On failure the arguments stay
    // untouched.
    nStart = m_aPos[m_iPos].nStartTagOpen;
    nEnd = m_aPos[m_iPos].nEndTagClose;
    return true;
}
