// The command parser's answers and the synchronisation wait, on a real SQLite database and the
// real synchronisation thread with a fake Corvane on a socket pair.
#include "AdminCommands.h"
#include "AdminCommandParams.h"
#include "TarvexCtrlThread.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Puts inner into the envelope as it stands, so a caller escapes markup in values itself.
// Command("<GetGenres/>") gives an admin:Command element whose one child is GetGenres.
std::string Command(const std::string& inner)
{
    return "<admin:Command xmlns:admin=\"urn:admin\">" + inner + "</admin:Command>";
}

// What Decode found in one answer. An xml_document cannot be copied, so a test declares an Answer
// and passes it in by reference.
struct Answer
{
    bool wrapped = false; // root is admin:CommandResponse
    bool hasName = false;
    std::string name;
    std::string childTag;
    std::string faultString;
    // A handle into doc, not a copy: it is good just as long as this Answer lives and until Decode
    // loads another text into it.
    pugi::xml_node child;
    pugi::xml_document doc;
};

// Returns void because the ASSERT macros need that. A failed ASSERT leaves this function alone, so
// the calling test goes on with the fields as they were before.
void Decode(const std::string& text, Answer& a)
{
    ASSERT_TRUE(a.doc.load_string(text.c_str())) << text;
    pugi::xml_node root = a.doc.document_element();
    // pugixml does not resolve namespaces, so the prefix and its declaration are compared as plain
    // text. The same namespace under another prefix would not count as wrapped.
    a.wrapped = std::string(root.name()) == "admin:CommandResponse" &&
                std::string(root.attribute("xmlns:admin").value()) == "urn:admin";
    // Kept apart from the value, since value() gives "" both for a missing attribute and for an
    // empty one.
    a.hasName = !root.attribute("name").empty();
    a.name = root.attribute("name").value();
    // No check for a missing child is needed: pugixml answers empty text through a null handle, so
    // childTag and faultString just stay empty.
    a.child = root.first_child();
    a.childTag = a.child.name();
    a.faultString = a.child.child_value("faultstring");
}

// The other end of Corvane's link: NUL-ended messages.
class CFakeCorvane
{
public:
    // Keeps one end of a socket pair and posts the other to the thread as the message's last
    // argument. If the pair cannot be made, m_fd stays -1, poll ignores it, and Next answers ""
    // after its timeout.
    explicit CFakeCorvane(CTarvexCtrlThread& sync)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0)
        {
            m_fd = fds[0];
            sync.PostThreadMessage(WM_ADMIN_CV_CONNECT, 0, fds[1]);
        }
    }
    ~CFakeCorvane()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // The next message, or "" when none came within the time.
    std::string Next(int timeoutMs = 5000)
    {
        // The buffer is searched before the socket is polled, because one recv can bring several
        // messages. After "A\0B\0" the first call returns "A" and leaves "B\0" for the next. The
        // timeout counts for each poll, so a message that comes in pieces may take longer in all.
        for (;;)
        {
            const size_t end = m_buffer.find('\0');
            if (end != std::string::npos)
            {
                std::string message = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return message;
            }
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, timeoutMs) <= 0)
                return std::string();
            char chunk[65536];
            const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
            // Zero means the other end has closed. Like an error or a timeout it gives "", so a
            // caller cannot tell the three apart.
            if (n <= 0)
                return std::string();
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    void Send(const std::string& text)
    {
        // The size plus one takes in the string's closing NUL, which is what ends a message on
        // this link.
        ASSERT_EQ(::send(m_fd, text.c_str(), text.size() + 1, 0), ssize_t(text.size() + 1));
    }

    // Expects a command of that name and answers it as Corvane does.
    void Serve(const char* name)
    {
        const std::string message = Next();
        // Compares the whole message, so this serves commands without content; KvbConfig, which
        // carries some, is checked by its start in the tests. On a mismatch the ASSERT returns
        // before the reply is sent.
        ASSERT_EQ(message, std::string("<AdminCommand name=\"") + name + "\"/>");
        Send("<CvStatus>Ready</CvStatus>");
    }

private:
    int m_fd = -1;
    std::string m_buffer;
};

