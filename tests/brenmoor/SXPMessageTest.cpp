// Session protocol messages: envelope checks, request fields and the answers built.
#include <gtest/gtest.h>

#include "DataPipeThread.h"
#include "SXPMessage.h"

namespace
{
// Joins the pieces without escaping, so inner must already be XML text. The login cases rely on
// this to get raw character references and control bytes to the parser. MakeResponse results are
// compared with this string too, so the layout here must match the built envelope byte for byte.
std::string Env(const std::string& inner)
{
    return "<Sonavex-Envelope><Kestrom-Message>" + inner + "</Kestrom-Message></Sonavex-Envelope>";
}
} // namespace

// Valid and known are separate answers: an empty Kestrom-Message is valid yet of no kind. A wrong
// root name, an envelope without its message and unclosed tags are all invalid, and there the kind
// queries must answer false as well. The admin prefix is declared nowhere in the text, so the
// element is recognised by its literal prefixed name.
TEST(SXPMessage, EnvelopeChecksAndKinds)
{
    struct Case
    {
        std::string text;
        bool valid, login, open, admin;
    } cases[] = {
        {Env(""), true, false, false, false},
        {Env("<Login><Uid>a</Uid><Pwd>b</Pwd></Login>"), true, true, false, false},
        {Env("<OpenSession serviceID=\"3\"><Source protocol=\"Default\"/></OpenSession>"), true, false, true,
         false},
        {Env("<admin:Command name=\"x\"/>"), true, false, false, true},
        {"<Other><Kestrom-Message/></Other>", false, false, false, false},
        {"<Sonavex-Envelope/>", false, false, false, false},
        {"<Sonavex-Envelope><Kestrom-Message>", false, false, false, false},
    };
    for (const auto& c : cases)
    {
        SXPMessage m(c.text);
        EXPECT_EQ(m.IsValid(), c.valid) << c.text;
        EXPECT_EQ(m.IsLogin(), c.login) << c.text;
        EXPECT_EQ(m.IsOpenSession(), c.open) << c.text;
        EXPECT_EQ(m.IsAdminCommand(), c.admin) << c.text;
    }
}

TEST(SXPMessage, LoginFields)
{
    std::string name, password;
    SXPMessage good(Env("<Login><Uid>feeder</Uid><Pwd>p&amp;w</Pwd></Login>"));
    ASSERT_TRUE(good.GetLogin(name, password));
    EXPECT_EQ(name, "feeder");
    EXPECT_EQ(password, "p&w");
    // A missing Pwd fails the whole login rather than reading as an empty password. Both strings
    // still hold the values of the good message here, so only the return value means anything.
    SXPMessage noPwd(Env("<Login><Uid>feeder</Uid></Login>"));
    EXPECT_FALSE(noPwd.GetLogin(name, password));
}

// The parser ends decoded text at a referenced NUL: "admin&#0;zzz" must not log in as "admin".
TEST(SXPMessage, LoginRefusesControlCharacters)
{
    // The rows separate a reference that decodes to a control character from text that merely
    // looks like one. Inside CDATA, and without its semicolon, &#0 stays literal and is accepted.
    // Decimal, hexadecimal and zero-padded forms of NUL are refused alike, and so are tab,
    // newline, DEL and the C1 range. Ordinary references still decode: &#65; gives A and &#x20AC;
    // gives the three bytes E2 82 AC.
    struct Case
    {
        std::string uid, pwd;
        bool accepted;
        std::string name, password; // as read when accepted
    } cases[] = {
        {"admin&#0;zzz", "secret", false, "", ""},
        {"admin", "secret&#0;anything", false, "", ""},
        {"admin", "secret&#x0;", false, "", ""},
        {"admin", "secret&#x00000;", false, "", ""},
        {"ad&#9;min", "secret", false, "", ""},
        {"admin", "se&#x1f;cret", false, "", ""},
        {"admin", "se&#127;cret", false, "", ""},
        {"admin", "se&#x85;cret", false, "", ""},
        {"ad\x01min", "secret", false, "", ""},
        {"admin", "se\u0085cret", false, "", ""}, // a C1 control, written out in UTF-8
        {"admin", "se\ncret", false, "", ""},
        {"admin", "p&amp;w&#65;&#x20AC;", true, "admin", "p&wA\xE2\x82\xAC"},
        {"admin", "<![CDATA[&#0;]]>", true, "admin", "&#0;"},
        {"admin", "&#0", true, "admin", "&#0"},
    };
    for (const Case& c : cases)
    {
        SXPMessage m(Env("<Login><Uid>" + c.uid + "</Uid><Pwd>" + c.pwd + "</Pwd></Login>"));
        // A starting value no row expects, so an accepted login that failed to write either string
        // would show up. What a refused login leaves in them is not checked.
        std::string name = "unset", password = "unset";
        EXPECT_EQ(m.GetLogin(name, password), c.accepted) << c.uid << " / " << c.pwd;
        if (c.accepted)
        {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(password, c.password);
        }
    }
}

