// Reference data, accounts and base configurations.
#include "PasswordHash.h"
#include "ProcCommon.h"
#include "Schema.h"

using namespace Proc;

CProcAnswer CProductDatabase::GetBuildInfo()
{
    DbRows rows, version;
    DbStatus s = m_db.Execute("SELECT major, minor, revision FROM build_info", {}, &rows);
    if (s >= 0)
        s = m_db.Execute("SELECT version FROM schema_version", {}, &version);
    if (s < 0)
        return Failed(s);
    // Two elements: callers take the first; the schema version rides along for the curious.
    pugi::xml_document doc;
    auto info = doc.append_child("DatabaseBuildInfo");
    if (!rows.empty())
    {
        info.append_attribute("major").set_value(DbText(rows[0][0]).c_str());
        info.append_attribute("minor").set_value(DbText(rows[0][1]).c_str());
        info.append_attribute("revision").set_value(DbText(rows[0][2]).c_str());
    }
    auto schema = doc.append_child("SchemaVersion");
    schema.append_attribute("version").set_value(version.empty() ? "0" : DbText(version[0][0]).c_str());
    return {DB_S_OK, XmlAnswer::Text(info) + XmlAnswer::Text(schema)};
}

CProcAnswer CProductDatabase::GetServiceTypes()
{
    DbRows rows;
    DbStatus s = m_db.Execute(
        "SELECT service_type_id, service_type_desc FROM service_type ORDER BY service_type_id", {}, &rows);
    if (s < 0)
        return Failed(s);
    pugi::xml_document doc;
    auto root = doc.append_child("ServiceTypes");
    for (const auto& r : rows)
    {
        auto e = root.append_child("ServiceType");
        e.append_attribute("id").set_value(DbText(r[0]).c_str());
        e.append_attribute("name").set_value(DbText(r[1]).c_str());
    }
    return Answer(root);
}

CProcAnswer CProductDatabase::GetGenres()
{
    DbRows rows;
    DbStatus s =
        m_db.Execute("SELECT genre_id, genre_name, genre_class FROM genre ORDER BY genre_id", {}, &rows);
    if (s < 0)
        return Failed(s);
    pugi::xml_document doc;
    auto root = doc.append_child("Genres");
    for (const auto& r : rows)
    {
        auto e = root.append_child("Genre");
        e.append_attribute("id").set_value(DbText(r[0]).c_str());
        e.append_attribute("name").set_value(DbText(r[1]).c_str());
        e.append_attribute("class").set_value(DbText(r[2]).c_str());
    }
    return Answer(root);
}

CProcAnswer CProductDatabase::GetMimeTypes()
{
    DbRows rows;
    DbStatus s = m_db.Execute(
        "SELECT mime_type_id, mime_type, mime_hash, service_type FROM mime_type ORDER BY mime_type_id", {},
        &rows);
    if (s < 0)
        return Failed(s);
    pugi::xml_document doc;
    auto root = doc.append_child("MimeTypes");
    for (const auto& r : rows)
    {
        auto e = root.append_child("MimeType");
        e.append_attribute("id").set_value(DbText(r[0]).c_str());
        e.append_attribute("name").set_value(DbText(r[1]).c_str());
        e.append_attribute("hash").set_value(DbText(r[2]).c_str());
        e.append_attribute("type").set_value(DbText(r[3]).c_str());
    }
    return Answer(root);
}

CProcAnswer CProductDatabase::GetCaLevels()
{
    DbRows rows;
    DbStatus s =
        m_db.Execute("SELECT ca_level_id, ca_level_name FROM ca_level ORDER BY ca_level_id", {}, &rows);
    if (s < 0)
        return Failed(s);
    pugi::xml_document doc;
    auto root = doc.append_child("CaLevels");
    for (const auto& r : rows)
    {
        auto e = root.append_child("CaLevel");
        e.append_attribute("id").set_value(DbText(r[0]).c_str());
        e.append_attribute("name").set_value(DbText(r[1]).c_str());
    }
    return Answer(root);
}

CProcAnswer CProductDatabase::GetQosTypes()
{
    DbRows rows;
    DbStatus s =
        m_db.Execute("SELECT qos_type_id, qos_name, kind FROM qos_type ORDER BY qos_type_id", {}, &rows);
    if (s < 0)
        return Failed(s);
    pugi::xml_document doc;
    auto root = doc.append_child("QosTypes");
    for (const auto& r : rows)
    {
        auto e = root.append_child("QosType");
        e.append_attribute("id").set_value(DbText(r[0]).c_str());
        e.append_attribute("name").set_value(DbText(r[1]).c_str());
        e.append_attribute("kind").set_value(DbText(r[2]).c_str());
    }
    return Answer(root);
}

