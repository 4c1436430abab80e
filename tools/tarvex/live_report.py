"""What the simulated unit receives, while it runs: per channel the frames, RLS bytes and decode
errors, per data service (HDLC port) the bytes and frames, per audio program the PDUs. A line in
the log every few seconds, the same figures in a small JSON status file, and a summary at the end.

A channel's RLS layout (packet and stream sizes) is learnt from the channel's own control
message when nobody gave it, so the report needs no configuration: the unit decodes whatever
Corvane sends.
"""

from __future__ import annotations

import json
import os
import threading
import time

import tarvex_decode

CONTROL_MESSAGE_LEN = 18


def learn_layout(kd, block: bytes):
    """(packet, stream) sizes of an RLS block, found from the control message it carries: the
    control area follows the two streams and holds the 18-byte message over and over, so a
    message that decodes to sizes which put the area's start at or before it is the one."""
    start = 0
    while True:
        at = block.find(b"\x7e\x00", start)
        if at < 0 or at + CONTROL_MESSAGE_LEN > len(block) - 1:
            return None
        start = at + 1
        try:
            packet, stream = kd.decode_control_message(block[at:at + CONTROL_MESSAGE_LEN])
        except kd.DecodeError:
            continue
        area = packet + stream
        if area <= at < area + CONTROL_MESSAGE_LEN and len(block) - 1 - area >= CONTROL_MESSAGE_LEN:
            return packet, stream


class _Channel:
    def __init__(self):
        self.frames = 0
        self.empty = 0
        self.rls_bytes = 0
        self.errors = 0
        self.last_error = ""
        self.resyncs = 0  # the stream found its markers again after a break (an encoder restart)
        self.decoder = None
        self.layout = None
        self.layout_epoch = None  # the registration the layout was taken at


