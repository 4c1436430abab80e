// A user configuration saved from one database and merged into a fresh one, the way the
// maintenance tool does it through the procedures, reads back the same (hashes included), here
// from SQLite into PostgreSQL.
#include "ProductDatabase.h"
#include "SqlXmlCommand.h"
#include "TestDatabases.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <sstream>

namespace
{
// Runs one procedure call and returns its XML answer after checking that the query succeeded and
// that the answer holds no Fault element. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value; after a failure the answer is still returned and the caller goes
// on.
std::string Q(CProductDatabase& db, const std::string& statement)
{
    bool ok = false;
    std::string answer = RunSqlXmlQuery(db, statement, ok);
    EXPECT_TRUE(ok) << statement << "\n" << answer;
    EXPECT_EQ(answer.find("<Fault>"), std::string::npos) << statement << "\n" << answer;
    return answer;
}

// Reads one attribute of the answer's root element. pugixml yields an empty string when the text
// does not parse or the attribute is absent, so a missing id travels on as empty text instead of
// stopping the test here.
std::string Attr(const std::string& xml, const char* attribute)
{
    pugi::xml_document doc;
    doc.load_string(xml.c_str());
    return doc.document_element().attribute(attribute).value();
}

// Fills the source database. The calls refer to earlier ones by literal id: the service belongs to
// provider 2, the configuration lists services 1 to 3 and the activation takes configuration 1.
// Their order therefore matters, and so does starting from a fresh database.
void BuildSource(CProductDatabase& db)
{
    Q(db, "pr_add_ServiceProvider 'Acme'");
    Q(db, "pr_create_service '<CreateService><ServiceProviderID>2</ServiceProviderID><Name>Jazz</Name>"
          "<Type>audio</Type><GenreID>6</GenreID><Mime>application/x-sonavex-std/audio/vqx</"
          "Mime><Login>jazz</Login>"
          "<Pwd>pw-jazz</Pwd><CaLevelName>Basic</CaLevelName><CaNoAccessMessage>Pay 'now'</CaNoAccessMessage>"
          "<CaServiceProviderID>ACME</CaServiceProviderID><CaServiceID>700</CaServiceID></CreateService>'");
    Q(db,
      "pr_create_configuration '<CreateConfiguration><Config name=\"Day\" baseConfigID=\"3\">"
      "<Service id=\"1\" type=\"audio\" progID=\"0\"><Stream id=\"0\" size=\"16384\" "
      "channel=\"1\"/></Service>"
      "<Service id=\"3\" type=\"audio\" progID=\"1\"><Stream id=\"0\" size=\"4000\" channel=\"3\"/></Service>"
      "<Service id=\"2\" type=\"data\"><Stream id=\"0\" size=\"600\" channel=\"1\" "
      "qosName=\"Standard-Packet\" "
      "rlsPort=\"12\"/></Service></Config></CreateConfiguration>'");
    Q(db, "pr_activate_configuration 1, 'false'");
    // Gives admin a password of its own, so that the login on the target at the end tests the
    // restored hash and not the one the target started with.
    Q(db, "pr_update_account_password '<ChangePassword><Login>admin</Login><OldPwd>admin-secret</OldPwd>"
          "<NewPwd>source-pw</NewPwd></ChangePassword>'");
}

// The merge steps, reduced to their database calls.
void Merge(CProductDatabase& db, const std::string& file)
{
    // A failed ASSERT leaves only Merge; the calling test would still run its comparisons.
    pugi::xml_document f;
    ASSERT_TRUE(f.load_string(file.c_str()));
    auto root = f.document_element();
    for (auto a : root.child("Accounts").children("Account"))
    {
        // The saved attribute is a hash, so it is put back as it stands. The password change used
        // in BuildSource would not do, as it takes the old and new passwords in clear.
        CProcAnswer restored =
            db.RestoreAccountPassword(a.attribute("login").value(), a.attribute("password").value());
        EXPECT_EQ(restored.xml.find("<Fault>"), std::string::npos) << restored.xml;
    }
    // Providers come before services because each service below looks up its provider by name in
    // the target. "Self" is left out of the additions.
    for (auto p : root.child("ServiceProviders").children("ServiceProvider"))
        if (std::string(p.attribute("name").value()) != "Self")
            Q(db, std::string("pr_add_ServiceProvider '") + p.attribute("name").value() + "'");
    for (auto s : root.child("Services").children("Service"))
    {
        std::string name = s.attribute("name").value();
        bool found = false;
        // Called without Q, since a Fault is a normal answer here: it means the target has no such
        // service yet, and the code below then creates it instead of updating it.
        std::string existing = RunSqlXmlQuery(db, "pr_get_service_by_name '" + name + "'", found);
        pugi::xml_document providers;
        providers.load_string(Q(db, "pr_get_serviceproviders").c_str());
        std::string spId;
        // Ids belong to one database, so the provider is matched by the name in the file and its
        // id in the target is taken. Without a match the id stays empty.
        for (auto p : providers.document_element().children("ServiceProvider"))
            if (std::string(p.child("Name").text().get()) == s.attribute("provider_name").value())
                spId = p.attribute("id").value();
        pugi::xml_document doc;
        bool update = existing.find("<Fault>") == std::string::npos;
        auto e = doc.append_child(update ? "UpdateService" : "CreateService");
        if (update)
            e.append_attribute("id").set_value(Attr(existing, "id").c_str());
        e.append_child("ServiceProviderID").text().set(spId.c_str());
        // Pairs of element name for the procedure and attribute name in the saved file. These are
        // sent even when the attribute is absent, then as empty elements; the message and the Ca
        // ids below are sent only when the file has them.
        const char* children[][2] = {{"Name", "name"},
                                     {"Type", "type"},
                                     {"GenreID", "genre"},
                                     {"Mime", "mime"},
                                     {"Login", "login"},
                                     {"Pwd", "password"},
                                     {"CaLevelName", "ca_level_name"}};
        for (auto& c : children)
            e.append_child(c[0]).text().set(s.attribute(c[1]).value());
        if (s.attribute("ca_no_access_message"))
            e.append_child("CaNoAccessMessage").text().set(s.attribute("ca_no_access_message").value());
        const char* ids[][2] = {{"CaServiceProviderID", "ca_provider_id"},
                                {"CaServiceID", "ca_service_id"},
                                {"CaBroadcastUnitID", "ca_broadcast_unit_id"}};
        for (auto& c : ids)
            if (s.attribute(c[1]))
                e.append_child(c[0]).text().set(s.attribute(c[1]).value());
        std::ostringstream out;
        // Raw format adds no indentation or line breaks to the XML that goes between the quotes of
        // the statement.
        e.print(out, "", pugi::format_raw);
        Q(db, std::string(update ? "pr_update_service '" : "pr_create_service '") + out.str() + "'");
    }
    auto configs = root.child("Configurations");
    std::string activeId;
    for (auto c : configs.children("Configuration"))
    {
        // The file names the base configuration, and its id is looked up in the target, as for
        // providers and services.
        std::string base = Attr(Q(db, std::string("pr_get_base_config_by_name '") +
                                          c.attribute("base_config_name").value() + "'"),
                                "id");
        pugi::xml_document doc;
        auto config = doc.append_child("CreateConfiguration").append_child("Config");
        config.append_attribute("name").set_value(c.attribute("name").value());
        config.append_attribute("baseConfigID").set_value(base.c_str());
        for (auto s : c.children("Service"))
        {
            auto e = config.append_child("Service");
            // Resolves the service by name, which works for new services only because the loop
            // above has already created them.
            e.append_attribute("id").set_value(
                Attr(Q(db, std::string("pr_get_service_by_name '") + s.attribute("name").value() + "'"), "id")
                    .c_str());
            e.append_attribute("type").set_value(s.attribute("type").value());
            bool audio = std::string(s.attribute("type").value()) == "audio";
            if (audio)
                e.append_attribute("progID").set_value(s.attribute("prog_id").value());
            for (auto st : s.children("Stream"))
            {
                // The Stream keeps its saved attributes. For a non-audio service the file holds
                // qos_name and port_id on the Service, while the procedure takes them on the
                // Stream as qosName and rlsPort, as with "Standard-Packet" and 12 in BuildSource.
                auto x = e.append_copy(st);
                if (!audio)
                {
                    x.append_attribute("qosName").set_value(s.attribute("qos_name").value());
                    x.append_attribute("rlsPort").set_value(s.attribute("port_id").value());
                }
            }
        }
        std::ostringstream out;
        doc.document_element().print(out, "", pugi::format_raw);
        std::string created = Q(db, "pr_create_configuration '" + out.str() + "'");
        if (std::string(c.attribute("name").value()) == configs.attribute("active").value())
            activeId = Attr(created, "id");
    }
    // Activation comes last because it needs the id that creation gave the configuration whose
    // name matches the "active" attribute.
    Q(db, "pr_activate_configuration " + activeId + ", '" + configs.attribute("isDynamic").value() + "'");
}
} // namespace

