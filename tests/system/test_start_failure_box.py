"""With a display, Corvane and Brenmoor show a failed start in a message box, and the three
server programs a start refused for a held port; a stop signal (the console's or a script's
SIGTERM) still ends them while that box is open, with the status of the start: 1 for a failure, 3
for a refusal."""

from __future__ import annotations

import os
import pathlib
import signal
import socket
import subprocess
import sys

import pytest

from test_system import BINARY_DIR, SANITIZER_REPORT, SOURCE_DIR, wait_until

sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))
from xvfb_display import Xvfb, window_asan_options  # noqa: E402
from listen_ports import free_port  # noqa: E402

LIMIT = 120
# The box's title, and how many windows of that name show while it is open (the windows of
# Brenmoor and Administrator share their names).
BOXES = {"corvane": ("CV", 1), "brenmoor": ("Brenmoor", 2), "administrator": ("Administrator", 2)}
# Each case: the program, the cause (a database file that is not one, or the program's port held
# by another program: its element in kestromCfg.xml), what standard error says ({junk} and {port}
# filled in), and the status of a start stopped while its box is open.
CASES = {
    "corvane-database": ("corvane", None, "{junk}", 1),
    "brenmoor-database": ("brenmoor", None, "{junk}", 1),
    "administrator-port": ("administrator", "Administrator",
                           "the command port 127.0.0.1:{port} cannot be opened: Address already in use", 3),
    "corvane-port": ("corvane", "CV", "Corvane cannot listen for pipes on 127.0.0.1:{port}: Address already in use",
                     3),
    "brenmoor-port": ("brenmoor", "BN",
                      "the client port {port} cannot be opened: 127.0.0.1 port {port}: Address already in use", 3),
}


def named_windows(display: str, title: str) -> int:
    tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], capture_output=True,
                          text=True).stdout
    return sum(1 for line in tree.splitlines() if f' "{title}": ' in line)


@pytest.fixture(scope="module")
def display():
    xvfb = Xvfb()
    yield xvfb.display
    xvfb.stop()


@pytest.mark.parametrize("case", list(CASES))
def test_a_stop_ends_the_program_while_its_start_failure_box_is_open(tmp_path, display, case):
    program, held, named, status = CASES[case]
    folder = tmp_path / "work"
    folder.mkdir()
    (tmp_path / "locks").mkdir()
    junk = folder / "junk.db"
    if not held:
        junk.write_bytes(b"not a database at all\n" * 300)
    other = socket.create_server(("127.0.0.1", 0))
    ports = {element: free_port() for element in ("Administrator", "CV", "BN")}
    if held:
        ports[held] = other.getsockname()[1]
    named = named.format(junk=junk, port=ports.get(held))
    (folder / "kestromCfg.xml").write_text(
        f'<KVB><Administrator ip="127.0.0.1" port="{ports["Administrator"]}" xPort="0"/>'
        f'<CV ip="127.0.0.1" port="{ports["CV"]}"/>'
        f'<BN ip="127.0.0.1" port="{ports["BN"]}" camPort="{free_port(socket.SOCK_DGRAM)}"/>'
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
        assert wait_until(lambda: named in err_path.read_text() or proc.poll() is not None, LIMIT), \
            err_path.read_text()
        assert wait_until(lambda: named_windows(display, title) >= count or proc.poll() is not None, LIMIT)
        assert proc.poll() is None, err_path.read_text()
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=LIMIT)
    finally:
        other.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    said = err_path.read_text()
    # Still a failed (or refused) start, ended by the stop rather than by the operator's click.
    assert code == status, said
    assert named in said, said
    # A refused start made no database.
    assert held is None or not junk.exists(), said
    assert not SANITIZER_REPORT.search(said), said