class LiveMonitor:
    """Fed every response the unit takes (`take`, on the simulator's thread); writes its figures
    every `period` seconds to `log` and `status_path` from a thread of its own."""

    def __init__(self, specs: dict | None = None, log=None, status_path: str | None = None, period: float = 5.0,
                 pace=None, keep_content: bool = False):
        self.kd = tarvex_decode._decoder()
        self.specs = dict(specs or {})
        self.log = log or (lambda text: None)
        self.status_path = status_path
        self.period = period
        self.started = time.time()
        self.last_frame = None
        self.channels: dict[int, _Channel] = {}
        self.services: dict[tuple[int, int], dict] = {}  # (channel, port) -> bytes, frames
        self.programs: dict[int, dict] = {}  # program -> pdus, bytes
        self.epoch = None
        self.pace = pace  # the simulator's AudioPace: underruns per program
        # (channel, port) -> every payload byte, in order, for a checker that compares content
        self.content: dict[tuple[int, int], bytearray] | None = {} if keep_content else None
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None
        self._status_failing = False

    # ----- taking responses ---------------------------------------------------------------------

    def take(self, resp) -> None:
        with self._lock:
            self.last_frame = time.time()
            ch = self.channels.setdefault(resp.ch, _Channel())
            if resp.empty:
                ch.empty += 1
                return
            ch.frames += 1
            block = resp.rls_block
            if block:
                ch.rls_bytes += len(block)
                self._take_rls(resp, ch, block)
            if resp.audio_pdu_count:
                self._take_audio(resp, ch)

    def _error(self, ch: _Channel, text: str) -> None:
        ch.errors += 1
        ch.last_error = text

    def _take_rls(self, resp, ch: _Channel, block: bytes) -> None:
        spec = self.specs.get(resp.ch)
        # Taken afresh at every registration (each configuration registers the channels again):
        # a configuration may change the stream sizes and keep the block size.
        if ch.decoder is None or ch.layout_epoch != resp.epoch or ch.layout[2] != len(block):
            if spec and spec.total_size and spec.total_size == len(block):
                layout = (spec.packet_size, spec.stream_size, spec.total_size)
            else:
                learnt = learn_layout(self.kd, block)
                layout = None if learnt is None else (*learnt, len(block))
            if layout is None:
                # Flag fill before the channel has its RLS encoder, or no room to tell: asked
                # again at the next block.
                if ch.decoder is None or ch.layout[2] != len(block):
                    return
            elif ch.decoder is None or layout != ch.layout:
                # The same layout again keeps the decoder: its streams go on across a reconnection.
                # A new layout keeps each stream that still has room: Corvane's encoders go on
                # through a configuration, so a frame under way continues in the new layout.
                ch.layout = layout
                from tarvex_sim import ChannelSpec  # noqa: PLC0415 (the simulator imports this module)
                old = ch.decoder
                ch.decoder = tarvex_decode._RlsChannel(self.kd, ChannelSpec(resp.ch, layout[2], *layout))
                if old is not None:
                    ch.decoder.streams = [stream if size else None
                                          for stream, size in zip(old.streams, ch.decoder.sizes)]
                    ch.decoder.epoch = old.epoch
                ch.layout_epoch = resp.epoch
            else:
                ch.layout_epoch = resp.epoch
        errors: list = []
        ch.decoder.new_configuration(resp.epoch, resp.ch, errors)
        ch.decoder.feed_block(block, f"RLS ch {resp.ch} alfn {resp.alfn} bc {resp.bc}", errors)
        for stream in ch.decoder.streams:
            if stream is None:
                continue
            for f in stream.frames:
                s = self.services.setdefault((resp.ch, f.port), {"bytes": 0, "frames": 0})
                s["bytes"] += len(f.payload)
                s["frames"] += 1
                if self.content is not None:
                    self.content.setdefault((resp.ch, f.port), bytearray()).extend(f.payload)
            stream.frames.clear()  # counted; a long run keeps nothing
            ch.resyncs += len(stream.resyncs)
            stream.resyncs.clear()
            errors.extend(stream.deframer.errors)
            stream.deframer.errors.clear()
        for e in errors:
            self._error(ch, e)

    def _take_audio(self, resp, ch: _Channel) -> None:
        try:
            pdus = self.kd.split_pdus(resp.audio_area)
        except self.kd.DecodeError as e:
            self._error(ch, f"PDUs ch {resp.ch} alfn {resp.alfn}: {e}")
            return
        for pdu in pdus:
            program = pdu.opcodes.get(2, (0, 0))[0]
            p = self.programs.setdefault(program, {"pdus": 0, "bytes": 0})
            p["pdus"] += 1
            p["bytes"] += sum(len(packet) for packet in pdu.packets)

    # ----- reporting ----------------------------------------------------------------------------

    def snapshot(self) -> dict:
        with self._lock:
            now = time.time()
            return {
                "time": round(now, 3),
                "running_s": round(now - self.started, 1),
                "last_frame_s_ago": None if self.last_frame is None else round(now - self.last_frame, 1),
                "channels": {
                    f"P{n + 1}": {"frames": c.frames, "empty": c.empty, "rls_bytes": c.rls_bytes,
                                  "layout": None if c.layout is None else
                                  {"packet": c.layout[0], "stream": c.layout[1], "total": c.layout[2]},
                                  "decode_errors": c.errors, "last_error": c.last_error, "resyncs": c.resyncs}
                    for n, c in sorted(self.channels.items())},
                "services": [{"channel": f"P{n + 1}", "port": port, "bytes": s["bytes"], "hdlc_frames": s["frames"]}
                             for (n, port), s in sorted(self.services.items())],
                # A program whose PDUs all came too late is reported too: the unit heard of it.
                "programs": [{"program": p, **self.programs.get(p, {"pdus": 0, "bytes": 0}), **self._pace_of(p)}
                             for p in sorted(set(self.programs) | self._late_programs())],
                "errors": list((self.pace.underruns + self.pace.cut_short + self.pace.late)[-20:])
                if self.pace else [],
            }

    def _late_programs(self) -> set:
        if not self.pace:
            return set()
        return {p for p, state in list(self.pace.programs.items()) if state.get("late")}

    def _pace_of(self, program: int) -> dict:
        state = self.pace.programs.get(program) if self.pace else None
        if not state:
            return {"underruns": 0, "missed_requests": 0, "cut_short": 0, "late_pdus": 0}
        return {"underruns": state["underruns"], "missed_requests": state["missed"],
                "cut_short": state.get("cuts", 0), "late_pdus": state.get("late", 0)}

    @staticmethod
    def lines(snap: dict) -> list[str]:
        out = []
        if not snap["channels"]:
            out.append("no frames asked for yet (is Corvane linked?)")
        for name, c in snap["channels"].items():
            out.append(f"{name}: {c['frames']} frames ({c['empty']} empty), {c['rls_bytes']} RLS bytes, "
                       f"{c['decode_errors']} decode errors" + (f" (last: {c['last_error']})" if c["last_error"] else "")
                       + (f", {c['resyncs']} resyncs after a break" if c["resyncs"] else ""))
        for s in snap["services"]:
            out.append(f"{s['channel']} port {s['port']}: {s['bytes']} bytes in {s['hdlc_frames']} HDLC frames")
        for p in snap["programs"]:
            out.append(f"program {p['program']}: {p['pdus']} audio PDUs, {p['bytes']} bytes"
                       + (f", error: {p['underruns']} underruns ({p['missed_requests']} requests without a PDU)"
                          if p.get("underruns") else "")
                       + (f", error: cut short {p['cut_short']} times (stopped without its final PDU)"
                          if p.get("cut_short") else "")
                       + (f", error: {p['late_pdus']} PDUs came after the unit had given up on their requests "
                          "(not on air)" if p.get("late_pdus") else ""))
        return out

    def write(self) -> dict:
        snap = self.snapshot()
        for line in self.lines(snap):
            self.log(line)
        if self.status_path:
            self._write_status(snap)
        return snap

    def _write_status(self, snap: dict) -> None:
        tmp = self.status_path + ".tmp"
        try:
            with open(tmp, "w") as f:
                json.dump(snap, f, indent=1)
                f.write("\n")
            os.replace(tmp, self.status_path)  # readers never see half a file
        except OSError as exc:
            # A full disk: the last whole file stays, the half-written one goes, and the next turn
            # writes it again.
            try:
                os.unlink(tmp)
            except OSError:
                pass
            if not self._status_failing:
                self._status_failing = True
                self.log(f"error: status file {self.status_path} not written ({exc.strerror}); "
                         "written again as soon as it can be")
            return
        if self._status_failing:
            self._status_failing = False
            self.log(f"status file {self.status_path} written again")

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="live-report", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.wait(self.period):
            try:
                self.write()
            except OSError:
                pass  # a log line the disk has no room for: the figures go on, and so do the turns

    def stop(self) -> dict:
        self._stop.set()
        if self._thread:
            self._thread.join(2)
        return self.write()
