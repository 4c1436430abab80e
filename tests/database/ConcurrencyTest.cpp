// Two processes write at once through connections of their own; nothing is lost.
#include "ProductDatabase.h"
#include "TestDatabases.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>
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

TEST(PostgresLink, ConnectsAgainAfterTheServerDropsTheSession)
{
    std::string skip;
    auto tdb = MakeTestDatabase("postgres", &skip);
    ASSERT_TRUE(tdb) << skip;
    CDbConnection conn;
    ASSERT_EQ(conn.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK) << conn.LastError();
    CProductDatabase db(conn);
    ASSERT_EQ(db.InsertModuleEvent(3, "before", 0, 0), DB_S_OK);
    // Another session ends ours, as a server restart would.
    DbRows rows;
    CDbConnection killer;
    ASSERT_EQ(killer.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK);
    ASSERT_EQ(killer.Execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = ?"
                             " AND pid <> pg_backend_pid()",
                             {tdb->catalog}, &rows),
              DB_S_OK);
    EXPECT_EQ(db.InsertModuleEvent(3, "after", 0, 0), DB_S_OK) << conn.LastError();
    EXPECT_NE(db.GetBuildInfo().xml.find("DatabaseBuildInfo"), std::string::npos);
    rows.clear();
    ASSERT_EQ(killer.Execute("SELECT COUNT(*) FROM ModuleEventHistory", {}, &rows), DB_S_OK);
    EXPECT_EQ(DbText(rows[0][0]), "2");
}
