"""Peers of Brenmoor's end-to-end tests on 127.0.0.1: the program itself in a fresh folder, the
product database through brenmoor_dbtool, and fake Administrator and Corvane that record what
they receive. Nothing here is shared with the C++ side."""

from __future__ import annotations

import hashlib
import os
import pathlib
import queue
import select
import socket
import subprocess
import sys
import threading
import time
import uuid
import xml.etree.ElementTree as ET

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("KESTROM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("KESTROM_BINARY_DIR", SOURCE_DIR / "build-test"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))
from listen_ports import free_port  # noqa: E402, F401 (the tests import it from here)

BRENMOOR = BINARY_DIR / "bin" / "brenmoor"
DBTOOL = BINARY_DIR / "tests" / "brenmoor" / "brenmoor_dbtool"
FEED = SOURCE_DIR / "tools" / "brenmoor" / "feed_client.py"
ADMIN_CLIENT = SOURCE_DIR / "tools" / "brenmoor" / "admin_client.py"
PYTHON = "/usr/bin/python3"

ADMIN_PASSWORD = "Adm1n-pass"
CONN_RESP = b"<AdminConnResp><Version>2.0</Version></AdminConnResp>\0"


def full_backlog_listener(fillers: list) -> socket.socket:
    """A listener whose backlog is full drops new connection requests, so a connect to it never
    completes; the connections that fill it are appended to fillers (the caller closes them)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    for _ in range(4):
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex(("127.0.0.1", port))
        fillers.append(f)
    time.sleep(0.2)
    return listener


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def envelope(inner: str) -> str:
    return f"<Sonavex-Envelope><Kestrom-Message>{inner}</Kestrom-Message></Sonavex-Envelope>"


# ---------------------------------------------------------------------------------------------
# Database


class Database:
    """The product database through brenmoor_dbtool: statements, session rows, events."""

    def __init__(self, backend: str, folder: pathlib.Path, created_cost: bool = False, hash_cost: int = 0):
        """created_cost: password hashes as slow as in a database the programs create (else cheap);
        hash_cost: of that many iterations instead."""
        self.backend = backend
        self.pg_name = None
        if backend == "sqlite":
            self.data_source, self.catalog = str(folder / "kestrom.db"), "kestrom"
        else:
            uri = os.environ.get("KESTROM_TEST_PG_URI")
            if not uri:
                pytest.fail("KESTROM_TEST_PG_URI is not set (scripts/test sets it)")
            self.pg_name = "bn_" + uuid.uuid4().hex[:16]
            if subprocess.run([str(DBTOOL), "pg-create", self.pg_name]).returncode != 0:
                pytest.fail("cannot create a PostgreSQL test database")
            self.data_source, self.catalog = uri, self.pg_name
        env = dict(os.environ, KESTROM_INITIAL_ADMIN_PASSWORD=ADMIN_PASSWORD,
                   KESTROM_INITIAL_ECMG_PASSWORD="Ecmg-pass1")
        cost = ["created-cost"] if created_cost else [f"cost={hash_cost}"] if hash_cost else []
        self.proc = subprocess.Popen([str(DBTOOL), "run", self.data_source, self.catalog] + cost, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        first = self.proc.stdout.readline().strip()
        assert first == "ready", first
        self.provider = None

    def run(self, statement: str) -> str:
        self.proc.stdin.write(statement + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().rstrip("\n")
        assert line.startswith("ok "), f"{statement[:80]}: {line}"
        return line[3:]

    def _rows(self, command: str) -> list[list[str]]:
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        rows = []
        while (line := self.proc.stdout.readline().rstrip("\n")) != "end":
            rows.append(line.split("|"))
        return rows

    def sessions(self) -> list[dict]:
        return [dict(account=int(r[0]), ip=r[1], key=r[2], active=int(r[3]), logged_off=r[4] == "1",
                     seq=int(r[5]), bytes=int(r[6])) for r in self._rows("sessions")]

    def status(self) -> dict[int, str]:
        return {int(r[0]): r[1] for r in self._rows("status")}

    def events(self) -> list[tuple[int, str]]:
        return [(int(r[0]), "|".join(r[1:])) for r in self._rows("events")]

    def add_data_service(self, name: str, login: str, password: str, ca: str = "not-used") -> int:
        if self.provider is None:
            self.provider = int(ET.fromstring(self.run("pr_add_ServiceProvider 'Test provider'")).get("id"))
        xml = (f"<CreateService><ServiceProviderID>{self.provider}</ServiceProviderID><Name>{name}</Name>"
               "<Type>data</Type><GenreID>0</GenreID><Mime>application/x-sonavex-std/traffic</Mime>"
               f"<Login>{login}</Login><Pwd>{password}</Pwd><CaLevelName>{ca}</CaLevelName></CreateService>")
        return int(ET.fromstring(self.run(f"pr_create_service '{xml}'")).get("id"))

    def add_audio_service(self, name: str, login: str, password: str) -> int:
        if self.provider is None:
            self.provider = int(ET.fromstring(self.run("pr_add_ServiceProvider 'Test provider'")).get("id"))
        xml = (f"<CreateService><ServiceProviderID>{self.provider}</ServiceProviderID><Name>{name}</Name>"
               "<Type>audio</Type><GenreID>0</GenreID><Mime>application/x-sonavex-std/audio/vqx</Mime>"
               f"<Login>{login}</Login><Pwd>{password}</Pwd><CaLevelName>not-used</CaLevelName></CreateService>")
        return int(ET.fromstring(self.run(f"pr_create_service '{xml}'")).get("id"))

    def activate_audio(self, service: int, core: int, enhanced: int = 0):
        """A configuration on base MP2 with one audio program: core on P1, enhanced on P3."""
        streams = f'<Stream id="0" size="{core}" channel="1"/>'
        if enhanced:
            streams += f'<Stream id="1" size="{enhanced}" channel="3"/>'
        answer = self.run(f"pr_create_configuration '<CreateConfiguration><Config name=\"audio\" baseConfigID=\"2\">"
                          f'<Service id="{service}" type="audio" progID="1">{streams}</Service>'
                          "</Config></CreateConfiguration>'")
        config = ET.fromstring(answer)
        assert config.tag == "Configuration", answer
        self.run(f"pr_activate_configuration {config.get('id')}, 'false'")

    def activate(self, services: list[tuple[int, int, int]], name: str = "test"):
        """A configuration on base MP2 with the data services (id, size, rls port) on channel 3."""
        streams = "".join(
            f'<Service id="{sid}" type="data"><Stream id="0" size="{size}" channel="3" qosName="Standard-Stream"'
            f' rlsPort="{port}"/></Service>' for sid, size, port in services)
        answer = self.run(f"pr_create_configuration '<CreateConfiguration><Config name=\"{name}\" baseConfigID=\"2\">"
                          f"{streams}</Config></CreateConfiguration>'")
        config = ET.fromstring(answer)
        assert config.tag == "Configuration", answer
        self.run(f"pr_activate_configuration {config.get('id')}, 'false'")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=20)
        if self.pg_name:
            subprocess.run([str(DBTOOL), "pg-drop", self.pg_name])


# ---------------------------------------------------------------------------------------------
# Fake peers


class NulReader:
    """NUL-ended documents (and envelope attachments) from one socket."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buffer = b""
        self.raw = bytearray()

    def _fill(self, timeout: float) -> bool:
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            raise TimeoutError("no data")
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            return False
        self.raw += chunk
        self.buffer += chunk
        return True

    def document(self, timeout: float = 10.0) -> bytes | None:
        deadline = time.monotonic() + timeout
        while b"\0" not in self.buffer:
            if not self._fill(max(0.0, deadline - time.monotonic())):
                rest, self.buffer = self.buffer.strip(), b""
                return rest or None
        text, _, self.buffer = self.buffer.partition(b"\0")
        return text.strip() or self.document(max(0.0, deadline - time.monotonic()))

    def bytes(self, size: int, timeout: float = 10.0) -> bytes:
        deadline = time.monotonic() + timeout
        while len(self.buffer) < size:
            if not self._fill(max(0.0, deadline - time.monotonic())):
                raise EOFError("closed inside an attachment")
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data


class FakeAdministrator:
    """Administrator's command port: the BN link (answers, records, can send commands) and the
    remote administration sessions (each command answered with an echo)."""

    def __init__(self, answer_work=True, answer_padding=0, behind_answer=b""):
        self.answer_padding = answer_padding  # bytes added to each command's answer
        self.behind_answer = behind_answer  # sent to Brenmoor in the same write as its connect answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.bn: socket.socket | None = None
        self.bn_reader: NulReader | None = None
        self.from_bn: queue.Queue = queue.Queue()
        self.commands: list[bytes] = []
        self.answer_work = answer_work
        self.sockets: list[socket.socket] = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.sockets.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        reader = NulReader(sock)
        try:
            intro = ET.fromstring(reader.document())
            kind = intro.get("clientType")
            if intro.tag != "AdminConnReq" or kind not in ("BN", "AdminClient"):
                sock.close()
                return
            if kind == "BN":
                self.bn, self.bn_reader = sock, reader
            sock.sendall(CONN_RESP + (self.behind_answer if kind == "BN" else b""))
            while (doc := reader.document(timeout=3600)) is not None:
                if kind == "BN":
                    self.from_bn.put(doc)
                    if self.answer_work and doc.startswith(b"<AdminWorkReq"):
                        sock.sendall(b'<AdminWorkRsp clientType="BN" action="SyncActiveServices" status="pass"/>\0')
                else:
                    self.commands.append(doc)
                    name = ET.fromstring(doc.replace(b"admin:", b"")).get("name", "")
                    pad = f"<Pad>{'p' * self.answer_padding}</Pad>" if self.answer_padding else ""
                    sock.sendall(f'<admin:CommandResponse xmlns:admin="urn:admin" name="{name}"><Echo>'
                                 f'{len(doc)}</Echo>{pad}</admin:CommandResponse>'.encode() + b"\0")
        except (OSError, TimeoutError, ET.ParseError):
            pass
        finally:
            # Closed here, not in kill(): a socket closed under a thread waiting on it has no
            # descriptor left for that thread's next select.
            sock.close()

    def expect(self, prefix: bytes, timeout: float = 10.0) -> bytes:
        deadline = time.monotonic() + timeout
        while True:
            try:
                doc = self.from_bn.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"Brenmoor sent no {prefix!r} within {timeout} s")
            if doc.startswith(prefix):
                return doc

    def drain(self):
        while not self.from_bn.empty():
            self.from_bn.get_nowait()

    def send(self, text: str):
        self.bn.sendall(text.encode() + b"\0")

    def _close_listener(self):
        # Closing alone leaves a socket that another thread waits in accept on still listening.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def stop_listening(self):
        self._close_listener()

    def kill(self):
        self._close_listener()
        # Shutting down wakes each serving thread with the end of its stream; it closes its socket.
        for s in self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Pipe:
    """One pipe Brenmoor opened: the request and everything the client's answers carried."""

    def __init__(self, request: bytes):
        self.request = ET.fromstring(request)
        self.raw = bytearray()      # every byte after CreateDataPipe, as relayed
        self.payload = hashlib.sha256()
        self.payload_bytes = 0
        self.answers = 0
        self.closed_by_client = False
        self.ended = threading.Event()
        self.sock = None


