// The setup files: kestromCfg.xml and loggerCfg.xml read, checked and written back.
#include "SetupModels.h"
#include "TaviskTestSupport.h"

#include <gtest/gtest.h>

namespace
{
// Besides the edited fields, this sample carries a comment and the attributes RLSLOGGING and
// camPort, which a write must leave alone. The lower case "udp" is deliberate too, as the round
// trip test relies on it.
const char* const kKestromCfg = R"(<?xml version="1.0"?>
<!-- the station's addresses -->
<KVB>
  <CV ip="127.0.0.1" port="1000" RLSLOGGING="OFF"/>
  <BN port="1010" camPort="1011"/>
  <Administrator ip="127.0.0.1" port="1600" xPort="1700"/>
  <Database dataSource="SQLHOST" catalog="KESTROM_DB_2_0"/>
  <Tarvex ip="10.0.0.9" port="10000" protocol="udp" ctrlPort="8025"/>
</KVB>
)";

// The mixed case of "debug1" and "TRUE" is part of the tests, and so are the order and spacing of
// the entries: some tests search for exact pieces of this text or compare the whole file with it.
const char* const kLoggerCfg = R"(<?xml version="1.0"?>
<Log ip="127.0.0.1" port="1800">
  <Server>
    <LogDirectory>logs</LogDirectory>
    <LogFileName>kestrom.log</LogFileName>
    <MaxFileSize>10</MaxFileSize>
    <MaxFilesPerDay>20</MaxFilesPerDay>
    <NumberOfDaysToLog>7</NumberOfDaysToLog>
    <LogForward enable="TRUE" ip="127.0.0.1" port="1801"/>
  </Server>
  <Logger name="Corvane" level="debug1" exclusive="true" msgboxoff="true"/>
  <Logger name="Administrator" level="INFO" exclusive="false"/>
  <Logger name="Brenmoor" level="DEBUG3" exclusive="false"/>
  <Logger name="Tavisk" level="OFF" exclusive="false"/>
</Log>
)";
} // namespace

TEST(SetupModels, AddressTexts)
{
    uint32_t v = 0;
    EXPECT_TRUE(ParseIpAddress("10.1.2.3", v));
    EXPECT_EQ(v, 0x0A010203u);
    EXPECT_EQ(FormatIpAddress(v), "10.1.2.3");
    // The whole text must be an address: four parts, each a number up to 255, with nothing after
    // them, not even a space.
    for (const char* bad : {"10.1.2", "10.1.2.256", "a.b.c.d", "10.1.2.3 ", "", "1..2.3"})
        EXPECT_FALSE(ParseIpAddress(bad, v)) << bad;
    for (const char* port : {"1", "1600", "65535"})
        EXPECT_TRUE(TaviskValidPort(port)) << port;
    // Valid ports run from 1 to 65535, and a sign, a space or an empty text is refused.
    for (const char* port : {"0", "65536", "-1", "16 00", "", "x"})
        EXPECT_FALSE(TaviskValidPort(port)) << port;
}

TEST(SetupModels, LevelNamesAcceptLowerCase)
{
    EXPECT_EQ(LevelFromName("DEBUG1"), 2);
    EXPECT_EQ(LevelFromName("debug1"), 2);
    EXPECT_EQ(LevelFromName("Off"), 0);
    EXPECT_EQ(LevelFromName("LOUD"), -1);
    EXPECT_EQ(LevelName(2), "DEBUG1");
    // An unknown level is written as a usable name: "LOUD" reads as -1, and -1 gives "INFO".
    EXPECT_EQ(LevelName(-1), "INFO");
}

