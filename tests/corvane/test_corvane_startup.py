"""corvane's start-up: the configuration file, the database, Administrator, one instance only."""

import os
import signal
import socket
import sqlite3
import sys
import time

import pytest

from corvane_peers import SOURCE_DIR, START_LIMIT, FakeAdministrator, Station, configuration, wait_until

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "common"))
from silent_peer import SilentPeer  # noqa: E402

CHANNELS = [(1, 400, 0, 420)]


def run_to_end(station, limit=START_LIMIT):
    station.start()
    assert wait_until(lambda: station.proc.poll() is not None, limit)
    return station.finish()


@pytest.mark.parametrize("omit,message", [
    ("CV", "Initialization Error - <CV> element not found!"),
    ("Administrator", "Initialization Error - <Administrator> element not found!"),
    ("Database", "Initialization Error - <Database> element not found!"),
    ("Tarvex", "Initialization Error - <Tarvex> element not found!"),
])
def test_missing_element(tmp_path, omit, message):
    admin = FakeAdministrator(configuration(CHANNELS))
    station = Station(tmp_path, admin.port, omit=omit)
    try:
        code, err = run_to_end(station)
        assert code == 1 and message in err
        assert wait_until(lambda: station.log.has(message), 5)
        # Nothing past the failing step ran.
        assert admin.introductions == []
    finally:
        admin.close()
        station.close()


def test_missing_root_and_missing_file(tmp_path):
    station = Station(tmp_path, None)
    try:
        with open(os.path.join(station.dir, "kestromCfg.xml"), "w") as f:
            f.write("<Config/>")
        code, err = run_to_end(station)
        assert code == 1 and "Initialization Error - <KVB> root element not found!" in err
        os.remove(os.path.join(station.dir, "kestromCfg.xml"))
        code, err = run_to_end(station)
        assert code == 1 and "kestromCfg.xml file not found!" in err
    finally:
        station.close()


def test_database_unreachable(tmp_path):
    admin = FakeAdministrator(configuration(CHANNELS))
    station = Station(tmp_path, admin.port, db=str(tmp_path / "no-such-folder" / "kestrom.db"))
    try:
        code, err = run_to_end(station)
        assert code == 1 and "Data Source Connection Error:0x" in err
        assert wait_until(lambda: station.log.has("CV - Data Source Connection Error:0x"), 5)
        assert admin.introductions == []
    finally:
        admin.close()
        station.close()


def test_no_administrator(tmp_path):
    station = Station(tmp_path, None)
    try:
        code, err = run_to_end(station)
        assert code == 1 and "Initialization Error - Can not connect to Admin Module!" in err
    finally:
        station.close()


def test_second_instance_exits(tmp_path):
    admin = FakeAdministrator(configuration(CHANNELS))
    first = Station(tmp_path / "a", admin.port)
    second = Station(tmp_path / "b", admin.port)
    second.run_dir = first.run_dir
    try:
        first.start()
        assert first.listening()
        code, err = run_to_end(second)
        assert code == 3 and "Corvane is already running..!! Please check the task manager" in err
        assert "this start ends with exit status 3" in err
        assert first.proc.poll() is None
        code, err = first.finish()
        assert code == 0, err
    finally:
        admin.close()
        first.close()
        second.close()


def test_a_requested_stop_logs_information_not_errors(tmp_path):
    """The operator's Stop (SIGTERM from the console) is no fault: the pipe listener's end is logged
    at information level, and nothing of the stop comes as an error record."""
    admin = FakeAdministrator(configuration(CHANNELS))
    station = Station(tmp_path, admin.port)
    try:
        station.start()
        # Up by its own word: a test connection to the pipe port would be refused with an error.
        assert wait_until(lambda: station.proc.poll() is not None or station.log.has("Corvane listening for pipes on"),
                          START_LIMIT)
        assert station.proc.poll() is None, station.finish()[1]
        # The kind byte leads each record's text: 0 information, 1 error.
        # A record reads "Corvane: <file>: <line>: [<text>]"; its source line names it.
        before = set(r.split("[", 1)[0] for r in list(station.log.records) if r[:1] == "\x01")
        asked = len(station.log.records)
        station.proc.send_signal(signal.SIGTERM)
        code, err = station.finish()
        assert code == 0, err
        assert wait_until(lambda: station.log.has("Corvane ends on signal 15"), 5)
        assert wait_until(lambda: station.log.has("ListenerThread received Stop Thread event and exiting"), 5)
        at_stop = list(station.log.records)[asked:]
        listener = [r for r in at_stop if "ListenerThread received Stop Thread event and exiting" in r]
        assert listener and all(r[:1] == "\x00" for r in listener), listener
        # Errors the running program kept logging (no Tarvex here) are not the stop's.
        errors = [r for r in at_stop if r[:1] == "\x01" and r.split("[", 1)[0] not in before]
        assert errors == [], errors
    finally:
        station.close()
        admin.close()


# Generous against a loaded machine; the start-up's own waits are 10 s and more, or endless.
STOP_LIMIT = 10.0


def holds_file(pid: int, path: str) -> bool:
    """True once the process has the file open."""
    try:
        return any(os.path.realpath(f"/proc/{pid}/fd/{fd}") == path for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


@pytest.mark.parametrize("waiting", ["administrator-refused", "administrator-silent", "database-silent",
                                     "database-locked"])
def test_stop_signal_ends_the_start_up_at_once(tmp_path, waiting):
    silent = SilentPeer()
    refused = socket.socket()  # bound, not listening: every connection is refused
    refused.bind(("127.0.0.1", 0))
    lock = None
    if waiting == "database-silent":
        station = Station(tmp_path, silent.port, db=f"postgresql://127.0.0.1:{silent.port}/kestrom?sslmode=disable")
        reached = silent.heard.is_set
    elif waiting == "database-locked":
        # Another program's long write transaction: the open waits for the file (10 s a try).
        path = os.path.realpath(tmp_path / "kestrom.db")
        lock = sqlite3.connect(path, isolation_level=None)
        lock.execute("BEGIN IMMEDIATE")
        station = Station(tmp_path, silent.port, db=path)
        reached = lambda: holds_file(station.proc.pid, path)  # noqa: E731
    else:
        admin_port = silent.port if waiting == "administrator-silent" else refused.getsockname()[1]
        station = Station(tmp_path, admin_port)
        reached = lambda: station.log.has("Connecting to Admin Module...")  # noqa: E731
    try:
        station.start()
        assert wait_until(lambda: reached() or station.proc.poll() is not None, START_LIMIT)
        assert station.proc.poll() is None, station.finish()[1]
        if waiting == "administrator-silent":
            assert wait_until(silent.heard.is_set, START_LIMIT)
        asked = time.monotonic()
        station.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: station.proc.poll() is not None, STOP_LIMIT), f"still starting: {waiting}"
        assert time.monotonic() - asked < STOP_LIMIT
        code, err = station.finish()
        assert code == 0, err
        assert "Initialization Error" not in err and "Connection Error" not in err
        assert "Sanitizer" not in err
        assert wait_until(lambda: station.log.has("Corvane ends on signal 15"), 5)
    finally:
        station.close()
        if lock:
            lock.close()
        silent.close()
        refused.close()