// A missing or non-numeric serviceID reads as 0 and the request still succeeds; -1 is returned
// only for the row with no Source. Callers must therefore test for -1, not for 0. The last two
// rows differ only in element order: processingInfo is read when it follows Source and ignored
// when it comes before.
TEST(SXPMessage, OpenSessionFields)
{
    struct Case
    {
        std::string inner;
        int service;
        std::string protocol;
        int processing; // 7 = left unchanged
    } cases[] = {
        {"<OpenSession serviceID=\"12\"><Source protocol=\"Default\"/></OpenSession>", 12, "Default", 7},
        {"<OpenSession><Source protocol=\"Default\"/></OpenSession>", 0, "Default", 7},
        {"<OpenSession serviceID=\"x\"><Source protocol=\"P\"/></OpenSession>", 0, "P", 7},
        {"<OpenSession serviceID=\"5\"/>", -1, "", 7},
        {"<OpenSession serviceID=\"5\"><Source "
         "protocol=\"D\"/><processingInfo>3</processingInfo></OpenSession>",
         5, "D", 3},
        {"<OpenSession serviceID=\"5\"><processingInfo>3</processingInfo><Source "
         "protocol=\"D\"/></OpenSession>",
         5, "D", 7},
    };
    for (const auto& c : cases)
    {
        SXPMessage m(Env(c.inner));
        std::string protocol;
        // The caller's value is the default: GetOpenSession writes it only when it reads a
        // processingInfo, so it must be set before the call.
        uint8_t processing = 7;
        EXPECT_EQ(m.GetOpenSession(protocol, processing), c.service) << c.inner;
        EXPECT_EQ(protocol, c.protocol) << c.inner;
        EXPECT_EQ(processing, c.processing) << c.inner;
    }
}

// The element comes back as XML text with its attributes and children, without added indentation
// or line breaks. A message of another kind gives an empty string.
TEST(SXPMessage, AdminCommandIsTheWholeElement)
{
    SXPMessage m(Env("<admin:Command name=\"GetServices\"><SP id=\"1\"/></admin:Command>"));
    EXPECT_EQ(m.GetAdminCommand(), "<admin:Command name=\"GetServices\"><SP id=\"1\"/></admin:Command>");
    SXPMessage none(Env("<Login/>"));
    EXPECT_EQ(none.GetAdminCommand(), "");
}

TEST(SXPMessage, Responses)
{
    // A Source without a protocol is enough for the message to count as an open session request.
    SXPMessage m(Env("<OpenSession serviceID=\"1\"><Source/></OpenSession>"));
    ASSERT_TRUE(m.IsOpenSession());
    EXPECT_EQ(m.MakeResponse(), SXPMessage::MakeEnvelope());
    EXPECT_EQ(m.MakeResponse("<OpenSessionResponse result=\"ok\"/>"),
              Env("<OpenSessionResponse result=\"ok\"/>"));
    // The fault stays with the message and overrides the body: the same call that returned the ok
    // answer above now drops it and builds an error response. The fault text is escaped, so x <&>
    // cannot break the XML.
    m.SetFault(-1, "x <&>");
    EXPECT_EQ(m.MakeResponse("<OpenSessionResponse result=\"ok\"/>"),
              Env("<OpenSessionResponse result=\"error\"><Fault><faultcode>-1</faultcode><faultstring>x "
                  "&lt;&amp;&gt;"
                  "</faultstring></Fault></OpenSessionResponse>"));
}

