"""The login guard against floods from other local users, through the real program, on a database
whose password hashes have the cost of one the programs create (a check is tens of milliseconds).
During each flood the real administrator (root, as the tests run) logs in 20 times from 127.0.0.1
and sends a command each time: every one must work, answered within the allowance."""

import os
import pathlib
import re
import sys
import time

import pytest

from conftest import PYTHON, SOURCE_DIR, Database, Station
from flood_process import STALL, FloodProcess
from test_login_flood import admin_login_and_command

sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))
from machine_pace import slowdown, work_seconds  # noqa: E402

FLOODS = (pathlib.Path(__file__).resolve().parent / "login_floods.py").read_text()
LOOPS = (pathlib.Path(__file__).resolve().parent / "wrong_password_loops.py").read_text()
NOBODY = 65534
# A correct login with its command, answered within a second in a release build, must be within
# the allowance during a flood. Under the sanitizers one check of a created database's hash takes
# seconds (each of its many small allocations is a sanitizer's), stretched further by the machine's
# load: the allowance is then three times the slowest of the same logins without the flood, just
# before it, times how much slower the machine ran during the flood (whose own processes take cores
# that a small machine does not have to spare). A login that waits behind the flood's checks, or in
# a listen queue the flood fills, takes many times that.
ALLOWANCE = 2.0
FLOOR_FACTOR = 3.0


@pytest.fixture
def db(folder):
    database = Database("sqlite", folder, created_cost=True)
    yield database
    database.close()


@pytest.fixture
def station(folder, db):
    svc1 = db.add_data_service("Traffic", "feeder1", "pass-one")
    s = Station(folder, db)
    s.svc1 = svc1
    yield s
    s.end()


class Floods:
    """Flood processes, each as a user of its own choosing, started together and stopped together."""

    def __init__(self, port: int, specs: list[tuple[int, str, int, str]], stall: float = STALL):
        """specs: (uid, mode, threads, name) each; stall: how long a flood may take to get going."""
        self.procs = []
        self.stats = []
        # A flood runs from its start, before all of them are ready.
        self.spawned = time.monotonic()
        for i, (uid, mode, threads, name) in enumerate(specs):
            self.procs.append(FloodProcess(PYTHON, FLOODS, [mode, str(port), str(threads), name, str(10 + i)], uid,
                                           f"flood {i + 1} of {len(specs)} ({mode}, {threads} as user {uid})"))
        try:
            for p in self.procs:
                p.wait_ready(stall)
        except AssertionError:
            self.stop()
            raise
        self.started = time.monotonic()

    def stop(self) -> float:
        """Ends the floods; the seconds from their start to their end."""
        for p in self.procs:
            p.proc.stdin.close()
        self.stats = [p.finish() for p in self.procs]
        return time.monotonic() - self.spawned

    def trouble(self) -> str:
        return "; ".join(p.trouble for p in self.procs if p.trouble)

    def attempts(self) -> int:
        return sum(s.get("attempts", 0) for s in self.stats)


def twenty(port: int, connects: list | None = None, paces: list | None = None) -> list[tuple[bool, float]]:
    results = []
    for _ in range(20):
        results.append(admin_login_and_command(port, connects))
        if paces is not None:
            paces.append(work_seconds())
        time.sleep(0.1)
    return results


def quiet_logins(port: int, paces: list) -> list[tuple[bool, float]]:
    """The floor: a few of the same logins before the flood, with the machine's pace beside them."""
    results = []
    for _ in range(3):
        results.append(admin_login_and_command(port))
        paces.append(work_seconds())
    return results


def listen_overflows() -> int:
    """The host's count of connections dropped for a full listen queue."""
    lines = pathlib.Path("/proc/net/netstat").read_text().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenOverflows"])
    raise AssertionError("no TcpExt counters")


