"""Independent decoder of what Corvane's framing units produce.

RLS channel blocks (markers, padding, control message, counter byte), HDLC frames (unescape, FCS),
audio PDUs (header, location table, fragments and their reassembly, expansion bytes, PSD area,
CRC-8 of each packet, Reed-Solomon syndromes) and descrambling of packets scrambled by Skarvel.
Written from the wire formats alone; it shares nothing with the C++ side.
"""

from __future__ import annotations

from dataclasses import dataclass, field

FLAG = 0x7E
ESCAPE = 0x7D
RLS_MARKER = bytes([0x7D, 0x3A, 0xE2, 0x42])
FCS_GOOD = 0xF0B8


class DecodeError(Exception):
    pass


# ---------------------------------------------------------------- checksums (bitwise, no tables)

def crc32_link(data: bytes) -> int:
    """CRC-32 of the frame link: polynomial 0x04C11DD7, MSB first, init all ones, no final xor."""
    reg = 0xFFFFFFFF
    for b in data:
        reg ^= b << 24
        for _ in range(8):
            reg = ((reg << 1) ^ 0x04C11DD7) if reg & 0x80000000 else (reg << 1)
            reg &= 0xFFFFFFFF
    return reg


def crc8(data: bytes) -> int:
    """CRC-8 of audio packets: polynomial 0x31, MSB first, init 0xFF, no final xor."""
    reg = 0xFF
    for b in data:
        reg ^= b
        for _ in range(8):
            reg = ((reg << 1) ^ 0x31) & 0xFF if reg & 0x80 else (reg << 1) & 0xFF
    return reg


def fcs16(data: bytes, fcs: int = 0xFFFF) -> int:
    """RFC 1662 FCS register (reflected 0x8408); not complemented."""
    for b in data:
        fcs ^= b
        for _ in range(8):
            fcs = (fcs >> 1) ^ 0x8408 if fcs & 1 else fcs >> 1
    return fcs


# ---------------------------------------------------------------- HDLC

def hdlc_unescape(data: bytes) -> bytes:
    out = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        if b == FLAG:
            raise DecodeError("flag inside a frame")
        if b == ESCAPE:
            if i + 1 >= len(data):
                raise DecodeError("escape at the end of a frame")
            i += 1
            b = data[i] ^ 0x20
        out.append(b)
        i += 1
    return bytes(out)


def hdlc_escape(data: bytes) -> bytes:
    out = bytearray()
    for b in data:
        if b in (FLAG, ESCAPE):
            out += bytes([ESCAPE, b ^ 0x20])
        else:
            out.append(b)
    return bytes(out)


@dataclass
class HdlcFrame:
    type: int
    port: int
    seq: int
    payload: bytes
    key_seq: int | None = None
    ecm: bytes | None = None


def parse_hdlc_frame(body: bytes) -> HdlcFrame:
    """body: the bytes after the opening flag, up to (not including) the next flag."""
    raw = hdlc_unescape(body)
    if len(raw) < 1:
        raise DecodeError("empty frame")
    if fcs16(raw) != FCS_GOOD:
        raise DecodeError("bad FCS")
    ftype = raw[0]
    pos = 1
    key_seq = ecm = None
    if ftype == 0x26:
        if len(raw) < 3:
            raise DecodeError("short scrambled frame")
        ecm_len = raw[1] - 1
        if ecm_len < 0 or ecm_len > 34:
            raise DecodeError("bad ECM length")
        key_seq = raw[2]
        ecm = raw[3:3 + ecm_len]
        pos = 3 + ecm_len
    elif ftype != 0x21:
        raise DecodeError(f"unknown frame type {ftype:#x}")
    if len(raw) < pos + 4 + 2:
        raise DecodeError("short frame")
    port = raw[pos] | raw[pos + 1] << 8
    seq = raw[pos + 2] | raw[pos + 3] << 8
    payload = raw[pos + 4:-2]
    return HdlcFrame(ftype, port, seq, payload, key_seq, ecm)


