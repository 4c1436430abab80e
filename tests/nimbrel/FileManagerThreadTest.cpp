#include "FileManagerThread.h"
#include "LogFolder.h"
#include "NimbrelTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <unistd.h>

using namespace nimbrel_test;

namespace
{
struct HousekeepingRig
{
    TempDir dir;
    FakeClock clock{static_cast<int64_t>(::time(nullptr))};
    CLogSettings settings;

    HousekeepingRig(int16_t maxFiles, int16_t days)
    {
        fs::create_directory(Logs());
        settings.m_maxFilesPerDay = maxFiles;
        settings.m_numDaysToLog = days;
        settings.PublishFolder(::open(Logs().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), Logs(),
                               "kestrom.log");
    }
    std::string Logs() const { return dir / "logs"; }
    std::string Today() const { return Logs() + "/" + LogDayFolderName(clock.Now().local); }
};

std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}
} // namespace

TEST(FileManagerThread, CapsTheFolderOfTheDayOldestFirst)
{
    HousekeepingRig rig(3, 2);
    fs::create_directory(rig.Today());
    fs::create_directory(rig.Logs() + "/01-01-2026");
    for (int i = 1; i <= 5; ++i)
    {
        // Created one after the other: the creation times order them.
        WriteFile(rig.Today() + "/kestrom-0" + std::to_string(i) + ".log", "x");
        WriteFile(rig.Logs() + "/01-01-2026/kestrom-0" + std::to_string(i) + ".log", "x");
        usleep(20000);
    }
    // Names against creation order: the name that sorts first was made last.
    fs::rename(rig.Today() + "/kestrom-05.log", rig.Today() + "/a-newest.log");

    CFileManagerThread housekeeping(rig.settings, rig.clock);
    ASSERT_TRUE(housekeeping.StartThread(1000));
    ASSERT_TRUE(housekeeping.WaitForReadyEvent(1000));
    EXPECT_TRUE(WaitFor([&] { return Names(rig.Today()).size() == 3; }));
    usleep(600000); // one more pass removes nothing
    housekeeping.StopThread();
    EXPECT_TRUE(housekeeping.WaitForReadyEvent(1000));
    EXPECT_EQ(Names(rig.Today()),
              (std::set<std::string>{"kestrom-03.log", "kestrom-04.log", "a-newest.log"}));
    EXPECT_EQ(Names(rig.Logs() + "/01-01-2026").size(), 5u) << "earlier days are not capped";
}

TEST(FileManagerThread, RemovesDayFoldersByAgeOnDiskNotByName)
{
    TempDir outside;
    fs::create_directory(outside.Path() / "keep");
    WriteFile(outside / "keep/precious.txt", "mine");

    HousekeepingRig rig(3, 2);
    fs::create_directory(rig.Logs() + "/01-01-2000");
    fs::create_directory(rig.Logs() + "/12-31-2099");
    WriteFile(rig.Logs() + "/12-31-2099/kestrom-10.00.log", "x");
    // A link inside a day folder is removed as a link; what it points at stays.
    fs::create_directory_symlink(outside / "keep", rig.Logs() + "/12-31-2099/link");
    // Entries of the day-folder form that are no folders stay.
    WriteFile(rig.Logs() + "/05-05-2020", "a file");
    fs::create_directory_symlink(outside / "keep", rig.Logs() + "/06-06-2020");
    WriteFile(rig.Logs() + "/kestrom.log", "current");

    CFileManagerThread housekeeping(rig.settings, rig.clock);
    const int64_t now = rig.clock.Now().epochSeconds;
    rig.clock.Set(now + 47 * 3600);
    housekeeping.CheckDir();
    EXPECT_EQ(Names(rig.Logs()),
              (std::set<std::string>{"01-01-2000", "12-31-2099", "05-05-2020", "06-06-2020", "kestrom.log"}));

    rig.clock.Set(now + 49 * 3600);
    housekeeping.CheckDir();
    EXPECT_EQ(Names(rig.Logs()), (std::set<std::string>{"05-05-2020", "06-06-2020", "kestrom.log"}));
    EXPECT_EQ(ReadFile(outside / "keep/precious.txt"), "mine");
}

TEST(FileManagerThread, DoesNothingUntilTheWriterNamedAFolder)
{
    // Unpublished settings are an empty folder and zero limits: with them a pass would once have
    // emptied the root of the drive. Run from a folder holding a day folder to see it stays.
    TempDir dir;
    fs::create_directory(dir.Path() / "01-01-2000");
    const fs::path before = fs::current_path();
    fs::current_path(dir.Path());
    CLogSettings unset;
    FakeClock late(static_cast<int64_t>(::time(nullptr)) + 100 * 86400);
    CFileManagerThread housekeeping(unset, late);
    housekeeping.CheckFiles();
    housekeeping.CheckDir();
    fs::current_path(before);
    EXPECT_TRUE(fs::exists(dir.Path() / "01-01-2000"));
}
