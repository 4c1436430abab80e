// The administration commands that map straight onto one database operation.
#include "AdminCommandParams.h"
#include "AdminLog.h"
#include "LogRedact.h"
#include "TarvexCtrlThread.h"

// The handlers here share one pattern: read the parameters, call the core, return its text for
// ParseMessage to wrap. A bad parameter throws CAdminParseFault before the core is called, so a
// faulty command changes nothing.
std::string CAdminCommands::GetConfiguration(const CCommand& c)
{
    return m_syncThread.Core().GetConfiguration(c.IntAttrib("id"));
}

// The command takes no parameters, but the signature must match Handler to fit the command table.
std::string CAdminCommands::GetTarvexConfig(const CCommand&)
{
    return m_syncThread.Core().GetTarvexConfig();
}

std::string CAdminCommands::GetConfigurations(const CCommand&)
{
    return m_syncThread.Core().GetConfigurations();
}

std::string CAdminCommands::SelectConfiguration(const CCommand& c)
{
    // Read in its own statement so that a bad id is reported ahead of a missing dynamic attribute.
    // That attribute is required too: leaving it out is a fault, not a "no", while "Yes" or "true"
    // counts as not dynamic.
    const int id = c.IntAttrib("id");
    // Only the exact "yes" asks for dynamic mode.
    return m_syncThread.Core().SelectConfiguration(id, c.Attrib("dynamic") == "yes");
}

std::string CAdminCommands::CheckSynchronization(const CCommand&)
{
    // Neither flag is read after the call; the client gets the returned text alone.
    bool needsConnection = false, canSynchronise = false;
    return m_syncThread.Core().CheckSynchronization(false, false, needsConnection, canSynchronise);
}

std::string CAdminCommands::GetBaseConfigurations(const CCommand&)
{
    return m_syncThread.Core().GetBaseConfigurations();
}

std::string CAdminCommands::GetBaseConfiguration(const CCommand& c)
{
    return m_syncThread.Core().GetBaseConfiguration(c.IntAttrib("id"));
}

std::string CAdminCommands::GetServiceProviders(const CCommand&)
{
    return m_syncThread.Core().GetServiceProviders();
}

// A missing Name element is a fault, but an empty one passes and reaches the core as an empty
// string.
std::string CAdminCommands::CreateServiceProvider(const CCommand& c)
{
    return m_syncThread.Core().CreateServiceProvider(c.ChildText("Name"));
}

std::string CAdminCommands::UpdateServiceProvider(const CCommand& c)
{
    // C++ leaves the order of argument evaluation open. Reading the id first fixes which fault is
    // reported when both the id and the Name are bad.
    const int id = c.IntAttrib("id");
    return m_syncThread.Core().UpdateServiceProvider(id, c.ChildText("Name"));
}

// The strict conversion matters most for deletions: an id of "12x" is a fault and does not delete
// provider 12.
std::string CAdminCommands::DeleteServiceProvider(const CCommand& c)
{
    return m_syncThread.Core().DeleteServiceProvider(c.IntAttrib("id"));
}

// Attribute names are case-sensitive, so the client must send exactly "spID".
std::string CAdminCommands::GetServices(const CCommand& c)
{
    return m_syncThread.Core().GetServices(c.IntAttrib("spID"));
}

// The whole command element goes to the core as XML, and no parameter is checked here.
std::string CAdminCommands::CreateService(const CCommand& c)
{
    return m_syncThread.Core().CreateService(c.Xml());
}

std::string CAdminCommands::DeleteService(const CCommand& c)
{
    return m_syncThread.Core().DeleteService(c.IntAttrib("id"));
}

std::string CAdminCommands::CreateConfiguration(const CCommand& c)
{
    return m_syncThread.Core().CreateConfiguration(c.Xml());
}

std::string CAdminCommands::VerifyConfiguration(const CCommand& c)
{
    return m_syncThread.Core().VerifyConfiguration(c.Xml());
}

std::string CAdminCommands::DeleteConfiguration(const CCommand& c)
{
    return m_syncThread.Core().DeleteConfiguration(c.IntAttrib("id"));
}

std::string CAdminCommands::GetServiceTypes(const CCommand&)
{
    return m_syncThread.Core().GetServiceTypes();
}

std::string CAdminCommands::GetGenres(const CCommand&)
{
    return m_syncThread.Core().GetGenres();
}

std::string CAdminCommands::GetMimeTypes(const CCommand&)
{
    return m_syncThread.Core().GetMimeTypes();
}

std::string CAdminCommands::GetCaLevels(const CCommand&)
{
    return m_syncThread.Core().GetCaLevels();
}

std::string CAdminCommands::GetLoginAccounts(const CCommand&)
{
    return m_syncThread.Core().GetLoginAccounts();
}

std::string CAdminCommands::GetQosTypes(const CCommand&)
{
    return m_syncThread.Core().GetQosTypes();
}

// The element is passed on with its password inside, so anything logged here would need
// RedactForLog, as in ParseMessage.
std::string CAdminCommands::ChangePassword(const CCommand& c)
{
    return m_syncThread.Core().ChangePassword(c.Xml());
}

std::string CAdminCommands::GetDatabaseBuildInfo(const CCommand&)
{
    return m_syncThread.Core().GetDatabaseBuildInfo();
}

// A missing type attribute is still a fault; the fallback covers a value that is present but
// unknown. The comparison is exact, so "Audio" is converted as "data".
std::string CAdminCommands::ConversionType(const CCommand& c)
{
    std::string type = c.Attrib("type");
    if (type != "audio" && type != "data")
    {
        // Both conversions log under the one name, as the peers' log filters expect.
        KLOG(kAdminLogWarning, "ConvertBitrateToSize type=%s is Not Valid, defaulting to 'data'",
             RedactForLog(type).c_str());
        type = "data";
    }
    // By now the type is one of the two known words, so it needs no redaction, unlike the client's
    // own text above.
    KLOG(LOGX_LEVEL_DEBUG2, "ConvertBitrateToSize type=%s", type.c_str());
    return type;
}

std::string CAdminCommands::ConvertBitrateToSize(const CCommand& c)
{
    // Separate statements fix the order of the checks: with both Bitrate and Rate malformed, the
    // fault names Bitrate. The type warning is logged before either is looked at.
    const std::string type = ConversionType(c);
    const int bitrate = c.ChildInt("Bitrate");
    const int rate = c.ChildInt("Rate");
    return m_syncThread.Core().ConvertBitrateToSize(type, bitrate, rate, c.ChildText("QosName"));
}

std::string CAdminCommands::ConvertSizeToBitrate(const CCommand& c)
{
    // Same order as in ConvertBitrateToSize, with Size in place of Bitrate.
    const std::string type = ConversionType(c);
    const int size = c.ChildInt("Size");
    const int rate = c.ChildInt("Rate");
    return m_syncThread.Core().ConvertSizeToBitrate(type, size, rate, c.ChildText("QosName"));
}
