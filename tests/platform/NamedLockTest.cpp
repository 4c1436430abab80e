#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "NamedLock.h"

namespace
{
// Every test gets a run directory of its own, so parallel runs never share lock files.
class NamedLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kestrom-lock-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_runDir = m_dir + "/run/sub";
        setenv("KESTROM_RUN_DIR", m_runDir.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KESTROM_RUN_DIR");
        std::filesystem::remove_all(m_dir);
    }

    // Runs fn in a child process and returns its exit status (fn's result).
    template <typename Fn> static int InChild(Fn fn)
    {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(fn());
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string m_dir;
    std::string m_runDir;
};
} // namespace

TEST_F(NamedLockTest, RunDirectoryIsCreatedPrivateAndHoldsTheLockFile)
{
    NamedLock lock("CorvaneMutex");
    ASSERT_TRUE(lock.TryLock());
    EXPECT_EQ(NamedLock::RunDirectory(), m_runDir);
    EXPECT_EQ(lock.Path(), m_runDir + "/CorvaneMutex.lock");
    struct stat st
    {
    };
    ASSERT_EQ(stat(m_runDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(lock.Path()));
}

TEST_F(NamedLockTest, SecondProcessCannotTakeAHeldLock)
{
    NamedLock lock("Kestrom_CV");
    ASSERT_TRUE(lock.TryLock());
    EXPECT_TRUE(lock.TryLock()); // taking it again through the same object is a no-op
    EXPECT_EQ(InChild(
                  []
                  {
                      NamedLock other("Kestrom_CV");
                      return other.TryLock() ? 1 : (other.Error() == EWOULDBLOCK ? 0 : 2);
                  }),
              0);
    EXPECT_EQ(InChild([] { return NamedLock::IsHeldElsewhere("Kestrom_CV") ? 0 : 1; }), 0);

    lock.Unlock();
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_EQ(InChild([] { return NamedLock("Kestrom_CV").TryLock() ? 0 : 1; }), 0);
}

// The console polls a program's probe lock while the program takes it; so do the scripts. A probe
// holds a shared lock for two system calls, but on a loaded machine it may be preempted between
// them (held for 300 ms here on purpose): that delays a start, never fails it as "already running".
TEST_F(NamedLockTest, AProbeSlowToLetGoDelaysAStartButNeverFailsIt)
{
    {
        NamedLock first("Kestrom_Admin");
        ASSERT_TRUE(first.TryLock());
    }
    const int probe = open(NamedLock("Kestrom_Admin").Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(flock(probe, LOCK_SH | LOCK_NB), 0);
    std::thread letGo(
        [probe]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            close(probe);
        });
    NamedLock lock("Kestrom_Admin");
    EXPECT_TRUE(lock.TryLock()) << lock.FailureText();
    letGo.join();

    // A real holder still fails a second start.
    EXPECT_EQ(InChild(
                  []
                  {
                      NamedLock other("Kestrom_Admin");
                      return other.TryLock() ? 1 : (other.Error() == EWOULDBLOCK ? 0 : 2);
                  }),
              0);
}

TEST_F(NamedLockTest, KilledHolderReleasesTheLock)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0)
    {
        NamedLock lock("Kestrom_BN");
        const char ok = lock.TryLock() ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1)
            _exit(3);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, '1');

    EXPECT_TRUE(NamedLock::IsHeldElsewhere("Kestrom_BN"));
    NamedLock mine("Kestrom_BN");
    EXPECT_FALSE(mine.TryLock());

    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_FALSE(NamedLock::IsHeldElsewhere("Kestrom_BN"));
    EXPECT_TRUE(mine.TryLock());
}

TEST_F(NamedLockTest, ProbeOfAnUnknownNameSeesNoHolderAndCreatesNothing)
{
    EXPECT_FALSE(NamedLock::IsHeldElsewhere("Kestrom_Admin"));
    EXPECT_FALSE(std::filesystem::exists(m_runDir + "/Kestrom_Admin.lock"));
}

TEST_F(NamedLockTest, NamesThatAreNotPlainFileNamesAreRefused)
{
    for (const char* name : {"", "../escape", "a/b", ".hidden", "with space"})
    {
        NamedLock lock(name);
        EXPECT_FALSE(lock.TryLock()) << name;
        EXPECT_EQ(lock.Error(), EINVAL) << name;
    }
    EXPECT_TRUE(NamedLock::IsValidName("TaviskMutex"));
}

