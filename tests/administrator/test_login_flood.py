"""Logins under a connection flood, through the real programs: Administrator, Brenmoor in front of
it, the simulated Tarvex's control link and a fake Corvane. A flood peer keeps 1000 connections
open on Brenmoor's client port or on Administrator's command port, idle or sending one byte a
second, from the client's own address or from 125 others, and re-opens each one as soon as it is
dropped; meanwhile an administration client logs in and runs a command. The floor is the same
session with no flood, measured right before each flood."""

from __future__ import annotations

import json
import os
import re
import subprocess
import threading
import time

import pytest

from admin_station import MP2_IN_STEP, SOURCE_DIR, Station, admin_command, answer_parts, unit_state
from machine_pace import slowdown, work_seconds

ADMIN_PASSWORD = "Adm1nFlood"
FLOOD = 1000
FLOOD_PEER = SOURCE_DIR / "tests" / "administrator" / "flood_peer.py"
SOURCES = {
    "own address": ["127.0.0.1"],
    "125 addresses": [f"127.0.0.{i}" for i in range(2, 127)],
}
TRIES = 5
# The goal: a login and a command within a second, beside the floor measured on the same machine.
GOAL_S = 1.0


class Flood:
    def __init__(self, port: int, mode: str, sources: list[str]):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(FLOOD_PEER), str(port), str(FLOOD), mode, *sources],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.counters = {"open": 0, "reopened": 0, "failed": 0}
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self.proc.stdout:
            self.counters = json.loads(line)

    def wait_in_full(self, timeout: float = 60.0):
        """Until the flood holds its connections and the listener has begun dropping them."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            c = self.counters
            if c["open"] >= FLOOD * 0.95 and c["reopened"] >= FLOOD // 2:
                return
            assert self.proc.poll() is None, "the flood peer ended"
            time.sleep(0.1)
        raise AssertionError(f"the flood did not get going: {self.counters}")

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="module")
def station(tmp_path_factory):
    s = Station(tmp_path_factory.mktemp("flood"), unit_state(MP2_IN_STEP), ADMIN_PASSWORD, via_brenmoor=True)
    yield s
    s.close()
    # Both programs ended cleanly: no crash, no sanitizer report.
    for output in s.outputs:
        assert "Sanitizer" not in output and "runtime error" not in output, output[-3000:]


def one_session(s: Station, direct: bool) -> float:
    """Seconds from connecting to the answer of one command, for a client from 127.0.0.1."""
    started = time.monotonic()
    if direct:
        client = admin_command.AdminSession("127.0.0.1", s.port, direct=True, timeout=30)
    else:
        client = admin_command.AdminSession("127.0.0.1", s.bn_port, "admin", ADMIN_PASSWORD, timeout=30)
    try:
        name, child = answer_parts(client.command("<GetCaLevels/>"))
        took = time.monotonic() - started
        assert child is not None and child.tag != "Fault", (name, child)
    finally:
        client.close()
    return took


def sessions(s: Station, direct: bool, paces: list | None = None) -> list[float]:
    took = []
    for _ in range(TRIES):
        took.append(one_session(s, direct))
        if paces is not None:
            paces.append(work_seconds())
        time.sleep(0.2)
    return took


@pytest.fixture(scope="module")
def warmed(station):
    # The first sessions after the start find the programs still busy with it: not a floor.
    sessions(station, False)
    return station


@pytest.mark.parametrize("mode", ["idle", "trickle"])
@pytest.mark.parametrize("sources", list(SOURCES))
@pytest.mark.parametrize("target", ["brenmoor", "administrator"])
def test_a_client_logs_in_through_a_flood(warmed, target, sources, mode):
    s = warmed
    port = s.bn_port if target == "brenmoor" else s.port
    # The floor right before the flood: on a machine whose other work comes and goes, a floor taken
    # minutes earlier says nothing of this moment. Each kind of session is held to its own.
    kinds = [False, True] if target == "administrator" else [False]
    quiet_paces: list = []
    floor = {direct: sessions(s, direct, quiet_paces) for direct in kinds}
    flood = Flood(port, mode, SOURCES[sources])
    try:
        flood.wait_in_full()
        before = dict(flood.counters)
        # Sessions until the listener has dropped (and the flood re-opened) half the flood again, so
        # that they also meet a wave of drops. Through Brenmoor the session reaches Administrator's
        # port too; the direct client only that.
        took = {direct: [] for direct in kinds}
        busy_paces: list = []
        deadline = time.monotonic() + 60
        while len(took[False]) < TRIES or (flood.counters["reopened"] - before["reopened"] < FLOOD // 2
                                           and time.monotonic() < deadline):
            for direct in kinds:
                took[direct].append(one_session(s, direct))
            busy_paces.append(work_seconds())
            time.sleep(0.2)
        counters = dict(flood.counters)
    finally:
        flood.stop()
    # The flood's own threads and whatever runs beside the test slow the whole machine: the bound
    # grows by as much as a fixed piece of work slowed from the floor's time to the flood's.
    slower = slowdown(quiet_paces, busy_paces)
    for direct in kinds:
        print(f"\n{target}, {sources}, {mode}, {'direct' if direct else 'through Brenmoor'}: "
              f"{['%.3f' % t for t in took[direct]]} s; floor {['%.3f' % t for t in floor[direct]]} s; "
              f"flood {counters}; load {os.getloadavg()}; machine {slower:.2f} times slower")
    # The listener kept dropping the flood's connections meanwhile, and the flood kept re-opening them.
    assert counters["reopened"] - before["reopened"] >= FLOOD // 2, (before, counters)
    for direct in kinds:
        limit = max(GOAL_S, max(floor[direct]) + GOAL_S / 2) * slower
        assert max(took[direct]) < limit, (direct, took[direct], floor[direct], slower)


def test_the_flood_left_a_summary_not_a_line_per_connection(station):
    # Tens of thousands of connections were dropped above; each kind of drop is counted, once a second.
    text = station.log.text()
    for line, pattern in [("Error, no login from", r"Error, no login from 127\.0\.0\.\d+ within"),
                          ("command port: no introduction", r"command port: no introduction within")]:
        mentions = len(re.findall(pattern, text))  # full records and the last one of each summary
        counts = [int(n) for n in re.findall(r"(\d+) more like this in the last \d+ ms; the last: " + re.escape(line),
                                             text)]
        full = mentions - len(counts)
        assert counts, (line, text[-2000:])
        assert full + sum(counts) >= FLOOD, (line, full, sum(counts))
        # One full record when a flood begins after a quiet second; the rest only counted.
        assert full <= 8, (line, full, len(counts))
