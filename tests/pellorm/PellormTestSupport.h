// A database with a user configuration in it, a working folder that names it in kestromCfg.xml,
// the pellorm program run there, and a dump of every table to compare databases by.
#pragma once

#include "ProductDatabase.h"
#include "TestDatabases.h"

#include <memory>
#include <string>
#include <vector>

// Folder of one test: kestromCfg.xml naming a database, and a private run folder for the locks.
struct CPellormWorkDir
{
    std::string path;
    std::string runDir;
    CPellormWorkDir();
    ~CPellormWorkDir();
    void WriteConfig(const CTestDatabase& db) const;
    std::string File(const std::string& name) const { return path + "/" + name; }
};

// Runs build/bin/pellorm with args in dir (KESTROM_RUN_DIR = runDir); its exit code, its standard
// error in *errors.
int RunPellorm(const CPellormWorkDir& dir, const std::vector<std::string>& args, std::string* errors);

// Every table's rows, sorted, as one text (the tables in name order).
std::string DumpDatabase(CDbConnection& connection);

// A provider, an audio and a data service, a configuration made active, and the admin's
// password set to "source-pw"; the jazz service logs in with "pw-jazz".
void BuildUserConfiguration(CProductDatabase& db);

bool LogsIn(CProductDatabase& db, const std::string& login, const std::string& password);

// After a save of BuildUserConfiguration's database: the admin's password becomes "later-pw" and a
// second configuration, "Night", becomes the active one, so that a merge of the saved file
// changes both back.
void ChangeAfterSave(CProductDatabase& db);
// The name of the active configuration, as a save would write it.
std::string ActiveConfiguration(CProductDatabase& db);

// Mode bits of a file (0 when it is missing).
unsigned FileMode(const std::string& path);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
