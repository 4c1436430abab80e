"""Start-up errors named by their real cause, through the real programs and scripts: a database
its program may not write (mode 0400, run as its owner without the power to override it), a disk
that fills while the database is created (nothing half-made left), the run command on a full disk
(one line, nothing left), a port the program listens on held by another program (refused with
status 3 before a database is made), a kept configuration file that is not XML (refused before
anything starts), and the test database server's folder made when it is not there yet."""

from __future__ import annotations

import pathlib
import shutil
import re
import signal
import socket
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_startup import (LIMIT, RUN, RUN_CONFIG, SERVERS, folder_with, log, program_env, run_env, run_program,  # noqa: E402,F401
                          run_script, write_run_folder)
from test_system import BINARY_DIR, SANITIZER_REPORT, SOURCE_DIR  # noqa: E402


def make_database(folder: pathlib.Path, env: dict[str, str]) -> None:
    """A real Kestrom database, made by Administrator's first start (stopped once it listens)."""
    proc = subprocess.Popen([str(BINARY_DIR / "bin" / "administrator"), "--headless", "--no-tarvex-check"],
                            cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = []
        for line in proc.stderr:
            seen.append(line)
            if 'first password of account "ecmg"' in line:
                break
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=LIMIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, "".join(seen) + err


def as_owner_without_override(args: list[str]) -> list[str]:
    # In a user namespace of its own the process is still the file's owner to the kernel, but no
    # capability of it reaches files outside: root's power to write a mode-0400 file is gone, as
    # it never was there for any other owner.
    return ["unshare", "--user", *args]


@pytest.mark.parametrize("program", SERVERS)
def test_a_database_its_program_may_not_write_is_refused_at_start_as_read_only(tmp_path, log, program):
    folder = folder_with(tmp_path, log, "")
    env = program_env(tmp_path)
    make_database(folder, env)
    database = folder / "kestrom.db"
    database.chmod(0o400)
    before = sorted(p.name for p in folder.iterdir())
    content = database.read_bytes()
    done = subprocess.run(as_owner_without_override([str(BINARY_DIR / "bin" / program), "--headless"]),
                          cwd=folder, env=env, capture_output=True, text=True, timeout=LIMIT)
    said = done.stdout + done.stderr
    assert done.returncode == 1, said
    assert f"'{database}': it is read-only to this program (Permission denied; mode 0400" in done.stderr, said
    assert "give it write permission" in done.stderr, said
    assert not SANITIZER_REPORT.search(said), said
    assert sorted(p.name for p in folder.iterdir()) == before and database.read_bytes() == content, said


# Inside a mount namespace of its own: a small file system for the database's folder, the program,
# then what it left there (the file system and its files end with the namespace).
ON_A_SMALL_DISK = r'''
mount -t tmpfs -o size="$1" tmpfs "$2" || exit 99
"$3" --headless
status=$?
echo "left on the disk: [$(ls -A "$2" | tr '\n' ' ')]"
exit $status
'''


# Each program that creates the database, on a disk where its shared-memory file cannot grow (SQLite
# says "disk I/O error"), and one where the journal fills (SQLite says it itself).
FULL_DISKS = [(program, "16k", "schema creation failed: the disk is full: No space left on device")
              for program in SERVERS] + [("administrator", "48k", "schema creation failed: database or disk is full")]


@pytest.mark.parametrize("program,size,cause", FULL_DISKS)
def test_a_disk_that_fills_while_the_database_is_made_is_named_and_nothing_half_made_stays(tmp_path, log, program,
                                                                                           size, cause):
    data = tmp_path / "data"
    data.mkdir()
    folder = folder_with(tmp_path, log, "", database=str(data / "kestrom.db"))
    done = subprocess.run(["unshare", "--map-root-user", "--mount", "sh", "-c", ON_A_SMALL_DISK, "sh", size,
                           str(data), str(BINARY_DIR / "bin" / program)],
                          cwd=folder, env=program_env(tmp_path), capture_output=True, text=True, timeout=LIMIT)
    said = done.stdout + done.stderr
    assert done.returncode == 1, said
    assert f"'{data}/kestrom.db': {cause}" in done.stderr, said
    assert "left on the disk: []" in done.stdout, said
    assert not SANITIZER_REPORT.search(said), said


# Each port a server program listens on: its element and attribute in kestromCfg.xml, the socket
# type, and how the program names it held ({port} stands for the number).
HELD_PORTS = [
    ("administrator", "Administrator", "port", socket.SOCK_STREAM,
     r"the command port 127\.0\.0\.1:{port} cannot be opened: Address already in use"),
    ("corvane", "CV", "port", socket.SOCK_STREAM,
     r"Corvane cannot listen for pipes on 127\.0\.0\.1:{port}: Address already in use"),
    ("brenmoor", "BN", "port", socket.SOCK_STREAM,
     r"the client port {port} cannot be opened: 127\.0\.0\.1 port {port}: Address already in use"),
    ("brenmoor", "BN", "camPort", socket.SOCK_DGRAM,
     r"the frame-number port cannot be opened: 127\.0\.0\.1:{port}: Address already in use"),
]


@pytest.mark.parametrize("program,element,attribute,kind,named", HELD_PORTS)
def test_a_port_held_by_another_program_refuses_the_start_before_the_database(tmp_path, log, program, element,
                                                                              attribute, kind, named):
    folder = folder_with(tmp_path, log, "")
    with socket.socket(socket.AF_INET, kind) as other:
        other.bind(("127.0.0.1", 0))
        if kind == socket.SOCK_STREAM:
            other.listen()
        port = other.getsockname()[1]
        cfg = ET.parse(folder / "kestromCfg.xml")
        cfg.getroot().find(element).set(attribute, str(port))
        cfg.write(folder / "kestromCfg.xml")
        before = sorted(p.name for p in folder.iterdir())
        done = run_program(program, folder, program_env(tmp_path))
    said = done.stdout + done.stderr
    assert done.returncode == 3, said
    assert re.search(named.format(port=port) + ": another program holds it", done.stderr), said
    assert "this start ends with exit status 3" in done.stderr, said
    # Nothing made, nothing shown: no database, no first password.
    assert sorted(p.name for p in folder.iterdir()) == before, said
    assert "password" not in said and not SANITIZER_REPORT.search(said), said
    log.wait_for(named.format(port=port) + ": another program holds it", 30)


@pytest.mark.parametrize("name,text", [("kestromCfg.xml", '<KVB><CV ip="127.0.0.1"'),
                                       ("loggerCfg.xml", "port = 1800\n")])
def test_run_refuses_a_kept_configuration_file_that_is_not_xml_before_anything_starts(tmp_path, name, text):
    env = run_env(tmp_path)
    run = write_run_folder(env)
    (run / name).write_text(text)
    done = run_script(env)
    out = done.stdout
    assert done.returncode == 3, out
    assert f"{run}/{name} (kept) is not XML" in out, out
    assert "unbound variable" not in out and "run: started in" not in out, out
    assert not (run / "logs" / "nimbrel.out").exists(), out
    assert (run / name).read_text() == text


# The run command on a disk that is full: in a mount namespace of its own, the run folder on a small
# file system that a filler file takes up whole (with the folder's files already there, or not).
RUN_ON_A_FULL_DISK = r'''
mount -t tmpfs -o size=64k tmpfs "$1" || exit 99
if [ "$2" = kept ]; then "$4" "$5" write "$1/run" 2>/dev/null || exit 99; fi
dd if=/dev/zero of="$1/filler" bs=4k 2>/dev/null
listing() { find "$1" -type d | sort; find "$1" ! -type d | sort | xargs -r stat -c '%n %s %Y'; }
listing "$1" >"$6/before"
KESTROM_RUN_DIR_WORK="$1/run" "$3"
status=$?
listing "$1" >"$6/after"
exit $status
'''


@pytest.mark.parametrize("folder", ["new", "kept"])
def test_run_on_a_full_disk_is_refused_in_one_line_naming_the_disk_and_leaves_nothing(tmp_path, folder):
    disk = tmp_path / "disk"
    disk.mkdir()
    env = run_env(tmp_path)
    done = subprocess.run(["unshare", "--mount", "sh", "-c", RUN_ON_A_FULL_DISK, "sh", str(disk), folder, str(RUN),
                           "/usr/bin/python3", str(RUN_CONFIG), str(tmp_path)],
                          env=env, capture_output=True, text=True, timeout=LIMIT)
    said = done.stdout + done.stderr
    assert done.returncode == 1, said
    assert done.stdout == "" and len(done.stderr.splitlines()) == 1, said
    assert f"no room for the run folder {disk}/run: the disk is full (the file system mounted on {disk} " in said, said
    assert "Traceback" not in said, said
    # The disk as it was: no file, folder or lock made, none changed.
    assert (tmp_path / "after").read_text() == (tmp_path / "before").read_text(), said


def test_pg_test_server_makes_a_folder_that_is_not_there_yet(tmp_path):
    # Beside the other test servers in /tmp (the server's own user must reach it when run as root).
    top = pathlib.Path(tempfile.mkdtemp(prefix="kestrom-pg-"))
    top.chmod(0o755)
    folder = top / "not" / "yet"
    script = SOURCE_DIR / "scripts" / "pg-test-server"
    try:
        done = subprocess.run([str(script), "start", str(folder)], capture_output=True, text=True, timeout=LIMIT)
        assert done.returncode == 0, done.stderr
        uri = done.stdout.strip()
        assert uri.startswith("postgresql://kestrom@127.0.0.1:"), done.stdout
        asked = subprocess.run(["psql", "-X", "-A", "-t", "-d", uri, "-c", "SELECT 6 * 7"], capture_output=True,
                               text=True, timeout=LIMIT)
        assert asked.stdout.strip() == "42", asked.stderr
    finally:
        subprocess.run([str(script), "stop", str(folder)], capture_output=True, timeout=LIMIT)
        shutil.rmtree(top, ignore_errors=True)
