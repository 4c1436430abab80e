// Thin IPv4 datagram socket: bind or connect, send one datagram, receive one with a time-out.
#pragma once

#include "StatusCodes.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

class CUDPSocket
{
public:
    static constexpr int kNoSocket = -1;

    CUDPSocket() = default;
    ~CUDPSocket();
    CUDPSocket(const CUDPSocket&) = delete;
    CUDPSocket& operator=(const CUDPSocket&) = delete;

    HRESULT CreateSocket();
    HRESULT Connect(const char* address, uint16_t port);
    HRESULT ConnectAddr(const sockaddr_in& address);
    HRESULT Bind(const char* address, uint16_t port);
    HRESULT BindAddr(const sockaddr_in& address);
    HRESULT Send(const void* data, size_t length);
    // Byte count of one datagram, 0 when none arrived within the time, -1 on error or when inactive.
    // A datagram longer than the buffer is consumed and reported as -1 (EMSGSIZE), never as a
    // silently shortened message.
    int Receive(void* buffer, int bufferSize, long seconds, long microseconds);
    void Close();

    bool IsActive() const { return m_bActive; }
    // The descriptor, for waits that also watch a stop event; kNoSocket when none is held.
    int GetSocket() const { return m_socket; }
    // The system error of the last failed create, bind or connect (EADDRINUSE: another program
    // holds the port).
    int LastError() const { return m_lastError; }
    // Local port after a bind (also a bind to port 0); 0 when unknown.
    uint16_t GetLocalPort() const;

    // Dotted-quad text to an IPv4 socket address; no name resolution.
    static bool MakeAddress(const char* address, uint16_t port, sockaddr_in& out);

private:
    HRESULT Fail();

    int m_socket = kNoSocket;
    bool m_bActive = false;
    int m_lastError = 0;
};
