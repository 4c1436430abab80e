#include "TaviskApp.h"

#include "LogPrinter.h"
#include "Logger.h"
#include "SetupDialogs.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QInputDialog>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QSettings>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>

#include <cstdio>

namespace
{
// Where the registry kept them: an INI file with the same key names.
#define TAVISK_SETTINGS(s)                                                                                             \
    QSettings s(QSettings::IniFormat, QSettings::UserScope, "Local AppWizard-Generated Applications", "Kestrom Tavisk")

QIcon StateIcon(bool running)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(running ? QColor(0, 160, 0) : QColor(160, 0, 0));
    return QIcon(pixmap);
}
} // namespace

CTaviskApp::CTaviskApp(QString programDir)
    : m_programDir(std::move(programDir)),
      m_system(std::make_unique<CSystemControl>(m_programDir.toStdString())),
      m_service(std::make_unique<CServiceControl>(m_programDir.toStdString()))
{
}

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
    const int lines = s.value("Num Line Display", 1000).toInt();
    m_prefs.numLineDisplay = lines >= 100 && lines <= 10000 ? lines : 1000;
    m_prefsRead = true;
}

void CTaviskApp::WritePreferences()
{
    if (!m_prefsRead)
        return;
    TAVISK_SETTINGS(s);
    s.beginGroup("Kestrom Tavisk");
    s.setValue("Dont Show", m_prefs.dontShow ? 1 : 0);
    s.setValue("Run Kestrom At Start", m_prefs.runAtStart ? 1 : 0);
    s.setValue("Display From File", m_prefs.displayFromFile ? 1 : 0);
    s.setValue("Num Line Display", m_prefs.numLineDisplay);
}

bool CTaviskApp::InitInstance()
{
    ReadPreferences();
    m_model.SetLimit(m_prefs.numLineDisplay);
    LoggerInit("Tavisk");
    {
        // Save never writes over the service's current log file.
        CLoggerSetup setup;
        std::string path, error;
        if (setup.ReadLogFilePath(path, error))
            m_model.SetLiveLogPath(path);
    }
    m_frame = std::make_unique<CMainFrame>(*this);
    if (QSystemTrayIcon::isSystemTrayAvailable())
    {
        m_tray = new QSystemTrayIcon(StateIcon(false), this);
        m_tray->setToolTip("Kestrom Tavisk");
        m_trayMenu = new QMenu;
        connect(m_trayMenu, &QMenu::aboutToShow, this, [this] { UpdateTray(); });
        m_tray->setContextMenu(m_trayMenu);
        UpdateTray();
        m_tray->show();
    }
    // Without a tray the window is the console's only face, so it is always shown.
    if (!m_prefs.dontShow || !m_tray)
        m_frame->show();
    StartReceiver();
    if (m_prefs.runAtStart)
        OnStartStop();
    return true;
}

void CTaviskApp::ExitInstance()
{
    if (m_system && m_system->IsRunning())
        StopPrograms(false);
    StopReceiver();
    WritePreferences();
    m_prefsRead = false;
    if (m_tray)
        m_tray->hide();
    delete m_trayMenu;
    m_trayMenu = nullptr;
    LoggerShutdown();
}

void CTaviskApp::UpdateTray()
{
    if (!m_trayMenu)
        return;
    m_trayMenu->clear();
    const bool shown = m_frame && m_frame->isVisible() && !m_frame->isMinimized();
    m_trayMenu->addAction(shown ? "Close Kestrom Tavisk" : "Open Kestrom Tavisk", this, [this] {
        if (m_frame->isVisible() && !m_frame->isMinimized())
            m_frame->hide();
        else
        {
            m_frame->showNormal();
            m_frame->activateWindow();
        }
    });
    m_trayMenu->addAction(IsRunning() ? "Stop Kestrom" : "Start Kestrom", this, [this] {
        if (IsRunning())
            StopPrograms(true);
        else
            StartPrograms();
    });
    m_trayMenu->addAction("Exit", this, [this] { OnAppExit(); });
    m_trayMenu->addSeparator();
    m_trayMenu->addAction("About", this, [this] {
        Message("Kestrom Tavisk\nthe operator console of Kestrom", QMessageBox::Information);
    });
    m_tray->setIcon(StateIcon(IsRunning()));
}

void CTaviskApp::Message(const QString& text, QMessageBox::Icon icon)
{
    m_lastMessage = text;
    ++m_messageCount;
    // Also on standard error, for the terminal or the log of whatever started the console.
    std::fprintf(stderr, "tavisk: %s\n", text.toLocal8Bit().constData());
    if (m_quiet)
        return;
    QMessageBox box(icon, "Kestrom Tavisk", text, QMessageBox::Ok, m_frame.get());
    box.exec();
}

