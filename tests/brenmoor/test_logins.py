"""Logins on the client port: the table of accepted and refused logins, against the real
database (SQLite, and PostgreSQL when scripts/test provides one)."""

import socket
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import (ADMIN_PASSWORD, LOGIN_WAIT, PYTHON, Brenmoor, Client, Database, FakeAdministrator,
                      FakeCorvane, NulReader, envelope, wait_for)

NOBODY = 65534
# One login as another local user: its result and how long its answer took.
LOGIN_AS = """
import socket, sys, time
port, source, name, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
s = socket.create_connection(("127.0.0.1", port), timeout=120, source_address=(source, 0))
started = time.monotonic()
s.sendall(("<Sonavex-Envelope><Kestrom-Message><Login><Uid>%s</Uid><Pwd>%s</Pwd></Login></Kestrom-Message>"
           "</Sonavex-Envelope>" % (name, password)).encode() + bytes(1))
data = b""
while bytes(1) not in data:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print("error" if b'result="error"' in data else "ok" if b'result="ok"' in data else "none",
      time.monotonic() - started)
"""


def login_as(uid: int, port: int, source: str, name: str, password: str) -> tuple[str, float]:
    out = subprocess.run([PYTHON, "-c", LOGIN_AS, str(port), source, name, password], user=uid, cwd="/",
                         capture_output=True, text=True, timeout=180)
    words = out.stdout.split()
    assert len(words) == 2, out.stderr
    return words[0], float(words[1])


@pytest.fixture(params=["sqlite", "postgres"])
def db(request, folder):
    database = Database(request.param, folder)
    yield database
    database.close()


def open_session(client, service_id):
    client.send(f'<OpenSession serviceID="{service_id}"><Source protocol="Default"/></OpenSession>')
    return client.receive()


def test_login_table(station):
    s = station
    # An account whose service is not part of the active configuration.
    idle = s.db.add_data_service("Idle", "idle1", "pass-idle")
    # An audio account outside the active configuration: its program cannot be verified.
    s.db.add_audio_service("Quiet", "quiet1", "pass-quiet")
    holder = Client(s.bn.port)
    assert holder.login("feeder2", "pass-two").get("result") == "ok"
    assert open_session(holder, s.svc2).get("result") == "ok"
    wait_for(lambda: any(r["active"] for r in s.db.sessions()), 10, "feeder2's session row")

    name20, name21 = "n" * 20, "n" * 21
    cases = [
        # name, password, result, accountType or fault text
        ("feeder1", "pass-one", "ok", "service"),
        ("admin", ADMIN_PASSWORD, "ok", "admin"),
        ("ecmg", "wrong-ecmg", "error", "Failed login: ecmg from 127.0.0.2"),
        ("feeder1", "wrong", "error", "Failed login: feeder1 from 127.0.0.1"),
        (name20, "pass-one", "error", f"Failed login: {name20} from 127.0.0.1"),
        (name21, "pass-one", "error", f"Failed login: {name21} from 127.0.0.1"),
        ("feeder1", "p" * 21, "error", "Failed login: feeder1 from 127.0.0.1"),
        ("idle1", "pass-idle", "ok", "service"),
        ("feeder2", "pass-two", "error", "Failed login: service is already active!!"),
        ("quiet1", "pass-quiet", "error", "Service configuration cannot be verified..!!"),
        # That refusal leaves the account free: the same answer again, never "already active".
        ("quiet1", "pass-quiet", "error", "Service configuration cannot be verified..!!"),
    ]
    # An address's first failure is logged and kept as an event row in full, later ones are
    # summarised: the generator's refusal comes from an address of its own.
    sources = {"ecmg": "127.0.0.2"}
    for name, password, result, detail in cases:
        c = Client(s.bn.port, sources.get(name, "127.0.0.1"))
        try:
            answer = c.login(name, password)
        except TimeoutError:
            # Each record's text follows its 176-byte header.
            records = [data[176:].decode("latin-1") for _, data in list(s.bn.log.arrivals)[-40:]]
            raise AssertionError(f"no answer to the login of {name}: " + "\n".join(records))
        assert answer.tag == "LoginResponse", name
        assert answer.get("result") == result, (name, answer.attrib)
        if result == "ok":
            assert answer.get("accountType") == detail
            if detail == "admin":
                assert answer.findtext("Version") == "2.0"
            else:
                service = answer.find("Service")
                assert service is not None and service.get("type") == "data"
                assert (service.find("DataConfig") is None) == (name == "idle1")
        else:
            assert answer.findtext("Fault/faultcode") == "-1"
            assert answer.findtext("Fault/faultstring") == detail
            assert c.closed(), name
        c.close()
    holder.close()

    log = bytes(s.bn.log.records)
    assert b"login name length 21 is grater than max length 21" in log
    assert b"password length 21 is grater than max length 21" in log
    # A wrong generator password is refused naming the account, as every other refusal does.
    assert b"authentic error on login ecmg from 127.0.0.2" in log
    for secret in (b"pass-one", b"pass-two", ADMIN_PASSWORD.encode(), b"pass-idle", b"pass-quiet", b"wrong-ecmg"):
        assert secret not in log
    refusals = [t for kind, t in s.db.events() if kind == 1]
    assert "Failed login: feeder1 from 127.0.0.1" in refusals
    assert "Failed login: service is already active!!" in refusals


