// The database side of the core: connection, lock, procedure answers and accessors.
#include "AdminCore.h"

#include "AdminLog.h"
#include "LogRedact.h"
#include "OleDbFault.h"
#include "SqlXmlCommand.h"
#include "XmlDocument.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

// Both members are complete by the time this body runs. m_dbMutex is declared before m_timings, so
// the step could not be read from m_timings while the mutex itself was being initialised.
CAdminCore::CAdminCore()
{
    m_dbMutex.SetStepMs(m_timings.dbLockStepMs);
}

CAdminCore::~CAdminCore()
{
    // m_db was built on m_connection, so it has to go before Close. Left to the automatic
    // destruction of members, it would still exist while its connection was being closed.
    m_tarvex.Disconnect();
    m_db.reset();
    m_connection.Close();
}

// Returns true when the window has taken the message. AdminMessageBox relies on that to decide
// whether standard error is still needed.
bool AdminWindowMessage(const char* text, bool isError);

void AdminRefusal(const char* text)
{
    std::fprintf(stderr, "Administrator error: %s\n", text);
    std::fflush(stderr);
    // The result does not matter here, because the text is already on standard error.
    AdminWindowMessage(text, true);
}

void AdminMessageBox(const char* text, bool isError)
{
    if (AdminWindowMessage(text, isError))
        return;
    std::fprintf(stderr, "Administrator%s: %s\n", isError ? " error" : "", text);
    std::fflush(stderr);
}

DbStatus CAdminCore::Open(const std::string& dataSource, const std::string& catalog, std::string& error,
                          const CDbOpenOptions& options)
{
    // Only a negative status is a failure. It returns before m_db is created, so after a failed
    // first Open RunProcedure keeps answering "Database not open". A status of zero or above goes
    // back to the caller unchanged.
    DbStatus status = m_connection.Open(dataSource, catalog, options);
    if (status < 0)
    {
        error = m_connection.LastError();
        return status;
    }
    m_db = std::make_unique<CProductDatabase>(m_connection);
    for (const std::string& notice : m_connection.Notices())
    {
        // Notices go to the log and to standard error, so whoever starts the program sees them
        // without opening the log.
        KLOG(kAdminLogWarning, "database file: %s", notice.c_str());
        std::fprintf(stderr, "Administrator: database file: %s\n", notice.c_str());
    }
    // The unit is handed over only here. A SetStationBroadcastUnit call made after Open changes
    // the member but not the database object already built.
    m_db->SetStationBroadcastUnit(m_stationBroadcastUnit);
    // A database created just now has accounts whose first passwords nobody knows yet: shown
    // once to whoever started the program, never logged.
    for (const auto& [login, password] : m_connection.GeneratedPasswords())
        std::fprintf(stderr, "Administrator: new database; first password of account \"%s\": %s\n",
                     login.c_str(), password.c_str());
    return status;
}

// The procedure methods below do not take this lock themselves. Holding it over one or several
// calls, and checking that it was obtained, is up to the caller.
bool CAdminCore::Lock()
{
    return m_dbMutex.Lock();
}

bool CAdminCore::Unlock()
{
    return m_dbMutex.Unlock();
}

// The fault text is returned in the place of a result, so a caller of the methods below gets a
// string either way and has to look into it to tell the two apart.
std::string CAdminCore::GetOleDbFault(DbStatus status)
{
    std::string fault = FormatOleDbFault(status);
    KLOG(LOGX_LEVEL_DEBUG1, "\nGetOLEDBErrorDesc:\n%s", fault.c_str());
    return fault;
}

std::string CAdminCore::RunProcedureToXml(const std::string& statement)
{
    if (!m_db)
        return "<Fault><faultstring>Database not open</faultstring></Fault>";
    // Statements carry documents with passwords in them.
    LoggerPrint(__LINE__, "pr_get_configurations", LOGX_LEVEL_DEBUG3, "sql:query=%s",
                RedactForLog(statement).c_str());
    CSqlXmlCommand command(*m_db);
    DbStatus status = command.Execute(statement);
    if (status < 0)
        return GetOleDbFault(status);
    CXmlDocument doc;
    // Goes to the root and then to its first child, which is the answer. Text that does not parse,
    // or a root without children, gives an empty string and not a Fault.
    if (!doc.SetDoc(command.ReadResult()) || !doc.FindElem() || !doc.FindChildElem())
        return std::string();
    return doc.GetChildSubDoc();
}

// Does nothing while the database is not open, and drops the procedure's status, so a failed
// update does not disturb the caller.
void CAdminCore::UpdateModuleStatus(int moduleId)
{
    if (m_db)
        (void)m_db->UpdateModuleStatus(moduleId);
}

