"""The whole system on 127.0.0.1: the real administrator, corvane and brenmoor of the build on the
files scripts/run writes (on free ports), the simulated Tarvex as the unit, the tools' remote
administration client setting up a data service and the feed client feeding it. What the unit
receives is taken apart by its independent decoder."""

from __future__ import annotations

import copy
import fcntl
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("KESTROM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("KESTROM_BINARY_DIR", SOURCE_DIR / "build-test"))
sys.path.insert(0, str(SOURCE_DIR / "tools" / "tarvex"))
sys.path.insert(0, str(SOURCE_DIR / "tools" / "admin"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))

import admin_command  # noqa: E402
import control_link  # noqa: E402
import tarvex_sim  # noqa: E402
from log_receiver import LogReceiver  # noqa: E402
from listen_ports import free_port  # noqa: E402

PYTHON = "/usr/bin/python3"
RUN_CONFIG = SOURCE_DIR / "scripts" / "run-config"
FEED = SOURCE_DIR / "tools" / "brenmoor" / "feed_client.py"
ADMIN_PASSWORD = "Sys-Admin-1"
ECMG_PASSWORD = "Sys-Ecmg-1"
SERVICE_PASSWORD = "Feed-Pw-7"
ADMIN_NS = "{urn:admin}"
SANITIZER_REPORT = re.compile(r"AddressSanitizer|LeakSanitizer|runtime error:|UndefinedBehaviorSanitizer")


def assert_ended_cleanly(system, codes: dict, expected: dict | None = None):
    """Each program ended with its expected status (0 unless said) and no sanitizer report."""
    expected = expected if expected is not None else {"brenmoor": 0, "corvane": 0, "administrator": 0}
    assert codes == expected, {n: system.output(n) for n in codes}
    for name in codes:
        assert not SANITIZER_REPORT.search(system.output(name)), system.output(name)


def wait_until(predicate, limit: float, step: float = 0.1) -> bool:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return bool(predicate())


def children_of(pid: int) -> list[int]:
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry.name))
    return found


def run_config(*args, env=None) -> subprocess.CompletedProcess:
    # Beyond the longest wait it is asked for (wait-listen ... 300).
    return subprocess.run([PYTHON, str(RUN_CONFIG), *args], capture_output=True, text=True, env=env, timeout=360)


class PortTaken(Exception):
    """A port chosen for a program was bound by someone else before the program could bind it."""


def port_in_use(text: str) -> bool:
    """A program's own words that a port it was to bind was taken (the system's, or Corvane's)."""
    return "Address already in use" in text or "the port is in use by another program" in text


# What each program logs once its own ports are open: something else listening on a port chosen
# for it looks the same from outside.
LISTENING = {"administrator": "command port listening on", "corvane": "Corvane listening for pipes on",
             "brenmoor": "Brenmoor running:"}


