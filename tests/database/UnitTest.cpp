// The statement parser, the bandwidth rules and the fault text, without a database.
#include "Bandwidth.h"
#include "DbConnection.h"
#include "OleDbFault.h"
#include "ProcedureStatement.h"
#include "ProductDatabase.h"
#include "SqlXmlCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

TEST(ProcedureStatement, SplitsNameAndArguments)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"pr_get_services 3", true, "pr_get_services", {"3"}},
        {"  EXEC  pr_get_accounttype -7 ", true, "pr_get_accounttype", {"-7"}},
        {"exec dbo.pr_get_genres", true, "pr_get_genres", {}},
        {"pr_activate_configuration 4, 'true'", true, "pr_activate_configuration", {"4", "true"}},
        {"pr_adjust_audio_bw 'blk', 1, 2, 3, 4, 5",
         true,
         "pr_adjust_audio_bw",
         {"blk", "1", "2", "3", "4", "5"}},
        {"pr_add_ServiceProvider 'O'Brien'", true, "pr_add_ServiceProvider", {"O'Brien"}},
        {"pr_add_ServiceProvider 'x'; DROP TABLE service; --'",
         true,
         "pr_add_ServiceProvider",
         {"x'; DROP TABLE service; --"}},
        {"pr_create_service '<a b='1'/>'", true, "pr_create_service", {"<a b='1'/>"}},
        {"pr_get_services ''", true, "pr_get_services", {""}},
        {"pr_get_services 3; DROP TABLE x", false, "", {}},
        {"pr_get_services 3,", false, "", {}},
        {"pr_get_services 'open", false, "", {}},
        {"", false, "", {}},
        {"select 1", true, "select", {"1"}}, // a name, refused later as an unknown procedure
    };
    for (const auto& c : cases)
    {
        CProcedureStatement s;
        ASSERT_EQ(s.Parse(c.text), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(s.name, c.name) << c.text;
        std::vector<std::string> args;
        for (const auto& a : s.arguments)
            args.push_back(a.text);
        EXPECT_EQ(args, c.args) << c.text;
    }
}

TEST(Bandwidth, ConversionsRoundTripAndRefuseOutOfRange)
{
    Bandwidth::QosRule stream{false, 0, 1000}, packet{true, 4, 969};
    for (int bitrate : {8000, 24000, 48000, 64000, 96000})
    {
        int size = 0, back = 0;
        ASSERT_EQ(Bandwidth::AudioSizeFromBitrate(bitrate, 1, size), Bandwidth::kOk) << bitrate;
        ASSERT_EQ(Bandwidth::AudioBitrateFromSize(size, 1, back), Bandwidth::kOk);
        EXPECT_GE(back, bitrate);
        EXPECT_LT(back - bitrate, 200); // within one byte per frame
        for (const auto& q : {stream, packet})
        {
            ASSERT_EQ(Bandwidth::DataSizeFromBitrate(bitrate, 1, q, size), Bandwidth::kOk);
            ASSERT_EQ(Bandwidth::DataBitrateFromSize(size, 1, q, back), Bandwidth::kOk);
            EXPECT_GE(back, bitrate);
            ASSERT_EQ(Bandwidth::DataBitrateFromSize(size - 1, 1, q, back), Bandwidth::kOk);
            EXPECT_LT(back, bitrate) << "not the smallest size";
        }
    }
    int out = 0;
    EXPECT_EQ(Bandwidth::AudioSizeFromBitrate(7000, 1, out), Bandwidth::kOutOfRange);  // below 47-byte frames
    EXPECT_EQ(Bandwidth::AudioSizeFromBitrate(97000, 1, out), Bandwidth::kOutOfRange); // above 562
    EXPECT_EQ(Bandwidth::AudioBitrateFromSize(241, 1, out), Bandwidth::kOutOfRange);
    EXPECT_EQ(Bandwidth::AudioSizeFromBitrate(48000, 3, out), Bandwidth::kBadRate);
    EXPECT_EQ(Bandwidth::DataBitrateFromSize(4, 1, packet, out), Bandwidth::kOutOfRange);
    EXPECT_EQ(Bandwidth::DataSizeFromBitrate(1000, 9, stream, out), Bandwidth::kBadRate);
    // A PDU of 32 core frames of 47 bytes is the smallest audio size.
    EXPECT_EQ(Bandwidth::AudioMinSize(0), 241 + 32 * 47);
    EXPECT_EQ(Bandwidth::AudioMaxSize(0), 241 + 32 * 562);
}