// The values go to the typed procedure as they are: no statement text is built and parsed again,
// so a quote or a comma in a name is just part of the name.
std::string CAdminCore::AnswerXml(const char* procedure, const CProcAnswer& answer)
{
    // The second argument is the same fixed text for every procedure; the one that really ran is
    // named in the message. Its values are not logged.
    LoggerPrint(__LINE__, "pr_get_configurations", LOGX_LEVEL_DEBUG3, "sql:procedure=%s", procedure);
    if (answer.status < 0)
        return GetOleDbFault(answer.status);
    CXmlDocument doc;
    // The added ROOT makes one document out of whatever the procedure gave. An answer of <A/><B/>
    // becomes <ROOT><A/><B/></ROOT> and returns <A/>; later siblings are dropped. An empty answer
    // leaves ROOT without a child and returns an empty string.
    if (!doc.SetDoc("<ROOT>" + answer.xml + "</ROOT>") || !doc.FindElem() || !doc.FindChildElem())
        return std::string();
    return doc.GetChildSubDoc();
}

std::string CAdminCore::GetBaseConfigurations()
{
    return RunProcedure("pr_get_base_configurations",
                        [](CProductDatabase& db) { return db.GetBaseConfigurations(); });
}

// Joins two procedure answers into one document: the first child of the services' root is added
// under the channels' root. With channels <C><D/></C> and services <S><E/></S>, the result holds
// both D and E inside C.
std::string CAdminCore::GetBaseConfiguration(int id)
{
    // RunProcedure calls the lambda before it returns, so capturing id by reference cannot outlive
    // the parameter. The same holds for the other captures in this file.
    const std::string channels =
        RunProcedure("pr_get_base_channels", [&](CProductDatabase& db) { return db.GetBaseChannels(id); });
    // A fault in either half replaces the whole answer, so a caller never gets channels that
    // silently lack their services. A fault here also saves the second query.
    if (channels.find("<Fault>") != std::string::npos)
        return channels;
    const std::string services =
        RunProcedure("pr_get_base_services", [&](CProductDatabase& db) { return db.GetBaseServices(id); });
    if (services.find("<Fault>") != std::string::npos)
        return services;
    CXmlDocument servicesDoc;
    std::string inner;
    if (servicesDoc.SetDoc(services) && servicesDoc.FindElem() && servicesDoc.FindChildElem())
        inner = servicesDoc.GetChildSubDoc();
    CXmlDocument doc;
    // An empty or unreadable channels answer has no root to add to and goes back as it came.
    if (!doc.SetDoc(channels) || !doc.FindElem())
        return channels;
    // A base configuration without services keeps the channels document alone.
    if (!inner.empty())
        doc.AddChildSubDoc(inner.c_str());
    return doc.GetDoc();
}

std::string CAdminCore::GetServiceProviders()
{
    return RunProcedure("pr_get_serviceproviders",
                        [](CProductDatabase& db) { return db.GetServiceProviders(); });
}

std::string CAdminCore::CreateServiceProvider(const std::string& name)
{
    KLOG(LOGX_LEVEL_DEBUG2, "\nCreateServiceProvider IN:%s\n", RedactForLog(name).c_str());
    std::string answer = RunProcedure("pr_add_ServiceProvider",
                                      [&](CProductDatabase& db) { return db.AddServiceProvider(name); });
    KLOG(LOGX_LEVEL_DEBUG2, "\nCreateServiceProvider OUT:%s\n", RedactForLog(answer).c_str());
    return answer;
}

std::string CAdminCore::UpdateServiceProvider(int id, const std::string& name)
{
    KLOG(LOGX_LEVEL_DEBUG2, "\nUpdateServiceProvder IN:%d %s\n", id, RedactForLog(name).c_str());
    std::string answer = RunProcedure("pr_update_ServiceProvider", [&](CProductDatabase& db)
                                      { return db.UpdateServiceProvider(id, name); });
    KLOG(LOGX_LEVEL_DEBUG2, "\nUpdateServiceProvder OUT:%s\n", RedactForLog(answer).c_str());
    return answer;
}

std::string CAdminCore::DeleteServiceProvider(int id)
{
    return RunProcedure("pr_delete_serviceprovider",
                        [&](CProductDatabase& db) { return db.DeleteServiceProvider(id); });
}

std::string CAdminCore::GetServices(int serviceProviderId)
{
    // The typed procedure takes the provider as text, so provider 7 is passed as "7".
    return RunProcedure("pr_get_services", [&](CProductDatabase& db)
                        { return db.GetServices(std::to_string(serviceProviderId)); });
}

std::string CAdminCore::CreateService(const std::string& document)
{
    return RunProcedure("pr_create_service",
                        [&](CProductDatabase& db) { return db.CreateService(document); });
}

