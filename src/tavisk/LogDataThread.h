// The live log's receiver: one UDP datagram per forwarded log line, on a thread of its own. It
// hands each text to an inbox and never waits on the window, so stopping it cannot deadlock.
#pragma once

#include "LogModel.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class CLogDataThread
{
public:
    explicit CLogDataThread(CLogInbox& inbox);
    ~CLogDataThread();
    CLogDataThread(const CLogDataThread&) = delete;
    CLogDataThread& operator=(const CLogDataThread&) = delete;

    // `LogForward` `ip` and `port` of loggerCfg.xml; the loopback address when ip is absent.
    bool ReadForwardAddress(const std::string& path, std::string& error);
    void SetAddress(std::string ip, uint16_t port)
    {
        m_ip = std::move(ip);
        m_port = port;
    }

    // Binds and starts the thread; false with the reason when the address cannot be bound.
    bool Start(std::string& error);
    void Stop();
    bool IsRunning() const { return m_thread.joinable(); }
    uint16_t BoundPort() const { return m_boundPort; }
    const std::string& Ip() const { return m_ip; }
    uint16_t Port() const { return m_port; }

private:
    void Run();

    CLogInbox& m_inbox;
    std::string m_ip = "127.0.0.1";
    uint16_t m_port = 0;
    uint16_t m_boundPort = 0;
    int m_socket = -1;
    int m_stopFd = -1;
    std::thread m_thread;
};
