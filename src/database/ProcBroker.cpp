// What the session broker and the synchronisation with the Tarvex read and write: logins, the
// service settings of a session, the service information, sessions and module records.
#include "CaIdentifiers.h"
#include "ConfigModel.h"
#include "PasswordHash.h"
#include "ProcCommon.h"

#include <map>
#include <mutex>

using namespace Proc;

namespace
{
// Compared with the size in bytes: a text of 100 bytes is accepted and one of 101 refused, so
// characters of several bytes use up the limit faster.
constexpr size_t kMaxEventText = 100;

// Joins a service as the active configuration describes it (streams, program, port, QoS) with the
// columns of its service row. accountId is what ties the service to the sessions of its client.
struct ActiveService
{
    CCfgService cfg;
    int genre = 0, caLevel = -1, changeTrack = 0, accountId = 0;
    std::string mime, mimeHash, message;
};

// The active configuration's services with their service rows; none without an active configuration.
DbStatus ActiveServices(CDbBackend& db, std::vector<ActiveService>& out)
{
    CCfgModel model;
    bool haveActive = false;
    DbStatus s = ConfigModel::Load(db, 0, model, haveActive);
    // Without an active configuration s is still a success, so callers get an empty list and not
    // an error.
    if (s < 0 || !haveActive)
        return s;
    for (const auto& svc : model.services)
    {
        DbRows rows;
        // Run on the caller's backend, and so under the lock that its Read already holds. One
        // query is made for each configured service, and out keeps the order of the configuration.
        s = db.Execute("SELECT s.genre_id, s.ca_level_id, s.change_track_num, m.mime_type, m.mime_hash,"
                       " s.ca_no_access_message, s.account_id FROM service s"
                       " JOIN mime_type m ON m.mime_type_id = s.mime_type_id"
                       " WHERE s.service_id = ?",
                       {int64_t{svc.id}}, &rows);
        if (s < 0)
            return s;
        ActiveService a;
        a.cfg = svc;
        a.genre = Int(rows[0][0]);
        a.caLevel = Int(rows[0][1]);
        a.changeTrack = Int(rows[0][2]);
        a.mime = DbText(rows[0][3]);
        a.mimeHash = DbText(rows[0][4]);
        a.message = DbText(rows[0][5]);
        a.accountId = Int(rows[0][6]);
        out.push_back(a);
    }
    return DB_S_OK;
}

// A hash no password opens (made from random bytes), one per iteration count.
std::string DummyHash(int iterations)
{
    // Kept for the life of the process because making a hash costs a full derivation; doing that
    // for each unknown name would double the work of the check. The mutex is needed because the
    // map is shared by all connections and their threads.
    static std::mutex lock;
    static std::map<int, std::string> hashes;
    std::lock_guard<std::mutex> guard(lock);
    // A new entry starts empty, which marks it as not made yet. If Make fails the entry stays
    // empty and the next call tries again.
    std::string& hash = hashes[iterations];
    if (hash.empty())
        hash = PasswordHash::Make(PasswordHash::Generate(32), iterations);
    return hash;
}

// The result points into svc.streams, so it is valid only while svc lives unchanged. Null means
// the service has no stream with that id.
const CCfgStream* FindStream(const CCfgService& svc, int id)
{
    for (const auto& st : svc.streams)
        if (st.id == id)
            return &st;
    return nullptr;
}
} // namespace