TEST(Bandwidth, AvailableValuesFollowTheFreeBytes)
{
    Bandwidth::QosRule stream{false, 0, 1000}, packet{true, 4, 969};
    int none[18], some[18];
    Bandwidth::Available(0, stream, packet, none);
    for (int v : none)
        EXPECT_EQ(v, 0);
    Bandwidth::Available(5000, stream, packet, some);
    EXPECT_EQ(some[1], 5000);                         // audio size
    EXPECT_EQ(some[3], 5000 - Bandwidth::kCaReserve); // audio size under CA
    EXPECT_GE(some[0], some[2]);
    EXPECT_EQ(some[7], 5000);
    EXPECT_GT(some[6], some[12]); // packet framing costs
}

TEST(OleDbFault, RecordsQuotedAndEscaped)
{
    DbSetThreadErrorRecords({"first <bad> & worse", "second"});
    EXPECT_EQ(FormatOleDbFault(DB_E_FAIL),
              "<Fault><faultstring>\"first &lt;bad&gt; &amp; worse\"\"second\"</faultstring></Fault>");
    DbSetThreadErrorRecords({});
    EXPECT_EQ(FormatOleDbFault(DB_E_INTEGRITYVIOLATION),
              "<Fault><faultstring>Value violated the integrity constraints for a column or "
              "table</faultstring></Fault>");
    EXPECT_EQ(FormatOleDbFault(DB_E_FAIL),
              "<Fault><faultstring>No OLE DB Error Information found: hr = 0x1\n</faultstring></Fault>");
}

TEST(DbConnection, RefusesPasswordInDataSourceAndNamesTheProblem)
{
    CDbConnection conn;
    EXPECT_LT(conn.Open("postgresql://kestrom:secret@127.0.0.1:1/x", "", {}), 0);
    EXPECT_NE(conn.LastError().find("must not hold a password"), std::string::npos) << conn.LastError();
    EXPECT_LT(conn.Open("/nonexistent-folder/sub/kestrom.db", "", {}), 0);
    EXPECT_NE(conn.LastError().find("/nonexistent-folder/sub/kestrom.db"), std::string::npos)
        << conn.LastError();
}

// A failed open names the database it tried (the file's absolute path, or the catalog and server
// without a password) beside the cause: the operator may not know what the configuration names.
TEST(DbConnection, AFailedOpenNamesTheDatabaseAndTheCause)
{
    char tmpl[] = "/tmp/kestrom-dbname-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    {
        std::ofstream junk(dir + "/junk.db", std::ios::binary);
        for (int i = 0; i < 300; ++i)
            junk << "minutes of a meeting, not a database\n";
    }
    std::filesystem::create_directory(dir + "/sub");
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    struct Case
    {
        std::string dataSource, catalog;
        std::vector<std::string> named; // each must be in the error
        std::string hidden;             // must not be
    } cases[] = {
        {dir + "/junk.db", "", {"database file '" + dir + "/junk.db'", "file is not a database"}, ""},
        {"junk.db", "", {"database file '" + dir + "/junk.db'", "file is not a database"}, ""},
        {"./sub/../junk.db", "", {"database file '" + dir + "/junk.db'", "file is not a database"}, ""},
        {"(local)", "junk", {"database file '" + dir + "/junk.db'", "file is not a database"}, ""},
        {dir + "/none/k.db", "", {dir + "/none/k.db"}, ""},
        {"postgresql://kestrom:secret@127.0.0.1:1/x",
         "cat",
         {"PostgreSQL database 'cat'", "127.0.0.1:1"},
         "secret"},
        {"postgresql://kestrom@127.0.0.1:1/x?password=hidden",
         "cat",
         {"PostgreSQL database 'cat'"},
         "hidden"},
        {"postgresql://kestrom@127.0.0.1:1/x",
         "cat",
         {"PostgreSQL database 'cat' (postgresql://kestrom@127.0.0.1:1/x)"},
         ""},
    };
    for (const Case& c : cases)
    {
        CDbConnection conn;
        EXPECT_LT(conn.Open(c.dataSource, c.catalog, {}), 0) << c.dataSource;
        for (const std::string& text : c.named)
            EXPECT_NE(conn.LastError().find(text), std::string::npos)
                << c.dataSource << ": " << conn.LastError();
        if (!c.hidden.empty())
        {
            EXPECT_EQ(conn.LastError().find(c.hidden), std::string::npos) << conn.LastError();
        }
    }
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}

