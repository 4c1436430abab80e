// The logging service is found through its lock whoever started it: the real nimbrel, started
// the way scripts/run starts it (by a shell, in a session of its own, its process id known to
// nobody here), is restarted onto a new log folder; a lock held by anything but nimbrel is never
// signalled.
#include "ServiceControl.h"
#include "../common/TestPorts.h"
#include "TaviskTestSupport.h"

#include "NamedLock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace
{
const std::string kBin = std::string(KESTROM_BINARY_DIR) + "/bin";

template <typename Condition> bool WaitUntil(Condition condition, int ms = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string LoggerCfg(int port, const std::string& folder)
{
    return "<?xml version=\"1.0\"?>\n<Log ip=\"127.0.0.1\" port=\"" + std::to_string(port) +
           "\">\n  <Server>\n    <LogDirectory>" + folder +
           "</LogDirectory>\n    <LogFileName>kestrom.log</LogFileName>\n    <MaxFileSize>10</MaxFileSize>\n"
           "    <MaxFilesPerDay>20</MaxFilesPerDay>\n    <NumberOfDaysToLog>7</NumberOfDaysToLog>\n"
           "    <LogForward enable=\"false\" ip=\"127.0.0.1\" port=\"9\"/>\n  </Server>\n</Log>\n";
}

void SendRecord(int port, const std::string& text)
{
    std::string d(176, '\0');
    d += '\0';
    d += text;
    d += '\0';
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(s);
}

// Runs a shell line in folder and waits for the shell (not for what it leaves running).
int Shell(const std::string& folder, const std::string& line)
{
    const std::string command = "cd '" + folder + "' && " + line;
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Running, not a zombie waiting for a parent that never reaps it.
bool Alive(pid_t pid)
{
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
           stat[paren + 2] != 'X';
}

pid_t LockPid()
{
    return static_cast<pid_t>(std::atol(ReadText(NamedLock("KestromNimbrel").Path()).c_str()));
}

// A folder that is the current directory of the test, as the run folder is the console's.
struct RunFolder
{
    RunFolder() : old(std::filesystem::current_path()) { std::filesystem::current_path(dir.Path()); }
    ~RunFolder()
    {
        // Nothing started here outlives the test.
        std::string why;
        if (const pid_t pid = CServiceControl::LockHolder("KestromNimbrel", "nimbrel", why); pid > 0)
            ::kill(pid, SIGTERM);
        WaitUntil([] { return !NamedLock::IsHeldElsewhere("KestromNimbrel"); }, 30000);
        std::filesystem::current_path(old);
    }
    TaviskTempDir dir;
    std::filesystem::path old;
};
} // namespace

TEST(ServiceControl, RestartsTheServiceItDidNotStartOntoTheNewLocation)
{
    ::setenv("KESTROM_NO_SYSTEMD", "1", 1);
    RunFolder run;
    // Started as scripts/run starts it; a taken port only means another try. The instance lock is
    // taken before the port is bound: only the service's own word tells that this start holds.
    int port = 0;
    bool started = false;
    for (int attempt = 0; attempt < 10 && !started; ++attempt)
    {
        port = FreeUdpPort();
        WriteText(run.dir.File("loggerCfg.xml"), LoggerCfg(port, "logs"));
        const size_t before = ReadText(run.dir.File("logs/nimbrel.out")).size();
        ASSERT_EQ(
            Shell(run.dir.Path(), "mkdir -p logs && setsid '" + kBin + "/nimbrel' >>logs/nimbrel.out 2>&1 &"),
            0);
        std::string said;
        WaitUntil(
            [&]
            {
                const std::string out = ReadText(run.dir.File("logs/nimbrel.out"));
                said = out.size() > before ? out.substr(before) : std::string();
                return said.find("Nimbrel started") != std::string::npos ||
                       said.find("could not start") != std::string::npos;
            });
        started = said.find("Nimbrel started") != std::string::npos;
    }
    ASSERT_TRUE(WaitUntil([] { return NamedLock::IsHeldElsewhere("KestromNimbrel"); }))
        << ReadText(run.dir.File("logs/nimbrel.out"));
    const pid_t first = LockPid();
    std::string why;
    EXPECT_EQ(CServiceControl::LockHolder("KestromNimbrel", "nimbrel", why), first) << why;

    // The setup wrote a new location; the restart makes the service take it.
    WriteText(run.dir.File("loggerCfg.xml"), LoggerCfg(port, "newlogs"));
    CServiceControl control(kBin);
    EXPECT_TRUE(control.IsServiceRunning());
    std::string error;
    ASSERT_TRUE(control.RestartService(error)) << error;
    ASSERT_TRUE(NamedLock::IsHeldElsewhere("KestromNimbrel"));
    // The new service takes the lock before it writes its pid into the lock file.
    pid_t second = 0;
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            second = LockPid();
            return second > 0 && second != first;
        }))
        << "the lock file names " << second;
    EXPECT_NE(second, first);
    EXPECT_EQ(CServiceControl::LockHolder("KestromNimbrel", "nimbrel", why), second) << why;
    EXPECT_TRUE(WaitUntil([&] { return !Alive(first); })) << "the first service still runs";
    const std::string fresh = run.dir.File("newlogs/kestrom.log");
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            SendRecord(port, "after the restart");
            return ReadText(fresh).find("after the restart") != std::string::npos;
        }))
        << ReadText(fresh);

    // And stopped again, by the same way.
    ASSERT_TRUE(control.StopServiceAndWait(error)) << error;
    EXPECT_FALSE(control.IsServiceRunning());
}

