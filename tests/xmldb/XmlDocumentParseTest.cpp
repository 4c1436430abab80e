// Parsing, navigation and reading of CXmlDocument.
#include "XmlDocument.h"
#include "XmlDocumentTestUtil.h"

#include <gtest/gtest.h>

namespace
{
// The tree uses the notation of DumpTree: r[a b"x"] is an element r with the children a and b,
// where b holds the data x.
struct ParseCase
{
    const char* what;
    std::string text;
    std::string tree;
};

TEST(XmlDocumentParse, ReadsTheTreeOfWellFormedTexts)
{
    // Among the references kept as written, 0 is no XML character, xD800 is a surrogate and
    // x110000 lies one past the last code point, while the others lack digits, a known name or the
    // semicolon. In the valid row, &#128512; becomes the four UTF-8 bytes at the end of the
    // expected data.
    const ParseCase cases[] = {
        {"self-closed first child, second with data", "<r><a/><b>x</b></r>", "r[a b\"x\"]"},
        {"declaration, comment, comment between children",
         "<?xml version=\"1.0\"?>\r\n<!-- top -->\r\n<r>\r\n <a/>\r\n <!-- <b/> -->\r\n <c/>\r\n</r>\r\n", "r[a c]"},
        {"doctype and processing instruction", "<!DOCTYPE r>\n<r><?pi x?><a/></r>", "r[a]"},
        {"cdata is returned undecoded", "<r>  <![CDATA[<x> &amp; </r>]]>  </r>", "r\"<x> &amp; </r>\""},
        {"five entities decoded", "<r>a &lt;&amp;&gt;&apos;&quot; b</r>", "r\"a <&>'\" b\""},
        {"numeric references decoded", "<r>&#65;&#x42;&#xe9;&#x20AC;&#128512;</r>",
         "r\"AB\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"invalid references kept as written", "<r>&#0;&#xD800;&#x110000;&#12a;&#;&#x;&nbsp;&amp</r>",
         "r\"&#0;&#xD800;&#x110000;&#12a;&#;&#x;&nbsp;&amp\""},
        {"white space of data kept", "<r>  x \r\n</r>", "r\"  x \r\n\""},
        {"element holding only a child has no data", "<r>text<a/></r>", "r[a]"},
        {"single and double quoted attributes", "<r a='1' b=\"2\"/>", "r{a=1,b=2}"},
        {"'>' inside quoted values", "<r a=\"x>y\" b='p>q'><c/></r>", "r{a=x>y,b=p>q}[c]"},
        {"'/' before the closing quote does not self-close", "<r a=\"x/\"><c/></r>", "r{a=x/}[c]"},
        {"each quote kind holds the other", "<r a='say \"hi\"' b=\"it's\"/>", "r{a=say \"hi\",b=it's}"},
        {"attribute entities and references decoded", "<r a=\"&quot;&#38;&lt;\"/>", "r{a=\"&<}"},
        {"prefixed names are plain names", "<admin:Command xmlns:admin=\"urn:a\"><admin:Arg/></admin:Command>",
         "admin:Command{xmlns:admin=urn:a}[admin:Arg]"},
        {"white space inside tags", "<r \n a = \"1\"\t><b  /></r  >", "r{a=1}[b]"},
        {"text after the root is not examined", "<r/><s/>junk <", "r"},
        {"unquoted value is not an attribute", "<r a=1 b=\"2\"/>", "r{b=2}"},
    };
    for (const ParseCase& c : cases)
    {
        CXmlDocument doc;
        // The assertion stops at a text that does not parse, since the two comparisons below would
        // say nothing about it.
        ASSERT_TRUE(doc.SetDoc(c.text)) << c.what << ": " << doc.GetError();
        EXPECT_EQ(DumpTree(doc), c.tree) << c.what;
        // Parsing must not normalise anything: white space, quote style, references and even the
        // unread text after the root come back as they went in.
        EXPECT_EQ(doc.GetDoc(), c.text) << c.what;
    }
}

struct ErrorCase
{
    std::string text;
    std::string error;
};

TEST(XmlDocumentParse, MalformedTextsFailWithTheirMessageAndEmptyTheDocument)
{
    // The message depends on how far the parser got. In <r><a> no end tag follows a at all, while
    // in <r><a></r> one follows but names another element. In <r a="x> the '>' lies inside an open
    // quote, so it does not end the tag.
    const ErrorCase cases[] = {
        {"<r><a>", "End tag of a element not found"},
        {"<r>", "End tag of r element not found"},
        {"<r><a></r>", "End tag does not correspond to a"},
        {"no tag here", "Element tag not found"},
        {"<\"r\"/>", "Tag starts with quote"},
        {"<'r'/>", "Tag starts with quote"},
        {"<", "Abrupt end within tag"},
        {"<r", "End of tag not found"},
        {"<r a=\"x>", "End of tag not found"},
        {"<r a='x>y/>", "End of tag not found"},
        {"<r><!-- open </r>", "End of tag not found"},
        {"<?xml version=\"1.0\"", "End of tag not found"},
        {"<r><![CDATA[x</r>", "End of tag not found"},
        {"<r></", "End tag not completed for element r"},
        {"<r></r", "End tag not completed for element r"},
        {"<r></>", "End tag not completed for element r"},
        {"<r></r \"x>", "End tag not completed for element r"},
    };
    for (const ErrorCase& c : cases)
    {
        // Starting from a parsed document makes the checks below meaningful: the old text and
        // records must be gone after the failed SetDoc, not merely never set.
        CXmlDocument doc("<old/>");
        EXPECT_FALSE(doc.SetDoc(c.text)) << c.text;
        EXPECT_EQ(doc.GetError(), c.error) << c.text;
        EXPECT_EQ(doc.GetDoc(), "") << c.text;
        EXPECT_FALSE(doc.FindElem()) << c.text;
        // Index 1 is where the first element of a parsed document has its record, so a null here
        // shows that no record of the old element is left.
        EXPECT_EQ(doc.ElemAt(1), nullptr) << c.text;
    }
}

TEST(XmlDocumentParse, EmptyOrNullTextFailsWithoutANewError)
{
    CXmlDocument doc;
    EXPECT_FALSE(doc.SetDoc("<r>"));
    EXPECT_FALSE(doc.SetDoc(""));
    // The cast gives the null pointer the type of a C string, which is how a caller with a missing
    // text would pass it.
    EXPECT_FALSE(doc.SetDoc(static_cast<const char*>(nullptr)));
    // Still the message of the first call, as the empty and the null text both failed without
    // replacing it.
    EXPECT_EQ(doc.GetError(), "End tag of r element not found");
    EXPECT_TRUE(doc.SetDoc("<r/>"));
    EXPECT_EQ(doc.GetError(), "End tag of r element not found"); // kept until the next error
}

// For 3 levels this gives <d><d><d/></d></d>. With the flag off the innermost <d> is never closed,
// so the text is malformed as well as deep.
std::string Nested(int levels, bool bSelfClosedInnermost = true)
{
    std::string text;
    for (int i = 0; i < levels - 1; ++i)
    {
        text += "<d>";
    }
    text += bSelfClosedInnermost ? "<d/>" : "<d>";
    for (int i = 0; i < levels - 1; ++i)
    {
        text += "</d>";
    }
    return text;
}

TEST(XmlDocumentParse, NestingIsCappedWhateverTheInput)
{
    CXmlDocument doc;
    // The limit itself is still allowed and one level more is refused. The number in the message
    // below also ties kMaxDepth to 256.
    EXPECT_TRUE(doc.SetDoc(Nested(CXmlDocument::kMaxDepth)));
    EXPECT_FALSE(doc.SetDoc(Nested(CXmlDocument::kMaxDepth + 1)));
    EXPECT_EQ(doc.GetError(), "Element d nested deeper than 256 levels");
    // Hostile depths end with the same error instead of exhausting the stack.
    EXPECT_FALSE(doc.SetDoc(std::string(200000, '<') + "a>"));
    // The innermost end tag is missing here, yet the depth error is the one reported, because the
    // cap is met on the way down, before any end tag is looked for.
    EXPECT_FALSE(doc.SetDoc(Nested(100000, false)));
    EXPECT_EQ(doc.GetError(), "Element d nested deeper than 256 levels");
}

TEST(XmlDocumentNavigate, FindsElementsByExactName)
{
    CXmlDocument doc("<KVB><CV ip=\"1\"/><BN port=\"2\"/><cv/><CV ip=\"3\"/></KVB>");
    // Names are compared with case. The failed search leaves the document without a main position,
    // so the next call can still find the root.
    EXPECT_FALSE(doc.FindElem("kvb"));
    EXPECT_TRUE(doc.FindElem("KVB"));
    EXPECT_FALSE(doc.FindElem()); // the root has no sibling
    EXPECT_EQ(doc.TagNameAt(doc.GetMainPos()), "KVB");
    EXPECT_TRUE(doc.FindChildElem("CV"));
    EXPECT_EQ(doc.GetChildAttrib("ip"), "1");
    // The same call finds a different element, since each search starts behind the current child.
    // It passes BN and cv and stops at the second CV.
    EXPECT_TRUE(doc.FindChildElem("CV"));
    EXPECT_EQ(doc.GetChildAttrib("ip"), "3");
    const int iChild = doc.GetChildPos();
    EXPECT_FALSE(doc.FindChildElem("CV"));
    EXPECT_EQ(doc.GetChildPos(), iChild); // unchanged on failure
    // BN lies before the current child, so without the reset the search would run past it to the
    // end and fail.
    doc.ResetPos();
    EXPECT_TRUE(doc.FindChildElem("BN")); // finds the root first
    EXPECT_EQ(doc.GetChildAttrib("port"), "2");
}

TEST(XmlDocumentNavigate, IntoAndOutOfElements)
{
    CXmlDocument doc("<r><a><b/></a><c/></r>");
    EXPECT_FALSE(doc.OutOfElem());
    EXPECT_TRUE(doc.IntoElem()); // no main, no child: root, then its first child
    EXPECT_EQ(doc.TagNameAt(doc.GetMainPos()), "a");
    // Depth counts the levels below the root: 0 for r, 1 for a and 2 for b.
    EXPECT_EQ(doc.GetDepth(), 1);
    EXPECT_TRUE(doc.IntoElem());
    EXPECT_EQ(doc.TagNameAt(doc.GetMainPos()), "b");
    // b has no content to enter, so both the child search and the step into it fail and leave b as
    // main position, from which the two steps out start.
    EXPECT_FALSE(doc.FindChildElem()); // self-closed
    EXPECT_FALSE(doc.IntoElem());
    EXPECT_TRUE(doc.OutOfElem());
    EXPECT_TRUE(doc.OutOfElem());
    EXPECT_EQ(doc.TagNameAt(doc.GetMainPos()), "r");
    // Leaving an element makes it the child position of its parent, which is why the search at the
    // end goes on to c and does not find a again.
    EXPECT_EQ(doc.TagNameAt(doc.GetChildPos()), "a");
    const int iMain = doc.GetMainPos();
    const int iChild = doc.GetChildPos();
    EXPECT_FALSE(doc.OutOfElem()); // depth 0: nothing moves
    EXPECT_EQ(doc.GetMainPos(), iMain);
    EXPECT_EQ(doc.GetChildPos(), iChild);
    EXPECT_TRUE(doc.FindChildElem());
    EXPECT_EQ(doc.TagNameAt(doc.GetChildPos()), "c");
}

TEST(XmlDocumentNavigate, SavedPositionsAndOffsets)
{
    CXmlDocument doc("<r>\r\n<a/>\r\n<b>x</b>\r\n</r>");
    int nStart = 0;
    int nEnd = 0;
    EXPECT_FALSE(doc.GetOffsets(nStart, nEnd));
    EXPECT_FALSE(doc.SavePos("p")); // no main position
    doc.FindElem();
    doc.IntoElem();
    // IntoElem has made a the main position, and FindElem then moves among its siblings.
    doc.FindElem("b");
    EXPECT_TRUE(doc.GetOffsets(nStart, nEnd));
    // The end offset is that of the last character, hence the + 1. Here b runs from 11 to 18,
    // which makes 8 characters.
    EXPECT_EQ(doc.GetDoc().substr(nStart, nEnd - nStart + 1), "<b>x</b>");
    EXPECT_TRUE(doc.SavePos("p"));
    EXPECT_FALSE(doc.SavePos(nullptr));
    doc.ResetPos();
    // An unknown name and a null name are refused, and the position saved as p can still be
    // restored afterwards.
    EXPECT_FALSE(doc.RestorePos("q"));
    EXPECT_FALSE(doc.RestorePos(nullptr));
    EXPECT_TRUE(doc.RestorePos("p"));
    EXPECT_EQ(doc.GetData(), "x");
    EXPECT_EQ(doc.GetDepth(), 1);
    // A saved element that was removed since cannot be restored.
    EXPECT_TRUE(doc.RemoveElem());
    EXPECT_FALSE(doc.RestorePos("p"));
}

TEST(XmlDocumentRead, AttributesInOrderAndSubDocuments)
{
    CXmlDocument doc("<r major=\"2\" minor='0' revision=\"7\">\r\n  <a k=\"1\" j=\"2\">t</a>\r\n  <b/></r>");
    // Without a child position the child reads go to the document's first element.
    EXPECT_TRUE(doc.FindElem());
    EXPECT_EQ(doc.GetChildAttrib("major"), "2");
    EXPECT_EQ(doc.GetChildAttrib("minor"), "0");
    EXPECT_EQ(doc.GetAttribName(0), "major");
    EXPECT_EQ(doc.GetAttribName(2), "revision");
    // An index past the last attribute gives an empty name. Loops over attributes, such as the one
    // in DumpTree's helper, rely on this to stop.
    EXPECT_EQ(doc.GetAttribName(3), "");
    EXPECT_EQ(doc.GetAttribName(-1), "");
    EXPECT_EQ(doc.GetAttrib("Major"), ""); // case-sensitive
    EXPECT_EQ(doc.GetAttrib("absent"), "");
    EXPECT_TRUE(doc.FindChildElem());
    EXPECT_EQ(doc.GetChildAttrib("k"), "1");
    // A child's sub-document runs on to the next tag, so it takes in the white space behind the
    // element. For b the end tag of r follows at once and nothing is added.
    EXPECT_EQ(doc.GetChildSubDoc(), "<a k=\"1\" j=\"2\">t</a>\r\n  ");
    EXPECT_TRUE(doc.FindChildElem());
    EXPECT_EQ(doc.GetChildSubDoc(), "<b/>");
    EXPECT_EQ(doc.GetChildData(), "");
}

TEST(XmlDocumentRead, IndexesOutOfRangeAreCheckedNoOps)
{
    CXmlDocument doc("<r a=\"1\"><b>x</b></r>");
    const std::string before = doc.GetDoc();
    // r has index 1 and b index 2, so 3 is the first index without a record; the other values lie
    // next to it, far beyond it or below zero.
    for (const int i : {-1, -1000, 3, 4, 1 << 30})
    {
        EXPECT_EQ(doc.x_GetData(i), "") << i;
        EXPECT_EQ(doc.x_GetAttrib(i, "a"), "") << i;
        EXPECT_EQ(doc.TagNameAt(i), "") << i;
        EXPECT_EQ(doc.ElemAt(i), nullptr) << i;
        EXPECT_FALSE(doc.SetDataAt(i, "y")) << i;
    }
    // Index 0 has a record, whose first child is the root, but it is no element itself, so it has
    // no data to read or set.
    EXPECT_EQ(doc.x_GetData(0), "");
    EXPECT_FALSE(doc.SetDataAt(0, "y"));
    EXPECT_EQ(doc.x_GetAttrib(1, nullptr), "");
    EXPECT_EQ(doc.GetDoc(), before);
    // Offsets outside the text are cut to its bounds, which here gives the whole text, unchanged
    // as it holds no references. A start behind the end gives an empty text.
    EXPECT_EQ(doc.UnescapeText(-5, 1 << 30), before);
    EXPECT_EQ(doc.UnescapeText(10, 2), "");
    // A removed element's index is refused too.
    doc.FindChildElem("b");
    // The index is kept from before the removal, as a caller holding on to an old position would
    // do.
    const int iRemoved = doc.GetChildPos();
    EXPECT_TRUE(doc.RemoveChildElem());
    EXPECT_FALSE(doc.SetDataAt(iRemoved, "y"));
    EXPECT_EQ(doc.x_GetData(iRemoved), "");
    // r keeps its separate end tag after losing its last child; it is not folded into a
    // self-closed tag.
    EXPECT_EQ(doc.GetDoc(), "<r a=\"1\"></r>");
}
} // namespace
