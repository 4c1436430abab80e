"""The newcomer's path: the README's content-on-air commands, run as written against the run
command of this build, and the run command's demo on a PostgreSQL database; both end with the
data in the simulated unit's own report. Every example command file is sent once. A run started
again in the same folder finds the unit as the last synchronisation left it."""

from __future__ import annotations

import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import uuid
import wave

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from test_system import (BINARY_DIR, LISTENING, PYTHON, SANITIZER_REPORT, SOURCE_DIR, System, command,  # noqa: E402
                         free_port, port_in_use, wait_until)

ADMIN_PASSWORD = "Readme-Admin-1"
ECMG_PASSWORD = "Readme-Ecmg-1"
SERVICE_PASSWORD = "Readme-Feed-1"
TRAFFIC = SOURCE_DIR / "examples" / "traffic.txt"
MUSIC = SOURCE_DIR / "examples" / "music.wav"
AUDIO_FEED = SOURCE_DIR / "tools" / "brenmoor" / "audio_feed_client.py"
# The demo's service and the README's data example show apart in the unit's report.
DEMO_PORT, EXAMPLE_PORT, CA_PORT = 5001, 5002, 5003


def run_env(tmp_path: pathlib.Path, **extra) -> dict[str, str]:
    # Numbers in the configuration, chosen here: start_run starts again when one was taken.
    ports = {
        "KESTROM_ADMIN_PORT": free_port(), "KESTROM_ADMIN_XPORT": free_port(socket.SOCK_DGRAM),
        "KESTROM_CV_PORT": free_port(), "KESTROM_BN_PORT": free_port(),
        "KESTROM_CAM_PORT": free_port(socket.SOCK_DGRAM), "KESTROM_TARVEX_PORT": free_port(),
        "KESTROM_TARVEX_CTRL_PORT": free_port(socket.SOCK_DGRAM), "KESTROM_LOG_PORT": free_port(socket.SOCK_DGRAM),
    }
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KESTROM_INITIAL_", "KESTROM_PASSWORD"))}
    env.update({k: str(v) for k, v in ports.items()})
    # No KESTROM_RUN_DIR: the programs keep their locks in the run folder, as for every user.
    env.pop("KESTROM_RUN_DIR", None)
    env.update(KESTROM_RUN_BUILD=str(BINARY_DIR), KESTROM_RUN_NO_BUILD="1", KESTROM_RUN_DIR_WORK=str(tmp_path / "run"))
    env.update(extra)
    return env


class RunCommand:
    """scripts/run on this build, its terminal in a file; stopped with Ctrl-C."""

    def __init__(self, tmp_path: pathlib.Path, env: dict[str, str], *args: str, terminal: str = "terminal"):
        self.terminal = tmp_path / terminal
        self._out = open(self.terminal, "w+b")
        self.proc = subprocess.Popen(["bash", str(SOURCE_DIR / "scripts" / "run"), *args], env=env, stdout=self._out,
                                     stderr=self._out,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

    def text(self) -> str:
        return self.terminal.read_bytes().decode("latin-1")

    def wait_for(self, marker: str, limit: float) -> str:
        assert wait_until(lambda: marker in self.text() or self.proc.poll() is not None, limit, 0.2), self.text()
        assert marker in self.text(), self.text()
        return self.text()

    def interrupt(self) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        finally:
            self._out.close()


def start_run(tmp_path: pathlib.Path, *args: str, tries: int = 5, **extra) -> tuple[RunCommand, dict[str, str]]:
    """scripts/run on new ports, up to the point where everything runs ("Ctrl-C stops everything").
    A port chosen for the run may be taken by a parallel test before its program binds it: such a
    run is stopped and made again, on a new run folder and new ports."""
    for _ in range(tries):
        env = run_env(tmp_path, **extra)
        run = RunCommand(tmp_path, env, *args)
        assert wait_until(lambda: "Ctrl-C stops everything" in run.text() or run.proc.poll() is not None, 180,
                          0.2), run.text()
        logs = tmp_path / "run" / "logs"

        def said() -> str:
            return run.text() + "".join(p.read_text(errors="replace") for p in logs.glob("*") if p.is_file())
        # Something else listening on a port chosen for a program looks the same from outside as
        # the program: each must also have said that its own ports are open.
        wait_until(lambda: port_in_use(said()) or all(m in said() for m in LISTENING.values()), 60, 0.2)
        if not port_in_use(said()):
            assert "Ctrl-C stops everything" in run.text(), run.text()
            return run, env
        run.interrupt()
        shutil.rmtree(tmp_path / "run", ignore_errors=True)
        shutil.rmtree(tmp_path / "locks", ignore_errors=True)
    raise AssertionError(f"a port chosen for the run was taken {tries} times")


def on_air(status: pathlib.Path, channel: str = "P3", port: int = EXAMPLE_PORT) -> int:
    try:
        snap = json.loads(status.read_text())
    except (OSError, ValueError):
        return 0
    return sum(s["bytes"] for s in snap["services"] if s["channel"] == channel and s["port"] == port)


def readme_block(heading: str) -> list[str]:
    """The commands of the first shell block under the README heading, continuation lines joined."""
    text = (SOURCE_DIR / "README.md").read_text()
    section = text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"```sh\n(.*?)```", section, re.S)
    assert block, f"no sh block under {heading!r}"
    commands, pending = [], ""
    for line in block.group(1).splitlines():
        line = pending + line.split("  #", 1)[0].rstrip()
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        pending = ""
        if line.strip():
            commands.append(line.strip())
    return commands