// CAdminCommands::UpdateService searches this answer for isCaChanged="true" to decide whether to
// send the change on, so the text must reach it unaltered.
std::string CAdminCore::UpdateService(const std::string& document)
{
    return RunProcedure("pr_update_service",
                        [&](CProductDatabase& db) { return db.UpdateService(document); });
}

std::string CAdminCore::DeleteService(int id)
{
    return RunProcedure("pr_delete_service", [&](CProductDatabase& db) { return db.DeleteService(id); });
}

// Serves as a command of its own and as the first step of RunConfigurationCommand. Both the
// document and the answer pass through RedactForLog before they are logged.
std::string CAdminCore::VerifyConfiguration(const std::string& document)
{
    KLOG(LOGX_LEVEL_DEBUG2, "\nVerifyConfiguration IN:%s\n", RedactForLog(document).c_str());
    std::string answer = RunProcedure("pr_verify_configuration",
                                      [&](CProductDatabase& db) { return db.VerifyConfiguration(document); });
    KLOG(LOGX_LEVEL_DEBUG2, "\nVerifyConfiguration OUT:%s\n", RedactForLog(answer).c_str());
    return answer;
}

// Creating and updating share one path: check the root element, have the content verified, then
// write. A fault at either of the first two steps is the answer, and nothing is written.
std::string CAdminCore::RunConfigurationCommand(const std::string& document, bool create)
{
    const char* root = create ? "CreateConfiguration" : "UpdateConfiguration";
    CXmlDocument doc;
    // The root must match the command. An UpdateConfiguration document given to
    // CreateConfiguration ends here, before the database is asked anything.
    if (!doc.SetDoc(document) || !doc.FindElem(root))
        return create ? "<Fault><faultstring>Create Configuration XML Parsing Error</faultstring></Fault>"
                      : "<Fault><faultstring>Update Configuration XML Parsing Error</faultstring></Fault>";
    CXmlDocument verify("<VerifyConfiguration/>");
    // Makes the new root the current element, so that the child added next has a parent.
    verify.FindElem();
    // Puts the same content under the root that verification expects:
    // <CreateConfiguration><X/></CreateConfiguration> is verified as
    // <VerifyConfiguration><X/></VerifyConfiguration>. Only the first child is carried over;
    // without one, the empty element goes to the procedure.
    if (doc.FindChildElem())
        verify.AddChildSubDoc(doc.GetChildSubDoc().c_str());
    const std::string answer = VerifyConfiguration(verify.GetDoc());
    // Only the text <Fault> stops the command. Any other answer, even an empty one, counts as
    // passed.
    if (answer.find("<Fault>") != std::string::npos)
        return answer;
    // The write procedures get the caller's document as it arrived, not the rewrapped copy.
    if (create)
        return RunProcedure("pr_create_configuration",
                            [&](CProductDatabase& db) { return db.CreateConfiguration(document); });
    return RunProcedure("pr_update_configuration",
                        [&](CProductDatabase& db) { return db.UpdateConfiguration(document); });
}

std::string CAdminCore::CreateConfiguration(const std::string& document)
{
    return RunConfigurationCommand(document, true);
}

// CAdminCommands::UpdateConfiguration looks for <Update isActive="true">ok</Update> in this answer
// before it compares layouts, so a changed wording would stop the update to Corvane.
std::string CAdminCore::UpdateConfiguration(const std::string& document)
{
    return RunConfigurationCommand(document, false);
}

std::string CAdminCore::DeleteConfiguration(int id)
{
    return RunProcedure("pr_delete_configuration",
                        [&](CProductDatabase& db) { return db.DeleteConfiguration(id); });
}

std::string CAdminCore::GetServiceTypes()
{
    return RunProcedure("pr_get_service_types", [](CProductDatabase& db) { return db.GetServiceTypes(); });
}

std::string CAdminCore::GetGenres()
{
    return RunProcedure("pr_get_genres", [](CProductDatabase& db) { return db.GetGenres(); });
}

std::string CAdminCore::GetMimeTypes()
{
    return RunProcedure("pr_get_mimetypes", [](CProductDatabase& db) { return db.GetMimeTypes(); });
}

std::string CAdminCore::GetCaLevels()
{
    return RunProcedure("pr_get_ca_levels", [](CProductDatabase& db) { return db.GetCaLevels(); });
}

std::string CAdminCore::GetLoginAccounts()
{
    return RunProcedure("pr_get_login_accounts", [](CProductDatabase& db) { return db.GetLoginAccounts(); });
}

std::string CAdminCore::GetQosTypes()
{
    return RunProcedure("pr_get_qos_types", [](CProductDatabase& db) { return db.GetQosTypes(); });
}

