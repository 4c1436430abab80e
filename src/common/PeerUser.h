// Who is at the other end of an accepted connection: for a peer on this host, the user its process
// runs as. TCP carries no credentials, so the kernel is asked for the peer's own socket by the
// connection's exact addresses and ports (one query of its socket-diagnostics interface, no walk
// over the host's socket table).
//
// A peer counts as remote only by its address: one that is not this host's own. A local peer whose
// socket the kernel no longer knows (reset or closed before the question) stays local, with its
// owner unknown: otherwise any local user could pass for a remote host by resetting at once.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

enum EPeerOwner
{
    PEER_OWNER_FOUND,   // uid holds the user of the peer's socket
    PEER_OWNER_REMOTE,  // the peer's address is not this host's own and no socket here holds it
    PEER_OWNER_UNKNOWN, // on this host, but its owner cannot be told (closed already, or the query failed)
};

EPeerOwner PeerOwner(int fd, uid_t& uid);

// True when the address is one of this host's own: loopback (127.0.0.0/8, ::1, also IPv4-mapped)
// or an address of one of its interfaces.
bool IsOwnAddress(const sockaddr_storage& address);
// The same rule against a given list of interface addresses.
bool IsOwnAddressAmong(const sockaddr_storage& address, const std::vector<sockaddr_storage>& interfaces);
// What PeerOwner answers when no socket on this host holds the peer's end: remote only when
// neither the peer's address nor the address it reached (local) is this host's own.
EPeerOwner OwnerWithoutSocket(const sockaddr_storage& peer, const sockaddr_storage& local,
                              const std::vector<sockaddr_storage>& interfaces);

// A local peer may act for this system when it runs as the system's own user or as root.
inline bool IsTrustedLocalUser(uid_t peer, uid_t own)
{
    return peer == own || peer == 0;
}
