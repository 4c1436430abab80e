// Start order, rollback and stop of the programs, with stand-in programs that come up (take their
// probe lock), fail at once, never come up, or ignore the stop request.
#include "SystemControl.h"
#include "TaviskTestSupport.h"

#include "NamedLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace
{
enum class Kind
{
    Up,
    Fail,
    Hang,
    Stubborn, // comes up and ignores SIGTERM
};

void WriteProgram(const TaviskTempDir& dir, const std::string& file, const std::string& probe, Kind kind)
{
    // Each start is noted with its arguments.
    std::string body = "#!/bin/sh\necho " + file + " \"$*\" >> '" + dir.File("started") + "'\n";
    switch (kind)
    {
    case Kind::Fail:
        body += "exit 1\n";
        break;
    case Kind::Hang:
        body += "exec sleep 30\n";
        break;
    case Kind::Up:
    case Kind::Stubborn:
        // The console probes the lock while the program takes it: wait out a probe, as the
        // programs do. Only the shell holds it, so it goes when the shell ends.
        body += "exec 9>\"$KESTROM_RUN_DIR/" + probe + ".lock\"\nflock -w 10 9 || exit 3\n";
        body += kind == Kind::Up ? "trap 'echo " + file + " >> \"" + dir.File("stopped") + "\"; exit 0' TERM\n"
                                 : "trap '' TERM\n";
        body += "while :; do sleep 0.05 9>&-; done\n";
        break;
    }
    WriteText(dir.File(file), body);
    ::chmod(dir.File(file).c_str(), 0755);
}

struct System
{
    explicit System(Kind admin = Kind::Up, Kind cv = Kind::Up, Kind bn = Kind::Up)
    {
        WriteProgram(dir, "administrator", "Kestrom_Admin", admin);
        WriteProgram(dir, "corvane", "Kestrom_CV", cv);
        WriteProgram(dir, "brenmoor", "Kestrom_BN", bn);
        control = std::make_unique<CSystemControl>(dir.Path());
        // A shell that takes a lock comes up in milliseconds, but a loaded machine may keep it
        // waiting for seconds; only the test of a program that never comes up waits less.
        control->SetUpWaitMs(20000);
        // A stub that obeys SIGTERM runs its trap once its sleep ends, which a loaded machine may
        // delay past a second; only a stubborn one is waited for briefly, as it never ends alone.
        const bool stubborn = admin == Kind::Stubborn || cv == Kind::Stubborn || bn == Kind::Stubborn;
        control->SetStopWaitMs(stubborn ? 1000 : 20000);
    }
    TaviskTempDir dir;
    std::unique_ptr<CSystemControl> control;
};

bool AnyProbe()
{
    for (const char* probe : {"Kestrom_Admin", "Kestrom_CV", "Kestrom_BN"})
        if (CSystemControl::ProbeRunning(probe))
            return true;
    return false;
}
} // namespace

TEST(SystemControl, StartsInOrderAndStopsInReverse)
{
    System s;
    std::string error;
    ASSERT_TRUE(s.control->StartPrograms(error)) << error;
    EXPECT_TRUE(s.control->IsRunning());
    // Hidden: each program is told to open no window.
    EXPECT_EQ(ReadText(s.dir.File("started")),
              "administrator --headless\ncorvane --headless\nbrenmoor --headless\n");
    for (const char* probe : {"Kestrom_Admin", "Kestrom_CV", "Kestrom_BN"})
        EXPECT_TRUE(CSystemControl::ProbeRunning(probe)) << probe;
    s.control->StopPrograms();
    EXPECT_FALSE(s.control->IsRunning());
    EXPECT_EQ(ReadText(s.dir.File("stopped")), "brenmoor\ncorvane\nadministrator\n");
    // A stopped program's lock goes with it: the programs were reaped, so at once.
    EXPECT_FALSE(AnyProbe());
}

TEST(SystemControl, FailureRollsBackWhatWasStarted)
{
    struct Case
    {
        const char* what;
        Kind cv;
        const char* message;
    };
    for (const Case& c : {Case{"ends at once", Kind::Fail, "Corvane ended during its start"},
                          Case{"never comes up", Kind::Hang, "Corvane did not come up within 5000 ms"}})
    {
        System s(Kind::Up, c.cv, Kind::Up);
        if (c.cv == Kind::Hang)
            s.control->SetUpWaitMs(5000);
        std::string error;
        EXPECT_FALSE(s.control->StartPrograms(error)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
        EXPECT_FALSE(s.control->IsRunning()) << c.what;
        // Administrator was stopped again, Brenmoor never started.
        EXPECT_EQ(ReadText(s.dir.File("started")), "administrator --headless\ncorvane --headless\n") << c.what;
        EXPECT_EQ(ReadText(s.dir.File("stopped")), "administrator\n") << c.what;
        EXPECT_EQ(s.control->Pid(1), 0) << c.what;
    }
}

TEST(SystemControl, MissingProgramIsReportedWithItsPath)
{
    System s;
    std::filesystem::remove(s.dir.File("brenmoor"));
    std::string error;
    EXPECT_FALSE(s.control->StartPrograms(error));
    EXPECT_NE(error.find(s.dir.File("brenmoor")), std::string::npos) << error;
    EXPECT_EQ(ReadText(s.dir.File("stopped")), "corvane\nadministrator\n");
}

TEST(SystemControl, ProgramThatRunsAlreadyIsNotStartedAgain)
{
    System s;
    NamedLock running("Kestrom_Admin");
    ASSERT_TRUE(running.TryLock());
    std::string error;
    ASSERT_TRUE(s.control->StartPrograms(error)) << error;
    EXPECT_EQ(ReadText(s.dir.File("started")), "corvane --headless\nbrenmoor --headless\n");
    ASSERT_EQ(s.control->Skipped().size(), 1u);
    EXPECT_EQ(s.control->Skipped()[0], "Administrator");
    s.control->StopPrograms();
    // The console stops only what it started.
    EXPECT_TRUE(running.IsHeld());
    EXPECT_EQ(ReadText(s.dir.File("stopped")), "brenmoor\ncorvane\n");
}

TEST(SystemControl, StopKillsAProgramThatIgnoresTheRequestAndReapsOneThatEnded)
{
    System s(Kind::Up, Kind::Stubborn, Kind::Up);
    std::string error;
    ASSERT_TRUE(s.control->StartPrograms(error)) << error;
    const pid_t bn = s.control->Pid(2);
    ::kill(bn, SIGTERM); // Brenmoor ends by itself before Stop
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = std::chrono::steady_clock::now();
    s.control->StopPrograms();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, std::chrono::milliseconds(900)); // waited for the stubborn one, then killed it
    EXPECT_EQ(s.control->Pid(1), 0);
    EXPECT_FALSE(AnyProbe());
}
