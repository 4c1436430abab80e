// After every step of an edit script, parsing the edited text anew gives exactly the positions
// the edit produced, so navigation keeps working on edited documents without a new parse.
#include "XmlDocument.h"
#include "XmlDocumentTestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{
// The bool that run returns is asserted by the test, so a step has to be an edit or move that
// succeeds. One lambda may chain several calls with && and still count as one step.
struct Step
{
    const char* what;
    std::function<bool(CXmlDocument&)> run;
};

struct Script
{
    const char* what;
    // An empty start means the script begins on a default-constructed document, because SetDoc
    // reports failure for empty text.
    std::string start;
    std::vector<Step> steps;
    std::string end; // checked when not empty
};

// The reset has to come first: with the root already as main position, FindElem looks for a
// sibling of the root and fails.
Step Root()
{
    return {"root", [](CXmlDocument& d) {
                d.ResetPos();
                return d.FindElem();
            }};
}
// The search goes on after the current child position, so within one element a script must name
// its children in document order, as BN, Database, Tarvex below. The lambda keeps the bare
// pointer, so name has to outlive the script; the callers pass literals.
Step Child(const char* name)
{
    return {name, [name](CXmlDocument& d) { return d.FindChildElem(name); }};
}
Step Into()
{
    return {"into", [](CXmlDocument& d) { return d.IntoElem(); }};
}
// The element just left becomes the child position of its parent, so a following child call acts
// on that element or continues behind it.
Step Out()
{
    return {"out", [](CXmlDocument& d) { return d.OutOfElem(); }};
}

// Mixes the forms an edit must cope with: both quote kinds, self-closed elements, an empty element
// with its own end tag, an element inside a comment, CDATA and line breaks between children.
const char* const kConfig = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                            "<!-- Kestrom -->\r\n"
                            "<KVB>\r\n"
                            "  <CV ip='127.0.0.1' port=\"1500\" RLSLOGGING=\"0\"/>\r\n"
                            "  <BN port=\"1400\" camPort=\"1011\"></BN>\r\n"
                            "  <!-- <Old/> -->\r\n"
                            "  <Administrator ip=\"127.0.0.1\" port=\"1600\" xPort=\"1700\"/>\r\n"
                            "  <Database dataSource=\"db\" catalog=\"KESTROM_DB_2_0\"><![CDATA[x<y]]></Database>\r\n"
                            "  <Tarvex ip=\"10.1.1.1\" port=\"10000\" protocol=\"TCP\" ctrlPort=\"5000\"/>\r\n"
                            "</KVB>\r\n";

