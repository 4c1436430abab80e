// The console's windows on a real platform (offscreen, or the X server of Xvfb): the main window
// shows what the real logging service forwards of the real logger client's records, in their
// colours; a setup dialog refuses a bad port; printing to PDF gives the pages it should.
// Screenshots go to the build's test-output/tavisk for a person to look at.
#include "../common/TestPorts.h"
#include "Logger.h"
#include "NamedLock.h"
#include "TaviskTestSupport.h"
#include "ui/AboutDlg.h"
#include "ui/SetupDialogs.h"
#include "ui/TaviskApp.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

extern char** environ;

// The font library keeps a cache it never frees, and so does the session bus library that the X
// platform loads; not ours to chase.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace
{
QApplication& App()
{
    static int argc = 1;
    static char name[] = "kestrom_tavisk_ui_tests";
    static char* argv[] = {name, nullptr};
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

std::string Platform()
{
    return QApplication::platformName().toStdString();
}

void Screenshot(QWidget& w, const std::string& name)
{
    const std::string folder = std::string(KESTROM_BINARY_DIR) + "/test-output/tavisk";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + Platform() + "-" + name + ".png";
    EXPECT_TRUE(w.grab().save(QString::fromStdString(path))) << path;
}

std::string LoggerCfg(int logPort, int forwardPort)
{
    std::string text =
        "<?xml version=\"1.0\"?>\n<Log ip=\"127.0.0.1\" port=\"" + std::to_string(logPort) +
        "\">\n  <Server>\n    <LogDirectory>logs</LogDirectory>\n"
        "    <LogFileName>kestrom.log</LogFileName>\n    <MaxFileSize>10</MaxFileSize>\n"
        "    <MaxFilesPerDay>20</MaxFilesPerDay>\n    <NumberOfDaysToLog>7</NumberOfDaysToLog>\n"
        "    <LogForward enable=\"true\" ip=\"127.0.0.1\" port=\"" +
        std::to_string(forwardPort) + "\"/>\n  </Server>\n";
    for (const char* name : {"Administrator", "Brenmoor", "Corvane", "Tavisk"})
        text += std::string("  <Logger name=\"") + name + "\" level=\"DEBUG3\" exclusive=\"false\"/>\n";
    return text + "</Log>\n";
}

// A folder that is the current directory for the test, with the console's preferences in it.
struct Station
{
    Station()
    {
        old = std::filesystem::current_path();
        std::filesystem::current_path(dir.Path());
        std::filesystem::create_directories(dir.File("logs"));
        ::setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
        App();
        // The settings library takes the configuration folder from the environment once, at its
        // first use: each station gives its own folder outright, or a later test's preferences
        // would be written (and left) in the first test's folder after it was removed.
        const QString config = QString::fromStdString(dir.File("config"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
    }
    ~Station() { std::filesystem::current_path(old); }
    TaviskTempDir dir;
    std::filesystem::path old;
};

std::string RunCommand(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}
// Each test in a station of its own; the consoles it starts are quiet (message boxes are kept,
// not shown, and questions answered Yes) and end with the test.
class TaviskWindow : public ::testing::Test
{
protected:
    // loggerCfg.xml on free ports where nothing listens.
    void WriteLoggerCfg()
    {
        WriteText(station.dir.File("loggerCfg.xml"), LoggerCfg(FreeUdpPort(), FreeUdpPort()));
    }

    // The logging service started as scripts/run starts it: by a shell, in a session of its own (the
    // console never learns its process id), on free ports written to loggerCfg.xml. The instance lock
    // is taken before the port is bound: only the service's own word tells that this start holds, and
    // a port a parallel test took meanwhile means another try. The service's log port; 0 when no
    // start held.
    int StartLoggingService(int forwardPort)
    {
        ::setenv("KESTROM_NO_SYSTEMD", "1", 1); // not a unit of the service manager, even where one runs
        const std::string bin = std::string(KESTROM_BINARY_DIR) + "/bin";
        for (int attempt = 0; attempt < 10; ++attempt)
        {
            const int logPort = FreeUdpPort();
            WriteText(station.dir.File("loggerCfg.xml"), LoggerCfg(logPort, forwardPort));
            const size_t before = ReadText(station.dir.File("logs/nimbrel.out")).size();
            RunCommand("cd '" + station.dir.Path() + "' && setsid '" + bin +
                       "/nimbrel' >>logs/nimbrel.out 2>&1 &");
            std::string said;
            (void)QTest::qWaitFor(
                [&]
                {
                    const std::string out = ReadText(station.dir.File("logs/nimbrel.out"));
                    said = out.size() > before ? out.substr(before) : std::string();
                    return said.find("Nimbrel started") != std::string::npos ||
                           said.find("could not start") != std::string::npos;
                },
                30000);
            if (said.find("Nimbrel started") != std::string::npos)
                return logPort;
        }
        return 0;
    }

    // Stops the service the run started, as the console would.
    static void StopLoggingService()
    {
        CServiceControl control(std::string(KESTROM_BINARY_DIR) + "/bin");
        std::string error;
        EXPECT_TRUE(control.StopServiceAndWait(error)) << error;
    }

    // A console of the programs in folder, initialised; nullptr when it would not start.
    CTaviskApp* StartConsole(const std::string& folder)
    {
        auto& app = m_consoles.emplace_back(std::make_unique<CTaviskApp>(QString::fromStdString(folder)));
        app->SetQuiet(true);
        return app->InitInstance() ? app.get() : nullptr;
    }

    // The console's main frame, shown; false when the platform never exposed it.
    static bool ShowFrame(CTaviskApp& console)
    {
        console.MainFrame()->show();
        return QTest::qWaitForWindowExposed(console.MainFrame());
    }

    Station station;

private:
    std::vector<std::unique_ptr<CTaviskApp>> m_consoles;
};

} // namespace

TEST_F(TaviskWindow, ShowsForwardedRecordsOfTheRealLoggerInTheirColours)
{
    // The real logging service writes the records and forwards each line to the console.
    ASSERT_NE(StartLoggingService(FreeUdpPort()), 0) << ReadText(station.dir.File("logs/nimbrel.out"));

    CTaviskApp* app = StartConsole(std::string(KESTROM_BINARY_DIR) + "/bin");
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(app->ReceiverRunning());
    ASSERT_TRUE(app->MainFrame()->isVisible() || app->Tray());
    // The console's own logger client is the real one of the common library.
    KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR, "console test: an error record");
    KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "console test: a warning record");
    KLOG(LOGX_LEVEL_INFO, "console test: an information record");
    KLOG(LOGX_LEVEL_DEBUG1, "console test: a debug record");
    QListWidget* list = app->MainFrame()->List();
    auto find = [list](const char* text) -> QListWidgetItem*
    {
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text().contains(text))
                return list->item(i);
        return nullptr;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("a debug record") != nullptr; }, 20000))
        << "lines shown: " << list->count();
    const struct
    {
        const char* text;
        QColor colour;
    } expected[] = {{"an error record", QColor(255, 0, 51)},
                    {"a warning record", QColor(204, 153, 0)},
                    {"an information record", QColor(0, 0, 255)},
                    {"a debug record", QColor(0, 0, 0)}};
    for (const auto& e : expected)
    {
        QListWidgetItem* item = find(e.text);
        ASSERT_NE(item, nullptr) << e.text;
        EXPECT_EQ(item->foreground().color(), e.colour) << item->text().toStdString();
    }
    app->MainFrame()->show();
    Screenshot(*app->MainFrame(), "main-window");
    Screenshot(*list, "log-viewer");

    // Save writes the shown lines to the file named, the live log stays as the service wrote it.
    const std::string live = station.dir.File("logs/kestrom.log");
    const std::string before = ReadText(live);
    EXPECT_FALSE(app->MainFrame()->SaveTo(QString::fromStdString(live)));
    EXPECT_TRUE(app->MainFrame()->SaveTo(QString::fromStdString(station.dir.File("saved.log"))));
    EXPECT_NE(ReadText(station.dir.File("saved.log")).find("an error record"), std::string::npos);
    EXPECT_GE(ReadText(live).size(), before.size());
    app->ExitInstance();
    StopLoggingService();
}

