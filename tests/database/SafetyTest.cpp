// Outside texts stay data, passwords check only with the right password, and a refused change
// leaves the database as it was; on both back ends.
#include "ProductDatabase.h"
#include "SqlXmlCommand.h"
#include "TestDatabases.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace
{
class Safety : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        std::string skip;
        m_tdb = MakeTestDatabase(GetParam(), &skip);
        ASSERT_TRUE(m_tdb) << skip;
        ASSERT_EQ(m_conn.Open(m_tdb->dataSource, m_tdb->catalog, TestOptions()), DB_S_OK)
            << m_conn.LastError();
    }

    std::string Query(const std::string& statement, bool expectOk = true)
    {
        bool ok = false;
        std::string answer = RunSqlXmlQuery(m_db, statement, ok);
        EXPECT_EQ(ok, expectOk) << statement << "\n" << answer;
        return answer;
    }

    bool LogsIn(const std::string& login, const std::string& password)
    {
        std::vector<CAuthenticateRow> rows;
        int ret = -1;
        EXPECT_EQ(m_db.Authenticate(login, password, rows, ret), DB_S_OK);
        return !rows.empty() && ret == 0;
    }

    std::unique_ptr<CTestDatabase> m_tdb;
    CDbConnection m_conn;
    CProductDatabase m_db{m_conn};
};

TEST_P(Safety, HostileTextsAreStoredLiterally)
{
    const std::string names[] = {"x'; DROP TABLE service_provider; --", "O'Brien", "a]]>b<c>&amp;",
                                 "Robert'); DELETE FROM account; --", "\"quoted\" 'twice'"};
    for (const auto& name : names)
    {
        // Through the statement text as a caller pastes it, and through the typed call.
        Query("pr_add_ServiceProvider '" + name + "'");
        m_db.AddServiceProvider(name + "!");
    }
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(Query("pr_get_serviceproviders").c_str()));
    std::vector<std::string> stored;
    for (auto sp : doc.document_element().children("ServiceProvider"))
        stored.push_back(sp.child("Name").text().get());
    std::vector<std::string> expected = {"Self"};
    for (const auto& name : names)
        expected.push_back(name);
    for (const auto& name : names)
        expected.push_back(name + "!");
    std::sort(expected.begin() + 1, expected.end());
    std::sort(stored.begin() + 1, stored.end());
    EXPECT_EQ(stored, expected);
    // The tables are all still there.
    EXPECT_NE(Query("pr_get_login_accounts").find("login=\"admin\""), std::string::npos);
    // A lookup with a classic always-true tail finds nothing.
    EXPECT_NE(Query("pr_get_service_by_name 'x'' OR ''1''=''1'").find("does not exist"), std::string::npos);
    EXPECT_NE(Query("pr_get_service_by_name 'MPS' OR 1=1 --'").find("does not exist"), std::string::npos);
}

TEST_P(Safety, PasswordsCheckOnlyWithTheRightPassword)
{
    EXPECT_TRUE(LogsIn("admin", "admin-secret"));
    EXPECT_FALSE(LogsIn("admin", "admin-secreT"));
    EXPECT_FALSE(LogsIn("admin", ""));
    EXPECT_FALSE(LogsIn("nobody", "admin-secret"));
    EXPECT_TRUE(LogsIn("ecmg", "ecmg-secret"));
    std::string accounts = Query("pr_get_login_accounts");
    EXPECT_EQ(accounts.find("admin-secret"), std::string::npos) << "a clear password left the database";

    // A wrong old password changes nothing.
    EXPECT_NE(Query("pr_update_account_password '<ChangePassword><Login>admin</Login><OldPwd>guess</OldPwd>"
                    "<NewPwd>mine</NewPwd></ChangePassword>'")
                  .find("<Fault>"),
              std::string::npos);
    EXPECT_TRUE(LogsIn("admin", "admin-secret"));

    // The list remote clients read carries no hashes; the saved user configuration keeps them.
    EXPECT_EQ(accounts.find("password="), std::string::npos) << accounts;
    pugi::xml_document doc;
    doc.load_string(Query("pr_get_user_configuration").c_str());
    std::string savedHash = doc.document_element()
                                .child("Accounts")
                                .find_child_by_attribute("Account", "login", "admin")
                                .attribute("password")
                                .value();
    ASSERT_FALSE(savedHash.empty());
    // The stored hash is no proof of the old password, and no new password either.
    EXPECT_NE(Query("pr_update_account_password '<ChangePassword><Login>admin</Login><OldPwd>" + savedHash +
                    "</OldPwd><NewPwd>stolen</NewPwd></ChangePassword>'")
                  .find("<Fault>"),
              std::string::npos);
    EXPECT_TRUE(LogsIn("admin", "admin-secret"));
    EXPECT_NE(
        Query("pr_update_account_password '<ChangePassword><Login>admin</Login><OldPwd>admin-secret</OldPwd>"
              "<NewPwd>" +
              savedHash + "</NewPwd></ChangePassword>'")
            .find("<Fault>"),
        std::string::npos);
    EXPECT_NE(
        Query("pr_update_account_password '<ChangePassword><Login>admin</Login><OldPwd>admin-secret</OldPwd>"
              "<NewPwd>changed-1</NewPwd></ChangePassword>'")
            .find("<ChangePassword login=\"admin\">ok"),
        std::string::npos);
    EXPECT_TRUE(LogsIn("admin", "changed-1"));
    EXPECT_FALSE(LogsIn("admin", "admin-secret"));
    // The merge writes the saved hash back through its own typed call, which no statement reaches.
    EXPECT_NE(Query("pr_restore_account_password 'admin', '" + savedHash + "'", false).find("<Fault>"),
              std::string::npos);
    EXPECT_NE(m_db.RestoreAccountPassword("admin", "not-a-hash").xml.find("<Fault>"), std::string::npos);
    EXPECT_NE(m_db.RestoreAccountPassword("admin", savedHash).xml.find("ok"), std::string::npos);
    EXPECT_TRUE(LogsIn("admin", "admin-secret"));
    EXPECT_FALSE(LogsIn("admin", "changed-1"));
}

