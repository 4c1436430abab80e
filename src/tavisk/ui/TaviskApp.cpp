/*
 * Runs the console: it starts and stops the programs and the logging service, and shows the log
 * texts in a window with an optional tray icon. InitInstance reads the preferences, builds the
 * frame and tray and starts the receiver; ExitInstance undoes this and saves the preferences.
 * CLogDataThread is given the inbox, a 100 ms timer in the frame empties that inbox into the
 * model, and SyncList copies the model's new lines into the list widget. The model is the master
 * copy: finding, saving and printing work on it, and the list must be brought in step after each
 * change.
 */
#include "TaviskApp.h"

#include "AboutDlg.h"
#include "LogPrinter.h"
#include "Logger.h"
#include "SetupDialogs.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace
{
// Where the registry kept them: an INI file with the same key names.
#define TAVISK_SETTINGS(s)                                                                                             \
    QSettings s(QSettings::IniFormat, QSettings::UserScope, "Local AppWizard-Generated Applications", "Kestrom Tavisk")

// Rows of one height (the list keeps 10000 lines cheaply) and one width: that of the longest line
// shown. With uniform sizes the list takes a single row's size hint for all of them, so the hint
// itself must carry the widest line, or every longer line ends in "..." and no scroll bar shows.
class CLogLineDelegate : public QStyledItemDelegate
{
public:
    // The width is held by reference, so the frame can raise m_widest later and the delegate sees
    // it without being told. The int must stay alive as long as the delegate is used.
    CLogLineDelegate(const int& widest, QObject* parent) : QStyledItemDelegate(parent), m_widest(widest) {}

    // For example, a row 220 wide whose text takes 200 has margins of 20; with a widest line of
    // 700 the hint becomes 720. While m_widest is still smaller than the row's own text, the row's
    // own width stands.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        const int text = option.fontMetrics.horizontalAdvance(index.data(Qt::DisplayRole).toString());
        // The same margins as the row measured, around the widest text.
        size.setWidth(std::max(size.width(), size.width() - text + m_widest));
        return size;
    }

private:
    const int& m_widest;
};

// Called by InitInstance, if set, once the window and tray exist but before the receiver and the
// programs are started.
std::function<void(CTaviskApp&)> g_consoleReady;

QIcon StateIcon(bool running)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(running ? QColor(0, 160, 0) : QColor(160, 0, 0));
    return QIcon(pixmap);
}
} // namespace

// Must be called before InitInstance to have an effect, since the function is looked up there
// once.
void SetTaviskConsoleReady(std::function<void(CTaviskApp&)> ready)
{
    g_consoleReady = std::move(ready);
}

// The two controls read the member, not the parameter, which has been moved from by then. That
// holds only while m_programDir is declared ahead of them in the class.
CTaviskApp::CTaviskApp(QString programDir)
    : m_programDir(std::move(programDir)),
      m_system(std::make_unique<CSystemControl>(m_programDir.toStdString())),
      m_service(std::make_unique<CServiceControl>(m_programDir.toStdString()))
{
}

// ExitInstance may already have run by now. The cleared m_prefsRead and m_trayMenu keep the second
// pass from saving the preferences again or deleting the menu twice.
CTaviskApp::~CTaviskApp()
{
    ExitInstance();
}

void CTaviskApp::ReadPreferences()
{
    TAVISK_SETTINGS(s);
    s.beginGroup("Kestrom Tavisk");
    m_prefs.dontShow = s.value("Dont Show", 0).toInt() != 0;
    m_prefs.runAtStart = s.value("Run Kestrom At Start", 0).toInt() != 0;
    m_prefs.displayFromFile = s.value("Display From File", 0).toInt() != 0;
    // A number outside 100 to 10000 is replaced by 1000 and not moved to the nearest bound: both
    // 50 and 20000 give 1000. Text that is no number reads as 0 and ends the same way.
    const int lines = s.value("Num Line Display", 1000).toInt();
    m_prefs.numLineDisplay = lines >= 100 && lines <= 10000 ? lines : 1000;
    s.endGroup();
    // The recent-file list beside the preferences, as File1 (newest) to File4.
    s.beginGroup("Recent File List");
    std::vector<std::string> recent;
    // A slot without an entry gives an empty string, which is handed to Load with the rest.
    for (size_t i = 1; i <= CRecentFileList::kDefaultSize; ++i)
        recent.push_back(s.value(QString("File%1").arg(i)).toString().toStdString());
    m_recent.Load(recent);
    m_prefsRead = true;
}

