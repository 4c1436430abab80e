// Administrator's window in a real display server (a private Xvfb), with the program's core
// in-process and the simulated Tarvex's control link as a peer: the pages list what the unit and
// the database hold, Synchronize and Change Configuration bring the unit in step, the external-
// client dialog drops its session without waiting on it. Screenshots go to the build's
// test-output folder for a person to look at.
#include "AdminCommands.h"
#include "AdminWindowModel.h"
#include "AdministratorApp.h"
#include "ui/AdminWindows.h"

#include "../common/XvfbApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Last: Xlib's macros (None, Bool, Status) clash with Qt's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

// The leak sanitizer's runtime looks this function up by its plain C name, hence the extern "C".
// Each line is a pattern, and a leak with a matching stack frame is not reported.
extern "C" const char* __lsan_default_suppressions()
{
    // Caches of the font and X libraries that live for the process.
    return "leak:libfontconfig.so\nleak:libX11.so\nleak:libxcb\nleak:libQt6XcbQpa\nleak:libdbus\n";
}

namespace fs = std::filesystem;

namespace
{
QApplication& App()
{
    return XvfbApplication("administrator_window_tests");
}

void Screenshot(QWidget* w, const std::string& name)
{
    SaveScreenshot(w, "administrator", name);
}

// Message boxes are recorded and answered; the waiting dialog is the real one.
class CTestPrompt : public CWindowPrompt
{
public:
    using CWindowPrompt::CWindowPrompt;
    // Both lists grow through the whole test; the tests look at the last entry, or at the count to
    // show that nothing more was asked.
    std::vector<std::string> messages;
    std::vector<std::string> questions;
    // The reply Ask gives to each question. With true the window goes ahead with what it proposed.
    bool answer = true;
    // Raised after the real dialog has returned, so a test can wait on this count to know that a
    // synchronisation begun in the window is over.
    int syncsEnded = 0;
    bool lastSyncOk = false;
    // What the waiting dialog showed 200 ms after it was asked for; stays empty if no modal window
    // was open by then.
    std::string waitTextAtOnce;

