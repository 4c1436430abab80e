// Editing and escaping of CXmlDocument: the exact texts the edits write.
#include "XmlDocument.h"
#include "XmlDocumentTestUtil.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
// Tables of edits on a CXmlDocument are run against literal texts, so a change of even one space,
// quote or line end in the written XML fails a test. A case loads a starting text, runs its lambda
// to set the main and child positions and make the edit, then checks the returned bool, the whole
// text and an empty result from CompareWithReparse. Separate tests follow longer call sequences,
// where one edit leaves the position that the next call works on. The last test checks the two
// escape tables and the decoding of a byte range.
struct EditCase
{
    const char* what;
    // An empty text means the edit runs on a default-constructed document, without a call to
    // SetDoc.
    std::string before;
    // Calls are chained with &&, so the result is true only if the positioning and the edit both
    // succeed; the first failure skips the rest.
    std::function<bool(CXmlDocument&)> edit;
    std::string after;
};

struct RefusedCase
{
    const char* what;
    // Doubles as the expected text, since a refused edit must leave the document as it was.
    std::string before;
    // Several edits in one case are joined with ||, so the result is false only if every one of
    // them is refused; a single success ends the chain and fails the case.
    std::function<bool(CXmlDocument&)> edit;
};

// Puts the main position on the root element. The reset comes first because FindElem goes on from
// the current main position.
bool Root(CXmlDocument& doc)
{
    doc.ResetPos();
    return doc.FindElem();
}

