// The wizard's concrete frame and the pages of the four tasks, without widgets. Each page keeps
// the values its controls show; the window copies them in and out and forwards button clicks.
#pragma once

#include "DatabaseBackup.h"
#include "NewWizDialog.h"
#include "PellormServer.h"
#include "TaskReport.h"
#include "TaskRunner.h"
#include "UserConfiguration.h"

#include <functional>
#include <string>
#include <vector>

// Message boxes and questions, shown by the window (or recorded by a test).
class CPellormPrompt
{
public:
    virtual ~CPellormPrompt() = default;
    virtual void Message(const std::string& text, const std::string& caption) = 0;
    virtual bool Ask(const std::string& text) = 0; // Yes / No
    virtual void ShowExceptions(const std::vector<std::string>& exceptions) = 0;
};

// The frame of the tool (dialog 129): the values one page hands to the next.
class CMainDialog : public CNewWizDialog
{
public:
    static constexpr int kPlaceholder = 1007;
    bool OnInitDialog() override
    {
        SetPlaceholderID(kPlaceholder);
        return CNewWizDialog::OnInitDialog();
    }

    std::string serverName;   // what the server page shows
    CPellormServer server;    // the database it names
    std::string filePath;     // backup or save file
    std::string restoreFiles; // "[" + restore file + "]"
    std::string mergeFilePath;
};

// Shared by the pages: the frame they belong to and the prompt.
class CPellormPage : public CNewWizPage
{
public:
    explicit CPellormPage(CPellormPrompt& prompt) : m_prompt(prompt) {}
    CMainDialog& Frame() const { return *static_cast<CMainDialog*>(m_pParent); }
    CPellormPrompt& Prompt() const { return m_prompt; }
    // Tells the window to show the page's values again.
    std::function<void()> onChanged;

protected:
    void Changed()
    {
        if (onChanged)
            onChanged();
    }
    CPellormPrompt& m_prompt;
};

// Dialog 130: the database server. It offers the database of kestromCfg.xml in the working
// folder, the other Kestrom databases on that PostgreSQL server, and, after them, an "Other..."
// entry that takes another run folder's kestromCfg.xml.
class CSelectServerPage : public CPellormPage
{
public:
    using CPellormPage::CPellormPage;
    static constexpr const char* kOtherEntry = "Other...";
    std::string configPath = "kestromCfg.xml";
    std::vector<CPellormServer> servers; // sorted by display name
    std::vector<std::string> entries;    // their display names; "Other..." follows them in the box
    int selection = -1;
    std::string serverName;
    std::string emptyReason; // why no database is listed, shown on the page
    // The "Other..." entry's file dialog: the chosen kestromCfg.xml, or empty when cancelled.
    std::function<std::string()> chooseConfiguration;

    bool OnCreatePage() override; // lists the servers
    int OnWizardNext() override;
    // index entries.size() is "Other...".
    void OnSelChange(int index);
    // Adds the databases of another kestromCfg.xml and selects the one it names; false, with a
    // message, when it names none.
    bool AddConfiguration(const std::string& path);

private:
    // Merges list into servers (a database already listed for the same run folder stays once),
    // sorts them and selects chosen.
    void Add(const std::vector<CPellormServer>& list, const CPellormServer* chosen);
};

// Progress pages share the task runner and the status texts.
class CTaskPage : public CPellormPage, public CTaskReport
{
public:
    using CPellormPage::CPellormPage;
    std::string serverName, fileName, status, hint;
    int progress = 0;
    bool nowEnabled = true; // the "... Now" button
    CTaskRunner runner;

    // CTaskReport, on the window's thread.
    void Status(const std::string& text) override
    {
        status = text;
        Changed();
    }
    void Progress(int percent) override
    {
        // The tasks report only what the bar shows; a verify phase starts it again at 0.
        progress = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
        Changed();
    }
    void Message(const std::string& text) override { m_prompt.Message(text, "KVBPellorm"); }
    void ShowExceptions(const std::vector<std::string>& list) override { m_prompt.ShowExceptions(list); }

