/*
 * Moves the user configuration between the database and a file, one task for each direction, both
 * telling their progress through a CTaskReport. Saving opens the database, reads its version and
 * its configuration, and writes the text out. Merging takes the system's locks, loads and parses
 * the file, opens the database, compares the two versions and hands the text to CMergeCfg. The
 * flags are set from the two versions before the merge runs; afterwards the task reads the outcome
 * from the public fields of CMergeCfg.
 */
#include "UserConfiguration.h"

#include "DbConnection.h"
#include "MergeXml.h"
#include "ProductDatabase.h"
#include "SystemLocks.h"
#include "UserConfigFile.h"

#include <cstdio>
#include <set>

using namespace MergeXml;

namespace
{
int VersionPart(const pugi::xml_node& e, const char* name)
{
    // Decimal; an absent or unreadable attribute reads 0.
    return std::atoi(e.attribute(name).value());
}

// A null node is fine here: pugixml gives an empty value for any attribute of it, so a missing
// element reads as 0.0.0. Callers test for zeros to spot an unknown version.
CDbVersion ReadVersion(const pugi::xml_node& e)
{
    return {VersionPart(e, "major"), VersionPart(e, "minor"), VersionPart(e, "revision")};
}

// Opens the configured database. A SQLite file that is not there is not made up by a save.
bool OpenDatabase(const CPellormServer& server, bool mayCreate, CDbConnection& connection, std::string& error)
{
    // Only a SQLite path can be looked up on disk; whether a PostgreSQL server is there shows when
    // Open is tried.
    if (!server.IsPostgres() && !mayCreate && !IsExistingFile(server.SqlitePath()))
    {
        error = "The KVB database was not found: " + server.SqlitePath();
        return false;
    }
    CDbOpenOptions options;
    // The save passes false and the merge true, so only a merge can start from a database that was
    // not there before.
    options.create = mayCreate;
    if (connection.Open(server.dataSource, server.catalog, options) < 0)
    {
        error = connection.LastError();
        return false;
    }
    return true;
}

std::string WithReason(const std::string& message, const std::string& reason)
{
    // The reason goes on a line of its own; without one, no line break trails the message.
    return reason.empty() ? message : message + "\n" + reason;
}
} // namespace

std::string CDbVersion::Text() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision);
}

// The file is touched only by the write near the end, so each failure before it leaves an existing
// file as it was. Every failing step reports its own message and returns at once.
bool SaveUserConfiguration(const CPellormServer& server, const std::string& file, CTaskReport& report)
{
    report.Progress(0);
    CDbConnection connection;
    std::string error;
    if (!OpenDatabase(server, false, connection, error))
    {
        report.Message(WithReason("Could not connect to database. Click Finish to exit.", error));
        return false;
    }
    CProductDatabase db(connection);
    pugi::xml_document build;
    if (!Answer(db.GetBuildInfo(), build))
    {
        report.Message(WithReason("Could not get current Kestrom version. Click Finish to exit.",
                                  connection.LastError()));
        return false;
    }
    CDbVersion version = ReadVersion(build.document_element());
    report.Status("Current Version is " + version.Text());
    report.Progress(30);
    CProcAnswer configuration = db.GetUserConfiguration();
    if (configuration.status < 0)
    {
        report.Message(WithReason("Error: Could Not Get Configuration from Database. Click Finish to exit.",
                                  connection.LastError()));
        return false;
    }
    std::string text = configuration.xml;
    // Only 0.0.0 takes this branch; in the other cases the text is written just as the database
    // gave it.
    if (version == CDbVersion{})
    {
        // A database that does not know its version holds the 2.0.0 configuration.
        pugi::xml_document doc;
        doc.load_string(text.c_str());
        pugi::xml_node root = Find(doc, "KestromUserConfiguration");
        if (!root)
        {
            report.Message("Error: Could Not Generate User Configuration");
            return false;
        }
        // The old attributes go first because prepend_attribute adds a new one without looking for
        // the same name, which would leave duplicates. Each prepend lands in front of the last, so
        // revision, minor, major in this order gives major="2" minor="0" revision="0".
        for (const char* attr : {"major", "minor", "revision"})
            root.remove_attribute(attr);
        root.prepend_attribute("revision").set_value("0");
        root.prepend_attribute("minor").set_value("0");
        root.prepend_attribute("major").set_value("2");
        text = Text(root);
    }
    report.Progress(70);
    report.Status("Saving Configuration to Disk...");
    if (!WriteConfigurationFile(file, text, &error))
    {
        report.Message(WithReason("Error: Could Not Save Configuration. Click Finish to exit.", error));
        return false;
    }
    report.Status("Save Completed.");
    report.Progress(100);
    report.Message("Configuration Saved. Click Finish to exit.");
    return true;
}

