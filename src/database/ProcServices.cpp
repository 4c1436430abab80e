// Service providers and services.
#include "CaIdentifiers.h"
#include "PasswordHash.h"
#include "ProcCommon.h"

using namespace Proc;

namespace
{
// The limits are compared with std::string::size(), so they count bytes: a UTF-8 name with
// multi-byte letters reaches its limit in fewer visible characters. The refusal texts spell the
// numbers out, so a changed limit needs its message changed as well.
constexpr size_t kMaxProviderName = 50;
constexpr size_t kMaxServiceName = 20;
constexpr size_t kMaxLogin = 20;
// Applies to a password given as plain text; one that PasswordHash::IsStored recognises is exempt
// from it in Resolve.
constexpr size_t kMaxPassword = 20;
constexpr size_t kMaxNoAccessMessage = 60;

// Holds the request as text, unjudged: ids are still strings and may be no numbers. Resolve does
// the judging and puts the converted values into Resolved.
struct ServiceFields
{
    std::string providerId, name, type, genreId, mime, login, pwd, caLevelName, noAccessMessage;
    // Tells a message element that is absent from one that is present but empty. The text alone
    // cannot tell them apart, and the two are stored differently: NULL against an empty text.
    bool hasNoAccessMessage = false;
    CaIdentifiers::SGiven caIds;
    // Kept here rather than returned at once, so that a bad identifier is reported by Resolve in
    // turn with the other field checks.
    std::string caIdsRefusal;
};

// Shared by create and update, and it cannot fail: problems with the fields show up later, in
// Resolve. An update must therefore test for absent elements itself before it calls this.
ServiceFields ReadFields(const pugi::xml_node& root)
{
    ServiceFields f;
    f.providerId = XmlAnswer::ChildText(root, "ServiceProviderID");
    f.name = XmlAnswer::ChildText(root, "Name");
    f.type = XmlAnswer::ChildText(root, "Type");
    f.genreId = XmlAnswer::ChildText(root, "GenreID");
    f.mime = XmlAnswer::ChildText(root, "Mime");
    f.login = XmlAnswer::ChildText(root, "Login");
    f.pwd = XmlAnswer::ChildText(root, "Pwd");
    f.caLevelName = XmlAnswer::ChildText(root, "CaLevelName");
    f.hasNoAccessMessage = XmlAnswer::HasChild(root, "CaNoAccessMessage");
    f.noAccessMessage = XmlAnswer::ChildText(root, "CaNoAccessMessage");
    f.caIdsRefusal = CaIdentifiers::Read(root, f.caIds);
    return f;
}

// Database keys that Resolve found for the texts in ServiceFields. caLevel -1 means no conditional
// access and is written to service.ca_level_id as it is; GetServices inner-joins ca_level, so a
// service with -1 is listed only if ca_level has a row with that id.
struct Resolved
{
    int64_t providerId = 0, genreId = 0, mimeId = 0, caLevel = -1;
};

// Checks every field against the database; the refusal text, or empty when all is well.
std::string Resolve(CDbBackend& db, const ServiceFields& f, bool needPassword, Resolved& r, DbStatus& status)
{
    // Two results leave this function: a negative status is a database failure and comes with an
    // empty text, while a refusal comes with a status that is not negative. Callers must look at
    // status first, or a failed query would pass for a valid request. The checks that need no
    // query come first.
    status = DB_S_OK;
    if (f.name.empty() || f.name.size() > kMaxServiceName)
        return "The service name must have 1 to 20 characters";
    if (f.type != "audio" && f.type != "data")
        return "The service type must be audio or data";
    // A provider id that is no number gets the same answer as a number without a row, since
    // neither names a provider.
    if (!XmlAnswer::ToInt(f.providerId, r.providerId))
        return "Service provider '" + f.providerId + "' does not exist";
    if (!XmlAnswer::ToInt(f.genreId, r.genreId))
        return "Genre '" + f.genreId + "' does not exist";
    if (f.login.empty() || f.login.size() > kMaxLogin)
        return "The login must have 1 to 20 characters";
    // Creation requires a password; an update passes false, and an empty password then keeps the
    // current one.
    if (needPassword && f.pwd.empty())
        return "The password is empty";
    if (!f.pwd.empty() && !PasswordHash::IsStored(f.pwd) && f.pwd.size() > kMaxPassword)
        return "The password is longer than 20 characters";
    if (f.noAccessMessage.size() > kMaxNoAccessMessage)
        return "The no-access message is longer than 60 characters";
    // The identifiers were already read in ReadFields; only the reporting of their refusal happens
    // here.
    if (!f.caIdsRefusal.empty())
        return f.caIdsRefusal;
    DbRows rows;
    if ((status = db.Execute("SELECT sp_id FROM service_provider WHERE sp_id = ?", {r.providerId}, &rows)) <
        0)
        return {};
    if (rows.empty())
        return "Service provider '" + f.providerId + "' does not exist";
    // The provider query left its row in here; clearing it makes the emptiness test below speak
    // about the genre alone.
    rows.clear();
    if ((status = db.Execute("SELECT genre_class FROM genre WHERE genre_id = ?", {r.genreId}, &rows)) < 0)
        return {};
    // The type is searched for inside genre_class, so one genre can serve both types: a class of
    // "audio,data" would accept either. The emptiness test must stay on the left, because it
    // guards rows[0].
    if (rows.empty() || DbText(rows[0][0]).find(f.type) == std::string::npos)
        return "Genre " + f.genreId + " is not offered for " + f.type + " services";
    rows.clear();
    if ((status = db.Execute("SELECT mime_type_id, service_type FROM mime_type WHERE mime_type = ?", {f.mime},
                             &rows)) < 0)
        return {};
    // Unlike the genre, a MIME type belongs to exactly one service type, so this is a full
    // comparison.
    if (rows.empty() || DbText(rows[0][1]) != f.type)
        return "MIME type '" + f.mime + "' is not offered for " + f.type + " services";
    r.mimeId = DbInt(rows[0][0]);
    // "not-used" comes from databases without conditional access: the service has none.
    if (f.caLevelName.empty() || f.caLevelName == "not-used")
        r.caLevel = -1;
    else
    {
        rows.clear();
        if ((status = db.Execute("SELECT ca_level_id FROM ca_level WHERE ca_level_name = ?", {f.caLevelName},
                                 &rows)) < 0)
            return {};
        if (rows.empty())
            return "CA level '" + f.caLevelName + "' does not exist";
        // Reached only for a named level that exists. An unknown name is refused above rather than
        // treated as having no conditional access.
        r.caLevel = DbInt(rows[0][0]);
    }
    return {};
}
} // namespace