TEST(XmlDocumentEdit, WritesTheExpectedText)
{
    // An added element is followed by \r\n, and a self-closed parent also gets one after its
    // opened start tag: <r/> plus a becomes <r>, line end, <a/>, line end, </r>. Opening drops
    // only the slash, so <r k="v" /> keeps its space as <r k="v" >. New data adds no line ends,
    // and empty data leaves <a></a>, not <a/>. Data holding ]]> cannot go into a CDATA section,
    // which would end there, so it is stored escaped as a]]&gt;b.
    const EditCase cases[] = {
        {"AddElem without data on an empty document", "", [](CXmlDocument& d) { return d.AddElem("A"); },
         "<A/>\r\n"},
        {"AddElem escapes its data with the data table", "",
         [](CXmlDocument& d) { return d.AddElem("A", "x<y & 'q' \"d\" >"); },
         "<A>x&lt;y &amp; 'q' \"d\" &gt;</A>\r\n"},
        {"AddChildElem opens a self-closed root", "<r/>",
         [](CXmlDocument& d) { return Root(d) && d.AddChildElem("a", "1"); }, "<r>\r\n<a>1</a>\r\n</r>"},
        {"AddChildElem opens a self-closed root with attributes", "<r k=\"v\" />",
         [](CXmlDocument& d) { return Root(d) && d.AddChildElem("a"); }, "<r k=\"v\" >\r\n<a/>\r\n</r>"},
        {"AddChildElem goes after the last child and its line end", "<r>\r\n  <a/>\r\n</r>",
         [](CXmlDocument& d) { return Root(d) && d.AddChildElem("b"); }, "<r>\r\n  <a/>\r\n<b/>\r\n</r>"},
        {"AddChildElem goes after the child position", "<r><a/><c/></r>",
         [](CXmlDocument& d) { return Root(d) && d.FindChildElem("a") && d.AddChildElem("b"); },
         "<r><a/><b/>\r\n<c/></r>"},
        {"InsertChildElem goes before the child position", "<r><a/><c/></r>",
         [](CXmlDocument& d) { return Root(d) && d.FindChildElem("c") && d.InsertChildElem("b"); },
         "<r><a/><b/>\r\n<c/></r>"},
        {"InsertChildElem without child position goes first", "<r><a/></r>",
         [](CXmlDocument& d) { return Root(d) && d.InsertChildElem("z"); }, "<r><z/>\r\n<a/></r>"},
        {"AddChildElem into an element with text puts it after the text", "<r>t</r>",
         [](CXmlDocument& d) { return Root(d) && d.AddChildElem("a"); }, "<r>t<a/>\r\n</r>"},
        {"AddAttrib appends to the start tag", "<r a=\"1\"><b/></r>",
         [](CXmlDocument& d) { return Root(d) && d.AddAttrib("c", "x\"<&'>"); },
         "<r a=\"1\" c=\"x&quot;&lt;&amp;&apos;&gt;\"><b/></r>"},
        {"AddAttrib on a self-closed element goes before the '/'", "<r/>",
         [](CXmlDocument& d) { return Root(d) && d.AddAttrib("n", -42); }, "<r n=\"-42\"/>"},
        {"SetAttrib replaces only the value, keeping order and quotes", "<r a='1' b=\"2\" c='3'/>",
         [](CXmlDocument& d) { return Root(d) && d.SetAttrib("b", "two") && d.SetAttrib("a", "it's"); },
         "<r a='it&apos;s' b=\"two\" c='3'/>"},
        {"SetAttrib appends a missing attribute", "<r a=\"1\"></r>",
         [](CXmlDocument& d) { return Root(d) && d.SetAttrib("b", 7); }, "<r a=\"1\" b=\"7\"></r>"},
        {"SetChildAttrib on the second child", "<r><a/><a x=\"1\"/></r>",
         [](CXmlDocument& d) { return Root(d) && d.FindChildElem() && d.FindChildElem() && d.SetChildAttrib("x", 22); },
         "<r><a/><a x=\"22\"/></r>"},
        {"SetChildData replaces all content, white space included", "<r><a>\r\n old \r\n</a></r>",
         [](CXmlDocument& d) { return Root(d) && d.FindChildElem() && d.SetChildData("n&w"); },
         "<r><a>n&amp;w</a></r>"},
        {"SetChildData opens a self-closed child", "<r><a k=\"1\"/></r>",
         [](CXmlDocument& d) { return Root(d) && d.FindChildElem() && d.SetChildData("v"); },
         "<r><a k=\"1\">v</a></r>"},
        {"SetChildData as CDATA", "<r><a>x</a></r>",
         [](CXmlDocument& d) { return Root(d) && d.FindChildElem() && d.SetChildData("<b> & c", true); },
         "<r><a><![CDATA[<b> & c]]></a></r>"},
        {"SetChildData as CDATA with ']]>' stores it escaped", "<r><a>x</a></r>",
         [](CXmlDocument& d) { return Root(d) && d.FindChildElem() && d.SetChildData("a]]>b", true); },
         "<r><a>a]]&gt;b</a></r>"},
        {"SetDataAt on the main element", "<r><a>x</a></r>",
         [](CXmlDocument& d) { return Root(d) && d.IntoElem() && d.SetDataAt(d.GetMainPos(), ""); },
         "<r><a></a></r>"},
        {"RemoveElem takes the white space behind it", "<r>\r\n <a/>\r\n <b>x</b>\r\n <c/>\r\n</r>",
         [](CXmlDocument& d) { return Root(d) && d.IntoElem() && d.FindElem("b") && d.RemoveElem(); },
         "<r>\r\n <a/>\r\n <c/>\r\n</r>"},
        {"RemoveChildElem of the last child", "<r><a/><b/></r>",
         [](CXmlDocument& d) { return Root(d) && d.FindChildElem("b") && d.RemoveChildElem(); }, "<r><a/></r>"},
        {"AddChildSubDoc inserts only the element of a text with a declaration", "<r><a/></r>",
         [](CXmlDocument& d) {
             // The declaration and the line end after it are dropped, while the line end behind
             // </s> is kept, as are the single quotes around 1.
             return Root(d) && d.AddChildSubDoc("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<s k='1'><t/></s>\r\n");
         },
         "<r><a/><s k='1'><t/></s>\r\n</r>"},
        {"AddChildSubDoc takes the first element and its line end only", "<r/>",
         [](CXmlDocument& d) { return Root(d) && d.AddChildSubDoc("  <s/>\r\n</r><x/>"); },
         "<r>\r\n<s/>\r\n</r>"},
        {"InsertChildSubDoc before the child position", "<r><a/><b/></r>",
         [](CXmlDocument& d) { return Root(d) && d.FindChildElem("b") && d.InsertChildSubDoc("<s>&amp;</s>"); },
         "<r><a/><s>&amp;</s><b/></r>"},
    };
    for (const EditCase& c : cases)
    {
        CXmlDocument doc;
        if (!c.before.empty())
        {
            // A starting text that does not parse ends the whole test, because an edit on it would
            // prove nothing.
            ASSERT_TRUE(doc.SetDoc(c.before)) << c.what;
        }
        EXPECT_TRUE(c.edit(doc)) << c.what;
        EXPECT_EQ(doc.GetDoc(), c.after) << c.what;
        // Checked in addition to the text, so matching bytes alone do not pass a case.
        EXPECT_EQ(CompareWithReparse(doc), "") << c.what;
    }
}

