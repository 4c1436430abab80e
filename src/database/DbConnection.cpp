/*
 * Runs statements on one SQLite or PostgreSQL back end, chosen by the form of the data source.
 * Open connects, then creates or migrates the schema in a transaction, and cleans up what a failed
 * creation left. Afterwards Execute, Read and Transaction work under one recursive lock, with
 * transactions inside a transaction turned into savepoints. A negative status means failure; its
 * text is kept per thread, so threads sharing the connection do not see each other's errors. Calls
 * other than Open need an open back end, and Execute, Read and Transaction answer DB_E_NOTOPEN
 * without one.
 */
#include "DbConnection.h"

#ifdef KESTROM_HAVE_POSTGRES
#include "PostgresBackend.h"
#endif
#include "Schema.h"
#include "SqliteBackend.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <tuple>
#include <unistd.h>

namespace
{
// Belongs to the thread and not to a connection: with two connections used on one thread, the
// later call decides what is here.
thread_local std::vector<std::string> t_errorRecords;

bool EndsWith(const std::string& s, const char* tail)
{
    // The length is compared first, because the subtraction would wrap around for a text shorter
    // than the tail.
    std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}
} // namespace

// The reference points at the calling thread's live list, which its next database call rewrites;
// copy it to keep it.
const std::vector<std::string>& DbThreadErrorRecords()
{
    return t_errorRecords;
}
void DbSetThreadErrorRecords(std::vector<std::string> records)
{
    t_errorRecords = std::move(records);
}

// The whole cell must be a number: "42" gives 42, while "42x", an empty text and NULL give the
// fallback.
int64_t DbInt(const std::optional<std::string>& cell, int64_t fallback)
{
    if (!cell || cell->empty())
        return fallback;
    char* end = nullptr;
    long long v = std::strtoll(cell->c_str(), &end, 10);
    return end && *end == '\0' ? v : fallback;
}

// NULL and an empty text become the same; where the difference matters, test the cell itself.
std::string DbText(const std::optional<std::string>& cell)
{
    return cell ? *cell : std::string();
}

CDbConnection::CDbConnection() = default;
CDbConnection::~CDbConnection()
{
    Close();
}

