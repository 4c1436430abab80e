// SQLite back end: one file, WAL journal so readers and one writer of several programs can share
// it, a busy time-out so a second writer waits instead of failing.
#pragma once

#include "DbBackend.h"

#include <map>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

class CSqliteBackend : public CDbBackend
{
public:
    ~CSqliteBackend() override;

    // Opens (creating when missing) the file; busy time-out in milliseconds.
    DbStatus Open(const std::string& path, int busyTimeoutMs);

    DbStatus Execute(const std::string& sql, const std::vector<DbParam>& params, DbRows* rows) override;
    DbStatus Begin() override;
    DbStatus Commit() override;
    void Rollback() override;
    DbStatus Command(const std::string& sql) override { return Simple(sql.c_str()); }
    DbStatus LockSchema() override { return DB_S_OK; } // Begin already holds the write lock
    const char* AutoIdType() const override { return "INTEGER PRIMARY KEY AUTOINCREMENT"; }
    const char* Name() const override { return "SQLite"; }
    std::string LastError() const override { return m_lastError; }

private:
    DbStatus Fail(int rc);
    DbStatus Simple(const char* sql);
    sqlite3_stmt* Prepared(const std::string& sql, int* rc);

    sqlite3* m_db = nullptr;
    std::map<std::string, sqlite3_stmt*> m_statements;
    std::string m_lastError;
};
