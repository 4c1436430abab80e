#!/usr/bin/python3
"""Remote administration session: sends several administration commands and prints each answer.

A wrapper of tools/brenmoor/admin_client.py (one command per login) for work that needs several
commands on one session and commands given on the command line. Through Brenmoor (the normal way)
it logs in with an administration account on the client port and sends every command as an
`admin:Command` inside a Sonavex-Envelope, printing the `admin:CommandResponse` that comes back.
With --direct it speaks to Administrator's command port itself, introducing itself as an
AdminClient (possible only on Administrator's own host).

A command is given on the command line (-c), or in a file (-f, "-" for standard input):
  - an XML command element:        -c '<GetConfiguration id="0"/>'
  - a whole admin:Command document: -f update-config.xml
  - a name with attributes:         -c 'GetConfiguration id=0'
Commands run in the order given, on one session.

A command may take values from the answers before it and from the environment, so that a chain
of files (examples/) needs no editing: {Name@attr} is attribute attr of the last answer element
named Name on this session (e.g. {ServiceProvider@id} after CreateServiceProvider), and
{env:NAME} the environment variable NAME (e.g. a new service's password). Values are XML-escaped;
a reference that nothing answered ends the session with status 1.

The password is read as admin_client.py reads it: from the file named by --password-file, else
from the environment variable KESTROM_PASSWORD, else asked for on the terminal; never from the
command line, where other users could read it.

Exit status: 0 when every command was answered without a Fault, 1 when an answer holds a Fault (or
a reference nothing answered stopped the session), 2 usage error (the command line, a command file
that cannot be read, a command in no accepted form, no password), 3 when the session could not be
opened or broke (no connection, login refused, Administrator not reachable, no answer within
--timeout).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import select
import socket
import sys
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "brenmoor"))
import admin_client  # noqa: E402

ADMIN_NS = "urn:admin"


class SessionError(Exception):
    pass


def command_document(text: str) -> str:
    """The admin:Command document for one command in any of the accepted forms."""
    # A command file may open with comments that say what it does.
    text = re.sub(r"^\s*(?:<!--.*?-->\s*)+", "", text, flags=re.S).strip()
    if not text:
        raise ValueError("empty command")
    if text.startswith("<"):
        if text.startswith("<?xml"):
            text = text[text.index("?>") + 2:].strip()
        if text.startswith("<admin:Command"):
            return text
        return f'<admin:Command xmlns:admin="{ADMIN_NS}">{text}</admin:Command>'
    name, *pairs = text.split()
    attrs = []
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            raise ValueError(f"{pair!r} is not name=value")
        attrs.append(f" {key}={quoteattr(value)}")
    return f'<admin:Command xmlns:admin="{ADMIN_NS}"><{name}{"".join(attrs)}/></admin:Command>'


class AdminSession:
    """One administration session, through Brenmoor (login given) or on the command port (direct)."""

    def __init__(self, host: str, port: int, login: str | None = None, password: str | None = None,
                 direct: bool = False, timeout: float = 60.0):
        self.direct = direct
        self.timeout = timeout
        self.buf = b""
        try:
            self.sock = socket.create_connection((host, port), timeout=timeout)
        except OSError as exc:
            raise SessionError(f"cannot connect to {host}:{port}: {exc}") from exc
        if direct:
            self._send('<AdminConnReq clientType="AdminClient"/>')
            answer = self._recv()
            if not answer.startswith("<AdminConnResp>"):
                raise SessionError(f"Administrator did not accept the session: {answer}")
            return
        login_xml = f"<Login><Uid>{escape(login or '')}</Uid><Pwd>{escape(password or '')}</Pwd></Login>"
        self._send(admin_client.command_text(login_xml))
        answer = self._recv()
        try:
            response = admin_client.message_body(answer.encode())
        except (ValueError, ET.ParseError):
            response = None
        if response is None or response.tag != "LoginResponse" or response.get("result") != "ok":
            fault = response.findtext("Fault/faultstring") if response is not None else None
            raise SessionError(f"login refused: {fault or answer}")
        if response.get("accountType") != "admin":
            raise SessionError(f"account {login!r} is of type {response.get('accountType')!r}, not admin")

    def command(self, text: str) -> str:
        """Sends one command; the admin:CommandResponse document as text."""
        document = command_document(text)
        self._send(document if self.direct else admin_client.command_text(document))
        answer = self._recv()
        if self.direct:
            return answer
        try:
            inner = admin_client.message_body(answer.encode())
        except (ValueError, ET.ParseError) as exc:
            raise SessionError(f"no command answer: {exc}") from exc
        if inner.tag != f"{{{ADMIN_NS}}}CommandResponse":
            raise SessionError(f"no command answer: {inner.findtext('.//Fault/faultstring') or answer}")
        # The document as Administrator wrote it: the text between Kestrom-Message's tags.
        start = answer.index("<Kestrom-Message>") + len("<Kestrom-Message>")
        end = answer.rindex("</Kestrom-Message>")
        return answer[start:end].strip()

    def close(self):
        self.sock.close()

    def _send(self, text: str):
        try:
            self.sock.sendall(text.encode() + b"\0")
        except OSError as exc:
            raise SessionError(f"session broke while sending: {exc}") from exc

    def _recv(self) -> str:
        deadline = time.monotonic() + self.timeout
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SessionError(f"no answer within {self.timeout} s")
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            try:
                data = self.sock.recv(65536)
            except OSError as exc:
                raise SessionError(f"session broke: {exc}") from exc
            if not data:
                raise SessionError("the peer closed the session")
            self.buf += data
        message, _, self.buf = self.buf.partition(b"\0")
        return message.decode("utf-8", errors="replace")


REFERENCE = re.compile(r"\{(?:env:([A-Za-z_][A-Za-z0-9_]*)|([A-Za-z_][\w.-]*)@([A-Za-z_][\w.-]*))\}")


class References:
    """Values a command may take: attributes of earlier answers and environment variables."""

    def __init__(self, environ=None):
        self.environ = os.environ if environ is None else environ
        self.values: dict[tuple[str, str], str] = {}

    def learn(self, answer: str) -> None:
        try:
            root = ET.fromstring(answer)
        except ET.ParseError:
            return
        for element in root.iter():
            name = element.tag.rsplit("}", 1)[-1]
            for attr, value in element.attrib.items():
                self.values[(name, attr)] = value

    def fill(self, text: str) -> str:
        def value(m: re.Match) -> str:
            if m.group(1):
                if m.group(1) not in self.environ:
                    raise ValueError(f"{m.group(0)}: the environment variable {m.group(1)} is not set")
                return escape(self.environ[m.group(1)], {'"': "&quot;", "'": "&apos;"})
            key = (m.group(2), m.group(3))
            if key not in self.values:
                raise ValueError(f"{m.group(0)}: no earlier answer on this session has a {key[0]} with {key[1]}")
            return escape(self.values[key], {'"': "&quot;", "'": "&apos;"})

        return REFERENCE.sub(value, text)


def has_fault(answer: str) -> bool:
    try:
        root = ET.fromstring(answer)
    except ET.ParseError:
        return True
    return root.tag == "Fault" or root.find("Fault") is not None


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True, help="Brenmoor's client port (with --direct: the command port)")
    ap.add_argument("--direct", action="store_true", help="speak to Administrator's command port itself")
    ap.add_argument("--login", default="admin", help="the administration account (default admin)")
    ap.add_argument("--password-file", help="file whose first line is the password")
    ap.add_argument("--timeout", type=float, default=600.0, help="seconds to wait for each answer")
    ap.add_argument("-c", "--command", action="append", default=[], dest="items", type=lambda t: ("c", t))
    ap.add_argument("-f", "--file", action="append", default=[], dest="items", type=lambda t: ("f", t))
    args = ap.parse_args(argv)
    if not args.items:
        ap.error("give at least one command (-c) or command file (-f)")

    commands = []
    for kind, value in args.items:
        if kind == "c":
            commands.append(value)
        else:
            try:
                commands.append(sys.stdin.read() if value == "-" else open(value, encoding="utf-8").read())
            except OSError as exc:
                print(f"admin_command: cannot read {value}: {exc}", file=sys.stderr)
                return 2
    try:
        for text in commands:
            command_document(text)
        # admin_client asks on the terminal only when standard input does not carry a command.
        password_args = argparse.Namespace(password_file=args.password_file,
                                           command="-" if ("f", "-") in args.items else "")
        password = None if args.direct else admin_client.read_password(password_args)
    except (OSError, ValueError) as exc:
        print(f"admin_command: {exc}", file=sys.stderr)
        return 2

    status = 0
    try:
        session = AdminSession(args.host, args.port, args.login, password, args.direct, args.timeout)
        references = References()
        try:
            for text in commands:
                try:
                    text = references.fill(text)
                except ValueError as exc:
                    print(f"admin_command: {exc}", file=sys.stderr)
                    return 1
                answer = session.command(text)
                print(answer, flush=True)
                references.learn(answer)
                if has_fault(answer):
                    status = 1
        finally:
            session.close()
    except SessionError as exc:
        print(f"admin_command: {exc}", file=sys.stderr)
        return 3
    return status


if __name__ == "__main__":
    sys.exit(main())
