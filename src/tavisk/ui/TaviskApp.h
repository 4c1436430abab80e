// The console's application object and main window: the shell around the logic of the library.
#pragma once

#include "LogDataThread.h"
#include "LogModel.h"
#include "RecentFileList.h"
#include "ServiceControl.h"
#include "SetupModels.h"
#include "SystemControl.h"

#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QDialog;
class QLabel;
class QLineEdit;
class QListWidget;
class QPrinter;
class QToolBar;
class QSystemTrayIcon;
class QTimer;
class QMenu;
class CMainFrame;

struct TaviskPreferences
{
    bool dontShow = false;
    bool runAtStart = false;
    bool displayFromFile = false;
    int numLineDisplay = 1000;
};

class CTaviskApp : public QObject
{
    Q_OBJECT
public:
    // programDir: where administrator, corvane, brenmoor and nimbrel lie (the console's own
    // folder by default); the programs run in the console's current directory.
    explicit CTaviskApp(QString programDir);
    ~CTaviskApp() override;

    // Reads the preferences, builds the window and the tray icon, starts the receiver.
    bool InitInstance();
    void ExitInstance();

    // In quiet mode (tests) message boxes are not shown: the text is kept and questions get
    // the answer set here.
    void SetQuiet(bool quiet, QMessageBox::StandardButton answer = QMessageBox::Yes)
    {
        m_quiet = quiet;
        m_quietAnswer = answer;
    }
    const QString& LastMessage() const { return m_lastMessage; }
    int MessageCount() const { return m_messageCount; }
    void Message(const QString& text, QMessageBox::Icon icon = QMessageBox::Warning);
    bool Ask(const QString& text);

    void OnStartStop();
    bool StartPrograms();
    void StopPrograms(bool ask);
    void OnSetupSystem();
    void OnSetupLogging();
    void OnSetupPreferences();
    void OnAppExit();
    // Leaves the console as a confirmed Exit does (also on SIGTERM): the main window lets itself
    // be closed from now on.
    void Quit();
    bool Quitting() const { return m_quitting; }
    void OnAppAbout();

    bool IsRunning() const { return m_system->IsRunning(); }
    bool DisplayState();
    void StartReceiver();
    void StopReceiver();
    bool ReceiverRunning() const { return m_receiver && m_receiver->IsRunning(); }

    CLogModel& Model() { return m_model; }
    CLogInbox& Inbox() { return m_inbox; }
    CSystemControl& System() { return *m_system; }
    CServiceControl& Service() { return *m_service; }
    TaviskPreferences& Preferences() { return m_prefs; }
    CMainFrame* MainFrame() { return m_frame.get(); }
    CRecentFileList& RecentFiles() { return m_recent; }
    QSystemTrayIcon* Tray() { return m_tray; }

private:
    void ReadPreferences();
    void WritePreferences();
    void UpdateTray();

    QString m_programDir;
    TaviskPreferences m_prefs;
    CRecentFileList m_recent;
    bool m_prefsRead = false;
    bool m_quiet = false;
    QMessageBox::StandardButton m_quietAnswer = QMessageBox::Yes;
    QString m_lastMessage;
    int m_messageCount = 0;
    bool m_quitting = false;
    bool m_cfgWarned = false;
    bool m_display = true;
    CLogModel m_model;
    CLogInbox m_inbox;
    std::unique_ptr<CLogDataThread> m_receiver;
    std::unique_ptr<CSystemControl> m_system;
    std::unique_ptr<CServiceControl> m_service;
    std::unique_ptr<CMainFrame> m_frame;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_trayMenu = nullptr;
};

// Runs once the console's main window exists (a test's probe sets it); nothing by default.
void SetTaviskConsoleReady(std::function<void(CTaviskApp&)> ready);

class CMainFrame : public QMainWindow
{
    Q_OBJECT
public:
    explicit CMainFrame(CTaviskApp& app);
    ~CMainFrame() override;

    // Takes what the receiver delivered into the model and the list.
    void DrainInbox();
    void SetToolbarState(bool running, bool display);
    void SyncList();
    // The first pane of the status bar; it stays while menu help passes over it.
    void SetPaneText(const QString& text);
    QString PaneText() const;

    QListWidget* List() { return m_list; }
    QToolBar* ToolBar() { return m_toolbar; }
    QAction* ViewToolbar() { return m_viewToolbar; }
    QAction* ViewStatusBar() { return m_viewStatusBar; }
    // The caps, num and scroll lock indicators of the status bar.
    QLabel* LockIndicator(int which) { return m_locks[which]; }
    void OnEraseLog();
    void OnDisplayLog();
    // Opens the modeless find dialog (or brings it up), preset with the last text searched.
    void OnFind();
    QDialog* FindDialog() { return m_findDialog; }
    QLineEdit* FindEdit() { return m_findEdit; }
    // Searches from the last find position; false when nothing holds the text.
    bool FindNext(const QString& text);
    bool SaveTo(const QString& path);
    // Loads a log file into the list, as Open and the recent-file entries do.
    bool OpenFile(const QString& path);
    void OnFileOpen();
    void OnFileSave();
    void OnFileSaveAs();
    void OnFilePrint();
    void OnPrintSetup();
    // Prints the list into a PDF file; false with the reason in the app's last message.
    bool PrintToPdf(const QString& path);
    void OnPrintPreview();
    // The title printed at the right of each page's head: the file last opened or saved.
    QString PrintSubtitle() const { return windowFilePath(); }
    void UpdateRecentFiles();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetLock(int which, bool on);
    bool PrintInto(QPrinter& printer);

    CTaviskApp& m_app;
    QListWidget* m_list = nullptr;
    QTimer* m_timer = nullptr;
    QToolBar* m_toolbar = nullptr;
    QAction* m_startStop = nullptr;
    QAction* m_display = nullptr;
    QAction* m_open = nullptr;
    QAction* m_viewToolbar = nullptr;
    QAction* m_viewStatusBar = nullptr;
    QAction* m_recentPlaceholder = nullptr;
    QAction* m_recentActions[CRecentFileList::kDefaultSize] = {};
    QLabel* m_pane = nullptr;
    QLabel* m_locks[3] = {};
    bool m_lockOn[3] = {};
    QPointer<QDialog> m_findDialog; // cleared by Qt when the dialog closes
    QPointer<QLineEdit> m_findEdit;
    QString m_findText;
    std::unique_ptr<QPrinter> m_printer;
    QString m_fileName;
    size_t m_shown = 0;
    uint64_t m_shownGeneration = 0;
    // Pixel width of the longest line shown: every row is that wide, so no line is cut.
    int m_widest = 0;
};
