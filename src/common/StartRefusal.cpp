/*
 * Tests whether an IPv4 address and port can be bound by binding a short-lived socket to them, and
 * words the messages for a start that is refused. A result is 0 or the errno of the failed step,
 * and it holds only for that moment.
 */
#include "StartRefusal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Port 0 or a text that is not an IPv4 address also gives 0, without any test.
int Probe(const std::string& ip, uint16_t port, int type, bool reuse)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (port == 0 || ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1)
        return 0;
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    const int on = 1;
    if (reuse)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // errno is saved before close, which could overwrite it.
    const int error =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}
} // namespace

std::string StartRefusedEnding()
{
    return "; this start ends with exit status " + std::to_string(kExitStartRefused);
}

int ProbeTcpListenPort(const std::string& ip, uint16_t port)
{
    // Bound, never listening: a peer's connection can never land on the probe.
    return Probe(ip, port, SOCK_STREAM, true);
}

int ProbeUdpPort(const std::string& ip, uint16_t port)
{
    // No SO_REUSEADDR here: on Linux, UDP sockets that both set it can share a port, which would
    // hide the holder.
    return Probe(ip, port, SOCK_DGRAM, false);
}

std::string PortHeldCause()
{
    return std::string(std::strerror(EADDRINUSE)) +
           ": another program holds it (another copy of this system, perhaps started from a copy of this "
           "folder's configuration, or any other program)";
}