TEST(XmlDocumentInvariant, ReparseGivesThePositionsEachEditProduced)
{
    const Script scripts[] = {
        {"build a document from nothing",
         "",
         {{"AddElem", [](CXmlDocument& d) { return d.AddElem("Configuration"); }},
          {"AddAttrib", [](CXmlDocument& d) { return d.AddAttrib("mode", "dynamic"); }},
          {"AddChildElem", [](CXmlDocument& d) { return d.AddChildElem("Channels"); }},
          Into(),
          {"AddChildElem data", [](CXmlDocument& d) { return d.AddChildElem("Channel", "P1"); }},
          {"AddChildAttrib", [](CXmlDocument& d) { return d.AddChildAttrib("id", 1); }},
          {"AddChildElem", [](CXmlDocument& d) { return d.AddChildElem("Channel"); }},
          {"AddChildAttrib", [](CXmlDocument& d) { return d.AddChildAttrib("id", 2); }},
          {"InsertChildElem", [](CXmlDocument& d) { return d.InsertChildElem("Channel", "<0>"); }},
          Into(),
          {"AddChildElem", [](CXmlDocument& d) { return d.AddChildElem("TotalSize", "100"); }},
          {"AddChildElem", [](CXmlDocument& d) { return d.AddChildElem("DataSize"); }},
          {"AddChildAttrib on self-closed", [](CXmlDocument& d) { return d.AddChildAttrib("StreamSize", 8); }},
          {"SetChildData on self-closed", [](CXmlDocument& d) { return d.SetChildData("12"); }},
          Out(),
          {"SetAttrib longer", [](CXmlDocument& d) { return d.SetAttrib("unused", "appended"); }},
          Out(),
          {"SetAttrib existing", [](CXmlDocument& d) { return d.SetAttrib("mode", "static-and-longer"); }},
          {"SetAttrib shorter", [](CXmlDocument& d) { return d.SetAttrib("mode", "s"); }}},
         ""},
        {"edit a configuration file",
         kConfig,
         {Root(),
          Child("BN"),
          {"SetChildAttrib", [](CXmlDocument& d) { return d.SetChildAttrib("port", "14000"); }},
          {"SetChildData into empty", [](CXmlDocument& d) { return d.SetChildData("note"); }},
          Child("Database"),
          {"SetChildData over CDATA", [](CXmlDocument& d) { return d.SetChildData("a & b", true); }},
          {"SetChildData escaped", [](CXmlDocument& d) { return d.SetChildData("]]> & <"); }},
          Child("Tarvex"),
          {"RemoveChildElem", [](CXmlDocument& d) { return d.RemoveChildElem(); }},
          {"AddChildSubDoc", [](CXmlDocument& d) { return d.AddChildSubDoc("<Tarvex ip='1' a=\"x>y\"/>\r\n"); }},
          Into(),
          {"SetAttrib single-quoted", [](CXmlDocument& d) { return d.SetAttrib("ip", "10.0.0.2"); }},
          {"SetAttrib with '>' value", [](CXmlDocument& d) { return d.SetAttrib("a", "p>q\"r"); }},
          Out(),
          {"InsertChildSubDoc first", [](CXmlDocument& d) {
               // Going back to the root drops the child position left by the earlier steps, so the
               // insert runs without a current child.
               d.ResetPos();
               d.FindElem();
               // The inserted text holds a declaration, a comment and a closing line break besides
               // the element New, so the start of the piece is not the start of the element.
               return d.InsertChildSubDoc("<?xml version=\"1.0\"?>\r\n<!-- c --><New>\r\n <A/><B>t</B>\r\n</New>\r\n");
           }},
          {"SetDataAt main", [](CXmlDocument& d) {
               d.FindChildElem("CV");
               d.IntoElem();
               // CV is self-closed, so taking data means giving it an end tag, and the offsets of
               // its later siblings and of the root's end tag move with it.
               return d.SetDataAt(d.GetMainPos(), "cv");
           }},
          {"RemoveElem", [](CXmlDocument& d) { return d.FindElem("Administrator") && d.RemoveElem(); }}},
         ""},
        {"remove everything, then add again",
         "<r>\r\n\t<a><b/><c>x</c></a>\r\n\t<d/>\r\n</r>",
         {Root(),
          Child("a"),
          {"RemoveChildElem a", [](CXmlDocument& d) { return d.RemoveChildElem(); }},
          Child("d"),
          {"RemoveChildElem d", [](CXmlDocument& d) { return d.RemoveChildElem(); }},
          {"AddChildElem", [](CXmlDocument& d) { return d.AddChildElem("e", "1"); }},
          {"InsertChildElem", [](CXmlDocument& d) { return d.InsertChildElem("f"); }},
          {"RemoveElem root", [](CXmlDocument& d) { return d.RemoveElem(); }},
          {"AddElem new root", [](CXmlDocument& d) { return d.AddElem("n"); }},
          {"AddChildSubDoc", [](CXmlDocument& d) { return d.AddChildSubDoc("<m>&#65;</m>"); }}},
         "<n>\r\n<m>&#65;</m></n>\r\n"},
        {"open self-closed elements at several depths",
         "<r><a/><b k=\"1\"/></r>",
         {Root(),
          Child("b"),
          Into(),
          {"AddChildSubDoc into self-closed", [](CXmlDocument& d) { return d.AddChildSubDoc("<s><t/></s>"); }},
          Into(),
          Child("t"),
          {"AddChildElem into self-closed grandchild", [](CXmlDocument& d) {
               // t was self-closed too. Opening it and adding u lengthens the text inside t, s, b
               // and r at once, so the end tags of all four have to shift.
               return d.IntoElem() && d.AddChildElem("u") && d.AddChildAttrib("v", "w");
           }},
          {"AddAttrib on the opened element", [](CXmlDocument& d) { return d.AddAttrib("x", "y"); }},
          {"FindElem back and insert", [](CXmlDocument& d) {
               // Returns to the front of the tree, so that the insert moves everything the earlier
               // steps built.
               d.ResetPos();
               d.FindElem();
               d.FindChildElem("a");
               // The new element goes before the current child a: "<z/>" and a line break are 6
               // characters, moving a from offset 3 to 9. The attribute then goes to the main
               // element r, and its 8 characters move a on to 17.
               return d.InsertChildElem("z") && d.AddAttrib("top", 1);
           }}},
         "<r top=\"1\"><z/>\r\n<a/><b k=\"1\">\r\n<s><t x=\"y\">\r\n<u v=\"w\"/>\r\n</t></s></b></r>"},
    };
    for (const Script& script : scripts)
    {
        CXmlDocument doc;
        if (!script.start.empty())
        {
            ASSERT_TRUE(doc.SetDoc(script.start)) << script.what;
        }
        for (const Step& step : script.steps)
        {
            // Each step relies on the position the one before it left, so the first failure ends
            // the test instead of producing follow-up errors.
            ASSERT_TRUE(step.run(doc)) << script.what << ": " << step.what << "\n" << doc.GetDoc();
            // Comparing inside the loop ties a wrong offset to the step that caused it; a check
            // after the last step could not tell which edit went wrong.
            ASSERT_EQ(CompareWithReparse(doc), "") << script.what << ": " << step.what;
        }
        // The comparison above shows that text and positions agree, not that the text is the
        // intended one. The expected end text covers that where a script gives it.
        if (!script.end.empty())
        {
            EXPECT_EQ(doc.GetDoc(), script.end) << script.what;
        }
    }
}
} // namespace
