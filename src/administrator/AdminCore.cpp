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

CAdminCore::CAdminCore()
{
    m_dbMutex.SetStepMs(m_timings.dbLockStepMs);
}

CAdminCore::~CAdminCore()
{
    m_tarvex.Disconnect();
    m_db.reset();
    m_connection.Close();
}

bool AdminWindowMessage(const char* text, bool isError);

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
    DbStatus status = m_connection.Open(dataSource, catalog, options);
    if (status < 0)
    {
        error = m_connection.LastError();
        return status;
    }
    m_db = std::make_unique<CProductDatabase>(m_connection);
    // A database created just now has accounts whose first passwords nobody knows yet: shown
    // once to whoever started the program, never logged.
    for (const auto& [login, password] : m_connection.GeneratedPasswords())
        std::fprintf(stderr, "Administrator: new database; first password of account \"%s\": %s\n",
                     login.c_str(), password.c_str());
    return status;
}

bool CAdminCore::Lock()
{
    return m_dbMutex.Lock();
}

bool CAdminCore::Unlock()
{
    return m_dbMutex.Unlock();
}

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
    if (!doc.SetDoc(command.ReadResult()) || !doc.FindElem() || !doc.FindChildElem())
        return std::string();
    return doc.GetChildSubDoc();
}

void CAdminCore::UpdateModuleStatus(int moduleId)
{
    if (m_db)
        (void)m_db->UpdateModuleStatus(moduleId);
}

namespace
{
std::string Statement(const char* format, int number)
{
    char text[128];
    std::snprintf(text, sizeof(text), format, number);
    return text;
}

std::string Quoted(const std::string& name, const std::string& text)
{
    return name + " '" + text + "'";
}
} // namespace

std::string CAdminCore::GetBaseConfigurations()
{
    return RunProcedureToXml("pr_get_base_configurations");
}

std::string CAdminCore::GetBaseConfiguration(int id)
{
    const std::string channels = RunProcedureToXml(Statement("pr_get_base_channels %d", id));
    if (channels.find("<Fault>") != std::string::npos)
        return channels;
    const std::string services = RunProcedureToXml(Statement("pr_get_base_services %d", id));
    if (services.find("<Fault>") != std::string::npos)
        return services;
    CXmlDocument servicesDoc;
    std::string inner;
    if (servicesDoc.SetDoc(services) && servicesDoc.FindElem() && servicesDoc.FindChildElem())
        inner = servicesDoc.GetChildSubDoc();
    CXmlDocument doc;
    if (!doc.SetDoc(channels) || !doc.FindElem())
        return channels;
    if (!inner.empty())
        doc.AddChildSubDoc(inner.c_str());
    return doc.GetDoc();
}

std::string CAdminCore::GetServiceProviders()
{
    return RunProcedureToXml("pr_get_serviceproviders");
}

std::string CAdminCore::CreateServiceProvider(const std::string& name)
{
    const std::string statement = Quoted("pr_add_ServiceProvider", name);
    KLOG(LOGX_LEVEL_DEBUG2, "\nCreateServiceProvider IN:%s\n", RedactForLog(statement).c_str());
    std::string answer = RunProcedureToXml(statement);
    KLOG(LOGX_LEVEL_DEBUG2, "\nCreateServiceProvider OUT:%s\n", RedactForLog(answer).c_str());
    return answer;
}

std::string CAdminCore::UpdateServiceProvider(int id, const std::string& name)
{
    const std::string statement = "pr_update_ServiceProvider " + std::to_string(id) + ", '" + name + "'";
    KLOG(LOGX_LEVEL_DEBUG2, "\nUpdateServiceProvder IN:%s\n", RedactForLog(statement).c_str());
    std::string answer = RunProcedureToXml(statement);
    KLOG(LOGX_LEVEL_DEBUG2, "\nUpdateServiceProvder OUT:%s\n", RedactForLog(answer).c_str());
    return answer;
}

std::string CAdminCore::DeleteServiceProvider(int id)
{
    return RunProcedureToXml(Statement("pr_delete_serviceprovider %d", id));
}

std::string CAdminCore::GetServices(int serviceProviderId)
{
    return RunProcedureToXml(Statement("pr_get_services %d", serviceProviderId));
}

std::string CAdminCore::CreateService(const std::string& document)
{
    return RunProcedureToXml(Quoted("pr_create_service", document));
}

std::string CAdminCore::UpdateService(const std::string& document)
{
    return RunProcedureToXml(Quoted("pr_update_service", document));
}

std::string CAdminCore::DeleteService(int id)
{
    return RunProcedureToXml(Statement("pr_delete_service %d", id));
}

