// The wizard model without windows: page order, Back, the button states after each click, what
// the launcher puts into the wizard, and the pages' own answers.
#include "PellormPages.h"
#include "PellormTestSupport.h"
#include "UserConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include <libpq-fe.h>
#include <pugixml.hpp>
#include <unistd.h>

namespace
{
// A page whose answers the test sets.
class CScriptedPage : public CNewWizPage
{
public:
    // These are the answers to Next and Back: 0 takes the neighbouring page, -1 stays, and another
    // number is the dialog id to jump to. A number that no page has leaves the wizard where it is.
    int next = 0, back = 0;
    bool killActive = true, finish = true, cancel = true;
    // created counts how often the page's window is made, shown how often the page becomes active.
    // The two differ once the user comes back to a page.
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

// One user action and the state expected after it, also when the action was refused and nothing
// moved. The action "start" stands for opening the dialog.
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
    // A page without an entry here keeps 0 for both answers and so follows the plain order.
    std::map<int, std::pair<int, int>> answers; // id -> (OnWizardNext, OnWizardBack)
    std::vector<Step> steps;
};

// In the jump script, Next on 130 answers 138 and skips 136, and Back on 138 answers 130. In the
// first script Finish comes on at the last page, 135, and stays on when Back leads to 134.
// Reaching the first page turns it off, so 134 shows it disabled when entered again from there.
// The result stays 0 until Finish gives 12325 or Cancel gives 2.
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
        // The frame gets plain pointers, so the pages are held here, each allocated by itself:
        // growth of the vector does not move them. Declared before the frame, they are also
        // destroyed after it.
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
            // The trace names the step by number and action, because one script repeats the same
            // action several times and the action alone would not tell which one failed.
            SCOPED_TRACE(::testing::Message() << "step " << index++ << " " << step.action);
            std::string a = step.action;
            // OnInitDialog makes the first page active, so each script begins with this action;
            // without it there is no active page to move from.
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
    // The active page now refuses to be left. All three ways out have to ask it first, and the
    // count on c shows that the third page was not even activated for a moment.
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
    // After one Next, a and b have been created and c has not. If c were asked, its two refusals
    // would stop the Finish and Cancel that are expected to be decided by a.
    c.finish = false; // never shown, so never asked
    c.cancel = false;
    a.finish = false;
    // The active page b agrees, yet a blocks the end: the question goes to the created pages, not
    // just to the one on view.
    frame.OnWizardFinish();
    EXPECT_EQ(frame.Result(), 0) << "a created page refused";
    a.finish = true;
    a.cancel = false;
    frame.OnCancel();
    EXPECT_EQ(frame.Result(), 0) << "a created page kept the wizard open";
    // a still refuses to cancel, but Finish asks a different question, so the wizard can end. The
    // refused Cancel before it must have left the wizard usable.
    frame.OnWizardFinish();
    EXPECT_EQ(frame.Result(), CNewWizDialog::ID_WIZFINISH);
    EXPECT_EQ(c.created, 0);
}

