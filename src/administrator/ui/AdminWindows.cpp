/*
 * Shows the administrator's models in a Qt window and turns requests for messages into modal
 * boxes. The frame holds two tab pages; each page passes clicks to its model and then copies the
 * model's state into its widgets with Show. News from outside the window arrives as queued calls
 * or through socket notifiers, so dialogs open on the window's thread. The order at the end
 * matters: QApplication, frame, message sink, start-up, then Started, which fills the pages and
 * starts the periodic stamp. The sink is cleared before the application is closed and the frame
 * destroyed.
 */
#include "AdminWindows.h"

#include "AdministratorApp.h"
#include "ComponentVersion.h"
#include "Event.h"
#include "LockKeys.h"
#include "QtDisplayGuard.h"
#include "TarvexCtrlThread.h"

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace
{
QString Q(const std::string& text)
{
    // fromStdString reads the bytes as UTF-8.
    return QString::fromStdString(text);
}

// A column's width: a fraction of the list's width plus a few pixels.
struct ColumnWidth
{
    // For example, 1/6 with 4 pixels in a list 600 wide gives 100 + 4 = 104.
    double fraction;
    int pixels;
};

// A report list whose columns keep their share of the list's width as the window is resized.
class CFractionList : public QTableWidget
{
public:
    CFractionList(const QStringList& columns, std::vector<ColumnWidth> widths, QWidget* parent)
        : QTableWidget(0, static_cast<int>(columns.size()), parent), m_widths(std::move(widths))
    {
        setHorizontalHeaderLabels(columns);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        // The base class does its own layout before the width is read.
        QTableWidget::resizeEvent(event);
        const int width = viewport()->width();
        // The product is cut to whole pixels and never goes below 8, so a narrow list cannot
        // produce a negative width: at 40 pixels, 1/6 with -8 would give 6 - 8 = -2.
        for (size_t i = 0; i < m_widths.size(); ++i)
            setColumnWidth(static_cast<int>(i),
                           std::max(8, static_cast<int>(m_widths[i].fraction * width) + m_widths[i].pixels));
    }

private:
    std::vector<ColumnWidth> m_widths;
};

QTableWidget* MakeList(const QStringList& columns, std::vector<ColumnWidth> widths, const char* name,
                       QWidget* parent)
{
    // The parent owns the list, as Qt does with child widgets, so callers keep a plain pointer and
    // do not delete it.
    auto* list = new CFractionList(columns, std::move(widths), parent);
    list->setObjectName(name);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setShowGrid(true);
    list->verticalHeader()->hide();
    return list;
}

QTableWidget* MakeChannelList(const char* name, QWidget* parent)
{
    // The fractions add up to 1 and the pixels to -4, so at ordinary widths the columns stay just
    // inside the list. A changed fraction should be balanced by another.
    return MakeList({"Channel", "Total", "MPA", "Fixed", "Opp Size", "Opp act"},
                    {{1.0 / 4, 0}, {1.0 / 8, 0}, {1.0 / 8, 0}, {1.0 / 6, 0}, {1.0 / 6, 4}, {1.0 / 6, -8}},
                    name, parent);
}

void FillChannels(QTableWidget* list, const std::vector<CAdminChannelRow>& rows)
{
    // Surplus rows are dropped with their items; in the rows that stay, setItem replaces and
    // deletes the old item, so refilling does not pile up items.
    list->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    {
        const CAdminChannelRow& row = rows[static_cast<size_t>(r)];
        // The order must match the column titles in MakeChannelList.
        const std::string cells[] = {row.channel, row.total, row.mpa, row.fixed, row.oppSize, row.oppActive};
        for (int c = 0; c < 6; ++c)
            list->setItem(r, c, new QTableWidgetItem(Q(cells[c])));
    }
}

QMessageBox::Icon IconOf(IAdminPrompt::Icon icon)
{
    // Anything other than ICON_ERROR is shown as information.
    return icon == IAdminPrompt::ICON_ERROR ? QMessageBox::Critical : QMessageBox::Information;
}
} // namespace