TEST(UserConfiguration, SavedFromSqliteMergesIntoPostgresUnchanged)
{
    const char* pg = std::getenv("KESTROM_TEST_PG_URI");
    ASSERT_TRUE(pg && *pg) << "KESTROM_TEST_PG_URI is not set (scripts/test sets it)";
    std::string skip;
    auto source = MakeTestDatabase("sqlite", &skip);
    auto target = MakeTestDatabase("postgres", &skip);
    ASSERT_TRUE(source && target) << skip;
    // Declared after the test databases and before the objects built on them: locals are destroyed
    // in reverse order, so each connection outlives its CProductDatabase and goes before its
    // database.
    CDbConnection a, b;
    ASSERT_EQ(a.Open(source->dataSource, source->catalog, TestOptions()), DB_S_OK);
    ASSERT_EQ(b.Open(target->dataSource, target->catalog, TestOptions()), DB_S_OK);
    CProductDatabase from(a), to(b);
    BuildSource(from);
    std::string saved = Q(from, "pr_get_user_configuration");
    EXPECT_NE(saved.find("ca_no_access_message=\"Pay 'now'\""), std::string::npos) << saved;
    // Assigned identifiers at the ECM generator are kept, defaults left out.
    EXPECT_NE(saved.find("ca_provider_id=\"ACME\" ca_service_id=\"700\"/>"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("source-pw"), std::string::npos) << "a clear password in the saved file";
    Merge(to, saved);
    // Compares the whole text, so a changed order of elements or attributes fails as well as a
    // changed value.
    EXPECT_EQ(Q(to, "pr_get_user_configuration"), saved);
    // The merged hashes log in with the source's passwords.
    std::vector<CAuthenticateRow> rows;
    // Equal text only shows that the hashes were copied; logging in shows that the target still
    // accepts the clear passwords against them.
    int ret = -1;
    EXPECT_EQ(to.Authenticate("admin", "source-pw", rows, ret), DB_S_OK);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(to.Authenticate("jazz", "pw-jazz", rows, ret), DB_S_OK);
    EXPECT_EQ(rows.size(), 1u);
}
