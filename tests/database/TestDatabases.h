// Fresh databases for one test: a SQLite file in a temp folder, a PostgreSQL database of its own.
#pragma once

#include "DbConnection.h"

#include <memory>
#include <string>

struct CTestDatabase
{
    std::string backend;    // "sqlite" or "postgres"
    std::string dataSource; // as given to Open
    std::string catalog;
    std::string cleanup; // folder or database to remove

    ~CTestDatabase();
};

// Options with fast hashes and known first passwords.
CDbOpenOptions TestOptions();
// Creates an empty database of the back end; null with the reason in *skip when PostgreSQL is
// not configured.
std::unique_ptr<CTestDatabase> MakeTestDatabase(const std::string& backend, std::string* skip);
// Replaces stored password hashes (random salts) so answers of two databases compare.
std::string MaskHashes(std::string text);
