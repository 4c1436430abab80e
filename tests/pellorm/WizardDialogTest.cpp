// The windows under the offscreen platform: every page of every task opens, a backup runs from
// the wizard to its end, and screenshots of the windows are saved for a person to look at.
#include "NamedLock.h"
#include "PellormTestSupport.h"
#include "ui/PellormWidgets.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>

// The font and session-bus libraries keep caches they never free; not ours to chase.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer calls this function by its name at run time and skips leaks whose stack passes
    // through a listed library, one pattern to a line. In a build without the sanitizer it is an
    // ordinary function that nothing calls.
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace
{
QApplication& App()
{
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so all three
    // have to be static.
    static int argc = 1;
    static char name[] = "kestrom_pellorm_ui_tests";
    static char* argv[] = {name, nullptr};
    // The platform is picked when the QApplication is constructed, so the variable must be set
    // before that. A value from the environment wins, which lets the same tests run on another
    // platform.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: Qt's teardown at static destruction time outlives what it needs.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

std::string Screenshot(QWidget& w, const std::string& name)
{
    // One folder per platform: the offscreen and the Xvfb runs may go side by side.
    const std::string folder = std::string(KESTROM_BINARY_DIR) + "/test-output/pellorm-" +
                               QGuiApplication::platformName().toStdString();
    // An existing folder is no error here, so later screenshots and repeated runs simply overwrite
    // their files.
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + name + ".png";
    EXPECT_TRUE(w.grab().save(QString::fromStdString(path))) << path;
    return path;
}

// Takes the place of the message boxes: it notes the texts and returns at once, so no test waits
// for a click. Questions are answered with yes. Messages add up over the life of the object, while
// a new exceptions list replaces the one before.
class CRecordingPrompt : public CPellormPrompt
{
public:
    std::vector<std::string> messages, questions;
    std::vector<std::string> exceptions;
    void Message(const std::string& text, const std::string&) override { messages.push_back(text); }
    bool Ask(const std::string& text) override
    {
        questions.push_back(text);
        return true;
    }
    void ShowExceptions(const std::vector<std::string>& list) override { exceptions = list; }
};

class PellormWindows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Widgets cannot be made without a QApplication, so this comes before anything else.
        App();
        std::string reason;
        m_tdb = MakeTestDatabase("sqlite", &reason);
        ASSERT_TRUE(m_tdb);
        {
            // The block ends the connection before the wizard's pages work on the same database.
            CDbConnection c;
            ASSERT_EQ(c.Open(m_tdb->dataSource, m_tdb->catalog, TestOptions()), DB_S_OK);
            CProductDatabase db(c);
            BuildUserConfiguration(db);
        }
        m_dir.WriteConfig(*m_tdb);
        // The windows run inside the test process, so the private run folder has to be in its own
        // environment, unlike RunPellorm, which changes the child's alone. TearDown takes it out
        // again for the next test.
        setenv("KESTROM_RUN_DIR", m_dir.runDir.c_str(), 1);
    }
    void TearDown() override { unsetenv("KESTROM_RUN_DIR"); }

    std::unique_ptr<CTestDatabase> m_tdb;
    CPellormWorkDir m_dir;
    CRecordingPrompt m_prompt;
};

