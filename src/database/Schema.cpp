/*
 * Creates the database's tables and first rows, and decides from a stored version number whether
 * that is needed. CreateOrMigrate takes the schema lock, reads the version and, for a database
 * without one, runs the table statements, then Seed, then writes the version row. Seed fills the
 * reference tables before the accounts, provider and services that point at them. Passwords it has
 * to make up are handed back to the caller through a list, as the database itself holds only
 * hashes.
 */
#include "Schema.h"

#include "PasswordHash.h"

#include <openssl/sha.h>

#include <cstdio>

namespace
{
// Version 1. "{ID}" becomes the back end's automatically numbered key.
const char* const kSchemaV1[] = {
    "CREATE TABLE build_info (major INTEGER NOT NULL, minor INTEGER NOT NULL, revision INTEGER NOT NULL)",
    "CREATE TABLE account_type (account_type_id INTEGER PRIMARY KEY, account_type_desc TEXT NOT NULL UNIQUE)",
    "CREATE TABLE account (account_id {ID}, login TEXT NOT NULL UNIQUE, pwd_hash TEXT NOT NULL,"
    " account_type_id INTEGER NOT NULL REFERENCES account_type(account_type_id))",
    "CREATE TABLE service_provider (sp_id {ID}, sp_name TEXT NOT NULL UNIQUE)",
    "CREATE TABLE service_type (service_type_id INTEGER PRIMARY KEY, service_type_desc TEXT NOT NULL UNIQUE)",
    "CREATE TABLE mime_type (mime_type_id INTEGER PRIMARY KEY, mime_type TEXT NOT NULL UNIQUE,"
    " mime_hash TEXT NOT NULL, service_type TEXT NOT NULL)",
    "CREATE TABLE genre (genre_id INTEGER PRIMARY KEY, genre_name TEXT NOT NULL, genre_class TEXT NOT NULL)",
    "CREATE TABLE ca_level (ca_level_id INTEGER PRIMARY KEY, ca_level_name TEXT NOT NULL UNIQUE)",
    "CREATE TABLE qos_type (qos_type_id INTEGER PRIMARY KEY, qos_name TEXT NOT NULL UNIQUE, kind TEXT NOT "
    "NULL,"
    " overhead_bytes INTEGER NOT NULL, efficiency_permille INTEGER NOT NULL, interleave INTEGER NOT NULL,"
    " parity INTEGER NOT NULL, priority INTEGER NOT NULL)",
    "CREATE TABLE service (service_id {ID}, service_name TEXT NOT NULL UNIQUE,"
    " sp_id INTEGER NOT NULL REFERENCES service_provider(sp_id), service_type TEXT NOT NULL,"
    " genre_id INTEGER NOT NULL REFERENCES genre(genre_id),"
    " mime_type_id INTEGER NOT NULL REFERENCES mime_type(mime_type_id),"
    " account_id INTEGER UNIQUE REFERENCES account(account_id),"
    " ca_level_id INTEGER NOT NULL REFERENCES ca_level(ca_level_id), ca_no_access_message TEXT,"
    " change_track_num INTEGER NOT NULL DEFAULT 0, ca_provider_id TEXT NOT NULL DEFAULT '',"
    " ca_service_id INTEGER NOT NULL DEFAULT 0, ca_broadcast_unit_id INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE base_config (base_config_id INTEGER PRIMARY KEY, program_mode_desc TEXT NOT NULL UNIQUE,"
    " mode INTEGER NOT NULL)",
    "CREATE TABLE base_channel (base_config_id INTEGER NOT NULL REFERENCES base_config(base_config_id),"
    " channel_id INTEGER NOT NULL, total_size INTEGER NOT NULL, fixed_size INTEGER NOT NULL,"
    " mpa_size INTEGER NOT NULL, PRIMARY KEY (base_config_id, channel_id))",
    "CREATE TABLE kestrom_config (config_id {ID}, description TEXT NOT NULL UNIQUE,"
    " base_config_id INTEGER NOT NULL REFERENCES base_config(base_config_id),"
    " selected INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE config_service (config_id INTEGER NOT NULL REFERENCES kestrom_config(config_id)"
    " ON DELETE CASCADE, service_id INTEGER NOT NULL REFERENCES service(service_id),"
    " prog_id INTEGER, rls_port INTEGER, qos_type_id INTEGER REFERENCES qos_type(qos_type_id),"
    " PRIMARY KEY (config_id, service_id))",
    "CREATE TABLE config_stream (config_id INTEGER NOT NULL, service_id INTEGER NOT NULL,"
    " stream_id INTEGER NOT NULL, bw_size INTEGER NOT NULL, channel_id INTEGER NOT NULL,"
    " PRIMARY KEY (config_id, service_id, stream_id), FOREIGN KEY (config_id, service_id)"
    " REFERENCES config_service(config_id, service_id) ON DELETE CASCADE)",
    "CREATE TABLE mps_info (mps_id INTEGER PRIMARY KEY, service_name TEXT NOT NULL, genre INTEGER NOT NULL)",
    "CREATE TABLE session (session_id {ID}, account_id INTEGER, ip_address TEXT, session_key TEXT,"
    " active_session INTEGER NOT NULL DEFAULT 1, logon_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " logoff_time TIMESTAMP, total_bytes INTEGER NOT NULL DEFAULT 0, datapipe_key TEXT,"
    " seq_no INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX session_key_index ON session (session_key)",
    "CREATE TABLE ModuleStatus (module_id INTEGER PRIMARY KEY, module_name TEXT NOT NULL, report_time "
    "TIMESTAMP)",
    "CREATE TABLE ModuleEventHistory (module_event_id {ID}, module_id INTEGER NOT NULL,"
    " event_desc VARCHAR(100) NOT NULL, event_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " event_type_id INTEGER NOT NULL DEFAULT 0, event_level INTEGER NOT NULL DEFAULT 0)",
};

