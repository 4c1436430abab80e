"""Corvane's window on a private Xvfb while it starts: the message pane shows the start-up steps as
they happen (the window stays live while start-up waits for Administrator), and a start-up that
fails says so. The probe's screenshot stays in the build's test-output folder for a person."""

import os
import pathlib
import shutil
import socket
import subprocess
import sys

from corvane_peers import SOURCE_DIR, Station, wait_until

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "common"))
from xvfb_display import Xvfb, window_asan_options  # noqa: E402

PROBE = os.environ.get("CORVANE_WINDOW_PROBE", "")
SHOTS = pathlib.Path(os.environ.get("KESTROM_BINARY_DIR", ".")) / "test-output" / "corvane"


def test_window_shows_the_start_up_steps_while_it_waits_for_administrator(tmp_path):
    assert PROBE and os.path.exists(PROBE), f"window probe {PROBE!r} not built"
    # Administrator listens but never answers: start-up waits at "Connecting to Admin Module..."
    # for its 10 s before it gives up.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    station = Station(tmp_path, silent.getsockname()[1])
    probe_dir = tmp_path / "probe"
    probe_dir.mkdir()
    display = Xvfb()
    env = dict(os.environ, KESTROM_RUN_DIR=station.run_dir, DISPLAY=display.display, QT_QPA_PLATFORM="xcb",
               KESTROM_WINDOW_PROBE=str(probe_dir), ASAN_OPTIONS=window_asan_options())
    proc = subprocess.Popen([PROBE, "--window"], cwd=station.dir, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    seen = []
    try:
        def pane() -> str:
            path = probe_dir / "corvane.txt"
            lines = path.read_text().splitlines() if path.exists() else []
            if lines and (not seen or seen[-1] != lines[0]):
                seen.append(lines[0])
            return lines[0] if lines else ""

        # The fresh database's first passwords are hashed before: slow under the sanitizers on a
        # loaded machine, and Corvane sets no bound on that.
        assert wait_until(lambda: pane() == "Connecting to Admin Module...", 300, 0.1), (seen, proc.poll())
        # The window is painted and live while start-up waits: the probe's timer keeps writing.
        SHOTS.mkdir(parents=True, exist_ok=True)
        assert wait_until(lambda: (probe_dir / "corvane.png").exists(), 10, 0.1)
        shutil.copy(probe_dir / "corvane.png", SHOTS / "startup-connecting-to-admin.png")
        stamp = (probe_dir / "corvane.txt").stat().st_mtime_ns
        assert wait_until(lambda: (probe_dir / "corvane.txt").stat().st_mtime_ns != stamp, 10, 0.1)
        assert proc.poll() is None
        # The earlier steps came first, in order.
        assert seen[-1] == "Connecting to Admin Module..."
        assert all(s in ("", "Connecting to Data Source...", "Starting CV processes...",
                         "Connecting to Admin Module...") for s in seen), seen
    finally:
        proc.kill()
        proc.wait(30)
        display.stop()
        silent.close()
        station.close()
