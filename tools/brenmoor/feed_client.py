#!/usr/bin/python3
"""Feed a Kestrom data service from files or standard input.

Logs in on Brenmoor's client port with the service account, opens the account's service and
answers every GetData request with the next content: in stream mode the next bytes of the input
(as many as the request's expectBW), in packet mode the next packet. When the input is used up it
sends CloseSession and closes the connection.

The password is read from the file named by --password-file, else from the environment variable
KESTROM_PASSWORD, else asked for on the terminal; it never appears on the command line.

Examples:
  KESTROM_PASSWORD=secret feed_client.py --port 1010 --login traffic1 news.bin
  tail -f events.log | feed_client.py --port 1010 --login ticker --password-file pw.txt
  feed_client.py --port 1010 --login weather --packets --password-file pw.txt a.xml b.xml c.xml
  feed_client.py --port 1010 --login pics --packet-size 1024 --password-file pw.txt - < slides.bin

"Delivered" means taken by Corvane's queue: Corvane asks for content only while its bounded queue
has room, so a large input is fed at the pace of the air. When the session ends early (Corvane or
Brenmoor went away) the last content delivered - at most what Corvane's queue holds - may not
have gone on air; the message on stderr says how much was delivered.

A packet that cannot go on air - larger than the service's bandwidth, or still queued when a
synchronisation made the bandwidth smaller than it - is refused: each refusal is shown with the
packet's number in the input (from 1), its file in --packets mode, and its sizes, and counts as not
delivered; the closing line says what was accepted and what refused.

Ctrl-C stops it: it says what it had delivered and exits with 130.

Exit status: 0 all input delivered, 1 not all input delivered (packets refused, or the session
ended before the end of the input, also when the connection failed), 2 usage error (the command
line, an input or password file that cannot be read, no password), 3 the session could not be
opened (no connection, login or session refused), 130 stopped with Ctrl-C.
"""

from __future__ import annotations

import argparse
import errno
import getpass
import os
import signal
import socket
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

ENVELOPE = "<Sonavex-Envelope><Kestrom-Message>{}</Kestrom-Message></Sonavex-Envelope>"
CLOSE_SESSION = ENVELOPE.format("<CloseSession/>")


class SessionError(Exception):
    pass


class Link:
    """Messages on the client port: XML documents, each ended by a 0 byte."""

    def __init__(self, host: str, port: int, timeout: float):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""

    def send(self, text: str, attachment: bytes = b""):
        self.sock.sendall(text.encode() + b"\0" + attachment)

    def receive(self) -> ET.Element | None:
        """The next message's Kestrom-Message content element, or None when the peer closed."""
        while b"\0" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        text, _, self.buffer = self.buffer.partition(b"\0")
        text = text.strip()
        if not text:
            return self.receive()
        root = ET.fromstring(text)
        body = root.find("Kestrom-Message")
        if root.tag != "Sonavex-Envelope" or body is None:
            raise SessionError(f"unexpected message from Brenmoor: {text[:200]!r}")
        children = list(body)
        return children[0] if children else ET.Element("Empty")

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(2)
            while self.sock.recv(65536):
                pass
        except OSError:
            pass
        self.sock.close()


def fault_text(element: ET.Element) -> str:
    text = element.findtext("Fault/faultstring")
    return text if text is not None else ET.tostring(element, encoding="unicode")


def read_password(args) -> str:
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            return f.readline().rstrip("\r\n")
    if os.environ.get("KESTROM_PASSWORD"):
        return os.environ["KESTROM_PASSWORD"]
    if sys.stdin.isatty():
        return getpass.getpass("password: ")
    raise ValueError("no password: use --password-file or KESTROM_PASSWORD")


def login(link: Link, name: str, password: str, account_type: str) -> ET.Element:
    link.send(ENVELOPE.format(f"<Login><Uid>{escape(name)}</Uid><Pwd>{escape(password)}</Pwd></Login>"))
    answer = link.receive()
    if answer is None:
        raise SessionError("Brenmoor closed the connection without answering the login")
    if answer.tag != "LoginResponse" or answer.get("result") != "ok":
        raise SessionError(f"login refused: {fault_text(answer)}")
    if answer.get("accountType") != account_type:
        raise SessionError(f"account {name} is of type {answer.get('accountType')}, not {account_type}")
    return answer


