/*
 * Backs up and restores one whole database, with a SQLite and a PostgreSQL path behind the same
 * public calls. A backup is written to a temporary file, read back and checked, and only then
 * committed. A restore takes the system locks, asks before overwriting, checks the backup,
 * replaces the contents and finally opens the result the way the programs do. SQLite is copied
 * page by page in this process, while PostgreSQL goes through pg_dump, pg_restore and psql, with
 * libpq for the checks. A step that fails returns at once with a phase that callers map to their
 * answer.
 */
#include "DatabaseBackup.h"

#include "ChildProcess.h"
#include "DbConnection.h"
#include "ProductDatabase.h"
#include "Schema.h"
#include "SqliteBackend.h"
#include "SystemLocks.h"
#include "UserConfigFile.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>

#ifdef KESTROM_HAVE_POSTGRES
#include <libpq-fe.h>
#endif

namespace
{
using Outcome = CMaintenanceOutcome;

// The phase matters to callers: RunCommandLine turns a restore's Refused into exit code 3 and
// LockFolder into 2, while a Work failure gives 1.
Outcome Fail(Outcome::Phase phase, std::string error)
{
    Outcome o;
    o.phase = phase;
    o.error = std::move(error);
    return o;
}

Outcome Cancelled()
{
    Outcome o;
    o.cancelled = true;
    o.error = "cancelled by the operator";
    return o;
}

// One SQLite handle, closed however the task ends.
struct Lite
{
    sqlite3* db = nullptr;
    ~Lite()
    {
        if (db)
            sqlite3_close(db);
    }
    bool Open(const std::string& path, int flags, std::string* error)
    {
        // SQLite hands back a handle even when opening fails, except when out of memory; the
        // message is read from it and the destructor closes it. Open once per object, since a
        // second call would overwrite db unclosed.
        int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
        if (rc != SQLITE_OK)
        {
            if (error)
                *error = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
            return false;
        }
        sqlite3_busy_timeout(db, 10000);
        return true;
    }
    // The first column of the first row, as text; empty when there is none.
    bool Scalar(const char* sql, std::string& value, std::string* error)
    {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        value.clear();
        if (rc == SQLITE_OK)
        {
            rc = sqlite3_step(stmt);
            // A NULL column leaves value empty although the call succeeds: max(version) over an
            // empty table returns one row holding NULL.
            if (rc == SQLITE_ROW && sqlite3_column_text(stmt, 0))
                value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            if (rc == SQLITE_ROW || rc == SQLITE_DONE)
                rc = SQLITE_OK;
        }
        // Read before the finalize below, as a later call on the handle may replace the message.
        if (rc != SQLITE_OK && error)
            *error = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        return rc == SQLITE_OK;
    }
};

// A database of this system: the schema's version table, and no newer version than this build.
bool CheckSchemaVersion(const std::string& version, const std::string& what, std::string* error)
{
    if (version.empty())
    {
        if (error)
            *error = what + " is not a Kestrom database";
        return false;
    }
    // Older versions pass, because CheckRestored has them brought up to date: with kVersion at 7,
    // versions 6 and 7 are accepted and 8 is refused.
    if (std::atoi(version.c_str()) > CSchema::kVersion)
    {
        if (error)
            *error = what + " was written by a newer Kestrom (schema " + version + ")";
        return false;
    }
    return true;
}

// Opens the file read-only, checks its structure, then its version. SqliteBackup runs it on the
// temporary file before the commit, and VerifyBackup on a backup before the restore writes to the
// database.
bool CheckSqliteFile(const std::string& path, std::string* error)
{
    Lite lite;
    if (!lite.Open(path, SQLITE_OPEN_READONLY, error))
        return false;
    std::string result;
    if (!lite.Scalar("PRAGMA integrity_check", result, error))
    {
        if (error)
            *error = path + ": " + *error;
        return false;
    }
    if (result != "ok")
    {
        if (error)
            *error = path + ": integrity check failed: " + result;
        return false;
    }
    std::string version;
    if (!lite.Scalar("SELECT max(version) FROM schema_version", version, nullptr))
        version.clear();
    return CheckSchemaVersion(version, path, error);
}

// Copies src into dst page by page, reporting progress between steps. A cancel or failure
// leaves dst as it was (the copy is one write transaction on it).
Outcome CopyPages(sqlite3* dst, sqlite3* src, CTaskReport& report, const std::string& what)
{
    sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
    if (!backup)
        return Fail(Outcome::Work, what + ": " + sqlite3_errmsg(dst));
    int rc;
    for (;;)
    {
        // Asked before each step, also while waiting on a lock; finishing an incomplete backup
        // rolls the destination back.
        if (report.Cancelled())
        {
            sqlite3_backup_finish(backup);
            return Cancelled();
        }
        rc = sqlite3_backup_step(backup, 64);
        int total = sqlite3_backup_pagecount(backup);
        // Maps the copy onto 10 to 90 percent: with 640 pages and 480 remaining, 10 + 80 * 160 /
        // 640 gives 30. The test on total avoids dividing by zero before the size is known.
        if (total > 0)
            report.Progress(10 + 80 * (total - sqlite3_backup_remaining(backup)) / total);
        if (rc == SQLITE_DONE)
            break;
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (rc != SQLITE_OK)
            break;
    }
    // Returns the error of a step that failed for good, and SQLITE_OK after a complete copy, so
    // one test covers both ways out of the loop.
    rc = sqlite3_backup_finish(backup);
    if (rc != SQLITE_OK)
        return Fail(Outcome::Work, what + ": " + sqlite3_errmsg(dst));
    return {};
}

// How long a SQLite restore waits for the database's exclusive lock before it refuses.
constexpr int kSqliteLockWaitMs = 3000;

// Kestrom's own schema in its PostgreSQL database.
constexpr const char* kKestromSchema = "public";

#ifdef KESTROM_HAVE_POSTGRES
// Other client sessions on this database (background workers do not count).
constexpr const char* kOtherSessionsSql =
    "SELECT count(*), coalesce(string_agg(DISTINCT coalesce(usename, '?'), ', '), '') "
    "FROM pg_catalog.pg_stat_activity WHERE datname = pg_catalog.current_database() "
    "AND pid <> pg_catalog.pg_backend_pid() AND backend_type = 'client backend'";

// Run first in the restore's transaction: refuses while another session is connected, then drops
// every object of Kestrom's schema that no extension owns, so that what the backup does not hold
// does not survive it.
std::string EmptySchemaSql()
{
    // The schema name is spliced in once as a constant. Within one transaction the activity view
    // is a cached snapshot, so it is cleared before each count; 30 rounds of 0.1 seconds wait
    // about 3 seconds. Views go first, then tables, then sequences, and functions and types follow
    // once the tables that use them are gone. CASCADE may remove objects still on the list, which
    // is why every DROP says IF EXISTS. Composite types are limited to standalone ones, since
    // every table also has a row type of its own.
    return R"SQL(DO $kestrom$
DECLARE
  kestrom_schema constant text := ')SQL" +
           std::string(kKestromSchema) + R"SQL(';
  others integer;
  r record;
BEGIN
  -- A session that has just closed (this tool's own checks among them) may linger a moment.
  FOR attempt IN 1..30 LOOP
    PERFORM pg_catalog.pg_stat_clear_snapshot();
    SELECT count(*) INTO others FROM pg_catalog.pg_stat_activity
     WHERE datname = pg_catalog.current_database() AND pid <> pg_catalog.pg_backend_pid()
       AND backend_type = 'client backend';
    EXIT WHEN others = 0;
    PERFORM pg_catalog.pg_sleep(0.1);
  END LOOP;
  IF others > 0 THEN
    RAISE EXCEPTION 'restore refused: % other session(s) use database %', others, pg_catalog.current_database();
  END IF;
  FOR r IN
    SELECT CASE c.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW' WHEN 'S' THEN 'SEQUENCE'
                          WHEN 'f' THEN 'FOREIGN TABLE' ELSE 'TABLE' END AS kind,
           pg_catalog.format('%I.%I', s.nspname, c.relname) AS name
      FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace s ON s.oid = c.relnamespace
     WHERE s.nspname = kestrom_schema AND c.relkind IN ('v', 'm', 'r', 'p', 'f', 'S')
       AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d
                        WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.objid = c.oid
                          AND d.deptype = 'e')
     ORDER BY CASE c.relkind WHEN 'v' THEN 0 WHEN 'm' THEN 0 WHEN 'S' THEN 2 ELSE 1 END
  LOOP
    EXECUTE pg_catalog.format('DROP %s IF EXISTS %s CASCADE', r.kind, r.name);
  END LOOP;
  FOR r IN
    SELECT CASE p.prokind WHEN 'p' THEN 'PROCEDURE' WHEN 'a' THEN 'AGGREGATE' ELSE 'FUNCTION' END AS kind,
           pg_catalog.format('%I.%I(%s)', s.nspname, p.proname,
                             pg_catalog.pg_get_function_identity_arguments(p.oid)) AS name
      FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace s ON s.oid = p.pronamespace
     WHERE s.nspname = kestrom_schema
       AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d
                        WHERE d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND d.objid = p.oid
                          AND d.deptype = 'e')
  LOOP
    EXECUTE pg_catalog.format('DROP %s IF EXISTS %s CASCADE', r.kind, r.name);
  END LOOP;
  FOR r IN
    SELECT CASE t.typtype WHEN 'd' THEN 'DOMAIN' ELSE 'TYPE' END AS kind,
           pg_catalog.format('%I.%I', s.nspname, t.typname) AS name
      FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace s ON s.oid = t.typnamespace
     WHERE s.nspname = kestrom_schema
       AND (t.typtype IN ('d', 'e', 'r')
            OR (t.typtype = 'c' AND (SELECT c.relkind FROM pg_catalog.pg_class c WHERE c.oid = t.typrelid) = 'c'))
       AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d
                        WHERE d.classid = 'pg_catalog.pg_type'::pg_catalog.regclass AND d.objid = t.oid
                          AND d.deptype = 'e')
  LOOP
    EXECUTE pg_catalog.format('DROP %s IF EXISTS %s CASCADE', r.kind, r.name);
  END LOOP;
