#include "AdminClientThread.h"

#include "AdminLog.h"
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

std::string CAdminClientThread::NotAvailable(CTarvexCtrlThread&, const std::string&)
{
    return "<Fault><faultcode>-1</faultcode><faultstring>Remote administration commands are not available"
           "</faultstring></Fault>";
}

std::string CAdminClientThread::ParseMessage(const std::string& message)
{
    return m_parser(m_syncThread, message);
}

bool CAdminClientThread::ClassThreadProc()
{
    // Headless there is no external-client dialog to open; the log tells the operator instead.
    KLOG(LOGX_LEVEL_INFO, "remote administration client connected");
    m_link.Write(kAdminConnResp);
    for (;;)
    {
        std::string message;
        const auto result = m_link.Read(message, INFINITE, m_hStopThreadEvent.get());
        if (result == CCommandLink::READ_MESSAGE)
            m_link.Write(ParseMessage(message));
        else if (result == CCommandLink::READ_TOO_LONG)
            m_link.Write("<Fault><faultcode>-1</faultcode><faultstring>Command longer than " +
                         std::to_string(kMaxCommand) + " bytes refused</faultstring></Fault>");
        else
            break;
    }
    m_link.Close();
    KLOG(LOGX_LEVEL_INFO, "remote administration client session ended");
    m_hThreadReadyEvent->Set();
    return true;
}
