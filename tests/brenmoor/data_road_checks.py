"""The data road under load and faults, on 127.0.0.1: the real Brenmoor and Corvane between feeding
clients and the simulated Tarvex, Administrator played by fakes. The clients feed numbered records
(number, service, fixed content, CRC-32), and what the unit receives is taken apart by the
independent decoders and counted: lost, duplicated, reordered and corrupted records.

- Back-pressure: a client's "delivered" means taken by Corvane's bounded queue, and a large input
  does not grow Corvane.
- A Corvane restart during a feed loses at most what Corvane held at the kill, and the client is
  told.
- The soak: several services (one under conditional access) while Corvane and Brenmoor are each
  killed and restarted once and a client is killed in the middle of a message. It runs
  KESTROM_SOAK_SECONDS of feeding (default 30); a longer run by hand keeps every check (the faults
  come at the same fractions of the run), on the build scripts/test made:
    KESTROM_SOAK_SECONDS=1800 KESTROM_BINARY_DIR=$PWD/build-test /usr/bin/python3 -m pytest -q \
        tests/brenmoor/data_road_checks.py -k soak"""

from __future__ import annotations

import collections
import os
import pathlib
import socket
import struct
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
import zlib

import pytest

from conftest import BRENMOOR, FEED, PYTHON, SOURCE_DIR, FakeAdministrator, start_brenmoor_and_corvane, wait_for
from test_ca_e2e import activate_with_sig, set_ca_identifiers, update_ca

sys.path.insert(0, str(SOURCE_DIR / "tools" / "ecmg"))
sys.path.insert(0, str(SOURCE_DIR / "tools" / "brenmoor"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "corvane"))
import corvane_peers  # noqa: E402
import ecmg_peer  # noqa: E402
import feed_client  # noqa: E402

tarvex_sim = corvane_peers.tarvex_sim
kdecode = corvane_peers.kdecode

# Channel 3 (index 2): the services' stream part and the service information's packet part.
CHANNEL = (3, 400, 600, 1020)
SPEC = {2: tarvex_sim.ChannelSpec(2, 4000, 400, 600, 1020)}
SPEED = 10.0
BW = 120
RECORD = struct.Struct("<2sIH50sI")  # magic, number, service, content, CRC-32 of what precedes
MAGIC = b"R#"
RECLEN = RECORD.size
# The most a pipe holds beyond its low-water mark is one answer; the stream encoder holds up to a
# block. A loss at a Corvane restart must lie within this many of the last bytes delivered.
HELD_BOUND = 2 * BW + BW + 2 * CHANNEL[2] + 2 * RECLEN


def record(service: int, number: int) -> bytes:
    # The content has flag and escape bytes in it, so the framing's escaping is exercised.
    content = bytes((number * 7 + i * 13 + service) & 0xFF for i in range(50))
    head = struct.pack("<2sIH50s", MAGIC, number, service, content)
    return head + struct.pack("<I", zlib.crc32(head))


def parse_records(data: bytes, service: int) -> tuple[list[int], int, int]:
    """(numbers in order, records whose CRC holds but whose content is wrong, resynchronisations)."""
    numbers, wrong, resyncs = [], 0, 0
    pos = 0
    while pos + RECLEN <= len(data):
        magic, number, svc, content, crc = RECORD.unpack_from(data, pos)
        if magic == MAGIC and zlib.crc32(data[pos:pos + RECLEN - 4]) == crc:
            if svc != service or data[pos:pos + RECLEN] != record(service, number):
                wrong += 1
            numbers.append(number)
            pos += RECLEN
            continue
        # A record torn by a break: look for the next whole one.
        resyncs += 1
        nxt = data.find(MAGIC, pos + 1)
        while nxt >= 0 and not (nxt + RECLEN <= len(data) and
                                zlib.crc32(data[nxt:nxt + RECLEN - 4]) ==
                                struct.unpack_from("<I", data, nxt + RECLEN - 4)[0]):
            nxt = data.find(MAGIC, nxt + 1)
        if nxt < 0:
            break
        pos = nxt
    return numbers, wrong, resyncs


