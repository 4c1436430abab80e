// Parsing of an admin:Command, the command table and the wrapping of every answer.
#include "AdminCommands.h"

#include "AdminCommandParams.h"
#include "AdminLog.h"
#include "CommandFault.h"
#include "LogRedact.h"
#include "TarvexCtrlThread.h"
#include "XmlDocument.h"
#include "XmlText.h"

#include <pugixml.hpp>

#include <cstring>
#include <new>

// Maps the element name to its handler by exact, case-sensitive match. A new command needs a row
// here as well as its method; without the row it is answered as unknown.
const CAdminCommands::Entry CAdminCommands::kCommands[] = {
    {"GetConfiguration", &CAdminCommands::GetConfiguration},
    {"GetTarvexConfig", &CAdminCommands::GetTarvexConfig},
    {"GetConfigurations", &CAdminCommands::GetConfigurations},
    {"SelectConfiguration", &CAdminCommands::SelectConfiguration},
    {"CheckSynchronization", &CAdminCommands::CheckSynchronization},
    {"Synchronize", &CAdminCommands::Synchronize},
    {"GetBaseConfigurations", &CAdminCommands::GetBaseConfigurations},
    {"GetBaseConfiguration", &CAdminCommands::GetBaseConfiguration},
    {"GetServiceProviders", &CAdminCommands::GetServiceProviders},
    {"CreateServiceProvider", &CAdminCommands::CreateServiceProvider},
    {"UpdateServiceProvider", &CAdminCommands::UpdateServiceProvider},
    {"DeleteServiceProvider", &CAdminCommands::DeleteServiceProvider},
    {"GetServices", &CAdminCommands::GetServices},
    {"CreateService", &CAdminCommands::CreateService},
    {"UpdateService", &CAdminCommands::UpdateService},
    {"DeleteService", &CAdminCommands::DeleteService},
    {"CreateConfiguration", &CAdminCommands::CreateConfiguration},
    {"VerifyConfiguration", &CAdminCommands::VerifyConfiguration},
    {"UpdateConfiguration", &CAdminCommands::UpdateConfiguration},
    {"DeleteConfiguration", &CAdminCommands::DeleteConfiguration},
    {"ConvertBitrateToSize", &CAdminCommands::ConvertBitrateToSize},
    {"ConvertSizeToBitrate", &CAdminCommands::ConvertSizeToBitrate},
    {"GetServiceTypes", &CAdminCommands::GetServiceTypes},
    {"GetGenres", &CAdminCommands::GetGenres},
    {"GetMimeTypes", &CAdminCommands::GetMimeTypes},
    {"GetCaLevels", &CAdminCommands::GetCaLevels},
    {"GetLoginAccounts", &CAdminCommands::GetLoginAccounts},
    {"GetQosTypes", &CAdminCommands::GetQosTypes},
    {"ChangePassword", &CAdminCommands::ChangePassword},
    {"GetDatabaseBuildInfo", &CAdminCommands::GetDatabaseBuildInfo},
};

// Keeps the thread reference and the stop pointer without owning them, so both must outlive the
// object; the options are copied.
CAdminCommands::CAdminCommands(CTarvexCtrlThread& syncThread, CAdminCommandOptions options, Event* stop)
    : m_syncThread(syncThread), m_options(options), m_stop(stop)
{
}

CAdminClientThread::Parser CAdminCommands::MakeParser(CAdminCommandOptions options)
{
    // The options are captured by value, so the parser stays valid after the caller's copy is
    // gone. A new object is built for each message, so members carry nothing over from one command
    // to the next.
    return [options](CTarvexCtrlThread& syncThread, const std::string& message, Event* stop)
    { return CAdminCommands(syncThread, options, stop).ParseMessage(message); };
}

std::string CAdminCommands::ComErrorAnswer(const std::string& text)
{
    return CommandFaultAnswer(text);
}

