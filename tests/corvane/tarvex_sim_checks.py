"""Checks of tarvex-sim itself: it must catch what a broken Corvane would send."""

import os
import pathlib
import socket
import struct
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("KESTROM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")), "tools", "tarvex"))

import tarvex_sim as ts  # noqa: E402


def body_for(ch, bc, alfn, mux_pdu=b"", record=None):
    record = record or [0] * 22
    payload = struct.pack("<II", 0, len(mux_pdu)) + mux_pdu + struct.pack("<II", 3, 88)
    payload += struct.pack("<22I", *record)
    return bytes([0, 0, ch, 3]) + struct.pack("<I", alfn) + bytes([bc]) + payload


def test_link_crc_check_value():
    assert ts.crc32_link(b"123456789") == 0xD63FA26B
    assert ts.crc32_link(b"") == 0xFFFFFFFF


@pytest.mark.parametrize(
    "name, body, error",
    [
        ("good", body_for(1, 2, 7, b"\x7e" * 5, [0] * 19 + [1, 0, 0]), None),
        ("empty", b"", None),
        ("short", b"\0" * 12, "short response body"),
        ("marker byte", bytes([0, 0, 1, 4]) + body_for(1, 2, 7)[4:], "bad response body header"),
        ("other alfn", body_for(1, 2, 8), "answers ch 1 alfn 7"),
        ("other channel", body_for(2, 2, 7), "answers ch 1 alfn 7"),
        ("length", body_for(1, 2, 7) + b"\0", "payload length"),
        ("record size", body_for(1, 2, 7).replace(struct.pack("<II", 3, 88), struct.pack("<II", 3, 80)),
         "frame record announced"),
        ("audio beyond PDU", body_for(1, 2, 7, b"ab", [0] * 18 + [3, 0, 0, 0]), "audio total"),
    ],
)
def test_response_bodies_are_checked(name, body, error):
    resp, err = ts.parse_response_body(body, (1, 2, 7, 4000))
    if error is None:
        assert err is None and resp is not None, name
    else:
        assert err is not None and error in err, (name, err)


