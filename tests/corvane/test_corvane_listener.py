"""corvane's pipe listener and the checks a data pipe makes on what the broker sends."""

import socket
import subprocess
import time

import pytest

from corvane_peers import (FakeBrokerPipe, RunningStation, create_data_pipe, data_answer, envelope, key_answer,
                           refused, tarvex_sim, wait_until)

CHANNELS = [(1, 400, 0, 420)]
SPECS = {0: tarvex_sim.ChannelSpec(0, 4000, 400, 0, 420)}
FAIL = b"<Fail/>\0"


@pytest.fixture(scope="module")
def running(tmp_path_factory):
    run = RunningStation(tmp_path_factory.mktemp("listener"), CHANNELS, SPECS)
    yield run
    code, err = run.close()
    assert code == 0, err


def audio(streams, protocol="Default", mode=0, program=1):
    body = "".join(f'<stream type="{t}" channelID="{c}" pduSize="{p}"/>' for t, c, p in streams)
    return (f'<CreateDataPipe type="audio" genreID="1"><ca>false</ca><caLevel>0</caLevel>'
            f'<Source protocol="{protocol}"/><AudioConfig programID="{program}" codecMode="{mode}">{body}'
            f"</AudioConfig></CreateDataPipe>").encode() + b"\0"


BAD_REQUESTS = {
    "unknown type": b'<CreateDataPipe type="video"><ca>false</ca></CreateDataPipe>\0',
    "other root": b"<OpenPipe/>\0",
    "not xml": b"<CreateDataPipe type=\"data\"\0",
    "no DataConfig": b'<CreateDataPipe type="data"><ca>false</ca></CreateDataPipe>\0',
    "no destination": create_data_pipe(1, 100, 1).replace(b"<DestinationService>1</DestinationService>", b""),
    "empty qosType": create_data_pipe(1, 100, 501, qos=""),
    "zero bandwidth": create_data_pipe(1, 0, 502),
    "channel out of range": create_data_pipe(12, 100, 503),
    "port out of range": create_data_pipe(1, 100, 70000),
    "level without ca": create_data_pipe(1, 100, 504, ca=False, level=3),
    "only enhanced audio": audio([("enhanced", 1, 400)]),
    "audio source not Default": audio([("core", 1, 400)], protocol="Other"),
    "audio core without pdu size": audio([("core", 1, 0)]),
    "audio pdu below the smallest frame": audio([("core", 1, 100)], mode=13),
    # Well formed, and refused by the mux thread's registry: program numbers index its slots.
    "audio program beyond the slots": audio([("core", 1, 2000)], program=8),
    "too long": b"<CreateDataPipe " + b" " * 1100 + b"/>\0",
}


@pytest.mark.parametrize("name", sorted(BAD_REQUESTS))
def test_bad_requests_get_fail_and_are_closed(running, name):
    assert refused(running.station.cv_port, BAD_REQUESTS[name]) == FAIL


def test_refusals_name_what_is_missing(running):
    refused(running.station.cv_port, BAD_REQUESTS["no destination"])
    assert wait_until(lambda: running.station.log.has("no DesitinationService element"), 60)
    refused(running.station.cv_port, BAD_REQUESTS["level without ca"])
    assert wait_until(lambda: running.station.log.has("caLevel 3 on a service without conditional access"), 60)
    refused(running.station.cv_port, BAD_REQUESTS["audio pdu below the smallest frame"])
    assert wait_until(lambda: running.station.log.has(
        "audio service SPS-1 refused: PDU sizes 100/0 of codec mode 13 leave 14/0 bytes per frame"), 5)


# A peer run as another user: it sends its request and prints what came back before the close.
OTHER_USER_PEER = """
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
try:
    s.sendall(bytes.fromhex(sys.argv[2]))
    got = b""
    while True:
        part = s.recv(4096)
        if not part:
            break
        got += part
except ConnectionResetError:
    pass
print(repr(got))
"""