class FakeCorvane:
    """Corvane's pipe listener: accepts (or refuses with <Fail/>) each CreateDataPipe and pulls
    content with GetData until the client's CloseSession or the connection's end."""

    def __init__(self, refuse=False, after_close: bytes = b""):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.refuse = refuse
        self.after_close = after_close  # what it sends after the client's CloseSession, before it closes
        self.pipes: list[Pipe] = []
        self.requests: list[bytes] = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        reader = NulReader(sock)
        pipe = None
        try:
            request = reader.document()
            self.requests.append(request)
            if self.refuse:
                sock.sendall(b"<Fail/>\0")
                time.sleep(0.1)
                sock.close()
                return
            pipe = Pipe(request)
            pipe.sock = sock
            bw = pipe.request.findtext("DataConfig/BW") or "8192"
            get = f'<GetData expectBW="{bw}"><lastResult errorCode="0">NO ERROR</lastResult></GetData>'.encode() + b"\0"
            self.pipes.append(pipe)
            start = len(reader.raw)
            sock.sendall(get)  # the acceptance Brenmoor takes
            while True:
                doc = reader.document(timeout=3600)
                if doc is None:
                    break
                root = ET.fromstring(doc)
                message = root.find("Kestrom-Message")
                if message is not None and message.find("CloseSession") is not None:
                    pipe.closed_by_client = True
                    if self.after_close:
                        sock.sendall(self.after_close)
                    break
                binary = root.find(".//Binary")
                if binary is not None:
                    size = int(binary.get("size"))
                    data = reader.bytes(size)
                    pipe.payload.update(data)
                    pipe.payload_bytes += size
                pipe.answers += 1
                sock.sendall(get)
            pipe.raw = reader.raw[start:]
        except (OSError, TimeoutError, EOFError, ET.ParseError):
            pass
        finally:
            sock.close()
            if pipe is not None:
                pipe.ended.set()


