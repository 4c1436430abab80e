"""The ports the tests give their programs: outside the kernel's ephemeral range, free when handed
out, and never handed to a second test process while the first one lives."""

from __future__ import annotations

import os
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from listen_ports import LOWEST, ephemeral_range, free_port  # noqa: E402


def bindable(port: int) -> bool:
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def test_ports_lie_below_the_ephemeral_range_and_are_free_for_tcp_and_udp():
    low, high = ephemeral_range()
    ports = [free_port(kind) for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM) for _ in range(50)]
    assert len(set(ports)) == len(ports)
    assert all((LOWEST <= p < low) if low - LOWEST >= 1000 else not (low <= p <= high) for p in ports), ports
    assert all(bindable(p) for p in ports)


def test_a_port_one_process_holds_is_never_handed_to_another():
    # Drawn at random from some twelve thousand ports, the two sets would share about ten.
    mine = {free_port() for _ in range(350)}
    code = f"import sys; sys.path.insert(0, {HERE!r}); import listen_ports; " \
           "print(' '.join(str(listen_ports.free_port()) for _ in range(350)))"
    other = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    theirs = {int(p) for p in other.stdout.split()}
    assert len(theirs) == 350
    assert mine.isdisjoint(theirs), sorted(mine & theirs)
