/*
 * Pins down the texts, numbers and length limits that CComponentVersion gives out. Component
 * numbers are turned into names, the version and build lines are compared letter for letter, and
 * long or null inputs show where texts are cut. Each test builds its own objects, so the tests
 * share no state and need no order.
 */
#include "ComponentVersion.h"

#include <gtest/gtest.h>

#include <string>

TEST(ComponentVersion, NamesOfTheTable)
{
    // The numbers 7, 8, 12 and -1 have no name and must give an empty string, not null:
    // EXPECT_STREQ treats the two as different.
    const std::pair<int32_t, const char*> names[] = {
        {COMPONENT_ADMINISTRATOR, "Administrator"},
        {COMPONENT_BRENMOOR, "Brenmoor"},
        {COMPONENT_CORVANE, "Corvane"},
        {COMPONENT_ULMARA, "Ulmara"},
        {COMPONENT_RESSIK, "Ressik"},
        {COMPONENT_DOVENTH, "Doventh"},
        {COMPONENT_PELLORM, "Pellorm"},
        {COMPONENT_GARROW, "Garrow"},
        {COMPONENT_TAVISK, "Kestrom Tavisk"},
        {COMPONENT_YARRIK, "Yarrik"},
        {7, ""},
        {8, ""},
        {12, ""},
        {-1, ""},
    };
    for (const auto& [number, name] : names)
        EXPECT_STREQ(CComponentVersion(number).GetComponentName(), name) << number;
}

TEST(ComponentVersion, VersionAndBuildTexts)
{
    CComponentVersion corvane(COMPONENT_CORVANE, "Nov  2 2007", "17:02:57",
                              "C:\\Projects\\Core\\Corvane\\Corvane.cpp");
    CComponentVersion pellorm(COMPONENT_PELLORM);
    // One version line for every program, with the trailing blank of the unnamed release type.
    EXPECT_STREQ(corvane.GetVersionString(), "Kestrom Version 3.0.5 ");
    EXPECT_STREQ(pellorm.GetVersionString(), "Kestrom Version 3.0.5 ");
    EXPECT_STREQ(corvane.GetBuildString(), "Build at 17:02:57 of Nov  2 2007");
    // Without a date and time only the fixed words and their blanks remain.
    EXPECT_STREQ(pellorm.GetBuildString(), "Build at  of ");
    EXPECT_STRNE(corvane.GetNotice(), "");
    EXPECT_STREQ(corvane.GetCopyright(), corvane.GetNotice());

    EXPECT_EQ(CComponentVersion::GetMajor(), 3);
    EXPECT_EQ(CComponentVersion::GetMinor(), 0);
    EXPECT_EQ(CComponentVersion::GetRevision(), 5);
    EXPECT_EQ(CComponentVersion::GetReleaseType(), 2);
    EXPECT_STREQ(CComponentVersion::GetReleaseTypeName(), "");
    EXPECT_STREQ(CComponentVersion::ReleaseTypeName(0), "Alpha");
    EXPECT_STREQ(CComponentVersion::ReleaseTypeName(1), "Beta");
    EXPECT_STREQ(CComponentVersion::ReleaseTypeName(3), "");
    // 3 has an empty name, but 4 gives null, so a caller with an unchecked number must test for
    // null.
    EXPECT_EQ(CComponentVersion::ReleaseTypeName(4), nullptr);
}

TEST(ComponentVersion, SettersCopyBoundedTexts)
{
    CComponentVersion v(COMPONENT_TAVISK);
    // 100 letters go in and 63 come out: a long text is cut, not refused.
    v.SetBuildDate(std::string(100, 'd').c_str());
    v.SetBuildTime("08:00:00");
    v.SetSourcePath(nullptr);
    EXPECT_EQ(std::string(v.GetBuildDate()), std::string(63, 'd'));
    EXPECT_STREQ(v.GetBuildTime(), "08:00:00");
    EXPECT_STREQ(v.GetSourcePath(), "");
}

TEST(ComponentVersion, SourceDirectory)
{
    // The directory has 1 + 99 + 5 = 105 characters. The expected result is "..." and its last 72
    // characters, 75 in all, so the end of the path survives.
    const std::string longDir = "/" + std::string(99, 'x') + "/tail";
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Projects\\Core\\Tavisk\\Tavisk.cpp", "C:\\Projects\\Core\\Tavisk"},
        {"/home/build/src/tavisk/Tavisk.cpp", "/home/build/src/tavisk"},
        {"Tavisk.cpp", ""},
        {"", ""},
        {"/" + std::string(74, 'a') + "/f.cpp", "/" + std::string(74, 'a')}, // 75: kept whole
        {longDir + "/f.cpp", "..." + longDir.substr(longDir.size() - 72)},
    };
    for (const auto& [path, directory] : cases)
    {
        CComponentVersion v(COMPONENT_TAVISK, "", "", path.c_str());
        EXPECT_EQ(std::string(v.GetSourceDirectory()), directory) << path;
        EXPECT_LE(std::string(v.GetSourceDirectory()).size(), 75u);
    }
}