// An empty result gives a response that holds just the name attribute.
std::string CAdminCommands::Wrap(const std::string& name, const std::string& result)
{
    CXmlDocument doc("<admin:CommandResponse xmlns:admin=\"urn:admin\"/>");
    doc.FindElem();
    doc.AddAttrib("name", name.c_str());
    if (!result.empty() && !doc.AddChildSubDoc(result.c_str()))
    {
        // Our own results are documents; one that is not must still reach the client readably.
        KLOG(kAdminLogError, "answer of %s is not a document: %s", RedactForLog(name).c_str(),
             RedactForLog(result).c_str());
        // The name is chosen by the client, so it is escaped before it goes into the markup.
        doc.AddChildSubDoc(("<Fault><faultstring>" +
                            CXmlDocument::EscapeText("Answer of " + name + " is not a document", false) +
                            "</faultstring></Fault>")
                               .c_str());
    }
    return doc.GetDoc();
}

// Checks nesting, parses, finds the command, runs its handler and wraps the result. Parse faults
// and lack of memory become answers here, so the session can go on; other exceptions pass through
// to the caller.
std::string CAdminCommands::ParseMessage(const std::string& message)
{
    // Commands carry passwords (ChangePassword, CreateService) and answers carry account lists.
    KLOG(LOGX_LEVEL_DEBUG1, "ParseMessage-command:\n%s", RedactForLog(message).c_str());
    std::string answer;
    try
    {
        // Done on the raw text, before a DOM exists, because later steps such as CollectText
        // recurse once per nesting level.
        if (!XmlNestingWithin(message))
            throw CAdminParseFault(CommandTooDeepText());
        pugi::xml_document dom;
        // load_buffer parses a copy and leaves the message as it was. The nodes used below point
        // into dom, so it has to live until the handler has returned.
        const pugi::xml_parse_result loaded =
            dom.load_buffer(message.data(), message.size(), pugi::parse_default, pugi::encoding_utf8);
        if (!loaded)
            throw CAdminParseFault(XmlParseFaultText(loaded.description(), loaded.offset));
        const pugi::xml_node root = dom.document_element();
        // pugixml does not resolve namespaces, so the prefix is compared literally: another prefix
        // bound to the same namespace is refused. A missing root has an empty name and fails here
        // too.
        if (std::strcmp(root.name(), "admin:Command") != 0)
            throw CAdminParseFault("no admin:Command element");
        // Takes the first child that is an element, skipping text such as stray characters before
        // it. Further command elements are ignored, so one message runs one command.
        const pugi::xml_node command =
            root.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
        if (!command)
            throw CAdminParseFault("admin:Command holds no command element");
        const std::string name = command.name();
        const Entry* entry = nullptr;
        // The loop does not stop at a match, so with duplicate names the later row would win;
        // names in the table must stay unique.
        for (const Entry& e : kCommands)
            if (name == e.name)
                entry = &e;
        if (entry == nullptr)
        {
            // Wrapped like any answer, so that the relay passes it on and the session goes on.
            answer = Wrap(name, "<Fault><faultstring>" +
                                    CXmlDocument::EscapeText("Unknown Command:" + name, false) +
                                    "</faultstring></Fault>");
        }
        else
        {
            const CCommand params(command);
            // A fault thrown by the handler skips Wrap, so the client gets the COM Error answer
            // without the command's name.
            answer = Wrap(name, (this->*(entry->handler))(params));
        }
    }
    catch (const CAdminParseFault& fault)
    {
        // Fault text can quote what the client sent, such as the start of a value that is not a
        // number, so it is redacted for the log. The client receives it in full.
        KLOG(kAdminLogWarning, "ParseMessage: %s", RedactForLog(fault.what()).c_str());
        answer = ComErrorAnswer(fault.what());
    }
    catch (const std::bad_alloc&)
    {
        KLOG(kAdminLogError, "ParseMessage: out of memory");
        answer = ComErrorAnswer("Out of memory");
    }
    // Names and texts of the command (and of the database) may hold any bytes: the answer still
    // reads as XML at the client.
    answer = XmlSafeText(answer);
    // Logged after the clean-up, so that the log shows the text as it is returned, apart from the
    // redaction.
    KLOG(LOGX_LEVEL_DEBUG1, "ParseMessage-response:\n%s", RedactForLog(answer).c_str());
    return answer;
}