TEST(GenSetup, RoundTripKeepsWhatItDoesNotEdit)
{
    TaviskTempDir dir;
    const std::string path = dir.File("kestromCfg.xml");
    WriteText(path, kKestromCfg);
    CGenSetup setup(path);
    GenSetupValues v;
    std::string error;
    ASSERT_TRUE(setup.ParseConfig(v, error)) << error;
    // The dataSource "SQLHOST" is not an IP address, so it is taken as a machine name.
    EXPECT_FALSE(v.databaseByAddress);
    EXPECT_EQ(v.databaseName, "SQLHOST");
    EXPECT_EQ(v.tarvexProtocol, "TCP"); // lower case reads as the default
    EXPECT_EQ(FormatIpAddress(v.tarvexAddress), "10.0.0.9");
    v.cvPort = "2000";
    v.databaseByAddress = true;
    ParseIpAddress("10.1.2.3", v.databaseAddress);
    ASSERT_TRUE(setup.WriteConfig(v, error)) << error;
    const std::string text = ReadText(path);
    EXPECT_NE(text.find("<!-- the station's addresses -->"), std::string::npos);
    EXPECT_NE(text.find("RLSLOGGING=\"OFF\""), std::string::npos);
    EXPECT_NE(text.find("camPort=\"1011\""), std::string::npos);
    // The protocol was not touched by the test, yet the file changes from "udp" to "TCP", because
    // a write stores the value as it was read.
    EXPECT_NE(text.find("port=\"10000\" protocol=\"TCP\""), std::string::npos) << text;
    // Parses into a new object, so the values checked below come from the file and not from v.
    GenSetupValues again;
    ASSERT_TRUE(setup.ParseConfig(again, error));
    EXPECT_EQ(again.cvPort, "2000");
    EXPECT_TRUE(again.databaseByAddress);
    EXPECT_EQ(FormatIpAddress(again.databaseAddress), "10.1.2.3");
}

TEST(GenSetup, BadFieldsAreRefusedAndTheFileStays)
{
    TaviskTempDir dir;
    const std::string path = dir.File("kestromCfg.xml");
    WriteText(path, kKestromCfg);
    CGenSetup setup(path);
    struct Case
    {
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*change)(GenSetupValues&);
        const char* field;
    };
    const Case cases[] = {
        {[](GenSetupValues& v) { v.cvPort = "70000"; }, "Corvane port"},
        {[](GenSetupValues& v) { v.adminPort = ""; }, "Administrator port"},
        {[](GenSetupValues& v) { v.tarvexCtrlPort = "80a"; }, "Tarvex Tx Port"},
        {[](GenSetupValues& v) { v.catalog = ""; }, "Catalog"},
        {[](GenSetupValues& v) { v.databaseName = ""; }, "machine name"},
    };
    for (const Case& c : cases)
    {
        GenSetupValues v;
        std::string error;
        // Reads the values afresh in each round, so a field spoilt by one case can't cause the
        // refusal in the next.
        ASSERT_TRUE(setup.ParseConfig(v, error));
        c.change(v);
        EXPECT_FALSE(setup.WriteConfig(v, error)) << c.field;
        // The message must name the offending field, so that the user knows which one to correct.
        EXPECT_NE(error.find(c.field), std::string::npos) << error;
        EXPECT_EQ(ReadText(path), kKestromCfg);
    }
    CGenSetup missing(dir.File("none.xml"));
    GenSetupValues v;
    std::string error;
    EXPECT_FALSE(missing.ParseConfig(v, error));
    EXPECT_NE(error.find("none.xml"), std::string::npos);
}

TEST(LoggerSetup, EntriesAreFoundAndWrittenByName)
{
    TaviskTempDir dir;
    const std::string path = dir.File("loggerCfg.xml");
    WriteText(path, kLoggerCfg);
    CLoggerSetup setup(path);
    LoggerSetupValues v;
    std::string error;
    ASSERT_TRUE(setup.ParseConfig(v, error)) << error;
    // Entries are picked by logger constant, not by their position in the file. Level 2 is DEBUG1,
    // here read from lower case.
    EXPECT_EQ(v.loggers[kLoggerCorvane].level, 2);
    EXPECT_TRUE(v.loggers[kLoggerCorvane].exclusive);
    EXPECT_EQ(v.loggers[kLoggerBrenmoor].level, 4);
    EXPECT_TRUE(v.loggers[kLoggerTavisk].present);
    EXPECT_TRUE(v.forward); // "TRUE" shows as on
    EXPECT_EQ(v.logDirectory, "logs");
    // Levels 3 and 4 must appear in the file as DEBUG2 and DEBUG3.
    v.loggers[kLoggerAdministrator].level = 3;
    v.loggers[kLoggerTavisk].level = 4;
    v.maxFileSize = 50;
    ASSERT_TRUE(setup.WriteConfig(v, error)) << error;
    const std::string text = ReadText(path);
    // Each entry kept its own place and name; the Corvane entry's level is written in upper case.
    EXPECT_NE(text.find("<Logger name=\"Corvane\" level=\"DEBUG1\" exclusive=\"true\" msgboxoff=\"true\"/>\n"
                        "  <Logger name=\"Administrator\" level=\"DEBUG2\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<Logger name=\"Tavisk\" level=\"DEBUG3\""), std::string::npos);
    EXPECT_NE(text.find("<MaxFileSize>50</MaxFileSize>"), std::string::npos);
    LoggerSetupValues again;
    ASSERT_TRUE(setup.ParseConfig(again, error));
    EXPECT_EQ(again.loggers[kLoggerAdministrator].level, 3);
    EXPECT_EQ(again.maxFileSize, 50);
}