def test_peer_of_another_user_is_refused(running):
    port = running.station.cv_port
    request = create_data_pipe(1, 100, 640)
    peer = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                           "-c", OTHER_USER_PEER, str(port), request.hex()],
                          cwd="/", capture_output=True, text=True, timeout=30)
    assert peer.returncode == 0, peer.stderr
    assert peer.stdout.strip() == "b''", "another user's request was answered"
    assert wait_until(lambda: running.station.log.has(
        "pipe connection from 127.0.0.1:") and running.station.log.has("runs as user 65534"), 5)
    assert running.frames_on(640) == []
    # The broker's own user is still served on the same port.
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        s.sendall(request)
        s.settimeout(10)
        assert s.recv(4096).startswith(b'<GetData expectBW="100">')
    finally:
        s.close()


def test_request_in_pieces_is_joined(running):
    request = create_data_pipe(1, 100, 610)
    pipe = FakeBrokerPipe.__new__(FakeBrokerPipe)
    s = socket.create_connection(("127.0.0.1", running.station.cv_port), timeout=5)
    try:
        for i in range(0, len(request), 40):
            s.sendall(request[i : i + 40])
            time.sleep(0.01)
        s.settimeout(10)
        assert s.recv(4096).startswith(b'<GetData expectBW="100">')
    finally:
        s.close()
    del pipe


def test_idle_connections_cost_a_real_request_nothing(running):
    port = running.station.cv_port
    idle = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(20)]
    started = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        s.sendall(create_data_pipe(1, 100, 620))
        assert s.recv(4096).startswith(b'<GetData expectBW="100">')
        assert time.monotonic() - started < 1.0, "the request waited for idle connections"
    finally:
        s.close()
    # Each idle connection gets its refusal once its own wait is over.
    for sock in idle:
        sock.settimeout(5)
        assert sock.recv(100) == FAIL
        sock.close()


def test_port_offset_only_reaches_ports_of_no_other_service(running):
    other = FakeBrokerPipe(running.station.cv_port, create_data_pipe(1, 100, 700))
    pipe = FakeBrokerPipe(running.station.cv_port, create_data_pipe(1, 100, 710), [
        data_answer(b"to another service", 0, port_offset=-10),
        data_answer(b"to the service info", 1, port_offset=32 - 710),
        data_answer(b"to a port of its own", 2, port_offset=5),
        data_answer(b"plain", 3),
    ])
    try:
        assert running.wait_for_frames(715, 1)[0].payload == b"to a port of its own"
        assert [f.payload for f in running.wait_for_frames(710, 1)] == [b"plain"]
        assert running.frames_on(700) == [] and running.frames_on(32) == []
        assert wait_until(lambda: running.station.log.has("port offset -10 gives port 700"), 60)
    finally:
        pipe.close()
        other.close()


def attachment(size: str, offset: str) -> bytes:
    return envelope('<content:CommandResponse xmlns:content="urn:content" type="data">'
                    f'<Binary size="{size}" seqNum="0" offset="{offset}"/></content:CommandResponse>') + b"\0" + b"x" * 64


@pytest.mark.parametrize("size,offset", [("-5", "1"), ("10", "-3"), ("64", "18300"), ("20000", "1"), ("1e3", "1")])
def test_attachment_outside_what_was_received_ends_the_pipe(running, size, offset):
    pipe = FakeBrokerPipe(running.station.cv_port, create_data_pipe(1, 100, 720), [attachment(size, offset)])
    try:
        assert wait_until(lambda: pipe.closed, 60)
        assert len(pipe.requests) == 1
    finally:
        pipe.close()


def test_key_answer_on_a_plain_pipe_is_refused_and_the_pipe_goes_on(running):
    keys = key_answer(1, [(1, 0x7FFFFFFF, bytes(16), bytes(8))])
    pipe = FakeBrokerPipe(running.station.cv_port, create_data_pipe(1, 100, 730), [keys, data_answer(b"clear", 0)])
    try:
        got = running.wait_for_frames(730, 1)
        assert [(f.type, f.payload) for f in got] == [(0x21, b"clear")]
        assert wait_until(lambda: running.station.log.has(
            "cainfo answer refused: the pipe is not under conditional access"), 10)
    finally:
        pipe.close()


def test_close_session_ends_the_pipe(running):
    close = envelope("<CloseSession/>") + b"\0"
    pipe = FakeBrokerPipe(running.station.cv_port, create_data_pipe(1, 100, 740), [data_answer(b"last", 0), close])
    try:
        assert wait_until(lambda: pipe.closed, 60)
        assert [f.payload for f in running.wait_for_frames(740, 1)] == [b"last"]
    finally:
        pipe.close()
