/*
 * Drives CMarkupSTL through parsing, navigation, building and loading of XML. The object keeps a
 * main position, moved by FindElem, and a child position below it, moved by FindChildElem;
 * IntoElem and OutOfElem shift the pair down or up one level. Searches run forward from the
 * current position, so the order of calls decides what is found. The Add calls move the same
 * positions, which lets an attribute call that follows apply to the element just added.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "MarkupSTL.h"

namespace
{
// The order of the children matters to the tests: CV stands before BN, and two Logger elements
// share one tag name.
const char* kConfig = R"(<?xml version="1.0"?>
<KVB>
  <CV ip="127.0.0.1" port="1500" RLSLOGGING="0"/>
  <BN port="1010" camPort="1011"/>
  <Administrator ip="10.0.0.2" port="1600" xPort="1700"/>
  <Logger name="CV" level="3">first</Logger>
  <Logger name="BN" level="1">second</Logger>
</KVB>
)";
}

TEST(MarkupSTL, ReadsAConfigurationTheWayTheProgramsDo)
{
    CMarkupSTL xml;
    ASSERT_TRUE(xml.SetDoc(kConfig));
    ASSERT_TRUE(xml.FindElem("KVB"));
    ASSERT_TRUE(xml.FindChildElem("BN"));
    EXPECT_EQ(xml.GetChildAttrib("camPort"), "1011");
    EXPECT_EQ(xml.GetChildAttrib("missing"), "");
    // Children are found forward from the last one: CV lies behind BN now.
    EXPECT_FALSE(xml.FindChildElem("CV"));
    xml.ResetChildPos();
    ASSERT_TRUE(xml.FindChildElem("CV"));
    EXPECT_EQ(xml.GetChildAttrib("port"), "1500");

    // The child CV becomes the main position, so the FindElem below searches its later siblings
    // and passes over BN to reach Administrator.
    ASSERT_TRUE(xml.IntoElem());
    EXPECT_EQ(xml.GetTagName(), "CV");
    ASSERT_TRUE(xml.FindElem("Administrator"));
    EXPECT_EQ(xml.GetAttrib("xPort"), "1700");
    // Going out makes the parent the main position and leaves the element just left as the child
    // position, hence Administrator and not CV.
    ASSERT_TRUE(xml.OutOfElem());
    EXPECT_EQ(xml.GetTagName(), "KVB");
    EXPECT_EQ(xml.GetChildTagName(), "Administrator");
    // KVB is the root, so there is no level above it to go to.
    EXPECT_FALSE(xml.OutOfElem());
}

TEST(MarkupSTL, RepeatedChildrenComeInDocumentOrder)
{
    CMarkupSTL xml(kConfig);
    ASSERT_TRUE(xml.FindElem("KVB"));
    std::string seen;
    // Each call resumes after the last child found and skips other tags; the loop ends when no
    // further Logger follows.
    while (xml.FindChildElem("Logger"))
        seen += xml.GetChildAttrib("name") + "=" + xml.GetChildData() + ";";
    EXPECT_EQ(seen, "CV=first;BN=second;");
}

TEST(MarkupSTL, FindChildElemWithoutMainPositionEntersTheRoot)
{
    CMarkupSTL xml(kConfig);
    ASSERT_TRUE(xml.FindChildElem("Administrator"));
    EXPECT_EQ(xml.GetTagName(), "KVB");
    EXPECT_EQ(xml.GetChildAttrib("ip"), "10.0.0.2");
    xml.ResetPos();
    EXPECT_FALSE(xml.FindElem("CV")); // CV is not at the top level
    // The failed search did not use up the root: a search without a name accepts any tag and still
    // finds KVB.
    EXPECT_TRUE(xml.FindElem());
}

TEST(MarkupSTL, GetDataJoinsTextAndCdataAndIsEmptyWithoutPosition)
{
    CMarkupSTL xml;
    EXPECT_EQ(xml.GetData(), "");
    EXPECT_EQ(xml.GetChildData(), "");
    ASSERT_TRUE(xml.SetDoc("<a>x &amp; <![CDATA[<y>]]><b>inner</b></a>"));
    ASSERT_TRUE(xml.FindElem("a"));
    // The entity is decoded and the CDATA content taken literally, while the text of the nested b
    // is left out.
    EXPECT_EQ(xml.GetData(), "x & <y>");
    ASSERT_TRUE(xml.FindChildElem("b"));
    EXPECT_EQ(xml.GetChildData(), "inner");
}

TEST(MarkupSTL, BuildsMessagesWithAttributesInOrderAndEscaping)
{
    CMarkupSTL xml;
    ASSERT_TRUE(xml.AddElem("AdminWorkReq"));
    ASSERT_TRUE(xml.AddAttrib("clientType", "BN"));
    ASSERT_TRUE(xml.AddAttrib("action", "SyncActiveServices"));
    EXPECT_EQ(xml.GetDoc(), "<AdminWorkReq clientType=\"BN\" action=\"SyncActiveServices\"/>");
    EXPECT_FALSE(xml.AddElem("Second")); // a document has one root

    CMarkupSTL env;
    ASSERT_TRUE(env.AddElem("Sonavex-Envelope"));
    ASSERT_TRUE(env.AddChildElem("Kestrom-Message"));
    // Without this step the next children would land beside Kestrom-Message instead of inside it.
    ASSERT_TRUE(env.IntoElem());
    ASSERT_TRUE(env.AddChildElem("faultstring", "a < b & \"c\""));
    ASSERT_TRUE(env.AddChildAttrib("code", 7));
    ASSERT_TRUE(env.AddChildElem("faultcode", -3));
    // Adding children leaves the main position alone, so this attribute goes to Kestrom-Message,
    // whereas AddChildAttrib above went to faultstring, the child added last.
    ASSERT_TRUE(env.AddAttrib("result", "error"));
    const std::string text = env.GetDoc();
    EXPECT_EQ(text,
              "<Sonavex-Envelope><Kestrom-Message result=\"error\"><faultstring code=\"7\">a &lt; b &amp; "
              "\"c\"</faultstring><faultcode>-3</faultcode></Kestrom-Message></Sonavex-Envelope>");

    // What was built reads back the same.
    CMarkupSTL back;
    ASSERT_TRUE(back.SetDoc(text));
    ASSERT_TRUE(back.FindElem("Sonavex-Envelope"));
    ASSERT_TRUE(back.IntoElem());
    ASSERT_TRUE(back.FindElem("Kestrom-Message"));
    ASSERT_TRUE(back.FindChildElem("faultstring"));
    EXPECT_EQ(back.GetChildData(), "a < b & \"c\"");
}

TEST(MarkupSTL, AddElemInsertsAfterTheMainPosition)
{
    CMarkupSTL xml("<r><a/><c/></r>");
    ASSERT_TRUE(xml.FindElem("r"));
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.FindElem("a"));
    // The new element goes right after a, not at the end, and becomes the main position, so the
    // attributes below belong to b.
    ASSERT_TRUE(xml.AddElem("b"));
    ASSERT_TRUE(xml.AddAttrib("n", "1"));
    ASSERT_TRUE(xml.AddAttrib("n", "2")); // an existing attribute is replaced, not doubled
    EXPECT_EQ(xml.GetDoc(), "<r><a/><b n=\"2\"/><c/></r>");
}

TEST(MarkupSTL, OperationsWithoutAPositionFail)
{
    CMarkupSTL xml;
    EXPECT_FALSE(xml.IntoElem());
    EXPECT_FALSE(xml.AddChildElem("x"));
    EXPECT_FALSE(xml.AddAttrib("a", "b"));
    EXPECT_FALSE(xml.AddChildAttrib("a", "b"));
    EXPECT_FALSE(xml.FindChildElem("x"));
    EXPECT_EQ(xml.GetAttrib("a"), "");
}

TEST(MarkupSTL, BadDocumentsAreRefusedWithAReason)
{
    CMarkupSTL xml;
    // In turn: a mismatched end tag, an unfinished tag, text without any element and an unquoted
    // attribute value.
    for (const char* bad : {"<a><b></a>", "<a", "no markup at all", "<a x=1/>"})
    {
        EXPECT_FALSE(xml.SetDoc(bad)) << bad;
        EXPECT_FALSE(xml.GetError().empty()) << bad;
        EXPECT_FALSE(xml.FindElem()) << bad;
    }
    // Empty text is accepted as an empty document, even straight after a refused one.
    EXPECT_TRUE(xml.SetDoc(""));
    EXPECT_EQ(xml.GetDoc(), "");
}

TEST(MarkupSTL, LoadReadsAFileAndFailsOnAMissingOne)
{
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("kestrom-markup-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
         std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "loggerCfg.xml").string();
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before Load reads it.
    std::ofstream(file) << "<Log ip=\"127.0.0.1\" port=\"9100\"><Logger name=\"CV\" level=\"2\"/></Log>";
    CMarkupSTL xml;
    ASSERT_TRUE(xml.Load(file));
    ASSERT_TRUE(xml.FindElem("Log"));
    EXPECT_EQ(xml.GetAttrib("port"), "9100");
    // A byte order mark and a declared 8-bit encoding are honoured; values come back as UTF-8.
    const std::string latin1 = (dir / "latin1.xml").string();
    std::ofstream(latin1) << "\xEF\xBB\xBF<?xml version=\"1.0\"?><Log name=\"caf\xC3\xA9\"/>";
    // Loading again starts the positions over: Log is found although the main position was already
    // on a Log.
    ASSERT_TRUE(xml.Load(latin1));
    ASSERT_TRUE(xml.FindElem("Log"));
    EXPECT_EQ(xml.GetAttrib("name"), "caf\xC3\xA9");
    // Opening the stream truncates the earlier content. Here é is the single byte E9, which has to
    // come back as the UTF-8 pair C3 A9.
    std::ofstream(latin1) << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Log name=\"caf\xE9\"/>";
    ASSERT_TRUE(xml.Load(latin1));
    ASSERT_TRUE(xml.FindElem("Log"));
    EXPECT_EQ(xml.GetAttrib("name"), "caf\xC3\xA9");

    EXPECT_FALSE(xml.Load((dir / "absent.xml").string()));
    // A failed Load leaves no Log to be found, although the load before it succeeded.
    EXPECT_FALSE(xml.FindElem("Log"));
    std::filesystem::remove_all(dir);
}
