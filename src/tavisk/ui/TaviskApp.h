// The console's application object and main window: the shell around the logic of the library.
#pragma once

#include "LogDataThread.h"
#include "LogModel.h"
#include "ServiceControl.h"
#include "SetupModels.h"
#include "SystemControl.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QObject>
#include <QString>

#include <memory>

class QAction;
class QListWidget;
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
    QSystemTrayIcon* Tray() { return m_tray; }

private:
    void ReadPreferences();
    void WritePreferences();
    void UpdateTray();

    QString m_programDir;
    TaviskPreferences m_prefs;
    bool m_prefsRead = false;
    bool m_quiet = false;
    QMessageBox::StandardButton m_quietAnswer = QMessageBox::Yes;
    QString m_lastMessage;
    int m_messageCount = 0;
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

class CMainFrame : public QMainWindow
{
    Q_OBJECT
public:
    explicit CMainFrame(CTaviskApp& app);

    // Takes what the receiver delivered into the model and the list.
    void DrainInbox();
    void SetToolbarState(bool running, bool display);
    void SyncList();

    QListWidget* List() { return m_list; }
    void OnEraseLog();
    void OnDisplayLog();
    // Searches from the last find position; false when nothing holds the text.
    bool FindNext(const QString& text);
    bool SaveTo(const QString& path);
    void OnFileOpen();
    void OnFileSave();
    // Prints the list into a PDF file; false with the reason in the app's last message.
    bool PrintToPdf(const QString& path);
    void OnPrintPreview();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CTaviskApp& m_app;
    QListWidget* m_list = nullptr;
    QTimer* m_timer = nullptr;
    QAction* m_startStop = nullptr;
    QAction* m_display = nullptr;
    QAction* m_open = nullptr;
    QString m_fileName;
    size_t m_shown = 0;
};