// The file may be older than the database but not newer in major or minor. A 3.0.1 database takes
// a 2.4.0 and a 3.0.9 file and refuses a 3.1.0 file; a 2.0.5 database refuses all files. message
// is set only on refusal.
bool CMergeCfg::CheckVersions(const CDbVersion& file, const CDbVersion& database, std::string& message)
{
    // A database below 2.1 takes no merge.
    if (database.major < 2 || (database.major == 2 && database.minor == 0))
    {
        message = "Cannot Merge Into Configuration " + database.Text() + ". Click Finish to exit.";
        return false;
    }
    // A file of a later minor version than the database's; revisions are not compared.
    if (file.major > database.major || (file.major == database.major && file.minor > database.minor))
    {
        message = "Cannot Merge Configuration " + file.Text() + " to " + database.Text() +
                  ". Click Finish to exit.";
        return false;
    }
    return true;
}

void CMergeCfg::SetFlags(const CDbVersion& file, const CDbVersion& database)
{
    adjustExactAudioBw =
        database.major >= 3 && (database.minor > 0 || database.revision >= 1) && file <= CDbVersion{3, 0, 0};
    // Versions compare by major, then minor, then revision. A 2.5.0 file going into a 3.0.1
    // database sets the first flag but not this one; a 3.0.1 file going into 3.1.0 sets this one
    // but not the first.
    migrateMimeTypes = database > CDbVersion{3, 0, 1} && file <= CDbVersion{3, 0, 1};
}

bool CMergeCfg::MergeConfiguration(const std::string& text)
{
    hasExceptions = false;
    errorText.clear();
    passwordsRestored.clear();
    {
        // This tree serves only as a check and is dropped at the end of the block, as the four
        // steps take the raw text.
        pugi::xml_document whole;
        std::string why;
        if (!ParseWhole(text, whole, why))
        {
            errorText = "Error: Invalid Configuration File - " + why;
            return false;
        }
    }
    // exceptions is not cleared on entry like the other results. The size taken here lets a
    // failure cut off just what this run added: with 2 entries before and 3 added, 2 remain.
    const size_t exceptionsBefore = exceptions.size();
    bool merged = false;
    // One transaction: a step that fails undoes the steps before it too.
    DbStatus status = m_db.Connection().Transaction(
        [&](CDbBackend&) -> DbStatus
        {
            m_report.Progress(30);
            if (!MergeAccounts(text))
                return DB_S_ROLLBACK;
            m_report.Progress(40);
            if (!MergeServiceProviders(text))
                return DB_S_ROLLBACK;
            m_report.Progress(60);
            if (!MergeServices(text))
                return DB_S_ROLLBACK;
            m_report.Progress(75);
            if (!MergeConfigurations(text))
                return DB_S_ROLLBACK;
            // Reached only after all four steps, so merged tells a full run from a rollback
            // whatever status Transaction returns for the latter.
            merged = true;
            return DB_S_OK;
        });
    // A text already set by a step is kept, being closer to the cause; the connection's reason
    // fills in when there is none.
    if (status < 0 && errorText.empty())
        errorText = "Error: " + m_db.Connection().LastError();
    if (status < 0 || !merged)
    {
        // Nothing of the file stayed, so nothing it reported applies.
        exceptions.resize(exceptionsBefore);
        hasExceptions = false;
        passwordsRestored.clear();
        return false;
    }
    m_report.Status("Merge Completed.");
    m_report.Progress(100);
    return true;
}

