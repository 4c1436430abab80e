/*
 * Runs the database layer's statements on a PostgreSQL server through libpq. Open checks the URI
 * and connects; Execute numbers the placeholders, prepares each statement text once per session,
 * binds the values and copies the result out as text. Begin, Commit and Rollback keep
 * m_inTransaction, which decides what a dropped link means: outside a transaction Execute
 * reconnects and repeats the statement once, inside one the statement fails. m_prepared describes
 * the current session, so EnsureConnected empties it whenever it resets the link.
 */
#include "PostgresBackend.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>

namespace
{
// The server's fixed type numbers for int8 and text, declared at prepare time so that it need not
// infer them.
constexpr unsigned kInt8Oid = 20;
constexpr unsigned kTextOid = 25;

// '?' placeholders become $1, $2, ... (the layer's statements hold no '?' in literals).
std::string Numbered(const std::string& sql)
{
    std::string out;
    int n = 0;
    for (char c : sql)
    {
        if (c == '?')
        {
            out += '$';
            // Numbers run from 1 in order of appearance, the order of params: "a = ? AND b = ?"
            // becomes "a = $1 AND b = $2".
            out += std::to_string(++n);
        }
        else
            out += c;
    }
    return out;
}
} // namespace

CPostgresBackend::~CPostgresBackend()
{
    if (m_conn)
        PQfinish(m_conn);
}

bool CPostgresBackend::IsUri(const std::string& dataSource)
{
    return dataSource.rfind("postgresql://", 0) == 0 || dataSource.rfind("postgres://", 0) == 0;
}

DbStatus CPostgresBackend::Open(const std::string& uri, const std::string& catalog, int stopFd)
{
    char* parseError = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &parseError);
    if (!options)
    {
        m_lastError = std::string("invalid PostgreSQL data source: ") + (parseError ? parseError : "");
        // libpq allocated the message, so it is freed here once copied.
        PQfreemem(parseError);
        return DB_E_INVALIDARG;
    }
    bool hasPassword = false;
    // A password keyword with an empty value counts as no password.
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val)
            hasPassword = true;
    PQconninfoFree(options);
    if (hasPassword)
    {
        m_lastError = "the PostgreSQL data source must not hold a password; use the libpq password file "
                      "(~/.pgpass or PGPASSFILE) or PGPASSWORD";
        return DB_E_INVALIDARG;
    }
    // dbname stands here twice on purpose: libpq expands the first one as the whole URI, and the
    // later plain name overrides the database in it. With an empty catalog the second key is null
    // and ends the list early.
    const char* keys[] = {"dbname", catalog.empty() ? nullptr : "dbname", nullptr};
    const char* values[] = {uri.c_str(), catalog.empty() ? nullptr : catalog.c_str(), nullptr};
    if (stopFd < 0)
        m_conn = PQconnectdbParams(keys, values, 1);
    else if (!ConnectUnlessStopped(keys, values, stopFd))
        return DB_E_FAIL;
    // Failures of both ways of connecting arrive here, since ConnectUnlessStopped also answers
    // true for a connection that has gone bad.
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK)
    {
        m_lastError = m_conn ? PQerrorMessage(m_conn) : "out of memory";
        while (!m_lastError.empty() && m_lastError.back() == '\n')
            m_lastError.pop_back();
        return DB_E_FAIL;
    }
    return Simple("SET client_min_messages = warning");
}

