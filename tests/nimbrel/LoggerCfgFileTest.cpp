/*
 * Checks both sides of loggerCfg.xml: the functions that read the log address, location and limits
 * from it, and CLoggerCfgEditor, which changes values in place. Each test writes its own file into
 * a private TempDir, so tests share only the constant sample text. Editor tests follow one order:
 * Load, then the setters, then Save, and afterwards compare the file on disk byte for byte or look
 * at what a failure left behind. Reader tests run tables of accepted and refused inputs and check
 * that errors name the file.
 */
#include "LoggerCfgFile.h"
#include "NimbrelTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nimbrel_test;

namespace
{
// The details here matter to the tests: the comment, the tabs, the upper-case TRUE and the
// attributes extra and msgboxoff must outlive an edit, and the elements under Server stand in the
// order the limits reader expects. Changing a value here means changing the replacement patterns
// and expected numbers below.
const char* kConsoleFile =
    "<?xml version=\"1.0\"?>\n"
    "<!-- written by hand -->\n"
    "<Log ip=\"127.0.0.1\" port=\"1800\">\n"
    "\t<Server>\n"
    "\t\t<LogDirectory>logs</LogDirectory>\n"
    "\t\t<LogFileName>kestrom.log</LogFileName>\n"
    "\t\t<MaxFileSize>5</MaxFileSize>\n"
    "\t\t<MaxFilesPerDay>10</MaxFilesPerDay>\n"
    "\t\t<NumberOfDaysToLog>7</NumberOfDaysToLog>\n"
    "\t\t<LogForward enable=\"TRUE\" ip=\"127.0.0.1\" port=\"1900\" extra=\"kept\"/>\n"
    "\t</Server>\n"
    "\t<Logger name=\"Administrator\" level=\"INFO\" exclusive=\"false\"/>\n"
    "\t<Logger name=\"Brenmoor\" level=\"DEBUG1\" exclusive=\"false\"/>\n"
    "\t<Logger name=\"Corvane\" level=\"OFF\" exclusive=\"true\" msgboxoff=\"true\"/>\n"
    "\t<Logger name=\"Tavisk\" level=\"INFO\" exclusive=\"false\"/>\n"
    "</Log>\n";

// Replaces the first occurrence only. When from is absent, find gives npos and replace throws
// std::out_of_range, so a pattern that no longer fits the sample fails the test instead of
// comparing unchanged text.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}
} // namespace

TEST(LoggerCfgFile, ReceiverTakesTheLogAddress)
{
    TempDir dir;
    const std::string path = dir / "loggerCfg.xml";
    struct Case
    {
        const char* attributes;
        bool ok;
        const char* ip;
        uint16_t port;
    };
    // The ip may be left out but the port may not. A port with trailing characters (18x) or above
    // 65535 (70000) is refused whole, not cut to 18 or wrapped to 4464, and the ip must be
    // numeric, so a host name fails.
    const Case cases[] = {
        {"ip=\"127.0.0.2\" port=\"1800\"", true, "127.0.0.2", 1800},
        {"port=\"1800\"", true, "127.0.0.1", 1800}, // no ip: the loopback address
        {"ip=\"127.0.0.1\"", false, "", 0},
        {"ip=\"127.0.0.1\" port=\"18x\"", false, "", 0},
        {"ip=\"127.0.0.1\" port=\"70000\"", false, "", 0},
        {"ip=\"host\" port=\"1800\"", false, "", 0},
    };
    for (const Case& c : cases)
    {
        // The Log element stands alone, without Server: reading the address needs nothing but its
        // attributes.
        WriteFile(path, std::string("<Log ") + c.attributes + "/>");
        LoggerCfgTarget target;
        std::string error;
        EXPECT_EQ(LoggerCfgReadTarget(path, target, error), c.ok) << c.attributes;
        if (c.ok)
        {
            EXPECT_EQ(target.ip, c.ip);
            EXPECT_EQ(target.port, c.port);
        }
        else
            EXPECT_NE(error.find("loggerCfg.xml"), std::string::npos) << error;
    }
    LoggerCfgTarget target;
    std::string error;
    EXPECT_FALSE(LoggerCfgReadTarget(dir / "missing.xml", target, error));
}

