/*
 * Finds the databases the tool can work on and builds the text that shows them. ListServers turns
 * one configuration file into at most one CPellormServer, with its run folder filled in and a
 * relative SQLite path anchored there. ListOtherKestromDatabases takes such a server, asks its
 * PostgreSQL server for further databases and probes them one by one over short connections. What
 * it finds keeps the given data source and run folder, so only the catalog tells these entries
 * apart, and ShownPostgresUri puts that catalog into the displayed URI.
 */
#include "PellormServer.h"

#include "DbConnection.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <utility>

#ifdef KESTROM_HAVE_POSTGRES
#include <libpq-fe.h>
#endif

namespace
{
// The folder of a file path, absolute when it can be resolved.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // A file directly under the root keeps its slash: /a.xml gives / and not an empty string.
    std::string folder =
        slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    char resolved[PATH_MAX];
    return realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

bool IsRegular(const std::string& path)
{
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

#ifdef KESTROM_HAVE_POSTGRES
// A connection to one database of the server (the URI's own when name is empty).
PGconn* Connect(const CPellormServer& server, const std::string& name)
{
    // An empty name falls back to the catalog first; the URI's own database is used only when the
    // catalog is empty too.
    const std::string database = name.empty() ? server.catalog : name;
    // With 1 as the last argument, libpq expands the first dbname as a URI, and later entries
    // override what it set. A second dbname therefore replaces the URI's database; with no name to
    // give, that slot just repeats connect_timeout.
    const char* keys[] = {"dbname", database.empty() ? "connect_timeout" : "dbname", "connect_timeout",
                          nullptr};
    const char* values[] = {server.dataSource.c_str(), database.empty() ? "5" : database.c_str(), "5",
                            nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (conn && PQstatus(conn) == CONNECTION_OK)
        return conn;
    // libpq needs PQfinish even after a failed attempt, to free the connection object.
    PQfinish(conn);
    return nullptr;
}

bool HoldsKestrom(PGconn* conn)
{
    // to_regclass yields NULL for a missing table instead of an error, so the answer is a plain t
    // or f.
    PGresult* res = PQexec(conn, "SELECT to_regclass('public.schema_version') IS NOT NULL");
    const bool has =
        PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 && PQgetvalue(res, 0, 0)[0] == 't';
    PQclear(res);
    return has;
}
#endif
} // namespace

bool CPellormServer::IsPostgres() const
{
    return CDbConnection::IsPostgresSource(dataSource);
}

std::string CPellormServer::SqlitePath() const
{
    return IsPostgres() ? std::string() : CDbConnection::SqlitePath(dataSource, catalog);
}

std::string CPellormServer::DisplayName() const
{
    if (IsPostgres())
        return ShownPostgresUri(dataSource, catalog);
    return SqlitePath();
}

std::string ShownPostgresUri(const std::string& uri, const std::string& catalog)
{
    const size_t scheme = uri.find("://");
    if (scheme == std::string::npos)
        return uri;
    const size_t start = scheme + 3;
    const size_t authorityEnd = std::min(uri.find_first_of("/?", start), uri.size());
    std::string authority = uri.substr(start, authorityEnd - start);
    // The last @ ends the user part, and only a colon before it starts a password: ann:pw@db:5432
    // becomes ann@db:5432, while ann@db:5432 keeps its port.
    if (const size_t at = authority.rfind('@'); at != std::string::npos)
    {
        const size_t colon = authority.find(':');
        if (colon < at)
            authority.erase(colon, at - colon);
    }
    const size_t queryAt = std::min(uri.find('?', authorityEnd), uri.size());
    std::string database = uri.substr(authorityEnd, queryAt - authorityEnd); // "/name" or empty
    if (!catalog.empty())
    {
        // The programs connect to the catalog in place of the URI's own database.
        static const char kHex[] = "0123456789ABCDEF";
        std::string path(1, '/');
        for (unsigned char c : catalog)
        {
            // isalnum and the two table lookups need the unsigned value for bytes above 127. A
            // space (0x20) becomes %20.
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
                path += static_cast<char>(c);
            else
                path += {'%', kHex[c >> 4], kHex[c & 15]};
        }
        database = std::move(path);
    }
    std::string query;
    if (queryAt < uri.size())
    {
        // Every parameter but a password.
        const std::string params = uri.substr(queryAt + 1);
        for (size_t at = 0; at <= params.size();)
        {
            size_t end = params.find('&', at);
            if (end == std::string::npos)
                end = params.size();
            const std::string param = params.substr(at, end - at);
            // The first parameter kept gets the question mark, later ones an ampersand:
            // password=x&a=1&b=2 becomes ?a=1&b=2. Empty pieces are dropped.
            if (!param.empty() && param.rfind("password=", 0) != 0)
                query += (query.empty() ? "?" : "&") + param;
            at = end + 1;
        }
    }
    return uri.substr(0, start) + authority + database + query;
}

std::vector<CPellormServer> ListServers(const std::string& configPath, std::string* error)
{
    std::vector<CPellormServer> servers;
    const std::string folder = FolderOf(configPath);
    // A file of another folder names its SQLite file relative to that folder.
    const bool elsewhere = configPath.find('/') != std::string::npos;
    auto placed = [&](CPellormServer s)
    {
        s.runFolder = folder;
        // With ../run/kestromCfg.xml, a SQLite path of data.db becomes the resolved run folder
        // plus /data.db. A bare file name leaves the path alone, since it is already relative to
        // the working directory.
        if (!s.IsPostgres() && elsewhere && !s.SqlitePath().empty() && s.SqlitePath()[0] != '/')
            s.dataSource = folder + "/" + s.SqlitePath();
        return s;
    };
    struct stat st
    {
    };
    if (stat(configPath.c_str(), &st) != 0)
    {
        CPellormServer local = placed({"(local)", kPellormCatalog, {}});
        if (IsRegular(local.SqlitePath()))
            servers.push_back(local);
        else if (error)
            *error = "no kestromCfg.xml in " + folder;
        return servers;
    }
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_file(configPath.c_str());
    if (!parsed)
    {
        if (error)
            *error = configPath + ": " + parsed.description();
        return servers;
    }
    pugi::xml_node database = doc.child("KVB").child("Database");
    if (!database)
    {
        if (error)
            *error = configPath + ": no KVB/Database element";
        return servers;
    }
    // pugixml reads a missing attribute as an empty string, so a Database element without
    // attributes still yields an entry.
    servers.push_back(
        placed({database.attribute("dataSource").value(), database.attribute("catalog").value(), {}}));
    return servers;
}

std::vector<CPellormServer> ListOtherKestromDatabases(const CPellormServer& server)
{
    std::vector<CPellormServer> found;
#ifdef KESTROM_HAVE_POSTGRES
    if (!server.IsPostgres())
        return found;
    PGconn* conn = Connect(server, {});
    // The list of databases is the same from every database of the server, so postgres serves when
    // the configured one cannot be opened.
    if (!conn)
        conn = Connect(server, "postgres");
    if (!conn)
        return found;
    std::string own = server.catalog;
    if (own.empty())
    {
        // The URI's own database, as the programs open it.
        if (PGconn* mine = Connect(server, {}))
        {
            own = PQdb(mine);
            PQfinish(mine);
        }
    }
    PGresult* res =
        PQexec(conn, "SELECT datname FROM pg_catalog.pg_database WHERE datallowconn AND NOT "
                     "datistemplate AND has_database_privilege(datname, 'CONNECT') ORDER BY datname");
    // The names are copied because PQclear frees the memory PQgetvalue points to.
    std::vector<std::string> names;
    if (PQresultStatus(res) == PGRES_TUPLES_OK)
        for (int i = 0; i < PQntuples(res); ++i)
            names.emplace_back(PQgetvalue(res, i, 0));
    PQclear(res);
    PQfinish(conn);
    for (const auto& name : names)
    {
        if (name == own)
            continue;
        // A PostgreSQL connection is bound to one database, so looking for the table takes a new
        // connection for each name.
        PGconn* other = Connect(server, name);
        if (!other)
            continue;
        if (HoldsKestrom(other))
            found.push_back({server.dataSource, name, server.runFolder});
        PQfinish(other);
    }
#else
    (void)server;
#endif
    return found;
}