class ScriptedCorvane:
    """Just enough of Corvane's TCP side to register and answer, optionally wrongly."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = b""

    def read(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def register(self, channels):
        self.sock.sendall(struct.pack("<III", ts.MSG_REGISTRATION, 100, 1))
        # As Corvane does: whatever the unit sent before the opening is dropped.
        time.sleep(0.15)
        self.sock.setblocking(False)
        try:
            while self.sock.recv(65536):
                pass
        except BlockingIOError:
            pass
        self.sock.setblocking(True)
        self.sock.settimeout(5)
        self.buf = b""
        for ch in channels:
            self.sock.sendall(struct.pack("<III", ts.MSG_REGISTRATION, ch, 0))
            reply = struct.unpack("<IIII", self.read(16))
            assert reply[0] == ts.MSG_REGISTRATION and reply[3] == 1

    def answer(self, fault=None, after=0.0):
        """Reads a request and answers it `after` seconds later."""
        header = struct.unpack("<IIIII", self.read(20))
        body = self.read(header[4])
        time.sleep(after)
        assert header[0] == ts.MSG_REQUEST and ts.crc32_link(body) == header[3]
        ch, bc, alfn, req = struct.unpack("<IIII", body)
        rbody = body_for(ch, bc, alfn, b"\x7e" * 10, [0] * 19 + [1, 0, 0])
        echo1, echo2 = header[1], header[2]
        crc = ts.crc32_link(rbody)
        if fault == "crc":
            crc ^= 1
        elif fault == "echo":
            echo2 ^= 0x100
        elif fault == "empty":
            rbody, crc = b"", 0xFFFFFFFF
        self.sock.sendall(struct.pack("<IIIII", ts.MSG_REQUEST, echo1, echo2, crc, len(rbody)) + rbody)
        return ch, bc, alfn, req


def test_tcp_run_flags_wrong_crc_and_echo_words():
    sim = ts.TarvexSim(channels=[ts.ChannelSpec(0, 3000)], frames=2, expect_channels=(0,), settle=0.05, deadline=20)
    port = sim.start()
    corvane = ScriptedCorvane(port)
    corvane.register([0])
    asked = [corvane.answer(fault={1: "crc", 2: "echo", 3: "empty"}.get(i)) for i in range(16)]
    report = sim.join(20)
    corvane.sock.close()
    assert [(a[1], a[2]) for a in asked] == [(bc, alfn) for alfn in (1, 2) for bc in range(0, 16, 2)]
    assert all(a[0] == 0 and a[3] == 3000 for a in asked)
    assert report.registrations == [[0]]
    assert len(report.ok_responses()) == 13
    assert len(report.empty_responses()) == 1
    assert any("CRC" in e for e in report.errors)
    assert any("echo words" in e for e in report.errors)


def test_a_new_registration_stops_the_requests_until_it_is_done():
    sim = ts.TarvexSim(channels=[ts.ChannelSpec(0), ts.ChannelSpec(1)], frames=1, settle=0.05, deadline=20)
    port = sim.start()
    corvane = ScriptedCorvane(port)
    corvane.register([0])
    first = corvane.answer()
    corvane.register([0, 1])  # the sim drops what it asked before and waits for the new set
    time.sleep(0.2)
    rest = []
    try:
        corvane.sock.settimeout(2)
        while True:
            rest.append(corvane.answer())
    except (EOFError, socket.timeout, OSError):
        pass
    report = sim.join(20)
    assert first[:3] == (0, 0, 1)
    assert report.registrations == [[0], [0, 1]]
    assert {a[0] for a in rest} == {0, 1}


def test_a_hold_asks_nothing_until_the_named_channels_are_registered():
    sim = ts.TarvexSim(channels=[ts.ChannelSpec(0), ts.ChannelSpec(1)], frames=2, hold_after=1, hold_until=(0, 1),
                       settle=0.05, deadline=20)
    port = sim.start()
    corvane = ScriptedCorvane(port)
    corvane.register([0])
    first = [corvane.answer() for _ in range(8)]
    corvane.sock.settimeout(0.5)
    with pytest.raises(socket.timeout):
        corvane.read(20)
    corvane.register([0, 1])
    rest = [corvane.answer() for _ in range(16)]
    report = sim.join(20)
    corvane.sock.close()
    assert [(a[0], a[2]) for a in first] == [(0, 1)] * 8
    assert sorted((a[0], a[1], a[2]) for a in rest) == [(ch, bc, 2) for ch in (0, 1) for bc in range(0, 16, 2)]
    assert report.registrations == [[0], [0, 1]]
    assert report.errors == []


@pytest.mark.parametrize("ending", ["answered, taken late", "never answered", "link closed"])
def test_settled_waits_until_every_request_asked_is_answered_and_counted_or_given_up(ending):
    """Corvane tells its clients what went on air once a response has left; the unit takes it
    when its reader gets to it. A count read once settled includes every answer sent before."""
    reached, release = threading.Event(), threading.Event()

    def reader_behind(resp):
        reached.set()
        release.wait(20)

    # One request in all, so that nothing asked later blurs what the wait covers.
    sim = ts.TarvexSim(channels=[ts.ChannelSpec(0, 3000)], frames=1, block_counts=(0,), expect_channels=(0,),
                       settle=0.05, response_timeout=0.5, deadline=20, on_response=reader_behind)
    port = sim.start()
    corvane = ScriptedCorvane(port)
    try:
        corvane.register([0])
        if ending == "answered, taken late":
            corvane.answer()
            assert reached.wait(20)
            # Sent, but not yet counted by the unit.
            assert not sim.wait_settled(0.3)
            assert sim.report.ok_responses() == []
            release.set()
            assert sim.wait_settled(20)
            assert len(sim.report.ok_responses()) == 1 and sim.report.errors == []
        else:
            corvane.read(20 + 16)  # the request, left unanswered
            if ending == "link closed":
                corvane.sock.close()
            assert sim.wait_settled(20)
            assert sim.report.ok_responses() == [] and sim.report.unanswered == 1
            if ending == "never answered":
                assert sim.report.errors[0].startswith("no response to ch 0 alfn 1 bc 0")
    finally:
        release.set()
        sim.stop()
        corvane.sock.close()
        sim.join(20)


def test_udp_run_takes_the_announced_address():
    sim = ts.TarvexSim(protocol="udp", channels=[ts.ChannelSpec(0)], frames=1, expect_channels=(0,), settle=0.05,
                       deadline=20)
    port = sim.start()
    me = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    me.bind(("127.0.0.1", 0))
    me.settimeout(3)
    my_port = me.getsockname()[1]
    for ch, flag in ((100, 1), (0, 0)):
        me.sendto(bytes([0, 1, ch, flag]) + struct.pack("<H", my_port) + b"127.0.0.1\0", ("127.0.0.1", port))
    for _ in range(8):
        req, addr = me.recvfrom(512)
        ch, bc, alfn, _ = struct.unpack("<IIII", req)
        me.sendto(body_for(ch, bc, alfn, b"\x7e" * 4, [0] * 19 + [1, 0, 0]), ("127.0.0.1", port))
    report = sim.join(20)
    assert report.errors == []
    assert report.registrations == [[0]]
    assert len(report.ok_responses()) == 8


def test_real_time_pacing_spreads_the_blocks():
    # At speed 8 one frame number lasts 1.486 / 8 s; its eight blocks cannot come faster.
    sim = ts.TarvexSim(channels=[ts.ChannelSpec(0)], frames=2, speed=8.0, expect_channels=(0,), settle=0.05,
                       deadline=20)
    port = sim.start()
    corvane = ScriptedCorvane(port)
    corvane.register([0])
    t0 = time.monotonic()
    for _ in range(16):
        corvane.answer()
    elapsed = time.monotonic() - t0
    sim.join(20)
    assert elapsed >= 15 * ts.BLOCK_PERIOD_S / 8.0 * 0.9


def test_further_datagram_services_run_beside_the_frame_link():
    sim = ts.TarvexSim(channels=[ts.ChannelSpec(0)], frames=0, deadline=2)
    got = []
    port = sim.add_datagram_service(0, lambda data, addr, sock: (got.append(data), sock.sendto(b"ok", addr)))
    sim.start()
    me = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    me.settimeout(3)
    me.sendto(b"hello", ("127.0.0.1", port))
    assert me.recvfrom(16)[0] == b"ok"
    sim.stop()
    sim.join(5)
    assert got == [b"hello"]


@pytest.mark.parametrize("mode, once", [(2, 0), (5, 1), (4, None), (None, None)])
def test_the_primary_channel_of_the_mode_is_asked_once_per_frame_number(mode, once):
    # P1 in MP1 to MP3 and P2 in MP5 and MP6 count their sizes per frame number: one request at
    # block count 0; every other channel at all eight block counts.
    sim = ts.TarvexSim(channels=[ts.ChannelSpec(0), ts.ChannelSpec(1)], frames=2, mode=mode,
                       expect_channels=(0, 1), settle=0.05, deadline=20)
    port = sim.start()
    corvane = ScriptedCorvane(port)
    corvane.register([0, 1])
    expected = [(ch, bc, alfn) for alfn in (1, 2) for bc in range(0, 16, 2) for ch in (0, 1)
                if ch != once or bc == 0]
    asked = [corvane.answer()[:3] for _ in expected]
    report = sim.join(20)
    corvane.sock.close()
    assert sorted(asked, key=lambda a: (a[2], a[1], a[0])) == expected
    assert report.errors == []


class FakePdu:
    """What the unit's pace reads of a core PDU of program 1 (mode 0: sequence modulo 2)."""

    def __init__(self, seq: int, counter: int, packets: int = 33, length: int = 9200, cont_last: bool = True):
        self.opcodes = {2: (1, 0)}
        self.seq, self.packet_counter, self.packets = seq, counter, [b"x" * 281] * packets
        self.cont_first, self.cont_last, self.length, self.codec_mode, self.stream = False, cont_last, length, 0, 0


