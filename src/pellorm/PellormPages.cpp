/*
 * Holds the pages of a database maintenance wizard and the launcher that picks them. The
 * launcher's radio choice selects one of four tasks, and BuildWizard() adds a server page, a file
 * page and a progress page for it. Pages hand data on through Frame(): the server page leaves the
 * chosen server there, the file page a path, and the progress page reads them when it becomes
 * active. Its Now handler calls BeginTask(), starts the work through runner, and a finishing
 * callback calls EndTask() and, where needed, turns the outcome into messages.
 */
#include "PellormPages.h"

#include "ComponentVersion.h"
#include "SystemLocks.h"
#include "UserConfigFile.h"
#include "UserConfiguration.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace
{
constexpr const char* kCaption = "KVBPellorm";
} // namespace

// --- server page

bool CSelectServerPage::OnCreatePage()
{
    std::string error;
    servers.clear();
    entries.clear();
    selection = -1;
    serverName.clear();
    std::vector<CPellormServer> found = ListServers(configPath, &error);
    emptyReason = found.empty() ? error : std::string();
    // A file that is there but unreadable deserves a box; a missing one is told on the page.
    if (!error.empty() && IsExistingFile(configPath))
        m_prompt.Message(error, kCaption);
    // An empty list still lets the page open, with emptyReason set and the "Other..." row left for
    // choosing another file.
    if (found.empty())
        return true;
    // A copy, not a reference: push_back() may move the vector's elements, and Add() needs this
    // server after the loop.
    const CPellormServer configured = found.front();
    for (auto& other : ListOtherKestromDatabases(configured))
        found.push_back(std::move(other));
    // The working folder's own database is the one preselected.
    Add(found, &configured);
    return true;
}

// Merges list into servers without duplicates and rebuilds entries, so that entries[i] is the name
// of servers[i] and OnWizardNext() can use one index for both. Earlier servers are kept, which
// lets AddConfiguration() put another folder's databases beside those already listed.
void CSelectServerPage::Add(const std::vector<CPellormServer>& list, const CPellormServer* chosen)
{
    auto same = [](const CPellormServer& a, const CPellormServer& b)
    { return a.DisplayName() == b.DisplayName() && a.runFolder == b.runFolder; };
    for (const auto& s : list)
        if (std::none_of(servers.begin(), servers.end(), [&](const CPellormServer& t) { return same(s, t); }))
            servers.push_back(s);
    std::sort(servers.begin(), servers.end(),
              [](const CPellormServer& a, const CPellormServer& b) {
                  return std::make_pair(a.DisplayName(), a.runFolder) <
                         std::make_pair(b.DisplayName(), b.runFolder);
              });
    entries.clear();
    for (const auto& s : servers)
        entries.push_back(s.DisplayName());
    // Row 0 is the fallback when chosen is null. Otherwise chosen is looked up after the sort,
    // which may have moved it: B and A become A, B, so a chosen B gives selection 1.
    selection = entries.empty() ? -1 : 0;
    for (size_t i = 0; chosen && i < servers.size(); ++i)
        if (same(servers[i], *chosen))
            selection = static_cast<int>(i);
    serverName = selection < 0 ? std::string() : entries[static_cast<size_t>(selection)];
    if (!entries.empty())
        emptyReason.clear();
}

bool CSelectServerPage::AddConfiguration(const std::string& path)
{
    std::string error;
    std::vector<CPellormServer> found = ListServers(path, &error);
    // On failure servers, entries and selection stay as they were.
    if (found.empty())
    {
        m_prompt.Message(error.empty() ? path + " names no database" : error, kCaption);
        return false;
    }
    const CPellormServer configured = found.front();
    for (auto& other : ListOtherKestromDatabases(configured))
        found.push_back(std::move(other));
    Add(found, &configured);
    return true;
}

void CSelectServerPage::OnSelChange(int index)
{
    // The "Other..." row follows the last entry: with three entries, 0 to 2 are servers and 3
    // opens the chooser. With no entries it is row 0.
    if (index == static_cast<int>(entries.size()))
    {
        // "Other...": the operator picks another run folder's file; cancelled, nothing changes.
        const std::string chosen = chooseConfiguration ? chooseConfiguration() : std::string();
        if (!chosen.empty())
            AddConfiguration(chosen);
        Changed();
        return;
    }
    selection = index;
    if (index >= 0 && index < static_cast<int>(entries.size()))
        serverName = entries[static_cast<size_t>(index)];
}