TEST(XmlDocumentEdit, RefusedEditsChangeNothing)
{
    // In the last case, putting <a> before the inner element would give <a><a><a></a></a>, where
    // the new start tag could pair with an end tag already there. The inserted text must therefore
    // be complete by itself.
    const RefusedCase cases[] = {
        {"SetDataAt on an element with children", "<r><a/></r>",
         [](CXmlDocument& d) { return Root(d) && d.SetDataAt(d.GetMainPos(), "x"); }},
        {"child edits without a child position", "<r><a/></r>",
         [](CXmlDocument& d) {
             return Root(d) && (d.SetChildData("x") || d.AddChildAttrib("a", "1") || d.SetChildAttrib("a", "1") ||
                                d.RemoveChildElem());
         }},
        {"main edits without a main position", "<r><a/></r>",
         [](CXmlDocument& d) {
             // With no main position there is no parent to add to and no element to change, so all
             // six calls must return false.
             d.ResetPos();
             return d.AddChildElem("a") || d.InsertChildElem("a") || d.AddAttrib("a", "1") ||
                    d.SetAttrib("a", 1) || d.RemoveElem() || d.AddChildSubDoc("<a/>");
         }},
        {"a sub-document that does not parse", "<r><a/></r>",
         [](CXmlDocument& d) {
             return Root(d) && (d.AddChildSubDoc("<s><t></s>") || d.AddChildSubDoc("no element") ||
                                d.AddChildSubDoc("</r>") || d.AddChildSubDoc(nullptr) ||
                                d.InsertChildSubDoc("<s>") || d.AddChildSubDoc("<?xml version='1.0'"));
         }},
        {"a sub-document cannot borrow the end tags of the document", "<a><a></a></a>",
         [](CXmlDocument& d) { return Root(d) && d.InsertChildSubDoc("<a>"); }},
    };
    for (const RefusedCase& c : cases)
    {
        CXmlDocument doc(c.before);
        EXPECT_FALSE(c.edit(doc)) << c.what;
        EXPECT_EQ(doc.GetDoc(), c.before) << c.what;
        EXPECT_EQ(CompareWithReparse(doc), "") << c.what;
    }
}

TEST(XmlDocumentEdit, NamesThatAreNotXmlNamesAreRefused)
{
    // Digits, '-' and '.' are refused only as the first character: 1a, -a and .a fail here, while
    // A1.b-c is accepted below. The others hold characters that would end or split the name inside
    // a tag.
    const char* badNames[] = {nullptr, "", "1a", "-a", ".a", "a b", "a>", "a\"", "a'", "a/", "a=b",
                              "<a",    "a&", "a\r\n", "a?", "a!", "a\\"};
    for (const char* name : badNames)
    {
        const std::string text = "<r><c/></r>";
        CXmlDocument doc(text);
        // Both positions are set so that a refusal comes from the name. Without them the edits
        // would fail for lack of a position and hide the name check.
        doc.FindElem();
        doc.FindChildElem();
        // Building a std::string from a null pointer is undefined, so the null case gets a
        // printable label.
        const std::string what = name ? name : "(null)";
        EXPECT_FALSE(doc.AddChildElem(name, "x")) << what;
        EXPECT_FALSE(doc.InsertChildElem(name)) << what;
        EXPECT_FALSE(doc.AddAttrib(name, "v")) << what;
        EXPECT_FALSE(doc.AddAttrib(name, 1)) << what;
        EXPECT_FALSE(doc.SetAttrib(name, "v")) << what;
        EXPECT_FALSE(doc.AddChildAttrib(name, "v")) << what;
        EXPECT_FALSE(doc.SetChildAttrib(name, 1)) << what;
        EXPECT_FALSE(doc.AddElem(name)) << what;
        EXPECT_EQ(doc.GetDoc(), text) << what;
    }
    // The last name starts with the bytes C3 A9, UTF-8 for an accented e, so names are not limited
    // to ASCII.
    for (const char* name : {"a", "_x", "admin:Command", "A1.b-c", "\xC3\xA9t\xC3\xA9"})
    {
        EXPECT_TRUE(CXmlDocument::IsValidName(name)) << name;
    }
}