class Program:
    """The PDUs one pipe's builder makes: counters that run on from PDU to PDU."""

    def __init__(self, seq: int = 0):
        self.seq, self.counter = seq, 0

    def next(self, **kw) -> FakePdu:
        self.seq = (self.seq + 1) % 2
        pdu = FakePdu(self.seq, self.counter, **kw)
        self.counter = (self.counter + len(pdu.packets)) % 64
        return pdu


def test_a_program_that_runs_dry_after_it_started_is_an_underrun():
    pace = ts.AudioPace()
    one = Program()
    # Program 1 on P2 from its first PDU; two requests without it, then it comes back: one underrun.
    for alfn, pdus in enumerate([[], [one.next()], [one.next()], [], [], [one.next()], [one.next()]], start=10):
        pace.take(1, alfn, 0, pdus)
    # Requests on another channel say nothing about program 1.
    pace.take(2, 17, 0, [])
    assert pace.underruns == ["underrun: program 1 on P2: 2 requests without its PDU, from alfn 13 bc 0 "
                              "to alfn 15 bc 0"]
    assert pace.programs[1]["missed"] == 2 and pace.programs[1]["pdus"] == 4
    # A program that ends leaves a gap that never closes: no underrun.
    for alfn in range(18, 22):
        pace.take(1, alfn, 0, [])
    assert len(pace.underruns) == 1
    # A new configuration starts afresh: its first PDU after the gap is no underrun either.
    pace.reset()
    pace.take(1, 30, 0, [Program().next()])
    assert len(pace.underruns) == 1


