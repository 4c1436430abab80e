"""A start that cannot be right stops and says why: each server program's start-up errors name the
file or database and the cause in words; scripts/run reports a program that ended during its
start with its status, takes a listener only when it is the program it started, and refuses a
KESTROM_DB_URI that its kept configuration contradicts; a program that creates the database shows
its first passwords once, on its standard error alone (never in a file of the run folder)."""

from __future__ import annotations

import os
import pathlib
import re
import signal
import socket
import subprocess
import sys

import pytest

from test_system import BINARY_DIR, SANITIZER_REPORT, SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))
from log_receiver import LogReceiver  # noqa: E402
from listen_ports import free_port  # noqa: E402

PYTHON = "/usr/bin/python3"
RUN = SOURCE_DIR / "scripts" / "run"
RUN_CONFIG = SOURCE_DIR / "scripts" / "run-config"
SERVERS = ["administrator", "corvane", "brenmoor"]
# Long enough for a loaded machine under the sanitizers; a program that fails its start ends in
# a second or two.
LIMIT = 120


@pytest.fixture(scope="module")
def log():
    receiver = LogReceiver()
    yield receiver
    receiver.close()


def folder_with(tmp_path: pathlib.Path, log: LogReceiver, kestrom_cfg: str | None,
                admin_port: int | None = None, database: str | None = None, cv_extra: str = "") -> pathlib.Path:
    """A working folder with loggerCfg.xml and the given kestromCfg.xml: None leaves it out, ""
    writes a complete one (free ports, the given Administrator port and database)."""
    folder = tmp_path / "work"
    folder.mkdir()
    (tmp_path / "locks").mkdir(exist_ok=True)
    (folder / "loggerCfg.xml").write_text(f'<Log ip="127.0.0.1" port="{log.port}">' + "".join(
        f'<Logger name="{n}" level="INFO" exclusive="false"/>' for n in ("Administrator", "Corvane", "Brenmoor"))
                                          + "</Log>")
    if kestrom_cfg == "":
        kestrom_cfg = (
            f'<KVB><Administrator ip="127.0.0.1" port="{admin_port or free_port()}" xPort="0"/>'
            f'<CV ip="127.0.0.1" port="{free_port()}"{cv_extra}/>'
            f'<BN ip="127.0.0.1" port="{free_port()}" camPort="{free_port(socket.SOCK_DGRAM)}"/>'
            f'<Database dataSource="{database or folder / "kestrom.db"}" catalog="KESTROM_DB_2_0"/>'
            f'<Tarvex ip="127.0.0.1" ctrlPort="{free_port(socket.SOCK_DGRAM)}" protocol="TCP" port="10000" '
            f'tcpPort="{free_port()}"/></KVB>')
    if kestrom_cfg is not None:
        (folder / "kestromCfg.xml").write_text(kestrom_cfg)
    return folder


def program_env(tmp_path: pathlib.Path) -> dict[str, str]:
    # The operator's environment: no chosen first passwords, no display.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("KESTROM_") and k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["KESTROM_RUN_DIR"] = str(tmp_path / "locks")
    return env


def run_program(program: str, folder: pathlib.Path, env: dict[str, str]) -> subprocess.CompletedProcess:
    return subprocess.run([str(BINARY_DIR / "bin" / program), "--headless"], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=LIMIT)


def write_junk(path: pathlib.Path) -> None:
    path.write_bytes(b"these are the minutes of a meeting, not a database\n" * 200)