TEST(LoggerCfgFile, LocationIsAFolderAndABareName)
{
    struct Case
    {
        const char* directory;
        const char* name;
        bool ok;
    };
    // The directory may be relative or absolute but may not contain a ".." step, even in the
    // middle. The file name must be a single component, so slash, backslash and ".." are refused
    // there, as is an empty value in either field.
    const Case cases[] = {
        {"logs", "kestrom.log", true},        {"/var/log/kestrom", "kestrom.log", true},
        {"logs/../..", "kestrom.log", false}, {"..", "kestrom.log", false},
        {"logs", "../kestrom.log", false},    {"logs", "sub/kestrom.log", false},
        {"logs", "a\\b.log", false},          {"logs", "..", false},
        {"", "kestrom.log", false},           {"logs", "", false},
    };
    TempDir dir;
    const std::string path = dir / "loggerCfg.xml";
    for (const Case& c : cases)
    {
        Config config;
        config.logDirectory = c.directory;
        config.logFileName = c.name;
        WriteFile(path, ConfigText(config));
        LoggerCfgLocation location;
        std::string error;
        EXPECT_EQ(LoggerCfgReadLocation(path, location, error), c.ok)
            << c.directory << " " << c.name << " " << error;
    }
}

TEST(LoggerCfgFile, LimitsInDocumentOrderWith64BitSizes)
{
    TempDir dir;
    const std::string path = dir / "loggerCfg.xml";
    // One object serves all reads below. The count is 4 after the good reads and must be 0 for the
    // first bad file, so each call has to set items afresh.
    LoggerCfgLimits limits;
    std::string error;

    WriteFile(path, kConsoleFile);
    ASSERT_TRUE(LoggerCfgReadLimits(path, limits, error)) << error;
    // One each for MaxFileSize, MaxFilesPerDay, NumberOfDaysToLog and LogForward; the Logger
    // elements do not count.
    EXPECT_EQ(limits.items, 4);
    EXPECT_EQ(limits.maxFileSize, 5 * 1048576);
    EXPECT_EQ(limits.maxFilesPerDay, 10);
    EXPECT_EQ(limits.numDaysToLog, 7);
    EXPECT_TRUE(limits.hasEnable);
    EXPECT_FALSE(limits.forward) << "only exactly \"true\" forwards";

    // 2047 MB is past what 32 bits hold in bytes.
    WriteFile(path, Replaced(kConsoleFile, "<MaxFileSize>5<", "<MaxFileSize>2047<"));
    ASSERT_TRUE(LoggerCfgReadLimits(path, limits, error));
    // 2047 is the largest size accepted here and gives 2146435072 bytes; 2048, refused below,
    // would give 2147483648, which is 2^31.
    EXPECT_EQ(limits.maxFileSize, int64_t{2047} * 1048576);

    struct Bad
    {
        const char* from;
        const char* to;
        // How many elements were read before the one that failed, which tells a caller where
        // reading stopped: an empty MaxFilesPerDay gives 1, because only MaxFileSize came before
        // it.
        int items;
    };
    const Bad bad[] = {
        {"<MaxFileSize>5<", "<MaxFileSize>2048<", 0},
        {"<MaxFileSize>5<", "<MaxFileSize>0<", 0},
        {"<MaxFileSize>5<", "<MaxFileSize>-1<", 0},
        {"<MaxFileSize>5<", "<MaxFileSize>5MB<", 0},
        {"<MaxFilesPerDay>10<", "<MaxFilesPerDay><", 1},
        {"<NumberOfDaysToLog>7<", "<NumberOfDaysToLog>99999<", 2},
        {"<LogForward", "<LogForwarding", 3},
        // Out of order: the forward search for MaxFileSize passes MaxFilesPerDay, then finds nothing.
        {"\t\t<MaxFileSize>5</MaxFileSize>\n\t\t<MaxFilesPerDay>10</MaxFilesPerDay>\n",
         "\t\t<MaxFilesPerDay>10</MaxFilesPerDay>\n\t\t<MaxFileSize>5</MaxFileSize>\n", 1},
    };
    for (const Bad& b : bad)
    {
        WriteFile(path, Replaced(kConsoleFile, b.from, b.to));
        EXPECT_FALSE(LoggerCfgReadLimits(path, limits, error)) << b.to;
        EXPECT_EQ(limits.items, b.items) << b.to;
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }

    // No enable: the kept state decides, so the address is read for the caller.
    WriteFile(path, Replaced(kConsoleFile, "enable=\"TRUE\" ", ""));
    ASSERT_TRUE(LoggerCfgReadLimits(path, limits, error));
    EXPECT_FALSE(limits.hasEnable);
    EXPECT_TRUE(limits.forwardAddressOk);
    EXPECT_EQ(limits.forwardPort, 1900);
}

