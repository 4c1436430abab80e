// The live log's model: splitting, colours, the line limit, search, load and save; the receiver.
#include "LogDataThread.h"
#include "LogModel.h"
#include "TaviskTestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace
{
// Gathers the lines so that one comparison covers their number, order and text.
std::vector<std::string> Texts(const CLogModel& m)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < m.Size(); ++i)
        out.push_back(m.At(i).text);
    return out;
}
} // namespace

TEST(LogModel, SplitsReceivedTextsIntoLines)
{
    struct Case
    {
        std::string text;
        std::vector<std::string> lines;
    };
    // "\r\n" counts as one break and a lone "\r" also splits. A break at the end adds no empty
    // line, but one between two breaks is kept, and an empty text still gives one empty line.
    const Case cases[] = {
        {"12:00:00:000:E:failure\n", {"12:00:00:000:E:failure"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"one\rtwo", {"one", "two"}},
        {"one\n\ntwo", {"one", "", "two"}},
        {"", {""}},
        {"plain", {"plain"}},
    };
    for (const Case& c : cases)
    {
        CLogModel m;
        m.AddLogLine(c.text);
        EXPECT_EQ(Texts(m), c.lines) << c.text;
    }
}

TEST(LogModel, ColoursFollowTheLevelLetterAndCarryOver)
{
    CLogModel m;
    m.AddLogLine("continuation first");
    m.AddLogLine("12:00:00:000:E:failure");
    m.AddLogLine("12:00:00:001:W:warning\nand its second line");
    m.AddLogLine("12:00:00:002:I:info");
    m.AddLogLine("12:00:00:003:D:debug");
    m.AddLogLine("12:00:00:004:X:no level");
    // Six calls give seven entries because the warning text splits in two. A line without a known
    // level letter takes the class of the line before it: the warning's second line stays a
    // warning and the "X" line stays debug. The very first line has nothing before it and counts
    // as info.
    const int expected[] = {kLevelInfo, kLevelError, kLevelWarning, kLevelWarning, kLevelInfo, kLevelDebug, kLevelDebug};
    ASSERT_EQ(m.Size(), 7u);
    for (size_t i = 0; i < m.Size(); ++i)
        EXPECT_EQ(m.At(i).levelClass, expected[i]) << m.At(i).text;
    const TaviskRgb red = TaviskLevelColour(kLevelError), amber = TaviskLevelColour(kLevelWarning);
    // Packs the three components into one number so that a single check covers them all: red must
    // be (255, 0, 51) and amber (204, 153, 0).
    EXPECT_EQ(red.r * 65536 + red.g * 256 + red.b, 255 * 65536 + 51);
    EXPECT_EQ(amber.r * 65536 + amber.g * 256 + amber.b, 204 * 65536 + 153 * 256);
}

TEST(LogModel, EmptiesWhenMoreThanTheLimitWereAdded)
{
    CLogModel m;
    m.SetLimit(100);
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(m.AddLogLine("line " + std::to_string(i)));
    EXPECT_EQ(m.Size(), 100u);
    // Reaching the limit of 100 is still allowed. The 101st line empties the model and is itself
    // not kept, and the true result tells the caller that this happened.
    EXPECT_TRUE(m.AddLogLine("line 100"));
    EXPECT_EQ(m.Size(), 0u);
    EXPECT_EQ(m.LineCount(), 0);
}

TEST(LogModel, FindWrapsOnceAndMovesOn)
{
    CLogModel m;
    for (const char* t : {"alpha", "beta", "gamma", "beta again"})
        m.AddLogLine(t);
    EXPECT_EQ(m.FindNext("beta"), 1);
    EXPECT_EQ(m.FindNext("beta"), 3);
    EXPECT_EQ(m.FindNext("beta"), 1); // wrapped to the top
    EXPECT_EQ(m.FindNext("alpha"), 0);
    EXPECT_EQ(m.FindNext("Alpha"), -1); // case-sensitive
    CLogModel empty;
    EXPECT_EQ(empty.FindNext("x"), -1);
}

TEST(LogModel, SaveWritesTheShownLinesToTheNamedFileNeverTheLiveLog)
{
    TaviskTempDir dir;
    const std::string live = dir.File("kestrom.log");
    std::string full;
    for (int i = 0; i < 50; ++i)
        full += "12:00:00:000:I:record " + std::to_string(i) + "\n";
    WriteText(live, full);
    CLogModel m;
    // Leaves ample room for the 50 loaded lines and the added one, so the limit plays no part in
    // this test.
    m.SetLimit(1000);
    m.SetLiveLogPath(live);
    std::string error;
    ASSERT_TRUE(m.LoadFile(live, error)) << error;
    EXPECT_EQ(m.Size(), 50u);
    m.AddLogLine("one more shown line");
    // The refusal has to come before the file is opened for writing. Otherwise the log would
    // already be cut short, which the comparison below would show.
    EXPECT_FALSE(m.SaveTo(live, error));
    EXPECT_NE(error.find("current log file"), std::string::npos) << error;
    EXPECT_EQ(ReadText(live), full); // the live log keeps everything
    ASSERT_TRUE(m.SaveTo(dir.File("saved.log"), error)) << error;
    // The saved file holds the loaded lines and the one added later, each ended by a newline.
    EXPECT_EQ(ReadText(dir.File("saved.log")), full + "one more shown line\n");
}

TEST(LogModel, LoadTakesTheTailOfALongFile)
{
    TaviskTempDir dir;
    std::string text;
    // Numbering from 1000 keeps every line the same length.
    for (int i = 0; i < 200; ++i)
        text += "12:00:00:000:I:record number " + std::to_string(1000 + i) + "\n"; // 35 bytes a line
    WriteText(dir.File("long.log"), text);
    CLogModel m;
    m.SetLimit(100); // the last 10000 bytes
    std::string error;
    ASSERT_TRUE(m.LoadFile(dir.File("long.log"), error));
    ASSERT_GT(m.Size(), 0u);
    EXPECT_LE(m.Size(), 100u);
    // Record 1199 is the last one written (1000 + 199), so finding it at the end proves that the
    // newest lines are kept and the oldest dropped.
    EXPECT_EQ(m.At(m.Size() - 1).text, "12:00:00:000:I:record number 1199");
    EXPECT_FALSE(m.LoadFile(dir.File("missing.log"), error));
}

TEST(LogDataThread, ReceivesOnLoopbackUnlessConfiguredAndStopsPromptly)
{
    TaviskTempDir dir;
    WriteText(dir.File("loggerCfg.xml"), "<Log ip=\"127.0.0.1\" port=\"1\"><Server><LogDirectory>l</LogDirectory>"
                                         "<LogFileName>k.log</LogFileName><MaxFileSize>1</MaxFileSize>"
                                         "<MaxFilesPerDay>1</MaxFilesPerDay><NumberOfDaysToLog>1</NumberOfDaysToLog>"
                                         "<LogForward enable=\"true\" port=\"0\"/></Server></Log>");
    CLogInbox inbox;
    CLogDataThread receiver(inbox);
    std::string error;
    EXPECT_FALSE(receiver.ReadForwardAddress(dir.File("loggerCfg.xml"), error)); // port 0 is no port
    // Port 0 is refused in the configuration but accepted here: the system then picks a free port,
    // so the test can't collide with a running receiver. BoundPort gives the real number once
    // Start has succeeded.
    receiver.SetAddress("127.0.0.1", 0);
    ASSERT_TRUE(receiver.Start(error)) << error;
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(receiver.BoundPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Long enough to show that a 600-byte datagram arrives whole and as one text.
    const std::string big(600, 'x');
    // The explicit length of 8 keeps the embedded nul in the string. All 8 bytes are sent, but the
    // received text ends before the nul, as "with".
    for (const std::string& text : {std::string("12:00:00:000:E:failure\n"), big, std::string("with\0nul", 8)})
        ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(s);
    std::vector<std::string> got;
    // The receiver fills the inbox on its own time, so this polls up to 100 times with 10 ms
    // pauses, about a second, and leaves early once three texts are in.
    for (int i = 0; i < 100 && got.size() < 3; ++i)
    {
        for (std::string& t : inbox.TakeAll())
            got.push_back(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "12:00:00:000:E:failure\n");
    EXPECT_EQ(got[1], big);
    EXPECT_EQ(got[2], "with");
    // Nobody takes from the inbox now: the stop must still come at once.
    const auto before = std::chrono::steady_clock::now();
    receiver.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));

    // Without an ip the receiver binds the loopback address.
    WriteText(dir.File("loggerCfg.xml"), "<Log><Server><LogDirectory>l</LogDirectory><LogFileName>k</LogFileName>"
                                         "<MaxFileSize>1</MaxFileSize><MaxFilesPerDay>1</MaxFilesPerDay>"
                                         "<NumberOfDaysToLog>1</NumberOfDaysToLog><LogForward port=\"1801\"/>"
                                         "</Server></Log>");
    CLogDataThread second(inbox);
    // A port alone is enough: this LogForward has neither an ip nor an enable attribute. The
    // receiver is not started, so only the address it read is checked.
    ASSERT_TRUE(second.ReadForwardAddress(dir.File("loggerCfg.xml"), error)) << error;
    EXPECT_EQ(second.Ip(), "127.0.0.1");
    EXPECT_EQ(second.Port(), 1801);
}
