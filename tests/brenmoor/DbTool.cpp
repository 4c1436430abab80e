// Test helper over the product database, for the Python end-to-end tests: creates and drops
// PostgreSQL test databases, runs procedure statements and reads the session bookkeeping, on
// either back end, one command per line on stdin and one answer line on stdout.
//   brenmoor_dbtool pg-create NAME | pg-drop NAME
//   brenmoor_dbtool run DATASOURCE CATALOG   then lines:
//     <statement>          -> "ok <answer>" or "fail <status> <reason>"
//     sessions             -> one "account|ip|key|active|logoff|seq|bytes" line per row, then "end"
//     events               -> one "type|text" line per ModuleEventHistory row, then "end"
//     status               -> one "module|report time" line per ModuleStatus row, then "end"
//     active LOGIN         -> "ok" once the account has an active session row (as a session of
//                             another broker would leave it), "fail" without such an account
#include <cstdlib>
#include <iostream>
#include <string>

#include "DbConnection.h"
#include "ProductDatabase.h"
#if KESTROM_HAVE_POSTGRES
#include "PgTestCommand.h"
#endif

namespace
{
bool PgCommand(const std::string& sql)
{
#if KESTROM_HAVE_POSTGRES
    return PgTestCommand(sql);
#else
    (void)sql;
    return false;
#endif
}

bool SafeName(const std::string& name)
{
    if (name.empty() || name.size() > 60)
        return false;
    for (char c : name)
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

void Rows(CDbConnection& conn, const std::string& sql)
{
    DbRows rows;
    if (conn.Execute(sql, {}, &rows) >= 0)
        for (const auto& row : rows)
        {
            std::string line;
            for (size_t i = 0; i < row.size(); ++i)
            {
                if (i)
                    line += '|';
                line += DbText(row[i]);
            }
            std::cout << line << "\n";
        }
    std::cout << "end" << std::endl;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && (std::string(argv[1]) == "pg-create" || std::string(argv[1]) == "pg-drop"))
    {
        if (!SafeName(argv[2]))
            return 2;
        const bool create = std::string(argv[1]) == "pg-create";
        return PgCommand(create ? "CREATE DATABASE " + std::string(argv[2])
                                : "DROP DATABASE IF EXISTS " + std::string(argv[2]) + " WITH (FORCE)")
                   ? 0
                   : 1;
    }
    // "created-cost": password hashes of the cost a database the programs create has (slow logins);
    // "cost=N": N iterations (a check of a known length); otherwise a cheap cost, for fast logins.
    const std::string cost = argc == 5 ? argv[4] : "";
    const bool createdCost = cost == "created-cost";
    int iterations = 1000;
    if (cost.rfind("cost=", 0) == 0)
        iterations = std::atoi(cost.c_str() + 5);
    if ((argc != 4 && !createdCost && cost.rfind("cost=", 0) != 0) || iterations < 1 ||
        std::string(argv[1]) != "run")
    {
        std::cerr
            << "usage: brenmoor_dbtool run DATASOURCE CATALOG [created-cost | cost=N] | pg-create NAME | "
               "pg-drop NAME\n";
        return 2;
    }
    CDbConnection conn;
    CDbOpenOptions options;
    if (!createdCost)
        options.hashIterations = iterations;
    if (const char* pw = std::getenv("KESTROM_INITIAL_ADMIN_PASSWORD"))
        options.initialAdminPassword = pw;
    if (const char* pw = std::getenv("KESTROM_INITIAL_ECMG_PASSWORD"))
        options.initialEcmgPassword = pw;
    if (conn.Open(argv[2], argv[3], options) < 0)
    {
        std::cout << "fail open " << conn.LastError() << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    CProductDatabase db(conn);
    std::string line;
    while (std::getline(std::cin, line))
    {
        if (line == "quit")
            break;
        if (line == "sessions")
            Rows(conn, "SELECT account_id, ip_address, session_key, active_session,"
                       " CASE WHEN logoff_time IS NULL THEN 0 ELSE 1 END, COALESCE(seq_no, 0),"
                       " COALESCE(total_bytes, 0) FROM session ORDER BY session_id");
        else if (line == "status")
            Rows(conn, "SELECT module_id, COALESCE(CAST(report_time AS TEXT), '') FROM ModuleStatus ORDER BY "
                       "module_id");
        else if (line.rfind("active ", 0) == 0)
        {
            DbRows rows;
            const std::string login = line.substr(7);
            const bool found =
                conn.Execute("SELECT account_id FROM account WHERE login = ?", {login}, &rows) >= 0 &&
                !rows.empty() &&
                conn.Execute("INSERT INTO session (account_id, ip_address, session_key, active_session)"
                             " VALUES (?, '127.0.0.1', ?, 1)",
                             {DbInt(rows[0][0]), std::string("held-") + login}) >= 0;
            std::cout << (found ? "ok " : "fail ") << login << std::endl;
        }
        else if (line == "events")
            Rows(conn, "SELECT event_type_id, event_desc FROM ModuleEventHistory WHERE module_id = 1"
                       " ORDER BY module_event_id");
        else
        {
            CProcAnswer answer = db.RunStatement(line);
            if (answer.status < 0)
            {
                std::string reason;
                for (const auto& r : DbThreadErrorRecords())
                    reason += r;
                std::cout << "fail " << answer.status << " " << reason << std::endl;
            }
            else
                std::cout << "ok " << answer.xml << std::endl;
        }
    }
    return 0;
}
