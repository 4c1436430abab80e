#!/usr/bin/python3
"""Brenmoor's client port under full-size login floods, on a database with the created hash cost:
during each flood the administrator (this process, root) logs in 20 times from 127.0.0.1 and sends a
command each time. For each flood it prints the administrator's logins within 1 s, their median and
slowest time beside the same logins without a flood (the floor, measured first in the same run), the
slowest connect, the connections the kernel completed on listeners per second (TcpPassiveOpens), the
listen queue's overflows (TcpExtListenOverflows; both counters are the host's), Brenmoor's CPU, its
resident memory and threads at start, at their most during the flood and 10 s after it, and the
machine's load; at the end, one table of all of them.

    bench/login_floods_bench.py BUILD-DIR [--only NAME,...]

BUILD-DIR holds bin/brenmoor and tests/brenmoor/brenmoor_dbtool (a release build with the tests:
cmake -DCMAKE_BUILD_TYPE=Release -DKESTROM_TESTS=ON, targets brenmoor brenmoor_dbtool). Run as root
(the wrong-password floods run as nobody; the looping users are uids of their own, each socket made
as its user). Not part of the test command: a whole run takes about 25 minutes.

Wrong-password floods as nobody (each 8 s before the logins begin, then through them; the
administrator logs in every 0.1 s):
  inflight  1,000 logins in flight, each a wrong password for admin from a random 127.x.y.z
  wide      four processes with 2,500 in flight each
  hold      eight loops keeping their last 300 connections open (a wrong password sent, nothing read)
Right passwords of many local users, each on a service account of its own (connect, login, close on
the answer). Checks go by use, so the administrator is measured as a source that logs in now and
then: a shape begins once its logins of the one before are more than a minute old, and each of its
logins comes after every looping user has had one more answer (no more often than each of them
gets a check; 20 logins in 2 s would themselves be a loop, heavier than each of 100 looping users):
  loops10x1, loops10x32, loops40x1, loops40x32, loops100x1, loops100x32
            10, 40 or 100 users, each with 1 or 32 logins in flight
  active40  40 users, each looping on an account whose session is already active (refused after
            the check)
  burst     100 users log in at the same moment, again every 5 s; the administrator logs in as each
            burst is sent; printed with the time from a burst's logins to its last answer beside
            Brenmoor's CPU time for the burst halved (its checks' time on the two check threads)
  restart   the same burst, each one sent to a Brenmoor started afresh just before it (every
            provider reconnecting after a restart: no source has a check on record, the administrator
            neither), the administrator's login sent after the burst's
"""

import argparse
import os
import pathlib
import select
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent / "tests" / "brenmoor"
NOBODY = 65534
PROBES = 20
# A check counts for a source's turn a minute, in steps of 10 s: gone 70 s after it began at most.
USE_WINDOW_S = 70.0
ALL = ("inflight,wide,hold,loops10x1,loops10x32,loops40x1,loops40x32,loops100x1,loops100x32,active40,burst,"
       "restart")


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


