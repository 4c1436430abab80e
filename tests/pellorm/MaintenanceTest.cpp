// Backup and restore through the library and the restore page: a cancel leaves nothing behind,
// a running system refuses the restore before any question, and No keeps the database.
#include "DatabaseBackup.h"
#include "NamedLock.h"
#include "PellormPages.h"
#include "PellormTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace
{
// Runs backup, restore and merge through CDatabaseMaintenance and through the wizard pages, with
// no window or user: one class swallows the progress reports, another records what the pages say
// and gives a preset answer. The fixture fills a database for each back end and sets the lock
// folder, so a NamedLock taken in a test counts as a running program. A page test walks the wizard
// to its last page, presses the button and compares messages, status and database dump. m_conn
// stays open during the refusals and is closed before the restore that is to succeed.
class CQuietReport : public CTaskReport
{
public:
    // Set before the call, so the work finds itself cancelled the first time it asks.
    bool cancel = false;
    void Status(const std::string&) override {}
    void Progress(int) override {}
    void Message(const std::string&) override {}
    void ShowExceptions(const std::vector<std::string>&) override {}
    bool Cancelled() const override { return cancel; }
};

// Messages and questions are kept apart, so a test can show that a refusal came without any
// question being asked.
class CRecordingPrompt : public CPellormPrompt
{
public:
    std::vector<std::string> messages, questions;
    // Given to every question; false plays the user who presses No.
    bool answer = true;
    void Message(const std::string& text, const std::string&) override { messages.push_back(text); }
    bool Ask(const std::string& text) override
    {
        questions.push_back(text);
        return answer;
    }
    void ShowExceptions(const std::vector<std::string>&) override {}
};

class Maintenance : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        std::string reason;
        m_tdb = MakeTestDatabase(GetParam(), &reason);
        ASSERT_TRUE(m_tdb) << reason;
        ASSERT_EQ(m_conn.Open(m_tdb->dataSource, m_tdb->catalog, TestOptions()), DB_S_OK)
            << m_conn.LastError();
        BuildUserConfiguration(m_db);
        m_dir.WriteConfig(*m_tdb);
        // Filled here and not at its declaration, because the data source is known only once the
        // test database is made.
        m_server = {m_tdb->dataSource, m_tdb->catalog, {}};
        setenv("KESTROM_RUN_DIR", m_dir.runDir.c_str(), 1);
    }
    // GoogleTest calls this after a failed body too, so the lock folder of one test does not carry
    // over into the next.
    void TearDown() override { unsetenv("KESTROM_RUN_DIR"); }

    // A restore wizard up to its progress page.
    void OpenRestorePage(CKVBPellormDlg& launcher, CMainDialog& frame, const std::string& file)
    {
        // The steps depend on each other: the configuration path and the choice are set before
        // BuildWizard, the first Next leaves the server page, and the file must be chosen before
        // the second Next. Choice 1009 leads to restorePage, which the check at the end confirms.
        launcher.serverPage.configPath = m_dir.File("kestromCfg.xml");
        launcher.OnRadio(1009);
        launcher.BuildWizard(frame);
        ASSERT_TRUE(frame.OnInitDialog());
        frame.OnWizardNext();
        launcher.restoreFilePage.OnBrowsed(file);
        frame.OnWizardNext();
        ASSERT_EQ(frame.GetActivePage(), &launcher.restorePage);
        EXPECT_EQ(launcher.restorePage.restoreFiles, "[" + file + "]");
    }

    std::unique_ptr<CTestDatabase> m_tdb;
    CDbConnection m_conn;
    CProductDatabase m_db{m_conn};
    CPellormWorkDir m_dir;
    CPellormServer m_server;
};

TEST_P(Maintenance, ACancelledBackupLeavesNoFile)
{
    CQuietReport report;
    report.cancel = true;
    const std::string file = m_dir.File("cancelled.db");
    CMaintenanceOutcome o = CDatabaseMaintenance(m_server).Backup(file, report);
    // A cancel is an outcome of its own: neither a success nor something to find only in an error
    // text.
    EXPECT_TRUE(o.cancelled);
    EXPECT_FALSE(o.Ok());
    // Searches for the name inside each file name, so a partial file such as cancelled.db with an
    // ending added would be found as well.
    for (const auto& e : std::filesystem::directory_iterator(m_dir.path))
        EXPECT_EQ(e.path().filename().string().find("cancelled.db"), std::string::npos) << e.path();
}