bool CPostgresBackend::ConnectUnlessStopped(const char* const* keys, const char* const* values, int stopFd)
{
    // The connection made step by step, so that a server that never answers cannot hold a program
    // that is asked to stop; the URI's connect_timeout still bounds it.
    m_conn = PQconnectStartParams(keys, values, 1);
    // True means "not given up"; Open then reads the connection's state and reports the reason.
    if (!m_conn || PQstatus(m_conn) == CONNECTION_BAD)
        return true;
    // Without a positive connect_timeout, poll waits with no limit of its own.
    int timeoutMs = -1;
    if (PQconninfoOption* options = PQconninfo(m_conn))
    {
        // A value of 1 is raised to 2, giving 2000 ms; 5 gives 5000 ms.
        for (PQconninfoOption* o = options; o->keyword; ++o)
            if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val && std::atoi(o->val) > 0)
                timeoutMs = std::max(2, std::atoi(o->val)) * 1000;
        PQconninfoFree(options);
    }
    // libpq requires the first wait to be for writing, as if PQconnectPoll had just asked for it.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED)
    {
        const short want = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        // The socket is asked for again in each round because libpq may replace it between polls,
        // for example when it tries the next address.
        pollfd fds[2] = {{PQsocket(m_conn), want, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // A stop request wins even when the server's socket is ready at the same moment.
        if (ready <= 0 || fds[1].revents != 0)
        {
            if (fds[1].revents != 0)
                m_lastError = "stopped while connecting to the PostgreSQL server";
            else if (ready == 0)
                m_lastError = "the PostgreSQL server did not answer within connect_timeout";
            else
                m_lastError = std::string("cannot wait for the PostgreSQL server: ") + std::strerror(errno);
            PQfinish(m_conn);
            // Cleared so that the destructor does not finish the connection twice and Execute
            // answers DB_E_NOTOPEN.
            m_conn = nullptr;
            return false;
        }
        state = PQconnectPoll(m_conn);
    }
    return true;
}

// Appends to rows without clearing it, and touches it only after the statement succeeded, so a
// repeated attempt adds nothing twice.
DbStatus CPostgresBackend::Execute(const std::string& sql, const std::vector<DbParam>& params, DbRows* rows)
{
    if (!m_conn)
        return DB_E_NOTOPEN;
    // A reconnect inside a transaction would lose its earlier work and run the rest outside it, so
    // the link is mended only between transactions.
    if (!m_inTransaction && !EnsureConnected())
        return DB_E_FAIL;
    auto it = m_prepared.find(sql);
    std::vector<unsigned> types;
    // Sized in advance so that the strings never move: values keeps pointers into them until the
    // statement has run.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size());
    for (size_t i = 0; i < params.size(); ++i)
    {
        if (const auto* n = std::get_if<int64_t>(&params[i]))
        {
            types.push_back(kInt8Oid);
            texts[i] = std::to_string(*n);
            values[i] = texts[i].c_str();
        }
        else if (const auto* s = std::get_if<std::string>(&params[i]))
        {
            types.push_back(kTextOid);
            values[i] = s->c_str();
        }
        else
        {
            // Type 0 lets the server infer the type of a NULL from its place in the statement.
            types.push_back(0);
            values[i] = nullptr;
        }
    }
    if (it == m_prepared.end())
    {
        std::string name = "k"; // appended: GCC 12 warns falsely on a literal + string
        name += std::to_string(m_prepared.size() + 1);
        PGresult* prep =
            PQprepare(m_conn, name.c_str(), Numbered(sql).c_str(), static_cast<int>(types.size()),
                      reinterpret_cast<const Oid*>(types.data()));
        bool ok = PQresultStatus(prep) == PGRES_COMMAND_OK;
        if (!ok && PQstatus(m_conn) == CONNECTION_BAD && !m_inTransaction && !m_retrying)
        {
            // The link dropped before a statement new to this session: the same as under one.
            PQclear(prep);
            // The inner call finds the link bad, reconnects and prepares afresh. The flag stops it
            // from retrying in turn, so a server that stays away costs one repeat.
            m_retrying = true;
            DbStatus again = Execute(sql, params, rows);
            m_retrying = false;
            return again;
        }
        if (!ok)
        {
            m_lastError = PQresultErrorMessage(prep);
            PQclear(prep);
            return DB_E_FAIL;
        }
        PQclear(prep);
        it = m_prepared.emplace(sql, name).first;
    }
    PGresult* res = PQexecPrepared(m_conn, it->second.c_str(), static_cast<int>(values.size()), values.data(),
                                   nullptr, nullptr, 0);
    ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && PQstatus(m_conn) == CONNECTION_BAD &&
        !m_inTransaction && !m_retrying)
    {
        // The link dropped under a single statement: connect again and run it once more.
        PQclear(res);
        m_retrying = true;
        DbStatus again = Execute(sql, params, rows);
        m_retrying = false;
        return again;
    }
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
    {
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        DbStatus status = DB_E_FAIL;
        // SQLSTATE class 23 covers constraint violations, such as 23505 for a duplicate key. The
        // error text is left empty because callers supply their own.
        if (state && state[0] == '2' && state[1] == '3')
        {
            m_lastError.clear();
            status = DB_E_INTEGRITYVIOLATION;
        }
        else
        {
            m_lastError = PQresultErrorMessage(res);
            while (!m_lastError.empty() && m_lastError.back() == '\n')
                m_lastError.pop_back();
        }
        PQclear(res);
        return status;
    }
    if (rows)
    {
        int n = PQntuples(res), columns = PQnfields(res);
        for (int r = 0; r < n; ++r)
        {
            DbRow row;
            for (int c = 0; c < columns; ++c)
            {
                // Keeps NULL apart from an empty string, which PQgetvalue alone would not.
                if (PQgetisnull(res, r, c))
                    row.emplace_back(std::nullopt);
                else
                    row.emplace_back(
                        std::string(PQgetvalue(res, r, c), static_cast<size_t>(PQgetlength(res, r, c))));
            }
            rows->push_back(std::move(row));
        }
    }
    PQclear(res);
    return DB_S_OK;
}

