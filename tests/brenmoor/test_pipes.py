"""Service sessions: the tools' feed client through Brenmoor into a fake Corvane, byte-exact;
refusals; CloseSession; GetReady; the session rows after each step."""

import hashlib
import os
import socket
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import FEED, PYTHON, Brenmoor, Client, FakeAdministrator, FakeCorvane, NulReader, envelope, wait_for


def feed(port, login, password, args, stdin=None, timeout=120):
    env = dict(os.environ, KESTROM_PASSWORD=password)
    return subprocess.run([PYTHON, str(FEED), "--port", str(port), "--login", login, "--quiet"] + args,
                          input=stdin, capture_output=True, env=env, timeout=timeout)


def open_client(s, login="feeder1", password="pass-one", service=None):
    c = Client(s.bn.port)
    assert c.login(login, password).get("result") == "ok"
    c.send(f'<OpenSession serviceID="{service or s.svc1}"><Source protocol="Default"/></OpenSession>')
    return c


def test_large_stream_relayed_byte_exact(station, folder):
    s = station
    content = os.urandom(2 * 1024 * 1024 + 123)
    (folder / "content.bin").write_bytes(content)
    result = feed(s.bn.port, "feeder1", "pass-one", [str(folder / "content.bin")])
    assert result.returncode == 0, result.stderr
    pipe = wait_for(lambda: s.corvane.pipes and s.corvane.pipes[0], 10, "the pipe")
    assert pipe.ended.wait(20)
    assert pipe.closed_by_client
    assert pipe.payload_bytes == len(content)
    assert pipe.payload.hexdigest() == hashlib.sha256(content).hexdigest()
    # Each GetData asked for the service's bandwidth, and so each answer carried at most that.
    assert pipe.request.findtext("DataConfig/BW") == "1000"
    assert pipe.answers == (len(content) + 999) // 1000

    rows = wait_for(lambda: [r for r in s.db.sessions() if not r["active"]], 10, "the closed session row")
    assert len(rows) == 1 and rows[0]["logged_off"] and rows[0]["ip"] == "127.0.0.1"
    events = [t for _, t in s.db.events()]
    assert "New session: Traffic from 127.0.0.1" in events
    wait_for(lambda: "Disconnection: Traffic from 127.0.0.1" in [t for _, t in s.db.events()], 10, "the event")
    # Administrator is asked to push the active services at the session's start and end.
    s.admin.expect(b'<AdminWorkReq clientType="BN" action="SyncActiveServices"')
    s.admin.expect(b'<AdminWorkReq clientType="BN" action="SyncActiveServices"')


def test_stdin_packets(station):
    s = station
    data = bytes(range(256)) * 10
    result = feed(s.bn.port, "feeder2", "pass-two", ["--packet-size", "300", "-"], stdin=data)
    assert result.returncode == 0, result.stderr
    pipe = wait_for(lambda: s.corvane.pipes and s.corvane.pipes[0], 10, "the pipe")
    assert pipe.ended.wait(20)
    assert pipe.payload.hexdigest() == hashlib.sha256(data).hexdigest()
    assert pipe.answers == 9  # 8 packets of 300 and one of 160


def test_client_bytes_pass_unchanged_in_any_pieces(station):
    s = station
    c = open_client(s)
    answer = c.receive()
    assert answer.tag == "OpenSessionResponse" and answer.get("result") == "ok"
    request = c.receive()
    assert request.tag == "{urn:content}Command"
    get = request.find("GetData")
    assert get.get("expectBW") == "1000" and get.findtext("lastResult") == "NO ERROR"
    payload = os.urandom(900)
    message = (envelope('<content:CommandResponse xmlns:content="urn:content" type="data">'
                        '<Binary size="900" seqNum="0" offset="1"/></content:CommandResponse>').encode()
               + b"\0" + payload)
    close = envelope("<CloseSession/>").encode() + b"\0"
    # Keys for Corvane come only from the broker: a client's cainfo answer is held back.
    cainfo = envelope('<content:CommandResponse xmlns:content="urn:content" type="cainfo"><cakeys noOfKeys="2" '
                      'caLevel="1"><key seqNum="1" alfnExpiration="9" ecm="00" cw="00"/></cakeys>'
                      '</content:CommandResponse>').encode() + b"\0"
    sent = message + cainfo + close
    for at in range(0, len(sent), 97):
        c.sock.sendall(sent[at:at + 97])
        time.sleep(0.002)
    pipe = s.corvane.pipes[0]
    assert pipe.ended.wait(10)
    assert pipe.closed_by_client
    assert bytes(pipe.raw) == message + close
    assert c.closed()
    wait_for(lambda: s.db.sessions() and not s.db.sessions()[0]["active"], 10, "the row closed")