// Four presses of the button on the same backup, each with a new wizard: a held lock, the answer
// No, an open session and finally a free database. The first three must leave the dump as it was.
TEST_P(Maintenance, TheRestorePageRefusesARunningSystemAndAsksBeforeReplacing)
{
    const std::string file = m_dir.File("backup.db");
    CQuietReport quiet;
    ASSERT_TRUE(CDatabaseMaintenance(m_server).Backup(file, quiet).Ok());
    ASSERT_GE(m_db.AddServiceProvider("After the backup").status, 0);
    const std::string changed = DumpDatabase(m_conn);
    {
        CRecordingPrompt prompt;
        CKVBPellormDlg launcher(prompt);
        CMainDialog frame;
        OpenRestorePage(launcher, frame, file);
        // Taken after the page is open, so the check has to happen when the button is pressed and
        // not when the wizard starts.
        NamedLock brenmoor("BrenmoorMutex");
        ASSERT_TRUE(brenmoor.TryLock());
        launcher.restorePage.OnRestoreNow();
        EXPECT_TRUE(prompt.questions.empty());
        // Guards the next line, since back() on an empty vector is undefined.
        ASSERT_FALSE(prompt.messages.empty());
        EXPECT_EQ(prompt.messages.back(),
                  "Restore refused: Brenmoor is running. Stop the system before restoring "
                  "the database. Click Finish to exit.");
        EXPECT_EQ(launcher.restorePage.status, "Restore Aborted!");
        EXPECT_TRUE(frame.IsFinishEnabled());
        // After a refusal Finish is the only way on; the button cannot start a second try on this
        // page.
        EXPECT_FALSE(launcher.restorePage.nowEnabled);
    }
    {
        CRecordingPrompt prompt;
        prompt.answer = false;
        CKVBPellormDlg launcher(prompt);
        CMainDialog frame;
        OpenRestorePage(launcher, frame, file);
        launcher.restorePage.OnRestoreNow();
        // The lock of the first block is gone, so the question is reached, and it is asked exactly
        // once.
        EXPECT_EQ(prompt.questions,
                  std::vector<std::string>{
                      "A copy of the database was found on the Server. Overwrite the Database?"});
        EXPECT_EQ(prompt.messages.back(),
                  "Database restore aborted because database already exists. Click Finish to exit.");
    }
    EXPECT_EQ(DumpDatabase(m_conn), changed);
    {
        // No program holds its lock, but one still has the database open (another system's, or
        // one started elsewhere): the database itself refuses.
        CRecordingPrompt prompt;
        CKVBPellormDlg launcher(prompt);
        CMainDialog frame;
        OpenRestorePage(launcher, frame, file);
        // The prompt answers Yes by default, so the run gets past the question and meets the open
        // m_conn. In the block before, No ended it earlier.
        launcher.restorePage.OnRestoreNow();
        ASSERT_FALSE(prompt.messages.empty());
        // rfind with position 0 looks at the start only, so the result 0 means that the message
        // begins with this text.
        EXPECT_EQ(prompt.messages.back().rfind("Restore refused: the database ", 0), 0u)
            << prompt.messages.back();
        EXPECT_NE(prompt.messages.back().find(" is in use"), std::string::npos) << prompt.messages.back();
        EXPECT_EQ(launcher.restorePage.status, "Restore Aborted!");
    }
    EXPECT_EQ(DumpDatabase(m_conn), changed);
    // The last session on the database; with it open the next block would be refused like the one
    // before.
    m_conn.Close();
    {
        CRecordingPrompt prompt;
        CKVBPellormDlg launcher(prompt);
        CMainDialog frame;
        OpenRestorePage(launcher, frame, file);
        launcher.restorePage.OnRestoreNow(); // no poster: the task runs here
        EXPECT_EQ(prompt.messages.back(), "Restore completed sucessfully");
        EXPECT_EQ(launcher.restorePage.status, "Restore completed. Click Finish to exit.");
        EXPECT_TRUE(frame.IsFinishEnabled());
        EXPECT_FALSE(frame.IsCancelEnabled());
    }
    ASSERT_EQ(m_conn.Open(m_tdb->dataSource, m_tdb->catalog, TestOptions()), DB_S_OK);
    // The dump must now differ from the changed state, and the provider added after the backup
    // must be gone.
    EXPECT_NE(DumpDatabase(m_conn), changed);
    EXPECT_EQ(m_db.GetServiceProviders().xml.find("After the backup"), std::string::npos);
}