TEST_F(TaviskWindow, MissingLoggerCfgWarnsOnce)
{
    CTaviskApp* app = StartConsole(station.dir.Path());
    ASSERT_NE(app, nullptr);
    const int shown = app->MessageCount();
    EXPECT_EQ(app->LastMessage(), "Can't find loggerCfg.xml file in current directory!");
    for (int i = 0; i < 5; ++i)
        app->DisplayState();
    EXPECT_EQ(app->MessageCount(), shown);
    app->ExitInstance();
}

TEST_F(TaviskWindow, SetupDialogRefusesABadPort)
{
    const std::string cfg =
        "<KVB>\n  <CV ip=\"127.0.0.1\" port=\"1000\"/>\n  <BN port=\"1010\" camPort=\"1011\"/>\n"
        "  <Administrator ip=\"127.0.0.1\" port=\"1600\" xPort=\"1700\"/>\n"
        "  <Database dataSource=\"10.1.2.3\" catalog=\"KESTROM_DB_2_0\"/>\n"
        "  <Tarvex ip=\"127.0.0.1\" port=\"10000\" protocol=\"TCP\" ctrlPort=\"8025\"/>\n</KVB>\n";
    WriteText(station.dir.File("kestromCfg.xml"), cfg);
    CGenSetupDialog dialog("kestromCfg.xml");
    EXPECT_TRUE(dialog.OpenError().isEmpty()) << dialog.OpenError().toStdString();
    EXPECT_TRUE(dialog.ByAddress()->isChecked());
    EXPECT_EQ(dialog.Field("databaseIp")->text(), "10.1.2.3");
    dialog.show();
    Screenshot(dialog, "kestrom-setup");
    QString error;
    for (const char* bad : {"70000", "0", "port", ""})
    {
        dialog.Field("cvPort")->setText(bad);
        EXPECT_FALSE(dialog.Apply(error)) << bad;
        EXPECT_TRUE(error.contains("Corvane port")) << error.toStdString();
        EXPECT_EQ(ReadText(station.dir.File("kestromCfg.xml")), cfg);
    }
    dialog.Field("cvPort")->setText("2000");
    ASSERT_TRUE(dialog.Apply(error)) << error.toStdString();
    EXPECT_NE(ReadText(station.dir.File("kestromCfg.xml")).find("<CV ip=\"127.0.0.1\" port=\"2000\"/>"),
              std::string::npos);

    WriteText(station.dir.File("loggerCfg.xml"), LoggerCfg(1800, 1801));
    CLoggerSetupDialog logger("loggerCfg.xml");
    EXPECT_TRUE(logger.OpenError().isEmpty()) << logger.OpenError().toStdString();
    EXPECT_EQ(logger.Level(kLoggerTavisk)->currentText(), "DEBUG3");
    logger.show();
    Screenshot(logger, "nimbrel-setup");
    logger.Field("logPort")->setText("99999");
    EXPECT_FALSE(logger.Apply(error));
    EXPECT_TRUE(error.contains("Log Connection port")) << error.toStdString();
}

