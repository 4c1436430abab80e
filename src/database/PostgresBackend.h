// PostgreSQL back end over libpq. The password never comes from the configuration: libpq reads
// it from the password file or the environment.
#pragma once

#include "DbBackend.h"

#include <map>

struct pg_conn;

class CPostgresBackend : public CDbBackend
{
public:
    ~CPostgresBackend() override;

    // uri: a postgresql:// connection URI without a password; catalog: the database name
    // (empty keeps the URI's own); stopFd: when it becomes readable the connect is given up (-1:
    // none).
    DbStatus Open(const std::string& uri, const std::string& catalog, int stopFd = -1);

    DbStatus Execute(const std::string& sql, const std::vector<DbParam>& params, DbRows* rows) override;
    DbStatus Begin() override;
    DbStatus Commit() override;
    void Rollback() override;
    DbStatus Command(const std::string& sql) override { return Simple(sql.c_str()); }
    DbStatus LockSchema() override;
    const char* AutoIdType() const override { return "SERIAL PRIMARY KEY"; }
    const char* Name() const override { return "PostgreSQL"; }
    std::string LastError() const override { return m_lastError; }

    // True when the URI is a PostgreSQL connection URI.
    static bool IsUri(const std::string& dataSource);

private:
    DbStatus Simple(const char* sql);
    // False, with m_conn gone, when stopFd became readable or the server stopped answering.
    bool ConnectUnlessStopped(const char* const* keys, const char* const* values, int stopFd);
    bool EnsureConnected();

    pg_conn* m_conn = nullptr;
    std::map<std::string, std::string> m_prepared; // statement text -> prepared name
    std::string m_lastError;
    bool m_inTransaction = false;
    bool m_retrying = false;
};