int CSelectServerPage::OnWizardNext()
{
    if (selection < 0 || selection >= static_cast<int>(entries.size()))
    {
        m_prompt.Message("Please select the SQL Server running KVB Database", kCaption);
        return -1;
    }
    serverName = entries[static_cast<size_t>(selection)];
    Frame().serverName = serverName;
    Frame().server = servers[static_cast<size_t>(selection)];
    return 0;
}

// --- progress pages in common

bool CTaskPage::OnQueryCancel()
{
    // A running task is only asked to stop here. Returning false makes the frame's OnCancel() give
    // up, so the wizard stays open while the task winds down; with nothing running, Cancel may
    // close it.
    if (!runner.Running())
        return true;
    runner.Cancel();
    Status("Cancelling...");
    return false;
}

// Prepares the page for a single run. nowEnabled goes false and EndTask() does not set it again,
// so a second click on the Now button returns at once and OnSetActive() leaves the hint alone.
// Every way out after this call must reach EndTask(), or Finish stays disabled.
void CTaskPage::BeginTask(const std::string& hintAfter)
{
    nowEnabled = false;
    hint = hintAfter;
    Frame().EnableBack(false);
    Frame().EnableFinish(false);
    // Cancel stops the running task; the wizard stays until it has stopped.
    Frame().EnableCancel(true);
    Changed();
}

// Success and failure both end here, with Finish as the way out. Back stays as BeginTask() left
// it, disabled.
void CTaskPage::EndTask()
{
    Frame().EnableCancel(false);
    Frame().EnableFinish(true);
    Changed();
}

// --- backup

std::string CBackUpDlg::DefaultName() const
{
    return DefaultBackupFileName(std::time(nullptr));
}

// An empty chosen keeps the old name, which is then checked again. A yes is remembered in
// m_confirmed, so that OnWizardNext() does not ask twice about the same file; a no clears it and
// disables Next.
void CBackUpDlg::OnBrowsed(const std::string& chosen)
{
    if (!chosen.empty())
        fileName = chosen;
    bool allow = !IsExistingFile(fileName) || m_prompt.Ask("This backup file exists, overwrite?");
    m_confirmed = allow ? fileName : std::string();
    Frame().EnableNext(allow);
}

int CBackUpDlg::OnWizardNext()
{
    if (fileName.empty())
    {
        m_prompt.Message("Please select a location to create BackUp file", kCaption);
        return -1;
    }
    // A typed name of an existing file is asked about too: nothing is replaced unasked.
    if (IsExistingFile(fileName) && fileName != m_confirmed)
    {
        if (!m_prompt.Ask("This backup file exists, overwrite?"))
            return -1;
        m_confirmed = fileName;
    }
    Frame().filePath = fileName;
    return 0;
}

bool CBackupPrgDlg::OnCreatePage()
{
    // The frame calls OnSetActive() again after showing the page. Calling it here as well fills
    // the fields before the window is first shown.
    OnSetActive();
    return true;
}

void CBackupPrgDlg::OnSetActive()
{
    serverName = Frame().serverName;
    fileName = Frame().filePath;
    if (nowEnabled)
        hint = "To change the above settings use Back button. To back up database click BackUp Now";
    Changed();
}

