// Loopback ports for test peers.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// A port for a program or peer a test starts, chosen below the kernel's ephemeral range
// (net.ipv4.ip_local_port_range), where every outgoing connection on the machine takes its own
// port: one chosen there is often taken by some connection before the program binds it, or while
// it is away and about to bind it again. The port is free for TCP and UDP when handed out, and
// claimed by a lock on /tmp/kestrom-test-ports-UID/PORT that lasts as long as this process (the
// Python tests claim theirs the same way): a parallel test does not get it, and a peer restarted
// on it finds it free. 0 when none could be had.
inline uint16_t TestPort()
{
    int low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r"))
    {
        if (std::fscanf(f, "%d %d", &low, &high) != 2)
            low = 32768, high = 60999;
        std::fclose(f);
    }
    // From 20000 (below, the well-known services and the programs' own defaults) up to the range;
    // where it starts too low for that, every port outside it from 1024 on.
    int floor = 20000, below = low - 20000, aboveFrom = 65536, above = 0;
    if (below < 1000)
    {
        floor = 1024;
        below = std::max(0, low - floor);
        aboveFrom = std::max(high + 1, floor);
        above = std::max(0, 65536 - aboveFrom);
    }
    if (below + above <= 0)
        return 0;
    const std::string folder = "/tmp/kestrom-test-ports-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    static std::mt19937 pick{std::random_device{}()};
    for (int attempt = 0; attempt < 2000; ++attempt)
    {
        const int n = std::uniform_int_distribution<int>(0, below + above - 1)(pick);
        const auto port = static_cast<uint16_t>(n < below ? floor + n : aboveFrom + (n - below));
        const int claim =
            ::open((folder + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (claim < 0)
            continue;
        if (::flock(claim, LOCK_EX | LOCK_NB) != 0)
        {
            ::close(claim);
            continue;
        }
        bool free = true;
        for (int kind : {SOCK_STREAM, SOCK_DGRAM})
        {
            const int s = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(port);
            free = free && s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            if (s >= 0)
                ::close(s);
        }
        if (free)
            return port; // the claim stays open until the process ends
        ::close(claim);
    }
    return 0;
}

// A UDP port for a test peer that sends to it and for configuration files that name it.
inline uint16_t FreeUdpPort()
{
    return TestPort();
}

// A TCP socket listening on port, or on a port of its own when port is 0 (which then goes to port);
// -1 when none could be had. A given port is reused at once after the peer that held it went away
// (a port of its own is held for as long as the listener is: it may come from the ephemeral range).
inline int LoopbackListener(int backlog, uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0 && port != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t length = sizeof(a);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}