TEST_P(Maintenance, TheMergePageRefusesARunningSystemAndMergesOnceItIsStopped)
{
    const std::string file = m_dir.File("KUC_before.xml");
    // Written before ChangeAfterSave, so the file holds Day and source-pw while the database goes
    // on to Night and later-pw.
    WriteFile(file, m_db.GetUserConfiguration().xml);
    ChangeAfterSave(m_db);
    const std::string changed = DumpDatabase(m_conn);
    // Returns nothing so that the ASSERT macros, which leave with a plain return, can be used in
    // it. Both blocks take the same steps, and only the lock makes the difference.
    auto merge = [&](CRecordingPrompt& prompt, CKVBPellormDlg& launcher, CMainDialog& frame)
    {
        launcher.serverPage.configPath = m_dir.File("kestromCfg.xml");
        launcher.OnRadio(1011);
        launcher.BuildWizard(frame);
        ASSERT_TRUE(frame.OnInitDialog());
        frame.OnWizardNext();
        launcher.mergeFilePage.OnBrowsed(file);
        frame.OnWizardNext();
        ASSERT_EQ(frame.GetActivePage(), &launcher.mergePage);
        launcher.mergePage.OnMergeNow(); // no poster: the task runs here
        ASSERT_FALSE(prompt.messages.empty());
        EXPECT_TRUE(frame.IsFinishEnabled());
        EXPECT_FALSE(frame.IsCancelEnabled());
        EXPECT_FALSE(launcher.mergePage.nowEnabled);
    };
    {
        CRecordingPrompt prompt;
        CKVBPellormDlg launcher(prompt);
        CMainDialog frame;
        NamedLock corvane("CorvaneMutex");
        ASSERT_TRUE(corvane.TryLock());
        merge(prompt, launcher, frame);
        // The whole list is compared, so the refusal must be the only message shown.
        EXPECT_EQ(prompt.messages,
                  std::vector<std::string>{"Merge refused: Corvane is running. Stop the system "
                                           "before merging the configuration. Click Finish to exit."});
        EXPECT_EQ(launcher.mergePage.status, "Merge Aborted!");
    }
    EXPECT_EQ(DumpDatabase(m_conn), changed);
    EXPECT_EQ(ActiveConfiguration(m_db), "Night");
    {
        CRecordingPrompt prompt;
        CKVBPellormDlg launcher(prompt);
        CMainDialog frame;
        // m_conn is still open, which does not stop a merge as it stops a restore.
        merge(prompt, launcher, frame);
        EXPECT_EQ(prompt.messages.back(), "Configuration Has Been Successfully Merged. Click Finish to Exit");
    }
    EXPECT_TRUE(LogsIn(m_db, "admin", "source-pw"));
    EXPECT_EQ(ActiveConfiguration(m_db), "Day");
}

INSTANTIATE_TEST_SUITE_P(Backends, Maintenance, ::testing::Values("sqlite", "postgres"));

TEST(SqliteMaintenance, TheLiveDatabaseFileIsNeitherBackupTargetNorSource)
{
    std::string reason;
    auto tdb = MakeTestDatabase("sqlite", &reason);
    CDbConnection conn;
    ASSERT_EQ(conn.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK);
    const std::string before = DumpDatabase(conn);
    CPellormServer server{tdb->dataSource, tdb->catalog, {}};
    CQuietReport quiet;
    CDatabaseMaintenance maintenance(server);
    // The target is the file being read, so a backup that went ahead would write over its own
    // source. The refusal belongs to the phase Work.
    CMaintenanceOutcome o = maintenance.Backup(server.SqlitePath(), quiet);
    EXPECT_EQ(o.phase, CMaintenanceOutcome::Work);
    EXPECT_NE(o.error.find("is the database itself"), std::string::npos) << o.error;
    conn.Close();
    CPellormWorkDir dir;
    setenv("KESTROM_RUN_DIR", dir.runDir.c_str(), 1);
    // The callback says yes to everything, so the refusal cannot come from an answer. It has to
    // come in the phase Lookup, before anything is replaced.
    o = maintenance.Restore(server.SqlitePath(), quiet, [](const std::string&) { return true; });
    unsetenv("KESTROM_RUN_DIR");
    EXPECT_EQ(o.phase, CMaintenanceOutcome::Lookup);
    ASSERT_EQ(conn.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK);
    EXPECT_EQ(DumpDatabase(conn), before);
}
} // namespace
