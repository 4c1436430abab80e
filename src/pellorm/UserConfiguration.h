// Save of the user configuration into a file, and merge of such a file into the database with
// its version gates and four steps (accounts, service providers, services, configurations).
#pragma once

#include "PellormServer.h"
#include "TaskReport.h"

#include <set>
#include <string>
#include <vector>

class CProductDatabase;

struct CDbVersion
{
    int major = 0, minor = 0, revision = 0;
    auto operator<=>(const CDbVersion&) const = default;
    std::string Text() const;
};

// The save task: the database's user configuration into file (which it replaces). Every outcome
// is told through report's messages; true when the file was written.
bool SaveUserConfiguration(const CPellormServer& server, const std::string& file, CTaskReport& report);

// The merge task's result.
struct CMergeResult
{
    enum Outcome
    {
        Merged,               // nothing to report
        MergedWithExceptions, // merged; exceptions lists what was left out or changed
        Failed,               // nothing of the file stays in the database
        Refused,              // the system runs (error names the program); nothing was read or changed
        LockFolder            // the system's lock folder cannot be used (error says why)
    };
    Outcome outcome = Failed;
    std::vector<std::string> exceptions;
    std::string error; // why it was refused; the other outcomes are told through the report
};

// The merge task, from loading the file to the final message. Like a restore it holds the
// system's locks while it runs: refused while Administrator, Corvane or Brenmoor run (the refusal
// is left to the caller to tell), and none of them starts half-way.
CMergeResult MergeUserConfiguration(const CPellormServer& server, const std::string& file,
                                    CTaskReport& report);

// The merge of one file text into an open database, in one transaction: a false return leaves
// the database as it was. The flags come from the version gates.
class CMergeCfg
{
public:
    CMergeCfg(CProductDatabase& db, CTaskReport& report) : m_db(db), m_report(report) {}

    bool adjustExactAudioBw = false;
    bool migrateMimeTypes = false;
    bool hasExceptions = false;
    std::string errorText;
    std::vector<std::string> exceptions;
    // The logins whose saved passwords the merge put back.
    std::set<std::string> passwordsRestored;

    bool MergeConfiguration(const std::string& text);

    // The steps (public for the tests); each false ends the merge with errorText.
    bool MergeAccounts(const std::string& text);
    bool MergeServiceProviders(const std::string& text);
    bool MergeServices(const std::string& text);
    bool MergeConfigurations(const std::string& text);

    // The gates: false with the message when the file may not go into the database.
    static bool CheckVersions(const CDbVersion& file, const CDbVersion& database, std::string& message);
    void SetFlags(const CDbVersion& file, const CDbVersion& database);

private:
    void Exception(const std::string& text, bool counts = true);
    // errorText = text with the database's reason for the failed call; returns false.
    bool Failed(const std::string& text);

    CProductDatabase& m_db;
    CTaskReport& m_report;
};
