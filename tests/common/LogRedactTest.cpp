/*
 * Checks how text is masked and shortened before it is logged. Most tests hand RedactForLog a text
 * and a length bound and compare the whole result, so the bytes around a masked value are pinned
 * as well as the mask itself. The last test asks IsSecretName directly which names count as
 * secret.
 */
#include "LogRedact.h"

#include <gtest/gtest.h>

#include <string>

TEST(LogRedact, MasksSecretValues)
{
    // Pairs of input and expected output. The value is replaced by three stars whatever its
    // length, while tags, quote style and the spaces around an equals sign stay. A CDATA section
    // goes as a whole, even with a '<' inside, and "cw" as the content of Uid is left alone
    // because it is not a name there.
    const std::pair<std::string, std::string> cases[] = {
        {"<Login><Uid>station</Uid><Pwd>s3cret</Pwd></Login>",
         "<Login><Uid>station</Uid><Pwd>***</Pwd></Login>"},
        {"<ChangePassword><OldPwd>a</OldPwd><NewPwd>b</NewPwd></ChangePassword>",
         "<ChangePassword><OldPwd>***</OldPwd><NewPwd>***</NewPwd></ChangePassword>"},
        {"<Account login=\"ops\" password=\"hunter2\"/>", "<Account login=\"ops\" password=\"***\"/>"},
        {"<key seqNum=\"3\" cw='00112233' ecm = \"AABB\" alfnExpiration=\"9\"/>",
         "<key seqNum=\"3\" cw='***' ecm = \"***\" alfnExpiration=\"9\"/>"},
        {"<EntitlementControl><ECM>0xAABBCC</ECM><CW>0x0011</CW></EntitlementControl>",
         "<EntitlementControl><ECM>***</ECM><CW>***</CW></EntitlementControl>"},
        {"<ecmg:CW>0x0011</ecmg:CW>", "<ecmg:CW>***</ecmg:CW>"},
        {"<Pwd><![CDATA[p<w>d]]></Pwd>", "<Pwd>***</Pwd>"},
        {"<UpdateService id=\"4\"><Login>svc</Login><Pwd>x</Pwd></UpdateService>",
         "<UpdateService id=\"4\"><Login>svc</Login><Pwd>***</Pwd></UpdateService>"},
        // Names that only look alike stay readable.
        {"<NumberOfRequestedECMs>2</NumberOfRequestedECMs><Uid>cw</Uid>",
         "<NumberOfRequestedECMs>2</NumberOfRequestedECMs><Uid>cw</Uid>"},
        {"<Pwd/><Uid>u</Uid>", "<Pwd/><Uid>u</Uid>"},
    };
    // The bound of 1000 is longer than these texts, so no cut interferes.
    for (const auto& [in, out] : cases)
        EXPECT_EQ(RedactForLog(in, 1000), out) << in;
}

TEST(LogRedact, BrokenTextStillHidesSecrets)
{
    // An unclosed value is masked to the end of the text. A closing tag with no opening one masks
    // what stands before it, as in "cret</Pwd>".
    const std::pair<std::string, std::string> cases[] = {
        // The text that failed to parse is what gets echoed, so it is often cut or unbalanced.
        {"<Login><Pwd>secret", "<Login><Pwd>***"},
        {"cret</Pwd></Login>", "***</Pwd></Login>"},
        {"<Account password=\"unterminated", "<Account password=\"***"},
        {"<Login><Pwd>a</Pwd><Uid>u</Login", "<Login><Pwd>***</Pwd><Uid>u</Login"},
        {"<<Pwd>>x", "<<Pwd>***"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(RedactForLog(in, 1000), out) << in;
}

TEST(LogRedact, CutsToTheBoundAfterMasking)
{
    const std::string secret = "topsecretpassword";
    const std::string text = "<Login><Uid>u</Uid><Pwd>" + secret + "</Pwd></Login>" + std::string(1000, 'z');
    const std::string out = RedactForLog(text, 40);
    // The dots count towards the bound: 37 characters of masked text plus three dots make 40.
    EXPECT_EQ(out.size(), 40u);
    EXPECT_EQ(out, std::string("<Login><Uid>u</Uid><Pwd>***</Pwd></Lo..."));
    EXPECT_EQ(out.find("topsecret"), std::string::npos);

    // A secret cut by the bound is still masked, not half shown.
    EXPECT_EQ(RedactForLog("<Pwd>" + secret + "</Pwd>", 12), "<Pwd>***<...");
    // A bound of 2 has no room for the dots, so the text is simply cut. A text exactly as long as
    // its bound stays whole.
    EXPECT_EQ(RedactForLog("abcdef", 2), "ab");
    EXPECT_EQ(RedactForLog("abcdef", 6), "abcdef");
}

TEST(LogRedact, ControlCharactersCannotStartAForgedLine)
{
    // The explicit length of 22 carries the text past the embedded zero byte. CR, LF and zero each
    // become one space, so the length does not change.
    EXPECT_EQ(RedactForLog(std::string("<a>\r\nfake record\0x</a>", 22), 100), "<a>  fake record x</a>");
}

TEST(LogRedact, SecretNames)
{
    for (const char* name : {"Pwd", "pwd", "OldPwd", "NewPwd", "Password", "password", "Passwd", "cw", "CW",
                             "ecm", "ECM", "ecmg:CW", "content:Pwd"})
        EXPECT_TRUE(IsSecretName(name)) << name;
    // A prefix before a colon does not hide a secret name, but "ecmg" alone is not one. Containing
    // a secret word is not enough either: "ChangePassword" and "GetECM" stay readable.
    for (const char* name : {"Uid", "Login", "key", "cakeys", "ecmg", "GetECM", "updateECM", "cwx",
                             "NumberOfRequestedECMs", "ChangePassword", ""})
        EXPECT_FALSE(IsSecretName(name)) << name;
}