std::string CAdminCore::VerifyConfiguration(const std::string& document)
{
    const std::string statement = Quoted("pr_verify_configuration", document);
    KLOG(LOGX_LEVEL_DEBUG2, "\nVerifyConfiguration IN:%s\n", RedactForLog(statement).c_str());
    std::string answer = RunProcedureToXml(statement);
    KLOG(LOGX_LEVEL_DEBUG2, "\nVerifyConfiguration OUT:%s\n", RedactForLog(answer).c_str());
    return answer;
}

std::string CAdminCore::RunConfigurationCommand(const std::string& document, bool create)
{
    const char* root = create ? "CreateConfiguration" : "UpdateConfiguration";
    CXmlDocument doc;
    if (!doc.SetDoc(document) || !doc.FindElem(root))
        return create ? "<Fault><faultstring>Create Configuration XML Parsing Error</faultstring></Fault>"
                      : "<Fault><faultstring>Update Configuration XML Parsing Error</faultstring></Fault>";
    CXmlDocument verify("<VerifyConfiguration/>");
    verify.FindElem();
    if (doc.FindChildElem())
        verify.AddChildSubDoc(doc.GetChildSubDoc().c_str());
    const std::string answer = VerifyConfiguration(verify.GetDoc());
    if (answer.find("<Fault>") != std::string::npos)
        return answer;
    return RunProcedureToXml(
        Quoted(create ? "pr_create_configuration" : "pr_update_configuration", document));
}

std::string CAdminCore::CreateConfiguration(const std::string& document)
{
    return RunConfigurationCommand(document, true);
}

std::string CAdminCore::UpdateConfiguration(const std::string& document)
{
    return RunConfigurationCommand(document, false);
}

std::string CAdminCore::DeleteConfiguration(int id)
{
    return RunProcedureToXml(Statement("pr_delete_configuration %d", id));
}

std::string CAdminCore::GetServiceTypes()
{
    return RunProcedureToXml("pr_get_service_types");
}

std::string CAdminCore::GetGenres()
{
    return RunProcedureToXml("pr_get_genres");
}

std::string CAdminCore::GetMimeTypes()
{
    return RunProcedureToXml("pr_get_mimetypes");
}

std::string CAdminCore::GetCaLevels()
{
    return RunProcedureToXml("pr_get_ca_levels");
}

std::string CAdminCore::GetLoginAccounts()
{
    return RunProcedureToXml("pr_get_login_accounts");
}

std::string CAdminCore::GetQosTypes()
{
    return RunProcedureToXml("pr_get_qos_types");
}

std::string CAdminCore::ChangePassword(const std::string& document)
{
    return RunProcedureToXml(Quoted("pr_update_account_password", document));
}

std::string CAdminCore::GetDatabaseBuildInfo()
{
    return RunProcedureToXml("pr_get_build_info");
}

std::string CAdminCore::SisUpdateMpsService(const std::string& document)
{
    return RunProcedureToXml(Quoted("pr_sis_update_mps_service", document));
}

std::string CAdminCore::SisGetActiveServices()
{
    return RunProcedureToXml("pr_sis_get_active_services");
}

std::string CAdminCore::GetConfigurations()
{
    std::vector<CKvbConfigurationRow> rows;
    int returnValue = 0;
    CXmlDocument doc;
    doc.AddElem("Configurations");
    if (m_db)
    {
        DbStatus status = m_db->GetKvbConfigurations(rows, returnValue);
        if (status < 0)
            return GetOleDbFault(status);
    }
    std::set<int> seen;
    for (const auto& row : rows)
    {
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
    if (m_db && m_db->ActivateConfig(id, dynamic ? 2 : 1, returnValue) >= 0)
        return "<Selected>yes</Selected>";
    return "<Selected>no</Selected>";
}

std::string CAdminCore::ConvertBitrateToSize(const std::string& type, int bitrate, int rate,
                                             const std::string& qosName)
{
    if (!m_db)
        return GetOleDbFault(DB_E_FAIL);
    int size = 0, returnValue = 0;
    DbStatus status = m_db->CalcActualBytesPerPdu(type.substr(0, 10), bitrate, qosName.substr(0, 51), rate,
                                                  size, returnValue);
    if (status < 0)
        return GetOleDbFault(status);
    if (returnValue != 0)
        return "<Fault><faultcode>" + std::to_string(returnValue) + "</faultcode></Fault>";
    return "<Size>" + std::to_string(size) + "</Size>";
}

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
    std::ifstream in("kestromCfg.xml", std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        return false;
    text = content.str();
    return true;
}
