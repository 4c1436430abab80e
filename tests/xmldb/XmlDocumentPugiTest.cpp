// Differential test: on well-formed documents CXmlDocument reads the same elements, attributes
// (in order) and texts as pugixml.
#include "XmlDocument.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <random>
#include <string>

namespace
{
// Builds random well-formed documents from one seed. The distributions, and the order in which the
// operands of a + draw numbers, are up to the library and compiler, so a seed names the same
// document only within one build setup.
class CGenerator
{
public:
    explicit CGenerator(unsigned seed) : m_rng(seed) {}

    std::string Document()
    {
        std::string text;
        if (Chance(2))
        {
            // Nothing may be written before this, as XML allows the declaration only at the very
            // start of a document.
            text += Pick({"<?xml version=\"1.0\"?>", "<?xml version='1.0' encoding='UTF-8'?>"});
            text += Space();
        }
        if (Chance(3))
        {
            text += "<!DOCTYPE KVB>" + Space();
        }
        if (Chance(3))
        {
            text += "<!-- " + Pick({"a <b> c", "-", "x"}) + " -->" + Space();
        }
        Element(text, 1);
        return text + Space();
    }

private:
    // True once in n calls on average, so Chance(4) holds for a quarter of them. n must be at
    // least 1.
    bool Chance(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng) == 0; }
    int Range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    // The list must not be empty, since Range would then be asked for a value between 0 and -1.
    std::string Pick(std::initializer_list<const char*> options)
    {
        return *(options.begin() + Range(0, static_cast<int>(options.size()) - 1));
    }
    std::string Space() { return Pick({"", " ", "\r\n", "\n\t", "  "}); }

    // Text of up to a few characters, escaped for its place; never white space only.
    std::string Text(char quote)
    {
        // The first character is always a visible one. With the flags used below, pugixml drops
        // text made up of white space alone, and such a text would show up as a false difference.
        std::string out = Pick({"a", "Z", "9", "\xC3\xA9"});
        const int n = Range(0, 8);
        for (int i = 0; i < n; ++i)
        {
            // Values 0 to 7 choose a special piece and the five values from 8 to 12 a plain
            // letter, so letters make up about two fifths of the text.
            switch (Range(0, 12))
            {
            case 0:
                out += "&lt;";
                break;
            case 1:
                out += "&amp;";
                break;
            case 2:
                // A bare '>' is allowed in text and in values. It cannot complete a "]]>", which
                // is forbidden in text, because no branch writes a ']'.
                out += Chance(2) ? ">" : "&gt;";
                break;
            case 3:
                // Only the quote that encloses the value has to be escaped. Element text passes 0,
                // which equals neither quote, so both may appear bare there.
                out += quote == '\'' ? "&apos;" : Pick({"'", "&apos;"});
                break;
            case 4:
                out += quote == '"' ? "&quot;" : Pick({"\"", "&quot;"});
                break;
            case 5:
                out += Pick({"&#65;", "&#x42;", "&#233;", "&#x20AC;", "&#x1F600;", "&#10;"});
                break;
            case 6:
                out += Pick({" ", "\t", "/", "=", "?", "!", "\\"});
                break;
            case 7:
                out += "\xE2\x82\xAC";
                break;
            default:
                out += static_cast<char>('a' + Range(0, 25));
            }
        }
        return out;
    }

    void Element(std::string& text, int depth)
    {
        const std::string name =
            Pick({"a", "Channel", "admin:Command", "x_1", "B-2.c", "\xC3\xA9l", "ROOT", "Kestrom-Message"});
        text += "<" + name;
        const char* attribNames[] = {"id", "name", "k:v", "v-1", "_x"};
        const int nAttribs = Range(0, 3);
        const int first = Range(0, 4);
        // Consecutive indexes modulo 5 keep the names of up to three attributes distinct, as XML
        // demands. With first 4 and three attributes they are _x, id and name.
        for (int i = 0; i < nAttribs; ++i)
        {
            const char quote = Chance(2) ? '"' : '\'';
            text += Pick({" ", "\r\n ", "  "}) + attribNames[(first + i) % 5] + Pick({"=", " = "}) + quote +
                    (Chance(4) ? "" : Text(quote)) + quote;
        }
        // Kinds 3 and 4 have children. From depth 5 on they cannot be drawn, which ends the
        // recursion and keeps documents at five levels.
        const int kind = depth >= 5 ? Range(0, 2) : Range(0, 4);
        if (kind == 0)
        {
            text += Pick({"/>", " />"});
            return;
        }
        text += ">";
        if (kind == 1)
        {
            text += Chance(3) ? "" : Text(0);
        }
        else if (kind == 2)
        {
            // The white space around the section is no part of the data for either parser. "]] >"
            // and "a]b" come close to the closing mark without being one.
            text += Space() + "<![CDATA[" + Pick({"", "<x> & y", "]] >", "a]b"}) + "]]>" + Space();
        }
        else
        {
            const int nChildren = Range(1, 4);
            for (int i = 0; i < nChildren; ++i)
            {
                text += Space();
                if (Chance(4))
                {
                    // The comment and the CDATA section contain something that looks like an
                    // element but must not be counted as a child.
                    text += Pick({"<!-- <a/> -->", "<?pi data?>", "<![CDATA[<b/>]]>"}) + Space();
                }
                Element(text, depth + 1);
            }
            text += Space();
        }
        text += "</" + name + Pick({">", " >"});
    }

    std::mt19937 m_rng;
};

// Joins the text and CDATA nodes directly under node; text of nested elements is left out.
std::string PugiText(const pugi::xml_node& node)
{
    std::string text;
    for (const pugi::xml_node& child : node.children())
    {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
        {
            text += child.value();
        }
    }
    return text;
}