def judge(what: str, quiet: list, busy: list, extra: str = "", slower: float = 1.0):
    """slower: how many times slower the machine ran during the flood than during the floor (the
    flood's own processes load it too); the allowance grows with it."""
    floor = max(t for _, t in quiet)
    allowance = max(ALLOWANCE, FLOOR_FACTOR * floor) * slower
    within = sum(1 for ok, took in busy if ok and took < 1.0)
    allowed = sum(1 for ok, took in busy if ok and took < allowance)
    load = os.getloadavg()[0]
    figure = (f"{what}: administrator's logins with a command {sum(ok for ok, _ in busy)}/20 ok, {within}/20 within "
              f"1 s, {allowed}/20 within {allowance:.1f} s (slowest {max(t for _, t in busy):.3f} s; floor without "
              f"the flood: slowest of {len(quiet)} {floor:.3f} s; the machine {slower:.2f} times slower with the "
              f"flood; load {load:.1f} on {os.cpu_count()} cores){extra}")
    print(figure)
    assert all(ok for ok, _ in quiet), quiet
    assert allowed == 20, (figure, busy)
    return figure


def run_probe(s, specs, what, extra=lambda floods, seconds: "", connects: list | None = None):
    quiet_paces, busy_paces = [], []
    quiet = quiet_logins(s.bn.port, quiet_paces)
    # A flood gets going with its first answer, a password check or a few: given many times what
    # one correct login took here just now.
    floods = Floods(s.bn.port, specs, max(STALL, 30 * max(t for _, t in quiet)))
    try:
        # The flood has a few seconds to pile up whatever it piles up before the logins begin.
        time.sleep(3.0)
        overflows = listen_overflows()
        busy = twenty(s.bn.port, connects, busy_paces)
        overflows = listen_overflows() - overflows
    finally:
        seconds = floods.stop()
    assert not floods.trouble(), floods.trouble()
    if connects is not None:
        # A connection the listen queue had no room for is dropped and retried by the kernel a
        # second later: the administrator's connects must all be taken at once.
        extra_figure = extra
        extra = lambda floods, seconds: (f"; slowest connect {max(connects):.3f} s, the host's listen overflows "
                                         f"during the logins {overflows}" + extra_figure(floods, seconds))
    figure = judge(what, quiet, busy, f"; {floods.attempts()} flood logins in {seconds:.1f} s" + extra(floods, seconds),
                   slowdown(quiet_paces, busy_paces))
    if connects is not None:
        assert max(connects) < 1.0, figure
    return figure, floods, seconds


def test_another_local_users_wrong_passwords_keep_the_administrator_in(station):
    # Wrong passwords for admin as nobody, from the administrator's own address; half of them too
    # long for any account, which need no check at all.
    run_probe(station, [(NOBODY, "loop", 8, "admin")], "wrong-password loops for admin as nobody")


def test_logins_abandoned_at_once_hold_nothing(station):
    s = station
    run_probe(s, [(NOBODY, "close", 4, "admin")], "send-and-close logins as nobody from 10 addresses")
    # Abandoned logins took no slot from anyone: no refusal for lack of one.
    assert b"logins pending" not in bytes(s.bn.log.records)


def test_a_new_name_per_attempt_does_not_jump_the_queue(station):
    run_probe(station, [(NOBODY, "names", 64, "")], "a new name per attempt from new addresses as nobody")


def test_guesses_at_one_account_are_bounded_whatever_their_sources(station):
    s = station
    # Guessers at admin as 16 local users (none of them ever logged in to it), each attempt from a
    # new loopback address; root is the real administrator.
    users = [NOBODY] + list(range(20001, 20016))
    s.bn.log.clear()
    _, floods, seconds = run_probe(s, [(uid, "guess", 2, "admin") for uid in users],
                                   "admin guessed by 16 local users from new addresses")
    # A check that finds the password wrong is logged; repeated records come as counts, at most a
    # second later. The administrator's own logins are right, so every such record is a guess.
    time.sleep(2.0)
    checks = 0
    for line in bytes(s.bn.log.records).split(b"\n"):
        if b"authentic error on login" not in line:
            continue
        counted = re.search(rb"(\d+) more like this in the last \d+ ms; the last: authentic error", line)
        checks += int(counted.group(1)) if counted else 1
    per_minute = checks * 60.0 / seconds
    print(f"checked guesses at admin: {checks} in {seconds:.1f} s ({per_minute:.0f} a minute) of "
          f"{floods.attempts()} guesses")
    # A burst of 5, then one a second (one more for the second just begun).
    assert checks <= 5 + seconds + 2, (checks, seconds, floods.attempts())
    # The guesses did arrive and were refused unchecked beyond the bound.
    assert floods.attempts() > checks + 20, (floods.attempts(), checks)


