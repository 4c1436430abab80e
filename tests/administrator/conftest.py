"""Shared fixtures of Administrator's Python tests: the C++ harness as a child process, the
simulated Tarvex's control link, and fake Corvane and Brenmoor peers on 127.0.0.1."""

from __future__ import annotations

import os
import pathlib
import queue
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("KESTROM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("KESTROM_BINARY_DIR", SOURCE_DIR / "build-test"))
sys.path.insert(0, str(SOURCE_DIR / "tools" / "tarvex"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))

import control_link  # noqa: E402

HARNESS = BINARY_DIR / "tests" / "administrator" / "admin_harness"
PROGRAM = BINARY_DIR / "bin" / "administrator"


class Harness:
    """admin_harness: one command line in, one answer line out."""

    def __init__(self, cwd: pathlib.Path, env: dict | None = None):
        self.proc = subprocess.Popen([str(HARNESS)], cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self._lines: queue.Queue = queue.Queue()
        self.stderr: list[str] = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self._lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append), daemon=True).start()

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def send(self, command: str):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def answer(self, timeout: float = 20.0) -> str:
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"harness gave no answer within {timeout} s; stderr: {self.stderr[-20:]}")

    def call(self, command: str, timeout: float = 20.0) -> tuple[bool, int, str]:
        self.send(command)
        line = self.answer(timeout)
        status, _, rest = line.partition(" ")
        code, _, text = rest.partition(" ")
        assert status in ("ok", "fail"), line
        return status == "ok", int(code) if code.lstrip("-").isdigit() else 0, text.replace("\\n", "\n")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    run = tmp_path / "run"
    run.mkdir()
    monkeypatch.setenv("KESTROM_RUN_DIR", str(run))
    return tmp_path


@pytest.fixture
def harness(workdir):
    h = Harness(workdir)
    yield h
    h.close()
    # sanitizer reports (leaks, misuse) end the harness with a non-zero code
    assert h.proc.returncode == 0, "\n".join(h.stderr[-60:])


@pytest.fixture
def unit():
    links = []

    def make(state: control_link.UnitState | None = None) -> control_link.ControlLink:
        link = control_link.ControlLink(state or control_link.UnitState())
        link.start()
        links.append(link)
        return link

    yield make
    for link in links:
        link.stop()
        assert not link.errors, link.errors


class Peer:
    """A fake Corvane or Brenmoor on the command port: NUL-ended XML messages over TCP."""

    def __init__(self, port: int, client_type: str | None, connect_timeout: float = 5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=connect_timeout)
        self.buf = b""
        if client_type is not None:
            self.send(f'<AdminConnReq clientType="{client_type}"/>')

    def send(self, text: str | bytes):
        self.sock.sendall((text.encode() if isinstance(text, str) else text) + b"\0")

    def send_raw(self, data: bytes):
        self.sock.sendall(data)

    def recv(self, timeout: float = 10.0) -> str | None:
        """Next NUL-ended message; None when the peer closed."""
        deadline = time.monotonic() + timeout
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no message within {timeout} s (have {self.buf!r})")
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                continue
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        msg, _, self.buf = self.buf.partition(b"\0")
        return msg.decode()

    def closed_within(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.sock], [], [], max(0.0, deadline - time.monotonic()))
            if r:
                try:
                    data = self.sock.recv(65536)
                except ConnectionResetError:
                    return True
                if not data:
                    return True
                self.buf += data
        return False

    def close(self):
        self.sock.close()


class ServingPeer(Peer):
    """A peer that, once its hello is in, hands every further message to handle() on a thread of
    its own until the link closes."""

    def _start_serving(self):
        self.hello = self.recv()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                msg = self.recv(timeout=0.2)
            except AssertionError:
                continue
            except OSError:
                return
            if msg is None:
                return
            self.handle(msg)

    def handle(self, msg: str):
        raise NotImplementedError

    def close(self):
        self._stop.set()
        self._thread.join(2)
        super().close()


class FakeCorvane(ServingPeer):
    """Corvane's control thread: answers GetReady and IsReady, records every command with its time."""

    def __init__(self, port: int, answer: bool = True, answers: int = 1, delays: dict | None = None,
                 is_ready: bytes = b"<CvStatus>Ready</CvStatus>"):
        super().__init__(port, "CV")
        self.answer = answer
        self.is_ready = is_ready  # the answer to IsReady
        self.answers = answers  # how many times each command is answered
        self.delays = delays or {}  # command name -> seconds before answering
        self.answered: list[tuple[float, str]] = []
        self.log: list[tuple[float, str, str]] = []  # (time, command name, text)
        self._start_serving()

    def handle(self, msg: str):
        import xml.etree.ElementTree as ET
        name = ET.fromstring(msg).get("name", "")
        self.log.append((time.monotonic(), name, msg))
        if self.answer and name in ("GetReady", "IsReady"):
            time.sleep(self.delays.get(name, 0))
            self.answered.append((time.monotonic(), name))
            # several answers go out in one send, so they arrive together
            text = self.is_ready if name == "IsReady" else b"<CvStatus>Ready</CvStatus>"
            self.send_raw((text + b"\0") * self.answers)

    def commands(self) -> list[str]:
        return [name for _, name, _ in self.log]

    def wait_for(self, count: int, timeout: float = 10.0):
        deadline = time.monotonic() + timeout
        while len(self.log) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.commands()