    void Message(const std::string& text, const std::string&, Icon) override { messages.push_back(text); }
    bool Ask(const std::string& text, const std::string&) override
    {
        questions.push_back(text);
        return answer;
    }
    bool WaitForSync(uint64_t generation) override
    {
        // Set before the base call, which stays in the dialog's own event loop until the dialog
        // ends; the timer fires inside that loop. If the dialog is already gone after 200 ms there
        // is no modal window and nothing is recorded.
        QTimer::singleShot(200,
                           [this]
                           {
                               if (QWidget* w = QApplication::activeModalWidget())
                               {
                                   Screenshot(w, "wait-dialog");
                                   // Well before the first tick of the dialog's timer.
                                   if (auto* text = w->findChild<QLabel*>("statusText"))
                                       waitTextAtOnce = text->text().toStdString();
                               }
                           });
        lastSyncOk = CWindowPrompt::WaitForSync(generation);
        ++syncsEnded;
        return lastSyncOk;
    }
};

// Finds an attribute by plain text search in the first element of that name. From <Service id="5"
// name="Traffic"> it takes "5" for id. It answers "" when the element or the attribute is not
// there, and entities in the value stay as written.
std::string Attribute(const std::string& xml, const std::string& element, const std::string& name)
{
    // The blank after the name keeps Configuration from matching Configurations. The blank before
    // the attribute below does the same for an id at the end of a longer name.
    const size_t start = xml.find("<" + element + " ");
    if (start == std::string::npos)
        return std::string();
    const size_t end = xml.find('>', start);
    const size_t at = xml.find(" " + name + "=\"", start);
    // A hit behind the closing bracket belongs to a later element, so it counts as missing.
    if (at == std::string::npos || at > end)
        return std::string();
    // The 3 covers the blank, the equals sign and the opening quote around the name: for id the
    // text searched for is 5 characters long, and the value starts right after it.
    const size_t value = at + name.size() + 3;
    return xml.substr(value, xml.find('"', value) - value);
}

// Runs the whole program in the test process, with the simulated unit as a child process. Each
// test starts with a new database, a unit in mode 2 and the start-up already done.
class AdminWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        App();
        m_dir = fs::temp_directory_path() / ("kestrom-adminwin-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // The unit's starting state. Channel 3 has a fixed size of 0, so a synchronisation that
        // gives it a size shows up on the Tarvex page.
        std::ofstream(m_dir / "tarvex-unit.json")
            << R"({"version": "2.3.0", "current_mode": 2, "dynamic": false, "channels": [)"
               R"({"channel_no": 1, "total_size": 18272, "mpa_size": 16384, "fixed_size": 18272},)"
               R"({"channel_no": 3, "total_size": 0, "mpa_size": 0, "fixed_size": 0}]})";
        // Must come before the configuration file is written, because the port the unit picked
        // goes into that file.
        StartUnit();
        // The Administrator port is 0, so the system picks a free one. Tests that connect ask the
        // listener for the real number through WaitListening.
        std::ofstream(m_dir / "kestromCfg.xml") << "<KVB><Administrator ip=\"127.0.0.1\" port=\"0\" "
                                                   "xPort=\"0\"/><Database dataSource=\"./kestrom.db\" "
                                                   "catalog=\"\"/><Tarvex ip=\"127.0.0.1\" ctrlPort=\""
                                                << m_unitPort << "\" protocol=\"TCP\" port=\"10100\"/></KVB>";
        // The environment and the current folder are set before the application is created. The
        // data source above is a relative path, and both settings hold for the whole process.
        setenv("KESTROM_RUN_DIR", m_dir.c_str(), 1);
        setenv("KESTROM_INITIAL_ADMIN_PASSWORD", "Admin-Pw-1", 1);
        m_oldDir = fs::current_path();
        fs::current_path(m_dir);

        m_app = std::make_unique<CAdministratorApp>();
        // Frame and prompt need each other. The frame gets the address of m_prompt first, and the
        // next line assigns a prompt that has the frame as its parent. Assignment changes the
        // object in place, so the address the frame was given stays right.
        m_frame = std::make_unique<CMainFrame>(*m_app, &m_prompt);
        m_prompt = CTestPrompt(m_frame.get());
        // Has to follow the assignment above, which would overwrite a thread set earlier.
        m_prompt.SetSyncThread(&m_app->SyncThread());
        m_frame->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_frame.get()));
        // The sink points at a member of this fixture, so TearDown takes it out again before the
        // prompt is gone.
        SetAdminMessageSink(&m_prompt);
        // The start-up steps as the message pane shows them, with a picture of the last one.
        QObject::connect(m_frame->statusBar(), &QStatusBar::messageChanged, m_frame.get(),
                         [this](const QString& text)
                         {
                             m_steps.push_back(text.toStdString());
                             if (text == "Connecting to Tarvex...")
                                 Screenshot(m_frame.get(), "startup-connecting-to-tarvex");
                         });
        // The status bar was connected before this call, since the first steps are shown while it
        // runs and would otherwise be missed.
        ASSERT_TRUE(m_frame->StartUp());
        m_frame->Started(60000, false);
    }

    // Also runs after a SetUp that failed part way, hence the checks on m_app and m_unit. The sink
    // is cleared first and the application ended before its window is destroyed.
    void TearDown() override
    {
        SetAdminMessageSink(nullptr);
        if (m_app)
            m_app->ExitInstance();
        // The frame goes before the application, because it was built on a reference to it.
        m_frame.reset();
        m_app.reset();
        fs::current_path(m_oldDir);
        // A unit that never started, or that a test has already ended, has -1 here. Passing that
        // to kill would signal every process this user may signal, not one child.
        if (m_unit > 0)
        {
            kill(m_unit, SIGINT);
            waitpid(m_unit, nullptr, 0);
        }
        fs::remove_all(m_dir);
    }

    // Forks the simulated unit and waits for the file in which it reports its port. A failed
    // ASSERT here leaves just this function, and SetUp goes on.
    void StartUnit()
    {
        const std::string portFile = (m_dir / "unit.port").string();
        const std::string script = std::string(KESTROM_SOURCE_DIR) + "/tools/tarvex/control_link.py";
        const std::string state = (m_dir / "tarvex-unit.json").string();
        // The paths are built before the fork, so the child can use them without allocating memory
        // between fork and exec.
        m_unit = fork();
        if (m_unit == 0)
        {
            // The kernel sends the child SIGTERM when its parent dies, so a crashed test leaves no
            // simulator running. The setting outlives the exec.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/bin/python3", "python3", script.c_str(), "--port", "0", "--port-file",
                  portFile.c_str(), "--state", state.c_str(), static_cast<char*>(nullptr));
            // Reached just when the exec failed. _exit skips the exit handlers and buffered output
            // that the child inherited from the test process.
            _exit(127);
        }
        // Waits at most 200 times 50 ms, which is 10 seconds. If the file never appears, the read
        // fails, m_unitPort keeps its 0 and the ASSERT reports it.
        for (int i = 0; i < 200 && !fs::exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream(portFile) >> m_unitPort;
        ASSERT_GT(m_unitPort, 0) << "the simulated unit did not start";
    }

    // Runs the command in the test's own thread without a socket. This thread also serves the
    // window, so the window stands still until the answer is there.
    std::string Command(const std::string& inner)
    {
        CAdminCommands commands(m_app->SyncThread());
        return commands.ParseMessage("<admin:Command xmlns:admin=\"urn:admin\">" + inner +
                                     "</admin:Command>");
    }

    // A provider, a data service and a configuration on base MP2 with the service on channel 3.
    int CreateConfiguration(const std::string& name)
    {
        // The provider and the service are created once in a test; a second configuration uses the
        // same service id, so both have the same stream on channel 3.
        if (m_service.empty())
        {
            const std::string provider = Attribute(
                Command("<CreateServiceProvider><Name>Traffic House</Name></CreateServiceProvider>"),
                "ServiceProvider", "id");
            m_service = Attribute(
                Command(
                    "<CreateService><ServiceProviderID>" + provider +
                    "</ServiceProviderID><Name>Traffic</Name><Type>data</Type><GenreID>0</GenreID>"
                    "<Mime>application/x-sonavex-std/traffic</Mime><Login>traffic</Login><Pwd>Feed-Pw-7</Pwd>"
                    "<CaLevelName>None</CaLevelName></CreateService>"),
                "Service", "id");
        }
        const std::string& service = m_service;
        const std::string answer = Command(
            "<CreateConfiguration><Config name=\"" + name + "\" baseConfigID=\"2\"><Service id=\"" + service +
            "\" type=\"data\"><Stream id=\"0\" size=\"1200\" channel=\"3\" qosName=\"Standard-Stream\" "
            "rlsPort=\"5001\"/></Service></Config></CreateConfiguration>");
        const std::string id = Attribute(answer, "Configuration", "id");
        // EXPECT and not ASSERT, because the function returns a value. Without an id the result is
        // 0, as atoi gives for an empty string.
        EXPECT_FALSE(id.empty()) << answer;
        return std::atoi(id.c_str());
    }

    // Searches all levels below parent for the object name. A miss is recorded as a failure but
    // still returns null, since ASSERT cannot be used where a value is returned.
    template <class T> T* Child(QWidget* parent, const char* name)
    {
        T* w = parent->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    // The fixed size the Tarvex page shows for a channel; empty without such a row.
    std::string TarvexFixed(const std::string& channel)
    {
        // Goes by the text in column 0 and reads column 3. The test for null in the loop lets a
        // missing list end as "" after Child has reported it.
        auto* list = Child<QTableWidget>(m_frame->TarvexPage(), "channelList");
        for (int r = 0; list && r < list->rowCount(); ++r)
            if (list->item(r, 0)->text().toStdString() == channel)
                return list->item(r, 3)->text().toStdString();
        return std::string();
    }

    // Counts from the start of the test, not from this call. qWaitFor keeps the event loop
    // running, without which neither the dialog nor its timers would move. The count rises after
    // the dialog returns; the second condition waits until no other modal window is open either.
    bool WaitForSyncs(int count)
    {
        return QTest::qWaitFor(
            [&] { return m_prompt.syncsEnded >= count && QApplication::activeModalWidget() == nullptr; },
            120000);
    }

    std::string m_service;
    std::vector<std::string> m_steps;
    fs::path m_dir, m_oldDir;
    pid_t m_unit = -1;
    int m_unitPort = 0;
    // Declared before the frame, so it is destroyed after it: the frame works with its address.
    CTestPrompt m_prompt{nullptr};
    std::unique_ptr<CAdministratorApp> m_app;
    std::unique_ptr<CMainFrame> m_frame;
};

