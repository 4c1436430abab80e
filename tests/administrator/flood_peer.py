#!/usr/bin/python3
"""A connection flood on one port, as a test peer: keeps COUNT connections open from the given
source addresses, re-opens each one as soon as the listener drops it, and either sends nothing
(idle) or one byte per second on each (trickle), never a whole message. It runs until its
standard input closes and prints one JSON line of counters per second on standard output:
open (connected now), reopened (connections re-opened after the listener dropped them), failed
(connects that failed).

usage: flood_peer.py PORT COUNT idle|trickle SOURCE [SOURCE ...]
"""

from __future__ import annotations

import errno
import json
import os
import resource
import selectors
import socket
import sys
import time

TRICKLE_BYTE = b"<"


def main(argv: list[str]) -> int:
    if len(argv) < 5 or argv[3] not in ("idle", "trickle"):
        print(__doc__, file=sys.stderr)
        return 2
    port, count, mode, sources = int(argv[1]), int(argv[2]), argv[3], argv[4:]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))

    sel = selectors.DefaultSelector()
    stdin = sys.stdin.fileno()
    os.set_blocking(stdin, False)
    sel.register(stdin, selectors.EVENT_READ, "stdin")
    state = {}  # socket -> "connecting" | "open"
    counters = {"open": 0, "reopened": 0, "failed": 0}
    next_source = 0
    owed = 0  # connections to open again (dropped or failed)

    def open_one():
        nonlocal next_source
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((sources[next_source % len(sources)], 0))
        next_source += 1
        code = s.connect_ex(("127.0.0.1", port))
        if code not in (0, errno.EINPROGRESS):
            s.close()
            counters["failed"] += 1
            return False
        state[s] = "connecting"
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ, "peer")
        return True

    def drop(s, reopen: bool):
        nonlocal owed
        if state.pop(s, None) == "open":
            counters["open"] -= 1
        sel.unregister(s)
        s.close()
        if reopen:
            owed += 1

    for _ in range(count):
        if not open_one():
            owed += 1
    last_report = last_trickle = time.monotonic()
    running = True
    while running:
        for key, events in sel.select(timeout=0.05):
            if key.data == "stdin":
                try:
                    if not os.read(stdin, 4096):
                        running = False
                except BlockingIOError:
                    pass
                continue
            s = key.fileobj
            if state.get(s) == "connecting" and events & selectors.EVENT_WRITE:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    counters["failed"] += 1
                    drop(s, True)
                    continue
                state[s] = "open"
                counters["open"] += 1
                sel.modify(s, selectors.EVENT_READ, "peer")
            if events & selectors.EVENT_READ and s in state:
                try:
                    data = s.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    counters["reopened"] += 1
                    drop(s, True)
        # Re-open what was dropped at once; failed connects are tried again on the next round.
        while owed > 0:
            owed -= 1
            if not open_one():
                owed += 1
                break
        now = time.monotonic()
        if mode == "trickle" and now - last_trickle >= 1.0:
            last_trickle = now
            for s, st in list(state.items()):
                if st == "open":
                    try:
                        s.send(TRICKLE_BYTE)
                    except OSError:
                        pass
        if now - last_report >= 1.0:
            last_report = now
            print(json.dumps(counters), flush=True)
    for s in list(state):
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
