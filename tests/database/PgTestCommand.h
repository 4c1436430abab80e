// Administrative statements on the PostgreSQL test server (creating and dropping databases).
#pragma once

#include <string>

// Runs one statement that returns no rows on the server of KESTROM_TEST_PG_URI; false when that
// is not set, the server is unreachable or the statement fails.
bool PgTestCommand(const std::string& sql);