// A single read, run directly on m_db without InTransaction. With no providers the answer is an
// empty ServiceProviders element, not a refusal.
CProcAnswer CProductDatabase::GetServiceProviders()
{
    DbRows rows;
    DbStatus s = m_db.Execute("SELECT sp_id, sp_name FROM service_provider ORDER BY sp_id", {}, &rows);
    if (s < 0)
        return Failed(s);
    pugi::xml_document doc;
    auto root = doc.append_child("ServiceProviders");
    for (const auto& r : rows)
    {
        auto e = root.append_child("ServiceProvider");
        e.append_attribute("id").set_value(DbText(r[0]).c_str());
        Child(e, "Name", DbText(r[1]));
    }
    return Answer(root);
}

// The length is checked before a transaction is opened. Inside, a refusal is a fault text in xml
// together with DB_S_ROLLBACK, while a negative status reports a database error; the other writing
// methods keep to the same convention.
CProcAnswer CProductDatabase::AddServiceProvider(const std::string& name)
{
    if (name.empty() || name.size() > kMaxProviderName)
        return Refuse("The service provider name must have 1 to 50 characters");
    return InTransaction(
        m_db,
        [&](CDbBackend& db, std::string& xml) -> DbStatus
        {
            DbRows rows;
            DbStatus s = db.Execute("SELECT sp_id FROM service_provider WHERE sp_name = ?", {name}, &rows);
            if (s < 0)
                return s;
            if (!rows.empty())
            {
                xml = XmlAnswer::Fault("Service provider '" + name + "' already exists");
                return DB_S_ROLLBACK;
            }
            // RETURNING delivers the generated id with the insert itself, so no second query has
            // to find the new row. rows is empty at this point, because a duplicate would have
            // returned above.
            s = db.Execute("INSERT INTO service_provider (sp_name) VALUES (?) RETURNING sp_id", {name},
                           &rows);
            if (s < 0)
                return s;
            pugi::xml_document doc;
            auto e = doc.append_child("ServiceProvider");
            e.append_attribute("id").set_value(DbText(rows[0][0]).c_str());
            Child(e, "Name", name);
            xml = XmlAnswer::Text(e);
            return DB_S_OK;
        });
}