// Gives each test its own folder, database and running synchronisation thread, so the ids and the
// state one test leaves behind do not reach another.
class AdminCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test name keep parallel runs apart. Clearing the folder first
        // matters when a process id comes round again after a run that was cut short.
        m_dir = std::filesystem::temp_directory_path() /
                ("kestrom-admin-commands-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        CDbOpenOptions options;
        options.initialAdminPassword = "first-admin";
        options.initialEcmgPassword = "first-ecmg";
        options.hashIterations = 1000;
        std::string error;
        // The core is opened and its timing set before StartThread, so the thread does not run yet
        // while these are being changed.
        ASSERT_GE(m_sync.Core().Open((m_dir / "kestrom.db").string(), "", error, options), 0) << error;
        // The pauses and the limit in the tests below, 100 to 300 ms, lie well under this value,
        // so a held reply is still awaited when they end.
        m_sync.Core().Timings().peerReplyMs = 3000;
        ASSERT_TRUE(m_sync.StartThread(1000));
        ASSERT_TRUE(m_sync.WaitForReadyEvent(5000));
    }

    // The folder goes last: the database file lies in it, and the thread may work on it until
    // JoinThread returns.
    void TearDown() override
    {
        m_sync.StopThread();
        m_sync.WaitForReadyEvent(10000);
        m_sync.JoinThread();
        std::filesystem::remove_all(m_dir);
    }

    // Builds a new CAdminCommands for each call; what one command leaves for the next is found
    // through m_sync, such as a row in the database.
    std::string Run(const std::string& message, CAdminCommandOptions options = {})
    {
        return CAdminCommands(m_sync, options).ParseMessage(message);
    }

    std::filesystem::path m_dir;
    CTarvexCtrlThread m_sync;
};