TEST(XmlDocumentEdit, PositionsAfterEdits)
{
    CXmlDocument doc("<r><a/><b/></r>");
    doc.FindElem();
    // No child position is set, so this moves to the first child, a.
    doc.IntoElem();
    EXPECT_TRUE(doc.RemoveElem()); // a had no previous sibling
    // Position 0 means no element.
    EXPECT_EQ(doc.GetMainPos(), 0);
    EXPECT_EQ(doc.GetChildPos(), 0);

    doc.SetDoc("<r><a/><b/><c/></r>");
    doc.FindElem();
    doc.FindChildElem("c");
    EXPECT_TRUE(doc.RemoveChildElem());
    // Removing c moves the child position back to its previous sibling.
    EXPECT_EQ(doc.TagNameAt(doc.GetChildPos()), "b");

    // A value with a double quote is stored escaped and read back as a quote.
    doc.ResetPos();
    doc.FindElem();
    EXPECT_TRUE(doc.SetAttrib("q", "say \"x\""));
    EXPECT_NE(doc.GetDoc().find("q=\"say &quot;x&quot;\""), std::string::npos);
    EXPECT_EQ(doc.GetAttrib("q"), "say \"x\"");
    EXPECT_EQ(doc.GetAttribName(0), "q");

    // Data written as CDATA reads back undecoded.
    EXPECT_TRUE(doc.AddChildElem("d"));
    // AddChildElem left the child position on the new d, so the data goes there without a search.
    EXPECT_TRUE(doc.SetChildData("&lt; is <", true));
    EXPECT_EQ(doc.GetChildData(), "&lt; is <");
}

TEST(XmlDocumentEdit, EditsCannotNestDeeperThanTheParserReads)
{
    CXmlDocument doc;
    EXPECT_TRUE(doc.AddElem("d"));
    // Counting starts at 1 because the root is already the first level; the loop adds kMaxDepth -
    // 1 more and ends with the main position on the deepest allowed element.
    for (int depth = 1; depth < CXmlDocument::kMaxDepth; ++depth)
    {
        ASSERT_TRUE(doc.AddChildElem("d")) << depth;
        // Without this step the next element would become a sibling and the depth would not grow.
        ASSERT_TRUE(doc.IntoElem());
    }
    EXPECT_FALSE(doc.AddChildElem("d"));
    // The text is well formed, so depth alone is the reason for the refusal.
    EXPECT_FALSE(doc.AddChildSubDoc("<d/>"));
    // An attribute adds no level and is still accepted at the limit.
    EXPECT_TRUE(doc.AddAttrib("deepest", 1));
    CXmlDocument reparsed;
    // The parser must accept exactly the depth that the edits can reach, or a document could write
    // text it cannot load.
    EXPECT_TRUE(reparsed.SetDoc(doc.GetDoc())) << reparsed.GetError();
}

