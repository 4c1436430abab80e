/*
 * Runs the real logger client against a UDP receiver in the same process and compares what arrives
 * with what was logged. The LoggerTest fixture moves the process into a temporary directory, where
 * a test writes a loggerCfg.xml naming the receiver's port before it calls LoggerInit. Records are
 * then read back in order through Next and NextRecord, and NothingArrives confirms that no further
 * one was sent. The working directory and the logger are shared by the whole process, so these
 * tests must not run side by side in threads of one process.
 */
#include "Logger.h"
#include "IpcMsg.h"
#include "LoggerRecord.h"
#include "UDPSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// One datagram taken apart. The body fields start at 0xFF, so a datagram too short to hold a body
// cannot pass for one whose kind, terminator and pad are zero.
struct Received
{
    IPC_MSG_t header;
    size_t size = 0;
    uint8_t kind = 0xFF;
    std::string text;
    uint8_t terminator = 0xFF;
    uint8_t pad = 0xFF;
};

// Builds one Logger element; a null msgboxoff leaves that attribute out altogether. The values are
// inserted without escaping, so they must not contain quotes or markup characters.
std::string LoggerElement(const std::string& name, const std::string& level, const std::string& exclusive,
                          const char* msgboxoff = nullptr)
{
    std::string e = "<Logger name=\"" + name + "\" level=\"" + level + "\" exclusive=\"" + exclusive + "\"";
    if (msgboxoff != nullptr)
        e += std::string(" msgboxoff=\"") + msgboxoff + "\"";
    return e + "/>";
}