// A right password gives one row and returnValue 0; a wrong one or an unknown login gives no row
// and 1. The status tells only whether the query ran, so a refused login still returns DB_S_OK and
// callers must look at returnValue.
DbStatus CProductDatabase::Authenticate(const std::string& login, const std::string& password,
                                        std::vector<CAuthenticateRow>& rows, int& returnValue)
{
    rows.clear();
    returnValue = 1;
    DbRows r;
    DbStatus s =
        m_db.Execute("SELECT a.account_id, a.account_type_id, t.account_type_desc, a.pwd_hash FROM account a"
                     " JOIN account_type t ON t.account_type_id = a.account_type_id WHERE a.login = ?",
                     {login}, &r);
    if (s < 0)
        return s;
    // The check happens here, on the slow hash; a wrong password answers no row. An unknown name is
    // checked against a hash of the cost the accounts' hashes have (which may differ from what this
    // program would make), so that the answer's time does not tell names apart.
    int iterations = m_db.Options().hashIterations;
    if (r.empty())
    {
        // The account with the lowest id stands for the others: if its hash carries 50000
        // iterations while the options say 120000, the substitute is made with 50000. When this
        // query fails, finds no account or finds a text not in the stored form, the option's value
        // stays.
        DbRows any;
        if (m_db.Execute("SELECT pwd_hash FROM account ORDER BY account_id LIMIT 1", {}, &any) >= 0 &&
            !any.empty())
            if (const int stored = PasswordHash::Iterations(DbText(any[0][0])); stored > 0)
                iterations = stored;
    }
    const std::string stored = r.empty() ? DummyHash(iterations) : DbText(r[0][3]);
    // Done before the conditions below are looked at. Moved to the end of that test, it would be
    // skipped for an unknown name or an empty password, and those answers would come back faster.
    const bool matches = PasswordHash::Verify(password, stored);
    // The first condition keeps the substitute hash from ever opening a login. An empty password
    // is refused even where the stored hash would match it.
    if (!r.empty() && !password.empty() && matches)
    {
        rows.push_back({Int(r[0][0]), Int(r[0][1]), DbText(r[0][2])});
        returnValue = 0;
    }
    return DB_S_OK;
}

// Here 1 means yes, unlike the calls where returnValue 0 means success. A failed query also gives
// 0, so the status must be checked before the answer is taken as "no session".
DbStatus CProductDatabase::IsAccountActive(int accountId, int& returnValue)
{
    DbRows rows;
    DbStatus s = m_db.Execute("SELECT COUNT(*) FROM session WHERE account_id = ? AND active_session = 1",
                              {int64_t{accountId}}, &rows);
    returnValue = s >= 0 && !rows.empty() && DbInt(rows[0][0]) > 0 ? 1 : 0;
    return s;
}

// Describes the service that belongs to an account. Name and type come from the service row, the
// transmission settings from the active configuration; a service that is not configured there is
// answered with its attributes alone. An account without a service gives success with empty xml.
CProcAnswer CProductDatabase::GetServiceInfoOnLogin(int accountId)
{
    CProcAnswer answer;
    answer.status = m_db.Read(
        [&](CDbBackend& db) -> DbStatus
        {
            DbRows rows;
            DbStatus s =
                db.Execute("SELECT service_id, service_name, service_type FROM service WHERE account_id = ?",
                           {int64_t{accountId}}, &rows);
            if (s < 0 || rows.empty())
                return s; // no service: an empty answer
            int serviceId = Int(rows[0][0]);
            pugi::xml_document doc;
            auto svc = doc.append_child("Service");
            svc.append_attribute("id").set_value(serviceId);
            svc.append_attribute("name").set_value(DbText(rows[0][1]).c_str());
            svc.append_attribute("type").set_value(DbText(rows[0][2]).c_str());
            std::vector<ActiveService> active;
            if ((s = ActiveServices(db, active)) < 0)
                return s;
            for (const auto& a : active)
            {
                if (a.cfg.id != serviceId)
                    continue;
                if (a.cfg.type == "audio")
                {
                    // Only a service configured in the active configuration carries AudioConfig.
                    const CCfgStream* core = FindStream(a.cfg, 0);
                    const CCfgStream* enhanced = FindStream(a.cfg, 1);
                    auto ac = svc.append_child("AudioConfig");
                    ac.append_attribute("programID").set_value(a.cfg.progId);
                    // The mode follows from the streams present: a service with streams 0 and 1
                    // gets 10, one with stream 0 alone gets 0.
                    ac.append_attribute("codecMode").set_value(enhanced ? 10 : 0);
                    for (const CCfgStream* st : {core, enhanced})
                    {
                        // FindStream gave null for a stream that the service does not have, and it
                        // is left out of the answer.
                        if (!st)
                            continue;
                        auto e = ac.append_child("stream");
                        e.append_attribute("type").set_value(st == core ? "core" : "enhanced");
                        e.append_attribute("channelID").set_value(st->channel);
                        e.append_attribute("pduSize").set_value(st->size);
                    }
                }
                else
                {
                    auto dc = svc.append_child("DataConfig");
                    // A data service is described by its first stream, whose size serves as the
                    // bandwidth. The configuration must therefore hold at least one stream for it.
                    dc.append_attribute("channelID").set_value(a.cfg.streams[0].channel);
                    dc.append_attribute("bw").set_value(a.cfg.streams[0].size);
                    dc.append_attribute("qosType").set_value(a.cfg.qosName.c_str());
                    dc.append_attribute("rlsPort").set_value(a.cfg.rlsPort);
                }
            }
            // Turned into text here because svc is only a handle into doc, which is destroyed when
            // the lambda returns.
            answer.xml = XmlAnswer::Text(svc);
            return DB_S_OK;
        });
    return answer;
}

