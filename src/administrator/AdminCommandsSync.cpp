// The administration commands that reach beyond the database: a synchronisation, and the changes
// that Brenmoor and Corvane must hear of at once.
#include "AdminCommandParams.h"
#include "AdminLog.h"
#include "LogRedact.h"
#include "TarvexCtrlThread.h"

std::string CAdminCommands::Synchronize(const CCommand&)
{
    const uint64_t generation = m_syncThread.RequestSynchronize();
    if (generation == 0)
    {
        KLOG(kAdminLogError, "Synchronize:: the synchronisation thread does not run");
        return "<Sync>no</Sync>";
    }
    std::string status;
    if (!m_syncThread.WaitSynchronized(generation, m_options.synchronizeLimitMs, m_stop, status))
    {
        KLOG(kAdminLogError, "Synchronize:: no result within %u ms", m_options.synchronizeLimitMs);
        return "<Sync>no</Sync>";
    }
    return status == "OK" ? "<Sync>yes</Sync>" : "<Sync>no</Sync>";
}

std::string CAdminCommands::UpdateService(const CCommand& c)
{
    const std::string answer = m_syncThread.Core().UpdateService(c.Xml());
    if (answer.find("isCaChanged=\"true\"") != std::string::npos)
    {
        m_syncThread.SendUpdateCaService(answer);
        KLOG(LOGX_LEVEL_DEBUG1, "ADMIN-to-BN: %s", RedactForLog(answer).c_str());
    }
    return answer;
}

std::string CAdminCommands::UpdateConfiguration(const CCommand& c)
{
    CAdminCore& core = m_syncThread.Core();
    const std::string before = core.GetConfiguration(0);
    const std::string answer = core.UpdateConfiguration(c.Xml());
    if (answer.find("<Update isActive=\"true\">ok</Update>") == std::string::npos)
        return answer;
    const std::string after = core.GetConfiguration(0);
    // Corvane takes a new layout only while the unit matches the database; otherwise the next
    // synchronisation brings both.
    if (after != before && core.CompareWithDatabase() == COMPARE_IN_STEP)
        m_syncThread.SendSyncConfiguration(after);
    return answer;
}