TEST_F(AdminCommandsTest, FaultAnswersNameTheProblemAndStayReadable)
{
    // A null message stands for the deeply nested text built below. The faultStart field is just
    // the beginning of the expected fault, so the rest of its wording may vary.
    struct Case
    {
        const char* message;
        bool hasName;
        const char* name;
        const char* faultStart;
    };
    // An unknown command is named in the answer, while a known command with bad parameters gets a
    // fault without a name. Names are matched by case: getConfiguration is unknown, but
    // GetConfiguration gets as far as the check of its id.
    const Case cases[] = {
        {"<admin:Command xmlns:admin=\"urn:admin\"><Foo a=\"1\"/></admin:Command>", true, "Foo",
         "Unknown Command:Foo"},
        {"<admin:Command xmlns:admin=\"urn:admin\"><getConfiguration id=\"0\"/></admin:Command>", true,
         "getConfiguration", "Unknown Command:getConfiguration"},
        {"<admin:Command xmlns:admin=\"urn:admin\"><GetConfiguration/></admin:Command>", false, "",
         "COM Error:attribute id of GetConfiguration is missing"},
        {"<admin:Command xmlns:admin=\"urn:admin\"><GetConfiguration id=\"1e3\"/></admin:Command>", false, "",
         "COM Error:Type mismatch: attribute id of GetConfiguration is \"1e3\""},
        {"<admin:Command xmlns:admin=\"urn:admin\"><GetServices spID=\"\"/></admin:Command>", false, "",
         "COM Error:Type mismatch: attribute spID of GetServices"},
        {"<admin:Command xmlns:admin=\"urn:admin\"><UpdateServiceProvider id=\"1\"/></admin:Command>", false,
         "", "COM Error:element Name of UpdateServiceProvider is missing"},
        {"<admin:Command xmlns:admin=\"urn:admin\"><ConvertSizeToBitrate "
         "type=\"data\"><Size>x</Size><Rate>1</Rate>"
         "<QosName/></ConvertSizeToBitrate></admin:Command>",
         false, "", "COM Error:Type mismatch: element Size of ConvertSizeToBitrate"},
        {"<admin:Command xmlns:admin=\"urn:admin\"></admin:Command>", false, "",
         "COM Error:admin:Command holds no command element"},
        {"<Command><GetGenres/></Command>", false, "", "COM Error:no admin:Command element"},
        {"<admin:Command xmlns:admin=\"urn:admin\"><GetGenres>", false, "", "COM Error:XML parse error"},
        {"", false, "", "COM Error:XML parse error"},
        // A name that is no UTF-8 comes back replaced, so that the answer stays readable.
        {"<admin:Command xmlns:admin=\"urn:admin\"><Foo\xFF\xFE/></admin:Command>", true,
         "Foo\xEF\xBF\xBD\xEF\xBF\xBD", "Unknown Command:Foo\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Nesting no command needs is refused before the parser takes it.
        {nullptr, false, "", "COM Error:command nested deeper than 64 levels"},
    };
    // None of these elements is closed, so the parser would report a parse error. That the depth
    // fault is expected instead shows that the depth check comes first.
    std::string deep = "<admin:Command xmlns:admin=\"urn:admin\"><CreateServiceProvider>";
    for (int i = 0; i < 100000; ++i)
        deep += "<Name>";
    for (const Case& c : cases)
    {
        const std::string message = c.message ? c.message : deep;
        // Cut to 200 characters because the nested message has over 600,000, which would fill the
        // log on a failure.
        SCOPED_TRACE(message.substr(0, 200));
        Answer a;
        Decode(Run(message), a);
        EXPECT_TRUE(a.wrapped);
        EXPECT_EQ(a.hasName, c.hasName);
        EXPECT_EQ(a.name, c.name);
        EXPECT_EQ(a.childTag, "Fault");
        // Searching backwards from position 0 can match at the start alone, so this is a test for
        // a prefix.
        EXPECT_EQ(a.faultString.rfind(c.faultStart, 0), 0u) << a.faultString;
    }
}

TEST_F(AdminCommandsTest, ParametersTakeTheParsersTextAndDecimalNumbers)
{
    // Markup in a name travels escaped in the command XML and comes back as the same text.
    Answer created;
    Decode(Run(Command(
               "<CreateServiceProvider><Name>O'Brien &amp; &lt;Sons&gt;</Name></CreateServiceProvider>")),
           created);
    ASSERT_EQ(created.childTag, "ServiceProvider");
    EXPECT_STREQ(created.child.child_value("Name"), "O'Brien & <Sons>");
    // The id is read from the answer and used for the update, so the test does not depend on where
    // the database starts counting.
    const std::string id = created.child.attribute("id").value();

    // Blanks and a sign around a number are taken; the child's text includes nested text.
    Answer renamed;
    // With id 1 the attribute becomes " +1 ". The Name element holds two nodes, the text "New "
    // and a CDATA section "Name"; taking just the first would lose the second half.
    Decode(Run(Command("<UpdateServiceProvider id=\" +" + id +
                       " \"><Name>New <![CDATA[Name]]></Name></UpdateServiceProvider>")),
           renamed);
    EXPECT_EQ(renamed.name, "UpdateServiceProvider");
    EXPECT_STREQ(renamed.child.child_value("Name"), "New Name");

    // A procedure's refusal is wrapped like any result.
    Answer refused;
    // The database is new and holds the one provider created above, so 999 matches none. The
    // command itself was understood, hence its name in the answer, unlike the faults for bad
    // parameters.
    Decode(Run(Command("<DeleteServiceProvider id=\"999\"/>")), refused);
    EXPECT_EQ(refused.name, "DeleteServiceProvider");
    EXPECT_EQ(refused.childTag, "Fault");

    // Before any configuration is active, id 0 still answers a configuration document.
    Answer active;
    Decode(Run(Command("<GetConfiguration id=\"0\"/>")), active);
    EXPECT_EQ(active.childTag, "Configuration");
    EXPECT_STREQ(active.child.attribute("modeName").value(), "MP0");
}

// Needs no fixture, since ToInt is called without an object.
TEST(AdminCommandParams, DecimalConversion)
{
    struct Case
    {
        const char* text;
        bool ok;
        int value;
    };
    // Covers both ends of int and the first value beyond: 2147483647 is taken and 2147483648
    // refused, not wrapped round to a negative number. The text must be one whole decimal number,
    // so "12a", "1 2" and "0x10" fail although each starts with digits.
    const Case cases[] = {{"0", true, 0},
                          {"42", true, 42},
                          {" -7 ", true, -7},
                          {"+3", true, 3},
                          {"2147483647", true, INT_MAX},
                          {"-2147483648", true, INT_MIN},
                          {"2147483648", false, 0},
                          {"99999999999999999999", false, 0},
                          {"", false, 0},
                          {" ", false, 0},
                          {"-", false, 0},
                          {"12a", false, 0},
                          {"1 2", false, 0},
                          {"0x10", false, 0},
                          {"1.5", false, 0}};
    for (const Case& c : cases)
    {
        int value = 0;
        EXPECT_EQ(CAdminCommands::CCommand::ToInt(c.text, value), c.ok) << '"' << c.text << '"';
        // The value is compared on success alone; what ToInt leaves in it after a refusal is not
        // laid down here.
        if (c.ok)
        {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST_F(AdminCommandsTest, SynchronizeWaitsForItsOwnSynchronisationNotOneAlreadyRunning)
{
    CFakeCorvane cv(m_sync);
    // Reads off the greeting and the first KvbConfig that follow the connection, so that the next
    // message in line is the synchronisation's GetReady.
    ASSERT_EQ(cv.Next(), "<AdminConnResp><Version>2.0</Version></AdminConnResp>");
    ASSERT_EQ(cv.Next().rfind("<AdminCommand name=\"KvbConfig\">", 0), 0u);

    // A synchronisation already running (the Tarvex page's button), held at Corvane's GetReady.
    ASSERT_TRUE(m_sync.PostThreadMessage(WM_ADMIN_SYNCHRONIZE, 0, 0));
    ASSERT_EQ(cv.Next(), "<AdminCommand name=\"GetReady\"/>");

    // Run blocks until the synchronisation ends, so it needs its own thread while this one plays
    // Corvane. If an ASSERT leaves the test early, the future's destructor waits for the command,
    // and since locals go in reverse order, cv closes its socket after that.
    auto answer = std::async(std::launch::async, [this] { return Run(Command("<Synchronize/>")); });
    // Gives the command time to place its request while the first synchronisation is still held. A
    // request placed after the first had ended would not test the overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cv.Send("<CvStatus>Ready</CvStatus>");
    cv.Serve("IsReady");
    ASSERT_EQ(cv.Next().rfind("<AdminCommand name=\"KvbConfig\">", 0), 0u); // the first one ends

    // The command's own synchronisation follows; the end of the first did not answer it.
    ASSERT_EQ(cv.Next(), "<AdminCommand name=\"GetReady\"/>");
    // The second GetReady is still unanswered, so the command's own synchronisation cannot have
    // ended; an answer already here would have come from the first one.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    cv.Send("<CvStatus>Ready</CvStatus>");
    cv.Serve("IsReady");
    ASSERT_EQ(cv.Next().rfind("<AdminCommand name=\"KvbConfig\">", 0), 0u);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Answer a;
    Decode(answer.get(), a);
    EXPECT_EQ(a.name, "Synchronize");
    // No Tarvex and no active configuration here: the synchronisation ends in error.
    EXPECT_EQ(a.childTag, "Sync");
    EXPECT_STREQ(a.child.child_value(), "no");
    EXPECT_EQ(m_sync.GetStatusText(), "Sync Error");
}

TEST_F(AdminCommandsTest, SynchronizeAnswersNoWhenItsSynchronisationOutlastsTheLimit)
{
    CFakeCorvane cv(m_sync);
    ASSERT_EQ(cv.Next(), "<AdminConnResp><Version>2.0</Version></AdminConnResp>");
    // Reads off the KvbConfig that follows the greeting, so that GetReady is the next message
    // below.
    cv.Next();

    CAdminCommandOptions options;
    // Ends the command's wait while its synchronisation is still held at GetReady, which nobody
    // answers until later in this test.
    options.synchronizeLimitMs = 300;
    const auto start = std::chrono::steady_clock::now();
    const std::string text = Run(Command("<Synchronize/>"), options);
    const auto took = std::chrono::steady_clock::now() - start;
    Answer a;
    Decode(text, a);
    EXPECT_EQ(a.name, "Synchronize");
    EXPECT_STREQ(a.child.child_value(), "no");
    // Shows that the "no" came after the full wait and not straight away.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    // Corvane never answered: the synchronisation is still waiting for it.
    EXPECT_EQ(cv.Next(), "<AdminCommand name=\"GetReady\"/>");
    EXPECT_FALSE(m_sync.IsSyncReady());

    // A later command is not answered by that late end either: it waits for a synchronisation
    // of its own, which the thread runs once the first one is over.
    auto answer = std::async(std::launch::async, [this] { return Run(Command("<Synchronize/>")); });
    cv.Send("<CvStatus>Ready</CvStatus>");
    cv.Serve("IsReady");
    ASSERT_EQ(cv.Next().rfind("<AdminCommand name=\"KvbConfig\">", 0), 0u);
    ASSERT_EQ(cv.Next(), "<AdminCommand name=\"GetReady\"/>");
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    cv.Send("<CvStatus>Ready</CvStatus>");
    cv.Serve("IsReady");
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Reuses the first Answer: Decode loads the new text into doc and then sets each field again.
    Decode(answer.get(), a);
    EXPECT_EQ(a.name, "Synchronize");
}
TEST_F(AdminCommandsTest, SynchronizeWaitEndsWhenTheSessionStops)
{
    CFakeCorvane cv(m_sync);
    ASSERT_EQ(cv.Next(), "<AdminConnResp><Version>2.0</Version></AdminConnResp>");
    cv.Next();

    Event stop(true, false);
    // Goes through the callable from MakeParser instead of Run, because it takes the stop event as
    // its third argument.
    const auto parser = CAdminCommands::MakeParser();
    auto answer =
        std::async(std::launch::async, [&] { return parser(m_sync, Command("<Synchronize/>"), &stop); });
    ASSERT_EQ(cv.Next(), "<AdminCommand name=\"GetReady\"/>"); // held there: Corvane does not answer
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    stop.Set();
    // Two seconds is less than the 3000 ms peer reply time set in SetUp, so an answer within it
    // comes from the stop event and not from that time running out.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    Answer a;
    Decode(answer.get(), a);
    EXPECT_EQ(a.name, "Synchronize");
    EXPECT_STREQ(a.child.child_value(), "no");
}
} // namespace
