/*
 * Runs the log writer thread against a real temporary folder, with a fake clock and a pipe the
 * tests fill themselves. WriterRig writes the configuration file, starts the writer and stops it,
 * while EntrySink collects the event log entries that tell why a start or a write failed. Lines go
 * in through Push, and the tests wait on the writer's counters before they look at files or
 * sockets. The cases cover roll-over, reload, forwarding, a full queue, planted links, bad
 * configurations and failing writes.
 */
#include "LogFileThread.h"
#include "../common/TestPorts.h"
#include "EventLog.h"
#include "NimbrelTestSupport.h"
#include "UDPSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

using namespace nimbrel_test;

namespace
{
// The event log entries of one test.
class EntrySink
{
public:
    // The sink is process-wide and its callback holds this object's address, so the destructor
    // must take it out again. The lock is needed because entries can arrive from the writer thread
    // while the test searches them.
    EntrySink()
    {
        EventLogSetSink(
            [this](const std::string& text)
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_entries.push_back(text);
            });
    }
    ~EntrySink() { EventLogSetSink(nullptr); }
    bool Has(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const std::string& e : m_entries)
            if (e.find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_entries;
};

// Everything the writer refers to is declared before it and so outlives it. The entry sink is
// declared last and would be destroyed first, which is why the destructor stops and joins the
// writer before the members go.
struct WriterRig
{
    TempDir dir;
    Config config;
    FakeClock clock;
    CDataPipe pipe;
    CLogSettings settings;
    std::unique_ptr<CLogFileThread> writer;
    EntrySink entries;

    explicit WriterRig(size_t queueBytes = CDataPipe::kDefaultMaxBytes) : pipe(queueBytes)
    {
        config.logDirectory = Logs();
        // The fixed time decides the names the tests expect: day folder 03-04-2026 and archives
        // beginning kestrom-09.05. It also gives the writer's own lines the stamp 09:05:07:000.
        clock.Set(LocalEpoch(2026, 3, 4, 9, 5, 7));
        fs::create_directory(Logs());
    }
    ~WriterRig() { Stop(); }

    std::string Cfg() const { return dir / "loggerCfg.xml"; }
    std::string Logs() const { return dir / "logs"; }
    std::string Current() const { return Logs() + "/kestrom.log"; }
    std::string Day() const { return Logs() + "/03-04-2026"; }

    // The configuration is written out here, so a test changes rig.config before this call. Lines
    // pushed earlier wait in the pipe until the writer runs.
    bool Start()
    {
        WriteFile(Cfg(), ConfigText(config));
        writer = std::make_unique<CLogFileThread>(&pipe, settings, clock, Cfg());
        // A start that fails fast may end before StartThread returns: IsUp tells.
        if (writer->StartThread(1000))
        {
            EXPECT_TRUE(writer->WaitForReadyEvent(10000));
        }
        return writer->IsUp();
    }
    // Asks the thread to end and joins it, so files read afterwards no longer change. The writer
    // object is kept, which lets a test read its counters after the stop; the destructor calls
    // this again.
    void Stop()
    {
        if (writer)
        {
            writer->StopThread();
            writer->JoinThread();
        }
    }
    // The result of the push is ignored, so a line the pipe refuses disappears here without
    // failing the test.
    void Push(const std::string& line)
    {
        DATAPIPE_MSG_t msg;
        msg.data = line;
        msg.length = static_cast<int32_t>(line.size());
        pipe.PushMessage(std::move(msg));
    }
    // Lines the writer adds by itself count too, so a test expecting a notice waits for one more
    // than it pushed.
    bool WaitWritten(uint64_t lines)
    {
        return WaitFor([&] { return writer->LinesWritten() >= lines; });
    }
};

size_t CountLines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}
} // namespace

TEST(LogFileThread, StartAppendsAndKeepsACopyInPrevLog)
{
    WriterRig rig;
    WriteFile(rig.Current(), "09:00:00:000:I:from the last run\n");
    ASSERT_TRUE(rig.Start());
    rig.Push("09:05:07:042:W:abc\n");
    ASSERT_TRUE(rig.WaitWritten(1));
    rig.Stop();
    EXPECT_EQ(ReadFile(rig.Current()), "09:00:00:000:I:from the last run\n09:05:07:042:W:abc\n");
    // The copy is taken at the start, before new lines are appended, so it lacks the line pushed
    // in this run.
    EXPECT_EQ(ReadFile(rig.Logs() + "/prev.log"), "09:00:00:000:I:from the last run\n");
}

