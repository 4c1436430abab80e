"""scripts/run --console, the README's way to run the system with the operator console: the script
starts the logging service itself and then the console. The logging service forwards to the
console from its start, so the console shows the system's records from the first, and the operator's
File > Exit ends the run. The console may restart the logging service (a new log location); the run
goes on with the new service, which writes to the new location, and Ctrl-C stops it like everything
else the run started."""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = pathlib.Path(os.environ.get("KESTROM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("KESTROM_BINARY_DIR", SOURCE_DIR / "build-test"))
RUN_CONFIG = SOURCE_DIR / "scripts" / "run-config"
sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))
from xvfb_display import window_asan_options  # noqa: E402
from leftovers import kill_marked, new_mark  # noqa: E402
from listen_ports import free_port  # noqa: E402
from lock_probe import held  # noqa: E402


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def wait_until(predicate, limit: float) -> bool:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return bool(predicate())


def lock_holder(lock: pathlib.Path) -> int:
    out = subprocess.run(["/usr/bin/python3", str(RUN_CONFIG), "lock-holder", str(lock), "nimbrel"],
                         capture_output=True, text=True, check=True).stdout.strip()
    return int(out) if out else 0


def record(text: bytes) -> bytes:
    return bytes(177) + text + b"\0"


def start_xvfb(folder: pathlib.Path):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stderr=open(folder / "xvfb.err", "wb"))
    os.close(w)
    with os.fdopen(r) as f:
        display = f.readline().strip()
    assert display, (folder / "xvfb.err").read_text()
    return xvfb, f":{display}"