class System:
    """The unit, then Administrator, Corvane and Brenmoor, as scripts/run starts them."""

    # The programs' ports are numbers in their configuration, chosen here before they start: one
    # may be taken by a parallel test meanwhile, and then the whole system starts again on new ones.
    STARTS = 5

    def __init__(self, folder: pathlib.Path, programs: pathlib.Path = BINARY_DIR / "bin"):
        self.programs = programs
        self.folder = folder / "run"
        self.log = LogReceiver()
        self.procs: list[tuple[str, subprocess.Popen, object]] = []
        self.sim = None
        for attempt in range(self.STARTS):
            try:
                self._bring_up(folder)
                return
            except PortTaken:
                self.stop(keep_log=True)
                shutil.rmtree(folder / "run", ignore_errors=True)
                shutil.rmtree(folder / "locks", ignore_errors=True)
                self.log.clear()
            except BaseException:
                # Whatever failed, nothing started here outlives the fixture.
                self.stop()
                raise
        self.stop()
        raise AssertionError(f"a port chosen for the system was taken {self.STARTS} times")

    def _bring_up(self, folder: pathlib.Path):
        # Every port is chosen here, the unit's too: a test may restart the unit on its ports.
        # The frame link asks for the channels of its mode (P1 and P3 of MP2), registered or not,
        # as a real unit does, and faster than real time; the control link answers from the state
        # file scripts/run writes (read once the files are written, before any program runs).
        self.specs: dict[int, tarvex_sim.ChannelSpec] = {}
        self.sim = tarvex_sim.TarvexSim(port=free_port(), channels=self.specs, frames=1000000, speed=10.0,
                                        extra_channels=(0, 2), deadline=600, response_timeout=30.0)
        sim_port = self.sim.bind()
        ctrl_port = self.sim.add_datagram_service(free_port(socket.SOCK_DGRAM),
                                                 lambda *a: self.unit.serve_datagram(*a))
        self.ports = {
            "KESTROM_ADMIN_PORT": free_port(), "KESTROM_ADMIN_XPORT": free_port(socket.SOCK_DGRAM),
            "KESTROM_CV_PORT": free_port(), "KESTROM_BN_PORT": free_port(),
            "KESTROM_CAM_PORT": free_port(socket.SOCK_DGRAM), "KESTROM_TARVEX_PORT": sim_port,
            "KESTROM_TARVEX_CTRL_PORT": ctrl_port, "KESTROM_LOG_PORT": self.log.port,
        }
        env = dict(os.environ, **{k: str(v) for k, v in self.ports.items()})
        written = run_config("write", str(self.folder), env=env)
        assert written.returncode == 0, written.stderr
        self.bn_port = self.ports["KESTROM_BN_PORT"]
        self.unit = control_link.ControlLink(control_link.load_state(str(self.folder / "tarvex-unit.json")))
        # The unit asks at the pace of the mode it runs: its primary channel once per frame number.
        self.sim.mode_of = lambda: self.unit.state.current_mode
        self.sim.start()

        locks = folder / "locks"
        locks.mkdir()
        self.env = dict(os.environ, KESTROM_RUN_DIR=str(locks), KESTROM_INITIAL_ADMIN_PASSWORD=ADMIN_PASSWORD,
                        KESTROM_INITIAL_ECMG_PASSWORD=ECMG_PASSWORD)
        for name, port in (("administrator", "KESTROM_ADMIN_PORT"), ("corvane", "KESTROM_CV_PORT"),
                           ("brenmoor", "KESTROM_BN_PORT")):
            self._start(name, self.ports[port])

    def _args(self, name: str) -> list[str]:
        return [str(self.programs / name)]

    def _start(self, name: str, port: int):
        err = open(self.folder / f"{name}.err", "w+b")
        try:
            proc = subprocess.Popen(self._args(name), cwd=self.folder, env=self.env,
                                    stdout=err, stderr=subprocess.STDOUT)
        except BaseException:
            err.close()
            raise
        self.procs.append((name, proc, err))
        # A fresh database is made first: a minute and more under the sanitizers on a loaded machine.
        waited = run_config("wait-listen", str(port), "300", str(proc.pid))
        wait_until(lambda: proc.poll() is not None or port_in_use(self.log.text()) or
                   LISTENING[name] in self.log.text(), 300)
        if proc.poll() is not None:
            time.sleep(0.2)  # its last log records may still be on their way
        if port_in_use(self.output(name) + self.log.text()):
            raise PortTaken(name)
        assert waited.returncode == 0, f"{name} does not listen on {port}: {self.output(name)}\n{self.log.text()}"

    def output(self, name: str) -> str:
        return (self.folder / f"{name}.err").read_bytes().decode("latin-1")

    def admin(self) -> admin_command.AdminSession:
        return admin_command.AdminSession("127.0.0.1", self.bn_port, "admin", ADMIN_PASSWORD, timeout=60)

    def stop(self, keep_log: bool = False) -> dict[str, int]:
        """Brenmoor, Corvane, Administrator, then the unit; each program's exit status."""
        codes = {}
        for name, proc, err in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
            try:
                codes[name] = proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                codes[name] = proc.wait()
            err.close()
        self.procs = []
        if self.sim is not None:
            self.sim.stop()
            self.sim.join(5)
        if not keep_log:
            self.log.close()
        return codes


