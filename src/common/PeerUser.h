// Who is at the other end of an accepted connection: for a peer on this host, the user its process
// runs as. TCP carries no credentials, so the kernel is asked for the peer's own socket by the
// connection's exact addresses and ports (one query of its socket-diagnostics interface, no walk
// over the host's socket table).
#pragma once

#include <sys/types.h>

enum EPeerOwner
{
    PEER_OWNER_FOUND,   // uid holds the user of the peer's socket
    PEER_OWNER_REMOTE,  // the peer's socket is not on this host
    PEER_OWNER_UNKNOWN, // on this host, but its owner cannot be told (closed already, or the query failed)
};

EPeerOwner PeerOwner(int fd, uid_t& uid);

// A local peer may act for this system when it runs as the system's own user or as root.
inline bool IsTrustedLocalUser(uid_t peer, uid_t own)
{
    return peer == own || peer == 0;
}
