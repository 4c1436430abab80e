// The peer-user check per accepted connection while the host holds many sockets: loopback
// connections are made and held first (100,000 sockets by default), then connections are accepted
// one by one, alternately without the check (the floor) and with it, and each is timed from connect
// to accept done. The lookup alone is timed as well, and, for comparison, one read of the kernel's
// text table of TCP sockets, which the check once parsed for every connection.
//
//   peer_user_bench [sockets held] [connections timed per kind]       run as root (file limit)
#include "PeerUser.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace
{
double Micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures
{
    double median, p99, max;
};

Figures Summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

sockaddr_in Loopback(int last, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl((127U << 24) | static_cast<unsigned>(last));
    a.sin_port = htons(port);
    return a;
}

// A listener on 127.0.0.1 and a port of the system's choice (in address); -1 when it cannot listen.
int Listen(sockaddr_in& address)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = Loopback(1, 0);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return listener;
}

// A client from 127.0.0.<from>, its port chosen at connect so that many source addresses share
// the port range.
int Connect(const sockaddr_in& to, int from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    const sockaddr_in source = Loopback(from, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

size_t ReadTcpTable()
{
    const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(1 << 20);
    size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        total += static_cast<size_t>(n);
    ::close(fd);
    return total;
}
// Holds `count` sockets (both ends of count/2 loopback connections) until `hold` closes; a process
// may keep only so many files open, so the sockets are spread over child processes.
pid_t HoldSockets(size_t count, const int ready[2], const int hold[2])
{
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    // Only the parent's end may keep the other processes holding.
    ::close(hold[1]);
    ::close(ready[0]);
    sockaddr_in address{};
    const int listener = Listen(address);
    if (listener < 0)
        ::_exit(1);
    std::vector<int> kept;
    for (size_t i = 0; i + 1 < count; i += 2)
    {
        kept.push_back(Connect(address, 2 + static_cast<int>(i / 2 % 64)));
        kept.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (kept.back() < 0)
            ::_exit(1);
    }
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1)
        ::_exit(1);
    char end;
    while (::read(hold[0], &end, 1) > 0)
    {
    }
    ::_exit(0);
}
} // namespace

int main(int argc, char** argv)
{
    const size_t held = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const size_t rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const size_t perChild = std::max<size_t>(2, (files.rlim_cur - 64) / 2 * 2);

    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0)
        return 1;
    const auto made = Clock::now();
    std::vector<pid_t> children;
    for (size_t left = held; left >= 2; left -= std::min(left, perChild))
        children.push_back(HoldSockets(std::min(left, perChild), ready, hold));
    ::close(hold[0]);
    for (size_t i = 0; i < children.size(); ++i)
    {
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1)
        {
            std::fprintf(stderr, "a process holding sockets failed\n");
            return 1;
        }
    }
    std::printf("sockets held: %zu in %zu processes (made in %.1f s)\n", held / 2 * 2, children.size(),
                std::chrono::duration<double>(Clock::now() - made).count());
    std::fflush(stdout);

    sockaddr_in address{};
    const int listener = Listen(address);
    if (listener < 0)
    {
        std::perror("listen");
        return 1;
    }
    std::vector<double> floor, checked, lookup;
    size_t found = 0;
    const uid_t own = ::geteuid();
    for (size_t i = 0; i < rounds * 2; ++i)
    {
        const bool check = i % 2 == 1;
        const auto start = Clock::now();
        const int client = Connect(address, 1);
        const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const auto accepted = Clock::now();
        if (check)
        {
            uid_t uid = 1;
            found += PeerOwner(served, uid) == PEER_OWNER_FOUND && uid == own;
            const auto done = Clock::now();
            checked.push_back(Micros(done - start));
            lookup.push_back(Micros(done - accepted));
        }
        else
            floor.push_back(Micros(accepted - start));
        ::close(served);
        ::close(client);
    }
    std::vector<double> table;
    size_t tableBytes = 0;
    for (int i = 0; i < 5; ++i)
    {
        const auto start = Clock::now();
        tableBytes = ReadTcpTable();
        table.push_back(Micros(Clock::now() - start));
    }

    const Figures f = Summarise(floor), c = Summarise(checked), l = Summarise(lookup), t = Summarise(table);
    std::printf("owner found for %zu of %zu checked connections\n", found, checked.size());
    std::printf("%-44s %10s %10s %10s\n", "per connection (microseconds)", "median", "p99", "max");
    std::printf("%-44s %10.1f %10.1f %10.1f\n", "connect + accept (floor)", f.median, f.p99, f.max);
    std::printf("%-44s %10.1f %10.1f %10.1f\n", "connect + accept + peer-user check", c.median, c.p99, c.max);
    std::printf("%-44s %10.1f %10.1f %10.1f\n", "peer-user check alone", l.median, l.p99, l.max);
    std::printf("%-44s %10.1f %10.1f %10.1f\n", "one read of /proc/net/tcp (old check)", t.median, t.p99,
                t.max);
    std::printf("(/proc/net/tcp: %zu bytes)\n", tableBytes);
    ::close(listener);
    ::close(hold[1]);
    for (pid_t child : children)
        ::waitpid(child, nullptr, 0);
    return found == checked.size() ? 0 : 1;
}