TEST_F(AdminWindow, OpensOnTheTarvexPageWithTheUnitsChannels)
{
    EXPECT_EQ(m_frame->windowTitle(), "Administrator");
    EXPECT_EQ(m_frame->Sheet()->currentIndex(), 0);
    auto* list = Child<QTableWidget>(m_frame->TarvexPage(), "channelList");
    // The two rows are the two channels of the state file written in SetUp, and the mode text
    // below comes from its current_mode 2 with dynamic false.
    ASSERT_EQ(list->rowCount(), 2);
    EXPECT_EQ(TarvexFixed("1"), "18272");
    EXPECT_EQ(TarvexFixed("3"), "0");
    EXPECT_EQ(Child<QLabel>(m_frame->TarvexPage(), "modeText")->text(), "Mode: MP2 - Static");
    Screenshot(m_frame.get(), "tarvex-page");
}

// Corvane's end of the command port: introduces itself, answers GetReady and IsReady as Corvane
// does, and keeps every message Administrator sends it.
class CFakeCorvane
{
public:
    // clientType "BN" makes it Brenmoor's link instead (GetReady answered alike).
    explicit CFakeCorvane(int port, const std::string& clientType = "CV")
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Without a connection no thread is started, and Messages stays empty; the destructor
        // allows for that with joinable.
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return;
        // The introduction is sent before the thread starts, so it is the first message on the
        // link and cannot mix with an answer from Serve.
        Send("<AdminConnReq clientType=\"" + clientType + "\"/>");
        m_thread = std::thread([this] { Serve(); });
    }
    // The thread sees the flag within one 50 ms poll. It is joined before the socket is closed, as
    // it would otherwise still be polling a descriptor that another socket may get next.
    ~CFakeCorvane()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        close(m_fd);
    }
    // Hands out a copy made under the lock, so a test can go through it while the thread adds
    // more.
    std::vector<std::string> Messages()
    {
        std::lock_guard lock(m_lock);
        return m_messages;
    }