DbStatus CPostgresBackend::Simple(const char* sql)
{
    PGresult* res = PQexec(m_conn, sql);
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
    if (!ok)
        m_lastError = PQresultErrorMessage(res);
    PQclear(res);
    return ok ? DB_S_OK : DB_E_FAIL;
}

bool CPostgresBackend::EnsureConnected()
{
    // A server restart or a dropped link: connect again (prepared statements went with the old
    // session).
    if (PQstatus(m_conn) == CONNECTION_OK)
        return true;
    PQreset(m_conn);
    // Without this, Execute would use statement names that the new session does not know.
    m_prepared.clear();
    if (PQstatus(m_conn) == CONNECTION_OK && Simple("SET client_min_messages = warning") == DB_S_OK)
        return true;
    m_lastError = PQerrorMessage(m_conn);
    return false;
}

DbStatus CPostgresBackend::Begin()
{
    if (!EnsureConnected())
        return DB_E_FAIL;
    DbStatus s = Simple("BEGIN");
    m_inTransaction = s == DB_S_OK;
    return s;
}

DbStatus CPostgresBackend::Commit()
{
    // Cleared before the answer is known, so a later statement may reconnect even after a failed
    // COMMIT.
    m_inTransaction = false;
    PGresult* res = PQexec(m_conn, "COMMIT");
    DbStatus status = DB_S_OK;
    if (PQresultStatus(res) != PGRES_COMMAND_OK)
    {
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        // Deferred constraints are checked only at COMMIT, so a violation can first show here.
        status = state && state[0] == '2' && state[1] == '3' ? DB_E_INTEGRITYVIOLATION : DB_E_FAIL;
        m_lastError = status == DB_E_FAIL ? PQresultErrorMessage(res) : "";
    }
    PQclear(res);
    return status;
}

void CPostgresBackend::Rollback()
{
    // After a COMMIT the server has already ended, the state is idle and no ROLLBACK is sent.
    if (m_conn && PQtransactionStatus(m_conn) != PQTRANS_IDLE)
        PQclear(PQexec(m_conn, "ROLLBACK"));
    m_inTransaction = false;
}

// Must be called inside a transaction: the server holds this lock until the transaction ends, and
// outside one it would be gone as soon as the statement finished.
DbStatus CPostgresBackend::LockSchema()
{
    // One fixed key: every program that creates or migrates the schema waits for the others.
    return Simple("SELECT pg_advisory_xact_lock(7226014)");
}
