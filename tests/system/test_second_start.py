"""A second start in the folder of a running system: scripts/run refuses before it builds, writes
or starts anything, naming the running processes and how to stop them, and stops nothing of the
first run, which stays on air; each program started by hand there, or in another folder on a copy
of the configuration, refuses with status 3 before it makes or prints anything, naming the one that
runs or the port it holds. The banner speaks of first passwords only when a database was created and
printed them, and gives each program's address as its socket has it."""

from __future__ import annotations

import json
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "newcomer"))
from test_newcomer import RunCommand, start_run  # noqa: E402
from test_system import BINARY_DIR, SANITIZER_REPORT, SOURCE_DIR, wait_until  # noqa: E402

RUN = SOURCE_DIR / "scripts" / "run"
LIMIT = 120
# The instance lock of each program, as a second start must name it.
LOCKS = {"nimbrel": "KestromNimbrel", "administrator": "AdministratorMutex", "corvane": "CorvaneMutex",
         "brenmoor": "BrenmoorMutex"}
# The port each program finds held when started on a copy of the running one's configuration, and
# how it names it ({port} stands for the number).
HELD_PORTS = {
    "nimbrel": ("KESTROM_LOG_PORT", r"Nimbrel cannot receive log records on [\d.]+:{port}: Address already in use"),
    "administrator": ("KESTROM_ADMIN_PORT",
                      r"the command port [\d.]+:{port} cannot be opened: Address already in use"),
    "corvane": ("KESTROM_CV_PORT", r"Corvane cannot listen for pipes on [\d.]+:{port}: Address already in use"),
    "brenmoor": ("KESTROM_BN_PORT",
                 r"the client port {port} cannot be opened: [\d.]+ port {port}: Address already in use"),
}
REFUSED = "this start ends with exit status 3"


def first_passwords(text: str) -> dict[str, str]:
    return dict(re.findall(r'first password of account "(\w+)": (\S+)', text))


def unit_frames(status: pathlib.Path) -> int:
    """Frames the simulated unit has taken (with content or empty), by its own report (every 5 s)."""
    try:
        return sum(c["frames"] + c["empty"] for c in json.loads(status.read_text())["channels"].values())
    except (OSError, ValueError, KeyError):
        return 0


def made(folder: pathlib.Path) -> set[str]:
    """What a folder holds, but for the lock folder (a start takes its lock there first) and the
    files SQLite keeps beside a database in use."""
    return {p.name for p in folder.iterdir()
            if p.name != "locks" and not p.name.endswith(("-journal", "-wal", "-shm"))}


def holder(folder: pathlib.Path, program: str) -> int:
    return int((folder / "locks" / f"{LOCKS[program]}.lock").read_text().strip())


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def listening(pid: int, port: int) -> set[str]:
    """ADDRESS:PORT of each TCP socket of process PID that listens on PORT, by the kernel's table
    (which prints an IPv4 address as one word in the host's byte order)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = set()
    with open("/proc/net/tcp") as f:
        for fields in (line.split() for line in list(f)[1:]):
            host, at = fields[1].split(":")
            if fields[3] == "0A" and fields[9] in inodes and int(at, 16) == port:
                found.add(f"{socket.inet_ntoa(struct.pack('=I', int(host, 16)))}:{port}")
    return found


def assert_banner_gives_the_sockets_addresses(text: str, folder: pathlib.Path, env: dict[str, str]) -> str:
    """Each server program's line in the banner against its listening socket; Brenmoor's address."""
    shown = dict(re.findall(r"^  (administrator|corvane|brenmoor) +\w+ port (\S+)$", text, re.M))
    assert shown.keys() == {"administrator", "corvane", "brenmoor"}, text
    for program, variable in (("administrator", "KESTROM_ADMIN_PORT"), ("corvane", "KESTROM_CV_PORT"),
                              ("brenmoor", "KESTROM_BN_PORT")):
        assert listening(holder(folder, program), int(env[variable])) == {shown[program]}, (program, text)
    return shown["brenmoor"]


# A source tree with this one's scripts and tools, whose build makes each program as a link to this
# build's: scripts/run builds it as it builds a release, in a second.
STUB_PROJECT = """cmake_minimum_required(VERSION 3.16)
project(programs NONE)
file(MAKE_DIRECTORY ${{CMAKE_BINARY_DIR}}/bin)
foreach(program nimbrel administrator corvane brenmoor tavisk)
  add_custom_command(OUTPUT ${{CMAKE_BINARY_DIR}}/bin/${{program}}
    COMMAND ${{CMAKE_COMMAND}} -E create_symlink {programs}/${{program}} ${{CMAKE_BINARY_DIR}}/bin/${{program}}
    DEPENDS ${{CMAKE_SOURCE_DIR}}/src/programs.txt)
  list(APPEND links ${{CMAKE_BINARY_DIR}}/bin/${{program}})
