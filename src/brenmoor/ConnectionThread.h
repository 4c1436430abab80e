// The client listener: accepts on the BN port and hands every connection to the facade.
#pragma once

#include <cstdint>
#include <string>

#include "SocketThreadClass.h"

class CMainWindow;

class CConnectionThread : public CSocketThreadClass
{
public:
    // ip: the dotted IPv4 address to listen on (0.0.0.0: all of the host's).
    CConnectionThread(std::string ip, uint16_t port) : m_ip(std::move(ip)), m_port(port) {}
    ~CConnectionThread() override;

    bool ClassThreadProc() override;
    void SetMainWindow(CMainWindow* window) { m_window = window; }

private:
    std::string m_ip;
    uint16_t m_port;
    CMainWindow* m_window = nullptr;
};