def test_first_message_must_be_a_login(station):
    s = station
    for first in ['<OpenSession serviceID="1"><Source/></OpenSession>', "<Login><Uid>feeder1</Uid></Login>"]:
        c = Client(s.bn.port)
        c.send(first)
        answer = c.receive()
        if first.startswith("<OpenSession"):
            assert answer is None  # no answer, closed
        else:
            assert answer.findtext("Fault/faultstring") == "Failed to parse login message from 127.0.0.1"
            assert c.closed()
        c.close()
    c = Client(s.bn.port)
    c.sock.sendall(b"not xml at all\0")
    assert c.closed()


def test_silent_client_is_dropped_and_blocks_no_one(station):
    s = station
    silent = Client(s.bn.port)
    silent.sock.sendall(envelope("<Login><Uid>feed").encode())  # half a message, then nothing
    started = time.monotonic()
    c = Client(s.bn.port)
    assert c.login("feeder1", "pass-one").get("result") == "ok"
    assert time.monotonic() - started < 2.0, "the second login waited for the silent one"
    # The logged-in client that never sends OpenSession is dropped too.
    assert c.closed(timeout=10)
    assert silent.closed(timeout=10)
    assert time.monotonic() - started < 8.0
    assert not any(r["active"] for r in s.db.sessions())


def test_login_and_open_session_in_one_write(station):
    s = station
    c = Client(s.bn.port)
    both = (envelope("<Login><Uid>feeder1</Uid><Pwd>pass-one</Pwd></Login>").encode() + b"\0" +
            envelope(f'<OpenSession serviceID="{s.svc1}"><Source protocol="Default"/></OpenSession>').encode() + b"\0")
    c.sock.sendall(both)
    assert c.receive().get("result") == "ok"
    answer = c.receive()
    assert answer.tag == "OpenSessionResponse" and answer.get("result") == "ok"
    c.close()


def test_one_live_session_per_service_account(station):
    s = station
    # Both log in before either opens its session: the second must not get the account too.
    first = Client(s.bn.port)
    assert first.login("feeder1", "pass-one").get("result") == "ok"
    second = Client(s.bn.port)
    answer = second.login("feeder1", "pass-one")
    assert answer.get("result") == "error"
    assert answer.findtext("Fault/faultstring") == "Failed login: service is already active!!"
    assert second.closed()
    second.close()
    # Another account is not held up by the claim.
    other = Client(s.bn.port)
    assert other.login("feeder2", "pass-two").get("result") == "ok"
    other.close()
    first.close()

    # Once the first session has ended, the account logs in again.
    def logs_in():
        c = Client(s.bn.port)
        try:
            return c.login("feeder1", "pass-one").get("result") == "ok"
        finally:
            c.close()
    wait_for(logs_in, 15, "a new login of feeder1")


