/*
 * Turns a document into one line of text and checks its stored records against a second, freshly
 * parsed document. The dump goes through the navigation calls, so it moves the positions of the
 * document it is given and resets them at the end. The comparison reads records by index through
 * ElemAt and leaves the edited document untouched. In both documents index 0 holds the first
 * top-level element as its first child, and a link of 0 means that there is no element.
 */
#include "XmlDocumentTestUtil.h"

namespace
{
// Expects the element to be dumped as main position and no child position, or its first children
// would be skipped.
void DumpMain(CXmlDocument& doc, std::string& out)
{
    out += doc.TagNameAt(doc.GetMainPos());
    std::string attribs;
    for (int i = 0;; ++i)
    {
        const std::string name = doc.GetAttribName(i);
        if (name.empty())
        {
            break;
        }
        attribs += (i ? "," : "") + name + "=" + doc.GetAttrib(name.c_str());
    }
    if (!attribs.empty())
    {
        out += "{" + attribs + "}";
    }
    if (!doc.FindChildElem())
    {
        const std::string data = doc.GetData();
        if (!data.empty())
        {
            out += "\"" + data + "\"";
        }
        return;
    }
    out += "[";
    bool bFirst = true;
    // FindChildElem above has already reached the first child. After OutOfElem the child just
    // dumped is the current one, so the loop condition moves on to its next sibling.
    do
    {
        out += bFirst ? "" : " ";
        bFirst = false;
        doc.IntoElem();
        DumpMain(doc, out);
        doc.OutOfElem();
    } while (doc.FindChildElem());
    out += "]";
}

std::string Describe(int i, const CXmlDocument::ElemPos& p)
{
    std::string out = "#";
    out += std::to_string(i) + " {" + std::to_string(p.nStartTagOpen) + "," + std::to_string(p.nStartTagClose) +
           "," + std::to_string(p.nEndTagOpen) + "," + std::to_string(p.nEndTagClose) + "," +
           std::to_string(p.nFollowingTag) + "}";
    return out;
}

// Walks siblings in the loop and children by recursion. The two indexes of an element may differ,
// as edits and a parse can create records in another order, so offsets are compared and indexes
// are not.
std::string CompareSubtree(const CXmlDocument& edited, int iEdited, const CXmlDocument& parsed, int iParsed)
{
    for (; iEdited || iParsed;)
    {
        const CXmlDocument::ElemPos* a = edited.ElemAt(iEdited);
        const CXmlDocument::ElemPos* b = parsed.ElemAt(iParsed);
        // One side has run out of siblings before the other, or a link leads to an index without a
        // live record.
        if (!iEdited || !iParsed || !a || !b)
        {
            return "element count differs at edited #" + std::to_string(iEdited) + " / parsed #" +
                   std::to_string(iParsed);
        }
        if (a->nStartTagOpen != b->nStartTagOpen || a->nStartTagClose != b->nStartTagClose ||
            a->nEndTagOpen != b->nEndTagOpen || a->nEndTagClose != b->nEndTagClose ||
            a->nFollowingTag != b->nFollowingTag)
        {
            return "edited " + Describe(iEdited, *a) + " parsed " + Describe(iParsed, *b);
        }
        if (edited.ElemAt(a->iParent) == nullptr)
        {
            return "edited " + Describe(iEdited, *a) + " has a dead parent";
        }
        std::string diff = CompareSubtree(edited, a->iFirstChild, parsed, b->iFirstChild);
        if (!diff.empty())
        {
            return diff;
        }
        iEdited = a->iNextSibling;
        iParsed = b->iNextSibling;
        // The parser reads the first top-level element only.
        if (a->iParent == 0)
        {
            break;
        }
    }
    return {};
}
} // namespace

std::string DumpTree(CXmlDocument& doc)
{
    doc.ResetPos();
    if (!doc.FindElem())
    {
        return "<none>";
    }
    std::string out;
    DumpMain(doc, out);
    doc.ResetPos();
    return out;
}

std::string CompareWithReparse(const CXmlDocument& doc)
{
    const int iRoot = doc.ElemAt(0)->iFirstChild;
    CXmlDocument parsed;
    const bool bParsed = parsed.SetDoc(doc.GetDoc());
    // Without a root the text must not parse either; the parse failing is the agreement wanted
    // here.
    if (!iRoot)
    {
        return bParsed ? "re-parse found a root the document does not hold" : "";
    }
    if (!bParsed)
    {
        return "re-parse failed: " + parsed.GetError() + "\n" + doc.GetDoc();
    }
    std::string diff = CompareSubtree(doc, iRoot, parsed, parsed.ElemAt(0)->iFirstChild);
    return diff.empty() ? diff : diff + "\n" + doc.GetDoc();
}