TEST_F(TaviskWindow, PrintingToPdfGivesTheExpectedPages)
{
    WriteLoggerCfg();
    CTaviskApp* app = StartConsole(station.dir.Path());
    ASSERT_NE(app, nullptr);
    for (int i = 0; i < 150; ++i)
    {
        char line[64];
        std::snprintf(line, sizeof line, "12:00:00:000:I:printed line %03d", i);
        app->Model().AddLogLine(line);
    }
    const std::string pdf = station.dir.File("log.pdf");
    ASSERT_TRUE(app->MainFrame()->PrintToPdf(QString::fromStdString(pdf)))
        << app->LastMessage().toStdString();
    const std::string info = RunCommand("pdfinfo '" + pdf + "'");
    const size_t at = info.find("Pages:");
    ASSERT_NE(at, std::string::npos) << info;
    const int pages = std::atoi(info.c_str() + at + 6);
    // A4 or Letter at 10 points a row holds some 60 rows: 150 rows take three pages.
    EXPECT_EQ(pages, 3) << info;
    const std::string text = RunCommand("pdftotext -layout '" + pdf + "' -");
    for (int p = 1; p <= pages; ++p)
        EXPECT_NE(text.find("Page " + std::to_string(p) + " of " + std::to_string(pages)), std::string::npos)
            << p;
    for (int i = 0; i < 150; ++i)
    {
        char line[32];
        std::snprintf(line, sizeof line, "printed line %03d", i);
        const size_t first = text.find(line);
        EXPECT_NE(first, std::string::npos) << line;
        EXPECT_EQ(text.find(line, first + 1), std::string::npos) << line << " printed twice";
    }
    // The rows run in order and each page begins with the Kestrom Tavisk title.
    EXPECT_LT(text.find("printed line 000"), text.find("printed line 149"));
    size_t titles = 0;
    for (size_t pos = text.find("Kestrom Tavisk"); pos != std::string::npos;
         pos = text.find("Kestrom Tavisk", pos + 1))
        ++titles;
    EXPECT_EQ(titles, static_cast<size_t>(pages));
    app->ExitInstance();
}