DbStatus CDbConnection::Open(const std::string& dataSource, const std::string& catalog,
                             const CDbOpenOptions& options)
{
    // The mutex is recursive because Open calls Close and Transaction, which both take it again.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    Close();
    m_options = options;
    // The first passwords may also come from the environment of the program that creates it.
    if (m_options.initialAdminPassword.empty())
        if (const char* v = std::getenv("KESTROM_INITIAL_ADMIN_PASSWORD"))
            m_options.initialAdminPassword = v;
    if (m_options.initialEcmgPassword.empty())
        if (const char* v = std::getenv("KESTROM_INITIAL_ECMG_PASSWORD"))
            m_options.initialEcmgPassword = v;
    // Results of an earlier Open are dropped, so that generated passwords, notices and errors
    // belong to this one only.
    m_generated.clear();
    m_notices.clear();
    m_openError.clear();
    DbStatus status;
    // A plain pointer beside the owning m_backend, needed to reach SetStopFd after the open. It
    // dangles once m_backend is reset, so it is used only on the success path.
    CSqliteBackend* sqlite = nullptr;
    // The files a failed creation made are taken away again (a full disk leaves a database of
    // one page and its shared-memory file): the next start creates it whole.
    std::vector<std::string> made;
    if (IsPostgresSource(dataSource))
    {
#ifndef KESTROM_HAVE_POSTGRES
        m_openError = "this build has no PostgreSQL back end";
        return Record(DB_E_FAIL);
#else
        auto pg = std::make_unique<CPostgresBackend>();
        // The back end is handed to m_backend only when it opened; on failure its message must be
        // copied before it is destroyed.
        status = pg->Open(dataSource, catalog, options.stopFd);
        if (status < 0)
            m_openError = pg->LastError();
        else
            m_backend = std::move(pg);
#endif
    }
    else
    {
        std::string path = SqlitePath(dataSource, catalog);
        // Not even an empty file is left by a program that may not create the database.
        if (!m_options.create && ::access(path.c_str(), F_OK) != 0)
        {
            // The text is set before Record, which falls back to m_openError while there is no
            // back end.
            m_openError = Describe(dataSource, catalog) +
                          ": holds no Kestrom database yet (there is no such file; "
                          "Administrator creates it)";
            return Record(DB_E_NOTOPEN);
        }
        // Files are listed only when the database file itself is missing, and only those not there
        // yet. An existing database, or a side file that was already present, is therefore never
        // deleted by removeMade.
        if (::access(path.c_str(), F_OK) != 0)
            for (const char* suffix : {"", "-wal", "-shm", "-journal"})
                if (::access((path + suffix).c_str(), F_OK) != 0)
                    made.push_back(path + suffix);
        auto lite = std::make_unique<CSqliteBackend>();
        status = lite->Open(path, options.busyTimeoutMs, options.stopFd);
        m_notices = lite->Notices();
        if (status < 0)
            m_openError = lite->LastError();
        else
        {
            sqlite = lite.get();
            m_backend = std::move(lite);
        }
    }
    // Every program that opens the database says which one failed: the operator may not know
    // which file or server the configuration names.
    const std::string name = Describe(dataSource, catalog);
    // The back end is released first so that its files are closed before they are unlinked.
    // Anything wanted from its LastError must be read before this runs.
    const auto removeMade = [&]
    {
        m_backend.reset();
        for (const std::string& file : made)
            ::unlink(file.c_str());
    };
    if (status < 0)
    {
        m_openError = name + ": " + m_openError;
        removeMade();
        return Record(status);
    }
    std::string refusal;
    // Creation or migration happens in one transaction, so a failure leaves no half-built schema.
    // Even an existing database passes through here on each open.
    status = Transaction([&](CDbBackend& db)
                         { return CSchema::CreateOrMigrate(db, m_options, m_generated, refusal); });
    std::string tooLong;
    // Keeps the first account that breaks the limit. The text is used only if the schema step also
    // answered DB_E_INVALIDARG.
    for (const auto& [account, given, setting] :
         {std::tuple{"admin", &m_options.initialAdminPassword, "KESTROM_INITIAL_ADMIN_PASSWORD"},
          std::tuple{"ecmg", &m_options.initialEcmgPassword, "KESTROM_INITIAL_ECMG_PASSWORD"}})
        if (tooLong.empty() && given->size() > CSchema::kMaxFirstPassword)
            tooLong = std::string("the first password of account \"") + account + "\" (" + setting +
                      ") is longer than " + std::to_string(CSchema::kMaxFirstPassword) +
                      " characters, which no login takes: the database was not created";
    // Nothing needs deleting here: without the create option a missing SQLite file has already
    // ended the open, so the list of made files is empty.
    if (status == DB_E_NOTOPEN && !m_options.create)
    {
        m_openError = name + ": holds no Kestrom database yet (Administrator creates it)";
        m_backend.reset();
    }
    else if (status == DB_E_INVALIDARG && !tooLong.empty())
    {
        m_openError = name + ": " + tooLong;
        removeMade();
    }
    else if (status < 0)
    {
        // Prefers the reason given by the schema code and else takes the back end's message, which
        // is gone after removeMade.
        m_openError =
            name + ": " + (refusal.empty() ? "schema creation failed: " + m_backend->LastError() : refusal);
        removeMade();
    }
    // The stop ends only the open's waits: once open, every statement waits its whole time-out.
    else if (sqlite)
        sqlite->SetStopFd(-1);
    return status;
}

bool CDbConnection::IsPostgresSource(const std::string& dataSource)
{
    return dataSource.rfind("postgresql://", 0) == 0 || dataSource.rfind("postgres://", 0) == 0;
}

