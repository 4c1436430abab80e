// A transaction inside another one is a savepoint: its refusal or failure undoes only its own
// work, and the outer transaction's end decides what stays (the maintenance tool's merge runs
// every procedure inside one transaction).
#include "ProductDatabase.h"
#include "TestDatabases.h"

#include <gtest/gtest.h>

namespace
{
class NestedTransaction : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        std::string reason;
        m_tdb = MakeTestDatabase(GetParam(), &reason);
        ASSERT_TRUE(m_tdb) << reason;
        ASSERT_EQ(m_conn.Open(m_tdb->dataSource, m_tdb->catalog, TestOptions()), DB_S_OK)
            << m_conn.LastError();
    }

    bool HasProvider(const std::string& name)
    {
        return m_db.GetServiceProviders().xml.find("<Name>" + name + "</Name>") != std::string::npos;
    }

    std::unique_ptr<CTestDatabase> m_tdb;
    CDbConnection m_conn;
    CProductDatabase m_db{m_conn};
};

TEST_P(NestedTransaction, InnerRefusalsAndFailuresUndoOnlyTheirOwnWork)
{
    DbStatus status = m_conn.Transaction(
        [&](CDbBackend&)
        {
            EXPECT_NE(m_db.AddServiceProvider("Kept").xml.find("<ServiceProvider"), std::string::npos);
            // A refusal inside (the name exists) and a failing statement inside.
            EXPECT_NE(m_db.AddServiceProvider("Kept").xml.find("<Fault>"), std::string::npos);
            EXPECT_LT(m_conn.Transaction([&](CDbBackend& db)
                                         { return CDbConnection::Exec(db, "SELECT * FROM no_such_table"); }),
                      0);
            EXPECT_NE(m_db.AddServiceProvider("Also kept").xml.find("<ServiceProvider"), std::string::npos);
            return DB_S_OK;
        });
    EXPECT_EQ(status, DB_S_OK);
    EXPECT_TRUE(HasProvider("Kept"));
    EXPECT_TRUE(HasProvider("Also kept"));
}

TEST_P(NestedTransaction, TheOuterRollbackUndoesWhatTheInnerOnesCommitted)
{
    EXPECT_EQ(m_conn.Transaction(
                  [&](CDbBackend&)
                  {
                      m_db.AddServiceProvider("Gone");
                      m_db.UpdateAccountPassword(
                          "<ChangePassword><Login>admin</Login><OldPwd>admin-secret</OldPwd>"
                          "<NewPwd>other-pw</NewPwd></ChangePassword>");
                      return DB_S_ROLLBACK;
                  }),
              DB_S_OK);
    EXPECT_FALSE(HasProvider("Gone"));
    std::vector<CAuthenticateRow> rows;
    int ret = -1;
    ASSERT_EQ(m_db.Authenticate("admin", "admin-secret", rows, ret), DB_S_OK);
    EXPECT_EQ(rows.size(), 1u);
    // The connection is usable for a plain transaction afterwards.
    EXPECT_NE(m_db.AddServiceProvider("After").xml.find("<ServiceProvider"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, NestedTransaction, ::testing::Values("sqlite", "postgres"));
} // namespace
