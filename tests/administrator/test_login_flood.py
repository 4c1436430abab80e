"""Logins under a connection flood, through the real programs: Administrator, Brenmoor in front of
it, the simulated Tarvex's control link and a fake Corvane. A flood peer keeps 1000 connections
open on Brenmoor's client port or on Administrator's command port, idle or sending one byte a
second, from the client's own address or from 125 others, and re-opens each one as soon as it is
dropped; meanwhile an administration client logs in and runs a command. The floor is the same
session with no flood, measured on the same run."""

from __future__ import annotations

import json
import os
import re
import subprocess
import threading
import time

import pytest

from admin_station import MP2_IN_STEP, SOURCE_DIR, Station, admin_command, answer_parts, unit_state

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


def sessions(s: Station, direct: bool) -> list[float]:
    took = []
    for _ in range(TRIES):
        took.append(one_session(s, direct))
        time.sleep(0.2)
    return took


@pytest.fixture(scope="module")
def floor(station):
    # The first sessions after the start find the programs still busy with it: not a floor.
    sessions(station, False)
    return {"brenmoor": sessions(station, False), "administrator": sessions(station, True)}


@pytest.mark.parametrize("mode", ["idle", "trickle"])
@pytest.mark.parametrize("sources", list(SOURCES))
@pytest.mark.parametrize("target", ["brenmoor", "administrator"])
def test_a_client_logs_in_through_a_flood(station, floor, target, sources, mode):
    s = station
    port = s.bn_port if target == "brenmoor" else s.port
    flood = Flood(port, mode, SOURCES[sources])
    try:
        flood.wait_in_full()
        before = dict(flood.counters)
        # Sessions until the listener has dropped (and the flood re-opened) half the flood again, so
        # that they also meet a wave of drops. Through Brenmoor the session reaches Administrator's
        # port too; the direct client only that.
        took = []
        deadline = time.monotonic() + 60
        while len(took) < TRIES or (flood.counters["reopened"] - before["reopened"] < FLOOD // 2
                                    and time.monotonic() < deadline):
            took.append(one_session(s, False))
            if target == "administrator":
                took.append(one_session(s, True))
            time.sleep(0.2)
        counters = dict(flood.counters)
    finally:
        flood.stop()
    print(f"\n{target}, {sources}, {mode}: {['%.3f' % t for t in took]} s; "
          f"floor {['%.3f' % t for t in floor[target]]} s; flood {counters}; load {os.getloadavg()}")
    # The listener kept dropping the flood's connections meanwhile, and the flood kept re-opening them.
    assert counters["reopened"] - before["reopened"] >= FLOOD // 2, (before, counters)
    limit = max(GOAL_S, max(floor[target]) + GOAL_S / 2)
    assert max(took) < limit, (took, floor[target])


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
