// The user configuration document that the maintenance tool saves and merges.
#include "ConfigModel.h"
#include "ProcCommon.h"

using namespace Proc;

namespace
{
// The rows the user configuration is made of, read in one go.
struct CUserConfigurationRows
{
    // Later code reads these rows by column position, so the order of each SELECT list in
    // ReadUserConfiguration is a contract with the two Append functions below.
    DbRows build, accounts, providers, services, configs;
};

// Runs five queries in turn, each only while the status is not negative. The first failure is what
// the caller gets, and the row sets after it stay empty.
DbStatus ReadUserConfiguration(CDbBackend& db, CUserConfigurationRows& rows)
{
    DbStatus s = db.Execute("SELECT major, minor, revision FROM build_info", {}, &rows.build);
    // Accounts of type 'service' are left out here because their login and hash travel with the
    // service they belong to, in the services query below.
    if (s >= 0)
        s = db.Execute("SELECT a.login, a.pwd_hash FROM account a JOIN account_type t"
                       " ON t.account_type_id = a.account_type_id WHERE t.account_type_desc <> 'service'"
                       " AND a.login <> 'sig' ORDER BY a.account_id",
                       {}, &rows.accounts);
    if (s >= 0)
        s = db.Execute("SELECT sp_name FROM service_provider ORDER BY sp_id", {}, &rows.providers);
    // The LEFT JOIN keeps a service whose account_id is null; an inner join would drop it from the
    // saved document. The other joins go over columns the schema declares NOT NULL, so they lose
    // no row.
    if (s >= 0)
        s = db.Execute(
            "SELECT s.service_name, p.sp_name, s.service_type, a.login, a.pwd_hash, m.mime_type,"
            " s.genre_id, c.ca_level_name, s.ca_no_access_message, s.ca_provider_id, s.ca_service_id,"
            " s.ca_broadcast_unit_id FROM service s"
            " JOIN service_provider p ON p.sp_id = s.sp_id JOIN mime_type m ON m.mime_type_id = "
            "s.mime_type_id"
            " JOIN ca_level c ON c.ca_level_id = s.ca_level_id LEFT JOIN account a ON a.account_id = "
            "s.account_id"
            " WHERE s.service_name <> 'SIG' ORDER BY s.service_id",
            {}, &rows.services);
    if (s >= 0)
        s = db.Execute(
            "SELECT c.config_id, c.description, b.program_mode_desc, c.selected FROM kestrom_config c"
            " JOIN base_config b ON b.base_config_id = c.base_config_id ORDER BY c.config_id",
            {}, &rows.configs);
    return s;
}

// Writes three sibling lists under the root, in the order accounts, providers, services. A service
// names its provider by text rather than by sp_id, as that key is numbered automatically by each
// database.
void AppendAccountsAndServices(pugi::xml_node root, const CUserConfigurationRows& rows)
{
    auto accs = root.append_child("Accounts");
    for (const auto& r : rows.accounts)
    {
        auto e = accs.append_child("Account");
        AttrIf(e, "login", DbText(r[0]));
        AttrIf(e, "password", DbText(r[1])); // the stored hash
    }
    auto sps = root.append_child("ServiceProviders");
    for (const auto& r : rows.providers)
        AttrIf(sps.append_child("ServiceProvider"), "name", DbText(r[0]));
    auto svcs = root.append_child("Services");
    for (const auto& r : rows.services)
    {
        auto e = svcs.append_child("Service");
        // Entry i names column i of the services query, 0 to 8. A column inserted earlier in that
        // SELECT shifts these names as well as the fixed indexes 9, 10 and 11 below.
        const char* names[] = {"name",  "provider_name", "type",
                               "login", "password",      "mime",
                               "genre", "ca_level_name", "ca_no_access_message"};
        for (size_t i = 0; i < 9; ++i)
            AttrIf(e, names[i], DbText(r[i]));
        // The identifiers the generator's operator assigned; defaults ('' and 0) are left out.
        AttrIf(e, "ca_provider_id", DbText(r[9]));
        // A row with ca_service_id 0 and ca_broadcast_unit_id 7 gets only the second attribute.
        for (auto [name, column] :
             {std::pair<const char*, size_t>{"ca_service_id", 10}, {"ca_broadcast_unit_id", 11}})
            if (DbInt(r[column]) != 0)
                e.append_attribute(name).set_value(DbText(r[column]).c_str());
    }
}

// One Configuration element per configuration, its services and streams from the model.
DbStatus AppendConfigurations(CDbBackend& db, pugi::xml_node root, const DbRows& configs)
{
    auto cfgs = root.append_child("Configurations");
    // The active configuration is marked on the Configurations element itself, by its description.
    // Column 3 is "selected": 0 writes nothing, 1 gives isDynamic "false", 2 gives "true". The
    // loop expects at most one selected row, since a second would append isDynamic again.
    for (const auto& r : configs)
        if (DbInt(r[3]) > 0)
        {
            AttrIf(cfgs, "active", DbText(r[1]));
            cfgs.append_attribute("isDynamic").set_value(DbInt(r[3]) == 2 ? "true" : "false");
        }
    for (const auto& r : configs)
    {
        // A fresh model for each configuration keeps services of the previous one from carrying
        // over.
        CCfgModel model;
        bool found = false;
        // Returning in mid-document is harmless to the caller's answer: the tree is local to
        // GetUserConfiguration and is dropped there.
        if (DbStatus s = ConfigModel::Load(db, Int(r[0]), model, found); s < 0)
            return s;
        auto c = cfgs.append_child("Configuration");
        AttrIf(c, "name", model.name);
        AttrIf(c, "base_config_name", DbText(r[2]));
        for (const auto& svc : model.services)
        {
            // The services query leaves SIG out too, so writing it here would refer to a service
            // the document does not list.
            if (svc.name == "SIG")
                continue;
            auto e = c.append_child("Service");
            AttrIf(e, "name", svc.name);
            AttrIf(e, "type", svc.type);
            // Audio services are identified by program number; all others carry a port and a QoS
            // name instead.
            if (svc.type == "audio")
                e.append_attribute("prog_id").set_value(svc.progId);
            else
            {
                e.append_attribute("port_id").set_value(svc.rlsPort);
                AttrIf(e, "qos_name", svc.qosName);
            }
            for (const auto& st : svc.streams)
            {
                auto x = e.append_child("Stream");
                x.append_attribute("id").set_value(st.id);
                x.append_attribute("size").set_value(st.size);
                x.append_attribute("channel").set_value(st.channel);
            }
        }
    }
    return DB_S_OK;
}
} // namespace

// Reads, builds and serialises inside one Read callback. answer.xml is assigned as the last step,
// so a failing query leaves it empty and only the status tells of the error.
CProcAnswer CProductDatabase::GetUserConfiguration()
{
    CProcAnswer answer;
    answer.status = m_db.Read(
        [&](CDbBackend& db) -> DbStatus
        {
            CUserConfigurationRows rows;
            DbStatus s = ReadUserConfiguration(db, rows);
            if (s < 0)
                return s;
            pugi::xml_document doc;
            auto root = doc.append_child("KestromUserConfiguration");
            // An empty build_info table is no error: the document then simply has no version
            // attributes.
            if (!rows.build.empty())
            {
                root.append_attribute("major").set_value(DbText(rows.build[0][0]).c_str());
                root.append_attribute("minor").set_value(DbText(rows.build[0][1]).c_str());
                root.append_attribute("revision").set_value(DbText(rows.build[0][2]).c_str());
            }
            AppendAccountsAndServices(root, rows);
            if ((s = AppendConfigurations(db, root, rows.configs)) < 0)
                return s;
            answer.xml = XmlAnswer::Text(root);
            return DB_S_OK;
        });
    return answer;
}
