#!/usr/bin/python3
"""Send one remote administration command to Kestrom through Brenmoor and print the answer.

Logs in on Brenmoor's client port with an administration account, sends one command and prints
Administrator's answer (the admin:CommandResponse element) on standard output.

The command is read from the named file or standard input ('-'). It holds one command: an
admin:Command element with the command's own element inside it (its name is the command, its
attributes and child elements the parameters; the commands are in docs/remote-administration.md),
optionally after an XML declaration:
  <admin:Command xmlns:admin="urn:admin"><GetConfiguration id="0"/></admin:Command>
or a whole Sonavex-Envelope message holding such an element. For several commands on one session,
and commands given on the command line, use tools/admin/admin_command.py.

The password is read from the file named by --password-file, else from the environment variable
KESTROM_PASSWORD, else asked for on the terminal; it never appears on the command line.

Example:
  echo '<admin:Command xmlns:admin="urn:admin"><GetServiceProviders/></admin:Command>' |
      KESTROM_PASSWORD=secret tools/brenmoor/admin_client.py --port 1010 --login admin

Exit status: 0 the answer printed, without a Fault; 1 the answer printed holds a Fault (a command
Administrator refused: "COM Error:...", "Unknown Command:...", or the database's refusal);
2 usage error (the command line, a command file that cannot be read or holds no XML document, no
password); 3 the session could not be opened or broke (no connection, login refused, an account
that is no administration account, Administrator not reachable, no answer within --timeout), said
on standard error.
"""

from __future__ import annotations

import argparse
import getpass
import os
import socket
import sys
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

ENVELOPE = "<Sonavex-Envelope><Kestrom-Message>{}</Kestrom-Message></Sonavex-Envelope>"


def read_password(args) -> str:
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            return f.readline().rstrip("\r\n")
    if os.environ.get("KESTROM_PASSWORD"):
        return os.environ["KESTROM_PASSWORD"]
    if sys.stdin.isatty() and args.command not in (None, "-"):
        return getpass.getpass("password: ")
    raise ValueError("no password: use --password-file or KESTROM_PASSWORD")


class Link:
    def __init__(self, host: str, port: int, timeout: float):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.deadline = time.monotonic() + timeout
        self.buffer = b""

    def send(self, text: str):
        self.sock.sendall(text.encode() + b"\0")

    def receive_text(self) -> bytes | None:
        while b"\0" not in self.buffer:
            left = self.deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                # The last message may end without its 0 byte.
                text, self.buffer = self.buffer.strip(), b""
                return text or None
            self.buffer += chunk
        text, _, self.buffer = self.buffer.partition(b"\0")
        return text.strip() or self.receive_text()


def command_text(raw: str) -> str:
    """The envelope to send for a command file's text (an XML declaration is dropped)."""
    text = raw.strip()
    if text.startswith("<?xml"):
        text = text[text.find("?>") + 2:].strip()
    if not text.startswith("<"):
        raise ValueError("the command is not an XML document")
    if text.startswith("<Sonavex-Envelope"):
        return text
    return ENVELOPE.format(text)


def message_body(text: bytes) -> ET.Element:
    root = ET.fromstring(text)
    body = root.find("Kestrom-Message")
    if root.tag != "Sonavex-Envelope" or body is None or not list(body):
        raise ValueError(f"unexpected message from Brenmoor: {text[:200]!r}")
    return list(body)[0]


def has_fault(answer: ET.Element) -> bool:
    """True when the answer is a Fault or holds one (Administrator's and the relay's refusals)."""
    return answer.tag == "Fault" or answer.find("Fault") is not None


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", nargs="?", default="-", help="file with the command ('-': standard input)")
    parser.add_argument("--host", default="127.0.0.1", help="Brenmoor's address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, required=True, help="Brenmoor's client port (BN port)")
    parser.add_argument("--login", required=True, help="the administration account's login name")
    parser.add_argument("--password-file", help="file whose first line is the password")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for the answer")
    args = parser.parse_args(argv)
    try:
        raw = sys.stdin.read() if args.command == "-" else open(args.command, encoding="utf-8").read()
        request = command_text(raw)
        password = read_password(args)
    except (OSError, ValueError) as e:
        print(f"admin_client: {e}", file=sys.stderr)
        return 2
    try:
        link = Link(args.host, args.port, args.timeout)
    except OSError as e:
        print(f"admin_client: cannot connect to {args.host}:{args.port}: {e}", file=sys.stderr)
        return 3
    try:
        link.send(ENVELOPE.format(f"<Login><Uid>{escape(args.login)}</Uid><Pwd>{escape(password)}</Pwd></Login>"))
        text = link.receive_text()
        if text is None:
            print("admin_client: no answer to the login", file=sys.stderr)
            return 3
        answer = message_body(text)
        if answer.tag != "LoginResponse" or answer.get("result") != "ok":
            print(f"admin_client: login refused: {answer.findtext('Fault/faultstring')}", file=sys.stderr)
            return 3
        # Brenmoor opens a session of the account's type: a service account's session would take
        # the command as the wrong message and close without an answer.
        if answer.get("accountType") != "admin":
            print(f"admin_client: account {args.login!r} is of type {answer.get('accountType')!r}, not admin",
                  file=sys.stderr)
            return 3
        link.send(request)
        text = link.receive_text()
        if text is None:
            print("admin_client: no answer to the command", file=sys.stderr)
            return 3
        answer = message_body(text)
        fault = answer.find("Fault")
        if answer.tag == "OpenSessionResponse" and fault is not None:
            print(f"admin_client: {fault.findtext('faultstring')}", file=sys.stderr)
            return 3
        # Administrator's answer exactly as it came, without the envelope around it.
        inner = text.decode()
        start = inner.find("<Kestrom-Message>") + len("<Kestrom-Message>")
        end = inner.rfind("</Kestrom-Message>")
        print(inner[start:end] if start > len("<Kestrom-Message>") - 1 and end > start else
              ET.tostring(answer, encoding="unicode"))
        if has_fault(answer):
            said = next((f.text for f in answer.iter("faultstring")), None)
            print(f"admin_client: the answer holds a Fault: {said}", file=sys.stderr)
            return 1
        return 0
    except (OSError, ValueError, ET.ParseError) as e:
        print(f"admin_client: {e}", file=sys.stderr)
        return 3
    finally:
        link.sock.close()


if __name__ == "__main__":
    sys.exit(main())
