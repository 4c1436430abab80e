#!/usr/bin/python3
"""Brenmoor's client port under full-size connection floods of another local user, on a database with
the created hash cost: during each flood the administrator (this process, root) logs in 20 times from
127.0.0.1 and sends a command each time. For each flood it prints the logins within 1 s, the slowest
login and connect, the connections the kernel completed on listeners per second (TcpPassiveOpens), the
listen queue's overflows (TcpExtListenOverflows; both counters are the host's), Brenmoor's CPU and
resident memory, and the machine's load; first the same logins without a flood (the floor).

    bench/login_floods_bench.py BUILD-DIR [--only inflight,wide,hold,guess]

BUILD-DIR holds bin/brenmoor and tests/brenmoor/brenmoor_dbtool (a release build with the tests:
cmake -DCMAKE_BUILD_TYPE=Release -DKESTROM_TESTS=ON, targets brenmoor brenmoor_dbtool). Run as root
(the floods run as nobody). Not part of the test command: a run takes about two minutes.

Floods (each 8 s before the logins begin, then through them):
  inflight  1,000 logins in flight, each a wrong password for admin from a random 127.x.y.z
  wide      four processes with 2,500 in flight each
  hold      eight loops keeping their last 300 connections open (a wrong password sent, nothing read)
"""

import argparse
import json
import os
import pathlib
import select
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent / "tests" / "brenmoor"
NOBODY = 65534


def counters() -> dict:
    """The host's TCP counters that matter here."""
    out = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        lines = pathlib.Path(path).read_text().splitlines()
        for names, values in zip(lines[::2], lines[1::2]):
            prefix, keys = names.split(":", 1)
            for k, v in zip(keys.split(), values.split(":", 1)[1].split()):
                out[prefix + k] = int(v)
    return out


def process(pid: int) -> tuple[float, int]:
    """CPU seconds so far and resident kB of a process."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    rss = next(int(line.split()[1]) for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines()
               if line.startswith("VmRSS:"))
    return cpu, rss


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--only", default="inflight,wide,hold")
    parser.add_argument("--lead", type=float, default=8.0, help="seconds of flood before the logins")
    args = parser.parse_args()
    os.environ["KESTROM_BINARY_DIR"] = str(args.build.resolve())
    os.environ.setdefault("KESTROM_SOURCE_DIR", str(HERE.parent))
    sys.path.insert(0, str(TESTS))
    from conftest import PYTHON, Brenmoor, Database, FakeAdministrator, FakeCorvane, wait_for  # noqa: E402
    from test_login_flood import admin_login_and_command  # noqa: E402

    floods_text = (TESTS / "login_floods.py").read_text()
    specs = {
        "inflight": [("inflight", 1000)],
        "wide": [("inflight", 2500)] * 4,
        "hold": [("hold", 8)],
    }
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bn-floods-"))
    (folder / "run").mkdir()
    db = Database("sqlite", folder, created_cost=True)
    db.add_data_service("Traffic", "feeder1", "pass-one")
    admin = FakeAdministrator()
    corvane = FakeCorvane()
    bn = Brenmoor(folder, db, admin.port, corvane.port)
    bn.wait_listening()
    wait_for(lambda: admin.bn is not None, 10, "the heartbeat link")

    def twenty():
        results, connects = [], []
        for _ in range(20):
            results.append(admin_login_and_command(bn.port, connects))
            time.sleep(0.1)
        return results, connects

    def line(what, results, connects, extra=""):
        within = sum(1 for ok, took in results if ok and took < 1.0)
        return (f"{what}: {within}/20 within 1 s, {sum(ok for ok, _ in results)}/20 ok, slowest "
                f"{max(t for _, t in results):.3f} s, slowest connect {max(connects or [0]):.3f} s{extra}")

    try:
        cpu0, rss0 = process(bn.proc.pid)
        quiet, quiet_connects = twenty()
        print(line("no flood (floor)", quiet, quiet_connects, f"; load {os.getloadavg()[0]:.1f}; "
                   f"Brenmoor {rss0 // 1024} MB resident"), flush=True)
        for name in args.only.split(","):
            procs = []
            c0 = counters()
            t0 = time.monotonic()
            cpu_start, _ = process(bn.proc.pid)
            for i, (mode, n) in enumerate(specs[name]):
                procs.append(subprocess.Popen([PYTHON, "-c", floods_text, mode, str(bn.port), str(n), "admin",
                                               str(10 + i)], user=NOBODY, cwd="/", stdin=subprocess.PIPE,
                                              stdout=subprocess.PIPE, text=True))
            for p in procs:
                ready, _, _ = select.select([p.stdout], [], [], 120)
                assert ready and p.stdout.readline().strip() == "ready", f"{name}: a flood did not get going"
            time.sleep(args.lead)
            c1 = counters()
            t1 = time.monotonic()
            busy, busy_connects = twenty()
            c2 = counters()
            t2 = time.monotonic()
            load = os.getloadavg()[0]
            cpu_end, rss_busy = process(bn.proc.pid)
            stats = []
            for p in procs:
                p.stdin.close()
            for p in procs:
                stats.append(json.loads(p.stdout.readline() or "{}"))
                p.wait(timeout=60)
            # Connections the flood made: those that got as far as their login, and those closed or
            # reset before it.
            attempts = sum(s.get("attempts", 0) + s.get("errors", 0) for s in stats)
            longest = max(s.get("longest_connect", 0) for s in stats)
            print(line(name, busy, busy_connects,
                       f"; connections completed {(c2['TcpPassiveOpens'] - c1['TcpPassiveOpens']) / (t2 - t1):.0f}/s "
                       f"during the logins ({(c1['TcpPassiveOpens'] - c0['TcpPassiveOpens']) / (t1 - t0):.0f}/s "
                       f"before them); listen overflows {c2['TcpExtListenOverflows'] - c1['TcpExtListenOverflows']} "
                       f"during the logins, {c1['TcpExtListenOverflows'] - c0['TcpExtListenOverflows']} in the "
                       f"flood's first {t1 - t0:.0f} s; flood: {attempts} connections, slowest connect {longest:.2f} s; "
                       f"Brenmoor {100 * (cpu_end - cpu_start) / (t2 - t0):.0f} % CPU, {rss_busy // 1024} MB "
                       f"resident; load {load:.1f} on {os.cpu_count()} cores"), flush=True)
            time.sleep(10)
            _, rss_after = process(bn.proc.pid)
            print(f"  10 s after the flood: Brenmoor {rss_after // 1024} MB resident", flush=True)
    finally:
        bn.stop()
        admin.kill()
        db.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