void CTaviskApp::WritePreferences()
{
    // Without this test, an exit before ReadPreferences ran would overwrite the stored settings
    // with defaults.
    if (!m_prefsRead)
        return;
    TAVISK_SETTINGS(s);
    s.beginGroup("Kestrom Tavisk");
    s.setValue("Dont Show", m_prefs.dontShow ? 1 : 0);
    s.setValue("Run Kestrom At Start", m_prefs.runAtStart ? 1 : 0);
    s.setValue("Display From File", m_prefs.displayFromFile ? 1 : 0);
    s.setValue("Num Line Display", m_prefs.numLineDisplay);
    s.endGroup();
    s.beginGroup("Recent File List");
    s.remove("");
    const std::vector<std::string>& recent = m_recent.Paths();
    // Keys count from 1 and the list from 0, so the first path goes back to File1, where
    // ReadPreferences looks for it.
    for (size_t i = 0; i < recent.size(); ++i)
        s.setValue(QString("File%1").arg(i + 1), QString::fromStdString(recent[i]));
}

// The order matters: the preferences supply the line limit, the recent files the frame shows when
// built, and the choices about showing the window and starting at once.
bool CTaviskApp::InitInstance()
{
    ReadPreferences();
    m_model.SetLimit(m_prefs.numLineDisplay);
    LoggerInit("Tavisk");
    {
        // Save never writes over the service's current log file.
        CLoggerSetup setup;
        std::string path, error;
        // A path that cannot be read is passed over silently here; the console still starts.
        if (setup.ReadLogFilePath(path, error))
            m_model.SetLiveLogPath(path);
    }
    m_frame = std::make_unique<CMainFrame>(*this);
    if (QSystemTrayIcon::isSystemTrayAvailable())
    {
        m_tray = new QSystemTrayIcon(StateIcon(false), this);
        m_tray->setToolTip("Kestrom Tavisk");
        // The tray icon does not take ownership of its context menu, so the menu has no parent and
        // ExitInstance deletes it.
        m_trayMenu = new QMenu;
        // The entries are rebuilt each time the menu opens, so their wording fits the state at
        // that moment.
        connect(m_trayMenu, &QMenu::aboutToShow, this, [this] { UpdateTray(); });
        m_tray->setContextMenu(m_trayMenu);
        UpdateTray();
        m_tray->show();
    }
    // Without a tray the window is the console's only face, so it is always shown.
    if (!m_prefs.dontShow || !m_tray)
        m_frame->show();
    if (g_consoleReady)
        g_consoleReady(*this);
    StartReceiver();
    // Goes through OnStartStop and not StartPrograms, so that the service is started first if it
    // is down.
    if (m_prefs.runAtStart)
        OnStartStop();
    return true;
}

// Safe to repeat: each step either tests its state first or has nothing left to do.
void CTaviskApp::ExitInstance()
{
    // No question is asked here, since the decision to end has been made.
    if (m_system && m_system->IsRunning())
        StopPrograms(false);
    // StopPrograms has done this already if the programs were running; the call is for the case
    // where just the receiver was up.
    StopReceiver();
    WritePreferences();
    // Marks the preferences as saved, so that a second call writes nothing.
    m_prefsRead = false;
    if (m_tray)
        m_tray->hide();
    delete m_trayMenu;
    m_trayMenu = nullptr;
    LoggerShutdown();
}

// Builds the whole menu anew and sets the icon colour. It does nothing without a tray, or after
// ExitInstance has deleted the menu.
void CTaviskApp::UpdateTray()
{
    if (!m_trayMenu)
        return;
    m_trayMenu->clear();
    const bool shown = m_frame && m_frame->isVisible() && !m_frame->isMinimized();
    // The wording is fixed when the menu is built, but the action tests the window again when
    // clicked, as it may have changed in between. A minimized window counts as closed.
    m_trayMenu->addAction(shown ? "Close Kestrom Tavisk" : "Open Kestrom Tavisk", this, [this] {
        if (m_frame->isVisible() && !m_frame->isMinimized())
            m_frame->hide();
        else
        {
            m_frame->showNormal();
            m_frame->activateWindow();
        }
    });
    // Unlike the toolbar button, this entry starts the programs without first starting the
    // service. Stopping asks for confirmation as usual.
    m_trayMenu->addAction(IsRunning() ? "Stop Kestrom" : "Start Kestrom", this, [this] {
        if (IsRunning())
            StopPrograms(true);
        else
            StartPrograms();
    });
    m_trayMenu->addAction("Exit", this, [this] { OnAppExit(); });
    m_trayMenu->addSeparator();
    m_trayMenu->addAction("About", this, [this] { OnAppAbout(); });
    m_tray->setIcon(StateIcon(IsRunning()));
}