def stop_run(script: subprocess.Popen, mark: str) -> list[str]:
    """The run as Ctrl-C stops it, then whatever it started that is still running (each program
    runs in a session of its own, so the script's process group does not hold them): killed, and
    named for the test to report."""
    if script.poll() is None:
        os.killpg(script.pid, signal.SIGINT)
        try:
            script.wait(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
    return kill_marked(mark, grace=10)


def test_the_run_outlives_a_restart_of_the_logging_service_and_stops_the_new_one(tmp_path):
    run = tmp_path / "run"
    ports = {name: free_port() for name in ("KESTROM_ADMIN_PORT", "KESTROM_CV_PORT", "KESTROM_BN_PORT",
                                            "KESTROM_TARVEX_PORT")}
    ports.update({name: free_port(socket.SOCK_DGRAM) for name in (
        "KESTROM_ADMIN_XPORT", "KESTROM_CAM_PORT", "KESTROM_TARVEX_CTRL_PORT", "KESTROM_LOG_PORT",
        "KESTROM_LOG_FORWARD_PORT")})
    xvfb, display = start_xvfb(tmp_path)
    mark = new_mark("TEST_RUN_MARK")
    env = dict(os.environ, **{k: str(v) for k, v in ports.items()}, KESTROM_RUN_NO_BUILD="1",
               KESTROM_RUN_BUILD=str(BINARY_DIR), KESTROM_RUN_DIR_WORK=str(run), DISPLAY=display,
               QT_QPA_PLATFORM="xcb", XDG_CONFIG_HOME=str(tmp_path / "config"), KESTROM_NO_SYSTEMD="1")
    env.pop("KESTROM_RUN_DIR", None)
    env.update([mark.split("=", 1)])
    out = open(tmp_path / "run.out", "w+b")
    script = subprocess.Popen([str(SOURCE_DIR / "scripts" / "run"), "--console"], env=env, stdout=out,
                              stderr=subprocess.STDOUT, start_new_session=True)
    locks = run / "locks"
    lock = locks / "KestromNimbrel.lock"
    second = 0
    try:
        def output() -> str:
            out.flush()
            return (tmp_path / "run.out").read_text(errors="replace")

        assert wait_until(lambda: held(locks / "TaviskMutex.lock") and held(lock), 120), output()
        first = lock_holder(lock)
        assert first > 0, output()

        # What the console does on a new location: the setup rewrites loggerCfg.xml, then the
        # service found through its lock is stopped and started again from the run folder.
        cfg = run / "loggerCfg.xml"
        cfg.write_text(cfg.read_text().replace("<LogDirectory>logs</LogDirectory>",
                                               "<LogDirectory>newlogs</LogDirectory>"))
        os.kill(first, signal.SIGTERM)
        assert wait_until(lambda: not held(lock), 30), output()
        # Started with the console's environment, as the console starts it: the run's mark on what
        # it started comes with it.
        console = int((locks / "TaviskMutex.lock").read_text().strip())
        console_env = pathlib.Path(f"/proc/{console}/environ").read_bytes()
        token = dict(v.decode().split("=", 1) for v in console_env.split(b"\0") if v.startswith(b"KESTROM_RUN_TOKEN="))
        assert token, output()
        new_env = dict(env, KESTROM_RUN_DIR=str(locks), **token)
        subprocess.Popen([str(BINARY_DIR / "bin" / "nimbrel")], cwd=run, env=new_env, start_new_session=True,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(lambda: lock_holder(lock) not in (0, first), 30), output()
        second = lock_holder(lock)

        # The run goes on: the console and the simulated unit still run, the new service writes.
        time.sleep(2)
        assert script.poll() is None, output()
        assert held(locks / "TaviskMutex.lock"), output()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            def written() -> bool:
                s.sendto(record(b"after the restart"), ("127.0.0.1", ports["KESTROM_LOG_PORT"]))
                log = run / "newlogs" / "kestrom.log"
                return log.exists() and b"after the restart" in log.read_bytes()
            assert wait_until(written, 30)

        # Ctrl-C stops everything, the restarted service too.
        os.killpg(script.pid, signal.SIGINT)
        assert script.wait(timeout=120) == 130, output()
        assert wait_until(lambda: not alive(second), 30), output()
        assert not held(lock) and not held(locks / "TaviskMutex.lock"), output()
        assert "run: stopping nimbrel" in output(), output()
    finally:
        left = stop_run(script, mark)
        out.close()
        xvfb.terminate()
        xvfb.wait()
    assert left == [], left


def console_run_env(tmp_path: pathlib.Path, build: pathlib.Path, **extra: str):
    """The environment of a scripts/run --console on a private Xvfb display, whose console starts
    the system at its own start (its preference), on free ports: (env, xvfb, mark, run folder)."""
    run = tmp_path / "run"
    ports = {name: free_port() for name in ("KESTROM_ADMIN_PORT", "KESTROM_CV_PORT", "KESTROM_BN_PORT",
                                            "KESTROM_TARVEX_PORT")}
    ports.update({name: free_port(socket.SOCK_DGRAM) for name in (
        "KESTROM_ADMIN_XPORT", "KESTROM_CAM_PORT", "KESTROM_TARVEX_CTRL_PORT", "KESTROM_LOG_PORT",
        "KESTROM_LOG_FORWARD_PORT")})
    config = tmp_path / "config" / "Local AppWizard-Generated Applications"
    config.mkdir(parents=True)
    (config / "Kestrom Tavisk.ini").write_text("[Kestrom%20Tavisk]\nRun%20Kestrom%20At%20Start=1\n")
    xvfb, display = start_xvfb(tmp_path)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROM_")}
    env.update({k: str(v) for k, v in ports.items()}, KESTROM_RUN_NO_BUILD="1", KESTROM_RUN_BUILD=str(build),
               KESTROM_RUN_DIR_WORK=str(run), DISPLAY=display, QT_QPA_PLATFORM="xcb",
               XDG_CONFIG_HOME=str(tmp_path / "config"), KESTROM_NO_SYSTEMD="1",
               ASAN_OPTIONS=window_asan_options(), **extra)
    mark = new_mark("TEST_RUN_MARK")
    env.update([mark.split("=", 1)])
    return env, xvfb, mark, run


def test_first_passwords_of_a_database_the_console_creates_reach_the_terminal_and_no_file(tmp_path):
    # The console starts the system by itself (its preference), in a run folder without a database:
    # Administrator creates it and prints the first passwords on its standard error, which the run
    # keeps on the terminal (here the script's output) and out of every file it writes.
    env, xvfb, mark, run = console_run_env(tmp_path, BINARY_DIR)
    out = open(tmp_path / "run.out", "w+b")
    script = subprocess.Popen([str(SOURCE_DIR / "scripts" / "run"), "--console"], env=env, stdout=out,
                              stderr=subprocess.STDOUT, start_new_session=True)
    locks = run / "locks"
    try:
        def output() -> str:
            out.flush()
            return (tmp_path / "run.out").read_text(errors="replace")

        probes = ("Kestrom_Admin", "Kestrom_CV", "Kestrom_BN")
        assert wait_until(lambda: all(held(locks / f"{p}.lock") for p in probes) or script.poll() is not None,
                          400), output()
        assert script.poll() is None, output()
        said = output()
        shown = dict(re.findall(r'first password of account "(\w+)": (\S+)', said))
        assert set(shown) == {"admin", "ecmg"}, said
        # Every banner line true: the console starts the programs after the banner, not before it.
        assert "once above" not in said, said
        assert "the console: its start" in said, said
        holding = [str(p) for p in tmp_path.rglob("*") if p.is_file() and p.name != "run.out" and
                   any(v.encode() in p.read_bytes() for v in shown.values())]
        assert holding == [], holding
        os.killpg(script.pid, signal.SIGINT)
        assert script.wait(timeout=120) == 130, output()
    finally:
        left = stop_run(script, mark)
        out.close()
        xvfb.terminate()
        xvfb.wait()
    assert left == [], left


def run_config(*args: str, env: dict | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(["/usr/bin/python3", str(RUN_CONFIG), *args], capture_output=True, text=True, env=env)


def test_forwarding_is_switched_on_and_back_with_nothing_else_in_the_file_changed(tmp_path):
    # The run's edit of loggerCfg.xml: LogForward's enable alone, as the console's menu does, and
    # back to what it said; comments, order, quotes and white space stay as they were.
    server = ("<Server><LogDirectory>logs</LogDirectory><LogFileName>kestrom.log</LogFileName>"
              "<MaxFileSize>10</MaxFileSize><MaxFilesPerDay>20</MaxFilesPerDay>"
              "<NumberOfDaysToLog>7</NumberOfDaysToLog>\n  {tag}\n</Server>")
    cases = [
        # LogForward as the file has it, as forward-on leaves it, what it printed
        ('<LogForward enable="false" ip="127.0.0.1" port="1801"/>',
         '<LogForward enable="true" ip="127.0.0.1" port="1801"/>', "false"),
        ('<LogForward ip="127.0.0.1" port="1801"/>', '<LogForward enable="true" ip="127.0.0.1" port="1801"/>', "-"),
        ("<LogForward\tip='127.0.0.1' enable = 'TRUE' port='1801' />",
         "<LogForward\tip='127.0.0.1' enable = 'true' port='1801' />", "TRUE"),
        ('<LogForward enable="true" ip="127.0.0.1" port="1801"/>',
         '<LogForward enable="true" ip="127.0.0.1" port="1801"/>', "true"),
    ]
    for number, (tag, on, was) in enumerate(cases):
        folder = tmp_path / str(number)
        folder.mkdir()
        cfg = folder / "loggerCfg.xml"
        head = '<?xml version="1.0"?>\n<!-- <Server><LogForward enable="false"/></Server> -->\n<Log ip="127.0.0.1" port="1800">'
        tail = '\n<Logger name="Administrator" level="INFO" exclusive="false"/>\n</Log>\n'
        text = head + server.format(tag=tag) + tail
        cfg.write_text(text)
        cfg.chmod(0o640)
        done = run_config("forward-on", str(folder))
        assert done.returncode == 0 and done.stdout.strip() == was, (tag, done.stderr)
        assert cfg.read_text() == head + server.format(tag=on) + tail, tag
        assert cfg.stat().st_mode & 0o777 == 0o640
        done = run_config("forward-back", str(folder), was)
        assert done.returncode == 0, done.stderr
        assert cfg.read_text() == text, tag
        assert sorted(p.name for p in folder.iterdir()) == ["loggerCfg.xml"]

    # The operator switched forwarding off during the run: that stays.
    folder = tmp_path / "0"
    cfg = folder / "loggerCfg.xml"
    assert run_config("forward-on", str(folder)).stdout.strip() == "false"
    cfg.write_text(cfg.read_text().replace('enable="true"', 'enable="false"'))
    kept = cfg.read_text()
    assert run_config("forward-back", str(folder), "-").returncode == 0
    assert cfg.read_text() == kept

    # A file without LogForward is named, and left alone.
    cfg.write_text('<Log ip="127.0.0.1" port="1800"><Server/></Log>\n')
    done = run_config("forward-on", str(folder))
    assert done.returncode == 3 and f"{cfg} has no LogForward element" in done.stderr, done.stderr
    assert cfg.read_text() == '<Log ip="127.0.0.1" port="1800"><Server/></Log>\n'


def test_the_console_shows_the_system_from_its_start_and_its_exit_ends_the_run(tmp_path):
    # The console of the run is the console's own main with a probe that writes what its log view
    # shows and leaves it through File > Exit, answering each question Yes; the rest is this build.
    probe = pathlib.Path(os.environ.get("TAVISK_WINDOW_PROBE", BINARY_DIR / "tests" / "tavisk" / "tavisk_window_probe"))
    assert probe.exists(), f"{probe} not built"
    build = tmp_path / "build"
    (build / "bin").mkdir(parents=True)
    for name in ("nimbrel", "administrator", "corvane", "brenmoor"):
        (build / "bin" / name).symlink_to(BINARY_DIR / "bin" / name)
    (build / "bin" / "tavisk").symlink_to(probe)
    shots = BINARY_DIR / "test-output" / "tavisk-run-console"
    shutil.rmtree(shots, ignore_errors=True)
    shots.mkdir(parents=True)

    env, xvfb, mark, run = console_run_env(
        tmp_path, build, KESTROM_PROGRAM_DIR=str(BINARY_DIR / "bin"), KESTROM_WINDOW_PROBE=str(shots),
        KESTROM_INITIAL_ADMIN_PASSWORD="Run-Admin-1", KESTROM_INITIAL_ECMG_PASSWORD="Run-Ecmg-1")
    # The files as every run writes them, forwarding off; the run keeps them.
    written = run_config("write", str(run), env=env)
    assert written.returncode == 0, written.stderr
    before = (run / "loggerCfg.xml").read_bytes()
    assert b'<LogForward enable="false"' in before

    out = open(tmp_path / "run.out", "w+b")
    script = subprocess.Popen([str(SOURCE_DIR / "scripts" / "run"), "--console"], env=env, stdout=out,
                              stderr=subprocess.STDOUT, start_new_session=True)
    locks = run / "locks"
    # Each program's line of its own start.
    starts = ("ADMINISTRATOR PROCESS STARTED", "Corvane listening for pipes on", "Brenmoor running: clients on port")
    try:
        def output() -> str:
            out.flush()
            return (tmp_path / "run.out").read_text(errors="replace")

        def shown() -> str:
            path = shots / "tavisk.txt"
            return path.read_text(errors="replace") if path.exists() else ""

        # As the logging service forwarded them to the console's view.
        assert wait_until(lambda: all(s in shown() for s in starts) or script.poll() is not None, 400), \
            f"the console's log view:\n{shown()[-3000:]}\nthe run:\n{output()}"
        assert script.poll() is None, output()
        assert f"Brenmoor running: clients on port {env['KESTROM_BN_PORT']}" in shown(), shown()
        # Its picture, for a person to look at, is written just after the lines.
        assert wait_until(lambda: (shots / "tavisk.png").exists(), 10)

        # File > Exit, answered Yes: one question, the programs stop, the run ends with 0.
        (shots / "tavisk.exit").touch()
        assert script.wait(timeout=120) == 0, output()
        asked = (shots / "tavisk.questions").read_text().splitlines()
        assert asked == ["Kestrom is running. Exit will stop it from running!  Do you want to exit the Kestrom Tavisk?"], asked
        assert not any(held(locks / f"{p}.lock") for p in ("Kestrom_Admin", "Kestrom_CV", "Kestrom_BN",
                                                             "KestromNimbrel", "TaviskMutex")), output()
        # The file says again what it said.
        assert (run / "loggerCfg.xml").read_bytes() == before
    finally:
        left = stop_run(script, mark)
        out.close()
        xvfb.terminate()
        xvfb.wait()
    assert left == [], left