def test_corvane_refuses_the_pipe(folder, db):
    svc = db.add_data_service("Traffic", "feeder1", "pass-one")
    db.activate([(svc, 1000, 101)])
    admin, corvane = FakeAdministrator(), FakeCorvane(refuse=True)
    bn = Brenmoor(folder, db, admin.port, corvane.port)
    try:
        bn.wait_listening()
        c = Client(bn.port)
        assert c.login("feeder1", "pass-one").get("result") == "ok"
        c.send(f'<OpenSession serviceID="{svc}"><Source protocol="Default"/></OpenSession>')
        answer = c.receive()
        assert answer.tag == "OpenSessionResponse" and answer.get("result") == "error"
        assert answer.findtext("Fault/faultstring") == "Failed to open session with CV: Traffic from 127.0.0.1"
        assert c.closed()
        assert len(corvane.requests) == 1
        assert db.sessions() == []
        assert (1, "Failed to open session with CV: Traffic from 127.0.0.1") in db.events()
    finally:
        bn.stop()
        admin.kill()


def test_only_the_accounts_own_service_opens(station):
    s = station
    c = open_client(s, service=s.svc2)
    answer = c.receive()
    assert answer.get("result") == "error"
    assert answer.findtext("Fault/faultstring") == f"Service {s.svc2} does not belong to this account"
    assert c.closed()
    assert s.corvane.requests == []
    assert s.db.sessions() == []


@pytest.mark.parametrize("sessions", [0, 1, 2])
def test_get_ready(station, sessions):
    s = station
    clients = []
    for login, password, service in [("feeder1", "pass-one", s.svc1), ("feeder2", "pass-two", s.svc2)][:sessions]:
        c = open_client(s, login, password, service)
        assert c.receive().get("result") == "ok"
        assert c.receive().find("GetData") is not None
        clients.append(c)
    wait_for(lambda: len([r for r in s.db.sessions() if r["active"]]) == sessions, 10, "the rows")
    before = len(s.corvane.requests)
    s.admin.drain()
    s.admin.send('<AdminCommand name="GetReady"/>')
    answer = s.admin.expect(b"<AdminCommandRsp", timeout=15)
    assert ET.fromstring(answer).attrib == {"clientType": "BN", "result": "ok"}
    # Every data pipe was opened again. Each client still owes the answer to the old pipe's
    # request: that answer serves the new pipe's first one, and only then is it asked again, with
    # its bandwidth (a second request at once would bring an answer Corvane never asked for).
    assert len(s.corvane.requests) == before + sessions
    wait_for(lambda: len(s.corvane.pipes) == before + sessions, 10, "the pipes")
    pipes = s.corvane.pipes[before:]
    for c, bw in zip(clients, ["1000", "500"]):
        payload = bw.encode() * 3
        c.send('<content:CommandResponse xmlns:content="urn:content" type="data">'
               f'<Binary size="{len(payload)}" seqNum="0" offset="1"/></content:CommandResponse>', payload)
        get = c.receive().find("GetData")
        assert get.get("expectBW") == bw and get.findtext("lastResult") == "NO ERROR"
    assert sorted(p.payload_bytes for p in pipes) == sorted(len(bw) * 3 for bw in ["1000", "500"][:sessions])
    if sessions:
        assert b"Service Traffic: client IP address 127.0.0.1, connected " in bytes(s.bn.log.records)
    seqs = sorted(r["seq"] for r in s.db.sessions() if r["active"])
    assert seqs == list(range(1, sessions + 1))
    # The sessions stay open: the program's end must stop them cleanly (checked by the fixture).


