// SQLite back end: one file, WAL journal so readers and one writer of several programs can share
// it, a busy time-out so a second writer waits instead of failing.
#pragma once

#include "DbBackend.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The database holds password hashes: its file, and the -wal and -shm files beside it, are for the
// system's own user alone. Creates the file owner-only when it is missing and narrows each of the
// three that is wider; notices gets one line per file narrowed (or that could not be), for the
// program to tell. False, with error, only when the file can be neither opened nor created.
bool SecureSqliteFiles(const std::string& path, std::vector<std::string>& notices, std::string& error);

class CSqliteBackend : public CDbBackend
{
public:
    ~CSqliteBackend() override;

    // Opens (creating when missing) the file; busy time-out in milliseconds; stopFd as below.
    DbStatus Open(const std::string& path, int busyTimeoutMs, int stopFd = -1);
    // While stopFd (>= 0) is readable, waits for a busy file end at once instead of after the
    // time-out; -1 gives every wait its whole time-out again.
    void SetStopFd(int stopFd);

    DbStatus Execute(const std::string& sql, const std::vector<DbParam>& params, DbRows* rows) override;
    DbStatus Begin() override;
    DbStatus Commit() override;
    void Rollback() override;
    DbStatus Command(const std::string& sql) override { return Simple(sql.c_str()); }
    DbStatus LockSchema() override { return DB_S_OK; } // Begin already holds the write lock
    const char* AutoIdType() const override { return "INTEGER PRIMARY KEY AUTOINCREMENT"; }
    const char* Name() const override { return "SQLite"; }
    std::string LastError() const override { return m_lastError; }
    // What Open found and changed about the files' modes (SecureSqliteFiles).
    const std::vector<std::string>& Notices() const { return m_notices; }

private:
    DbStatus Fail(int rc);
    DbStatus Simple(const char* sql);
    sqlite3_stmt* Prepared(const std::string& sql, int* rc);
    static int BusyWait(void* self, int attempts);

    sqlite3* m_db = nullptr;
    std::map<std::string, sqlite3_stmt*> m_statements;
    std::string m_lastError;
    std::vector<std::string> m_notices;
    int m_busyTimeoutMs = 0;
    int m_stopFd = -1;
    std::chrono::steady_clock::time_point m_busySince;
};