bool CTaviskApp::Ask(const QString& text)
{
    m_lastMessage = text;
    if (m_quiet)
        return m_quietAnswer == QMessageBox::Yes;
    return QMessageBox::question(m_frame.get(), "Kestrom Tavisk", text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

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
    m_cfgWarned = false;
    m_display = enable;
    return enable;
}

void CTaviskApp::StartReceiver()
{
    if (ReceiverRunning())
        return;
    m_receiver = std::make_unique<CLogDataThread>(m_inbox);
    std::string error;
    if (!m_receiver->ReadForwardAddress("loggerCfg.xml", error))
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "Log receiver: %s", error.c_str());
        m_receiver.reset();
        return;
    }
    if (!m_receiver->Start(error))
    {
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
    m_frame->statusBar()->showMessage("Starting Kestrom...");
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool ok = m_system->StartPrograms(error);
    QApplication::restoreOverrideCursor();
    if (!ok)
    {
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "%s", error.c_str());
        m_frame->SetToolbarState(false, display);
        m_frame->statusBar()->showMessage("Ready");
        Message(QString::fromStdString(error), QMessageBox::Critical);
        return false;
    }
    m_frame->SetToolbarState(true, display);
    m_frame->statusBar()->showMessage("Kestrom is running...");
    UpdateTray();
    return true;
}

void CTaviskApp::StopPrograms(bool ask)
{
    if (ask && !Ask("Are you sure that you want to stop Kestrom?"))
        return;
    m_system->StopPrograms();
    StopReceiver();
    if (m_frame)
    {
        m_frame->DrainInbox();
        m_frame->SetToolbarState(false, DisplayState());
        m_frame->statusBar()->showMessage("Ready");
    }
    UpdateTray();
}

void CTaviskApp::OnSetupSystem()
{
    CGenSetupDialog dialog("kestromCfg.xml", m_frame.get());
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
    if (dialog.LocationChanged() &&
        Ask("The Log file location has been changed.\n\nDo you want to save Log message to the new location now?"))
    {
        std::string error;
        if (!m_service->RestartService(error))
            Message(QString::fromStdString(error));
    }
    m_frame->SetToolbarState(IsRunning(), DisplayState());
}

void CTaviskApp::OnSetupPreferences()
{
    CPreferenceSetupDialog dialog(m_prefs, m_frame.get());
    if (dialog.exec() == QDialog::Accepted)
        m_model.SetLimit(m_prefs.numLineDisplay);
}

void CTaviskApp::OnAppExit()
{
    QString text = IsRunning() ? "Kestrom is running. Exit will stop it from running!\n\n" : "";
    if (Ask(text + "Do you want to exit the Kestrom Tavisk?"))
        QApplication::quit();
}

CMainFrame::CMainFrame(CTaviskApp& app) : m_app(app)
{
    setWindowTitle("Kestrom Tavisk");
    setGeometry(70, 50, 800, 600);
    m_list = new QListWidget(this);
    m_list->setObjectName("logList");
    m_list->setUniformItemSizes(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(9);
    m_list->setFont(font);
    setCentralWidget(m_list);

    QMenu* file = menuBar()->addMenu("&File");
    m_open = file->addAction("&Open...", QKeySequence::Open, this, [this] { OnFileOpen(); });
    file->addAction("&Save", QKeySequence::Save, this, [this] { OnFileSave(); });
    file->addAction("Save &As...", this, [this] {
        m_fileName.clear();
        OnFileSave();
    });
    file->addSeparator();
    file->addAction("&Print...", QKeySequence::Print, this, [this] { OnPrintPreview(); });
    file->addAction("Print Pre&view", this, [this] { OnPrintPreview(); });
    file->addSeparator();
    file->addAction("E&xit", this, [this] { m_app.OnAppExit(); });
    QMenu* setup = menuBar()->addMenu("&Setup");
    QAction* gen = setup->addAction("&Kestrom...", this, [this] { m_app.OnSetupSystem(); });
    QAction* log = setup->addAction("&Nimbrel...", this, [this] { m_app.OnSetupLogging(); });
    setup->addSeparator();
    setup->addAction("&Preferences...", this, [this] { m_app.OnSetupPreferences(); });
    QMenu* kestrom = menuBar()->addMenu("&Kestrom");
    m_startStop = kestrom->addAction("&Start", this, [this] { m_app.OnStartStop(); });
    QMenu* view = menuBar()->addMenu("&View");
    m_display = view->addAction("&Display Log Message", this, [this] { OnDisplayLog(); });
    QAction* erase = view->addAction("&Erase Log Message", this, [this] { OnEraseLog(); });
    QAction* find = view->addAction("Find...", QKeySequence::Find, this, [this] {
        bool ok = false;
        const QString text = QInputDialog::getText(this, "Find", "Find what:", QLineEdit::Normal, {}, &ok);
        if (ok && !text.isEmpty() && !FindNext(text))
            m_app.Message("Can't find the specific string!");
    });
    QMenu* help = menuBar()->addMenu("&Help");
    help->addAction("&About Kestrom Tavisk", this,
                    [this] { m_app.Message("Kestrom Tavisk\nthe operator console of Kestrom", QMessageBox::Information); });

    QToolBar* bar = addToolBar("Toolbar");
    bar->setObjectName("toolbar");
    bar->addAction(m_open);
    bar->addAction(gen);
    bar->addAction(log);
    bar->addAction(m_startStop);
    bar->addAction(erase);
    bar->addAction(m_display);
    bar->addAction(find);
    gen->setToolTip("Kestrom Setup");
    log->setToolTip("Nimbrel Setup");
    erase->setToolTip("Erase Log Messages");
    find->setToolTip("Find a string");
    statusBar()->showMessage("Ready");

    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, [this] { DrainInbox(); });
    m_timer->start(100);
    SetToolbarState(false, m_app.DisplayState());
}

