// CAdminCommands: the remote administration commands. One `admin:Command` document in, one answer
// out: the command's result inside `admin:CommandResponse`, or a `Fault` naming what was wrong.
#pragma once

#include "AdminClientThread.h"

#include <cstdint>
#include <string>

class CTarvexCtrlThread;
class Event;

namespace pugi
{
class xml_node;
}

struct CAdminCommandOptions
{
    // A synchronisation may restart the unit and wait for Corvane: minutes, but not for ever.
    uint32_t synchronizeLimitMs = 600000;
};

class CAdminCommands
{
public:
    explicit CAdminCommands(CTarvexCtrlThread& syncThread, CAdminCommandOptions options = {},
                            Event* stop = nullptr);

    // Runs one command message and gives the whole answer text (written by the caller with its NUL).
    std::string ParseMessage(const std::string& message);

    // The session thread's parser.
    static CAdminClientThread::Parser MakeParser(CAdminCommandOptions options = {});

    // The answer for a command that does not parse: admin:CommandResponse without name.
    static std::string ComErrorAnswer(const std::string& text);

    // One command's parameters (AdminCommandParams.h).
    class CCommand;

private:
    using Handler = std::string (CAdminCommands::*)(const CCommand&);
    struct Entry
    {
        const char* name;
        Handler handler;
    };
    static const Entry kCommands[];

    std::string Wrap(const std::string& name, const std::string& result);

    std::string GetConfiguration(const CCommand& c);
    std::string GetTarvexConfig(const CCommand& c);
    std::string GetConfigurations(const CCommand& c);
    std::string SelectConfiguration(const CCommand& c);
    std::string CheckSynchronization(const CCommand& c);
    std::string Synchronize(const CCommand& c);
    std::string GetBaseConfigurations(const CCommand& c);
    std::string GetBaseConfiguration(const CCommand& c);
    std::string GetServiceProviders(const CCommand& c);
    std::string CreateServiceProvider(const CCommand& c);
    std::string UpdateServiceProvider(const CCommand& c);
    std::string DeleteServiceProvider(const CCommand& c);
    std::string GetServices(const CCommand& c);
    std::string CreateService(const CCommand& c);
    std::string UpdateService(const CCommand& c);
    std::string DeleteService(const CCommand& c);
    std::string CreateConfiguration(const CCommand& c);
    std::string VerifyConfiguration(const CCommand& c);
    std::string UpdateConfiguration(const CCommand& c);
    std::string DeleteConfiguration(const CCommand& c);
    std::string ConvertBitrateToSize(const CCommand& c);
    std::string ConvertSizeToBitrate(const CCommand& c);
    std::string GetServiceTypes(const CCommand& c);
    std::string GetGenres(const CCommand& c);
    std::string GetMimeTypes(const CCommand& c);
    std::string GetCaLevels(const CCommand& c);
    std::string GetLoginAccounts(const CCommand& c);
    std::string GetQosTypes(const CCommand& c);
    std::string ChangePassword(const CCommand& c);
    std::string GetDatabaseBuildInfo(const CCommand& c);

    // "audio" or "data"; anything else is warned about and taken as "data".
    static std::string ConversionType(const CCommand& c);

    CTarvexCtrlThread& m_syncThread;
    CAdminCommandOptions m_options;
    Event* m_stop;
};