    // Cancel while the task runs stops the task and keeps the wizard open.
    bool OnQueryCancel() override;

protected:
    // Disables the task button and the frame's Back and Finish; Cancel stays for the task.
    void BeginTask(const std::string& hintAfter);
    void EndTask();
};

// Dialog 134: the backup file.
class CBackUpDlg : public CPellormPage
{
public:
    using CPellormPage::CPellormPage;
    std::string fileName;
    std::string DefaultName() const;
    // After the file dialog: chosen is the path, empty when it was cancelled.
    void OnBrowsed(const std::string& chosen);
    int OnWizardNext() override;

private:
    std::string m_confirmed; // the existing file the operator agreed to replace
};

// Dialog 135: the backup.
class CBackupPrgDlg : public CTaskPage
{
public:
    using CTaskPage::CTaskPage;
    bool OnCreatePage() override;
    void OnSetActive() override;
    void OnBackUpNow();

private:
    CMaintenanceOutcome m_outcome;
};

// Dialog 136: the restore file (chosen only through Browse).
class CRestoreFileDlg : public CPellormPage
{
public:
    using CPellormPage::CPellormPage;
    std::string fileName;
    void OnBrowsed(const std::string& chosen);
    int OnWizardNext() override;
};

// Dialog 138: the restore.
class CRestorePrgDlg : public CTaskPage
{
public:
    using CTaskPage::CTaskPage;
    std::string restoreFiles;
    bool OnCreatePage() override;
    void OnSetActive() override;
    void OnRestoreNow();

private:
    CMaintenanceOutcome m_outcome;
};

// Dialog 139: the save file.
class CSaveCfgDlg : public CPellormPage
{
public:
    using CPellormPage::CPellormPage;
    std::string fileName;
    bool nextAllowed = true;
    std::string DefaultName() const;
    void OnBrowsed(const std::string& chosen);
    int OnWizardNext() override;

private:
    std::string m_confirmed; // the existing file the operator agreed to replace
};

// Dialog 140: the save.
class CSaveCfgPrgDlg : public CTaskPage
{
public:
    using CTaskPage::CTaskPage;
    bool OnCreatePage() override;
    void OnSetActive() override;
    void OnSaveNow();
};

// Dialog 141: the file to merge (chosen only through Browse).
class CMergeCfgDlg : public CPellormPage
{
public:
    using CPellormPage::CPellormPage;
    std::string fileName;
    void OnBrowsed(const std::string& chosen);
    int OnWizardNext() override;
};

// Dialog 142: the merge.
class CMergeCfgPrgDlg : public CTaskPage
{
public:
    using CTaskPage::CTaskPage;
    bool OnCreatePage() override;
    void OnSetActive() override;
    void OnMergeNow();

private:
    CMergeResult m_result;
};

// The launcher (dialog 102): the task choice, the nine pages and the wizard they make.
class CKVBPellormDlg
{
public:
    explicit CKVBPellormDlg(CPellormPrompt& prompt);

    enum Task
    {
        Backup,
        Restore,
        Save,
        Merge
    };
    // The radio buttons 1008 to 1011.
    void OnRadio(int control);
    Task SelectedTask() const;

    // Adds the server page and the chosen task's two pages to the frame.
    void BuildWizard(CMainDialog& frame);
    // Every page's task reports through the poster (the window's message loop).
    void SetPoster(CPoster poster, bool threaded);

    // About box texts (controls 1034 to 1037).
    static std::vector<std::string> AboutTexts();

    bool database = true, backup = true, save = true;

    CSelectServerPage serverPage;
    CBackUpDlg backupFilePage;
    CBackupPrgDlg backupPage;
    CRestoreFileDlg restoreFilePage;
    CRestorePrgDlg restorePage;
    CSaveCfgDlg saveFilePage;
    CSaveCfgPrgDlg savePage;
    CMergeCfgDlg mergeFilePage;
    CMergeCfgPrgDlg mergePage;
};
