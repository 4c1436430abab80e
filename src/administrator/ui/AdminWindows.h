// Administrator's window: the frame with its two pages, the waiting dialog, the external-client
// dialog and the About box. Thin: the pages show CTarvexPageModel and CKVBPageModel and forward
// clicks; worker threads reach the window only through queued calls.
#pragma once

#include "AdminWindowModel.h"

#include <QDialog>
#include <QMainWindow>

#include <memory>

class CAdministratorApp;
class CLockKeys;
class QCheckBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTimer;
struct CAdminRunOptions;
class Event;

// Message boxes as QMessageBox; the waiting dialog as CWaitDlg. Tests override Message and Ask.
class CWindowPrompt : public IAdminPrompt
{
public:
    explicit CWindowPrompt(QWidget* window) : m_window(window) {}
    bool IsWindowVisible() override;
    void Message(const std::string& text, const std::string& title, Icon icon) override;
    bool Ask(const std::string& text, const std::string& title) override;
    bool WaitForSync(uint64_t generation) override;
    void SetSyncThread(CTarvexCtrlThread* sync) { m_sync = sync; }

protected:
    QWidget* m_window;
    CTarvexCtrlThread* m_sync = nullptr;
};

class CWaitDlg : public QDialog
{
public:
    static constexpr int kTickMs = 3000;
    CWaitDlg(CTarvexCtrlThread& sync, IAdminPrompt& prompt, uint64_t generation, QWidget* parent);
    void OnTimer();

private:
    CWaitModel m_model;
    QLabel* m_text;
    QTimer* m_timer;
};

class CExtClientConnectionDlg : public QDialog
{
public:
    CExtClientConnectionDlg(CAdministratorApp& app, QWidget* parent);
};

class CAboutDlg : public QDialog
{
public:
    explicit CAboutDlg(QWidget* parent);
};

class CTarvexPage : public QWidget
{
public:
    CTarvexPage(CTarvexCtrlThread& sync, IAdminPrompt& prompt, QWidget* parent);
    CTarvexPageModel& Model() { return m_model; }
    // Shows the model.
    void Show();
    void OnSetActive();
    void OnCheckSync(bool dontAsk, bool changed = false);

private:
    CTarvexPageModel m_model;
    QTableWidget* m_channels;
    QLabel* m_mode;
};

class CKVBPage : public QWidget
{
public:
    CKVBPage(CTarvexCtrlThread& sync, IAdminPrompt& prompt, QWidget* parent);
    CKVBPageModel& Model() { return m_model; }
    void Show();
    void OnSetActive();
    // Set by the frame: what Change Configuration does once the configuration is activated.
    std::function<void()> m_onActivated;

private:
    CKVBPageModel m_model;
    QTableWidget* m_channels;
    QTableWidget* m_services;
    QLabel* m_current;
    QLabel* m_configuration;
    QLabel* m_modeText;
    QCheckBox* m_dynamic;
    QPushButton* m_next;
    QPushButton* m_previous;
    QPushButton* m_change;
};

class CMainFrame : public QMainWindow
{
public:
    // prompt: the window's message boxes; its own QMessageBox prompt when null.
    CMainFrame(CAdministratorApp& app, CWindowPrompt* prompt = nullptr);
    ~CMainFrame() override;

    // The application's start-up, its steps in the message pane while the event loop runs between
    // them; "Ready" once it succeeded.
    bool StartUp();
    // After start-up: sessions open the external-client dialog, the stamp timer runs, and (when
    // checkSync) the Tarvex page checks whether the unit is in step.
    void Started(uint32_t statusPeriodMs, bool checkSync);
    void OnExtClient();

    // The status bar's CAP, NUM and SCRL panes from the keyboard's lock keys (a timer keeps them).
    void UpdateIndicators();

    QTabWidget* Sheet() { return m_sheet; }
    CTarvexPage* TarvexPage() { return m_tarvexPage; }
    CKVBPage* KvbPage() { return m_kvbPage; }
    IAdminPrompt& Prompt() { return *m_prompt; }

private:
    CAdministratorApp& m_app;
    std::unique_ptr<CWindowPrompt> m_ownPrompt;
    CWindowPrompt* m_prompt;
    QTabWidget* m_sheet;
    CTarvexPage* m_tarvexPage;
    CKVBPage* m_kvbPage;
    QTimer* m_stamp;
    std::unique_ptr<CLockKeys> m_lockKeys;
    QLabel* m_indicators[3] = {};
    int m_openExtClientDialogs = 0;
};

// The program with its window: start-up, the Qt event loop until the window closes or stop is
// set, shut-down. The exit code as CAdministratorApp::Run gives it.
int RunAdministratorWindow(CAdministratorApp& app, Event& stop, const CAdminRunOptions& options, int argc,
                           char** argv);
