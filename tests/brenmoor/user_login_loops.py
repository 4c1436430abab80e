"""Right-password logins of many local users on Brenmoor's client port, from one process run as root:
each socket is made as its user (the effective user in force when a socket is made is the one the
kernel names as its owner), so that a hundred users cost one interpreter. User i (uid FIRST+i) logs
in to account PREFIX+i with PASSWORD. Usage:
  user_login_loops.py loop PORT FIRST USERS PREFIX PASSWORD INFLIGHT
      each user keeps INFLIGHT logins in flight: connect, login, close on the answer, again
  user_login_loops.py burst PORT FIRST USERS PREFIX PASSWORD PERIOD_MS
      every user logs in once at the same moment (all connected first, then all logins sent),
      again every PERIOD_MS (0: each time a line comes on standard input); prints "burst" as each
      one is sent and "done SECONDS" once all its answers have come
Loops print "ready" once every user has had an answer, then "round N" each time every user has had
N; bursts print "ready" at once. When standard input closes, the figures follow as one JSON line:
attempts, ok, active (refused as already active), refused (other refusals), errors (closed
unanswered, reset, or no connection), and for bursts the seconds each took from its logins sent to
its last answer."""

import asyncio
import json
import os
import resource
import socket
import struct
import sys
import time

from login_floods import answer_of, login_bytes


def socket_of(uid: int) -> socket.socket:
    # One thread makes every socket, so no other one is made under the wrong user meanwhile.
    os.seteuid(uid)
    try:
        s = socket.socket()
    finally:
        os.seteuid(0)
    s.setblocking(False)
    # Tens of thousands of connections a minute would otherwise leave as many ports in TIME_WAIT.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return s


class Counts:
    def __init__(self, users: int):
        self.c = {"attempts": 0, "ok": 0, "active": 0, "refused": 0, "errors": 0}
        self.answers = [0] * users

    def add(self, user: int, data: bytes | None):
        self.c["attempts"] += 1
        if data is None or b"\0" not in data:
            self.c["errors"] += 1
            return
        self.answers[user] += 1
        if b'result="ok"' in data:
            self.c["ok"] += 1
        elif b"already active" in data:
            self.c["active"] += 1
        else:
            self.c["refused"] += 1


async def connect(loop, port: int, uid: int) -> socket.socket:
    s = socket_of(uid)
    try:
        await asyncio.wait_for(loop.sock_connect(s, ("127.0.0.1", port)), 10)
    except BaseException:
        s.close()
        raise
    return s


async def loops(port, first, users, prefix, password, inflight, stop, counts, out):
    loop = asyncio.get_running_loop()

    async def one(user: int):
        login = login_bytes(f"{prefix}{user}", password)
        while not stop.is_set():
            try:
                s = await connect(loop, port, first + user)
            except (OSError, asyncio.TimeoutError):
                counts.add(user, None)
                await asyncio.sleep(0.05)
                continue
            data = None
            try:
                await loop.sock_sendall(s, login)
                data = await answer_of(loop, s, 30)
            except (OSError, asyncio.TimeoutError):
                pass
            finally:
                s.close()
            counts.add(user, data)
            if data is None or b"\0" not in data:
                # Closed unanswered (more of this user's logins at once than Brenmoor takes).
                await asyncio.sleep(0.05)

    tasks = [asyncio.create_task(one(u)) for u in range(users) for _ in range(inflight)]
    rounds = 0
    while not stop.is_set():
        done = min(counts.answers)
        if done > rounds:
            rounds = done
            out("ready" if rounds == 1 else f"round {rounds}")
        try:
            await asyncio.wait_for(stop.wait(), 0.02)
        except asyncio.TimeoutError:
            pass
    await asyncio.wait(tasks, timeout=40)
    for t in tasks:
        t.cancel()


async def bursts(port, first, users, prefix, password, period_ms, stop, counts, out, asked):
    loop = asyncio.get_running_loop()
    logins = [login_bytes(f"{prefix}{u}", password) for u in range(users)]
    out("ready")
    while not stop.is_set():
        if period_ms == 0 and not await asked.get():
            break
        began = time.monotonic()
        socks = []
        for u in range(users):
            try:
                socks.append((u, await connect(loop, port, first + u)))
            except (OSError, asyncio.TimeoutError):
                counts.add(u, None)
        sent = time.monotonic()
        for u, s in socks:
            try:
                s.send(logins[u])
            except OSError:
                pass
        out("burst")

        async def take(u, s):
            try:
                counts.add(u, await answer_of(loop, s, 30))
            except (OSError, asyncio.TimeoutError):
                counts.add(u, None)
            finally:
                s.close()

        await asyncio.gather(*(take(u, s) for u, s in socks))
        took = round(time.monotonic() - sent, 3)
        counts.c.setdefault("bursts", []).append(took)
        out(f"done {took}")
        rest = period_ms / 1000.0 - (time.monotonic() - began)
        if period_ms and rest > 0:
            try:
                await asyncio.wait_for(stop.wait(), rest)
            except asyncio.TimeoutError:
                pass


def figures(p) -> dict:
    """Ends a run of this script (or of login_floods.py) started with pipes: its figures, the last
    JSON line it prints, after any lines not read yet."""
    p.stdin.close()
    stats = {}
    for line in p.stdout:
        if line.startswith("{"):
            stats = json.loads(line)
    p.wait(timeout=90)
    return stats


def main() -> int:
    mode, port, first, users, prefix, password, n = sys.argv[1:8]
    port, first, users, n = int(port), int(first), int(users), int(n)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    counts = Counts(users)

    def out(line: str):
        print(line, flush=True)

    async def body():
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        asked: asyncio.Queue = asyncio.Queue()
        if mode == "loop":
            task = asyncio.create_task(loops(port, first, users, prefix, password, n, stop, counts, out))
        else:
            task = asyncio.create_task(bursts(port, first, users, prefix, password, n, stop, counts, out, asked))
        # Each line asks for a burst; the caller closes standard input to end it.
        while await loop.run_in_executor(None, sys.stdin.readline):
            asked.put_nowait(True)
        stop.set()
        asked.put_nowait(False)
        await task

    asyncio.run(body())
    print(json.dumps(counts.c), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
