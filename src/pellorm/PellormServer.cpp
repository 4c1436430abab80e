#include "PellormServer.h"

#include "DbConnection.h"

#include <pugixml.hpp>

#include <sys/stat.h>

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
        return catalog.empty() ? dataSource : dataSource + " (" + catalog + ")";
    return SqlitePath();
}

std::vector<CPellormServer> ListServers(const std::string& configPath, std::string* error)
{
    std::vector<CPellormServer> servers;
    struct stat st
    {
    };
    if (stat(configPath.c_str(), &st) != 0)
    {
        CPellormServer local{"(local)", kPellormCatalog};
        struct stat db
        {
        };
        if (stat(local.SqlitePath().c_str(), &db) == 0 && S_ISREG(db.st_mode))
            servers.push_back(local);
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
    CPellormServer server;
    server.dataSource = database.attribute("dataSource").value();
    server.catalog = database.attribute("catalog").value();
    servers.push_back(server);
    return servers;
}