CProcAnswer CProductDatabase::GetLoginAccounts()
{
    DbRows rows;
    DbStatus s = m_db.Execute("SELECT a.account_id, a.login, t.account_type_desc, s.service_name"
                              " FROM account a JOIN account_type t ON t.account_type_id = a.account_type_id"
                              " LEFT JOIN service s ON s.account_id = a.account_id ORDER BY a.account_id",
                              {}, &rows);
    if (s < 0)
        return Failed(s);
    // Remote clients read this list: the stored hashes stay in the database (and in the saved user
    // configuration, which is no remote answer).
    pugi::xml_document doc;
    auto root = doc.append_child("LoginAccounts");
    for (const auto& r : rows)
    {
        auto e = root.append_child("LoginAccount");
        e.append_attribute("id").set_value(DbText(r[0]).c_str());
        e.append_attribute("login").set_value(DbText(r[1]).c_str());
        e.append_attribute("type").set_value(DbText(r[2]).c_str());
        AttrIf(e, "service", DbText(r[3]));
    }
    return Answer(root);
}

CProcAnswer CProductDatabase::GetAccountType(int accountId)
{
    DbRows rows;
    DbStatus s =
        m_db.Execute("SELECT t.account_type_id, t.account_type_desc FROM account a"
                     " JOIN account_type t ON t.account_type_id = a.account_type_id WHERE a.account_id = ?",
                     {int64_t{accountId}}, &rows);
    if (s < 0)
        return Failed(s);
    if (rows.empty())
        return Refuse("Account " + std::to_string(accountId) + " does not exist");
    pugi::xml_document doc;
    auto account = doc.append_child("Account");
    account.append_attribute("id").set_value(accountId);
    auto type = account.append_child("Type");
    type.append_attribute("id").set_value(DbText(rows[0][0]).c_str());
    type.append_attribute("name").set_value(DbText(rows[0][1]).c_str());
    return Answer(account);
}

CProcAnswer CProductDatabase::UpdateAccountPassword(const std::string& changePasswordXml)
{
    pugi::xml_document doc;
    if (!XmlAnswer::Parse(doc, changePasswordXml) ||
        std::string(doc.document_element().name()) != "ChangePassword")
        return Refuse("ChangePassword XML Parsing Error");
    auto root = doc.document_element();
    std::string login = XmlAnswer::ChildText(root, "Login");
    std::string oldPwd = XmlAnswer::ChildText(root, "OldPwd");
    std::string newPwd = XmlAnswer::ChildText(root, "NewPwd");
    if (newPwd.empty())
        return Refuse("The new password is empty");
    // Passwords only, both ways: a stored hash is neither proof of the old password nor a new one.
    if (newPwd.size() > 20)
        return Refuse("The new password is longer than 20 characters");
    std::string newHash = PasswordHash::Make(newPwd, m_db.Options().hashIterations);
    if (newHash.empty())
        return Failed(DB_E_FAIL);
    return StorePasswordHash(login, &oldPwd, newHash);
}

CProcAnswer CProductDatabase::RestoreAccountPassword(const std::string& login, const std::string& storedHash)
{
    if (!PasswordHash::IsStored(storedHash))
        return Refuse("The saved password of " + login + " is not a stored hash");
    return StorePasswordHash(login, nullptr, storedHash);
}

CProcAnswer CProductDatabase::StorePasswordHash(const std::string& login, const std::string* oldPwd,
                                                const std::string& newHash)
{
    return InTransaction(
        m_db,
        [&](CDbBackend& db, std::string& xml) -> DbStatus
        {
            DbRows rows;
            DbStatus s =
                db.Execute("SELECT account_id, pwd_hash FROM account WHERE login = ?", {login}, &rows);
            if (s < 0)
                return s;
            if (rows.empty() || (oldPwd && !PasswordHash::Verify(*oldPwd, DbText(rows[0][1]))))
            {
                xml = XmlAnswer::Fault("Login or old password is not correct");
                return DB_S_ROLLBACK;
            }
            s = db.Execute("UPDATE account SET pwd_hash = ? WHERE account_id = ?",
                           {newHash, DbInt(rows[0][0])}, nullptr);
            if (s < 0)
                return s;
            pugi::xml_document out;
            auto e = out.append_child("ChangePassword");
            e.append_attribute("login").set_value(login.c_str());
            e.text().set("ok");
            xml = XmlAnswer::Text(e);
            return DB_S_OK;
        });
}

