#include "PgTestCommand.h"

#include <libpq-fe.h>

#include <cstdlib>

bool PgTestCommand(const std::string& sql)
{
    const char* uri = std::getenv("KESTROM_TEST_PG_URI");
    if (!uri || !*uri)
        return false;
    PGconn* c = PQconnectdb(uri);
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok)
    {
        PGresult* r = PQexec(c, sql.c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
    }
    PQfinish(c);
    return ok;
}