def test_session_records_the_clients_address(station):
    s = station
    # The client comes from another loopback address than Corvane's (127.0.0.1).
    c = Client.__new__(Client)
    c.sock = socket.create_connection(("127.0.0.1", s.bn.port), timeout=10, source_address=("127.0.0.2", 0))
    c.reader = NulReader(c.sock)
    assert c.login("feeder1", "pass-one").get("result") == "ok"
    assert open_session(c, s.svc1).get("result") == "ok"
    rows = wait_for(lambda: [r for r in s.db.sessions() if r["active"]], 10, "the session row")
    assert rows[0]["ip"] == "127.0.0.2"
    events = [t for _, t in s.db.events()]
    assert "New session: Traffic from 127.0.0.2" in events
    wait_for(lambda: b"client IP address 127.0.0.2" in bytes(s.bn.log.records), 10, "the session list line")
    c.close()


def client_from(port: int, source: str) -> Client:
    c = Client.__new__(Client)
    c.sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    c.reader = NulReader(c.sock)
    return c


def test_idle_connections_hold_no_login_slot(station):
    s = station
    # Far more idle connections than the logins one address may have in progress.
    idle = [client_from(s.bn.port, "127.0.0.9") for _ in range(40)]
    for source, login, password in (("127.0.0.9", "feeder1", "pass-one"), ("127.0.0.2", "feeder2", "pass-two")):
        started = time.monotonic()
        c = client_from(s.bn.port, source)
        assert c.login(login, password).get("result") == "ok"
        assert time.monotonic() - started < 2.0
        c.close()
    # The idle ones wait their own deadline and are then closed, all of them.
    for c in idle:
        assert c.closed(timeout=10)
        c.close()
    wait_for(lambda: b"Error, no login from 127.0.0.9 within 3000 ms" in bytes(s.bn.log.records), 10,
             "the log record of the dropped ones")


def test_attachment_before_login_is_refused_unread(station):
    s = station
    c = Client(s.bn.port)
    c.sock.sendall(envelope('<Login><Uid>feeder1</Uid><Pwd>pass-one</Pwd><Binary size="1000000"/></Login>').encode() +
                   b"\0" + b"x" * 1000)
    assert c.receive() is None  # no answer: closed
    c.close()
    assert wait_for(lambda: b"attachment before login from 127.0.0.1 refused" in bytes(s.bn.log.records), 5,
                    "the refusal's log line")


def test_repeated_failures_of_one_source_and_account_are_answered_later(station):
    s = station
    took = []
    for _ in range(6):
        c = client_from(s.bn.port, "127.0.0.3")
        started = time.monotonic()
        assert c.login("feeder1", "wrong").get("result") == "error"
        took.append(time.monotonic() - started)
        c.close()
    # Three are free, then 250, 500, 1000 ms; the next one of the pair would wait 2 s.
    assert took[5] >= 0.9 and took[4] >= 0.45, took
    # Neither another account of the same source nor the account as another local user (from the
    # same address) waits.
    c = client_from(s.bn.port, "127.0.0.3")
    started = time.monotonic()
    assert c.login("feeder2", "pass-two").get("result") == "ok"
    assert time.monotonic() - started < 1.8
    c.close()
    result, took = login_as(NOBODY, s.bn.port, "127.0.0.3", "feeder1", "wrong")
    assert result == "error" and took < 1.8, (result, took)
    # While the pair's wait runs, even its right password is not checked: the answer is a refusal
    # when the wait is over.
    c = client_from(s.bn.port, "127.0.0.3")
    assert c.login("feeder1", "wrong").get("result") == "error"  # waited 2 s
    c.close()
    waiting = client_from(s.bn.port, "127.0.0.3")
    waiting.send("<Login><Uid>feeder1</Uid><Pwd>wrong</Pwd></Login>")  # its answer waits 4 s
    time.sleep(1.0)
    c = client_from(s.bn.port, "127.0.0.3")
    started = time.monotonic()
    assert c.login("feeder1", "pass-one").get("result") == "error"
    assert time.monotonic() - started >= 1.0
    c.close()
    assert waiting.receive().get("result") == "error"
    waiting.close()
    wait_for(lambda: b"not checked" in bytes(s.bn.log.records), 5, "the log line of the unchecked login")


