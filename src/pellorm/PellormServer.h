// The database the tool works on: the Database element of a kestromCfg.xml (the working
// directory's, or another run folder's), and the other Kestrom databases on its PostgreSQL server.
#pragma once

#include <string>
#include <vector>

struct CPellormServer
{
    std::string dataSource; // as in kestromCfg.xml: a PostgreSQL URI or a SQLite file / "(local)"
    std::string catalog;
    // The folder of the kestromCfg.xml that names it (empty: the working directory): the system
    // whose running programs a restore must not pull the database from under.
    std::string runFolder;

    bool IsPostgres() const;
    // The SQLite file this server means (empty for PostgreSQL).
    std::string SqlitePath() const;
    // What the server page shows: the file, or the URI of the database in use.
    std::string DisplayName() const;
};

// A PostgreSQL URI as the server page shows it: with the catalog as its database (the programs
// connect to the catalog in place of the URI's own database) and without a password.
std::string ShownPostgresUri(const std::string& uri, const std::string& catalog);

// The database one kestromCfg.xml names; a relative SQLite file is taken in that file's folder.
// Without the file, the catalog's SQLite file when one lies beside where it would be
// ("(local)"). A file that cannot be read fills *error and offers nothing; so does a missing one
// (with "no kestromCfg.xml in FOLDER").
std::vector<CPellormServer> ListServers(const std::string& configPath, std::string* error);

// The other Kestrom databases (those holding its schema_version table) on the PostgreSQL server
// of server, where its login may connect to them; empty for SQLite or when the server cannot be
// listed. Each connection waits at most a few seconds.
std::vector<CPellormServer> ListOtherKestromDatabases(const CPellormServer& server);

constexpr const char* kPellormCatalog = "KESTROM_DB_2_0";