class HdlcDeframer:
    """Splits a byte stream on flags; frames close at the next flag (no closing flag of their own)."""

    def __init__(self):
        self.current: bytearray | None = None
        self.frames: list[HdlcFrame] = []
        self.errors: list[str] = []
        self.dropped = 0

    def feed(self, data: bytes) -> None:
        for b in data:
            if b == FLAG:
                if self.current:
                    try:
                        self.frames.append(parse_hdlc_frame(bytes(self.current)))
                    except DecodeError as e:
                        self.errors.append(str(e))
                self.current = bytearray()
            elif self.current is not None:
                self.current.append(b)
            elif not self.dropped:
                self.errors.append("data before the first flag")

    def drop_current(self) -> None:
        """The stream broke off: the frame in progress is incomplete; what follows starts afresh."""
        self.current = None
        self.dropped += 1


# ---------------------------------------------------------------- RLS

class RlsStream:
    """One RLS stream across blocks: a marker before every 255*k bytes, then HDLC frames and flag fill.

    The marker (7D 3A E2 42) cannot occur inside escaped data (7D is only ever followed by 5D or 5E
    there), so a receiver finds the block structure by looking for it. When a marker is not where
    the last one said (the encoder restarted), the stream hunts for the next marker, drops what lies
    before it (and the frame it cut) and goes on from there; each such resynchronisation is recorded
    in resyncs as the number of bytes dropped."""

    def __init__(self, k: int = 1, joining: bool = False):
        self.period = 255 * k
        self.pos = 0  # position within marker + period
        # joining: the stream is taken up while it runs (a receiver that started late), so it
        # hunts for its first marker; what lies before it belongs to nobody and is no resync.
        self.hunt: int | None = 0 if joining else None  # bytes of the marker matched while hunting
        self.joining = joining
        self.recent = b""  # the last payload bytes, to spot a marker that comes early
        self.synced = False  # a whole marker was seen: from then on a missing one means a break
        self.skipped = 0
        self.resyncs: list[int] = []
        self.deframer = HdlcDeframer()
        self.data_bytes = 0

    def feed(self, data: bytes) -> None:
        payload = bytearray()
        for b in data:
            if self.hunt is not None:
                if b == RLS_MARKER[self.hunt]:
                    self.hunt += 1
                else:
                    self.skipped += self.hunt + 1
                    self.hunt = 1 if b == RLS_MARKER[0] else 0
                    self.skipped -= self.hunt
                if self.hunt == 4:
                    self.recent = b""
                    if self.joining:
                        self.joining = False
                        self.deframer.drop_current()
                    else:
                        self.resyncs.append(self.skipped)
                    self.skipped = 0
                    self.synced = True
                    self.hunt = None
                    self.pos = 4
                continue
            if self.pos < 4:
                if b != RLS_MARKER[self.pos] and not self.synced:
                    raise DecodeError(f"RLS marker byte {self.pos} is {b:#x}")
                if b != RLS_MARKER[self.pos]:
                    # What was taken as this block is not one: the frame in progress is lost.
                    self.deframer.feed(bytes(payload))
                    payload = bytearray()
                    self.deframer.drop_current()
                    self.skipped = self.pos
                    self.hunt = 0
                    if b == RLS_MARKER[0]:
                        self.hunt = 1
                    else:
                        self.skipped += 1
                    continue
                self.pos += 1
                self.synced = self.synced or self.pos == 4
                continue
            payload.append(b)
            self.pos += 1
            self.recent = (self.recent + bytes([b]))[-4:]
            if self.recent == RLS_MARKER:
                # A marker where none was due: a new encoder started its period here.
                del payload[max(0, len(payload) - 4):]
                self.deframer.feed(bytes(payload))
                self.data_bytes += len(payload)
                payload = bytearray()
                self.deframer.drop_current()
                self.resyncs.append(0)
                self.recent = b""
                self.pos = 4
                continue
            if self.pos == 4 + self.period:
                self.pos = 0
                self.recent = b""
        self.data_bytes += len(payload)
        self.deframer.feed(bytes(payload))

    @property
    def frames(self) -> list[HdlcFrame]:
        return self.deframer.frames