namespace
{
QMenu* MenuNamed(CMainFrame& frame, const QString& title)
{
    for (QAction* a : frame.menuBar()->actions())
        if (a->text() == title)
            return a->menu();
    return nullptr;
}

QStringList Texts(const QList<QAction*>& actions)
{
    QStringList out;
    for (QAction* a : actions)
        out << (a->isSeparator() ? QString("-") : a->text());
    return out;
}
} // namespace

TEST_F(TaviskWindow, TheShellHasItsToolbarMenusStatusBarAndAboutBox)
{
    WriteLoggerCfg();
    CTaviskApp* app = StartConsole(station.dir.Path());
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(ShowFrame(*app));
    CMainFrame& frame = *app->MainFrame();

    // Nine buttons without separators: Open, Save, the two setups, Start/Stop, Print, Erase,
    // Display, Find; their tooltips as the operator knows them.
    QStringList tips;
    for (QAction* a : frame.ToolBar()->actions())
        tips << (a->isSeparator() ? QString("-") : a->toolTip());
    EXPECT_EQ(tips, (QStringList{"Open", "Save", "Kestrom Setup", "Nimbrel Setup", "Start Kestrom", "Print",
                                 "Erase Log Messages", "Disable Log Messages Displaying", "Find a string"}));
    for (QAction* a : frame.ToolBar()->actions())
        EXPECT_FALSE(a->icon().isNull()) << a->toolTip().toStdString();
    Screenshot(*frame.ToolBar(), "toolbar");

    QMenu* file = MenuNamed(frame, "&File");
    QMenu* view = MenuNamed(frame, "&View");
    ASSERT_TRUE(file && view);
    EXPECT_EQ(Texts(file->actions()).mid(0, 8),
              (QStringList{"&Open...", "&Save", "Save &As...", "-", "&Print...", "Print Pre&view",
                           "P&rint Setup...", "-"}));
    EXPECT_EQ(Texts(view->actions()), (QStringList{"Disable Log Messages Displaying", "&Erase Log Message",
                                                   "Find...", "-", "&Toolbar", "&Status Bar"}));
    // View > Toolbar and View > Status Bar hide and show them.
    EXPECT_TRUE(frame.ViewToolbar()->isChecked() && frame.ViewStatusBar()->isChecked());
    frame.ViewToolbar()->trigger();
    frame.ViewStatusBar()->trigger();
    EXPECT_FALSE(frame.ToolBar()->isVisible());
    EXPECT_FALSE(frame.statusBar()->isVisible());
    frame.ViewToolbar()->trigger();
    frame.ViewStatusBar()->trigger();
    EXPECT_TRUE(frame.ToolBar()->isVisible());
    EXPECT_TRUE(frame.statusBar()->isVisible());
    view->popup(frame.mapToGlobal(QPoint(120, 30)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    Screenshot(*view, "view-menu");
    view->hide();

    // The pane keeps its text through menu help passing over it; the three lock indicators follow.
    frame.SetPaneText("Kestrom is running...");
    QStatusTipEvent tip("Open an existing document");
    QApplication::sendEvent(&frame, &tip);
    QStatusTipEvent none(QString{});
    QApplication::sendEvent(&frame, &none);
    EXPECT_EQ(frame.PaneText(), "Kestrom is running...");
    EXPECT_TRUE(frame.statusBar()->currentMessage().isEmpty());
    EXPECT_EQ(frame.LockIndicator(0)->text(), "CAP");
    EXPECT_EQ(frame.LockIndicator(1)->text(), "NUM");
    EXPECT_EQ(frame.LockIndicator(2)->text(), "SCRL");
    QTest::keyClick(frame.windowHandle(), Qt::Key_ScrollLock);
    EXPECT_TRUE(frame.LockIndicator(2)->isEnabled());
    QTest::keyClick(frame.windowHandle(), Qt::Key_ScrollLock);
    EXPECT_FALSE(frame.LockIndicator(2)->isEnabled());
    QTest::keyClick(frame.windowHandle(), Qt::Key_CapsLock);
    Screenshot(*frame.statusBar(), "status-bar");
    Screenshot(frame, "shell");

    // Save names the file: it is the print subtitle and the first recent file, and a recent file
    // opens again.
    app->Model().AddLogLine("12:00:00:000:I:kept line");
    const QString saved = QString::fromStdString(station.dir.File("kept.log"));
    ASSERT_TRUE(frame.SaveTo(saved));
    EXPECT_EQ(frame.PrintSubtitle(), saved);
    QStringList files = Texts(file->actions());
    EXPECT_TRUE(files.contains("&1 kept.log")) << files.join('|').toStdString();
    ASSERT_EQ(app->RecentFiles().Paths().size(), 1u);
    app->Model().Erase();
    ASSERT_TRUE(frame.OpenFile(saved));
    EXPECT_EQ(app->Model().Size(), 1u);
    app->ExitInstance();

    // The About box: name, then build, version and notice of the component record.
    CAboutDlg about;
    EXPECT_EQ(about.windowTitle(), "About Kestrom Tavisk");
    EXPECT_EQ(about.Name()->text(), "Kestrom Tavisk");
    EXPECT_TRUE(about.Build()->text().startsWith("Build at ")) << about.Build()->text().toStdString();
    EXPECT_TRUE(about.Version()->text().startsWith("Kestrom Version "))
        << about.Version()->text().toStdString();
    EXPECT_FALSE(about.Notice()->text().isEmpty());
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    Screenshot(about, "about");

    // The recent file is kept for the next console.
    CTaviskApp* next = StartConsole(station.dir.Path());
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(next->RecentFiles().Paths().size(), 1u);
    EXPECT_EQ(next->RecentFiles().Paths()[0], saved.toStdString());
    next->ExitInstance();
}

// The display item names what it will do as loggerCfg.xml says when the menu opens, also after
// another hand changed the file, and switches forwarding in the file.
TEST_F(TaviskWindow, TheDisplayItemFollowsTheFile)
{
    WriteLoggerCfg();
    CTaviskApp* app = StartConsole(station.dir.Path());
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(ShowFrame(*app));
    CMainFrame& frame = *app->MainFrame();
    QMenu* view = MenuNamed(frame, "&View");
    ASSERT_NE(view, nullptr);
    auto shown = [&]
    {
        view->popup(frame.mapToGlobal(QPoint(120, 30)));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
        const QString text = view->actions().first()->text();
        view->hide();
        return text.toStdString();
    };
    EXPECT_EQ(shown(), "Disable Log Messages Displaying");
    const std::string cfg = station.dir.File("loggerCfg.xml");
    std::string off = ReadText(cfg);
    off.replace(off.find("enable=\"true\""), 13, "enable=\"false\"");
    WriteText(cfg, off);
    EXPECT_EQ(shown(), "Enable Log Messages Displaying");
    view->actions().first()->trigger();
    EXPECT_NE(ReadText(cfg).find("<LogForward enable=\"true\""), std::string::npos) << ReadText(cfg);
    EXPECT_EQ(shown(), "Disable Log Messages Displaying");
    app->ExitInstance();
}

// File > Exit asks once, and on Yes the console leaves, also where no tray icon can bring its
// window back (Qt's quit closes the window too, which then must not ask again).
TEST_F(TaviskWindow, ExitAsksOnce)
{
    WriteLoggerCfg();
    CTaviskApp* app = StartConsole(station.dir.Path());
    ASSERT_NE(app, nullptr);
    app->SetQuiet(false); // the real question box
    ASSERT_TRUE(ShowFrame(*app));
    CMainFrame& frame = *app->MainFrame();
    QAction* exit = nullptr;
    for (QAction* a : MenuNamed(frame, "&File")->actions())
        if (a->text() == "E&xit")
            exit = a;
    ASSERT_NE(exit, nullptr);

    QStringList asked;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout,
                     [&]
                     {
                         auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                         if (!box || box->property("answered").toBool())
                             return;
                         box->setProperty("answered", true);
                         asked << box->text();
                         if (asked.size() == 1)
                             Screenshot(*box, "exit-question");
                         box->button(QMessageBox::Yes)->click();
                     });
    answer.start(50);
    // Bounded: a console that does not leave fails the test rather than hanging it.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QApplication::exit(1); });
    limit.start(30000);
    QTimer::singleShot(0, exit, &QAction::trigger);
    EXPECT_EQ(QApplication::exec(), 0) << "the console did not leave";
    EXPECT_EQ(asked.join(" | ").toStdString(), "Do you want to exit the Kestrom Tavisk?");
    EXPECT_FALSE(frame.isVisible());
    app->ExitInstance();
}

namespace
{
// Lines as the logging service writes them, padded to the given length; each ends in a mark that
// only shows when the whole line does.
std::string LongLine(const char* head, int number, size_t length)
{
    std::string line = head;
    const std::string mark = " [end of line " + std::to_string(number) + "]";
    while (line.size() + mark.size() < length)
        line += " long text";
    line.resize(length - mark.size(), ' ');
    return line + mark;
}

// Every row is at least as wide as its text (nothing cut to "..."), all rows are of one height,
// and the horizontal scroll bar reaches the end of the widest line.
void ExpectWholeLines(QListWidget* list, const std::string& where)
{
    ASSERT_TRUE(QTest::qWaitFor([list] { return list->horizontalScrollBar()->maximum() > 0; }, 10000))
        << where << ": no horizontal scroll bar";
    EXPECT_TRUE(list->horizontalScrollBar()->isVisible()) << where;
    const QFontMetrics metrics(list->font());
    int widest = 0;
    for (int i = 0; i < list->count(); ++i)
    {
        const QRect row = list->visualItemRect(list->item(i));
        const int text = metrics.horizontalAdvance(list->item(i)->text());
        widest = std::max(widest, text);
        EXPECT_GE(row.width(), text) << where << ": row " << i << " is cut";
        EXPECT_EQ(row.height(), list->visualItemRect(list->item(0)).height()) << where << ": row " << i;
    }
    EXPECT_GE(list->horizontalScrollBar()->maximum() + list->viewport()->width(), widest) << where;
}

QAction* RecentFileAction(CMainFrame& frame, const QString& prefix)
{
    for (QAction* top : frame.menuBar()->actions())
        if (top->text() == "&File")
            for (QAction* a : top->menu()->actions())
                if (a->isVisible() && a->text().startsWith(prefix))
                    return a;
    return nullptr;
}
} // namespace

// Long lines show whole, with a horizontal scroll bar, in the live view and in a saved log opened
// again from the recent-file list.
TEST_F(TaviskWindow, LongLinesShowWholeWithAHorizontalScrollBar)
{
    WriteLoggerCfg();
    CTaviskApp* app = StartConsole(station.dir.Path());
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(ShowFrame(*app));
    CMainFrame& frame = *app->MainFrame();
    QListWidget* list = frame.List();

    // The live view: the receiver's texts, the longest early and a short one last, in two batches.
    const std::vector<std::string> lines = {
        LongLine("12:00:00:000:I:Brenmoor [ConnectionThread.cpp:118] client", 1, 131),
        LongLine("12:00:00:001:E:Corvane [ListenerThread.cpp:150] CreateDataPipe request", 2, 200),
        LongLine("12:00:00:002:W:Administrator [AdminCore.cpp:77] channel", 3, 131),
        "12:00:00:003:I:short",
    };
    app->Inbox().Push(lines[0] + "\n" + lines[1] + "\n");
    frame.DrainInbox();
    app->Inbox().Push(lines[2] + "\r\n" + lines[3]);
    frame.DrainInbox();
    ASSERT_EQ(list->count(), 4);
    ASSERT_GT(QFontMetrics(list->font()).horizontalAdvance(QString::fromStdString(lines[1])),
              list->viewport()->width());
    ExpectWholeLines(list, "live view");
    Screenshot(frame, "log-long-lines-live");
    list->horizontalScrollBar()->setValue(list->horizontalScrollBar()->maximum());
    Screenshot(frame, "log-long-lines-live-scrolled");

    // Saved, then other lines, then the saved log again from the recent-file list: the list holds
    // the file's lines alone, whole.
    const QString saved = QString::fromStdString(station.dir.File("long.log"));
    ASSERT_TRUE(frame.SaveTo(saved));
    app->Model().Erase();
    for (const char* other : {"12:00:01:000:I:other one", "12:00:01:001:I:other two"})
        app->Model().AddLogLine(other);
    frame.SyncList();
    ASSERT_EQ(list->count(), 2);
    QAction* recent = RecentFileAction(frame, "&1 ");
    ASSERT_NE(recent, nullptr);
    recent->trigger();
    ASSERT_EQ(list->count(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(list->item(i)->text().toStdString(), lines[i]) << i;
    ExpectWholeLines(list, "saved log opened again");
    list->horizontalScrollBar()->setValue(0);
    Screenshot(frame, "log-long-lines-opened");
    list->horizontalScrollBar()->setValue(list->horizontalScrollBar()->maximum());
    Screenshot(frame, "log-long-lines-opened-scrolled");

    // Erased, the rows narrow again: short lines need no scroll bar.
    app->Model().Erase();
    app->Model().AddLogLine("12:00:02:000:I:short again");
    frame.SyncList();
    EXPECT_TRUE(QTest::qWaitFor([list] { return list->horizontalScrollBar()->maximum() == 0; }, 10000));
    app->ExitInstance();
}

TEST_F(TaviskWindow, FindIsModelessKeepsItsTextAndFindsTheNextOne)
{
    WriteLoggerCfg();
    CTaviskApp* app = StartConsole(station.dir.Path());
    ASSERT_NE(app, nullptr);
    CMainFrame& frame = *app->MainFrame();
    for (const char* line : {"12:00:00:000:I:alpha", "12:00:00:001:E:beta one", "12:00:00:002:I:gamma",
                             "12:00:00:003:W:beta two"})
        app->Model().AddLogLine(line);
    frame.SyncList();
    frame.show();

    frame.OnFind();
    QDialog* find = frame.FindDialog();
    ASSERT_NE(find, nullptr);
    EXPECT_FALSE(find->isModal());
    EXPECT_TRUE(find->isVisible());
    frame.FindEdit()->setText("beta");
    QPushButton* next = nullptr;
    for (QPushButton* b : find->findChildren<QPushButton*>())
        if (b->text() == "&Find Next")
            next = b;
    ASSERT_NE(next, nullptr);
    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_EQ(frame.List()->currentRow(), 1);
    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_EQ(frame.List()->currentRow(), 3);
    QTest::mouseClick(next, Qt::LeftButton); // wraps to the top
    EXPECT_EQ(frame.List()->currentRow(), 1);
    Screenshot(*find, "find");
    // While it is open the log goes on; a second Find brings the same dialog up.
    app->Model().AddLogLine("12:00:00:004:I:beta three");
    frame.SyncList();
    frame.OnFind();
    EXPECT_EQ(frame.FindDialog(), find);
    find->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame.FindDialog() == nullptr; }, 5000));

    // Opened again, it shows the text searched last.
    frame.OnFind();
    ASSERT_NE(frame.FindDialog(), nullptr);
    EXPECT_EQ(frame.FindEdit()->text(), "beta");
    frame.FindEdit()->setText("nowhere");
    const int before = app->MessageCount();
    for (QPushButton* b : frame.FindDialog()->findChildren<QPushButton*>())
        if (b->text() == "&Find Next")
            QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(app->MessageCount(), before + 1);
    EXPECT_EQ(app->LastMessage(), "Can't find the specific string!");
    frame.FindDialog()->close();
    app->ExitInstance();
}