TEST_P(Safety, RefusedConfigurationChangesNothing)
{
    Query("pr_create_configuration '<CreateConfiguration><Config name=\"Base\" baseConfigID=\"5\">"
          "<Service id=\"1\" type=\"audio\" progID=\"0\"><Stream id=\"0\" size=\"12288\" "
          "channel=\"1\"/></Service>"
          "</Config></CreateConfiguration>'");
    std::string before = Query("pr_get_user_configuration");
    const char* refused[] = {
        // Over-subscribed channel.
        "pr_create_configuration '<CreateConfiguration><Config name=\"Big\" baseConfigID=\"5\">"
        "<Service id=\"1\" type=\"audio\" progID=\"0\"><Stream id=\"0\" size=\"18225\" "
        "channel=\"1\"/></Service>"
        "<Service id=\"2\" type=\"data\"><Stream id=\"0\" size=\"500\" channel=\"1\" "
        "qosName=\"Standard-Packet\" "
        "rlsPort=\"12\"/></Service></Config></CreateConfiguration>'",
        // Unknown service in an update of an existing configuration.
        "pr_update_configuration '<UpdateConfiguration><Config combinedID=\"1\">"
        "<Service id=\"77\" type=\"audio\" progID=\"1\"><Stream id=\"0\" size=\"2000\" "
        "channel=\"2\"/></Service>"
        "</Config></UpdateConfiguration>'",
        // A channel the base does not have; a program used twice.
        "pr_create_configuration '<CreateConfiguration><Config name=\"Odd\" baseConfigID=\"5\">"
        "<Service id=\"1\" type=\"audio\" progID=\"0\"><Stream id=\"0\" size=\"2000\" "
        "channel=\"4\"/></Service>"
        "</Config></CreateConfiguration>'",
        "pr_update_configuration '<UpdateConfiguration><Config combinedID=\"1\">"
        "<Service id=\"1\" type=\"audio\" progID=\"0\"><Stream id=\"0\" size=\"2000\" "
        "channel=\"1\"/></Service>"
        "<Service id=\"1\" type=\"audio\" progID=\"0\"><Stream id=\"0\" size=\"2000\" "
        "channel=\"2\"/></Service>"
        "</Config></UpdateConfiguration>'",
        // Not a configuration document at all; an update that names no configuration.
        "pr_create_configuration '<Nonsense/>'",
        "pr_update_configuration '<UpdateConfiguration><Config/></UpdateConfiguration>'",
    };
    for (const char* statement : refused)
        EXPECT_NE(Query(statement).find("<Fault>"), std::string::npos) << statement;
    EXPECT_EQ(Query("pr_get_user_configuration"), before);
}

TEST_P(Safety, ModuleEventsAndSessions)
{
    EXPECT_EQ(m_db.InsertModuleEvent(1, std::string(100, 'e'), 0, 0), DB_S_OK);
    EXPECT_EQ(m_db.InsertModuleEvent(1, std::string(101, 'e'), 1, 0), DB_E_INVALIDARG);
    DbRows rows;
    ASSERT_EQ(m_conn.Execute("SELECT event_type_id, event_level, LENGTH(event_desc) FROM ModuleEventHistory",
                             {}, &rows),
              DB_S_OK);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(DbText(rows[0][0]) + " " + DbText(rows[0][1]) + " " + DbText(rows[0][2]), "0 0 100");

    EXPECT_EQ(m_db.InsertSessionRow(5, "127.0.0.1", "{KEY-1}"), DB_S_OK);
    EXPECT_EQ(m_db.InsertSessionRow(6, "127.0.0.1", "{KEY-2}"), DB_S_OK);
    int active = -1;
    EXPECT_EQ(m_db.IsAccountActive(5, active), DB_S_OK);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(m_db.CloseSessionRow("{KEY-1}"), DB_S_OK);
    EXPECT_EQ(m_db.IsAccountActive(5, active), DB_S_OK);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(m_db.ResetSessions(), DB_S_OK);
    rows.clear();
    m_conn.Execute("SELECT COUNT(*) FROM session WHERE active_session = 0 AND logoff_time IS NOT NULL", {},
                   &rows);
    EXPECT_EQ(DbText(rows[0][0]), "2");
    EXPECT_EQ(m_db.UpdateModuleStatus(3), DB_S_OK);
}