TEST(LogFileThread, ANewLogFileIsNotReadableByOthers)
{
    WriterRig rig;
    ASSERT_TRUE(rig.Start());
    struct stat st
    {
    };
    ASSERT_EQ(::stat(rig.Current().c_str(), &st), 0);
    // The last octal digit holds the rights of others and must be zero; the next check wants read
    // and write for the owner and read for the group.
    EXPECT_EQ(st.st_mode & 0007, 0u);
    EXPECT_EQ(st.st_mode & 0640, 0640u);
}

TEST(LogFileThread, RollsOverAtTheLimitIntoUniqueArchivesOfTheDay)
{
    WriterRig rig;
    ASSERT_TRUE(rig.Start());
    const std::string line(999, 'x');
    const int perFile = 1048; // 1048 lines of 1000 bytes fit in 1048576; the next one does not
    uint64_t pushed = 0;
    for (int file = 0; file < 2; ++file)
        for (int i = 0; i < perFile; ++i, ++pushed)
            rig.Push(line + "\n");
    rig.Push(line + "\n");
    rig.Push("last\n");
    pushed += 2;
    ASSERT_TRUE(rig.WaitWritten(pushed));
    rig.Stop();

    // Two roll-overs in the same minute: neither archive overwrites the other.
    const std::string first = ReadFile(rig.Day() + "/kestrom-09.05.log");
    const std::string second = ReadFile(rig.Day() + "/kestrom-09.05.n0002.log");
    EXPECT_EQ(first.size(), 1048000u);
    EXPECT_EQ(second.size(), 1048000u);
    EXPECT_EQ(ReadFile(rig.Current()), line + "\nlast\n");
    EXPECT_EQ(rig.writer->RollOvers(), 2u);
}

TEST(LogFileThread, ReloadTakesNewLimitsAndForwardingButNotTheLocation)
{
    WriterRig rig;
    CUDPSocket console;
    ASSERT_EQ(console.Bind("127.0.0.1", 0), S_OK);
    rig.config.forwardPort = console.GetLocalPort();
    ASSERT_TRUE(rig.Start());
    EXPECT_EQ(rig.writer->m_maxFileSize.load(), 1048576);
    EXPECT_EQ(rig.settings.m_maxFilesPerDay.load(), 3);

    auto reload = [&](Config changed)
    {
        // The count is taken before the file is rewritten; taken afterwards, it could already
        // include the reload and the wait would run out.
        const uint64_t before = rig.writer->Reloads();
        WriteFile(rig.Cfg(), ConfigText(changed));
        return WaitFor([&] { return rig.writer->Reloads() > before; });
    };
    Config on = rig.config;
    on.forwardEnable = "true";
    on.maxFileSize = "2047";
    on.maxFilesPerDay = "5";
    on.logDirectory = rig.dir / "elsewhere";
    ASSERT_TRUE(reload(on));
    // 2047 MB is 2146435072 bytes, just under the largest 32-bit signed value; the product is
    // computed in 64 bits.
    EXPECT_EQ(rig.writer->m_maxFileSize.load(), int64_t{2047} * 1048576);
    EXPECT_EQ(rig.settings.m_maxFilesPerDay.load(), 5);
    // The changed folder arrives in the same reload as the new limits and is ignored, while the
    // limits are taken.
    EXPECT_EQ(rig.settings.LogDirName(), rig.Logs());

    rig.Push("09:05:07:042:I:forwarded\n");
    char buffer[256];
    const int got = console.Receive(buffer, sizeof(buffer), 5, 0);
    ASSERT_EQ(got, 25);
    EXPECT_EQ(std::string(buffer, got), "09:05:07:042:I:forwarded\n");

    Config capital = on;
    // The value is matched by case: "True" does not count as on, so this reload switches
    // forwarding off.
    capital.forwardEnable = "True";
    ASSERT_TRUE(reload(capital));
    rig.Push("09:05:07:043:I:kept here\n");
    ASSERT_TRUE(rig.WaitWritten(2));
    // The line is known to be written by now, so silence on the socket means it was not forwarded,
    // rather than that it is late.
    EXPECT_EQ(console.Receive(buffer, sizeof(buffer), 0, 300000), 0);
    EXPECT_FALSE(fs::exists(rig.dir / "elsewhere"));

    // The console's display switch rewrites the file; the writer follows it.
    const uint64_t before = rig.writer->Reloads();
    CLoggerCfgEditor editor(rig.Cfg());
    ASSERT_EQ(editor.Load(), LoggerCfgResult::Ok);
    ASSERT_TRUE(editor.SetForwardEnable(true));
    ASSERT_EQ(editor.Save(), LoggerCfgResult::Ok);
    ASSERT_TRUE(WaitFor([&] { return rig.writer->Reloads() > before; }));
    rig.Push("09:05:07:044:I:again\n");
    EXPECT_EQ(console.Receive(buffer, sizeof(buffer), 5, 0), 21);
}