END
$kestrom$;)SQL";
}

// Quotes a libpq keyword value.
std::string ConnValue(const std::string& v)
{
    // Wraps the value in single quotes and puts a backslash before each quote or backslash, so
    // blanks and quotes cannot end it early: it's becomes 'it\'s'.
    std::string out = "'";
    for (char c : v)
    {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

// Holds one connection and closes it on leaving scope. The backup and restore use inner blocks for
// this, so that their own session is closed before an outside tool runs.
struct Pg
{
    PGconn* conn = nullptr;
    ~Pg()
    {
        if (conn)
            PQfinish(conn);
    }
    bool Connect(const std::string& conninfo, std::string* error)
    {
        conn = PQconnectdb(conninfo.c_str());
        if (conn && PQstatus(conn) == CONNECTION_OK)
            return true;
        if (error)
        {
            *error = conn ? PQerrorMessage(conn) : "out of memory";
            while (!error->empty() && error->back() == '\n')
                error->pop_back();
        }
        return false;
    }
    // The other client sessions on this database, as "N session(s) of user, ..."; empty when none.
    bool OtherSessions(std::string& others, std::string* error)
    {
        PGresult* res = PQexec(conn, kOtherSessionsSql);
        bool ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1;
        others.clear();
        if (ok && std::atoi(PQgetvalue(res, 0, 0)) > 0)
            others =
                std::string(PQgetvalue(res, 0, 0)) + " other session(s), user(s) " + PQgetvalue(res, 0, 1);
        else if (!ok && error)
            *error = PQresultErrorMessage(res);
        PQclear(res);
        return ok;
    }
    bool HasSchema(bool& has, std::string* error)
    {
        // to_regclass yields NULL for a missing table where a cast to regclass would raise an
        // error. The boolean comes back as the text t or f, and has stays untouched on failure.
        PGresult* res = PQexec(conn, "SELECT to_regclass('public.schema_version') IS NOT NULL");
        bool ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1;
        if (ok)
            has = PQgetvalue(res, 0, 0)[0] == 't';
        else if (error)
            *error = PQresultErrorMessage(res);
        PQclear(res);
        return ok;
    }
};
#endif

// True when both paths name one existing file: a backup written over the live database (or
// restored from it) would destroy it.
bool SameFile(const std::string& a, const std::string& b)
{
    // Compares device and inode, so links and different spellings of one path are caught. If
    // either file does not exist the answer is false, which lets a new backup file through.
    struct stat sa
    {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A pg_restore listing holds one line per object; the schema's version table marks ours.
bool ListingIsKestrom(const std::string& listing)
{
    // The surrounding blanks make the match exact: the line for the table's rows reads " TABLE
    // DATA public schema_version " and does not match, nor does a table whose name merely begins
    // the same.
    return listing.find(" TABLE " + std::string(kKestromSchema) + " schema_version ") != std::string::npos;
}
} // namespace

// Picks the tool in three steps: the folder from KESTROM_PG_BINDIR without checking it, else the
// highest version installed, else the bare name, which RunChildProcess looks up on PATH.
std::string PostgresTool(const char* name)
{
    if (const char* dir = std::getenv("KESTROM_PG_BINDIR"); dir && *dir)
        return std::string(dir) + "/" + name;
    // The newest installed version: a dump tool must be at least as new as the server.
    std::string best;
    if (DIR* d = opendir("/usr/lib/postgresql"))
    {
        int bestVersion = -1;
        while (dirent* e = readdir(d))
        {
            // Compares versions as numbers, since as text "9.6" would sort after "16"; here they
            // count as 9 and 16. Entries that are not numbers give 0 and are still subject to the
            // file test below.
            int v = std::atoi(e->d_name);
            std::string candidate = std::string("/usr/lib/postgresql/") + e->d_name + "/bin/" + name;
            if (v > bestVersion && IsExistingFile(candidate))
            {
                bestVersion = v;
                best = candidate;
            }
        }
        closedir(d);
    }
    return best.empty() ? std::string(name) : best;
}

// Builds the connection string anew from the parsed data source, with the configured catalog in
// place of its dbname. The result goes onto the command lines of pg_dump and psql, which other
// users of the machine can list, so a source that holds a password is refused. conninfo may be
// used only when this returns true.
bool CDatabaseMaintenance::PostgresConnInfo(std::string& conninfo, std::string* error) const
{
#ifndef KESTROM_HAVE_POSTGRES
    (void)conninfo;
    if (error)
        *error = "this build has no PostgreSQL back end";
    return false;
#else
    char* parseError = nullptr;
    // Accepts both key=value pairs and a postgresql URI and lists every known keyword, so dbname
    // comes up below even when the source does not name it.
    PQconninfoOption* options = PQconninfoParse(m_server.dataSource.c_str(), &parseError);
    if (!options)
    {
        if (error)
            *error = std::string("invalid PostgreSQL data source: ") + (parseError ? parseError : "");
        PQfreemem(parseError);
        return false;
    }
    conninfo.clear();
    bool password = false;
    for (PQconninfoOption* o = options; o->keyword; ++o)
    {
        std::string key = o->keyword;
        std::string value = o->val ? o->val : "";
        if (key == "password" && !value.empty())
            password = true;
        // With "host=db dbname=a" and catalog "b", the result holds host='db' and dbname='b'. An
        // empty catalog keeps the source's own name.
        if (key == "dbname" && !m_server.catalog.empty())
            value = m_server.catalog;
        if (value.empty())
            continue;
        conninfo += (conninfo.empty() ? "" : " ") + key + "=" + ConnValue(value);
    }
    PQconninfoFree(options);
    if (password)
    {
        if (error)
            *error = "the PostgreSQL data source must not hold a password; use the libpq password file "
                     "(~/.pgpass or PGPASSFILE) or PGPASSWORD";
        return false;
    }
    return true;
#endif
}

// For SQLite a file at the path is enough. For PostgreSQL the server's database must already be
// there to connect to, and exists then tells whether it holds the schema_version table. A false
// return means the question could not be answered.
bool CDatabaseMaintenance::DatabaseExists(bool& exists, std::string* error)
{
    exists = false;
    if (!m_server.IsPostgres())
    {
        exists = IsExistingFile(m_server.SqlitePath());
        return true;
    }
#ifdef KESTROM_HAVE_POSTGRES
    std::string conninfo;
    Pg pg;
    return PostgresConnInfo(conninfo, error) && pg.Connect(conninfo, error) && pg.HasSchema(exists, error);
#else
    std::string unused;
    return PostgresConnInfo(unused, error);
#endif
}

// Looks only at the backup file, never at the live database, so it can run before anything is
// replaced.
bool CDatabaseMaintenance::VerifyBackup(const std::string& file, std::string* error)
{
    if (!IsExistingFile(file))
    {
        if (error)
            *error = "Restore file not found: " + file;
        return false;
    }
    if (!m_server.IsPostgres())
        return CheckSqliteFile(file, error);
    // --list reads the archive's table of contents without connecting to a server; it does not
    // read the rows. The output is kept because the listing itself is examined.
    CChildResult listed = RunChildProcess({PostgresTool("pg_restore"), "--list", file}, {}, true);
    if (!listed.started || listed.exitCode != 0)
    {
        if (error)
            *error = file + ": not a readable backup: " + listed.errors;
        return false;
    }
    if (!ListingIsKestrom(listed.output))
    {
        if (error)
            *error = file + " is not a Kestrom database backup";
        return false;
    }
    return true;
}

CMaintenanceOutcome CDatabaseMaintenance::Backup(const std::string& file, CTaskReport& report)
{
    if (file.empty())
        return Fail(Outcome::Work, "no backup file named");
    return m_server.IsPostgres() ? PostgresBackup(file, report) : SqliteBackup(file, report);
}

CMaintenanceOutcome CDatabaseMaintenance::SqliteBackup(const std::string& file, CTaskReport& report)
{
    const std::string path = m_server.SqlitePath();
    if (!IsExistingFile(path))
        return Fail(Outcome::Lookup, "The KVB database was not found: " + path);
    Lite src;
    std::string error;
    // Read-write without create: a WAL database needs its shared-memory file, and a missing
    // database must not be made up here.
    if (!src.Open(path, SQLITE_OPEN_READWRITE, &error))
        return Fail(Outcome::Login, error);
    std::string version;
    if (!src.Scalar("SELECT max(version) FROM schema_version", version, nullptr))
        version.clear();
    if (!CheckSchemaVersion(version, path, &error))
        return Fail(Outcome::Lookup, error);
    // Tested before the target is created, because committing it would replace the very database
    // being copied.
    if (SameFile(file, path))
        return Fail(Outcome::Work, "Failed to create Backup file: " + file + " is the database itself");

    CAtomicFile target(file);
    if (!target.Create(&error))
        return Fail(Outcome::Work, "Failed to create Backup file: " + error);
    report.Status("Backing up the database...");
    {
        // This block closes the copy before it is checked and committed, so the check opens a
        // finished file.
        Lite dst;
        if (!dst.Open(target.TempPath(), SQLITE_OPEN_READWRITE, &error))
            return Fail(Outcome::Work, "Failed to create Backup file: " + error);
        Outcome copied = CopyPages(dst.db, src.db, report, file);
        if (!copied.Ok())
            return copied;
        // A backup is one self-contained file: no write-ahead log beside it.
        std::string mode;
        if (!dst.Scalar("PRAGMA journal_mode=DELETE", mode, &error))
            return Fail(Outcome::Work, file + ": " + error);
    }
    report.Progress(0);
    report.Status("Verifying backup file...");
    report.Progress(50);
    if (!CheckSqliteFile(target.TempPath(), &error))
        return Fail(Outcome::Verify, error);
    if (!target.Commit(&error))
        return Fail(Outcome::Work, "Failed to create Backup file: " + error);
    report.Progress(100);
    return {};
}

CMaintenanceOutcome CDatabaseMaintenance::PostgresBackup(const std::string& file, CTaskReport& report)
{
#ifndef KESTROM_HAVE_POSTGRES
    (void)file;
    (void)report;
    return Fail(Outcome::Login, "this build has no PostgreSQL back end");
#else
    std::string conninfo, error;
    if (!PostgresConnInfo(conninfo, &error))
        return Fail(Outcome::Login, error);
    {
        Pg pg;
        bool has = false;
        if (!pg.Connect(conninfo, &error))
            return Fail(Outcome::Login, error);
        if (!pg.HasSchema(has, &error))
            return Fail(Outcome::Lookup, error);
        if (!has)
            return Fail(Outcome::Lookup, "The KVB database was not found: " + m_server.DisplayName());
    }
    CAtomicFile target(file);
    if (!target.Create(&error))
        return Fail(Outcome::Work, "Failed to create Backup file: " + error);
    report.Status("Backing up the database...");
    report.Progress(10);
    // --format=custom is a form pg_restore can list and read. --no-password makes the tool fail
    // instead of prompting, as there may be nobody to answer when a script runs it.
    CChildResult dumped = RunChildProcess({PostgresTool("pg_dump"), "--format=custom", "--no-password",
                                           "--file=" + target.TempPath(), "--dbname=" + conninfo},
                                          [&] { return report.Cancelled(); });
    // Tested before the exit code, because a child ended by SIGTERM also looks like a failed one.
    if (dumped.cancelled)
        return Cancelled();
    if (!dumped.started || dumped.exitCode != 0)
        return Fail(Outcome::Work, "pg_dump failed: " + dumped.errors);
    report.Progress(0);
    report.Status("Verifying backup file...");
    report.Progress(50);
    CChildResult listed =
        RunChildProcess({PostgresTool("pg_restore"), "--list", target.TempPath()}, {}, true);
    if (!listed.started || listed.exitCode != 0 || !ListingIsKestrom(listed.output))
        return Fail(Outcome::Verify, file + ": the written backup does not read back: " + listed.errors);
    if (!target.Commit(&error))
        return Fail(Outcome::Work, "Failed to create Backup file: " + error);
    report.Progress(100);
    return {};
#endif
}

// Takes the locks before looking at the database and keeps them in scope to the end, final check
// included. The overwrite question comes only when a database exists, and an empty overwrite means
// replacing without asking. Until the backup has passed VerifyBackup, no restore step has begun.
CMaintenanceOutcome CDatabaseMaintenance::Restore(const std::string& file, CTaskReport& report,
                                                  const std::function<bool(const std::string&)>& overwrite)
{
    CSystemLocks locks(m_server.runFolder);
    std::string detail, error;
    switch (locks.TakeAll(&detail))
    {
    case CSystemLocks::Running:
        return Fail(Outcome::Refused, detail + " is running; stop the system first");
    case CSystemLocks::Unusable:
        return Fail(Outcome::LockFolder, detail);
    case CSystemLocks::Taken:
        break;
    }
    bool exists = false;
    if (!DatabaseExists(exists, &error))
        return Fail(Outcome::Login, error);
    if (exists && overwrite &&
        !overwrite("A copy of the database was found on the Server. Overwrite the Database?"))
        return Fail(Outcome::Declined, "the database already exists");
    if (!VerifyBackup(file, &error))
        return Fail(Outcome::Lookup, error);
    report.Status("Restoring the database...");
    Outcome done = m_server.IsPostgres() ? PostgresRestore(file, report) : SqliteRestore(file, report);
    if (!done.Ok())
        return done;
    if (!CheckRestored(&error))
        return Fail(Outcome::Verify, error);
    report.Progress(100);
    return {};
}

CMaintenanceOutcome CDatabaseMaintenance::SqliteRestore(const std::string& file, CTaskReport& report)
{
    const std::string path = m_server.SqlitePath();
    if (SameFile(file, path))
        return Fail(Outcome::Lookup, file + " is the database itself, not a backup of it");
    Lite src, dst;
    std::string error, mode;
    if (!src.Open(file, SQLITE_OPEN_READONLY, &error))
        return Fail(Outcome::Lookup, error);
    // The restored database holds password hashes: owner-only, whatever mode the file had.
    std::vector<std::string> notices;
    if (!SecureSqliteFiles(path, notices, error))
        return Fail(Outcome::Login, error);
    for (const std::string& notice : notices)
        report.Status(notice);
    if (!dst.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &error))
        return Fail(Outcome::Login, error);
    // The database's exclusive lock for the whole restore: nobody reads it half-way, and a
    // program that has it open (a write-ahead-log database is held shared by every connection)
    // refuses the restore. In exclusive locking mode the lock outlives the empty transaction.
    sqlite3_busy_timeout(dst.db, kSqliteLockWaitMs);
    if (!dst.Scalar("PRAGMA locking_mode=EXCLUSIVE", mode, &error))
        return Fail(Outcome::Login, path + ": " + error);
    // Takes the lock at once instead of at the first write, so a database in use is found out
    // before any page is copied.
    if (sqlite3_exec(dst.db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
    {
        const int code = sqlite3_extended_errcode(dst.db);
        error = sqlite3_errmsg(dst.db);
        // The low byte of an extended code is the primary one: SQLITE_BUSY_SNAPSHOT is 517, and
        // 517 & 0xff is 5, SQLITE_BUSY.
        if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED)
            return Fail(Outcome::Refused,
                        "the database " + path +
                            " is in use by another program; stop the programs that use it first");
        return Fail(Outcome::Login, path + ": " + error);
    }
    // The backup call refuses a destination with an open transaction, so this one is closed; the
    // lock itself stays.
    if (sqlite3_exec(dst.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return Fail(Outcome::Login, path + ": " + sqlite3_errmsg(dst.db));
    Outcome copied = CopyPages(dst.db, src.db, report, path);
    if (!copied.Ok())
        return copied;
    std::string result;
    if (!dst.Scalar("PRAGMA integrity_check", result, &error) || result != "ok")
        return Fail(Outcome::Verify, path + ": integrity check failed: " + result + error);
    return {};
}

CMaintenanceOutcome CDatabaseMaintenance::PostgresRestore(const std::string& file, CTaskReport& report)
{
#ifndef KESTROM_HAVE_POSTGRES
    (void)file;
    (void)report;
    return Fail(Outcome::Login, "this build has no PostgreSQL back end");
#else
    std::string conninfo, error;
    if (!PostgresConnInfo(conninfo, &error))
        return Fail(Outcome::Login, error);
    {
        // The block ends this session before psql starts, whose own check would otherwise count it
        // as another user of the database.
        Pg pg;
        std::string others;
        if (!pg.Connect(conninfo, &error))
            return Fail(Outcome::Login, error);
        // A session that has just closed (this tool's own lookups among them) may linger a moment.
        for (int attempt = 0;; ++attempt)
        {
            if (!pg.OtherSessions(others, &error))
                return Fail(Outcome::Login, error);
            // Gives up once attempt reaches 30, so there are at most 30 waits of 100 ms, about 3
            // seconds in all.
            if (others.empty() || attempt == 30)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!others.empty())
            return Fail(Outcome::Refused, "the database " + m_server.DisplayName() + " is in use (" + others +
                                              "); stop the programs that use it first");
    }
    report.Progress(10);
    // The backup as a script of Kestrom's schema alone: nothing of another schema is touched.
    CChildResult script = RunChildProcess(
        {PostgresTool("pg_restore"), "--no-owner", "--no-privileges",
         "--schema=" + std::string(kKestromSchema), "--file=-", file},
        [&] { return report.Cancelled(); }, true);
    if (script.cancelled)
        return Cancelled();
    // The script is complete in memory before psql starts, so a half-written one from a failed
    // pg_restore never reaches the database.
    if (!script.started || script.exitCode != 0)
        return Fail(Outcome::Work, "pg_restore failed: " + script.errors);
    report.Progress(40);
    // One transaction: the sessions check again, Kestrom's schema emptied, the backup's objects
    // and rows. A failure or a cancel leaves the database as it was. Objects belong to the
    // restoring login, which is the one the programs connect with.
    CChildResult restored = RunChildProcess(
        {PostgresTool("psql"), "--no-psqlrc", "--quiet", "--no-password", "--set=ON_ERROR_STOP=1",
         "--single-transaction", "--command=" + EmptySchemaSql(), "--file=-", "--dbname=" + conninfo},
        [&] { return report.Cancelled(); }, false, &script.output);
    if (restored.cancelled)
        return Cancelled();
    // ON_ERROR_STOP makes psql stop at the first failing statement and return non-zero; without it
    // psql would go on and could still end with 0.
    if (!restored.started || restored.exitCode != 0)
        return Fail(Outcome::Work, "the restore failed: " + restored.errors);
    return {};
#endif
}

// Runs after the copy has been committed, so it writes to the live database when an older schema
// is brought up to date. A negative result means failure in both calls.
bool CDatabaseMaintenance::CheckRestored(std::string* error)
{
    // The programs must be able to open it (older schemas are brought up to date here) and
    // read their build.
    CDbConnection connection;
    if (connection.Open(m_server.dataSource, m_server.catalog) < 0)
    {
        if (error)
            *error = "the restored database does not open: " + connection.LastError();
        return false;
    }
    CProductDatabase db(connection);
    if (db.GetBuildInfo().status < 0)
    {
        if (error)
            *error = "the restored database does not answer: " + connection.LastError();
        return false;
    }
    return true;
}