// One base_channel row. The pair of base and channel is the table's primary key, so it may occur
// only once in the list below.
struct BaseChannelSeed
{
    // The base has to be one of the base_config ids that Seed inserts (1, 2, 3, 5 or 6), as the
    // column references that table.
    int base, channel, total, fixed, mpa;
};

// Sizes are bytes per PDU at one PDU per frame number (docs/database.md).
const BaseChannelSeed kBaseChannels[] = {
    {1, 1, 18272, 18272, 16384},                                                 // MP1
    {2, 1, 18272, 18272, 16384}, {2, 3, 4608, 4608, 0},                          // MP2
    {3, 1, 18272, 18272, 16384}, {3, 3, 9216, 9216, 0},                          // MP3
    {5, 1, 18272, 18272, 12288}, {5, 2, 9216, 9216, 0},   {5, 3, 9216, 9216, 0}, // MP5
    {6, 1, 12288, 12288, 12288}, {6, 2, 18272, 18272, 0},                        // MP6
};

// One genre row, inserted in the field order, which is also the column order of the genre table.
struct GenreSeed
{
    int id;
    const char* name;
    // The service types the genre suits, as one comma-separated string stored unsplit in
    // genre_class.
    const char* cls;
};

// Ids are fixed rather than numbered by the database, because Seed refers to them by value: MPS
// takes genre 0 and SIG genre 12.
const GenreSeed kGenres[] = {
    {0, "Non Specified", "audio,data"},
    {1, "News", "audio"},
    {2, "Information", "audio,data"},
    {3, "Sports", "audio"},
    {4, "Talk", "audio"},
    {5, "Rock", "audio"},
    {6, "Jazz", "audio"},
    {7, "Classical", "audio"},
    {8, "Country", "audio"},
    {9, "Pop", "audio"},
    {10, "Traffic", "data"},
    {11, "Weather", "data"},
    {12, "Text", "data"},
    {13, "Conditional Access", "data"},
};

// One mime_type row without its hash, which Seed computes from the mime text so that the two
// cannot drift apart.
struct MimeSeed
{
    int id;
    const char* mime;
    const char* type;
};