void CBackupPrgDlg::OnBackUpNow()
{
    if (!nowEnabled)
        return;
    BeginTask(" ");
    // The task gets its own copies of server and file, so it does not depend on page fields while
    // it runs. Its result goes into m_outcome, which the finishing callback reads.
    CPellormServer server = Frame().server;
    std::string file = fileName;
    runner.Start(
        [this, server, file](CTaskReport& r) { m_outcome = CDatabaseMaintenance(server).Backup(file, r); },
        *this,
        [this]
        {
            const CMaintenanceOutcome& o = m_outcome;
            if (o.Ok())
            {
                Message("Backup completed sucessfully");
                Message("Backup set is valid");
                Frame().EnableBack(false);
                EndTask();
                Status("Backup completed. Click Finish to exit");
                return;
            }
            // The check follows the writing, so a failure in Verify still means that the backup
            // itself was completed.
            if (o.phase == CMaintenanceOutcome::Verify)
                Message("Backup completed sucessfully");
            if (o.phase == CMaintenanceOutcome::Lookup)
                Message("The KVB database was not found on this Server, please select the correct SQL "
                        "Server and try again.");
            Message(o.error);
            switch (o.phase)
            {
            case CMaintenanceOutcome::Login:
                Message("Error in Login. Click Finish to exit.");
                break;
            case CMaintenanceOutcome::Lookup:
                Message("Error in finding the KVB Database. Click Finish to exit.");
                break;
            case CMaintenanceOutcome::Verify:
                Message("Error in checking back up file. Click Finish to exit.");
                break;
            default:
                Message(o.cancelled ? "Backup cancelled; no backup file was written. Click Finish to exit."
                                    : "Error in Backup. Click Finish to exit.");
                break;
            }
            if (o.phase != CMaintenanceOutcome::Verify)
                Status("Backup Aborted!");
            EndTask();
            Message("Backup set is not valid, please create another backup set.");
            Status("Backup set is not valid.");
        });
}

// --- restore

void CRestoreFileDlg::OnBrowsed(const std::string& chosen)
{
    if (!chosen.empty())
        fileName = chosen;
    if (!IsExistingFile(fileName))
        m_prompt.Message("Restore file not found", kCaption);
}

int CRestoreFileDlg::OnWizardNext()
{
    if (fileName.empty())
    {
        m_prompt.Message("Please select a restore file location", kCaption);
        return -1;
    }
    // OnRestoreNow() takes this pair of brackets off again, so the two places must change
    // together.
    Frame().restoreFiles = "[" + fileName + "]";
    return 0;
}

bool CRestorePrgDlg::OnCreatePage()
{
    OnSetActive();
    return true;
}

void CRestorePrgDlg::OnSetActive()
{
    serverName = Frame().serverName;
    restoreFiles = Frame().restoreFiles;
    if (nowEnabled)
        hint = "To change the above settings use back button. To restore database click Restore Now";
    Changed();
}

void CRestorePrgDlg::OnRestoreNow()
{
    if (!nowEnabled)
        return;
    BeginTask(" ");
    CPellormServer server = Frame().server;
    std::string file = restoreFiles;
    // "[a.bak]" has 7 characters, so substr(1, 5) gives "a.bak". Only the outer pair goes, and the
    // size test keeps front() and back() away from an empty string.
    if (file.size() >= 2 && file.front() == '[' && file.back() == ']')
        file = file.substr(1, file.size() - 2);
    // BeginTask() has already run, so each early exit goes through here to get EndTask() and an
    // enabled Finish button. The finishing callback captures it by copy, because this local may be
    // gone when the callback runs.
    auto aborted = [this](const std::string& text)
    {
        EndTask();
        Message(text);
        Status("Restore Aborted!");
    };
    // Asked here, before the work starts: a running system refuses at once, without a question.
    {
        // The probe lives only in this block, so it no longer exists when the task starts.
        CSystemLocks probe(server.runFolder);
        std::string detail;
        switch (probe.TakeAll(&detail))
        {
        case CSystemLocks::Running:
            return aborted(
                "Restore refused: " + detail +
                " is running. Stop the system before restoring the database. Click Finish to exit.");
        case CSystemLocks::Unusable:
            return aborted("Restore refused: " + detail + ". Click Finish to exit.");
        case CSystemLocks::Taken:
            break;
        }
    }
    bool exists = false;
    std::string error;
    if (!CDatabaseMaintenance(server).DatabaseExists(exists, &error))
    {
        Message(error);
        return aborted("Error in Login. Click Finish to exit.");
    }
    // Asked here rather than inside the task, which may run on another thread. A no ends the run
    // before anything is restored.
    if (exists && !m_prompt.Ask("A copy of the database was found on the Server. Overwrite the Database?"))
        return aborted("Database restore aborted because database already exists. Click Finish to exit.");
    runner.Start(
        [this, server, file](CTaskReport& r) {
            // The overwrite question has been settled by now, so the callback given to Restore()
            // simply answers yes.
            m_outcome =
                CDatabaseMaintenance(server).Restore(file, r, [](const std::string&) { return true; });
        },
        *this,
        [this, aborted]
        {
            const CMaintenanceOutcome& o = m_outcome;
            if (o.Ok())
            {
                Message("Restore completed sucessfully");
                EndTask();
                Status("Restore completed. Click Finish to exit.");
                return;
            }
            // Refusals and a cancel have their own texts and return early. What is left is an
            // error of the work itself, so o.error is shown before the closing line.
            if (o.phase == CMaintenanceOutcome::Refused || o.phase == CMaintenanceOutcome::LockFolder)
                return aborted("Restore refused: " + o.error + ". Click Finish to exit.");
            if (o.cancelled)
                return aborted("Restore cancelled; the database is as it was. Click Finish to exit.");
            Message(o.error);
            aborted(o.phase == CMaintenanceOutcome::Login ? "Error in Login. Click Finish to exit."
                                                          : "Error in Restore. Click Finish to exit.");
        });
}

