"""The README's database maintenance by hand while the system runs: the run command starts the
system, and pellorm, started in the run folder without any environment, finds the running
programs by the run folder alone and refuses the restore and the merge; the database stays as it
was."""

from __future__ import annotations

import os
import pathlib
import sqlite3
import subprocess
import sys
import uuid
import xml.etree.ElementTree as ET

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "newcomer"))
from test_newcomer import ADMIN_PASSWORD, RunCommand, run_env  # noqa: E402
from test_system import BINARY_DIR, SANITIZER_REPORT  # noqa: E402

PELLORM = BINARY_DIR / "bin" / "pellorm"


def pellorm(run_dir: pathlib.Path, *args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    # No environment at all: no KESTROM_RUN_DIR, no PATH, no HOME, as a bare start would have.
    return subprocess.run([str(PELLORM), *args], cwd=run_dir, env=env or {}, capture_output=True, text=True,
                          timeout=300)


def sqlite_rows(path: pathlib.Path) -> list:
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30) as db:
        return db.execute("SELECT sp_name FROM service_provider ORDER BY sp_name").fetchall()


def pg_rows(uri: str) -> str:
    done = subprocess.run(["psql", uri, "-Atqc", "SELECT string_agg(sp_name, ',' ORDER BY sp_name) FROM service_provider"],
                          capture_output=True, text=True, check=True)
    return done.stdout


def merge_state(backend: str, run_dir: pathlib.Path, db_uri: str) -> str:
    """What a merge would change: the accounts' password hashes and the configurations with the
    one selected."""
    query = ("SELECT login || ':' || pwd_hash FROM account UNION ALL "
             "SELECT description || ':' || selected FROM kestrom_config ORDER BY 1")
    if backend == "sqlite":
        with sqlite3.connect(f"file:{run_dir / 'KESTROM_DB_2_0.db'}?mode=ro", uri=True, timeout=30) as db:
            return "\n".join(r[0] for r in db.execute(query))
    return subprocess.run(["psql", db_uri, "-Atqc", query], capture_output=True, text=True, check=True).stdout.strip()


def start_system(tmp_path: pathlib.Path, **extra) -> tuple[RunCommand, dict[str, str]]:
    # The run command takes its ports from the environment; another test may take one of them in
    # between, so a start that fails to listen is tried again on new ports.
    for attempt in range(3):
        folder = tmp_path / f"try{attempt}"
        folder.mkdir()
        env = run_env(folder, KESTROM_INITIAL_ADMIN_PASSWORD=ADMIN_PASSWORD, **extra)
        run = RunCommand(folder, env)
        try:
            run.wait_for("Ctrl-C stops everything", 180)
            return run, env
        except AssertionError:
            run.interrupt()
            if "is not listening" not in run.text() or attempt == 2:
                raise
    raise AssertionError("unreachable")


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_restore_by_hand_in_the_run_folder_is_refused_while_the_system_runs(tmp_path, backend):
    extra = {}
    db_uri = ""
    if backend == "postgres":
        uri = os.environ.get("KESTROM_TEST_PG_URI")
        assert uri, "KESTROM_TEST_PG_URI is not set (scripts/test starts the private PostgreSQL server)"
        name = "running_" + uuid.uuid4().hex[:12]
        subprocess.run(["psql", uri, "-qc", f"CREATE DATABASE {name}"], check=True, capture_output=True)
        db_uri = f"{uri.rpartition('/')[0]}/{name}"
        extra["KESTROM_DB_URI"] = db_uri
    run, env = start_system(tmp_path, **extra)
    run_dir = pathlib.Path(env["KESTROM_RUN_DIR_WORK"])
    try:
        backup = run_dir / "before.db"
        made = pellorm(run_dir, "backup", str(backup), env={"PATH": os.environ["PATH"]})
        assert made.returncode == 0, made.stderr
        # What the restore would take back.
        if backend == "sqlite":
            with sqlite3.connect(run_dir / "KESTROM_DB_2_0.db", timeout=30) as db:
                db.execute("INSERT INTO service_provider (sp_name) VALUES ('Added while running')")
            before = sqlite_rows(run_dir / "KESTROM_DB_2_0.db")
        else:
            subprocess.run(["psql", db_uri, "-qc", "INSERT INTO service_provider (sp_name) VALUES ('Added while running')"],
                           check=True, capture_output=True)
            before = pg_rows(db_uri)
        assert "Added while running" in str(before)

        # The README's command, from the run folder, with nothing set: refused.
        refused = pellorm(run_dir, "restore", "--force", str(backup))
        assert refused.returncode == 3, refused.stderr
        assert "restore refused: Administrator is running" in refused.stderr, refused.stderr
        after = sqlite_rows(run_dir / "KESTROM_DB_2_0.db") if backend == "sqlite" else pg_rows(db_uri)
        assert after == before
        assert run.proc.poll() is None, run.text()
        # A merge the same way, of a file that would give admin the ecmg account's password and make
        # a configuration of its own the active one.
        saved = run_dir / "KUC_before.xml"
        made = pellorm(run_dir, "save", str(saved), env={"PATH": os.environ["PATH"]})
        assert made.returncode == 0, made.stderr
        root = ET.fromstring(saved.read_text())
        accounts = {a.get("login"): a for a in root.iter("Account")}
        accounts["admin"].set("password", accounts["ecmg"].get("password"))
        for old in root.findall("Configurations"):
            root.remove(old)
        ET.SubElement(ET.SubElement(root, "Configurations", active="Merged", isDynamic="false"), "Configuration",
                      name="Merged", base_config_name="MP2")
        changed = run_dir / "KUC_changed.xml"
        changed.write_text(ET.tostring(root, encoding="unicode"))
        state = merge_state(backend, run_dir, db_uri)
        assert "Merged" not in state, state
        refused = pellorm(run_dir, "merge", str(changed))
        assert refused.returncode == 3, refused.stderr
        assert "merge refused: Administrator is running; stop the system first" in refused.stderr, refused.stderr
        assert "Merge Completed" not in refused.stderr, refused.stderr
        assert merge_state(backend, run_dir, db_uri) == state
        assert run.proc.poll() is None, run.text()

        # The locks it looked at are the run folder's, readable by every user.
        locks = run_dir / "locks"
        assert {"AdministratorMutex.lock", "CorvaneMutex.lock", "BrenmoorMutex.lock"} <= {p.name for p in locks.iterdir()}
        assert all(p.stat().st_mode & 0o044 == 0o044 for p in locks.iterdir())
    finally:
        code = run.interrupt()
    assert code == 130, run.text()
    assert not SANITIZER_REPORT.search(run.text()), run.text()
    # Stopped, the same merge goes through: admin's password and the active configuration are the file's.
    merged = pellorm(run_dir, "merge", str(changed))
    assert merged.returncode == 0, merged.stderr
    after = merge_state(backend, run_dir, db_uri)
    assert after != state and "Merged:1" in after, after
    hashes = dict(line.split(":", 1) for line in after.splitlines())
    assert hashes["admin"] == hashes["ecmg"], after