// This path logs the procedure name but not the document.
std::string CAdminCore::ChangePassword(const std::string& document)
{
    return RunProcedure("pr_update_account_password",
                        [&](CProductDatabase& db) { return db.UpdateAccountPassword(document); });
}

std::string CAdminCore::GetDatabaseBuildInfo()
{
    return RunProcedure("pr_get_build_info", [](CProductDatabase& db) { return db.GetBuildInfo(); });
}

std::string CAdminCore::SisUpdateMpsService(const std::string& document)
{
    return RunProcedure("pr_sis_update_mps_service",
                        [&](CProductDatabase& db) { return db.SisUpdateMpsService(document); });
}

std::string CAdminCore::SisGetActiveServices()
{
    return RunProcedure("pr_sis_get_active_services",
                        [](CProductDatabase& db) { return db.SisGetActiveServices(); });
}

std::string CAdminCore::GetConfigurations()
{
    std::vector<CKvbConfigurationRow> rows;
    int returnValue = 0;
    CXmlDocument doc;
    doc.AddElem("Configurations");
    // While the database is not open the answer is an empty Configurations element, not the Fault
    // text that RunProcedure gives.
    if (m_db)
    {
        DbStatus status = m_db->GetKvbConfigurations(rows, returnValue);
        if (status < 0)
            return GetOleDbFault(status);
    }
    std::set<int> seen;
    for (const auto& row : rows)
    {
        // The rows can repeat a configuration, and the first row of each id wins. Rows with ids 4,
        // 4, 7 give two elements, and the name and selected values of 4 come from its first row.
        if (!seen.insert(row.configId).second)
            continue;
        doc.AddChildElem("Configuration");
        doc.AddChildAttrib("id", row.configId);
        doc.AddChildAttrib("baseID", row.baseConfigId);
        doc.AddChildAttrib("selected", row.selected);
        doc.AddChildAttrib("name", row.name.c_str());
    }
    return doc.GetDoc();
}

std::string CAdminCore::SelectConfiguration(int id, bool dynamic)
{
    int returnValue = 0;
    // The procedure takes 2 for a dynamic selection and 1 for a static one. A closed database and
    // a negative status both end in "no", without a Fault text.
    if (m_db && m_db->ActivateConfig(id, dynamic ? 2 : 1, returnValue) >= 0)
        return "<Selected>yes</Selected>";
    return "<Selected>no</Selected>";
}

std::string CAdminCore::ConvertBitrateToSize(const std::string& type, int bitrate, int rate,
                                             const std::string& qosName)
{
    // A closed database is reported here as an OLE DB fault, unlike in RunProcedure.
    if (!m_db)
        return GetOleDbFault(DB_E_FAIL);
    int size = 0, returnValue = 0;
    // Type and QoS name are clipped to 10 and 51 characters before the call; a type of 12
    // characters loses its last two. Shorter and empty strings pass whole.
    DbStatus status = m_db->CalcActualBytesPerPdu(type.substr(0, 10), bitrate, qosName.substr(0, 51), rate,
                                                  size, returnValue);
    if (status < 0)
        return GetOleDbFault(status);
    // There are two levels of failure: a negative status means the call itself failed, while a
    // non-zero return value comes from a procedure that ran. A return value of 3 gives
    // <Fault><faultcode>3</faultcode></Fault>, and the size is then not reported.
    if (returnValue != 0)
        return "<Fault><faultcode>" + std::to_string(returnValue) + "</faultcode></Fault>";
    return "<Size>" + std::to_string(size) + "</Size>";
}

// The counterpart of ConvertBitrateToSize, with the same clipping and the same two levels of
// failure.
std::string CAdminCore::ConvertSizeToBitrate(const std::string& type, int size, int rate,
                                             const std::string& qosName)
{
    if (!m_db)
        return GetOleDbFault(DB_E_FAIL);
    int bitrate = 0, returnValue = 0;
    DbStatus status =
        m_db->CalcEffBitrate(type.substr(0, 10), size, qosName.substr(0, 51), rate, bitrate, returnValue);
    if (status < 0)
        return GetOleDbFault(status);
    if (returnValue != 0)
        return "<Fault><faultcode>" + std::to_string(returnValue) + "</faultcode></Fault>";
    return "<Bitrate>" + std::to_string(bitrate) + "</Bitrate>";
}

bool CAdminCore::LoadConfigFile(std::string& text)
{
    // The relative name ties the file to the working directory of the process. Binary mode keeps
    // the bytes as they are on disk.
    std::ifstream in("kestromCfg.xml", std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    // Copying an empty file sets the fail state on content and not on in, so an empty file gives
    // true with an empty text. On false, text keeps its former value.
    if (in.bad())
        return false;
    text = content.str();
    return true;
}
