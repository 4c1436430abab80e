/*
 * Runs SQL against one SQLite file through cached prepared statements, after narrowing the file's
 * mode to its owner. Open must succeed first: it sets up the connection, the journal mode and the
 * waiting rule that later calls rely on. Statements with parameters go through Execute and
 * Prepared; plain commands, Begin and Commit go through Simple. Both paths turn SQLite's result
 * codes into a status in Fail, which keeps the text for LastError. A wait for a locked file ends
 * at the time-out or once the stop descriptor is readable.
 */
#include "SqliteBackend.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Narrows one open file to its owner's bits; a line for notices when it was wider.
void NarrowToOwner(int fd, const std::string& path, std::vector<std::string>& notices)
{
    struct stat st
    {
    };
    // Nothing is done when the mode cannot be read, the file is not a regular one, or group and
    // others have no bits: 0600 passes untouched.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0)
        return;
    const unsigned before = st.st_mode & 07777;
    // Keeps the owner's bits and drops the rest, set-id and sticky bits included: 0644 becomes
    // 0600, 0755 becomes 0700.
    const unsigned after = before & 0700;
    char text[64];
    if (::fchmod(fd, after) == 0)
    {
        std::snprintf(text, sizeof text, "was mode %04o: narrowed to %04o", before, after);
        notices.push_back(path + " " + text + " (it holds password hashes)");
    }
    else
    {
        std::snprintf(text, sizeof text, "is mode %04o and cannot be narrowed: ", before);
        notices.push_back(path + " " + text + std::strerror(errno));
    }
}
} // namespace

