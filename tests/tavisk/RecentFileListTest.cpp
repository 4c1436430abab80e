// The File menu's recent files: newest first, each once, four at most, names shown as they are.
#include "RecentFileList.h"

#include <gtest/gtest.h>

using Paths = std::vector<std::string>;

TEST(RecentFileList, KeepsTheLastFourNewestFirstEachOnce)
{
    CRecentFileList list;
    for (const char* p : {"/a.log", "/b.log", "/c.log", "/d.log", "/e.log"})
        list.Add(p);
    EXPECT_EQ(list.Paths(), (Paths{"/e.log", "/d.log", "/c.log", "/b.log"}));
    list.Add("/c.log"); // moves up, not listed twice
    EXPECT_EQ(list.Paths(), (Paths{"/c.log", "/e.log", "/d.log", "/b.log"}));
    list.Remove("/e.log");
    list.Add("");
    EXPECT_EQ(list.Paths(), (Paths{"/c.log", "/d.log", "/b.log"}));

    CRecentFileList stored;
    stored.Load({"/x.log", "", "/y.log", "/x.log", "/z.log", "/w.log"});
    EXPECT_EQ(stored.Paths(), (Paths{"/x.log", "/y.log", "/z.log", "/w.log"}));
}

TEST(RecentFileList, MenuTextShowsTheFileNameWithItsNumber)
{
    EXPECT_EQ(CRecentFileList::MenuText(0, "/var/log/kestrom/saved.log"), "&1 saved.log");
    EXPECT_EQ(CRecentFileList::MenuText(3, "plain.log"), "&4 plain.log");
    EXPECT_EQ(CRecentFileList::MenuText(1, "/tmp/R&D.log"), "&2 R&&D.log");
}