# Each case: what the folder holds, and what the error must name (besides the exit status).
# {folder} stands for the working folder's absolute path.
CASES = {
    "no configuration file": (None, None, ["{folder}/kestromCfg.xml", "No such file or directory"]),
    "configuration not XML": ('<KVB><CV ip="127.0.0.1"', None, ["{folder}/kestromCfg.xml"]),
    "another root element": ("<Configuration/>", None, ["{folder}/kestromCfg.xml"]),
    "a file that is not a database": ("", "junk.db", ["{folder}/junk.db", "file is not a database"]),
    "a database in a folder that does not exist": ("", "no-such-folder/kestrom.db",
                                                  ["{folder}/no-such-folder/kestrom.db"]),
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("program", SERVERS)
def test_a_start_that_cannot_be_right_ends_naming_the_file_and_the_cause(tmp_path, log, program, case):
    cfg, database, named = CASES[case]
    folder = folder_with(tmp_path, log, cfg, database=str(tmp_path / "work" / database) if database else None)
    if database == "junk.db":
        write_junk(folder / database)
    before = sorted(p.name for p in folder.iterdir())
    done = run_program(program, folder, program_env(tmp_path))
    said = done.stdout + done.stderr
    assert done.returncode == 1, said
    for text in named:
        assert text.format(folder=folder) in done.stderr, said
    assert not SANITIZER_REPORT.search(said), said
    # Nothing made in its place: no database where none was named, no file beside the others.
    assert sorted(p.name for p in folder.iterdir()) == before, said
    if database:
        # A database that cannot be opened is no fault of the configuration file.
        assert "Check configuration file" not in said, said
    # The log says it too, with the same name (Corvane's refusal of a missing file is its own line).
    log.wait_for(re.escape(named[0].format(folder=folder)), 30)


def first_passwords(text: str) -> dict[str, str]:
    return dict(re.findall(r'first password of account "(\w+)": (\S+)', text))


def files_holding(folder: pathlib.Path, secrets: list[str]) -> list[str]:
    return [str(p) for p in folder.rglob("*") if p.is_file() and any(s.encode() in p.read_bytes() for s in secrets)]


@pytest.mark.parametrize("program,rls_logging", [("corvane", "OFF"), ("corvane", "ON"), ("brenmoor", "OFF")])
def test_a_program_that_creates_the_database_shows_its_first_passwords_on_its_terminal_only(tmp_path, log, program,
                                                                                            rls_logging):
    # Started first in a folder without a database; Administrator is not there. With RLSLOGGING on,
    # Corvane sends its standard error to a file of the folder: the passwords must come before.
    folder = folder_with(tmp_path, log, "", cv_extra=f' RLSLOGGING="{rls_logging}"')
    proc = subprocess.Popen([str(BINARY_DIR / "bin" / program), "--headless"], cwd=folder,
                            env=program_env(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    shown = {}
    lines = []
    try:
        for line in proc.stderr:
            lines.append(line)
            shown.update(first_passwords(line))
            if len(shown) == 2:
                break
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=LIMIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    said = "".join(lines) + err
    assert set(shown) == {"admin", "ecmg"}, said
    assert all(len(p) >= 12 for p in shown.values()), said
    assert (folder / "kestrom.db").exists()
    assert files_holding(tmp_path, list(shown.values())) == [], said
    assert shown["admin"] not in log.text() and shown["ecmg"] not in log.text()

    # Administrator started afterwards finds the database made: nothing new to show.
    log.clear()
    again = subprocess.Popen([str(BINARY_DIR / "bin" / "administrator"), "--headless", "--no-tarvex-check"],
                             cwd=folder, env=program_env(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert log.wait_for(r"command port listening on", LIMIT)
    finally:
        again.send_signal(signal.SIGTERM)
        _, err = again.communicate(timeout=LIMIT)
    assert again.returncode == 0, err
    assert first_passwords(err) == {}, err


# scripts/run on the build under test, in a run folder of the test's own, on free ports.
def run_env(tmp_path: pathlib.Path, **extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("KESTROM_") and k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    ports = {name: free_port() for name in ("KESTROM_ADMIN_PORT", "KESTROM_CV_PORT", "KESTROM_BN_PORT",
                                            "KESTROM_TARVEX_PORT")}
    ports.update({name: free_port(socket.SOCK_DGRAM) for name in (
        "KESTROM_ADMIN_XPORT", "KESTROM_CAM_PORT", "KESTROM_TARVEX_CTRL_PORT", "KESTROM_LOG_PORT",
        "KESTROM_LOG_FORWARD_PORT")})
    env.update({k: str(v) for k, v in ports.items()}, KESTROM_RUN_NO_BUILD="1", KESTROM_RUN_BUILD=str(BINARY_DIR),
               KESTROM_RUN_DIR_WORK=str(tmp_path / "run"), **extra)
    return env


def run_script(env: dict[str, str]) -> subprocess.CompletedProcess:
    # The script ends by itself in each case here; a kill of its group leaves nothing behind.
    proc = subprocess.Popen([str(RUN)], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
        raise AssertionError(f"scripts/run did not end by itself:\n{out}")
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, "")


def write_run_folder(env: dict[str, str]) -> pathlib.Path:
    done = subprocess.run([PYTHON, str(RUN_CONFIG), "write", env["KESTROM_RUN_DIR_WORK"]], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return pathlib.Path(env["KESTROM_RUN_DIR_WORK"])


def test_run_reports_a_program_that_ended_during_its_start_with_its_status(tmp_path):
    env = run_env(tmp_path)
    run = write_run_folder(env)
    write_junk(run / "KESTROM_DB_2_0.db")
    done = run_script(env)
    out = done.stdout
    assert done.returncode == 1, out
    assert "run: administrator ended during its start (exit status 1)" in out, out
    assert f"{run}/KESTROM_DB_2_0.db" in out and "file is not a database" in out, out
    assert "after 30 s" not in out and "run: started in" not in out, out
    assert not (run / "logs" / "corvane.out").exists(), out
    assert "run: stopping nimbrel" in out, out


# Stand-ins for the programs: each listens where the run waits for it; on the word in the file "end"
# Brenmoor ends with 1 and Administrator 2 ms later with 0, as when Administrator is stopped and
# Brenmoor ends on the lost link before it.
STAND_IN = """#!/usr/bin/python3
import os, socket, sys, time
name = os.path.basename(sys.argv[0])
kind, port = {"nimbrel": (socket.SOCK_DGRAM, "KESTROM_LOG_PORT"),
              "administrator": (socket.SOCK_STREAM, "KESTROM_ADMIN_PORT"),
              "corvane": (socket.SOCK_STREAM, "KESTROM_CV_PORT"),
              "brenmoor": (socket.SOCK_STREAM, "KESTROM_BN_PORT")}[name]
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", int(os.environ[port])))
if kind == socket.SOCK_STREAM:
    s.listen()
while not os.path.exists("end"):
    time.sleep(0.001)
if name == "brenmoor":
    sys.exit(1)
if name == "administrator":
    time.sleep(0.002)
    sys.exit(0)
time.sleep(60)
"""


def test_run_names_the_program_that_ended_with_its_own_status(tmp_path):
    build = tmp_path / "build"
    (build / "bin").mkdir(parents=True)
    for name in ("nimbrel", "administrator", "corvane", "brenmoor"):
        (build / "bin" / name).write_text(STAND_IN)
        (build / "bin" / name).chmod(0o755)
    env = run_env(tmp_path)
    env["KESTROM_RUN_BUILD"] = str(build)
    run = pathlib.Path(env["KESTROM_RUN_DIR_WORK"])
    proc = subprocess.Popen([str(RUN)], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    try:
        out = ""
        for line in proc.stdout:
            out += line
            if line.startswith("Ctrl-C stops"):
                break
        (run / "end").touch()
        rest, _ = proc.communicate(timeout=LIMIT)
        out += rest
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 1, out
    # Which of the two the run sees end first is the machine's; its status must be that one's.
    ended = re.findall(r"run: (\S+) ended \(status (\d+)\)", out)
    assert ended in ([("brenmoor", "1")], [("administrator", "0")]), out


# Every port the files name, TCP and UDP: Administrator's control-link port and Brenmoor's
# frame-number port are bound only later (the unit's link, Brenmoor's start), so they are looked for
# first too.
@pytest.mark.parametrize("setting,kind", [("KESTROM_ADMIN_PORT", socket.SOCK_STREAM),
                                          ("KESTROM_ADMIN_XPORT", socket.SOCK_DGRAM),
                                          ("KESTROM_CAM_PORT", socket.SOCK_DGRAM)])
def test_run_takes_no_other_program_for_the_one_it_started(tmp_path, setting, kind):
    env = run_env(tmp_path)
    port = int(env[setting])
    with socket.socket(socket.AF_INET, kind) as other:
        other.bind(("127.0.0.1", port))
        if kind == socket.SOCK_STREAM:
            other.listen()
        done = run_script(env)
    out = done.stdout
    assert done.returncode == 3, out
    assert f"port {port} is held by another program (process {os.getpid()}," in out, out
    assert "run: started in" not in out, out
    run = pathlib.Path(env["KESTROM_RUN_DIR_WORK"])
    assert not (run / "logs" / "corvane.out").exists() and not (run / "logs" / "brenmoor.out").exists(), out


@pytest.mark.parametrize("kept", ["sqlite", "another PostgreSQL database"])
def test_run_refuses_a_database_uri_its_kept_configuration_contradicts(tmp_path, kept):
    first = {} if kept == "sqlite" else {"KESTROM_DB_URI": "postgresql://kestrom@127.0.0.1:1/stationa"}
    run = write_run_folder(run_env(tmp_path, **first))
    cfg = (run / "kestromCfg.xml").read_text()
    env = run_env(tmp_path, KESTROM_DB_URI="postgresql://kestrom@127.0.0.1:1/stationb")
    done = run_script(env)
    out = done.stdout
    assert done.returncode == 3, out
    assert "KESTROM_DB_URI=postgresql://kestrom@127.0.0.1:1/stationb" in out, out
    assert f"{run}/kestromCfg.xml" in out, out
    assert ("KESTROM_DB_2_0.db (SQLite)" if kept == "sqlite" else "stationa (PostgreSQL)") in out, out
    assert (run / "kestromCfg.xml").read_text() == cfg
    assert "run: started in" not in out and not (run / "logs" / "nimbrel.out").exists(), out

    # The URI the file already names is the run's own: taken without a word.
    if kept != "sqlite":
        again = subprocess.run([PYTHON, str(RUN_CONFIG), "write", str(run)],
                               env=run_env(tmp_path, **first), capture_output=True, text=True)
        assert again.returncode == 0, again.stderr