TEST_F(NamedLockTest, RunDirectoryWritableByOthersIsRefused)
{
    ASSERT_EQ(mkdir((m_dir + "/open").c_str(), 0700), 0);
    ASSERT_EQ(chmod((m_dir + "/open").c_str(), 0777), 0);
    setenv("KESTROM_RUN_DIR", (m_dir + "/open").c_str(), 1);
    EXPECT_EQ(NamedLock::RunDirectory(), "");
    NamedLock lock("AdministratorMutex");
    EXPECT_FALSE(lock.TryLock());
}

TEST_F(NamedLockTest, FallsBackToXdgRuntimeDir)
{
    unsetenv("KESTROM_RUN_DIR");
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    EXPECT_EQ(NamedLock::RunDirectory(), m_dir + "/kestrom");
    if (old)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

// The run folder's rule: a working directory holding kestromCfg.xml keeps its locks in "locks"
// beside it, open for reading to every user, so that Pellorm or the console run by another user
// still sees the running programs.
TEST_F(NamedLockTest, ARunFolderKeepsItsLocksBesideItsConfigurationForEveryUser)
{
    unsetenv("KESTROM_RUN_DIR");
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0); // the way to the run folder is open to all
    const std::string run = m_dir + "/station";
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    std::FILE* cfg = std::fopen((run + "/kestromCfg.xml").c_str(), "w");
    ASSERT_NE(cfg, nullptr);
    std::fclose(cfg);
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(chdir(run.c_str()), 0);
    const mode_t oldMask = umask(077); // a tight umask must not hide the locks from others
    NamedLock lock("AdministratorMutex");
    const bool taken = lock.TryLock();
    const std::string dir = NamedLock::RunDirectory();
    umask(oldMask);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    ASSERT_TRUE(taken) << lock.FailureText();
    EXPECT_EQ(dir, run + "/locks");
    EXPECT_EQ(NamedLock::RunDirectoryOf(run), run + "/locks");
    struct stat st
    {
    };
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((dir + "/AdministratorMutex.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // From elsewhere, by the run folder alone.
    EXPECT_EQ(InChild([&] { return NamedLock::IsHeldElsewhere("AdministratorMutex", run) ? 0 : 1; }), 0);
    EXPECT_EQ(InChild(
                  [&]
                  {
                      NamedLock other("AdministratorMutex", run);
                      return other.TryLock() ? 1 : (other.Error() == EWOULDBLOCK ? 0 : 2);
                  }),
              0);
    // And by another user: only root can become one here; everyone else sees the modes above.
    if (geteuid() == 0)
    {
        EXPECT_EQ(InChild(
                      [&]
                      {
                          if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                              return 3;
                          if (!NamedLock::IsHeldElsewhere("AdministratorMutex", run))
                              return 1;
                          NamedLock other("AdministratorMutex", run);
                          return other.TryLock() ? 1 : (other.Error() == EWOULDBLOCK ? 0 : 2);
                      }),
                  0);
    }
}

TEST_F(NamedLockTest, AnUnusableLockFolderSaysWhy)
{
    unsetenv("KESTROM_RUN_DIR");
    const std::string run = m_dir + "/station";
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((run + "/locks").c_str(), 0755), 0);
    ASSERT_EQ(chmod((run + "/locks").c_str(), 0777), 0);
    NamedLock lock("BrenmoorMutex", run);
    EXPECT_FALSE(lock.TryLock());
    EXPECT_NE(lock.Error(), EWOULDBLOCK);
    EXPECT_EQ(lock.FailureText(), "the lock folder " + run + "/locks cannot be used: others may write to it");

    ASSERT_EQ(rmdir((run + "/locks").c_str()), 0);
    std::FILE* file = std::fopen((run + "/locks").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_FALSE(lock.TryLock());
    EXPECT_EQ(lock.FailureText(), "the lock folder " + run + "/locks cannot be used: it is not a folder");
}

// A second start names the holder from the pid it stamped, and only while that process lives.
TEST_F(NamedLockTest, HolderTextNamesTheRunningHolderAndHowToStopIt)
{
    NamedLock first("BrenmoorMutex");
    ASSERT_TRUE(first.TryLock());
    NamedLock second("BrenmoorMutex");
    ASSERT_FALSE(second.TryLock());
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(second.HolderText(),
              "process " + pid + " holds " + first.Path() + "; stop it with kill -TERM " + pid);

    // A stamp naming a process that has ended (a child reaped here) names nobody.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    FILE* stamp = std::fopen(first.Path().c_str(), "w");
    ASSERT_NE(stamp, nullptr);
    std::fprintf(stamp, "%d\n", static_cast<int>(gone));
    std::fclose(stamp);
    EXPECT_EQ(second.HolderText(), "another process holds " + first.Path());
}
