// The wizard model without windows: page order, Back, the button states after each click, what
// the launcher puts into the wizard, and the pages' own answers.
#include "PellormPages.h"
#include "PellormTestSupport.h"
#include "UserConfiguration.h"

#include <gtest/gtest.h>

#include <map>

namespace
{
// A page whose answers the test sets.
class CScriptedPage : public CNewWizPage
{
public:
    int next = 0, back = 0;
    bool killActive = true, finish = true, cancel = true;
    int created = 0, shown = 0;
    bool OnCreatePage() override
    {
        ++created;
        return true;
    }
    void OnSetActive() override { ++shown; }
    bool OnKillActive() override { return killActive; }
    int OnWizardNext() override { return next; }
    int OnWizardBack() override { return back; }
    bool OnWizardFinish() override { return finish; }
    bool OnQueryCancel() override { return cancel; }
};

struct Step
{
    const char* action; // "next", "back", "finish", "cancel"
    int active;         // dialog id shown afterwards
    bool back, next, finish;
    int result; // 0 while the wizard runs
};

struct Script
{
    const char* name;
    std::vector<int> ids;
    std::map<int, std::pair<int, int>> answers; // id -> (OnWizardNext, OnWizardBack)
    std::vector<Step> steps;
};

const Script kScripts[] = {
    {"three pages forward and back",
     {130, 134, 135},
     {},
     {{"start", 130, false, true, false, 0},
      {"next", 134, true, true, false, 0},
      {"next", 135, true, false, true, 0},
      {"next", 135, true, false, true, 0}, // no page after the last
      {"back", 134, true, true, true, 0},
      {"back", 130, false, true, false, 0},
      {"back", 130, false, true, false, 0}, // none before the first
      {"next", 134, true, true, false, 0}}},
    {"one page",
     {130},
     {},
     {{"start", 130, false, false, true, 0}, {"finish", 130, false, false, true, 12325}}},
    {"a page that stays",
     {130, 141, 142},
     {{130, {-1, 0}}},
     {{"start", 130, false, true, false, 0}, {"next", 130, false, true, false, 0}}},
    {"jumps by dialog id",
     {130, 136, 138},
     {{130, {138, 0}}, {138, {0, 130}}},
     {{"start", 130, false, true, false, 0},
      {"next", 138, true, false, true, 0},
      {"back", 130, false, true, false, 0}}},
    {"a number no page has",
     {130, 139, 140},
     {{130, {777, 0}}},
     {{"start", 130, false, true, false, 0}, {"next", 130, false, true, false, 0}}},
    {"cancel ends it",
     {130, 134, 135},
     {},
     {{"start", 130, false, true, false, 0},
      {"next", 134, true, true, false, 0},
      {"cancel", 134, true, true, false, 2}}},
};

TEST(WizardModel, PageOrderAndButtonsFollowTheScript)
{
    for (const Script& script : kScripts)
    {
        SCOPED_TRACE(script.name);
        std::vector<std::unique_ptr<CScriptedPage>> pages;
        CNewWizDialog frame;
        for (int id : script.ids)
        {
            pages.push_back(std::make_unique<CScriptedPage>());
            if (auto it = script.answers.find(id); it != script.answers.end())
            {
                pages.back()->next = it->second.first;
                pages.back()->back = it->second.second;
            }
            frame.AddPage(pages.back().get(), id);
        }
        int index = 0;
        for (const Step& step : script.steps)
        {
            SCOPED_TRACE(::testing::Message() << "step " << index++ << " " << step.action);
            std::string a = step.action;
            if (a == "start")
                ASSERT_TRUE(frame.OnInitDialog());
            else if (a == "next")
                frame.OnWizardNext();
            else if (a == "back")
                frame.OnWizardBack();
            else if (a == "finish")
                frame.OnWizardFinish();
            else if (a == "cancel")
                frame.OnCancel();
            ASSERT_NE(frame.GetActivePage(), nullptr);
            EXPECT_EQ(frame.GetActivePage()->m_nDialogID, step.active);
            EXPECT_EQ(frame.IsBackEnabled(), step.back);
            EXPECT_EQ(frame.IsNextEnabled(), step.next);
            EXPECT_EQ(frame.IsFinishEnabled(), step.finish);
            EXPECT_EQ(frame.Result(), step.result);
        }
        // A page window is made once, however often it is shown.
        for (auto& p : pages)
            EXPECT_LE(p->created, 1);
    }
}

TEST(WizardModel, KillActiveBlocksNextBackAndFinish)
{
    CScriptedPage a, b, c;
    CNewWizDialog frame;
    frame.AddPage(&a, 1);
    frame.AddPage(&b, 2);
    frame.AddPage(&c, 3);
    ASSERT_TRUE(frame.OnInitDialog());
    frame.OnWizardNext();
    ASSERT_EQ(frame.GetActivePage(), &b);
    b.killActive = false;
    frame.OnWizardNext();
    frame.OnWizardBack();
    frame.OnWizardFinish();
    EXPECT_EQ(frame.GetActivePage(), &b);
    EXPECT_EQ(frame.Result(), 0);
    EXPECT_EQ(c.shown, 0);
}

TEST(WizardModel, FinishAndCancelAskOnlyTheCreatedPages)
{
    CScriptedPage a, b, c;
    CNewWizDialog frame;
    frame.AddPage(&a, 1);
    frame.AddPage(&b, 2);
    frame.AddPage(&c, 3);
    ASSERT_TRUE(frame.OnInitDialog());
    frame.OnWizardNext();
    c.finish = false; // never shown, so never asked
    c.cancel = false;
    a.finish = false;
    frame.OnWizardFinish();
    EXPECT_EQ(frame.Result(), 0) << "a created page refused";
    a.finish = true;
    a.cancel = false;
    frame.OnCancel();
    EXPECT_EQ(frame.Result(), 0) << "a created page kept the wizard open";
    frame.OnWizardFinish();
    EXPECT_EQ(frame.Result(), CNewWizDialog::ID_WIZFINISH);
    EXPECT_EQ(c.created, 0);
}

class CRecordingPrompt : public CPellormPrompt
{
public:
    std::vector<std::string> messages, questions;
    bool answer = true;
    void Message(const std::string& text, const std::string&) override { messages.push_back(text); }
    bool Ask(const std::string& text) override
    {
        questions.push_back(text);
        return answer;
    }
    void ShowExceptions(const std::vector<std::string>& list) override
    {
        for (const auto& e : list)
            messages.push_back("exception: " + e);
    }
};

TEST(WizardModel, TheLauncherBuildsTheChosenTasksPages)
{
    const struct
    {
        int radio; // 0: untouched
        std::vector<int> ids;
    } cases[] = {{0, {130, 134, 135}},
                 {1008, {130, 134, 135}},
                 {1009, {130, 136, 138}},
                 {1010, {130, 139, 140}},
                 {1011, {130, 141, 142}}};
    for (const auto& c : cases)
    {
        CRecordingPrompt prompt;
        CKVBPellormDlg launcher(prompt);
        if (c.radio)
            launcher.OnRadio(c.radio);
        CMainDialog frame;
        launcher.BuildWizard(frame);
        std::vector<int> ids;
        for (int i = 0; i < frame.GetPageCount(); ++i)
            ids.push_back(frame.GetPage(i)->m_nDialogID);
        EXPECT_EQ(ids, c.ids) << "radio " << c.radio;
    }
}

TEST(WizardModel, ServerAndFilePagesAnswerAsTheOperatorExpects)
{
    CPellormWorkDir dir;
    CRecordingPrompt prompt;
    CKVBPellormDlg launcher(prompt);
    launcher.serverPage.configPath = dir.File("kestromCfg.xml"); // missing, and no database file
    CMainDialog frame;
    launcher.BuildWizard(frame);
    ASSERT_TRUE(frame.OnInitDialog());
    EXPECT_TRUE(launcher.serverPage.entries.empty());
    frame.OnWizardNext();
    EXPECT_EQ(frame.GetActivePage(), &launcher.serverPage);
    ASSERT_EQ(prompt.messages.size(), 1u);
    EXPECT_EQ(prompt.messages[0], "Please select the SQL Server running KVB Database");

    WriteFile(dir.File("kestromCfg.xml"),
              "<KVB><Database dataSource=\"" + dir.File("k.db") + "\" catalog=\"KESTROM_DB_2_0\"/></KVB>");
    CKVBPellormDlg second(prompt);
    second.serverPage.configPath = dir.File("kestromCfg.xml");
    CMainDialog frame2;
    second.BuildWizard(frame2);
    ASSERT_TRUE(frame2.OnInitDialog());
    ASSERT_EQ(second.serverPage.entries.size(), 1u);
    EXPECT_EQ(second.serverPage.entries[0], dir.File("k.db"));
    frame2.OnWizardNext();
    EXPECT_EQ(frame2.serverName, dir.File("k.db"));
    ASSERT_EQ(frame2.GetActivePage(), &second.backupFilePage);

    // An existing backup file: Browse asks, and No keeps Next disabled.
    const std::string existing = dir.File("old.db");
    WriteFile(existing, "x");
    prompt.answer = false;
    second.backupFilePage.OnBrowsed(existing);
    EXPECT_FALSE(frame2.IsNextEnabled());
    // A typed name of an existing file is asked about as well.
    prompt.questions.clear();
    frame2.OnWizardNext();
    EXPECT_EQ(prompt.questions.size(), 1u);
    EXPECT_EQ(frame2.GetActivePage(), &second.backupFilePage);
    prompt.answer = true;
    frame2.OnWizardNext();
    EXPECT_EQ(frame2.GetActivePage(), &second.backupPage);
    EXPECT_EQ(second.backupPage.fileName, existing);
    EXPECT_EQ(second.backupPage.serverName, dir.File("k.db"));
    EXPECT_TRUE(frame2.IsFinishEnabled());
}

TEST(WizardModel, VersionGatesAndFlags)
{
    const struct
    {
        CDbVersion file, db;
        bool allowed, adjust, migrate;
        const char* message;
    } cases[] = {
        {{3, 0, 5}, {3, 0, 1}, true, false, false, ""},
        {{3, 1, 0},
         {3, 0, 5},
         false,
         false,
         false,
         "Cannot Merge Configuration 3.1.0 to 3.0.5. Click Finish to exit."},
        {{2, 1, 0},
         {2, 0, 2},
         false,
         false,
         false,
         "Cannot Merge Into Configuration 2.0.2. Click Finish to exit."},
        {{1, 0, 0},
         {1, 9, 9},
         false,
         false,
         false,
         "Cannot Merge Into Configuration 1.9.9. Click Finish to exit."},
        {{3, 0, 0}, {3, 0, 2}, true, true, true, ""},
        {{3, 0, 1}, {3, 0, 2}, true, false, true, ""},
        {{2, 1, 0}, {3, 0, 1}, true, true, false, ""},
        {{2, 1, 0}, {4, 0, 0}, true, false, true, ""},
        {{2, 1, 0}, {4, 0, 1}, true, true, true, ""},
        {{3, 1, 0}, {3, 1, 0}, true, false, false, ""},
        {{4, 0, 0},
         {3, 9, 9},
         false,
         false,
         false,
         "Cannot Merge Configuration 4.0.0 to 3.9.9. Click Finish to exit."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file.Text() + " into " + c.db.Text());
        std::string message;
        EXPECT_EQ(CMergeCfg::CheckVersions(c.file, c.db, message), c.allowed);
        EXPECT_EQ(message, c.message);
        if (!c.allowed)
            continue;
        CDbConnection unused;
        CProductDatabase db(unused);
        CRecordingPrompt prompt;
        class CNullReport : public CTaskReport
        {
            void Status(const std::string&) override {}
            void Progress(int) override {}
            void Message(const std::string&) override {}
            void ShowExceptions(const std::vector<std::string>&) override {}
        } report;
        CMergeCfg merge(db, report);
        merge.SetFlags(c.file, c.db);
        EXPECT_EQ(merge.adjustExactAudioBw, c.adjust);
        EXPECT_EQ(merge.migrateMimeTypes, c.migrate);
    }
}
} // namespace