private:
    // Sends the closing NUL as well, which ends the message. MSG_NOSIGNAL turns a closed
    // connection into an error return; a SIGPIPE would end the whole test process.
    void Send(const std::string& text) { ::send(m_fd, text.c_str(), text.size() + 1, MSG_NOSIGNAL); }
    void Serve()
    {
        std::string pending;
        while (!m_stop)
        {
            pollfd p{m_fd, POLLIN, 0};
            // A timeout or an error just goes round again, which is where m_stop is looked at.
            if (poll(&p, 1, 50) != 1)
                continue;
            char buffer[4096];
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            pending.append(buffer, static_cast<size_t>(n));
            // Takes out each complete message and keeps an unfinished rest for the next recv. With
            // "A\0B" pending, "A" is handled, the loop step erases it with its NUL, and "B" waits
            // for more.
            for (size_t end; (end = pending.find('\0')) != std::string::npos; pending.erase(0, end + 1))
            {
                const std::string message = pending.substr(0, end);
                if (message.find("name=\"GetReady\"") != std::string::npos ||
                    message.find("name=\"IsReady\"") != std::string::npos)
                    Send("<CvStatus>Ready</CvStatus>");
                // Taken after the answer is sent, so a test reading the messages never waits on
                // the socket. It also means that a command may be answered a moment before it
                // appears in the list.
                std::lock_guard lock(m_lock);
                m_messages.push_back(message);
            }
        }
    }
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_messages;
};

TEST_F(AdminWindow, SynchronizeFromTheTarvexPageBringsTheUnitInStep)
{
    // A synchronisation needs Corvane and Brenmoor linked.
    const int port = m_app->Listener()->WaitListening(5000);
    ASSERT_GT(port, 0);
    CFakeCorvane corvane(port);
    CFakeCorvane brenmoor(port, "BN");
    const int id = CreateConfiguration("Day");
    // Makes Day the active configuration in the database while the unit still has its first
    // layout. That difference is why the button asks its question below.
    ASSERT_NE(Command("<SelectConfiguration id=\"" + std::to_string(id) + "\" dynamic=\"no\"/>")
                  .find("<Selected>yes</Selected>"),
              std::string::npos);
    QTest::mouseClick(Child<QPushButton>(m_frame->TarvexPage(), "synchronizeButton"), Qt::LeftButton);
    ASSERT_TRUE(WaitForSyncs(1));
    EXPECT_TRUE(m_prompt.lastSyncOk);
    ASSERT_FALSE(m_prompt.questions.empty());
    EXPECT_EQ(m_prompt.questions.back(),
              "Tarvex is Not synchronized with the Data Base!\nDo you want to synchronize the Tarvex?");
    EXPECT_EQ(m_prompt.messages.back(), "Synchronization successfully completed");
    // The page shows the unit's new layout: channel 3 now carries the configuration's size.
    EXPECT_EQ(TarvexFixed("3"), "4608");
    Screenshot(m_frame.get(), "tarvex-page-synchronised");

    // In step now: a second press says so.
    QTest::mouseClick(Child<QPushButton>(m_frame->TarvexPage(), "synchronizeButton"), Qt::LeftButton);
    // No wait here: with the unit in step the message is already recorded when the click returns,
    // and no waiting dialog opens.
    EXPECT_EQ(m_prompt.messages.back(), "Configuration is already synchronized");
}

TEST_F(AdminWindow, ConfigurationPageBrowsesAndChangeConfigurationActivatesAndSynchronises)
{
    const int port = m_app->Listener()->WaitListening(5000);
    ASSERT_GT(port, 0);
    CFakeCorvane corvane(port);
    CFakeCorvane brenmoor(port, "BN");
    const int day = CreateConfiguration("Day");
    ASSERT_NE(Command("<SelectConfiguration id=\"" + std::to_string(day) + "\" dynamic=\"no\"/>").find("yes"),
              std::string::npos);
    const int night = CreateConfiguration("Night");
    // The browsing below relies on this: Night has the higher id and stands after Day, as the last
    // one.
    ASSERT_GT(night, day);

    m_frame->Sheet()->setCurrentIndex(1);
    QWidget* page = m_frame->KvbPage();
    // The active configuration first, its change disabled (same Dynamic state).
    EXPECT_EQ(m_frame->KvbPage()->Model().ShownId(), day);
    EXPECT_EQ(Child<QLabel>(page, "currentText")->text().toStdString(),
              "Day Mode:MP2 - Static Config:" + std::to_string(day));
    EXPECT_FALSE(Child<QPushButton>(page, "changeButton")->isEnabled());
    auto* services = Child<QTableWidget>(page, "serviceList");
    ASSERT_EQ(services->rowCount(), 1);
    EXPECT_EQ(services->item(0, 0)->text(), "3");
    EXPECT_EQ(services->item(0, 1)->text(), "data FEC: Standard-Stream");
    EXPECT_EQ(services->item(0, 2)->text(), "Traffic");
    EXPECT_EQ(services->item(0, 4)->text(), "1200");
    EXPECT_GT(Child<QTableWidget>(page, "channelList")->rowCount(), 0);

    // Browse to the new one: it is the last, so Next is disabled there.
    auto* next = Child<QPushButton>(page, "nextButton");
    // Stops at Night, at the end of the list or after 10 clicks, so a page that never gets there
    // fails the ASSERT below and does not loop for ever.
    for (int i = 0; i < 10 && m_frame->KvbPage()->Model().ShownId() != night && next->isEnabled(); ++i)
        QTest::mouseClick(next, Qt::LeftButton);
    ASSERT_EQ(m_frame->KvbPage()->Model().ShownId(), night);
    EXPECT_FALSE(next->isEnabled());
    EXPECT_TRUE(Child<QPushButton>(page, "previousButton")->isEnabled());
    EXPECT_EQ(Child<QLabel>(page, "configurationText")->text().toStdString(),
              "Configuration:Night ID: " + std::to_string(night) + " ");
    EXPECT_TRUE(Child<QPushButton>(page, "changeButton")->isEnabled());
    Screenshot(m_frame.get(), "configuration-page");

    QTest::mouseClick(Child<QPushButton>(page, "changeButton"), Qt::LeftButton);
    // The prompt answers yes by default, so the change goes ahead at once and the frame turns to
    // the Tarvex page at index 0.
    EXPECT_EQ(m_prompt.questions.back(), "Do you really want to change Kestrom configuration?");
    EXPECT_EQ(m_frame->Sheet()->currentIndex(), 0);
    // The Tarvex page synchronises without asking again.
    ASSERT_TRUE(WaitForSyncs(1));
    EXPECT_TRUE(m_prompt.lastSyncOk);
    // The one question is the one about changing the configuration; the synchronize button's own
    // question would have made it two.
    EXPECT_EQ(m_prompt.questions.size(), 1u);
    const std::string list = Command("<GetConfigurations/>");
    // Looks for three attributes as one piece of text, so it also depends on their order in the
    // answer.
    EXPECT_NE(list.find("id=\"" + std::to_string(night) + "\" baseID=\"2\" selected=\"1\""),
              std::string::npos)
        << list;
    // Night has the same stream as Day, so this is the size the unit gets for Day as well.
    EXPECT_EQ(TarvexFixed("3"), "4608");
}

