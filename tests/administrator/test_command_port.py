"""The command port over real sockets: introductions, replacement of a link, KvbConfig on connect,
NUL-delimited reading, AdminWorkReq/AdminWorkRsp, and the remote administration session."""

from __future__ import annotations

import os
import pathlib
import socket
import struct
import subprocess
import time

import pytest

import control_link as cl
from conftest import (FAST_TIMINGS, FakeBrenmoor, FakeCorvane, Peer, open_database, write_kestrom_cfg)

CONN_RESP = "<AdminConnResp><Version>2.0</Version></AdminConnResp>"


def in_step_unit(**extra) -> cl.UnitState:
    state = dict(version="2.4.0", current_mode=3, dynamic=False, channels=[
        cl.BwChannel(1, 18272, 16384, 18272), cl.BwChannel(3, 9216, 0, 9216), cl.BwChannel(5, 300, 0, 300, sis_flag=1)])
    state.update(extra)
    return cl.UnitState(**state)


@pytest.fixture
def admin(harness, workdir, unit):
    """A started core on a seeded SQLite database with an in-step unit; returns (port, unit)."""

    def make(state: cl.UnitState | None = None, seed: bool = True):
        link = unit(state or in_step_unit())
        write_kestrom_cfg(workdir, tarvex_port=link.port)
        open_database(harness, "./kestrom.db", seed=seed, activate="1 0" if seed else None)
        assert harness.call(FAST_TIMINGS)[0]
        assert harness.call(f"core tarvex-address 127.0.0.1 {link.port} 0")[0]
        assert harness.call("core reply-timeout 300")[0]
        ok, _, port = harness.call("core start")
        assert ok
        # what the program does at start: connect to the unit and check it
        assert harness.call("core check")[0]
        return int(port), link

    return make


@pytest.mark.parametrize("intro,answered", [
    ('<AdminConnReq clientType="CV"/>', True),
    ('<AdminConnReq clientType="BN"/>', True),
    ('<AdminConnReq clientType="AdminClient"/>', True),
    ('<AdminConnReq clientType="cv"/>', False),
    ('<AdminConnReq/>', False),
    ('<AdminConn clientType="CV"/>', False),
    ('not xml at all', False),
])
def test_introductions(admin, intro, answered):
    port, _ = admin()
    peer = Peer(port, None)
    peer.send(intro)
    if answered:
        assert peer.recv() == CONN_RESP
    else:
        assert peer.closed_within(30.0)
    peer.close()


def test_corvane_gets_its_configuration_on_connect(admin):
    port, _ = admin()
    cv = Peer(port, "CV")
    assert cv.recv() == CONN_RESP
    kvb = cv.recv()
    golden = (pathlib.Path(__file__).parent / "golden" / "configuration_mp3.xml").read_bytes().decode()
    assert kvb == '<AdminCommand name="KvbConfig">\r\n' + golden + "</AdminCommand>\r\n"
    cv.close()


def test_corvane_before_any_active_configuration(admin):
    port, _ = admin(seed=False)
    cv = Peer(port, "CV")
    assert cv.recv() == CONN_RESP
    kvb = cv.recv()
    assert '<Configuration id="0" mode="0" modeName="MP0">' in kvb
    assert "<Channels/>" in kvb and "<Services/>" in kvb
    cv.close()


def test_a_new_link_replaces_the_old_one(admin):
    port, _ = admin()
    first = Peer(port, "CV")
    assert first.recv() == CONN_RESP
    first.recv()
    second = Peer(port, "CV")
    assert second.recv() == CONN_RESP
    assert second.recv().startswith('<AdminCommand name="KvbConfig">')
    assert first.closed_within(30.0)
    first.close()
    second.close()


def test_introduction_split_over_two_sends_and_followed_by_a_request(admin):
    port, link = admin(in_step_unit())
    bn = Peer(port, None)
    bn.send_raw(b'<AdminConnReq client')
    time.sleep(0.2)
    # the rest of the introduction and a whole request in one send
    bn.send_raw(b'Type="BN"/>\0<AdminWorkReq clientType="BN" action="SyncActiveServices"/>\0')
    assert bn.recv() == CONN_RESP
    rsp = bn.recv(timeout=10)
    assert rsp.startswith('<AdminWorkRsp clientType="BN" action="SyncActiveServices" status="pass"/>')
    bn.close()


def test_silent_peer_is_dropped_and_does_not_block_others(admin):
    port, _ = admin()
    silent = socket.create_connection(("127.0.0.1", port))
    started = time.monotonic()
    cv = Peer(port, "CV")
    assert cv.recv(timeout=30) == CONN_RESP
    assert time.monotonic() - started < 3.0
    silent.settimeout(30)
    assert silent.recv(10) == b""  # dropped after the handshake limit
    silent.close()
    cv.close()


def test_idle_connections_cost_a_speaking_peer_nothing(admin):
    port, _ = admin()
    idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(20)]
    started = time.monotonic()
    cv = Peer(port, "CV")
    assert cv.recv(timeout=30) == CONN_RESP
    client = Peer(port, "AdminClient")
    assert client.recv(timeout=30) == CONN_RESP
    # Each idle peer waits only its own 3 s limit, all at the same time: one after the other they
    # would hold the speaking peers and each other for 60 s. The bound leaves a loaded machine room.
    for sock in idle:
        sock.settimeout(30)
        assert sock.recv(10) == b""
    assert time.monotonic() - started < 30.0
    for sock in idle:
        sock.close()
    cv.close()
    client.close()


