#!/usr/bin/python3
"""tarvex-sim: a simulated Tarvex for Corvane's frame link.

It accepts Corvane's link over TCP or UDP, takes the channel registrations, asks for frames on
the unit's schedule (a frame number every 1.486 s; the primary channel of the unit's mode, P1 in
MP1 to MP3 and P2 in MP5 and MP6, once per frame number at block count 0, every other channel at
block counts 0, 2, ..., 14), checks every response (link header, echo words, CRC-32, body
header, payload layout), collects the RLS blocks and audio PDUs it receives and decodes them
with the independent decoder in this folder. An audio program that runs dry after it started (a
request on its channel without its PDU, and its PDUs later again) is an underrun: a gap on air,
reported in the report and the status.

Drive it from Python through `TarvexSim`, or from the command line (see `main`); the command
line writes a plain line report that any test can read.
"""

from __future__ import annotations

import argparse
import dataclasses
import errno
import os
import select
import socket
import struct
import sys
import threading
import time

import crcmod

from tarvex_decode import Decoded, decode

MSG_REQUEST = 0xE1000001
MSG_REGISTRATION = 0xE1000000
LINK_HEADER = struct.Struct("<IIIII")  # msgID, echo 1, echo 2, CRC, bodyLength
REQUEST_BODY = struct.Struct("<IIII")  # ch, bc, alfn, reqSize
REGISTRATION = struct.Struct("<III")  # msgID, channel, flag
REGISTRATION_REPLY = struct.Struct("<IIII")  # msgID, two words, status
RESPONSE_HEADER_LEN = 9
FRAME_RECORD_WORDS = 22
OPENING_CHANNEL = 100

FRAME_PERIOD_S = 1.486
BLOCK_COUNTS = tuple(range(0, 16, 2))
BLOCK_PERIOD_S = FRAME_PERIOD_S / len(BLOCK_COUNTS)

DEFAULT_TCP_PORT = 10100
DEFAULT_UDP_PORT = 10000

# CRC-32 of the frame link: polynomial 0x04C11DD7, register starts at all ones, no reflection
# and no final inversion.
crc32_link = crcmod.mkCrcFun(0x104C11DD7, initCrc=0xFFFFFFFF, rev=False, xorOut=0)


# The kernel stamps every TCP read with the receive time of the latest bytes it took (wall clock).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
_STAMP_SPACE = socket.CMSG_SPACE(16)


def _arrival(ancillary) -> float:
    """The receive time of a read's stamp on the monotonic clock (the read's own time without one).
    Bytes that wait unread are merged with later ones and take their stamp: an answer is never
    taken to have come earlier than it did."""
    now, wall = time.monotonic(), time.time_ns()
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
            sec, nsec = struct.unpack_from("qq", data)
            return now - max(0, wall - (sec * 1_000_000_000 + nsec)) / 1e9
    return now


@dataclasses.dataclass
class ChannelSpec:
    """One logical channel as the unit knows it (0-based index)."""

    index: int
    req_size: int = 4000
    packet_size: int = 0
    stream_size: int = 0
    total_size: int = 0


@dataclasses.dataclass
class Response:
    ch: int
    bc: int
    alfn: int
    empty: bool
    mux_pdu: bytes = b""
    record: tuple = ()
    epoch: int = 0  # registrations seen when it arrived: a new one starts a new configuration

    @property
    def audio_pdu_count(self) -> int:
        return self.record[0] if self.record else 0

    @property
    def audio_bytes(self) -> int:
        return self.record[18] if self.record else 0

    @property
    def rls_block(self) -> bytes:
        if not self.record or not self.record[19]:
            return b""
        return self.mux_pdu[self.audio_bytes:]

    @property
    def audio_area(self) -> bytes:
        return self.mux_pdu[: self.audio_bytes]


def primary_channel(mode: int | None) -> int | None:
    """The 0-based channel that a mode's unit asks once per frame number (it carries the main
    program and its sizes count per frame number); None: every channel at every block count."""
    if mode in (1, 2, 3):
        return 0
    if mode in (5, 6, 10):  # 10: the unit's number for MP6
        return 1
    return None