// Each change spoils one value. The unary plus turns the lambdas into plain function pointers of
// one type; without it each would have its own type and the loop's braced list could not be
// deduced.
TEST(LoggerSetup, BadValuesAndMissingPartsChangeNothing)
{
    TaviskTempDir dir;
    const std::string path = dir.File("loggerCfg.xml");
    WriteText(path, kLoggerCfg);
    CLoggerSetup setup(path);
    LoggerSetupValues v;
    std::string error;
    ASSERT_TRUE(setup.ParseConfig(v, error));
    // The port goes in as a whole string: assigning the literal trips GCC 12's -Wrestrict at -O2.
    for (auto change : {+[](LoggerSetupValues& x) { x.logPort = std::string("0"); },
                        +[](LoggerSetupValues& x) { x.maxFileSize = 401; },
                        +[](LoggerSetupValues& x) { x.logDirectory = "../elsewhere"; },
                        +[](LoggerSetupValues& x) { x.logFileName = ""; }})
    {
        // Changes a copy, so v stays valid for the next round and for the missing entry below.
        LoggerSetupValues bad = v;
        change(bad);
        EXPECT_FALSE(setup.WriteConfig(bad, error));
        EXPECT_EQ(ReadText(path), kLoggerCfg);
    }
    // A file without the Brenmoor entry cannot take Brenmoor's level.
    std::string noBrenmoor = kLoggerCfg;
    noBrenmoor.erase(noBrenmoor.find("  <Logger name=\"Brenmoor\""), 58);
    WriteText(path, noBrenmoor);
    // Asks for Brenmoor's level to be written although the file no longer has the entry. The write
    // must fail as a whole and name Brenmoor, not save the other values and skip this one.
    v.loggers[kLoggerBrenmoor].present = true;
    EXPECT_FALSE(setup.WriteConfig(v, error));
    EXPECT_NE(error.find("Brenmoor"), std::string::npos) << error;
    EXPECT_EQ(ReadText(path), noBrenmoor);
}

TEST(LoggerSetup, DisplaySwitchAndLocation)
{
    TaviskTempDir dir;
    const std::string path = dir.File("loggerCfg.xml");
    WriteText(path, kLoggerCfg);
    CLoggerSetup setup(path);
    bool on = false;
    std::string error;
    ASSERT_TRUE(setup.ReadLogForwardEnable(on, error));
    EXPECT_TRUE(on);
    ASSERT_TRUE(setup.WriteLogForwardEnable(false, error)) << error;
    ASSERT_TRUE(setup.ReadLogForwardEnable(on, error));
    EXPECT_FALSE(on);
    ASSERT_TRUE(setup.WriteLogForwardEnable(true, error));
    std::string expected = kLoggerCfg;
    // Replaces the 13 characters of enable="TRUE". Switching off and on again leaves the value in
    // lower case, and the rest of the file must be the same byte for byte.
    expected.replace(expected.find("enable=\"TRUE\""), 13, "enable=\"true\"");
    EXPECT_EQ(ReadText(path), expected);
    std::string logPath;
    ASSERT_TRUE(setup.ReadLogFilePath(logPath, error));
    // The path is the LogDirectory and the LogFileName joined by a slash.
    EXPECT_EQ(logPath, "logs/kestrom.log");
    std::string folder, name;
    // Without a slash the whole text is the name and the folder is empty. Otherwise the last slash
    // divides them and belongs to neither.
    CLoggerSetup::SplitLocation("kestrom.log", folder, name);
    EXPECT_EQ(folder, "");
    EXPECT_EQ(name, "kestrom.log");
    CLoggerSetup::SplitLocation("/var/log/kestrom/k.log", folder, name);
    EXPECT_EQ(folder, "/var/log/kestrom");
    EXPECT_EQ(name, "k.log");
    CLoggerSetup none(dir.File("absent.xml"));
    EXPECT_FALSE(none.ReadLogForwardEnable(on, error));
    // The message is fixed: it says loggerCfg.xml although the path given here ends in absent.xml.
    EXPECT_EQ(error, "Can't find loggerCfg.xml file in current directory!");
}