def open_session(link: Link, service_id: int, protocol: str):
    link.send(ENVELOPE.format(
        f'<OpenSession serviceID="{service_id}"><Source protocol="{escape(protocol)}"/></OpenSession>'))
    answer = link.receive()
    if answer is None or answer.tag != "OpenSessionResponse":
        raise SessionError("no OpenSessionResponse from Brenmoor")
    if answer.get("result") != "ok":
        raise SessionError(f"session refused: {fault_text(answer)}")


def get_data(request: ET.Element) -> ET.Element | None:
    """The request's GetData; None for other messages. (A refused packet is told by its own notice,
    so the request's last result is not read.)"""
    get = request.find("GetData")
    if request.tag != "{urn:content}Command" or get is None:
        return None
    return get


def refusal(message: ET.Element) -> ET.Element | None:
    """Brenmoor's notice of a packet that cannot go on air; None for other messages."""
    if message.tag != "{urn:content}Command":
        return None
    return message.find("Refused")


class Tally:
    """What was sent, and of it what Corvane refused: the rest is delivered."""

    def __init__(self, progress: dict):
        self.progress = progress
        self.sent_bytes = self.sent_answers = 0
        self.refused_bytes = self.refused_packets = 0
        # A refusal names the packet by the sequence number it went with, which wraps at 16 bits;
        # Corvane's queue holds far fewer, so the newest packet of that number is the one meant.
        self.by_seq: dict[int, str] = {}

    def seq(self) -> int:
        return self.sent_answers & 0xFFFF

    def sent(self, size: int, name: str | None = None):
        self.by_seq[self.seq()] = f"packet {self.sent_answers + 1}" + (f" ({name})" if name else "")
        self.sent_bytes += size
        self.sent_answers += 1
        self._publish()

    def refused(self, notice: ET.Element):
        size = int(notice.get("size", "0") or 0)
        self.refused_bytes += size
        self.refused_packets += 1
        seq = notice.get("seqNum", "")
        which = self.by_seq.get(int(seq)) if seq.isdigit() else None
        print(f"{which or 'packet with sequence number ' + seq} of {size} bytes refused (the service's bandwidth is "
              f"{notice.get('bandwidth')} bytes): {notice.text or 'error ' + str(notice.get('errorCode'))}",
              file=sys.stderr)
        self._publish()

    def _publish(self):
        self.progress["bytes"] = self.sent_bytes - self.refused_bytes
        self.progress["answers"] = self.sent_answers - self.refused_packets

    def delivered(self) -> str:
        return f"{self.progress['bytes']} bytes in {self.progress['answers']} answers"

    def closing(self) -> str:
        if not self.refused_packets:
            return f"all input delivered: {self.delivered()}"
        return (f"not all input delivered: accepted: {self.progress['bytes']} bytes in {self.progress['answers']} "
                f"packets; refused: {self.refused_bytes} bytes in {self.refused_packets} packets")


class Source:
    """The content: the named files one after the other ('-' or none: standard input)."""

    def __init__(self, names: list[str]):
        self.names = list(names) or ["-"]
        self.current = None

    def _next_file(self) -> bool:
        if self.current is not None and self.current is not sys.stdin.buffer:
            self.current.close()
        self.current = None
        if not self.names:
            return False
        name = self.names.pop(0)
        self.current = sys.stdin.buffer if name == "-" else open(name, "rb")
        return True

    def read(self, limit: int) -> bytes:
        """Up to limit bytes (fewer when a pipe has fewer ready); b"" at the end of all input."""
        while True:
            if self.current is None and not self._next_file():
                return b""
            data = os.read(self.current.fileno(), limit)
            if data:
                return data
            self._next_file()

    def read_exact(self, size: int) -> bytes:
        data = b""
        while len(data) < size:
            part = self.read(size - len(data))
            if not part:
                break
            data += part
        return data

    def whole_files(self):
        """(name, content) of each input, one packet each."""
        for name in self.names:
            if name == "-":
                yield "standard input", sys.stdin.buffer.read()
            else:
                with open(name, "rb") as f:
                    yield name, f.read()


def check_inputs(names: list[str]) -> None:
    """An input that cannot be read is a usage error, found before the login. Only looked at, not
    opened: opening a named pipe would wait for its writer."""
    for name in names:
        if name == "-":
            continue
        if os.path.isdir(name):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
        os.stat(name)
        if not os.access(name, os.R_OK):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), name)


def data_answer(seq: int, payload: bytes) -> str:
    return ENVELOPE.format(
        '<content:CommandResponse xmlns:content="urn:content" type="data">'
        f'<Binary size="{len(payload)}" seqNum="{seq}" offset="1"/></content:CommandResponse>')


