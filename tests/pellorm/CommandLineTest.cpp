// The command-line mode against SQLite and the private PostgreSQL server: backup and restore give
// back the same database, save and merge carry the configuration into a fresh one, and the
// refusals leave everything as it was.
#include "CommandLine.h"
#include "NamedLock.h"
#include "PellormTestSupport.h"
#include "UserConfigFile.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <sys/stat.h>

namespace
{
// Runs the backup, restore, save and merge commands on real databases and judges them by exit
// code, error text, written files and database dumps taken before and after. SetUp makes and fills
// a database for the back end under test and writes a configuration naming it into a working
// folder, where a command looks for it. Tests change and read data through the open connection
// m_conn, so a restore that is to succeed needs it closed first. Merge tests add a second database
// with its own folder, and the plain tests build their own pairs.
class PellormCommandLine : public ::testing::TestWithParam<std::string>
{
protected:
    // The order matters: BuildUserConfiguration writes through m_db, so m_conn has to be open by
    // then. A fatal failure here makes GoogleTest skip the test body, so no test runs on a
    // half-made database.
    void SetUp() override
    {
        std::string reason;
        m_tdb = MakeTestDatabase(GetParam(), &reason);
        ASSERT_TRUE(m_tdb) << reason; // PostgreSQL comes from the test command; without it this fails
        ASSERT_EQ(m_conn.Open(m_tdb->dataSource, m_tdb->catalog, TestOptions()), DB_S_OK)
            << m_conn.LastError();
        BuildUserConfiguration(m_db);
        m_dir.WriteConfig(*m_tdb);
    }

    // m_errors is replaced by each run, so checks on it speak of the last command only. m_log
    // grows over the whole test, so a failure can show what earlier commands said as well.
    int Run(const std::vector<std::string>& args)
    {
        int rc = RunPellorm(m_dir, args, &m_errors);
        m_log += m_errors;
        return rc;
    }

    // A second, fresh database of the same back end, named by a second working folder.
    void MakeFresh()
    {
        // Unlike SetUp this does not call BuildUserConfiguration: the database holds just what
        // making it puts there, with admin still on the password admin-secret. That lets a test
        // tell merged data from data that was there before.
        std::string reason;
        m_fresh = MakeTestDatabase(GetParam(), &reason);
        ASSERT_TRUE(m_fresh) << reason;
        ASSERT_EQ(m_freshConn.Open(m_fresh->dataSource, m_fresh->catalog, TestOptions()), DB_S_OK);
        m_freshDir.WriteConfig(*m_fresh);
    }