endforeach()
add_custom_target(programs ALL DEPENDS ${{links}})
"""


def stub_tree(tmp_path: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    tree, build = tmp_path / "tree", tmp_path / "build"
    (tree / "src").mkdir(parents=True)
    for part in ("scripts", "tools", "examples"):
        (tree / part).symlink_to(SOURCE_DIR / part)
    (tree / "CMakeLists.txt").write_text(STUB_PROJECT.format(programs=BINARY_DIR / "bin"))
    (tree / "src" / "programs.txt").write_text("the programs of this build\n")
    for step in (["cmake", "-S", str(tree), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                 ["cmake", "--build", str(build)]):
        done = subprocess.run(step, capture_output=True, text=True, timeout=LIMIT)
        assert done.returncode == 0, done.stdout + done.stderr
    return tree, build


def folder_names(folder: pathlib.Path) -> list[str]:
    return sorted(str(p.relative_to(folder)) for p in [*folder.iterdir(), *(folder / "locks").iterdir()])


def test_a_second_start_in_a_running_folder_touches_nothing_and_the_first_stays_on_air(tmp_path):
    # The running system's programs are those of a build that a run builds; the admin password
    # chosen, the ecmg one not: only the latter is printed.
    tree, build = stub_tree(tmp_path)
    run, env = start_run(tmp_path, KESTROM_INITIAL_ADMIN_PASSWORD="Second-Start-1", KESTROM_RUN_BUILD=str(build))
    folder = tmp_path / "run"
    try:
        first = run.text()
        assert first_passwords(first).keys() == {"ecmg"}, first
        assert ('The database was created just now:\nthe first password of "ecmg" was printed once above'
                in first), first
        # Brenmoor on loopback like the rest, and the banner says what each socket has.
        assert assert_banner_gives_the_sockets_addresses(first, folder, env) == f"127.0.0.1:{env['KESTROM_BN_PORT']}"
        pids = {program: holder(folder, program) for program in LOCKS}
        status = folder / "tarvex-status.json"
        assert wait_until(lambda: unit_frames(status) > 0, 60, 0.5), first

        # After a change of the source, a run that would build: it builds nothing (the running
        # programs' files stay), and writes nothing into the folder (not even a missing file).
        (folder / "tarvex-unit.json").unlink()
        names = folder_names(folder)
        (tree / "src" / "programs.txt").write_text("changed\n")
        linked = {p.name: os.lstat(p) for p in (build / "bin").iterdir()}
        build_env = {k: v for k, v in env.items() if k != "KESTROM_RUN_NO_BUILD"}
        second = subprocess.run(["bash", str(tree / "scripts" / "run")], env=build_env, capture_output=True,
                                text=True, timeout=LIMIT)
        said = second.stdout + second.stderr
        assert second.returncode == 3, said
        assert {p.name: (s.st_ino, s.st_mtime_ns) for p, s in ((p, os.lstat(p)) for p in (build / "bin").iterdir())} \
            == {n: (s.st_ino, s.st_mtime_ns) for n, s in linked.items()}, said
        assert folder_names(folder) == names, said
        assert "run-config:" not in said and "-- Configuring" not in said, said
        assert f"run: a system runs already in {folder}; nothing was started:" in said, said
        for program, pid in pids.items():
            assert f"{program} (process {pid})" in said, said
        assert f"scripts/run (process {run.proc.pid})" in said, said
        assert f"kill -TERM {run.proc.pid}" in said, said
        # The simulated unit holds no lock: its port names it, as the first run's own.
        assert re.search(rf"tarvex-sim on port {env['KESTROM_TARVEX_PORT']} \(process \d+\)", said), said
        assert "stopping" not in said and "run: started in" not in said, said

        # Each program started by hand refuses with one status before it opens a database, prints a
        # first password or writes a file: in the folder, naming the one that runs; in another
        # folder on a copy of the configuration, naming the port the running one holds.
        copy = tmp_path / "copy"
        copy.mkdir()
        for name in ("kestromCfg.xml", "loggerCfg.xml"):
            shutil.copy2(folder / name, copy / name)
        hand_env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROM_")}
        for program, pid in pids.items():
            variable, held = HELD_PORTS[program]
            starts = {folder: "already running.*" + re.escape(
                f"process {pid} holds {folder}/locks/{LOCKS[program]}.lock; stop it with kill -TERM {pid}"),
                      copy: held.format(port=env[variable]) + ": another program holds it"}
            for where, named in starts.items():
                before = made(where)
                args = [str(BINARY_DIR / "bin" / program)] + ([] if program == "nimbrel" else ["--headless"])
                done = subprocess.run(args, cwd=where, env=hand_env, capture_output=True, text=True, timeout=LIMIT)
                said = done.stdout + done.stderr
                assert done.returncode == 3, (program, where, said)
                assert re.search(named, done.stderr) and REFUSED in done.stderr, (program, where, said)
                assert done.stdout == "" and "password" not in said and "database" not in said, (program, where, said)
                assert made(where) == before, (program, where, sorted(made(where) - before), said)
                assert not SANITIZER_REPORT.search(said), said

        # The first run goes on as it was: every program alive, the unit still taking frames.
        assert all(alive(pid) for pid in pids.values()), pids
        assert run.proc.poll() is None, run.text()
        taken = unit_frames(status)
        assert wait_until(lambda: unit_frames(status) > taken, 30, 0.5), status.read_text()
        assert all(alive(pid) for pid in pids.values()), pids
    finally:
        code = run.interrupt()
    terminal = run.text()
    assert code == 130, terminal
    assert "run: stopping nimbrel" in terminal, terminal
    assert not SANITIZER_REPORT.search(terminal), terminal

    # Started again on the kept database: none was created, no password printed, and the banner
    # does not say otherwise. Brenmoor opened to every address by hand: the banner says so.
    config = folder / "kestromCfg.xml"
    config.write_text(config.read_text().replace('<BN ip="127.0.0.1" ', '<BN ip="0.0.0.0" '))
    again = RunCommand(tmp_path, env, terminal="again")
    try:
        text = again.wait_for("Ctrl-C stops everything", 180)
        assert assert_banner_gives_the_sockets_addresses(text, folder, env) == f"0.0.0.0:{env['KESTROM_BN_PORT']}"
    finally:
        code = again.interrupt()
    assert code == 130, again.text()
    assert first_passwords(text) == {}, text
    assert "created just now" not in text and "printed once above" not in text, text
    assert "none\nwas created now, so no first password was printed" in text, text
