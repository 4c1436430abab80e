"""A stop asked (SIGTERM, SIGINT) while Brenmoor starts: whatever it waits for, it ends within
seconds, as an ordinary stop."""

import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import time
import types

import pytest

from conftest import SOURCE_DIR, Brenmoor, free_port, full_backlog_listener, wait_for

sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))
from silent_peer import SilentPeer  # noqa: E402

# Generous against a loaded machine; the waits it must cut short are 30 s (Administrator's answer)
# or endless (a database server that never answers).
STOP_LIMIT = 10.0


def holds_file(pid: int, path: pathlib.Path) -> bool:
    """True once the process has the file open."""
    try:
        return any(os.path.realpath(f"/proc/{pid}/fd/{fd}") == str(path) for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


@pytest.mark.parametrize("waiting,stop", [
    ("administrator-connect", signal.SIGTERM),
    ("administrator-silent", signal.SIGTERM),
    ("administrator-silent", signal.SIGINT),
    ("database-silent", signal.SIGTERM),
    ("database-locked", signal.SIGTERM),
])
def test_stop_signal_ends_the_start_up_at_once(folder, db, waiting, stop):
    silent = SilentPeer()
    listener, fillers, lock = None, [], None
    admin_port, database = silent.port, db
    if waiting == "administrator-connect":
        # The connect to Administrator stays pending (2 s bound).
        listener = full_backlog_listener(fillers)
        admin_port = listener.getsockname()[1]
    elif waiting == "database-silent":
        database = types.SimpleNamespace(data_source=f"postgresql://127.0.0.1:{silent.port}/kestrom?sslmode=disable",
                                         catalog="kestrom")
    elif waiting == "database-locked":
        # Another program's long write transaction: the open waits for the file (10 s a try).
        lock = sqlite3.connect(db.data_source, isolation_level=None)
        lock.execute("BEGIN IMMEDIATE")
    try:
        # The client time-out also bounds the wait for Administrator's answer: far beyond the test's.
        # Brenmoor's ports are taken after the database is open: the helper's start, which tries
        # again on ports found in use, can wait for them only when the database answers.
        bn = Brenmoor(folder, database, admin_port, free_port(), client_timeout_ms=60000,
                      settle=not waiting.startswith("database"))
        reached = {
            "administrator-connect": lambda: bn.log.arrival(b"Brenmoor started"),
            "database-locked": lambda: holds_file(bn.proc.pid, pathlib.Path(db.data_source).resolve()),
        }.get(waiting, silent.heard.is_set)
        wait_for(lambda: reached() or bn.proc.poll() is not None, 60, f"the start to reach {waiting}")
        ended_first = bn.proc.poll() is not None
        asked = time.monotonic()
        bn.proc.send_signal(stop)
        try:
            code = bn.proc.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            bn.proc.kill()
            bn.proc.wait()
            raise AssertionError(f"Brenmoor still running {STOP_LIMIT} s after the stop ({waiting})")
        elapsed = time.monotonic() - asked
        stderr = bn.proc.stderr.read()
        # The 2 s connect bound may end Brenmoor first on a slow machine: a failure, told as one.
        assert code == (1 if "Failed to connect to Admin Server" in stderr else 0), stderr
        assert elapsed < STOP_LIMIT
        assert "Sanitizer" not in stderr
        if waiting == "administrator-connect":
            # The 2 s connect bound may end Brenmoor first on a slow machine: either end is right.
            if "Failed to connect to Admin Server" not in stderr:
                wait_for(lambda: b"Brenmoor stopped" in bn.log.records, 5, "the stop record")
        else:
            assert not ended_first, stderr
            wait_for(lambda: b"Brenmoor stopped" in bn.log.records, 5, "the stop record")
            assert "Failed to create Brenmoor communication threads" not in stderr
            assert "Connection failed" not in stderr
        bn.stop()
    finally:
        for f in fillers:
            f.close()
        if listener:
            listener.close()
        if lock:
            lock.close()
        silent.close()
