// CAdminClientThread: one remote administration session on the command port. It answers the
// introduction and then runs each command message through its parser, one answer per command.
#pragma once

#include "BasicThreadClass.h"
#include "CommandFault.h"
#include "CommandLink.h"

#include <atomic>
#include <functional>
#include <string>

class CTarvexCtrlThread;

class CAdminClientThread : public CBasicThreadClass
{
public:
    // Runs one command and gives its answer text; a command that waits ends its wait on stop (the
    // session's stop event).
    using Parser = std::function<std::string(CTarvexCtrlThread&, const std::string&, Event* stop)>;

    // As large as Brenmoor's relay passes on, so that every relayed command is read whole.
    static constexpr size_t kMaxCommand = COMMAND_MAX_BYTES;

    CAdminClientThread(CTarvexCtrlThread& syncThread, int fd, std::string pending, Parser parser);
    ~CAdminClientThread() override;

    bool ClassThreadProc() override;
    std::string ParseMessage(const std::string& message);

    // True once the body has run (it may already have ended, as when the client was gone).
    bool Ran() const { return m_bRan.load(); }

    // Until the command set is built in, every command is answered with this fault.
    static std::string NotAvailable(CTarvexCtrlThread&, const std::string&, Event*);

private:
    CTarvexCtrlThread& m_syncThread;
    CCommandLink m_link{"AdminClient", kMaxCommand};
    Parser m_parser;
    std::atomic<bool> m_bRan{false};
};