# ---------------------------------------------------------------------------------------------
# Brenmoor


class LogSink:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.records = bytearray()
        self.arrivals: list[tuple[float, bytes]] = []   # (monotonic time, datagram) each
        self.sock.settimeout(0.2)
        self.running = True
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while self.running:
            try:
                data = self.sock.recv(70000)
                self.arrivals.append((time.monotonic(), data))
                self.records += data + b"\n"
            except socket.timeout:
                continue
            except OSError:
                return

    def clear(self):
        self.records = bytearray()
        self.arrivals = []

    def arrival(self, text: bytes) -> float | None:
        """When the first record holding text came; None if none did."""
        return next((t for t, data in list(self.arrivals) if text in data), None)

    def close(self):
        self.running = False
        self.sock.close()


class Brenmoor:
    # A port chosen here may be taken by a parallel test before Brenmoor binds it: such a start
    # is made again on new ports. Ports a test gives are its own business and never changed.
    STARTS = 5

    def __init__(self, folder: pathlib.Path, db: Database, admin_port: int, cv_port: int,
                 client_timeout_ms: int = 3000, bn_port: str | None = None, cam_port: int | None = None,
                 bn_ip: str | None = None, log_port: int | None = None, settle: bool = True):
        self.folder = folder
        self.ip = bn_ip if bn_ip is not None else "127.0.0.1"
        self.log = LogSink()
        self.said = ""
        for _ in range(self.STARTS):
            # A port given as a number is the one to reach it on (a restart on its old port).
            self.port = int(bn_port) if bn_port is not None and bn_port.isdigit() else free_port()
            port_text = bn_port if bn_port is not None else str(self.port)
            frame_port = self.cam_port = cam_port or free_port(socket.SOCK_DGRAM)
            ip_attribute = f'ip="{bn_ip}" ' if bn_ip is not None else ""
            (folder / "kestromCfg.xml").write_text(
                '<?xml version="1.0"?>\n<KVB>\n'
                f'  <Database dataSource="{db.data_source}" catalog="{db.catalog}"/>\n'
                f'  <BN {ip_attribute}port="{port_text}" camPort="{frame_port}" clientTimeoutMs="{client_timeout_ms}"/>\n'
                f'  <CV ip="127.0.0.1" port="{cv_port}"/>\n'
                f'  <Administrator ip="127.0.0.1" port="{admin_port}"/>\n'
                "</KVB>\n")
            (folder / "loggerCfg.xml").write_text(
                f'<?xml version="1.0"?>\n<Log ip="127.0.0.1" port="{log_port or self.log.port}">\n'
                '  <Logger name="Brenmoor" level="DEBUG3" exclusive="false"/>\n</Log>\n')
            env = dict(os.environ, KESTROM_RUN_DIR=str(folder / "run"))
            self.log.clear()
            self.started = time.monotonic()
            self.proc = subprocess.Popen([str(BRENMOOR)], cwd=folder, env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
            chosen = ([f"port {self.port}: "] if bn_port is None else []) + (
                [f"127.0.0.1:{frame_port}: "] if cam_port is None else [])
            # A start that waits on a silent peer (settle False) may never end: it is left to the test.
            # Records sent elsewhere (log_port) cannot be watched here: its standard error tells.
            if not settle:
                return
            if log_port is not None:
                if not self._ended_on_a_chosen_port(chosen):
                    return
            elif not self._lost_a_chosen_port(chosen):
                return
            self.proc.wait(timeout=60)
            self.proc.stdout.close()
            self.proc.stderr.close()

    def _lost_a_chosen_port(self, chosen: list[str]) -> bool:
        """Waits for the start to end one way or the other (running, or ended): True when a port
        chosen here was in use. A start that takes longer is left to the test."""
        taken = [f"{p}Address already in use".encode() for p in chosen]
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if any(t in self.log.records for t in taken):
                return True
            if b"Brenmoor running:" in self.log.records:
                return False
            if self.proc.poll() is not None:
                # Its last records may still be on their way.
                time.sleep(0.2)
                return any(t in self.log.records for t in taken)
            time.sleep(0.02)
        return False

    def _ended_on_a_chosen_port(self, chosen: list[str]) -> bool:
        """Waits until the client port answers or the start ends: True when it ended because a port
        chosen here was in use (what it said is kept for the test otherwise)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection((self.ip, self.port), timeout=0.2).close()
                return False
            except OSError:
                time.sleep(0.02)
        if self.proc.poll() is None:
            return False
        self.said = self.proc.stderr.read()
        return any(f"{p}Address already in use" in self.said for p in chosen)

    def wait_listening(self, timeout=10.0):
        def up():
            assert self.proc.poll() is None, f"brenmoor ended: {self.said or self.proc.stderr.read()}"
            try:
                socket.create_connection((self.ip, self.port), timeout=0.2).close()
                return True
            except OSError:
                return False
        wait_for(up, timeout, "Brenmoor's client port")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


def start_brenmoor_and_corvane(bn_dir: pathlib.Path, db: Database, admin_port: int, make_station, tries: int = 5):
    """Brenmoor, then the real Corvane (corvane_peers.Station from make_station(pipe port)) on the
    pipe port Brenmoor was given, with Brenmoor's frame-number port; each needs the other's port
    before it starts. Brenmoor makes its own start again when a port of its own was taken; when
    Corvane's pipe port was, both start again on new ports."""
    for _ in range(tries):
        cv_port = free_port()
        bn = Brenmoor(bn_dir, db, admin_port, cv_port)
        cam_port = ET.parse(bn_dir / "kestromCfg.xml").getroot().find("BN").get("camPort")
        cv = make_station(cv_port)
        cfg = pathlib.Path(cv.dir) / "kestromCfg.xml"
        cfg.write_text(cfg.read_text().replace(f'camPort="{cv.cam_port}"', f'camPort="{cam_port}"'))
        cv.cam_port = int(cam_port)
        cv.start()
        # Its own word, not a connection: another program listening on the port looks the same.
        wait_for(lambda: cv.proc.poll() is not None or cv.log.has("Corvane listening for pipes on"), 120,
                 "Corvane's start")
        if cv.proc.poll() is None and cv.listening():
            return bn, cv
        lost = cv.lost_port()
        _, err = cv.finish()
        cv.close()
        bn.stop()
        assert lost, f"corvane did not start: {err}"
    raise AssertionError(f"corvane found its pipe port taken {tries} times")


# A login answer waits for its password check. An unknown name is checked against a hash of
# Brenmoor's own cost, far above that of the test accounts (fast logins in tests): under the
# sanitizers that is a second of work, which a machine loaded several times over stretches to tens.
LOGIN_WAIT = 120.0


class Client:
    """A hand-driven client on the session protocol, for the cases the tools do not make."""

    # An answer that needs a password check may take seconds under the sanitizers on a loaded
    # machine: the waits are generous, and cost nothing when the answer comes sooner.
    def __init__(self, port: int, source: str = "127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
        self.reader = NulReader(self.sock)

    def send(self, inner: str, extra: bytes = b""):
        self.sock.sendall(envelope(inner).encode() + b"\0" + extra)

    def receive(self, timeout=30.0) -> ET.Element | None:
        doc = self.reader.document(timeout)
        if doc is None:
            return None
        body = ET.fromstring(doc).find("Kestrom-Message")
        return list(body)[0] if body is not None and len(body) else ET.Element("Empty")

    def login(self, name: str, password: str) -> ET.Element:
        self.send(f"<Login><Uid>{name}</Uid><Pwd>{password}</Pwd></Login>")
        return self.receive(LOGIN_WAIT)

    def closed(self, timeout=10.0) -> bool:
        """True when the peer closes within the time (messages before that are passed over)."""
        deadline = time.monotonic() + timeout
        try:
            while self.reader.document(max(0.0, deadline - time.monotonic())) is not None:
                pass
            return True
        except (TimeoutError, ConnectionResetError):
            return False

    def close(self):
        self.sock.close()


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "run").mkdir()
    return tmp_path


@pytest.fixture(params=["sqlite"])
def db(request, folder):
    database = Database(request.param, folder)
    yield database
    database.close()


class Station:
    """Brenmoor running on a database, beside a fake Administrator (its heartbeat link up) and Corvane."""

    def __init__(self, folder: pathlib.Path, db: Database):
        self.db = db
        self.admin = FakeAdministrator()
        self.corvane = FakeCorvane()
        self.bn = Brenmoor(folder, db, self.admin.port, self.corvane.port)
        self.bn.wait_listening()
        wait_for(lambda: self.admin.bn is not None, 10, "the heartbeat link")

    def end(self):
        ended_before = self.bn.proc.poll() is not None
        code = self.bn.stop()
        self.admin.kill()
        # A clean end: no crash, no sanitizer report (ASan ends with a non-zero code).
        if not ended_before:
            assert code == 0, self.bn.proc.stderr.read()


@pytest.fixture
def station(folder, db):
    """Two data services with accounts, a fake Administrator and Corvane, Brenmoor running."""
    svc1 = db.add_data_service("Traffic", "feeder1", "pass-one")
    svc2 = db.add_data_service("Weather", "feeder2", "pass-two")
    db.activate([(svc1, 1000, 101), (svc2, 500, 102)])
    s = Station(folder, db)
    s.svc1, s.svc2 = svc1, svc2
    yield s
    s.end()