INSTANTIATE_TEST_SUITE_P(Backends, Safety, ::testing::Values("sqlite", "postgres"));

TEST(ConfigurationListing, AServiceWithoutItsDetailsIsAnErrorNotACrash)
{
    std::string why;
    auto tdb = MakeTestDatabase("sqlite", &why);
    ASSERT_TRUE(tdb) << why;
    CDbConnection conn;
    ASSERT_EQ(conn.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK) << conn.LastError();
    CProductDatabase db(conn);
    bool ok = false;
    const std::string created = RunSqlXmlQuery(
        db,
        "pr_create_configuration '<CreateConfiguration><Config name=\"Base\" baseConfigID=\"5\">"
        "<Service id=\"1\" type=\"audio\" progID=\"0\"><Stream id=\"0\" size=\"12288\" channel=\"1\"/>"
        "</Service></Config></CreateConfiguration>'",
        ok);
    ASSERT_TRUE(ok) << created;
    pugi::xml_document doc;
    doc.load_string(created.c_str());
    const int id = doc.document_element().attribute("id").as_int();
    std::vector<CConfigurationStreamRow> rows;
    int ret = -1;
    ASSERT_EQ(db.GetConfigurations(id, rows, ret), DB_S_OK);
    ASSERT_EQ(rows.size(), 1u);
    // A damaged database: the configuration names a service whose MIME type row is gone.
    ASSERT_EQ(conn.Execute("PRAGMA foreign_keys = OFF"), DB_S_OK);
    ASSERT_EQ(conn.Execute("DELETE FROM mime_type WHERE mime_type_id IN (SELECT mime_type_id FROM service "
                           "WHERE service_id = 1)"),
              DB_S_OK);
    EXPECT_LT(db.GetConfigurations(id, rows, ret), 0);
}
} // namespace

namespace
{
class OpenWithoutCreating : public ::testing::TestWithParam<std::string>
{
};
} // namespace

// A program that only reads the database (a save of the user configuration) refuses one without
// Kestrom's tables rather than making it: the first passwords of one it made would reach nobody.
// The refusal leaves it as it was, and the program that creates it later shows them.
TEST_P(OpenWithoutCreating, AnEmptyDatabaseIsRefusedAndLeftAsItWas)
{
    std::string skip;
    auto tdb = MakeTestDatabase(GetParam(), &skip);
    ASSERT_TRUE(tdb) << skip;
    CDbOpenOptions options = TestOptions();
    options.initialAdminPassword.clear();
    options.initialEcmgPassword.clear();
    options.create = false;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        CDbConnection reader;
        EXPECT_LT(reader.Open(tdb->dataSource, tdb->catalog, options), 0);
        EXPECT_NE(reader.LastError().find("holds no Kestrom database yet"), std::string::npos)
            << reader.LastError();
        EXPECT_TRUE(reader.GeneratedPasswords().empty());
        EXPECT_FALSE(reader.IsOpen());
    }
    options.create = true;
    CDbConnection creator;
    ASSERT_EQ(creator.Open(tdb->dataSource, tdb->catalog, options), DB_S_OK) << creator.LastError();
    EXPECT_EQ(creator.GeneratedPasswords().size(), 2u);
    options.create = false;
    CDbConnection reader;
    EXPECT_EQ(reader.Open(tdb->dataSource, tdb->catalog, options), DB_S_OK) << reader.LastError();
}

// A database a newer build wrote is refused with that reason, not an empty back-end message, and
// is left for that build.
TEST_P(OpenWithoutCreating, ANewerSchemaIsRefusedSayingSo)
{
    std::string skip;
    auto tdb = MakeTestDatabase(GetParam(), &skip);
    ASSERT_TRUE(tdb) << skip;
    {
        CDbConnection conn;
        ASSERT_EQ(conn.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK) << conn.LastError();
        ASSERT_EQ(conn.Execute("UPDATE schema_version SET version = 2"), DB_S_OK);
    }
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        CDbConnection conn;
        EXPECT_LT(conn.Open(tdb->dataSource, tdb->catalog, TestOptions()), 0);
        EXPECT_NE(
            conn.LastError().find("written by a newer build (schema version 2, this build reads up to 1)"),
            std::string::npos)
            << conn.LastError();
        EXPECT_FALSE(conn.IsOpen());
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, OpenWithoutCreating, ::testing::Values("sqlite", "postgres"));