TEST_F(PellormWindows, EveryPageOfEveryTaskOpens)
{
    // Each row gives the launcher's radio button, a name for traces and files, and the dialog ids
    // of the three pages in order. Page 130, the choice of server, is common to all four tasks.
    const struct
    {
        int radio;
        const char* name;
        int pages[3];
    } tasks[] = {{1008, "backup", {130, 134, 135}},
                 {1009, "restore", {130, 136, 138}},
                 {1010, "save", {130, 139, 140}},
                 {1011, "merge", {130, 141, 142}}};
    for (const auto& task : tasks)
    {
        SCOPED_TRACE(task.name);
        // A new model for each task keeps a selection or file name from leaking into the next one.
        // The prompt is shared, so the check after the loop covers all four.
        CKVBPellormDlg model(m_prompt);
        model.serverPage.configPath = m_dir.File("kestromCfg.xml");
        CLauncherDialog launcher(model);
        launcher.show();
        launcher.Radios()->button(task.radio)->click();
        // The radio ids are consecutive, so the task is the distance from the first: 1010 gives 2,
        // the save.
        EXPECT_EQ(model.SelectedTask(), task.radio - 1008);
        if (task.radio == 1008)
            Screenshot(launcher, "launcher");
        launcher.hide();

        CMainDialog frame;
        model.BuildWizard(frame);
        const std::string file = m_dir.File(std::string(task.name) + ".file");
        // The callback stands in for the file dialog and returns the path at once. It holds file
        // by reference, so file must outlive the wizard.
        CWizardDialog wizard(frame, [&](bool, const std::string&, const std::string&) { return file; });
        wizard.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
        // Three pages are looked at but Next is clicked twice, after pages 0 and 1; on the last
        // page it is disabled.
        for (int i = 0; i < 3; ++i)
        {
            CNewWizPage* active = frame.GetActivePage();
            ASSERT_NE(active, nullptr);
            EXPECT_EQ(active->m_nDialogID, task.pages[i]);
            CPageWidget* widget = wizard.PageWidget(active);
            ASSERT_NE(widget, nullptr);
            EXPECT_TRUE(widget->isVisible());
            if (i == 1)
            {
                // The cast is unchecked and rests on the table above: the middle page of each task
                // is its file page.
                auto* page = static_cast<CFilePageWidget*>(widget);
                if (task.radio == 1009 || task.radio == 1011)
                    WriteFile(file, "x"); // the open dialogs want an existing file
                QTest::mouseClick(page->Browse(), Qt::LeftButton);
                EXPECT_EQ(page->Edit()->text().toStdString(), file);
            }
            Screenshot(wizard, std::string("wizard-") + task.name + "-" + std::to_string(task.pages[i]));
            if (i < 2)
                QTest::mouseClick(wizard.NextButton(), Qt::LeftButton);
        }
        EXPECT_TRUE(wizard.BackButton()->isEnabled());
        EXPECT_FALSE(wizard.NextButton()->isEnabled());
        EXPECT_TRUE(wizard.FinishButton()->isEnabled());
        QTest::mouseClick(wizard.BackButton(), Qt::LeftButton);
        EXPECT_EQ(frame.GetActivePage()->m_nDialogID, task.pages[1]);
        QTest::mouseClick(wizard.CancelButton(), Qt::LeftButton);
        EXPECT_EQ(frame.Result(), CNewWizDialog::IDCANCEL);
        EXPECT_FALSE(wizard.isVisible());
    }
    // gtest evaluates the streamed part just on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(m_prompt.messages.empty()) << m_prompt.messages.front();
}

TEST_F(PellormWindows, ABackupRunsFromTheWizardToItsEnd)
{
    CKVBPellormDlg model(m_prompt);
    model.serverPage.configPath = m_dir.File("kestromCfg.xml");
    model.SetPoster(QtPoster(), true); // the real worker thread, reports through the event loop
    CMainDialog frame;
    model.BuildWizard(frame);
    const std::string file = m_dir.File("wizard-backup.db");
    CWizardDialog wizard(frame, [&](bool, const std::string&, const std::string&) { return file; });
    wizard.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
    QTest::mouseClick(wizard.NextButton(), Qt::LeftButton);
    auto* filePage = static_cast<CFilePageWidget*>(wizard.PageWidget(frame.GetActivePage()));
    QTest::mouseClick(filePage->Browse(), Qt::LeftButton);
    QTest::mouseClick(wizard.NextButton(), Qt::LeftButton);
    // Casting a null pointer gives null, so the check below finds a page without a widget but not
    // a widget of another type.
    auto* page = static_cast<CTaskPageWidget*>(wizard.PageWidget(frame.GetActivePage()));
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(page->NowButton(), Qt::LeftButton);
    // The worker's reports wait in the event queue until qWaitFor runs it. These three checks
    // therefore see the buttons as the click left them, however fast the backup is.
    EXPECT_FALSE(page->NowButton()->isEnabled());
    EXPECT_FALSE(wizard.BackButton()->isEnabled());
    EXPECT_FALSE(wizard.FinishButton()->isEnabled());
    // qWaitFor keeps the event loop turning until the status matches or 20 seconds pass. A plain
    // sleep would not do, since the reports arrive through that loop.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return model.backupPage.status == "Backup completed. Click Finish to exit"; }, 20000))
        << model.backupPage.status;
    EXPECT_EQ(page->StatusLabel()->text().toStdString(), "Backup completed. Click Finish to exit");
    EXPECT_EQ(page->Bar()->value(), 100);
    EXPECT_TRUE(wizard.FinishButton()->isEnabled());
    // Once the backup is done, Finish is the one way out: there is nothing left to go back to or
    // to cancel.
    EXPECT_FALSE(wizard.BackButton()->isEnabled());
    EXPECT_FALSE(wizard.CancelButton()->isEnabled());
    EXPECT_EQ(m_prompt.messages,
              (std::vector<std::string>{"Backup completed sucessfully", "Backup set is valid"}));
    EXPECT_EQ(FileMode(file), 0600u);
    Screenshot(wizard, "wizard-backup-done");
    QTest::mouseClick(wizard.FinishButton(), Qt::LeftButton);
    EXPECT_EQ(frame.Result(), CNewWizDialog::ID_WIZFINISH);
}