def test_a_failed_start_stops_what_it_started(tmp_path):
    programs = tmp_path / "programs"
    programs.mkdir()
    for name in ("administrator", "corvane"):  # Brenmoor is missing
        (programs / name).symlink_to(BINARY_DIR / "bin" / name)
    (tmp_path / "station").mkdir()
    with pytest.raises(FileNotFoundError):
        System(tmp_path / "station", programs)
    left = [p for p in children_of(os.getpid())
            if os.path.exists(f"/proc/{p}/exe") and pathlib.Path(os.readlink(f"/proc/{p}/exe")).name in
            ("administrator", "corvane")]
    assert left == []


@pytest.fixture
def system(tmp_path):
    s = System(tmp_path)
    yield s
    s.stop()


def command(session: admin_command.AdminSession, inner: str, root: str) -> ET.Element:
    answer = session.command(inner)
    element = ET.fromstring(answer)
    assert element.tag == ADMIN_NS + "CommandResponse", answer
    children = list(element)
    assert children and children[0].tag == root, answer
    return children[0]


def create_provider(session: admin_command.AdminSession, name: str) -> str:
    """A new service provider; its id."""
    return command(session, f"<CreateServiceProvider><Name>{name}</Name></CreateServiceProvider>",
                   "ServiceProvider").get("id")


def create_service(session: admin_command.AdminSession, provider: str, name: str, kind: str, mime: str,
                   password: str, login: str | None = None) -> str:
    """An unscrambled service of the provider (kind "audio" or "data"; mime after
    "application/x-sonavex-std/"; its login its name unless given); its id."""
    return command(
        session,
        f"<CreateService><ServiceProviderID>{provider}</ServiceProviderID><Name>{name}</Name><Type>{kind}</Type>"
        f"<GenreID>0</GenreID><Mime>application/x-sonavex-std/{mime}</Mime><Login>{login or name}</Login>"
        f"<Pwd>{password}</Pwd><CaLevelName>None</CaLevelName></CreateService>", "Service").get("id")


def create_traffic_configuration(session: admin_command.AdminSession) -> str:
    """A data service "Traffic" (login traffic) on P3's RLS port 5001 in a new configuration; its id."""
    provider = create_provider(session, "Traffic House")
    service = create_service(session, provider, "Traffic", "data", "traffic", SERVICE_PASSWORD, login="traffic")
    return command(
        session,
        '<CreateConfiguration><Config name="Day" baseConfigID="2">'
        f'<Service id="{service}" type="data"><Stream id="0" size="1200" channel="3" '
        'qosName="Standard-Stream" rlsPort="5001"/></Service></Config></CreateConfiguration>',
        "Configuration").get("id")


