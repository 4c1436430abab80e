#!/usr/bin/python3
"""Control link of the simulated Tarvex: IPC_MSG_t datagrams from Administrator.

The unit listens on its control port for request datagrams (a 176-byte IPC_MSG_t header followed
by the body), addressed by module name and message id. It answers each with two datagrams, the
reply header and the reply body, sent to the address that Administrator registered with
CMDX_CTRL_REG_RSP_CONDUIT_ID. What it answers comes from a scripted `UnitState`: version, platform,
channel layout, the sequence of bandwidth acknowledgements, how long a restart takes. Every request
is recorded (raw bytes too) so that tests can check what Administrator sent.

Use it from Python through `ControlLink`, or from the command line with a JSON state file.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import socket
import struct
import sys
import threading
import time

# IPC_MSG_t: msg_id, msg_name[32], dst_module[16], src_name[16], rsp_expected, body_len,
# tv_sec, tv_usec, reserved[8], time_text[80], body_ptr - little-endian, 176 bytes.
IPC_HEADER = struct.Struct("<I32s16s16sIIII8s80sI")
assert IPC_HEADER.size == 176

CMDX, CMTX, SISTX, L2, VERX, SUITX, ADMX, BWAM = (
    "cmdx.x", "cmtx.x", "sistx.x", "l2smxtx.x", "verx.x", "suitx.x", "admx.x", "bwamtx.x")

# (module, id) -> message name, as the unit knows its messages.
MESSAGES = {
    (CMDX, 2): "CMDX_CTRL_REG_RSP_CONDUIT_ID",
    (CMTX, 0): "CMTX_CTRL_STATUS_ID",
    (CMTX, 1): "CMTX_CTRL_USE_DEFAULT_CFG_ID",
    (CMTX, 2): "CMTX_CTRL_USE_SAVED_CFG_ID",
    (CMTX, 4): "CMTX_CTRL_SAVE_CFG_ID",
    (SISTX, 0): "SISTX_GET_STATION_INFO_ID",
    (SISTX, 6): "SISTX_GET_STATION_SERV_INFO_ID",
    (SISTX, 8): "SISTX_SET_STATION_ALL_SERV_INFO_ID",
    (L2, 3): "L2SMXTX_CTRL_SET_BIT_RATE_CFG_ID",
    (L2, 4): "L2SMXTX_CTRL_STATUS_ID",
    (L2, 8): "L2SMXTX_CTRL_SET_BUFFER_ID",
    (VERX, 0): "VERX_CTRL_VERSION_ID",
    (SUITX, 3): "SUITX_CTRL_STATUS_ID",
    (ADMX, 0x80000001): "SYSMSG_CTRL_SHUTDOWN_ID",
    (BWAM, 0): "BWAMTX_CTRL_UI_BW_CFG_ID",
    (BWAM, 1): "BWAMTX_CTRL_UI_BW_ACK_ID",
    (BWAM, 2): "BWAMTX_CTRL_UI_STATUS_CFG_ID",
}

BW_ENTRY = struct.Struct("<IIIIBBBBBBxx4IIfIf")  # 56 bytes
L2_ENTRY = struct.Struct("<IIIIBBB5x")  # 24 bytes
assert BW_ENTRY.size == 56 and L2_ENTRY.size == 24


@dataclasses.dataclass
class BwChannel:
    channel_no: int
    total_size: int = 0
    mpa_size: int = 0
    fixed_size: int = 0
    sis_flag: int = 0
    obtain_data_ext: int = 0
    opp_config_active: int = 0
    mpa_supported: int = 1
    scalable: int = 0
    total_size_scalable: int = 0
    allowed_totals: tuple = ()
    rate: float = 0.0
    robustness: int = 0
    latency: float = 0.0

    def pack(self) -> bytes:
        totals = (list(self.allowed_totals) + [0, 0, 0, 0])[:4]
        return BW_ENTRY.pack(self.channel_no, self.total_size, self.mpa_size, self.fixed_size,
                             self.sis_flag, self.obtain_data_ext, self.opp_config_active,
                             self.mpa_supported, self.scalable, self.total_size_scalable,
                             *totals, len(self.allowed_totals), self.rate, self.robustness,
                             self.latency)


@dataclasses.dataclass
class UnitState:
    """What the unit answers. Lists and dicts are copied per instance."""

    version: str = "2.3.0"
    extra_version_fields: list = dataclasses.field(default_factory=lambda: [("BWAMTX", "1.4.2")])
    platform: int = 3
    present: int = 1
    operational: bool = True
    current_mode: int = 1
    dynamic: bool = False
    channels: list = dataclasses.field(default_factory=list)
    configurations: dict = dataclasses.field(default_factory=lambda: {1: ("Factory MP1", 1, 1)})
    current_config: int = 1
    station: dict = dataclasses.field(default_factory=lambda: {
        "country_code": 1, "fcc_id": 4711, "short": "KSTR", "long": "Kestrom Test Station",
        "append_fm": 1})
    mps_genre: int = 0x00020003
    # Values answered to successive BWAMTX_CTRL_UI_BW_ACK_ID after each new bandwidth configuration;
    # the last one repeats. 1 done, 2 failed, others pending.
    ack_sequence: list = dataclasses.field(default_factory=lambda: [1])
    # Seconds without any answer after a restart request, then seconds of SystemOperational 0.
    restart_delay: float = 0.0
    operational_delay: float = 0.0
    # Default configuration number -> (mode, dynamic, [BwChannel] or None) the unit comes back with.
    default_configs: dict = dataclasses.field(default_factory=dict)
    # (module, id) -> return code answered instead of the normal one; (module, id) never answered.
    return_codes: dict = dataclasses.field(default_factory=dict)
    silent: set = dataclasses.field(default_factory=set)
    # Send replies from this local address instead of the control socket's (spoofing test).
    reply_from: str | None = None
    # The unit's software version after its next restart (an update the unit brings back).
    version_after_restart: str | None = None

    @staticmethod
    def from_dict(d: dict) -> "UnitState":
        d = dict(d)
        if "channels" in d:
            d["channels"] = [BwChannel(**c) for c in d["channels"]]
        if "configurations" in d:
            d["configurations"] = {int(k): tuple(v) for k, v in d["configurations"].items()}
        if "default_configs" in d:
            d["default_configs"] = {
                int(k): (v[0], bool(v[1]), [BwChannel(**c) for c in v[2]] if v[2] is not None else None)
                for k, v in d["default_configs"].items()}
        if "return_codes" in d:
            d["return_codes"] = {(m, int(i)): rc for m, i, rc in d["return_codes"]}
        if "silent" in d:
            d["silent"] = {(m, int(i)) for m, i in d["silent"]}
        if "extra_version_fields" in d:
            d["extra_version_fields"] = [tuple(f) for f in d["extra_version_fields"]]
        return UnitState(**d)

    def to_dict(self) -> dict:
        """The state as from_dict reads it back (JSON types only)."""
        d = dataclasses.asdict(self)
        d["channels"] = [dataclasses.asdict(c) for c in self.channels]
        d["configurations"] = {str(k): list(v) for k, v in self.configurations.items()}
        d["default_configs"] = {
            str(k): [v[0], bool(v[1]), None if v[2] is None else [dataclasses.asdict(c) for c in v[2]]]
            for k, v in self.default_configs.items()}
        d["return_codes"] = [[m, i, rc] for (m, i), rc in self.return_codes.items()]
        d["silent"] = sorted([m, i] for m, i in self.silent)
        d["extra_version_fields"] = [list(f) for f in self.extra_version_fields]
        for c in d["channels"]:
            c["allowed_totals"] = list(c["allowed_totals"])
        return d


@dataclasses.dataclass
class Received:
    module: str
    msg_id: int
    name: str
    header: bytes
    body: bytes
    source: tuple
    fields: tuple
    at: float = 0.0  # time.monotonic() of arrival


def decode_header(data: bytes) -> tuple:
    return IPC_HEADER.unpack_from(data, 0)


def cstr(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("latin-1")


class ControlLink:
    """The unit's control port on UDP. `start()` serves on a thread until `stop()`."""

    def __init__(self, state: UnitState | None = None, host: str = "127.0.0.1", port: int = 0, log=None,
                 state_path: str | None = None):
        self.state = state or UnitState()
        # A real unit keeps what a synchronisation gave it across its own restarts: with a state
        # file, every change of the layout is written back to it.
        self.state_path = state_path
        self.host = host
        self.port = port
        self.received: list[Received] = []
        self.errors: list[str] = []
        self.conduit: tuple | None = None
        self._log = log or (lambda text: None)
        self._sock: socket.socket | None = None
        self._spoof: socket.socket | None = None
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._lock = threading.Lock()
        self._pending_bw: list | None = None
        self._ack_queue: list = []
        self._pending_default: int | None = None
        self._restart_until = 0.0
        self._operational_from = 0.0
        # The state text not yet in its file (a full disk), and the thread that writes it once it can.
        self._save_lock = threading.Lock()
        self._unsaved: str | None = None
        self._save_failing = False
        self._retry: threading.Thread | None = None
        self.restarts = 0
        self.l2_buffer = None
        self.all_services: bytes | None = None

    # ----- life cycle -----------------------------------------------------------------------

    def bind(self) -> int:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((self.host, self.port))
        self._sock = s
        self.port = s.getsockname()[1]
        if self.state.reply_from:
            self._spoof = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self._spoof.bind((self.state.reply_from, 0))
        return self.port

    def start(self) -> int:
        if self._sock is None:
            self.bind()
        self._thread = threading.Thread(target=self._serve, name="tarvex-ctrl", daemon=True)
        self._thread.start()
        return self.port

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(5)
        for s in (self._sock, self._spoof):
            if s:
                s.close()
        self._sock = self._spoof = None

    def serve_datagram(self, data: bytes, source, sock: socket.socket):
        """One request on a socket served by someone else (the frame-link simulator's services)."""
        if self._sock is None:
            self._sock = sock
        try:
            self._take(data, source)
        except Exception as exc:
            self.errors.append(f"control link failure: {exc!r}")

    def messages(self, module: str | None = None, msg_id: int | None = None) -> list[Received]:
        with self._lock:
            return [r for r in self.received
                    if (module is None or r.module == module) and (msg_id is None or r.msg_id == msg_id)]

    def names(self) -> list[str]:
        with self._lock:
            return [MESSAGES.get((r.module, r.msg_id), f"{r.module}:{r.msg_id}") for r in self.received]

    # ----- serving --------------------------------------------------------------------------

    def _serve(self):
        self._sock.settimeout(0.05)
        while not self._stop.is_set():
            try:
                data, source = self._sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            try:
                self._take(data, source)
            except Exception as exc:  # a test peer reports, it does not die silently
                self.errors.append(f"control link failure: {exc!r}")

    def _take(self, data: bytes, source):
        if len(data) < IPC_HEADER.size:
            self.errors.append(f"short datagram {len(data)}")
            return
        fields = decode_header(data)
        msg_id, raw_name, raw_module, _, rsp_expected, body_len = fields[:6]
        module = cstr(raw_module)
        body = data[IPC_HEADER.size:]
        if len(body) != body_len:
            self.errors.append(f"{module}:{msg_id} body {len(body)} bytes, header says {body_len}")
        now = time.monotonic()
        rec = Received(module, msg_id, cstr(raw_name), data[:IPC_HEADER.size], body, source, fields, now)
        with self._lock:
            self.received.append(rec)
        if now < self._restart_until:
            return  # restarting: the unit does not answer
        key = (module, msg_id)
        if key in self.state.silent:
            return
        handler = self._handlers().get(key)
        if handler is None:
            self.errors.append(f"unknown message {module}:{msg_id:#x}")
            return
        reply = handler(body, now)
        if reply is None:
            return
        rc_override = self.state.return_codes.get(key)
        if rc_override is not None:
            reply = struct.pack("<I", rc_override) + reply[4:]
        if rsp_expected:
            self._reply(fields, reply)
        if key == (ADMX, 0x80000001) and body[1:2] == b"\x01" and rc_override is None:
            self._restart(now)

    def _reply(self, fields, body: bytes):
        if self.conduit is None:
            self.errors.append("reply without a registered conduit")
            return
        msg_id, raw_name, raw_module = fields[:3]
        sec = int(time.time())
        header = IPC_HEADER.pack(msg_id, raw_name, raw_module, b"tarvex", 0, len(body), sec, 0,
                                 b"\0" * 8, time.ctime(sec).encode() + b"\n", 0)
        out = self._spoof or self._sock
        out.sendto(header, self.conduit)
        out.sendto(body, self.conduit)

    def _restart(self, now: float):
        st = self.state
        self.restarts += 1
        if self._pending_default is not None:
            n = self._pending_default
            self._pending_default = None
            mode, dynamic, channels = self.default_config(n)
            st.current_mode, st.dynamic = mode, dynamic
            if channels is not None:
                st.channels = [dataclasses.replace(c) for c in channels]
        if st.version_after_restart:
            st.version, st.version_after_restart = st.version_after_restart, None
        self.save_state()
        self._restart_until = now + st.restart_delay
        self._operational_from = self._restart_until + st.operational_delay

    def default_config(self, number: int) -> tuple:
        """(mode, dynamic, channels or None) that default configuration `number` brings.

        The unit numbers its default configurations by mode: mode + 3 runs that mode with fixed
        sizes; 24 runs a dynamic mode of MP1 to MP3 (the one it runs when that is such a mode, else
        MP1), 25 runs MP5 and 26 runs mode 10 dynamically. A configuration the state does not list
        brings the channels of its mode's fixed-size configuration, when the state lists that one:
        a mode comes with its own channel list, whatever the unit ran before."""
        st = self.state
        if number in st.default_configs:
            return st.default_configs[number]
        dynamic_modes = {24: st.current_mode if 1 <= st.current_mode <= 3 else 1, 25: 5, 26: 10}
        if number in dynamic_modes:
            mode, dynamic = dynamic_modes[number], True
        else:
            mode, dynamic = number - 3, False
        base = st.default_configs.get(mode + 3)
        return mode, dynamic, None if base is None else base[2]

    # ----- messages -------------------------------------------------------------------------

    def _handlers(self):
        return {
            (CMDX, 2): self._register,
            (CMTX, 0): self._config_status,
            (CMTX, 1): self._use_default,
            (CMTX, 2): lambda b, n: struct.pack("<I", 0),
            (CMTX, 4): lambda b, n: struct.pack("<I", 0),
            (SISTX, 0): self._station_info,
            (SISTX, 6): lambda b, n: struct.pack("<II", 1, self.state.mps_genre),
            (SISTX, 8): self._all_services,
            (L2, 3): lambda b, n: struct.pack("<I", 0),
            (L2, 4): self._l2_status,
            (L2, 8): self._set_buffer,
            (VERX, 0): self._version,
            (SUITX, 3): self._system_status,
            (ADMX, 0x80000001): lambda b, n: struct.pack("<I", 0),
            (BWAM, 0): self._bw_config,
            (BWAM, 1): self._bw_ack,
            (BWAM, 2): self._bw_status,
        }

    def _register(self, body, now):
        if len(body) != 24:
            self.errors.append(f"registration body of {len(body)} bytes")
            return None
        address = cstr(body[:20])
        (port,) = struct.unpack_from("<I", body, 20)
        self.conduit = (address, port)
        return struct.pack("<I", 0)

    def _config_status(self, body, now):
        st = self.state
        out = bytearray(5772)
        struct.pack_into("<II", out, 0, 0, st.current_config)
        for slot, (desc, protect, saved) in st.configurations.items():
            off = 8 + 57 * slot
            raw = desc.encode("latin-1")[:54]
            out[off:off + len(raw)] = raw
            out[off + 55] = protect
            out[off + 56] = saved
        struct.pack_into("<I", out, 5768, st.platform)
        return bytes(out)

    def _use_default(self, body, now):
        (self._pending_default,) = struct.unpack_from("<I", body, 0)
        return struct.pack("<I", 0)

    def _station_info(self, body, now):
        s = self.state.station
        out = bytearray(488)
        struct.pack_into("<IH2xI", out, 0, 0, s["country_code"], s["fcc_id"])
        raw = s["short"].encode("latin-1")[:7]
        out[12:12 + len(raw)] = raw
        struct.pack_into("<I", out, 20, s["append_fm"])
        raw = s["long"].encode("latin-1")[:359]
        out[128:128 + len(raw)] = raw
        return bytes(out)

    def _all_services(self, body, now):
        self.all_services = body
        return struct.pack("<I", 1)

    def _l2_status(self, body, now):
        st = self.state
        out = bytearray(252)
        struct.pack_into("<III", out, 0, 0, st.current_mode, len(st.channels))
        for k, c in enumerate(st.channels[:10]):
            L2_ENTRY.pack_into(out, 12 + 24 * k, c.channel_no, c.total_size, c.mpa_size, c.fixed_size,
                               c.sis_flag, c.obtain_data_ext, c.opp_config_active)
        return bytes(out)

    def _set_buffer(self, body, now):
        (self.l2_buffer,) = struct.unpack_from("<I", body, 0)
        return struct.pack("<I", 0)

    def _version(self, body, now):
        fields = [("IRSS", self.state.version)] + list(self.state.extra_version_fields)
        out = bytearray(2052)
        for i, (name, value) in enumerate(fields[:32]):
            n = name.encode("latin-1")[:32]
            v = value.encode("latin-1")[:32]
            out[4 + 32 * i:4 + 32 * i + len(n)] = n
            out[1028 + 32 * i:1028 + 32 * i + len(v)] = v
        return bytes(out)

    def _system_status(self, body, now):
        operational = self.state.operational and now >= self._operational_from
        return struct.pack("<IBB14x", 0, self.state.present, 1 if operational else 0)

    def _bw_status(self, body, now):
        st = self.state
        out = bytearray(576)
        struct.pack_into("<III", out, 0, 0, st.current_mode, len(st.channels))
        for k, c in enumerate(st.channels[:10]):
            out[12 + 56 * k:12 + 56 * (k + 1)] = c.pack()
        out[572] = 1 if st.dynamic else 0
        return bytes(out)

    def _bw_config(self, body, now):
        if len(body) != 564:
            self.errors.append(f"bandwidth configuration of {len(body)} bytes")
            return struct.pack("<I", 2)
        (count,) = struct.unpack_from("<I", body, 0)
        self._pending_bw = [BW_ENTRY.unpack_from(body, 4 + 56 * k) for k in range(min(count, 10))]
        self._ack_queue = list(self.state.ack_sequence)
        return struct.pack("<I", 0)

    def _bw_ack(self, body, now):
        if self._ack_queue:
            value = self._ack_queue.pop(0) if len(self._ack_queue) > 1 else self._ack_queue[0]
        else:
            value = 1
        if value == 1 and self._pending_bw is not None:
            self._apply_bw(self._pending_bw)
            self._pending_bw = None
        elif value == 2:
            self._pending_bw = None
        return struct.pack("<I", value)

    def _apply_bw(self, entries):
        by_no = {c.channel_no: c for c in self.state.channels}
        for e in entries:
            c = by_no.get(e[0])
            if c is None:
                # A synchronisation onto another base brings channels the unit did not have.
                c = BwChannel(e[0])
                self.state.channels.append(c)
                by_no[e[0]] = c
            c.total_size, c.mpa_size, c.fixed_size = e[1], e[2], e[3]
            c.obtain_data_ext, c.opp_config_active = e[5], e[6]
        self.save_state()

    def save_state(self):
        """Writes the state to its file (when it has one), whole or not at all. A state that cannot
        be written now (a full disk) is written once it can be, unless a newer one is by then."""
        if not self.state_path:
            return
        text = json.dumps(self.state.to_dict(), indent=1) + "\n"
        with self._save_lock:
            self._unsaved = text
        self._write_unsaved()

    def _write_unsaved(self) -> None:
        with self._save_lock:
            if self._unsaved is None:
                return
            tmp = self.state_path + ".tmp"
            try:
                with open(tmp, "w") as f:
                    f.write(self._unsaved)
                os.replace(tmp, self.state_path)
            except OSError as exc:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
                if not self._save_failing:
                    self._save_failing = True
                    self.errors.append(f"unit state not saved to {self.state_path}: {exc}")
                    self._log(f"unit state not saved to {self.state_path}: {exc}; saved as soon as it can be")
                if self._retry is None:
                    self._retry = threading.Thread(target=self._retry_saves, name="tarvex-state", daemon=True)
                    self._retry.start()
                return
            self._unsaved = None
            if self._save_failing:
                self._save_failing = False
                self._log(f"unit state saved to {self.state_path} again")

    def _retry_saves(self):
        while not self._stop.wait(1.0):
            self._write_unsaved()
            with self._save_lock:
                if self._unsaved is None:
                    self._retry = None
                    return