// Seed relies on two of these ids: 1 for the MPS service and 7 for SIG. Renumbering them means
// changing those inserts too.
const MimeSeed kMimeTypes[] = {
    {1, "application/x-sonavex-std/audio/vqx", "audio"},
    {2, "application/x-sonavex-std/testA", "data"},
    {3, "application/x-sonavex-std/traffic", "data"},
    {4, "application/x-sonavex-std/weather", "data"},
    {5, "application/x-sonavex-Ombrak/ca-emm-01", "data"},
    {6, "application/x-sonavex-Ombrak/ca-emm-02", "data"},
    {7, "application/x-sonavex-sig", "data"},
    {8, "image/jpeg", "data"},
};

// For statements whose rows nobody reads: the null result pointer says that none are wanted.
// Values go in as bound parameters.
DbStatus Run(CDbBackend& db, const std::string& sql, const std::vector<DbParam>& params = {})
{
    return db.Execute(sql, params, nullptr);
}

// Replaces each "{ID}" with the back end's key type; text without the marker comes back unchanged.
// The search restarts at the beginning every time, so idType must not contain the marker itself or
// the loop would not end.
std::string WithIdType(std::string sql, const char* idType)
{
    size_t at;
    while ((at = sql.find("{ID}")) != std::string::npos)
        sql.replace(at, 4, idType);
    return sql;
}

// Hashes the password and inserts the account. The new key is written to *id only when the insert
// succeeded and returned a row; a null id means the caller does not need it.
DbStatus AddAccount(CDbBackend& db, const std::string& login, const std::string& password, int type,
                    int iterations, int64_t* id)
{
    std::string hash = PasswordHash::Make(password, iterations);
    // An empty hash means that hashing failed. Stopping here keeps an account without a usable
    // hash out of the table.
    if (hash.empty())
        return DB_E_FAIL;
    DbRows rows;
    // RETURNING delivers the automatically numbered key with the insert itself, so no second query
    // has to look it up.
    DbStatus s = db.Execute(
        "INSERT INTO account (login, pwd_hash, account_type_id) VALUES (?, ?, ?) RETURNING account_id",
        {login, hash, int64_t{type}}, &rows);
    if (s >= 0 && id && !rows.empty())
        *id = DbInt(rows[0][0]);
    return s;
}