def test_event_rows_are_bounded_in_total_whatever_the_addresses(station):
    s = station
    before = len(s.db.events())
    started = time.monotonic()
    _, floods, seconds = run_probe(s, [(NOBODY, "rows", 16, "")],
                                   "over-long names from a new address each as nobody")
    time.sleep(1.5)  # summaries come by the summary's own clock, the last within a second
    rows = s.db.events()[before:]
    window = time.monotonic() - started
    texts = [t for _, t in rows]
    own = sum(1 for t in texts if t.startswith(("New login: admin from 127.0.0.1", "New ADMIN connection from",
                                                 "ADMIN disconnection: from")))
    per_minute = len(rows) * 60.0 / window
    print(f"event rows: {len(rows)} in {window:.1f} s ({per_minute:.0f} a minute; {own} of them the "
          f"administrator's own logins and sessions) for {floods.attempts()} flood logins")
    # Two kinds (connection, failed login): a budget of 3 in full and one summary each a second;
    # besides, the administrator's own logins and sessions, which are written in full.
    assert len(rows) - own <= 2 * 4 * (window + 1), (len(rows), own, window, texts[:20])
    assert any(" more in " in t for t in texts), texts[-5:]
    assert floods.attempts() > 200, floods.attempts()


def test_logins_in_flight_from_random_addresses_keep_the_administrator_in(station):
    # One process of another local user keeping 1,000 logins in flight, each a wrong password for
    # admin from a random 127.x.y.z: most are closed as they are accepted, and the listen queue
    # stays short.
    run_probe(station, [(NOBODY, "inflight", 1000, "admin")], "1,000 logins in flight as nobody", connects=[])


def test_several_processes_of_logins_in_flight_keep_the_administrator_in(station):
    run_probe(station, [(NOBODY, "inflight", 500, "admin")] * 4, "4 x 500 logins in flight as nobody",
              connects=[])


def test_held_connections_keep_the_administrator_in(station):
    # Eight loops keeping their last 300 connections open (a wrong password sent, nothing read).
    run_probe(station, [(NOBODY, "hold", 8, "admin")], "8 loops holding 300 connections each as nobody",
              connects=[])


def test_a_stale_password_for_a_service_leaves_the_same_users_admin_logins_alone(station):
    # Root (as the tests run, the administrator's own user) with two loops of a stale password for a
    # service account: its correct admin logins are never refused and never wait behind them.
    s = station
    quiet_paces, busy_paces = [], []
    quiet = quiet_logins(s.bn.port, quiet_paces)
    loops = FloodProcess(PYTHON, LOOPS, [str(s.bn.port), "127.0.0.1:feeder1", "127.0.0.1:feeder1"], None,
                         "root's two wrong-password loops for feeder1")
    try:
        loops.wait_ready()
        # Enough failures that the service account's answers wait.
        time.sleep(3.0)
        s.bn.log.clear()
        busy = twenty(s.bn.port, paces=busy_paces)
    finally:
        stats = loops.finish()
    assert stats, loops.trouble
    figure = judge("root's stale password for feeder1 in two loops", quiet, busy,
                   f"; {stats.get('answers')} wrong logins answered, longest wait {stats.get('longest_wait', 0):.1f} s",
                   slowdown(quiet_paces, busy_paces))
    assert all(ok for ok, _ in busy), figure
    # None of them was held back or refused unchecked.
    assert b"login of admin from" not in bytes(s.bn.log.records), figure
    # The loops were held back on their own account.
    assert stats["longest_wait"] >= 0.9, figure
