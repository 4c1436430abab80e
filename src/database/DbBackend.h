// One back end of the database connection: SQLite or PostgreSQL.
#pragma once

#include "DbTypes.h"

#include <string>
#include <vector>

class CDbBackend
{
public:
    virtual ~CDbBackend() = default;

    // Runs one statement with '?' placeholders; rows (if any) go to *rows.
    virtual DbStatus Execute(const std::string& sql, const std::vector<DbParam>& params, DbRows* rows) = 0;
    // Begins a transaction that will write (SQLite takes the write lock at once).
    virtual DbStatus Begin() = 0;
    virtual DbStatus Commit() = 0;
    virtual void Rollback() = 0;
    // A statement without parameters or rows that cannot be prepared (savepoints).
    virtual DbStatus Command(const std::string& sql) = 0;
    // Serialises schema creation between processes for the rest of the transaction.
    virtual DbStatus LockSchema() = 0;
    // The column type text of an automatically numbered key.
    virtual const char* AutoIdType() const = 0;
    virtual const char* Name() const = 0;
    // The back end's message for the last failure; empty for constraint violations.
    virtual std::string LastError() const = 0;
};