def test_fed_data_service_reaches_the_unit_byte_exact(system, tmp_path):
    session = system.admin()
    try:
        config = create_traffic_configuration(session)
        assert command(session, f'<SelectConfiguration id="{config}" dynamic="no"/>', "Selected").text == "yes"
        assert command(session, "<CheckSynchronization/>", "Fault").findtext("faultstring").startswith(
            "Not synchronized")
        assert command(session, "<Synchronize/>", "Sync").text == "yes"
        assert command(session, "<CheckSynchronization/>", "Sync").text == "yes"
        active = command(session, '<GetConfiguration id="0"/>', "Configuration")
    finally:
        session.close()
    # The unit took the layout of the active configuration.
    assert {c.channel_no: c.fixed_size for c in system.unit.state.channels} == {1: 18272, 3: 4608}
    assert active.get("id") == config

    # The RLS layout of P3 (0-based channel 2) as Corvane was told it.
    data_size = active.find("Channels/Channel[@id='3']/DataSize")
    assert data_size is not None, ET.tostring(active)
    p3 = active.find("Channels/Channel[@id='3']")
    spec = tarvex_sim.ChannelSpec(2, int(p3.findtext("FixedSize")), int(data_size.findtext("PacketSize")),
                                  int(data_size.findtext("StreamSize")), int(data_size.findtext("TotalSize")))
    assert (spec.req_size, spec.packet_size, spec.stream_size, spec.total_size) == (4608, 0, 1200, 4608)
    system.specs[2] = system.sim.channels[2] = spec

    content = bytes(range(256)) * 8 + b"\x7e\x7d" * 300 + os.urandom(2000)
    source = tmp_path / "traffic.bin"
    source.write_bytes(content)
    password = tmp_path / "pw"
    password.write_text(SERVICE_PASSWORD + "\n")
    # Its login answer waits for a check of the hash the programs made, seconds under the
    # sanitizers and tens on a loaded machine: as long a wait as the other feeds of these tests.
    feed = subprocess.run([PYTHON, str(FEED), "--port", str(system.bn_port), "--login", "traffic",
                           "--password-file", str(password), "--timeout", "120", str(source)],
                          capture_output=True, text=True, timeout=300)
    assert feed.returncode == 0, feed.stderr

    def frames() -> list:
        report = system.sim.report
        snapshot = copy.copy(report)
        snapshot.responses = list(report.responses)
        decoded = tarvex_sim.decode(snapshot, system.specs)
        assert not decoded.missing
        return decoded, [f for ch, _, f in decoded.hdlc if ch == 2 and f.port == 5001]

    # The unit takes the data at the pace the machine allows: waited for while more of it arrives.
    arrived, moved = -1, time.monotonic()
    while time.monotonic() - moved < 60:
        payload = b"".join(f.payload for f in frames()[1])
        if payload == content:
            break
        if len(payload) > arrived:
            arrived, moved = len(payload), time.monotonic()
        time.sleep(0.2)
    else:
        decoded, got = frames()
        report = system.sim.report
        raise AssertionError(
            f"unit got {len(b''.join(f.payload for f in got))} of {len(content)} bytes, none more for 60 s; "
            f"specs {system.specs}; "
            f"registrations {report.registrations}; responses {len(report.responses)}; "
            f"hdlc {[(ch, f.port, len(f.payload)) for ch, _, f in decoded.hdlc][:20]}; errors {decoded.errors[:5]} "
            f"{report.errors[:5]}\n{system.log.text()[-20000:]}")
    decoded, got = frames()
    assert [f.seq for f in got] == list(range(1, len(got) + 1))
    assert not decoded.errors, decoded.errors[:5]

    # The feed's session is in the database: logged on, counted and logged off again.
    with sqlite3.connect(f"file:{system.folder / 'KESTROM_DB_2_0.db'}?mode=ro", uri=True) as db:
        rows = db.execute("SELECT s.active_session, s.total_bytes, s.logoff_time IS NOT NULL FROM session s "
                          "JOIN account a ON a.account_id = s.account_id WHERE a.login = 'traffic'").fetchall()
    assert rows, "no session row for the feed"
    assert rows[-1][0] == 0 and rows[-1][2] == 1, rows

    codes = system.stop()
    assert_ended_cleanly(system, codes)
    assert not [e for e in system.sim.report.errors if "deadline" not in e], system.sim.report.errors[:5]
    assert not system.unit.errors, system.unit.errors