def test_restart_closes_rows_left_active(station, folder):
    s = station
    c = open_client(s)
    assert c.receive().get("result") == "ok"
    wait_for(lambda: any(r["active"] for r in s.db.sessions()), 10, "the active row")
    s.bn.proc.kill()  # as the console ends it: no exit path runs
    s.bn.proc.wait()
    c.close()
    assert s.db.sessions()[0]["active"] == 1
    again = Brenmoor(folder, s.db, s.admin.port, s.corvane.port)
    try:
        again.wait_listening()
        row = s.db.sessions()[0]
        assert row["active"] == 0 and row["logged_off"]
    finally:
        again.stop()


def test_audio_pipe_and_reconnect(folder, db):
    svc = db.add_audio_service("Jazz", "jazz1", "pass-jazz")
    db.activate_audio(svc, 2000, 400)
    admin, corvane = FakeAdministrator(), FakeCorvane()
    bn = Brenmoor(folder, db, admin.port, corvane.port)
    try:
        bn.wait_listening()
        c = Client(bn.port)
        answer = c.login("jazz1", "pass-jazz")
        assert answer.get("result") == "ok"
        config = answer.find("Service/AudioConfig")
        assert config is not None and config.get("programID") == "1"
        c.send(f'<OpenSession serviceID="{svc}"><Source protocol="Default"/></OpenSession>')
        assert c.receive().get("result") == "ok"
        get = c.receive().find("GetData")
        assert get.get("expectBW") == "8192" and get.findtext("lastResult") == "NO ERROR"
        request = corvane.pipes[0].request
        assert request.get("type") == "audio"
        assert request.find("Source").get("protocol") == "Default"
        streams = [(e.get("type"), e.get("channelID"), e.get("pduSize")) for e in request.iter("stream")]
        assert streams == [("core", "1", "2000"), ("enhanced", "3", "400")]
        # Corvane asks for a new pipe: Brenmoor opens one; the answer the client still owes goes to
        # it, and then the client is asked for audio again.
        corvane.pipes[0].sock.sendall(b"<Reconnect/>\0")
        wait_for(lambda: len(corvane.requests) == 2, 10, "the second pipe")
        pcm = bytes(range(256)) * 32
        c.send('<content:CommandResponse xmlns:content="urn:content" type="audio"><Binary format="pcm" '
               f'size="{len(pcm)}" seqNum="0" offset="1" audioGain="0"/></content:CommandResponse>', pcm)
        get = c.receive().find("GetData")
        assert get.get("expectBW") == "8192" and get.findtext("lastResult") == "NO ERROR"
        assert corvane.pipes[1].payload_bytes == len(pcm) and corvane.pipes[0].payload_bytes == 0
        row = wait_for(lambda: [r for r in db.sessions() if r["seq"] == 1], 10, "the sequence number")
        assert row[0]["active"] == 1
        c.close()
        wait_for(lambda: not db.sessions()[0]["active"], 10, "the closed row")
    finally:
        assert bn.stop() == 0
        admin.kill()


def open_jazz_session(bn, svc) -> Client:
    """The jazz account's client, its audio session open and asked for its first data."""
    bn.wait_listening()
    c = Client(bn.port)
    assert c.login("jazz1", "pass-jazz").get("result") == "ok"
    c.send(f'<OpenSession serviceID="{svc}"><Source protocol="Default"/></OpenSession>')
    assert c.receive().get("result") == "ok"
    assert c.receive().find("GetData") is not None
    return c


def on_air(pdus: int, frames: int, complete: bool = False) -> bytes:
    return (f'<OnAir pdus="{pdus}" frames="{frames}" seconds="0.0" pduTotal="3" frameTotal="94" '
            f'complete="{"true" if complete else "false"}"/>').encode() + b"\0"


