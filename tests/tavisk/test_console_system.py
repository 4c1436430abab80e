"""The console starts and stops the whole system: the real tavisk of the build (offscreen), with
"Run Kestrom At Start" set, starts the logging service and then administrator, corvane and
brenmoor on the files scripts/run writes (free ports, the simulated Tarvex as the unit); ending
the console stops the three programs again and leaves the logging service running."""

from __future__ import annotations

import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

SOURCE_DIR = pathlib.Path(os.environ.get("KESTROM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("KESTROM_BINARY_DIR", SOURCE_DIR / "build-test"))
sys.path.insert(0, str(SOURCE_DIR / "tools" / "tarvex"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))

import control_link  # noqa: E402
import tarvex_sim  # noqa: E402
from listen_ports import free_port  # noqa: E402
from lock_probe import held  # noqa: E402

PYTHON = "/usr/bin/python3"
RUN_CONFIG = SOURCE_DIR / "scripts" / "run-config"
PROBES = ("Kestrom_Admin", "Kestrom_CV", "Kestrom_BN")


def listening(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(predicate, limit: float) -> bool:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return bool(predicate())


def test_console_starts_and_stops_the_whole_system(tmp_path):
    # The programs' ports are numbers in their configuration, chosen here: one may be taken by a
    # parallel test before its program binds it, and then the whole run is made again.
    for attempt in range(5):
        folder = tmp_path / f"attempt-{attempt}"
        folder.mkdir()
        if console_run(folder):
            return
    raise AssertionError("a port chosen for the system was taken 5 times")


def test_a_stop_while_the_console_starts_the_system_stops_what_it_started(tmp_path):
    # The end of the session comes while the console still starts the programs: once it has
    # started them it stops them and ends as Exit does, leaving none of them running.
    for attempt in range(5):
        folder = tmp_path / f"attempt-{attempt}"
        folder.mkdir()
        if console_run(folder, stop_during_start=True):
            return
    raise AssertionError("a port chosen for the system was taken 5 times")


def console_run(tmp_path, stop_during_start: bool = False) -> bool:
    """One run; False when a port chosen for it was taken meanwhile."""
    run = tmp_path / "run"
    locks = tmp_path / "locks"
    locks.mkdir()
    # The unit binds any free ports; its control link reads the state file written below.
    sim = tarvex_sim.TarvexSim(port=0, channels={}, frames=1000000, speed=10.0, extra_channels=(0, 2),
                               deadline=600, response_timeout=30.0)
    sim_port = sim.bind()
    ctrl_port = sim.add_datagram_service(0, lambda *a: unit.serve_datagram(*a))
    ports = {
        "KESTROM_ADMIN_PORT": free_port(), "KESTROM_ADMIN_XPORT": free_port(socket.SOCK_DGRAM),
        "KESTROM_CV_PORT": free_port(), "KESTROM_BN_PORT": free_port(),
        "KESTROM_CAM_PORT": free_port(socket.SOCK_DGRAM), "KESTROM_TARVEX_PORT": sim_port,
        "KESTROM_TARVEX_CTRL_PORT": ctrl_port, "KESTROM_LOG_PORT": free_port(socket.SOCK_DGRAM),
        "KESTROM_LOG_FORWARD_PORT": free_port(socket.SOCK_DGRAM),
    }
    env = dict(os.environ, **{k: str(v) for k, v in ports.items()})
    written = subprocess.run([PYTHON, str(RUN_CONFIG), "write", str(run)], env=env, capture_output=True, text=True)
    assert written.returncode == 0, written.stderr
    (run / "logs").mkdir(exist_ok=True)
    unit = control_link.ControlLink(control_link.load_state(str(run / "tarvex-unit.json")))
    sim.start()

    # The console's preferences: start the system when the console starts.
    config = tmp_path / "config" / "Local AppWizard-Generated Applications"
    config.mkdir(parents=True)
    (config / "Kestrom Tavisk.ini").write_text("[Kestrom%20Tavisk]\nRun%20Kestrom%20At%20Start=1\n")

    console_env = dict(env, KESTROM_RUN_DIR=str(locks), XDG_CONFIG_HOME=str(tmp_path / "config"),
                       QT_QPA_PLATFORM="offscreen", KESTROM_INITIAL_ADMIN_PASSWORD="Sys-Admin-1",
                       KESTROM_INITIAL_ECMG_PASSWORD="Sys-Ecmg-1", KESTROM_NO_SYSTEMD="1")
    out = open(tmp_path / "tavisk.out", "w+b")
    console = subprocess.Popen([str(BINARY_DIR / "bin" / "tavisk")], cwd=run, env=console_env, stdout=out,
                               stderr=subprocess.STDOUT)
    nimbrel_pid = None
    try:
        def output() -> str:
            out.flush()
            return (tmp_path / "tavisk.out").read_bytes().decode("latin-1")

        def port_taken() -> bool:
            said = output() + "".join(p.read_text(errors="replace") for p in (run / "logs").glob("*") if p.is_file())
            return "Address already in use" in said or "the port is in use by another program" in said

        if stop_during_start:
            # Administrator is up, the console goes on with Corvane and Brenmoor.
            assert wait_until(lambda: held(locks / f"{PROBES[0]}.lock") or port_taken() or console.poll() is not None, 400)
            if port_taken():
                return False
            assert console.poll() is None, output()
            console.send_signal(signal.SIGTERM)
            assert console.wait(timeout=400) == 0, output()
            assert not any(held(locks / f"{p}.lock") for p in PROBES), output()
            for name in ("KESTROM_ADMIN_PORT", "KESTROM_CV_PORT", "KESTROM_BN_PORT"):
                assert not listening(ports[name]), name
            return True

        # The console gives each program up to 120 s to come up (a fresh database's first passwords
        # are hashed slowly under the sanitizers on a loaded machine): the test waits longer, but
        # not for a run whose port was taken.
        up = wait_until(lambda: all(held(locks / f"{p}.lock") for p in PROBES) or port_taken() or console.poll() is not None,
                        400)
        up = up and all(held(locks / f"{p}.lock") for p in PROBES)
        if port_taken():
            return False
        assert up, f"probes: {[p for p in PROBES if held(locks / f'{p}.lock')]}\n{output()}"
        assert held(locks / "KestromNimbrel.lock"), "the console did not start the logging service"
        for name in ("KESTROM_ADMIN_PORT", "KESTROM_CV_PORT", "KESTROM_BN_PORT"):
            assert listening(ports[name]), f"{name} {ports[name]} not listening\n{output()}"
        # Corvane has its configuration from Administrator and Brenmoor its link to it: both stay up.
        time.sleep(3)
        assert all(held(locks / f"{p}.lock") for p in PROBES), output()
        assert console.poll() is None, output()

        # The service's lock names its holder.
        nimbrel_pid = int((locks / "KestromNimbrel.lock").read_text().strip())
        assert pathlib.Path(f"/proc/{nimbrel_pid}/comm").read_text().strip() == "nimbrel"

        # Ending the console stops the three programs, the logging service keeps running.
        console.send_signal(signal.SIGTERM)
        assert console.wait(timeout=60) == 0, output()
        assert wait_until(lambda: not any(held(locks / f"{p}.lock") for p in PROBES), 10), output()
        for name in ("KESTROM_ADMIN_PORT", "KESTROM_CV_PORT", "KESTROM_BN_PORT"):
            assert not listening(ports[name]), name
        assert held(locks / "KestromNimbrel.lock")
        log = (run / "logs" / "kestrom.log").read_text(errors="replace")
        assert "ADMINISTRATOR PROCESS STARTED" in log, log[-2000:]
        assert "AddressSanitizer" not in output() and "runtime error:" not in output(), output()
        return True
    finally:
        if console.poll() is None:
            console.kill()
            console.wait()
        out.close()
        if nimbrel_pid:
            os.kill(nimbrel_pid, signal.SIGTERM)
        # Whatever is left of this run holds one of its locks: nothing started here outlives the test.
        for name in PROBES + ("KestromNimbrel",):
            path = locks / f"{name}.lock"
            if path.exists():
                subprocess.run(["fuser", "-k", "-TERM", str(path)], capture_output=True)
        sim.stop()
        sim.join(5)
