#!/usr/bin/python3
"""ecmg-peer: an ECM generator for Brenmoor's conditional-access manager.

It connects to Brenmoor's client port, logs in with an account of type "ecmg" and then answers
every GetECM request (namespace urn:ecmg) with fresh random control words (16 bytes, what the
scrambler takes) and ECMs, each sent as "0x" and hex digits. It can also send updateECM, which
makes the broker retime and re-request the keys of the service named by the three identifiers.

Use it from Python (class EcmGenerator) or from the command line; a station without a generator
of its own can run it as its generator. The password is read from a file or from the environment
variable KESTROM_ECMG_PASSWORD, never from the command line (other users can read that).

Control words and ECMs are never written to the log. The optional --record file holds every key
handed out (one JSON object a line) so that a test can descramble what the transmission carries:
it holds the control words in the clear, is created readable by its owner only, and is meant for
tests, not for a station.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import secrets
import select
import socket
import sys
import threading
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

CW_BYTES = 16  # the scrambler refuses any other control-word length
MIN_ECM_BYTES, MAX_ECM_BYTES = 16, 32  # what the broker accepts (34..66 characters with "0x")
MIN_PERIOD_S = 90  # shorter crypto periods are refused by the broker


def envelope(body: str, response: bool = False) -> bytes:
    attr = ' response="yes"' if response else ""
    text = f"<Sonavex-Envelope><Kestrom-Message{attr}>{body}</Kestrom-Message></Sonavex-Envelope>"
    return text.encode("utf-8") + b"\0"


def xml_escape(text: str) -> str:
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def login_message(uid: str, pwd: str) -> bytes:
    return envelope(f"<Login><Uid>{xml_escape(uid)}</Uid><Pwd>{xml_escape(pwd)}</Pwd></Login>")


def update_message(provider: str, service: int | str, unit: int | str) -> bytes:
    return envelope('<ecmg:Command xmlns:ecmg="urn:ecmg"><updateECM>'
                    f"<serviceProviderID>{xml_escape(str(provider))}</serviceProviderID>"
                    f"<serviceID>{service}</serviceID><broadcastUnitID>{unit}</broadcastUnitID>"
                    "</updateECM></ecmg:Command>")


def close_message() -> bytes:
    return envelope("<CloseSession/>")


def fault_message(code: str, text: str) -> bytes:
    return envelope('<ecmg:CommandResponse xmlns:ecmg="urn:ecmg" name="GetECM"><Fault>'
                    f"<faultcode>{xml_escape(code)}</faultcode>"
                    f"<faultstring>{xml_escape(text)}</faultstring></Fault></ecmg:CommandResponse>")


def answer_message(period: int, keys: list[tuple[str, str]]) -> bytes:
    controls = "".join(f"<EntitlementControl><ECM>0x{ecm}</ECM><CW>0x{cw}</CW></EntitlementControl>"
                       for ecm, cw in keys)
    return envelope('<ecmg:CommandResponse xmlns:ecmg="urn:ecmg" name="GetECM">'
                    f"<CryptoPeriodInSeconds>{period}</CryptoPeriodInSeconds>"
                    f"<EntitlementControls>{controls}</EntitlementControls></ecmg:CommandResponse>")


def _strip_ns(tag: str) -> str:
    return tag.split(":", 1)[-1]


def parse_message(text: str) -> ET.Element | None:
    """The element inside Kestrom-Message, or None. Prefixes are kept out of the way: the broker
    writes element names with their prefix, which ElementTree would need declared."""
    text = re.sub(r"<(/?)[A-Za-z_][\w.-]*:", r"<\1", text)
    text = re.sub(r'\sxmlns:[\w.-]+="[^"]*"', "", text)
    try:
        root = ET.fromstring(text)
    except ET.ParseError:
        return None
    if root.tag != "Sonavex-Envelope":
        return None
    msg = root.find("Kestrom-Message")
    if msg is None or len(msg) == 0:
        return None
    return msg[0]


@dataclass
class Request:
    number: int
    provider: str
    service: int
    unit: int
    count: int


@dataclass
class IssuedKey:
    number: int
    provider: str
    service: int
    unit: int
    ecm: str
    cw: str


@dataclass
class EcmGenerator:
    """One generator session. Call connect() and then run() (or start() for a thread)."""

    host: str
    port: int
    uid: str
    pwd: str
    period: int = MIN_PERIOD_S
    ecm_bytes: int = 16
    keys_per_answer: int | None = None  # None: as many as asked for
    silent_after: int | None = None  # stop answering after this many answers
    update_after: int | None = None  # send updateECM for the request's service after this many
    record: str | None = None
    log: callable = None
    requests: list[Request] = field(default_factory=list)
    issued: list[IssuedKey] = field(default_factory=list)

    def __post_init__(self):
        if not MIN_ECM_BYTES <= self.ecm_bytes <= MAX_ECM_BYTES:
            raise ValueError(f"ECM length {self.ecm_bytes} not in {MIN_ECM_BYTES}..{MAX_ECM_BYTES}")
        self.sock: socket.socket | None = None
        self._buf = b""
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._record_file = None
        self.answers = 0
        self.closed_by_broker = False
        self.error: str | None = None
        if self.log is None:
            self.log = lambda text: print(f"ecmg-peer: {text}", file=sys.stderr, flush=True)

    # ------------------------------------------------------------ session
    # The broker's answer waits for its password check, which is slow on purpose: on a busy
    # machine that takes seconds, so the login is given a minute.
    def connect(self, timeout: float = 60.0) -> None:
        self.sock = socket.create_connection((self.host, self.port), timeout=timeout)
        self.sock.sendall(login_message(self.uid, self.pwd))
        reply = self._read_message(timeout)
        if reply is None:
            if self.closed_by_broker:
                raise ConnectionError("the broker closed the connection without answering the login")
            raise ConnectionError(f"no LoginResponse from the broker within {timeout:g} s")
        el = parse_message(reply)
        if el is None or el.tag != "LoginResponse" or el.get("result") != "ok":
            fault = el.findtext("Fault/faultstring") if el is not None else None
            raise ConnectionError(f"login refused: {fault or 'no valid LoginResponse'}")
        if el.get("accountType") != "ecmg":
            raise ConnectionError(f"account type is {el.get('accountType')!r}, not 'ecmg'")
        self.sock.settimeout(None)
        if self.record:
            fd = os.open(self.record, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            self._record_file = os.fdopen(fd, "a", encoding="utf-8")
        self.log(f"logged in at {self.host}:{self.port} as {self.uid}")

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run_safely, daemon=True)
        self._thread.start()

    def stop(self, send_close: bool = False, timeout: float = 5.0) -> None:
        if send_close:
            self.send(close_message())
        self._stop.set()
        if self._thread:
            self._thread.join(timeout)
        self.close()

    def close(self) -> None:
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
            self.sock = None
        if self._record_file:
            self._record_file.close()
            self._record_file = None

    def send(self, data: bytes) -> bool:
        with self._lock:
            if not self.sock:
                return False
            try:
                self.sock.sendall(data)
                return True
            except OSError as exc:
                self.log(f"write failed: {exc}")
                return False

    def send_update(self, provider: str, service: int, unit: int) -> bool:
        self.log(f"sending updateECM for [{provider}:{service}:{unit}]")
        return self.send(update_message(provider, service, unit))

    def keys_for(self, service: int | None = None) -> list[IssuedKey]:
        with self._lock:
            return [k for k in self.issued if service is None or k.service == service]

    # ------------------------------------------------------------ loop
    def _run_safely(self):
        try:
            self.run()
        except Exception as exc:  # the thread reports and ends, never hangs the caller
            self.error = repr(exc)
            self.log(f"ended on {exc!r}")

    def run(self) -> None:
        while not self._stop.is_set():
            text = self._read_message(0.2)
            if text is None:
                if self.sock is None or self.closed_by_broker:
                    return
                continue
            self._handle(text)

    def _read_message(self, timeout: float) -> str | None:
        end = time.monotonic() + timeout
        while b"\0" not in self._buf:
            left = end - time.monotonic()
            if left <= 0 or self.sock is None:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.closed_by_broker = True
                self.log("the broker closed the connection")
                return None
            self._buf += data
        text, self._buf = self._buf.split(b"\0", 1)
        return text.decode("utf-8", "replace")

    def _handle(self, text: str) -> None:
        el = parse_message(text)
        if el is None:
            self.log("ignoring a message that is not an envelope")
            return
        if el.tag == "CloseSession":
            self.log("the broker closed the session")
            self.closed_by_broker = True
            self.close()
            return
        get = el.find("GetECM") if el.tag == "Command" else None
        if get is None:
            self.log(f"ignoring message {el.tag}")
            return
        try:
            req = Request(int(get.get("number", "0")), get.findtext("serviceProviderID", ""),
                          int(get.findtext("serviceID", "0")),
                          int(get.findtext("broadcastUnitID", "0")),
                          int(get.findtext("NumberOfRequestedECMs", "1")))
        except ValueError:
            self.send(fault_message("-1", "malformed GetECM"))
            return
        self.requests.append(req)
        if self.silent_after is not None and self.answers >= self.silent_after:
            self.log(f"GetECM {req.number} left unanswered")
            return
        count = self.keys_per_answer if self.keys_per_answer is not None else max(req.count, 1)
        keys = [(secrets.token_hex(self.ecm_bytes).upper(), secrets.token_hex(CW_BYTES).upper())
                for _ in range(count)]
        issued = [IssuedKey(req.number, req.provider, req.service, req.unit, e, c) for e, c in keys]
        with self._lock:
            self.issued.extend(issued)
        if self._record_file:
            for k in issued:
                self._record_file.write(json.dumps(k.__dict__) + "\n")
            self._record_file.flush()
        # Recorded before the send: a test that reads the record never misses a key in use.
        if not self.send(answer_message(self.period, keys)):
            return
        self.answers += 1
        self.log(f"GetECM {req.number} for [{req.provider}:{req.service}:{req.unit}] answered "
                 f"with {count} key(s)")
        if self.update_after is not None and self.answers == self.update_after:
            self.send_update(req.provider, req.service, req.unit)


def read_password(args) -> str:
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            return f.readline().rstrip("\r\n")
    pwd = os.environ.get("KESTROM_ECMG_PASSWORD")
    if pwd is None:
        raise ValueError("no password: use --password-file or KESTROM_ECMG_PASSWORD")
    return pwd


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(
        prog="ecmg-peer",
        description="ECM generator for Brenmoor: logs in on the client port with an 'ecmg' account "
                    "and answers GetECM with fresh random 16-byte control words and ECMs.",
        epilog="Commands on standard input (with --commands): 'update <provider> <service> "
               "<unit>' sends updateECM; 'close' sends CloseSession and ends. The password comes "
               "from --password-file or the environment variable KESTROM_ECMG_PASSWORD. "
               "Exit status: 0 ended by 'close', Ctrl-C or the broker closing the session; 1 the "
               "session broke while it ran; 2 usage error (the command line, no password, a password "
               "file that cannot be read); 3 the session could not be opened (no connection, login "
               "refused, --record file that cannot be written); with --reconnect it tries again "
               "instead of ending with 1 or 3.")
    ap.add_argument("--host", default="127.0.0.1", help="Brenmoor's address (default 127.0.0.1)")
    ap.add_argument("--port", type=int, required=True, help="Brenmoor's client port (BN port)")
    ap.add_argument("--login", required=True, help="login name of the ecmg account")
    ap.add_argument("--password-file", help="file whose first line is the password")
    ap.add_argument("--period", type=int, default=MIN_PERIOD_S,
                    help=f"crypto period in seconds sent with each answer (default {MIN_PERIOD_S}; "
                         "the broker refuses less)")
    ap.add_argument("--ecm-bytes", type=int, default=16,
                    help=f"ECM length in bytes, {MIN_ECM_BYTES}..{MAX_ECM_BYTES} (default 16)")
    ap.add_argument("--keys-per-answer", type=int, default=None,
                    help="keys in every answer (default: as many as requested)")
    ap.add_argument("--update-after", type=int, default=None,
                    help="send updateECM for the service of the Nth answered request")
    ap.add_argument("--silent-after", type=int, default=None,
                    help="stop answering after N answers (the broker then reuses its keys)")
    ap.add_argument("--record", help="append every key handed out to this file as JSON lines "
                                     "(holds control words in the clear: for tests only)")
    ap.add_argument("--commands", action="store_true", help="read commands from standard input")
    ap.add_argument("--reconnect", type=float, default=None, metavar="SECONDS",
                    help="log in again this long after the broker dropped the session")
    args = ap.parse_args(argv)
    if not MIN_ECM_BYTES <= args.ecm_bytes <= MAX_ECM_BYTES:
        ap.error(f"--ecm-bytes takes {MIN_ECM_BYTES}..{MAX_ECM_BYTES}, not {args.ecm_bytes}")
    try:
        password = read_password(args)
    except (OSError, ValueError) as exc:
        print(f"ecmg-peer: {exc}", file=sys.stderr)
        return 2

    gen_args = dict(host=args.host, port=args.port, uid=args.login, pwd=password,
                    period=args.period, ecm_bytes=args.ecm_bytes,
                    keys_per_answer=args.keys_per_answer, silent_after=args.silent_after,
                    update_after=args.update_after, record=args.record)
    while True:
        gen = EcmGenerator(**gen_args)
        try:
            gen.connect()
        except (OSError, ConnectionError) as exc:
            print(f"ecmg-peer: {exc}", file=sys.stderr)
            gen.close()
            if args.reconnect is None:
                return 3
            time.sleep(args.reconnect)
            continue
        gen.start()
        if args.commands:
            for line in sys.stdin:
                words = line.split()
                if words[:1] == ["update"] and len(words) == 4:
                    gen.send_update(words[1], int(words[2]), int(words[3]))
                elif words[:1] == ["close"]:
                    gen.stop(send_close=True)
                    return 0
                elif words:
                    print(f"ecmg-peer: unknown command {words[0]!r}", file=sys.stderr)
        try:
            while gen._thread.is_alive():
                gen._thread.join(0.5)
        except KeyboardInterrupt:
            gen.stop(send_close=True)
            return 0
        gen.close()
        if args.reconnect is None:
            return 0 if gen.error is None else 1
        time.sleep(args.reconnect)


if __name__ == "__main__":
    sys.exit(main())
