/*
 * Opens one IPv4 datagram socket and carries single datagrams over it. Connect and Bind turn text
 * into an address, have CreateSocket make a fresh descriptor and then attach it; ConnectAddr and
 * BindAddr start from a ready address. m_bActive becomes true only after the attach has succeeded,
 * and Send and Receive refuse to work before that. System errors while opening go through Fail,
 * which records the cause and leaves the object closed but reusable.
 */
#include "UDPSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr int kBufferBytes = 65536;
}

CUDPSocket::~CUDPSocket()
{
    if (m_socket != kNoSocket)
        Close();
}

// inet_pton gives 1 only for a well-formed dotted quad, so a host name, an empty text or null
// makes this false.
bool CUDPSocket::MakeAddress(const char* address, uint16_t port, sockaddr_in& out)
{
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return address != nullptr && inet_pton(AF_INET, address, &out.sin_addr) == 1;
}

HRESULT CUDPSocket::CreateSocket()
{
    if (m_socket != kNoSocket)
    {
        ::close(m_socket);
        m_socket = kNoSocket;
    }
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
    {
        m_socket = kNoSocket;
        return E_FAIL;
    }
    // Larger buffers only ride out bursts; a refusal is harmless.
    int size = kBufferBytes;
    (void)::setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    (void)::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return S_OK;
}

HRESULT CUDPSocket::Fail()
{
    // Saved before Close, whose own system call may overwrite errno.
    m_lastError = errno;
    Close();
    return E_FAIL;
}

HRESULT CUDPSocket::Connect(const char* address, uint16_t port)
{
    sockaddr_in addr{};
    if (!MakeAddress(address, port, addr))
    {
        Close();
        return E_FAIL;
    }
    return ConnectAddr(addr);
}

HRESULT CUDPSocket::ConnectAddr(const sockaddr_in& address)
{
    if (CreateSocket() != S_OK)
        return Fail();
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return Fail();
    m_bActive = true;
    return S_OK;
}

HRESULT CUDPSocket::Bind(const char* address, uint16_t port)
{
    sockaddr_in addr{};
    if (!MakeAddress(address, port, addr))
    {
        Close();
        return E_FAIL;
    }
    // No address reuse: a port another program holds must fail here, or the last one bound would
    // take every datagram without either program knowing.
    if (CreateSocket() != S_OK)
        return Fail();
    if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return Fail();
    m_bActive = true;
    return S_OK;
}

HRESULT CUDPSocket::BindAddr(const sockaddr_in& address)
{
    if (CreateSocket() != S_OK)
        return Fail();
    if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return Fail();
    m_bActive = true;
    return S_OK;
}

// A socket that was only bound has no peer, so send fails on it and the caller gets E_FAIL;
// sending needs a Connect.
HRESULT CUDPSocket::Send(const void* data, size_t length)
{
    if (!m_bActive)
        return E_ACCESSDENIED;
    if (data == nullptr || length == 0)
        return E_INVALIDARG;
    ssize_t sent;
    do
        sent = ::send(m_socket, data, length, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(length) ? S_OK : E_FAIL;
}

int CUDPSocket::Receive(void* buffer, int bufferSize, long seconds, long microseconds)
{
    if (!m_bActive)
        return -1;
    if (buffer == nullptr || bufferSize <= 0 || seconds < 0 || microseconds < 0)
        return -1;

    using Clock = std::chrono::steady_clock;
    // One fixed end time for all turns of the loop: a signal or an empty wake-up then shortens the
    // next wait instead of starting it over. With both times zero, the socket is checked without
    // blocking.
    const auto deadline =
        Clock::now() + std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
    for (;;)
    {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() < 0)
            left = std::chrono::nanoseconds(0);
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        wait.tv_nsec = static_cast<long>(left.count() % 1000000000);

        pollfd pfd{m_socket, POLLIN, 0};
        int ready = ::ppoll(&pfd, 1, &wait, nullptr);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (ready == 0)
            return 0;
        if (pfd.revents & POLLNVAL)
            return -1;

        // A pending error (for example an unreachable peer) is reported by this receive as -1.
        ssize_t got = ::recv(m_socket, buffer, static_cast<size_t>(bufferSize), MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0)
        {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            {
                // Without this check, a socket that stays readable without data would keep the
                // loop turning after the time is up.
                if (Clock::now() >= deadline)
                    return 0;
                continue; // readiness without data (a dropped datagram): wait out the rest
            }
            return -1;
        }
        // MSG_TRUNC makes recv return the datagram's real length: 1500 bytes into a buffer of 1000
        // give got = 1500, with the tail already lost.
        if (got > bufferSize)
        {
            errno = EMSGSIZE;
            return -1;
        }
        return static_cast<int>(got);
    }
}

void CUDPSocket::Close()
{
    if (m_socket != kNoSocket)
        ::close(m_socket);
    // Reset so that a second Close, or the destructor after it, does not close a number the system
    // may have given to another file.
    m_socket = kNoSocket;
    m_bActive = false;
}

uint16_t CUDPSocket::GetLocalPort() const
{
    if (m_socket == kNoSocket)
        return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    // After a bind to port 0 the system has chosen the port, so it is asked for here.
    if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
        return 0;
    return ntohs(addr.sin_port);
}