// Searches by the identifiers a service effectively has, whether stored or defaulted. No match is
// a success with serviceId 0 and an empty name, so callers test serviceId and not the status.
DbStatus CProductDatabase::FindServiceByCaIdentifiers(const std::string& provider, int caServiceId,
                                                      int broadcastUnitId, int& serviceId, std::string& name)
{
    serviceId = 0;
    name.clear();
    return m_db.Read(
        [&](CDbBackend& db) -> DbStatus
        {
            DbRows r;
            // The defaults come from the row ids, so the match is made here, not in the statement.
            DbStatus s = db.Execute("SELECT service_id, service_name, ca_provider_id, ca_service_id,"
                                    " ca_broadcast_unit_id, sp_id FROM service ORDER BY service_id",
                                    {}, &r);
            if (s < 0)
                return s;
            for (const auto& row : r)
            {
                const CCaIdentifiers ids =
                    CaIdentifiers::Effective(DbText(row[2]), DbInt(row[3]), DbInt(row[4]), DbInt(row[5]),
                                             DbInt(row[0]), m_stationBroadcastUnit);
                // Only the first four characters of the provider count: "ABCD1" and "ABCD2" match,
                // while "ABC" and "ABCD" do not. The service id and broadcast unit must be equal
                // as well.
                if (ids.serviceProviderId.substr(0, 4) == provider.substr(0, 4) &&
                    ids.serviceId == caServiceId && ids.broadcastUnitId == broadcastUnitId)
                {
                    serviceId = Int(row[0]);
                    name = DbText(row[1]);
                    // The rows come in service_id order, so when several services share the
                    // identifiers the lowest id wins.
                    break;
                }
            }
            return s;
        });
}

// Gives one row for a configured data service, one per stream for an audio service, and a single
// row of general settings for a service outside the active configuration. An unknown id is a
// success without rows, and returnValue stays 1.
DbStatus CProductDatabase::GetServiceInfo(int serviceId, std::vector<CServiceInfoRow>& rows, int& returnValue)
{
    rows.clear();
    returnValue = 1;
    return m_db.Read(
        [&](CDbBackend& db) -> DbStatus
        {
            DbRows r;
            DbStatus s =
                db.Execute("SELECT s.service_name, s.service_type, m.mime_type, s.genre_id, s.ca_provider_id,"
                           " s.ca_level_id, s.ca_service_id, s.ca_broadcast_unit_id, s.sp_id FROM service s"
                           " JOIN mime_type m ON m.mime_type_id = s.mime_type_id WHERE s.service_id = ?",
                           {int64_t{serviceId}}, &r);
            if (s < 0 || r.empty())
                return s;
            // Holds what is the same for each row of the service; the branches below copy it and
            // add the settings of the stream.
            CServiceInfoRow base;
            base.name = DbText(r[0][0]);
            base.type = DbText(r[0][1]);
            base.applicationType = DbText(r[0][2]);
            base.genreId = Int(r[0][3]);
            base.caLevel = Int(r[0][5]);
            const CCaIdentifiers ids =
                CaIdentifiers::Effective(DbText(r[0][4]), DbInt(r[0][6]), DbInt(r[0][7]), DbInt(r[0][8]),
                                         serviceId, m_stationBroadcastUnit);
            base.caServiceProviderId = ids.serviceProviderId;
            base.caServiceId = ids.serviceId;
            base.broadcastUnitId = ids.broadcastUnitId;
            std::vector<ActiveService> active;
            if ((s = ActiveServices(db, active)) < 0)
                return s;
            for (const auto& a : active)
            {
                if (a.cfg.id != serviceId)
                    continue;
                if (a.cfg.type == "data")
                {
                    DbRows q;
                    if ((s = db.Execute(
                             "SELECT interleave, parity, priority FROM qos_type WHERE qos_type_id = ?",
                             {int64_t{a.cfg.qosId}}, &q)) < 0)
                        return s;
                    CServiceInfoRow row = base;
                    row.destinationService = a.cfg.rlsPort;
                    // The size of the one stream serves both as bandwidth and as PDU size.
                    row.bandwidth = a.cfg.streams[0].size;
                    row.channelId = a.cfg.streams[0].channel;
                    row.pduSize = a.cfg.streams[0].size;
                    // A QoS type without a row falls back to no interleave, no parity and priority
                    // 1, the priority that audio rows carry too.
                    row.interleave = q.empty() ? 0 : Int(q[0][0]);
                    row.parity = q.empty() ? 0 : Int(q[0][1]);
                    row.priority = q.empty() ? 1 : Int(q[0][2]);
                    row.qosType = a.cfg.qosName;
                    rows.push_back(row);
                }
                else
                {
                    // Found once for the whole service because the mode is the same in all its
                    // rows: streams 0 and 1 give two rows, both with codecMode 10.
                    bool enhanced = FindStream(a.cfg, 1) != nullptr;
                    for (const auto& st : a.cfg.streams)
                    {
                        CServiceInfoRow row = base;
                        row.programId = a.cfg.progId;
                        row.codecMode = enhanced ? 10 : 0;
                        row.streamIndex = st.id;
                        row.channelId = st.channel;
                        row.pduSize = st.size;
                        row.priority = 1;
                        rows.push_back(row);
                    }
                }
            }
            if (rows.empty())
                rows.push_back(base); // known but not configured: settings stay 0
            // Set last, so that a failed query above leaves returnValue at 1.
            returnValue = 0;
            return DB_S_OK;
        });
}