class FakeBrenmoor(ServingPeer):
    """Brenmoor's heartbeat thread: answers GetReady, records AdminWorkRsp and commands."""

    def __init__(self, port: int, answer: bool = True):
        super().__init__(port, "BN")
        self.answer = answer
        self.log: list[tuple[float, str, str]] = []
        self._start_serving()

    def handle(self, msg: str):
        import xml.etree.ElementTree as ET
        root = ET.fromstring(msg)
        name = root.get("name", root.tag) if root.tag == "AdminCommand" else root.tag
        self.log.append((time.monotonic(), name, msg))
        if self.answer and name == "GetReady":
            self.send('<AdminCommandRsp clientType="BN" result="ok"/>')

    def work_request(self):
        self.send('<AdminWorkReq clientType="BN" action="SyncActiveServices"/>')

    def messages(self, name: str) -> list[str]:
        return [text for _, n, text in self.log if n == name]

    def wait_for(self, name: str, count: int = 1, timeout: float = 10.0) -> list[str]:
        deadline = time.monotonic() + timeout
        while len(self.messages(name)) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.messages(name)


# The seeded configuration: base MP3 with the main program on P1 and a supplemental program (core
# and enhanced stream) and a packet data service on P3.
SEED = [
    "core sql pr_create_service '<CreateService><ServiceProviderID>1</ServiceProviderID><Name>SPS1</Name>"
    "<Type>audio</Type><GenreID>5</GenreID><Mime>application/x-sonavex-std/audio/vqx</Mime><Login>sps1</Login>"
    "<Pwd>secret1</Pwd><CaLevelName>Basic</CaLevelName></CreateService>'",
    "core sql pr_create_service '<CreateService><ServiceProviderID>1</ServiceProviderID><Name>Traffic</Name>"
    "<Type>data</Type><GenreID>10</GenreID><Mime>application/x-sonavex-std/traffic</Mime><Login>traffic</Login>"
    "<Pwd>secret2</Pwd><CaLevelName>None</CaLevelName></CreateService>'",
    "core sql pr_create_configuration '<CreateConfiguration><Config name=\"Evening\" baseConfigID=\"3\">"
    "<Service id=\"1\" type=\"audio\" progID=\"0\"><Stream id=\"0\" size=\"16384\" channel=\"1\"/></Service>"
    "<Service id=\"3\" type=\"audio\" progID=\"1\"><Stream id=\"0\" size=\"4000\" channel=\"3\"/>"
    "<Stream id=\"1\" size=\"1000\" channel=\"3\"/></Service>"
    "<Service id=\"4\" type=\"data\"><Stream id=\"0\" size=\"2000\" channel=\"3\" qosName=\"Standard-Packet\" "
    "rlsPort=\"5001\"/></Service></Config></CreateConfiguration>'",
]

# Short waits so that every scenario runs in seconds.
FAST_TIMINGS = "core timings 20 3000 100 6000 3000 500"


def write_kestrom_cfg(folder: pathlib.Path, data_source: str = "./kestrom.db", tarvex_port: int = 9,
                      admin_port: str = "0", protocol: str = "TCP", extra: str = ""):
    (folder / "kestromCfg.xml").write_text(
        f'<KVB><Administrator ip="127.0.0.1" port="{admin_port}" xPort="0"/>'
        f'<Database dataSource="{data_source}" catalog=""/>'
        f'<Tarvex ip="127.0.0.1" ctrlPort="{tarvex_port}" protocol="{protocol}" port="10100"/>{extra}</KVB>')


def open_database(harness: Harness, data_source: str, seed: bool = True, activate: str | None = "1 0"):
    ok, _, text = harness.call(f"core open {data_source}")
    assert ok, text
    if seed:
        for line in SEED:
            ok, _, text = harness.call(line)
            assert ok and "Fault" not in text, text
    if activate:
        assert harness.call(f"core select {activate}")[2] == "<Selected>yes</Selected>"


def pg_data_source() -> str | None:
    """A fresh database on the test server of scripts/test, or None without one."""
    uri = os.environ.get("KESTROM_TEST_PG_URI")
    if not uri:
        return None
    import uuid
    name = "adm_" + uuid.uuid4().hex[:12]
    subprocess.run(["psql", uri, "-qc", f"CREATE DATABASE {name}"], check=True, capture_output=True)
    base, _, _ = uri.rpartition("/")
    query = ""
    if "?" in uri:
        query = "?" + uri.split("?", 1)[1]
    return f"{base}/{name}{query}"