class AudioPace:
    """Underruns of the audio programs: a program is on air from its first PDU; a request on its
    core channel that brings none of its PDUs opens a gap, and its next PDU closes the gap as an
    underrun - a request the running program could not fill. A program ends with Corvane's final
    PDU, the short one its last frames make: the requests after it are silence, not a gap. A
    program that stops without that final PDU is cut short, an error: the link to Corvane ends,
    or a new program (a PDU that does not continue the program's PDU counters, a new pipe's)
    comes, while its last request still carried its PDU. (A program whose frames happen to fill
    its last PDU ends with a full one; the requests without it that follow tell that end from a
    cut.) A new registration (a new configuration) starts afresh."""

    def __init__(self, log=None):
        self.programs: dict[int, dict] = {}
        self.underruns: list[str] = []
        self.cut_short: list[str] = []
        self.late: list[str] = []  # PDUs that came in answers to requests the unit had given up on
        self._log = log or (lambda text: None)

    def _state(self, program: int, ch: int) -> dict:
        return self.programs.setdefault(program, {"ch": ch, "pdus": 0, "on_air": False, "gap": 0,
                                                  "gap_from": None, "underruns": 0, "missed": 0,
                                                  "next": None, "full": 0, "packet": 0, "late": 0})

    @staticmethod
    def _advance(state: dict, pdu):
        """The PDU counters the program's next PDU continues."""
        modulo = 8 if pdu.codec_mode != 0 and not (pdu.codec_mode == 10 and pdu.stream == 0) else 2
        state["next"] = ((pdu.seq + 1) % modulo,
                         (pdu.packet_counter + len(pdu.packets) - (1 if pdu.cont_first else 0)) % 64)

    def given_up(self, ch: int, alfn: int, bc: int):
        """The unit aired a block of ch without an answer to its request: for a program on air there
        it is a request without its PDU, as an empty answer would be."""
        for state in self.programs.values():
            if state["on_air"] and state["ch"] == ch:
                if state["gap"] == 0:
                    state["gap_from"] = (alfn, bc)
                state["gap"] += 1

    def came_late(self, ch: int, alfn: int, bc: int, pdus: list) -> list[str]:
        """An answer to a request the unit had given up on: its PDUs never went on air."""
        found = []
        counts: dict[int, int] = {}
        for pdu in pdus:
            program = pdu.opcodes.get(2, (0, 0))[0]
            counts[program] = counts.get(program, 0) + 1
            # The program goes on after it: its next PDU ends the gap as an underrun.
            self._advance(self._state(program, ch), pdu)
        for program, n in sorted(counts.items()):
            state = self._state(program, ch)
            state["late"] += n
            text = (f"error: program {program} on P{ch + 1}: {n} PDUs in the answer to alfn {alfn} bc {bc}, "
                    "which came after the unit had given up on that request: not on air")
            found.append(text)
            self._log(text)
        self.late += found
        return found

    def _cut(self, program: int, state: dict, why: str) -> str:
        last = state.get("last") or (None, None)
        text = (f"error: program {program} on P{state['ch'] + 1} cut short: {why} after its PDU at alfn {last[0]} "
                f"bc {last[1]}, which was not its final short one ({state['pdus']} PDUs on air)")
        state["on_air"], state["gap"], state["cuts"] = False, 0, state.get("cuts", 0) + 1
        self.cut_short.append(text)
        self._log(text)
        return text

    def end_of_link(self, why: str = "the link to Corvane ended") -> list[str]:
        """The frame link (or the run) ended: every program still on air was cut short."""
        return [self._cut(program, state, why) for program, state in sorted(self.programs.items())
                if state["on_air"] and not state["gap"]]

    def reset(self):
        for state in self.programs.values():
            state["on_air"], state["gap"], state["next"] = False, 0, None

    @staticmethod
    def _continues(state: dict, pdu) -> bool:
        return state["next"] is not None and (pdu.seq, pdu.packet_counter) == state["next"]

    def take(self, ch: int, alfn: int, bc: int, pdus: list) -> list[str]:
        """pdus: the core-stream PDUs of one response (kdecode.Pdu)."""
        found = []
        programs = set()
        for pdu in pdus:
            program = pdu.opcodes.get(2, (0, 0))[0]
            programs.add(program)
            state = self._state(program, ch)
            state["ch"] = ch
            state["pdus"] += 1
            if state["on_air"] and state["gap"] and self._continues(state, pdu):
                text = (f"underrun: program {program} on P{ch + 1}: {state['gap']} requests without its PDU, "
                        f"from alfn {state['gap_from'][0]} bc {state['gap_from'][1]} to alfn {alfn} bc {bc}")
                state["underruns"] += 1
                state["missed"] += state["gap"]
                found.append(text)
            elif state["next"] is not None and not self._continues(state, pdu):
                if state["on_air"] and not state["gap"]:
                    self._cut(program, state, f"a new program started at alfn {alfn} bc {bc}")
                self._log(f"program {program} on P{ch + 1}: a new program starts at alfn {alfn} bc {bc}")
            self._advance(state, pdu)
            # Full PDUs are as long as the PDU size lets them be, give or take a packet; the last
            # one of a program is shorter than that by at least one packet, and ends no frame
            # in the next PDU.
            state["packet"] = max([state["packet"]] + [len(p) for p in pdu.packets])
            final = not pdu.cont_last and state["full"] and pdu.length + state["packet"] <= state["full"]
            state["full"] = max(state["full"], pdu.length)
            state["on_air"], state["gap"], state["last"] = not final, 0, (alfn, bc)
            if final:
                self._log(f"end of program {program} on P{ch + 1} at alfn {alfn} bc {bc}: its last, short PDU")
        for program, state in self.programs.items():
            if state["on_air"] and state["ch"] == ch and program not in programs:
                if state["gap"] == 0:
                    state["gap_from"] = (alfn, bc)
                state["gap"] += 1
        self.underruns += found
        return found


def core_pdus_of(resp, kd) -> list:
    """The core-stream audio PDUs a response carries (undecodable PDUs count as none)."""
    if resp.empty or not resp.audio_pdu_count:
        return []
    try:
        return [pdu for pdu in kd.split_pdus(resp.audio_area) if pdu.stream == 0]
    except kd.DecodeError:
        return []


@dataclasses.dataclass
class Report:
    connections: int = 0
    registrations: list = dataclasses.field(default_factory=list)  # one list per opening
    requests: int = 0
    responses: list = dataclasses.field(default_factory=list)
    errors: list = dataclasses.field(default_factory=list)
    unanswered: int = 0
    last_alfn: int = 0
    underruns: list = dataclasses.field(default_factory=list)
    cut_short: list = dataclasses.field(default_factory=list)  # programs that stopped without their final PDU
    late: int = 0  # answers to requests the unit had given up on (none of it aired)

    def ok_responses(self, ch=None):
        return [r for r in self.responses if not r.empty and (ch is None or r.ch == ch)]

    def empty_responses(self, ch=None):
        return [r for r in self.responses if r.empty and (ch is None or r.ch == ch)]


