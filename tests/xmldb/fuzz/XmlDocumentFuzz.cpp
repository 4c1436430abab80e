// libFuzzer target for CXmlDocument: any input parses or fails cleanly, reading every element
// stays in bounds, and after each of a round of edits the edited text parses anew to exactly
// the positions the edits produced.
#include "XmlDocument.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
volatile size_t g_nRead = 0; // keeps the reads from being optimised away

// A trap ends the process, which libFuzzer reports as a crash with its input. Unlike assert, it
// also works in builds with NDEBUG.
void Require(bool bHolds)
{
    if (!bHolds)
    {
        __builtin_trap();
    }
}

// bTop is true for the root's level alone, where the comparison stops after one element; further
// down all siblings are compared.
bool SameSubtree(const CXmlDocument& edited, int iEdited, const CXmlDocument& parsed, int iParsed, bool bTop)
{
    while (iEdited || iParsed)
    {
        const CXmlDocument::ElemPos* a = edited.ElemAt(iEdited);
        const CXmlDocument::ElemPos* b = parsed.ElemAt(iParsed);
        if (!iEdited || !iParsed || !a || !b || a->nStartTagOpen != b->nStartTagOpen ||
            a->nStartTagClose != b->nStartTagClose || a->nEndTagOpen != b->nEndTagOpen ||
            a->nEndTagClose != b->nEndTagClose || a->nFollowingTag != b->nFollowingTag)
        {
            return false;
        }
        if (!SameSubtree(edited, a->iFirstChild, parsed, b->iFirstChild, false))
        {
            return false;
        }
        if (bTop)
        {
            return true; // the parser reads the first top-level element only
        }
        iEdited = a->iNextSibling;
        iParsed = b->iNextSibling;
    }
    return true;
}

void RequireReparseAgrees(const CXmlDocument& doc)
{
    const int iRoot = doc.ElemAt(0)->iFirstChild;
    CXmlDocument parsed;
    const bool bParsed = parsed.SetDoc(doc.GetDoc());
    // With no root held there are no positions to compare, so the result of the parse does not
    // matter.
    if (!iRoot)
    {
        return;
    }
    Require(bParsed);
    Require(SameSubtree(doc, iRoot, parsed, parsed.ElemAt(0)->iFirstChild, true));
}

// Visits every element through navigation and reads all there is to read.
void ReadEverything(CXmlDocument& doc)
{
    doc.ResetPos();
    if (!doc.FindElem())
    {
        return;
    }
    // Visits a parent before its children. It goes into the first child if there is one, else to
    // the next sibling, else out until an ancestor has a next sibling. At the top OutOfElem fails,
    // which ends the walk.
    for (;;)
    {
        g_nRead = g_nRead + doc.GetData().size() + doc.GetChildSubDoc().size() + doc.GetChildData().size();
        for (int i = 0; i < 8; ++i)
        {
            const std::string name = doc.GetAttribName(i);
            if (name.empty())
            {
                break;
            }
            g_nRead = g_nRead + doc.GetAttrib(name.c_str()).size();
        }
        int nStart = 0;
        int nEnd = 0;
        // The end offset is that of the element's last character, so it must be smaller than the
        // size of the text.
        Require(doc.GetOffsets(nStart, nEnd) && 0 <= nStart && nStart < nEnd &&
                nEnd < static_cast<int>(doc.GetDoc().size()));
        if (doc.IntoElem())
        {
            continue;
        }
        while (!doc.FindElem())
        {
            if (!doc.OutOfElem())
            {
                doc.ResetPos();
                return;
            }
        }
    }
}

// Derives the choice of edits from the input bytes alone, so running a saved input again repeats
// the same edits. Empty input leaves the starting value in place, which has to be non-zero because
// the shifts and xors in Next turn zero into zero.
class CSteps
{
public:
    CSteps(const uint8_t* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i)
        {
            m_state = (m_state ^ data[i]) * 1099511628211ull;
        }
    }
    // Gives a value from 0 to n - 1; n must not be 0.
    unsigned Next(unsigned n)
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return static_cast<unsigned>(m_state % n);
    }

private:
    uint64_t m_state = 14695981039346656037ull;
};

// The results of the calls are ignored on purpose: an edit may be refused in the current position,
// and the caller then checks that the document is still consistent.
void Edit(CXmlDocument& doc, CSteps& steps, const std::string& input)
{
    switch (steps.Next(14))
    {
    case 0:
        doc.ResetPos();
        doc.FindElem();
        break;
    case 1:
        doc.FindChildElem();
        break;
    case 2:
        // Goes out only when there is nothing to go into, so the walk does not get stuck at a
        // leaf.
        doc.IntoElem() || doc.OutOfElem();
        break;
    case 3:
        doc.AddChildElem("n", steps.Next(2) ? "d&<" : nullptr);
        break;
    case 4:
        doc.InsertChildElem("m");
        break;
    case 5:
        // The data contains the closing mark of a CDATA section, and the second argument decides
        // whether a section is asked for.
        doc.SetChildData("x]]>", steps.Next(2));
        break;
    case 6:
        doc.SetChildData("c<", true);
        break;
    case 7:
        // Holds both quote kinds and a '>', so no choice of enclosing quote avoids escaping.
        doc.SetAttrib("a", "v'\">");
        break;
    case 8:
        doc.SetChildAttrib("b", 5);
        break;
    case 9:
        steps.Next(2) ? doc.RemoveChildElem() : doc.RemoveElem();
        break;
    case 10:
        // Offers the raw input as a sub-document, well-formed or not. As a C string it ends at the
        // first zero byte.
        doc.AddChildSubDoc(input.c_str());
        break;
    case 11:
        doc.InsertChildSubDoc(doc.GetChildSubDoc().c_str());
        break;
    case 12:
        // Without a main position the index is 0, which SetDataAt refuses.
        doc.SetDataAt(doc.GetMainPos(), "t", steps.Next(2));
        break;
    default:
        doc.AddElem("e");
        break;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    CXmlDocument doc;
    const bool bParsed = doc.SetDoc(input);
    if (bParsed)
    {
        Require(doc.GetDoc() == input);
        ReadEverything(doc);
    }
    else
    {
        Require(doc.GetDoc().empty() && doc.ElemAt(1) == nullptr);
    }
    // The edits also run after a failed parse. They then start from an empty document, which
    // AddElem can fill.
    CSteps steps(data, size);
    for (int i = 0; i < 12; ++i)
    {
        Edit(doc, steps, input);
        RequireReparseAgrees(doc);
    }
    ReadEverything(doc);
    return 0;
}