AUDIO_ENDS = [
    # Corvane's word that the unit took the last PDU: the session simply ends.
    ("confirmed", on_air(1, 30) + on_air(3, 94, True), [(1, 30), (3, 94)], None),
    ("closed before the last", on_air(1, 30) + on_air(2, 61), [(1, 30), (2, 61)],
     "Connection to CV ended before it confirmed the program on air; confirmed on air: 2 PDUs, 61 whole frames "
     "(2.8 s of audio)"),
    ("closed without a word", b"", [],
     "Connection to CV ended before it confirmed the program on air; Corvane confirmed nothing on air"),
    ("failed", on_air(1, 30) + b'<Fail reason="the unit took none of the program\'s PDUs for 30 s" pdus="1" '
     b'frames="30"/>\0', [(1, 30)], "Session ended by CV: the unit took none of the program's PDUs for 30 s"),
    ("brenmoor stops", None, [], "Session ended: Brenmoor is stopping; Corvane confirmed nothing on air"),
]


@pytest.mark.parametrize("name,after_close,told,fault", AUDIO_ENDS, ids=[c[0] for c in AUDIO_ENDS])
def test_an_audio_session_ends_on_air_only_on_corvanes_word(folder, db, name, after_close, told, fault):
    """After the client's CloseSession, Corvane's on-air notices reach the client as they come;
    only the one that says the unit took the last PDU makes the end a success. Every other end,
    Brenmoor's own stop too, is told to the client with how much went on air."""
    svc = db.add_audio_service("Jazz", "jazz1", "pass-jazz")
    db.activate_audio(svc, 2000, 0)
    admin, corvane = FakeAdministrator(), FakeCorvane(after_close=after_close or b"")
    bn = Brenmoor(folder, db, admin.port, corvane.port)
    stopped = None
    try:
        c = open_jazz_session(bn, svc)
        if after_close is None:
            stopped = bn.stop()
        else:
            c.send("<CloseSession/>")
        heard, end = [], None
        while True:
            message = c.receive()
            if message is None:
                break
            if message.tag == "CloseSession":
                end = message.findtext("Fault/faultstring")
                continue
            notice = message.find("OnAir")
            assert message.tag == "{urn:content}Command" and notice is not None, ET.tostring(message)
            heard.append((int(notice.get("pdus")), int(notice.get("frames"))))
        assert heard == told
        assert end == fault, bytes(bn.log.records[-8000:]).decode("latin-1")
    finally:
        code = bn.stop() if stopped is None else stopped
        admin.kill()
    assert code == 0


def test_a_reopened_pipe_starts_at_a_message_boundary(station):
    """The client is halfway through an answer when the pipe to Corvane is opened again: the rest
    of that answer is not passed to the new pipe, whose first bytes are a whole message."""
    s = station
    c = open_client(s)
    assert c.receive().get("result") == "ok"
    assert c.receive().find("GetData") is not None
    first = wait_for(lambda: s.corvane.pipes and s.corvane.pipes[0], 10, "the pipe")

    def answer(size: int) -> bytes:
        return envelope('<content:CommandResponse xmlns:content="urn:content" type="data">'
                        f'<Binary size="{size}" seqNum="0" offset="1"/></content:CommandResponse>').encode() + b"\0"

    c.sock.sendall(answer(600) + b"a" * 300)
    time.sleep(0.5)
    s.admin.drain()
    s.admin.send('<AdminCommand name="GetReady"/>')
    s.admin.expect(b"<AdminCommandRsp", timeout=15)
    assert first.ended.wait(10)
    second = wait_for(lambda: len(s.corvane.pipes) > 1 and s.corvane.pipes[1], 10, "the new pipe")
    assert c.receive().find("GetData") is not None
    c.sock.sendall(b"a" * 300 + answer(100) + b"b" * 100)
    wait_for(lambda: second.answers == 1 or second.ended.is_set(), 10, "the answer on the new pipe")
    assert not second.ended.is_set(), bytes(second.raw[:200])
    assert second.payload_bytes == 100
    assert second.payload.hexdigest() == hashlib.sha256(b"b" * 100).hexdigest()
    c.send("<CloseSession/>")
    assert second.ended.wait(10) and second.closed_by_client