def decode_control_message(msg: bytes) -> tuple[int, int]:
    """The channel's control message: 0x7E 0x00, two stream entries, FCS, flag fill."""
    if len(msg) < 2 or msg[0] != FLAG or msg[1] != 0x00:
        raise DecodeError("control message must start 7E 00")
    end = len(msg)
    while end > 2 and msg[end - 1] == FLAG:
        end -= 1
    raw = hdlc_unescape(msg[2:end])
    if len(raw) != 10:
        raise DecodeError(f"control message body has {len(raw)} bytes")
    if fcs16(bytes([0x00]) + raw) != FCS_GOOD:
        raise DecodeError("control message FCS")
    sizes = []
    for s in range(2):
        e = raw[4 * s:4 * s + 4]
        if e[0] != 0 or e[1] != 0:
            raise DecodeError("control message entry must start 00 00")
        sizes.append(e[2] | e[3] << 8)
    return sizes[0], sizes[1]


class RlsChannelDecoder:
    """Decodes a channel's successive RLS blocks."""

    def __init__(self, packet_size: int, stream_size: int, total_size: int):
        self.packet_size = packet_size
        self.stream_size = stream_size
        self.total_size = total_size
        self.width = total_size - packet_size - stream_size - 1
        if self.width < 0:
            raise DecodeError("sizes leave no control channel")
        self.streams = [RlsStream(1), RlsStream(1)]
        self.control = bytearray()
        self.counter = 0

    def feed_block(self, block: bytes) -> None:
        if len(block) != self.total_size:
            raise DecodeError(f"block of {len(block)} bytes, expected {self.total_size}")
        p, s = self.packet_size, self.stream_size
        if p:
            self.streams[0].feed(block[:p])
        if s:
            self.streams[1].feed(block[p:p + s])
        self.control += block[p + s:p + s + self.width]
        cb = block[-1]
        expect = self.counter if self.counter % 4 == 0 else (((self.width & 0xFF) >> 1) & 0x0F) * 0x11
        if cb != expect:
            raise DecodeError(f"counter byte {cb:#x}, expected {expect:#x} at block {self.counter}")
        self.counter = (self.counter + 1) & 0xFF

    def control_message(self) -> bytes:
        """The cyclic control message (18 bytes) checked against every control byte seen so far."""
        n = 18
        if len(self.control) < n:
            raise DecodeError("not enough control bytes for a whole message")
        msg = bytes(self.control[:n])
        for i, b in enumerate(self.control):
            if b != msg[i % n]:
                raise DecodeError(f"control byte {i} breaks the cycle")
        return msg


# ---------------------------------------------------------------- GF(256) and Reed-Solomon

GF_POLY = 0x11D
GF_EXP = [0] * 512
GF_LOG = [0] * 256
_x = 1
for _i in range(255):
    GF_EXP[_i] = _x
    GF_LOG[_x] = _i
    _x <<= 1
    if _x & 0x100:
        _x ^= GF_POLY
for _i in range(255, 512):
    GF_EXP[_i] = GF_EXP[_i - 255]


def gf_mul(a: int, b: int) -> int:
    if a == 0 or b == 0:
        return 0
    return GF_EXP[GF_LOG[a] + GF_LOG[b]]


def rs_syndromes(codeword: bytes, nroots: int = 8, first_root: int = 1) -> list[int]:
    """S_j = c(alpha^j), where byte i of the codeword is the coefficient of x^i."""
    out = []
    for j in range(first_root, first_root + nroots):
        s = 0
        aj = GF_EXP[j % 255]
        # Horner from the highest power down
        for c in reversed(codeword):
            s = gf_mul(s, aj) ^ c
        out.append(s)
    return out


# ---------------------------------------------------------------- expansion bytes