def load_state(path: str | None) -> UnitState:
    """The unit state of a JSON file (see UnitState.from_dict); the default state without one."""
    if not path:
        return UnitState()
    with open(path) as f:
        return UnitState.from_dict(json.load(f))


def load_state_told(path: str | None, prog: str) -> UnitState | None:
    """load_state, or None once a file that cannot be read or is no unit state is told on standard
    error (a usage error of the command line that named it)."""
    try:
        return load_state(path)
    except OSError as exc:
        print(f"{prog}: {exc}", file=sys.stderr)
    except (ValueError, KeyError, TypeError, AttributeError) as exc:
        print(f"{prog}: {path} is no unit state ({type(exc).__name__}: {exc})", file=sys.stderr)
    return None


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(
        prog="tarvex-ctrl", description="control link of the simulated Tarvex",
        epilog="It answers until Ctrl-C. Exit status: 0 every request was answered as the unit would; "
               "1 some were not (each named on standard error as it ends), or the port could not be "
               "bound; 2 usage error (the command line, a state file that cannot be read).")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", help="write the bound port here once listening")
    ap.add_argument("--state", help="JSON file with the unit state")
    args = ap.parse_args(argv)
    state = load_state_told(args.state, "tarvex-ctrl")
    if state is None:
        return 2
    link = ControlLink(state, args.host, args.port, log=lambda t: print(f"tarvex-ctrl: {t}", file=sys.stderr),
                       state_path=args.state)
    try:
        port = link.bind()
    except OSError as exc:
        print(f"tarvex-ctrl: cannot listen on {args.host}:{args.port}: {exc}", file=sys.stderr)
        return 1
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(f"{port}\n")
        os.replace(args.port_file + ".tmp", args.port_file)
    link.start()
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    link.stop()
    for error in link.errors:
        print(f"tarvex-ctrl: error {error}", file=sys.stderr)
    return 1 if link.errors else 0


if __name__ == "__main__":
    sys.exit(main())