// Describes the service named exactly "SIG" in the active configuration. When there is none, the
// fault text goes into the xml and the status is still a success, so callers have to look at the
// answer itself.
CProcAnswer CProductDatabase::GetSigInfo()
{
    CProcAnswer answer;
    answer.status = m_db.Read(
        [&](CDbBackend& db) -> DbStatus
        {
            std::vector<ActiveService> active;
            DbStatus s = ActiveServices(db, active);
            if (s < 0)
                return s;
            for (const auto& a : active)
            {
                if (a.cfg.name != "SIG")
                    continue;
                pugi::xml_document doc;
                auto e = doc.append_child("SIG");
                e.append_attribute("name").set_value("SIG");
                e.append_attribute("type").set_value(a.cfg.type.c_str());
                Child(e, "MimeType", a.mime);
                Child(e, "Channel", std::to_string(a.cfg.streams[0].channel));
                Child(e, "RLSPort", std::to_string(a.cfg.rlsPort));
                Child(e, "BW", std::to_string(a.cfg.streams[0].size));
                Child(e, "Genre", std::to_string(a.genre));
                answer.xml = XmlAnswer::Text(e);
                // The first match ends the search, so the fault below is reached only when no
                // service has that name.
                return DB_S_OK;
            }
            answer.xml = XmlAnswer::Fault("The SIG service is not part of the active configuration");
            return DB_S_OK;
        });
    return answer;
}

namespace
{
// Common body of SigAudio and SigData; the flag picks the kind of service and the elements written
// for it. With nothing to list, the answer is an empty Services element and not a fault.
CProcAnswer SigServices(CDbConnection& conn, bool audio)
{
    CProcAnswer answer;
    answer.status = conn.Read(
        [&](CDbBackend& db) -> DbStatus
        {
            std::vector<ActiveService> active;
            DbStatus s = ActiveServices(db, active);
            if (s < 0)
                return s;
            pugi::xml_document doc;
            auto root = doc.append_child("Services");
            for (const auto& a : active)
            {
                // With audio set, a type of "audio" compares true with true and stays, while
                // "data" is skipped. With it clear, every type other than "audio" stays. SIG is
                // left out of both lists; GetSigInfo answers for it.
                if ((a.cfg.type == "audio") != audio || a.cfg.name == "SIG")
                    continue;
                auto e = root.append_child("Service");
                e.append_attribute("id").set_value(a.cfg.id);
                e.append_attribute("name").set_value(a.cfg.name.c_str());
                e.append_attribute("changeTrackNum").set_value(a.changeTrack);
                Child(e, "genre", std::to_string(a.genre));
                if (audio)
                    Child(e, "audioProgID", std::to_string(a.cfg.progId));
                else
                {
                    Child(e, "mimeHash", a.mimeHash);
                    Child(e, "rlsPort", std::to_string(a.cfg.rlsPort));
                }
                Child(e, "caLevelId", std::to_string(a.caLevel));
                Child(e, "caNoAccessMessage", a.message);
            }
            answer.xml = XmlAnswer::Text(root);
            return DB_S_OK;
        });
    return answer;
}
} // namespace

