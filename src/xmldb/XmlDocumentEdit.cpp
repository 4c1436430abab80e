// Editing and escaping of CXmlDocument: every edit changes the text in place and then shifts the
// offsets of the elements behind it, so reading and navigation go on without a new parse.
#include "XmlDocument.h"

#include <algorithm>

namespace
{
// A byte of 0x80 or above is accepted without decoding it, so names with UTF-8 letters outside
// ASCII pass. Taking an unsigned char makes that comparison hold where plain char is signed.
bool IsNameStart(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(unsigned char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsEmpty(const char* text)
{
    return !text || !*text;
}
} // namespace

// Names are written into the markup unescaped, so a blank, '=', quote or '>' in one would change
// the structure the offsets describe. "a1" passes; "1a", "a b", an empty name and null are
// refused.
bool CXmlDocument::IsValidName(const char* name)
{
    if (IsEmpty(name) || !IsNameStart(static_cast<unsigned char>(*name)))
    {
        return false;
    }
    for (const char* p = name + 1; *p; ++p)
    {
        if (!IsNameChar(static_cast<unsigned char>(*p)))
        {
            return false;
        }
    }
    return true;
}

// Each '&' is escaped, even one that already begins an entity: "&lt;" becomes "&amp;lt;", which
// UnescapeText turns back into "&lt;". Both quotes are escaped only for attributes, so a value can
// stand between either kind.
std::string CXmlDocument::EscapeText(std::string_view text, bool bAttrib)
{
    std::string out;
    // The extra room is only an estimate; the string still grows when more characters need
    // escaping.
    out.reserve(text.size() + text.size() / 10 + 7);
    for (const char c : text)
    {
        switch (c)
        {
        case '<':
            out += "&lt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\'':
            out += bAttrib ? "&apos;" : "'";
            break;
        case '"':
            out += bAttrib ? "&quot;" : "\"";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Compares against the remaining room instead of adding nAdd to the size, so a huge nAdd cannot
// wrap around. This needs the text to be within kMaxDocLength already. Every edit that can
// lengthen the text asks here before it changes anything, which also keeps the offsets within an
// int.
bool CXmlDocument::Fits(size_t nAdd) const
{
    return nAdd <= static_cast<size_t>(kMaxDocLength) - m_strDoc.size();
}

// Changes the text only; the caller has to bring the element records into line. nOffset is clamped
// first because the limit for nRemove depends on it.
void CXmlDocument::ReplaceDocText(int nOffset, int nRemove, std::string_view text)
{
    nOffset = std::max(0, std::min(nOffset, Length()));
    nRemove = std::max(0, std::min(nRemove, Length() - nOffset));
    m_strDoc.replace(nOffset, nRemove, text);
}

// Moves iRoot and everything below it, but not iRoot's siblings. The walk follows the child,
// sibling and parent links in a loop, so it needs neither recursion nor a stack of its own.
void CXmlDocument::ShiftSubtree(int iRoot, int nDelta)
{
    int i = iRoot;
    for (;;)
    {
        ElemPos& pos = m_aPos[i];
        pos.nStartTagOpen += nDelta;
        pos.nStartTagClose += nDelta;
        pos.nEndTagOpen += nDelta;
        pos.nEndTagClose += nDelta;
        pos.nFollowingTag += nDelta;
        if (pos.iFirstChild)
        {
            i = pos.iFirstChild;
            continue;
        }
        // At a leaf without a next sibling, climb until an ancestor has one; arriving back at
        // iRoot means the whole subtree was visited.
        while (i != iRoot && !m_aPos[i].iNextSibling)
        {
            i = m_aPos[i].iParent;
        }
        if (i == iRoot)
        {
            return;
        }
        i = m_aPos[i].iNextSibling;
    }
}

// Everything after iPos in document order moves; its ancestors only have their ends moved.
// iPos's own record is the caller's business.
void CXmlDocument::AdjustOffsets(int iPos, int nDelta, bool bDescendants)
{
    if (nDelta == 0)
    {
        return;
    }
    // Needed when the start tag changed its length, since the children lie behind it. Edits at or
    // after the end of the content pass false.
    if (bDescendants)
    {
        for (int i = m_aPos[iPos].iFirstChild; i; i = m_aPos[i].iNextSibling)
        {
            ShiftSubtree(i, nDelta);
        }
    }
    // Each round moves the later siblings of i with their subtrees, then the end of the parent,
    // whose start lies before the edit. The last round moves the end of the document node at index
    // 0. The links of iPos must therefore be valid when this is called.
    for (int i = iPos; i != 0;)
    {
        for (int s = m_aPos[i].iNextSibling; s; s = m_aPos[s].iNextSibling)
        {
            ShiftSubtree(s, nDelta);
        }
        i = m_aPos[i].iParent;
        ElemPos& ancestor = m_aPos[i];
        ancestor.nEndTagOpen += nDelta;
        ancestor.nEndTagClose += nDelta;
        ancestor.nFollowingTag += nDelta;
    }
}

// After a sibling, the new text goes behind that sibling's trailing text, at the next tag. Without
// iAfter it goes before the first child, or right before the end tag when there are no children,
// and so behind any character data the parent holds.
int CXmlDocument::InsertionPoint(int iParent, int iAfter) const
{
    if (iAfter)
    {
        return m_aPos[iAfter].nFollowingTag;
    }
    if (m_aPos[iParent].iFirstChild)
    {
        return m_aPos[m_aPos[iParent].iFirstChild].nStartTagOpen;
    }
    return m_aPos[iParent].nEndTagOpen;
}

// Puts text where a new child of iParent after iAfter begins, opening a self-closed parent.
// Returns the offset at which the text now starts; nDelta receives the growth of the document.
int CXmlDocument::InsertText(int iParent, int iAfter, const std::string& text, int& nDelta)
{
    if (iParent == 0 || !IsSelfClosed(iParent))
    {
        const int nAt = InsertionPoint(iParent, iAfter);
        ReplaceDocText(nAt, 0, text);
        nDelta = static_cast<int>(text.size());
        return nAt;
    }
    // "<p/>" becomes "<p>\r\n" text "</p>": the parent's own '>' now closes its end tag.
    ElemPos& parent = m_aPos[iParent];
    // For "<p/>" at offset 0 and the six characters "<c/>\r\n", nSlash is 2 and the growth is 6 +
    // 1 + 4 = 11. The end tag then runs from 11 to 14, and the child starts at 5, the returned
    // offset. The 4 is ">\r\n" and "</" less the replaced '/'.
    const int nSlash = parent.nEndTagOpen;
    // The name is read before the replacement, while the record still matches the text.
    const std::string name = TagNameAt(iParent);
    ReplaceDocText(nSlash, 1, ">\r\n" + text + "</" + name);
    nDelta = static_cast<int>(text.size() + name.size()) + 4;
    parent.nStartTagClose = nSlash;
    parent.nEndTagOpen = nSlash + 3 + static_cast<int>(text.size());
    parent.nEndTagClose = parent.nEndTagOpen + 2 + static_cast<int>(name.size());
    parent.nFollowingTag += nDelta;
    AdjustOffsets(iParent, nDelta, false);
    nDelta = 0; // the parent's ancestors and followers are already moved
    return nSlash + 3;
}

// Has to run before AdjustOffsets is called for iNew, because that walk finds the followers and
// ancestors through the links set here. An iAfter of 0 makes iNew the first child.
void CXmlDocument::LinkElem(int iParent, int iAfter, int iNew)
{
    m_aPos[iNew].iParent = iParent;
    if (iAfter)
    {
        m_aPos[iNew].iNextSibling = m_aPos[iAfter].iNextSibling;
        m_aPos[iAfter].iNextSibling = iNew;
    }
    else
    {
        m_aPos[iNew].iNextSibling = m_aPos[iParent].iFirstChild;
        m_aPos[iParent].iFirstChild = iNew;
    }
}

// Returns the index of the new element, or 0 when it is refused. The name, parent, depth and size
// are checked before the first change, so a refusal leaves text and records as they were.
int CXmlDocument::AddElementAt(int iParent, int iAfter, const char* name, const char* data)
{
    if (!IsValidName(name) || !IsLive(iParent) || DepthOf(iParent) >= kMaxDepth)
    {
        return 0;
    }
    const std::string strName(name);
    const int nName = static_cast<int>(strName.size());
    std::string text;
    std::string escaped;
    if (IsEmpty(data))
    {
        text = "<" + strName + "/>\r\n";
    }
    else
    {
        escaped = EscapeText(data, false);
        text = "<" + strName + ">" + escaped + "</" + strName + ">\r\n";
    }
    // The name and 4 are added for the case that a self-closed parent has to be opened, where
    // InsertText writes that much besides the text.
    if (!Fits(text.size() + strName.size() + 4))
    {
        return 0;
    }
    int nDelta = 0;
    const int nOpen = InsertText(iParent, iAfter, text, nDelta);
    const int iNew = NewSlot();
    // The reference is taken only after NewSlot, as growing the array may move the records.
    ElemPos& pos = m_aPos[iNew];
    pos.nStartTagOpen = nOpen;
    if (IsEmpty(data))
    {
        // For "<ab/>" at offset 10, nName is 2, so '>' is at 14 and '/' at 13.
        pos.nStartTagClose = nOpen + nName + 2;
        pos.nEndTagOpen = pos.nStartTagClose - 1;
    }
    else
    {
        pos.nStartTagClose = nOpen + nName + 1;
        pos.nEndTagOpen = pos.nStartTagClose + 1 + static_cast<int>(escaped.size());
    }
    pos.nEndTagClose = IsEmpty(data) ? pos.nStartTagClose : pos.nEndTagOpen + nName + 2;
    // Steps over '>' and the "\r\n" written behind the element, to the place where the next tag
    // begins.
    pos.nFollowingTag = pos.nEndTagClose + 3;
    LinkElem(iParent, iAfter, iNew);
    AdjustOffsets(iNew, nDelta, false);
    return iNew;
}

// Takes the first element of a text that may begin with an XML declaration, and returns its new
// index or 0. The parent's depth is passed to the parse, so that nesting is counted from where the
// element will stand.
int CXmlDocument::AddSubDocAt(int iParent, int iAfter, const char* text)
{
    if (!text || !IsLive(iParent))
    {
        return 0;
    }
    std::string_view sub(text);
    size_t nStart = sub.find('<');
    // A leading "<?" is skipped up to the next '<' behind its '>', since a declaration may not
    // stand inside an element.
    if (nStart != std::string_view::npos && sub.substr(nStart).starts_with("<?"))
    {
        const size_t nDeclEnd = sub.find('>', nStart);
        nStart = nDeclEnd == std::string_view::npos ? nDeclEnd : sub.find('<', nDeclEnd);
    }
    if (nStart == std::string_view::npos || !Fits(sub.size() - nStart))
    {
        return 0;
    }
    sub.remove_prefix(nStart);

    // Parsed on its own first: a text that does not parse leaves the document untouched, and
    // an element cannot reach past its own text into the document around it.
    CXmlDocument scratch;
    scratch.m_strDoc.assign(sub);
    if (!scratch.ParseDoc(DepthOf(iParent)))
    {
        if (!scratch.m_strError.empty())
        {
            m_strError = scratch.m_strError;
        }
        return 0;
    }
    // Only the first element goes in, with what follows it up to the next tag (its line end).
    const int iRoot = scratch.m_aPos[0].iFirstChild;
    const std::string inserted = scratch.m_strDoc.substr(0, scratch.m_aPos[iRoot].nFollowingTag);
    if (!Fits(inserted.size() + TagNameAt(iParent).size() + 4))
    {
        return 0;
    }

    int nDelta = 0;
    const int nBase = InsertText(iParent, iAfter, inserted, nDelta);
    const int iFirstNew = static_cast<int>(m_aPos.size());
    // Records are appended in their scratch order, so one constant converts every index. With
    // iRoot 1 and 8 records already here, nRemap is 7 and scratch index 3 becomes 10. A link of 0
    // means none and stays 0, except for the parent, where it stood for the scratch document node
    // and becomes iParent.
    const int nRemap = iFirstNew - iRoot;
    for (size_t i = iRoot; i < scratch.m_aPos.size(); ++i)
    {
        ElemPos pos = scratch.m_aPos[i];
        pos.nStartTagOpen += nBase;
        pos.nStartTagClose += nBase;
        pos.nEndTagOpen += nBase;
        pos.nEndTagClose += nBase;
        pos.nFollowingTag += nBase;
        pos.iParent = pos.iParent ? pos.iParent + nRemap : iParent;
        pos.iFirstChild = pos.iFirstChild ? pos.iFirstChild + nRemap : 0;
        pos.iNextSibling = pos.iNextSibling ? pos.iNextSibling + nRemap : 0;
        m_aPos[NewSlot()] = pos;
    }
    LinkElem(iParent, iAfter, iFirstNew);
    AdjustOffsets(iFirstNew, nDelta, false);
    return iFirstNew;
}

// The new element follows the current one as its sibling and becomes current. The child position
// is cleared because it belonged to the former element.
bool CXmlDocument::AddElem(const char* name, const char* data)
{
    const int iParent = m_iPos ? m_aPos[m_iPos].iParent : 0;
    const int iNew = AddElementAt(iParent, m_iPos, name, data);
    if (!iNew)
    {
        return false;
    }
    m_iPos = iNew;
    m_iPosChild = 0;
    return true;
}

bool CXmlDocument::AddChildElem(const char* name, const char* data)
{
    if (!m_iPos)
    {
        return false;
    }
    // Without a child position the element is appended behind the last child.
    const int iAfter = m_iPosChild ? m_iPosChild : LastChild(m_iPos);
    const int iNew = AddElementAt(m_iPos, iAfter, name, data);
    if (!iNew)
    {
        return false;
    }
    m_iPosChild = iNew;
    return true;
}

bool CXmlDocument::InsertChildElem(const char* name, const char* data)
{
    if (!m_iPos)
    {
        return false;
    }
    // Inserting before the current child means inserting after the one before it; 0 from
    // PrevSibling, or no child position at all, puts the element first.
    const int iAfter = m_iPosChild ? PrevSibling(m_iPosChild) : 0;
    const int iNew = AddElementAt(m_iPos, iAfter, name, data);
    if (!iNew)
    {
        return false;
    }
    m_iPosChild = iNew;
    return true;
}

bool CXmlDocument::AddChildSubDoc(const char* text)
{
    if (!m_iPos)
    {
        return false;
    }
    const int iAfter = m_iPosChild ? m_iPosChild : LastChild(m_iPos);
    const int iNew = AddSubDocAt(m_iPos, iAfter, text);
    if (!iNew)
    {
        return false;
    }
    m_iPosChild = iNew;
    return true;
}

bool CXmlDocument::InsertChildSubDoc(const char* text)
{
    if (!m_iPos)
    {
        return false;
    }
    const int iAfter = m_iPosChild ? PrevSibling(m_iPosChild) : 0;
    const int iNew = AddSubDocAt(m_iPos, iAfter, text);
    if (!iNew)
    {
        return false;
    }
    m_iPosChild = iNew;
    return true;
}

// Appends to the start tag without looking the name up; SetAttribAt does that search and comes
// here when it finds nothing.
bool CXmlDocument::AddAttribAt(int iPos, const char* name, const std::string& value)
{
    if (iPos == 0 || !IsLive(iPos) || !IsValidName(name))
    {
        return false;
    }
    const std::string text = std::string(" ") + name + "=\"" + EscapeText(value, true) + "\"";
    if (!Fits(text.size()))
    {
        return false;
    }
    ElemPos& pos = m_aPos[iPos];
    // A self-closed element takes the attribute before its '/'.
    ReplaceDocText(IsSelfClosed(iPos) ? pos.nEndTagOpen : pos.nStartTagClose, 0, text);
    const int nDelta = static_cast<int>(text.size());
    pos.nStartTagClose += nDelta;
    pos.nEndTagOpen += nDelta;
    pos.nEndTagClose += nDelta;
    pos.nFollowingTag += nDelta;
    // The children lie behind the start tag that just grew, so they move too.
    AdjustOffsets(iPos, nDelta, true);
    return true;
}

bool CXmlDocument::SetAttribAt(int iPos, const char* name, const std::string& value)
{
    if (iPos == 0 || !IsLive(iPos) || !IsValidName(name))
    {
        return false;
    }
    TokenPos found;
    found.nNext = m_aPos[iPos].nStartTagOpen + 1;
    // Reads past the tag name, so that the search begins at the first attribute.
    TokenPos tag = found;
    if (!NextToken(tag))
    {
        return false;
    }
    found.nNext = tag.nNext;
    if (!FindAttribAt(iPos, name, found))
    {
        return AddAttribAt(iPos, name, value);
    }
    // Only the text between the quotes changes; the escaped value holds neither kind of quote.
    const std::string escaped = EscapeText(value, true);
    // Both ends of the token are inclusive, hence the + 1. Replacing "10" by "7" gives an nOld of
    // 2 and an nDelta of -1, and everything behind moves back by one.
    const int nOld = found.nEnd - found.nStart + 1;
    // The sizes are compared first because the unsigned subtraction would wrap for a shorter
    // value; a text that does not grow needs no room check.
    if (escaped.size() > static_cast<size_t>(nOld) && !Fits(escaped.size() - nOld))
    {
        return false;
    }
    ReplaceDocText(found.nStart, nOld, escaped);
    const int nDelta = static_cast<int>(escaped.size()) - nOld;
    ElemPos& pos = m_aPos[iPos];
    pos.nStartTagClose += nDelta;
    pos.nEndTagOpen += nDelta;
    pos.nEndTagClose += nDelta;
    pos.nFollowingTag += nDelta;
    AdjustOffsets(iPos, nDelta, true);
    return true;
}

bool CXmlDocument::AddAttrib(const char* name, const char* value)
{
    return AddAttribAt(m_iPos, name, value ? value : "");
}

bool CXmlDocument::AddAttrib(const char* name, int value)
{
    return AddAttribAt(m_iPos, name, std::to_string(value));
}

bool CXmlDocument::AddChildAttrib(const char* name, const char* value)
{
    return AddAttribAt(m_iPosChild, name, value ? value : "");
}

bool CXmlDocument::AddChildAttrib(const char* name, int value)
{
    return AddAttribAt(m_iPosChild, name, std::to_string(value));
}

bool CXmlDocument::SetAttrib(const char* name, const char* value)
{
    // A null value sets the attribute to an empty string; it does not remove it.
    return SetAttribAt(m_iPos, name, value ? value : "");
}

bool CXmlDocument::SetAttrib(const char* name, int value)
{
    return SetAttribAt(m_iPos, name, std::to_string(value));
}

bool CXmlDocument::SetChildAttrib(const char* name, const char* value)
{
    return SetAttribAt(m_iPosChild, name, value ? value : "");
}

bool CXmlDocument::SetChildAttrib(const char* name, int value)
{
    return SetAttribAt(m_iPosChild, name, std::to_string(value));
}

bool CXmlDocument::SetChildData(const char* text, bool bCData)
{
    return m_iPosChild && SetDataAt(m_iPosChild, text, bCData);
}

// Replaces everything between the tags. An element with child elements is refused, since their
// records would point into text that is gone. Null text counts as empty.
bool CXmlDocument::SetDataAt(int iPos, const char* text, bool bCData)
{
    if (iPos == 0 || !IsLive(iPos) || m_aPos[iPos].iFirstChild)
    {
        return false;
    }
    const std::string_view value = text ? text : "";
    // A text holding the CDATA terminator cannot be a CDATA section; it is stored escaped.
    const std::string content = bCData && value.find("]]>") == std::string_view::npos
                                    ? "<![CDATA[" + std::string(value) + "]]>"
                                    : EscapeText(value, false);
    ElemPos& pos = m_aPos[iPos];
    int nDelta;
    if (IsSelfClosed(iPos))
    {
        // "<e/>" becomes "<e>" content "</e>": its '>' now closes the end tag.
        const std::string name = TagNameAt(iPos);
        if (!Fits(content.size() + name.size() + 2))
        {
            return false;
        }
        // For "<e/>" at offset 0 and the content "hi", nSlash is 2, the end tag runs from 5 to 8
        // and the text grows by 2 + 1 + 2 = 5.
        const int nSlash = pos.nEndTagOpen;
        ReplaceDocText(nSlash, 1, ">" + content + "</" + name);
        nDelta = static_cast<int>(content.size() + name.size()) + 2;
        pos.nStartTagClose = nSlash;
        pos.nEndTagOpen = nSlash + 1 + static_cast<int>(content.size());
        pos.nEndTagClose = pos.nEndTagOpen + 2 + static_cast<int>(name.size());
    }
    else
    {
        const int nOld = pos.nEndTagOpen - pos.nStartTagClose - 1;
        if (content.size() > static_cast<size_t>(nOld) && !Fits(content.size() - nOld))
        {
            return false;
        }
        ReplaceDocText(pos.nStartTagClose + 1, nOld, content);
        nDelta = static_cast<int>(content.size()) - nOld;
        pos.nEndTagOpen += nDelta;
        pos.nEndTagClose += nDelta;
    }
    pos.nFollowingTag += nDelta;
    AdjustOffsets(iPos, nDelta, false);
    return true;
}

// Removes the element with the text behind it up to the next tag, and returns the previous sibling
// or 0. That sibling's nFollowingTag stays right, as the next tag moves to where the removed
// element began.
int CXmlDocument::RemoveElementAt(int iPos)
{
    const int iPrev = PrevSibling(iPos);
    ElemPos& pos = m_aPos[iPos];
    const int nStart = pos.nStartTagOpen;
    const int nLength = pos.nFollowingTag - nStart;
    // Must come before the links of iPos are cleared, because the followers and ancestors are
    // reached through them.
    AdjustOffsets(iPos, -nLength, false);
    if (iPrev)
    {
        m_aPos[iPrev].iNextSibling = pos.iNextSibling;
    }
    else
    {
        m_aPos[pos.iParent].iFirstChild = pos.iNextSibling;
    }
    ReplaceDocText(nStart, nLength, {});
    // The removed records stay in the array, marked so that a stale index is refused.
    pos.iNextSibling = 0;
    for (int i = iPos;;)
    {
        m_aPos[i].nStartTagOpen = -1;
        if (m_aPos[i].iFirstChild)
        {
            i = m_aPos[i].iFirstChild;
            continue;
        }
        while (i != iPos && !m_aPos[i].iNextSibling)
        {
            i = m_aPos[i].iParent;
        }
        if (i == iPos)
        {
            break;
        }
        i = m_aPos[i].iNextSibling;
    }
    return iPrev;
}

bool CXmlDocument::RemoveElem()
{
    if (!m_iPos || !IsLive(m_iPos))
    {
        return false;
    }
    // The position falls back to the previous sibling, or to 0 when the first one was removed.
    m_iPos = RemoveElementAt(m_iPos);
    m_iPosChild = 0;
    return true;
}

bool CXmlDocument::RemoveChildElem()
{
    if (!m_iPosChild || !IsLive(m_iPosChild))
    {
        return false;
    }
    m_iPosChild = RemoveElementAt(m_iPosChild);
    return true;
}