TEST_F(AdminWindow, WaitingDialogSeesASynchronisationThatEndedBeforeItsFirstTick)
{
    CreateConfiguration("Day");
    const uint64_t generation = m_app->SyncThread().RequestSynchronize();
    ASSERT_NE(generation, 0u);
    std::string status;
    // True says that this synchronisation has ended, not that it succeeded. Here no configuration
    // was selected and no peer is linked, so the test leaves the outcome open and asks below just
    // that the wait is over.
    ASSERT_TRUE(m_app->SyncThread().WaitSynchronized(generation, 120000, nullptr, status));
    // Another waiter took the thread's ready signal first; the dialog must still see the end.
    m_app->SyncThread().IsSyncReady();
    // Built after the end, so it has to find the result by the generation number; the signal that
    // marks the end has been used up above.
    CWaitModel wait(m_app->SyncThread(), m_prompt, generation);
    EXPECT_NE(wait.Tick(), CWaitModel::WAIT_PENDING);
    // A request the thread never took ends the wait with an error instead of waiting for ever.
    CWaitModel never(m_app->SyncThread(), m_prompt, 0);
    EXPECT_EQ(never.Tick(), CWaitModel::WAIT_FAILED);
    EXPECT_EQ(m_prompt.messages.back(), "Sync Error\n\nThe synchronisation thread did not take the request");
}

TEST_F(AdminWindow, SyncErrorBoxSaysWhyTheSynchronisationFailed)
{
    const int day = CreateConfiguration("Day");
    ASSERT_NE(Command("<SelectConfiguration id=\"" + std::to_string(day) + "\" dynamic=\"no\"/>").find("yes"),
              std::string::npos);
    // The unit goes away: its control link cannot be connected any more.
    kill(m_unit, SIGINT);
    waitpid(m_unit, nullptr, 0);
    // TearDown then leaves the number alone. After waitpid the system may give it to another
    // process.
    m_unit = -1;
    const uint64_t generation = m_app->SyncThread().RequestSynchronize();
    ASSERT_NE(generation, 0u);
    std::string status;
    // The wait itself succeeds even though the synchronisation fails; the failure is in the status
    // text checked next.
    ASSERT_TRUE(m_app->SyncThread().WaitSynchronized(generation, 120000, nullptr, status));
    EXPECT_EQ(status, "Sync Error");
    CWaitModel wait(m_app->SyncThread(), m_prompt, generation);
    EXPECT_EQ(wait.Tick(), CWaitModel::WAIT_FAILED);
    ASSERT_FALSE(m_prompt.messages.empty());
    // The status, then the reason the log gives (which step of the unit's link failed).
    EXPECT_EQ(m_prompt.messages.back().rfind("Sync Error\n\nThe Tarvex", 0), 0u) << m_prompt.messages.back();
}