def run_readme(heading: str, env: dict[str, str], tool: str, tmp_path: pathlib.Path | None = None,
               until=None) -> str:
    """Runs the README block under heading as written (its port moved to this run's), with the
    passwords it asks the reader for; its standard output. What the block leaves running in the
    background runs until `until()` is true (or is stopped at once), then it is stopped."""
    given = {"KESTROM_PASSWORD": ADMIN_PASSWORD, "KESTROM_SERVICE_PASSWORD": SERVICE_PASSWORD,
             "KESTROM_ECMG_PASSWORD": ECMG_PASSWORD}
    script = []
    for line in readme_block(heading):
        placeholder = re.fullmatch(r"export (\w+)=\.\.\.", line)
        if placeholder:  # a value the reader fills in: the test gives it
            assert placeholder.group(1) in given, line
            continue
        script.append(line.replace("--port 1010", f"--port {env['KESTROM_BN_PORT']}"))
    assert any("admin_command.py" in c for c in script) and any(tool in c for c in script), script
    # Files, not pipes: a command left in the background (the ECM generator) keeps its output open.
    folder = pathlib.Path(tempfile.mkdtemp(dir=tmp_path))
    out, err = folder / "stdout", folder / "stderr"
    with open(out, "wb") as o, open(err, "wb") as e:
        proc = subprocess.Popen(["bash", "-euo", "pipefail", "-c", "\n".join(script)], cwd=SOURCE_DIR,
                                env=dict(env, **given), stdout=o, stderr=e, start_new_session=True)
    try:
        code = proc.wait(timeout=300)
        if until is not None:
            wait_until(until, 120, 0.5)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    stdout, stderr = out.read_text(), err.read_text()
    assert code == 0, f"{script}\n{stdout}\n{stderr}"
    assert "<Sync>yes</Sync>" in stdout, stdout
    return stdout


def program_pdus(status: pathlib.Path, program: int = 1) -> int:
    try:
        snap = json.loads(status.read_text())
    except (OSError, ValueError):
        return 0
    return sum(p["pdus"] for p in snap.get("programs", []) if p["program"] == program)