// The result starts as Failed, so the plain returns below need not set an outcome. The locks
// object is declared before the connection and is therefore destroyed after it.
CMergeResult MergeUserConfiguration(const CPellormServer& server, const std::string& file,
                                    CTaskReport& report)
{
    CMergeResult result;
    // The running programs hold the accounts and the active configuration this would replace:
    // their logins and their channels would no longer be the database's.
    CSystemLocks locks(server.runFolder);
    switch (locks.TakeAll(&result.error))
    {
    case CSystemLocks::Running:
        result.outcome = CMergeResult::Refused;
        result.error += " is running; stop the system first";
        return result;
    case CSystemLocks::Unusable:
        result.outcome = CMergeResult::LockFolder;
        return result;
    case CSystemLocks::Taken:
        result.error.clear();
        break;
    }
    report.Progress(0);
    report.Status("Loading Configuration File...");
    std::string text, error;
    if (!LoadConfigurationFile(file, text, &error))
    {
        report.Message(WithReason("Error: Could Not Load Configuration File. Click Finish to exit.", error));
        return result;
    }
    report.Progress(10);
    report.Status("Extracting Version from File...");
    // The whole file is read and checked before the database is touched: a file cut short or
    // malformed anywhere is refused, not merged up to its fault.
    pugi::xml_document doc;
    std::string why;
    if (!ParseWhole(text, doc, why))
    {
        report.Message("Error: Invalid Configuration File - " + why + ". Click Finish to exit.");
        return result;
    }
    CDbVersion fileVersion = ReadVersion(doc.document_element());
    report.Status("Loaded Configuration is " + fileVersion.Text());
    // Only major is tested: a missing or unreadable one reads 0, and such a file cannot be placed
    // against the database's version.
    if (fileVersion.major == 0)
    {
        report.Message("Error: Invalid Configuration File - Version Unknown. Click Finish to exit.");
        return result;
    }
    CDbConnection connection;
    // Opening may create the database, so it comes after the file has been loaded, parsed and
    // found to have a version; a bad file brings no new database into being.
    if (!OpenDatabase(server, true, connection, error))
    {
        report.Message(WithReason("Could not connect to database. Click Finish to exit.", error));
        return result;
    }
    // A database the merge itself created has first passwords nobody has seen; those the file's
    // accounts do not replace are the only way in, so they are shown once when the merge ends.
    const auto generated = connection.GeneratedPasswords();
    // Every return from here on goes through finish, so the first passwords are shown after a
    // failure too. It returns a copy of result, so the outcome has to be set before the call. With
    // generated logins a and b and only a replaced, b is shown with its password and a is just
    // named.
    auto finish = [&](const std::set<std::string>& replaced, const std::string& message)
    {
        std::string shown, applied;
        for (const auto& [login, password] : generated)
        {
            if (replaced.count(login))
                applied += (applied.empty() ? "" : ", ") + login;
            else
                shown += "\n" + login + ": " + password;
        }
        if (!shown.empty())
            report.Message("A new database was created. Its first passwords (shown once):" + shown);
        if (!applied.empty())
            report.Message("A new database was created; the merged passwords apply to " + applied + ".");
        report.Message(message);
        return result;
    };
    CProductDatabase db(connection);
    pugi::xml_document build;
    if (!Answer(db.GetBuildInfo(), build))
        return finish({}, WithReason("Could not get current Kestrom DB version. Click Finish to exit.",
                                     connection.LastError()));
    CDbVersion dbVersion;
    if (pugi::xml_node info = Find(build, "DatabaseBuildInfo"))
        dbVersion = ReadVersion(info);
    // An unknown version counts as 2.0 with the revision kept: 0.0.7 becomes 2.0.7, which
    // CheckVersions then refuses as below 2.1.
    if (dbVersion.major == 0)
        dbVersion = {2, 0, dbVersion.revision};
    report.Status("Current Version is " + dbVersion.Text());
    std::string refusal;
    if (!CMergeCfg::CheckVersions(fileVersion, dbVersion, refusal))
        return finish({}, refusal);
    CMergeCfg merge(db, report);
    merge.SetFlags(fileVersion, dbVersion);
    report.Status("Merging Configuration with Database...");
    report.Progress(20);
    bool ok = merge.MergeConfiguration(text);
    result.exceptions = merge.exceptions;
    // The flag decides, not the length of the list, which goes back to the caller in either case.
    if (ok && merge.hasExceptions)
    {
        result.outcome = CMergeResult::MergedWithExceptions;
        // The list first; the last word comes once it is closed.
        report.ShowExceptions(result.exceptions);
        return finish(merge.passwordsRestored, "Click Finish to Exit.");
    }
    if (ok)
    {
        result.outcome = CMergeResult::Merged;
        return finish(merge.passwordsRestored,
                      "Configuration Has Been Successfully Merged. Click Finish to Exit");
    }
    // A failed merge has put back no passwords, so the empty set makes finish show all the
    // generated ones.
    if (!merge.errorText.empty())
        return finish({}, merge.errorText + ". Click Finish to Exit.");
    return finish({}, "Configuration Merged Failed. Click Finish to Exit");
}
