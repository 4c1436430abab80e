/*
 * Checks that RedactForLog keeps tag and attribute names, replaces texts and values with *** and
 * shortens long input.
 */
#include <gtest/gtest.h>

#include <string>

#include "LogText.h"

TEST(RedactForLog, KeepsMarkupAndMasksEveryTextAndValue)
{
    struct Case
    {
        // A std::string because one case holds a zero byte: 8 characters, the zero and 27 more
        // make its length of 36, and the output ends at the zero.
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"<Login><Uid>bob</Uid><Pwd>s3cret</Pwd></Login>", "<Login><Uid>***</Uid><Pwd>***</Pwd></Login>"},
        {"<updateECM cw=\"00112233\" next='44'/>", "<updateECM cw=\"***\" next='***'/>"},
        {"<a>\r\n  <b/>\r\n</a>", "<a><b/></a>"},
        {"<a x=unquoted y=\"v\">", "<a x=*** y=\"***\">"},
        {"<Pwd>ab<cd</Pwd>", "<Pwd>***<***</Pwd>"},
        {"<a><![CDATA[key]]></a>", "<a><!***></a>"},
        {"<a><!-- pw --></a>", "<a><!***></a>"},
        {"password=hunter2", "***"},
        {std::string("<a>x</a>\0<b>binary after the end</b>", 36), "<a>***</a>"},
        {"<a\x01\x02>", "<a***>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RedactForLog(c.in), c.out) << c.in;
}

TEST(RedactForLog, CutsLongTextAndSaysHowLongItWas)
{
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "<Item/>";
    const std::string out = RedactForLog(text, 32);
    // Four items take 28 of the 32 characters; the length reported is that of the whole input, 100
    // * 7 = 700.
    EXPECT_EQ(out.rfind("<Item/><Item/><Item/><Item/>", 0), 0u);
    EXPECT_NE(out.find("...(700 bytes)"), std::string::npos);
    EXPECT_LT(out.size(), 60u);
}