bool SecureSqliteFiles(const std::string& path, std::vector<std::string>& notices, std::string& error)
{
    // Made here, owner-only, before SQLite would make it with its wider default; the journal files
    // SQLite makes later take the database file's mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    // A file that may be read but not written still opens here, so that Open can go on and refuse
    // it with the full reason.
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        error = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    NarrowToOwner(fd, path, notices);
    ::close(fd);
    for (const char* suffix : {"-wal", "-shm"})
    {
        const std::string companion = path + suffix;
        // Without O_CREAT a missing companion is just skipped. O_NOFOLLOW refuses a symlink in its
        // place, and O_NONBLOCK keeps a pipe of that name from blocking the open.
        fd = ::open(companion.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        NarrowToOwner(fd, companion, notices);
        ::close(fd);
    }
    return true;
}

CSqliteBackend::~CSqliteBackend()
{
    // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while one is
    // left, and the connection would stay open.
    for (auto& [text, stmt] : m_statements)
        sqlite3_finalize(stmt);
    if (m_db)
        sqlite3_close(m_db);
}

DbStatus CSqliteBackend::Fail(int rc)
{
    // The low byte is the primary code, whatever the extended one says: a unique violation, 2067
    // (0x813), gives 0x13, which is 19, SQLITE_CONSTRAINT. The status alone tells the caller, so
    // the text is cleared.
    if ((rc & 0xff) == SQLITE_CONSTRAINT)
    {
        m_lastError.clear();
        return DB_E_INTEGRITYVIOLATION;
    }
    m_lastError = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
    // SQLite says "disk I/O error" for a full disk met while growing its shared-memory file: the
    // system's own reason names the cause.
    const int primary = rc & 0xff;
    if (m_db && (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN))
    {
        const int system = sqlite3_system_errno(m_db);
        if (system == ENOSPC || system == EDQUOT)
            m_lastError =
                std::string("the disk is full: ") + std::strerror(system) + " (SQLite: " + m_lastError + ")";
        else if (system != 0)
            m_lastError += std::string(" (") + std::strerror(system) + ")";
    }
    return DB_E_FAIL;
}

DbStatus CSqliteBackend::Open(const std::string& path, int busyTimeoutMs, int stopFd)
{
    m_notices.clear();
    if (!SecureSqliteFiles(path, m_notices, m_lastError))
        return DB_E_FAIL;
    // SQLite usually hands out a handle even when opening fails; it stays in m_db for the message
    // below and for the destructor to close. NOMUTEX leaves locking to the caller: one thread at a
    // time may use the connection.
    int rc = sqlite3_open_v2(path.c_str(), &m_db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
    {
        m_lastError = std::string("cannot open it: ") + (m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
        return DB_E_FAIL;
    }
    // SQLite opens a file it may not write read-only without a word, and every later write
    // fails: the programs write to their database, so that is refused here with its reason.
    if (sqlite3_db_readonly(m_db, "main") == 1)
    {
        std::string why = ::access(path.c_str(), W_OK) != 0 ? std::strerror(errno) : "opened read-only";
        struct stat st
        {
        };
        if (::stat(path.c_str(), &st) == 0)
        {
            char mode[64];
            std::snprintf(mode, sizeof mode, "; mode %04o, owner uid %u",
                          static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid));
            why += mode;
        }
        m_lastError = "it is read-only to this program (" + why +
                      "), and the programs write to their database: give it write permission";
        return DB_E_FAIL;
    }
    // Set before SetStopFd, which passes it to SQLite or leaves it for BusyWait to read.
    m_busyTimeoutMs = busyTimeoutMs;
    SetStopFd(stopFd);
    sqlite3_extended_result_codes(m_db, 1);
    // Switching a new file to WAL needs it alone for a moment and does not wait through the busy
    // handler: a program that opens it while another one creates it tries again, within the
    // same time-out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
    // poll ignores a negative descriptor, so with -1 each call is a plain 10 ms pause; a readable
    // one ends the loop with rc still SQLITE_BUSY.
    pollfd stop{stopFd, POLLIN, 0};
    while ((rc = sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr)) == SQLITE_BUSY &&
           std::chrono::steady_clock::now() < deadline && ::poll(&stop, 1, 10) <= 0)
    {
    }
    if (rc != SQLITE_OK)
        return Fail(rc);
    // SQLite keeps both settings per connection, so each Open has to repeat them. With WAL, NORMAL
    // may lose the last commits in a power cut but keeps the file consistent.
    if (Simple("PRAGMA foreign_keys=ON") != DB_S_OK || Simple("PRAGMA synchronous=NORMAL") != DB_S_OK)
        return DB_E_FAIL;
    return DB_S_OK;
}

void CSqliteBackend::SetStopFd(int stopFd)
{
    m_stopFd = stopFd;
    // A connection has one busy handler, and sqlite3_busy_timeout installs its own, so either call
    // replaces the other.
    if (stopFd < 0)
        sqlite3_busy_timeout(m_db, m_busyTimeoutMs);
    else
        sqlite3_busy_handler(m_db, &CSqliteBackend::BusyWait, this);
}

int CSqliteBackend::BusyWait(void* self, int attempts)
{
    // The busy time-out's wait, in short steps that also watch the stop descriptor.
    auto* backend = static_cast<CSqliteBackend*>(self);
    const auto now = std::chrono::steady_clock::now();
    // SQLite counts attempts from 0 for each new wait, which is when the clock restarts.
    if (attempts == 0)
        backend->m_busySince = now;
    if (now - backend->m_busySince >= std::chrono::milliseconds(backend->m_busyTimeoutMs))
        return 0;
    pollfd stop{backend->m_stopFd, POLLIN, 0};
    // Returning 0 gives up and the blocked call fails with SQLITE_BUSY; 1 makes SQLite try the
    // lock again.
    return ::poll(&stop, 1, 10) > 0 ? 0 : 1;
}

DbStatus CSqliteBackend::Simple(const char* sql)
{
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? DB_S_OK : Fail(rc);
}

sqlite3_stmt* CSqliteBackend::Prepared(const std::string& sql, int* rc)
{
    auto it = m_statements.find(sql);
    if (it != m_statements.end())
    {
        // A reused statement must be reset before it can be bound again. Clearing the bindings
        // makes a parameter left unbound NULL instead of the previous call's value.
        sqlite3_reset(it->second);
        sqlite3_clear_bindings(it->second);
        *rc = SQLITE_OK;
        return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    *rc = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (*rc != SQLITE_OK)
        return nullptr;
    // The map owns the statement until the destructor. Each distinct text adds an entry, so
    // changing values belong in params, not in the SQL.
    m_statements.emplace(sql, stmt);
    return stmt;
}

DbStatus CSqliteBackend::Execute(const std::string& sql, const std::vector<DbParam>& params, DbRows* rows)
{
    if (!m_db)
        return DB_E_NOTOPEN;
    int rc = SQLITE_OK;
    sqlite3_stmt* stmt = Prepared(sql, &rc);
    if (!stmt)
        return Fail(rc);
    for (size_t i = 0; i < params.size(); ++i)
    {
        // SQLite numbers parameters from 1: params[0] binds to index 1. One value more than the
        // statement has places fails with SQLITE_RANGE.
        int index = static_cast<int>(i + 1);
        if (const auto* n = std::get_if<int64_t>(&params[i]))
            rc = sqlite3_bind_int64(stmt, index, *n);
        else if (const auto* s = std::get_if<std::string>(&params[i]))
            rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
        else
            rc = sqlite3_bind_null(stmt, index);
        if (rc != SQLITE_OK)
            return Fail(rc);
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
    {
        // Without rows the statement still runs to its end and its results are dropped.
        if (!rows)
            continue;
        DbRow row;
        int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c)
        {
            if (sqlite3_column_type(stmt, c) == SQLITE_NULL)
                row.emplace_back(std::nullopt);
            else
            {
                // The text is fetched before its length, because fetching may convert the value,
                // and the byte count must be that of the converted text. Numbers thus arrive as
                // text: 42 becomes "42".
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
            }
        }
        rows->push_back(std::move(row));
    }
    // Fail reads the connection's message before the reset. Rows collected before an error stay in
    // rows.
    DbStatus status = rc == SQLITE_DONE ? DB_S_OK : Fail(rc);
    sqlite3_reset(stmt);
    return status;
}

DbStatus CSqliteBackend::Begin()
{
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not at a write halfway through the transaction.
    return Simple("BEGIN IMMEDIATE");
}
DbStatus CSqliteBackend::Commit()
{
    return Simple("COMMIT");
}
void CSqliteBackend::Rollback()
{
    // SQLite ends the transaction itself after some errors; autocommit is then on again and a
    // ROLLBACK would fail.
    if (m_db && !sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}
