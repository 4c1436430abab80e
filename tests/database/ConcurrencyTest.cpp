// Two processes write at once through connections of their own; nothing is lost.
#include "ProductDatabase.h"
#include "TestDatabases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
constexpr int kWrites = 60;

// The child's work: events, sessions and service providers, each write its own transaction.
int Writer(const CTestDatabase& tdb, int which)
{
    CDbConnection conn;
    if (conn.Open(tdb.dataSource, tdb.catalog, TestOptions()) != DB_S_OK)
    {
        std::fprintf(stderr, "writer %d: %s\n", which, conn.LastError().c_str());
        return 2;
    }
    CProductDatabase db(conn);
    for (int i = 0; i < kWrites; ++i)
    {
        std::string tag = std::to_string(which) + "-" + std::to_string(i);
        if (db.InsertModuleEvent(which, "event " + tag, 0, 0) != DB_S_OK ||
            db.InsertSessionRow(which, "127.0.0.1", "{" + tag + "}") != DB_S_OK)
            return 3;
        CProcAnswer a = db.AddServiceProvider("provider " + tag);
        if (a.status != DB_S_OK || a.xml.find("<ServiceProvider ") != 0)
            return 4;
    }
    return 0;
}

class Concurrency : public ::testing::TestWithParam<std::string>
{
};

TEST_P(Concurrency, TwoProcessesWritingLoseNothing)
{
    std::string skip;
    auto tdb = MakeTestDatabase(GetParam(), &skip);
    ASSERT_TRUE(tdb) << skip;
    // Both children find no schema: creating it is serialised as well.
    pid_t children[2];
    for (int c = 0; c < 2; ++c)
    {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0)
            _exit(Writer(*tdb, c + 1));
    }
    for (pid_t pid : children)
    {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }
    CDbConnection conn;
    ASSERT_EQ(conn.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK);
    for (const char* sql : {"SELECT COUNT(*) FROM ModuleEventHistory", "SELECT COUNT(*) FROM session",
                            "SELECT COUNT(*) - 1 FROM service_provider"})
    {
        DbRows rows;
        ASSERT_EQ(conn.Execute(sql, {}, &rows), DB_S_OK);
        EXPECT_EQ(DbText(rows[0][0]), std::to_string(2 * kWrites)) << sql;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, Concurrency, ::testing::Values("sqlite", "postgres"));
} // namespace

namespace
{
// Ends every other session of the catalog, as a server restart would, and waits until the server
// has let them go: the end is asynchronous, and on a loaded machine it can come after the next
// statement of the dropped session, which would then still run on it.
void DropOtherSessions(CDbConnection& killer, const std::string& catalog)
{
    DbRows rows;
    ASSERT_EQ(killer.Execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = ?"
                             " AND pid <> pg_backend_pid()",
                             {catalog}, &rows),
              DB_S_OK);
    ASSERT_FALSE(rows.empty()) << "no session to drop";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;)
    {
        rows.clear();
        ASSERT_EQ(killer.Execute(
                      "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = ? AND pid <> pg_backend_pid()",
                      {catalog}, &rows),
                  DB_S_OK);
        if (DbText(rows[0][0]) == "0")
            return;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the dropped sessions are still there after 60 s";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
} // namespace

TEST(PostgresLink, ConnectsAgainAfterTheServerDropsTheSession)
{
    std::string skip;
    auto tdb = MakeTestDatabase("postgres", &skip);
    ASSERT_TRUE(tdb) << skip;
    CDbConnection conn;
    ASSERT_EQ(conn.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK) << conn.LastError();
    CProductDatabase db(conn);
    ASSERT_EQ(db.InsertModuleEvent(3, "before", 0, 0), DB_S_OK);
    CDbConnection killer;
    ASSERT_EQ(killer.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK);
    // A statement the dropped session ran before, then, after a second drop, the first statements
    // of a new session (none of them prepared on it yet): each finds the link gone and makes it again.
    ASSERT_NO_FATAL_FAILURE(DropOtherSessions(killer, tdb->catalog));
    EXPECT_EQ(db.InsertModuleEvent(3, "after", 0, 0), DB_S_OK) << conn.LastError();
    ASSERT_NO_FATAL_FAILURE(DropOtherSessions(killer, tdb->catalog));
    EXPECT_NE(db.GetBuildInfo().xml.find("DatabaseBuildInfo"), std::string::npos) << conn.LastError();
    DbRows rows;
    ASSERT_EQ(killer.Execute("SELECT COUNT(*) FROM ModuleEventHistory", {}, &rows), DB_S_OK);
    EXPECT_EQ(DbText(rows[0][0]), "2");
}