@pytest.mark.parametrize("last", ["short", "full"])
def test_silence_between_two_programs_is_no_underrun(last):
    """The first program ends with its final, short PDU (or, by chance, a full one); requests follow
    without a PDU; the second program's builder starts its counters afresh: no underrun."""
    logs = []
    pace = ts.AudioPace(log=logs.append)
    first, second = Program(), Program(seq=1)  # the second's counters do not run on from the first's
    alfn = 10
    for _ in range(3):
        pace.take(1, alfn, 0, [first.next()])
        alfn += 1
    if last == "short":
        pace.take(1, alfn, 0, [first.next(packets=20, length=5600, cont_last=False)])
    else:
        pace.take(1, alfn, 0, [first.next(cont_last=False)])
    for alfn in range(alfn + 1, alfn + 8):
        pace.take(1, alfn, 0, [])
    for alfn in range(alfn + 1, alfn + 4):
        pace.take(1, alfn, 0, [second.next()])
    assert pace.underruns == []
    assert any(("end of program 1" if last == "short" else "a new program starts") in t for t in logs), logs
    # The second program runs dry in its turn: that is an underrun again.
    pace.take(1, alfn + 1, 0, [])
    pace.take(1, alfn + 2, 0, [second.next()])
    assert len(pace.underruns) == 1



def test_a_program_that_stops_without_its_final_pdu_is_cut_short():
    """The link to Corvane ends, or a new pipe's program starts, right after a full PDU of a
    running program: an error line each, not the program's end. After its final short PDU, or
    after requests without it (a last PDU that happened to be full), neither is a cut."""
    logs = []
    pace = ts.AudioPace(log=logs.append)
    one = Program()
    for alfn in range(10, 13):
        pace.take(1, alfn, 0, [one.next()])
    assert pace.end_of_link() == ["error: program 1 on P2 cut short: the link to Corvane ended after its PDU at "
                                  "alfn 12 bc 0, which was not its final short one (3 PDUs on air)"]
    assert pace.programs[1]["cuts"] == 1 and logs[-1] == pace.cut_short[-1]
    # Said once: the link coming back and ending again finds nothing on air.
    assert pace.end_of_link() == []
    two = Program(seq=1)
    for alfn in range(20, 23):
        pace.take(1, alfn, 0, [two.next()])
    three = Program()
    pace.take(1, 23, 0, [three.next()])
    assert len(pace.cut_short) == 2 and "a new program started at alfn 23 bc 0" in pace.cut_short[-1]
    # A final short PDU ends the program; a full one followed by requests without it does too.
    pace.take(1, 24, 0, [three.next(packets=20, length=5600, cont_last=False)])
    assert pace.end_of_link() == []
    four = Program(seq=1)
    pace.take(1, 30, 0, [four.next()])
    pace.take(1, 31, 0, [four.next(cont_last=False)])
    pace.take(1, 32, 0, [])
    assert pace.end_of_link() == [] and len(pace.cut_short) == 2
    assert pace.underruns == []


def test_an_answer_to_a_request_the_unit_gave_up_on_is_late_and_takes_no_later_request():
    sim = ts.TarvexSim(channels=[ts.ChannelSpec(0, 3000)], frames=2, block_counts=(0,), expect_channels=(0,),
                       settle=0.05, response_timeout=1.5, deadline=20)
    port = sim.start()
    corvane = ScriptedCorvane(port)
    try:
        corvane.register([0])
        # The first request waits past the unit's time: it asks the next, then both are answered. The unit's
        # time leaves the prompt answer to the next request room on a loaded machine.
        header = corvane.read(20 + 16)
        time.sleep(2.0)
        late = struct.unpack("<IIIII", header[:20])
        body = body_for(0, 0, 1, b"\x7e" * 10, [0] * 19 + [1, 0, 0])
        corvane.sock.sendall(struct.pack("<IIIII", ts.MSG_REQUEST, late[1], late[2], ts.crc32_link(body), len(body))
                             + body)
        assert corvane.answer()[:3] == (0, 0, 2)
        report = sim.join(20)
    finally:
        corvane.sock.close()
    assert report.late == 1
    assert [(r.alfn, r.empty) for r in report.responses] == [(2, False)]
    # What the late answer carried is told: none of it went on air.
    assert report.errors == ["no response to ch 0 alfn 1 bc 0",
                             "late answer to ch 0 alfn 1 bc 0: 10 RLS bytes not on air"]