// --- save

std::string CSaveCfgDlg::DefaultName() const
{
    return DefaultConfigurationFileName(std::time(nullptr));
}

void CSaveCfgDlg::OnBrowsed(const std::string& chosen)
{
    if (!chosen.empty())
        fileName = chosen;
    nextAllowed =
        !IsExistingFile(fileName) || m_prompt.Ask("This user configuration file exists, overwrite?");
    m_confirmed = nextAllowed ? fileName : std::string();
    Frame().EnableNext(nextAllowed);
}

int CSaveCfgDlg::OnWizardNext()
{
    if (fileName.empty())
    {
        m_prompt.Message("Please select a location to create user configuration file", kCaption);
        return -1;
    }
    if (IsExistingFile(fileName) && fileName != m_confirmed)
    {
        if (!m_prompt.Ask("This user configuration file exists, overwrite?"))
            return -1;
        m_confirmed = fileName;
    }
    Frame().filePath = fileName;
    return 0;
}

bool CSaveCfgPrgDlg::OnCreatePage()
{
    OnSetActive();
    return true;
}

void CSaveCfgPrgDlg::OnSetActive()
{
    serverName = Frame().serverName;
    fileName = Frame().filePath;
    if (nowEnabled)
        hint = "To change the above settings use Back button. To Save Configuration click Save Now";
    Changed();
}

void CSaveCfgPrgDlg::OnSaveNow()
{
    if (!nowEnabled)
        return;
    // Passing hint itself keeps its text during the run, where the backup and restore pages
    // replace theirs with a space.
    BeginTask(hint);
    progress = 0;
    CPellormServer server = Frame().server;
    std::string file = fileName;
    // The task captures copies and not this, so it does not touch the page's fields directly. The
    // callback only resets the buttons and adds no text about the outcome.
    runner.Start([server, file](CTaskReport& r) { SaveUserConfiguration(server, file, r); }, *this,
                 [this] { EndTask(); });
}

// --- merge

void CMergeCfgDlg::OnBrowsed(const std::string& chosen)
{
    if (!chosen.empty())
        fileName = chosen;
    if (!IsExistingFile(fileName))
        m_prompt.Message("Load file not found", kCaption);
}

int CMergeCfgDlg::OnWizardNext()
{
    if (fileName.empty())
    {
        m_prompt.Message("Please select a load file location", "Pellorm");
        return -1;
    }
    Frame().mergeFilePath = fileName;
    return 0;
}

bool CMergeCfgPrgDlg::OnCreatePage()
{
    OnSetActive();
    return true;
}

void CMergeCfgPrgDlg::OnSetActive()
{
    serverName = Frame().serverName;
    fileName = Frame().mergeFilePath;
    if (nowEnabled)
        hint = "To change the above settings use back button. To load configuration click Merge Now";
    Changed();
}