CProcAnswer CProductDatabase::GetBaseConfigurations()
{
    DbRows rows;
    DbStatus s = m_db.Execute(
        "SELECT base_config_id, program_mode_desc, mode FROM base_config ORDER BY base_config_id", {}, &rows);
    if (s < 0)
        return Failed(s);
    pugi::xml_document doc;
    auto root = doc.append_child("BaseConfigurations");
    for (const auto& r : rows)
    {
        auto e = root.append_child("BaseConfiguration");
        e.append_attribute("id").set_value(DbText(r[0]).c_str());
        e.append_attribute("name").set_value(DbText(r[1]).c_str());
        e.append_attribute("mode").set_value(DbText(r[2]).c_str());
    }
    return Answer(root);
}

CProcAnswer CProductDatabase::GetBaseChannels(int baseConfigId)
{
    DbRows base, rows;
    DbStatus s = m_db.Execute("SELECT program_mode_desc, mode FROM base_config WHERE base_config_id = ?",
                              {int64_t{baseConfigId}}, &base);
    if (s >= 0)
        s = m_db.Execute("SELECT channel_id, total_size, fixed_size, mpa_size FROM base_channel"
                         " WHERE base_config_id = ? ORDER BY channel_id",
                         {int64_t{baseConfigId}}, &rows);
    if (s < 0)
        return Failed(s);
    if (base.empty())
        return Refuse("Base configuration " + std::to_string(baseConfigId) + " does not exist");
    pugi::xml_document doc;
    auto root = doc.append_child("BaseConfiguration");
    root.append_attribute("id").set_value(baseConfigId);
    root.append_attribute("name").set_value(DbText(base[0][0]).c_str());
    root.append_attribute("mode").set_value(DbText(base[0][1]).c_str());
    auto channels = root.append_child("Channels");
    for (const auto& r : rows)
    {
        auto c = channels.append_child("Channel");
        c.append_attribute("id").set_value(DbText(r[0]).c_str());
        c.append_attribute("name").set_value(ChannelName(DbText(r[0])).c_str());
        Child(c, "TotalSize", DbText(r[1]));
        Child(c, "FixedSize", DbText(r[2]));
        Child(c, "MPASize", DbText(r[3]));
    }
    return Answer(root);
}

CProcAnswer CProductDatabase::GetBaseServices(int baseConfigId)
{
    DbRows base, rows, mps;
    DbStatus s =
        m_db.Execute("SELECT mode FROM base_config WHERE base_config_id = ?", {int64_t{baseConfigId}}, &base);
    if (s >= 0)
        s = m_db.Execute(
            "SELECT channel_id, mpa_size FROM base_channel WHERE base_config_id = ? AND mpa_size > 0"
            " ORDER BY channel_id",
            {int64_t{baseConfigId}}, &rows);
    if (s >= 0)
        s = m_db.Execute("SELECT service_id, service_name FROM service WHERE service_name = 'MPS'", {}, &mps);
    if (s < 0)
        return Failed(s);
    if (base.empty())
        return Refuse("Base configuration " + std::to_string(baseConfigId) + " does not exist");
    // The base's own service is the main program: its core (and enhanced) stream on the channels
    // that carry main program audio. The element under BaseServices is what a caller appends.
    pugi::xml_document doc;
    auto root = doc.append_child("BaseServices");
    root.append_attribute("baseID").set_value(baseConfigId);
    auto services = root.append_child("Services");
    if (!mps.empty() && !rows.empty())
    {
        auto svc = services.append_child("Service");
        svc.append_attribute("id").set_value(DbText(mps[0][0]).c_str());
        svc.append_attribute("name").set_value(DbText(mps[0][1]).c_str());
        svc.append_attribute("type").set_value("audio");
        svc.append_attribute("progID").set_value(0);
        for (size_t i = 0; i < rows.size() && i < 2; ++i)
        {
            auto st = svc.append_child("Stream");
            st.append_attribute("id").set_value(static_cast<int>(i));
            st.append_attribute("size").set_value(DbText(rows[i][1]).c_str());
            st.append_attribute("channel").set_value(DbText(rows[i][0]).c_str());
        }
    }
    return Answer(root);
}

CProcAnswer CProductDatabase::GetBaseConfigByName(const std::string& name)
{
    DbRows rows;
    DbStatus s = m_db.Execute(
        "SELECT base_config_id, program_mode_desc, mode FROM base_config WHERE program_mode_desc = ?", {name},
        &rows);
    if (s < 0)
        return Failed(s);
    if (rows.empty())
        return Refuse("Base configuration '" + name + "' does not exist");
    pugi::xml_document doc;
    auto e = doc.append_child("BaseConfiguration");
    e.append_attribute("id").set_value(DbText(rows[0][0]).c_str());
    e.append_attribute("name").set_value(DbText(rows[0][1]).c_str());
    e.append_attribute("mode").set_value(DbText(rows[0][2]).c_str());
    return Answer(e);
}