TEST_F(PellormWindows, AMergeIsRefusedInTheWindowWhileTheSystemRuns)
{
    const std::string file = m_dir.File("KUC_wizard.xml");
    {
        CDbConnection c;
        ASSERT_EQ(c.Open(m_tdb->dataSource, m_tdb->catalog, TestOptions()), DB_S_OK);
        CProductDatabase db(c);
        // The file is saved before the changes, so a merge that did run would bring back the old
        // password and the old active configuration. The checks at the end of the test rely on
        // that difference.
        WriteFile(file, db.GetUserConfiguration().xml);
        ChangeAfterSave(db);
    }
    // Holding this lock makes the administrator look as if it were running. The object lives to
    // the end of the test, so the lock is still held when the merge is clicked.
    NamedLock administrator("AdministratorMutex");
    ASSERT_TRUE(administrator.TryLock());
    CKVBPellormDlg model(m_prompt);
    model.serverPage.configPath = m_dir.File("kestromCfg.xml");
    model.OnRadio(1011);
    model.SetPoster(QtPoster(), true);
    CMainDialog frame;
    model.BuildWizard(frame);
    CWizardDialog wizard(frame, [&](bool, const std::string&, const std::string&) { return file; });
    wizard.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
    QTest::mouseClick(wizard.NextButton(), Qt::LeftButton);
    QTest::mouseClick(static_cast<CFilePageWidget*>(wizard.PageWidget(frame.GetActivePage()))->Browse(),
                      Qt::LeftButton);
    QTest::mouseClick(wizard.NextButton(), Qt::LeftButton);
    auto* page = static_cast<CTaskPageWidget*>(wizard.PageWidget(frame.GetActivePage()));
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(page->NowButton(), Qt::LeftButton);
    // There is no wait between the click and this check: the refusal has to be complete when the
    // click returns, although a worker thread is configured.
    EXPECT_EQ(m_prompt.messages, std::vector<std::string>{"Merge refused: Administrator is running. Stop the "
                                                          "system before merging the configuration. Click "
                                                          "Finish to exit."});
    EXPECT_EQ(page->StatusLabel()->text().toStdString(), "Merge Aborted!");
    EXPECT_FALSE(page->NowButton()->isEnabled());
    EXPECT_TRUE(wizard.FinishButton()->isEnabled());
    EXPECT_FALSE(wizard.CancelButton()->isEnabled());
    Screenshot(wizard, "wizard-merge-refused");
    QTest::mouseClick(wizard.FinishButton(), Qt::LeftButton);
    EXPECT_EQ(frame.Result(), CNewWizDialog::ID_WIZFINISH);

    // A new connection reads what is really stored: the later password and "Night" show that the
    // refused merge wrote nothing.
    CDbConnection c;
    ASSERT_EQ(c.Open(m_tdb->dataSource, m_tdb->catalog, TestOptions()), DB_S_OK);
    CProductDatabase db(c);
    EXPECT_TRUE(LogsIn(db, "admin", "later-pw"));
    EXPECT_EQ(ActiveConfiguration(db), "Night");
}