def test_unknown_name_costs_the_same_check_as_a_wrong_password(station):
    s = station

    def attempt(source, name):
        c = client_from(s.bn.port, source)
        started = time.monotonic()
        assert c.login(name, "wrong").get("result") == "error"
        c.close()
        return time.monotonic() - started

    # A name's fourth failure is held back, and the eleventh of the addresses here: two names of each
    # kind and ten attempts in all keep every attempt a checked one, answered without a wait. The two
    # kinds take turns and each keeps its quickest, so that a busy spell of the machine slows both alike.
    known, unknown = [], []
    for i in range(5):
        known.append(attempt(f"127.0.1.{i}", ("feeder1", "feeder2")[i % 2]))
        unknown.append(attempt(f"127.0.2.{i}", ("nobody-here", "nobody-there")[i % 2]))
    # Each name's first attempts went through a password check (the broker's record of each check),
    # and the unknown name's took about as long: a quicker answer would tell it is no account. The
    # checks cost only tens of milliseconds here, so the bounds leave room for a loaded machine.
    records = bytes(s.bn.log.records)
    for name in (b"feeder1", b"feeder2", b"nobody-here", b"nobody-there"):
        assert records.count(b"password check of " + name) >= 2, name
    assert min(unknown) >= 0.25 * min(known), (unknown, known)
    # Nor dearer: the test accounts' hashes are far cheaper than this program would make, and an
    # unknown name is checked at the cost the accounts' hashes have.
    assert min(unknown) <= 3 * min(known) + 0.1, (unknown, known)


def test_first_message_wait_is_short_even_with_a_long_client_timeout(folder, db):
    admin = FakeAdministrator()
    corvane = FakeCorvane()
    try:
        bn = Brenmoor(folder, db, admin.port, corvane.port, client_timeout_ms=30000)
        bn.wait_listening()
        silent = Client(bn.port)
        started = time.monotonic()
        assert silent.closed(timeout=10)
        # About 5 s, far below the 30 s client timeout; the upper bound leaves a loaded machine room.
        assert 4.0 < time.monotonic() - started < 20.0
        silent.close()
        assert bn.stop() == 0, bn.proc.stderr.read()
    finally:
        admin.kill()


def test_invalid_utf8_in_a_login_name_leaves_the_answer_well_formed(station):
    s = station
    cases = [
        # bytes of the name, what the answer's faultstring shows for them
        (b"\xff\xfeadmin", "\ufffd\ufffdadmin"),
        (b"caf\xc3", "caf\ufffd"),
        (b"\xed\xa0\x80x", "\ufffd\ufffd\ufffdx"),  # an encoded surrogate
        ("caf\u00e9".encode(), "caf\u00e9"),     # valid UTF-8 stays as it is
    ]
    for raw, shown in cases:
        c = Client(s.bn.port)
        c.sock.sendall(b"<Sonavex-Envelope><Kestrom-Message><Login><Uid>" + raw + b"</Uid><Pwd>wrong</Pwd></Login>"
                       b"</Kestrom-Message></Sonavex-Envelope>\0")
        document = c.reader.document(LOGIN_WAIT)
        assert document is not None, (raw, bytes(s.bn.log.records)[-3000:])
        # A strict parser (expat) takes the whole answer.
        answer = list(ET.fromstring(document).find("Kestrom-Message"))[0]
        assert answer.get("result") == "error", raw
        assert answer.findtext("Fault/faultstring") == f"Failed login: {shown} from 127.0.0.1", raw
        c.close()
    # The event table holds text too (PostgreSQL refuses invalid UTF-8 outright).
    texts = [t for kind, t in s.db.events() if kind == 1]
    assert "Failed login: \ufffd\ufffdadmin from 127.0.0.1" in texts