// Two lookups decide before anything is written: whether the id exists, and whether another
// provider holds the name. The condition sp_id <> ? leaves the provider itself out, so saving it
// under its present name is accepted.
CProcAnswer CProductDatabase::UpdateServiceProvider(int id, const std::string& name)
{
    if (name.empty() || name.size() > kMaxProviderName)
        return Refuse("The service provider name must have 1 to 50 characters");
    return InTransaction(
        m_db,
        [&](CDbBackend& db, std::string& xml) -> DbStatus
        {
            DbRows rows, same;
            DbStatus s =
                db.Execute("SELECT sp_id FROM service_provider WHERE sp_id = ?", {int64_t{id}}, &rows);
            // Runs only if the first query succeeded, so the single test below covers both and the
            // first error is not overwritten.
            if (s >= 0)
                s = db.Execute("SELECT sp_id FROM service_provider WHERE sp_name = ? AND sp_id <> ?",
                               {name, int64_t{id}}, &same);
            if (s < 0)
                return s;
            if (rows.empty() || !same.empty())
            {
                // If the id is unknown and the name is taken too, the unknown id is what gets
                // reported.
                xml = XmlAnswer::Fault(rows.empty()
                                           ? "Service provider " + std::to_string(id) + " does not exist"
                                           : "Service provider '" + name + "' already exists");
                return DB_S_ROLLBACK;
            }
            s = db.Execute("UPDATE service_provider SET sp_name = ? WHERE sp_id = ?", {name, int64_t{id}},
                           nullptr);
            if (s < 0)
                return s;
            pugi::xml_document doc;
            auto e = doc.append_child("ServiceProvider");
            e.append_attribute("id").set_value(id);
            Child(e, "Name", name);
            xml = XmlAnswer::Text(e);
            return DB_S_OK;
        });
}

// The delete is also the existence test: RETURNING yields a row only if one was removed, so an
// empty result means the id was unknown.
CProcAnswer CProductDatabase::DeleteServiceProvider(int id)
{
    return InTransaction(
        m_db,
        [&](CDbBackend& db, std::string& xml) -> DbStatus
        {
            DbRows rows;
            DbStatus s = db.Execute("DELETE FROM service_provider WHERE sp_id = ? RETURNING sp_id",
                                    {int64_t{id}}, &rows);
            if (s < 0)
                return s; // a provider that still has services violates the services' reference
            if (rows.empty())
            {
                xml = XmlAnswer::Fault("Service provider " + std::to_string(id) + " does not exist");
                return DB_S_ROLLBACK;
            }
            xml = XmlAnswer::Deleted(id);
            return DB_S_OK;
        });
}