// A packet Corvane refused reaches the client as a notice of its own with the packet's numbers;
// an element whose numbers are not numbers is not passed on.
TEST(DataPipeMessages, RefusalNotice)
{
    // An empty notice means nothing is to be sent. A signed seqNum of -1 fails as a missing
    // bandwidth does, so the numbers must be present and made of plain digits.
    const struct
    {
        const char* refused;
        const char* notice;
    } cases[] = {
        {"<Refused seqNum=\"17\" size=\"1100\" bandwidth=\"700\" errorCode=\"1\">Packet size(1100 bytes) "
         "exceeds bandwidth size(700 bytes)</Refused>",
         "<Sonavex-Envelope><Kestrom-Message><content:Command xmlns:content=\"urn:content\"><Refused "
         "seqNum=\"17\" size=\"1100\" bandwidth=\"700\" errorCode=\"1\">Packet size(1100 bytes) exceeds "
         "bandwidth size(700 bytes)</Refused></content:Command></Kestrom-Message></Sonavex-Envelope>"},
        {"<Refused seqNum=\"-1\" size=\"0\" bandwidth=\"700\" errorCode=\"3\"/>", ""},
        {"<Refused seqNum=\"1\" size=\"0\" errorCode=\"3\"/>", ""},
    };
    for (const auto& c : cases)
    {
        // The document owns the parsed tree and the element passed on is only a handle into it, so
        // doc must live until the notice is built.
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(c.refused));
        EXPECT_EQ(CDataPipeThread::MakeRefusalNotice(doc.document_element()), c.notice) << c.refused;
    }
}

// The service type selects the form: data carries a DataConfig with its channel, bandwidth and QoS
// fields, while audio carries a Source and an AudioConfig with streams. The last two arguments
// become ca and caLevel in both.
TEST(DataPipeMessages, CreateDataPipeForms)
{
    SDataPipeConfig data;
    data.serviceType = "data";
    data.genreId = 2;
    data.channelId = 3;
    data.bandwidth = 1000;
    data.interleave = 1;
    data.parity = 1;
    data.priority = 2;
    data.qosType = "Standard-Stream";
    data.destinationService = 100;
    EXPECT_EQ(
        CDataPipeThread::BuildCreateDataPipe(data, false, 0),
        "<CreateDataPipe type=\"data\" genreID=\"2\"><ca>false</ca><caLevel>0</caLevel><DataConfig>"
        "<ChannelID>3</ChannelID><BW>1000</BW><Intrlv>1</Intrlv><Parity>1</Parity><Priority>2</Priority>"
        "<qosType>Standard-Stream</qosType><DestinationService>100</DestinationService></DataConfig>"
        "</CreateDataPipe>");
    SDataPipeConfig audio;
    audio.serviceType = "audio";
    audio.protocol = "Default";
    audio.programId = 1;
    // The position in streams decides the type: index 0 is written as core and index 1 as
    // enhanced. The pair is channel, then PDU size. The exact comparison below also proves that an
    // unset second stream is left out.
    audio.streams[0] = {1, 2000};
    const std::string core = CDataPipeThread::BuildCreateDataPipe(audio, true, 1);
    EXPECT_EQ(core,
              "<CreateDataPipe type=\"audio\" genreID=\"0\"><ca>true</ca><caLevel>1</caLevel>"
              "<Source protocol=\"Default\"/><AudioConfig programID=\"1\" codecMode=\"0\">"
              "<stream type=\"core\" channelID=\"1\" pduSize=\"2000\"/></AudioConfig></CreateDataPipe>");
    audio.streams[1] = {3, 400};
    EXPECT_NE(CDataPipeThread::BuildCreateDataPipe(audio, true, 1)
                  .find("<stream type=\"enhanced\" channelID=\"3\" pduSize=\"400\"/>"),
              std::string::npos);
    // Passing true reports the last result as errorCode 0 with NO ERROR. The wrapper uses the same
    // content:Command envelope as the refusal notice.
    EXPECT_EQ(
        CDataPipeThread::WrapGetData(CDataPipeThread::MakeGetData(8192, true)),
        "<Sonavex-Envelope><Kestrom-Message><content:Command xmlns:content=\"urn:content\"><GetData "
        "expectBW=\"8192\"><lastResult errorCode=\"0\">NO ERROR</lastResult></GetData></content:Command>"
        "</Kestrom-Message></Sonavex-Envelope>");
}