def decode_expansion(exp: bytes) -> dict:
    """Opcodes by their value bit: {1: (d0,), 2: (d0, d1), 4: (ca, genre), 8: (...), 16: (flag, level, alfn)}."""
    vals = [b & 0x7F for b in exp]
    for i, b in enumerate(exp):
        last = i == len(exp) - 1
        if bool(b & 0x80) == last:
            raise DecodeError("expansion continuation bits")
    out = {}
    i = 0
    while i < len(vals):
        b = vals[i]
        kind = b & 0x70
        if kind == 0x00:
            out[1] = ((b >> 1) & 7,)
            i += 1
        elif kind == 0x10:
            out[2] = ((b >> 1) & 7, b & 1)
            i += 1
        elif kind == 0x20:
            out[4] = ((b >> 3) & 1, ((b & 1) << 7) | vals[i + 1])
            i += 2
        elif kind == 0x30:
            b1, b2, b3 = vals[i + 1:i + 4]
            out[8] = ((b >> 2) & 1, ((b & 3) << 5) | (b1 >> 2), ((b1 & 3) << 6) | (b2 >> 1), ((b2 & 1) << 7) | b3)
            i += 4
        elif kind == 0x40:
            b1, b2, b3 = vals[i + 1:i + 4]
            d2 = (b1 >> 2) & 0x1F
            d3 = ((b1 & 3) << 6) | (b2 >> 1)
            d4 = ((b2 & 1) << 7) | b3
            out[16] = ((b >> 3) & 1, b & 7, (d2 << 16) | (d3 << 8) | d4)
            i += 4
        else:
            raise DecodeError(f"unknown expansion opcode bits {kind:#x}")
    return out


# ---------------------------------------------------------------- audio PDUs

@dataclass
class Pdu:
    codec_mode: int
    stream: int
    seq: int
    cont_first: bool
    cont_last: bool
    packet_counter: int
    packets: list[bytes]
    expansion: bytes
    psd: bytes
    header_length: int
    length: int
    syndromes: list[int] = field(default_factory=list)

    @property
    def opcodes(self) -> dict:
        return decode_expansion(self.expansion) if self.expansion else {}