// A text that is no number skips the query and gives an empty list, just as a number without
// services does. The caller gets a refusal in neither case.
CProcAnswer CProductDatabase::GetServices(const std::string& serviceProviderId)
{
    int64_t spId = 0;
    // Called with a number and with a quoted text; a text that is no number names no provider.
    bool known = XmlAnswer::ToInt(serviceProviderId, spId);
    DbRows rows;
    if (known)
    {
        // The rows are read by position below, so the column order here and the r[...] indexes
        // must change together. The LEFT JOIN keeps services that have no account, whereas a
        // service without a matching mime_type or ca_level row drops out of the list.
        DbStatus s = m_db.Execute(
            "SELECT s.service_id, s.service_name, s.service_type, s.genre_id, m.mime_type, a.login, "
            "c.ca_level_name,"
            " s.ca_no_access_message, s.change_track_num, s.sp_id, s.ca_provider_id, s.ca_service_id,"
            " s.ca_broadcast_unit_id FROM service s"
            " JOIN mime_type m ON m.mime_type_id = s.mime_type_id JOIN ca_level c ON c.ca_level_id = "
            "s.ca_level_id"
            " LEFT JOIN account a ON a.account_id = s.account_id WHERE s.sp_id = ? ORDER BY s.service_id",
            {spId}, &rows);
        if (s < 0)
            return Failed(s);
    }
    pugi::xml_document doc;
    auto root = doc.append_child("Services");
    // Echoes the argument as it was given, also when it named no provider.
    root.append_attribute("spID").set_value(serviceProviderId.c_str());
    for (const auto& r : rows)
    {
        auto e = root.append_child("Service");
        e.append_attribute("id").set_value(DbText(r[0]).c_str());
        Child(e, "Name", DbText(r[1]));
        Child(e, "Type", DbText(r[2]));
        Child(e, "GenreID", DbText(r[3]));
        Child(e, "Mime", DbText(r[4]));
        Child(e, "Login", DbText(r[5]));
        Child(e, "CaLevelName", DbText(r[6]));
        Child(e, "CaNoAccessMessage", DbText(r[7]));
        Child(e, "ChangeTrackNum", DbText(r[8]));
        // The answer carries the identifiers in effect, not the raw columns: Effective gets the
        // three stored values together with the provider id, the service id and the station's
        // broadcast unit. A stored 0 need not appear as 0.
        const CCaIdentifiers ids = CaIdentifiers::Effective(DbText(r[10]), DbInt(r[11]), DbInt(r[12]),
                                                            DbInt(r[9]), DbInt(r[0]), m_stationBroadcastUnit);
        Child(e, "CaServiceProviderID", ids.serviceProviderId);
        Child(e, "CaServiceID", std::to_string(ids.serviceId));
        Child(e, "CaBroadcastUnitID", std::to_string(ids.broadcastUnitId));
    }
    return Answer(root);
}

// Fields are read and the password hashed first; then one transaction validates, inserts the
// account, inserts the service that refers to it, and settles the CA identifiers. A refusal at any
// step asks for a rollback, so no account is left without its service.
CProcAnswer CProductDatabase::CreateService(const std::string& createServiceXml)
{
    pugi::xml_document doc;
    if (!XmlAnswer::Parse(doc, createServiceXml) ||
        std::string(doc.document_element().name()) != "CreateService")
        return Refuse("Create Service XML Parsing Error");
    ServiceFields f = ReadFields(doc.document_element());
    std::string hash;
    // Hashing takes a configurable number of iterations, so it is done before the transaction
    // opens instead of while it is held. A password already in stored form is taken unchanged.
    if (!f.pwd.empty())
        hash =
            PasswordHash::IsStored(f.pwd) ? f.pwd : PasswordHash::Make(f.pwd, m_db.Options().hashIterations);
    return InTransaction(
        m_db,
        [&](CDbBackend& db, std::string& xml) -> DbStatus
        {
            Resolved r;
            DbStatus s;
            std::string refusal = Resolve(db, f, true, r, s);
            DbRows rows;
            // Each further check runs only while there is neither an error nor a refusal, so the
            // first problem found is the one reported.
            if (s >= 0 && refusal.empty())
            {
                s = db.Execute("SELECT 1 FROM service WHERE service_name = ?", {f.name}, &rows);
                if (s >= 0 && !rows.empty())
                    refusal = "A service named '" + f.name + "' already exists";
            }
            if (s >= 0 && refusal.empty())
            {
                s = db.Execute("SELECT 1 FROM account WHERE login = ?", {f.login}, &rows);
                if (s >= 0 && !rows.empty())
                    refusal = "Login '" + f.login + "' is already used";
            }
            // Must come before the refusal test: after a failed query the refusal is empty and the
            // request would look valid.
            if (s < 0)
                return s;
            if (!refusal.empty())
            {
                xml = XmlAnswer::Fault(refusal);
                return DB_S_ROLLBACK;
            }
            // Resolve has already refused an empty password, so an empty hash here means that
            // hashing gave no result. Failing now keeps an account with an empty hash from being
            // inserted.
            if (hash.empty())
                return DB_E_FAIL;
            rows.clear();
            s = db.Execute("INSERT INTO account (login, pwd_hash, account_type_id) VALUES (?, ?, 4) "
                           "RETURNING account_id",
                           {f.login, hash}, &rows);
            if (s < 0)
                return s;
            // Saved before rows is cleared, because the service row needs it as its account_id.
            int64_t accountId = DbInt(rows[0][0]);
            rows.clear();
            // An absent message element is stored as NULL and an empty one as an empty text.
            // change_track_num is not listed, so it starts at the column's default.
            s = db.Execute(
                "INSERT INTO service (service_name, sp_id, service_type, genre_id, mime_type_id, account_id,"
                " ca_level_id, ca_no_access_message, ca_provider_id, ca_service_id, ca_broadcast_unit_id)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING service_id",
                {f.name, r.providerId, f.type, r.genreId, r.mimeId, accountId, r.caLevel,
                 f.hasNoAccessMessage ? DbParam{f.noAccessMessage} : DbParam{nullptr}, f.caIds.provider,
                 f.caIds.service, f.caIds.unit},
                &rows);
            if (s < 0)
                return s;
            // Zero means that no own CA service id was given. The default depends on service_id,
            // which exists only after the insert, so a replacement has to be written by a second
            // statement.
            if (f.caIds.service == 0)
            {
                // An assigned id may be the one this service takes by default: it steps over it.
                const int64_t stepped =
                    CaIdentifiers::StepOverDefault(db, DbInt(rows[0][0]), m_stationBroadcastUnit, s);
                // A result of 0 means there is nothing to step over, and the row stays as
                // inserted. The update passes nullptr for its rows, which leaves the new
                // service_id in rows for the steps below.
                if (s >= 0 && stepped != 0)
                    s = db.Execute("UPDATE service SET ca_service_id = ? WHERE service_id = ?",
                                   {stepped, DbInt(rows[0][0])}, nullptr);
                if (s < 0)
                    return s;
            }
            // Checked after the insert and any stepping, so that it judges the identifiers as
            // finally stored. A clash rolls back the account and the service together.
            refusal = CaIdentifiers::CheckUnique(db, DbInt(rows[0][0]), m_stationBroadcastUnit, s);
            if (s < 0)
                return s;
            if (!refusal.empty())
            {
                xml = XmlAnswer::Fault(refusal);
                return DB_S_ROLLBACK;
            }
            pugi::xml_document out;
            auto e = out.append_child("Service");
            e.append_attribute("id").set_value(DbText(rows[0][0]).c_str());
            e.append_attribute("name").set_value(f.name.c_str());
            xml = XmlAnswer::Text(e);
            return DB_S_OK;
        });
}

