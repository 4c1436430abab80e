"""A stop signal early in the start of Administrator, Corvane and Brenmoor ends each as an ordinary
stop (status 0, never the signal's default action), and Administrator without any peer (its
start-up check of the unit unanswered) ends promptly."""

from __future__ import annotations

import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import types

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("KESTROM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("KESTROM_BINARY_DIR", SOURCE_DIR / "build-test"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))

from log_receiver import LogReceiver  # noqa: E402
from silent_peer import SilentPeer  # noqa: E402
from listen_ports import free_port  # noqa: E402

PROGRAMS = ["administrator", "corvane", "brenmoor"]
# Generous for a loaded machine; what a stop must not wait for is 2 s (the unit's reply), 10 s
# (Corvane's configuration) or 30 s (Administrator's answer to Brenmoor).
STOP_LIMIT = 10.0


def takes_stop_signal(pid: int) -> bool:
    """True once the process blocks SIGTERM or has a handler for it: from then on a stop is its own."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    except OSError:
        return False
    bit = 1 << (signal.SIGTERM - 1)
    return bool((int(fields["SigBlk"], 16) | int(fields["SigCgt"], 16)) & bit)


@pytest.fixture(scope="module")
def station(tmp_path_factory):
    """Folders whose configuration names peers that never answer, with a database made once:
    Administrator's own, and one for Corvane and Brenmoor whose Administrator is silent."""
    top = tmp_path_factory.mktemp("early-stop")
    (top / "run").mkdir()
    log = LogReceiver()
    silent = SilentPeer()
    unit = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # the unit's control port: never answers
    unit.bind(("127.0.0.1", 0))
    logger = (f'<Log ip="127.0.0.1" port="{log.port}">' +
              "".join(f'<Logger name="{n}" level="DEBUG1" exclusive="false"/>'
                      for n in ("Administrator", "Corvane", "Brenmoor")) + "</Log>")
    folders = {}
    for name, admin_port in (("administrator", 0), ("peers", silent.port)):
        folder = top / name
        folder.mkdir()
        (folder / "kestromCfg.xml").write_text(
            f'<KVB><Administrator ip="127.0.0.1" port="{admin_port}" xPort="0"/>'
            f'<CV ip="127.0.0.1" port="{free_port()}"/>'
            f'<BN ip="127.0.0.1" port="{free_port()}" camPort="{free_port(socket.SOCK_DGRAM)}"/>'
            f'<Database dataSource="{top / "kestrom.db"}" catalog="KESTROM_DB_2_0"/>'
            f'<Tarvex ip="127.0.0.1" ctrlPort="{unit.getsockname()[1]}" protocol="TCP" port="{free_port()}" '
            f'tcpPort="{free_port()}"/></KVB>')
        (folder / "loggerCfg.xml").write_text(logger)
        folders[name] = folder
    for program in PROGRAMS:
        folders[program] = folders["administrator" if program == "administrator" else "peers"]
    env = dict(os.environ, KESTROM_RUN_DIR=str(top / "run"))
    station = types.SimpleNamespace(folders=folders, env=env, log=log)
    # The database once, so that each start below is a start, not a creation.
    first = start(station, "administrator", "--no-tarvex-check")
    try:
        log.wait_for(r"command port listening on 127\.0\.0\.1:\d+")
    finally:
        first.send_signal(signal.SIGTERM)
        code, err = ended(first, 60)
    assert code == 0, err
    yield station
    unit.close()
    silent.close()
    log.close()


def start(station, program: str, *args: str) -> subprocess.Popen:
    return subprocess.Popen([str(BINARY_DIR / "bin" / program), "--headless", *args], cwd=station.folders[program],
                            env=station.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def ended(proc: subprocess.Popen, limit: float) -> tuple[int, str]:
    try:
        _, err = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        raise AssertionError(f"still running {limit} s after the stop: {err[-2000:]}")
    return proc.returncode, err


@pytest.mark.parametrize("after_ms", [0, 50, 100])
@pytest.mark.parametrize("program", PROGRAMS)
def test_stop_signal_early_in_the_start_is_an_ordinary_stop(station, program, after_ms):
    proc = start(station, program)
    deadline = time.monotonic() + 60
    # The program loads first (under the sanitizers on a loaded machine that alone takes long); the
    # stop is sent from the moment it can take it, and in the moments after.
    while not takes_stop_signal(proc.pid):
        assert proc.poll() is None, proc.communicate()[1]
        assert time.monotonic() < deadline, "the program never took the stop signal"
        time.sleep(0.001)
    time.sleep(after_ms / 1000)
    proc.send_signal(signal.SIGTERM)
    code, err = ended(proc, STOP_LIMIT)
    assert code == 0, f"status {code}: {err[-2000:]}"
    assert "Sanitizer" not in err


def test_administrator_without_peers_ends_within_a_second(station):
    log = station.log
    log.clear()
    # With its start-up check of the unit, which waits for replies that never come.
    proc = start(station, "administrator")
    try:
        log.wait_for(r"command port listening on 127\.0\.0\.1:\d+")
    except AssertionError:
        proc.kill()
        raise
    time.sleep(0.1)
    asked = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    # Its own end: the last record it sends, before the sanitizers' checks at exit.
    took = None
    while time.monotonic() - asked < STOP_LIMIT:
        if any("ADMINISTRATOR PROCESS ENDED" in line for line in log.lines):
            took = time.monotonic() - asked
            break
        time.sleep(0.005)
    code, err = ended(proc, STOP_LIMIT)
    assert code == 0, err
    assert took is not None, "no end record"
    # About a second, with room for a loaded machine; waiting out the unit's reply took over 2 s.
    assert took < 1.5, f"ended {took:.2f} s after the stop"