CProcAnswer CProductDatabase::SigAudio()
{
    return SigServices(m_db, true);
}
CProcAnswer CProductDatabase::SigData()
{
    return SigServices(m_db, false);
}

// returnValue is 0 when a service was changed and 1 when the id is unknown or the statement
// failed; the status tells these two apart.
DbStatus CProductDatabase::UpdateServiceChangeTrackNum(int serviceId, int changeTrackNum, int& returnValue)
{
    DbRows rows;
    // RETURNING yields a row only if the service exists, which is how an unknown id is noticed.
    // The number is kept to eight bits, so 255 stays 255 and 256 is stored as 0.
    DbStatus s =
        m_db.Execute("UPDATE service SET change_track_num = ? WHERE service_id = ? RETURNING service_id",
                     {int64_t{changeTrackNum & 0xFF}, int64_t{serviceId}}, &rows);
    returnValue = s >= 0 && !rows.empty() ? 0 : 1;
    return s;
}

// Takes the main program out of a received service list and stores its name and genre in the
// mps_info row, from where SisGetActiveServices reads them. Other services in the list are
// ignored, and a list that cannot be used is refused before anything is written.
CProcAnswer CProductDatabase::SisUpdateMpsService(const std::string& servicesXml)
{
    pugi::xml_document doc;
    if (!XmlAnswer::Parse(doc, servicesXml) || std::string(doc.document_element().name()) != "Services")
        return Refuse("MPS service XML Parsing Error");
    pugi::xml_node mps;
    // Compared as text because a missing attribute reads as an empty string; converted to a number
    // it could pass for program 0.
    for (auto s : doc.document_element().children("Service"))
        if (std::string(s.attribute("progId").value()) == "0")
        {
            mps = s;
            break;
        }
    int64_t genre = 0;
    // A list without program 0 and one whose genre is not a number get the same refusal.
    if (!mps || !XmlAnswer::ToInt(mps.attribute("genre").value(), genre))
        return Refuse("The Tarvex's service list holds no main program");
    std::string name = mps.attribute("name").value();
    // An empty name is stored as "MPS", the name that SisGetActiveServices also uses when the row
    // is missing.
    DbStatus s = m_db.Execute("UPDATE mps_info SET service_name = ?, genre = ? WHERE mps_id = 1",
                              {name.empty() ? std::string("MPS") : name, genre}, nullptr);
    if (s < 0)
        return Failed(s);
    pugi::xml_document out;
    auto e = out.append_child("Update");
    e.text().set("ok");
    return Answer(e);
}

// Lists what is on air: the main program first, from mps_info, then those services of the active
// configuration that pass the session test below. It all runs in one Read, so other threads using
// this connection cannot change sessions between the queries.
CProcAnswer CProductDatabase::SisGetActiveServices()
{
    CProcAnswer answer;
    answer.status = m_db.Read(
        [&](CDbBackend& db) -> DbStatus
        {
            DbRows mps;
            DbStatus s = db.Execute("SELECT service_name, genre FROM mps_info WHERE mps_id = 1", {}, &mps);
            if (s < 0)
                return s;
            std::vector<ActiveService> active;
            if ((s = ActiveServices(db, active)) < 0)
                return s;
            pugi::xml_document doc;
            auto root = doc.append_child("Services");
            auto main = root.append_child("Service");
            // The temporary string lives to the end of the statement, which is enough because
            // pugixml copies the value.
            main.append_attribute("name").set_value(mps.empty() ? "MPS" : DbText(mps[0][0]).c_str());
            main.append_attribute("type").set_value("audio");
            main.append_attribute("progId").set_value(0);
            main.append_attribute("genre").set_value(mps.empty() ? "0" : DbText(mps[0][1]).c_str());
            main.append_attribute("caLevel").set_value(-1);
            for (const auto& a : active)
            {
                // Program 0 was already written above from mps_info and would otherwise be listed
                // twice.
                if (a.cfg.type == "audio" && a.cfg.progId == 0)
                    continue;
                // A supplemental service is on air while its client has a session; SIG always is.
                DbRows on;
                if ((s = db.Execute(
                         "SELECT 1 FROM session WHERE account_id = ? AND active_session = 1 LIMIT 1",
                         {int64_t{a.accountId}}, &on)) < 0)
                    return s;
                // For example, a configured data service whose client has logged off is left out,
                // while SIG is listed without any session.
                if (on.empty() && a.cfg.name != "SIG")
                    continue;
                auto e = root.append_child("Service");
                e.append_attribute("name").set_value(a.cfg.name.c_str());
                e.append_attribute("type").set_value(a.cfg.type.c_str());
                // The program number is written for audio services and the MIME hash for data
                // services, so a reader must not expect both on one element.
                if (a.cfg.type == "audio")
                    e.append_attribute("progId").set_value(a.cfg.progId);
                e.append_attribute("genre").set_value(a.genre);
                if (a.cfg.type == "data")
                    e.append_attribute("mimeHash").set_value(a.mimeHash.c_str());
                e.append_attribute("caLevel").set_value(a.caLevel);
            }
            answer.xml = XmlAnswer::Text(root);
            return DB_S_OK;
        });
    return answer;
}