// Replaces the whole service except its type. It compares the request with the current row to
// decide what to keep, whether the tracking number moves, and whether the CA level changed.
CProcAnswer CProductDatabase::UpdateService(const std::string& updateServiceXml)
{
    pugi::xml_document doc;
    if (!XmlAnswer::Parse(doc, updateServiceXml) ||
        std::string(doc.document_element().name()) != "UpdateService")
        return Refuse("Update Service XML Parsing Error");
    auto root = doc.document_element();
    int64_t id = 0;
    // The id comes from an attribute of the root element, not from a child. It is needed this
    // early because the message about missing parts names it.
    if (!XmlAnswer::ToInt(root.attribute("id").value(), id))
        return Refuse("Update Service needs the service id");
    // An update gives the whole service: a part left out is no change of it to nothing, and no
    // change of its type either. Only the password, the no-access message, the CA level and the
    // identifiers at the ECM generator may be left out.
    std::string missing;
    // Only presence is tested; an element that is there but empty passes and is judged in Resolve.
    // Without Type and Login, missing ends up as "Type, Login".
    for (const char* part : {"ServiceProviderID", "Name", "Type", "GenreID", "Mime", "Login"})
        if (!XmlAnswer::HasChild(root, part))
            missing += std::string(missing.empty() ? "" : ", ") + part;
    if (!missing.empty())
        return Refuse("Update Service " + std::to_string(id) + " gives no " + missing +
                      ": an update names the whole service (ServiceProviderID, Name, Type, GenreID, Mime and "
                      "Login)");
    ServiceFields f = ReadFields(root);
    std::string newHash;
    // An empty newHash is the sign for keeping the current password further down. A plain password
    // is hashed here, outside the transaction, and a stored form passes through.
    if (!f.pwd.empty() && !PasswordHash::IsStored(f.pwd))
        newHash = PasswordHash::Make(f.pwd, m_db.Options().hashIterations);
    else
        newHash = f.pwd;
    return InTransaction(
        m_db,
        [&](CDbBackend& db, std::string& xml) -> DbStatus
        {
            DbRows cur;
            // cur is the service before the change and is read by position below, so new columns
            // belong at the end. The LEFT JOIN lets a service without an account be found too.
            DbStatus s =
                db.Execute("SELECT s.service_name, s.service_type, s.genre_id, s.mime_type_id, s.ca_level_id,"
                           " s.ca_no_access_message, s.change_track_num, s.account_id, a.login, a.pwd_hash,"
                           " s.ca_provider_id, s.ca_service_id, s.ca_broadcast_unit_id FROM service s LEFT "
                           "JOIN account a ON a.account_id = s.account_id"
                           " WHERE s.service_id = ?",
                           {id}, &cur);
            if (s < 0)
                return s;
            std::string refusal;
            Resolved r;
            // The order matters: cur[0] may be read only once the row is known to exist. The type
            // is compared before Resolve, so a changed type gets its own message; the UPDATE below
            // accordingly leaves service_type out.
            if (cur.empty())
                refusal = "Service " + std::to_string(id) + " does not exist";
            else if (DbText(cur[0][1]) != f.type)
                refusal = "The type of service '" + DbText(cur[0][0]) + "' cannot change";
            else
                refusal = Resolve(db, f, false, r, s);
            DbRows rows;
            if (s >= 0 && refusal.empty())
            {
                // Leaves the service itself out, so that an update which keeps the name is not
                // taken for a duplicate.
                s = db.Execute("SELECT 1 FROM service WHERE service_name = ? AND service_id <> ?",
                               {f.name, id}, &rows);
                if (s >= 0 && !rows.empty())
                    refusal = "A service named '" + f.name + "' already exists";
            }
            // Zero stands for no account and skips the account update at the end. cur may still be
            // empty here, since a refusal is not returned until further down.
            int64_t accountId = cur.empty() ? 0 : DbInt(cur[0][7]);
            if (s >= 0 && refusal.empty())
            {
                // Excludes the service's own account, so an unchanged login is accepted.
                s = db.Execute("SELECT 1 FROM account WHERE login = ? AND account_id <> ?",
                               {f.login, accountId}, &rows);
                if (s >= 0 && !rows.empty())
                    refusal = "Login '" + f.login + "' is already used";
            }
            if (s < 0)
                return s;
            if (!refusal.empty())
            {
                xml = XmlAnswer::Fault(refusal);
                return DB_S_ROLLBACK;
            }
            // From here on cur has its row: an empty result has already ended in a refusal.
            std::string oldMessage = DbText(cur[0][5]);
            std::string message = f.hasNoAccessMessage ? f.noAccessMessage : oldMessage;
            // An empty CaLevelName resolves to -1, so it removes a level the service had and
            // counts as a change, unlike an empty password, which keeps the old one.
            bool caChanged = DbInt(cur[0][4]) != r.caLevel;
            // What the service information shows changed: receivers learn it by the tracking number.
            bool sigChanged = caChanged || DbText(cur[0][0]) != f.name || DbInt(cur[0][2]) != r.genreId ||
                              DbInt(cur[0][3]) != r.mimeId || message != oldMessage;
            int64_t track = DbInt(cur[0][6]);
            // One update moves the number by one step at most, however many fields differ. The
            // mask keeps it within 0 to 255: 41 becomes 42, and 255 becomes 256 & 0xFF = 0. A new
            // provider, login, password or CA identifier does not move it.
            if (sigChanged)
                track = (track + 1) & 0xFF;
            // Identifiers not given stay as they are.
            const std::string caProvider = f.caIds.hasProvider ? f.caIds.provider : DbText(cur[0][10]);
            const int64_t caService = f.caIds.hasService ? f.caIds.service : DbInt(cur[0][11]);
            const int64_t caUnit = f.caIds.hasUnit ? f.caIds.unit : DbInt(cur[0][12]);
            // With no message element, an empty message is written as NULL; an element given empty
            // is written as an empty text and so clears the old message.
            s = db.Execute("UPDATE service SET service_name = ?, sp_id = ?, genre_id = ?, mime_type_id = ?, "
                           "ca_level_id = ?,"
                           " ca_no_access_message = ?, change_track_num = ?, ca_provider_id = ?,"
                           " ca_service_id = ?, ca_broadcast_unit_id = ? WHERE service_id = ?",
                           {f.name, r.providerId, r.genreId, r.mimeId, r.caLevel,
                            message.empty() && !f.hasNoAccessMessage ? DbParam{nullptr} : DbParam{message},
                            track, caProvider, caService, caUnit, id},
                           nullptr);
            // Runs after the UPDATE so that it sees the new identifiers. A clash is undone by the
            // rollback, before the account is touched.
            if (s >= 0)
                refusal = CaIdentifiers::CheckUnique(db, id, m_stationBroadcastUnit, s);
            if (s >= 0 && !refusal.empty())
            {
                xml = XmlAnswer::Fault(refusal);
                return DB_S_ROLLBACK;
            }
            if (s >= 0 && accountId)
            {
                // Without a new password the hash read at the start is written back, so one
                // statement serves both cases while the login is set.
                std::string hash = newHash.empty() ? DbText(cur[0][9]) : newHash;
                s = db.Execute("UPDATE account SET login = ?, pwd_hash = ? WHERE account_id = ?",
                               {f.login, hash, accountId}, nullptr);
            }
            if (s < 0)
                return s;
            pugi::xml_document out;
            auto e = out.append_child("Update");
            // The cast selects pugixml's long long overload on platforms where int64_t is a
            // different type.
            e.append_attribute("serviceId").set_value(static_cast<long long>(id));
            // Reports a change of the CA level only; changed identifiers or a changed no-access
            // message leave it false.
            e.append_attribute("isCaChanged").set_value(caChanged ? "true" : "false");
            e.text().set("ok");
            xml = XmlAnswer::Text(e);
            return DB_S_OK;
        });
}