std::string CDbConnection::SqlitePath(const std::string& dataSource, const std::string& catalog)
{
    // A file path, or a database server name ("(local)", as configuration files name the local
    // server) that means the catalog's file in the working directory.
    std::string path = dataSource;
    // With the catalog "Main", the source "(local)" becomes "Main.db"; with no catalog it becomes
    // "KESTROM_DB_2_0.db". "data/x" and "x.db" are taken as paths unchanged.
    if (path.empty() ||
        (path.find('/') == std::string::npos && !EndsWith(path, ".db") && !EndsWith(path, ".sqlite")))
        path = (catalog.empty() ? std::string("KESTROM_DB_2_0") : catalog) + ".db";
    return path;
}

std::string CDbConnection::Describe(const std::string& dataSource, const std::string& catalog)
{
    if (!IsPostgresSource(dataSource))
    {
        std::string path = SqlitePath(dataSource, catalog);
        // SqlitePath never returns an empty text, so the first character exists. If the working
        // directory cannot be read, the path stays relative.
        if (path[0] != '/')
            if (char* dir = ::getcwd(nullptr, 0))
            {
                // getcwd with a null buffer allocates the text itself, hence the free.
                path = std::string(dir) + "/" + path;
                std::free(dir);
            }
        // As the operator would type it: "./" and ".." steps taken out.
        return "database file '" + std::filesystem::path(path).lexically_normal().string() + "'";
    }
    // Shown without any password the URI may (wrongly) hold, in its authority or its parameters.
    std::string uri = dataSource;
    const size_t hostStart = uri.find("://") + 3;
    const size_t at = uri.find('@', hostStart);
    const size_t end = uri.find_first_of("/?", hostStart);
    if (at != std::string::npos && (end == std::string::npos || at < end))
        if (const size_t colon = uri.find(':', hostStart); colon != std::string::npos && colon < at)
            uri.erase(colon, at - colon);
    // Searched again after the erase above, which may have moved the positions. All parameters are
    // cut off, as any of them could carry a password.
    if (const size_t query = uri.find('?'); query != std::string::npos)
        uri.erase(query);
    return "PostgreSQL database '" + catalog + "' (" + uri + ")";
}

void CDbConnection::Close()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_backend.reset();
}

// The text of a failed Open comes first and outlives the back end. Open clears it at its start, so
// after a successful open the back end's own message is returned.
std::string CDbConnection::LastError() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_openError.empty() || !m_backend)
        return m_openError;
    return m_backend->LastError();
}

const char* CDbConnection::BackendName() const
{
    return m_backend ? m_backend->Name() : "none";
}

// Sets the thread's error list from a status and passes the status through. A constraint violation
// leaves the list empty, so callers recognise it by the status alone. Call it before running
// another statement, which could replace the back end's message.
DbStatus CDbConnection::Record(DbStatus status)
{
    if (status >= 0)
        t_errorRecords.clear();
    else if (status == DB_E_INTEGRITYVIOLATION)
        t_errorRecords.clear();
    else
    {
        std::string text = m_backend ? m_backend->LastError() : m_openError;
        t_errorRecords = text.empty() ? std::vector<std::string>{} : std::vector<std::string>{text};
    }
    return status;
}

// Takes no lock and leaves the thread's error list alone, unlike Execute.
DbStatus CDbConnection::Exec(CDbBackend& db, const std::string& sql, const std::vector<DbParam>& params,
                             DbRows* rows)
{
    return db.Execute(sql, params, rows);
}

// Called from inside a Transaction body on the same thread, it joins that transaction; other
// threads wait for the lock until the transaction ends.
DbStatus CDbConnection::Execute(const std::string& sql, const std::vector<DbParam>& params, DbRows* rows)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_backend)
    {
        t_errorRecords = {"the database is not open"};
        return DB_E_NOTOPEN;
    }
    return Record(m_backend->Execute(sql, params, rows));
}