// ---- prompt

bool CWindowPrompt::IsWindowVisible()
{
    return m_window && m_window->isVisible();
}

void CWindowPrompt::Message(const std::string& text, const std::string& title, Icon icon)
{
    // exec blocks the caller but runs an event loop of its own, so timers and queued calls are
    // still delivered while the box is open.
    QMessageBox box(IconOf(icon), Q(title), Q(text), QMessageBox::Ok, m_window);
    box.exec();
}

bool CWindowPrompt::Ask(const std::string& text, const std::string& title)
{
    QMessageBox box(QMessageBox::Question, Q(title), Q(text), QMessageBox::Ok | QMessageBox::Cancel, m_window);
    // Closing the box or pressing Escape counts as Cancel and gives false.
    return box.exec() == QMessageBox::Ok;
}

bool CWindowPrompt::WaitForSync(uint64_t generation)
{
    // The frame's constructor supplies the sync thread; until then there is nothing to wait for
    // and the answer is false.
    if (!m_sync)
        return false;
    CWaitDlg dialog(*m_sync, *this, generation, m_window);
    // False covers both a failed synchronisation and a cancelled wait; the caller cannot tell them
    // apart from this value.
    return dialog.exec() == QDialog::Accepted;
}

// ---- waiting dialog

CWaitDlg::CWaitDlg(CTarvexCtrlThread& sync, IAdminPrompt& prompt, uint64_t generation, QWidget* parent)
    : QDialog(parent), m_model(sync, prompt, generation)
{
    setObjectName("waitDialog");
    setWindowTitle("Waiting");
    auto* layout = new QVBoxLayout(this);
    // Something to read from the first moment: the first tick comes only after kTickMs.
    m_text = new QLabel("Synchronizing...", this);
    m_text->setObjectName("statusText");
    m_text->setMinimumWidth(240);
    layout->addWidget(m_text);
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("cancelButton");
    layout->addWidget(cancel, 0, Qt::AlignRight);
    // Cancel ends the wait only; the synchronisation goes on.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, [this] { OnTimer(); });
    m_timer->start(kTickMs);
}

void CWaitDlg::OnTimer()
{
    switch (m_model.Tick())
    {
    case CWaitModel::WAIT_OK:
        // Stopped before the dialog closes, so no further tick reaches a model that has already
        // given its result.
        m_timer->stop();
        accept();
        break;
    case CWaitModel::WAIT_FAILED:
        m_timer->stop();
        reject();
        break;
    case CWaitModel::WAIT_PENDING:
        // While pending, only the text changes and the timer keeps running.
        m_text->setText(Q(m_model.StatusText()));
        break;
    }
}

// ---- external client and About