TEST(LoggerCfgFile, ToggleTwiceGivesBackTheFileButTheEnableValue)
{
    TempDir dir;
    const std::string path = dir / "loggerCfg.xml";
    WriteFile(path, kConsoleFile);
    // A mode unlike the usual 0644, so the check at the end shows that the replacement file takes
    // over the old file's permissions.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct stat before
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    // Ending on true matters: the final text then differs from the sample only in the spelling of
    // the enable value. Each pass loads the file the previous pass saved.
    for (bool enable : {false, true})
    {
        CLoggerCfgEditor editor(path);
        ASSERT_EQ(editor.Load(), LoggerCfgResult::Ok);
        ASSERT_TRUE(editor.SetForwardEnable(enable));
        // The old file stays whole until the new one is renamed over it.
        const int old = ::open(path.c_str(), O_RDONLY);
        struct stat opened
        {
        };
        ASSERT_EQ(::fstat(old, &opened), 0);
        ASSERT_EQ(editor.Save(), LoggerCfgResult::Ok) << editor.GetError();
        struct stat held
        {
        };
        ASSERT_EQ(::fstat(old, &held), 0);
        // The open descriptor keeps the old inode alive after its only name is gone, hence zero
        // links. A rewrite in place would leave the link count at 1.
        EXPECT_EQ(held.st_nlink, 0u) << "replaced by rename, not rewritten in place";
        EXPECT_EQ(held.st_size, opened.st_size);
        ::close(old);
    }
    EXPECT_EQ(ReadFile(path), Replaced(kConsoleFile, "enable=\"TRUE\"", "enable=\"true\""));

    struct stat after
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1)
        << "no temp file left";
}

TEST(LoggerCfgFile, SetupRewriteChangesOnlyItsValues)
{
    TempDir dir;
    const std::string path = dir / "loggerCfg.xml";
    WriteFile(path, kConsoleFile);
    CLoggerCfgEditor editor(path);
    ASSERT_EQ(editor.Load(), LoggerCfgResult::Ok);
    LoggerCfgServerSettings s;
    // The ampersand must be escaped in the file and come back as a plain character when read.
    s.logDirectory = "/srv/logs & more";
    s.logFileName = "k.log";
    s.maxFileSize = 400;
    s.maxFilesPerDay = 20;
    s.numberOfDaysToLog = 8;
    s.forwardEnable = true;
    s.forwardIp = "127.0.0.9";
    s.forwardPort = 1901;
    ASSERT_TRUE(editor.SetLogTarget("127.0.0.3", 1801));
    ASSERT_TRUE(editor.SetServer(s));
    // The index counts Logger elements from zero. Entries 1 and 3 are left alone and must come out
    // unchanged.
    ASSERT_TRUE(editor.SetLogger(0, "Administrator", "DEBUG3", true));
    ASSERT_TRUE(editor.SetLogger(2, "Corvane", "INFO", false));
    ASSERT_EQ(editor.Save(), LoggerCfgResult::Ok);

    std::string expected = kConsoleFile;
    // The expected text is the sample with just these pieces swapped, so a lost comment, tab or
    // unknown attribute shows up as a difference. The pairs apply in turn, each to its first
    // match; the port in the first pair keeps it off the LogForward address.
    for (auto [from, to] : std::initializer_list<std::pair<std::string, std::string>>{
             {"ip=\"127.0.0.1\" port=\"1800\"", "ip=\"127.0.0.3\" port=\"1801\""},
             {">logs<", ">/srv/logs &amp; more<"},
             {">kestrom.log<", ">k.log<"},
             {">5<", ">400<"},
             {">10<", ">20<"},
             {">7<", ">8<"},
             {"enable=\"TRUE\" ip=\"127.0.0.1\" port=\"1900\"",
              "enable=\"true\" ip=\"127.0.0.9\" port=\"1901\""},
             {"\"Administrator\" level=\"INFO\" exclusive=\"false\"",
              "\"Administrator\" level=\"DEBUG3\" exclusive=\"true\""},
             {"\"Corvane\" level=\"OFF\" exclusive=\"true\"",
              "\"Corvane\" level=\"INFO\" exclusive=\"false\""},
         })
        expected = Replaced(expected, from, to);
    EXPECT_EQ(ReadFile(path), expected);

    // What the service reads back is what was written.
    LoggerCfgLocation location;
    std::string error;
    ASSERT_TRUE(LoggerCfgReadLocation(path, location, error)) << error;
    EXPECT_EQ(location.logDirectory, "/srv/logs & more");
}

