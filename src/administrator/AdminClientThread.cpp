#include "AdminClientThread.h"

#include "AdminLog.h"
#include "CommandFault.h"
#include "TarvexCtrlThread.h"
#include "Tick.h"

CAdminClientThread::CAdminClientThread(CTarvexCtrlThread& syncThread, int fd, std::string pending,
                                       Parser parser)
    : m_syncThread(syncThread),
      m_parser(parser ? std::move(parser) : Parser(&CAdminClientThread::NotAvailable))
{
    m_link.Attach(fd, std::move(pending));
}

CAdminClientThread::~CAdminClientThread()
{
    JoinThread();
}

std::string CAdminClientThread::NotAvailable(CTarvexCtrlThread&, const std::string&, Event*)
{
    return "<Fault><faultcode>-1</faultcode><faultstring>Remote administration commands are not available"
           "</faultstring></Fault>";
}

std::string CAdminClientThread::ParseMessage(const std::string& message)
{
    return m_parser(m_syncThread, message, m_hStopThreadEvent.get());
}

bool CAdminClientThread::ClassThreadProc()
{
    m_bRan = true;
    // A client that is gone before it has the handshake answer gets no session: a command it
    // queued behind its introduction must not run for a peer that never saw the port answer.
    if (!m_link.Write(kAdminConnResp))
    {
        KLOG_REPEAT(kAdminLogWarning,
                    "remote administration client gone before the handshake answer could be written; "
                    "session ended, no command run");
        m_link.Close();
        m_hThreadReadyEvent->Set();
        return true;
    }
    // Headless there is no external-client dialog to open; the log tells the operator instead.
    KLOG(LOGX_LEVEL_INFO, "remote administration client connected");
    for (;;)
    {
        std::string message;
        const auto result = m_link.Read(message, INFINITE, m_hStopThreadEvent.get());
        if (result == CCommandLink::READ_MESSAGE)
            m_link.Write(ParseMessage(message));
        else if (result == CCommandLink::READ_TOO_LONG)
            // Inside a command answer, so that the relay passes it on and the session goes on.
            m_link.Write(CommandFaultAnswer(CommandTooLongText()));
        else
            break;
    }
    m_link.Close();
    KLOG(LOGX_LEVEL_INFO, "remote administration client session ended");
    m_hThreadReadyEvent->Set();
    return true;
}