FOREIGN_CLIENT = """
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b'<AdminConnReq clientType="AdminClient"/>\\0')
try:
    print(repr(s.recv(100)))
except (ConnectionResetError, TimeoutError) as e:
    print(type(e).__name__)
"""


def test_local_peer_of_another_user_is_refused(admin):
    port, _ = admin()
    own = Peer(port, "AdminClient")
    assert own.recv(timeout=30) == CONN_RESP  # this system's user (or root) is let in
    own.close()
    if os.geteuid() == 0:
        # The same introduction from a process of another user gets no session.
        out = subprocess.run(["/usr/bin/python3", "-c", FOREIGN_CLIENT, str(port)], user=65534, capture_output=True,
                             text=True, timeout=20)
        assert out.stdout.strip() in ("b''", "ConnectionResetError"), out


def test_overlong_introduction_is_refused(admin):
    port, _ = admin()
    peer = Peer(port, None)
    peer.send_raw(b"<AdminConnReq clientType=\"CV\" pad=\"" + b"x" * 2000)
    assert peer.closed_within(30.0)
    peer.close()


def test_work_request_pushes_active_services(admin):
    port, link = admin(in_step_unit(mps_genre=0x00070001))
    bn = FakeBrenmoor(port)
    assert bn.hello == CONN_RESP
    bn.work_request()
    rsp = bn.wait_for("AdminWorkRsp")
    assert rsp and rsp[0].startswith('<AdminWorkRsp clientType="BN" action="SyncActiveServices" status="pass"/>')
    names = link.names()
    # the unit's main program goes to the database first, then the services on air to the unit
    assert names.index("SISTX_GET_STATION_SERV_INFO_ID") < names.index("SISTX_SET_STATION_ALL_SERV_INFO_ID")
    body = link.all_services
    assert body[0:4] == struct.pack("<HH", 0x0001, 0x0007)
    bn.close()


@pytest.mark.parametrize("request_text,answered,status", [
    ('<AdminWorkReq clientType="BN" action="SyncActiveServices"/>', True, "fail"),
    ('<AdminWorkReq clientType="CV" action="SyncActiveServices"/>', False, None),
    ('<AdminWorkReq clientType="BN" action="Other"/>', False, None),
    ('<Something/>', False, None),
])
def test_work_request_answers(admin, request_text, answered, status):
    # the unit refuses the service list: the push fails and Brenmoor hears "fail"
    port, link = admin(in_step_unit(return_codes={("sistx.x", 8): 2}))
    bn = FakeBrenmoor(port)
    bn.send(request_text)
    bn.work_request()  # a valid one after it shows the link still serves
    rsps = bn.wait_for("AdminWorkRsp", 2 if answered else 1)
    assert len(rsps) == (2 if answered else 1)
    if status:
        assert f'status="{status}"' in rsps[0]
    bn.close()


def test_two_requests_in_one_send_are_both_answered(admin):
    port, _ = admin()
    bn = FakeBrenmoor(port)
    req = b'<AdminWorkReq clientType="BN" action="SyncActiveServices"/>\0'
    bn.send_raw(req + req)
    assert len(bn.wait_for("AdminWorkRsp", 2)) == 2
    bn.close()


def test_work_request_while_corvane_absent_and_after_brenmoor_returns(admin):
    port, _ = admin()
    bn = FakeBrenmoor(port)
    bn.close()
    time.sleep(0.2)
    bn = FakeBrenmoor(port)
    bn.work_request()
    assert bn.wait_for("AdminWorkRsp")
    bn.close()


def test_remote_administration_session(admin):
    port, _ = admin()
    first = Peer(port, "AdminClient")
    assert first.recv() == CONN_RESP
    first.send("<admin:Command/>")
    assert "<Fault>" in first.recv()
    second = Peer(port, "AdminClient")
    assert second.recv() == CONN_RESP
    assert first.closed_within(30.0)  # the earlier session was ended before the new answer
    # 9 MiB take Administrator seconds to read under the sanitizers on a loaded machine: the send
    # waits for that, not for the connect time-out.
    second.sock.settimeout(120)
    second.send(b"<x>" + b"y" * (9 << 20) + b"</x>")  # over the 8 MiB that Administrator takes
    # The Fault the relay gives for the same command, inside a command answer.
    assert second.recv(60) == ('<admin:CommandResponse xmlns:admin="urn:admin"><Fault><faultcode>-1</faultcode>'
                               "<faultstring>COM Error:command longer than 8388608 bytes</faultstring></Fault>"
                               "</admin:CommandResponse>")
    first.close()
    second.close()


def test_commands_written_to_links(admin, harness):
    port, _ = admin()
    cv = FakeCorvane(port)
    bn = FakeBrenmoor(port)
    cv.wait_for(1)
    assert harness.call("core syncconfiguration")[0]
    assert harness.call('core updateca <Update serviceId="3" isCaChanged="true">ok</Update>')[0]
    cmds = cv.wait_for(2)
    assert cmds == ["KvbConfig", "SyncConfiguration"]
    assert cv.log[1][2].startswith('<AdminCommand name="SyncConfiguration"><Configuration id="1"')
    upd = bn.wait_for("UpdateCaService")
    assert upd == ['<AdminCommand name="UpdateCaService"><Update serviceId="3" isCaChanged="true">ok</Update>'
                   '</AdminCommand>']
    cv.close()
    bn.close()