def test_run_config_writes_the_embedded_defaults_and_keeps_edited_files(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROM_") or k in ("KESTROM_RUN_DIR",)}
    folder = tmp_path / "run"
    written = run_config("write", str(folder), env=env)
    assert written.returncode == 0, written.stderr
    kvb = ET.parse(folder / "kestromCfg.xml").getroot()
    assert kvb.tag == "KVB"
    assert kvb.find("Administrator").attrib == {"ip": "127.0.0.1", "port": "1600", "xPort": "1700"}
    assert kvb.find("CV").attrib == {"ip": "127.0.0.1", "port": "1000", "RLSLOGGING": "OFF"}
    assert kvb.find("BN").attrib == {"ip": "127.0.0.1", "port": "1010", "camPort": "1011"}
    assert kvb.find("Database").attrib == {"dataSource": "./KESTROM_DB_2_0.db", "catalog": "KESTROM_DB_2_0"}
    assert kvb.find("Tarvex").attrib == {"ip": "127.0.0.1", "protocol": "TCP", "port": "10000",
                                         "tcpPort": "10100", "ctrlPort": "8025"}
    log = ET.parse(folder / "loggerCfg.xml").getroot()
    assert log.tag == "Log" and log.attrib == {"ip": "127.0.0.1", "port": "1800"}
    assert sorted(e.get("name") for e in log.findall("Logger")) == ["Administrator", "Brenmoor", "Corvane", "Tavisk"]
    assert all(e.get("level") == "INFO" and e.get("exclusive") == "false" for e in log.findall("Logger"))
    # The console rewrites the first three Logger elements by position, after Server.
    assert [e.tag for e in log][0] == "Server"
    assert [e.get("name") for e in log.findall("Logger")] == ["Administrator", "Brenmoor", "Corvane", "Tavisk"]
    assert log.find("Server/LogDirectory").text == "logs" and log.find("Server/LogFileName").text == "kestrom.log"
    state = control_link.load_state(str(folder / "tarvex-unit.json"))
    assert state.current_mode == 2 and [c.channel_no for c in state.channels] == [1, 3]

    ports = run_config("ports", str(folder), env=env)
    assert ports.returncode == 0, ports.stderr
    assert dict(line.split("=") for line in ports.stdout.split()) == {
        "admin_port": "1600", "admin_xport": "1700", "cv_port": "1000", "bn_port": "1010", "cam_port": "1011",
        "tarvex_port": "10100", "tarvex_ctrl_port": "8025", "log_port": "1800", "admin_ip": "127.0.0.1",
        "cv_ip": "127.0.0.1", "bn_ip": "127.0.0.1"}

    # An operator's edited file stays; the one missing is written again.
    edited = (folder / "kestromCfg.xml").read_text().replace('port="1010"', 'port="1510"')
    (folder / "kestromCfg.xml").write_text(edited)
    (folder / "loggerCfg.xml").unlink()
    again = run_config("write", str(folder), env=env)
    assert again.returncode == 0, again.stderr
    assert (folder / "kestromCfg.xml").read_text() == edited
    assert (folder / "loggerCfg.xml").exists()
    assert "bn_port=1510" in run_config("ports", str(folder), env=env).stdout

    # A port that is none is refused by name, and nothing is written.
    bad = run_config("write", str(tmp_path / "other"), env=dict(env, KESTROM_BN_PORT="70000"))
    assert bad.returncode == 3 and "KESTROM_BN_PORT" in bad.stderr
    assert not (tmp_path / "other").exists()

    # The run command itself is well formed.
    assert subprocess.run(["bash", "-n", str(SOURCE_DIR / "scripts" / "run")]).returncode == 0


def test_programs_accept_the_written_configuration(system):
    """Each program read the files scripts/run writes: Administrator serves a login through
    Brenmoor, and Corvane, linked to Administrator, registered with the unit."""
    session = system.admin()
    try:
        build = command(session, "<GetDatabaseBuildInfo/>", "DatabaseBuildInfo")
        assert build.attrib == {"major": "3", "minor": "1", "revision": "0"}
    finally:
        session.close()
    assert wait_until(lambda: system.sim.report.connections >= 1, 30), system.log.text()
    codes = system.stop()
    assert_ended_cleanly(system, codes)


def malformed_commands(rng: random.Random, count: int) -> list[str]:
    """Commands of random shape, each broken at a random place inside it in one of the ways a
    parser sees at that byte: a stray '<', an end tag of another name, an attribute without quotes."""
    out = []
    for _ in range(count):
        names = [f"E{rng.randrange(1000)}" for _ in range(rng.randint(1, 5))]
        inner = "".join(f"<{n}>t{rng.randrange(100)}" for n in names) + "".join(f"</{n}>" for n in reversed(names))
        text = f'<admin:Command xmlns:admin="urn:admin"><CreateServiceProvider>{inner}</CreateServiceProvider>' \
               "</admin:Command>"
        kind = rng.choice(["stray", "end", "attribute"])
        if kind == "stray":
            at = rng.choice([m.end() for m in re.finditer(r">t", text)]) - 1
            text = text[:at] + "< " + text[at:]
        elif kind == "end":
            name = rng.choice(names)
            text = text.replace(f"</{name}>", f"</{name}x>", 1)
        else:
            name = rng.choice(names)
            text = text.replace(f"<{name}>", f"<{name} a=1>", 1)
        out.append(text)
    return out


def fault_of(answer: str) -> tuple[str | None, str | None, str | None]:
    """(name attribute, faultcode, faultstring) of a command answer."""
    root = ET.fromstring(answer)
    assert root.tag == ADMIN_NS + "CommandResponse", answer
    return root.get("name"), root.findtext("Fault/faultcode"), root.findtext("Fault/faultstring")


def test_a_command_that_cannot_run_gets_one_fault_on_the_command_port_and_through_the_relay(system):
    """Commands that are not well-formed, nested too deep or longer than Administrator takes: the
    same Fault, code and text, whether sent on Administrator's command port or through Brenmoor."""
    seed = random.randrange(1 << 30)
    deep = random.Random(seed + 1).randint(65, 400)
    cases = malformed_commands(random.Random(seed), 8) + [
        '<admin:Command xmlns:admin="urn:admin">' + "<a>" * deep + "</a>" * deep + "</admin:Command>",
        '<admin:Command xmlns:admin="urn:admin"><CreateServiceProvider><Name>' + "x" * (8 << 20) +
        "</Name></CreateServiceProvider></admin:Command>",
        "<Command><GetGenres/></Command>",
    ]
    answers = {}
    for direct in (True, False):
        port = system.ports["KESTROM_ADMIN_PORT"] if direct else system.bn_port
        session = admin_command.AdminSession("127.0.0.1", port, None if direct else "admin",
                                             None if direct else ADMIN_PASSWORD, direct=direct, timeout=120)
        try:
            got = []
            for text in cases:
                session._send(text if direct else f"<Sonavex-Envelope><Kestrom-Message>{text}</Kestrom-Message>"
                              "</Sonavex-Envelope>")
                answer = session._recv()
                if not direct:
                    start = answer.index("<Kestrom-Message>") + len("<Kestrom-Message>")
                    answer = answer[start:answer.rindex("</Kestrom-Message>")]
                got.append(fault_of(answer))
            # The session goes on after them.
            assert fault_of(session.command("<GetGenres/>"))[2] is None
        finally:
            session.close()
        answers[direct] = got
    context = f"seed {seed}, depth {deep}"
    assert answers[True] == answers[False], context
    for name, code, text in answers[True]:
        assert name is None and code == "-1" and text.startswith("COM Error:"), (context, text)
    texts = [text for _, _, text in answers[True]]
    assert all(t.startswith("COM Error:XML parse error: ") for t in texts[:8]), (context, texts)
    assert texts[8:] == ["COM Error:command nested deeper than 64 levels",
                         "COM Error:command longer than 8388608 bytes", "COM Error:no admin:Command element"], texts


def start_run(env: dict, err_path: pathlib.Path, rundir: pathlib.Path):
    """scripts/run on ports chosen here; on others when a parallel test took one of them first.
    Returns the run once it says it is up, its ports and its terminal file."""
    for _ in range(5):
        ports = {
            "KESTROM_ADMIN_PORT": free_port(), "KESTROM_ADMIN_XPORT": free_port(socket.SOCK_DGRAM),
            "KESTROM_CV_PORT": free_port(), "KESTROM_BN_PORT": free_port(),
            "KESTROM_CAM_PORT": free_port(socket.SOCK_DGRAM), "KESTROM_TARVEX_PORT": free_port(),
            "KESTROM_TARVEX_CTRL_PORT": free_port(socket.SOCK_DGRAM),
            "KESTROM_LOG_PORT": free_port(socket.SOCK_DGRAM),
        }
        err = open(err_path, "w+b")
        run = subprocess.Popen(["bash", str(SOURCE_DIR / "scripts" / "run")],
                               env=dict(env, **{k: str(v) for k, v in ports.items()}), stdout=err, stderr=err,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        wait_until(lambda: b"Ctrl-C stops everything" in err_path.read_bytes() or run.poll() is not None, 120, 0.2)

        def said() -> str:
            logs = "".join(p.read_bytes().decode("latin-1") for p in rundir.glob("logs/*") if p.is_file())
            return err_path.read_bytes().decode("latin-1") + logs

        if run.poll() is None and "Ctrl-C stops everything" in said() and not port_in_use(said()):
            return run, ports, err
        if run.poll() is None:
            run.send_signal(signal.SIGINT)
            try:
                run.wait(timeout=90)
            except subprocess.TimeoutExpired:
                run.kill()
                run.wait()
        err.close()
        assert port_in_use(said()), said()
        shutil.rmtree(rundir, ignore_errors=True)
    raise AssertionError("a port chosen for the run was taken 5 times")


def test_run_command_starts_everything_shows_the_first_password_and_ctrl_c_stops_it(tmp_path):
    """scripts/run on this build (no build of its own): the banner, the first admin password shown
    once on its terminal and nowhere in its files, a login with it, and Ctrl-C ending every
    process it started."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROM_INITIAL_") and k != "KESTROM_RUN_DIR"}
    # Another copy of the system runs on this machine and holds the default instance locks: this
    # one, in a folder of its own, must start all the same.
    xdg = tmp_path / "xdg"
    (xdg / "kestrom").mkdir(parents=True, mode=0o700)
    xdg.chmod(0o700)
    env.update(KESTROM_RUN_BUILD=str(BINARY_DIR), KESTROM_RUN_NO_BUILD="1", XDG_RUNTIME_DIR=str(xdg),
               KESTROM_RUN_DIR_WORK=str(tmp_path / "run"))
    held = []
    for name in ("AdministratorMutex", "CorvaneMutex", "BrenmoorMutex", "KestromNimbrel"):
        lock = open(xdg / "kestrom" / f"{name}.lock", "w")
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held.append(lock)
    err_path = tmp_path / "terminal"
    run, ports, err = start_run(env, err_path, tmp_path / "run")
    with err:
        try:
            terminal = err_path.read_bytes().decode("latin-1")
            m = re.search(r'first password of account "admin": (\S+)', terminal)
            assert m, terminal
            assert 'first password of account "ecmg"' in terminal
            password = m.group(1)
            children = children_of(run.pid)
            names = {pathlib.Path(os.readlink(f"/proc/{p}/exe")).name for p in children if os.path.exists(f"/proc/{p}")}
            assert {"administrator", "corvane", "brenmoor"} <= names, names
            assert len(children) == 5, children  # the logging service and the unit besides
            assert "nimbrel" in names, names

            session = admin_command.AdminSession("127.0.0.1", ports["KESTROM_BN_PORT"], "admin", password, timeout=60)
            try:
                command(session, "<GetServiceProviders/>", "ServiceProviders")
            finally:
                session.close()
        finally:
            run.send_signal(signal.SIGINT)
            try:
                code = run.wait(timeout=90)
            except subprocess.TimeoutExpired:
                run.kill()
                raise
        terminal = err_path.read_bytes().decode("latin-1")
    for lock in held:
        lock.close()
    assert code == 130, terminal
    assert "run: stopping brenmoor" in terminal
    # The instance locks followed the run folder.
    assert {p.name for p in (tmp_path / "run" / "locks").iterdir()} >= {
        "AdministratorMutex.lock", "CorvaneMutex.lock", "BrenmoorMutex.lock", "KestromNimbrel.lock"}
    assert not [p for p in children if os.path.exists(f"/proc/{p}")], terminal
    assert not SANITIZER_REPORT.search(terminal), terminal
    # The password was shown, never written down.
    for path in (tmp_path / "run").rglob("*"):
        if path.is_file() and path.suffix != ".db" and not path.name.startswith("KESTROM_DB"):
            assert password.encode() not in path.read_bytes(), path
    assert (tmp_path / "run" / "logs" / "kestrom.log").read_text().count("Brenmoor") > 0