TEST_F(AdminWindow, ExternalClientDialogDropsTheSessionWithoutWaitingOnIt)
{
    m_prompt.answer = false; // the check after the dialog only asks
    const int port = m_app->Listener()->WaitListening(5000);
    ASSERT_GT(port, 0);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const char hello[] = "<AdminConnReq clientType=\"AdminClient\"/>";
    // The size of the array includes the closing NUL, so no extra byte has to be added for the end
    // of the message.
    ASSERT_EQ(send(fd, hello, sizeof hello, 0), static_cast<ssize_t>(sizeof hello));

    // The dialog runs its own loop: it is answered from a timer running inside that loop.
    bool clicked = false;
    std::chrono::steady_clock::duration took{};
    // Looks every 100 ms for the dialog, which opens at some point after the introduction. A timer
    // works here because the dialog's loop serves it too, while the code below is held up until
    // the dialog closes.
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout,
                     [&]
                     {
                         QWidget* dialog = QApplication::activeModalWidget();
                         // The flag allows one click. The timer keeps running until the wait below
                         // is over and would otherwise press the button again while the dialog is
                         // closing.
                         if (clicked || !dialog || dialog->objectName() != "extClientDialog")
                             return;
                         clicked = true;
                         Screenshot(dialog, "external-client-dialog");
                         // Measures how long the click keeps the window's thread busy. Waiting
                         // there for the session to end would show up in this time, which must
                         // stay under one second.
                         const auto before = std::chrono::steady_clock::now();
                         QTest::mouseClick(dialog->findChild<QPushButton*>("ButtonCancel"), Qt::LeftButton);
                         took = std::chrono::steady_clock::now() - before;
                     });
    driver.start(100);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return clicked && QApplication::activeModalWidget() == nullptr; }, 15000));
    driver.stop();
    EXPECT_LT(took, std::chrono::seconds(1));

    // The session ends: after the introduction's answer the peer sees the connection close.
    bool closed = false;
    // The first data to arrive may be the answer to the introduction, which is read and dropped.
    // Just a recv of 0 or less counts as the end, and the loop gives up after 15 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!closed && std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{fd, POLLIN, 0};
        // The pause runs the event loop and the poll below does not wait at all, so the window
        // keeps working while the session closes.
        QTest::qWait(50);
        if (poll(&p, 1, 0) == 1)
        {
            char buffer[256];
            closed = recv(fd, buffer, sizeof buffer, 0) <= 0;
        }
    }
    close(fd);
    EXPECT_TRUE(closed);
}

TEST_F(AdminWindow, StartUpShowsItsStepsInTheMessagePane)
{
    std::vector<std::string> steps;
    // The status bar also reports an empty text when a message is cleared; these entries are no
    // steps and are left out. The list was filled during SetUp.
    for (const std::string& s : m_steps)
        if (!s.empty())
            steps.push_back(s);
    EXPECT_EQ(steps,
              (std::vector<std::string>{"Connecting to Data Source...", "Connecting to Tarvex...", "Ready"}));
    EXPECT_EQ(m_frame->statusBar()->currentMessage(), "Ready");
}

TEST_F(AdminWindow, WithoutAnActiveConfigurationEveryConfigurationCanBeBrowsed)
{
    ASSERT_EQ(Command("<GetConfigurations/>").find("<Configuration "), std::string::npos)
        << "a new database holds no configuration";
    m_frame->Sheet()->setCurrentIndex(1);
    QWidget* page = m_frame->KvbPage();
    EXPECT_EQ(Child<QLabel>(page, "configurationText")->text(), "No configuration in the database");
    EXPECT_FALSE(Child<QPushButton>(page, "nextButton")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(page, "previousButton")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(page, "changeButton")->isEnabled());
    // Called on the model directly, because a click on the disabled button would do nothing. This
    // way the model's own check for an empty database is reached.
    EXPECT_FALSE(m_frame->KvbPage()->Model().OnChangeConfiguration());
    ASSERT_FALSE(m_prompt.messages.empty());
    EXPECT_EQ(m_prompt.messages.back(), "There is no configuration to activate: create one first.");
    Screenshot(m_frame.get(), "configuration-page-empty");

    // Two configurations, neither active: the page shows the first and browses to the other.
    const int day = CreateConfiguration("Day");
    const int night = CreateConfiguration("Night");
    // Goes to the other page and back so that the configuration page is activated again and shows
    // the new entries; setting the index it already has would change nothing.
    m_frame->Sheet()->setCurrentIndex(0);
    m_frame->Sheet()->setCurrentIndex(1);
    EXPECT_EQ(m_frame->KvbPage()->Model().ShownId(), day);
    EXPECT_EQ(Child<QLabel>(page, "currentText")->text(), "No active configuration");
    EXPECT_TRUE(Child<QPushButton>(page, "changeButton")->isEnabled());
    auto* next = Child<QPushButton>(page, "nextButton");
    ASSERT_TRUE(next->isEnabled());
    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_EQ(m_frame->KvbPage()->Model().ShownId(), night);
    EXPECT_FALSE(next->isEnabled());
    Screenshot(m_frame.get(), "configuration-page-none-active");
}