@pytest.mark.parametrize("answered, read, late", [
    (0.3, 1.6, False),  # in the unit's time, read by a loop held past it
    (1.3, 1.4, True),  # after the unit's time, read at once
])
def test_an_answer_is_judged_by_when_it_came_not_by_when_the_loop_read_it(answered, read, late):
    """The unit waits one second. Its loop is held (a starved thread) in the first channel's answer
    while the second channel's comes; seconds from the second request: when its answer is sent, and
    when the loop goes on."""
    release = threading.Event()

    def held_in_first(resp):
        if resp.ch == 0:
            release.wait(20)

    sim = ts.TarvexSim(channels=[ts.ChannelSpec(0, 3000), ts.ChannelSpec(1, 3000)], frames=1, block_counts=(0,),
                       expect_channels=(0, 1), settle=0.05, response_timeout=1.0, deadline=20,
                       on_response=held_in_first)
    port = sim.start()
    corvane = ScriptedCorvane(port)
    try:
        corvane.register([0, 1])
        assert corvane.answer()[0] == 0
        asked = time.monotonic()
        assert corvane.answer(after=answered)[0] == 1
        time.sleep(max(0.0, asked + read - time.monotonic()))
        release.set()
        report = sim.join(20)
    finally:
        release.set()
        sim.stop()
        corvane.sock.close()
    assert report.late == (1 if late else 0)
    assert [r.ch for r in report.ok_responses()] == ([0] if late else [0, 1])
    assert report.errors == (["no response to ch 1 alfn 1 bc 0", "late answer to ch 1 alfn 1 bc 0: 10 RLS bytes "
                              "not on air"] if late else [])


def test_a_request_asked_by_a_held_loop_has_its_time_from_when_it_was_sent():
    """The loop is held 1.5 s after it took the time of a turn and before it asks (the mode is asked
    for then): the request, answered 0.3 s after it went, is in the unit's second."""
    calls = []

    def mode_held_once():
        calls.append(1)
        if len(calls) == 2:
            time.sleep(1.5)
        return None

    sim = ts.TarvexSim(channels=[ts.ChannelSpec(0, 3000)], frames=2, block_counts=(0,), expect_channels=(0,),
                       settle=0.05, response_timeout=1.0, deadline=20)
    sim.mode_of = mode_held_once
    port = sim.start()
    corvane = ScriptedCorvane(port)
    try:
        corvane.register([0])
        assert corvane.answer()[2] == 1
        assert corvane.answer(after=0.3)[2] == 2
        report = sim.join(20)
    finally:
        sim.stop()
        corvane.sock.close()
    assert len(calls) == 2
    assert report.late == 0 and report.errors == []
    assert [r.alfn for r in report.ok_responses()] == [1, 2]


def test_pdus_that_came_too_late_are_errors_of_their_program_and_a_gap_on_air():
    import live_report  # noqa: PLC0415

    logs = []
    pace = ts.AudioPace(log=logs.append)
    one = Program()
    for alfn in (10, 11):
        pace.take(1, alfn, 0, [one.next()])
    # The unit gave up on alfn 12's request; its answer came later with the program's PDU.
    pace.given_up(1, 12, 0)
    found = pace.came_late(1, 12, 0, [one.next()])
    assert found == ["error: program 1 on P2: 1 PDUs in the answer to alfn 12 bc 0, which came after the unit had "
                     "given up on that request: not on air"]
    pace.take(1, 13, 0, [one.next()])
    assert pace.underruns == ["underrun: program 1 on P2: 1 requests without its PDU, from alfn 12 bc 0 to alfn 13 "
                              "bc 0"]
    assert pace.programs[1]["pdus"] == 3 and pace.programs[1]["late"] == 1
    # The unit's live report names the program with its error, also when it took none of its PDUs
    # itself (the monitor here was given no response at all).
    pace.came_late(1, 14, 0, [one.next()])
    monitor = live_report.LiveMonitor(pace=pace)
    snap = monitor.snapshot()
    lines = live_report.LiveMonitor.lines(snap)
    assert any(line.startswith("program 1: 0 audio PDUs") and "error: 2 PDUs came after the unit had given up" in
               line for line in lines), lines
    assert found[0] in snap["errors"]