def parse_response_body(body: bytes, request: tuple) -> tuple[Response | None, str | None]:
    """Checks one response body against its request; returns the response or an error text."""
    ch, bc, alfn, _ = request
    if len(body) == 0:
        return Response(ch, bc, alfn, True), None
    if len(body) < RESPONSE_HEADER_LEN + 8:
        return None, f"short response body {len(body)}"
    if body[0] != 0 or body[1] != 0 or body[3] != 3:
        return None, f"bad response body header {body[:4].hex()}"
    rch = body[2]
    (ralfn,) = struct.unpack_from("<I", body, 4)
    rbc = body[8]
    if rch != (ch & 0xFF) or ralfn != alfn or rbc != (bc & 0xFF):
        return None, f"response for ch {rch} alfn {ralfn} bc {rbc} answers ch {ch} alfn {alfn} bc {bc}"
    payload = body[RESPONSE_HEADER_LEN:]
    zero, n = struct.unpack_from("<II", payload, 0)
    if zero != 0:
        return None, f"first payload word {zero}"
    if len(payload) != n + 104:
        return None, f"payload length {len(payload)} for mux PDU of {n}"
    mux_pdu = payload[8 : 8 + n]
    three, size = struct.unpack_from("<II", payload, 8 + n)
    if three != 3 or size != 88:
        return None, f"frame record announced as {three}/{size}"
    record = struct.unpack_from("<" + "I" * FRAME_RECORD_WORDS, payload, 16 + n)
    if record[18] > n:
        return None, f"audio total {record[18]} beyond mux PDU {n}"
    return Response(ch, bc, alfn, False, mux_pdu, record), None


