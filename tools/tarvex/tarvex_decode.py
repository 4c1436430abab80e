"""tarvex-sim's decoding of what a run received: the RLS blocks of each channel down to HDLC
frames, and the audio PDUs down to the frames of each program, with the independent decoder of
the framing units (kdecode, in this folder)."""

from __future__ import annotations

import dataclasses
import os
import sys


def _decoder():
    here = os.path.dirname(os.path.abspath(__file__))
    if here not in sys.path:
        sys.path.insert(0, here)
    import kdecode  # the independent decoder of the framing units, in this folder

    return kdecode


@dataclasses.dataclass
class Decoded:
    hdlc: list = dataclasses.field(default_factory=list)   # (ch, stream, HdlcFrame)
    audio: list = dataclasses.field(default_factory=list)  # (program, stream, bytes)
    psd: list = dataclasses.field(default_factory=list)  # (program, HDLC frame) of the core PDUs' PSD
    errors: list = dataclasses.field(default_factory=list)
    # (ch, stream, bytes dropped): the RLS stream found its markers again after a break (an
    # encoder restart); the frame cut there is lost, nothing else.
    resyncs: list = dataclasses.field(default_factory=list)
    missing: bool = False  # the decoder is not there: nothing was taken apart


class _RlsChannel:
    """A channel's successive RLS blocks. A stream is plain flag fill until the channel has an RLS
    encoder; from the first marker on it is decoded as an RLS stream.

    The unit may take a channel up while Corvane's encoders run (the unit restarted, Corvane did
    not): as a real receiver it finds the streams' markers, the control message's start and the
    counter byte's count on its own instead of expecting them to start afresh."""

    def __init__(self, kd, spec):
        self.kd = kd
        self.sizes = (spec.packet_size, spec.stream_size)
        self.width = spec.total_size - spec.packet_size - spec.stream_size - 1
        self.streams = [None, None]
        self.control = bytearray()
        self.counter = 0
        self.counting = False  # the counter byte's count is known
        self.epoch = None
        self.may_restart = False
        self.channel = None

    def new_configuration(self, epoch: int, ch: int, errors: list):
        """A new registration may come with a new configuration, which restarts the control
        message and the counter byte (a reconnection alone does not); the streams go on."""
        if epoch != self.epoch:
            self.may_restart = self.epoch is not None
            self.epoch = epoch
            self.channel = ch

    def feed_block(self, block: bytes, where: str, errors: list):
        kd = self.kd
        if self.width < 0:
            errors.append(f"{where}: sizes {self.sizes} leave no control channel")
            return
        pos = 0
        for i, size in enumerate(self.sizes):
            part = block[pos : pos + size]
            pos += size
            if not size:
                continue
            if self.streams[i] is None:
                if part.startswith(kd.RLS_MARKER):
                    self.streams[i] = kd.RlsStream(1)
                elif part.strip(b"\x7e"):
                    # A running stream: its next marker starts what this receiver can read.
                    self.streams[i] = kd.RlsStream(1, joining=True)
                else:
                    continue
            try:
                self.streams[i].feed(part)
            except kd.DecodeError as e:
                errors.append(f"{where}: stream {i}: {e}")
        cb = block[-1]
        position = (((self.width & 0xFF) >> 1) & 0x0F) * 0x11  # the byte between two counts
        if self.may_restart:
            self.may_restart = False
            if cb == 0 and self.counter != 0:
                self.check_control(self.channel, errors)
                self.control = bytearray()
                self.counter = 0
                self.counting = True
        self.control += block[pos : pos + self.width]
        if not self.counting:
            # Every fourth block carries the count; the first byte that can only be a count gives it.
            if cb % 4 == 0 and cb != position:
                self.counter, self.counting = cb, True
            elif cb != position:
                errors.append(f"{where}: counter byte {cb:#x} is neither a count nor {position:#x}")
        if self.counting:
            expect = self.counter if self.counter % 4 == 0 else position
            if cb != expect:
                errors.append(f"{where}: counter byte {cb:#x}, expected {expect:#x}")
            self.counter = (self.counter + 1) & 0xFF

    def check_control(self, ch: int, errors: list):
        n = 18
        if len(self.control) < n:
            return
        first = bytes(self.control[:n])
        if any(b != first[i % n] for i, b in enumerate(self.control)):
            errors.append(f"control bytes of ch {ch} break their cycle")
            return
        # Taken up mid-cycle, the message starts somewhere inside the first 18 bytes.
        sizes, failure = None, None
        for start in range(n):
            try:
                sizes = self.kd.decode_control_message(first[start:] + first[:start])
                break
            except self.kd.DecodeError as e:
                failure = failure or e
        if sizes is None:
            errors.append(f"control message of ch {ch}: {failure}")
            return
        if sizes != self.sizes:
            errors.append(f"control message of ch {ch} gives sizes {sizes}, not {self.sizes}")


def decode(report, channels: dict) -> Decoded:
    """Takes every answered frame apart: the RLS block of each channel whose sizes are known (its
    two streams down to HDLC frames, the control message and the counter byte) and the audio PDUs
    (CRC-8, Reed-Solomon syndromes, reassembly of the frames of each program and stream)."""
    out = Decoded()
    try:
        kd = _decoder()
    except ImportError:
        out.missing = True
        return out
    rls = {}
    audio = {}
    psd = {}
    for r in report.ok_responses():
        spec = channels.get(r.ch)
        block = r.rls_block
        if block and spec and spec.total_size:
            dec = rls.setdefault(r.ch, _RlsChannel(kd, spec))
            dec.new_configuration(r.epoch, r.ch, out.errors)
            dec.feed_block(block, f"RLS ch {r.ch} alfn {r.alfn} bc {r.bc}", out.errors)
        if r.audio_pdu_count:
            try:
                pdus = kd.split_pdus(r.audio_area)
            except kd.DecodeError as e:
                out.errors.append(f"PDUs ch {r.ch} alfn {r.alfn} bc {r.bc}: {e}")
                continue
            if len(pdus) != r.audio_pdu_count:
                out.errors.append(f"{len(pdus)} PDUs in a frame that announces {r.audio_pdu_count}")
            for pdu in pdus:
                program = pdu.opcodes.get(2, (0, 0))[0]
                key = (program, pdu.stream)
                try:
                    audio.setdefault(key, kd.PduReassembler()).feed(pdu)
                except kd.DecodeError as e:
                    out.errors.append(f"program {program} stream {pdu.stream}: {e}")
                # The enhanced stream's PSD area is fill; the core stream carries the program's PSD.
                if pdu.stream == 0 and pdu.psd:
                    psd.setdefault(program, kd.HdlcDeframer()).feed(pdu.psd)
    for ch, dec in sorted(rls.items()):
        for stream, st in enumerate(dec.streams):
            if st is None:
                continue
            out.hdlc.extend((ch, stream, f) for f in st.frames)
            out.resyncs.extend((ch, stream, n) for n in st.resyncs)
            out.errors.extend(f"HDLC ch {ch} stream {stream}: {e}" for e in st.deframer.errors)
        dec.check_control(ch, out.errors)
    for (program, stream), ra in sorted(audio.items()):
        out.audio.extend((program, stream, f.data) for f in ra.frames)
    for program, deframer in sorted(psd.items()):
        # The carousel repeats the frame: one line per change, not per repetition.
        last = None
        for f in deframer.frames:
            if (f.seq, f.payload) != last:
                out.psd.append((program, f))
            last = (f.seq, f.payload)
        # No errors from here: new PSD cuts the carousel's current frame short, as the unit expects.
    return out
