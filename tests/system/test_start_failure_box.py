"""With a display, Corvane and Brenmoor show a failed start in a message box; a stop signal (the
console's or a script's SIGTERM) still ends them while that box is open."""

from __future__ import annotations

import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

import pytest

from test_system import BINARY_DIR, SANITIZER_REPORT, SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))
from xvfb_display import Xvfb, window_asan_options  # noqa: E402
from listen_ports import free_port  # noqa: E402

LIMIT = 120
# The box's title, and how many windows of that name show while it is open (Brenmoor's dialog
# shares its name).
BOXES = {"corvane": ("CV", 1), "brenmoor": ("Brenmoor", 2)}


def named_windows(display: str, title: str) -> int:
    tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], capture_output=True,
                          text=True).stdout
    return sum(1 for line in tree.splitlines() if f' "{title}": ' in line)


def wait_until(predicate, limit: float) -> bool:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return bool(predicate())


@pytest.fixture(scope="module")
def display():
    xvfb = Xvfb()
    yield xvfb.display
    xvfb.stop()


@pytest.mark.parametrize("program", list(BOXES))
def test_a_stop_ends_the_program_while_its_start_failure_box_is_open(tmp_path, display, program):
    folder = tmp_path / "work"
    folder.mkdir()
    (tmp_path / "locks").mkdir()
    junk = folder / "junk.db"
    junk.write_bytes(b"not a database at all\n" * 300)
    (folder / "kestromCfg.xml").write_text(
        f'<KVB><Administrator ip="127.0.0.1" port="{free_port()}" xPort="0"/>'
        f'<CV ip="127.0.0.1" port="{free_port()}"/>'
        f'<BN ip="127.0.0.1" port="{free_port()}" camPort="{free_port(socket.SOCK_DGRAM)}"/>'
        f'<Database dataSource="{junk}" catalog="KESTROM_DB_2_0"/>'
        f'<Tarvex ip="127.0.0.1" ctrlPort="{free_port(socket.SOCK_DGRAM)}" protocol="TCP" tcpPort="{free_port()}"/>'
        '</KVB>')
    (folder / "loggerCfg.xml").write_text(f'<Log ip="127.0.0.1" port="{free_port(socket.SOCK_DGRAM)}"/>')
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROM_")}
    # The box asks the session bus for the desktop's settings; without a bus, the bus library
    # keeps what it allocated for the attempt to the end. That one library's leak alone is let be.
    suppressions = tmp_path / "lsan.supp"
    suppressions.write_text("leak:libdbus-1.so\n")
    lsan = ":".join(o for o in os.environ.get("LSAN_OPTIONS", "").split(":") if o and not o.startswith("suppressions"))
    env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb", ASAN_OPTIONS=window_asan_options(),
               LSAN_OPTIONS=f"{lsan}:suppressions={suppressions}".lstrip(":"),
               KESTROM_RUN_DIR=str(tmp_path / "locks"), XDG_CONFIG_HOME=str(tmp_path / "config"))
    err_path = tmp_path / "stderr"
    with open(err_path, "w") as err:
        proc = subprocess.Popen([str(BINARY_DIR / "bin" / program), "--window"], cwd=folder, env=env,
                                stdout=subprocess.DEVNULL, stderr=err)
    title, count = BOXES[program]
    try:
        assert wait_until(lambda: "file is not a database" in err_path.read_text() or proc.poll() is not None,
                          LIMIT), err_path.read_text()
        assert wait_until(lambda: named_windows(display, title) >= count or proc.poll() is not None, LIMIT)
        assert proc.poll() is None, err_path.read_text()
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=LIMIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    said = err_path.read_text()
    # Still a failed start, ended by the stop rather than by the operator's click.
    assert code == 1, said
    assert f"{junk}" in said, said
    assert not SANITIZER_REPORT.search(said), said
