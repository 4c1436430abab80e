"""Wrong-password logins in loops, one thread per (source address, account), in a process of its
own (run as another local user, from its text) so that the client measured beside it shares no
interpreter with the flood. Usage:
wrong_password_loops.py PORT ADDRESS:ACCOUNT... ; prints "progress K/N refused once" each time one
more loop has been refused once, "ready" once every loop was (from then on they all run), and its
figures as one JSON line when its standard input closes (also before it was ready)."""

import json
import select
import socket
import sys
import threading
import time

ENVELOPE = "<Sonavex-Envelope><Kestrom-Message>{}</Kestrom-Message></Sonavex-Envelope>"


def attempt(port: int, address: str, name: str) -> bool:
    with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(address, 0)) as s:
        s.sendall(ENVELOPE.format(f"<Login><Uid>{name}</Uid><Pwd>wrong-password</Pwd></Login>").encode() + b"\0")
        data = b""
        while b"\0" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return b'result="error"' in data


def main() -> int:
    port = int(sys.argv[1])
    pairs = [tuple(p.split(":", 1)) for p in sys.argv[2:]]
    stop = threading.Event()
    answers = [0] * len(pairs)
    longest = [0.0]

    # A loop refused once waits for the others before it goes on: until then its repeated (and
    # held back) logins would take the user's share of connections from those not yet refused.
    going = threading.Event()

    def run(i, address, name):
        while not stop.is_set():
            if answers[i]:
                going.wait()
            started = time.monotonic()
            try:
                if attempt(port, address, name):
                    answers[i] += 1
                    longest[0] = max(longest[0], time.monotonic() - started)
                else:
                    time.sleep(0.05)  # closed unanswered (too many of this user's logins at once)
            except OSError:
                time.sleep(0.05)

    threads = [threading.Thread(target=run, args=(i, a, n), daemon=True) for i, (a, n) in enumerate(pairs)]
    for t in threads:
        t.start()
    refused = 0
    while refused < len(pairs):
        # A caller that gives up closes standard input: the figures so far, then the end.
        if select.select([sys.stdin], [], [], 0.05)[0]:
            break
        now = sum(1 for a in answers if a > 0)
        if now > refused:
            refused = now
            print(f"progress {refused}/{len(pairs)} refused once", flush=True)
    else:
        print("ready", flush=True)
    going.set()
    sys.stdin.read()
    stop.set()
    print(json.dumps({"answers": sum(answers), "longest_wait": longest[0]}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