CExtClientConnectionDlg::CExtClientConnectionDlg(CAdministratorApp& app, QWidget* parent) : QDialog(parent)
{
    setObjectName("extClientDialog");
    setWindowTitle("External Client Connection");
    setStyleSheet("background-color: #d3d3d3;");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Kestrom is controled by an external client", this));
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("ButtonCancel");
    layout->addWidget(cancel, 0, Qt::AlignCenter);
    // The application is captured by reference and must outlive the dialog. The listener is looked
    // up at the click, as there may be none by then.
    connect(cancel, &QPushButton::clicked, this,
            [this, &app]
            {
                // Only asks the session to end: the window thread never waits on it.
                if (CAdminListenerThread* listener = app.Listener())
                    listener->RequestDropClient();
                // Closes at once, without waiting to learn whether the session has ended.
                reject();
            });
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName("aboutDialog");
    setWindowTitle("About Administrator");
    // The date and time are those of this source file's compilation, not of the whole program's.
    CComponentVersion version(COMPONENT_ADMINISTRATOR, __DATE__, __TIME__, __FILE__);
    auto* layout = new QVBoxLayout(this);
    for (const char* text : {version.GetComponentName(), version.GetBuildString(), version.GetVersionString(),
                             version.GetNotice()})
        layout->addWidget(new QLabel(QString::fromUtf8(text), this));
    auto* ok = new QPushButton("OK", this);
    layout->addWidget(ok, 0, Qt::AlignRight);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// ---- the Tarvex page

CTarvexPage::CTarvexPage(CTarvexCtrlThread& sync, IAdminPrompt& prompt, QWidget* parent)
    : QWidget(parent), m_model(sync, prompt)
{
    setObjectName("tarvexPage");
    auto* layout = new QVBoxLayout(this);
    m_channels = MakeChannelList("channelList", this);
    layout->addWidget(m_channels);
    m_mode = new QLabel(this);
    m_mode->setObjectName("modeText");
    layout->addWidget(m_mode);
    auto* buttons = new QHBoxLayout;
    auto* verify = new QPushButton("Verify Tarvex Interface", this);
    verify->setObjectName("verifyButton");
    auto* synchronize = new QPushButton("Synchronize", this);
    synchronize->setObjectName("synchronizeButton");
    auto* connectButton = new QPushButton("Connect", this);
    connectButton->setObjectName("connectButton");
    buttons->addWidget(verify);
    buttons->addWidget(synchronize);
    buttons->addWidget(connectButton);
    buttons->addStretch();
    layout->addLayout(buttons);
    // Verify leaves the displayed values alone; the two handlers below call Show because their
    // actions go through the model whose state the page displays.
    connect(verify, &QPushButton::clicked, this, [this] { m_model.OnVerify(); });
    connect(synchronize, &QPushButton::clicked, this,
            [this]
            {
                m_model.OnSynchronize();
                Show();
            });
    connect(connectButton, &QPushButton::clicked, this,
            [this]
            {
                m_model.OnConnect();
                Show();
            });
    // Shows the model as constructed; the first Refresh comes with OnSetActive.
    Show();
}

void CTarvexPage::Show()
{
    // Only copies from the model. Whoever wants fresh values has to refresh the model first, as
    // OnSetActive does.
    FillChannels(m_channels, m_model.Channels());
    m_mode->setText(Q(m_model.ModeText()));
}

void CTarvexPage::OnSetActive()
{
    m_model.Refresh();
    Show();
}

void CTarvexPage::OnCheckSync(bool dontAsk, bool changed)
{
    // The check may change what the model holds, so the page is drawn again whatever its outcome.
    m_model.OnCheckSync(dontAsk, changed);
    Show();
}

// ---- the configuration page

CKVBPage::CKVBPage(CTarvexCtrlThread& sync, IAdminPrompt& prompt, QWidget* parent)
    : QWidget(parent), m_model(sync, prompt)
{
    setObjectName("kvbPage");
    auto* layout = new QGridLayout(this);
    auto* current = new QGroupBox("Current", this);
    auto* currentLayout = new QVBoxLayout(current);
    m_current = new QLabel(current);
    m_current->setObjectName("currentText");
    currentLayout->addWidget(m_current);
    layout->addWidget(current, 0, 0, 1, 2);
    m_configuration = new QLabel(this);
    m_configuration->setObjectName("configurationText");
    m_modeText = new QLabel(this);
    m_modeText->setObjectName("modeText");
    layout->addWidget(m_configuration, 1, 0);
    layout->addWidget(m_modeText, 1, 1);
    layout->addWidget(new QLabel("Channels", this), 2, 0);
    m_channels = MakeChannelList("channelList", this);
    layout->addWidget(m_channels, 3, 0, 1, 2);
    layout->addWidget(new QLabel("Services", this), 4, 0);
    m_services =
        MakeList({"Channel", "Service", "Name", "Stream", "Size"},
                 {{1.0 / 8, 0}, {1.0 / 4, 0}, {1.0 / 4, 0}, {1.0 / 8, 0}, {1.0 / 6, 4}}, "serviceList", this);
    layout->addWidget(m_services, 5, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    m_dynamic = new QCheckBox("Dynamic", this);
    m_dynamic->setObjectName("dynamicBox");
    m_previous = new QPushButton("Previous", this);
    m_previous->setObjectName("previousButton");
    m_next = new QPushButton("Next", this);
    m_next->setObjectName("nextButton");
    m_change = new QPushButton("Change Configuration", this);
    m_change->setObjectName("changeButton");
    // Disabled until Show takes the state from the model.
    m_change->setEnabled(false);
    buttons->addWidget(m_dynamic);
    buttons->addStretch();
    buttons->addWidget(m_previous);
    buttons->addWidget(m_next);
    buttons->addWidget(m_change);
    layout->addLayout(buttons, 6, 0, 1, 2);
    connect(m_next, &QPushButton::clicked, this,
            [this]
            {
                m_model.OnNext();
                Show();
            });
    connect(m_previous, &QPushButton::clicked, this,
            [this]
            {
                m_model.OnPrevious();
                Show();
            });
    // Connected to clicked, not toggled: Show calls setChecked, which can emit toggled but never
    // clicked, so redrawing the page does not call OnDynamic again.
    connect(m_dynamic, &QCheckBox::clicked, this,
            [this]
            {
                m_model.OnDynamic();
                Show();
            });
    connect(m_change, &QPushButton::clicked, this,
            [this]
            {
                // Told only after a successful change, and only if someone has set the callback;
                // the frame uses it to turn to the Tarvex page.
                if (m_model.OnChangeConfiguration() && m_onActivated)
                    m_onActivated();
            });
}

void CKVBPage::Show()
{
    m_current->setText(Q(m_model.CurrentText()));
    m_configuration->setText(Q(m_model.ConfigurationText()));
    m_modeText->setText(Q(m_model.ModeText()));
    // The box follows the model, so a click the model did not take up is undone here.
    m_dynamic->setChecked(m_model.Dynamic());
    m_change->setEnabled(m_model.ChangeEnabled());
    m_next->setEnabled(m_model.NextEnabled());
    m_previous->setEnabled(m_model.PreviousEnabled());
    FillChannels(m_channels, m_model.Channels());
    const auto& rows = m_model.Services();
    m_services->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    {
        const CAdminServiceRow& row = rows[static_cast<size_t>(r)];
        // The order must match the titles given to m_services in the constructor.
        const std::string cells[] = {row.channel, row.label, row.name, row.stream, row.size};
        for (int c = 0; c < 5; ++c)
            m_services->setItem(r, c, new QTableWidgetItem(Q(cells[c])));
    }
}

void CKVBPage::OnSetActive()
{
    // The configurations are loaded anew each time the page is turned to, before anything is
    // drawn.
    m_model.LoadConfigurations();
    Show();
}

// ---- the frame

CMainFrame::CMainFrame(CAdministratorApp& app, CWindowPrompt* prompt) : m_app(app)
{
    setObjectName("administratorFrame");
    setWindowTitle("Administrator");
    resize(800, 520);
    // A prompt passed in stays the caller's and must outlive the frame; otherwise the frame makes
    // and owns one. This has to happen before the pages are built, as they take the prompt by
    // reference.
    if (!prompt)
    {
        m_ownPrompt = std::make_unique<CWindowPrompt>(this);
        prompt = m_ownPrompt.get();
    }
    m_prompt = prompt;
    // Without this, WaitForSync would return false at once.
    m_prompt->SetSyncThread(&app.SyncThread());

    QMenu* file = menuBar()->addMenu("&File");
    file->addAction("E&xit", this, &QWidget::close);
    QMenu* view = menuBar()->addMenu("&View");
    QAction* statusBarAction = view->addAction("&Status Bar");
    statusBarAction->setCheckable(true);
    statusBarAction->setChecked(true);
    connect(statusBarAction, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
    QMenu* help = menuBar()->addMenu("&Help");
    help->addAction("&About Administrator...", this,
                    [this]
                    {
                        CAboutDlg about(this);
                        about.exec();
                    });

    statusBar()->showMessage("Ready");
    // Live lock-key indicators: the name while the key is on, an empty pane of the same width off.
    const char* names[3] = {"CAP", "NUM", "SCRL"};
    const char* objects[3] = {"capIndicator", "numIndicator", "scrlIndicator"};
    for (int i = 0; i < 3; ++i)
    {
        m_indicators[i] = new QLabel(this);
        m_indicators[i]->setObjectName(objects[i]);
        m_indicators[i]->setAlignment(Qt::AlignCenter);
        m_indicators[i]->setMinimumWidth(m_indicators[i]->fontMetrics().horizontalAdvance(names[i]) + 12);
        statusBar()->addPermanentWidget(m_indicators[i]);
    }
    m_lockKeys = std::make_unique<CLockKeys>();
    auto* indicatorTimer = new QTimer(this);
    connect(indicatorTimer, &QTimer::timeout, this, [this] { UpdateIndicators(); });
    indicatorTimer->start(250);
    // Read once now, as the timer's first tick comes only after 250 ms.
    UpdateIndicators();

    m_sheet = new QTabWidget(this);
    m_sheet->setObjectName("Sheet");
    m_tarvexPage = new CTarvexPage(app.SyncThread(), *m_prompt, m_sheet);
    m_kvbPage = new CKVBPage(app.SyncThread(), *m_prompt, m_sheet);
    m_sheet->addTab(m_tarvexPage, "Tarvex");
    m_sheet->addTab(m_kvbPage, "Administrator");
    setCentralWidget(m_sheet);
    // Runs inside the click handler of the configuration page. The tab is turned first and the
    // check is queued, so it starts only after that handler has returned and its boxes appear over
    // the Tarvex page.
    m_kvbPage->m_onActivated = [this]
    {
        m_sheet->setCurrentIndex(0);
        QMetaObject::invokeMethod(
            m_tarvexPage, [this] { m_tarvexPage->OnCheckSync(true, true); }, Qt::QueuedConnection);
    };
    // Only prepared here; Started sets it running once start-up has succeeded.
    m_stamp = new QTimer(this);
    connect(m_stamp, &QTimer::timeout, this, [this] { m_app.OnTimer(); });
}

bool CMainFrame::StartUp()
{
    // On the window thread, as its message boxes are the window's: the pane shows each step and the
    // event loop runs between them.
    m_app.SetStatusHook(
        [this](const std::string& text)
        {
            statusBar()->showMessage(Q(text));
            // Lets the pane repaint between steps. User input is held back, so no click can act on
            // a core that is only partly open; Qt delivers it later.
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        });
    const bool started = m_app.InitInstance();
    // The hook captures this frame, so it is removed as soon as the start is over, whether it
    // succeeded or not.
    m_app.SetStatusHook(nullptr);
    if (started)
        statusBar()->showMessage("Ready");
    return started;
}

void CMainFrame::UpdateIndicators()
{
    const char* names[3] = {"CAP", "NUM", "SCRL"};
    // The array's order must be the one of the names above: caps, num, scroll.
    const std::array<bool, 3> on = m_lockKeys->Read();
    for (int i = 0; i < 3; ++i)
        m_indicators[i]->setText(on[static_cast<size_t>(i)] ? names[i] : "");
}

CMainFrame::~CMainFrame()
{
    // The application outlives the frame, so its listener must not keep a callback made for this
    // window.
    if (CAdminListenerThread* listener = m_app.Listener())
        listener->SetSessionStarted(nullptr);
}

void CMainFrame::Started(uint32_t statusPeriodMs, bool checkSync)
{
    // Pages fill once the core is open; a page is refreshed whenever it is turned to.
    connect(m_sheet, &QTabWidget::currentChanged, this,
            [this](int index)
            {
                // Index 0 is the Tarvex page because the constructor adds it first.
                if (index == 0)
                    m_tarvexPage->OnSetActive();
                else
                    m_kvbPage->OnSetActive();
            });
    // currentChanged is not emitted for the tab already in front, so the first page is filled by
    // hand.
    if (m_sheet->currentIndex() == 0)
        m_tarvexPage->OnSetActive();
    else
        m_kvbPage->OnSetActive();
    if (CAdminListenerThread* listener = m_app.Listener())
    {
        // The callback can outlast the frame, so it holds a guarded pointer. It is tested before
        // the call is queued and again when the call runs, as the frame may have gone in between.
        QPointer<CMainFrame> self(this);
        listener->SetSessionStarted(
            [self]
            {
                if (self)
                    QMetaObject::invokeMethod(self.data(), [self] { if (self) self->OnExtClient(); },
                                              Qt::QueuedConnection);
            });
    }
    // The command line allows at most 86400000 ms, which fits an int.
    m_stamp->start(static_cast<int>(statusPeriodMs));
    // Queued, so Started returns first and the check, with any box it opens, runs from the main
    // event loop.
    if (checkSync)
        QMetaObject::invokeMethod(m_tarvexPage, [this] { m_tarvexPage->OnCheckSync(false); }, Qt::QueuedConnection);
}

void CMainFrame::OnExtClient()
{
    // The dialog below runs its own event loop, in which a second session can call this method
    // again; the counter keeps that from stacking a second dialog. A hidden window shows none.
    if (m_openExtClientDialogs > 0 || !isVisible())
        return;
    ++m_openExtClientDialogs;
    {
        // The inner block destroys the dialog before the counter goes down.
        CExtClientConnectionDlg dialog(m_app, this);
        dialog.exec();
    }
    --m_openExtClientDialogs;
    // From the other tab, turning to the Tarvex page refreshes it through currentChanged. If it is
    // already in front no such signal comes, so a check is queued instead.
    if (m_sheet->currentIndex() != 0)
        m_sheet->setCurrentIndex(0);
    else
        QMetaObject::invokeMethod(m_tarvexPage, [this] { m_tarvexPage->OnCheckSync(false); }, Qt::QueuedConnection);
}

int RunAdministratorWindow(CAdministratorApp& app, Event& stop, const CAdminRunOptions& options, int argc,
                           char** argv)
{
    // Covers the QApplication constructor, which ends the process itself when no display can be
    // opened; released as soon as that has succeeded.
    CQtDisplayGuard displayGuard("administrator", "administrator --headless runs without a window");
    QApplication qapp(argc, argv);
    displayGuard.Release();
    int code;
    {
        // The block ends the life of the frame and the notifiers while QApplication still exists,
        // which widgets require.
        CMainFrame frame(app);
        frame.show();
        // Set before StartUp so that its messages appear as boxes. The prompt belongs to the
        // frame, so both ways out of this block clear the sink first.
        SetAdminMessageSink(&frame.Prompt());
        // A stop while a start-up box waits for someone at the display closes the box: the start
        // then ends as it would have, with its own status.
        QSocketNotifier stopDuringStart(stop.Fd(), QSocketNotifier::Read);
        QObject::connect(&stopDuringStart, &QSocketNotifier::activated, &frame,
                         []
                         {
                             // With no dialog open nothing happens here and the start runs on. The
                             // handler does not consume the event, so the second notifier can
                             // still act on it.
                             if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                                 box->reject();
                         });
        const bool started = frame.StartUp();
        // From here on a stop is answered by the second notifier alone, which quits the program
        // instead of closing a box.
        stopDuringStart.setEnabled(false);
        if (!started)
        {
            SetAdminMessageSink(nullptr);
            app.ExitInstance();
            // The exit status is the start's own failure code, not the result of ExitInstance.
            return app.StartFailureCode();
        }
        frame.Started(options.statusPeriodMs, options.checkTarvexAtStart);
        QSocketNotifier stopped(stop.Fd(), QSocketNotifier::Read);
        // Closing the window ends exec as well, since Qt quits by default when the last window
        // closes; both ways lead to the same shutdown below.
        QObject::connect(&stopped, &QSocketNotifier::activated, &qapp, &QApplication::quit);
        qapp.exec();
        SetAdminMessageSink(nullptr);
        // Called while the frame still exists; the frame's destructor then asks the application
        // for its listener and copes with there being none.
        code = app.ExitInstance();
    }
    return code;
}