def _location_entries(data: bytes, start: int, count: int, bits: int) -> list[int]:
    out = []
    if bits == 16:
        for i in range(count):
            out.append(data[start + 2 * i] | data[start + 2 * i + 1] << 8)
    else:
        for i in range(count):
            t = start + (i // 2) * 3
            if i % 2 == 0:
                out.append(data[t] | (data[t + 1] & 0x0F) << 8)
            else:
                out.append((data[t + 1] >> 4) | data[t + 2] << 4)
    return out


def location_bytes(count: int, bits: int) -> int:
    return 2 * count if bits == 16 else (3 * count + 1) // 2


def decode_pdu(data: bytes) -> Pdu:
    """Decodes one PDU at the start of data (which may continue with other bytes)."""
    if len(data) < 14:
        raise DecodeError("PDU shorter than its header")
    b8, b9, b10, b11, b12, h = data[8:14]
    mode = b8 & 0x0F
    stream = (b8 >> 4) & 3
    seq = (b8 >> 6) | (b9 & 1) << 2
    if b9 & 0xFE or b10 != 0 or (b11 & 1) != 1:
        raise DecodeError("fixed header fields")
    cont_first = bool(b11 & 2)
    cont_last = bool(b11 & 4)
    counter = (b11 >> 3) | (b12 & 1) << 5
    count = (b12 >> 1) & 0x3F
    has_exp = bool(b12 & 0x80)
    bits = 16 if mode == 0 else 12
    loc_len = location_bytes(count, bits)
    ends = _location_entries(data, 14, count, bits)
    pos = 14 + loc_len
    exp = b""
    if has_exp:
        e = pos
        while e < len(data) and data[e] & 0x80:
            e += 1
        exp = bytes(data[pos:e + 1])
        pos = e + 1
    if pos > h + 1:
        raise DecodeError("header length shorter than table and expansion")
    psd = bytes(data[pos:h + 1])
    length = (ends[-1] + 1) if ends else h + 1
    if length > len(data):
        raise DecodeError("PDU runs past the data")
    packets = []
    start = h + 1
    for end in ends:
        if end < start:
            raise DecodeError("location table not increasing")
        pkt = bytes(data[start:end + 1])
        if len(pkt) < 2 or crc8(pkt[:-1]) != pkt[-1]:
            raise DecodeError(f"CRC-8 of packet at {start}")
        packets.append(pkt[:-1])
        start = end + 1
    block = bytes(data[:min(length, 96)]).ljust(96, b"\x00")
    syn = rs_syndromes(block)
    if any(syn):
        raise DecodeError(f"Reed-Solomon syndromes {syn}")
    return Pdu(mode, stream, seq, cont_first, cont_last, counter, packets, exp, psd, h, length, syn)


def split_pdus(data: bytes) -> list[Pdu]:
    """Decodes back-to-back PDUs (as in a mux PDU)."""
    out = []
    pos = 0
    while pos < len(data):
        p = decode_pdu(data[pos:])
        out.append(p)
        pos += p.length
    return out


@dataclass
class AudioFrame:
    data: bytes
    pdu_index: int  # PDU (of its stream) where its first byte travelled
    alfn: int | None


class PduReassembler:
    """Rebuilds one stream's frames from its PDUs in order, checking sequence and packet counters."""

    def __init__(self):
        self.frames: list[AudioFrame] = []
        self.pending: bytearray | None = None
        self.pending_start = None
        self.last_seq = None
        self.next_counter = None
        self.count = 0

    def feed(self, pdu: Pdu) -> None:
        modulo = 8 if pdu.codec_mode != 0 and not (pdu.codec_mode == 10 and pdu.stream == 0) else 2
        if self.last_seq is not None and pdu.seq != (self.last_seq + 1) % modulo:
            raise DecodeError(f"sequence {pdu.seq} after {self.last_seq}")
        self.last_seq = pdu.seq
        if self.next_counter is not None and pdu.packet_counter != self.next_counter:
            raise DecodeError(f"packet counter {pdu.packet_counter}, expected {self.next_counter}")
        self.next_counter = (pdu.packet_counter + len(pdu.packets) - (1 if pdu.cont_first else 0)) % 64
        alfn = pdu.opcodes.get(16, (None, None, None))[2]
        packets = list(pdu.packets)
        if pdu.cont_first:
            if self.pending is None or not packets:
                raise DecodeError("continuation without a pending fragment")
            self.pending += packets.pop(0)
            if pdu.cont_last and not packets:
                self.count += 1
                return  # the fragment goes on again
            self.frames.append(AudioFrame(bytes(self.pending), *self.pending_start))
            self.pending = None
        elif self.pending is not None:
            raise DecodeError("fragment not continued")
        for i, pkt in enumerate(packets):
            if pdu.cont_last and i == len(packets) - 1:
                self.pending = bytearray(pkt)
                self.pending_start = (self.count, alfn)
            else:
                self.frames.append(AudioFrame(pkt, self.count, alfn))
        self.count += 1


# ---------------------------------------------------------------- descrambling (inverse of Skarvel)

def _aes(cw: bytes):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    return Cipher(algorithms.AES(cw), modes.ECB())


def descramble(cw: bytes, data: bytes) -> bytes:
    """Inverts Skarvel: CBC from the length-derived IV with ciphertext stealing."""
    n = len(data)
    if n == 0:
        return b""
    cipher = _aes(cw)
    enc = cipher.encryptor()
    iv = bytearray(16)
    iv[7] = n & 0xFF
    x = enc.update(bytes(iv))
    if n < 16:
        return bytes(a ^ b for a, b in zip(data, x))
    dec = cipher.decryptor()
    full, r = divmod(n, 16)
    buf = bytearray(data)
    if r:
        last = (full - 1) * 16
        d = dec.update(bytes(buf[last:last + 16]))
        tail_plain = d[:r]
        c_last = bytes(buf[full * 16:]) + d[r:]
        buf[last:last + 16] = c_last
        buf[full * 16:] = tail_plain
    out = bytearray(buf)
    prev = x
    for b in range(full):
        c = bytes(buf[16 * b:16 * b + 16])
        p = dec.update(c)
        out[16 * b:16 * b + 16] = bytes(a ^ v for a, v in zip(p, prev))
        prev = c
    return bytes(out)
