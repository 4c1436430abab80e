"""Peers of the corvane program for its end-to-end tests: a fake Administrator on the command
port, a fake broker opening pipes, a log receiver, and the working directory with both
configuration files. Written from the wire formats alone; shares nothing with the C++ side."""

from __future__ import annotations

import copy
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.environ.get("KESTROM_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BINARY_DIR = os.environ.get("KESTROM_BINARY_DIR", os.path.join(SOURCE_DIR, "build-test"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "tarvex"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "common"))

import kdecode  # noqa: E402
import tarvex_sim  # noqa: E402
from listen_ports import free_port  # noqa: E402

CORVANE = os.path.join(BINARY_DIR, "bin", "corvane")
ANSWER = b"<AdminConnResp><Version>2.0</Version></AdminConnResp>"


# Start-up under ASan hashes the fresh database's passwords slowly, and a loaded CI machine slows it
# further: waits for a program's start or end get this much, which costs nothing when it comes sooner.
START_LIMIT = 300.0


def wait_until(predicate, limit: float, step: float = 0.02) -> bool:
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def read_until_nul(sock: socket.socket, pending: bytearray, limit: float) -> bytes | None:
    """One NUL-ended message (without its NUL); None when the peer closed or time ran out."""
    end = time.monotonic() + limit
    while b"\0" not in pending:
        left = end - time.monotonic()
        if left <= 0:
            return None
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            continue
        try:
            data = sock.recv(65536)
        except OSError:
            return None
        if not data:
            return None
        pending += data
    i = pending.index(b"\0")
    msg = bytes(pending[:i])
    del pending[: i + 1]
    return msg


class LogReceiver:
    """Takes the program's log datagrams; each record's text follows the 176-byte header."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.records: list[str] = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self.sock.settimeout(0.1)
        while not self._stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.records.append(data[176:].decode("latin-1"))

    def has(self, text: str) -> bool:
        return any(text in r for r in list(self.records))

    def drops(self) -> int:
        """Records the kernel dropped at this receiver's full socket (a record a test misses may
        be one of them)."""
        with open("/proc/net/udp") as f:
            next(f)
            for line in f:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == self.port and fields[1].startswith("0100007F"):
                    return int(fields[12])
        return 0

    def close(self):
        self._stop = True
        self._thread.join(1)
        self.sock.close()


def configuration(channels) -> str:
    """channels: (id, packet, stream, total) each; the document Administrator sends."""
    s = '<Configuration id="1" mode="1" modeName="MP1"><Channels>'
    for cid, packet, stream, total in channels:
        s += (
            f'<Channel id="{cid}" name="P{cid}"><TotalSize>9000</TotalSize><MPASize>0</MPASize><SPSSize>0</SPSSize>'
            f"<DataSize><TotalSize>{total}</TotalSize><StreamSize>{stream}</StreamSize>"
            f"<PacketSize>{packet}</PacketSize></DataSize></Channel>"
        )
    return s + "</Channels></Configuration>"  # no Services list: every program its channels carry


class FakeAdministrator:
    """The command port: takes Corvane's introduction, answers it, sends the configuration."""

    def __init__(self, config_text: str | None, answer: bytes = ANSWER):
        self.config_text = config_text
        self.answer = answer
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.introductions: list[bytes] = []
        self.received: list[bytes] = []
        self.conn: socket.socket | None = None
        self._pending = bytearray()
        self._stop = False
        # The configuration sent on a new link and a test's command must not interleave.
        self._send_lock = threading.RLock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        # Like Administrator, it takes Corvane's link again whenever the last one ended.
        self.sock.settimeout(0.1)
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._pending = bytearray()
            msg = read_until_nul(conn, self._pending, 5)
            if msg is None:
                conn.close()
                continue
            # A test that waits for a new introduction sends on that link at once: the link is set before
            # the introduction is counted, and the test's command waits until the configuration is out.
            with self._send_lock:
                conn.sendall(self.answer + b"\0")
                self.conn = conn
                self.introductions.append(msg)
                if self.config_text is not None:
                    self.send_command("KvbConfig", self.config_text)
            self._serve(conn)

    def _serve(self, conn: socket.socket):
        """Records every message until the link ends (closed by either side)."""
        while not self._stop:
            try:
                ready, _, _ = select.select([conn], [], [], 0.1)
                data = conn.recv(65536) if ready else None
            except (OSError, ValueError):  # the test closed the link
                return
            if data == b"":
                conn.close()
                return
            if data:
                self._pending += data
                while b"\0" in self._pending:
                    i = self._pending.index(b"\0")
                    self.received.append(bytes(self._pending[:i]))
                    del self._pending[: i + 1]

    def send_command(self, name: str, inner: str = "", pieces: int = 1):
        data = f'<AdminCommand name="{name}">{inner}</AdminCommand>'.encode() + b"\0"
        step = max(1, len(data) // pieces)
        with self._send_lock:
            for i in range(0, len(data), step):
                self.conn.sendall(data[i : i + step])
                if pieces > 1:
                    time.sleep(0.02)

    def send_raw(self, data: bytes):
        with self._send_lock:
            self.conn.sendall(data)

    def close(self):
        self._stop = True
        self._thread.join(2)
        if self.conn:
            self.conn.close()
        self.sock.close()


def envelope(inner: str) -> bytes:
    return f"<Sonavex-Envelope><Kestrom-Message>{inner}</Kestrom-Message></Sonavex-Envelope>".encode()


def data_answer(payload: bytes, seq: int, port_offset: int | None = None, offset: int = 1,
                size: int | None = None) -> bytes:
    po = f' portNumOffset="{port_offset}"' if port_offset is not None else ""
    n = len(payload) if size is None else size
    head = envelope(
        f'<content:CommandResponse xmlns:content="urn:content" type="data"{po}>'
        f'<Binary size="{n}" seqNum="{seq}" offset="{offset}"/></content:CommandResponse>'
    )
    return head + b"\0" + b"\0" * (offset - 1) + payload


def key_answer(level: int, keys) -> bytes:
    """keys: (seq, alfn_expiration, cw bytes, ecm bytes) each."""
    body = "".join(
        f'<key seqNum="{s}" alfnExpiration="{a}" ecm="{e.hex()}" cw="{c.hex()}"/>' for s, a, c, e in keys
    )
    return envelope(
        f'<content:CommandResponse xmlns:content="urn:content" type="cainfo">'
        f'<cakeys noOfKeys="{len(keys)}" caLevel="{level}">{body}</cakeys></content:CommandResponse>'
    ) + b"\0"


def create_data_pipe(channel: int, bw: int, port: int, qos: str = "Standard-Packet", ca: bool = False,
                     level: int = 0) -> bytes:
    return (
        f'<CreateDataPipe type="data" genreID="0"><ca>{"true" if ca else "false"}</ca><caLevel>{level}</caLevel>'
        f"<DataConfig><ChannelID>{channel}</ChannelID><BW>{bw}</BW><Intrlv>0</Intrlv><Parity>0</Parity>"
        f"<Priority>1</Priority><qosType>{qos}</qosType><DestinationService>{port}</DestinationService>"
        f"</DataConfig></CreateDataPipe>"
    ).encode() + b"\0"


class FakeBrokerPipe:
    """One pipe into Corvane's listener as the broker opens it; answers each GetData with the next
    scripted answer (bytes, sent in `pieces` writes), then with empty answers."""

    def __init__(self, port: int, request: bytes, answers=(), pieces: int = 1, empty_seq: int | None = None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setblocking(True)
        self.request = request
        self.answers = list(answers)
        self.pieces = pieces
        self.empty_seq = empty_seq
        self.requests: list[bytes] = []
        self.first_reply: bytes | None = None
        self.closed = False
        self._pending = bytearray()
        self._stop = False
        self.sock.sendall(request)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _send(self, data: bytes):
        step = max(1, -(-len(data) // self.pieces))
        for i in range(0, len(data), step):
            self.sock.sendall(data[i : i + step])
            if self.pieces > 1:
                time.sleep(0.005)

    def _run(self):
        sent = 0
        while not self._stop:
            msg = read_until_nul(self.sock, self._pending, 0.1)
            if msg is None:
                if self._pending == b"" and self._peer_closed():
                    self.closed = True
                    return
                continue
            if self.first_reply is None:
                self.first_reply = msg
            if not msg.startswith(b"<GetData"):
                continue
            self.requests.append(msg)
            if self.answers:
                self._send(self.answers.pop(0))
                sent += 1
            else:
                seq = self.empty_seq if self.empty_seq is not None else sent
                self._send(data_answer(b"", seq))

    def _peer_closed(self) -> bool:
        r, _, _ = select.select([self.sock], [], [], 0)
        if not r:
            return False
        try:
            data = self.sock.recv(65536, socket.MSG_PEEK)
        except OSError:
            return True
        return data == b""

    def done(self) -> bool:
        return not self.answers

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()


def refused(port: int, request: bytes, pieces=None) -> bytes:
    """Sends a request (optionally in pieces) and returns all Corvane answered before closing."""
    # Corvane may build an audio encoder before it refuses: seconds under the sanitizers on a
    # loaded machine. Its own wait for a request is 2 s.
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        for part in pieces or [request]:
            s.sendall(part)
            time.sleep(0.02)
        out = b""
        s.settimeout(180)
        while True:
            data = s.recv(4096)
            if not data:
                return out
            out += data
    finally:
        s.close()


class Station:
    """A fresh working directory with both configuration files, and the corvane process in it."""

    def __init__(self, tmp_path, admin_port: int | None, tarvex_port: int | None = None, db: str | None = None,
                 omit: str | None = None, cv_port: int | None = None, log_level: str = "DEBUG1"):
        self.dir = str(tmp_path)
        self.run_dir = os.path.join(self.dir, "run")
        os.makedirs(self.run_dir, exist_ok=True)
        self.log = LogReceiver()
        # A port chosen outside the ephemeral range and claimed for this test process, never one
        # the kernel hands out: a client of another test that still calls at such a port after its
        # own program ended would reach this corvane.
        self.cv_port = cv_port if cv_port is not None else free_port()
        self.cam_port = free_port()
        db = db if db is not None else os.path.join(self.dir, "kestrom.db")
        elements = {
            "Tarvex": f'<Tarvex ip="127.0.0.1" port="10000" tcpPort="{tarvex_port or free_port()}" protocol="TCP"/>',
            "CV": f'<CV ip="127.0.0.1" port="{self.cv_port}"/>',
            "Administrator": f'<Administrator ip="127.0.0.1" port="{admin_port or free_port()}"/>',
            "Database": f'<Database dataSource="{db}" catalog="KESTROM"/>',
            "BN": f'<BN port="{free_port()}" camPort="{self.cam_port}"/>',
        }
        body = "".join(v for k, v in elements.items() if k != omit)
        with open(os.path.join(self.dir, "kestromCfg.xml"), "w") as f:
            f.write(f'<?xml version="1.0"?>\n<KVB>{body}</KVB>\n')
        with open(os.path.join(self.dir, "loggerCfg.xml"), "w") as f:
            f.write(
                f'<?xml version="1.0"?>\n<Log ip="127.0.0.1" port="{self.log.port}">\n'
                f'  <Logger name="Corvane" level="{log_level}" exclusive="false"/>\n</Log>\n'
            )
        self.proc: subprocess.Popen | None = None
        self._started_at = 0

    def start(self) -> subprocess.Popen:
        self._started_at = len(self.log.records)
        env = dict(os.environ, KESTROM_RUN_DIR=self.run_dir, KESTROM_INITIAL_ADMIN_PASSWORD="test-admin-pw",
                   KESTROM_INITIAL_ECMG_PASSWORD="test-ecmg-pw")
        self.proc = subprocess.Popen([CORVANE], cwd=self.dir, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        return self.proc

    def bound_port(self) -> int:
        """The port this corvane's listener announced in its log since its start; 0 until it did."""
        for r in self.log.records[self._started_at:]:
            m = re.search(r"Corvane listening for pipes on [0-9.]+:([0-9]+)", r)
            if m:
                return int(m.group(1))
        return 0

    def listening(self, limit: float = START_LIMIT) -> bool:
        # By its own word: a test connection would be a stranger on its pipe port, and another
        # program on the port would answer one as well.
        return wait_until(lambda: self.proc.poll() is None and self.bound_port() == self.cv_port, limit, 0.1)

    def lost_port(self) -> bool:
        """True when the pipe port the test gave was taken by another program before corvane bound it
        (a test that must fix the port starts again on a new one)."""
        wait_until(lambda: self.proc.poll() is not None, START_LIMIT)
        return self.log.has("the port is in use by another program") or self.log.has("Address already in use")

    def finish(self, limit: float = START_LIMIT) -> tuple[int, str]:
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            _, err = self.proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        return self.proc.returncode, err.decode("latin-1")

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.finish()
        self.log.close()


def snapshot_decode(sim, channels):
    """Decodes what the simulator has received so far."""
    report = copy.copy(sim.report)
    report.responses = list(sim.report.responses)
    return tarvex_sim.decode(report, channels)


class RunningStation:
    """The simulated Tarvex, a fake Administrator and corvane, started in that order. The simulator
    keeps asking until the test stops it, however slow the machine."""

    def __init__(self, tmp_path, channels, specs, frames: int = 100000, speed: float = 20.0, log_level: str = "DEBUG1"):
        self.specs = specs
        # On a chosen port: a test may restart the unit on it.
        self.sim = tarvex_sim.TarvexSim(port=free_port(), channels=specs, frames=frames, speed=speed,
                                        expect_channels=tuple(sorted(specs)), deadline=600)
        sim_port = self.sim.bind()
        self.sim.start()
        self.admin = FakeAdministrator(configuration(channels))
        self.station = Station(tmp_path, self.admin.port, sim_port, log_level=log_level)
        self.station.start()
        if not self.station.listening():
            _, err = self.station.finish()
            self.close()
            raise AssertionError(f"corvane did not start: {err}")

    def frames_on(self, port: int) -> list:
        return [f for _, _, f in snapshot_decode(self.sim, self.specs).hdlc if f.port == port]

    def wait_for_frames(self, port: int, count: int, limit: float = 30) -> list:
        got = []

        def enough():
            got[:] = self.frames_on(port)
            return len(got) >= count

        wait_until(enough, limit, 0.2)
        return got

    def close(self) -> tuple[int, str]:
        self.sim.stop()
        self.sim.join(5)
        code, err = self.station.finish() if self.station.proc else (0, "")
        self.admin.close()
        self.station.close()
        return code, err
