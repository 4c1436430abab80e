"""Listening ports for the programs and peers a test starts.

A port is chosen below the kernel's ephemeral range (net.ipv4.ip_local_port_range), from which
every outgoing connection on the machine takes its own port: a port chosen there and free at the
moment of asking is often taken by some connection before the program binds it, or while it is
stopped and about to bind it again. A port handed out here is also claimed, by a lock on a file
that lasts as long as this process: a parallel test does not get it, and a program restarted on
its kept port finds it still free."""

from __future__ import annotations

import fcntl
import os
import random
import socket

# Below this the well-known services and the programs' own defaults (1000 to 10100) live.
LOWEST = 20000
CLAIMS = f"/tmp/kestrom-test-ports-{os.getuid()}"
# Claims are given up oldest first beyond this, so that a long session keeps few files open.
KEPT = 400

_claims: dict[int, int] = {}
# Not the module's generator, which a test may seed: parallel tests would choose alike.
_random = random.SystemRandom()


def ephemeral_range() -> tuple[int, int]:
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def candidate_ranges() -> list[range]:
    """The ports from LOWEST up to the ephemeral range; where the range starts too low for that,
    every port outside it from 1024 on."""
    low, high = ephemeral_range()
    if low - LOWEST >= 1000:
        return [range(LOWEST, low)]
    ranges = [r for r in (range(1024, low), range(max(high + 1, 1024), 65536)) if len(r) > 0]
    if sum(len(r) for r in ranges) < 100:
        raise RuntimeError(f"no ports outside the ephemeral range {low}-{high} to choose from")
    return ranges


def _claim(port: int) -> bool:
    os.makedirs(CLAIMS, mode=0o700, exist_ok=True)
    fd = os.open(os.path.join(CLAIMS, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _claims[port] = fd
    while len(_claims) > KEPT:
        os.close(_claims.pop(next(iter(_claims))))
    return True


def _release(port: int) -> None:
    fd = _claims.pop(port, None)
    if fd is not None:
        os.close(fd)


def _bindable(port: int) -> bool:
    # Free for a listener and for a receiver alike, on any address: a program binds either.
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                return False
    return True


def free_port(kind=socket.SOCK_STREAM) -> int:
    """A port outside the ephemeral range, free now for TCP and UDP and claimed for this process
    (kind is accepted for the callers that name it; every port suits both)."""
    del kind
    ranges = candidate_ranges()
    weights = [len(r) for r in ranges]
    for _ in range(2000):
        port = _random.choice(_random.choices(ranges, weights)[0])
        if port in _claims or not _claim(port):
            continue
        if _bindable(port):
            return port
        _release(port)
    raise RuntimeError("no free port outside the ephemeral range after 2000 tries")