TEST(LoggerCfgFile, AMissingElementOrFileChangesNothing)
{
    TempDir dir;
    const std::string path = dir / "loggerCfg.xml";
    const std::string noServer =
        "<Log ip=\"127.0.0.1\" port=\"1800\">\n  <Logger name=\"Administrator\"/>\n</Log>\n";
    WriteFile(path, noServer);
    CLoggerCfgEditor editor(path);
    ASSERT_EQ(editor.Load(), LoggerCfgResult::Ok);
    EXPECT_TRUE(editor.SetLogTarget("127.0.0.5", 1805));
    EXPECT_FALSE(editor.SetForwardEnable(true));
    // One setter that found no element makes Save refuse everything, so the address change that
    // did succeed is not written either.
    EXPECT_EQ(editor.Save(), LoggerCfgResult::MissingElement);
    EXPECT_EQ(ReadFile(path), noServer);

    // A Logger before Server is not one of the console's.
    WriteFile(path, Replaced(kConsoleFile, "\t<Server>", "\t<Logger name=\"Early\"/>\n\t<Server>"));
    CLoggerCfgEditor early(path);
    ASSERT_EQ(early.Load(), LoggerCfgResult::Ok);
    // The file now holds five Logger elements. Tavisk is at index 3 only if Early is skipped, and
    // index 4 is then past the end.
    EXPECT_TRUE(early.SetLogger(3, "Tavisk", "OFF", false));
    EXPECT_FALSE(early.SetLogger(4, "None", "OFF", false));

    CLoggerCfgEditor missing(dir / "none.xml");
    EXPECT_EQ(missing.Load(), LoggerCfgResult::NotFound);
    // Server is never closed, so the file exists but does not parse; this is told apart from a
    // file that is not there.
    WriteFile(path, "<Log><Server></Log>");
    CLoggerCfgEditor broken(path);
    EXPECT_EQ(broken.Load(), LoggerCfgResult::ReadError);
}

TEST(LoggerCfgFile, AFailedWriteLeavesNoHalfFile)
{
    TempDir dir;
    const std::string path = dir / "loggerCfg.xml";
    WriteFile(path, kConsoleFile);
    CLoggerCfgEditor editor(path);
    ASSERT_EQ(editor.Load(), LoggerCfgResult::Ok);
    ASSERT_TRUE(editor.SetForwardEnable(false));
    // Something that cannot be replaced now stands where the file was (also for root).
    fs::remove(path);
    // A plain file cannot be renamed over a directory, whatever the user's rights, whereas
    // permission bits would not stop root.
    fs::create_directories(dir.Path() / "loggerCfg.xml" / "inside");
    EXPECT_EQ(editor.Save(), LoggerCfgResult::CreateFailed);
    EXPECT_NE(editor.GetError().find("loggerCfg.xml"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(dir.Path() / "loggerCfg.xml" / "inside"));
    // The iterator does not descend, so the one entry is the directory standing at the file's
    // path.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1)
        << "no temp file left";
}
