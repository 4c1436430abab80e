// The product database connection: SQLite (a file, the default) or PostgreSQL (a server named
// by a connection URI). One connection is used by one thread at a time: every call and every
// transaction holds the connection's lock.
#pragma once

#include "DbBackend.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct CDbOpenOptions
{
    // Password of the first "admin" account when the database is created; empty: generated and
    // shown once (GeneratedPasswords).
    std::string initialAdminPassword;
    // Password of the first "ecmg" account, the same way.
    std::string initialEcmgPassword;
    int busyTimeoutMs = 10000;
    // PBKDF2 iterations for new password hashes (tests lower it).
    int hashIterations = 120000;
    // False: a database without Kestrom's tables is refused instead of created (a program that
    // only reads it must not make one whose first passwords nobody would see).
    bool create = true;
    // Readable once the program is asked to stop (an Event's descriptor): a connect or a busy
    // wait of the open then gives up. -1: none.
    int stopFd = -1;
};

class CDbConnection
{
public:
    CDbConnection();
    ~CDbConnection();
    CDbConnection(const CDbConnection&) = delete;
    CDbConnection& operator=(const CDbConnection&) = delete;

    // dataSource and catalog as in the configuration's Database element: a PostgreSQL URI names
    // a server and catalog the database; anything else is a SQLite file (see docs/database.md).
    // Creates or migrates the schema. Failure: negative, with the reason in LastError().
    DbStatus Open(const std::string& dataSource, const std::string& catalog,
                  const CDbOpenOptions& options = {});
    void Close();
    bool IsOpen() const { return m_backend != nullptr; }
    std::string LastError() const;
    const char* BackendName() const;
    const CDbOpenOptions& Options() const { return m_options; }

    // Which back end a data source names, and the SQLite file it means (see Open).
    static bool IsPostgresSource(const std::string& dataSource);
    static std::string SqlitePath(const std::string& dataSource, const std::string& catalog);
    // The database as an error names it: the SQLite file's absolute path, or the PostgreSQL
    // catalog and server (never a password).
    static std::string Describe(const std::string& dataSource, const std::string& catalog);

    // What the open found wrong about the database files and mended, such as a mode that let other
    // users read them; the program tells each (they hold no secret).
    const std::vector<std::string>& Notices() const { return m_notices; }

    // Passwords generated while creating the database ("admin", "ecmg"); empty unless this open
    // created it. The program shows them once; they are never logged.
    const std::vector<std::pair<std::string, std::string>>& GeneratedPasswords() const { return m_generated; }

    // One statement outside a transaction (the lock is taken for it).
    DbStatus Execute(const std::string& sql, const std::vector<DbParam>& params = {}, DbRows* rows = nullptr);

    // Runs body inside one write transaction under the lock; body's failure (negative) rolls
    // everything back. A positive or zero result commits. Called inside another transaction's
    // body it runs in a savepoint: its failure or refusal undoes only its own work, and the
    // outer transaction decides what stays.
    DbStatus Transaction(const std::function<DbStatus(CDbBackend&)>& body);

    // Runs body under the lock without a transaction (reads of several statements).
    DbStatus Read(const std::function<DbStatus(CDbBackend&)>& body);

    // Statements on an already locked backend (inside Transaction bodies).
    static DbStatus Exec(CDbBackend& db, const std::string& sql, const std::vector<DbParam>& params = {},
                         DbRows* rows = nullptr);

private:
    DbStatus Record(DbStatus status);
    DbStatus Nested(const std::function<DbStatus(CDbBackend&)>& body);

    mutable std::recursive_mutex m_lock;
    std::unique_ptr<CDbBackend> m_backend;
    CDbOpenOptions m_options;
    std::vector<std::pair<std::string, std::string>> m_generated;
    std::vector<std::string> m_notices;
    std::string m_openError;
    int m_depth = 0; // open transactions of this connection (nested ones are savepoints)
};

// Error records of the calling thread's last failed database call (the descriptions that the
// fault text is built from). Empty after a constraint violation or a success.
const std::vector<std::string>& DbThreadErrorRecords();
void DbSetThreadErrorRecords(std::vector<std::string> records);
