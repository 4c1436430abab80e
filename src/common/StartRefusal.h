// A server program that finds itself running already - its instance lock held, or a port it must
// listen on held by another program (a copy of the same system started from another folder, or
// anything else) - ends with one status of its own, before it opens or creates a database, prints
// first passwords or writes a file. Scripts and service managers tell it from a failure (1) and
// a usage error (2).
#pragma once

#include <cstdint>
#include <string>

constexpr int kExitStartRefused = 3;

// The words a refusal ends with, on standard error and in the log: "; this start ends with exit
// status 3".
std::string StartRefusedEnding();

// Whether a listener of the program's own kind could be opened on ip:port now: 0 when it could,
// else the system error of the bind (EADDRINUSE: another program holds the port). The socket is
// made as the program's own is (a TCP listener allows address reuse, which only lets the port be
// taken again while old connections linger; a UDP socket does not) and closed at once. Port 0 (any
// free port) and an ip that is not an IPv4 address give 0: the program's own open reports them.
int ProbeTcpListenPort(const std::string& ip, uint16_t port);
int ProbeUdpPort(const std::string& ip, uint16_t port);

// "Address already in use: another program holds it (another copy of this system, perhaps
// started from a copy of this folder's configuration, or any other program)", the cause of a
// refusal for a held port.
std::string PortHeldCause();