// In quiet mode no box opens, so nothing waits for a user; the text and count are still recorded
// for whoever drives the console.
void CTaviskApp::Message(const QString& text, QMessageBox::Icon icon)
{
    m_lastMessage = text;
    ++m_messageCount;
    // Also on standard error, for the terminal or the log of whatever started the console.
    std::fprintf(stderr, "tavisk: %s\n", text.toLocal8Bit().constData());
    if (m_quiet)
        return;
    // The frame's constructor can bring a message through DisplayState before m_frame is assigned;
    // the box then simply has no parent.
    QMessageBox box(icon, "Kestrom Tavisk", text, QMessageBox::Ok, m_frame.get());
    box.exec();
}

// In quiet mode the preset answer is returned at once. Otherwise No is the default button, so
// pressing Enter declines.
bool CTaviskApp::Ask(const QString& text)
{
    m_lastMessage = text;
    if (m_quiet)
        return m_quietAnswer == QMessageBox::Yes;
    return QMessageBox::question(m_frame.get(), "Kestrom Tavisk", text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

// Reads the setting from the file at each call, so a change made elsewhere is seen. If the read
// fails, the last value known is returned.
bool CTaviskApp::DisplayState()
{
    CLoggerSetup setup;
    bool enable = true;
    std::string error;
    if (!setup.ReadLogForwardEnable(enable, error))
    {
        // Asked at every idle update: the warning comes once, not each time.
        if (!m_cfgWarned)
        {
            m_cfgWarned = true;
            Message(QString::fromStdString(error));
        }
        return m_display;
    }
    // A good read rearms the warning, so a later failure is reported again.
    m_cfgWarned = false;
    m_display = enable;
    return enable;
}

// Does nothing if the receiver runs, so InitInstance and each StartPrograms can call it freely.
// After a failure m_receiver is null, and the next call tries again from the start.
void CTaviskApp::StartReceiver()
{
    if (ReceiverRunning())
        return;
    m_receiver = std::make_unique<CLogDataThread>(m_inbox);
    std::string error;
    // A missing forward address goes to the log without a message box; a receiver that fails to
    // start is shown to the user.
    if (!m_receiver->ReadForwardAddress("loggerCfg.xml", error))
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "Log receiver: %s", error.c_str());
        m_receiver.reset();
        return;
    }
    if (!m_receiver->Start(error))
    {
        // Dropped before the box opens, as the box runs an event loop in which other handlers
        // could meet the failed receiver.
        m_receiver.reset();
        Message(QString::fromStdString(error));
    }
}

void CTaviskApp::StopReceiver()
{
    if (m_receiver)
        m_receiver->Stop();
    m_receiver.reset();
}

void CTaviskApp::OnStartStop()
{
    if (IsRunning())
    {
        StopPrograms(true);
        return;
    }
    if (!m_service->IsServiceRunning())
    {
        std::string error;
        // A service that will not start is reported, but the programs are started all the same.
        if (!m_service->StartServiceAndWait(error))
        {
            KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "%s", error.c_str());
            Message(QString::fromStdString(error));
        }
        else
            KLOG(LOGX_LEVEL_INFO, "Start KestromNimbrel Successfully!");
    }
    StartPrograms();
}

bool CTaviskApp::StartPrograms()
{
    StartReceiver();
    const bool display = DisplayState();
    // The logged lines are loaded only if the preference is set and display is enabled. An
    // unreadable path or file raises no message, and the start goes on.
    if (m_prefs.displayFromFile && display)
    {
        CLoggerSetup setup;
        std::string path, error;
        if (setup.ReadLogFilePath(path, error))
        {
            m_model.SetLiveLogPath(path);
            m_model.LoadFile(path, error);
            m_frame->SyncList();
        }
    }
    std::string error;
    m_frame->SetPaneText("Starting Kestrom...");
    // The start runs on the window's own thread and blocks it, hence the wait cursor. It is
    // restored before any message box can open.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool ok = m_system->StartPrograms(error);
    QApplication::restoreOverrideCursor();
    if (!ok)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "%s", error.c_str());
        // The buttons and the pane are put back first, so the window already shows the stopped
        // state behind the error box.
        m_frame->SetToolbarState(false, display);
        m_frame->SetPaneText("Ready");
        Message(QString::fromStdString(error), QMessageBox::Critical);
        return false;
    }
    m_frame->SetToolbarState(true, display);
    m_frame->SetPaneText("Kestrom is running...");
    UpdateTray();
    return true;
}