// Ends every session still marked active, whatever its account. The condition keeps the logoff
// times of sessions closed earlier from being overwritten.
DbStatus CProductDatabase::ResetSessions()
{
    return m_db.Execute(
        "UPDATE session SET active_session = 0, logoff_time = CURRENT_TIMESTAMP WHERE active_session = 1");
}

// Sets just these three columns; the active flag, times and counters are left to the table's own
// defaults. The session key is what UpdateSessionSeqNo and CloseSessionRow later find the row by.
DbStatus CProductDatabase::InsertSessionRow(int accountId, const std::string& ipAddress,
                                            const std::string& sessionKey)
{
    return m_db.Execute("INSERT INTO session (account_id, ip_address, session_key) VALUES (?, ?, ?)",
                        {int64_t{accountId}, ipAddress, sessionKey});
}

// A key that matches no row changes nothing and still returns success, so the status does not
// prove that the session exists.
DbStatus CProductDatabase::UpdateSessionSeqNo(int seqNo, const std::string& sessionKey)
{
    return m_db.Execute("UPDATE session SET seq_no = ? WHERE session_key = ?", {int64_t{seqNo}, sessionKey});
}

// The row is kept as history and only marked as ended. Unlike ResetSessions this does not test the
// active flag, so closing the same key again writes a new logoff time.
DbStatus CProductDatabase::CloseSessionRow(const std::string& sessionKey)
{
    return m_db.Execute(
        "UPDATE session SET logoff_time = CURRENT_TIMESTAMP, active_session = 0 WHERE session_key = ?",
        {sessionKey});
}

// Finds the row by its data pipe key, not by the session key. The value replaces the stored one
// and is not added to it, so callers pass the running total: 500 and then 800 leaves 800.
DbStatus CProductDatabase::UpdateDataPipeBytes(const std::string& datapipeKey, int totalBytes)
{
    return m_db.Execute("UPDATE session SET total_bytes = ? WHERE datapipe_key = ?",
                        {int64_t{totalBytes}, datapipeKey});
}

// An eventType or eventLevel of 0 is bound as NULL, which COALESCE stores as 0; a value such as 3
// is bound and stored as it is.
DbStatus CProductDatabase::InsertModuleEvent(int moduleId, const std::string& text, int eventType,
                                             int eventLevel)
{
    if (text.size() > kMaxEventText)
    {
        // The database is never reached on this path, so the record that the fault text is built
        // from has to be set by hand.
        DbSetThreadErrorRecords({"the event text is longer than 100 characters"});
        return DB_E_INVALIDARG;
    }
    // 0 means "not given": the column's default applies.
    return m_db.Execute("INSERT INTO ModuleEventHistory (module_id, event_desc, event_type_id, event_level)"
                        " VALUES (?, ?, COALESCE(?, 0), COALESCE(?, 0))",
                        {int64_t{moduleId}, text, eventType ? DbParam{int64_t{eventType}} : DbParam{nullptr},
                         eventLevel ? DbParam{int64_t{eventLevel}} : DbParam{nullptr}});
}

// Refreshes the report time of a row that already exists. For an unknown module nothing is
// inserted, and the call still succeeds.
DbStatus CProductDatabase::UpdateModuleStatus(int moduleId)
{
    return m_db.Execute("UPDATE ModuleStatus SET report_time = CURRENT_TIMESTAMP WHERE module_id = ?",
                        {int64_t{moduleId}});
}
