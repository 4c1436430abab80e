// CAdminClientThread: one remote administration session on the command port. It answers the
// introduction and then runs each command message through its parser, one answer per command.
#pragma once

#include "BasicThreadClass.h"
#include "CommandLink.h"

#include <functional>
#include <string>

class CTarvexCtrlThread;

class CAdminClientThread : public CBasicThreadClass
{
public:
    // Runs one command and gives its answer text.
    using Parser = std::function<std::string(CTarvexCtrlThread&, const std::string&)>;

    static constexpr size_t kMaxCommand = 256 * 1024;

    CAdminClientThread(CTarvexCtrlThread& syncThread, int fd, std::string pending, Parser parser);
    ~CAdminClientThread() override;

    bool ClassThreadProc() override;
    std::string ParseMessage(const std::string& message);

    // Until the command set is built in, every command is answered with this fault.
    static std::string NotAvailable(CTarvexCtrlThread&, const std::string&);

private:
    CTarvexCtrlThread& m_syncThread;
    CCommandLink m_link{"AdminClient", kMaxCommand};
    Parser m_parser;
};