void CMergeCfgPrgDlg::OnMergeNow()
{
    if (!nowEnabled)
        return;
    BeginTask(hint);
    CPellormServer server = Frame().server;
    std::string file = fileName;
    auto refused = [this](const std::string& text)
    {
        EndTask();
        Message(text);
        Status("Merge Aborted!");
    };
    // A running system refuses at once, before the file is read; the task checks again under the
    // locks it holds.
    {
        CSystemLocks probe(server.runFolder);
        std::string detail;
        switch (probe.TakeAll(&detail))
        {
        case CSystemLocks::Running:
            return refused(
                "Merge refused: " + detail +
                " is running. Stop the system before merging the configuration. Click Finish to exit.");
        case CSystemLocks::Unusable:
            return refused("Merge refused: " + detail + ". Click Finish to exit.");
        case CSystemLocks::Taken:
            break;
        }
    }
    runner.Start(
        [this, server, file](CTaskReport& r) { m_result = MergeUserConfiguration(server, file, r); }, *this,
        [this, refused]
        {
            // Only the two refusals add their text here; other outcomes, good or bad, just reset
            // the buttons.
            if (m_result.outcome == CMergeResult::Refused || m_result.outcome == CMergeResult::LockFolder)
                return refused("Merge refused: " + m_result.error + ". Click Finish to exit.");
            EndTask();
        });
}

// --- launcher

CKVBPellormDlg::CKVBPellormDlg(CPellormPrompt& prompt)
    : serverPage(prompt), backupFilePage(prompt), backupPage(prompt), restoreFilePage(prompt),
      restorePage(prompt), saveFilePage(prompt), savePage(prompt), mergeFilePage(prompt), mergePage(prompt)
{
}

// The choice has two levels: database picks the group, and backup or save picks within it. The
// other group's flag is left alone: after 1009 and then 1010, backup is still false, but
// SelectedTask() looks at save and returns Save. An unknown control changes nothing.
void CKVBPellormDlg::OnRadio(int control)
{
    switch (control)
    {
    case 1008:
        database = true;
        backup = true;
        break;
    case 1009:
        database = true;
        backup = false;
        break;
    case 1010:
        database = false;
        save = true;
        break;
    case 1011:
        database = false;
        save = false;
        break;
    default:
        break;
    }
}

CKVBPellormDlg::Task CKVBPellormDlg::SelectedTask() const
{
    if (database)
        return backup ? Backup : Restore;
    return save ? Save : Merge;
}

// The order of the calls is the page order. The progress page must come last, because the frame
// enables Finish on reaching its last page. The pages are members of this object and the frame
// keeps only pointers, so this object must outlive the frame's use of them. Pages are only added,
// so the frame should have none yet.
void CKVBPellormDlg::BuildWizard(CMainDialog& frame)
{
    frame.AddPage(&serverPage, 130);
    switch (SelectedTask())
    {
    case Backup:
        frame.AddPage(&backupFilePage, 134);
        frame.AddPage(&backupPage, 135);
        break;
    case Restore:
        frame.AddPage(&restoreFilePage, 136);
        frame.AddPage(&restorePage, 138);
        break;
    case Save:
        frame.AddPage(&saveFilePage, 139);
        frame.AddPage(&savePage, 140);
        break;
    case Merge:
        frame.AddPage(&mergeFilePage, 141);
        frame.AddPage(&mergePage, 142);
        break;
    }
}

void CKVBPellormDlg::SetPoster(CPoster poster, bool threaded)
{
    // These four progress pages are the ones given a poster; a new task page must join this list
    // to get one.
    for (CTaskPage* p : std::initializer_list<CTaskPage*>{&backupPage, &restorePage, &savePage, &mergePage})
        p->runner.SetPoster(poster, threaded);
}

std::vector<std::string> CKVBPellormDlg::AboutTexts()
{
    CComponentVersion version(COMPONENT_PELLORM, __DATE__, __TIME__, __FILE__);
    // The build and version texts share static buffers: copy each before the next call.
    std::vector<std::string> texts;
    texts.emplace_back(version.GetComponentName());
    texts.emplace_back(version.GetBuildString());
    texts.emplace_back(version.GetVersionString());
    texts.emplace_back(version.GetCopyright());
    return texts;
}