void CMainFrame::SetToolbarState(bool running, bool display)
{
    m_startStop->setText(running ? "Stop" : "&Start");
    m_startStop->setToolTip(running ? "Stop Kestrom" : "Start Kestrom");
    m_startStop->setIcon(StateIcon(running));
    m_open->setEnabled(!running);
    m_display->setText(display ? "Disable Log Messages Displaying" : "Enable Log Messages Displaying");
    m_display->setToolTip(m_display->text());
}

void CMainFrame::DrainInbox()
{
    std::vector<std::string> texts = m_app.Inbox().TakeAll();
    if (texts.empty())
        return;
    for (const std::string& text : texts)
        m_app.Model().AddLogLine(text);
    SyncList();
}

void CMainFrame::SyncList()
{
    const CLogModel& model = m_app.Model();
    if (model.Size() < m_shown)
    {
        m_list->clear();
        m_shown = 0;
    }
    for (; m_shown < model.Size(); ++m_shown)
    {
        const CLogModel::Line& line = model.At(m_shown);
        auto* item = new QListWidgetItem(QString::fromStdString(line.text), m_list);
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

void CMainFrame::OnDisplayLog()
{
    const bool display = !m_app.DisplayState();
    CLoggerSetup setup;
    std::string error;
    if (!setup.WriteLogForwardEnable(display, error))
        m_app.Message(QString::fromStdString(error));
    SetToolbarState(m_app.IsRunning(), m_app.DisplayState());
}

bool CMainFrame::FindNext(const QString& text)
{
    const int index = m_app.Model().FindNext(text.toStdString());
    if (index < 0)
        return false;
    m_list->setCurrentRow(index);
    m_list->scrollToItem(m_list->item(index));
    m_list->setFocus();
    return true;
}

bool CMainFrame::SaveTo(const QString& path)
{
    std::string error;
    if (!m_app.Model().SaveTo(path.toStdString(), error))
    {
        m_app.Message(QString::fromStdString(error));
        return false;
    }
    m_fileName = path;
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
        if (!path.endsWith(".log"))
            path += ".log";
    }
    SaveTo(path);
}

void CMainFrame::OnFileOpen()
{
    const QString path = QFileDialog::getOpenFileName(this, "Open", {}, "Text Files (*.log)");
    if (path.isEmpty())
        return;
    std::string error;
    if (!m_app.Model().LoadFile(path.toStdString(), error))
        m_app.Message(QString::fromStdString(error));
    m_fileName.clear();
    setWindowFilePath(path);
    SyncList();
}

bool CMainFrame::PrintToPdf(const QString& path)
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    QString error;
    const QFontMetrics screen(m_list->font());
    const int charWidth = screen.averageCharWidth();
    if (!PrintLogList(printer, m_app.Model(), "Kestrom Tavisk", windowFilePath(), charWidth,
                      100 * screen.maxWidth() + 4096, error))
    {
        m_app.Message(error);
        return false;
    }
    return true;
}

void CMainFrame::OnPrintPreview()
{
    QPrinter printer(QPrinter::HighResolution);
    QPrintPreviewDialog preview(&printer, this);
    connect(&preview, &QPrintPreviewDialog::paintRequested, this, [this](QPrinter* p) {
        QString error;
        const QFontMetrics screen(m_list->font());
        if (!PrintLogList(*p, m_app.Model(), "Kestrom Tavisk", windowFilePath(), screen.averageCharWidth(),
                          100 * screen.maxWidth() + 4096, error))
            m_app.Message(error);
    });
    preview.exec();
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    // Closing only hides the window while a tray icon can bring it back; the console ends
    // through Exit.
    if (m_app.Tray())
    {
        hide();
        event->ignore();
        return;
    }
    event->ignore();
    m_app.OnAppExit();
}
