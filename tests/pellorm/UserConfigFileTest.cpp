// The user-configuration file as text: written private and whole, read whole with its lines
// joined, refused above the size limit with a clear reason.
#include "UserConfigFile.h"
#include "PellormTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <unistd.h>

TEST(UserConfigFile, WrittenPrivateAndReadBackAsWritten)
{
    CPellormWorkDir dir;
    const std::string path = dir.File("KUC_x.xml");
    const std::string text = "<KestromUserConfiguration major=\"3\" minor=\"1\" revision=\"0\"><Accounts/>"
                             "</KestromUserConfiguration>";
    std::string error, back;
    ASSERT_TRUE(WriteConfigurationFile(path, text, &error)) << error;
    // The file did not exist before, so this is the mode the writer itself gives it.
    EXPECT_EQ(FileMode(path), 0600u);
    ASSERT_TRUE(LoadConfigurationFile(path, back, &error)) << error;
    EXPECT_EQ(back, text);

    // Line ends disappear, both CR LF and bare LF, while the two spaces before <B/> stay.
    WriteFile(path, "<A>\r\n\n  <B/>\n</A>\n\n");
    ASSERT_TRUE(LoadConfigurationFile(path, back, &error));
    EXPECT_EQ(back, "<A>  <B/></A>");

    // A file far above the read buffer of old is read whole.
    std::string big = "<A>" + std::string(3'000'000, ' ') + "</A>";
    // The filler holds no line break, so joining lines changes nothing and all 3,000,007 bytes
    // must come back.
    WriteFile(path, big);
    ASSERT_TRUE(LoadConfigurationFile(path, back, &error)) << error;
    EXPECT_EQ(back, big);
}

TEST(UserConfigFile, MissingTooLargeAndUnwritableFilesAreNamed)
{
    CPellormWorkDir dir;
    std::string error, text;
    EXPECT_FALSE(LoadConfigurationFile(dir.File("none.xml"), text, &error));
    EXPECT_EQ(error, "ERROR: File not found: " + dir.File("none.xml"));

    const std::string huge = dir.File("huge.xml");
    WriteFile(huge, "");
    // One byte past the limit is the smallest size that has to be refused.
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(kMaxConfigurationFile) + 1), 0); // sparse
    EXPECT_FALSE(LoadConfigurationFile(huge, text, &error));
    EXPECT_NE(error.find("File too large: " + huge), std::string::npos) << error;

    EXPECT_FALSE(WriteConfigurationFile(dir.File("no/such/folder/KUC.xml"), "<A/>", &error));
    EXPECT_NE(error.find("no/such/folder"), std::string::npos) << error;

    // The backup name carries a local date. 1194000000 is 10:40 on 2 November 2007 in UTC, but
    // already 3 November fourteen hours further east, so the zone is fixed first.
    setenv("TZ", "UTC", 1);
    tzset();
    // rfind with position 0 tests for a prefix, since the rest of the name depends on the time.
    EXPECT_EQ(DefaultConfigurationFileName(0).rfind("KUC_", 0), 0u);
    EXPECT_EQ(DefaultBackupFileName(1194000000), "KESTROM_DB_2_0November_02_2007.db");
}
