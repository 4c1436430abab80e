"""A running Administrator with its neighbours on 127.0.0.1: a log receiver (loggerCfg.xml), the
simulated Tarvex's control link, a fake Corvane link, Brenmoor (the real program, or a fake link),
and the tools' remote administration client."""

from __future__ import annotations

import os
import pathlib
import re
import select
import socket
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

SOURCE_DIR = pathlib.Path(os.environ.get("KESTROM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("KESTROM_BINARY_DIR", SOURCE_DIR / "build-test"))
sys.path.insert(0, str(SOURCE_DIR / "tools" / "tarvex"))
sys.path.insert(0, str(SOURCE_DIR / "tools" / "admin"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))

import admin_command  # noqa: E402
import control_link  # noqa: E402
from log_receiver import LogReceiver  # noqa: E402
from listen_ports import free_port  # noqa: E402

ADMIN_PROGRAM = BINARY_DIR / "bin" / "administrator"
BRENMOOR_PROGRAM = BINARY_DIR / "bin" / "brenmoor"
ADMIN_NS = "{urn:admin}"


class Link:
    """NUL-ended XML messages over TCP."""

    def __init__(self, port: int):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = b""

    def send(self, text: str | bytes):
        self.sock.sendall((text.encode() if isinstance(text, str) else text) + b"\0")

    def recv(self, timeout: float = 10.0) -> str | None:
        deadline = time.monotonic() + timeout
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no message within {timeout} s (have {self.buf[:200]!r})")
            r, _, _ = select.select([self.sock], [], [], left)
            if r:
                data = self.sock.recv(65536)
                if not data:
                    return None
                self.buf += data
        msg, _, self.buf = self.buf.partition(b"\0")
        return msg.decode()

    def close(self):
        self.sock.close()


class FakePeer(threading.Thread):
    """Corvane ("CV") or Brenmoor ("BN") on its link: records every message, answers GetReady and
    IsReady as the real programs do."""

    ANSWERS = {
        "CV": {"GetReady": "<CvStatus>Ready</CvStatus>", "IsReady": "<CvStatus>Ready</CvStatus>"},
        "BN": {"GetReady": '<AdminCommandRsp clientType="BN" result="ok"/>'},
    }

    def __init__(self, port: int, kind: str):
        super().__init__(daemon=True)
        self.kind = kind
        self.link = Link(port)
        self.link.send(f'<AdminConnReq clientType="{kind}"/>')
        self.messages: list[str] = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self.start()

    def run(self):
        while not self._stop.is_set():
            try:
                text = self.link.recv(timeout=3600)
            except (AssertionError, OSError):
                return
            if text is None:
                return
            with self._lock:
                self.messages.append(text)
            m = re.match(r'<AdminCommand name="(\w+)"', text)
            answer = self.ANSWERS[self.kind].get(m.group(1)) if m else None
            if answer:
                self.link.send(answer)

    def commands(self, name: str) -> list[str]:
        with self._lock:
            return [t for t in self.messages if t.startswith(f'<AdminCommand name="{name}"')]

    def wait_for(self, name: str, count: int = 1, timeout: float = 10.0) -> list[str]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.commands(name)
            if len(found) >= count:
                return found
            time.sleep(0.02)
        raise AssertionError(f"{self.kind} got {len(self.commands(name))} {name}, wanted {count}")

    def close(self):
        self._stop.set()
        self.link.close()


def answer_parts(answer: str) -> tuple[str | None, ET.Element | None]:
    """(name attribute, the one child) of an admin:CommandResponse."""
    root = ET.fromstring(answer)
    assert root.tag == ADMIN_NS + "CommandResponse", answer
    children = list(root)
    assert len(children) <= 1, answer
    return root.get("name"), (children[0] if children else None)


def write_logger_config(directory: pathlib.Path, port: int, component: str):
    (directory / "loggerCfg.xml").write_text(
        f'<?xml version="1.0"?>\n<Log ip="127.0.0.1" port="{port}">\n'
        f'  <Logger name="{component}" level="DEBUG3" exclusive="false"/>\n</Log>\n')


class Station:
    """Administrator on a fresh database with the simulated Tarvex and a fake Corvane; Brenmoor is
    the real program when via_brenmoor is set (the administration client then logs in there),
    otherwise a fake Brenmoor link and a client on the command port itself."""

    def __init__(self, workdir: pathlib.Path, unit_state: control_link.UnitState, admin_password: str,
                 via_brenmoor: bool = False):
        self.admin_password = admin_password
        self.via_brenmoor = via_brenmoor
        self.log = LogReceiver()
        self.unit = control_link.ControlLink(unit_state)
        self.unit.start()
        self.procs: list[subprocess.Popen] = []
        self.bn = None
        self.cv = None
        try:
            self._bring_up(workdir)
        except BaseException:
            # Whatever failed, nothing started here outlives the fixture.
            self.close()
            raise

    def _bring_up(self, workdir: pathlib.Path):
        admin_password = self.admin_password
        via_brenmoor = self.via_brenmoor
        run_dir = workdir / "run"
        run_dir.mkdir(exist_ok=True)
        self.env = dict(os.environ, KESTROM_RUN_DIR=str(run_dir), KESTROM_INITIAL_ADMIN_PASSWORD=admin_password)

        admin_dir = workdir / "admin"
        admin_dir.mkdir()
        (admin_dir / "kestromCfg.xml").write_text(
            '<?xml version="1.0"?>\n<KVB>\n'
            '  <Administrator ip="127.0.0.1" port="0" xPort="0"/>\n'
            '  <Database dataSource="(local)" catalog="KESTROM_TEST"/>\n'
            f'  <Tarvex ip="127.0.0.1" ctrlPort="{self.unit.port}" protocol="TCP"/>\n'
            "</KVB>\n")
        write_logger_config(admin_dir, self.log.port, "Administrator")
        self._start(ADMIN_PROGRAM, admin_dir)
        # Generous: start-up under ASan hashes the fresh database's passwords at their full cost,
        # which took over 120 s beside a loaded parallel run.
        m = self.log.wait_for(r"command port listening on 127\.0\.0\.1:(\d+)", timeout=300)
        self.port = int(m.group(1))
        self.cv = FakePeer(self.port, "CV")
        self.cv.wait_for("KvbConfig")

        if via_brenmoor:
            bn_dir = workdir / "bn"
            bn_dir.mkdir()
            write_logger_config(bn_dir, self.log.port, "Brenmoor")
            # Brenmoor's ports must be numbers: one chosen here may be taken by a parallel test
            # before Brenmoor binds it, and then the start is made again on new ones.
            for _ in range(5):
                self.bn_port, cam_port = free_port(), free_port(socket.SOCK_DGRAM)
                (bn_dir / "kestromCfg.xml").write_text(
                    '<?xml version="1.0"?>\n<KVB>\n'
                    f'  <BN port="{self.bn_port}" camPort="{cam_port}"/>\n'
                    f'  <CV ip="127.0.0.1" port="{free_port()}"/>\n'
                    f'  <Administrator ip="127.0.0.1" port="{self.port}"/>\n'
                    f'  <Database dataSource="{admin_dir / "KESTROM_TEST.db"}" catalog="KESTROM_TEST"/>\n'
                    "</KVB>\n")
                self._start(BRENMOOR_PROGRAM, bn_dir)
                started = self.log.wait_for(
                    rf"Brenmoor running:|(?:port {self.bn_port}|127\.0\.0\.1:{cam_port}): Address already in use", 120)
                if started.group(0).startswith("Brenmoor running"):
                    break
                self.procs.pop().wait(timeout=60)
        else:
            self.bn = FakePeer(self.port, "BN")
        self.log.wait_for("ADMIN BN Connect", timeout=120)

    def _start(self, program: pathlib.Path, cwd: pathlib.Path):
        self.procs.append(subprocess.Popen([str(program)], cwd=cwd, env=self.env, stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT))

    def client(self, password: str | None = None) -> admin_command.AdminSession:
        if not self.via_brenmoor:
            return admin_command.AdminSession("127.0.0.1", self.port, direct=True, timeout=60)
        deadline = time.monotonic() + 20
        while True:
            try:
                return admin_command.AdminSession("127.0.0.1", self.bn_port, "admin",
                                                  password or self.admin_password, timeout=60)
            except admin_command.SessionError as exc:
                # Brenmoor's listener may still be starting.
                if "cannot connect" not in str(exc) or time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def tool_args(self) -> list[str]:
        if self.via_brenmoor:
            return ["--port", str(self.bn_port)]
        return ["--port", str(self.port), "--direct"]

    def brenmoor_get_ready_count(self) -> int:
        if self.bn is not None:
            return len(self.bn.commands("GetReady"))
        return self.log.text().count("Started CHeartBeatThread::ProcessGetReady")

    def wait_ca_update(self, service_id: int):
        """The UpdateCaService that Brenmoor received for the service."""
        expected = ('<AdminCommand name="UpdateCaService">'
                    f'<Update serviceId="{service_id}" isCaChanged="true">ok</Update></AdminCommand>')
        if self.bn is not None:
            assert self.bn.wait_for("UpdateCaService")[-1] == expected
        else:
            self.log.wait_for(re.escape(expected))
            self.log.wait_for("Started CHeartBeatThread::ProcessUpdateCaService")

    def close(self):
        for peer in (self.cv, self.bn):
            if peer is not None:
                peer.close()
        self.outputs = []
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            self.outputs.append(proc.stdout.read().decode(errors="replace"))
            proc.stdout.close()
        self.unit.stop()
        self.log.close()


def bw(no: int, total: int, mpa: int, fixed: int) -> control_link.BwChannel:
    return control_link.BwChannel(no, total_size=total, mpa_size=mpa, fixed_size=fixed)


# The unit as MP2 expects it (P1 with the main program, P3 for the rest), and with P3 still empty.
MP2_IN_STEP = [bw(1, 18272, 16384, 18272), bw(3, 4608, 0, 4608)]
MP2_P3_EMPTY = [bw(1, 18272, 16384, 18272), bw(3, 0, 0, 0)]


def unit_state(channels, mode: int = 2) -> control_link.UnitState:
    return control_link.UnitState(version="2.3.0", current_mode=mode, dynamic=False,
                                  channels=[control_link.BwChannel(**vars(c)) for c in channels])

