// Archive names of the day folders: every roll-over gets a name that sorts after every archive the
// folder holds, also when housekeeping has removed earlier ones or the clock went back.
#include "LogFolder.h"
#include "NimbrelTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace nimbrel_test;

namespace
{
struct Folder
{
    Folder()
    {
        std::string error;
        fd = LogFolderOpen(dir / "logs", error);
    }
    ~Folder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Writes a current file and archives it at hour:minute; the archive's name in its day folder.
    std::string RollOver(int hour, int minute, const std::string& text)
    {
        WriteFile(dir / "logs/kestrom.log", text);
        std::tm local{};
        local.tm_year = 2026 - 1900;
        local.tm_mon = 11;
        local.tm_mday = 13;
        local.tm_hour = hour;
        local.tm_min = minute;
        std::string archive, error;
        EXPECT_TRUE(LogFolderArchive(fd, "kestrom.log", local, archive, error)) << error;
        EXPECT_EQ(archive.substr(0, 11), "12-13-2026/");
        return archive.substr(11);
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "logs/12-13-2026"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end()); // byte order, as ls sorts in the C locale
        return names;
    }
    TempDir dir;
    int fd = -1;
};
} // namespace

TEST(LogFolder, ArchiveNamesParseBackAndSortByTime)
{
    const struct
    {
        int hour, minute, number;
        const char* name;
    } cases[] = {{0, 34, 1, "kestrom-00.34.log"},
                 {0, 34, 2, "kestrom-00.34.n0002.log"},
                 {0, 34, 10, "kestrom-00.34.n0010.log"},
                 {0, 35, 1, "kestrom-00.35.log"},
                 {23, 59, 9999, "kestrom-23.59.n9999.log"}};
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        EXPECT_EQ(LogArchiveName(cases[i].hour, cases[i].minute, cases[i].number), cases[i].name);
        int hour = -1, minute = -1, number = -1;
        ASSERT_TRUE(LogParseArchiveName(cases[i].name, hour, minute, number)) << cases[i].name;
        EXPECT_EQ(hour * 100000 + minute * 10000 + number,
                  cases[i].hour * 100000 + cases[i].minute * 10000 + cases[i].number);
        if (i > 0)
        {
            EXPECT_LT(std::string(cases[i - 1].name), std::string(cases[i].name));
        }
    }
    for (const char* other : {"kestrom-00.34-2.log", "kestrom-00.34.n1.log", "kestrom-0a.34.log", "prev.log",
                              "kestrom-00.34.n0001.log", "kestrom-00.34.log.bak"})
    {
        int hour, minute, number;
        EXPECT_FALSE(LogParseArchiveName(other, hour, minute, number)) << other;
    }
}

TEST(LogFolder, ALaterArchiveAlwaysSortsAfterAnEarlierOne)
{
    Folder f;
    ASSERT_GE(f.fd, 0);
    std::vector<std::string> made;
    for (int i = 0; i < 4; ++i)
        made.push_back(f.RollOver(0, 34, "file " + std::to_string(i) + "\n"));
    EXPECT_EQ(made, (std::vector<std::string>{"kestrom-00.34.log", "kestrom-00.34.n0002.log",
                                              "kestrom-00.34.n0003.log", "kestrom-00.34.n0004.log"}));

    // Housekeeping removes the oldest ones; their names are not taken again.
    fs::remove(f.dir / "logs/12-13-2026/kestrom-00.34.log");
    fs::remove(f.dir / "logs/12-13-2026/kestrom-00.34.n0002.log");
    made.push_back(f.RollOver(0, 34, "file 4\n"));
    EXPECT_EQ(made.back(), "kestrom-00.34.n0005.log");

    // The clock goes back (an hour at the end of summer time): still after the last one.
    made.push_back(f.RollOver(0, 35, "file 5\n"));
    made.push_back(f.RollOver(0, 10, "file 6\n"));
    EXPECT_EQ(made.back(), "kestrom-00.35.n0002.log");

    // Names in byte order are the files in the order they were made; nothing was overwritten.
    const std::vector<std::string> names = f.Names();
    ASSERT_EQ(names.size(), 5u);
    EXPECT_TRUE(std::equal(names.begin(), names.end(), made.end() - 5));
    for (int i = 2; i < 7; ++i)
        EXPECT_EQ(ReadFile(f.dir / ("logs/12-13-2026/" + made[static_cast<size_t>(i)])),
                  "file " + std::to_string(i) + "\n");
}

TEST(LogFolder, AnArchiveNeverOverwritesAFileTakenMeanwhile)
{
    Folder f;
    ASSERT_GE(f.fd, 0);
    EXPECT_EQ(f.RollOver(9, 5, "first\n"), "kestrom-09.05.log");
    // A file of the next name put there by hand stays as it is.
    WriteFile(f.dir / "logs/12-13-2026/kestrom-09.05.n0002.log", "by hand\n");
    const std::string made = f.RollOver(9, 5, "second\n");
    EXPECT_EQ(made, "kestrom-09.05.n0003.log");
    EXPECT_EQ(ReadFile(f.dir / "logs/12-13-2026/kestrom-09.05.n0002.log"), "by hand\n");
    EXPECT_EQ(ReadFile(f.dir / ("logs/12-13-2026/" + made)), "second\n");
}
