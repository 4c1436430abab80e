"""The server programs' windows in a real display server: the whole system as scripts/run starts
it, with Corvane and Brenmoor showing their windows on a private Xvfb (each program's own window
code plus a probe that writes what the widgets show). A data service is put on air and fed; its
session appears in Brenmoor's dialog and its pipe in Corvane's service list. The probes' screenshots
stay in the build's test-output folder for a person to look at."""
from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys

import pytest

import test_system
from test_system import (BINARY_DIR, FEED, PYTHON, assert_ended_cleanly, SERVICE_PASSWORD, SOURCE_DIR, System,
                         command, create_traffic_configuration, wait_until)

sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))
from xvfb_display import Xvfb, window_asan_options  # noqa: E402

PROBES = {"corvane": BINARY_DIR / "tests" / "corvane" / "corvane_window_probe",
          "brenmoor": BINARY_DIR / "tests" / "brenmoor" / "brenmoor_window_probe"}
SHOTS = BINARY_DIR / "test-output" / "system-windows"


class WindowSystem(System):
    """Corvane and Brenmoor as window probes on the display; the rest as System starts it."""

    display = ""

    def _args(self, name: str) -> list[str]:
        self.env.update(DISPLAY=self.display, QT_QPA_PLATFORM="xcb", KESTROM_WINDOW_PROBE=str(SHOTS),
                        ASAN_OPTIONS=window_asan_options())
        return [str(PROBES[name]), "--window"] if name in PROBES else [str(BINARY_DIR / "bin" / name), "--headless"]


@pytest.fixture
def windows(tmp_path):
    for probe in PROBES.values():
        assert probe.exists(), f"{probe} not built"
    shutil.rmtree(SHOTS, ignore_errors=True)
    SHOTS.mkdir(parents=True)
    display = Xvfb()
    WindowSystem.display = display.display
    system = WindowSystem(tmp_path)
    yield system
    system.stop()
    display.stop()


def shown(name: str) -> list[str]:
    path = SHOTS / f"{name}.txt"
    return path.read_text().splitlines() if path.exists() else []


def test_windows_show_a_logged_in_session_and_its_data_service_on_air(windows, tmp_path):
    session = windows.admin()
    try:
        config = create_traffic_configuration(session)
        assert command(session, f'<SelectConfiguration id="{config}" dynamic="no"/>', "Selected").text == "yes"
        assert command(session, "<Synchronize/>", "Sync").text == "yes"
    finally:
        session.close()

    password = tmp_path / "pw"
    password.write_text(SERVICE_PASSWORD + "\n")
    feed = subprocess.Popen([PYTHON, str(FEED), "--port", str(windows.bn_port), "--login", "traffic",
                             "--password-file", str(password), "--timeout", "60", "-"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        def fed(predicate) -> bool:
            feed.stdin.write(b"traffic report " * 20 + b"\n")
            feed.stdin.flush()
            return predicate()

        assert wait_until(lambda: fed(lambda: any(line.startswith("Service Traffic: client IP address 127.0.0.1")
                                                  for line in shown("brenmoor"))), 60, 0.5), \
            f"Brenmoor's dialog: {shown('brenmoor')}\n{windows.output('brenmoor')}"
        # Channel 3, a data service, to port 5001 (hexadecimal), 1200 bytes expected per frame.
        assert wait_until(lambda: fed(lambda: any(line.split("\t")[:4] == ["3", "data", "1389", "1200"]
                                                  for line in shown("corvane"))), 60, 0.5), \
            f"Corvane's window: {shown('corvane')}\n{windows.output('corvane')}"
        assert shown("corvane")[0] == "Ready", shown("corvane")
    finally:
        feed.stdin.close()
        feed.wait(60)

    for name in ("corvane", "brenmoor"):
        assert (SHOTS / f"{name}.png").stat().st_size > 0
    codes = windows.stop()
    assert_ended_cleanly(windows, codes)