// Fills a newly created schema. Rows that others reference come first: account types before
// accounts, base configurations before their channels, the provider before its services.
DbStatus Seed(CDbBackend& db, const CDbOpenOptions& options,
              std::vector<std::pair<std::string, std::string>>& generated)
{
    DbStatus s = DB_S_OK;
    // Keeps the first negative status in s and ignores later ones, so the cause is reported rather
    // than its consequences. It does not skip anything: the argument is evaluated before the call,
    // so the statements after a failure are still issued.
    auto ok = [&](DbStatus r)
    {
        if (r < 0 && s >= 0)
            s = r;
        return s >= 0;
    };
    ok(Run(db, "INSERT INTO build_info (major, minor, revision) VALUES (?, ?, ?)",
           {int64_t{CSchema::kMajor}, int64_t{CSchema::kMinor}, int64_t{CSchema::kRevision}}));
    // These ids are the type values passed to AddAccount further down: 1 for admin, 5 for ecmg, 4
    // for mps and sig. The pair type is spelled out on the first element because the bare braces
    // after it give the compiler no type to deduce.
    for (auto [id, name] : {std::pair<int, const char*>{1, "admin"}, {4, "service"}, {5, "ecmg"}})
        ok(Run(db, "INSERT INTO account_type VALUES (?, ?)", {int64_t{id}, std::string(name)}));
    ok(Run(db, "INSERT INTO service_type VALUES (1, 'audio')"));
    ok(Run(db, "INSERT INTO service_type VALUES (2, 'data')"));
    ok(Run(db, "INSERT INTO ca_level VALUES (-1, 'None')"));
    ok(Run(db, "INSERT INTO ca_level VALUES (0, 'Basic')"));
    ok(Run(db, "INSERT INTO ca_level VALUES (1, 'Premium')"));
    // The values follow the column order of CREATE TABLE qos_type: id, name, kind, overhead bytes,
    // efficiency in thousandths, interleave, parity, priority. In the next row, 4 and 969 thus
    // mean 4 bytes of overhead and 96.9 percent.
    ok(Run(db, "INSERT INTO qos_type VALUES (1, 'Standard-Stream', 'stream', 0, 1000, 0, 0, 1)"));
    ok(Run(db, "INSERT INTO qos_type VALUES (2, 'Standard-Packet', 'packet', 4, 969, 0, 0, 1)"));
    ok(Run(db, "INSERT INTO qos_type VALUES (3, 'Robust-Stream', 'stream', 0, 874, 1, 1, 2)"));
    for (const auto& g : kGenres)
        ok(Run(db, "INSERT INTO genre VALUES (?, ?, ?)",
               {int64_t{g.id}, std::string(g.name), std::string(g.cls)}));
    for (const auto& m : kMimeTypes)
        ok(Run(db, "INSERT INTO mime_type VALUES (?, ?, ?, ?)",
               {int64_t{m.id}, std::string(m.mime), CSchema::MimeHash(m.mime), std::string(m.type)}));
    // The same number serves as base_config_id and as mode. There is no 4, so code must not assume
    // that the ids are consecutive.
    for (auto [id, name] :
         {std::pair<int, const char*>{1, "MP1"}, {2, "MP2"}, {3, "MP3"}, {5, "MP5"}, {6, "MP6"}})
        ok(Run(db, "INSERT INTO base_config VALUES (?, ?, ?)",
               {int64_t{id}, std::string(name), int64_t{id}}));
    // Has to follow the base_config rows, which base_config_id references.
    for (const auto& c : kBaseChannels)
        ok(Run(db, "INSERT INTO base_channel VALUES (?, ?, ?, ?, ?)",
               {int64_t{c.base}, int64_t{c.channel}, int64_t{c.total}, int64_t{c.fixed}, int64_t{c.mpa}}));
    ok(Run(db, "INSERT INTO mps_info VALUES (1, 'MPS', 0)"));
    ok(Run(db, "INSERT INTO ModuleStatus (module_id, module_name, report_time) VALUES (1, 'Brenmoor', "
               "CURRENT_TIMESTAMP)"));
    ok(Run(db, "INSERT INTO ModuleStatus (module_id, module_name, report_time) VALUES (3, 'Administrator', "
               "CURRENT_TIMESTAMP)"));

    // The first accounts: passwords from the settings or generated and shown once.
    if (options.initialAdminPassword.size() > CSchema::kMaxFirstPassword ||
        options.initialEcmgPassword.size() > CSchema::kMaxFirstPassword)
        return DB_E_INVALIDARG;
    // Returns the configured password, or makes one of 16 and notes it with its login in
    // generated. Only made-up passwords enter that list; one from the settings is never echoed
    // back.
    auto firstPassword = [&](const std::string& login, const std::string& given)
    {
        if (!given.empty())
            return given;
        std::string made = PasswordHash::Generate(16);
        generated.emplace_back(login, made);
        return made;
    };
    std::string adminPwd = firstPassword("admin", options.initialAdminPassword);
    std::string ecmgPwd = firstPassword("ecmg", options.initialEcmgPassword);
    // Configured passwords that are empty were replaced above, so an empty one here means that
    // Generate failed.
    if (adminPwd.empty() || ecmgPwd.empty())
        return DB_E_FAIL;
    ok(AddAccount(db, "admin", adminPwd, 1, options.hashIterations, nullptr));
    ok(AddAccount(db, "ecmg", ecmgPwd, 5, options.hashIterations, nullptr));
    // The station's own services: the main program and the service information; their accounts
    // get random passwords nobody knows (they never log in).
    int64_t mpsAccount = 0, sigAccount = 0;
    // These passwords are not added to generated. The key that comes back in mpsAccount is bound
    // into the MPS service row below, so the account has to be inserted first.
    ok(AddAccount(db, "mps", PasswordHash::Generate(24), 4, options.hashIterations, &mpsAccount));
    ok(AddAccount(db, "sig", PasswordHash::Generate(24), 4, options.hashIterations, &sigAccount));
    ok(Run(db, "INSERT INTO service_provider (sp_name) VALUES ('Self')"));
    // The provider's key is numbered automatically, so the SELECT finds it by name. Without a
    // 'Self' row the statement would insert nothing and still succeed, which is why the provider
    // insert stands directly before it. The ca_level -1 is the 'None' row.
    ok(Run(db,
           "INSERT INTO service (service_name, sp_id, service_type, genre_id, mime_type_id, account_id,"
           " ca_level_id) SELECT 'MPS', sp_id, 'audio', 0, 1, ?, -1 FROM service_provider WHERE sp_name = "
           "'Self'",
           {mpsAccount}));
    // Built like the MPS row but as a data service, with genre 12 ('Text') and mime type 7.
    ok(Run(db,
           "INSERT INTO service (service_name, sp_id, service_type, genre_id, mime_type_id, account_id,"
           " ca_level_id) SELECT 'SIG', sp_id, 'data', 12, 7, ?, -1 FROM service_provider WHERE sp_name = "
           "'Self'",
           {sigAccount}));
    return s;
}
} // namespace