# Inside a mount namespace of its own: a small file system for the unit's files and its log, then
# the simulator itself (the file system ends with the namespace).
ON_A_SMALL_DISK = r'''
disk=$1
mount -t tmpfs -o size=64k tmpfs "$disk" || exit 99
cp "$2" "$disk/unit.json" || exit 99
shift 2
exec "$@" 2>>"$disk/sim.out"
'''


def control_datagram(module: str, msg_id: int, body: bytes) -> bytes:
    """A request on the unit's control link that wants no reply."""
    import control_link as cl  # noqa: PLC0415

    return cl.IPC_HEADER.pack(msg_id, b"test", module.encode(), b"test", 0, len(body), int(time.time()), 0,
                              b"\0" * 8, b"\0" * 80, 0) + body


def fill(path) -> None:
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass


def wait_for(predicate, limit: float) -> bool:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return bool(predicate())


def test_a_full_disk_stops_neither_the_status_file_nor_the_unit_state_for_good(tmp_path):
    """The unit's status file, its state file and its log on a disk that fills while it runs: the
    last whole files stay, nothing half-written is left, and once there is room again the status
    file is written again and the state a synchronisation gave the unit while the disk was full
    reaches its file."""
    import json
    import subprocess

    import control_link as cl  # noqa: PLC0415

    disk = tmp_path / "disk"
    disk.mkdir()
    (tmp_path / "unit.json").write_text(json.dumps(
        {"current_mode": 2, "channels": [{"channel_no": 1, "total_size": 18272, "mpa_size": 16384,
                                          "fixed_size": 18272}],
         "default_configs": {"8": [5, False, [{"channel_no": 1, "total_size": 18272, "mpa_size": 12288,
                                               "fixed_size": 18272}]]}}))
    sim_py = os.path.join(os.path.dirname(ts.__file__), "tarvex_sim.py")
    proc = subprocess.Popen(
        ["unshare", "--mount", "sh", "-c", ON_A_SMALL_DISK, "sh", str(disk), str(tmp_path / "unit.json"),
         sys.executable, sim_py, "--port", "0", "--control-port", "0", "--control-port-file",
         str(tmp_path / "control.port"), "--unit-state", str(disk / "unit.json"), "--status-file",
         str(disk / "status.json"), "--status-period", "0.1", "--frames", "1000000000", "--deadline", "1000000000"])
    try:
        # The simulator's view of the folder: the small disk is mounted in its namespace alone.
        seen = pathlib.Path(f"/proc/{proc.pid}/root{disk}")
        status, state = seen / "status.json", seen / "unit.json"
        assert wait_for(lambda: status.exists() and (tmp_path / "control.port").exists(), 30), proc.poll()
        fill(seen / "filler")
        time.sleep(0.3)  # a write under way when the disk filled has ended
        full = status.read_text()
        # A synchronisation while the disk is full: UseDefaultConfig MP5, then the restart that takes it.
        port = int((tmp_path / "control.port").read_text())
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(control_datagram(cl.CMTX, 1, struct.pack("<I", 8)), ("127.0.0.1", port))
            time.sleep(0.1)
            s.sendto(control_datagram(cl.ADMX, 0x80000001, b"\0\1\0\0"), ("127.0.0.1", port))
        time.sleep(1.0)
        assert proc.poll() is None
        # The last whole files, nothing half-written beside them.
        assert status.read_text() == full
        assert json.loads(state.read_text())["current_mode"] == 2
        assert sorted(p.name for p in seen.iterdir()) == ["filler", "sim.out", "status.json", "unit.json"]

        (seen / "filler").unlink()
        assert wait_for(lambda: status.read_text() != full, 10), "the status file was not written again"
        assert json.loads(status.read_text())["time"] > json.loads(full)["time"]
        assert wait_for(lambda: json.loads(state.read_text())["current_mode"] == 5, 10), state.read_text()
        log = (seen / "sim.out").read_text()
        assert f"status file {disk / 'status.json'} written again" in log, log
        assert f"unit state saved to {disk / 'unit.json'} again" in log, log
        assert proc.poll() is None
    finally:
        proc.terminate()
        proc.wait(timeout=30)
