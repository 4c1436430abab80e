// Backup and restore of the whole product database. SQLite: the online backup API into a
// temporary file that is checked (integrity check, the schema's own table) and then renamed
// into place; a restore copies a checked backup into the live file with the same API, in one
// transaction under the database's exclusive lock. PostgreSQL: pg_dump in its custom format; a
// restore runs the backup's script (pg_restore) through psql in one transaction that first drops
// what Kestrom's schema holds, so the database becomes exactly the backed-up one; both tools run
// from argument vectors.
#pragma once

#include "PellormServer.h"
#include "TaskReport.h"

#include <functional>
#include <string>

struct CMaintenanceOutcome
{
    // Where a task stopped; None when it ran through.
    enum Phase
    {
        None,
        Refused,    // the system runs, or others use the database (error says which)
        LockFolder, // the system's lock folder cannot be used (error says why)
        Login,      // the database server or file cannot be opened
        Lookup,     // the database is not there (backup), or the backup file is not one (restore)
        Work,       // the backup or the restore itself
        Verify,     // the written backup does not check out, or the restored database does not open
        Declined    // the operator kept the existing database
    };
    Phase phase = None;
    bool cancelled = false;
    std::string error;
    bool Ok() const { return phase == None && !cancelled; }
};

class CDatabaseMaintenance
{
public:
    explicit CDatabaseMaintenance(CPellormServer server) : m_server(std::move(server)) {}

    // Writes the whole database into file, replacing it only once the copy checks out.
    CMaintenanceOutcome Backup(const std::string& file, CTaskReport& report);

    // Checks a backup file: readable, a whole database of this system.
    bool VerifyBackup(const std::string& file, std::string* error);

    // Replaces the database with the backup in file. Refused while Administrator, Corvane or
    // Brenmoor run (their locks are held for the restore's duration) and while other sessions use
    // the database. When a database is there, overwrite(question) decides; without it the
    // restore goes on.
    CMaintenanceOutcome Restore(const std::string& file, CTaskReport& report,
                                const std::function<bool(const std::string&)>& overwrite);

    // True when the server holds this system's database (the SQLite file, or the schema in the
    // PostgreSQL catalog); false with the reason when it cannot be reached.
    bool DatabaseExists(bool& exists, std::string* error);

    // libpq keyword/value connection text for the server's catalog (PostgreSQL only).
    bool PostgresConnInfo(std::string& conninfo, std::string* error) const;

private:
    CMaintenanceOutcome SqliteBackup(const std::string& file, CTaskReport& report);
    CMaintenanceOutcome PostgresBackup(const std::string& file, CTaskReport& report);
    CMaintenanceOutcome SqliteRestore(const std::string& file, CTaskReport& report);
    CMaintenanceOutcome PostgresRestore(const std::string& file, CTaskReport& report);
    bool CheckRestored(std::string* error);

    CPellormServer m_server;
};

// Directory of the PostgreSQL client tools: KESTROM_PG_BINDIR, else found on PATH.
std::string PostgresTool(const char* name);