def feed(args, progress: dict) -> int:
    check_inputs(args.inputs)
    source = Source(args.inputs)
    packets = source.whole_files() if args.packets else None
    link = Link(args.host, args.port, args.timeout)
    try:
        answer = login(link, args.login, read_password(args), "service")
        service = answer.find("Service")
        service_id = args.service_id
        if service_id is None:
            if service is None or not service.get("id"):
                raise SessionError("the login answer names no service; give --service-id")
            service_id = int(service.get("id"))
        open_session(link, service_id, args.protocol)
        if not args.quiet:
            print(f"session open for service {service_id}", file=sys.stderr)
        link.sock.settimeout(None)
        try:
            return feed_session(link, args, progress, source, packets)
        except (ConnectionError, TimeoutError) as e:
            # A reset or a refused write while the session runs ends it early, as a close does
            # (an input file that cannot be read is still an input error).
            print(f"the connection to Brenmoor failed after {progress['bytes']} bytes in {progress['answers']} "
                  f"answers ({e})", file=sys.stderr)
            return 1
    finally:
        link.close()


def feed_session(link: Link, args, progress: dict, source: Source, packets) -> int:
    tally = Tally(progress)
    while True:
        request = link.receive()
        if request is None:
            print(f"Brenmoor closed the session after {tally.delivered()} delivered", file=sys.stderr)
            return 1
        if request.tag == "CloseSession":
            # The broker ends the session: the last content delivered may not have aired.
            print(f"session closed by Brenmoor after {tally.delivered()} delivered: {fault_text(request)}",
                  file=sys.stderr)
            return 1
        notice = refusal(request)
        if notice is not None:
            tally.refused(notice)
            continue
        get = get_data(request)
        if get is None:
            continue
        expect = max(1, int(get.get("expectBW", "8192") or 8192))
        name = None
        if packets is not None:
            name, payload = next(packets, (None, None))
        elif args.packet_size:
            payload = source.read_exact(args.packet_size) or None
        else:
            payload = source.read(expect) or None
        if payload is None:
            link.send(CLOSE_SESSION)
            finish(link, args, tally)
            if tally.refused_packets or not args.quiet:
                print(tally.closing(), file=sys.stderr)
            return 1 if tally.refused_packets else 0
        link.send(data_answer(tally.seq(), payload), payload)
        tally.sent(len(payload), name)


def finish(link: Link, args, tally: Tally):
    """After the CloseSession: refusals Brenmoor still passes on (a synchronisation that came
    meanwhile), until it closes the connection."""
    link.sock.settimeout(args.timeout)
    try:
        while (message := link.receive()) is not None:
            notice = refusal(message)
            if notice is not None:
                tally.refused(notice)
    except (OSError, ET.ParseError, SessionError):
        pass


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("inputs", nargs="*", help="content files in order; '-' or none: standard input")
    parser.add_argument("--host", default="127.0.0.1", help="Brenmoor's address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, required=True, help="Brenmoor's client port (BN port)")
    parser.add_argument("--login", required=True, help="the service account's login name")
    parser.add_argument("--password-file", help="file whose first line is the password")
    parser.add_argument("--service-id", type=int, help="service to open (default: the account's service)")
    parser.add_argument("--protocol", default="Default", help="Source protocol of OpenSession (default Default)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--packets", action="store_true", help="each input file is one packet")
    mode.add_argument("--packet-size", type=int, help="cut the input into packets of this many bytes")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for login answers")
    parser.add_argument("--quiet", action="store_true", help="no progress lines on stderr")
    args = parser.parse_args(argv)
    if args.packet_size is not None and args.packet_size < 1:
        parser.error(f"--packet-size takes a number of bytes from 1, not {args.packet_size}")
    progress = {"bytes": 0, "answers": 0}
    try:
        return feed(args, progress)
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        print(f"feed_client: stopped with Ctrl-C after {progress['bytes']} bytes in {progress['answers']} "
              "answers delivered", file=sys.stderr)
        return 130
    except (SessionError, ET.ParseError) as e:
        print(f"feed_client: {e}", file=sys.stderr)
        return 3
    except OSError as e:
        print(f"feed_client: {e}", file=sys.stderr)
        # A file's error names the file: the command line's; the others are the connection's.
        return 2 if e.filename is not None else 3
    except ValueError as e:
        print(f"feed_client: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
