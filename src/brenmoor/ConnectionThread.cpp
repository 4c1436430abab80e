#include "ConnectionThread.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "BrenmoorLog.h"
#include "MainWindow.h"

CConnectionThread::~CConnectionThread()
{
    JoinThread();
    m_coreSocket.Close();
    KLOG(BN_DEBUG1, "KVB Connection Thread is closing");
}

bool CConnectionThread::WaitListening(uint32_t timeoutMs)
{
    return m_opened.Wait(timeoutMs) && m_listening.load();
}

bool CConnectionThread::ClassThreadProc()
{
    m_hThreadReadyEvent->Set();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(m_port);
    if (::inet_pton(AF_INET, m_ip.c_str(), &any.sin_addr) != 1)
        BN_REPORT("Socket Bind Failed (address %s)", m_ip.c_str());
    else if (!m_coreSocket.Create())
        KLOG(BN_ERROR, "Socket create failed");
    else if (!m_coreSocket.Bind(any))
        BN_REPORT("Socket Bind Failed (%s port %u: %s)", m_ip.c_str(), m_port,
                  std::strerror(m_coreSocket.LastError()));
    else if (!m_coreSocket.Listen(SOMAXCONN))
        KLOG(BN_ERROR, "Socket Listen Failed");
    else
    {
        m_listening = true;
        m_opened.Set();
        try
        {
            for (;;)
            {
                sockaddr_in peer{};
                const int client = m_coreSocket.Accept(&peer, INFINITE);
                if (client < 0)
                    continue;
                char address[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
                KLOG(BN_DEBUG2, "Send WM_BN_NEWCONNECT ");
                SWindowMessage m;
                m.message = WM_BN_NEWCONNECT;
                m.wParam = static_cast<uintptr_t>(client);
                m.text = address;
                // The facade answers at once: each login runs on a thread of its own.
                if (!m_window || m_window->SendMessage(std::move(m)) < 0)
                    close(client);
            }
        }
        catch (int code)
        {
            KLOG(BN_ERROR, "Connection Thread Exception %d", code);
        }
    }
    m_opened.Set();
    m_coreSocket.Close();
    KLOG(BN_DEBUG2, "SetEvent m_hThreadReadyEvent");
    m_hThreadReadyEvent->Set();
    return true;
}