// The programs go first, then the receiver, and the inbox is drained last. Texts that arrived up
// to the stop so still reach the list at once.
void CTaviskApp::StopPrograms(bool ask)
{
    if (ask && !Ask("Are you sure that you want to stop Kestrom?"))
        return;
    m_system->StopPrograms();
    StopReceiver();
    if (m_frame)
    {
        m_frame->DrainInbox();
        // DisplayState is read afresh, as the setting may have changed during the run.
        m_frame->SetToolbarState(false, DisplayState());
        m_frame->SetPaneText("Ready");
    }
    UpdateTray();
}

void CTaviskApp::OnSetupSystem()
{
    CGenSetupDialog dialog("kestromCfg.xml", m_frame.get());
    // An unreadable file gives a warning, but the dialog still opens; its own Apply then refuses
    // to write.
    if (!dialog.OpenError().isEmpty())
        Message(dialog.OpenError());
    if (dialog.exec() == QDialog::Accepted && IsRunning())
        Message("Changes will be taken next time when you start Kestrom!", QMessageBox::Information);
}

void CTaviskApp::OnSetupLogging()
{
    CLoggerSetupDialog dialog("loggerCfg.xml", m_frame.get());
    if (!dialog.OpenError().isEmpty())
        Message(dialog.OpenError());
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The service is restarted to take up the new location, and only if the user agrees; otherwise
    // the new path just stays in the configuration.
    if (dialog.LocationChanged() &&
        Ask("The Log file location has been changed.\n\nDo you want to save Log message to the new location now?"))
    {
        std::string error;
        if (!m_service->RestartService(error))
            Message(QString::fromStdString(error));
    }
    // The dialog can switch log forwarding, so the display button has to be set again.
    m_frame->SetToolbarState(IsRunning(), DisplayState());
}

void CTaviskApp::OnSetupPreferences()
{
    CPreferenceSetupDialog dialog(m_prefs, m_frame.get());
    // The dialog has already changed m_prefs. Only the line limit must be passed on here; the
    // settings file is written at exit.
    if (dialog.exec() == QDialog::Accepted)
        m_model.SetLimit(m_prefs.numLineDisplay);
}

void CTaviskApp::OnAppAbout()
{
    if (m_quiet)
        return;
    CAboutDlg about(m_frame.get());
    about.exec();
}

// Only asks and quits. Programs still running are stopped later by ExitInstance.
void CTaviskApp::OnAppExit()
{
    QString text = IsRunning() ? "Kestrom is running. Exit will stop it from running!\n\n" : "";
    if (Ask(text + "Do you want to exit the Kestrom Tavisk?"))
        Quit();
}

void CTaviskApp::Quit()
{
    // Qt's quit closes every window first; a window that refuses its close keeps the console
    // running, so the main window must know that this close is the console's end.
    m_quitting = true;
    QApplication::quit();
}