TEST(LogFileThread, AConsoleThatListensAgainGetsTheFirstLineAfter)
{
    // A line forwarded while no console listens leaves a refusal on the socket, which the next
    // send reports: the console that listens again must still get that next line.
    WriterRig rig;
    rig.config.forwardEnable = "true";
    // The port is picked without keeping a listener on it, so the first line is sent to nobody;
    // the console binds the same port later.
    rig.config.forwardPort = FreeUdpPort();
    ASSERT_NE(rig.config.forwardPort, 0);
    ASSERT_TRUE(rig.Start());
    rig.Push("09:05:07:042:I:nobody listens\n");
    ASSERT_TRUE(rig.WaitWritten(1));
    ::usleep(200000); // the refusal comes back over loopback meanwhile

    CUDPSocket console;
    ASSERT_EQ(console.Bind("127.0.0.1", static_cast<uint16_t>(rig.config.forwardPort)), S_OK);
    rig.Push("09:05:07:043:I:the console listens again\n");
    rig.Push("09:05:07:044:I:and the next one\n");
    char buffer[256];
    // Both lines must arrive in order. Checking just the second would miss a first line swallowed
    // by the pending refusal.
    for (const char* expected :
         {"09:05:07:043:I:the console listens again\n", "09:05:07:044:I:and the next one\n"})
    {
        const int got = console.Receive(buffer, sizeof(buffer), 5, 0);
        ASSERT_GT(got, 0) << expected;
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), expected);
    }
}

TEST(LogFileThread, StopWritesEveryQueuedLine)
{
    WriterRig rig;
    ASSERT_TRUE(rig.Start());
    const int lines = 60000; // about 2 MB: past the limit, so drained lines overrun it
    for (int i = 0; i < lines; ++i)
        rig.Push("09:05:07:042:D:line " + std::to_string(i) + " of the burst\n");
    // The stop comes straight after the burst, with no wait for the writer, so whatever is still
    // queued must be written during the stop.
    rig.Stop();
    // A roll-over may have moved part of the burst to the day folder, so the lines are summed over
    // the current file and all archives.
    size_t total = CountLines(ReadFile(rig.Current()));
    if (fs::exists(rig.Day()))
        for (const auto& entry : fs::directory_iterator(rig.Day()))
            total += CountLines(ReadFile(entry.path().string()));
    EXPECT_EQ(total, static_cast<size_t>(lines));
}

TEST(LogFileThread, AFullQueueIsToldInTheLog)
{
    const std::string line = "09:05:07:042:I:queued\n";
    // The bound holds ten entries. The writer is not running yet, so nothing drains and 5 of the
    // 15 pushes are dropped.
    WriterRig rig((line.size() + CDataPipe::kEntryOverhead) * 10);
    for (int i = 0; i < 15; ++i)
        rig.Push(line);
    ASSERT_TRUE(rig.Start());
    // Ten queued lines plus the writer's notice about the dropped ones.
    ASSERT_TRUE(rig.WaitWritten(11));
    rig.Stop();
    const std::string text = ReadFile(rig.Current());
    EXPECT_EQ(CountLines(text), 11u);
    EXPECT_TRUE(text.ends_with("09:05:07:000:W:5 records dropped\n")) << text;
}

TEST(LogFileThread, PlantedLinksAreNotFollowed)
{
    TempDir outside;
    WriteFile(outside / "target.txt", "untouched\n");
    {
        // The inner scope ends this rig, and takes its event log sink out, before the next rig
        // installs its own.
        WriterRig rig;
        fs::create_symlink(outside / "target.txt", rig.Current());
        EXPECT_FALSE(rig.Start());
        EXPECT_TRUE(rig.entries.Has("symbolic link"));
    }
    EXPECT_EQ(ReadFile(outside / "target.txt"), "untouched\n");

    // A day folder that is a link: the roll-over fails and the lines stay in the current file.
    WriterRig rig;
    fs::create_directory(outside / "days");
    fs::create_directory_symlink(outside / "days", rig.Day());
    ASSERT_TRUE(rig.Start());
    const std::string line(999, 'y');
    // 1049 lines of 1000 bytes are one more than fit in 1048576, so the last one sets off the
    // roll-over that must fail.
    for (int i = 0; i < 1049; ++i)
        rig.Push(line + "\n");
    // A failed roll-over must not cost lines: all are written and the file grows past its limit to
    // 1049000 bytes.
    ASSERT_TRUE(rig.WaitWritten(1049));
    rig.Stop();
    EXPECT_TRUE(fs::is_empty(outside / "days"));
    EXPECT_EQ(fs::file_size(rig.Current()), 1049000u);
    EXPECT_TRUE(rig.entries.Has("roll-over of kestrom.log failed"));
}