// Compares the main element of doc with node and descends into both.
void CompareMain(CXmlDocument& doc, const pugi::xml_node& node, const std::string& where)
{
    // On entry the main position of doc corresponds to node, with no child position set, so that
    // the first FindChildElem below finds the first child.
    const std::string name = doc.TagNameAt(doc.GetMainPos());
    ASSERT_EQ(name, node.name()) << where;
    int i = 0;
    for (const pugi::xml_attribute& attrib : node.attributes())
    {
        EXPECT_EQ(doc.GetAttribName(i), attrib.name()) << where << " attribute " << i;
        EXPECT_EQ(doc.GetAttrib(attrib.name()), attrib.value()) << where << " attribute " << attrib.name();
        ++i;
    }
    // The index one past pugixml's last attribute must give no name, which catches extra
    // attributes.
    EXPECT_EQ(doc.GetAttribName(i), "") << where;
    bool bChildren = false;
    for (const pugi::xml_node& child : node.children())
    {
        if (child.type() != pugi::node_element)
        {
            continue;
        }
        bChildren = true;
        // Both sides advance together: each call moves on to the next child, and OutOfElem below
        // restores the main position with that child as the current one.
        ASSERT_TRUE(doc.FindChildElem()) << where << " misses " << child.name();
        ASSERT_TRUE(doc.IntoElem());
        CompareMain(doc, child, where + "/" + child.name());
        ASSERT_TRUE(doc.OutOfElem());
    }
    EXPECT_FALSE(doc.FindChildElem()) << where << " has an extra child";
    // CXmlDocument gives no data for an element that has child elements, while pugixml would still
    // hold the CDATA pieces between them, so texts are compared for leaves alone.
    if (!bChildren)
    {
        EXPECT_EQ(doc.GetData(), PugiText(node)) << where;
    }
}

void CompareWithPugi(const std::string& text)
{
    pugi::xml_document expected;
    // The flags keep CDATA nodes and decode references. Line break and attribute white space
    // conversion stay off, as CXmlDocument returns those characters as written.
    const pugi::xml_parse_result result = expected.load_buffer(
        text.data(), text.size(), pugi::parse_cdata | pugi::parse_escapes, pugi::encoding_utf8);
    // A text that pugixml refuses is not well-formed, so this points at the generator or the
    // literal and not at CXmlDocument.
    ASSERT_TRUE(result) << result.description() << "\n" << text;
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDoc(text)) << doc.GetError() << "\n" << text;
    ASSERT_TRUE(doc.FindElem());
    // The path starts with the whole document, so a failure message shows the text together with
    // the element concerned.
    CompareMain(doc, expected.document_element(), "\n" + text + "\n/");
}

TEST(XmlDocumentPugixml, SameTreesOnGeneratedDocuments)
{
    for (unsigned seed = 1; seed <= 400; ++seed)
    {
        CGenerator generator(seed);
        CompareWithPugi(generator.Document());
        // A fatal assertion in a helper returns from that helper only. Without this check the loop
        // would go on to the remaining seeds after a failure.
        if (HasFatalFailure())
        {
            return;
        }
    }
}

TEST(XmlDocumentPugixml, SameTreesOnTheSystemsDocuments)
{
    const char* texts[] = {
        "<?xml version=\"1.0\"?>\r\n<KVB>\r\n\t<CV ip=\"127.0.0.1\" port=\"1500\" RLSLOGGING=\"0\"/>\r\n"
        "\t<BN port=\"1400\" camPort=\"1011\"/>\r\n\t<Administrator ip=\"127.0.0.1\" port=\"1600\" "
        "xPort=\"1700\"/>\r\n"
        "\t<Database dataSource=\"(local)\" catalog=\"KESTROM_DB_2_0\"/>\r\n"
        "\t<Tarvex ip=\"192.168.0.10\" port=\"10000\" protocol=\"TCP\" ctrlPort=\"5000\"/>\r\n</KVB>\r\n",
        "<Log ip=\"127.0.0.1\" port=\"4000\"><Server><LogDirectory>C:\\Kestrom\\Log</LogDirectory>"
        "<LogFileName>kestrom.log</LogFileName><MaxFileSize>10</MaxFileSize><MaxFilesPerDay>5</"
        "MaxFilesPerDay>"
        "<NumberOfDaysToLog>7</NumberOfDaysToLog><LogForward enable=\"true\" ip=\"127.0.0.1\" port=\"4001\"/>"
        "</Server><Logger name=\"Corvane\" level=\"DEBUG1\" exclusive=\"false\" msgboxoff=\"true\"/></Log>",
        "<ROOT xmlns:sql=\"urn:kestrom:sql\"><Services><Service id=\"3\" name=\"Traffic "
        "&amp; "
        "Weather\" qosType=\"Standard-Packet\"/></Services></ROOT>",
        "<Sonavex-Envelope><Kestrom-Message><Fault><faultcode>Client</faultcode><faultstring>Login "
        "&quot;x&quot; "
        "failed</faultstring></Fault></Kestrom-Message></Sonavex-Envelope>",
        "<AdminCommand name=\"KvbConfig\"><Configuration mode=\"dynamic\"><Channels><Channel id=\"1\" "
        "name=\"P1\">"
        "<TotalSize>100</TotalSize><DataSize TotalSize=\"20\" StreamSize=\"10\" PacketSize=\"4\"/></Channel>"
        "</Channels></Configuration></AdminCommand>",
    };
    for (const char* text : texts)
    {
        CompareWithPugi(text);
    }
}
} // namespace