// The app must have read its preferences by now, since the recent files are shown at the end.
// During this constructor the app's own m_frame is still null.
CMainFrame::CMainFrame(CTaviskApp& app) : m_app(app), m_printer(std::make_unique<QPrinter>(QPrinter::HighResolution))
{
    setWindowTitle("Kestrom Tavisk");
    setGeometry(70, 50, 800, 600);
    m_list = new QListWidget(this);
    m_list->setObjectName("logList");
    m_list->setUniformItemSizes(true);
    // Passes the member itself, which SyncList keeps up to date.
    m_list->setItemDelegate(new CLogLineDelegate(m_widest, m_list));
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(9);
    m_list->setFont(font);
    setCentralWidget(m_list);
    QStyle* look = style();

    QMenu* file = menuBar()->addMenu("&File");
    m_open = file->addAction(look->standardIcon(QStyle::SP_DialogOpenButton), "&Open...", QKeySequence::Open, this,
                             [this] { OnFileOpen(); });
    QAction* save = file->addAction(look->standardIcon(QStyle::SP_DialogSaveButton), "&Save", QKeySequence::Save,
                                    this, [this] { OnFileSave(); });
    file->addAction("Save &As...", this, [this] { OnFileSaveAs(); });
    file->addSeparator();
    QAction* print = file->addAction(look->standardIcon(QStyle::SP_FileDialogContentsView), "&Print...",
                                     QKeySequence::Print, this, [this] { OnFilePrint(); });
    file->addAction("Print Pre&view", this, [this] { OnPrintPreview(); });
    file->addAction("P&rint Setup...", this, [this] { OnPrintSetup(); });
    file->addSeparator();
    // A greyed entry that stands in for the recent files while there are none.
    m_recentPlaceholder = file->addAction("Recent File");
    m_recentPlaceholder->setEnabled(false);
    for (QAction*& recent : m_recentActions)
    {
        // recent refers to the slot in m_recentActions, so the captured reference stays good after
        // the loop ends. The path is read from the action when clicked, as UpdateRecentFiles last
        // set it.
        recent = file->addAction(QString(), this, [this, &recent] { OpenFile(recent->data().toString()); });
        recent->setVisible(false);
    }
    file->addSeparator();
    file->addAction("E&xit", this, [this] { m_app.OnAppExit(); });
    QMenu* setup = menuBar()->addMenu("&Setup");
    QAction* gen = setup->addAction(look->standardIcon(QStyle::SP_ComputerIcon), "&Kestrom...", this,
                                    [this] { m_app.OnSetupSystem(); });
    QAction* log = setup->addAction(look->standardIcon(QStyle::SP_FileDialogDetailedView), "&Nimbrel...", this,
                                    [this] { m_app.OnSetupLogging(); });
    setup->addSeparator();
    setup->addAction("&Preferences...", this, [this] { m_app.OnSetupPreferences(); });
    QMenu* kestrom = menuBar()->addMenu("&Kestrom");
    m_startStop = kestrom->addAction("&Start", this, [this] { m_app.OnStartStop(); });
    QMenu* view = menuBar()->addMenu("&View");
    m_display = view->addAction("&Display Log Message", this, [this] { OnDisplayLog(); });
    // The item names what it will do, as loggerCfg.xml says now.
    connect(view, &QMenu::aboutToShow, this,
            [this] { SetToolbarState(m_app.IsRunning(), m_app.DisplayState()); });
    QAction* erase = view->addAction(look->standardIcon(QStyle::SP_TrashIcon), "&Erase Log Message", this,
                                     [this] { OnEraseLog(); });
    QAction* find = view->addAction(look->standardIcon(QStyle::SP_FileDialogStart), "Find...", QKeySequence::Find,
                                    this, [this] { OnFind(); });
    view->addSeparator();
    m_viewToolbar = view->addAction("&Toolbar");
    m_viewStatusBar = view->addAction("&Status Bar");
    QMenu* help = menuBar()->addMenu("&Help");
    help->addAction("&About Kestrom Tavisk", this, [this] { m_app.OnAppAbout(); });

    // The nine buttons, in the order the operator knows them.
    m_toolbar = addToolBar("Toolbar");
    m_toolbar->setObjectName("toolbar");
    for (QAction* a : {m_open, save, gen, log, m_startStop, print, erase, m_display, find})
        m_toolbar->addAction(a);
    m_open->setToolTip("Open");
    save->setToolTip("Save");
    gen->setToolTip("Kestrom Setup");
    log->setToolTip("Nimbrel Setup");
    print->setToolTip("Print");
    erase->setToolTip("Erase Log Messages");
    find->setToolTip("Find a string");
    for (QAction* toggle : {m_viewToolbar, m_viewStatusBar})
    {
        toggle->setCheckable(true);
        toggle->setChecked(true);
    }
    // The two connections keep the menu tick and the toolbar in step whichever is changed. They do
    // not chase each other, because toggled is sent only on a real change.
    connect(m_viewToolbar, &QAction::toggled, m_toolbar, &QToolBar::setVisible);
    connect(m_toolbar, &QToolBar::visibilityChanged, m_viewToolbar, &QAction::setChecked);
    connect(m_viewStatusBar, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });

    // The message pane, then the caps, num and scroll lock indicators.
    m_pane = new QLabel("Ready", this);
    m_pane->setObjectName("pane");
    statusBar()->addWidget(m_pane, 1);
    const char* locks[3] = {"CAP", "NUM", "SCRL"};
    for (int i = 0; i < 3; ++i)
    {
        m_locks[i] = new QLabel(locks[i], this);
        m_locks[i]->setObjectName(QString("indicator") + locks[i]);
        m_locks[i]->setAlignment(Qt::AlignCenter);
        // Sized for the longest of the names, with 8 pixels to spare, so the three panes come out
        // alike.
        m_locks[i]->setMinimumWidth(m_locks[i]->fontMetrics().horizontalAdvance("SCRL") + 8);
        m_locks[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        statusBar()->addPermanentWidget(m_locks[i]);
        SetLock(i, false);
    }
    // Set on the application and not on this window, so keys typed in dialogs also update the
    // indicators. The lock labels must exist first, because the filter writes to them.
    qApp->installEventFilter(this);
    UpdateRecentFiles();

    // Polling from a timer keeps the model and the list on the window's thread; the inbox is the
    // one thing shared with the receiver.
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, [this] { DrainInbox(); });
    m_timer->start(100);
    SetToolbarState(false, m_app.DisplayState());
}