def test_service_information_pipe_frames_corvanes_requests(folder, db):
    """A request split over two writes is one request; two in one write get two answers."""
    from test_ca_e2e import activate_with_sig

    svc = db.add_data_service("Traffic", "feeder1", "pass-one")
    activate_with_sig(db, [(svc, 100, 101)])
    admin = FakeAdministrator()
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(20)
    bn = Brenmoor(folder, db, admin.port, listener.getsockname()[1])
    sock = None
    try:
        sock, _ = listener.accept()  # the service-information pipe comes first, at start
        reader = NulReader(sock)
        request = ET.fromstring(reader.document(10))
        assert request.tag == "CreateDataPipe" and request.findtext("DataConfig/DestinationService") == "12"
        get = b'<GetData expectBW="300"><lastResult errorCode="0">NO ERROR</lastResult></GetData>\0'

        def answer():
            doc = ET.fromstring(reader.document(10))
            binary = doc.find(".//Binary")
            assert binary is not None, doc
            reader.bytes(int(binary.get("size")))
            return int(binary.get("seqNum"))

        sock.sendall(get[:25])
        time.sleep(0.5)
        sock.sendall(get[25:])
        assert answer() == 0
        sock.sendall(get + get)
        assert [answer(), answer()] == [1, 2]
    finally:
        if sock:
            sock.close()
        listener.close()
        assert bn.stop() == 0
        admin.kill()


def test_an_audio_sessions_count_runs_on_across_a_reconnect(folder, db):
    """Corvane counts per pipe. When it replaces a program's pipe, the old pipe's last PDUs go on
    air after the new pipe opened: their confirmations still come on the old pipe, its final
    count when it closes. The client hears the session's program: the pipes' counts summed, the
    new pipe's own starting from nothing, and the end a success only on the new pipe's word."""
    svc = db.add_audio_service("Jazz", "jazz1", "pass-jazz")
    db.activate_audio(svc, 2000, 0)
    admin, corvane = FakeAdministrator(), FakeCorvane(after_close=on_air(4, 128, True))
    bn = Brenmoor(folder, db, admin.port, corvane.port)
    try:
        c = open_jazz_session(bn, svc)

        def heard_until_get_data() -> list:
            heard = []
            while True:
                message = c.receive()
                assert message is not None and message.tag == "{urn:content}Command", message
                if message.find("GetData") is not None:
                    return heard
                notice = message.find("OnAir")
                heard.append((int(notice.get("pdus")), int(notice.get("frames")), notice.get("complete")))

        old = corvane.pipes[0]
        # A notice read in the same piece as the Reconnect still counts for the old pipe.
        old.sock.sendall(on_air(3, 90) + b"<Reconnect/>\0" + on_air(5, 150))
        wait_for(lambda: len(corvane.pipes) == 2, 10, "the new pipe")
        new = corvane.pipes[1]
        pcm = bytes(8192)
        c.send('<content:CommandResponse xmlns:content="urn:content" type="audio"><Binary format="pcm" '
               f'size="{len(pcm)}" seqNum="0" offset="1" audioGain="0"/></content:CommandResponse>', pcm)
        assert heard_until_get_data() == [(3, 90, "false"), (5, 150, "false")]
        # The old pipe's final count, then the new pipe's first: never the new pipe's alone.
        old.sock.sendall(on_air(6, 180))
        assert c.receive().find("OnAir").get("pdus") == "6"
        old.sock.shutdown(socket.SHUT_RDWR)
        new.sock.sendall(on_air(2, 64))
        notice = c.receive().find("OnAir")
        assert (notice.get("pdus"), notice.get("frames"), notice.get("complete")) == ("8", "244", "false")
        c.send("<CloseSession/>")
        notice = c.receive().find("OnAir")
        assert (notice.get("pdus"), notice.get("frames"), notice.get("complete")) == ("10", "308", "true")
        assert c.closed()
    finally:
        assert bn.stop() == 0
        admin.kill()
