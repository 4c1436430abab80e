"""A second console for the same user is refused with the status every refused start has (3): it
says so on standard error as well as in its box, and a stop while the box waits for someone at the
display ends it with that status; the first console goes on."""

from __future__ import annotations

import os
import pathlib
import re
import select
import signal
import socket
import subprocess
import sys

SOURCE_DIR = pathlib.Path(os.environ.get("KESTROM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("KESTROM_BINARY_DIR", SOURCE_DIR / "build-test"))
TAVISK = BINARY_DIR / "bin" / "tavisk"
sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))
from listen_ports import free_port  # noqa: E402
from lock_probe import held  # noqa: E402

SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:")
LIMIT = 120


def read_until(proc: subprocess.Popen, marker: str, limit: float) -> str:
    """What the process wrote on standard error up to the line holding marker (or its end)."""
    said = ""
    fd = proc.stderr.fileno()
    while marker not in said:
        ready, _, _ = select.select([fd], [], [], limit)
        chunk = os.read(fd, 65536).decode(errors="replace") if ready else ""
        if not chunk:
            break
        said += chunk
    return said


def test_a_second_console_is_refused_with_status_3_and_the_first_goes_on(tmp_path):
    locks = tmp_path / "locks"
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", KESTROM_RUN_DIR=str(locks),
               XDG_CONFIG_HOME=str(tmp_path / "config"), KESTROM_NO_SYSTEMD="1")
    lock = locks / "TaviskMutex.lock"
    # The console's log settings, so that the first one runs without a box of its own.
    (tmp_path / "loggerCfg.xml").write_text(
        f'<?xml version="1.0"?>\n<Log ip="127.0.0.1" port="{free_port(socket.SOCK_DGRAM)}">\n'
        "  <Server>\n    <LogDirectory>logs</LogDirectory>\n    <LogFileName>kestrom.log</LogFileName>\n"
        "    <MaxFileSize>1</MaxFileSize>\n    <MaxFilesPerDay>3</MaxFilesPerDay>\n"
        "    <NumberOfDaysToLog>2</NumberOfDaysToLog>\n"
        f'    <LogForward enable="false" ip="127.0.0.1" port="{free_port(socket.SOCK_DGRAM)}"/>\n'
        '  </Server>\n  <Logger name="Tavisk" level="INFO" exclusive="false"/>\n</Log>\n')
    first = subprocess.Popen([str(TAVISK)], cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    second = None
    try:
        deadline = LIMIT
        while not held(lock) and first.poll() is None and deadline > 0:
            select.select([], [], [], 0.1)
            deadline -= 0.1
        assert held(lock) and first.poll() is None, first.stderr.read().decode(errors="replace")

        second = subprocess.Popen([str(TAVISK)], cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        said = read_until(second, "exit status 3", LIMIT)
        assert (f"tavisk: Kestrom Tavisk is already running (process {first.pid} holds {lock}; stop it with "
                f"kill -TERM {first.pid}); this start ends with exit status 3") in said, said
        # Its box waits for someone at the display; a stop ends it with the same status.
        assert second.poll() is None, said
        second.send_signal(signal.SIGTERM)
        assert second.wait(timeout=LIMIT) == 3, said
        said += second.stderr.read().decode(errors="replace")
        assert not SANITIZER_REPORT.search(said), said

        assert first.poll() is None and held(lock)
    finally:
        for proc in (second, first):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=LIMIT)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    assert first.returncode == 0, first.stderr.read().decode(errors="replace")