CMainFrame::~CMainFrame()
{
    // The application outlives this window and must not go on calling its filter.
    qApp->removeEventFilter(this);
}

void CMainFrame::SetPaneText(const QString& text)
{
    m_pane->setText(text);
}

QString CMainFrame::PaneText() const
{
    return m_pane->text();
}

// which is 0 for CAP, 1 for NUM and 2 for SCRL, in the order the labels were made.
void CMainFrame::SetLock(int which, bool on)
{
    m_lockOn[which] = on;
    // As the indicators always were: the name shows while the lock is on, the pane stays.
    m_locks[which]->setEnabled(on);
    QPalette palette = m_locks[which]->palette();
    palette.setColor(QPalette::WindowText, on ? palette.color(QPalette::Active, QPalette::Text)
                                              : palette.color(QPalette::Disabled, QPalette::Text));
    m_locks[which]->setPalette(palette);
}

// Only watches: the event always goes on to the base class, so no key is swallowed.
bool CMainFrame::eventFilter(QObject* watched, QEvent* event)
{
    // Input reaches a window first and then goes on to widget after widget: taken at the window only.
    if (watched->isWindowType() && event->type() == QEvent::KeyPress)
    {
        const auto* key = static_cast<QKeyEvent*>(event);
        // On X the modifier state carries the caps (lock mask) and num lock (mod2) states.
        const bool x11 = QGuiApplication::platformName() == "xcb";
        const quint32 mods = key->nativeModifiers();
        // A held key repeats its press, and each repeat would flip the indicator again.
        if (!key->isAutoRepeat())
        {
            // On X a key event carries the modifiers from just before the press, so for a lock key
            // they are one step behind. The stored state is flipped for these keys instead.
            if (key->key() == Qt::Key_CapsLock)
                SetLock(0, !m_lockOn[0]);
            else if (key->key() == Qt::Key_NumLock)
                SetLock(1, !m_lockOn[1]);
            else if (key->key() == Qt::Key_ScrollLock)
                SetLock(2, !m_lockOn[2]);
            else if (x11)
            {
                // Any other key corrects the two indicators, for instance after Caps Lock was
                // pressed while another program had the focus. A value of 0x12 has both bits set
                // and lights CAP and NUM.
                SetLock(0, (mods & 0x02) != 0);
                SetLock(1, (mods & 0x10) != 0);
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// The texts name what a click will do, not the present state. Opening files is barred while the
// programs run, and OpenFile checks the same for itself.
void CMainFrame::SetToolbarState(bool running, bool display)
{
    m_startStop->setText(running ? "Stop" : "&Start");
    m_startStop->setToolTip(running ? "Stop Kestrom" : "Start Kestrom");
    m_startStop->setIcon(style()->standardIcon(running ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
    m_open->setEnabled(!running);
    for (QAction* recent : m_recentActions)
        recent->setEnabled(!running);
    m_display->setText(display ? "Disable Log Messages Displaying" : "Enable Log Messages Displaying");
    m_display->setToolTip(m_display->text());
    m_display->setIcon(style()->standardIcon(display ? QStyle::SP_DialogYesButton : QStyle::SP_DialogNoButton));
}

void CMainFrame::UpdateRecentFiles()
{
    const std::vector<std::string>& paths = m_app.RecentFiles().Paths();
    // Either the placeholder or the real entries are visible, not both.
    m_recentPlaceholder->setVisible(paths.empty());
    for (size_t i = 0; i < CRecentFileList::kDefaultSize; ++i)
    {
        QAction* action = m_recentActions[i];
        // Slots beyond the end of the list are hidden and keep their old text unseen.
        action->setVisible(i < paths.size());
        if (i < paths.size())
        {
            action->setText(QString::fromStdString(CRecentFileList::MenuText(i, paths[i])));
            action->setData(QString::fromStdString(paths[i]));
            action->setStatusTip(QString::fromStdString(paths[i]));
        }
    }
}

void CMainFrame::DrainInbox()
{
    std::vector<std::string> texts = m_app.Inbox().TakeAll();
    // SyncList scrolls to the bottom each time. Without this return an idle tick would pull the
    // user away from older lines ten times a second.
    if (texts.empty())
        return;
    for (const std::string& text : texts)
        m_app.Model().AddLogLine(text);
    SyncList();
}

// Normally just appends: with 200 rows shown and 205 lines in the model, five are added. If the
// generation changed or the model got shorter, the rows no longer match and the list is rebuilt
// from nothing.
void CMainFrame::SyncList()
{
    const CLogModel& model = m_app.Model();
    if (model.Generation() != m_shownGeneration || model.Size() < m_shown)
    {
        m_list->clear();
        m_shown = 0;
        m_widest = 0;
        m_shownGeneration = model.Generation();
    }
    const QFontMetrics metrics(m_list->font());
    for (; m_shown < model.Size(); ++m_shown)
    {
        const CLogModel::Line& line = model.At(m_shown);
        const QString text = QString::fromStdString(line.text);
        // Raised before the item is created, because the item joins the list at once and the list
        // may then ask the delegate for its size.
        m_widest = std::max(m_widest, metrics.horizontalAdvance(text));
        auto* item = new QListWidgetItem(text, m_list);
        const TaviskRgb c = TaviskLevelColour(line.levelClass);
        item->setForeground(QColor(c.r, c.g, c.b));
    }
    m_list->scrollToBottom();
}

void CMainFrame::OnEraseLog()
{
    if (!m_app.Ask("Erase all logged messages from display window?"))
        return;
    m_app.Model().Erase();
    SyncList();
}

// Flips the setting in the file, then reads it back for the button, so after a failed write the
// button still shows what holds.
void CMainFrame::OnDisplayLog()
{
    const bool display = !m_app.DisplayState();
    CLoggerSetup setup;
    std::string error;
    if (!setup.WriteLogForwardEnable(display, error))
        m_app.Message(QString::fromStdString(error));
    SetToolbarState(m_app.IsRunning(), m_app.DisplayState());
}

void CMainFrame::OnFind()
{
    // One dialog at most: a second call brings the open one to the front.
    if (m_findDialog)
    {
        m_findDialog->raise();
        m_findDialog->activateWindow();
        m_findEdit->setFocus();
        return;
    }
    // Modeless: the log goes on while it is open, and Find Next goes on from the item found.
    m_findDialog = new QDialog(this);
    m_findDialog->setObjectName("findDialog");
    m_findDialog->setWindowTitle("Find");
    // Closing deletes the dialog, so m_findDialog must read as null from then on for the test
    // above to work.
    m_findDialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QHBoxLayout(m_findDialog);
    layout->addWidget(new QLabel("Find what:", m_findDialog));
    m_findEdit = new QLineEdit(m_findText, m_findDialog);
    m_findEdit->selectAll();
    layout->addWidget(m_findEdit);
    auto* buttons = new QDialogButtonBox(Qt::Vertical, m_findDialog);
    QPushButton* next = buttons->addButton("&Find Next", QDialogButtonBox::ActionRole);
    next->setDefault(true);
    buttons->addButton(QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    connect(next, &QPushButton::clicked, this, [this] {
        // Kept in the frame, so the next dialog opens with the same text.
        m_findText = m_findEdit->text();
        if (!FindNext(m_findText))
            QApplication::beep();
    });
    connect(buttons, &QDialogButtonBox::rejected, m_findDialog, &QDialog::close);
    // A newly opened dialog does not carry on from the search of an earlier one.
    m_app.Model().ResetFind();
    m_findDialog->show();
}

bool CMainFrame::FindNext(const QString& text)
{
    // An empty model gives no message, only false, and the dialog beeps.
    if (m_app.Model().Size() == 0)
        return false;
    const int index = m_app.Model().FindNext(text.toStdString());
    if (index < 0)
    {
        m_app.Message("Can't find the specific string!");
        return false;
    }
    // The model's index serves as the row number, which is right because SyncList keeps the rows
    // in the model's order.
    m_list->setCurrentRow(index);
    m_list->scrollToItem(m_list->item(index));
    m_list->setFocus();
    return true;
}

// The file name, title and recent list change only after a successful write, so a failed save
// leaves them alone.
bool CMainFrame::SaveTo(const QString& path)
{
    std::string error;
    if (!m_app.Model().SaveTo(path.toStdString(), error))
    {
        m_app.Message(QString::fromStdString(error));
        return false;
    }
    m_fileName = path;
    // Printed as the subtitle from now on, and offered again in the recent files.
    setWindowFilePath(path);
    m_app.RecentFiles().Add(path.toStdString());
    UpdateRecentFiles();
    return true;
}

void CMainFrame::OnFileSave()
{
    // Save always asks for a file unless one was chosen by an earlier save: the file that Open
    // loaded keeps what it held.
    QString path = m_fileName;
    if (path.isEmpty())
    {
        path = QFileDialog::getSaveFileName(this, "Save", {}, "Text Files (*.log)");
        if (path.isEmpty())
            return;
        // The extension is added if missing: run becomes run.log.
        if (!path.endsWith(".log"))
            path += ".log";
    }
    SaveTo(path);
}

void CMainFrame::OnFileSaveAs()
{
    // Forgetting the name makes OnFileSave ask. If that dialog is cancelled the name stays
    // forgotten, and the next Save asks again.
    m_fileName.clear();
    OnFileSave();
}

// Returns false without a message while the programs run or for an empty path.
bool CMainFrame::OpenFile(const QString& path)
{
    if (m_app.IsRunning() || path.isEmpty())
        return false;
    std::string error;
    if (!m_app.Model().LoadFile(path.toStdString(), error))
    {
        m_app.Message(QString::fromStdString(error));
        // A file that cannot be loaded is taken off the recent list, so it is not offered again.
        m_app.RecentFiles().Remove(path.toStdString());
        UpdateRecentFiles();
        return false;
    }
    // Save must not fall back on the name of an earlier save now that other lines are shown.
    m_fileName.clear();
    setWindowFilePath(path);
    m_app.RecentFiles().Add(path.toStdString());
    UpdateRecentFiles();
    SyncList();
    return true;
}

void CMainFrame::OnFileOpen()
{
    const QString path = QFileDialog::getOpenFileName(this, "Open", {}, "Text Files (*.log)");
    if (!path.isEmpty())
        OpenFile(path);
}

// The common path of Print, preview and PDF. The character widths passed on are measured with the
// list's screen font, not with the printer's.
bool CMainFrame::PrintInto(QPrinter& printer)
{
    QString error;
    const QFontMetrics screen(m_list->font());
    if (!PrintLogList(printer, m_app.Model(), "Kestrom Tavisk", PrintSubtitle(), screen.averageCharWidth(),
                      100 * screen.maxWidth() + 4096, error))
    {
        m_app.Message(error);
        return false;
    }
    return true;
}

// m_printer is kept for the life of the window, so choices made here or in the page setup last
// until the next print.
void CMainFrame::OnFilePrint()
{
    QPrintDialog dialog(m_printer.get(), this);
    if (dialog.exec() == QDialog::Accepted)
        PrintInto(*m_printer);
}

void CMainFrame::OnPrintSetup()
{
    // The page set here is the one Print and Print Preview use.
    QPageSetupDialog dialog(m_printer.get(), this);
    dialog.exec();
}

// Uses a printer of its own, so the PDF format and file name do not stick to m_printer. Only the
// page layout is carried over.
bool CMainFrame::PrintToPdf(const QString& path)
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    printer.setPageLayout(m_printer->pageLayout());
    return PrintInto(printer);
}

void CMainFrame::OnPrintPreview()
{
    QPrintPreviewDialog preview(m_printer.get(), this);
    // The preview asks for its pages again when the layout changes, so PrintInto may run several
    // times in one preview.
    connect(&preview, &QPrintPreviewDialog::paintRequested, this, [this](QPrinter* p) { PrintInto(*p); });
    preview.exec();
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    if (m_app.Quitting())
    {
        event->accept();
        return;
    }
    // Closing only hides the window while a tray icon can bring it back; the console ends
    // through Exit.
    if (m_app.Tray())
    {
        hide();
        event->ignore();
        return;
    }
    // Refused for now, so the window stays if the user answers No. On Yes, Quit sets the quitting
    // flag and the close that follows is accepted at the top.
    event->ignore();
    m_app.OnAppExit();
}