TEST(LogFileThread, ABadConfigurationEndsTheWriterWithItsReason)
{
    // Each change spoils one field of a configuration that otherwise works, and reason is the text
    // the event log must contain.
    struct Case
    {
        const char* what;
        void (*change)(Config&);
        const char* reason;
    };
    const Case cases[] = {
        {"climbing folder", [](Config& c) { c.logDirectory += "/../.."; }, "LogDirectory"},
        {"file in another folder", [](Config& c) { c.logFileName = "../kestrom.log"; }, "LogFileName"},
        {"size in words", [](Config& c) { c.maxFileSize = "ten"; }, "MaxFileSize"},
        {"size too large", [](Config& c) { c.maxFileSize = "4096"; }, "MaxFileSize"},
    };
    for (const Case& c : cases)
    {
        // A fresh rig for each case keeps the entries of one from satisfying the check of the
        // next.
        WriterRig rig;
        c.change(rig.config);
        EXPECT_FALSE(rig.Start()) << c.what;
        EXPECT_TRUE(rig.entries.Has(c.reason)) << c.what;
        // The settings stay unpublished after a failed start, so other users of them are not
        // handed a folder from a refused configuration.
        EXPECT_FALSE(rig.settings.Ready()) << c.what;
    }
}

TEST(LogFileThread, LinesAreHeldWhileTheFileCannotBeWrittenAndLossIsTold)
{
    // A file size limit on the process makes every write past it fail (EFBIG), also for root.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of this signal ends the process. Ignored, it lets the write return an
    // error that the writer can handle.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    WriterRig rig;
    ASSERT_TRUE(rig.Start());
    // Lowered before the first line is pushed, so that a few short lines are enough to fill the
    // hold.
    rig.writer->m_holdBytes = 200;
    const std::string line = "09:05:07:042:I:twenty bytes\n"; // 28 bytes

    rlimit limited = old;
    // Lowering just the soft limit leaves the hard one alone, so the old value can be restored
    // without privileges.
    limited.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // 280 bytes: 100 go out, 180 are held (however the writer takes them).
    for (int i = 0; i < 10; ++i)
        rig.Push(line);
    // Both conditions are needed: the failure has been reported and all ten lines have left the
    // pipe, so the next batch meets a hold of 180 bytes.
    EXPECT_TRUE(WaitFor([&] { return rig.entries.Has("lines are held") && rig.pipe.GetSize() == 0; }));
    // Past the hold: these three are counted, not kept (one batch, so no retry comes between).
    std::vector<DATAPIPE_MSG_t> more(3);
    for (DATAPIPE_MSG_t& msg : more)
    {
        msg.data = line;
        msg.length = static_cast<int32_t>(line.size());
    }
    // With 180 of 200 bytes held, even one more line of 28 bytes would make 208, so all three are
    // lost.
    rig.pipe.PushMessages(more);
    EXPECT_TRUE(WaitFor([&] { return rig.pipe.GetSize() == 0; }));
    // The limit is process-wide, so it is put back before the checks below; the writer's next
    // attempt can then succeed.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, previous);

    // The writer tries again by itself, writes what it held and tells what it lost.
    EXPECT_TRUE(WaitFor([&] { return rig.entries.Has("writing to kestrom.log works again"); }));
    rig.Stop();
    std::string expected;
    for (int i = 0; i < 10; ++i)
        expected += line;
    expected += "09:05:07:000:W:3 lines lost: the log file could not be written\n";
    // The first 100 bytes end 16 bytes into the fourth line (3 x 28 = 84). The exact comparison
    // proves that the writer resumed at that byte, with nothing repeated or torn, and put the loss
    // notice after the held lines.
    EXPECT_EQ(ReadFile(rig.Current()), expected);
}