def process(pid: int) -> tuple[float, int, int]:
    """CPU seconds so far, resident kB and threads of a process."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    status = {line.split(":")[0]: line.split()[1] for line in pathlib.Path(f"/proc/{pid}/status").read_text()
              .splitlines() if line.startswith(("VmRSS:", "Threads:"))}
    return cpu, int(status["VmRSS"]), int(status["Threads"])


class Peak:
    """The most resident memory and threads of a process, sampled while it runs."""

    def __init__(self, pid: int):
        self.pid = pid
        self.began = time.monotonic()
        self.rss = 0
        self.threads = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            _, rss, threads = process(self.pid)
            self.rss = max(self.rss, rss)
            self.threads = max(self.threads, threads)
            self.stop.wait(0.25)

    def end(self):
        self.stop.set()
        self.thread.join()


def read_line(p: subprocess.Popen, timeout: float) -> str:
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    assert ready, "a flood went silent"
    line = p.stdout.readline().strip()
    assert line, "a flood ended"
    return line


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--only", default=ALL)
    parser.add_argument("--lead", type=float, default=8.0, help="seconds of a wrong-password flood before the logins")
    args = parser.parse_args()
    os.environ["KESTROM_BINARY_DIR"] = str(args.build.resolve())
    os.environ.setdefault("KESTROM_SOURCE_DIR", str(HERE.parent))
    sys.path.insert(0, str(TESTS))
    from conftest import PYTHON, Brenmoor, Database, FakeAdministrator, FakeCorvane, wait_for  # noqa: E402
    from test_login_flood import admin_login_and_command  # noqa: E402
    from user_login_loops import figures  # noqa: E402

    floods_text = (TESTS / "login_floods.py").read_text()
    loops_file = str(TESTS / "user_login_loops.py")
    wrong = {"inflight": [("inflight", 1000)], "wide": [("inflight", 2500)] * 4, "hold": [("hold", 8)]}
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bn-floods-"))
    (folder / "run").mkdir()
    db = Database("sqlite", folder, created_cost=True)
    db.add_data_service("Traffic", "feeder1", "pass-one")
    for i in range(100):
        db.add_data_service(f"Loop {i}", f"loop{i}", "pass-loop")
    for i in range(40):
        db.add_data_service(f"Held {i}", f"held{i}", "pass-held")
    admin = FakeAdministrator()
    corvane = FakeCorvane()
    bn = Brenmoor(folder, db, admin.port, corvane.port)
    bn.wait_listening()
    wait_for(lambda: admin.bn is not None, 10, "the heartbeat link")
    # Sessions of these accounts are active (as another broker's would be): every login of them is
    # refused after its check.
    for i in range(40):
        db.run(f"active held{i}")

    last_admin = [0.0]
    connects: list = []

    def probe():
        result = admin_login_and_command(bn.port, connects)
        last_admin[0] = time.monotonic()
        return result

    def restart(old):
        port, cam_port = old.port, old.cam_port
        link = admin.bn
        old.stop()
        fresh = Brenmoor(folder, db, admin.port, corvane.port, bn_port=str(port), cam_port=cam_port)
        fresh.wait_listening()
        wait_for(lambda: admin.bn is not None and admin.bn is not link, 10, "the heartbeat link after a restart")
        return fresh

    def summary(results):
        times = [t for _, t in results]
        within = sum(1 for ok, t in results if ok and t < 1.0)
        return within, sum(ok for ok, _ in results), statistics.median(times), max(times)

    rows = []
    try:
        _, rss_start, threads_start = process(bn.proc.pid)
        quiet = []
        for _ in range(PROBES):
            quiet.append(probe())
            time.sleep(0.1)
        q_within, q_ok, q_median, q_max = summary(quiet)
        load = os.getloadavg()[0]
        print(f"no flood (floor): {q_within}/20 within 1 s, {q_ok}/20 ok, median {q_median:.3f} s, slowest "
              f"{q_max:.3f} s, slowest connect {max(connects):.3f} s; Brenmoor {rss_start // 1024} MB resident, "
              f"{threads_start} threads at start; load {load:.1f} on {os.cpu_count()} cores", flush=True)
        rows.append(("no flood (floor)", q_within, q_median, q_max, rss_start, threads_start, rss_start,
                     threads_start, load, ""))
        uid_base = 30000
        for name in args.only.split(","):
            connects.clear()
            if name not in wrong:
                # The administrator's logins of the shape before no longer count for its turn.
                rest = USE_WINDOW_S - (time.monotonic() - last_admin[0])
                if rest > 0:
                    time.sleep(rest)
            c0 = counters()
            t0 = time.monotonic()
            cpu_start, _, _ = process(bn.proc.pid)
            peak = Peak(bn.proc.pid)
            peak_restarted: list = []
            procs = []
            busy = []
            extra = ""
            if name in wrong:
                for i, (mode, n) in enumerate(wrong[name]):
                    procs.append(subprocess.Popen([PYTHON, "-c", floods_text, mode, str(bn.port), str(n), "admin",
                                                   str(10 + i)], user=NOBODY, cwd="/", stdin=subprocess.PIPE,
                                                  stdout=subprocess.PIPE, text=True))
                for p in procs:
                    assert read_line(p, 120) == "ready", f"{name}: a flood did not get going"
                time.sleep(args.lead)
                c1, t1 = counters(), time.monotonic()
                for _ in range(PROBES):
                    busy.append(probe())
                    time.sleep(0.1)
            elif name.startswith(("loops", "active")):
                users, inflight = (40, 1) if name == "active40" else map(int, name[5:].split("x"))
                prefix, password = ("held", "pass-held") if name == "active40" else ("loop", "pass-loop")
                p = subprocess.Popen([PYTHON, loops_file, "loop", str(bn.port), str(uid_base), str(users), prefix,
                                      password, str(inflight)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
                procs.append(p)
                uid_base += 1000
                rounds = 1 if read_line(p, 300) == "ready" else 0
                c1, t1 = counters(), time.monotonic()
                for _ in range(PROBES):
                    # Each user has had one more answer than the last time the administrator asked.
                    target = rounds + 1
                    while rounds < target:
                        rounds = int(read_line(p, 300).split()[1])
                    busy.append(probe())
            else:  # burst, restart
                # A restart's burst waits to be asked for, once the fresh Brenmoor listens.
                period = "5000" if name == "burst" else "0"
                p = subprocess.Popen([PYTHON, loops_file, "burst", str(bn.port), str(uid_base), "100", "loop",
                                      "pass-loop", period], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                procs.append(p)
                uid_base += 1000
                assert read_line(p, 60) == "ready"
                c1, t1 = counters(), time.monotonic()
                burst_cpu = []
                for _ in range(PROBES):
                    if name == "restart":
                        # Each burst to a Brenmoor that remembers no check.
                        peak.end()
                        bn = restart(bn)
                        peak = Peak(bn.proc.pid)
                        peak_restarted.append(peak)
                        p.stdin.write("burst\n")
                        p.stdin.flush()
                    assert read_line(p, 120) == "burst"
                    cpu0, _, _ = process(bn.proc.pid)
                    busy.append(probe())
                    assert read_line(p, 120).startswith("done")
                    # Brenmoor's CPU for the burst is its checks' (and one of the administrator's).
                    burst_cpu.append(process(bn.proc.pid)[0] - cpu0)
            c2, t2 = counters(), time.monotonic()
            load = os.getloadavg()[0]
            cpu_end, _, _ = process(bn.proc.pid)
            cpu_began = t0
            if peak_restarted:
                # A restarted Brenmoor's CPU counts from its start: the last one's, over its own time.
                cpu_start, cpu_began = 0.0, peak_restarted[-1].began
            stats = [figures(p) for p in procs]
            peak.end()
            for earlier in peak_restarted[:-1]:
                peak.rss, peak.threads = max(peak.rss, earlier.rss), max(peak.threads, earlier.threads)
            within, ok, median, slowest = summary(busy)
            if name in wrong:
                # Connections the flood made: those that got as far as their login, and those closed or
                # reset before it.
                attempts = sum(s.get("attempts", 0) + s.get("errors", 0) for s in stats)
                longest = max(s.get("longest_connect", 0) for s in stats)
                extra = (f"flood: {attempts} connections, slowest connect {longest:.2f} s")
            else:
                s = stats[0]
                extra = (f"their logins: {s.get('ok', 0)} ok, {s.get('active', 0)} refused as already active, "
                         f"{s.get('refused', 0)} refused otherwise, {s.get('errors', 0)} closed unanswered")
                if "bursts" in s:
                    extra += (f"; each burst's last answer {statistics.median(s['bursts']):.2f} s after its logins "
                              f"(median, slowest {max(s['bursts']):.2f} s), Brenmoor's CPU for a burst "
                              f"{statistics.median(burst_cpu):.2f} s, its checks' time on two threads "
                              f"{statistics.median(burst_cpu) / 2:.2f} s")
            print(f"{name}: {within}/20 within 1 s, {ok}/20 ok, median {median:.3f} s, slowest {slowest:.3f} s "
                  f"(floor {q_median:.3f} / {q_max:.3f} s), slowest connect {max(connects):.3f} s; connections "
                  f"completed {(c2['TcpPassiveOpens'] - c1['TcpPassiveOpens']) / (t2 - t1):.0f}/s during the "
                  f"logins ({(c1['TcpPassiveOpens'] - c0['TcpPassiveOpens']) / max(t1 - t0, 0.001):.0f}/s before); "
                  f"listen overflows {c2['TcpExtListenOverflows'] - c1['TcpExtListenOverflows']} during the logins; "
                  f"{extra}; Brenmoor {100 * (cpu_end - cpu_start) / (t2 - cpu_began):.0f} % CPU, at most "
                  f"{peak.rss // 1024} MB resident and {peak.threads} threads; load {load:.1f} on "
                  f"{os.cpu_count()} cores", flush=True)
            time.sleep(10)
            _, rss_after, threads_after = process(bn.proc.pid)
            print(f"  10 s after: Brenmoor {rss_after // 1024} MB resident, {threads_after} threads", flush=True)
            rows.append((name, within, median, slowest, peak.rss, peak.threads, rss_after, threads_after, load,
                         extra))
    finally:
        bn.stop()
        admin.kill()
        db.close()
    print("\n| shape | within 1 s | median / max s | Brenmoor MB during / after | threads during / after | load |")
    print("|---|---|---|---|---|---|")
    for name, within, median, slowest, rss, threads, rss_after, threads_after, load, _ in rows:
        print(f"| {name} | {within}/20 | {median:.2f} / {slowest:.2f} | {rss // 1024} / {rss_after // 1024} | "
              f"{threads} / {threads_after} | {load:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