// Each test runs in a fresh working directory with its own receiver on an ephemeral port.
class LoggerTest : public ::testing::Test
{
protected:
    // The receiver binds to port 0, which lets the system pick a free port. That port has to be
    // read back here before Config can write it into a configuration.
    void SetUp() override
    {
        // mkdtemp overwrites the trailing X characters in place, so it needs a writable string
        // that afterwards holds the real directory name.
        std::string pattern = (fs::temp_directory_path() / "kestrom-logger-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        // Saved before the change of directory, as TearDown has to return there.
        m_oldDir = fs::current_path();
        fs::current_path(m_dir);
        ASSERT_EQ(m_receiver.Bind("127.0.0.1", 0), S_OK);
        m_port = m_receiver.GetLocalPort();
    }

    // Stops the logger first, which is harmless when the test has already done so, then leaves the
    // directory before deleting it. The error_code overload keeps a failed removal from throwing.
    void TearDown() override
    {
        LoggerShutdown();
        fs::current_path(m_oldDir);
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Wraps the given Logger elements in a complete configuration. A negative port stands for the
    // receiver's own; another value lets a test name a different target without changing where it
    // listens.
    std::string Config(const std::string& loggers, int port = -1) const
    {
        return "<?xml version=\"1.0\"?>\n<Log ip=\"127.0.0.1\" port=\"" +
               std::to_string(port < 0 ? m_port : port) +
               "\">\n<Server LogDirectory=\"logs\" LogFileName=\"kestrom.log\"/>\n" + loggers + "\n</Log>\n";
    }

    // Writes loggerCfg.xml and stamps it with the given modification time (whole seconds).
    static void WriteFile(const std::string& name, const std::string& content, time_t modified = 0)
    {
        {
            // The inner block closes the stream before the time is stamped. Left open, its
            // buffered text would be written on closing and would replace the stamped modification
            // time with the current one.
            std::ofstream out(name, std::ios::trunc);
            out << content;
        }
        // Zero means the file keeps the time the system gave it.
        if (modified != 0)
        {
            // The first entry is the access time and the second the modification time, both with
            // zero nanoseconds.
            timespec times[2] = {{modified, 0}, {modified, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
        }
    }

    void WriteConfig(const std::string& loggers, time_t modified = 0)
    {
        WriteFile("loggerCfg.xml", Config(loggers), modified);
    }

    // Waits up to the given time, two seconds by default, for one datagram and takes it apart. A
    // timeout and a receive error both give nullopt.
    std::optional<Received> Next(long microseconds = 2000000)
    {
        // Larger than the biggest UDP payload, so a datagram is not truncated here.
        std::vector<uint8_t> buffer(70000);
        int got = m_receiver.Receive(buffer.data(), static_cast<int>(buffer.size()), 0, microseconds);
        if (got <= 0)
            return std::nullopt;
        Received r;
        r.size = static_cast<size_t>(got);
        EXPECT_TRUE(IpcMsgDecode(buffer.data(), r.size, r.header));
        // A body needs at least three bytes: the kind in front, the terminator and the pad behind.
        // A body of 10 bytes therefore carries 7 characters of text.
        if (r.size >= IPC_MSG_SIZE + 3)
        {
            r.kind = buffer[IPC_MSG_SIZE];
            r.text.assign(reinterpret_cast<char*>(&buffer[IPC_MSG_SIZE + 1]), r.size - IPC_MSG_SIZE - 3);
            r.terminator = buffer[r.size - 2];
            r.pad = buffer[r.size - 1];
        }
        return r;
    }

    // The next record's text and kind; fails the test when none arrives.
    std::pair<uint8_t, std::string> NextRecord()
    {
        std::optional<Received> r = Next();
        EXPECT_TRUE(r.has_value());
        if (!r)
            return {0xFF, "<nothing>"};
        return {r->kind, r->text};
    }

    // Waits 150 milliseconds, which a passing check spends in full. A record that does arrive is
    // consumed, so a later NextRecord will not see it.
    bool NothingArrives() { return !Next(150000).has_value(); }

    fs::path m_dir;
    fs::path m_oldDir;
    CUDPSocket m_receiver;
    uint16_t m_port = 0;
};

// The expected text comes from the same formatter the tests exercise, so comparing with it does
// not prove the layout. That is pinned by the literal strings in FormatAndSourceFileName and
// DatagramCarriesHeaderAndRecord.
std::string Rec(const char* component, const char* file, int line, const std::string& text)
{
    return LoggerFormatRecord(component, file, line, text.c_str());
}

// The record the logger sends about its own configuration. The source name and the number 252 are
// part of the compared text, so a notice carrying another line number fails the tests that expect
// this one.
std::string Notice(const char* component, bool ok)
{
    return Rec(component, "Logger.cpp", 252,
               ok ? "loggerCfg.xml file change detected. Information read successfully"
                  : "loggerCfg.xml Config file read failed");
}
} // namespace

TEST(LoggerRecord, FormatAndSourceFileName)
{
    // The component is right-aligned in 15 columns: "Corvane" gets 8 spaces, "Administrator" gets
    // 2. The line number is padded to four digits and grows beyond that when it needs more.
    EXPECT_EQ(LoggerFormatRecord("Corvane", "Mux.cpp", 42, "hello"),
              "        Corvane: Mux.cpp: 0042: [hello]");
    EXPECT_EQ(LoggerFormatRecord("Administrator", "A.cpp", 123456, ""), "  Administrator: A.cpp: 123456: []");

    // Both kinds of path separator are accepted. A path that ends in one has no file name, and a
    // null path gives an empty string instead of a crash.
    const std::pair<const char*, const char*> names[] = {
        {"C:\\Projects\\Common\\Logger.cpp", "Logger.cpp"},
        {"/home/build/src/common/CoreSocket.cpp", "CoreSocket.cpp"},
        {"Plain.cpp", "Plain.cpp"},
        {"dir\\", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& [path, name] : names)
        EXPECT_STREQ(LoggerSourceFileName(path), name) << (path != nullptr ? path : "(null)");
}

TEST_F(LoggerTest, NotInitialisedDropsRecords)
{
    // No LoggerInit precedes these calls, so both report failure to the caller and send nothing.
    EXPECT_EQ(LoggerPrint(1, "x.cpp", LOGX_LEVEL_ALWAYS, "dropped"), LOGGER_FAILED);
    EXPECT_EQ(LoggerPrintBox(1, "x.cpp", LOGX_KIND_ERROR, "dropped"), LOGGER_FAILED);
    EXPECT_TRUE(NothingArrives());
}

TEST_F(LoggerTest, FiltersByLevelExclusiveAndKind)
{
    // One configuration and the records expected to pass it; flags missing from the list must be
    // dropped.
    struct Row
    {
        const char* level;
        const char* exclusive;
        std::vector<std::pair<uint32_t, uint8_t>> sent; // flags and the kind they are sent with
    };
    // The values 0 and 0x100 appear in no row, so they are dropped at every level tried. The
    // others mix plain levels, error and warning kinds, and a higher bit that does not change the
    // outcome: 0x01000003 passes exactly where 3 does.
    const uint32_t allFlags[] = {1,       2,       3, 4,     255,        0x10000,
                                 0x20000, 0x10003, 0, 0x100, 0x01000001, 0x01000003};
    // An error or warning bit gets a record through whatever its level: at INFO, 3 is dropped but
    // 0x10003 goes out as kind 1. With exclusive "true", DEBUG2 lets 3 through but not 1, 2 or 4.
    // The value "yes" does not switch exclusive on, and level names may be in lower case.
    const Row rows[] = {
        {"OFF", "false", {}},
        {"INFO", "false", {{1, 0}, {255, 3}, {0x10000, 1}, {0x20000, 2}, {0x10003, 1}, {0x01000001, 0}}},
        {"DEBUG1",
         "false",
         {{1, 0}, {2, 3}, {255, 3}, {0x10000, 1}, {0x20000, 2}, {0x10003, 1}, {0x01000001, 0}}},
        {"DEBUG2", "true", {{3, 3}, {255, 3}, {0x10000, 1}, {0x20000, 2}, {0x10003, 1}, {0x01000003, 3}}},
        {"debug3",
         "false",
         {{1, 0},
          {2, 3},
          {3, 3},
          {4, 3},
          {255, 3},
          {0x10000, 1},
          {0x20000, 2},
          {0x10003, 1},
          {0x01000001, 0},
          {0x01000003, 3}}},
        {"DEBUG3",
         "yes",
         {{1, 0},
          {2, 3},
          {3, 3},
          {4, 3},
          {255, 3},
          {0x10000, 1},
          {0x20000, 2},
          {0x10003, 1},
          {0x01000001, 0},
          {0x01000003, 3}}},
        {"INFO", "true", {{1, 0}, {255, 3}, {0x10000, 1}, {0x20000, 2}, {0x10003, 1}, {0x01000001, 0}}},
        // An unknown level name leaves the level as it was: OFF right after start.
        {"VERBOSE", "false", {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.level) + " exclusive=" + row.exclusive);
        WriteConfig(LoggerElement("Corvane", row.level, row.exclusive));
        ASSERT_EQ(LoggerInit("Corvane"), LOGGER_OK);
        // A filtered record also returns LOGGER_OK, so the result does not tell whether it was
        // sent; only the receiver shows that.
        for (uint32_t flags : allFlags)
            EXPECT_EQ(LoggerPrint(7, "Mux.cpp", flags, "flags %08X", flags), LOGGER_OK);
        // The rows list their flags in the order of allFlags, which is the order of sending. A
        // missing or surplus record therefore shows up as a text mismatch at that position.
        for (const auto& [flags, kind] : row.sent)
        {
            char text[32];
            std::snprintf(text, sizeof(text), "flags %08X", flags);
            auto [gotKind, gotText] = NextRecord();
            EXPECT_EQ(gotText, Rec("Corvane", "Mux.cpp", 7, text));
            EXPECT_EQ(gotKind, kind) << text;
        }
        EXPECT_TRUE(NothingArrives());
        // Makes the next LoggerInit a real start. The VERBOSE row depends on it, since it expects
        // the level to be back at OFF after the INFO row before it.
        LoggerShutdown();
    }
}

TEST_F(LoggerTest, DatagramCarriesHeaderAndRecord)
{
    WriteConfig(LoggerElement("Corvane", "INFO", "false"));
    ASSERT_EQ(LoggerInit("Corvane"), LOGGER_OK);
    // Taken ahead of the call, so the time stamp in the header cannot be earlier; the check below
    // allows five seconds for a slow machine.
    uint32_t before = 0;
    LoggerTimeOfDay(&before, nullptr);
    ASSERT_EQ(LoggerPrint(42, "C:\\Projects\\Core\\Corvane\\MuxThread.cpp", LOGX_LEVEL_INFO, "value %d of %s",
                          7, "seven"),
              LOGGER_OK);
    std::optional<Received> r = Next();
    ASSERT_TRUE(r.has_value());
    const std::string expected = "        Corvane: MuxThread.cpp: 0042: [value 7 of seven]";
    EXPECT_EQ(r->text, expected);
    EXPECT_EQ(r->kind, 0);
    EXPECT_EQ(r->terminator, 0);
    EXPECT_EQ(r->pad, 0);
    // Besides the text the body holds the kind byte, the terminator and the pad. The text here has
    // 56 characters, so body_len is 59, and the header is not part of that count.
    EXPECT_EQ(r->size, IPC_MSG_SIZE + expected.size() + 3);
    EXPECT_EQ(r->header.msg_id, 0u);
    EXPECT_EQ(IpcMsgFieldText(r->header.msg_name, sizeof(r->header.msg_name)), "LOGX_PRINT_ID");
    EXPECT_EQ(IpcMsgFieldText(r->header.dst_module, sizeof(r->header.dst_module)), "Fennick.exe");
    EXPECT_EQ(IpcMsgFieldText(r->header.src_name, sizeof(r->header.src_name)), "Corvane");
    EXPECT_EQ(r->header.rsp_expected, 0u);
    EXPECT_EQ(r->header.body_len, expected.size() + 3);
    EXPECT_GE(r->header.time_stamp.tv_sec, before);
    EXPECT_LE(r->header.time_stamp.tv_sec, before + 5);
    EXPECT_LT(r->header.time_stamp.tv_usec, 1000000u);
}

TEST_F(LoggerTest, LongTextIsCutTo4095Characters)
{
    WriteConfig(LoggerElement("Brenmoor", "INFO", "false"));
    ASSERT_EQ(LoggerInit("Brenmoor"), LOGGER_OK);
    // The limit applies to the message before the prefix and brackets are added: 905 of the 5000
    // characters are lost, yet the record still ends with its closing bracket.
    const std::string longText(5000, 'q');
    ASSERT_EQ(LoggerPrint(9, "Big.cpp", LOGX_KIND_ERROR, "%s", longText.c_str()), LOGGER_OK);
    auto [kind, text] = NextRecord();
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(text, Rec("Brenmoor", "Big.cpp", 9, std::string(4095, 'q')));
}

TEST_F(LoggerTest, ComponentNameIsKeptTo15Characters)
{
    // The Logger entry is found although the name is longer than what is kept. The 20 characters
    // shrink to 15 both in the header and in the record, where the name then fills its column
    // without padding.
    WriteConfig(LoggerElement("AdministratorConsole", "INFO", "false"));
    ASSERT_EQ(LoggerInit("AdministratorConsole"), LOGGER_OK);
    ASSERT_EQ(KLOG(LOGX_LEVEL_INFO, "hi"), LOGGER_OK);
    std::optional<Received> r = Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(IpcMsgFieldText(r->header.src_name, sizeof(r->header.src_name)), "AdministratorCo");
    EXPECT_EQ(r->text.substr(0, 17), "AdministratorCo: ");
}

TEST_F(LoggerTest, FirstLoggerWhoseNameStartsWithTheComponentApplies)
{
    // "Corv" is shorter than the component and does not match. "CorvaneMain" starts with "Corvane"
    // and stands before the exact entry, so its INFO level applies.
    WriteConfig(LoggerElement("Corv", "DEBUG3", "false") + LoggerElement("Brenmoor", "DEBUG3", "false") +
                LoggerElement("CorvaneMain", "INFO", "false") + LoggerElement("Corvane", "DEBUG3", "false"));
    ASSERT_EQ(LoggerInit("Corvane"), LOGGER_OK);
    ASSERT_EQ(LoggerPrint(1, "a.cpp", LOGX_LEVEL_DEBUG1, "debug"), LOGGER_OK);
    ASSERT_EQ(LoggerPrint(2, "a.cpp", LOGX_LEVEL_INFO, "info"), LOGGER_OK);
    // The debug record was sent first, so it would arrive here if one of the DEBUG3 entries had
    // been chosen.
    EXPECT_EQ(NextRecord().second, Rec("Corvane", "a.cpp", 2, "info"));
}

TEST_F(LoggerTest, InitFailsOnMissingOrIncompleteConfiguration)
{
    struct Case
    {
        const char* what;
        std::string content; // empty: no file at all
    };
    const std::string port = std::to_string(m_port);
    // Most cases break one thing in an otherwise usable configuration, so that thing alone has to
    // make the start fail. The address must be numeric: "localhost" is refused.
    const Case cases[] = {
        {"no file", ""},
        {"not XML", "<Log ip=\"127.0.0.1\" port=\"" + port + "\"><Logger"},
        {"root is not Log", "<Logs ip=\"127.0.0.1\" port=\"" + port + "\">" +
                                LoggerElement("Corvane", "INFO", "false") + "</Logs>"},
        {"no ip", "<Log port=\"" + port + "\">" + LoggerElement("Corvane", "INFO", "false") + "</Log>"},
        {"empty port",
         "<Log ip=\"127.0.0.1\" port=\"\">" + LoggerElement("Corvane", "INFO", "false") + "</Log>"},
        {"only a shorter name", Config(LoggerElement("Corv", "INFO", "false"))},
        {"no Logger", Config("")},
        {"no level", Config("<Logger name=\"Corvane\" exclusive=\"false\"/>")},
        {"empty exclusive", Config(LoggerElement("Corvane", "INFO", ""))},
        {"port zero",
         "<Log ip=\"127.0.0.1\" port=\"0\">" + LoggerElement("Corvane", "INFO", "false") + "</Log>"},
        {"port not a number",
         "<Log ip=\"127.0.0.1\" port=\"log\">" + LoggerElement("Corvane", "INFO", "false") + "</Log>"},
        {"host name instead of an address", "<Log ip=\"localhost\" port=\"" + port + "\">" +
                                                LoggerElement("Corvane", "INFO", "false") + "</Log>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Clears the previous case's file, so that empty content really means there is no file.
        fs::remove("loggerCfg.xml");
        if (!c.content.empty())
            WriteFile("loggerCfg.xml", c.content);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(LoggerInit("Corvane"), LOGGER_FAILED);
        // The program runs on without logging; the operator learns why on stderr.
        const std::string reason = ::testing::internal::GetCapturedStderr();
        // Searching backwards from position 0 tests for a prefix. The fixed start is required,
        // while the reason that follows may be worded freely.
        EXPECT_EQ(reason.rfind("LoggerInit(Corvane) failed: loggerCfg.xml: ", 0), 0u) << reason;
        EXPECT_EQ(LoggerPrint(1, "a.cpp", LOGX_KIND_ERROR, "dropped"), LOGGER_FAILED);
    }
    EXPECT_TRUE(NothingArrives());
}

TEST_F(LoggerTest, ConfigurationChangeIsReadWhileRunning)
{
    // Fixed times in distinct seconds make a change of the file visible without waiting for the
    // clock to move on.
    const time_t base = 1700000000;
    WriteConfig(LoggerElement("Corvane", "INFO", "false"), base);
    ASSERT_EQ(LoggerInit("Corvane"), LOGGER_OK);

    KLOG(LOGX_LEVEL_DEBUG1, "before");
    WriteFile("other.txt", "not the configuration", base + 5); // another file of the directory
    ASSERT_EQ(LoggerPrint(1, "a.cpp", LOGX_LEVEL_INFO, "info"), LOGGER_OK);
    // Being first in the queue, this record shows two things at once: the debug record was
    // filtered out, and writing other.txt caused no notice.
    EXPECT_EQ(NextRecord().second, Rec("Corvane", "a.cpp", 1, "info"));

    // A new level takes effect with the next record, announced by a notice.
    WriteConfig(LoggerElement("Corvane", "DEBUG1", "false"), base + 10);
    LoggerPrint(2, "a.cpp", LOGX_LEVEL_DEBUG1, "after");
    EXPECT_EQ(NextRecord(), std::make_pair(LOGX_RECORD_INFO, Notice("Corvane", true)));
    EXPECT_EQ(NextRecord(), std::make_pair(LOGX_RECORD_DEBUG, Rec("Corvane", "a.cpp", 2, "after")));

    // A broken file keeps the previous filter and says so.
    WriteConfig(LoggerElement("Brenmoor", "OFF", "false"), base + 20);
    // The file is well-formed but has no entry for Corvane, so reading it fails. The DEBUG1 level
    // from before stays in force, which is why this record still passes.
    LoggerPrint(3, "a.cpp", LOGX_LEVEL_DEBUG1, "kept");
    EXPECT_EQ(NextRecord(), std::make_pair(LOGX_RECORD_WARNING, Notice("Corvane", false)));
    EXPECT_EQ(NextRecord().second, Rec("Corvane", "a.cpp", 3, "kept"));

    // A second save within the same second is not seen: the time has whole-second precision.
    WriteConfig(LoggerElement("Corvane", "OFF", "false"), base + 20);
    LoggerPrint(4, "a.cpp", LOGX_LEVEL_DEBUG1, "same second");
    EXPECT_EQ(NextRecord().second, Rec("Corvane", "a.cpp", 4, "same second"));

    // The target is read only at start: records keep going to the first receiver. This save
    // renames a finished file into place, as careful editors do.
    WriteFile("loggerCfg.xml.new", Config(LoggerElement("Corvane", "INFO", "true"), 9), base + 30);
    // Renaming keeps the modification time stamped on the new file, so the logger sees base + 30.
    fs::rename("loggerCfg.xml.new", "loggerCfg.xml");
    LoggerPrint(5, "a.cpp", LOGX_LEVEL_INFO, "same target");
    EXPECT_EQ(NextRecord().second, Notice("Corvane", true));
    // The new configuration names port 9, yet the record still reaches this receiver.
    EXPECT_EQ(NextRecord().second, Rec("Corvane", "a.cpp", 5, "same target"));

    // Level OFF silences records, yet its own notice still goes out.
    WriteConfig(LoggerElement("Corvane", "OFF", "false"), base + 40);
    LoggerPrint(6, "a.cpp", LOGX_KIND_ERROR, "silenced");
    EXPECT_EQ(NextRecord().second, Notice("Corvane", true));
    EXPECT_TRUE(NothingArrives());
}

TEST_F(LoggerTest, RecordAfterShutdownIsDroppedAndInitWorksAgain)
{
    WriteConfig(LoggerElement("Tavisk", "INFO", "false"));
    ASSERT_EQ(LoggerInit("Tavisk"), LOGGER_OK);
    EXPECT_EQ(LoggerInit("Tavisk"), LOGGER_OK); // already running
    LoggerShutdown();
    LoggerShutdown(); // a second shutdown is harmless
    // Even an error record is refused once the logger has stopped, and the caller is told so.
    EXPECT_EQ(KLOG(LOGX_KIND_ERROR, "late"), LOGGER_FAILED);
    EXPECT_TRUE(NothingArrives());

    ASSERT_EQ(LoggerInit("Tavisk"), LOGGER_OK);
    EXPECT_EQ(LoggerPrint(3, "t.cpp", LOGX_LEVEL_INFO, "back"), LOGGER_OK);
    EXPECT_EQ(NextRecord().second, Rec("Tavisk", "t.cpp", 3, "back"));
}

// Four threads keep logging while the main thread stops and starts the logger 20 times. The
// datagrams are not read: the test is about the calls returning one of the two known results and
// the restarts succeeding.
TEST_F(LoggerTest, ThreadsLogWhileTheLoggerStopsAndStarts)
{
    WriteConfig(LoggerElement("Corvane", "DEBUG3", "false"));
    ASSERT_EQ(LoggerInit("Corvane"), LOGGER_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                while (!stop.load())
                {
                    uint32_t r = LoggerPrint(t, "thread.cpp", LOGX_LEVEL_DEBUG3, "thread %d", t);
                    // Both results are legitimate, because a call may fall into the gap between
                    // LoggerShutdown and the next LoggerInit.
                    if (r != LOGGER_OK && r != LOGGER_FAILED)
                        ++unexpected;
                }
            });
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        LoggerShutdown();
        EXPECT_EQ(LoggerInit("Corvane"), LOGGER_OK);
    }
    // Has to come before the joins, as the threads loop until they see it.
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(unexpected.load(), 0);
}

TEST_F(LoggerTest, PrintBoxLogsAndWritesToStderrOnlyWhenAsked)
{
    // The attribute reads the opposite way to its effect on stderr: "true" brings the text there,
    // "false" keeps it quiet. The record is sent in both cases.
    for (const char* msgboxoff : {"true", "false"})
    {
        SCOPED_TRACE(msgboxoff);
        WriteConfig(LoggerElement("Corvane", "INFO", "false", msgboxoff));
        ASSERT_EQ(LoggerInit("Corvane"), LOGGER_OK);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(LoggerPrintBox(77, "/src/corvane/Corvane.cpp", LOGX_KIND_ERROR, "Initialization Error - %s",
                                 "db"),
                  LOGGER_OK);
        std::string shown = ::testing::internal::GetCapturedStderr();
        // The record carries the bare file name, while the text on stderr shows the full path with
        // the line number as #0077.
        EXPECT_EQ(NextRecord(), std::make_pair(LOGX_RECORD_ERROR, Rec("Corvane", "Corvane.cpp", 77,
                                                                      "Initialization Error - db")));
        if (std::string(msgboxoff) == "true")
        {
            EXPECT_NE(shown.find("Corvane Logger: [/src/corvane/Corvane.cpp#0077] - ["), std::string::npos)
                << shown;
            EXPECT_NE(shown.find("]\n[Initialization Error - db]"), std::string::npos) << shown;
        }
        else
        {
            EXPECT_EQ(shown, "");
        }
        LoggerShutdown();
    }
}

TEST(LoggerTime, TimeOfDayIsUtcWithMicroseconds)
{
    uint32_t seconds = 0;
    // Starts outside the valid range, so the check below also fails if the function leaves it
    // unwritten.
    uint32_t microseconds = 1000000;
    const time_t before = std::time(nullptr);
    LoggerTimeOfDay(&seconds, &microseconds);
    EXPECT_GE(static_cast<time_t>(seconds), before);
    EXPECT_LE(static_cast<time_t>(seconds), before + 5);
    EXPECT_LT(microseconds, 1000000u);
    LoggerTimeOfDay(nullptr, nullptr); // no outputs: nothing happens
}

namespace
{
// One call site, as a flood of one kind reaches it from several threads.
void RefusedConnection(int n)
{
    KLOG_REPEAT(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "connection %d refused", n);
}

// A second call site, whose repeats must be counted apart from those of RefusedConnection.
void OtherKind(int n)
{
    KLOG_REPEAT(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "other %d", n);
}

// A kind that may show a few each second in full (one per failed connection of a client).
void FailedConnection(int n)
{
    KLOG_REPEAT_N(3, LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "connection %d failed", n);
}

// The count a summary record tells, or -1 for a record sent in full.
long long SummaryCount(const std::string& record)
{
    // Skips the component, file and line in front of the message, so "...: [9 more like this in
    // the last" is read from the 9 onwards.
    const size_t at = record.find(": [");
    const std::string text = at == std::string::npos ? record : record.substr(at + 3);
    long long count = -1;
    // sscanf reports one conversion as soon as the number is read. A message that starts with a
    // number would therefore be taken for a summary, so the kinds tested here start with a word.
    if (std::sscanf(text.c_str(), "%lld more like this in the last", &count) != 1)
        return -1;
    return count;
}
} // namespace

TEST_F(LoggerTest, RepeatedRecordsOfOneKindAreCountedOnceASecond)
{
    WriteConfig(LoggerElement("Brenmoor", "INFO", "false"));
    ASSERT_EQ(LoggerInit("Brenmoor"), LOGGER_OK);
    constexpr int kThreads = 4;
    constexpr int kEach = 3000;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [t]
            {
                // The numbers do not overlap between threads: thread 0 logs 0 to 2999, thread 1
                // logs 3000 to 5999, and so on.
                for (int i = 0; i < kEach; ++i)
                    RefusedConnection(t * kEach + i);
            });
    for (std::thread& t : threads)
        t.join();
    const double floodSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Every record is accounted for: sent in full or counted in a summary.
    long long accounted = 0;
    int full = 0;
    int summaries = 0;
    std::string lastSummary;
    // Runs until all 12000 calls are covered, a full record counting as one and a summary as the
    // number it states.
    while (accounted < kThreads * kEach)
    {
        // Five seconds is well over the second that a summary may be held back.
        std::optional<Received> r = Next(5000000);
        ASSERT_TRUE(r.has_value()) << accounted << " of " << kThreads * kEach << " accounted";
        EXPECT_EQ(r->kind, 1); // an error record, as the records it stands for
        const long long count = SummaryCount(r->text);
        if (count < 0)
        {
            EXPECT_NE(r->text.find("refused"), std::string::npos) << r->text;
            ++full;
            accounted += 1;
        }
        else
        {
            ++summaries;
            lastSummary = r->text;
            accounted += count;
        }
    }
    // The loop also ends when the sum overshoots, so this equality is what catches a call counted
    // twice.
    EXPECT_EQ(accounted, kThreads * kEach);
    // One full record is expected even if the flood lasts longer than a second.
    EXPECT_EQ(full, 1);
    // One summary per second of flood at most, the last one after it ended.
    EXPECT_LE(summaries, static_cast<int>(floodSeconds) + 2);
    // The number of the last connection is not checked, because the threads race and any of them
    // may come last.
    EXPECT_NE(lastSummary.find("; the last: connection "), std::string::npos) << lastSummary;
    EXPECT_NE(lastSummary.find(" refused]"), std::string::npos) << lastSummary;
    EXPECT_TRUE(NothingArrives());
}

TEST_F(LoggerTest, KindsAreSummarisedApartAndShutdownSendsWhatIsCounted)
{
    WriteConfig(LoggerElement("Corvane", "INFO", "false"));
    ASSERT_EQ(LoggerInit("Corvane"), LOGGER_OK);
    for (int i = 0; i < 10; ++i)
    {
        RefusedConnection(i);
        OtherKind(i);
    }
    // Each kind's first record goes at once.
    std::vector<std::string> first{NextRecord().second, NextRecord().second};
    // Sorting puts the refused connection first whichever record arrived first, so the checks do
    // not depend on the order.
    std::sort(first.begin(), first.end());
    EXPECT_NE(first[0].find("[connection 0 refused]"), std::string::npos) << first[0];
    EXPECT_NE(first[1].find("[other 0]"), std::string::npos) << first[1];
    // The counts still open go out before the logger closes.
    LoggerShutdown();
    std::vector<std::string> rest{NextRecord().second, NextRecord().second};
    std::sort(rest.begin(), rest.end());
    // Ten calls less the one sent in full leave nine.
    EXPECT_EQ(SummaryCount(rest[0]), 9) << rest[0];
    EXPECT_NE(rest[0].find("; the last: connection 9 refused]"), std::string::npos) << rest[0];
    EXPECT_EQ(SummaryCount(rest[1]), 9) << rest[1];
    EXPECT_NE(rest[1].find("; the last: other 9]"), std::string::npos) << rest[1];
    EXPECT_TRUE(NothingArrives());

    // A new start begins quiet: the first record of a kind is sent in full again.
    ASSERT_EQ(LoggerInit("Corvane"), LOGGER_OK);
    // The same call site was busy a moment ago. Without a reset at shutdown or start, this record
    // could be counted instead of sent.
    RefusedConnection(42);
    EXPECT_NE(NextRecord().second.find("[connection 42 refused]"), std::string::npos);
}

TEST_F(LoggerTest, AKindWithABudgetSendsThatManyInFullEachSecondAndCountsTheRest)
{
    WriteConfig(LoggerElement("Brenmoor", "INFO", "false"));
    ASSERT_EQ(LoggerInit("Brenmoor"), LOGGER_OK);
    // Two bursts of 10, the second once the first's second is over: each sends three in full and
    // counts the other seven (a machine too slow to make ten calls within a second sends more).
    int n = 0;
    // The counter n runs on through both bursts, so they log 0 to 9 and 10 to 19, and a record
    // left over from the first burst cannot pass for one of the second.
    for (int burst = 0; burst < 2; ++burst)
    {
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i)
            FailedConnection(n++);
        // The limit stays below a full second to leave a margin; a slower burst may have earned a
        // second budget.
        const bool withinASecond =
            std::chrono::steady_clock::now() - started < std::chrono::milliseconds(900);
        std::vector<std::string> full;
        long long counted = 0;
        std::string lastSummary;
        while (static_cast<long long>(full.size()) + counted < 10)
        {
            std::optional<Received> r = Next(5000000);
            ASSERT_TRUE(r.has_value())
                << "burst " << burst << ": " << full.size() << " in full, " << counted << " counted";
            EXPECT_EQ(r->kind, 1);
            const long long count = SummaryCount(r->text);
            if (count < 0)
                full.push_back(r->text);
            else
            {
                counted += count;
                lastSummary = r->text;
            }
        }
        EXPECT_EQ(static_cast<long long>(full.size()) + counted, 10);
        // An assertion that ends the test, because the loop below indexes the first three entries.
        ASSERT_GE(full.size(), 3u);
        // The full records are the earliest of the burst: n - 10 + i gives 0, 1, 2 in the first
        // and 10, 11, 12 in the second.
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(full[i].find("[connection " + std::to_string(n - 10 + i) + " failed]"),
                      std::string::npos)
                << full[i];
        // The exact split of three and seven holds only for a fast burst. The summary then quotes
        // the last call, number 9 or 19.
        if (withinASecond)
        {
            EXPECT_EQ(full.size(), 3u);
            EXPECT_NE(lastSummary.find("; the last: connection " + std::to_string(n - 1) + " failed]"),
                      std::string::npos)
                << lastSummary;
        }
        EXPECT_TRUE(NothingArrives());
        // Lets more than a second pass, so the next burst starts with a fresh budget of three.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
}