def test_readme_content_on_air_commands_reach_the_units_report(tmp_path):
    run, env = start_run(tmp_path, KESTROM_INITIAL_ADMIN_PASSWORD=ADMIN_PASSWORD)
    try:
        run_readme("Content on air", env, "feed_client.py", tmp_path)
        status = tmp_path / "run" / "tarvex-status.json"
        size = TRAFFIC.stat().st_size
        assert wait_until(lambda: on_air(status) >= size, 120, 0.5), status.read_text()
        assert on_air(status) == size
        snap = json.loads(status.read_text())
        assert snap["channels"]["P3"]["decode_errors"] == 0, snap
    finally:
        code = run.interrupt()
    terminal = run.text()
    assert code == 130, terminal
    assert f"database       {tmp_path / 'run' / 'KESTROM_DB_2_0.db'} (SQLite)\n" in terminal, terminal
    # Ctrl-C shows what the unit received over the whole run.
    assert "summary of the run" in terminal and f"P3 port {EXAMPLE_PORT}: {size} bytes" in terminal, terminal
    assert not SANITIZER_REPORT.search(terminal), terminal


def one_second_of_music(path: pathlib.Path) -> pathlib.Path:
    with wave.open(str(MUSIC), "rb") as w:
        params, pcm = w.getparams(), w.readframes(44100)
    with wave.open(str(path), "wb") as w:
        w.setparams(params)
        w.writeframes(pcm)
    return path


def test_readme_audio_program_goes_on_air_again_after_a_restart_in_the_same_folder(tmp_path):
    """The README's audio example synchronises the unit onto MP5; Ctrl-C, and the run command
    started again in the same folder: the unit comes back in MP5 (its state file followed the
    synchronisation), Administrator finds it in step, and a one-second program opened as soon as the
    run command says everything runs goes on air.
    Ctrl-C then shows this run's summary alone."""
    run, env = start_run(tmp_path, KESTROM_INITIAL_ADMIN_PASSWORD=ADMIN_PASSWORD)
    folder = tmp_path / "run"
    status = folder / "tarvex-status.json"
    try:
        run_readme("An audio program on air", env, "audio_feed_client.py", tmp_path)
        # The feed waited until its program was on air: every PDU is in the report by now.
        assert program_pdus(status) >= 4 or wait_until(lambda: program_pdus(status) >= 4, 30, 0.5), status.read_text()
        snap = json.loads(status.read_text())
        assert snap["channels"]["P2"]["decode_errors"] == 0, snap
    finally:
        code = run.interrupt()
    first = run.text()
    assert code == 130, first
    assert "program 1:" in first, first
    first_pdus = program_pdus(status)
    unit = json.loads((folder / "tarvex-unit.json").read_text())
    assert unit["current_mode"] == 5 and {c["channel_no"] for c in unit["channels"]} >= {1, 2}, unit
    log = folder / "logs" / "kestrom.log"
    refused_before = log.read_text(errors="replace").count("a synchronisation is needed")

    again = RunCommand(tmp_path, env, terminal="terminal-again")
    try:
        assert wait_until(lambda: "Ctrl-C stops everything" in again.text() or again.proc.poll() is not None, 180,
                          0.2), again.text()
        assert "Ctrl-C stops everything" in again.text(), again.text()
        # At once, as a client that reconnects does: Corvane's frame link to the unit may not be
        # up yet.
        password = tmp_path / "pw"
        password.write_text(SERVICE_PASSWORD + "\n")
        feed = subprocess.run([PYTHON, str(AUDIO_FEED), "--port", env["KESTROM_BN_PORT"], "--login", "radio",
                               "--password-file", str(password), str(one_second_of_music(tmp_path / "one.wav"))],
                              capture_output=True, text=True, timeout=300)
        assert feed.returncode == 0, feed.stderr
        assert "all audio on air: 22 blocks (1.0 s of audio)" in feed.stderr, feed.stderr
        # The new run's report (it starts from nothing) has the program's one short PDU.
        assert wait_until(lambda: program_pdus(status) >= 1, 30, 0.5), status.read_text()
    finally:
        code = again.interrupt()
    terminal = again.text()
    assert code == 130, terminal
    assert log.read_text(errors="replace").count("a synchronisation is needed") == refused_before
    # This run's summary only: one summary, with this run's program and no earlier line.
    assert terminal.count("summary of the run") == 1, terminal
    summary = terminal.split("summary of the run", 1)[1]
    pdus = [int(m) for m in re.findall(r"program 1: (\d+) audio PDUs", summary)]
    assert pdus and 1 <= pdus[0] < first_pdus, summary
    assert "underrun" not in summary, summary
    assert not SANITIZER_REPORT.search(first + terminal), terminal


