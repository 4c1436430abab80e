"""Login floods on Brenmoor's client port, run as another local user (the caller starts this file's
text with `python3 -c` under that user, so that the user needs no access to the source tree).
Usage: MODE PORT THREADS NAME BASE
  loop   wrong passwords for NAME from 127.0.0.1, each answer read before the next; every other
         thread's password is longer than any account's (refused without a check)
  close  a wrong password for NAME, closed at once, from 10 loopback addresses (no answer read),
         about 200 a second in all
  names  a new login name per attempt, each from a new loopback address, the answer read
  guess  wrong passwords for NAME, each from a new loopback address, the answer read
  rows   a new name longer than any account's per attempt from a new loopback address
  inflight  THREADS logins in flight at once (one event loop, no threads): each a wrong password
         for NAME from a random 127.x.y.z, waiting up to 10 s for its answer, then the next
  hold   THREADS loops, each making connections one after another from random 127.x.y.z, sending
         a wrong password for NAME and reading nothing, keeping its last 300 open
BASE (1-200) keeps the addresses of several floods apart. Prints "ready" once the flood runs (its
first attempt done) and, when its standard input closes, its figures as one JSON line."""

import asyncio
import collections
import json
import random
import resource
import select
import socket
import struct
import sys
import threading
import time

ENVELOPE = "<Sonavex-Envelope><Kestrom-Message>{}</Kestrom-Message></Sonavex-Envelope>"


def login_bytes(name: str, password: str = "wrong-password") -> bytes:
    return ENVELOPE.format(f"<Login><Uid>{name}</Uid><Pwd>{password}</Pwd></Login>").encode() + b"\0"


async def answer_of(loop, s: socket.socket, seconds: float) -> bytes:
    """What came until the end of the first answer (its NUL), the connection's end, or the seconds."""
    data = b""
    deadline = time.monotonic() + seconds
    while b"\0" not in data and time.monotonic() < deadline:
        chunk = await asyncio.wait_for(loop.sock_recv(s, 65536), max(0.01, deadline - time.monotonic()))
        if not chunk:
            break
        data += chunk
    return data


def answer(s: socket.socket) -> bool:
    data = b""
    while b"\0" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return b'result="error"' in data


async def in_flight(port: int, count: int, name: str, mode: str, stop: asyncio.Event, counts: dict,
                    started: asyncio.Event):
    """inflight and hold: count tasks in one event loop, each from random loopback addresses."""
    login = login_bytes(name)

    async def connect():
        s = socket.socket()
        s.setblocking(False)
        # Closed with a reset: tens of thousands of connections a minute would otherwise leave as
        # many ports in TIME_WAIT, which keeps other programs of this host from binding them.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.bind((f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(1, 254)}", 0))
        t = time.monotonic()
        try:
            await asyncio.wait_for(loop.sock_connect(s, ("127.0.0.1", port)), 10)
        except BaseException:
            s.close()
            raise
        counts["longest_connect"] = max(counts["longest_connect"], time.monotonic() - t)
        return s

    async def ask():
        while not stop.is_set():
            try:
                s = await connect()
            except (OSError, asyncio.TimeoutError):
                # Reset or refused as it was accepted: the flood runs all the same.
                counts["errors"] += 1
                started.set()
                await asyncio.sleep(0.01)
                continue
            try:
                await loop.sock_sendall(s, login)
                data = await answer_of(loop, s, 10)
                counts["attempts"] += 1
                counts["answers"] += 1 if b'result="error"' in data else 0
                started.set()
            except (OSError, asyncio.TimeoutError):
                counts["attempts"] += 1
                counts["errors"] += 1
            finally:
                s.close()

    async def hold():
        held = collections.deque()
        try:
            while not stop.is_set():
                try:
                    s = await connect()
                    held.append(s)
                    await loop.sock_sendall(s, login)
                    counts["attempts"] += 1
                    started.set()
                except (OSError, asyncio.TimeoutError):
                    counts["errors"] += 1
                    started.set()
                    await asyncio.sleep(0.01)
                while len(held) > 300:
                    held.popleft().close()
        finally:
            for s in held:
                s.close()

    loop = asyncio.get_running_loop()
    tasks = [asyncio.create_task(hold() if mode == "hold" else ask()) for _ in range(count)]
    await stop.wait()
    await asyncio.wait(tasks, timeout=20)
    for t in tasks:
        t.cancel()


def run_in_flight(mode: str, port: int, count: int, name: str) -> int:
    # Thousands of sockets at once: as many descriptors as the user may have.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    counts = {"attempts": 0, "answers": 0, "errors": 0, "longest_connect": 0.0}

    async def body():
        stop = asyncio.Event()
        started = asyncio.Event()
        loop = asyncio.get_running_loop()
        flood = asyncio.create_task(in_flight(port, count, name, mode, stop, counts, started))
        await started.wait()
        print("ready", flush=True)
        # The caller closes standard input to end the flood.
        await loop.run_in_executor(None, sys.stdin.read)
        stop.set()
        await flood

    asyncio.run(body())
    print(json.dumps(counts), flush=True)
    return 0


def main() -> int:
    mode, port, threads, name, base = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    if mode in ("inflight", "hold"):
        return run_in_flight(mode, port, threads, name)
    stop = threading.Event()
    lock = threading.Lock()
    counts = {"attempts": 0, "answers": 0, "errors": 0}
    started = threading.Event()

    def address(n: int) -> str:
        return f"127.{base}.{n // 250 % 250}.{n % 250 + 1}"

    def run(t: int):
        n = t
        while not stop.is_set():
            n += threads
            if mode in ("loop",):
                source = "127.0.0.1"
            elif mode == "close":
                source = f"127.{base}.0.{n % 10 + 1}"
            else:
                source = address(n)
            who = name
            if mode == "names":
                who = f"u{base}x{n}"
            elif mode == "rows":
                who = f"r{base:03d}{n:026d}"
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as s:
                    s.sendall(login_bytes(who, "w" * 24 if mode == "loop" and t % 2 else "wrong-password"))
                    got = False
                    if mode == "rows":
                        s.settimeout(0.3)
                    if mode != "close":
                        try:
                            got = answer(s)
                        except socket.timeout:
                            pass
                with lock:
                    counts["attempts"] += 1
                    counts["answers"] += 1 if got else 0
                started.set()
                if mode == "close":
                    # About 200 a second in all: the abandoned logins come faster than checks end.
                    time.sleep(threads / 200.0)
            except OSError:
                with lock:
                    counts["errors"] += 1
                time.sleep(0.02)

    workers = [threading.Thread(target=run, args=(t,), daemon=True) for t in range(threads)]
    for w in workers:
        w.start()
    # A caller that gives up on the start closes standard input.
    while not started.wait(0.2):
        if select.select([sys.stdin], [], [], 0)[0]:
            break
    else:
        print("ready", flush=True)
    sys.stdin.read()
    stop.set()
    for w in workers:
        w.join(timeout=20)
    print(json.dumps(counts), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