TEST(XmlDocumentEdit, ByteForByteRewriteOfAConfigurationFile)
{
    // Only the values that change may differ: comments, quotes, order and line ends stay.
    const std::string before = "<?xml version=\"1.0\"?>\n"
                               "<!-- written by hand -->\n"
                               "<Log ip='127.0.0.1' port=\"4000\">\n"
                               "\t<Server>\n"
                               "\t\t<LogDirectory>C:\\Logs</LogDirectory>\n"
                               "\t\t<MaxFileSize>10</MaxFileSize>\n"
                               "\t\t<LogForward enable=\"false\"   ip=\"127.0.0.1\" port=\"4001\"/>\n"
                               "\t</Server>\n"
                               "\t<Logger name=\"Corvane\" level=\"INFO\"/>\n"
                               "</Log>\n";
    // The three spaces after the enable attribute and the mixed quotes must survive.
    const std::string after = "<?xml version=\"1.0\"?>\n"
                              "<!-- written by hand -->\n"
                              "<Log ip='10.0.0.12' port=\"4000\">\n"
                              "\t<Server>\n"
                              "\t\t<LogDirectory>/var/log/kestrom &amp; more</LogDirectory>\n"
                              "\t\t<MaxFileSize>5</MaxFileSize>\n"
                              "\t\t<LogForward enable=\"true\"   ip=\"127.0.0.1\" port=\"4001\"/>\n"
                              "\t</Server>\n"
                              "\t<Logger name=\"Corvane\" level=\"INFO\"/>\n"
                              "</Log>\n";
    CXmlDocument doc(before);
    ASSERT_TRUE(doc.FindElem("Log"));
    EXPECT_TRUE(doc.SetAttrib("ip", "10.0.0.12"));
    // Writing the value it already has, this time as a number, must leave port="4000" untouched.
    EXPECT_TRUE(doc.SetAttrib("port", 4000));
    ASSERT_TRUE(doc.FindChildElem("Server"));
    ASSERT_TRUE(doc.IntoElem());
    ASSERT_TRUE(doc.FindChildElem("LogDirectory"));
    // The stored value grows from 7 to 27 bytes, with & written as &amp;, so everything behind it
    // moves by 20. The following searches and edits rely on positions that take account of this.
    EXPECT_TRUE(doc.SetChildData("/var/log/kestrom & more"));
    ASSERT_TRUE(doc.FindChildElem("MaxFileSize"));
    EXPECT_TRUE(doc.SetChildData("5"));
    ASSERT_TRUE(doc.FindChildElem("LogForward"));
    EXPECT_TRUE(doc.SetChildAttrib("enable", "true"));
    EXPECT_EQ(doc.GetDoc(), after);
    EXPECT_EQ(CompareWithReparse(doc), "");
}

TEST(XmlDocumentEdit, SubDocumentsMoveBetweenDocumentsUnchanged)
{
    const std::string source = "<ROOT><Services>\r\n  <Service id='1' name=\"a&amp;b\"><Channel n=\"3\"/></Service>\r\n"
                               "</Services></ROOT>";
    CXmlDocument from(source);
    from.FindElem();
    ASSERT_TRUE(from.FindChildElem());
    const std::string sub = from.GetChildSubDoc();
    // The copy is the raw text from start tag to end tag: &amp; is not decoded and both quote
    // styles stay.
    EXPECT_EQ(sub, "<Services>\r\n  <Service id='1' name=\"a&amp;b\"><Channel n=\"3\"/></Service>\r\n</Services>");

    CXmlDocument to("<KestromUserConfiguration major=\"2\"/>");
    to.FindElem();
    ASSERT_TRUE(to.AddChildSubDoc(sub.c_str()));
    // The insertion leaves the child position on the new element, which is why it can be read back
    // at once and entered below.
    EXPECT_EQ(to.GetChildSubDoc(), sub);
    ASSERT_TRUE(to.IntoElem());
    ASSERT_TRUE(to.FindChildElem("Service"));
    // Decoding happens only on reading: the text still holds a&amp;b.
    EXPECT_EQ(to.GetChildAttrib("name"), "a&b");
    EXPECT_EQ(CompareWithReparse(to), "");
}

TEST(XmlDocumentEscape, EscapeTables)
{
    // The flag picks the table: false is for element data and leaves quotes alone, true is for
    // attribute values and escapes both kinds.
    EXPECT_EQ(CXmlDocument::EscapeText("<&>'\"x", false), "&lt;&amp;&gt;'\"x");
    EXPECT_EQ(CXmlDocument::EscapeText("<&>'\"x", true), "&lt;&amp;&gt;&apos;&quot;x");
    CXmlDocument doc("<r>&lt;&amp;&gt;&apos;&quot;&#x41;</r>");
    // Offset 3 is just behind <r>, and the five named entities take 4 + 5 + 4 + 6 + 6 = 25 bytes.
    // The end is exclusive, so &#x41; stays outside the range.
    EXPECT_EQ(doc.UnescapeText(3, 3 + 25), "<&>'\"");
    // An entity cut by the end of the range stays as written.
    EXPECT_EQ(doc.UnescapeText(3, 6), "&lt");
}
} // namespace