// Shortens the SHA-256 of the mime text to its first four bytes, written as upper-case hex. Digest
// bytes 10, 255, 0 and 1 give "0x0AFF0001": the zero padding makes every result ten characters
// long, which with the terminator fits the 16-byte buffer.
std::string CSchema::MimeHash(const std::string& mime)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(mime.data()), mime.size(), digest);
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X%02X%02X%02X", digest[0], digest[1], digest[2], digest[3]);
    return text;
}

// Brings the database to kVersion or says why not. The refusal text is set only for a schema that
// is too new; the other failures are told by the status alone.
DbStatus CSchema::CreateOrMigrate(CDbBackend& db, const CDbOpenOptions& options,
                                  std::vector<std::pair<std::string, std::string>>& generated,
                                  std::string& refusal)
{
    // Taken before the version is read, because two openers that both saw version 0 would both try
    // to create the tables.
    DbStatus s = db.LockSchema();
    if (s < 0)
        return s;
    // Lets the query below work on a brand-new database too: the table then exists but is empty,
    // which counts as version 0.
    s = Run(db, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    if (s < 0)
        return s;
    DbRows rows;
    s = db.Execute("SELECT version FROM schema_version", {}, &rows);
    if (s < 0)
        return s;
    int version = rows.empty() ? 0 : static_cast<int>(DbInt(rows[0][0]));
    if (version > kVersion)
    {
        // Written by a newer build: left alone, and the operator told which.
        refusal = "written by a newer build (schema version " + std::to_string(version) +
                  ", this build reads up to " + std::to_string(kVersion) + "); left unchanged";
        return DB_E_FAIL;
    }
    // An empty database is filled only when the options ask for it, so opening the wrong one does
    // not quietly turn it into a new product database.
    if (version == 0 && !options.create)
        return DB_E_NOTOPEN;
    if (version == 0)
    {
        // The statements run in list order, in which each table comes after those it references.
        for (const char* ddl : kSchemaV1)
            if ((s = Run(db, WithIdType(ddl, db.AutoIdType()))) < 0)
                return s;
        if ((s = Seed(db, options, generated)) < 0)
            return s;
        // Written last, after each table and seed statement has reported success, so a stored
        // version stands for a completely filled schema.
        if ((s = Run(db, "INSERT INTO schema_version (version) VALUES (?)", {int64_t{kVersion}})) < 0)
            return s;
    }
    // Later versions add their steps here: if (version < 2) { ...; UPDATE schema_version ... }
    return DB_S_OK;
}
