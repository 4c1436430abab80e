// The database the tool works on: the Database element of kestromCfg.xml in the working directory.
#pragma once

#include <string>
#include <vector>

struct CPellormServer
{
    std::string dataSource; // as in kestromCfg.xml: a PostgreSQL URI or a SQLite file / "(local)"
    std::string catalog;

    bool IsPostgres() const;
    // The SQLite file this server means (empty for PostgreSQL).
    std::string SqlitePath() const;
    // What the server page shows: the URI (it never holds a password) or the file.
    std::string DisplayName() const;
};

// The servers the server page offers: the configured database; without kestromCfg.xml, the
// catalog's SQLite file when one lies in the working directory ("(local)"). A configuration file
// that cannot be read fills *error and offers nothing.
std::vector<CPellormServer> ListServers(const std::string& configPath, std::string* error);

constexpr const char* kPellormCatalog = "KESTROM_DB_2_0";
