#include "PeerUser.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr int kReplyWaitMs = 1000;

// One netlink socket per thread, kept open: a listener asks once per connection.
class CDiagSocket
{
public:
    ~CDiagSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int Fd()
    {
        if (m_fd < 0)
        {
            m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            if (m_fd >= 0)
            {
                const timeval wait{kReplyWaitMs / 1000, (kReplyWaitMs % 1000) * 1000};
                ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            }
        }
        return m_fd;
    }
    // After a failed exchange a late answer could pass for the next one's: start afresh.
    void Reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    uint32_t NextSequence() { return ++m_sequence; }

private:
    int m_fd = -1;
    uint32_t m_sequence = 0;
};

thread_local CDiagSocket t_diag;

struct SEnd
{
    int family = AF_UNSPEC;
    uint8_t address[16] = {};
    uint16_t port = 0; // network order
};

// An IPv4 address seen through a dual-stack socket is looked up as IPv4: the peer's socket is
// hashed by its IPv4 addresses whatever its family.
bool ToEnd(const sockaddr_storage& a, SEnd& end)
{
    if (a.ss_family == AF_INET)
    {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        end.family = AF_INET;
        std::memcpy(end.address, &in.sin_addr, 4);
        end.port = in.sin_port;
        return true;
    }
    if (a.ss_family == AF_INET6)
    {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
        end.port = in6.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
        {
            end.family = AF_INET;
            std::memcpy(end.address, in6.sin6_addr.s6_addr + 12, 4);
        }
        else
        {
            end.family = AF_INET6;
            std::memcpy(end.address, in6.sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

enum EQuery
{
    QUERY_FOUND,
    QUERY_NO_SOCKET, // no such socket in this network namespace
    QUERY_FAILED,    // closed, not the peer, or the question could not be asked
};

// The socket whose own end is `own` and whose far end is `far`.
EQuery Query(const SEnd& own, const SEnd& far, uid_t& uid)
{
    const int fd = t_diag.Fd();
    if (fd < 0)
        return QUERY_FAILED;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = t_diag.NextSequence();
    inet_diag_req_v2& r = message.request;
    r.sdiag_family = static_cast<uint8_t>(own.family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0U;
    r.id.idiag_sport = own.port;
    r.id.idiag_dport = far.port;
    std::memcpy(r.id.idiag_src, own.address, sizeof r.id.idiag_src);
    std::memcpy(r.id.idiag_dst, far.address, sizeof r.id.idiag_dst);
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do
        sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message))
    {
        t_diag.Reset();
        return QUERY_FAILED;
    }
    alignas(nlmsghdr) char reply[1024];
    for (;;)
    {
        // The kernel answers a socket-diagnostics question within the send: the answer is there
        // already, and a listener asking for every connection never waits for it.
        const ssize_t got = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            t_diag.Reset();
            return QUERY_FAILED;
        }
        size_t left = static_cast<size_t>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
        {
            if (h->nlmsg_seq != message.header.nlmsg_seq)
                continue;
            if (h->nlmsg_type == NLMSG_ERROR)
            {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                return h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error == -ENOENT ? QUERY_NO_SOCKET
                                                                                      : QUERY_FAILED;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return QUERY_FAILED;
            const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // A socket no process holds any more (inode 0) has closed: the kernel may report root
            // as its owner. A listener found in place of a connection is not the peer.
            if (d->idiag_inode == 0 || d->idiag_state == TCP_TIME_WAIT || d->idiag_state == TCP_LISTEN ||
                d->idiag_state == TCP_CLOSE || d->id.idiag_sport != own.port ||
                d->id.idiag_dport != far.port ||
                std::memcmp(d->id.idiag_src, own.address, own.family == AF_INET ? 4 : 16) != 0 ||
                std::memcmp(d->id.idiag_dst, far.address, far.family == AF_INET ? 4 : 16) != 0)
                return QUERY_FAILED;
            uid = d->idiag_uid;
            return QUERY_FOUND;
        }
    }
}

bool IsLoopbackOrUnspecified(const SEnd& end)
{
    if (end.family == AF_INET)
        return end.address[0] == 127 ||
               (end.address[0] | end.address[1] | end.address[2] | end.address[3]) == 0;
    static const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t any6[16] = {};
    return std::memcmp(end.address, loopback6, 16) == 0 || std::memcmp(end.address, any6, 16) == 0;
}

bool SameAddress(const SEnd& a, const SEnd& b)
{
    return a.family == b.family && std::memcmp(a.address, b.address, a.family == AF_INET ? 4 : 16) == 0;
}

std::vector<sockaddr_storage> InterfaceAddresses()
{
    std::vector<sockaddr_storage> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* i = list; i; i = i->ifa_next)
    {
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        sockaddr_storage a{};
        std::memcpy(&a, i->ifa_addr,
                    i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        out.push_back(a);
    }
    ::freeifaddrs(list);
    return out;
}
} // namespace

bool IsOwnAddressAmong(const sockaddr_storage& address, const std::vector<sockaddr_storage>& interfaces)
{
    SEnd end;
    if (!ToEnd(address, end))
        return false;
    if (IsLoopbackOrUnspecified(end))
        return true;
    for (const sockaddr_storage& i : interfaces)
    {
        SEnd own;
        if (ToEnd(i, own) && SameAddress(own, end))
            return true;
    }
    return false;
}

bool IsOwnAddress(const sockaddr_storage& address)
{
    return IsOwnAddressAmong(address, InterfaceAddresses());
}

EPeerOwner PeerOwner(int fd, uid_t& uid)
{
    sockaddr_storage peer{}, local{};
    socklen_t peerLength = sizeof peer, localLength = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return PEER_OWNER_UNKNOWN;
    if (local.ss_family == AF_UNIX)
    {
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
            cred.uid == static_cast<uid_t>(-1))
            return PEER_OWNER_UNKNOWN;
        uid = cred.uid;
        return PEER_OWNER_FOUND;
    }
    SEnd own, far;
    if (!ToEnd(peer, own) || !ToEnd(local, far) || own.family != far.family)
        return PEER_OWNER_UNKNOWN;
    // The peer's socket: its own end is our peer, its far end is us.
    const EQuery found = Query(own, far, uid);
    if (found == QUERY_FOUND)
        return PEER_OWNER_FOUND;
    if (found == QUERY_FAILED)
        return PEER_OWNER_UNKNOWN;
    // Loopback and the connection's own addresses first: the host's interfaces are asked for only
    // when those do not decide.
    if (OwnerWithoutSocket(peer, local, {}) == PEER_OWNER_UNKNOWN)
        return PEER_OWNER_UNKNOWN;
    return OwnerWithoutSocket(peer, local, InterfaceAddresses());
}

EPeerOwner OwnerWithoutSocket(const sockaddr_storage& peer, const sockaddr_storage& local,
                              const std::vector<sockaddr_storage>& interfaces)
{
    SEnd p, l;
    if (!ToEnd(peer, p) || !ToEnd(local, l))
        return PEER_OWNER_UNKNOWN;
    // A local peer that reset its connection at once has vanished just as a remote one is absent:
    // only the addresses tell them apart. A connection to a loopback address comes from this host
    // whatever its source address says.
    if (IsLoopbackOrUnspecified(l) || SameAddress(p, l) || IsOwnAddressAmong(peer, interfaces))
        return PEER_OWNER_UNKNOWN;
    return PEER_OWNER_REMOTE;
}
