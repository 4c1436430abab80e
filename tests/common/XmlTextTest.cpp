// Peer bytes into answers and the nesting bound, against the parser's own verdict.
#include "XmlText.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace
{
const std::string kR = "\xEF\xBF\xBD"; // U+FFFD

// Whether a strict reader takes the text as well-formed UTF-8 XML text content.
bool ValidUtf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size())
    {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
        i += len;
    }
    return true;
}
} // namespace

TEST(XmlSafeText, ReplacesWhatIsNoXmlCharacter)
{
    struct Case
    {
        std::string in, out;
    } cases[] = {
        {"admin", "admin"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"}, // valid stays
        {"a\xFF"
         "b",
         "a" + kR + "b"},                         // a byte no sequence starts with
        {"\xC3", kR},                             // cut sequence at the end
        {"\xC3(", kR + "("},                      // lead byte without continuation
        {"\x80\x80", kR + kR},                    // stray continuation bytes
        {"\xC0\xAF", kR + kR},                    // overlong form of '/'
        {"\xE0\x80\xAF", kR + kR + kR},           // overlong, three bytes
        {"\xED\xA0\x80", kR + kR + kR},           // a surrogate: no byte of it starts a valid one
        {"\xEF\xBF\xBE", kR},                     // U+FFFE
        {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // beyond U+10FFFF
        {std::string("a\0b", 3), "a" + kR + "b"}, // NUL
        {"tab\tline\r\n", "tab\tline\r\n"},       // the blanks XML allows
        {"bell\x07", "bell" + kR},
    };
    for (const Case& c : cases)
    {
        const std::string out = XmlSafeText(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_TRUE(ValidUtf8(out)) << c.in;
    }
}

TEST(XmlSafeText, Utf8PrefixNeverCutsASequence)
{
    const std::string text = "ab\xE2\x82\xAC"
                             "c"; // a, b, euro sign (3 bytes), c
    EXPECT_EQ(Utf8Prefix(text, 10), text);
    EXPECT_EQ(Utf8Prefix(text, 5), "ab\xE2\x82\xAC");
    EXPECT_EQ(Utf8Prefix(text, 4), "ab");
    EXPECT_EQ(Utf8Prefix(text, 3), "ab");
    EXPECT_EQ(Utf8Prefix(text, 2), "ab");
}

TEST(XmlNesting, DepthAndRootEndAsTheParserSeesThem)
{
    auto nested = [](int depth)
    {
        std::string s;
        for (int i = 0; i < depth; ++i)
            s += "<a>";
        for (int i = 0; i < depth; ++i)
            s += "</a>";
        return s;
    };
    struct Case
    {
        std::string text;
        bool within; // nesting of at most 3
    } cases[] = {
        {nested(3), true},
        {nested(4), false},
        {"<a><b/><b/><b/><c><d/></c></a>", true},           // empty elements do not nest
        {"<a x='>' y=\"<b><c><d>\"><b><c/></b></a>", true}, // markup inside values
        {"<a><!-- <b><c><d> --><![CDATA[<b><c><d>]]><?pi <b><c><d>?></a>", true},
        {"<?xml version=\"1.0\"?><!DOCTYPE a><a><b><c/></b></a>", true},
        {"<a><b><c><!----><d/></c></b></a>", true},
        {"<a><b><c><d/></c></b></a>", true},
        {"<a><b><c><d></d></c></b></a>", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(XmlNestingWithin(c.text, 3), c.within) << c.text;
        // Byte by byte, the same verdict and the root's end at the same place as in one go.
        CXmlNesting whole(3), bytes(3);
        const size_t taken = whole.Feed(c.text.data(), c.text.size());
        size_t at = 0;
        while (at < c.text.size() && !bytes.RootClosed() && !bytes.TooDeep())
            at += bytes.Feed(c.text.data() + at, 1);
        EXPECT_EQ(at, taken) << c.text;
        EXPECT_EQ(bytes.TooDeep(), whole.TooDeep()) << c.text;
        if (c.within)
        {
            EXPECT_TRUE(whole.RootClosed()) << c.text;
            EXPECT_EQ(taken, c.text.size()) << c.text;
            pugi::xml_document doc;
            EXPECT_TRUE(doc.load_buffer(c.text.data(), c.text.size())) << c.text;
        }
    }
    // An unfinished root is neither closed nor refused; a million levels are refused at the bound.
    CXmlNesting open;
    const std::string start = "<a><b x='1'>text<c";
    EXPECT_EQ(open.Feed(start.data(), start.size()), start.size());
    EXPECT_FALSE(open.RootClosed());
    EXPECT_FALSE(open.TooDeep());
    const std::string deep = nested(1000000);
    CXmlNesting bound;
    EXPECT_EQ(bound.Feed(deep.data(), deep.size()), 3u * (XML_MAX_DEPTH + 1));
    EXPECT_TRUE(bound.TooDeep());
    EXPECT_FALSE(XmlNestingWithin(deep));
    EXPECT_TRUE(XmlNestingWithin(nested(XML_MAX_DEPTH)));
}
