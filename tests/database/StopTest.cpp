// The program's stop descriptor ends the waits of a database open (a PostgreSQL server that never
// answers, a SQLite file another program keeps locked), and only those.
#include "DbConnection.h"
#include "ProductDatabase.h"
#include "TestDatabases.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// An eventfd that is readable once Set: what a program's stop event is.
struct StopFd
{
    int fd = eventfd(0, EFD_CLOEXEC);
    ~StopFd() { close(fd); }
    void Set() const
    {
        const uint64_t one = 1;
        ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
};
} // namespace

TEST(DatabaseStop, SqliteOpenOnALockedFileEndsOnTheStopAndLaterStatementsStillWait)
{
    char tmpl[] = "/tmp/kestrom-dbstop-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string path = dir + "/kestrom.db";
    CDbOpenOptions options = TestOptions();
    options.busyTimeoutMs = 60000;
    {
        CDbConnection create;
        ASSERT_EQ(create.Open(path, "", options), DB_S_OK) << create.LastError();
    }
    // Another program's write transaction, held.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    StopFd stop;
    stop.Set();
    options.stopFd = stop.fd;
    CDbConnection stopped;
    auto start = Clock::now();
    EXPECT_LT(stopped.Open(path, "", options), 0);
    // Far below the 60 s busy time-out it would otherwise wait.
    EXPECT_LT(SecondsSince(start), 20.0);

    // Once open, the stop no longer cuts a wait short: the writes of an orderly end still wait
    // for the file (here the whole, short, time-out).
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    options.busyTimeoutMs = 1500;
    CDbConnection open;
    ASSERT_EQ(open.Open(path, "", options), DB_S_OK) << open.LastError();
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    CProductDatabase db(open);
    start = Clock::now();
    EXPECT_LT(db.InsertModuleEvent(1, "while locked", 0, 0), 0);
    EXPECT_GE(SecondsSince(start), 1.4);
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(db.InsertModuleEvent(1, "after", 0, 0), DB_S_OK) << open.LastError();
    sqlite3_close(holder);
    std::filesystem::remove_all(dir);
}

TEST(DatabaseStop, PostgresConnectToASilentServerEndsOnTheStopAndARealOneStillOpens)
{
    // Accepted by the kernel, never answered: libpq waits for the server's first reply.
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string uri =
        "postgresql://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/kestrom?sslmode=disable";

    StopFd stop;
    stop.Set();
    CDbOpenOptions options = TestOptions();
    options.stopFd = stop.fd;
    CDbConnection conn;
    const auto start = Clock::now();
    EXPECT_LT(conn.Open(uri, "kestrom", options), 0);
    EXPECT_LT(SecondsSince(start), 20.0);
    EXPECT_NE(conn.LastError().find("stopped while connecting"), std::string::npos) << conn.LastError();
    close(silent);

    // The step-by-step connect opens a real server as the plain one does.
    std::string skip;
    auto tdb = MakeTestDatabase("postgres", &skip);
    ASSERT_TRUE(tdb) << skip;
    StopFd idle;
    options.stopFd = idle.fd;
    CDbConnection real;
    ASSERT_EQ(real.Open(tdb->dataSource, tdb->catalog, options), DB_S_OK) << real.LastError();
    CProductDatabase db(real);
    EXPECT_EQ(db.InsertModuleEvent(1, "opened", 0, 0), DB_S_OK) << real.LastError();
}