TEST_F(AdminWindow, ChangeToAConfigurationOfTheSameLayoutReconfiguresCorvane)
{
    const int port = m_app->Listener()->WaitListening(5000);
    ASSERT_GT(port, 0);
    CFakeCorvane corvane(port);
    CFakeCorvane brenmoor(port, "BN"); // a synchronisation needs both programs linked
    // Day on air and the unit in step with it.
    const int day = CreateConfiguration("Day");
    ASSERT_NE(Command("<SelectConfiguration id=\"" + std::to_string(day) + "\" dynamic=\"no\"/>").find("yes"),
              std::string::npos);
    // Runs without the waiting dialog, so it does not add to syncsEnded, and the wait for one
    // synchronisation further down still means the one started by the button.
    ASSERT_NE(Command("<Synchronize/>").find("<Sync>yes</Sync>"), std::string::npos);
    // The unit was changed by a command and not from this page, so the page is told to refresh
    // before its list is read.
    m_frame->TarvexPage()->OnSetActive();
    const std::string fixed = TarvexFixed("3");
    ASSERT_EQ(fixed, "4608");

    // Night: Day's service and a second data service on the same channel, the same layout.
    const std::string provider =
        Attribute(Command("<CreateServiceProvider><Name>Weather House</Name></CreateServiceProvider>"),
                  "ServiceProvider", "id");
    const std::string weather = Attribute(
        Command("<CreateService><ServiceProviderID>" + provider +
                "</ServiceProviderID><Name>Weather</Name><Type>data</Type><GenreID>0</GenreID>"
                "<Mime>application/x-sonavex-std/weather</Mime><Login>weather</Login><Pwd>Feed-Pw-8</Pwd>"
                "<CaLevelName>None</CaLevelName></CreateService>"),
        "Service", "id");
    // Night holds the service that CreateConfiguration left in m_service and the new one. Both are
    // on channel 3, with ports 5001 and 5002, so 5002 marks a message that describes Night.
    const std::string night = Attribute(
        Command("<CreateConfiguration><Config name=\"Night\" baseConfigID=\"2\"><Service id=\"" + m_service +
                "\" type=\"data\"><Stream id=\"0\" size=\"1200\" channel=\"3\" qosName=\"Standard-Stream\" "
                "rlsPort=\"5001\"/></Service><Service id=\"" +
                weather +
                "\" type=\"data\"><Stream id=\"0\" size=\"1200\" channel=\"3\" qosName=\"Standard-Stream\" "
                "rlsPort=\"5002\"/></Service></Config></CreateConfiguration>"),
        "Configuration", "id");
    ASSERT_FALSE(night.empty());

    m_frame->Sheet()->setCurrentIndex(1);
    auto* next = Child<QPushButton>(m_frame->KvbPage(), "nextButton");
    for (int i = 0;
         i < 10 && m_frame->KvbPage()->Model().ShownId() != std::atoi(night.c_str()) && next->isEnabled();
         ++i)
        QTest::mouseClick(next, Qt::LeftButton);
    ASSERT_EQ(m_frame->KvbPage()->Model().ShownId(), std::atoi(night.c_str()));
    // Corvane has already been sent messages for Day. Counting them before the click lets the
    // check below look at the later ones alone.
    const size_t before = corvane.Messages().size();
    QTest::mouseClick(Child<QPushButton>(m_frame->KvbPage(), "changeButton"), Qt::LeftButton);
    ASSERT_TRUE(WaitForSyncs(1));
    EXPECT_TRUE(m_prompt.lastSyncOk);
    // The unit kept its layout, and Corvane was taken through the change to Night with its new service.
    EXPECT_EQ(TarvexFixed("3"), fixed);
    EXPECT_NE(Command("<CheckSynchronization/>").find("<Sync>yes</Sync>"), std::string::npos);
    bool reconfigured = false;
    // The fake collects messages in its own thread, so the one sought may arrive after the dialog
    // has closed; hence a wait of up to 30 seconds and not a single look.
    ASSERT_TRUE(QTest::qWaitFor(
        [&]
        {
            const std::vector<std::string> messages = corvane.Messages();
            // One single message must hold the name, Night's id and the new port. Once found, the
            // flag stays set whatever the later messages are.
            for (size_t i = before; i < messages.size(); ++i)
                reconfigured =
                    reconfigured || (messages[i].find("name=\"KvbConfig\"") != std::string::npos &&
                                     messages[i].find("id=\"" + night + "\"") != std::string::npos &&
                                     messages[i].find("5002") != std::string::npos);
            return reconfigured;
        },
        30000));
    // Shows that the waiting dialog already had a text 200 ms after it was asked for, and not just
    // from its first timer tick on.
    EXPECT_NE(m_prompt.waitTextAtOnce, "");
}

