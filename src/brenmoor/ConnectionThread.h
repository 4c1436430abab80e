// The client listener: accepts on the BN port and hands every connection to the facade.
#pragma once

#include <cstdint>

#include "SocketThreadClass.h"

class CMainWindow;

class CConnectionThread : public CSocketThreadClass
{
public:
    explicit CConnectionThread(uint16_t port) : m_port(port) {}
    ~CConnectionThread() override;

    bool ClassThreadProc() override;
    void SetMainWindow(CMainWindow* window) { m_window = window; }

private:
    uint16_t m_port;
    CMainWindow* m_window = nullptr;
};