TEST_F(PellormWindows, TheServerPageShowsItsDatabasesAndOtherOrWhyThereAreNone)
{
    CPellormWorkDir other;
    WriteFile(other.File("kestromCfg.xml"),
              "<KVB><Database dataSource=\"(local)\" catalog=\"KESTROM_DB_2_0\"/></KVB>");
    {
        CKVBPellormDlg model(m_prompt);
        model.OnRadio(1009);
        model.serverPage.configPath = m_dir.File("kestromCfg.xml");
        CMainDialog frame;
        model.BuildWizard(frame);
        // Besides giving a path, this callback checks what the page asks for: a dialog for
        // opening, not saving, with kestromCfg.xml as suggestion and in the filter.
        CWizardDialog wizard(frame,
                             [&](bool save, const std::string& suggested, const std::string& filter)
                             {
                                 EXPECT_FALSE(save);
                                 EXPECT_EQ(suggested, "kestromCfg.xml");
                                 EXPECT_NE(filter.find("kestromCfg.xml"), std::string::npos) << filter;
                                 return other.File("kestromCfg.xml");
                             });
        wizard.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
        auto* page = static_cast<CServerPageWidget*>(wizard.PageWidget(frame.GetActivePage()));
        ASSERT_NE(page, nullptr);
        // One configured database plus the "Other..." entry, which stays last when the list grows.
        ASSERT_EQ(page->Box()->count(), 2);
        EXPECT_EQ(page->Box()->currentText().toStdString(), m_tdb->dataSource);
        EXPECT_EQ(page->Box()->itemText(1).toStdString(), "Other...");
        EXPECT_FALSE(page->EmptyReason()->isVisible());
        page->Box()->setCurrentIndex(1); // "Other...": the file dialog, then that folder's database
        // setCurrentIndex emits its signal directly, so the callback has run and the list has
        // grown by the time it returns. "(local)" with catalog KESTROM_DB_2_0 is shown as the file
        // KESTROM_DB_2_0.db in the folder of the chosen configuration.
        ASSERT_EQ(page->Box()->count(), 3);
        EXPECT_EQ(page->Box()->currentText().toStdString(), other.File("KESTROM_DB_2_0.db"));
        EXPECT_EQ(page->Box()->itemText(2).toStdString(), "Other...");
        Screenshot(wizard, "wizard-server-listed");
        page->Box()->showPopup();
        // The opened list is a window of its own, which a grab of the wizard would not contain;
        // the short wait lets it be painted.
        QTest::qWait(50);
        Screenshot(*page->Box()->view()->window(), "wizard-server-listed-open");
        page->Box()->hidePopup();
        QTest::mouseClick(wizard.NextButton(), Qt::LeftButton);
        EXPECT_EQ(frame.server.runFolder, other.path);
        QTest::mouseClick(wizard.CancelButton(), Qt::LeftButton);
    }
    {
        CPellormWorkDir empty;
        CKVBPellormDlg model(m_prompt);
        model.serverPage.configPath = empty.File("kestromCfg.xml");
        CMainDialog frame;
        model.BuildWizard(frame);
        // An empty string is what the page receives when the file dialog is cancelled.
        CWizardDialog wizard(frame,
                             [&](bool, const std::string&, const std::string&) { return std::string(); });
        wizard.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
        auto* page = static_cast<CServerPageWidget*>(wizard.PageWidget(frame.GetActivePage()));
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->Box()->count(), 1);
        EXPECT_TRUE(page->EmptyReason()->isVisible());
        EXPECT_EQ(page->EmptyReason()->text().toStdString(), "no kestromCfg.xml in " + empty.path);
        Screenshot(wizard, "wizard-server-empty");
        page->Box()->setCurrentIndex(0); // "Other...", cancelled: nothing changes
        EXPECT_EQ(page->Box()->count(), 1);
        QTest::mouseClick(wizard.NextButton(), Qt::LeftButton);
        // The prompt is shared with the first block, so the newest message is the one to look at.
        EXPECT_EQ(m_prompt.messages.back(), "Please select the SQL Server running KVB Database");
        QTest::mouseClick(wizard.CancelButton(), Qt::LeftButton);
    }
}

TEST_F(PellormWindows, TheMergeExceptionsAndAboutBoxShowTheirTexts)
{
    CMergeCfgExceptionsDlg dialog({"Mime type changed to 'x' for service 'A'", "Genre changed"});
    ASSERT_EQ(dialog.List()->count(), 2);
    // Entries are numbered from 1 with three digits, in the order in which they were given.
    EXPECT_EQ(dialog.List()->item(0)->text().toStdString(), "001. Mime type changed to 'x' for service 'A'");
    EXPECT_EQ(dialog.List()->item(1)->text().toStdString(), "002. Genre changed");
    dialog.show();
    Screenshot(dialog, "merge-exceptions");
    CAboutDlg about;
    about.show();
    Screenshot(about, "about");
    auto texts = CKVBPellormDlg::AboutTexts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "Pellorm");
    // Just the start of the text is compared, so a new version number does not break the test.
    EXPECT_EQ(texts[2].rfind("Kestrom Version ", 0), 0u) << texts[2];
}
} // namespace