TEST_F(AdminWindow, ListsShareTheirWidthAndListChannelsByNumber)
{
    const int day = CreateConfiguration("Day");
    ASSERT_NE(Command("<SelectConfiguration id=\"" + std::to_string(day) + "\" dynamic=\"no\"/>").find("yes"),
              std::string::npos);
    auto* list = Child<QTableWidget>(m_frame->TarvexPage(), "channelList");
    // Two widths show that the columns follow the window. With a viewport of 780 the three columns
    // checked are 195, 130 and 122 wide, each with a tolerance of one pixel for rounding.
    for (int width : {800, 1100})
    {
        m_frame->resize(width, 520);
        // Lets the event loop handle the resize; before that the list would still have its old
        // width.
        QTest::qWait(50);
        const int w = list->viewport()->width();
        EXPECT_NEAR(list->columnWidth(0), w / 4, 1) << width;
        EXPECT_NEAR(list->columnWidth(3), w / 6, 1) << width;
        EXPECT_NEAR(list->columnWidth(5), w / 6 - 8, 1) << width;
    }
    // Reads column 0 as numbers, since sorting by text would put 10 before 2.
    auto channels = [](QTableWidget* l)
    {
        std::vector<int> out;
        for (int r = 0; r < l->rowCount(); ++r)
            out.push_back(l->item(r, 0)->text().toInt());
        return out;
    };
    const std::vector<int> unit = channels(list);
    EXPECT_TRUE(std::is_sorted(unit.begin(), unit.end()));
    m_frame->Sheet()->setCurrentIndex(1);
    auto* configured = Child<QTableWidget>(m_frame->KvbPage(), "channelList");
    const std::vector<int> order = channels(configured);
    // A list of one row counts as sorted whatever the page does, so at least two are needed.
    ASSERT_GT(order.size(), 1u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    Screenshot(m_frame.get(), "configuration-page-wide");
}

TEST_F(AdminWindow, LockKeyIndicatorsFollowTheKeyboard)
{
    // A connection of its own, beside Qt's, so the key state is changed from outside the window as
    // another program would do it.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    auto* cap = Child<QLabel>(m_frame.get(), "capIndicator");
    // The third argument says which locks to touch and the fourth their new state: 0 switches caps
    // lock off, LockMask switches it on. XSync then waits until the server has done it.
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
    XSync(display, False);
    // Called by hand just here, to have a known start. After the later changes the test merely
    // waits, so the window has to notice them by itself.
    m_frame->UpdateIndicators();
    EXPECT_EQ(cap->text(), "");
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
    XSync(display, False);
    EXPECT_TRUE(QTest::qWaitFor([&] { return cap->text() == "CAP"; }, 5000));
    EXPECT_EQ(Child<QLabel>(m_frame.get(), "scrlIndicator")->text(), "");
    Screenshot(m_frame.get(), "status-bar-caps-lock");
    // Besides testing the way back, this leaves caps lock off, since the state belongs to the
    // display server and would last beyond this test.
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
    XSync(display, False);
    EXPECT_TRUE(QTest::qWaitFor([&] { return cap->text().isEmpty(); }, 5000));
    XCloseDisplay(display);
}

// ---- the lists tolerate what a configuration or the unit sends them

TEST(AdminWindowLists, MissingOrMalformedFieldsShowEmpty)
{
    // Both start with values other than the expected 0 and false, so the checks below show that
    // the function really sets them.
    int mode = -1;
    bool dynamic = true;
    auto rows =
        TarvexStatusRows("<Channels current_mode=\"x2\"><Channel sis_flag=\"0\" channel_no=\"1\" "
                         "total_size=\"12a\" fixed_size=\"5\"/>"
                         "<Channel sis_flag=\"1\" channel_no=\"2\"/><Channel channel_no=\"4\"/></Channels>",
                         mode, dynamic);
    // Of the three channels just the one with sis_flag 0 is listed; a flag of 1 and a missing flag
    // both leave a channel out. In the row that stays, "12a" is no number and shows empty, while
    // the good field beside it is kept.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].channel, "1");
    EXPECT_EQ(rows[0].total, "");
    EXPECT_EQ(rows[0].mpa, "");
    EXPECT_EQ(rows[0].fixed, "5");
    EXPECT_EQ(rows[0].oppActive, "0");
    EXPECT_EQ(mode, 0);
    EXPECT_FALSE(dynamic);

    // Text that does not parse and a document with another root both give an empty list and no
    // error.
    for (const char* junk : {"", "not xml", "<Other/>", "<Channels"})
        EXPECT_TRUE(TarvexStatusRows(junk, mode, dynamic).empty()) << junk;

    // A service with missing or unusable fields keeps its row, so three services give three rows.
    // An unknown type empties the label alone, and a data service without a qosName ends after
    // "FEC: ".
    auto services = ServiceRows(
        "<Services><Service type=\"audio\" progID=\"zz\"><Stream channel=\"2\" size=\"9\"/></Service>"
        "<Service type=\"odd\" name=\"X\"><Stream id=\"1\" channel=\"-\" size=\"3\"/></Service>"
        "<Service type=\"data\" name=\"D\"><Stream id=\"0\" channel=\"3\" "
        "size=\"1200\"/></Service></Services>");
    ASSERT_EQ(services.size(), 3u);
    EXPECT_EQ(services[0].label, "audio ");
    EXPECT_EQ(services[0].name, "");
    EXPECT_EQ(services[0].stream, "");
    EXPECT_EQ(services[0].size, "9");
    EXPECT_EQ(services[1].label, "");
    EXPECT_EQ(services[1].channel, "");
    EXPECT_EQ(services[2].label, "data FEC: ");
    EXPECT_TRUE(ServiceRows("<Services><Service").empty());

    // Unlike the services, an entry without a numeric id is dropped, as browsing goes by the id.
    // Of these four, ids 1 and 7 stay, and the missing selected attribute of 7 reads as "0".
    auto configs = CKVBPageModel::ParseConfigurations(
        "<Configurations><Configuration id=\"1\" name=\"A\" selected=\"0\"/><Configuration name=\"no id\"/>"
        "<Configuration id=\"x\"/><Configuration id=\"7\"/></Configurations>");
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[1].id, 7);
    EXPECT_EQ(configs[1].name, "");
    EXPECT_EQ(configs[1].selected, "0");
    EXPECT_TRUE(CKVBPageModel::ParseConfigurations("<Fault/>").empty());
}
} // namespace