// Takes the place of the message boxes and returns at once. The answer to a question can be set by
// the test, and exceptions go into the same list as messages, with a prefix, so that one list
// shows everything the user was told.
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
        // With 0 no radio button is clicked at all, and the launcher must then build the same
        // pages as for 1008, the backup.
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
        // The ids are collected in page order and compared as a whole, so a page too many, too few
        // or out of place fails alike.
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
    // With nothing to select, Next must leave the server page in place and say why, once.
    frame.OnWizardNext();
    EXPECT_EQ(frame.GetActivePage(), &launcher.serverPage);
    ASSERT_EQ(prompt.messages.size(), 1u);
    EXPECT_EQ(prompt.messages[0], "Please select the SQL Server running KVB Database");

    WriteFile(dir.File("kestromCfg.xml"),
              "<KVB><Database dataSource=\"" + dir.File("k.db") + "\" catalog=\"KESTROM_DB_2_0\"/></KVB>");
    // A second launcher and frame are used because the first pair was opened before the
    // configuration file was written.
    CKVBPellormDlg second(prompt);
    second.serverPage.configPath = dir.File("kestromCfg.xml");
    CMainDialog frame2;
    second.BuildWizard(frame2);
    ASSERT_TRUE(frame2.OnInitDialog());
    ASSERT_EQ(second.serverPage.entries.size(), 1u);
    // The file k.db is never created: the entry comes from the configuration alone, and Next
    // accepts it as it is.
    EXPECT_EQ(second.serverPage.entries[0], dir.File("k.db"));
    frame2.OnWizardNext();
    EXPECT_EQ(frame2.serverName, dir.File("k.db"));
    ASSERT_EQ(frame2.GetActivePage(), &second.backupFilePage);

    // An existing backup file: Browse asks, and No keeps Next disabled.
    const std::string existing = dir.File("old.db");
    WriteFile(existing, "x");
    prompt.answer = false;
    // The answer No has to be remembered as a disabled Next button, not just as a closed question.
    second.backupFilePage.OnBrowsed(existing);
    EXPECT_FALSE(frame2.IsNextEnabled());
    // A typed name of an existing file is asked about as well.
    prompt.questions.clear();
    // The frame is called directly, which works although the button is disabled. The page itself
    // must therefore ask again, and with No it must stay.
    frame2.OnWizardNext();
    EXPECT_EQ(prompt.questions.size(), 1u);
    EXPECT_EQ(frame2.GetActivePage(), &second.backupFilePage);
    prompt.answer = true;
    frame2.OnWizardNext();
    EXPECT_EQ(frame2.GetActivePage(), &second.backupPage);
    // The last page works with what the earlier ones collected, so the file and the server have to
    // be handed on when the file page is left.
    EXPECT_EQ(second.backupPage.fileName, existing);
    EXPECT_EQ(second.backupPage.serverName, dir.File("k.db"));
    EXPECT_TRUE(frame2.IsFinishEnabled());
}

