/*
 * Runs the Corvane application behind a Qt window. RunCorvaneWindow turns the exit signals into a
 * readable descriptor, starts the application on a second thread while a local event loop keeps
 * the window painting, then enters the main loop until the window closes or a signal comes. Texts
 * reported on other threads are queued to the window thread, which alone touches the frame and the
 * two globals below. The frame itself polls its model once a second and redraws everything from
 * it.
 */
#include "CorvaneWindow.h"

#include "ComponentVersion.h"
#include "Corvane.h"
#include "QtDisplayGuard.h"
#include "StopSignals.h"

#include <QApplication>
#include <QEventLoop>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <csignal>
#include <memory>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace
{
// Becomes null by itself if the frame is destroyed, so a call still queued finds no window instead
// of a dangling pointer.
QPointer<CMainFrame> g_frame;
int g_signalFd = -1;

void ShowBox(const QString& text)
{
    // Without a visible window the text is dropped: a modal box would hold up the exit until
    // somebody answered it.
    if (!g_frame || !g_frame->isVisible())
        return;
    QMessageBox box(QMessageBox::Critical, "CV", text, QMessageBox::Ok, g_frame);
    // Modal, yet a stop still ends the program: the box gives way and the signal stays unread
    // for whoever waits for it next (the start-up's own check or the main loop).
    std::unique_ptr<QSocketNotifier> stop;
    if (g_signalFd >= 0)
    {
        stop = std::make_unique<QSocketNotifier>(g_signalFd, QSocketNotifier::Read);
        QObject::connect(stop.get(), &QSocketNotifier::activated, &box,
                         [&box, &stop]
                         {
                             // The signal is left unread, so the descriptor stays readable and an
                             // enabled notifier would fire again and again.
                             stop->setEnabled(false);
                             box.reject();
                         });
    }
    box.exec();
}

// Reports come from start-up (window thread) and from the control thread (a lost link).
void MessageHook(const std::string& text)
{
    const QString message = QString::fromStdString(text);
    // On the window thread the caller waits until the box is closed. Any other thread, such as the
    // one running InitInstance, returns at once, and the lambda carries its own copy of the text.
    if (QThread::currentThread() == qApp->thread())
        ShowBox(message);
    else
        QMetaObject::invokeMethod(
            qApp, [message] { ShowBox(message); }, Qt::QueuedConnection);
}

// Start-up steps arrive on the start-up thread.
void StatusHook(const std::string& text)
{
    const QString message = QString::fromStdString(text);
    QMetaObject::invokeMethod(
        qApp,
        [message]
        {
            // Tested when the queued call runs, not when it was posted, because the frame may have
            // gone in between.
            if (g_frame)
                g_frame->statusBar()->showMessage(message);
        },
        Qt::QueuedConnection);
}

void About(QWidget* parent)
{
    CComponentVersion version(COMPONENT_CORVANE, __DATE__, __TIME__, __FILE__);
    QDialog dialog(parent);
    dialog.setWindowTitle("About Corvane");
    auto* layout = new QVBoxLayout(&dialog);
    for (const char* text : {version.GetComponentName(), version.GetVersionString(), version.GetBuildString(),
                             version.GetNotice()})
        layout->addWidget(new QLabel(QString::fromUtf8(text), &dialog));
    dialog.exec();
}
} // namespace

