// CXmlDocument: the in-memory XML document of Administrator, Pellorm and Tavisk.
// The document is kept as one text with an array of element records that hold the offsets of
// each element's tags in it; edits change the text in place and shift the offsets behind them,
// so the bytes the callers did not touch are written back exactly as they were read.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CXmlDocument
{
public:
    // Offsets of one element's tags in the document text, and its links in the tree.
    struct ElemPos
    {
        int nStartTagOpen = 0;  // '<' of the start tag; -1 once the element was removed
        int nStartTagClose = 0; // '>' of the start tag
        int nEndTagOpen = 0;    // '<' of the end tag; the '/' before '>' when self-closed
        int nEndTagClose = 0;   // '>' of the end tag; equals nStartTagClose when self-closed
        int nFollowingTag = 0;  // first '<' after the element, the text length when none
        int iParent = 0;
        int iFirstChild = 0;
        int iNextSibling = 0;
    };

    struct SavedPos
    {
        int iPos = 0;
        int iPosChild = 0;
        int nDepth = 0;
    };

    // Scanner state: nEnd is inclusive; nNext is where the following token is looked for.
    struct TokenPos
    {
        int nStart = 0;
        int nEnd = -1;
        int nNext = 0;
        bool bQuoted = false;
    };

    // Input reaches this parser from the network and the database: nesting and size are bounded.
    static constexpr int kMaxDepth = 256;
    static constexpr int kMaxDocLength = 1 << 30;

    CXmlDocument();
    explicit CXmlDocument(const char* text);
    explicit CXmlDocument(const std::string& text);
    // Copies only: a moved-from document would lose its document node.
    CXmlDocument(const CXmlDocument&) = default;
    CXmlDocument& operator=(const CXmlDocument&) = default;
    virtual ~CXmlDocument();

    // Parsing: true when a root element was parsed; on failure the document is empty.
    bool SetDoc(const char* text);
    bool SetDoc(const std::string& text);
    const std::string& GetDoc() const { return m_strDoc; }
    const std::string& GetError() const { return m_strError; }

    // Navigation.
    bool FindElem(const char* name = nullptr);
    bool FindChildElem(const char* name = nullptr);
    bool IntoElem();
    bool OutOfElem();
    void ResetPos();
    bool SavePos(const char* name);
    bool RestorePos(const char* name);
    bool GetOffsets(int& nStart, int& nEnd) const;
    int GetMainPos() const { return m_iPos; }
    int GetChildPos() const { return m_iPosChild; }
    int GetDepth() const { return m_nDepth; }

    // Reading.
    std::string GetData() const { return x_GetData(m_iPos); }
    std::string GetChildData() const { return x_GetData(m_iPosChild); }
    std::string GetAttrib(const char* name) const { return x_GetAttrib(m_iPos, name); }
    std::string GetChildAttrib(const char* name) const;
    std::string GetAttribName(int n) const;
    std::string GetChildSubDoc() const;
    std::string x_GetData(int iPos) const;
    std::string x_GetAttrib(int iPos, const char* name) const;
    std::string TagNameAt(int iPos) const;
    // The record of a live element (index 0 is the document node); null for any other index.
    const ElemPos* ElemAt(int iPos) const;

    // Editing: every name written is checked to be an XML name; a bad name is refused.
    bool AddElem(const char* name, const char* data = nullptr);
    bool AddChildElem(const char* name, const char* data = nullptr);
    bool InsertChildElem(const char* name, const char* data = nullptr);
    bool AddChildSubDoc(const char* text);
    bool InsertChildSubDoc(const char* text);
    bool AddAttrib(const char* name, const char* value);
    bool AddAttrib(const char* name, int value);
    bool AddChildAttrib(const char* name, const char* value);
    bool AddChildAttrib(const char* name, int value);
    bool SetAttrib(const char* name, const char* value);
    bool SetAttrib(const char* name, int value);
    bool SetChildAttrib(const char* name, const char* value);
    bool SetChildAttrib(const char* name, int value);
    bool SetChildData(const char* text, bool bCData = false);
    bool SetDataAt(int iPos, const char* text, bool bCData = false);
    bool RemoveElem();
    bool RemoveChildElem();

    // Escaping with the data table, or with the attribute table when bAttrib is set.
    static std::string EscapeText(std::string_view text, bool bAttrib);
    // Decoded copy of the document text in [nStart, nEnd); both are clamped to the text.
    std::string UnescapeText(int nStart, int nEnd) const;
    // True for a text that may be written as an element or attribute name.
    static bool IsValidName(const char* name);

private:
    static bool IsSpecialChar(char c);
    int Length() const { return static_cast<int>(m_strDoc.size()); }
    bool IsLive(int iPos) const;
    bool IsSelfClosed(int iPos) const;
    bool NextToken(TokenPos& token) const;
    std::string_view TokenText(const TokenPos& token) const;
    int FindChar(int nFrom, char c) const;
    int FindText(int nFrom, std::string_view text) const;
    std::string_view SkipTerminator(const TokenPos& token) const;
    int PrologEnd() const;
    bool ParseDoc(int nBaseDepth);
    int ParseElement(int iParent, int& nCursor, int nDepth);
    int FindStartTag(int iParent, int& nCursor, TokenPos& token, int& nOpen);
    bool ParseChildren(int iPos, int& nCursor, int nDepth);
    bool ParseEndTag(int iPos, int nCursor, const std::string& name);
    int ParseFail(std::string text);
    int NewSlot();
    bool FindAttribAt(int iPos, std::string_view name, TokenPos& value) const;
    bool MatchesName(int iPos, const char* name) const;
    int DepthOf(int iPos) const;
    int LastChild(int iPos) const;
    int PrevSibling(int iPos) const;
    bool Fits(size_t nAdd) const;

    int AddElementAt(int iParent, int iAfter, const char* name, const char* data);
    int AddSubDocAt(int iParent, int iAfter, const char* text);
    int InsertionPoint(int iParent, int iAfter) const;
    std::string OpenedTagClose(int iPos) const;
    int InsertText(int iParent, int iAfter, const std::string& text, int& nDelta);
    void LinkElem(int iParent, int iAfter, int iNew);
    bool AddAttribAt(int iPos, const char* name, const std::string& value);
    bool SetAttribAt(int iPos, const char* name, const std::string& value);
    int RemoveElementAt(int iPos);
    void ReplaceDocText(int nOffset, int nRemove, std::string_view text);
    void AdjustOffsets(int iPos, int nDelta, bool bDescendants);
    void ShiftSubtree(int iRoot, int nDelta);

    std::string m_strDoc;
    int m_nDepth = 0;
    std::string m_strError;
    std::vector<ElemPos> m_aPos; // size() is the next free slot
    int m_iPos = 0;
    int m_iPosChild = 0;
    std::unordered_map<std::string, SavedPos> m_mapSavedPos;
};