def test_readme_examples_work_after_the_demo_and_after_each_other(tmp_path):
    """The demo, then the data example, then the audio example, then the conditional-access
    example with its ECM generator, on one database: each brings its own provider, service and
    configuration, so none finds its names taken; each data service shows on a port of its own."""
    run, env = start_run(tmp_path, "--demo", KESTROM_INITIAL_ADMIN_PASSWORD=ADMIN_PASSWORD,
                         KESTROM_INITIAL_ECMG_PASSWORD=ECMG_PASSWORD, KESTROM_PASSWORD=ADMIN_PASSWORD)
    status = tmp_path / "run" / "tarvex-status.json"
    size = TRAFFIC.stat().st_size
    try:
        run.wait_for("data on air, seen in the unit's report", 300)
        assert on_air(status, "P3", DEMO_PORT) == size
        run_readme("Content on air", env, "feed_client.py", tmp_path)
        assert wait_until(lambda: on_air(status, "P3", EXAMPLE_PORT) >= size, 120, 0.5), status.read_text()
        run_readme("An audio program on air", env, "audio_feed_client.py", tmp_path)
        assert wait_until(lambda: program_pdus(status) >= 4, 120, 0.5), status.read_text()
        snap = json.loads(status.read_text())
        assert snap["channels"]["P2"]["decode_errors"] == 0, snap
        # The generator runs in the background until the scrambled traffic is on air.
        run_readme("A service under conditional access", env, "ecmg_peer.py", tmp_path,
                   until=lambda: on_air(status, "P3", CA_PORT) >= size)
        # Scrambled, but of the same length: the unit counts the bytes it cannot read.
        assert on_air(status, "P3", CA_PORT) >= size, status.read_text()
    finally:
        code = run.interrupt()
    terminal = run.text()
    assert code == 130, terminal
    for port in (DEMO_PORT, EXAMPLE_PORT):
        assert f"P3 port {port}: {size} bytes" in terminal, terminal
    assert f"P3 port {CA_PORT}: " in terminal, terminal
    assert "program 1:" in terminal, terminal
    assert not SANITIZER_REPORT.search(terminal), terminal
    # The example service under conditional access is complete: the service information built
    # for its sessions finds its no-access message.
    log = (tmp_path / "run" / "logs" / "kestrom.log").read_text(errors="replace")
    assert "unable to get caNoAccessMessage info" not in log, log[-20000:]


def test_demo_on_postgresql_puts_data_on_air(tmp_path):
    """As the operator types it: a new PostgreSQL database and --demo, no password given. The run
    chooses the first admin password as on SQLite, also with a KESTROM_PASSWORD left in the shell
    from another database (the README's examples export it), its banner names the database in
    use, and the terminal holds only what is meant for the operator."""
    uri = os.environ.get("KESTROM_TEST_PG_URI")
    assert uri, "KESTROM_TEST_PG_URI is not set (scripts/test starts the private PostgreSQL server)"
    name = "demo_" + uuid.uuid4().hex[:12]
    subprocess.run(["psql", uri, "-qc", f"CREATE DATABASE {name}"], check=True, capture_output=True)
    db_uri = f"{uri.rpartition('/')[0]}/{name}"
    run, env = start_run(tmp_path, "--demo", KESTROM_DB_URI=db_uri, KESTROM_PASSWORD="left-from-another-db")
    try:
        terminal = run.wait_for("data on air, seen in the unit's report", 300)
    finally:
        code = run.interrupt()
    assert code == 130, run.text()
    kvb = (tmp_path / "run" / "kestromCfg.xml").read_text()
    assert db_uri in kvb and ".db" not in kvb, kvb
    assert not (tmp_path / "run" / "KESTROM_DB_2_0.db").exists()
    assert f"database       {db_uri} (PostgreSQL)\n" in terminal and "SQLite" not in terminal, terminal
    chosen = re.search(r'run: first password of account "admin": (\S+) \(chosen for the demo; shown once\)',
                       terminal)
    assert chosen, terminal
    # The closing lines count the run's own choice among the passwords shown.
    assert ('The database was created just now:\nthe first passwords of "admin" and "ecmg" were printed once above'
            in terminal), terminal
    assert "skipped" not in terminal and "Broken pipe" not in terminal and "write error" not in terminal, terminal
    for step in ("the provider Demo House", "the data service Demo Traffic", "the configuration Demo on air",
                 "the selection of that configuration", "<Sync>yes</Sync>"):
        assert step in terminal, terminal
    # The first password was shown once and written nowhere.
    assert chosen.group(1) not in "".join(p.read_text(errors="replace")
                                          for p in (tmp_path / "run").rglob("*") if p.is_file())
    assert not SANITIZER_REPORT.search(run.text()), run.text()