class _Stream:
    """Byte buffer over a TCP connection that hands out whole link messages, each with the time its
    last byte arrived (`arrived`, on the monotonic clock): the kernel's receive time, so that a
    reader that comes late still knows when an answer came."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buf = bytearray()
        self.closed = False
        self.arrived: float | None = None  # of the message last handed out
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self._read = 0  # bytes read from the connection so far
        self._handed = 0  # of them, bytes handed out (or dropped) so far
        self._reads: list[tuple[int, float]] = []  # (bytes read when a read ended, arrival of its last byte)

    def fill(self, timeout: float) -> bool:
        """Waits up to timeout for bytes, then takes every byte that has arrived."""
        if self.closed:
            return False
        r, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not r:
            return False
        got = False
        while True:
            try:
                data, ancillary, _, _ = self.sock.recvmsg(self._wanted(), _STAMP_SPACE, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return got
            except OSError:
                data = b""
            if not data:
                self.closed = True
                return got
            self.buf += data
            self._read += len(data)
            self._reads.append((self._read, _arrival(ancillary)))
            got = True

    def _size_at(self, pos: int) -> int | None:
        """The size of the link message that starts at pos, as far as its bytes tell: its header's
        until the header is in; None where the bytes start no message."""
        if len(self.buf) - pos < 4:
            return LINK_HEADER.size
        (msg_id,) = struct.unpack_from("<I", self.buf, pos)
        if msg_id == MSG_REGISTRATION:
            return REGISTRATION.size
        if msg_id != MSG_REQUEST:
            return None
        if len(self.buf) - pos < LINK_HEADER.size:
            return LINK_HEADER.size
        return LINK_HEADER.size + LINK_HEADER.unpack_from(self.buf, pos)[4]

    def _wanted(self) -> int:
        """Bytes up to the end of the message being put together. The stamp of a read is that of
        the latest bytes it took, so a read that stops at a message's end gives that message a
        time of its own rather than that of whatever came after it."""
        pos = 0
        while True:
            size = self._size_at(pos)
            if size is None:
                return 65536
            if len(self.buf) - pos < size:
                return pos + size - len(self.buf)
            pos += size

    def _hand_out(self, n: int):
        del self.buf[:n]
        self._handed += n
        # The read that took the message's last byte tells when it came.
        self.arrived = next(at for end, at in self._reads if end >= self._handed)
        while self._reads and self._reads[0][0] <= self._handed:
            self._reads.pop(0)

    def next_message(self):
        """('reg', channel, flag) | ('resp', header tuple, body) | ('junk', bytes) | None."""
        size = self._size_at(0)
        if size is None:
            junk = bytes(self.buf)
            self._hand_out(len(junk))
            return ("junk", junk)
        if len(self.buf) < size:
            return None
        (msg_id,) = struct.unpack_from("<I", self.buf, 0)
        if msg_id == MSG_REGISTRATION:
            _, channel, flag = REGISTRATION.unpack_from(self.buf, 0)
            self._hand_out(size)
            return ("reg", channel, flag)
        header = LINK_HEADER.unpack_from(self.buf, 0)
        body = bytes(self.buf[LINK_HEADER.size : size])
        self._hand_out(size)
        return ("resp", header, body)


class TarvexSim:
    """The simulated unit. Configure, `bind()`, then `run()` (or `start()` / `join()`).

    speed: 0 asks for the next block as soon as the previous one is answered (content is pulled
    on demand, so this is faster than real time); 1.0 is real time; other values scale it.
    extra_channels: indexes asked for although nobody registered them.
    silence_after / silence_for: after that many frame numbers send nothing for that long
    (wall-clock seconds), to make Corvane drop the link; the run then goes on after it
    reconnects. The start and the end of the silence are logged, so that a test can drive
    Corvane's watch only while the unit is silent.
    expect_channels: start asking once these channels are registered (else after `settle`).
    hold_after / hold_until (TCP): after that many frame numbers ask nothing more until exactly
    the channels of hold_until are registered, so that a test can change the configuration at a
    known point of the run however slowly it is scheduled; the hold is logged once.
    mode: the unit's mode, which makes its primary channel asked once per frame number (see
    primary_channel); mode_of, when set, is asked for the mode at every frame number instead (the
    unit's state, which a synchronisation changes). Neither: every channel at every block count.
    """

    def __init__(
        self,
        protocol: str = "tcp",
        host: str = "127.0.0.1",
        port: int = 0,
        channels: dict | None = None,
        frames: int = 4,
        speed: float = 0.0,
        start_alfn: int = 1,
        extra_channels: tuple = (),
        silence_after: int | None = None,
        silence_for: float = 0.0,
        expect_channels: tuple | None = None,
        hold_after: int | None = None,
        hold_until: tuple = (),
        settle: float = 0.3,
        response_timeout: float = 2.0,
        deadline: float = 60.0,
        block_counts: tuple = BLOCK_COUNTS,
        mode: int | None = None,
        log=None,
        on_response=None,
        keep_responses: bool = True,
    ):
        self.protocol = protocol.lower()
        if self.protocol not in ("tcp", "udp"):
            raise ValueError(f"protocol {protocol!r}: tcp or udp")
        self.host = host
        self.port = port
        self.channels = {c.index: c for c in (channels or {}).values()} if isinstance(channels, dict) else {
            c.index: c for c in (channels or ())
        }
        self.frames = frames
        self.speed = speed
        self.alfn = start_alfn
        self.extra_channels = tuple(extra_channels)
        self.request_size_of = None  # optional: 0-based channel -> request size, or None
        self.silence_after = silence_after
        self.silence_for = silence_for
        self.expect_channels = tuple(sorted(expect_channels)) if expect_channels is not None else None
        self.hold_after = hold_after
        self.hold_until = tuple(sorted(hold_until))
        self._hold_logged = False
        self._held = False
        self.settle = settle
        self.response_timeout = response_timeout
        self.deadline = deadline
        self.block_counts = tuple(block_counts)
        self.mode = mode
        self.mode_of = None  # optional: () -> the unit's current mode
        self.pace = AudioPace(log=lambda text: self._log(text))
        self._kd = None
        self.report = Report()
        self.report.underruns = self.pace.underruns
        self.report.cut_short = self.pace.cut_short
        self._log = log or (lambda text: None)
        # A long run (the run command's unit) hands each response on and keeps none of them.
        self._on_response = on_response
        self._keep_responses = keep_responses
        self._sock: socket.socket | None = None
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._silenced = False
        # Requests are numbered as asked; the oldest one not yet answered and counted, nor given up
        # on, is published for wait_settled.
        self._asked = 0
        self._open_from = 1
        self._progress = threading.Condition()
        # Further links of the unit (Administrator's control link of IPC_MSG_t datagrams on its
        # own port) run beside the frame link: see add_datagram_service.
        self._services: list[threading.Thread] = []

    # ----- life cycle -------------------------------------------------------------------------

    def bind(self, wait_free: float = 0.0) -> int:
        """Binds the unit's port; a port still held (a unit that went away) is tried again for up to
        wait_free seconds."""
        deadline = time.monotonic() + wait_free
        while True:
            if self.protocol == "tcp":
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            else:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((self.host, self.port))
                break
            except OSError as e:
                s.close()
                if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        if self.protocol == "tcp":
            s.listen(4)
        self._sock = s
        self.port = s.getsockname()[1]
        return self.port

    def start(self) -> int:
        port = self.bind() if self._sock is None else self.port
        self._thread = threading.Thread(target=self._run_safely, name="tarvex-sim", daemon=True)
        self._thread.start()
        return port

    def stop(self):
        self._stop.set()

    def join(self, timeout: float | None = None) -> Report:
        if self._thread:
            self._thread.join(timeout)
        self._stop.set()
        for t in self._services:
            t.join(1.0)
        return self.report

    def wait_settled(self, limit: float) -> bool:
        """Waits until every request asked so far was answered and its response counted, or given
        up on (timed out, dropped by a new registration or a closed link); False when limit seconds
        passed first. Corvane tells its clients what went on air as soon as a response has left,
        while the unit reads its link in its own time: a count read after this includes every
        response sent before the call."""
        with self._progress:
            last = self._asked
            return self._progress.wait_for(lambda: self._open_from > last, limit)

    def _ask(self) -> int:
        self._asked += 1
        return self._asked

    def _publish(self, outstanding):
        """outstanding: the requests still open, in the order asked, each ending with its number."""
        with self._progress:
            self._open_from = outstanding[0][-1] if outstanding else self._asked + 1
            self._progress.notify_all()

    def run(self) -> Report:
        if self._sock is None:
            self.bind()
        self._run_safely()
        return self.report

    def _run_safely(self):
        try:
            if self.protocol == "tcp":
                self._run_tcp()
            else:
                self._run_udp()
        except Exception as exc:  # a test peer reports, it does not die silently
            self.report.errors.append(f"simulator failure: {exc!r}")
        finally:
            self._publish([])  # nothing more is taken
            if self._sock:
                self._sock.close()
                self._sock = None

    # ----- schedule -----------------------------------------------------------------------------

    def _active_channels(self, registered, bc=None) -> list:
        channels = sorted(set(registered) | set(self.extra_channels))
        if bc is None:
            return channels
        # The primary channel's sizes count per frame number: it is asked at its first block only.
        primary = primary_channel(self.mode_of() if self.mode_of else self.mode)
        return [ch for ch in channels if ch != primary or bc == self.block_counts[0]]

    def _block_interval(self) -> float:
        return BLOCK_PERIOD_S / self.speed if self.speed > 0 else 0.0

    def _request_size(self, ch: int) -> int:
        spec = self.channels.get(ch)
        if spec:
            return spec.req_size
        # Without a size of its own a channel asks for what its unit state leaves the station.
        size = self.request_size_of(ch) if self.request_size_of else None
        return size if size else 4000

    def _blocks(self):
        """Yields (alfn, bc) for the whole run."""
        for _ in range(self.frames):
            for bc in self.block_counts:
                yield self.alfn, bc
            self.alfn += 1

    def _finished_frames(self, start_alfn) -> int:
        return self.alfn - start_alfn

    # ----- TCP ----------------------------------------------------------------------------------

    def _run_tcp(self):
        end = time.monotonic() + self.deadline
        blocks = self._blocks()
        pending_block = None
        start_alfn = self.alfn
        while not self._stop.is_set() and time.monotonic() < end:
            r, _, _ = select.select([self._sock], [], [], 0.1)
            if not r:
                continue
            conn, _ = self._sock.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.report.connections += 1
            self._log(f"connection {self.report.connections}")
            done = False
            try:
                pending_block, done = self._serve_tcp(conn, blocks, pending_block, start_alfn, end)
            finally:
                conn.close()
                self._publish([])
                if not done and not self._stop.is_set():
                    # Corvane went away: what it had on air stopped there.
                    self.pace.end_of_link()
            if done:
                return
        if not self._stop.is_set():
            self.report.errors.append("deadline reached before the run ended")

    def _serve_tcp(self, conn, blocks, pending_block, start_alfn, end):
        stream = _Stream(conn)
        registered: list = []
        last_reg = None
        outstanding = []  # requests in order: (ch, bc, alfn, reqSize, echo1, echo2, sent_at, number)
        stale = set()  # echo words of requests asked before a new registration
        given_up = {}  # echo words -> request, of requests whose time ran out (the latest ones)
        next_block_at = time.monotonic()
        was_ready = False
        silence_until = None
        while not self._stop.is_set() and time.monotonic() < end:
            # Whatever arrived before this moment is taken before any request's time runs out.
            now = time.monotonic()
            stream.fill(0)
            # Take whatever Corvane sent.
            while True:
                msg = stream.next_message()
                if msg is None:
                    break
                kind = msg[0]
                if kind == "reg":
                    _, channel, flag = msg
                    if channel == OPENING_CHANNEL and flag == 1:
                        # A new registration: everything asked before it stays unanswered.
                        self.report.unanswered += len(outstanding)
                        # Corvane may still answer what it read before it registered again.
                        stale.update((q[4], q[5]) for q in outstanding)
                        outstanding.clear()
                        registered = []
                        self.report.registrations.append(registered)
                        self.pace.reset()
                        last_reg = now
                    else:
                        registered.append(channel)
                        last_reg = now
                        conn.sendall(REGISTRATION_REPLY.pack(MSG_REGISTRATION, channel, 0, 1))
                elif kind == "resp":
                    # The unit judges an answer by when it came, however late its loop reads it.
                    self._give_up(outstanding, given_up, stream.arrived)
                    self._take_tcp_response(msg[1], msg[2], outstanding, stale, given_up)
                else:
                    self.report.errors.append(f"unframed bytes from Corvane: {msg[1][:32].hex()}")
            if stream.closed:
                self.report.unanswered += len(outstanding)
                if silence_until is not None:
                    self._silenced = True  # Corvane dropped the link during the silence
                    self._log("silence ended: the link was dropped")
                return pending_block, False
            # Expired requests: nothing came for them before this moment.
            self._give_up(outstanding, given_up, now)
            self._publish(outstanding)
            ready = self._registration_settled(registered, last_reg, now)
            if ready and not was_ready:
                next_block_at = now  # the schedule starts once the channels are registered
            was_ready = ready
            if silence_until is not None:
                if now >= silence_until:
                    silence_until = None
                    self._silenced = True
                    self._log("silence ended: its time is up")
                    next_block_at = now
                else:
                    stream.fill(min(0.05, silence_until - now))
                    continue
            can_ask = ready and (not outstanding if self.speed <= 0 else now >= next_block_at)
            if can_ask:
                if pending_block is None:
                    pending_block = next(blocks, None)
                    if pending_block is None:
                        if not outstanding:
                            return None, True
                        stream.fill(0.05)
                        continue
                alfn, bc = pending_block
                if (
                    self.silence_after is not None
                    and not self._silenced
                    and bc == self.block_counts[0]
                    and alfn - start_alfn >= self.silence_after
                ):
                    self._log(f"silent for {self.silence_for} s")
                    silence_until = now + self.silence_for
                    continue
                if (
                    self.hold_after is not None
                    and not self._held
                    and bc == self.block_counts[0]
                    and alfn - start_alfn >= self.hold_after
                ):
                    if not self._hold_logged:
                        self._log(f"holding at alfn {alfn} until channels {list(self.hold_until)} are registered")
                        self._hold_logged = True
                    if tuple(sorted(registered)) != self.hold_until or now - last_reg < self.settle:
                        stream.fill(0.05)
                        continue
                    self._held = True
                    self._log("hold released")
                for ch in self._active_channels(registered, bc):
                    body = REQUEST_BODY.pack(ch, bc, alfn, self._request_size(ch))
                    echo1, echo2 = (alfn << 8) | bc, 0xA5000000 | ch
                    header = LINK_HEADER.pack(MSG_REQUEST, echo1, echo2, crc32_link(body), len(body))
                    number = self._ask()
                    # The request's time runs from its sending, not from when this turn of the loop began.
                    sent_at = time.monotonic()
                    try:
                        conn.sendall(header + body)
                    except OSError:
                        stream.closed = True
                        break
                    self.report.requests += 1
                    outstanding.append((ch, bc, alfn, self._request_size(ch), echo1, echo2, sent_at, number))
                self.report.last_alfn = alfn
                pending_block = None
                next_block_at += self._block_interval()
                if next_block_at < now - 1.0:
                    next_block_at = now
            wait = 0.05
            if ready and self.speed > 0:
                wait = max(0.0, min(wait, next_block_at - time.monotonic()))
            stream.fill(wait)
        return pending_block, True

    def _give_up(self, outstanding, given_up, at):
        """Gives up on the requests whose time had run out at `at` (monotonic) without an answer."""
        while outstanding and at - outstanding[0][6] > self.response_timeout:
            req = outstanding.pop(0)
            self.report.unanswered += 1
            self.report.errors.append(f"no response to ch {req[0]} alfn {req[2]} bc {req[1]}")
            # The block went on air without it; an answer that still comes is too late.
            self.pace.given_up(req[0], req[2], req[1])
            given_up[(req[4], req[5])] = req
            while len(given_up) > 4096:
                del given_up[next(iter(given_up))]

    def _registration_settled(self, registered, last_reg, now) -> bool:
        # Corvane registers once on connecting and again for every configuration; asking only after
        # a quiet moment keeps requests out of a registration that is about to restart.
        if last_reg is None or now - last_reg < self.settle:
            return False
        if self.expect_channels is not None:
            return tuple(sorted(registered)) == self.expect_channels
        return bool(registered or self.extra_channels)

    def _take_tcp_response(self, header, body, outstanding, stale=None, given_up=None):
        _, echo1, echo2, crc, length = header
        match = next((i for i, q in enumerate(outstanding) if (q[4], q[5]) == (echo1, echo2)), None)
        if match is None and stale is not None and (echo1, echo2) in stale:
            stale.discard((echo1, echo2))  # a late answer to a request the new registration dropped
            return
        if match is None and given_up is not None and (echo1, echo2) in given_up:
            # Too late: the block went on air without it. What it carries is told, never taken.
            req = given_up.pop((echo1, echo2))
            self.report.late += 1
            resp, err = parse_response_body(body, req[:4])
            if err is None and not resp.empty:
                if self._kd is None:
                    from tarvex_decode import _decoder  # noqa: PLC0415
                    self._kd = _decoder()
                self.pace.came_late(req[0], req[2], req[1], core_pdus_of(resp, self._kd))
                if resp.rls_block:
                    self.report.errors.append(f"late answer to ch {req[0]} alfn {req[2]} bc {req[1]}: "
                                              f"{len(resp.rls_block)} RLS bytes not on air")
            return
        if not outstanding:
            self.report.errors.append("response without a request")
            return
        if match:
            # Answered a later request: the ones before it stay unanswered, as a late answer would.
            self.report.unanswered += match
            del outstanding[:match]
        req = outstanding.pop(0)
        ch, bc, alfn, req_size, r_echo1, r_echo2 = req[:6]
        if (echo1, echo2) != (r_echo1, r_echo2):
            self.report.errors.append(f"echo words {echo1:08X}/{echo2:08X} for ch {ch} alfn {alfn} bc {bc}")
            return
        if crc != crc32_link(body):
            self.report.errors.append(f"CRC {crc:08X} wrong for ch {ch} alfn {alfn} bc {bc}")
            return
        self._take_body(body, (ch, bc, alfn, req_size))

    def _take_body(self, body, request):
        resp, err = parse_response_body(body, request)
        if err:
            self.report.errors.append(err)
            return
        resp.epoch = len(self.report.registrations)
        if not resp.empty and resp.audio_bytes > request[3]:
            self.report.errors.append(f"audio {resp.audio_bytes} bytes above the {request[3]} asked")
        if self._kd is None:
            from tarvex_decode import _decoder  # noqa: PLC0415
            self._kd = _decoder()
        for text in self.pace.take(resp.ch, resp.alfn, resp.bc, core_pdus_of(resp, self._kd)):
            self._log(text)
        if self._on_response:
            self._on_response(resp)
        if self._keep_responses:
            self.report.responses.append(resp)

    # ----- UDP ----------------------------------------------------------------------------------

    def _run_udp(self):
        end = time.monotonic() + self.deadline
        blocks = self._blocks()
        start_alfn = self.alfn
        registered: list = []
        dest = None
        last_reg = None
        outstanding = []
        # Requests taken as empty when their time ran out, with that empty response: a loaded
        # machine may still answer one, and the answer then replaces it.
        timed_out = []
        next_block_at = time.monotonic()
        was_ready = False
        silence_until = None
        while not self._stop.is_set() and time.monotonic() < end:
            self._publish(outstanding)
            now = time.monotonic()
            r, _, _ = select.select([self._sock], [], [], 0.02)
            if r:
                data, addr = self._sock.recvfrom(65536)
                if len(data) >= 7 and data[0] == 0 and data[1] == 1:
                    ch, flag = data[2], data[3]
                    if ch == OPENING_CHANNEL and flag == 1:
                        (port,) = struct.unpack_from("<H", data, 4)
                        ip = data[6:].split(b"\0", 1)[0].decode("ascii", "replace")
                        dest = (ip, port)
                        self.report.unanswered += len(outstanding)
                        outstanding.clear()
                        registered = []
                        self.report.registrations.append(registered)
                        self.pace.reset()
                        # Over UDP every opening datagram counts as a (re)connection.
                        self.report.connections += 1
                        self._log(f"connection {self.report.connections}")
                        if silence_until is not None:
                            silence_until = None  # Corvane dropped the link and came back
                            self._silenced = True
                            self._log("silence ended: the link was opened again")
                    else:
                        registered.append(ch)
                    last_reg = now
                else:
                    # Empty frames send nothing over UDP, so a response is matched by its header.
                    key = (data[2], struct.unpack_from("<I", data, 4)[0], data[8]) if len(data) >= 9 else None
                    match = [i for i, q in enumerate(outstanding) if (q[0] & 0xFF, q[2], q[1] & 0xFF) == key]
                    late = [i for i, (q, _) in enumerate(timed_out) if (q[0] & 0xFF, q[2], q[1] & 0xFF) == key]
                    if match:
                        req = outstanding.pop(match[0])
                        self._take_body(data, req[:4])
                    elif late:
                        req, empty = timed_out.pop(late[0])
                        self._log(f"late answer to ch {req[0]} alfn {req[2]} bc {req[1]}")
                        del self.report.responses[next(i for i, x in enumerate(self.report.responses) if x is empty)]
                        self._take_body(data, req[:4])
                    else:
                        self.report.errors.append(f"datagram of {len(data)} bytes answers no request")
                continue
            # Over UDP an empty frame is no datagram at all.
            while outstanding and now - outstanding[0][4] > self.response_timeout:
                req = outstanding.pop(0)
                empty = Response(req[0], req[1], req[2], True)
                self.report.responses.append(empty)
                timed_out.append((req, empty))
            if dest is None or not self._registration_settled(registered, last_reg, now):
                was_ready = False
                continue
            if not was_ready:
                next_block_at = now
                was_ready = True
            if silence_until is not None:
                if now < silence_until:
                    continue
                silence_until = None
                self._silenced = True
            can_ask = not outstanding if self.speed <= 0 else now >= next_block_at
            if not can_ask:
                continue
            block = next(blocks, None)
            if block is None:
                if not outstanding:
                    return
                continue
            alfn, bc = block
            if self.silence_after is not None and not self._silenced and bc == self.block_counts[0] and (
                alfn - start_alfn >= self.silence_after
            ):
                self._log(f"silent for {self.silence_for} s")
                silence_until = now + self.silence_for
                # this block is asked after the silence
                blocks = _prepend(block, blocks)
                continue
            for ch in self._active_channels(registered, bc):
                body = REQUEST_BODY.pack(ch, bc, alfn, self._request_size(ch))
                number = self._ask()
                self._sock.sendto(body, dest)
                self.report.requests += 1
                outstanding.append((ch, bc, alfn, self._request_size(ch), now, number))
            self.report.last_alfn = alfn
            next_block_at = max(next_block_at + self._block_interval(), now - 1.0)
        if not self._stop.is_set():
            self.report.errors.append("deadline reached before the run ended")

    # ----- further links ----------------------------------------------------------------------

    def add_datagram_service(self, port: int, handler) -> int:
        """Binds a UDP port of the unit (0: any free one) and hands every datagram to
        handler(data, address, socket) on a thread of its own until the simulator stops; returns
        the bound port. The control link plugs in here, beside the frame link."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((self.host, port))

        def serve():
            with sock:
                while not self._stop.is_set():
                    r, _, _ = select.select([sock], [], [], 0.1)
                    if r:
                        data, addr = sock.recvfrom(65536)
                        try:
                            handler(data, addr, sock)
                        except Exception as exc:
                            self.report.errors.append(f"service on port {port}: {exc!r}")

        t = threading.Thread(target=serve, name=f"tarvex-sim-{port}", daemon=True)
        t.start()
        self._services.append(t)
        return sock.getsockname()[1]


def _prepend(item, iterator):
    yield item
    yield from iterator


# ----- command line --------------------------------------------------------------------------


def parse_channel(text: str) -> ChannelSpec:
    """index[:reqSize[:packet:stream:total]] with a 0-based index."""
    parts = [int(p, 0) for p in text.split(":")]
    spec = ChannelSpec(parts[0])
    if len(parts) > 1:
        spec.req_size = parts[1]
    if len(parts) > 4:
        spec.packet_size, spec.stream_size, spec.total_size = parts[2:5]
    return spec


def write_report(report: Report, out, decoded: Decoded | None = None):
    out.write(f"connections {report.connections}\n")
    for regs in report.registrations:
        out.write("registration " + " ".join(str(c) for c in regs) + "\n")
    out.write(f"requests {report.requests}\n")
    out.write(f"responses {len(report.ok_responses())}\n")
    out.write(f"empty {len(report.empty_responses())}\n")
    out.write(f"unanswered {report.unanswered}\n")
    for r in report.responses:
        if r.empty:
            out.write(f"frame ch {r.ch} alfn {r.alfn} bc {r.bc} empty\n")
        else:
            out.write(
                f"frame ch {r.ch} alfn {r.alfn} bc {r.bc} pdus {r.audio_pdu_count} "
                f"audio {r.audio_bytes} rls {len(r.rls_block)}\n"
            )
    errors = list(report.errors)
    if decoded and decoded.missing:
        out.write("decoder missing\n")
    if decoded:
        for ch, stream, f in decoded.hdlc:
            out.write(f"hdlc ch {ch} stream {stream} port {f.port} seq {f.seq} data {f.payload.hex() or '-'}\n")
        for program, stream, data in decoded.audio:
            out.write(f"audio program {program} stream {stream} data {data.hex() or '-'}\n")
        for program, f in decoded.psd:
            out.write(f"psd program {program} port {f.port} seq {f.seq} data {f.payload.hex() or '-'}\n")
        # Not errors: the RLS stream found its markers again after a break (an encoder restart).
        for ch, stream, dropped in decoded.resyncs:
            out.write(f"resync ch {ch} stream {stream} dropped {dropped}\n")
        errors += decoded.errors
    for e in errors:
        out.write(f"error {e}\n")
    # A gap on air fails the run (exit status) and has lines of its own ("underrun: ...").
    for u in report.underruns:
        out.write(f"{u}\n")
    if report.late:
        out.write(f"late {report.late}\n")
    out.write("end\n")


def say(text: str) -> None:
    """A line of the unit's log on standard error. One the disk has no room for is lost: the unit
    goes on taking frames, and its next lines are written once there is room again."""
    try:
        print(f"tarvex-sim: {text}", file=sys.stderr, flush=True)
    except OSError:
        pass


def channel_list(text: str) -> tuple[int, ...]:
    """A comma list of numbers on the command line."""
    try:
        return tuple(int(c) for c in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma list of numbers") from None


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(
        prog="tarvex-sim", description=__doc__.splitlines()[0],
        epilog="Exit status: 0 every response checked out and no program ran dry; 1 errors, underruns "
               "or late answers (in the report, or on standard error with --status-file), or a port "
               "that could not be bound; 2 usage error (the command line, a unit state file that "
               "cannot be read).")
    ap.add_argument("--protocol", choices=("tcp", "udp"), default="tcp")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=None, help="listening port (0: any free port)")
    ap.add_argument("--port-file", help="write the bound port here once listening")
    ap.add_argument("--channel", action="append", default=[], type=parse_channel,
                    help="index[:reqSize[:packet:stream:total]], 0-based; repeatable")
    ap.add_argument("--extra-channel", action="append", default=[], type=int,
                    help="also ask for this 0-based channel without a registration")
    ap.add_argument("--frames", type=int, default=4, help="frame numbers to run")
    ap.add_argument("--speed", type=float, default=0.0, help="1 real time, 0 as fast as answered")
    ap.add_argument("--start-alfn", type=int, default=1)
    ap.add_argument("--silence-after", type=int, default=None)
    ap.add_argument("--silence-for", type=float, default=0.0)
    ap.add_argument("--block-counts", default=None, type=channel_list,
                    help="comma list of block counts asked per frame number (default 0,2,...,14)")
    ap.add_argument("--mode", type=int, default=None,
                    help="the unit's mode without a control link: its primary channel is asked once per "
                         "frame number (with --control-port the unit state's mode is followed)")
    ap.add_argument("--expect", default=None, type=channel_list, help="comma list of channels to wait for")
    ap.add_argument("--hold-after", type=int, default=None,
                    help="after this many frame numbers ask nothing until --hold-until is registered (TCP)")
    ap.add_argument("--hold-until", default=(), type=channel_list,
                    help="comma list of channels that end the hold")
    ap.add_argument("--deadline", type=float, default=60.0)
    ap.add_argument("--response-timeout", type=float, default=2.0,
                    help="seconds to wait for a response (over UDP an empty frame never comes)")
    ap.add_argument("--report", help="report file (default standard output)")
    ap.add_argument("--control-port", type=int, default=None,
                    help="also answer Administrator's control link on this UDP port (0: any free port)")
    ap.add_argument("--control-port-file", help="write the control link's bound port here")
    ap.add_argument("--unit-state", help="JSON file with the unit state the control link answers from; "
                    "what a synchronisation changes is written back to it, as a real unit keeps it")
    ap.add_argument("--status-file", help="report what arrives while running: a line per channel and service "
                    "in the log every --status-period seconds and the same in this JSON file; a summary at "
                    "the end instead of the full report (nothing is kept, so it can run for days)")
    ap.add_argument("--status-period", type=float, default=5.0)
    args = ap.parse_args(argv)
    port = args.port
    if port is None:
        port = DEFAULT_TCP_PORT if args.protocol == "tcp" else DEFAULT_UDP_PORT
    expect = args.expect or None
    state = None
    if args.control_port is not None:
        import control_link
        state = control_link.load_state_told(args.unit_state, "tarvex-sim")
        if state is None:
            return 2
    sim = TarvexSim(
        protocol=args.protocol,
        host=args.host,
        port=port,
        channels={c.index: c for c in args.channel},
        frames=args.frames,
        speed=args.speed,
        start_alfn=args.start_alfn,
        extra_channels=tuple(args.extra_channel),
        silence_after=args.silence_after,
        silence_for=args.silence_for,
        expect_channels=expect,
        hold_after=args.hold_after,
        hold_until=args.hold_until,
        deadline=args.deadline,
        response_timeout=args.response_timeout,
        block_counts=args.block_counts or BLOCK_COUNTS,
        mode=args.mode,
        log=say,
    )
    monitor = None
    if args.status_file:
        import signal

        import live_report
        monitor = live_report.LiveMonitor(sim.channels, say, args.status_file, args.status_period, pace=sim.pace)
        sim._on_response, sim._keep_responses = monitor.take, False
        # Ctrl-C and the run command's stop end the run in order, so the summary gets written.
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, lambda *_: sim.stop())
    try:
        bound = sim.bind()
    except OSError as exc:
        print(f"tarvex-sim: cannot listen on {args.host}:{port}: {exc}", file=sys.stderr)
        return 1
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{bound}\n")
        os.replace(tmp, args.port_file)
    say(f"listening on {args.host}:{bound} ({args.protocol})")
    if args.control_port is not None:
        # The unit state file follows what synchronisations change, so a restarted unit comes back
        # with the layout it had.
        control = control_link.ControlLink(state, state_path=args.unit_state, log=say)
        try:
            cport = sim.add_datagram_service(args.control_port, control.serve_datagram)
        except OSError as exc:
            print(f"tarvex-sim: cannot listen on {args.host}:{args.control_port} (udp): {exc}", file=sys.stderr)
            return 1

        def station_part(ch: int, state=control.state):
            for c in list(state.channels):
                if c.channel_no == ch + 1 and c.fixed_size > c.mpa_size:
                    return c.fixed_size - c.mpa_size
            return None

        sim.request_size_of = station_part
        # The unit asks at the pace of the mode it runs, which a synchronisation may change.
        sim.mode_of = lambda state=control.state: state.current_mode
        if args.control_port_file:
            with open(args.control_port_file + ".tmp", "w") as f:
                f.write(f"{cport}\n")
            os.replace(args.control_port_file + ".tmp", args.control_port_file)
        say(f"control link on {args.host}:{cport} (udp)")
    if monitor:
        monitor.start()
        report = sim.run()
        say("summary of the run:")
        try:
            monitor.stop()
        except OSError:
            pass  # its lines, on a full disk
        for e in (report.errors + report.underruns + sim.pace.late)[:20]:
            say(f"error {e}")
        return 1 if report.errors or report.underruns or sim.pace.late else 0
    report = sim.run()
    decoded = decode(report, sim.channels)
    if args.report:
        with open(args.report + ".tmp", "w") as f:
            write_report(report, f, decoded)
        os.replace(args.report + ".tmp", args.report)
    else:
        write_report(report, sys.stdout, decoded)
    return 1 if report.errors or report.underruns or decoded.errors else 0


if __name__ == "__main__":
    sys.exit(main())