    // Members are destroyed in reverse order, so the connections go before the databases they were
    // opened on. m_conn and m_freshConn must also stand above m_db and m_freshDb, whose
    // initializers use them.
    std::unique_ptr<CTestDatabase> m_tdb, m_fresh;
    CDbConnection m_conn, m_freshConn;
    CProductDatabase m_db{m_conn}, m_freshDb{m_freshConn};
    CPellormWorkDir m_dir, m_freshDir;
    std::string m_errors, m_log;
};

// Three things are asked of the restore: the dump is the same, the accounts work with the
// passwords of the backup, and new rows can still be added.
TEST_P(PellormCommandLine, BackupThenRestoreGivesTheSameDatabaseThatStillLogsIn)
{
    const std::string before = DumpDatabase(m_conn);
    const std::string file = m_dir.File("KESTROM_DB_2_0.db");
    ASSERT_EQ(Run({"backup", file}), kExitOk) << m_log;
    // Mode 0600 is read and write for the owner and nothing for group or others.
    EXPECT_EQ(FileMode(file), 0600u) << "the backup holds password hashes";

    // Changes after the backup: a provider more, another admin password.
    ASSERT_GE(m_db.AddServiceProvider("Later").status, 0);
    // The admin password goes from source-pw to later-pw after the backup, so a restore that left
    // the account row alone would be caught by the two admin logins below.
    ASSERT_GE(m_db.UpdateAccountPassword("<ChangePassword><Login>admin</Login><OldPwd>source-pw</OldPwd>"
                                         "<NewPwd>later-pw</NewPwd></ChangePassword>")
                  .status,
              0);
    // An open session alone makes a restore refuse. With it closed, the refusal that follows can
    // come only from the missing --force, and the forced restore can go through.
    m_conn.Close();

    EXPECT_EQ(Run({"restore", file}), kExitRefused) << "an existing database is replaced only with --force";
    ASSERT_EQ(Run({"restore", "--force", file}), kExitOk) << m_log;

    ASSERT_EQ(m_conn.Open(m_tdb->dataSource, m_tdb->catalog, TestOptions()), DB_S_OK) << m_conn.LastError();
    // The dump covers the added provider as well: if "Later" were still there, the texts would
    // differ.
    EXPECT_EQ(DumpDatabase(m_conn), before);
    EXPECT_TRUE(LogsIn(m_db, "admin", "source-pw"));
    EXPECT_FALSE(LogsIn(m_db, "admin", "later-pw"));
    EXPECT_TRUE(LogsIn(m_db, "jazz", "pw-jazz"));
    // The numbering goes on after the restored rows.
    CProcAnswer added = m_db.AddServiceProvider("After restore");
    // A counter still at its start would hand out an identifier that a restored provider already
    // has, and the insert would fail instead of giving back the new row.
    EXPECT_GE(added.status, 0);
    EXPECT_NE(added.xml.find("<ServiceProvider"), std::string::npos) << added.xml;
}

TEST_P(PellormCommandLine, BackupRefusesAnExistingFileWithoutForce)
{
    const std::string file = m_dir.File("old.db");
    // The content is no database at all, so the refusal has to rest on the file being there and
    // not on what it holds.
    WriteFile(file, "an older backup");
    EXPECT_EQ(Run({"backup", file}), kExitRefused);
    EXPECT_EQ(ReadFile(file), "an older backup");
    EXPECT_EQ(Run({"backup", "--force", file}), kExitOk) << m_log;
    // The exit code alone would not show that --force really replaced the content.
    EXPECT_NE(ReadFile(file), "an older backup");
}

TEST_P(PellormCommandLine, RestoreRefusesWhileAProgramHoldsItsLock)
{
    const std::string file = m_dir.File("b.db");
    ASSERT_EQ(Run({"backup", file}), kExitOk) << m_log;
    // Added after the backup, so database and file differ. Without this row a restore that wrongly
    // went ahead would leave the same dump and go unnoticed.
    ASSERT_GE(m_db.AddServiceProvider("Stays").status, 0);
    const std::string before = DumpDatabase(m_conn);
    // The lock taken below and the check made by the command must meet in the same folder, so this
    // process is pointed at the run folder of m_dir.
    setenv("KESTROM_RUN_DIR", m_dir.runDir.c_str(), 1);
    for (const char* program : {"AdministratorMutex", "CorvaneMutex", "BrenmoorMutex"})
    {
        // The lock lives for one pass of the loop, so each program is tried with its lock alone
        // and has to be enough to stop the restore.
        NamedLock running(program);
        ASSERT_TRUE(running.TryLock()) << program;
        EXPECT_EQ(Run({"restore", "--force", file}), kExitRefused) << program;
        // m_conn is still open, and a restore refused for a database in use gives the same exit
        // code. Only the text shows that the lock was the reason.
        EXPECT_NE(m_errors.find("is running"), std::string::npos) << m_errors;
    }
    unsetenv("KESTROM_RUN_DIR");
    EXPECT_EQ(DumpDatabase(m_conn), before);
}

TEST_P(PellormCommandLine, MergeRefusesWhileAProgramHoldsItsLockAndMergesOnceItIsStopped)
{
    const std::string file = m_dir.File("KUC_before.xml");
    // Saved before ChangeAfterSave, so file and database disagree in two visible places: the file
    // has source-pw and the active configuration Day, the database later-pw and Night.
    ASSERT_EQ(Run({"save", file}), kExitOk) << m_log;
    ChangeAfterSave(m_db);
    const std::string before = DumpDatabase(m_conn);
    setenv("KESTROM_RUN_DIR", m_dir.runDir.c_str(), 1);
    // Only the first entry spells out std::pair: it sets the element type of the list, and the
    // bare braces after it convert to that type. Pairs are needed because the message names the
    // program and not the lock.
    for (auto [lock, program] : {std::pair{"AdministratorMutex", "Administrator"},
                                 {"CorvaneMutex", "Corvane"},
                                 {"BrenmoorMutex", "Brenmoor"}})
    {
        NamedLock running(lock);
        ASSERT_TRUE(running.TryLock()) << lock;
        EXPECT_EQ(Run({"merge", file}), kExitRefused) << m_errors;
        // Compared whole and not searched, so any further line, such as a report of something
        // merged, fails the test. With CorvaneMutex held the text is "pellorm: merge refused:
        // Corvane is running; stop the system first".
        EXPECT_EQ(m_errors,
                  std::string("pellorm: merge refused: ") + program + " is running; stop the system first\n");
    }
    unsetenv("KESTROM_RUN_DIR");
    // Nothing of the file: the running system's passwords and configuration stay.
    EXPECT_EQ(DumpDatabase(m_conn), before);
    EXPECT_TRUE(LogsIn(m_db, "admin", "later-pw"));
    EXPECT_EQ(ActiveConfiguration(m_db), "Night");

    // The same file and command as in the loop, now with no lock held, so the locks were the only
    // obstacle. m_conn stays open: a merge, unlike a restore, goes ahead beside another session,
    // and its changes are read through that session.
    ASSERT_EQ(Run({"merge", file}), kExitOk) << m_log;
    EXPECT_TRUE(LogsIn(m_db, "admin", "source-pw"));
    EXPECT_FALSE(LogsIn(m_db, "admin", "later-pw"));
    EXPECT_EQ(ActiveConfiguration(m_db), "Day");
}

// Both a file of the wrong content and a file that does not exist must end before the database is
// replaced, even with --force.
TEST_P(PellormCommandLine, RestoreOfAFileThatIsNoBackupChangesNothing)
{
    const std::string before = DumpDatabase(m_conn);
    const std::string junk = m_dir.File("junk.db");
    WriteFile(junk, std::string(8192, 'x'));
    // m_conn is open here, which would give kExitRefused for a good backup. kExitFailed therefore
    // also shows that the file is judged before the use of the database is.
    EXPECT_EQ(Run({"restore", "--force", junk}), kExitFailed);
    EXPECT_EQ(Run({"restore", "--force", m_dir.File("missing.db")}), kExitFailed);
    EXPECT_EQ(DumpDatabase(m_conn), before);
}

TEST_P(PellormCommandLine, SaveThenMergeIntoAFreshDatabaseReproducesTheConfiguration)
{
    const std::string file = m_dir.File("KUC_test.xml");
    ASSERT_EQ(Run({"save", file}), kExitOk) << m_log;
    EXPECT_EQ(FileMode(file), 0600u);
    const std::string saved = ReadFile(file);
    // The saved file is byte for byte what GetUserConfiguration returns, which is why other tests
    // can use that text directly as a merge file.
    EXPECT_EQ(saved, m_db.GetUserConfiguration().xml);
    // The logins after the merge still have to work, so the file must carry the passwords in some
    // form, only not in clear.
    EXPECT_EQ(saved.find("source-pw"), std::string::npos) << "a clear password in the file";
    // The identifiers the ECM generator's operator assigned travel with the file.
    EXPECT_NE(saved.find("ca_provider_id=\"GEN7\" ca_broadcast_unit_id=\"5\""), std::string::npos) << saved;
    // The file exists from the first save, and like a backup a save does not overwrite without
    // --force.
    EXPECT_EQ(Run({"save", file}), kExitRefused);

    MakeFresh();
    const std::string copy = m_freshDir.File("KUC_test.xml");
    WriteFile(copy, saved);
    ASSERT_EQ(RunPellorm(m_freshDir, {"merge", copy}, &m_errors), kExitOk) << m_errors;
    // Comparing the whole text catches a lost, an added and a moved element alike, and it includes
    // which configuration is active.
    EXPECT_EQ(m_freshDb.GetUserConfiguration().xml, saved);
    EXPECT_TRUE(LogsIn(m_freshDb, "admin", "source-pw"));
    EXPECT_TRUE(LogsIn(m_freshDb, "jazz", "pw-jazz"));
    EXPECT_TRUE(LogsIn(m_freshDb, "traffic", "pw-traffic"));

    // Merging the same file again updates in place and reports nothing.
    EXPECT_EQ(RunPellorm(m_freshDir, {"merge", copy}, &m_errors), kExitOk) << m_errors;
    // Inserting instead of updating would double the entries or report duplicates. The first would
    // change this text, the second would turn kExitOk into kExitWithExceptions.
    EXPECT_EQ(m_freshDb.GetUserConfiguration().xml, saved);
}

// The merge has to be all or nothing: an error in the last element must also undo the accounts,
// providers and services handled before it.
TEST_P(PellormCommandLine, AMergeThatFailsLateLeavesTheDatabaseAsItWas)
{
    const std::string saved = m_db.GetUserConfiguration().xml;
    MakeFresh();
    const std::string before = DumpDatabase(m_freshConn);
    // Every step before the configurations changes something; the last configuration fails.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(saved.c_str()));
    // append_child adds at the end of the list, so every valid configuration of the saved text
    // comes before the broken one.
    auto bad = doc.document_element().child("Configurations").append_child("Configuration");
    bad.append_attribute("name") = "Broken";
    bad.append_attribute("base_config_name") = "MP3";
    auto svc = bad.append_child("Service");
    svc.append_attribute("name") = "Jazz";
    // The one wrong value in the new element: a service type is either audio or data.
    svc.append_attribute("type") = "video";
    std::ostringstream text;
    // format_raw adds no indentation or line breaks of its own, so the file keeps the compact form
    // of the saved text.
    doc.document_element().print(text, "", pugi::format_raw);
    const std::string file = m_freshDir.File("bad.xml");
    WriteFile(file, text.str());
    EXPECT_EQ(RunPellorm(m_freshDir, {"merge", file}, &m_errors), kExitFailed);
    EXPECT_NE(m_errors.find("Invalid/Unknown Service Type 'video', expected audio/data"), std::string::npos)
        << m_errors;
    EXPECT_EQ(DumpDatabase(m_freshConn), before);
    // The file carries another admin password, source-pw. That admin-secret still works shows that
    // the account change was undone too.
    EXPECT_TRUE(LogsIn(m_freshDb, "admin", "admin-secret"));
}

// Each of the three services brings one problem, so the exceptions are numbered 001 to 003 in the
// order of the file: News has a MIME type that is replaced, Other has genre 99, which becomes 0,
// and Lost names an unknown provider.
TEST_P(PellormCommandLine, AnOlderFileHasItsMimeTypesMigrated)
{
    // A 3.0.1 file into this 3.1.0 database: MIME types are migrated, with exceptions.
    MakeFresh();
    const std::string file = m_freshDir.File("old.xml");
    WriteFile(file, "<KestromUserConfiguration major=\"3\" minor=\"0\" revision=\"1\">"
                    "<ServiceProviders><ServiceProvider name=\"Acme\"/></ServiceProviders>"
                    "<Services><Service name=\"News\" provider_name=\"Acme\" type=\"data\" login=\"news\""
                    " password=\"pw-news\" mime=\"text/plain\" genre=\"0\" ca_level_name=\"not-used\"/>"
                    "<Service name=\"Other\" provider_name=\"Acme\" type=\"data\" login=\"other\""
                    " password=\"pw-other\" mime=\"application/x-sonavex-std/testA\" genre=\"99\""
                    " ca_level_name=\"not-used\"/>"
                    "<Service name=\"Lost\" provider_name=\"Nowhere Radio\" type=\"data\" login=\"lost\""
                    " password=\"pw-lost\" mime=\"application/x-sonavex-std/testA\" genre=\"0\""
                    " ca_level_name=\"not-used\"/></Services></KestromUserConfiguration>");
    // kExitWithExceptions means merged, with something to tell. The merge is kept, as the checks
    // on News below show, whereas kExitFailed leaves the database as it was.
    EXPECT_EQ(RunPellorm(m_freshDir, {"merge", file}, &m_errors), kExitWithExceptions) << m_errors;
    EXPECT_NE(m_errors.find("001. Mime type changed to 'application/x-sonavex-std/testA' for service 'News'"),
              std::string::npos)
        << m_errors;
    EXPECT_NE(m_errors.find("002. Genre changed to '0' (Non Specified) for service 'Other'"),
              std::string::npos)
        << m_errors;
    // A provider neither in the file's list nor in the database: named as the file names it.
    EXPECT_NE(m_errors.find("003. Create Service Lost: Service provider 'Nowhere Radio' does not exist"),
              std::string::npos)
        << m_errors;
    const std::string after = m_freshDb.GetUserConfiguration().xml;
    // News keeps its provider, type and login although its MIME type was changed, so the
    // correction touches one attribute and does not drop the service.
    EXPECT_NE(after.find("name=\"News\" provider_name=\"Acme\" type=\"data\" login=\"news\""),
              std::string::npos)
        << after;
    EXPECT_TRUE(LogsIn(m_freshDb, "news", "pw-news"));

    // A file newer than the database is refused before anything changes.
    const std::string before = DumpDatabase(m_freshConn);
    // The same path is written again, this time with version 3.2.0 against the 3.1.0 of the
    // database. The provider Newer is there so that a merge that went ahead would change the dump.
    WriteFile(file, "<KestromUserConfiguration major=\"3\" minor=\"2\" revision=\"0\"><ServiceProviders>"
                    "<ServiceProvider name=\"Newer\"/></ServiceProviders></KestromUserConfiguration>");
    EXPECT_EQ(RunPellorm(m_freshDir, {"merge", file}, &m_errors), kExitFailed);
    EXPECT_NE(m_errors.find("Cannot Merge Configuration 3.2.0 to 3.1.0"), std::string::npos) << m_errors;
    EXPECT_EQ(DumpDatabase(m_freshConn), before);
}

TEST_P(PellormCommandLine, ARestoreGivesBackExactlyTheBackupAndTouchesNoOtherSchema)
{
    const std::string before = DumpDatabase(m_conn);
    const std::string file = m_dir.File("exact.db");
    ASSERT_EQ(Run({"backup", file}), kExitOk) << m_log;
    // Made after the backup: gone after the restore. Another schema's table is no business of it.
    const bool pg = GetParam() == "postgres";
    ASSERT_EQ(m_conn.Execute("CREATE TABLE added_after_backup (x INTEGER)", {}, nullptr), DB_S_OK);
    // The view depends on the table. PostgreSQL refuses a plain drop of a table that a view still
    // uses, so the restore has to deal with dependent objects as well as with loose tables.
    ASSERT_EQ(
        m_conn.Execute("CREATE VIEW view_after_backup AS SELECT x FROM added_after_backup", {}, nullptr),
        DB_S_OK);
    if (pg)
    {
        // SQLite has neither CREATE SCHEMA nor CREATE FUNCTION, so this part is for PostgreSQL
        // alone. The function checks that more than tables and views is cleared, and
        // other_app.keep checks that the clearing stops at the schema border.
        ASSERT_EQ(m_conn.Execute("CREATE SCHEMA other_app", {}, nullptr), DB_S_OK);
        ASSERT_EQ(m_conn.Execute("CREATE TABLE other_app.keep (y INTEGER)", {}, nullptr), DB_S_OK);
        ASSERT_EQ(m_conn.Execute("INSERT INTO other_app.keep VALUES (7)", {}, nullptr), DB_S_OK);
        ASSERT_EQ(m_conn.Execute("CREATE FUNCTION added_fn() RETURNS integer LANGUAGE sql AS 'SELECT 1'", {},
                                 nullptr),
                  DB_S_OK);
    }
    m_conn.Close();
    ASSERT_EQ(Run({"restore", "--force", file}), kExitOk) << m_log;
    ASSERT_EQ(m_conn.Open(m_tdb->dataSource, m_tdb->catalog, TestOptions()), DB_S_OK) << m_conn.LastError();
    EXPECT_EQ(DumpDatabase(m_conn), before);
    DbRows rows;
    // The query has to fail: the table made after the backup is asked for by name, so the check
    // does not depend on what the dump covers.
    EXPECT_NE(m_conn.Execute("SELECT * FROM added_after_backup", {}, &rows), DB_S_OK);
    if (pg)
    {
        ASSERT_EQ(m_conn.Execute("SELECT y FROM other_app.keep", {}, &rows), DB_S_OK);
        ASSERT_EQ(rows.size(), 1u);
        // Not only the table but its row must survive, so a restore that dropped and remade the
        // other schema would fail here.
        EXPECT_EQ(DbText(rows[0][0]), "7");
        EXPECT_NE(m_conn.Execute("SELECT added_fn()", {}, &rows), DB_S_OK);
    }
}

TEST_P(PellormCommandLine, ARestoreRefusesWhileAnotherSessionUsesTheDatabase)
{
    const std::string file = m_dir.File("busy.db");
    ASSERT_EQ(Run({"backup", file}), kExitOk) << m_log;
    ASSERT_GE(m_db.AddServiceProvider("Stays").status, 0);
    const std::string before = DumpDatabase(m_conn);
    // m_conn stays open, as a program of another run folder (or one started by hand) would.
    EXPECT_EQ(Run({"restore", "--force", file}), kExitRefused) << m_log;
    EXPECT_NE(m_errors.find("restore refused: the database "), std::string::npos) << m_errors;
    EXPECT_NE(m_errors.find("is in use"), std::string::npos) << m_errors;
    EXPECT_EQ(DumpDatabase(m_conn), before);
}

TEST_P(PellormCommandLine, AnUnusableLockFolderRefusesTheRestoreAndSaysWhy)
{
    const std::string file = m_dir.File("b.db");
    ASSERT_EQ(Run({"backup", file}), kExitOk) << m_log;
    // Closed so that an open session cannot be the cause of the refusal: only the lock folder is
    // left.
    m_conn.Close();
    // Mode 0777 lets every user write to the folder, so a lock found or missing there would prove
    // nothing about the programs.
    ASSERT_EQ(chmod(m_dir.runDir.c_str(), 0777), 0);
    // The result is a usage error and not kExitRefused, because the folder has to be put right
    // first. The last check makes sure that the message does not blame a running program.
    EXPECT_EQ(Run({"restore", "--force", file}), kExitUsage);
    EXPECT_NE(m_errors.find("the lock folder " + m_dir.runDir + " cannot be used: others may write to it"),
              std::string::npos)
        << m_errors;
    EXPECT_EQ(m_errors.find("is running"), std::string::npos) << m_errors;
}

// Files cut short at several places, and one malformed in the middle: none is merged in part.
TEST_P(PellormCommandLine, AFileThatIsNotWholeIsRefusedBeforeTheDatabaseIsTouched)
{
    const std::string saved = m_db.GetUserConfiguration().xml;
    // Makes sure that the cuts at 30 characters and at half the length fall inside real content
    // and leave something out.
    ASSERT_GT(saved.size(), 400u);
    MakeFresh();
    const std::string before = DumpDatabase(m_freshConn);
    const size_t services = saved.find("</Services>");
    // Without this position the cases would lose their sense: substr(0, npos) is the whole, valid
    // file, and substr(npos) throws std::out_of_range.
    ASSERT_NE(services, std::string::npos);
    const struct
    {
        const char* name;
        std::string text;
    } cases[] = {
        {"inside the root's attributes", saved.substr(0, 30)},
        {"after the accounts", saved.substr(0, saved.find("<ServiceProviders"))},
        {"in the middle", saved.substr(0, saved.size() / 2)},
        {"just before </Services>", saved.substr(0, services)},
        {"one byte short", saved.substr(0, saved.size() - 1)},
        {"a broken tag inside", saved.substr(0, services) + "<Service name=\"x\"" + saved.substr(services)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = m_freshDir.File("cut.xml");
        WriteFile(file, c.text);
        EXPECT_EQ(RunPellorm(m_freshDir, {"merge", file}, &m_errors), kExitFailed) << m_errors;
        EXPECT_NE(m_errors.find("Invalid Configuration File"), std::string::npos) << m_errors;
        EXPECT_EQ(m_errors.find("Merged"), std::string::npos) << m_errors;
        // One dump taken before the loop serves all the cases, since none of them may change
        // anything. SCOPED_TRACE names the case that did.
        EXPECT_EQ(DumpDatabase(m_freshConn), before);
    }
    EXPECT_TRUE(LogsIn(m_freshDb, "admin", "admin-secret"));
}

// Runs each TEST_P of the fixture once for each back end. GoogleTest expands the parameters when
// it starts, so a TEST_P written further down takes part as well.
INSTANTIATE_TEST_SUITE_P(Backends, PellormCommandLine, ::testing::Values("sqlite", "postgres"));

// The folder gets no configuration file, so these runs end before any database is involved: first
// for a wrong number of arguments, an option that merge does not take and an unknown command, then
// for the missing file.
TEST(PellormCommandLineUsage, BadArgumentsAndAMissingConfigurationAreUsageErrors)
{
    CPellormWorkDir dir;
    std::string errors;
    EXPECT_EQ(RunPellorm(dir, {"backup"}, &errors), kExitUsage);
    EXPECT_EQ(RunPellorm(dir, {"backup", "a", "b"}, &errors), kExitUsage);
    EXPECT_EQ(RunPellorm(dir, {"merge", "--force", "a"}, &errors), kExitUsage);
    EXPECT_EQ(RunPellorm(dir, {"bakup", "x.db"}, &errors), kExitUsage);
    EXPECT_NE(errors.find("usage: pellorm"), std::string::npos) << errors;
    // The arguments are right this time, so only the missing configuration is left to complain
    // about, and the message must name that file.
    EXPECT_EQ(RunPellorm(dir, {"backup", "x.db"}, &errors), kExitUsage);
    EXPECT_NE(errors.find("kestromCfg.xml"), std::string::npos) << errors;
}
} // namespace

namespace
{
TEST_P(PellormCommandLine, AudioSizesOfA300FileAreRefittedAndTheEnhancedStreamJoinsTheMainProgram)
{
    MakeFresh();
    const std::string file = m_freshDir.File("old.xml");
    // The main program's core stream below the base's main part, its enhanced stream in a second
    // element, and a data service without a stream, which is left out.
    WriteFile(
        file,
        "<KestromUserConfiguration major=\"3\" minor=\"0\" revision=\"0\">"
        "<Configurations active=\"Night\" isDynamic=\"true\"><Configuration name=\"Night\""
        " base_config_name=\"MP3\">"
        "<Service name=\"MPS\" type=\"audio\" prog_id=\"0\"><Stream id=\"0\" size=\"16000\" channel=\"1\"/>"
        "</Service><Service name=\"MPS\" type=\"audio\" prog_id=\"0\"><Stream id=\"1\" size=\"1000\""
        " channel=\"1\"/></Service>"
        "<Service name=\"SIG\" type=\"data\" port_id=\"12\" qos_name=\"Standard-Packet\"/>"
        "</Configuration></Configurations></KestromUserConfiguration>");
    // The size changes alone are no exceptions to show.
    ASSERT_EQ(RunPellorm(m_freshDir, {"merge", file}, &m_errors), kExitOk) << m_errors;
    const std::string after = m_freshDb.GetUserConfiguration().xml;
    // The core stream goes from 16000 to 16384 while the enhanced stream keeps its 1000. The two
    // MPS elements with prog_id 0 come back as one service with both streams, and SIG is missing
    // before the closing tag.
    EXPECT_NE(after.find("<Configurations active=\"Night\" isDynamic=\"true\"><Configuration name=\"Night\" "
                         "base_config_name=\"MP3\"><Service name=\"MPS\" type=\"audio\" prog_id=\"0\">"
                         "<Stream id=\"0\" size=\"16384\" channel=\"1\"/><Stream id=\"1\" size=\"1000\" "
                         "channel=\"1\"/></Service></Configuration>"),
              std::string::npos)
        << after;
}
} // namespace

// A file may lack an active configuration for two reasons, and they are told apart: with no
// configurations there is nothing to activate and nothing to report, with some of them the gap is
// an exception.
TEST(PellormCommandLineFresh, AFileFromADatabaseWithoutActiveConfigurationMerges)
{
    std::string reason, errors;
    auto from = MakeTestDatabase("sqlite", &reason);
    auto to = MakeTestDatabase("sqlite", &reason);
    CDbConnection a, b;
    ASSERT_EQ(a.Open(from->dataSource, from->catalog, TestOptions()), DB_S_OK);
    ASSERT_EQ(b.Open(to->dataSource, to->catalog, TestOptions()), DB_S_OK);
    CProductDatabase source(a), target(b);
    ASSERT_GE(source.AddServiceProvider("Acme").status, 0);
    CPellormWorkDir dirFrom, dirTo;
    dirFrom.WriteConfig(*from);
    dirTo.WriteConfig(*to);
    const std::string file = dirTo.File("KUC.xml");
    ASSERT_EQ(RunPellorm(dirFrom, {"save", file}, &errors), kExitOk) << errors;
    EXPECT_EQ(RunPellorm(dirTo, {"merge", file}, &errors), kExitOk) << errors;
    EXPECT_NE(target.GetServiceProviders().xml.find("<Name>Acme</Name>"), std::string::npos);

    // With configurations but none active, they merge and only the activation is reported.
    ASSERT_GE(
        source
            .CreateConfiguration("<CreateConfiguration><Config name=\"Spare\" baseConfigID=\"1\">"
                                 "<Service id=\"1\" type=\"audio\" progID=\"0\"><Stream id=\"0\" "
                                 "size=\"16384\" channel=\"1\"/></Service></Config></CreateConfiguration>")
            .status,
        0);
    // --force is needed because the first save left a file of this name.
    ASSERT_EQ(RunPellorm(dirFrom, {"save", "--force", file}, &errors), kExitOk) << errors;
    // The exception is no failure: Spare must be in the target afterwards, only not activated.
    EXPECT_EQ(RunPellorm(dirTo, {"merge", file}, &errors), kExitWithExceptions) << errors;
    EXPECT_NE(errors.find("001. No Active Configuration Found in File"), std::string::npos) << errors;
    EXPECT_NE(target.GetAllConfigurations().xml.find("name=\"Spare\""), std::string::npos);
}

namespace
{
// A database the merge itself creates: the passwords the file puts back are the ones that apply,
// and only a merge that puts none back shows the new database's first passwords.
TEST(PellormCommandLineFresh, AMergeIntoADatabaseItCreatesShowsOnlyTheFirstPasswordsThatApply)
{
    std::string reason, errors;
    auto from = MakeTestDatabase("sqlite", &reason);
    ASSERT_TRUE(from) << reason;
    CDbConnection a;
    ASSERT_EQ(a.Open(from->dataSource, from->catalog, TestOptions()), DB_S_OK);
    CProductDatabase source(a);
    BuildUserConfiguration(source);
    CPellormWorkDir dirFrom, dirTo;
    dirFrom.WriteConfig(*from);
    const std::string file = dirTo.File("KUC.xml");
    ASSERT_EQ(RunPellorm(dirFrom, {"save", file}, &errors), kExitOk) << errors;

    // A cut file creates nothing.
    const std::string created = dirTo.File("created.db");
    // Points the folder at a database file that does not exist yet, so the merge itself has to
    // make it.
    WriteFile(dirTo.File("kestromCfg.xml"),
              "<KVB><Database dataSource=\"" + created + "\" catalog=\"KESTROM_DB_2_0\"/></KVB>\n");
    WriteFile(dirTo.File("cut.xml"), ReadFile(file).substr(0, 200));
    EXPECT_EQ(RunPellorm(dirTo, {"merge", dirTo.File("cut.xml")}, &errors), kExitFailed) << errors;
    // The file has to be checked before the database is opened, since opening is what creates it.
    EXPECT_FALSE(IsExistingFile(created)) << "the database was made for a file that is refused";

    ASSERT_EQ(RunPellorm(dirTo, {"merge", file}, &errors), kExitOk) << errors;
    // The merge has replaced the first admin password, so showing it would give the operator one
    // that does not work. The message names the accounts whose merged passwords count instead.
    EXPECT_EQ(errors.find("first passwords"), std::string::npos) << errors;
    EXPECT_NE(errors.find("the merged passwords apply to admin, ecmg"), std::string::npos) << errors;
    CDbConnection b;
    ASSERT_EQ(b.Open(created, "KESTROM_DB_2_0", TestOptions()), DB_S_OK);
    CProductDatabase target(b);
    EXPECT_TRUE(LogsIn(target, "admin", "source-pw"));
    b.Close();

    // Refused by the version gate: the new database's own passwords are the only way in.
    const std::string second = dirTo.File("second.db");
    // created.db exists by now, so another name is needed to have a merge make a database again.
    WriteFile(dirTo.File("kestromCfg.xml"),
              "<KVB><Database dataSource=\"" + second + "\" catalog=\"KESTROM_DB_2_0\"/></KVB>\n");
    WriteFile(dirTo.File("newer.xml"), "<KestromUserConfiguration major=\"9\" minor=\"0\" revision=\"0\"/>");
    // The version is compared with that of the database, so the database is already made when the
    // file is refused. The command fails and must still show the passwords, or nobody could log
    // in.
    EXPECT_EQ(RunPellorm(dirTo, {"merge", dirTo.File("newer.xml")}, &errors), kExitFailed) << errors;
    EXPECT_NE(errors.find("A new database was created. Its first passwords (shown once):\nadmin: "),
              std::string::npos)
        << errors;
}
} // namespace

// The README's move of a SQLite station to PostgreSQL: saved from the SQLite file, merged into an
// empty PostgreSQL database (the merge creates the tables), the station is the same one.
TEST(PellormCommandLineFresh, ASqliteStationMovesToAnEmptyPostgresDatabase)
{
    std::string reason, errors;
    auto from = MakeTestDatabase("sqlite", &reason);
    ASSERT_TRUE(from) << reason;
    auto to = MakeTestDatabase("postgres", &reason);
    ASSERT_TRUE(to) << reason; // PostgreSQL comes from the test command; without it this fails
    CDbConnection a;
    ASSERT_EQ(a.Open(from->dataSource, from->catalog, TestOptions()), DB_S_OK);
    CProductDatabase source(a);
    BuildUserConfiguration(source);
    CPellormWorkDir dirFrom, dirTo;
    dirFrom.WriteConfig(*from);
    dirTo.WriteConfig(*to);
    const std::string file = dirTo.File("KUC_move.xml");
    ASSERT_EQ(RunPellorm(dirFrom, {"save", file}, &errors), kExitOk) << errors;
    ASSERT_EQ(RunPellorm(dirTo, {"merge", file}, &errors), kExitOk) << errors;

    CDbConnection b;
    ASSERT_EQ(b.Open(to->dataSource, to->catalog, TestOptions()), DB_S_OK) << b.LastError();
    CProductDatabase target(b);
    // Source and target are different back ends, so equal text also means that neither the order
    // nor the form of a value depends on the back end.
    EXPECT_EQ(target.GetUserConfiguration().xml, source.GetUserConfiguration().xml);
    EXPECT_TRUE(LogsIn(target, "admin", "source-pw"));
    EXPECT_TRUE(LogsIn(target, "jazz", "pw-jazz"));
    EXPECT_TRUE(LogsIn(target, "traffic", "pw-traffic"));
    EXPECT_EQ(ActiveConfiguration(target), "Day");
}

// The database holds password hashes: made, restored and restored over a wider file, it and its
// journal files are for the owner alone, and a narrowed mode is told.
TEST(PellormCommandLineFresh, TheDatabaseIsOwnerOnlyAfterCreateAndRestore)
{
    // With mask 022 a file made the ordinary way would get 0644. Mode 0600 can then come only from
    // the program and not from a strict mask of the test's surroundings.
    const mode_t oldMask = ::umask(022);
    std::string reason, errors;
    auto tdb = MakeTestDatabase("sqlite", &reason);
    ASSERT_TRUE(tdb) << reason;
    const std::string path = tdb->dataSource;
    CDbConnection conn;
    ASSERT_EQ(conn.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK) << conn.LastError();
    CProductDatabase db(conn);
    ASSERT_GE(db.AddServiceProvider("Kept").status, 0);
    // SQLite keeps -wal and -shm beside the database while a connection in WAL mode is open, so
    // they are checked after a write and before Close.
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(FileMode(path + suffix), 0600u) << "new " << suffix;
    CPellormWorkDir dir;
    dir.WriteConfig(*tdb);
    const std::string backup = dir.File("b.db");
    ASSERT_EQ(RunPellorm(dir, {"backup", backup}, &errors), kExitOk) << errors;
    conn.Close();

    // Widens the existing file on purpose: a restore that kept the old mode would leave the
    // password hashes readable for everyone.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(RunPellorm(dir, {"restore", "--force", backup}, &errors), kExitOk) << errors;
    EXPECT_EQ(FileMode(path), 0600u);
    EXPECT_NE(errors.find(path + " was mode 0644: narrowed to 0600"), std::string::npos) << errors;

    // With the file gone the restore makes a new one. There is nothing to replace, so --force is
    // not needed.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(RunPellorm(dir, {"restore", backup}, &errors), kExitOk) << errors;
    EXPECT_EQ(FileMode(path), 0600u);
    // Opening and reading the restored database brings the -wal and -shm files back, so this has
    // to come before the loop that checks their modes.
    ASSERT_EQ(conn.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK) << conn.LastError();
    EXPECT_NE(db.GetServiceProviders().xml.find("<Name>Kept</Name>"), std::string::npos);
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(FileMode(path + suffix), 0600u) << "restored " << suffix;
    ::umask(oldMask);
}