TEST(WizardModel, VersionGatesAndFlags)
{
    // The gate looks at major and minor but not at the revision: 3.0.5 may go into 3.0.1, while
    // 3.1.0 into 3.0.5 is refused. A database below major 3 is refused whatever the file is, even
    // 1.0.0 into 1.9.9. That check comes first, since 2.1.0 into 2.0.2 gives its message and not
    // the one about a newer file.
    const struct
    {
        CDbVersion file, db;
        // The two flags move independently. Into 3.0.2, a 3.0.0 file sets both and a 3.0.1 file
        // sets just migrate. For a 2.1.0 file, 3.0.1 sets just adjust, 4.0.0 just migrate and
        // 4.0.1 both. So a simple test for a newer database would not give the expected adjust
        // value.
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
        // A refused pair has no merge to prepare, so its flag columns are placeholders and are not
        // checked.
        if (!c.allowed)
            continue;
        // The connection is not opened: SetFlags has to work from the two versions alone.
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

namespace
{
// Swallows the progress reports, so a merge can run without a page. The test reads its outcome
// from the merge object's own error text and exceptions instead.
class CNullReport : public CTaskReport
{
public:
    void Status(const std::string&) override {}
    void Progress(int) override {}
    void Message(const std::string&) override {}
    void ShowExceptions(const std::vector<std::string>&) override {}
};

// A failed step tells the database's reason, and never an account's password hash.
TEST(MergeSteps, AFailedStepNamesItsCauseAndNeverAPasswordHash)
{
    std::string reason;
    auto tdb = MakeTestDatabase("sqlite", &reason);
    ASSERT_TRUE(tdb) << reason;
    CDbConnection c;
    ASSERT_EQ(c.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK);
    CProductDatabase db(c);
    BuildUserConfiguration(db);
    // Saved while the database can still be written. Merging it back into the same database gives
    // the merge valid input, so the failure below comes from the write and not from the file.
    const std::string saved = db.GetUserConfiguration().xml;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(saved.c_str()));
    const std::string hash = doc.document_element()
                                 .child("Accounts")
                                 .find_child_by_attribute("Account", "login", "admin")
                                 .attribute("password")
                                 .value();
    // pugixml returns an empty text when the path does not match. The search for the hash below
    // means something just when there is a real one, since an empty string is found in any text.
    ASSERT_GT(hash.size(), 20u);
    // This SQLite setting makes the connection refuse writes while reads still work. The merge can
    // therefore look things up and fails at a write, with a reason that comes from the database.
    ASSERT_EQ(c.Execute("PRAGMA query_only = 1", {}, nullptr), DB_S_OK);
    CNullReport report;
    CMergeCfg merge(db, report);
    EXPECT_FALSE(merge.MergeConfiguration(saved));
    EXPECT_NE(merge.errorText.find("readonly database"), std::string::npos) << merge.errorText;
    EXPECT_EQ(merge.errorText.find(hash), std::string::npos) << merge.errorText;
    for (const auto& e : merge.exceptions)
        EXPECT_EQ(e.find(hash), std::string::npos) << e;

    // Nor does an account left out for a missing login.
    ASSERT_EQ(c.Execute("PRAGMA query_only = 0", {}, nullptr), DB_S_OK);
    // A new merge object starts with an empty exceptions list, so the count below belongs to this
    // run alone.
    CMergeCfg again(db, report);
    // An account without a login is skipped and noted, and the merge as a whole still succeeds.
    // The note shows the empty login as '' but puts a fixed word in place of the password.
    EXPECT_TRUE(
        again.MergeConfiguration("<KestromUserConfiguration major=\"3\" minor=\"1\" revision=\"0\"><Accounts>"
                                 "<Account password=\"" +
                                 hash + "\"/></Accounts></KestromUserConfiguration>"));
    ASSERT_EQ(again.exceptions.size(), 1u);
    EXPECT_EQ(again.exceptions[0], "Cannot Merge Account with Missing Values: '' '(hidden)'");
}

// The merge page on a message loop of its own, where a box or the exceptions list runs the loop
// while it is open (as a modal dialog does): the list comes first, the last message once it is
// closed, and Finish only after both.
TEST(WizardModel, TheMergeExceptionsComeFirstThenTheLastMessageThenFinish)
{
    std::string reason;
    auto tdb = MakeTestDatabase("sqlite", &reason);
    ASSERT_TRUE(tdb) << reason;
    {
        CDbConnection made; // the database exists: no first passwords to show
        ASSERT_EQ(made.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK);
    }
    CPellormWorkDir dir;
    dir.WriteConfig(*tdb);
    const std::string file = dir.File("old.xml");
    WriteFile(file,
              "<KestromUserConfiguration major=\"3\" minor=\"0\" revision=\"1\"><Services>"
              "<Service name=\"News\" provider_name=\"Self\" type=\"data\" login=\"news\" password=\"x\""
              " mime=\"text/plain\" genre=\"0\" ca_level_name=\"not-used\"/></Services>"
              "</KestromUserConfiguration>");

    // Stands in for the event loop: the poster given to the launcher appends to it, and spin runs
    // the entries in order until none is left.
    std::deque<std::function<void()>> loop;
    auto spin = [&]
    {
        while (!loop.empty())
        {
            // The entry is taken out before it runs, because it may open a box that calls spin
            // again. Left in the queue, it would be run a second time from inside itself.
            auto next = std::move(loop.front());
            loop.pop_front();
            next();
        }
    };
    CMainDialog frame;
    class CModalPrompt : public CPellormPrompt
    {
    public:
        std::function<void()> spin;
        CMainDialog* frame = nullptr;
        std::vector<std::string> events;
        bool listOpen = false;
        void Message(const std::string& text, const std::string&) override
        {
            // The event records two things besides the text: whether the list was still open at
            // that moment and whether Finish was already enabled. Either would change the string
            // and fail the comparison at the end.
            events.push_back((listOpen ? "over the list: " : "") + text +
                             (frame->IsFinishEnabled() ? " [Finish enabled]" : ""));
            spin();
        }
        bool Ask(const std::string&) override { return true; }
        void ShowExceptions(const std::vector<std::string>& list) override
        {
            // The loop runs while the list counts as open, and the event is written after it
            // closes. A message that arrives too early thus stands before the list and carries the
            // "over the list" mark.
            listOpen = true;
            spin();
            listOpen = false;
            events.push_back(std::to_string(list.size()) + " exception(s)" +
                             (frame->IsFinishEnabled() ? " [Finish enabled]" : ""));
        }
    } prompt;
    // The prompt needs the loop and the frame before the launcher makes use of it. The copied
    // function still refers to the one queue above.
    prompt.spin = spin;
    prompt.frame = &frame;
    CKVBPellormDlg launcher(prompt);
    launcher.serverPage.configPath = dir.File("kestromCfg.xml");
    launcher.OnRadio(1011);
    // With false there is no worker thread, so the merge and its reports all run in this thread
    // and the order of events is the same in each run.
    launcher.SetPoster([&](std::function<void()> fn) { loop.push_back(std::move(fn)); }, false);
    launcher.BuildWizard(frame);
    ASSERT_TRUE(frame.OnInitDialog());
    frame.OnWizardNext();
    launcher.mergeFilePage.OnBrowsed(file);
    frame.OnWizardNext();
    ASSERT_EQ(frame.GetActivePage(), &launcher.mergePage);
    launcher.mergePage.OnMergeNow();
    // The reports have been queued by OnMergeNow; nothing after it is shown until the loop runs.
    spin();
    // Neither string ends in the Finish mark, so the button was off during both events. The next
    // line shows that it is enabled after them.
    EXPECT_EQ(prompt.events, (std::vector<std::string>{"1 exception(s)", "Click Finish to Exit."}));
    EXPECT_TRUE(frame.IsFinishEnabled());
}

// The server page: the working folder's database preselected, "Other..." adding another run
// folder's, and an empty list that says why.
TEST(WizardModel, TheServerPageListsTheRunFoldersDatabasesAndTakesAnother)
{
    CPellormWorkDir here, there;
    CRecordingPrompt prompt;
    {
        CKVBPellormDlg launcher(prompt);
        launcher.serverPage.configPath = here.File("kestromCfg.xml");
        CMainDialog frame;
        launcher.BuildWizard(frame);
        ASSERT_TRUE(frame.OnInitDialog());
        EXPECT_TRUE(launcher.serverPage.entries.empty());
        EXPECT_EQ(launcher.serverPage.emptyReason, "no kestromCfg.xml in " + here.path);
        EXPECT_TRUE(prompt.messages.empty()) << "a missing file is told on the page";
    }
    WriteFile(here.File("kestromCfg.xml"),
              "<KVB><Database dataSource=\"" + here.File("a.db") + "\" catalog=\"KESTROM_DB_2_0\"/></KVB>");
    // Another run folder names its database relative to itself.
    WriteFile(there.File("kestromCfg.xml"),
              "<KVB><Database dataSource=\"(local)\" catalog=\"KESTROM_DB_2_0\"/></KVB>");
    CKVBPellormDlg launcher(prompt);
    launcher.serverPage.configPath = here.File("kestromCfg.xml");
    CMainDialog frame;
    launcher.BuildWizard(frame);
    ASSERT_TRUE(frame.OnInitDialog());
    CSelectServerPage& page = launcher.serverPage;
    ASSERT_EQ(page.entries, std::vector<std::string>{here.File("a.db")});
    EXPECT_EQ(page.selection, 0);

    std::string chosen;
    // The function reads chosen at the time of the call, so changing the variable changes the next
    // answer. Empty means that the dialog was cancelled.
    page.chooseConfiguration = [&] { return chosen; };
    // The index one past the last database is the "Other..." entry. With a single database that is
    // 1, and it is still 1 for the second try, since a cancelled choice adds nothing.
    page.OnSelChange(1); // "Other...", cancelled
    EXPECT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.selection, 0);
    chosen = there.File("kestromCfg.xml");
    page.OnSelChange(1);
    ASSERT_EQ(page.entries.size(), 2u);
    // A selection of -1 would turn into a huge index in the cast below, so the test stops here
    // first.
    ASSERT_GE(page.selection, 0);
    EXPECT_EQ(page.entries[static_cast<size_t>(page.selection)], there.File("KESTROM_DB_2_0.db"));
    frame.OnWizardNext();
    // Next hands the selected entry on to the frame, and the path and run folder must both come
    // from the added configuration, not from the one the page started with.
    EXPECT_EQ(frame.server.SqlitePath(), there.File("KESTROM_DB_2_0.db"));
    EXPECT_EQ(frame.server.runFolder, there.path) << "a restore must look at that system's locks";
}

// On PostgreSQL the page adds the server's other Kestrom databases, and only those.
TEST(WizardModel, TheServerPageOffersTheOtherKestromDatabasesOfThePostgresServer)
{
    std::string reason;
    auto mine = MakeTestDatabase("postgres", &reason);
    ASSERT_TRUE(mine) << reason;
    auto other = MakeTestDatabase("postgres", &reason);
    ASSERT_TRUE(other) << reason;
    for (const auto* t : {mine.get(), other.get()})
    {
        CDbConnection c; // creates the schema
        ASSERT_EQ(c.Open(t->dataSource, t->catalog, TestOptions()), DB_S_OK) << c.LastError();
    }
    const char* uri = std::getenv("KESTROM_TEST_PG_URI");
    ASSERT_NE(uri, nullptr);
    // The process id in the name keeps test runs that share one server from creating the same
    // database.
    const std::string plain = "plain_" + std::to_string(getpid());
    // Each statement gets a connection of its own, outside any transaction, as CREATE DATABASE
    // requires. A failed connection gives no result, which libpq treats as an error, so the
    // function returns false. The result and the connection are released in both cases.
    auto sql = [&](const std::string& statement)
    {
        PGconn* conn = PQconnectdb(uri);
        PGresult* res = PQexec(conn, statement.c_str());
        const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        PQfinish(conn);
        return ok;
    };
    ASSERT_TRUE(sql("CREATE DATABASE " + plain));
    CPellormWorkDir dir;
    dir.WriteConfig(*mine);
    CRecordingPrompt prompt;
    CKVBPellormDlg launcher(prompt);
    launcher.serverPage.configPath = dir.File("kestromCfg.xml");
    CMainDialog frame;
    launcher.BuildWizard(frame);
    ASSERT_TRUE(frame.OnInitDialog());
    // The list has been read by now, so the extra database can go before the checks, and a check
    // that fails does not leave it on the server.
    sql("DROP DATABASE " + plain);
    const auto& entries = launcher.serverPage.entries;
    // Each entry names the database it opens, whatever the URI it came with names.
    const std::string server = mine->dataSource.substr(0, mine->dataSource.rfind('/') + 1);
    // Looks for single names instead of comparing the whole list, because the server may hold
    // further databases that belong in it.
    auto listed = [&](const std::string& catalog)
    { return std::find(entries.begin(), entries.end(), server + catalog) != entries.end(); };
    EXPECT_TRUE(listed(mine->catalog));
    EXPECT_TRUE(listed(other->catalog));
    EXPECT_FALSE(listed(plain)) << "a database without Kestrom's schema";
    ASSERT_GE(launcher.serverPage.selection, 0);
    EXPECT_EQ(entries[static_cast<size_t>(launcher.serverPage.selection)], server + mine->catalog);
}

// The label of a PostgreSQL entry is the database it opens (the catalog, in place of the URI's
// own), never with a password.
TEST(WizardModel, APostgresEntryShowsTheDatabaseItOpensWithoutAPassword)
{
    struct Case
    {
        const char* uri;
        const char* catalog;
        const char* shown;
    };
    // The catalog replaces the database in the URI, and one is added where the URI has none; an
    // empty catalog keeps the URI's own. A space is written as %20. The password is cut from the
    // user part as well as from the query, where the parameters around it stay: sslmode and
    // connect_timeout are joined by a single ampersand.
    const Case cases[] = {
        {"postgresql://kestrom@127.0.0.1:5432/kestrom_new", "kestrom_test",
         "postgresql://kestrom@127.0.0.1:5432/kestrom_test"},
        {"postgresql://kestrom@127.0.0.1:5432/kestrom_test", "kestrom_test",
         "postgresql://kestrom@127.0.0.1:5432/kestrom_test"},
        {"postgresql://kestrom@db/kestrom_test", "", "postgresql://kestrom@db/kestrom_test"},
        {"postgresql://kestrom:Secret-1@db:5433/a", "b", "postgresql://kestrom@db:5433/b"},
        {"postgres://db", "station one", "postgres://db/station%20one"},
        {"postgresql://k@db/a?sslmode=require&password=Secret-2&connect_timeout=5", "b",
         "postgresql://k@db/b?sslmode=require&connect_timeout=5"},
    };
    for (const Case& c : cases)
    {
        CPellormServer server{c.uri, c.catalog, {}};
        EXPECT_EQ(server.DisplayName(), c.shown) << c.uri << " " << c.catalog;
    }
}
} // namespace
