/*
 * Gives the tests a scratch folder, a way to run the program as a child process, a filled database
 * and a text form of its contents. A test makes the folder, writes the configuration into it, and
 * then either starts the program there or works on the database classes directly.
 * BuildUserConfiguration has to come before ChangeAfterSave, which passes the password set by the
 * first as the old one. Failed steps are reported as gtest expectations, mostly without stopping,
 * so a helper can return after a failure.
 */
#include "PellormTestSupport.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

CPellormWorkDir::CPellormWorkDir()
{
    // mkdtemp overwrites the six X in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/kestrom-pellorm-XXXXXX";
    path = mkdtemp(tmpl);
    runDir = path + "/run";
    std::filesystem::create_directory(runDir);
    // create_directory leaves the mode to the umask; this sets it to exactly 0700.
    std::filesystem::permissions(runDir, std::filesystem::perms::owner_all);
}

CPellormWorkDir::~CPellormWorkDir()
{
    // The error_code overload does not throw on a file system error, which would end the process
    // from inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void CPellormWorkDir::WriteConfig(const CTestDatabase& db) const
{
    // The attributes hold no quote or ampersand: the URI and file names are the tests' own.
    WriteFile(File("kestromCfg.xml"),
              "<KVB><Database dataSource=\"" + db.dataSource + "\" catalog=\"" + db.catalog + "\"/></KVB>\n");
}

int RunPellorm(const CPellormWorkDir& dir, const std::vector<std::string>& args, std::string* errors)
{
    const std::string program = std::string(KESTROM_BINARY_DIR) + "/bin/pellorm";
    const std::string errorsFile = dir.path + "/pellorm.err";
    std::vector<std::string> env;
    // An inherited run folder is left out before the test's own is added, because with two entries
    // of one name the child could read the wrong one.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("KESTROM_RUN_DIR=", 0) != 0)
            env.emplace_back(*e);
    env.push_back("KESTROM_RUN_DIR=" + dir.runDir);
    // These arrays point into the strings of env and all, so neither vector may grow once its
    // pointers are taken.
    std::vector<char*> envp, argv;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path.c_str());
    // A file takes the error output, not a pipe, so a talkative child cannot block on a full
    // buffer while the parent waits. O_TRUNC keeps the text of an earlier run in the same folder
    // out.
    posix_spawn_file_actions_addopen(&actions, 2, errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
    {
        ADD_FAILURE() << "cannot start " << program;
        return -1;
    }
    int status = 0;
    // Waiting comes before reading: the error text is complete once the child has ended.
    waitpid(pid, &status, 0);
    std::string text = ReadFile(errorsFile);
    if (errors)
        *errors = text;
    // A child ended by a signal has no exit code; -1 cannot be mistaken for one, as those run from
    // 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string DumpDatabase(CDbConnection& connection)
{
    DbRows tables;
    const bool pg = std::string(connection.BackendName()) == "PostgreSQL";
    EXPECT_EQ(connection.Execute(
                  pg ? "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'"
                       " ORDER BY table_name"
                     : "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                       "'sqlite_%' ORDER BY lower(name)",
                  {}, &tables),
              DB_S_OK);
    std::ostringstream out;
    for (const auto& t : tables)
    {
        std::string name = DbText(t[0]);
        DbRows rows;
        // The names come from the database's own catalog.
        EXPECT_EQ(connection.Execute("SELECT * FROM \"" + name + "\"", {}, &rows), DB_S_OK) << name;
        // SELECT without ORDER BY promises no order, so the rows are sorted as text. A row of 1,
        // null and a becomes "1|NULL|a|".
        std::vector<std::string> lines;
        for (const auto& r : rows)
        {
            std::string line;
            for (const auto& c : r)
                line += (c ? *c : std::string("NULL")) + "|";
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        // PostgreSQL folds unquoted names to lower case and SQLite keeps their case; a lower-case
        // heading lets dumps of both be compared. The query above needs the name as stored,
        // because it is quoted.
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        out << "[" << lower << "]\n";
        for (const auto& l : lines)
            out << l << "\n";
    }
    return out.str();
}

namespace
{
std::string Ok(const CProcAnswer& a)
{
    EXPECT_GE(a.status, 0);
    EXPECT_EQ(a.xml.find("<Fault>"), std::string::npos) << a.xml;
    return a.xml;
}
} // namespace

// The ids are literals: the services name provider 2, and the configuration names services 3
// (audio) and 4 (data). The calls therefore depend on this order and on a database to which
// nothing has been added yet.
void BuildUserConfiguration(CProductDatabase& db)
{
    Ok(db.AddServiceProvider("Acme"));
    Ok(db.CreateService(
        "<CreateService><ServiceProviderID>2</ServiceProviderID><Name>Jazz</Name>"
        "<Type>audio</Type><GenreID>6</GenreID><Mime>application/x-sonavex-std/audio/vqx</Mime>"
        "<Login>jazz</Login><Pwd>pw-jazz</Pwd><CaLevelName>Basic</CaLevelName>"
        "<CaNoAccessMessage>Pay 'now'</CaNoAccessMessage><CaServiceProviderID>GEN7</CaServiceProviderID>"
        "<CaBroadcastUnitID>5</CaBroadcastUnitID></CreateService>"));
    Ok(db.CreateService("<CreateService><ServiceProviderID>2</ServiceProviderID><Name>Traffic</Name>"
                        "<Type>data</Type><GenreID>0</GenreID><Mime>application/x-sonavex-std/testA</Mime>"
                        "<Login>traffic</Login><Pwd>pw-traffic</Pwd><CaLevelName>not-used</CaLevelName>"
                        "</CreateService>"));
    Ok(db.CreateConfiguration("<CreateConfiguration><Config name=\"Day\" baseConfigID=\"3\">"
                              "<Service id=\"1\" type=\"audio\" progID=\"0\"><Stream id=\"0\" size=\"16384\" "
                              "channel=\"1\"/></Service>"
                              "<Service id=\"3\" type=\"audio\" progID=\"1\"><Stream id=\"0\" size=\"4000\" "
                              "channel=\"3\"/></Service>"
                              "<Service id=\"4\" type=\"data\"><Stream id=\"0\" size=\"600\" channel=\"1\" "
                              "qosName=\"Standard-Packet\" "
                              "rlsPort=\"12\"/></Service></Config></CreateConfiguration>"));
    Ok(db.ActivateConfiguration(1, "false"));
    Ok(db.UpdateAccountPassword("<ChangePassword><Login>admin</Login><OldPwd>admin-secret</OldPwd>"
                                "<NewPwd>source-pw</NewPwd></ChangePassword>"));
}

void ChangeAfterSave(CProductDatabase& db)
{
    pugi::xml_document created;
    created.load_string(
        Ok(db.CreateConfiguration(
               "<CreateConfiguration><Config name=\"Night\" baseConfigID=\"3\">"
               "<Service id=\"1\" type=\"audio\" progID=\"0\"><Stream id=\"0\" size=\"16384\" "
               "channel=\"1\"/></Service></Config></CreateConfiguration>"))
            .c_str());
    // The id comes from the answer. Where no node or attribute matches, pugixml yields 0, which
    // the next line catches.
    const int id = created.select_node("//Configuration").node().attribute("id").as_int();
    ASSERT_GT(id, 0);
    Ok(db.ActivateConfiguration(id, "false"));
    Ok(db.UpdateAccountPassword("<ChangePassword><Login>admin</Login><OldPwd>source-pw</OldPwd>"
                                "<NewPwd>later-pw</NewPwd></ChangePassword>"));
    ASSERT_EQ(ActiveConfiguration(db), "Night");
}

std::string ActiveConfiguration(CProductDatabase& db)
{
    pugi::xml_document saved;
    saved.load_string(db.GetUserConfiguration().xml.c_str());
    return saved.select_node("//Configurations").node().attribute("active").value();
}

bool LogsIn(CProductDatabase& db, const std::string& login, const std::string& password)
{
    std::vector<CAuthenticateRow> rows;
    // Starting at -1 means that a call which leaves ret alone does not count as a login. A refused
    // login is still expected to return DB_S_OK.
    int ret = -1;
    EXPECT_EQ(db.Authenticate(login, password, rows, ret), DB_S_OK);
    return !rows.empty() && ret == 0;
}

unsigned FileMode(const std::string& path)
{
    struct stat st
    {
    };
    // The mask drops the file type bits: 0100600 becomes 0600.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    // The stream closes on return, so the whole text is in the file before the caller opens it
    // again.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}