TEST_F(TaviskWindow, EachBadLocationGetsOneClearMessage)
{
    WriteText(station.dir.File("loggerCfg.xml"), LoggerCfg(1800, 1801));
    CLoggerSetupDialog logger("loggerCfg.xml");
    ASSERT_TRUE(logger.OpenError().isEmpty());
    const struct
    {
        const char* location;
        const char* message;
    } cases[] = {
        {"", "Location: give the folder and the name of the log file (folder/kestrom.log)"},
        {"kestrom.log", "Location: give the folder of the log file (folder/kestrom.log)"},
        {"../up/kestrom.log", "Location: the folder \"../up\" may not climb with \"..\""},
        {"logs/", "Location: \"\" is not a file name"},
    };
    for (const auto& c : cases)
    {
        logger.Field("location")->setText(c.location);
        QString error;
        EXPECT_FALSE(logger.Apply(error)) << c.location;
        EXPECT_EQ(error.toStdString(), c.message) << c.location;
    }
    EXPECT_EQ(ReadText(station.dir.File("loggerCfg.xml")), LoggerCfg(1800, 1801));
}

TEST_F(TaviskWindow, ANewLogLocationRestartsTheServiceTheRunStarted)
{
    const std::string bin = std::string(KESTROM_BINARY_DIR) + "/bin";
    const int logPort = StartLoggingService(FreeUdpPort());
    ASSERT_NE(logPort, 0) << ReadText(station.dir.File("logs/nimbrel.out"));
    ASSERT_TRUE(NamedLock::IsHeldElsewhere("KestromNimbrel"))
        << ReadText(station.dir.File("logs/nimbrel.out"));
    const std::string lock = NamedLock("KestromNimbrel").Path();
    const std::string first = ReadText(lock);

    CTaviskApp* app = StartConsole(bin); // the restart question is answered Yes
    ASSERT_NE(app, nullptr);
    // The operator types a new location into the Nimbrel setup and presses OK.
    QTimer::singleShot(0,
                       []
                       {
                           auto* dialog =
                               qobject_cast<CLoggerSetupDialog*>(QApplication::activeModalWidget());
                           ASSERT_NE(dialog, nullptr);
                           dialog->Field("location")->setText("newlogs/kestrom.log");
                           dialog->accept();
                       });
    app->OnSetupLogging();
    EXPECT_TRUE(app->LastMessage().startsWith("The Log file location has been changed."))
        << app->LastMessage().toStdString();
    EXPECT_NE(ReadText(lock), first) << "the service was not restarted: " << app->LastMessage().toStdString();
    app->ExitInstance();
    ASSERT_TRUE(NamedLock::IsHeldElsewhere("KestromNimbrel"));
    // The new service writes where the operator said.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(logPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string record(177, '\0');
    record += "written at the new location";
    record += '\0';
    EXPECT_TRUE(QTest::qWaitFor(
        [&]
        {
            ::sendto(s, record.data(), record.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            return ReadText(station.dir.File("newlogs/kestrom.log")).find("written at the new location") !=
                   std::string::npos;
        },
        20000));
    ::close(s);
    StopLoggingService();
}
