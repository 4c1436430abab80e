"""The remote administration relay under commands it must not pass on and a client that stops
reading, through the real program against a fake Administrator."""

import socket
import struct
import threading
import time

from conftest import (ADMIN_PASSWORD, Brenmoor, Client, FakeAdministrator, FakeCorvane, envelope, wait_for)

COMMAND = '<admin:Command xmlns:admin="urn:admin"><GetGenres/></admin:Command>'


def admin_client(port: int) -> Client:
    c = Client(port)
    assert c.login("admin", ADMIN_PASSWORD).get("result") == "ok"
    return c


def send_in_pieces(sock, data: bytes, piece=65536):
    try:
        for at in range(0, len(data), piece):
            sock.sendall(data[at:at + piece])
    except OSError:
        pass  # the session may end first


def test_oversized_and_deep_commands_get_their_fault_at_once(station):
    s = station
    big = envelope('<admin:Command xmlns:admin="urn:admin"><CreateServiceProvider><Name>' + "x" * (10 << 20) +
                   "</Name></CreateServiceProvider></admin:Command>").encode() + b"\0"
    deep = envelope('<admin:Command xmlns:admin="urn:admin">' + "<a>" * 1000000 + "</a>" * 1000000 +
                    "</admin:Command>").encode() + b"\0"
    cases = [(big, "COM Error:command longer than 8388608 bytes"),
             (deep, "COM Error:command nested deeper than 64 levels")]
    c = admin_client(s.bn.port)
    for data, fault in cases:
        started = time.monotonic()
        sender = threading.Thread(target=send_in_pieces, args=(c.sock, data), daemon=True)
        sender.start()
        answer = c.receive(timeout=30)
        took = time.monotonic() - started
        assert answer.tag == "admin:CommandResponse" or answer.tag.endswith("CommandResponse"), answer.tag
        assert answer.findtext("Fault/faultcode") == "-1"
        assert answer.findtext("Fault/faultstring") == fault
        # Before, the answer never came within 20 s; a loaded machine still answers well inside 10 s.
        assert took < 10.0, (fault, took)
        sender.join(timeout=60)
        # The session goes on: the next command is relayed and answered (nothing more of the
        # refused one is answered first).
        c.send(COMMAND)
        assert c.receive().find("Echo") is not None
    c.close()
    # Nothing of the refused commands reached Administrator.
    assert not any(len(cmd) > 1 << 20 or b"<a><a>" in cmd for cmd in s.admin.commands)
    log = bytes(s.bn.log.records)
    assert log.count(b"not a valid SXP Message") <= 2, log.count(b"not a valid SXP Message")


def test_every_message_the_relay_does_not_pass_on_is_answered_with_a_fault(station):
    """Each kind of message the relay cannot pass on is answered at once with the Fault
    Administrator gives for such a command; a command sent in the same write behind it is still
    relayed and answered, and none of the refused ones reaches Administrator."""
    s = station
    cases = [
        (envelope('<admin:Command xmlns:admin="urn:admin"><GetGenres></admin:Command>').encode(),
         "COM Error:XML parse error: Start-end tags mismatch at offset "),
        (envelope('<admin:Command xmlns:admin="urn:admin"><GetGenres a=1/></admin:Command>').encode(),
         "COM Error:XML parse error: "),
        (b"not a message", "COM Error:XML parse error: "),
        (b"<Sonavex-Envelope><Kestrom-Message>", "COM Error:XML parse error: "),
        (COMMAND.encode(), "COM Error:not a Sonavex-Envelope message"),
        (b"<Sonavex-Envelope><Other/></Sonavex-Envelope>", "COM Error:no Kestrom-Message element"),
        (envelope("<GetGenres/>").encode(), "COM Error:no admin:Command element"),
        (envelope("<a>" * 65 + "</a>" * 65).encode(), "COM Error:command nested deeper than 64 levels"),
    ]
    c = admin_client(s.bn.port)
    for data, fault in cases:
        c.sock.sendall(data + b"\0" + envelope(COMMAND).encode() + b"\0")
        refused = c.receive(timeout=10)
        assert refused is not None and refused.tag.endswith("CommandResponse"), (data, refused)
        assert refused.findtext("Fault/faultcode") == "-1", data
        assert refused.findtext("Fault/faultstring").startswith(fault), (data, refused.findtext("Fault/faultstring"))
        relayed = c.receive(timeout=10)
        assert relayed is not None and relayed.find("Echo") is not None, (data, relayed)
    c.close()
    assert len(s.admin.commands) == len(cases), s.admin.commands
    assert all(cmd.startswith(b"<admin:Command") and b"<GetGenres/>" in cmd for cmd in s.admin.commands)


def test_a_large_command_holds_up_no_other_administrator(station):
    s = station
    first = admin_client(s.bn.port)
    data = envelope('<admin:Command xmlns:admin="urn:admin"><CreateServiceProvider><Name>' + "x" * (6 << 20) +
                    "</Name></CreateServiceProvider></admin:Command>").encode()  # no end: still arriving
    sender = threading.Thread(target=send_in_pieces, args=(first.sock, data, 16384), daemon=True)
    sender.start()
    time.sleep(0.3)
    started = time.monotonic()
    second = admin_client(s.bn.port)
    second.send(COMMAND)
    assert second.receive(timeout=10).tag.endswith("CommandResponse")
    assert time.monotonic() - started < 3.0
    second.close()
    first.close()
    sender.join(timeout=60)


def tcp_state(sock) -> int:
    return struct.unpack("B", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1))[0]


def test_a_client_that_stops_reading_is_closed(folder, db):
    # Answers of 1 MB each: a client that reads none of them fills every buffer on the way.
    admin = FakeAdministrator(answer_padding=1 << 20)
    corvane = FakeCorvane()
    try:
        bn = Brenmoor(folder, db, admin.port, corvane.port)
        bn.wait_listening()
        c = Client.__new__(Client)
        c.sock = socket.socket()
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.sock.settimeout(30)
        c.sock.connect(("127.0.0.1", bn.port))
        from conftest import NulReader
        c.reader = NulReader(c.sock)
        assert c.login("admin", ADMIN_PASSWORD).get("result") == "ok"
        for _ in range(40):
            c.send(COMMAND)
        # Brenmoor's write limit (20 s) ends the relay; the connection must not stay established
        # behind it (ESTABLISHED is state 1).
        wait_for(lambda: tcp_state(c.sock) != 1, 45, "the end of the stalled client's connection")
        wait_for(lambda: b"socket write failed" in bytes(bn.log.records), 5, "the log line of the failed write")
        c.close()
        assert bn.stop() == 0, bn.proc.stderr.read()
    finally:
        admin.kill()