// The body's status decides: DB_S_ROLLBACK undoes the work yet returns DB_S_OK, a negative status
// undoes it and is returned, and any other status commits and is returned as it is. The lock is
// held throughout, so keep bodies short.
DbStatus CDbConnection::Transaction(const std::function<DbStatus(CDbBackend&)>& body)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_backend)
    {
        t_errorRecords = {"the database is not open"};
        return DB_E_NOTOPEN;
    }
    // As the lock is held for the whole of a transaction, a depth above 0 can only mean that this
    // same thread is already inside one.
    if (m_depth > 0)
        return Nested(body);
    DbStatus status = m_backend->Begin();
    if (status < 0)
        return Record(status);
    // Lowers the depth on each way out, after the commit or rollback and before the lock is
    // released. A depth left too high would turn later transactions into savepoints with none
    // around them.
    struct Depth
    {
        int& d;
        explicit Depth(int& v) : d(v) { ++d; }
        ~Depth() { --d; }
    } depth(m_depth);
    try
    {
        status = body(*m_backend);
    }
    catch (const std::exception& e)
    {
        // Nothing half-done may stay behind an unexpected failure (out of memory, a parser).
        m_backend->Rollback();
        t_errorRecords = {std::string("unexpected failure: ") + e.what()};
        return DB_E_FAIL;
    }
    if (status == DB_S_ROLLBACK)
    {
        // The body answered a refusal: nothing it did stays.
        m_backend->Rollback();
        Record(DB_S_OK);
        return DB_S_OK;
    }
    if (status < 0)
    {
        // Recorded before the rollback, which could replace the message of the real failure.
        DbStatus recorded = Record(status);
        m_backend->Rollback();
        return recorded;
    }
    DbStatus committed = m_backend->Commit();
    if (committed < 0)
    {
        // A failed commit may leave the transaction open, so it is rolled back after its error has
        // been recorded.
        Record(committed);
        m_backend->Rollback();
        return committed;
    }
    Record(DB_S_OK);
    return status;
}

// Undoes or keeps only the body's own work; the outer transaction goes on in both cases, and its
// body must pass a failure on if everything is to be undone.
DbStatus CDbConnection::Nested(const std::function<DbStatus(CDbBackend&)>& body)
{
    // The depth makes the name unique among open savepoints: the first nested level is k_sp1, one
    // inside it k_sp2.
    const std::string name = "k_sp" + std::to_string(m_depth);
    DbStatus status = m_backend->Command("SAVEPOINT " + name);
    if (status < 0)
        return Record(status);
    ++m_depth;
    // ROLLBACK TO undoes the changes but keeps the savepoint itself, so it is released as well.
    auto undo = [&]
    {
        m_backend->Command("ROLLBACK TO SAVEPOINT " + name);
        m_backend->Command("RELEASE SAVEPOINT " + name);
    };
    try
    {
        status = body(*m_backend);
    }
    catch (const std::exception& e)
    {
        --m_depth;
        undo();
        t_errorRecords = {std::string("unexpected failure: ") + e.what()};
        return DB_E_FAIL;
    }
    --m_depth;
    if (status == DB_S_ROLLBACK)
    {
        undo();
        Record(DB_S_OK);
        return DB_S_OK;
    }
    if (status < 0)
    {
        DbStatus recorded = Record(status);
        undo();
        return recorded;
    }
    // Releasing only merges the changes into the outer transaction; a later rollback there still
    // undoes them.
    DbStatus released = m_backend->Command("RELEASE SAVEPOINT " + name);
    if (released < 0)
        return Record(released);
    Record(DB_S_OK);
    return status;
}

// Holds the lock over several statements so that no other thread on this connection comes between
// them. No transaction is begun: nothing is rolled back on failure, and DB_S_ROLLBACK has no
// effect here.
DbStatus CDbConnection::Read(const std::function<DbStatus(CDbBackend&)>& body)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_backend)
    {
        t_errorRecords = {"the database is not open"};
        return DB_E_NOTOPEN;
    }
    return Record(body(*m_backend));
}