def settle(predicate, timeout: float, what: str):
    """wait_for for predicates that decode everything the unit received: once a second."""
    deadline = time.monotonic() + timeout
    while not (value := predicate()):
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(1.0)
    return value


def rss_kb(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Break:
    """Where a session ended: the records delivered in its last answers, and whether it was told."""

    def __init__(self, recent: list[tuple[int, int]], reason: str):
        self.recent = recent
        self.reason = reason  # "reported" (CloseSession from the broker), "closed", "cut" (ours)

    def covers(self, number: int, answers: int) -> bool:
        return any(first <= number <= last for first, last in self.recent[-answers:])


class Feeder(threading.Thread):
    """One service's client: answers every GetData with whole numbered records, logs in again
    after a session ends and goes on with the next record it has not delivered."""

    def __init__(self, road, login: str, password: str, service: int):
        super().__init__(daemon=True)
        self.road, self.login, self.password, self.service = road, login, password, service
        self.next = 0
        self.breaks: list[Break] = []
        self.sessions = 0
        self.cut_next = threading.Event()
        self.stopping = threading.Event()
        self.done = threading.Event()
        self.errors: list[str] = []

    def run(self):
        try:
            while not self.stopping.is_set():
                try:
                    if self.session():
                        break
                except (OSError, feed_client.SessionError, ET.ParseError) as e:
                    self.errors.append(f"{self.login}: {e}")
                time.sleep(0.3)
        finally:
            self.done.set()

    def session(self) -> bool:
        link = feed_client.Link("127.0.0.1", self.road.bn_port, 5.0)
        recent: list[tuple[int, int]] = []
        opened = False
        try:
            feed_client.login(link, self.login, self.password, "service")
            link.send(feed_client.ENVELOPE.format(
                f'<OpenSession serviceID="{self.service}"><Source protocol="Default"/></OpenSession>'))
            answer = link.receive()
            if answer is None or answer.get("result") != "ok":
                raise feed_client.SessionError("session refused")
            self.sessions += 1
            opened = True
            link.sock.settimeout(0.3)
            seq = 0
            while True:
                if self.stopping.is_set():
                    link.send(feed_client.CLOSE_SESSION)
                    return True
                try:
                    request = link.receive()
                except socket.timeout:
                    continue
                if request is None or request.tag == "CloseSession":
                    self.breaks.append(Break(recent, "closed" if request is None else "reported"))
                    return False
                get = request.find("GetData")
                if request.tag != "{urn:content}Command" or get is None:
                    continue
                expect = int(get.get("expectBW") or BW)
                count = max(1, expect // RECLEN)
                payload = b"".join(record(self.service, self.next + i) for i in range(count))
                text = feed_client.data_answer(seq & 0xFFFF, payload).encode() + b"\0"
                if self.cut_next.is_set():
                    # Killed in the middle of a message: half of it, then the connection resets.
                    self.cut_next.clear()
                    link.sock.sendall(text + payload[:len(payload) // 2])
                    link.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.breaks.append(Break(recent, "cut"))
                    return False
                link.sock.sendall(text + payload)
                recent.append((self.next, self.next + count - 1))
                self.next += count
                seq += 1
        except OSError:
            # A session that never opened delivered nothing: no break to account for.
            if opened:
                self.breaks.append(Break(recent, "closed"))
            raise
        finally:
            link.sock.close()


class Road:
    """Brenmoor and Corvane with fake Administrators, the simulated unit, an ECM generator."""

    def __init__(self, folder: pathlib.Path, db, ca: bool):
        self.folder, self.db = folder, db
        self.services: dict[str, tuple[int, int, str]] = {}  # login -> (service, port, password)
        plain = [("Traffic", "traffic1", "Road-pw-1", 101), ("Weather", "weather1", "Road-pw-3", 103)]
        for name, login, pw, port in plain:
            self.services[login] = (db.add_data_service(name, login, pw), port, pw)
        if ca:
            sid = db.add_data_service("Tickets", "tickets1", "Road-pw-2", ca="Premium")
            update_ca(db, sid, "Tickets", "tickets1", "Premium", "Subscribe for tickets")
            self.services["tickets1"] = (sid, 102, "Road-pw-2")
        activate_with_sig(db, [(sid, BW, port) for sid, port, _ in self.services.values()])
        if ca:
            set_ca_identifiers(db, self.services["tickets1"][0])
        self.ca = ca

        self.sim = tarvex_sim.TarvexSim(channels=SPEC, frames=10000000, speed=SPEED, expect_channels=(2,),
                                        deadline=3600, response_timeout=30.0)
        sim_port = self.sim.bind()
        self.sim.start()
        bn_dir = folder / "brenmoor"
        (bn_dir / "run").mkdir(parents=True)
        self.bn_admin = FakeAdministrator()
        cv_dir = folder / "corvane"
        cv_dir.mkdir()
        # Each run of Corvane introduces itself to an Administrator that serves it the layout.
        self.cv_admin = corvane_peers.FakeAdministrator(corvane_peers.configuration([CHANNEL]))

        def station(cv_port):
            self.cv_port = cv_port
            return corvane_peers.Station(cv_dir, self.cv_admin.port, sim_port, db=db.data_source, cv_port=cv_port,
                                         log_level="INFO")
        self.bn, self.cv = start_brenmoor_and_corvane(bn_dir, db, self.bn_admin.port, station)
        self.bn_port = self.bn.port
        self.cam_port = str(self.cv.cam_port)
        self.bn.wait_listening()
        wait_for(lambda: self.bn_admin.bn is not None, 10, "the heartbeat link")
        self.generators: list[ecmg_peer.EcmGenerator] = []
        if ca:
            self.start_generator()
        wait_for(lambda: self.sim.report.responses, 30, "the unit asking Corvane for frames")

    def start_corvane(self):
        # Each run of Corvane introduces itself to an Administrator that serves it the layout.
        if self.cv_admin:
            self.cv_admin.close()
        self.cv_admin = corvane_peers.FakeAdministrator(corvane_peers.configuration([CHANNEL]))
        cfg = pathlib.Path(self.cv.dir) / "kestromCfg.xml"
        root = ET.parse(cfg).getroot()
        root.find("Administrator").set("port", str(self.cv_admin.port))
        root.find("BN").set("camPort", self.cam_port)
        cfg.write_text('<?xml version="1.0"?>\n' + ET.tostring(root, encoding="unicode") + "\n")
        self.cv.start()
        assert self.cv.listening(), "corvane did not start"

    def kill_corvane(self):
        self.cv.proc.kill()
        self.cv.proc.communicate(timeout=20)

    def kill_brenmoor(self):
        self.bn_admin.bn = None
        self.bn.proc.kill()
        self.bn.proc.communicate(timeout=20)

    def start_brenmoor(self):
        env = dict(os.environ, KESTROM_RUN_DIR=str(self.bn.folder / "run"))
        self.bn.proc = subprocess.Popen([str(BRENMOOR)], cwd=self.bn.folder, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.bn.wait_listening(20)

    def start_generator(self):
        gen = ecmg_peer.EcmGenerator("127.0.0.1", self.bn_port, "ecmg", "Ecmg-pass1", log=lambda text: None)
        wait_for(lambda: self._try_connect(gen), 20, "the ECM generator's login")
        gen.start()
        self.generators.append(gen)

    @staticmethod
    def _try_connect(gen) -> bool:
        try:
            gen.connect(2.0)
            return True
        except (OSError, ConnectionError):
            return False

    def keys(self) -> dict[bytes, bytes]:
        return {bytes.fromhex(k.ecm): bytes.fromhex(k.cw) for g in self.generators for k in g.keys_for()}

    def payloads(self, port: int) -> tuple[bytes, list, list]:
        decoded = corvane_peers.snapshot_decode(self.sim, SPEC)
        keys = self.keys()
        data = bytearray()
        for ch, _, f in decoded.hdlc:
            if f.port != port:
                continue
            if f.type == 0x26:
                cw = keys.get(bytes(f.ecm))
                assert cw is not None, f"frame on port {port} under an ECM no generator issued"
                data += kdecode.descramble(cw, f.payload)
            else:
                data += f.payload
        return bytes(data), decoded.errors, decoded.resyncs

    def close(self) -> dict[str, int]:
        for g in self.generators:
            g.stop()
        self.sim.stop()
        self.sim.join(5)
        code_cv, err_cv = self.cv.finish()
        self.cv_admin.close()
        self.cv.close()
        code_bn = self.bn.stop()
        self.bn_admin.kill()
        return {"corvane": code_cv, "brenmoor": code_bn}


@pytest.fixture
def small_quarantine(monkeypatch):
    # Memory is judged by resident size: the sanitizer's quarantine of freed blocks (256 MB by
    # default) would grow it with any churn, leak or not.
    options = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (options + ":" if options else "") + "quarantine_size_mb=4")


def feeders(road: Road, logins) -> dict[str, Feeder]:
    out = {}
    for login in logins:
        sid, _, pw = road.services[login]
        out[login] = Feeder(road, login, pw, sid)
        out[login].start()
    return out


def count(road: Road, feeder: Feeder, port: int) -> dict:
    """Lost, duplicated, reordered and corrupted records of one service, and the losses that no
    break accounts for."""
    data, errors, resyncs = road.payloads(port)
    numbers, wrong, torn = parse_records(data, feeder.service)
    seen = collections.Counter(numbers)
    duplicated = sum(n - 1 for n in seen.values() if n > 1)
    reordered = sum(1 for a, b in zip(numbers, numbers[1:]) if b <= a)
    lost = [n for n in range(feeder.next) if n not in seen]
    return dict(numbers=numbers, lost=lost, duplicated=duplicated, reordered=reordered, corrupted=wrong,
                torn=torn, errors=errors, resyncs=resyncs)


def unexplained(lost: list[int], breaks: list[Break], answers: int, reasons: tuple) -> list[int]:
    return [n for n in lost if not any(b.reason in reasons and b.covers(n, answers) for b in breaks)]


def aired(road: Road, port: int, service: int) -> int:
    return len(parse_records(road.payloads(port)[0], service)[0])


def test_delivered_means_taken_by_corvanes_queue_and_memory_stays_flat(folder, db, small_quarantine, tmp_path):
    road = Road(folder, db, ca=False)
    try:
        sid, port, pw = road.services["traffic1"]
        env = dict(os.environ, KESTROM_PASSWORD=pw)
        # About 15 s on air: the client must not be done long before the air is.
        small = tmp_path / "small.bin"
        small.write_bytes(b"".join(record(sid, n) for n in range(1500)))
        started = time.monotonic()
        feed = subprocess.run([PYTHON, str(FEED), "--port", str(road.bn_port), "--login", "traffic1", str(small)],
                              env=env, capture_output=True, text=True, timeout=120)
        assert feed.returncode == 0, feed.stderr
        assert "all input delivered" in feed.stderr
        on_air = aired(road, port, sid)
        assert on_air * RECLEN >= small.stat().st_size - HELD_BOUND - 18432, \
            f"delivered after {time.monotonic() - started:.1f} s with {on_air} of 1500 records on air"
        settle(lambda: aired(road, port, sid) == 1500, 30, "the rest on air")

        # A large input (about 40 minutes on air) for some seconds: Corvane does not grow.
        large = tmp_path / "large.bin"
        with open(large, "wb") as f:
            block = b"".join(record(sid, n) for n in range(1000))
            for _ in range(250):
                f.write(block)
        feed = subprocess.Popen([PYTHON, str(FEED), "--port", str(road.bn_port), "--login", "traffic1", "--quiet",
                                 str(large)], env=env, stderr=subprocess.PIPE)
        try:
            time.sleep(3)
            first = rss_kb(road.cv.proc.pid)
            time.sleep(8)
            last = rss_kb(road.cv.proc.pid)
            assert feed.poll() is None, "the client was done with 15 MB within seconds"
        finally:
            feed.kill()
            feed.wait(10)
        assert last - first < 16 * 1024, f"corvane grew from {first} kB to {last} kB while fed"
    finally:
        codes = road.close()
    assert codes == {"corvane": 0, "brenmoor": 0}, codes


def test_a_corvane_restart_loses_only_what_it_held_and_the_client_is_told(folder, db):
    road = Road(folder, db, ca=False)
    try:
        feeds = feeders(road, ["traffic1", "weather1"])
        time.sleep(4)
        road.kill_corvane()
        road.start_corvane()
        wait_for(lambda: all(f.sessions >= 2 for f in feeds.values()), 30, "new sessions after the restart")
        time.sleep(4)
        for f in feeds.values():
            f.stopping.set()
        for f in feeds.values():
            assert f.done.wait(30), f.login
        time.sleep(2)
        for login, f in feeds.items():
            port = road.services[login][1]
            settle(lambda: len(count(road, f, port)["numbers"]) >= f.next - 40, 30, f"{login} on air")
            c = count(road, f, port)
            assert [b.reason for b in f.breaks] == ["reported"], (login, f.errors)
            assert c["duplicated"] == c["reordered"] == c["corrupted"] == 0, (login, c)
            # Lost: only records of the last answers before the restart, what Corvane held.
            answers = HELD_BOUND // BW + 2
            assert unexplained(c["lost"], f.breaks, answers, ("reported",)) == [], (login, c["lost"])
            # The unit found its RLS markers again once per stream of the channel, right away.
            assert c["torn"] <= 1, (login, c)
            assert max(collections.Counter((ch, st) for ch, st, _ in c["resyncs"]).values()) == 1, c["resyncs"]
            assert c["errors"] == [], (login, c["errors"][:5])
    finally:
        codes = road.close()
    assert codes["corvane"] == 0, codes


def test_soak_restarts_and_a_killed_client(folder, db, small_quarantine):
    seconds = float(os.environ.get("KESTROM_SOAK_SECONDS", "30"))
    road = Road(folder, db, ca=True)
    try:
        feeds = feeders(road, ["traffic1", "tickets1", "weather1"])
        start = time.monotonic()

        def at(fraction: float):
            time.sleep(max(0.0, start + fraction * seconds - time.monotonic()))

        at(0.15)
        feeds["weather1"].cut_next.set()
        at(0.3)
        road.kill_corvane()
        road.start_corvane()
        at(0.5)
        road.kill_brenmoor()
        for g in road.generators:
            g.stop()
        road.start_brenmoor()
        wait_for(lambda: road.bn_admin.bn is not None, 10, "the heartbeat link")
        road.start_generator()
        wait_for(lambda: all(f.sessions >= 3 for f in feeds.values()), 60, "sessions after both restarts")
        at(0.65)
        memory_then = {"corvane": rss_kb(road.cv.proc.pid), "brenmoor": rss_kb(road.bn.proc.pid)}
        at(1.0)
        memory_end = {"corvane": rss_kb(road.cv.proc.pid), "brenmoor": rss_kb(road.bn.proc.pid)}
        for f in feeds.values():
            f.stopping.set()
        for f in feeds.values():
            assert f.done.wait(30), f.login
        answers = HELD_BOUND // BW + 2
        for login, f in feeds.items():
            port = road.services[login][1]
            settle(lambda: len(count(road, f, port)["numbers"]) >= f.next - 40, 60, f"{login} on air")
            c = count(road, f, port)
            reasons = [b.reason for b in f.breaks]
            assert c["duplicated"] == c["reordered"] == c["corrupted"] == 0, (login, c)
            # Corvane's restart is reported to every client.
            assert "reported" in reasons, (login, reasons, f.errors)
            # Lost: at Corvane's restart what it held; at Brenmoor's the answer it was relaying;
            # at the killed client nothing (its cut answer is sent again).
            left = unexplained(c["lost"], f.breaks, answers, ("reported",))
            assert unexplained(left, f.breaks, 2, ("closed",)) == [], (login, c["lost"], reasons)
            assert c["errors"] == [], (login, c["errors"][:5])
            assert len(c["numbers"]) > 0
        assert "cut" in [b.reason for b in feeds["weather1"].breaks]
        # Brenmoor's restart ended the connections of the sessions open at the time.
        assert any("closed" in [b.reason for b in f.breaks] for f in feeds.values())
        for name in memory_end:
            assert memory_end[name] - memory_then[name] < 16 * 1024, (name, memory_then, memory_end)
    finally:
        codes = road.close()
    assert codes == {"corvane": 0, "brenmoor": 0}, codes