TEST(ServiceControl, ALockHeldByAnotherProgramIsNeverSignalled)
{
    ::setenv("KESTROM_NO_SYSTEMD", "1", 1);
    RunFolder run;
    const std::string lock = NamedLock("KestromNimbrel").Path();
    ASSERT_FALSE(lock.empty());
    // Some other program holds the lock and the file names it, or names a process that holds nothing.
    ASSERT_EQ(Shell(run.dir.Path(),
                    "flock -n -o '" + lock + "' sleep 60 </dev/null >/dev/null 2>&1 & echo $! > holder.pid"),
              0);
    ASSERT_TRUE(WaitUntil([] { return NamedLock::IsHeldElsewhere("KestromNimbrel"); }));
    const pid_t holder = static_cast<pid_t>(std::atol(ReadText(run.dir.File("holder.pid")).c_str()));
    CServiceControl control(kBin);
    for (const pid_t named : {holder, ::getpid()})
    {
        WriteText(lock, std::to_string(named) + "\n");
        std::string why;
        EXPECT_EQ(CServiceControl::LockHolder("KestromNimbrel", "nimbrel", why), 0) << named;
        std::string error;
        EXPECT_FALSE(control.StopServiceAndWait(error, 500)) << named;
        EXPECT_NE(error.find("Can't stop KestromNimbrel"), std::string::npos) << error;
        EXPECT_TRUE(Alive(holder)) << "the holder was signalled";
    }
    ::kill(holder, SIGKILL);
}

// The service the console started is its child: when another process ends it, it is reaped at
// once, not left a zombie until the next Start or Stop.
TEST(ServiceControl, TheServiceItStartedIsReapedWhenAnotherProcessEndsIt)
{
    ::setenv("KESTROM_NO_SYSTEMD", "1", 1);
    RunFolder run;
    CServiceControl control(kBin);
    std::string error;
    bool started = false;
    // A taken port only means another try.
    for (int attempt = 0; attempt < 10 && !started; ++attempt)
    {
        WriteText(run.dir.File("loggerCfg.xml"), LoggerCfg(FreeUdpPort(), "logs"));
        started = control.StartServiceAndWait(error, 30000);
    }
    ASSERT_TRUE(started) << error;
    const pid_t service = LockPid();
    const std::string stat = ReadText("/proc/" + std::to_string(service) + "/stat");
    const size_t paren = stat.rfind(')');
    ASSERT_NE(paren, std::string::npos);
    ASSERT_EQ(std::atol(stat.c_str() + paren + 4), static_cast<long>(::getpid()))
        << "not the console's child";

    ASSERT_EQ(Shell(run.dir.Path(), "kill -TERM " + std::to_string(service)), 0);
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(service)); }))
        << "still there: " << ReadText("/proc/" + std::to_string(service) + "/stat");
    EXPECT_FALSE(control.IsServiceRunning());
}