TEST(DbConnection, FirstPasswordsAreGeneratedOnceWithoutASetting)
{
    char tmpl[] = "/tmp/kestrom-dbfirst-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/first.db";
    CDbOpenOptions options;
    options.hashIterations = 1000;
    unsetenv("KESTROM_INITIAL_ADMIN_PASSWORD");
    unsetenv("KESTROM_INITIAL_ECMG_PASSWORD");
    std::vector<std::pair<std::string, std::string>> generated;
    {
        CDbConnection conn;
        ASSERT_EQ(conn.Open(path, "", options), DB_S_OK) << conn.LastError();
        generated = conn.GeneratedPasswords();
    }
    ASSERT_EQ(generated.size(), 2u);
    EXPECT_EQ(generated[0].first, "admin");
    EXPECT_EQ(generated[0].second.size(), 16u);
    EXPECT_NE(generated[0].second, generated[1].second);
    CDbConnection again;
    ASSERT_EQ(again.Open(path, "", options), DB_S_OK);
    EXPECT_TRUE(again.GeneratedPasswords().empty()) << "shown only when the database is created";
    CProductDatabase db(again);
    std::vector<CAuthenticateRow> rows;
    int ret = -1;
    ASSERT_EQ(db.Authenticate("admin", generated[0].second, rows, ret), DB_S_OK);
    EXPECT_EQ(rows.size(), 1u);
    std::filesystem::remove_all(dir);
}

// A first password no login takes would lock its account out of the new database for good.
TEST(DbConnection, FirstPasswordsLongerThanALoginTakesCreateNoDatabase)
{
    struct Case
    {
        const char* setting;
        const char* account;
        size_t length;
        bool created;
    };
    const Case cases[] = {
        {"KESTROM_INITIAL_ADMIN_PASSWORD", "admin", 20, true},
        {"KESTROM_INITIAL_ADMIN_PASSWORD", "admin", 21, false},
        {"KESTROM_INITIAL_ECMG_PASSWORD", "ecmg", 20, true},
        {"KESTROM_INITIAL_ECMG_PASSWORD", "ecmg", 25, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.setting) + " of " + std::to_string(c.length) + " characters");
        char tmpl[] = "/tmp/kestrom-dbfirstlong-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::string path = dir + "/first.db";
        CDbOpenOptions options;
        options.hashIterations = 1000;
        unsetenv("KESTROM_INITIAL_ADMIN_PASSWORD");
        unsetenv("KESTROM_INITIAL_ECMG_PASSWORD");
        const std::string password(c.length, 'p');
        setenv(c.setting, password.c_str(), 1);
        {
            CDbConnection conn;
            const DbStatus status = conn.Open(path, "", options);
            if (c.created)
            {
                ASSERT_EQ(status, DB_S_OK) << conn.LastError();
                CProductDatabase db(conn);
                std::vector<CAuthenticateRow> rows;
                int ret = -1;
                ASSERT_EQ(db.Authenticate(c.account, password, rows, ret), DB_S_OK);
                EXPECT_EQ(rows.size(), 1u);
            }
            else
            {
                EXPECT_LT(status, 0);
                const std::string error = conn.LastError();
                EXPECT_NE(error.find(std::string("first password of account \"") + c.account + "\" (" +
                                     c.setting + ") is longer than 20 characters"),
                          std::string::npos)
                    << error;
                EXPECT_EQ(error.find(password), std::string::npos) << "never the password itself";
            }
        }
        // Nothing is left of a database that was not created: the next start creates it whole.
        EXPECT_EQ(std::filesystem::exists(path), c.created);
        unsetenv(c.setting);
        std::filesystem::remove_all(dir);
    }
}

TEST(SqlXmlCommand, LongAnswersAreReadWholeAndOnlyTheFirstElementReturned)
{
    char tmpl[] = "/tmp/kestrom-dbsqlxml-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    CDbOpenOptions options;
    options.hashIterations = 1000;
    options.initialAdminPassword = options.initialEcmgPassword = "x";
    {
        CDbConnection conn;
        ASSERT_EQ(conn.Open(dir + "/sqlxml.db", "", options), DB_S_OK);
        CProductDatabase db(conn);
        for (int i = 0; i < 400; ++i)
            ASSERT_EQ(
                db.AddServiceProvider("Provider number " + std::to_string(i) + " with a long name").status,
                DB_S_OK);
        CSqlXmlCommand command(db);
        ASSERT_EQ(command.Execute("pr_get_serviceproviders"), DB_S_OK);
        std::string whole = command.ReadResult();
        EXPECT_GT(whole.size(), 20000u);
        EXPECT_EQ(whole.rfind("<ROOT>", 0), 0u);
        bool ok = false;
        std::string first = RunSqlXmlQuery(db, "pr_get_serviceproviders", ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ("<ROOT>" + first + "</ROOT>", whole);
        // Two elements inside ROOT: only the first comes back.
        ASSERT_EQ(command.Execute("pr_get_build_info"), DB_S_OK);
        EXPECT_NE(command.ReadResult().find("<SchemaVersion"), std::string::npos);
        EXPECT_EQ(RunSqlXmlQuery(db, "pr_get_build_info", ok),
                  "<DatabaseBuildInfo major=\"3\" minor=\"1\" revision=\"0\"/>");
        // A failed call leaves no result to read.
        EXPECT_LT(command.Execute("pr_nothing"), 0);
        EXPECT_EQ(command.ReadResult(), "");
    }
    std::filesystem::remove_all(dir);
}