// The account id is read before the service is deleted, because afterwards no row would lead to
// the account.
CProcAnswer CProductDatabase::DeleteService(int id)
{
    return InTransaction(
        m_db,
        [&](CDbBackend& db, std::string& xml) -> DbStatus
        {
            DbRows rows;
            DbStatus s = db.Execute("SELECT account_id, service_name FROM service WHERE service_id = ?",
                                    {int64_t{id}}, &rows);
            if (s < 0)
                return s;
            // Services named exactly "MPS" or "SIG" are protected by name, not by id. The
            // emptiness test comes first because the others read rows[0].
            if (rows.empty() || DbText(rows[0][1]) == "MPS" || DbText(rows[0][1]) == "SIG")
            {
                xml = XmlAnswer::Fault(rows.empty() ? "Service " + std::to_string(id) + " does not exist"
                                                    : "The station's own service cannot be deleted");
                return DB_S_ROLLBACK;
            }
            // A service still used by a configuration violates the configuration's reference.
            s = db.Execute("DELETE FROM service WHERE service_id = ?", {int64_t{id}}, nullptr);
            // The account goes second, since the service row refers to it, and only if the service
            // had one. If this delete fails, the negative status reports the whole operation as
            // failed.
            if (s >= 0 && rows[0][0])
                s = db.Execute("DELETE FROM account WHERE account_id = ?", {DbInt(rows[0][0])}, nullptr);
            if (s < 0)
                return s;
            xml = XmlAnswer::Deleted(id);
            return DB_S_OK;
        });
}

// Matches the name exactly. Create and update both refuse a name already in use, so the first row
// is taken as the answer. Unlike GetServices, an unknown name is refused rather than answered with
// an empty element.
CProcAnswer CProductDatabase::GetServiceByName(const std::string& name)
{
    DbRows rows;
    DbStatus s =
        m_db.Execute("SELECT service_id, service_type FROM service WHERE service_name = ?", {name}, &rows);
    if (s < 0)
        return Failed(s);
    if (rows.empty())
        return Refuse("Service '" + name + "' does not exist");
    pugi::xml_document doc;
    auto e = doc.append_child("Service");
    e.append_attribute("id").set_value(DbText(rows[0][0]).c_str());
    e.append_attribute("name").set_value(name.c_str());
    e.append_attribute("type").set_value(DbText(rows[0][1]).c_str());
    return Answer(e);
}
