// The client listener: accepts on the BN port and hands every connection to the facade.
#pragma once

#include <atomic>
#include <cstdint>

#include "Event.h"

#include "SocketThreadClass.h"

class CMainWindow;

class CConnectionThread : public CSocketThreadClass
{
public:
    explicit CConnectionThread(uint16_t port) : m_port(port) {}
    ~CConnectionThread() override;

    bool ClassThreadProc() override;
    void SetMainWindow(CMainWindow* window) { m_window = window; }
    // True once the client port listens; false when it cannot be opened or nothing is known within
    // timeoutMs.
    bool WaitListening(uint32_t timeoutMs);

private:
    uint16_t m_port;
    CMainWindow* m_window = nullptr;
    Event m_opened{true, false}; // set once the port listens or cannot be opened
    std::atomic<bool> m_listening{false};
};