def test_a_database_uri_with_a_password_is_refused_before_anything_starts(tmp_path):
    """The programs refuse a password in their configuration: the run says so at once, and the
    password is not repeated on the terminal."""
    env = run_env(tmp_path, KESTROM_DB_URI="postgresql://kestrom:Pg-Secret-9@127.0.0.1:5432/kestrom")
    done = subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "run")], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 3, done.stderr
    assert "KESTROM_DB_URI holds a password" in done.stderr and "Pg-Secret-9" not in done.stderr, done.stderr
    assert not (tmp_path / "run" / "kestromCfg.xml").exists()
    assert not (tmp_path / "run" / "logs" / "nimbrel.out").exists()


def test_every_example_command_file_is_accepted(tmp_path):
    """Provider, both services and a configuration on every base the database holds, in one
    session of the administration tool, as the README chains them."""
    system = System(tmp_path)
    try:
        examples = SOURCE_DIR / "examples"
        files = ["provider.xml", "data-service.xml"] + [f"configuration-mp{b}.xml" for b in (1, 2, 3, 5, 6)] + [
            "radio-provider.xml", "audio-service.xml", "configuration-audio-mp5.xml", "ca-provider.xml",
            "ca-service.xml", "configuration-ca-mp2.xml", "select.xml"]
        args = [PYTHON, str(SOURCE_DIR / "tools" / "admin" / "admin_command.py"), "--port", str(system.bn_port)]
        for f in files:
            args += ["-f", str(examples / f)]
        done = subprocess.run(args, env=dict(os.environ, KESTROM_PASSWORD="Sys-Admin-1",
                                             KESTROM_SERVICE_PASSWORD=SERVICE_PASSWORD),
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
        answers = done.stdout.splitlines()
        assert len(answers) == len(files), answers
        assert [re.search(r'name="(\w+)"', a).group(1) for a in answers] == (
            ["CreateServiceProvider", "CreateService"] + ["CreateConfiguration"] * 5 + [
                "CreateServiceProvider", "CreateService", "CreateConfiguration"] * 2 + ["SelectConfiguration"])
        session = system.admin()
        try:
            configs = command(session, "<GetConfigurations/>", "Configurations")
            names = sorted(c.get("name") for c in configs)
            assert names == sorted([f"Demo MP{b}" for b in (1, 2, 3, 5, 6)] + ["Audio MP5", "Premium MP2"]), names
        finally:
            session.close()
        # A reference nothing answered ends the session with its name, before anything is sent.
        lone = subprocess.run([PYTHON, str(SOURCE_DIR / "tools" / "admin" / "admin_command.py"), "--port",
                               str(system.bn_port), "-f", str(examples / "select.xml")],
                              env=dict(os.environ, KESTROM_PASSWORD="Sys-Admin-1"), capture_output=True, text=True,
                              timeout=120)
        assert lone.returncode == 1 and "{Configuration@id}" in lone.stderr, lone.stderr
    finally:
        system.stop()