CMainFrame::CMainFrame(CCorvaneApp& app) : m_model(app)
{
    setObjectName("corvaneFrame");
    setWindowTitle("Corvane");
    resize(600, 200);
    QMenu* file = menuBar()->addMenu("&File");
    // Closing the last window ends the main event loop by Qt's default, so this action needs no
    // quit of its own.
    file->addAction("E&xit", this, &QWidget::close);
    QToolBar* toolbar = addToolBar("Toolbar");
    toolbar->setObjectName("toolbar");
    toolbar->addAction("About", this, [this] { About(this); });
    QMenu* view = menuBar()->addMenu("&View");
    view->addAction(toolbar->toggleViewAction());
    QAction* statusBarAction = view->addAction("&Status Bar");
    statusBarAction->setCheckable(true);
    statusBarAction->setChecked(true);
    connect(statusBarAction, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
    menuBar()->addMenu("&Help")->addAction("&About", this, [this] { About(this); });

    m_list = new QTableWidget(0, 5, this);
    m_list->setObjectName("serviceList");
    m_list->setHorizontalHeaderLabels({"Channel", "Service", "Destination", "Expected", "Current"});
    // The widths, the header labels, the cells array in OnTimer and both loops over them must keep
    // the same count of five columns.
    const int widths[] = {70, 80, 80, 60, 80};
    for (int i = 0; i < 5; ++i)
        m_list->setColumnWidth(i, widths[i]);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->verticalHeader()->hide();
    setCentralWidget(m_list);
    m_protocol = new QLabel("TCP", this);
    m_protocol->setObjectName("protocolPane");
    // A permanent widget stays visible while showMessage covers the rest of the bar, so the
    // protocol remains readable beside the message.
    statusBar()->addPermanentWidget(m_protocol);
}

void CMainFrame::OnTimer()
{
    // The tick comes first because the panes and rows read below are the model's state after it.
    m_model.OnTimer();
    statusBar()->showMessage(QString::fromStdString(m_model.MessagePane()));
    m_protocol->setText(QString::fromStdString(m_model.ProtocolPane()));
    const auto& rows = m_model.Services();
    // Shrinking the count drops the rows of services that have gone. The remaining cells are
    // replaced, and the table deletes the items it held before.
    m_list->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    {
        const CCorvaneServiceRow& row = rows[static_cast<size_t>(r)];
        const std::string cells[] = {row.channel, row.service, row.destination, row.expected, row.current};
        for (int c = 0; c < 5; ++c)
            m_list->setItem(r, c, new QTableWidgetItem(QString::fromStdString(cells[c])));
    }
    // Sorted once after filling; with automatic sorting switched on, setItem could move a row
    // while its other cells were still being written. The cells are strings, so "10" comes before
    // "2".
    m_list->sortItems(0);
}

int RunCorvaneWindow(CCorvaneApp& app, int argc, char** argv, const std::function<void(CMainFrame&)>& ready,
                     const std::function<void(CMainFrame&)>& shown)
{
    // The exit signals are taken by the event loop; the workers never see them.
    const sigset_t exitSignals = HoldSignals({SIGTERM, SIGINT, SIGHUP});
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // Signals can be read here only while they are blocked, and threads inherit the mask, so the
    // blocking has to come before Qt or the application starts any.
    const int signalFd = signalfd(-1, &exitSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    g_signalFd = signalFd;

    // Spans just the QApplication constructor, where Qt ends the process if it can't open a
    // display.
    CQtDisplayGuard displayGuard("corvane", "corvane --headless runs without a window");
    QApplication qapp(argc, argv);
    displayGuard.Release();
    int code = CCorvaneApp::kExitOk;
    {
        CMainFrame frame(app);
        g_frame = &frame;
        frame.show();
        if (shown)
            shown(frame);
        CCorvaneApp::SetMessageHook(&MessageHook);
        CCorvaneApp::SetStatusHook(&StatusHook);
        // Start-up waits up to 10 s for Administrator: the window keeps painting its steps meanwhile.
        // The thread inherits the blocked exit signals; its reports reach the window queued, in order,
        // so a failure's box comes before the loop ends.
        QEventLoop starting;
        bool started = false;
        // Set before the thread exists, so InitInstance has the descriptor from its first step;
        // withdrawn after the join, before the main loop starts watching it.
        app.SetStopFd(signalFd);
        std::thread startup(
            [&app, &started, &starting]
            {
                started = app.InitInstance();
                // Queued rather than called directly: if InitInstance returns before
                // starting.exec() is entered, a direct quit would be lost and the loop would not
                // end.
                QMetaObject::invokeMethod(
                    &starting, [&starting] { starting.quit(); }, Qt::QueuedConnection);
            });
        starting.exec();
        // The join also makes the thread's write to started visible here, so a plain bool is
        // enough.
        startup.join();
        CCorvaneApp::SetStatusHook(nullptr);
        app.SetStopFd(-1);
        // The stop signal is asked first, since a start-up cut short by it also returns false yet
        // counts as a normal exit.
        if (!started)
            code = app.StopSignal() != 0 ? CCorvaneApp::kExitOk
                   : app.StartRefused()  ? CCorvaneApp::kExitRefused
                                         : CCorvaneApp::kExitInitError;
        else
        {
            QTimer timer;
            QObject::connect(&timer, &QTimer::timeout, &frame, [&frame] { frame.OnTimer(); });
            timer.start(1000);
            // The notifier reports a level, not an edge: a signal that arrived earlier and is
            // still unread ends the main loop as soon as it runs.
            QSocketNotifier stopped(signalFd, QSocketNotifier::Read);
            QObject::connect(&stopped, &QSocketNotifier::activated, &qapp, &QApplication::quit);
            if (ready)
                ready(frame);
            qapp.exec();
        }
        // Detached while the frame still exists; ExitInstance below runs without a window to
        // report to.
        CCorvaneApp::SetMessageHook(nullptr);
        g_frame = nullptr;
    }
    // Called after a failed start too, and before the descriptor is closed.
    app.ExitInstance();
    g_signalFd = -1;
    if (signalFd >= 0)
        close(signalFd);
    return code;
}
